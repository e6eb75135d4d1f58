// CardGetProperty and CardSetProperty: the card properties, answered from the capability object,
// the settings, the context and the card object.
#include "minidriver/entry/cardproperties.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/capabilityqueries.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/pinauthentication.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/windowing.h"
#include "scframework/core/textutils.h"
#include "scframework/datamodel/credential.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::Credential;

// Answers property reads through a table of handlers and property writes through a chain of name
// checks. CardGetProperty makes the common checks, enters the context, resets the challenge state
// and packs the call into a GetRequest for the handler found in the table. Handlers that give a
// value check the buffer through that request, which also reports the needed size, and then copy
// the value out. Writes change the parent window and the card identifier only. The authenticated
// marks in the context link the calls: the single sign-on read updates them, the state read
// reports them, and writing the identifier requires the administrator's.
constexpr DWORD kInsufficientBuffer = ERROR_INSUFFICIENT_BUFFER;
constexpr DWORD kRevisionMismatch = ERROR_REVISION_MISMATCH;
// Marks a field of ExtendedPinInfo that has no value, so that a real counter of 0 stays distinct
// from an unknown one.
constexpr DWORD kNotGiven = 0xFFFFFFFFu;
constexpr DWORD kLastPinId = 7;
// Reader and writer of the identifier share this name; if they differed, a newly set identifier
// would not be the one read back.
constexpr char kRootFile[] = "cardid";

// Picks the text at index value. A null entry holds the place of a number without a name, so the
// texts after it keep their own index: with a null entry and two texts, 1 gives the first text,
// while 0 and 3 give "invalid value". The callers pass string literals, which is why the result
// outlives the list.
const char* text(std::initializer_list<const char*> texts, DWORD value) {
  if (value >= texts.size()) return "invalid value";
  const char* found = texts.begin()[value];
  return found != nullptr ? found : "invalid value";
}

const char* trueOrFalse(bool value) { return value ? "TRUE" : "FALSE"; }

bool isBiometric(const Credential& credential) {
  return scframework::datamodel::isBiometricSecretType(credential.getSecretType());
}

// A PIN id of the further range 1 to 7 whose credential is in the map, or NULL.
Credential* furtherPinCredential(const PinIdMap& credentials, DWORD pinId) {
  // The range is tested first, so a number taken straight from the host's dwFlags, such as 0 or
  // 300, never reaches the map lookup.
  return pinId >= ROLE_USER && pinId <= kLastPinId ? credentialOfPinId(credentials, pinId) : nullptr;
}

// The credentials as "PIN List" counts them: the biometric ones only while biometrics are on.
PinIdMap listedCredentials(SmartcardInterface& card) { return card.getCredentials(card.isBiometricEnabled()); }

// One CardGetProperty call after the common checks, with the card object in hand.
struct GetRequest {
  PCARD_DATA pCardData;
  // A reference, so a request must not outlive its call; CardGetProperty builds it as a temporary
  // for one handler.
  SmartcardInterface& card;
  PBYTE pbData;
  // The capacity of pbData in bytes, whereas pdwDataLen receives the size that the value needs.
  DWORD cbData;
  PDWORD pdwDataLen;
  // Its meaning depends on the property: a PIN id, a key specification or the kind of operation.
  DWORD dwFlags;

  // Stores the needed size first, so that a caller learns it from a short buffer's answer.
  bool fits(std::size_t needed) const {
    *pdwDataLen = static_cast<DWORD>(needed);
    // An exact fit is enough: for a value of 4 bytes a buffer of 4 passes, and one of 3 fails with
    // 4 left in *pdwDataLen.
    return needed <= cbData;
  }
  // The host's buffer need not be aligned for the record.
  template <class Record>
  Record read() const {
    // There is no size check here, so fits must have succeeded for this record first; otherwise
    // the copy would read past the host's buffer.
    Record record;
    std::memcpy(&record, pbData, sizeof(Record));
    return record;
  }
  // Needs the same earlier fits as read. The record's bytes are copied as they are, so Record must
  // be trivially copyable.
  template <class Record>
  void write(const Record& record) const {
    std::memcpy(pbData, &record, sizeof(Record));
  }
  DWORD answer(DWORD value) const {
    if (!fits(sizeof(value))) return kInsufficientBuffer;
    write(value);
    return 0;
  }
  DWORD answer(const BYTE* bytes, std::size_t length) const {
    if (!fits(length)) return kInsufficientBuffer;
    // An empty value succeeds with a size of 0. The copy is skipped then, because data() of an
    // empty container may be null and memcpy must not be given a null pointer.
    if (length != 0) std::memcpy(pbData, bytes, length);
    return 0;
  }
  // The characters of a wide list, without a terminator.
  DWORD answer(const std::u16string& list) const {
    // The size is in bytes, not characters: a list of 10 characters needs a buffer of 20.
    return answer(reinterpret_cast<const BYTE*>(list.data()), list.size() * sizeof(char16_t));
  }
};

