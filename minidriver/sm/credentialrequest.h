// Asking for a secret only the card holder knows (the pairing code of a card, a PACE password):
// from the reader's cache, from the companion program by window message or named pipe, else from
// the minidriver's own dialog. One prompt at a time per session (the prompt mutex), and a reader is
// not asked again within the request interval.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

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

// The message the companion program receives: 770 bytes, zero unless set.
inline constexpr std::size_t kCredentialRequestSize = 770;
inline constexpr std::size_t kRequestTransportOffset = 256;
inline constexpr std::size_t kRequestReaderOffset = 257;
inline constexpr std::size_t kRequestCredentialOffset = 513;
inline constexpr std::size_t kRequestKindOffset = 769;
inline constexpr std::size_t kRequestFieldSize = 256;
inline constexpr std::uint8_t kTransportWindowMessage = 0;
inline constexpr std::uint8_t kTransportNamedPipe = 1;
inline constexpr std::uint8_t kKindPaceCredential = 0;
inline constexpr std::uint8_t kKindPairingCode = 1;
// WM_COPYDATA's dwData for a request.
inline constexpr std::uintptr_t kCredentialRequestCopyData = 0x1389;

using CredentialRequestBytes = std::array<std::uint8_t, kCredentialRequestSize>;

// "CREDENTIAL_REQUEST" at 0, the transport at 256, the reader name at 257 and the credential
// identifier at 513 (each cut to 255 bytes, so that a zero ends it), the kind at 769.
CredentialRequestBytes buildCredentialRequest(const std::string& readerName, const std::string& credentialId,
                                              std::uint8_t kind, std::uint8_t transport);
// A text field of a request: its bytes up to the first zero.
std::string requestField(const CredentialRequestBytes& request, std::size_t offset);

// Where a prompt takes the time and how it waits; empty members keep the defaults.
struct CredentialRequestHooks {
  std::function<std::time_t()> now;             // whole seconds; default: the C run-time time
  std::function<std::uint32_t()> tickCount;     // a steady millisecond clock; default: GetTickCount
  std::function<void(std::uint32_t)> sleep;     // default: Sleep
};

// The state of the stack manager a prompt reads and writes; every pointer is borrowed.
struct CredentialRequestState {
  std::string readerName;
  CacheManager* cacheManager = nullptr;              // may be null
  scframework::core::IPCMutex* promptMutex = nullptr;
  std::time_t* lastRequestTime = nullptr;            // seconds; 0 before the first request
};

class CredentialRequest {
 public:
  explicit CredentialRequest(CredentialRequestState state, CredentialRequestHooks hooks = {});

  // True when out holds the secret. cardStack is the stack below the secure-messaging stack.
  bool promptPairingCode(std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack);
  bool promptPaceCredential(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                            scframework::iso7816::ApduStack* cardStack);

 private:
  struct Secret;
  struct Attempt;
  bool prompt(const Secret& secret, std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack);
  // The companion's final answer, or nothing when the dialog is to follow.
  std::optional<bool> askCompanion(const Secret& secret, Attempt& attempt, std::vector<std::uint8_t>& out,
                                   scframework::iso7816::ApduStack* cardStack);
  bool askByWindow(const Secret& secret, Attempt& attempt, HWND window, std::vector<std::uint8_t>& out,
                   scframework::iso7816::ApduStack* cardStack);
  bool askByPipe(const Secret& secret, Attempt& attempt, std::vector<std::uint8_t>& out);
  bool askByDialog(const Secret& secret, Attempt& attempt, std::vector<std::uint8_t>& out);
  void release(Attempt& attempt);
  void stamp();

  CredentialRequestState m_state;
  CredentialRequestHooks m_hooks;
};

}  // namespace kelvane::minidriver
