// CardGetProperty and CardSetProperty over host data: the property name, dwFlags, the buffer's
// size and the records or bytes in it, against a context whose scripted card object has a PIN, an
// administrator key, a PUK and a fingerprint.
//
// Input: settings byte (bit 0 set instead of get, bit 1 writable card, bit 2 biometrics on, bit 3
// single sign-on on, bit 4 the card object fails its reads, bit 5 administrator logged in), name
// selector (below the number of names: a property name; else that many bytes % 40 as wide
// characters), dwFlags (4 bytes, big-endian), buffer size (2 bytes), then the buffer's first bytes.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzzcontext.h"
#include "fuzz/fuzzsupport.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "platform/windowing.h"
#include "tests/host/fakesmartcard.h"

namespace mdr = kelvane::minidriver;
namespace dm = scframework::datamodel;

namespace {

constexpr SCARDHANDLE kCard = 0x11;
constexpr SCARDCONTEXT kContext = 0x22;
constexpr std::size_t kGuard = 16;
constexpr BYTE kGuardByte = 0xA5;
const HWND kStoredWindow = reinterpret_cast<HWND>(0x1234);

class WritableCapabilities : public mdr::TavrinCapabilities {
 public:
  bool isReadOnly() override { return false; }
};

CARD_DATA g_cardData{};
kelvane::testing::FakeSmartcardScript g_script;
dm::PasswordCredential g_pin(dm::kPurposeUser, 0x80);
dm::ChallengeResponseCredential g_adminKey(dm::kPurposeAdministration, 0x9B);
dm::PasswordCredential g_puk(dm::kPurposeUnblock, 0x81);
dm::BiometricCredential g_fingerprint(dm::kSecretBiometric, dm::kPurposeUser, 0x96);

LPVOID hostAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }
void hostFree(LPVOID memory) { std::free(memory); }

void makeContext() {
  mdr::MinidriverContext* context = fuzz::makeContext(g_cardData, hostAlloc, hostFree);
  g_cardData.hScard = kCard;
  g_cardData.hSCardCtx = kContext;
  context->m_hScard = kCard;
  context->m_hSCardCtx = kContext;
  g_pin.addUnblockCredentialId(0x81);
  g_fingerprint.setBioInfoList({dm::BioInfo{0, 8, 9}, dm::BioInfo{1, 8, 22}});
  g_script.credentials = {{1, &g_pin}, {2, &g_adminKey}, {3, &g_puk}, {4, &g_fingerprint}};
  g_script.ssoAllowed = true;
  g_script.packedPinAccepted = true;
  g_script.serialNumber = {0x01, 0x02, 0x03, 0x04, 0x05};
  g_script.keySizes = {1, 1024, 2048, 2048, 1024};
  mdr::SmartcardInterface* card = new kelvane::testing::FakeSmartcard(g_script, kContext, kCard);
  context->m_pCard.reset(card);
  fuzz::check(mdr::addContextFile(&g_cardData, "", "cardid", EveryoneReadAdminWriteAc,
                                  std::vector<BYTE>(16, 0x5A)) == 0,
              "no cardid");
}

const char16_t* const kNames[] = {
    CP_CARD_GUID, CP_CARD_SERIAL_NO, CP_CARD_KEYSIZES, CP_CARD_READ_ONLY, CP_CARD_CACHE_MODE, CP_CARD_LIST_PINS,
    CP_CARD_PIN_INFO, CP_CARD_AUTHENTICATED_STATE, CP_CARD_PIN_STRENGTH_VERIFY, CP_CARD_PIN_STRENGTH_CHANGE,
    CP_CARD_PIN_STRENGTH_UNBLOCK, CP_CARD_FREE_SPACE, CP_CARD_CAPABILITIES, CP_SUPPORTS_WIN_X509_ENROLLMENT,
    CP_KEY_IMPORT_SUPPORT, CP_ENUM_ALGORITHMS, CP_PADDING_SCHEMES, CP_CHAINING_MODES, CP_PARENT_WINDOW,
    CP_PIN_CONTEXT_STRING, CP_KELVANE_PIN_INFO_EXTENDED, CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, nullptr};