// Without the capability object the text is empty, so the host gets success with a size of 0 and
// not an error.
std::u16string capabilityText(std::u16string (Capabilities::*list)()) {
  return g_capabilities != nullptr ? (g_capabilities.get()->*list)() : std::u16string();
}

// Without the capability object the value is 0, which the host receives as a normal answer.
DWORD capabilityValue(std::uint32_t (Capabilities::*value)()) {
  return g_capabilities != nullptr ? (g_capabilities.get()->*value)() : 0;
}

// Takes the identifier from the file content that findContextFile gives, so setCardIdentifier has
// to update the context's content as well as the card.
DWORD cardIdentifier(const GetRequest& r) {
  CspBytes* content = nullptr;
  if (DWORD result = findContextFile(r.pCardData, "", kRootFile, &content, nullptr)) return result;
  if (content->empty()) {
    // Nothing to give is no identifier: a size of 0 with success would pass for one.
    *r.pdwDataLen = 0;
    logInfoRaw(g_logger, u"\tERROR Card Identifier can not retreived");
    return static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND);
  }
  // A short buffer leaves here, ahead of the log line, so only an identifier that was handed over
  // is logged.
  if (DWORD result = r.answer(content->data(), content->size())) return result;
  logInfoRaw(g_logger, u"\tCard Identifier: %hs",
             scframework::core::bytesToHex(content->data(), content->size(), '\0').c_str());
  return 0;
}

// Unlike the identifier, an empty serial number is a success with a size of 0; only its log line
// is left out.
DWORD cardSerialNumber(const GetRequest& r) {
  Bytes serialNumber;
  if (DWORD result = r.card.getSerialNumber(serialNumber)) return result;
  if (DWORD result = r.answer(serialNumber.data(), serialNumber.size())) return result;
  if (!serialNumber.empty())
    logInfoRaw(g_logger, u"\tCard Serial: %hs", scframework::core::bytesToHex(serialNumber).c_str());
  return 0;
}

// dwFlags carries the key specification. The card object gets the record as the host filled it in,
// and the host's buffer is changed only if the card object succeeds.
DWORD keySizes(const GetRequest& r) {
  if (!r.fits(sizeof(CARD_KEY_SIZES))) return kInsufficientBuffer;
  CARD_KEY_SIZES sizes = r.read<CARD_KEY_SIZES>();
  if (DWORD result = r.card.getKeySizes(r.dwFlags, sizes)) return result;
  r.write(sizes);
  logKeySizes(r.dwFlags, sizes);
  return 0;
}

DWORD readOnlyMode(const GetRequest& r) {
  const bool readOnly = isCardReadOnly();
  if (DWORD result = r.answer(readOnly ? 1u : 0u)) return result;
  logInfoRaw(g_logger, u"\tRead Only: %hs", trueOrFalse(readOnly));
  return 0;
}

DWORD cacheMode(const GetRequest& r) {
  // Without settings the host is told not to cache at all.
  const DWORD mode = g_settings != nullptr ? g_settings->getMinidriverCacheMode() : CP_CACHE_MODE_NO_CACHE;
  if (DWORD result = r.answer(mode)) return result;
  logInfoRaw(g_logger, u"\tCache Mode: %hs %d", cacheModeText(mode), static_cast<int>(mode));
  return 0;
}

// Builds a mask with one bit for each listed PIN id: ids 1 and 2 give 0x2 | 0x4 = 0x6.
DWORD pinList(const GetRequest& r) {
  const bool biometrics = r.card.isBiometricEnabled();
  const PinIdMap credentials = r.card.getCredentials(biometrics);
  PIN_SET pins = PIN_SET_NONE;
  std::string ids;
  for (const auto& [pinId, credential] : credentials) {
    // A PIN_SET has 32 bits, so a larger id has no bit in it and shifting by it would be
    // undefined. The null test has to come before the credential is looked at.
    if (credential == nullptr || pinId >= 32 || (isBiometric(*credential) && !biometrics)) continue;
    pins |= CREATE_PIN_SET(pinId);
    ids += scframework::core::formatStringC(" %02i", static_cast<int>(pinId));
  }
  if (DWORD result = r.answer(pins)) return result;
  if (pins != PIN_SET_NONE) logInfoRaw(g_logger, u"\tPin List: %hs", ids.c_str());
  return 0;
}

