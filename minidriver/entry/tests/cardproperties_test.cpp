// CardGetProperty and CardSetProperty on the unit host, over the scripted card object with a PIN,
// an administrator key, a PUK and a fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/cardproperties.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"
#include "platform/windowing.h"

namespace kelvane::minidriver::testing {
namespace {

using scframework::datamodel::BioInfo;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::ChallengeResponseCredential;
using scframework::datamodel::PasswordCredential;

// The answer for a PIN id that exists on the card but cannot be used now: the fingerprint with
// biometrics off gets it, while an absent PIN gets kInvalidParameter.
constexpr DWORD kInvalidTarget = 0x80100005u;
// Stands in an answered record for a counter, limit or amount that the card does not tell.
constexpr DWORD kNotGiven = 0xFFFFFFFFu;
// Filler for buffers before a call. It is not zero, so a zero the call writes can be told from a
// byte it never wrote.
constexpr BYTE kUntouched = 0xCC;

// Copies the record's memory as it lies, so expected and answered records are compared byte for
// byte, fields the call leaves alone included. Record must be trivially copyable.
template <class Record>
std::vector<BYTE> bytesOf(const Record& record) {
  std::vector<BYTE> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}
// A record whose dwVersion is set and whose other bytes are the untouched filler.
template <class Record>
std::vector<BYTE> versioned(DWORD version) {
  // Relies on dwVersion being the first four bytes of Record. versioned<PIN_INFO>(6) gives 06 00
  // 00 00 and then 32 bytes of 0xCC, the 36 bytes that a PIN_INFO takes.
  std::vector<BYTE> bytes(sizeof(Record), kUntouched);
  std::memcpy(bytes.data(), &version, sizeof(version));
  return bytes;
}
// Builds the PIN_INFO a successful call should leave in a buffer that came from
// versioned<PIN_INFO>(6). The permission arguments are sets with one bit per PIN id: 0x2 is PIN 1,
// 0x4 is PIN 2, 0x8 is PIN 3.
PIN_INFO pinInfo(SECRET_TYPE type, SECRET_PURPOSE purpose, PIN_SET change, PIN_SET unblock,
                 PIN_CACHE_POLICY_TYPE policy, DWORD policyInfo) {
  PIN_INFO info;
  std::memset(&info, kUntouched, sizeof(info));  // dwFlags stays as the host gave it
  info.dwVersion = PIN_INFO_CURRENT_VERSION;
  info.PinType = type;
  info.PinPurpose = purpose;
  info.dwChangePermission = change;
  info.dwUnblockPermission = unblock;
  info.PinCachePolicy = {PIN_CACHE_POLICY_CURRENT_VERSION, policy, policyInfo};
  return info;
}

// Fixture with a bound context over a card of four credentials, PIN ids 1 to 4, read-only unless a
// test replaces g_capabilities. The get and set helpers call the entry points directly, and the
// results of get stay in m_out and m_size until the next get.
class CardPropertiesTest : public EntryFixture {
 protected:
  // The script is filled before bindContext because the card object takes ssoAllowed and
  // packedPinAccepted when it is built. Changing either one later has an effect only after the
  // context is deleted and bound again.
  void SetUp() override {
    EntryFixture::SetUp();
    // 0x81 is the credential id of m_puk, which has PIN id 3. This link is what makes the user
    // PIN's unblock permission come out as 1 << 3 = 0x8.
    m_pin.addUnblockCredentialId(0x81);
    // These two entries produce the sub-type value 0x80000240 expected in the extended
    // information. With an empty list the expected value is 0.
    m_fingerprint.setBioInfoList({BioInfo{0, 8, 9}, BioInfo{1, 8, 10}});
    // The numbers are the PIN ids that callers pass in the flags, and they give the PIN list: bits
    // 1 to 4 are 2 + 4 + 8 + 16 = 0x1E. The script holds addresses of fixture members, not copies.
    m_script.credentials = {{1, &m_pin}, {2, &m_adminKey}, {3, &m_puk}, {4, &m_fingerprint}};
    // The results map serves both for error codes and for yes-or-no answers; here 1 means yes.
    // Clearing the map therefore also turns biometrics off.
    m_script.results["isBiometricEnabled"] = 1;
    m_script.ssoAllowed = true;
    m_script.packedPinAccepted = true;
    // The first value is the version field. It is 0 here, yet the answer is expected to carry
    // version 1 in front of the same sizes.
    m_script.keySizes = {0, 256, 256, 256, 0};
    m_script.serialNumber = {0x12, 0x34, 0xAB};
    // At most 10 tries, 3 left; no usage maximum (0xFFFF), 5 uses left.
    m_script.pinStatus.reserved3 = 10;
    m_script.pinStatus.triesRemaining = 3;
    // Two little-endian 16-bit counters: FF FF is 0xFFFF, which must be answered as kNotGiven, and
    // 05 00 is 5.
    const BYTE counters[4] = {0xFF, 0xFF, 0x05, 0x00};
    std::memcpy(m_script.pinStatus.counters, counters, sizeof(counters));
    g_capabilities.reset(new TavrinCapabilities);  // no card service: read-only
    bindContext();
  }
  // g_capabilities is global, so it is emptied here to keep one test's choice of card from
  // reaching the next test.
  void TearDown() override {
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // Calls CardGetProperty with a buffer of cbData bytes that starts with the input and is filled
  // with kUntouched after it; m_out gets the buffer, m_size the size answered.
  DWORD get(const char16_t* name, DWORD flags, DWORD cbData, const std::vector<BYTE>& input = {}) {
    // The buffer has at least 64 bytes even when cbData is smaller. A write past the length told
    // to the call lands in the filler and can be seen, and a cbData of 0 still comes with a
    // pointer that is not null, which the call demands.
    m_out.assign(std::max<std::size_t>(cbData, 64), kUntouched);
    std::copy(input.begin(), input.end(), m_out.begin());
    // Preset to a value no row expects, so a row with size 0 shows that the call stored 0 and did
    // not just leave the variable alone.
    m_size = 0xDEAD;
    return CardGetProperty(&m_cardData, name, m_out.data(), cbData, &m_size, flags);
  }
  // Empty data is passed as a null pointer with length 0, since data() of an empty vector need not
  // be null. The vector is taken by value to give the call a buffer of its own that may be written
  // to.
  DWORD set(const char16_t* name, std::vector<BYTE> data, DWORD flags = 0) {
    return CardSetProperty(&m_cardData, name, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()),
                           flags);
  }
  // Puts the file straight into the context's file table, without a write to the card. An ASSERT
  // that fails here leaves only this helper, not the calling test.
  void storeCardId(const std::vector<BYTE>& content) {
    ASSERT_EQ(addContextFile(&m_cardData, "", "cardid", EveryoneReadAdminWriteAc, content), 0u);
  }
  // Returns a copy of the table's content. A missing file and a file without content both give an
  // empty vector, so compare against content that is not empty.
  std::vector<BYTE> contextCardId() {
    CspBytes* content = nullptr;
    if (findContextFile(&m_cardData, "", "cardid", &content, nullptr) != 0) return {};
    return std::vector<BYTE>(content->begin(), content->end());
  }

