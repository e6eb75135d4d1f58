/*
 * Obtains a pairing code or PACE password by trying the reader's cache, then a companion program,
 * then the minidriver's own dialog. Both public prompts fill a Secret and hand it to prompt, which
 * checks the card, the cache and the request interval before it takes the prompt mutex. An Attempt
 * carries the settings, the lock state and the request bytes through the askers. An asker that
 * settles the prompt releases the mutex itself; otherwise prompt does. The last request time lives
 * with the caller, so the interval holds across CredentialRequest objects.
 */
#include "minidriver/sm/credentialrequest.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/pindialog.h"
#include "platform/credentials.h"
#include "platform/dialogbox.h"
#include "platform/namedpipes.h"
#include "platform/threads.h"
#include "platform/userinterface.h"
#include "platform/windowing.h"
#include "platform/winerror.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/ipcmutex.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/core/systeminfo.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/apdustack.h"

namespace kelvane::minidriver {
namespace {

constexpr char kPairingCodeId[] = "PAIRING_CODE";
constexpr char kRequestTag[] = "CREDENTIAL_REQUEST";
constexpr char16_t kCompanionWindow[] = u"Kelvane Services";
constexpr char16_t kCompanionPipe[] = u"\\\\.\\pipe\\kelvaneui";
constexpr DWORD kPipeReplySize = 1024;
constexpr DWORD kPipeTimeout = 3000;
constexpr DWORD kPollInterval = 250;

struct PromptSettings {
  DWORD requestInterval = 10;  // seconds
  DWORD entryTimeout = 60;     // seconds
  bool companion = true;       // "EnableCache" and "EnableCredentialCache"
  int language = kLanguageEnUs;
};

// Taken once per prompt, so one attempt works with the same values throughout. Without global
// settings the initializers of PromptSettings apply.
PromptSettings promptSettings() {
  PromptSettings settings;
  if (g_settings == nullptr) return settings;
  settings.requestInterval = g_settings->getCredentialSMRequestInterval();
  settings.entryTimeout = g_settings->getCredentialSMEntryTimeout();
  settings.companion = g_settings->getEnableCache() && g_settings->getEnableCredentialCache();
  settings.language = g_settings->getLanguage();
  return settings;
}

// Seconds to a wait in milliseconds, short of INFINITE.
DWORD milliseconds(std::uint64_t seconds) {
  // The product is formed in 64 bits so that it cannot wrap before the cap: 60 gives 60000, while
  // 4294968 gives 4294968000, more than a DWORD holds, and becomes INFINITE - 1. A huge setting
  // therefore never turns into an endless wait.
  return static_cast<DWORD>(std::min<std::uint64_t>(seconds * 1000u, INFINITE - 1));
}

// A reset card or lost communication data still counts as present, since the card has not left the
// reader. Any other error, or no stack at all, counts as absent and stops the prompt.
bool cardPresent(scframework::iso7816::ApduStack* cardStack) {
  if (cardStack == nullptr) return false;
  const DWORD status = cardStack->getActiveStatus();
  return status == 0 || status == static_cast<DWORD>(SCARD_E_COMM_DATA_LOST) ||
         status == static_cast<DWORD>(SCARD_W_RESET_CARD);
}

std::u16string uiText(const char* key, int language) {
  // Without loaded texts the key itself is shown, so the dialog still has labels.
  if (g_localizedTexts == nullptr) return scframework::core::toWide(key);
  return g_localizedTexts->lookupText(key, language);
}

// Copies at most 255 bytes and writes no terminator: the request must be zeroed beforehand, and
// the caller must pass an offset with a whole field behind it. A reader name of 300 bytes at
// offset 257 fills 257 to 511, and byte 512 stays zero.
void copyField(CredentialRequestBytes& request, std::size_t offset, const std::string& text) {
  const std::size_t length = std::min(text.size(), kRequestFieldSize - 1);
  std::memcpy(request.data() + offset, text.data(), length);
}

}  // namespace

// These names are identifiers, not just labels: SmApduStackMgr fetches, stores and removes cached
// passwords under them, and the companion gets them in the request. Changing one here changes it
// for all of these.
std::string paceCredentialName(std::int32_t passwordType) {
  switch (passwordType) {
    case 1: return "MRZ";
    case 2: return "CAN";
    case 3: return "PIN";
    case 4: return "PUK";
    case 5: return "MRZ_INFO";
    default: return std::string();
  }
}

// Clears out before anything can fail, so a false result never leaves an older secret in it. The
// blob is copied because CredFree gives back the memory it lies in.
bool readGenericCredential(const std::string& target, std::vector<std::uint8_t>& out) {
  out.clear();
  if (target.empty()) return false;
  PCREDENTIALA credential = nullptr;
  if (!CredReadA(target.c_str(), CRED_TYPE_GENERIC, 0, &credential) || credential == nullptr) return false;
  if (credential->CredentialBlob != nullptr)
    out.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  CredFree(credential);
  return !out.empty();
}

bool deleteGenericCredential(const std::string& target) {
  if (target.empty()) return false;
  return CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
}

CredentialRequestBytes buildCredentialRequest(const std::string& readerName, const std::string& credentialId,
                                              std::uint8_t kind, std::uint8_t transport) {
  CredentialRequestBytes request{};
  copyField(request, 0, kRequestTag);
  request[kRequestTransportOffset] = transport;
  copyField(request, kRequestReaderOffset, readerName);
  copyField(request, kRequestCredentialOffset, credentialId);
  request[kRequestKindOffset] = kind;
  return request;
}

std::string requestField(const CredentialRequestBytes& request, std::size_t offset) {
  if (offset >= request.size()) return {};
  const auto begin = request.begin() + static_cast<std::ptrdiff_t>(offset);
  // Keeps a field from running into its neighbour. At offset 513 there are 257 bytes left, so the
  // limit is 513 + 256 = 769 and the kind byte stays out; at offset 600 only 170 are left and the
  // request's end is the limit.
  const auto limit = request.size() - offset < kRequestFieldSize ? request.end() : begin + kRequestFieldSize;
  return std::string(begin, std::find(begin, limit, 0));
}

// What one secret is called where it is looked for and left, and how its prompt speaks.
struct CredentialRequest::Secret {
  bool pairingCode = false;
  std::string cacheId;       // read first; the dialog's answer goes there
  std::string companionId;   // the request's identifier; the companion's window answer goes there
  const char16_t* notPresentLine = nullptr;
  const char* dialogMessageKey = nullptr;
};

// One prompt past the interval test.
struct CredentialRequest::Attempt {
  PromptSettings settings;
  // True exactly while this attempt holds the prompt mutex; it keeps the mutex from being unlocked
  // twice.
  bool locked = false;
  CredentialRequestBytes request{};
};

CredentialRequest::CredentialRequest(CredentialRequestState state, CredentialRequestHooks hooks)
    : m_state(std::move(state)), m_hooks(std::move(hooks)) {
  // Each hook is filled in on its own, so a caller may replace just the clock and keep the real
  // sleep.
  if (!m_hooks.now) m_hooks.now = [] { return std::time(nullptr); };
  if (!m_hooks.tickCount) m_hooks.tickCount = [] { return static_cast<std::uint32_t>(GetTickCount()); };
  if (!m_hooks.sleep) m_hooks.sleep = [](std::uint32_t ms) { Sleep(ms); };
}

bool CredentialRequest::promptPairingCode(std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack) {
  Secret secret;
  secret.pairingCode = true;
  // The cache identifier carries the reader name, the companion's does not, because the request
  // has a reader field of its own. For reader "R" they are "PAIRING_CODE_R" and "PAIRING_CODE".
  secret.cacheId = std::string(kPairingCodeId) + "_" + m_state.readerName;
  secret.companionId = kPairingCodeId;
  secret.notPresentLine = u"Card not present during credential prompt\n";
  secret.dialogMessageKey = "smartcard_pairing_request";
  return prompt(secret, out, cardStack);
}

bool CredentialRequest::promptPaceCredential(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                                             scframework::iso7816::ApduStack* cardStack) {
  Secret secret;
  secret.cacheId = paceCredentialName(passwordType);
  // One name serves for both, so an answer the companion leaves in the cache is found by the cache
  // read of the next prompt.
  secret.companionId = secret.cacheId;
  secret.notPresentLine = u" SmApduStackMgr::promptPaceCredential Card not present during credential prompt\n";
  secret.dialogMessageKey = "can";
  return prompt(secret, out, cardStack);
}

void CredentialRequest::stamp() {
  if (m_state.lastRequestTime != nullptr) *m_state.lastRequestTime = m_hooks.now();
}

// Harmless when the mutex is not held, so it may be called on any way out. Clearing the flag tells
// the handler in prompt that nothing is left to unlock.
void CredentialRequest::release(Attempt& attempt) {
  logTrace(g_logger, u"Unlock Kelvane_SM_UI_Prompt_Mutex\n");
  if (attempt.locked && m_state.promptMutex != nullptr) m_state.promptMutex->unlock();
  attempt.locked = false;
}

bool CredentialRequest::prompt(const Secret& secret, std::vector<std::uint8_t>& out,
                               scframework::iso7816::ApduStack* cardStack) {
  if (!cardPresent(cardStack)) {
    logDebug(g_logger, secret.notPresentLine);
    return false;
  }
  const std::string& reader = m_state.readerName;
  CacheManager* const cache = m_state.cacheManager;
  // Comes before the interval test, so a cached secret is handed out even right after a request.
  if (cache != nullptr && cache->getCredential(reader, secret.cacheId, out) && !out.empty()) {
    if (secret.pairingCode)
      logInfo(g_logger, u"Credential found in cache\n");
    else
      logInfo(g_logger, u"Credential (%s) found in cache\n", scframework::core::toWide(secret.cacheId).c_str());
    return true;
  }
  Attempt attempt;
  attempt.settings = promptSettings();
  const std::time_t last = m_state.lastRequestTime != nullptr ? *m_state.lastRequestTime : 0;
  // The bound is inclusive: with an interval of 10 and a last request at 1000, a call at 1010 is
  // refused and one at 1011 goes on. A last time of 0 means no request yet and lies far enough
  // back to pass with ordinary settings.
  if (m_hooks.now() - last <= static_cast<std::time_t>(attempt.settings.requestInterval)) {
    logTrace(g_logger, u"Credential already asked in interval\n");
    return false;
  }
  try {
    logTrace(g_logger, u"Lock Kelvane_SM_UI_Prompt_Mutex\n");
    // The wait for another prompt is bounded by the entry timeout. If the lock is not obtained, or
    // there is no mutex, nobody is asked and control drops to the stamp below.
    attempt.locked =
        m_state.promptMutex != nullptr && m_state.promptMutex->lock(milliseconds(attempt.settings.entryTimeout));
    if (attempt.locked) {
      attempt.request = buildCredentialRequest(reader, secret.companionId,
                                               secret.pairingCode ? kKindPairingCode : kKindPaceCredential,
                                               kTransportWindowMessage);
      // Three outcomes: true and false are both final and return at once, with the mutex already
      // released; no value means the dialog gets its turn. The companion needs the cache manager,
      // which askByWindow uses without a null check.
      std::optional<bool> answer;
      if (attempt.settings.companion && cache != nullptr) answer = askCompanion(secret, attempt, out, cardStack);
      if (answer) return *answer;
      if (askByDialog(secret, attempt, out)) return true;
      release(attempt);
    }
  } catch (const std::exception& e) {
    logTrace(g_logger, u"Exception during credential prompt: %hs", e.what());
    if (attempt.locked && m_state.promptMutex != nullptr) m_state.promptMutex->unlock();
    attempt.locked = false;
  }
  // Reached when the lock failed, nobody answered, or an exception was caught. Stamping here makes
  // a cancelled dialog start the interval too, so the user is not asked again at once.
  stamp();
  if (!out.empty()) logInfo(g_logger, u"Credential SM found");
  return !out.empty();
}

std::optional<bool> CredentialRequest::askCompanion(const Secret& secret, Attempt& attempt,
                                                    std::vector<std::uint8_t>& out,
                                                    scframework::iso7816::ApduStack* cardStack) {
  HWND window = FindWindowW(nullptr, kCompanionWindow);
  logTrace(g_logger, u"KELVANE_SERVICES search result : 0x%p\n", static_cast<void*>(window));
  // The pipe is tried only when no window is found. A window's answer is final even when it is
  // false, whereas a failed pipe request still leads to the dialog.
  if (window != nullptr) {
    logTrace(g_logger, u"Use KelvaneUI to retreive Credential\n");
    return askByWindow(secret, attempt, window, out, cardStack);
  }
  logTrace(g_logger, u"Use KelvaneUI to retreive Credential Fallback: Pipe-based UI\n");
  if (askByPipe(secret, attempt, out)) return true;
  return std::nullopt;
}

bool CredentialRequest::askByWindow(const Secret& secret, Attempt& attempt, HWND window,
                                    std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack) {
  const std::string& reader = m_state.readerName;
  CacheManager* const cache = m_state.cacheManager;
  // A secret already in the cache under this identifier makes the request needless; it is simply
  // read below.
  if (!cache->isCredentialSet(reader, secret.companionId)) {
    // Must be set before the message goes out: the loop below runs only while the mark stands, and
    // setting it later could overwrite a mark already cleared during the send.
    cache->enteringCredential(reader, true);
    COPYDATASTRUCT data{kCredentialRequestCopyData, static_cast<DWORD>(attempt.request.size()),
                        attempt.request.data()};
    DWORD_PTR result = 0;
    // Bounded: the prompt mutex and the caller's locks are held while the companion takes it.
    const bool delivered =
        SendMessageTimeoutW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(GetForegroundWindow()),
                            reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                            milliseconds(attempt.settings.entryTimeout), &result) != 0;
    const std::uint32_t sent = m_hooks.tickCount();
    // The wait for the answer gets half the entry timeout, in whole seconds: 60 gives 30000 ms, 61
    // gives the same, and 1 gives 0, which ends the loop at its first time check.
    const std::uint64_t limit = static_cast<std::uint64_t>(attempt.settings.entryTimeout / 2) * 1000u;
    while (delivered && cache->enteringCredential(reader)) {
      // With the card gone the answer has no use. The mark and the mutex must both be given up
      // here, as this false is final; the request time is left as it was.
      if (!cardPresent(cardStack)) {
        logDebug(g_logger, u"Card not present anymore\n");
        cache->enteringCredential(reader, false);
        release(attempt);
        return false;
      }
      // Unsigned 32-bit subtraction keeps the elapsed time right when the tick count wraps: from
      // 0xFFFFFF00 to 0x00000100 it gives 0x200, or 512 ms.
      if (static_cast<std::uint32_t>(m_hooks.tickCount() - sent) >= limit ||
          cache->isCredentialSet(reader, secret.companionId))
        break;
      m_hooks.sleep(kPollInterval);
    }
    // A companion that never answers must not leave the reader marked for every later prompt.
    cache->enteringCredential(reader, false);
  }
  // Stamped whether or not an answer came, so an unanswered window request also starts the
  // interval.
  stamp();
  cache->getCredential(reader, secret.companionId, out);
  release(attempt);
  if (!out.empty()) logInfo(g_logger, u"Credential SM found");
  return !out.empty();
}

