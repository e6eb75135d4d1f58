// The process-wide capability object that the entry points ask instead of the card.
#pragma once

#include <cstdint>
#include <string>

namespace scframework::piv {
class PivService;
}

namespace kelvane::minidriver {

class Capabilities {
 public:
  Capabilities() = default;
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;
  virtual ~Capabilities() = default;

  virtual bool isReadOnly();
  virtual bool supportsGetChallenge();
  virtual bool supportsChallengeAuthentication();
  virtual bool supportsUnblockPin();
  virtual bool reservedFlag();
  virtual bool supportsEcKeys();
  virtual bool supportsEcdh();
  virtual bool supportsEcdsa();
  virtual bool supportsKeyGeneration();
  virtual bool supportsKeyImport();
  virtual bool supportsContainerPinId(std::uint32_t pinId);
  virtual bool supportsRsaDecrypt();
  virtual bool supportsDhAgreement();
  virtual bool supportsCertificateCompression();
  virtual bool supportsX509Enrollment();
  // Wide lists whose characters the entry points copy out ("RSA" is 6 bytes).
  virtual std::u16string getSymmetricAlgorithms();
  virtual std::u16string getAsymmetricAlgorithms();
  virtual std::uint32_t getAsymmetricPaddingSchemes();
  virtual std::uint32_t getSymmetricPaddingSchemes();
  virtual std::u16string getChainingModes();
  virtual std::uint32_t getMaxContainers();
  virtual std::uint32_t getMaxFileSize();
  virtual bool handlesPadding(std::uint32_t paddingOrHash);
  // The PIV service of the card object built last; not owned.
  virtual void setService(scframework::piv::PivService* service) { m_pService = service; }
  virtual bool signingOption();
  virtual void reservedHook();

  // Clears the service when it is the one set; the card object calls it as it goes.
  void withdrawService(const scframework::piv::PivService* service);
  scframework::piv::PivService* getService() const { return m_pService; }

 protected:
  scframework::piv::PivService* m_pService = nullptr;
};

class TavrinCapabilities : public Capabilities {
 public:
  TavrinCapabilities() = default;

  // Read-only with no service or on an NPIVP card (kind 2).
  bool isReadOnly() override;
  bool supportsGetChallenge() override;
  bool supportsContainerPinId(std::uint32_t pinId) override;
  std::uint32_t getMaxContainers() override;
  bool handlesPadding(std::uint32_t paddingOrHash) override;
};

}  // namespace kelvane::minidriver

// Set once a fingerprint service has been found; later card objects skip the probe.
extern bool g_bioServiceFound;