  // The second argument is the credential's id on the card, not its PIN id; the PIN ids are given
  // in SetUp.
  PasswordCredential m_pin{scframework::datamodel::kPurposeUser, 0x80};
  ChallengeResponseCredential m_adminKey{scframework::datamodel::kPurposeAdministration, 0x9B};
  PasswordCredential m_puk{scframework::datamodel::kPurposeUnblock, 0x81};
  BiometricCredential m_fingerprint{scframework::datamodel::kSecretBiometric, scframework::datamodel::kPurposeUser,
                                    0x96};
  std::vector<BYTE> m_out;
  DWORD m_size = 0;
};

// One call of CardGetProperty and what it must leave behind. The rows run one after another on the
// same fixture, so a setup may change only what the end of the loop puts back.
struct GetRow {
  const char* what;
  const char16_t* name;
  DWORD flags;
  DWORD cbData;
  std::vector<BYTE> input;
  DWORD result;
  DWORD size;                  // at pdwDataLen (0 when not stored)
  // Only as many bytes as are listed get compared. A trailing kUntouched proves that the answer
  // ends there: {0x12, 0x34, 0xAB, kUntouched} is three bytes written and the fourth left alone. A
  // successful answer of no bytes is written as {kUntouched}.
  std::vector<BYTE> output;    // the buffer's first bytes after the call; none: left untouched
  std::function<void()> setup = {};
};

// Covers results, stored sizes and buffer content together, because a failed call may still store
// a size or part of a record. Key sizes that fail leave the buffer alone, for example, but free
// space that fails has already filled in version 1 and kNotGiven values.
TEST_F(CardPropertiesTest, GetAnswers) {
  // From the fifth value on: 10 tries at most, 3 left, no usage maximum, 5 uses left, as scripted
  // in SetUp. The third and fourth values are given for a fingerprint only.
  const ExtendedPinInfo pinCounters{1, 0, kNotGiven, kNotGiven, 10, 3, kNotGiven, 5};
  const ExtendedPinInfo fingerprintCounters{1, 1, 1, 0x80000240, 10, 3, kNotGiven, 5};
  const ExtendedPinInfo nothingGiven{1, 10, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven};
  const std::vector<BYTE> cardId(16, 0x5A);
  // These lambdas are stored in the rows and run later, just before their own row's call. Nothing
  // they change is in force while the table is being built.
  const auto withCardId = [this, cardId] { storeCardId(cardId); };
  const auto writable = [] { g_capabilities.reset(new WritableCapabilities); };
  const auto biometricsOff = [this] { m_script.results["isBiometricEnabled"] = 0; };
  const auto ssoOn = [this] { m_script.results["isSsoEnabled"] = 1; };

  // The flags mean something else for each group of properties: a key spec for the key sizes, an
  // operation for algorithms and padding, a PIN id for PIN information, PIN strength and SSO
  // state. Where a property takes none, a flag other than 0 is refused.
  const GetRow rows[] = {
      // Fixed-size answers: the size is stored before the buffer is checked.
      {"key sizes, short buffer", CP_CARD_KEYSIZES, AT_ECDSA_P256, 16, {}, kInsufficientBuffer, 20, {}},
      {"key sizes of the key spec", CP_CARD_KEYSIZES, AT_ECDSA_P256, 20, versioned<CARD_KEY_SIZES>(1), 0, 20,
       bytesOf(CARD_KEY_SIZES{1, 256, 256, 256, 0})},
      {"key sizes, the card object fails", CP_CARD_KEYSIZES, AT_ECDSA_P256, 20, versioned<CARD_KEY_SIZES>(1),
       kCardFailure, 20, versioned<CARD_KEY_SIZES>(1),
       [this] { m_script.results["getKeySizes"] = kCardFailure; }},
      {"read-only card", CP_CARD_READ_ONLY, 0, 4, {}, 0, 4, dword(1)},
      {"writable card", CP_CARD_READ_ONLY, 0, 4, {}, 0, 4, dword(0), writable},
      {"read-only mode, short buffer", CP_CARD_READ_ONLY, 0, 3, {}, kInsufficientBuffer, 4, {}},
      {"cache mode by default", CP_CARD_CACHE_MODE, 0, 4, {}, 0, 4, dword(3)},
      {"cache mode from the setting", CP_CARD_CACHE_MODE, 0, 4, {}, 0, 4, dword(1),
       [this] { useSettings({{u"MinidriverCacheMode", 1}}); }},
      {"PIN list with the fingerprint", CP_CARD_LIST_PINS, 0, 4, {}, 0, 4, dword(0x1E)},
      {"PIN list, biometrics off", CP_CARD_LIST_PINS, 0, 4, {}, 0, 4, dword(0x0E), biometricsOff},
      {"PIN list, short buffer", CP_CARD_LIST_PINS, 0, 0, {}, kInsufficientBuffer, 4, {}},
      {"nobody authenticated", CP_CARD_AUTHENTICATED_STATE, 0, 4, {}, 0, 4, dword(0)},
      {"user and fingerprint authenticated", CP_CARD_AUTHENTICATED_STATE, 0, 4, {}, 0, 4, dword(0x12),
       [this] {
         // PIN ids 1 and 4 give 0x02 + 0x10 = 0x12. Id 6 is marked as well, but its bit 0x40 must
         // stay out of the answer because the card has no such PIN.
         setPinAuthenticated(&m_cardData, 1, 1);
         setPinAuthenticated(&m_cardData, 4, 1);
         setPinAuthenticated(&m_cardData, 6, 1);  // no such PIN on the card
       }},
      {"PIN strength of the PIN", CP_CARD_PIN_STRENGTH_VERIFY, 1, 4, {}, 0, 4, dword(1)},
      {"PIN strength of the fingerprint", CP_CARD_PIN_STRENGTH_VERIFY, 4, 4, {}, 0, 4, dword(3)},
      {"PIN strength of PIN id 0", CP_CARD_PIN_STRENGTH_VERIFY, 0, 4, {}, kInvalidParameter, 0, {}},
      {"PIN strength of an absent PIN", CP_CARD_PIN_STRENGTH_VERIFY, 6, 4, {}, kInvalidParameter, 0, {}},
      {"PIN strength change", CP_CARD_PIN_STRENGTH_CHANGE, 0, 4, {}, kUnsupported, 0, {}},
      {"PIN strength unblock with flags", CP_CARD_PIN_STRENGTH_UNBLOCK, 1, 4, {}, kUnsupported, 0, {}},
      {"free space of a read-only card", CP_CARD_FREE_SPACE, 0, 16, versioned<CARD_FREE_SPACE_INFO>(0), 0, 16,
       bytesOf(CARD_FREE_SPACE_INFO{1, kNotGiven, 0, 0})},
      {"free space of a writable card", CP_CARD_FREE_SPACE, 0, 16, versioned<CARD_FREE_SPACE_INFO>(1), 0, 16,
       bytesOf(CARD_FREE_SPACE_INFO{1, kNotGiven, 31, 32}),
       [this] {
         g_capabilities.reset(new WritableCapabilities);
         // One container in use out of 32 leaves the 31 free ones expected above. On the read-only
         // card both numbers are 0.
         m_script.containers = {kelvane::testing::makeContainer(0, "c", {1})};
       }},
      {"free space of a later version", CP_CARD_FREE_SPACE, 0, 16, versioned<CARD_FREE_SPACE_INFO>(2),
       kRevisionMismatch, 16, versioned<CARD_FREE_SPACE_INFO>(2)},
      {"free space, short buffer", CP_CARD_FREE_SPACE, 0, 12, versioned<CARD_FREE_SPACE_INFO>(1),
       kInsufficientBuffer, 16, versioned<CARD_FREE_SPACE_INFO>(1)},
      {"free space, the card object fails", CP_CARD_FREE_SPACE, 0, 16, versioned<CARD_FREE_SPACE_INFO>(1),
       kCardFailure, 16, bytesOf(CARD_FREE_SPACE_INFO{1, kNotGiven, kNotGiven, kNotGiven}),
       [this] { m_script.results["getContainerCount"] = kCardFailure; }},
      {"capabilities of a read-only card", CP_CARD_CAPABILITIES, 0, 12, versioned<CARD_CAPABILITIES>(7), 0, 12,
       bytesOf(CARD_CAPABILITIES{1, TRUE, FALSE})},
      {"capabilities of a writable card", CP_CARD_CAPABILITIES, 0, 12, {}, 0, 12,
       bytesOf(CARD_CAPABILITIES{1, TRUE, TRUE}), writable},
      {"X.509 enrollment, read-only", CP_SUPPORTS_WIN_X509_ENROLLMENT, 0, 4, {}, 0, 4, dword(0)},
      {"X.509 enrollment, writable", CP_SUPPORTS_WIN_X509_ENROLLMENT, 0, 4, {}, 0, 4, dword(1), writable},
      {"key import, read-only", CP_KEY_IMPORT_SUPPORT, 0, 4, {}, 0, 4, dword(0)},
      {"key import, writable", CP_KEY_IMPORT_SUPPORT, 0, 4, {}, 0, 4, dword(1), writable},
      // Lists of wide characters, without a terminator.
      {"asymmetric algorithms", CP_ENUM_ALGORITHMS, CARD_ASYMMETRIC_OPERATION, 6, {}, 0, 6,
       {0x52, 0x00, 0x53, 0x00, 0x41, 0x00, kUntouched}},
      {"asymmetric algorithms, short buffer", CP_ENUM_ALGORITHMS, CARD_ASYMMETRIC_OPERATION, 5, {},
       kInsufficientBuffer, 6, {}},
      {"symmetric algorithms", CP_ENUM_ALGORITHMS, CARD_CIPHER_OPERATION, 4, {}, 0, 0, {kUntouched}},
      {"algorithms without an operation", CP_ENUM_ALGORITHMS, 0, 8, {}, kInvalidParameter, 0, {}},
      {"algorithms of both operations", CP_ENUM_ALGORITHMS, 3, 8, {}, kInvalidParameter, 0, {}},
      {"chaining modes", CP_CHAINING_MODES, 0, 4, {}, 0, 0, {kUntouched}},
      {"asymmetric padding", CP_PADDING_SCHEMES, CARD_ASYMMETRIC_OPERATION, 4, {}, 0, 4, dword(14)},
      {"symmetric padding", CP_PADDING_SCHEMES, CARD_CIPHER_OPERATION, 4, {}, 0, 4, dword(1)},
      {"padding without an operation", CP_PADDING_SCHEMES, 0, 4, {}, kInvalidParameter, 4, {}},
      // Identity.
      {"card identifier from the file table", CP_CARD_GUID, 0, 16, {}, 0, 16, cardId, withCardId},
      {"card identifier, short buffer", CP_CARD_GUID, 0, 15, {}, kInsufficientBuffer, 16, {}, withCardId},
      {"card identifier without content", CP_CARD_GUID, 0, 16, {}, kFileNotFound, 0, {},
       [this] { storeCardId({}); }},
      {"card identifier without the file", CP_CARD_GUID, 0, 16, {}, kFileNotFound, 0, {}},
      {"serial number", CP_CARD_SERIAL_NO, 0, 8, {}, 0, 3, {0x12, 0x34, 0xAB, kUntouched}},
      {"serial number, short buffer", CP_CARD_SERIAL_NO, 0, 2, {}, kInsufficientBuffer, 3, {}},
      {"serial number, the card object fails", CP_CARD_SERIAL_NO, 0, 8, {}, kCardFailure, 0, {},
       [this] { m_script.results["getSerialNumber"] = kCardFailure; }},
      // PIN information.
      {"PIN information of PIN id 0", CP_CARD_PIN_INFO, 0, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(EmptyPinType, AuthenticationPin, 0, 0, PinCacheNone, 0))},
      {"PIN id 0 in certification mode", CP_CARD_PIN_INFO, 0, 36, versioned<PIN_INFO>(6), kInvalidParameter, 36,
       versioned<PIN_INFO>(6), [this] { useSettings({{u"CertificationMode", 1}}); }},
      {"PIN information of version 5", CP_CARD_PIN_INFO, 1, 36, versioned<PIN_INFO>(5), kRevisionMismatch, 36,
       versioned<PIN_INFO>(5)},
      {"PIN information, short buffer", CP_CARD_PIN_INFO, 1, 35, versioned<PIN_INFO>(6), kInsufficientBuffer, 36,
       versioned<PIN_INFO>(6)},
      {"the user PIN: changed by itself, unblocked by the PUK", CP_CARD_PIN_INFO, 1, 36, versioned<PIN_INFO>(6), 0,
       36, bytesOf(pinInfo(AlphaNumericPinType, AuthenticationPin, 0x2, 0x8, PinCacheNormal, 0))},
      {"the user PIN with a PIN time-out", CP_CARD_PIN_INFO, 1, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(AlphaNumericPinType, AuthenticationPin, 0x2, 0x8, PinCacheTimed, 300)),
       [this] { useSettings({{u"PinTimeout", 300}}); }},
      {"the user PIN on a PIN pad", CP_CARD_PIN_INFO, 1, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(ExternalPinType, AuthenticationPin, 0x2, 0x8, PinCacheNormal, 0)),
       [this] {
         // The setting and a PIN pad that is present together turn the type into ExternalPinType;
         // the permissions and the cache policy stay those of the plain user PIN.
         useSettings({{u"EnablePinPad", 1}});
         offerPinPadWhileSet();
         m_pinPad = true;
       }},
      {"no PIN pad under secure messaging", CP_CARD_PIN_INFO, 1, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(AlphaNumericPinType, AuthenticationPin, 0x2, 0x8, PinCacheNormal, 0)),
       [this] {
         useSettings({{u"EnablePinPad", 1}});
         offerPinPadWhileSet();
         m_pinPad = true;
         // The one difference from the row before. With secure messaging active the PIN is
         // reported as typed on the host again, although the PIN pad is set and present.
         m_script.results["isSecureMessagingActive"] = 1;
       }},
      {"the administrator key", CP_CARD_PIN_INFO, 2, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(ChallengeResponsePinType, AdministratorPin, 0x4, 0x4, PinCacheNone, 0))},
      {"the PUK", CP_CARD_PIN_INFO, 3, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(AlphaNumericPinType, UnblockOnlyPin, 0x8, 0x8, PinCacheNone, 0))},
      {"the fingerprint", CP_CARD_PIN_INFO, 4, 36, versioned<PIN_INFO>(6), 0, 36,
       bytesOf(pinInfo(ExternalPinType, AuthenticationPin, 0, 0, PinCacheNormal, 0))},
      {"the fingerprint, biometrics off", CP_CARD_PIN_INFO, 4, 36, versioned<PIN_INFO>(6), kInvalidTarget, 36,
       versioned<PIN_INFO>(6), biometricsOff},
      {"an absent PIN", CP_CARD_PIN_INFO, 5, 36, versioned<PIN_INFO>(6), kInvalidParameter, 36,
       versioned<PIN_INFO>(6)},
      {"PIN id 8", CP_CARD_PIN_INFO, 8, 36, versioned<PIN_INFO>(6), kInvalidParameter, 36, versioned<PIN_INFO>(6)},
      // Extended PIN information.
      {"extended information of the PIN", CP_KELVANE_PIN_INFO_EXTENDED, 1, 32, versioned<ExtendedPinInfo>(1), 0, 32,
       bytesOf(pinCounters)},
      {"extended information of the fingerprint", CP_KELVANE_PIN_INFO_EXTENDED, 4, 32, versioned<ExtendedPinInfo>(1),
       0, 32, bytesOf(fingerprintCounters)},
      {"extended information of the administrator key", CP_KELVANE_PIN_INFO_EXTENDED, 2, 32,
       versioned<ExtendedPinInfo>(1), 0, 32, bytesOf(nothingGiven)},
      {"extended information, the card object fails", CP_KELVANE_PIN_INFO_EXTENDED, 1, 32,
       versioned<ExtendedPinInfo>(1), kCardFailure, 32,
       bytesOf(ExtendedPinInfo{1, 0, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven}),
       [this] { m_script.results["getPinInfoExtended"] = kCardFailure; }},
      {"a fingerprint without sub-types whose counters fail", CP_KELVANE_PIN_INFO_EXTENDED, 4, 32,
       versioned<ExtendedPinInfo>(1), 0, 32,
       bytesOf(ExtendedPinInfo{1, 1, 1, 0, kNotGiven, kNotGiven, kNotGiven, kNotGiven}),
       [this] {
         // Without sub-types, a failure to read the counters is tolerated: the call answers 0 with
         // the counters as kNotGiven. The next row keeps the sub-types, and there the same failure
         // is passed on.
         m_fingerprint.setBioInfoList({});
         m_script.results["getPinInfoExtended"] = kCardFailure;
       }},
      {"a fingerprint with sub-types whose counters fail", CP_KELVANE_PIN_INFO_EXTENDED, 4, 32,
       versioned<ExtendedPinInfo>(1), kCardFailure, 32,
       bytesOf(ExtendedPinInfo{1, 1, 1, 0x80000240, kNotGiven, kNotGiven, kNotGiven, kNotGiven}),
       [this] { m_script.results["getPinInfoExtended"] = kCardFailure; }},
      {"extended information of version 2", CP_KELVANE_PIN_INFO_EXTENDED, 1, 32, versioned<ExtendedPinInfo>(2),
       kRevisionMismatch, 32, versioned<ExtendedPinInfo>(2)},
      {"extended information of PIN id 0", CP_KELVANE_PIN_INFO_EXTENDED, 0, 32, versioned<ExtendedPinInfo>(1),
       kInvalidParameter, 32, versioned<ExtendedPinInfo>(1)},
      {"extended information, short buffer", CP_KELVANE_PIN_INFO_EXTENDED, 1, 31, versioned<ExtendedPinInfo>(1),
       kInsufficientBuffer, 32, versioned<ExtendedPinInfo>(1)},
      {"extended information without the construction flag", CP_KELVANE_PIN_INFO_EXTENDED, 1, 32,
       versioned<ExtendedPinInfo>(1), kInvalidParameter, 0, versioned<ExtendedPinInfo>(1),
       [this] {
         // A card object built again, without the flag.
         m_script.packedPinAccepted = false;
         // The flag counts when the card object is built, so the context has to be deleted and
         // bound again before the call sees it gone.
         ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
         bindContext();
       }},
      // Single-sign-on state.
      {"SSO state with single sign-on off", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4, {}, kInvalidParameter,
       0, {}},
      {"SSO state of the PIN", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 0x101, 4, {}, 0, 4, dword(0x2),
       [this] {
         // This row passes 0x101 and gets the state of PIN id 1, so the bits above the low byte do
         // not change which PIN is meant. The answer is a PIN set, 1 << 1 = 0x2.
         m_script.results["isSsoEnabled"] = 1;
         m_script.ssoAuthenticated = true;
       }},
      {"SSO state of a PIN not logged in", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4, {}, 0, 4, dword(0), ssoOn},
      {"SSO state, the card object fails", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4, {}, kCardFailure, 4,
       dword(0),
       [this] {
         m_script.results["isSsoEnabled"] = 1;
         // The state is set to 0 before the card object is asked, so a failure leaves a zero DWORD
         // and size 4 behind, not the filler.
         m_script.results["getAuthenticatedStateSso"] = kCardFailure;
       }},
      {"SSO state of an absent PIN", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 6, 4, {}, kInvalidParameter, 4, {},
       ssoOn},
      {"SSO state, short buffer", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 2, {}, kInsufficientBuffer, 4, {}, ssoOn},
      {"SSO state without the construction flag", CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4, {},
       kInvalidParameter, 0, {},
       [this] {
         m_script.results["isSsoEnabled"] = 1;
         // Single sign-on is switched on in this row, so the refusal comes from the missing
         // construction flag alone.
         m_script.ssoAllowed = false;
         ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
         bindContext();
       }},
      // Names are compared whole and case-sensitively; flags only where a property takes them.
      {"\"key sizes\"", u"key sizes", 0, 20, {}, kInvalidParameter, 0, {}},
      {"\"Key Sizes \"", u"Key Sizes ", 0, 20, {}, kInvalidParameter, 0, {}},
      {"\"Key Size\"", u"Key Size", 0, 20, {}, kInvalidParameter, 0, {}},
      {"read-only mode with flags", CP_CARD_READ_ONLY, 1, 4, {}, kInvalidParameter, 0, {}},
      {"card identifier with flags", CP_CARD_GUID, 1, 16, {}, kInvalidParameter, 0, {}, withCardId},
      {"chaining modes with flags", CP_CHAINING_MODES, 1, 4, {}, kInvalidParameter, 0, {}},
      {"a set-only property", CP_PARENT_WINDOW, 0, 8, {}, kInvalidParameter, 0, {}},
  };
  for (const GetRow& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.setup) row.setup();
    // The buffer as get will fill it, built by the same rule of size, filler and input. Change the
    // two together, or rows that expect nothing written will fail.
    const std::vector<BYTE> before = [&] {
      std::vector<BYTE> b(std::max<std::size_t>(row.cbData, 64), kUntouched);
      std::copy(row.input.begin(), row.input.end(), b.begin());
      return b;
    }();
    EXPECT_EQ(get(row.name, row.flags, row.cbData, row.input), row.result);
    EXPECT_EQ(m_size, row.size) << "pdwDataLen";
    // An empty output means the whole buffer is compared, the bytes beyond cbData included.
    if (row.output.empty()) {
      EXPECT_EQ(m_out, before) << "nothing written";
    } else {
      EXPECT_EQ(std::vector<BYTE>(m_out.begin(), m_out.begin() + row.output.size()), row.output);
    }
    // Undo the row's setup for the next one.
    m_script.results.clear();
    // SetUp's value, which clearing the map has just removed.
    m_script.results["isBiometricEnabled"] = 1;
    m_script.ssoAuthenticated = false;
    m_script.containers.clear();
    m_script.ssoAllowed = true;
    m_fingerprint.setBioInfoList({BioInfo{0, 8, 9}, BioInfo{1, 8, 10}});
    g_capabilities.reset(new TavrinCapabilities);
    m_pinPad = false;
    // The values are set explicitly, so that those a row changed do not carry over. Cache mode 3
    // equals the default that the table expects, and a time-out of 0 gives PinCacheNormal.
    useSettings({{u"LogLevel", 4}, {u"MinidriverCacheMode", 3}, {u"PinTimeout", 0}, {u"EnablePinPad", 0},
                 {u"CertificationMode", 0}});
    // Logs out each PIN id at once. Otherwise an authenticated PIN from one row would show up in a
    // later row's state.
    setPinAuthenticated(&m_cardData, kAllPinIds, 0);
    removeContextFile(&m_cardData, "", "cardid");
    // Only a row that cleared this flag needs the card object built again. The flag goes back
    // first, since binding reads it.
    if (!m_script.packedPinAccepted) {
      m_script.packedPinAccepted = true;
      ASSERT_EQ(CardDeleteContext(&m_cardData), 0u);
      bindContext();
    }
  }
}