// A bit needs both a listed credential and the context's authenticated mark for its id. The marks
// are those that setPinAuthenticated recorded, so a credential that is no longer listed drops out
// even if its mark is still set.
DWORD authenticatedState(const GetRequest& r) {
  const PinIdMap credentials = listedCredentials(r.card);
  PIN_SET pins = PIN_SET_NONE;
  for (DWORD pinId = 0; pinId <= kLastPinId; ++pinId)
    if (credentialOfPinId(credentials, pinId) != nullptr && isPinAuthenticated(r.pCardData, pinId))
      pins |= CREATE_PIN_SET(pinId);
  if (DWORD result = r.answer(pins)) return result;
  logInfoRaw(g_logger, u"\t PIN Authenticated State : 0x%08X", pins);
  return 0;
}

DWORD pinStrengthVerify(const GetRequest& r) {
  const Credential* credential = furtherPinCredential(listedCredentials(r.card), r.dwFlags);
  // A PIN id outside 1 to 7 and one without a credential both end here, before the buffer size is
  // looked at.
  if (credential == nullptr) return kInvalidParameter;
  const DWORD strength = CARD_PIN_STRENGTH_PLAINTEXT | (isBiometric(*credential) ? CARD_PIN_STRENGTH_SESSION_PIN : 0);
  if (DWORD result = r.answer(strength)) return result;
  logInfoRaw(g_logger, u"\t PIN Strength Verify: %hs %d", pinStrengthText(strength), static_cast<int>(strength));
  return 0;
}

// Entered in the table as taking flags, so that a PIN id in dwFlags leads to "unsupported" and not
// to an invalid parameter.
DWORD unsupported(const GetRequest&) { return kUnsupported; }

DWORD freeSpace(const GetRequest& r) {
  if (!r.fits(sizeof(CARD_FREE_SPACE_INFO))) return kInsufficientBuffer;
  CARD_FREE_SPACE_INFO info = r.read<CARD_FREE_SPACE_INFO>();
  // Only a version newer than the known one is refused. An older one, 0 included, is accepted and
  // raised to the current version in the answer.
  if (info.dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION) return kRevisionMismatch;
  info.dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
  const DWORD result = queryFreeSpace(r.card, info);
  // Written back before the result is returned, also on failure, so the host then sees the counts
  // that queryFreeSpace left in the record.
  r.write(info);
  return result;
}

DWORD capabilities(const GetRequest& r) {
  // Checked before the record is built, because cardCapabilities also writes log lines, which a
  // call with a short buffer should not cause.
  if (!r.fits(sizeof(CARD_CAPABILITIES))) return kInsufficientBuffer;
  r.write(cardCapabilities());
  return 0;
}

DWORD x509Enrollment(const GetRequest& r) {
  // A missing capability object counts as no support, and the call still succeeds with the value
  // 0.
  const bool supported = supports<&Capabilities::supportsX509Enrollment>();
  if (DWORD result = r.answer(supported ? 1u : 0u)) return result;
  logInfoRaw(g_logger, u"\tx509 Enrollment: %hs", trueOrFalse(supported));
  return 0;
}

DWORD keyImportSupport(const GetRequest& r) {
  const bool supported = supports<&Capabilities::supportsKeyImport>();
  if (DWORD result = r.answer(supported ? 1u : 0u)) return result;
  logInfoRaw(g_logger, u"\tKey Import Support: %hs", trueOrFalse(supported));
  return 0;
}

// The operation in dwFlags decides first, so an unknown one is an invalid parameter whatever the
// buffer size.
DWORD algorithms(const GetRequest& r) {
  if (r.dwFlags == CARD_CIPHER_OPERATION) return r.answer(capabilityText(&Capabilities::getSymmetricAlgorithms));
  if (r.dwFlags == CARD_ASYMMETRIC_OPERATION) return r.answer(capabilityText(&Capabilities::getAsymmetricAlgorithms));
  return kInvalidParameter;
}

DWORD paddingSchemes(const GetRequest& r) {
  // Comes before the operation is looked at, so a short buffer learns the size even with an
  // unknown dwFlags; algorithms does it the other way round.
  if (!r.fits(sizeof(DWORD))) return kInsufficientBuffer;
  if (r.dwFlags == CARD_CIPHER_OPERATION) return r.answer(capabilityValue(&Capabilities::getSymmetricPaddingSchemes));
  if (r.dwFlags == CARD_ASYMMETRIC_OPERATION)
    return r.answer(capabilityValue(&Capabilities::getAsymmetricPaddingSchemes));
  return kInvalidParameter;
}