bool CredentialRequest::askByPipe(const Secret& secret, Attempt& attempt, std::vector<std::uint8_t>& out) {
  attempt.request[kRequestTransportOffset] = kTransportNamedPipe;
  // The reader name is read back from the request, so the target uses the same text the companion
  // receives, cut to 255 bytes for a longer name. The raw name would then give a different target.
  const std::string reader = requestField(attempt.request, kRequestReaderOffset);
  const std::string target =
      secret.pairingCode ? std::string(kPairingCodeId) + "_" + reader
                         : "PIPE_" + reader + "_" + requestField(attempt.request, kRequestCredentialOffset);
  if (!secret.pairingCode) deleteGenericCredential(target);  // an answer left from an earlier request
  std::vector<std::uint8_t> reply(kPipeReplySize, 0);
  DWORD read = 0;
  const BOOL called = CallNamedPipeW(kCompanionPipe, attempt.request.data(), static_cast<DWORD>(attempt.request.size()),
                                     reply.data(), kPipeReplySize, &read, kPipeTimeout);
  // Only the fact of a reply matters, since the secret comes through the credential store. A reply
  // longer than the buffer therefore counts as well. The error code is read before any other call
  // can change it.
  const bool answered = called != FALSE || GetLastError() == ERROR_MORE_DATA;
  scframework::core::secureClear(reply);
  if (!answered) return false;
  // From here on the companion has been reached, so the interval starts even if no credential
  // turns up. In that case false still lets the dialog follow.
  stamp();
  std::vector<std::uint8_t> value;
  if (!readGenericCredential(target, value)) return false;
  out = value;
  scframework::core::secureClear(value);
  // The stored credential is only a means of transfer: once copied to out it is removed, so the
  // next request cannot pick it up again.
  deleteGenericCredential(target);
  release(attempt);
  logInfo(g_logger, u"Credential SM entered with KelvaneUI");
  return true;
}