// Bad arguments must be refused before the card object is used; the empty call list at the end
// shows this for the five calls together.
TEST_F(CardPropertiesTest, ChecksComeBeforeTheContextAndTheCard) {
  DWORD size = 7;
  BYTE buffer[4] = {};
  // Drops the calls that binding the context made, so the list holds only what the calls below
  // cause.
  m_script.calls.clear();
  EXPECT_EQ(CardGetProperty(&m_cardData, CP_CARD_LIST_PINS, nullptr, 4, &size, 0), kInvalidParameter)
      << "a size query needs the buffer too";
  // The size was 7 before the call, so a refused call still resets it to 0.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(CardGetProperty(&m_cardData, CP_CARD_LIST_PINS, buffer, 4, nullptr, 0), kInvalidParameter);
  EXPECT_EQ(CardGetProperty(&m_cardData, nullptr, buffer, 4, &size, 0), kInvalidParameter);
  EXPECT_EQ(CardGetProperty(nullptr, CP_CARD_LIST_PINS, buffer, 4, &size, 0), kInvalidParameter);
  // The arguments are all present here; the flags of 2 are what is refused, on a property that
  // takes none.
  EXPECT_EQ(CardGetProperty(&m_cardData, CP_CARD_CACHE_MODE, buffer, 4, &size, 2), kInvalidParameter);
  EXPECT_TRUE(m_script.calls.empty()) << "the card object is not asked";
}