DWORD chainingModes(const GetRequest& r) { return r.answer(capabilityText(&Capabilities::getChainingModes)); }

// The PIN_INFO of a credential of the map (none for PIN id 0).
void describePin(const GetRequest& r, const PinIdMap& credentials, const Credential* credential, PIN_INFO& info) {
  // The record still holds what the host sent, so a field that is not assigned in this function
  // goes back unchanged.
  info.PinCachePolicy.dwVersion = PIN_CACHE_POLICY_CURRENT_VERSION;
  info.PinCachePolicy.dwPinCachePolicyInfo = 0;
  // Without a credential there is nothing to enter, change or unblock, so both permission sets
  // stay empty and nothing is cached.
  if (credential == nullptr) {
    info.PinType = EmptyPinType;
    info.PinPurpose = AuthenticationPin;
    info.dwChangePermission = PIN_SET_NONE;
    info.dwUnblockPermission = PIN_SET_NONE;
    info.PinCachePolicy.PinCachePolicyType = PinCacheNone;
    return;
  }
  info.PinType = pinTypeOfSecretType(credential->getSecretType());
  // With a usable PIN pad the PIN is entered outside the host, so it is reported as external. Only
  // the alphanumeric type is replaced; challenge-response and empty types keep theirs.
  if (info.PinType == AlphaNumericPinType && pinPadUsable(r.card, r.pCardData)) info.PinType = ExternalPinType;
  info.PinPurpose = pinPurposeOfSecretPurpose(credential->getSecretPurpose());
  if (info.PinPurpose == AuthenticationPin) {
    // A timeout of 0 means no time limit: 0 gives PinCacheNormal with policy info 0, while 300
    // gives PinCacheTimed with policy info 300.
    const DWORD timeout = g_settings != nullptr ? g_settings->getPinTimeout() : 0;
    info.PinCachePolicy.PinCachePolicyType = timeout != 0 ? PinCacheTimed : PinCacheNormal;
    info.PinCachePolicy.dwPinCachePolicyInfo = timeout;
  } else {
    // A non-repudiation PIN has to be entered for each use, so it must not get a policy that lets
    // the host reuse it.
    info.PinCachePolicy.PinCachePolicyType = info.PinPurpose == NonRepudiationPin ? PinCacheAlwaysPrompt : PinCacheNone;
  }

  // The change permission names the PIN that may change this one. An id of 0 from the lookup
  // counts as not found, and the credential then falls back to its own PIN id.
  std::uint8_t changer = pinIdOfCredentialId(credentials, credential->getChangeCredentialId());
  if (changer == 0) changer = pinIdOfCredentialId(credentials, credential->getCredentialId());
  info.dwChangePermission = changer < 32 ? CREATE_PIN_SET(changer) : PIN_SET_NONE;
  // Several PINs may unblock one credential, so this is a set. If it comes out empty, the
  // credential itself is named instead.
  info.dwUnblockPermission = pinSetOfCredentialIds(credentials, credential->getUnblockCredentialIds());
  if (info.dwUnblockPermission == PIN_SET_NONE)
    info.dwUnblockPermission = pinSetOfCredentialId(credentials, credential->getCredentialId());

  // Has to stay last: it replaces the cache policy type and both permission sets worked out above,
  // since a biometric credential offers no change or unblock here.
  if (isBiometric(*credential)) {
    info.PinCachePolicy.PinCachePolicyType = PinCacheNormal;
    info.dwChangePermission = PIN_SET_NONE;
    info.dwUnblockPermission = PIN_SET_NONE;
  }
}

