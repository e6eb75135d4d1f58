// The holder of the fingerprint service of one authentication; shared with the prompt, which may
// cancel a capture from its own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/biometric/biometricservice.h"

namespace kelvane::minidriver {

class SmartcardAuthenticatorServiceContainerInterface {
 public:
  virtual ~SmartcardAuthenticatorServiceContainerInterface() = default;
  virtual void cancel() = 0;
  virtual bool initialize() = 0;
  virtual void finalize() = 0;
  virtual std::uint32_t getMinutiae(std::unique_ptr<scframework::biometric::MinutiaeList>& minutiae,
                                    std::uintptr_t reserved1, std::uint8_t reserved2, std::int32_t reserved3,
                                    std::int32_t reserved4, void* reserved5,
                                    scframework::biometric::BioStatusCallback statusCallback) = 0;
};

using AuthenticatorServiceHolder = std::shared_ptr<SmartcardAuthenticatorServiceContainerInterface>;

// The holder of one fingerprint service (or none, which reports no capture).
class SmartcardAuthenticatorBioServiceContainer : public SmartcardAuthenticatorServiceContainerInterface {
 public:
  explicit SmartcardAuthenticatorBioServiceContainer(std::unique_ptr<scframework::biometric::BiometricService> service);
  ~SmartcardAuthenticatorBioServiceContainer() override;

  void cancel() override;
  bool initialize() override;
  void finalize() override;
  // 4 without a service.
  std::uint32_t getMinutiae(std::unique_ptr<scframework::biometric::MinutiaeList>& minutiae, std::uintptr_t reserved1,
                            std::uint8_t reserved2, std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            scframework::biometric::BioStatusCallback statusCallback) override;

  scframework::biometric::BiometricService* service() const { return m_pService.get(); }

 private:
  std::unique_ptr<scframework::biometric::BiometricService> m_pService;
};

}  // namespace kelvane::minidriver