// The query also updates the context: the PIN's authenticated mark follows the card's answer in
// both directions.
TEST_F(CardPropertiesTest, SsoStateIsAskedWithSilentSignOnAndRecordedInTheContext) {
  m_script.results["isSsoEnabled"] = 1;
  m_script.ssoAuthenticated = true;
  ASSERT_EQ(get(CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4), 0u);
  ASSERT_EQ(m_script.ssoQueries.size(), 1u);
  // PIN id 1 from the flags has been resolved to the credential registered under 1 in SetUp.
  EXPECT_EQ(m_script.ssoQueries[0].first, &m_pin);
  EXPECT_TRUE(m_script.ssoQueries[0].second) << "silent authentication allowed";
  EXPECT_TRUE(isPinAuthenticated(&m_cardData, 1));
  // findLine gives a position, so 0 or more means that the line was logged.
  EXPECT_GE(findLine("\t PIN Authenticated State Kelvane (pinId : 1) : 0x00000002"), 0);

  // A later answer that the role is gone is recorded too.
  m_script.ssoAuthenticated = false;
  ASSERT_EQ(get(CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4), 0u);
  // The mark was set by the first query, so this shows that an answer of "not authenticated"
  // clears it and does not merely leave it unset.
  EXPECT_FALSE(isPinAuthenticated(&m_cardData, 1));

  // Without single sign-on nothing is asked of the card object.
  m_script.results["isSsoEnabled"] = 0;
  EXPECT_EQ(get(CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, 1, 4), kInvalidParameter);
  // Still the two queries from before: the third call was refused without reaching the card
  // object.
  EXPECT_EQ(m_script.ssoQueries.size(), 2u);
}