DWORD pinInformation(const GetRequest& r) {
  // Biometric credentials are requested even while biometrics are off, so that their PIN ids are
  // found and can be answered with SCARD_E_INVALID_TARGET below and not as unknown ids.
  const PinIdMap credentials = r.card.getCredentials(true);
  if (!r.fits(sizeof(PIN_INFO))) return kInsufficientBuffer;
  PIN_INFO info = r.read<PIN_INFO>();
  // The version must match exactly, stricter than for the free-space record, where older versions
  // pass.
  if (info.dwVersion != PIN_INFO_CURRENT_VERSION) return kRevisionMismatch;
  const DWORD pinId = r.dwFlags;
  // In certification mode PIN id 0 is refused; otherwise it is described without a credential.
  if (pinId == ROLE_EVERYONE && g_settings != nullptr && g_settings->getCertificationMode()) return kInvalidParameter;
  if (pinId >= MAX_PINS) return kInvalidParameter;
  const Credential* credential = nullptr;
  if (pinId != ROLE_EVERYONE) {
    credential = credentialOfPinId(credentials, pinId);
    if (credential == nullptr) return kInvalidParameter;
    if (credential->getSecretType() == scframework::datamodel::kSecretBiometric && !r.card.isBiometricEnabled())
      return static_cast<DWORD>(SCARD_E_INVALID_TARGET);
  }
  describePin(r, credentials, credential, info);
  r.write(info);  // its dwFlags as the host gave it
  logInfoRaw(g_logger, u"\tPIN Type             : %hs", pinTypeText(info.PinType));
  logInfoRaw(g_logger, u"\tPIN Purpose          : %hs", pinPurposeText(info.PinPurpose));
  logInfoRaw(g_logger, u"\tPIN Change permitted : %hs (%d)", trueOrFalse(info.dwChangePermission != 0),
             static_cast<int>(info.dwChangePermission));
  logInfoRaw(g_logger, u"\tPIN Unblock permitted: %hs (%d)", trueOrFalse(info.dwUnblockPermission != 0),
             static_cast<int>(info.dwUnblockPermission));
  logInfoRaw(g_logger, u"\tPIN Cache Version    : %lu", info.PinCachePolicy.dwVersion);
  logInfoRaw(g_logger, u"\tPIN Cache Mode       : %hs", pinCachePolicyTypeText(info.PinCachePolicy.PinCachePolicyType));
  logInfoRaw(g_logger, u"\tPIN Cache Policy Info: %lu", info.PinCachePolicy.dwPinCachePolicyInfo);
  return 0;
}

// The card's counters of a state record; a usage counter of 0xFFFF is not given.
void takeCounters(const scframework::card::CredentialStatus& state, ExtendedPinInfo& info) {
  // Despite its name, reserved3 is used as the maximum number of tries.
  info.uTryMaxCounter = state.reserved3;
  info.uTryLeft = state.triesRemaining;
  // Both usage counters are two bytes with the low byte first: 0x05, 0x01 give 0x0105, which is
  // 261.
  const DWORD usageMax = state.counters[0] | (state.counters[1] << 8);
  const DWORD usageLeft = state.counters[2] | (state.counters[3] << 8);
  // A counter of 0xFFFF leaves the field as it was, which is kNotGiven in the record that
  // extendedPinInformation passes in.
  if (usageMax != 0xFFFF) info.dwUsageMaxCounter = usageMax;
  if (usageLeft != 0xFFFF) info.dwUsageRemaining = usageLeft;
}

DWORD extendedPinInformation(const GetRequest& r) {
  if (!r.card.isPackedPinAccepted()) return kInvalidParameter;  // the second construction flag
  const PinIdMap credentials = listedCredentials(r.card);
  if (!r.fits(sizeof(ExtendedPinInfo))) return kInsufficientBuffer;
  ExtendedPinInfo info = r.read<ExtendedPinInfo>();
  if (info.dwVersion != EXTENDED_PIN_INFO_CURRENT_VERSION) return kRevisionMismatch;
  const DWORD pinId = r.dwFlags;
  // An id missing from the map is the caller's mistake. An id that is in the map but has no
  // credential passes here and ends in kUnexpected below.
  if (pinId < ROLE_USER || pinId > kLastPinId || credentials.count(static_cast<std::uint8_t>(pinId)) == 0)
    return kInvalidParameter;
  // Keeps the host's version and resets the other seven fields. From here on each exit goes
  // through finish, so the host receives the record, as far as it is filled in, even with an
  // error.
  info = {info.dwVersion, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven};
  const auto finish = [&](DWORD result) {
    r.write(info);
    return result;
  };
  Credential* credential = credentialOfPinId(credentials, pinId);
  if (credential == nullptr) return finish(kUnexpected);

  info.dwCredentialType = credentialTypeCode(credential);
  const std::int32_t secretType = credential->getSecretType();
  scframework::card::CredentialStatus state;
  // A credential that is neither a password nor biometric skips both branches: the call succeeds
  // with its type code, and the other fields stay "not given".
  if (secretType == scframework::datamodel::kSecretPassword) {
    if (DWORD result = r.card.getPinInfoExtended(credential, state)) return finish(result);
    takeCounters(state, info);
  } else if (isBiometric(*credential)) {
    info.uBiometricType = biometricTypeCode(credential);
    info.uBiometricSubType = biometricSubTypeMask(credential);
    const DWORD result = r.card.getPinInfoExtended(credential, state);
    // Without any sub-type the counters are a bonus: their failure is no failure of the call, and
    // they stay "not given".
    if (result != 0 && info.uBiometricSubType != 0) return finish(result);
    if (result == 0) takeCounters(state, info);
  }
  logInfoRaw(g_logger, u"\tPIN EXT dwCredentialType : %d", static_cast<int>(info.dwCredentialType));
  logInfoRaw(g_logger, u"\tPIN EXT uBiometricType   : 0x%08X", info.uBiometricType);
  logInfoRaw(g_logger, u"\tPIN EXT uBiometricSubType: 0x%08X", info.uBiometricSubType);
  logInfoRaw(g_logger, u"\tPIN EXT uTryMaxCounter   : %d", static_cast<int>(info.uTryMaxCounter));
  logInfoRaw(g_logger, u"\tPIN EXT uTryLeft         : %d", static_cast<int>(info.uTryLeft));
  logInfoRaw(g_logger, u"\tPIN EXT dwUsageMaxCounter: %d", static_cast<int>(info.dwUsageMaxCounter));
  logInfoRaw(g_logger, u"\tPIN EXT dwUsageRemaining : %d", static_cast<int>(info.dwUsageRemaining));
  return finish(0);
}

