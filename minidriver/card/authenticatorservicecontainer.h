// The holder of the fingerprint service of one authentication; shared with the prompt, which may
// cancel a capture from its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

// Links the fingerprint capture of one card operation (on its worker thread) with the prompt that
// may cancel it from its own thread. A cancel reaches the capture whenever it comes: the holder
// attached after a cancel is cancelled as it is attached, and the card does not capture with it.
class CaptureCancellation {
 public:
  // The card's side, once the holder exists. False when a cancel came first: the holder has been
  // cancelled and is not kept.
  bool attach(AuthenticatorServiceHolder holder);
  // The prompt's side: cancels the attached capture, or the one attached later; release drops the
  // attached holder afterwards.
  void cancel(bool release);
  // Before the next card operation: nothing attached, nothing cancelled.
  void reset();
  bool cancelled() const;
  AuthenticatorServiceHolder holder() const;

 private:
  mutable std::mutex m_mutex;
  AuthenticatorServiceHolder m_holder;
  bool m_cancelled = false;
};

// The holder of one fingerprint service (or none, which reports no capture). It remembers a cancel:
// from then on it neither initializes the service nor captures with it.
class SmartcardAuthenticatorBioServiceContainer : public SmartcardAuthenticatorServiceContainerInterface {
 public:
  explicit SmartcardAuthenticatorBioServiceContainer(std::unique_ptr<scframework::biometric::BiometricService> service);
  ~SmartcardAuthenticatorBioServiceContainer() override;

  void cancel() override;
  // False once cancelled.
  bool initialize() override;
  void finalize() override;
  // 4 without a service, 2 once cancelled.
  std::uint32_t getMinutiae(std::unique_ptr<scframework::biometric::MinutiaeList>& minutiae, std::uintptr_t reserved1,
                            std::uint8_t reserved2, std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            scframework::biometric::BioStatusCallback statusCallback) override;

  scframework::biometric::BiometricService* service() const { return m_pService.get(); }

 private:
  std::unique_ptr<scframework::biometric::BiometricService> m_pService;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace kelvane::minidriver