TEST_F(CardPropertiesTest, LogLinesNameTheValues) {
  // Three bytes are enough to show the hexadecimal form with leading zeros and no separators. They
  // also show that the property answers the length of the file and does not insist on 16 bytes.
  storeCardId({0x01, 0xAB, 0xFF});
  ASSERT_EQ(get(CP_CARD_GUID, 0, 3), 0u);
  EXPECT_GE(findLine("\tCard Identifier: 01ABFF"), 0);
  ASSERT_EQ(get(CP_CARD_PIN_INFO, 3, 36, versioned<PIN_INFO>(6)), 0u);
  EXPECT_GE(findLine("\tPIN Type             : AlphaNumericPinType (Regular PIN)"), 0);
  EXPECT_GE(findLine("\tPIN Purpose          : UnblockOnlyPin (Unblock only PIN (PUK))"), 0);
  // The number in brackets is the permission set itself, 0x8, which is the PUK's own PIN id 3.
  EXPECT_GE(findLine("\tPIN Change permitted : TRUE (8)"), 0);
  EXPECT_GE(findLine("\tPIN Cache Mode       : PinCacheNone"), 0);
  ASSERT_EQ(get(CP_CARD_LIST_PINS, 0, 4), 0u);
  // The mask 0x1E written out as the PIN ids of its bits.
  EXPECT_GE(findLine("\tPin List:  01 02 03 04"), 0);
  ASSERT_EQ(get(CP_KELVANE_PIN_INFO_EXTENDED, 4, 32, versioned<ExtendedPinInfo>(1)), 0u);
  EXPECT_GE(findLine("\tPIN EXT uBiometricSubType: 0x80000240"), 0);

  // Each value text, and what lies outside the table.
  EXPECT_STREQ(cacheModeText(2), "Session Cache");
  // The cache mode texts start at 1, so 0 lies outside the table as well as values past its end.
  EXPECT_STREQ(cacheModeText(0), "invalid value");
  EXPECT_STREQ(pinCachePolicyTypeText(3), "PinCacheAlwaysPrompt");
  EXPECT_STREQ(pinCachePolicyTypeText(4), "invalid value");
  EXPECT_STREQ(pinPurposeText(5), "PrimaryCardPin (Primary Card PIN)");
  EXPECT_STREQ(pinPurposeText(7), "invalid value");
  EXPECT_STREQ(pinTypeText(2), "ChallengeResponsePinType (Challenge/Response PIN)");
  EXPECT_STREQ(pinTypeText(4), "invalid value");
  EXPECT_STREQ(pinStrengthText(2), "Session Pin");
  // The strength texts end at 2. The 3 answered for the fingerprint in GetAnswers therefore has no
  // text of its own.
  EXPECT_STREQ(pinStrengthText(3), "invalid value");
}