// Asking the card object may log the role in silently with the single-sign-on credential: the
// property exists only while single sign-on is on for this card object, and the card object never
// prompts for it.
DWORD ssoAuthenticatedState(const GetRequest& r) {
  if (!r.card.isSsoStateOffered() || !r.card.isSsoEnabled()) return kInvalidParameter;
  if (!r.fits(sizeof(PIN_SET))) return kInsufficientBuffer;
  // Only the low byte is the PIN id: a dwFlags of 0x0102 asks for PIN 2. The bits above it are
  // ignored.
  const DWORD pinId = r.dwFlags & 0xFF;
  Credential* credential = furtherPinCredential(listedCredentials(r.card), pinId);
  if (credential == nullptr) return kInvalidParameter;
  bool authenticated = false;
  const DWORD result = r.card.getAuthenticatedStateSso(credential, authenticated, true);
  const PIN_SET pins = authenticated ? CREATE_PIN_SET(pinId) : PIN_SET_NONE;
  // Recorded in the context so that a later authenticated-state read agrees with this answer. An
  // earlier mark is cleared when the card object reports the PIN as not authenticated.
  setPinAuthenticated(r.pCardData, pinId, authenticated ? 1 : 0);
  // The set is written whatever the result, so a failing call also fills the host's buffer.
  r.write(pins);
  logInfoRaw(g_logger, u"\t PIN Authenticated State Kelvane (pinId : %u) : 0x%08X", pinId, pins);
  return result;
}

struct GetProperty {
  const char16_t* name;
  // Runs with the context entered, the pointers checked and the challenge state reset.
  DWORD (*work)(const GetRequest&);
  bool takesFlags;  // a dwFlags other than 0 is allowed
};

// A name missing here is unknown to CardGetProperty. A handler that reads dwFlags needs true in
// its row, or calls with flags are refused before they reach it.
constexpr GetProperty kGetProperties[] = {
    {CP_CARD_GUID, cardIdentifier, false},
    {CP_CARD_SERIAL_NO, cardSerialNumber, false},
    {CP_CARD_KEYSIZES, keySizes, true},
    {CP_CARD_READ_ONLY, readOnlyMode, false},
    {CP_CARD_CACHE_MODE, cacheMode, false},
    {CP_CARD_LIST_PINS, pinList, false},
    {CP_CARD_PIN_INFO, pinInformation, true},
    {CP_KELVANE_PIN_INFO_EXTENDED, extendedPinInformation, true},
    {CP_CARD_AUTHENTICATED_STATE, authenticatedState, false},
    {CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, ssoAuthenticatedState, true},
    {CP_CARD_PIN_STRENGTH_VERIFY, pinStrengthVerify, true},
    {CP_CARD_PIN_STRENGTH_CHANGE, unsupported, true},
    {CP_CARD_PIN_STRENGTH_UNBLOCK, unsupported, true},
    {CP_CARD_FREE_SPACE, freeSpace, false},
    {CP_CARD_CAPABILITIES, capabilities, false},
    {CP_SUPPORTS_WIN_X509_ENROLLMENT, x509Enrollment, false},
    {CP_KEY_IMPORT_SUPPORT, keyImportSupport, false},
    {CP_ENUM_ALGORITHMS, algorithms, true},
    {CP_PADDING_SCHEMES, paddingSchemes, true},
    {CP_CHAINING_MODES, chainingModes, false},
};