bool CredentialRequest::askByDialog(const Secret& secret, Attempt& attempt, std::vector<std::uint8_t>& out) {
  // Checked before any window is made: a modal dialog that nobody can see or answer would block
  // here with the prompt mutex held.
  if (scframework::core::isSessionZero() || scframework::core::isSecureDesktopActive() ||
      !scframework::core::isInteractiveWindowStation() || !platform::canShowWindows())
    return false;
  HWND parent = GetForegroundWindow();
  if (parent == nullptr) parent = GetDesktopWindow();
  const int language = attempt.settings.language;
  PinDialog dialog(g_moduleHandle.load(), uiText("windows_security", language), uiText("smart_card", language),
                   uiText("enter_shared_secret", language), uiText(secret.dialogMessageKey, language));
  if (dialog.doModal(parent) != IDOK) return false;
  dialog.value().getValue(out);
  // OK with an empty field counts as no answer; prompt then unlocks and stamps as it does for a
  // cancel.
  if (out.empty()) return false;
  stamp();
  // Kept under the identifier that prompt reads first, so the next call is served from the cache
  // without a dialog.
  if (m_state.cacheManager != nullptr)
    m_state.cacheManager->addCredential(m_state.readerName, secret.cacheId,
                                        std::make_unique<scframework::core::ProtectedBuffer>(out), false);
  release(attempt);
  logInfo(g_logger, u"Credential SM entered with DialogUI");
  return true;
}

}  // namespace kelvane::minidriver