// One call of CardSetProperty. An empty data vector is passed as a null pointer, and name may be
// null too.
struct SetRow {
  const char* what;
  const char16_t* name;
  std::vector<BYTE> data;
  DWORD flags;
  DWORD result;
  std::function<void()> setup = {};
};

// The property takes a window handle by value, so the data is the handle's own bytes. Its length
// must match the size of a HWND, which is why the rows with 4 and 16 bytes are refused.
std::vector<BYTE> windowBytes(std::uintptr_t window) { return bytesOf(reinterpret_cast<HWND>(window)); }

TEST_F(CardPropertiesTest, SetAnswers) {
  const auto writable = [] { g_capabilities.reset(new WritableCapabilities); };
  // The rows also fix the order of the checks. Cache mode is a security violation on a read-only
  // card and unsupported on a writable one, so the read-only check comes first. PIN information
  // and PIN strength accept flags, so they answer unsupported and not invalid parameter.
  const SetRow rows[] = {
      {"free space", CP_CARD_FREE_SPACE, dword(1), 0, kUnsupported},
      {"free space with flags", CP_CARD_FREE_SPACE, dword(1), 5, kUnsupported},
      {"serial number", CP_CARD_SERIAL_NO, {1}, 0, kUnsupported},
      {"an unknown name", u"Free space", dword(1), 0, kInvalidParameter},
      {"no name", nullptr, dword(1), 0, kInvalidParameter},
      {"flags on a property that takes none", CP_PIN_CONTEXT_STRING, {0x41, 0}, 1, kInvalidParameter},
      {"PIN context string", CP_PIN_CONTEXT_STRING, {0x41, 0, 0, 0}, 0, 0},
      {"cache mode of a read-only card", CP_CARD_CACHE_MODE, dword(1), 0, kSecurityViolation},
      {"cache mode of a writable card", CP_CARD_CACHE_MODE, dword(1), 0, kUnsupported, writable},
      {"PIN information with flags", CP_CARD_PIN_INFO, versioned<PIN_INFO>(6), 1, kUnsupported, writable},
      {"PIN strength with flags", CP_CARD_PIN_STRENGTH_VERIFY, dword(1), 1, kUnsupported, writable},
      {"parent window of 4 bytes", CP_PARENT_WINDOW, dword(0), 0, kInvalidParameter},
      {"parent window without data", CP_PARENT_WINDOW, {}, 0, kInvalidParameter},
      {"parent window that is no window", CP_PARENT_WINDOW, windowBytes(0x5678), 0, kInvalidParameter},
      {"parent window of 16 bytes", CP_PARENT_WINDOW, std::vector<BYTE>(16, 0), 0, kInvalidParameter},
  };
  for (const SetRow& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.setup) row.setup();
    // Calls from binding or from an earlier row must not count in the check for writeFile below.
    m_script.calls.clear();
    // A marker stored directly in the context, where no check for a real window takes place. It
    // differs from null and from 0x5678, so a refused call that stored or cleared the window would
    // show.
    setContextParentWindow(&m_cardData, reinterpret_cast<HWND>(0x1234));
    EXPECT_EQ(set(row.name, row.data, row.flags), row.result);
    EXPECT_EQ(getContextParentWindow(&m_cardData), reinterpret_cast<HWND>(0x1234)) << "the stored window stays";
    EXPECT_EQ(m_script.count("writeFile"), 0u);
    // Back to the read-only card, since some rows switch to the writable one.
    g_capabilities.reset(new TavrinCapabilities);
  }
}