// Compares whole names by content and with case, not by pointer. The result points into the
// constant table, so it stays valid after the call.
const GetProperty* findGetProperty(std::u16string_view name) {
  for (const GetProperty& property : kGetProperties)
    if (name == property.name) return &property;
  return nullptr;
}

bool isOneOf(std::u16string_view name, std::initializer_list<const char16_t*> names) {
  for (const char16_t* candidate : names)
    if (name == candidate) return true;
  return false;
}

DWORD setParentWindow(PCARD_DATA pCardData, PBYTE pbData, DWORD cbDataLen) {
  // The value is the handle itself, so the size must match exactly: 8 bytes in a 64-bit process.
  if (pbData == nullptr || cbDataLen != sizeof(HWND)) return kInvalidParameter;
  HWND window = nullptr;
  std::memcpy(&window, pbData, sizeof(HWND));
  // A null handle is accepted and stored, which leaves the context without a parent window; any
  // other must belong to an existing window.
  if (window != nullptr && !IsWindow(window)) return kInvalidParameter;
  setContextParentWindow(pCardData, window);
  return 0;
}

// The bytes are stored as given: apart from refusing an empty identifier, neither length nor
// content is checked here.
DWORD setCardIdentifier(PCARD_DATA pCardData, SmartcardInterface& card, PBYTE pbData, DWORD cbDataLen) {
  if (pbData == nullptr || cbDataLen == 0) return kInvalidParameter;
  // This is the context's mark for the administrator, which a successful CardAuthenticateChallenge
  // sets.
  if (!isPinAuthenticated(pCardData, ROLE_ADMIN)) return kSecurityViolation;
  const Bytes identifier(pbData, pbData + cbDataLen);
  // The card comes first: if its write fails, the context keeps the old content and reads still
  // match the card. Without the second step, later reads could return the previous identifier.
  if (DWORD result = card.writeFile(pCardData, "", kRootFile, identifier)) return result;
  return setContextFileContent(pCardData, "", kRootFile, identifier);
}


}  // namespace

// Unlisted numbers, 0 and negative ones included, count as an alphanumeric PIN. describePin may
// still turn that type into an external one when a PIN pad is usable.
SECRET_TYPE pinTypeOfSecretType(std::int32_t secretType) {
  switch (secretType) {
    case 1:
    case 3:
    case 4:
      return ExternalPinType;
    case 2:
      return ChallengeResponsePinType;
    case 5:
      return EmptyPinType;
    default:
      return AlphaNumericPinType;
  }
}

// Unlisted numbers count as an authentication PIN, and that choice reaches further than the label:
// describePin applies the configured timeout to this purpose only.
SECRET_PURPOSE pinPurposeOfSecretPurpose(std::int32_t secretPurpose) {
  switch (secretPurpose) {
    case 1:
      return NonRepudiationPin;
    case 2:
    case 4:
    case 8:
      return UnblockOnlyPin;
    case 3:
      return AdministratorPin;
    case 7:
      return DigitalSignaturePin;
    default:
      return AuthenticationPin;
  }
}

// The null entry stands for 0, which has no text: 3 gives "No Cache", while 0 and 4 give "invalid
// value".
const char* cacheModeText(DWORD cacheMode) {
  return text({nullptr, "Global Cache", "Session Cache", "No Cache"}, cacheMode);
}

const char* pinCachePolicyTypeText(DWORD policyType) {
  return text({"PinCacheNormal", "PinCacheTimed", "PinCacheNone", "PinCacheAlwaysPrompt"}, policyType);
}

// The order has to follow the values of SECRET_PURPOSE, because the purpose itself is the index:
// AdministratorPin is 4 and finds the fifth text.
const char* pinPurposeText(DWORD purpose) {
  return text({"AuthenticationPin (Authentication PIN)", "DigitalSignaturePin (Digital Signature PIN)",
               "EncryptionPin (Encryption PIN)", "NonRepudiationPin (Non Repudiation PIN)",
               "AdministratorPin (Administrator PIN)", "PrimaryCardPin (Primary Card PIN)",
               "UnblockOnlyPin (Unblock only PIN (PUK))"},
              purpose);
}