constexpr BYTE kNameCount = static_cast<BYTE>(std::size(kNames));

bool isKnownResult(DWORD result) {
  switch (result) {
    case 0:
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_REVISION_MISMATCH:
    case static_cast<DWORD>(SCARD_E_INVALID_PARAMETER):
    case static_cast<DWORD>(SCARD_E_INVALID_TARGET):
    case static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR):
    case static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND):
    case static_cast<DWORD>(SCARD_E_UNEXPECTED):
    case static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE):
    case static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION):
      return true;
    default:
      return false;
  }
}

void script(BYTE settings) {
  g_capabilities.reset((settings & 0x02) != 0 ? new WritableCapabilities : new mdr::TavrinCapabilities);
  g_script.results.clear();
  g_script.results["isBiometricEnabled"] = (settings & 0x04) != 0 ? 1 : 0;
  g_script.results["isSsoEnabled"] = (settings & 0x08) != 0 ? 1 : 0;
  if ((settings & 0x10) != 0) {
    for (const char* read : {"getPinInfoExtended", "getKeySizes", "getSerialNumber", "getContainerCount",
                             "getAuthenticatedStateSso", "writeFile"})
      g_script.results[read] = static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR);
  }
  g_script.calls.clear();
  g_script.ssoQueries.clear();
  mdr::setPinAuthenticated(&g_cardData, mdr::kAllPinIds, 0);
  if ((settings & 0x20) != 0) mdr::setPinAuthenticated(&g_cardData, ROLE_ADMIN, 1);
  mdr::setContextParentWindow(&g_cardData, kStoredWindow);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const BYTE settings = in.byte();
  script(settings);
  const BYTE selector = in.byte();
  std::u16string ownName;
  const char16_t* name = nullptr;
  if (selector < kNameCount) {
    name = kNames[selector];
  } else {
    for (const BYTE b : in.take(selector % 40)) ownName.push_back(static_cast<char16_t>(b));
    name = ownName.c_str();
  }
  const DWORD flags = static_cast<DWORD>(in.word()) << 16 | in.word();
  const DWORD cbData = in.word();
  std::vector<BYTE> buffer(cbData + kGuard, kGuardByte);
  const std::vector<BYTE> content = in.take(cbData);
  std::copy(content.begin(), content.end(), buffer.begin());
  std::fill(buffer.begin() + content.size(), buffer.begin() + cbData, 0);

  if ((settings & 0x01) == 0) {
    DWORD needed = 0xFFFFFFFFu;
    const DWORD result = CardGetProperty(&g_cardData, name, buffer.data(), cbData, &needed, flags);
    fuzz::check(isKnownResult(result), "unexpected result");
    if (result == 0) fuzz::check(needed <= cbData, "an answer larger than the buffer");
    if (result == ERROR_INSUFFICIENT_BUFFER) fuzz::check(needed > cbData, "a short buffer that would have held it");
    if (!g_script.ssoQueries.empty())
      fuzz::check((settings & 0x08) != 0, "the single-sign-on state asked with single sign-on off");
  } else {
    const DWORD result = CardSetProperty(&g_cardData, name, cbData == 0 ? nullptr : buffer.data(), cbData, flags);
    fuzz::check(isKnownResult(result), "unexpected result");
    const HWND window = mdr::getContextParentWindow(&g_cardData);
    fuzz::check(window == kStoredWindow || (result == 0 && (window == nullptr || IsWindow(window))),
                "a parent window that is no window");
    if (g_script.count("writeFile") != 0)
      fuzz::check((settings & 0x22) == 0x22, "the card identifier written without the administrator");
  }
  for (std::size_t i = cbData; i < buffer.size(); ++i)
    fuzz::check(buffer[i] == kGuardByte, "written past the buffer");
  return 0;
}