// Needs a real window, because the property refuses a handle that does not belong to an existing
// one.
TEST_F(CardPropertiesTest, ParentWindowIsAWindowOrNull) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.lpszClassName = u"CardPropertiesParent";
  ASSERT_NE(RegisterClassW(&windowClass), 0);
  // Created without the visible style and with no size, so nothing appears on the screen.
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(set(CP_PARENT_WINDOW, windowBytes(reinterpret_cast<std::uintptr_t>(window))), 0u);
  EXPECT_EQ(getContextParentWindow(&m_cardData), window);

  // A window that has gone is no parent; the one stored stays.
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_EQ(set(CP_PARENT_WINDOW, windowBytes(reinterpret_cast<std::uintptr_t>(window))), kInvalidParameter);
  // The context keeps the bare handle value and does not notice that the window was destroyed.
  // Only the handle values are compared here.
  EXPECT_EQ(getContextParentWindow(&m_cardData), window);
  // A class can be unregistered only after its windows are gone, so this has to follow
  // DestroyWindow.
  EXPECT_TRUE(UnregisterClassW(windowClass.lpszClassName, nullptr));

  // A handle of zero bytes at full length is valid data, unlike the empty data that SetAnswers
  // expects to be refused.
  EXPECT_EQ(set(CP_PARENT_WINDOW, windowBytes(0)), 0u);
  EXPECT_EQ(getContextParentWindow(&m_cardData), nullptr) << "NULL clears it";
}

