// The PIV card object, the only concrete card object.
#pragma once

#include <memory>

#include "minidriver/card/smartcard.h"

namespace kelvane::minidriver {

class TavrinSmartcard : public Smartcard {
 public:
  // Both handles 0: the no-card mode of CardAcquireContext.
  TavrinSmartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard);
  ~TavrinSmartcard() override;

  DWORD getCardCf(Bytes& cardCf) override;
  DWORD writeCardId(const Bytes& cardId) override;
  DWORD writeCardCf(const Bytes& cardCf) override;
  DWORD createKeyFiles(PCARD_DATA pCardData) override;
  DWORD deauthenticate(scframework::datamodel::Credential* credential) override;
  void getContainerName(std::string& name, const std::string& label, const Bytes& keyId) override;
  AuthenticatorServiceHolder createAuthenticatorServiceContainer(const std::string& deviceInstanceId,
                                                                 const std::string& serialNumber,
                                                                 bool fallbackToAnyReader, FileLogger* logger) override;
  bool isKelvanePackedPin(const BYTE* bytes, DWORD length) override;
  bool extractKelvanePackedPin(const BYTE* bytes, DWORD length, int& pinId, int& secondPinId,
                               scframework::core::ProtectedBuffer& secret, BYTE& biometricMode) override;
  void applyKeyTypeConstraint(BYTE& signatureOnly, Bytes keyId) override;
};

// The card object of CardAcquireContext; the constructor's exceptions pass to the caller.
std::unique_ptr<TavrinSmartcard> createTavrinSmartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard);

// The fingerprint-reader probe that a card object runs while it is built; a process-wide flag
// (g_bioServiceFound) remembers a found reader so later probes return at once.
DWORD BiometricProbeThread(LPVOID parameter);

}  // namespace kelvane::minidriver
