// Asking for a secret only the card holder knows (the pairing code of a card, a PACE password):
// from the reader's cache, from the companion program by window message or named pipe, else from
// the minidriver's own dialog. One prompt at a time per session (the prompt mutex), and a reader is
// not asked again within the request interval.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace scframework::core {
class IPCMutex;
}
namespace scframework::iso7816 {
class ApduStack;
}

namespace kelvane::minidriver {

class CacheManager;

// "MRZ", "CAN", "PIN", "PUK", "MRZ_INFO" for the password types 1 to 5; the empty text otherwise.
std::string paceCredentialName(std::int32_t passwordType);

// The blob of the generic credential named target; false for an empty target or an empty blob.
bool readGenericCredential(const std::string& target, std::vector<std::uint8_t>& out);
// Deletes the generic credential named target; false for an empty target or when there is none.
bool deleteGenericCredential(const std::string& target);

// The state of the stack manager a prompt reads and writes; every pointer is borrowed.
struct CredentialRequestState {
  std::string readerName;
  CacheManager* cacheManager = nullptr;              // may be null
  scframework::core::IPCMutex* promptMutex = nullptr;
  std::time_t* lastRequestTime = nullptr;            // seconds; 0 before the first request
};

class CredentialRequest {
 public:
  explicit CredentialRequest(CredentialRequestState state);

  // True when out holds the secret. cardStack is the stack below the secure-messaging stack.
  bool promptPairingCode(std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack);
  bool promptPaceCredential(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                            scframework::iso7816::ApduStack* cardStack);

 private:
  CredentialRequestState m_state;
};

}  // namespace kelvane::minidriver