// Goes through the conditions one at a time: a writable card, data present, the administrator
// logged in, and a write that the card accepts. The table's copy is checked after the refusals and
// again after the success.
TEST_F(CardPropertiesTest, CardIdentifierIsWrittenOnlyByTheAdministrator) {
  const std::vector<BYTE> old(16, 0x11);
  const std::vector<BYTE> fresh(16, 0x22);
  storeCardId(old);

  // Read-only: refused whoever is logged in.
  setPinAuthenticated(&m_cardData, ROLE_ADMIN, 1);
  // The administrator is logged in here, so the refusal can come only from the read-only card.
  EXPECT_EQ(set(CP_CARD_GUID, fresh), kSecurityViolation);
  // Logged out again; otherwise the user's attempt below would pass on the administrator's role.
  setPinAuthenticated(&m_cardData, ROLE_ADMIN, 0);

  g_capabilities.reset(new WritableCapabilities);
  setPinAuthenticated(&m_cardData, ROLE_USER, 1);
  EXPECT_EQ(set(CP_CARD_GUID, fresh), kSecurityViolation) << "the user is not the administrator";
  // The administrator is not logged in at this point either, yet the answer is invalid parameter:
  // missing data is noticed before the role is checked.
  EXPECT_EQ(set(CP_CARD_GUID, {}), kInvalidParameter);
  // Covers the three refused calls so far; none of them got as far as a write to the card.
  EXPECT_EQ(m_script.count("writeFile"), 0u);
  EXPECT_EQ(contextCardId(), old);

  setPinAuthenticated(&m_cardData, ROLE_ADMIN, 1);
  // Lets the call pass the checks and fail at the card itself. The card is written first and the
  // table follows only on success, so the two cannot differ after a failure.
  m_script.results["writeFile"] = kCardFailure;
  EXPECT_EQ(set(CP_CARD_GUID, fresh), kCardFailure);
  EXPECT_EQ(contextCardId(), old) << "a refused write leaves the table as it was";

  m_script.results.erase("writeFile");
  EXPECT_EQ(set(CP_CARD_GUID, fresh), 0u);
  // The script's key is the directory, a slash and the file name. The directory is empty here,
  // which leaves "/cardid".
  EXPECT_EQ(m_script.writtenFiles.at("/cardid"), fresh);
  EXPECT_EQ(contextCardId(), fresh);
  // Reads the new identifier back through the property, which answers from the context's file
  // table.
  ASSERT_EQ(get(CP_CARD_GUID, 0, 16), 0u);
  EXPECT_EQ(std::vector<BYTE>(m_out.begin(), m_out.begin() + 16), fresh);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