const char* pinTypeText(DWORD type) {
  return text({"AlphaNumericPinType (Regular PIN)", "ExternalPinType (Biometric PIN)",
               "ChallengeResponsePinType (Challenge/Response PIN)", "EmptyPinType (No PIN)"},
              type);
}

const char* pinStrengthText(DWORD strength) { return text({nullptr, "Plaintext", "Session Pin"}, strength); }

}  // namespace kelvane::minidriver

using namespace kelvane::minidriver;

DWORD CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,
                      DWORD dwFlags) {
  EntryFrame frame(kCardGetProperty, pCardData);
  frame.entryLine(
      u"===> CardGetProperty(pCardData = 0x%p, %s, dwFlags = 0x%.8X, pbData = 0x%p, cbData = %d, pdwDataLen = "
      u"0x%p)",
      pCardData, textOrNull(wszProperty), dwFlags, pbData, static_cast<int>(cbData), pdwDataLen);
  // Reset ahead of the checks, so a call refused early does not leave the caller's old size
  // standing.
  clearOutput(pdwDataLen);
  return frame.run([&](EntryFrame& call) -> DWORD {
    // The buffer is asked for also when the caller only wants the size.
    if (wszProperty == nullptr || pdwDataLen == nullptr || pbData == nullptr) return kInvalidParameter;
    const GetProperty* property = findGetProperty(wszProperty);
    // Flags on an unknown name are refused before the context is entered. The same name without
    // flags gets as far as the second test below.
    if (dwFlags != 0 && (property == nullptr || !property->takesFlags)) return kInvalidParameter;
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    // Reading a property ends an outstanding challenge: a CardAuthenticateChallenge that follows
    // finds state 0 and fails with kWrongChv.
    setContextState(pCardData, 0);
    if (property == nullptr) return kInvalidParameter;
    return property->work(GetRequest{pCardData, *card, pbData, cbData, pdwDataLen, dwFlags});
  });
}

// Sorts the name step by step, and the order decides the error: read-only properties, flags,
// unknown names, then a read-only card. Only a name that passes all four enters the context.
DWORD CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen, DWORD dwFlags) {
  EntryFrame frame(kCardSetProperty, pCardData);
  frame.entryLine(u"===> CardSetProperty(pCardData = 0x%p, %s, dwFlags = 0x%.8X, cbDataLen = %d)", pCardData,
                  textOrNull(wszProperty), dwFlags, static_cast<int>(cbDataLen));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (wszProperty == nullptr) return kInvalidParameter;
    const std::u16string_view name(wszProperty);
    // Comes before the flags test, so these names answer "unsupported" whatever dwFlags holds.
    if (isOneOf(name, {CP_CARD_FREE_SPACE, CP_CARD_CAPABILITIES, CP_CARD_KEYSIZES, CP_CARD_LIST_PINS,
                       CP_CARD_AUTHENTICATED_STATE, CP_KEY_IMPORT_SUPPORT, CP_ENUM_ALGORITHMS, CP_PADDING_SCHEMES,
                       CP_CHAINING_MODES, CP_CARD_SERIAL_NO}))
      return kUnsupported;
    if (dwFlags != 0 && !isOneOf(name, {CP_CARD_PIN_INFO, CP_CARD_PIN_STRENGTH_VERIFY})) return kInvalidParameter;
    // The names refused on a read-only card. The list does not own its strings' array, which lives
    // as long as this local, so a copy must not be kept beyond it.
    const std::initializer_list<const char16_t*> changingTheCard = {
        CP_CARD_CACHE_MODE, CP_SUPPORTS_WIN_X509_ENROLLMENT, CP_CARD_GUID, CP_CARD_PIN_INFO,
        CP_CARD_PIN_STRENGTH_VERIFY};
    if (!isOneOf(name, changingTheCard) && !isOneOf(name, {CP_PARENT_WINDOW, CP_PIN_CONTEXT_STRING}))
      return kInvalidParameter;
    // The parent window and the PIN context string are not in the list, so they can be set on a
    // read-only card too.
    if (isCardReadOnly() && isOneOf(name, changingTheCard)) return kSecurityViolation;
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    if (name == CP_PARENT_WINDOW) return setParentWindow(pCardData, pbData, cbDataLen);
    // Accepted without storing anything, so the host sees success.
    if (name == CP_PIN_CONTEXT_STRING) return 0;
    if (name == CP_CARD_GUID) return setCardIdentifier(pCardData, *card, pbData, cbDataLen);
    // Reached by the remaining names of changingTheCard, such as the cache mode: on a writable
    // card they are known but cannot be set.
    return kUnsupported;
  });
}
