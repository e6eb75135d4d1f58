/*
 * Lets the user type a PIN on the reader: it asks the reader for its feature list, wraps a command
 * APDU in a verify or modify structure and sends that with the control code the reader gave.
 * Verify, change and unblock differ in the structure they build and then share one sender. Nothing
 * is cached, so the feature list is fetched again for each operation. A caller looks at the
 * returned PC/SC result first and maps the status word with pinPadStatusToError only when that
 * result is 0.
 */
#include "scframework/iso7816/pinpad.h"

#include <algorithm>

#include "platform/pcsc/winscard.h"

namespace scframework::iso7816 {

namespace {

constexpr DWORD kFeatureAnswerSize = 256;
constexpr DWORD kPinPadAnswerSize = 512;
constexpr BYTE kFormatString = 0x82;  // lengths in bytes, PIN at position 0, left-justified, ASCII
constexpr BYTE kValidationKeyPressed = 0x02;

// Stores the low byte first whatever the host's byte order, so 0x0409 becomes 09 04.
void putLittle16(core::ByteBuffer& b, std::size_t at, WORD v) {
  b[at] = static_cast<BYTE>(v);
  b[at + 1] = static_cast<BYTE>(v >> 8);
}

void putLittle32(core::ByteBuffer& b, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// The minimum goes into the high byte and the maximum, capped at 15, into the low byte: lengths 4
// and 8 give 0x0408, lengths 4 and 20 give 0x040F.
WORD maxExtraDigit(const PinEntryParameters& p) {
  const BYTE maximum = std::min<BYTE>(p.maxLength, 15);
  return static_cast<WORD>((p.minLength << 8) | maximum);
}

LONG queryFeatures(SCARDHANDLE card, BYTE* answer, DWORD* returned) {
  return SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, answer, kFeatureAnswerSize, returned);
}

DWORD sendPinPad(SCARDHANDLE card, BYTE start, BYTE direct, BYTE finish, const core::ByteBuffer& structure,
                 core::ByteBuffer& response, WORD& statusWord) {
  const PinPadFeatures features = getPinPadFeatures(card);
  auto first = features.find(start);
  if (first == features.end()) first = features.find(direct);
  // Only codes that the reader reported are ever sent.
  if (first == features.end()) return SCARD_E_UNSUPPORTED_FEATURE;
  core::ByteBuffer answer(kPinPadAnswerSize);
  DWORD returned = 0;
  LONG r = SCardControl(card, first->second, structure.data(), static_cast<DWORD>(structure.size()), answer.data(),
                        kPinPadAnswerSize, &returned);
  if (r != SCARD_S_SUCCESS) return static_cast<DWORD>(r);
  // When the reader has a finish code, its answer overwrites the first one, so the status word
  // below comes from the last control call made.
  auto second = features.find(finish);
  if (second != features.end()) {
    returned = 0;
    r = SCardControl(card, second->second, nullptr, 0, answer.data(), kPinPadAnswerSize, &returned);
    if (r != SCARD_S_SUCCESS) return static_cast<DWORD>(r);
  }
  // Both bounds protect the indexing below: a count under 2 would reach before the buffer, one
  // over its size behind it.
  if (returned < 2 || returned > kPinPadAnswerSize) return SCARD_E_UNEXPECTED;
  statusWord = static_cast<WORD>((answer[returned - 2] << 8) | answer[returned - 1]);
  // The response keeps its status word at the end, so an answer of just 90 00 gives a two-byte
  // response.
  response.assign(answer.data(), returned);
  return 0;
}

}  // namespace

PinPadFeatures getPinPadFeatures(SCARDHANDLE card) {
  PinPadFeatures features;
  BYTE answer[kFeatureAnswerSize] = {};
  DWORD returned = 0;
  LONG r = queryFeatures(card, answer, &returned);
  // A reset by someone else is reported on the next call with the handle. Reconnecting
  // acknowledges it, and the query is then repeated once; if the reconnect fails, the caller sees
  // an empty map, the same as for a reader without a PIN pad.
  if (r == SCARD_W_RESET_CARD) {
    DWORD protocol = 0;
    if (SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                       &protocol) != SCARD_S_SUCCESS)
      return features;
    returned = 0;
    r = queryFeatures(card, answer, &returned);
  }
  if (r != SCARD_S_SUCCESS) return features;
  const DWORD length = std::min(returned, kFeatureAnswerSize);
  // Each entry is tag, length, value. For 06 04 42 33 00 06 the map gets 0x42330006 under tag 06
  // and the position moves on by 6.
  for (DWORD pos = 0; pos + 2 <= length;) {
    const BYTE tag = answer[pos];
    const DWORD size = answer[pos + 1];
    if (pos + 2 + size > length) break;  // a cut entry ends the list
    // PC/SC part 10 gives every code in 4 bytes; an entry of another size is not a code we may send.
    if (size == 4) {
      const BYTE* v = answer + pos + 2;
      // The codes arrive high byte first, unlike the fields of the structures built below. If a
      // tag is repeated, the later entry wins.
      features[tag] = (static_cast<DWORD>(v[0]) << 24) | (static_cast<DWORD>(v[1]) << 16) |
                      (static_cast<DWORD>(v[2]) << 8) | v[3];
    }
    pos += 2 + size;
  }
  return features;
}

// Only the verify features count; a reader that offers nothing but PIN modification is reported as
// having no PIN pad.
bool pinPadIsPresent(SCARDHANDLE card) {
  const PinPadFeatures features = getPinPadFeatures(card);
  return features.count(FEATURE_VERIFY_PIN_DIRECT) != 0 || features.count(FEATURE_VERIFY_PIN_START) != 0;
}

core::ByteBuffer buildPinVerifyStructure(const core::ByteBuffer& apdu, const PinEntryParameters& parameters,
                                         const PinPadPromptOptions* options) {
  // Null options mean the default ones: ten seconds for both timeouts and language 0.
  const PinPadPromptOptions defaults;
  const PinPadPromptOptions& o = options != nullptr ? *options : defaults;
  core::ByteBuffer s(19 + apdu.size());
  s[0] = o.firstTimeout;
  s[1] = o.secondTimeout;
  s[2] = kFormatString;
  s[3] = 0x00;  // bmPINBlockString
  s[4] = 0x00;  // bmPINLengthFormat
  putLittle16(s, 5, maxExtraDigit(parameters));
  s[7] = kValidationKeyPressed;
  s[8] = 0x01;  // bNumberMessage
  putLittle16(s, 9, o.languageId);
  s[11] = 0x00;  // bMsgIndex; 12..14 bTeoPrologue stay 0
  // Counts the APDU alone, without the 19 bytes in front of it: a 13-byte APDU gives 0D 00 00 00
  // in a structure of 32 bytes.
  putLittle32(s, 15, static_cast<DWORD>(apdu.size()));
  std::copy(apdu.begin(), apdu.end(), s.begin() + 19);
  return s;
}

core::ByteBuffer buildPinModifyStructure(const core::ByteBuffer& apdu, const PinEntryParameters& parameters,
                                         const PinPadPromptOptions* options, bool unblock) {
  const PinPadPromptOptions defaults;
  const PinPadPromptOptions& o = options != nullptr ? *options : defaults;
  core::ByteBuffer s(24 + apdu.size());
  s[0] = o.firstTimeout;
  s[1] = o.secondTimeout;
  s[2] = kFormatString;
  s[3] = 0x00;  // bmPINBlockString
  s[4] = 0x00;  // bmPINLengthFormat
  s[5] = 0x00;  // bInsertionOffsetOld
  // A change with padded PINs has two fields in the APDU, the old PIN at 0 and the new one right
  // behind it, at 8 for a block length of 8. An unblock, or a change without padding, leaves the
  // offset at 0.
  s[6] = !unblock && parameters.padded != 0 ? parameters.blockLength : 0x00;  // bInsertionOffsetNew
  putLittle16(s, 7, maxExtraDigit(parameters));
  // Bit 0 asks for the new PIN twice, bit 1 for the current PIN as well; an unblock has no current
  // PIN to ask for.
  s[9] = unblock ? 0x01 : 0x03;  // bConfirmPIN
  s[10] = kValidationKeyPressed;
  s[11] = unblock ? 2 : 3;  // bNumberMessage
  putLittle16(s, 12, o.languageId);
  // One message index for each prompt: a change shows 0, 1 and 2. An unblock skips the prompt for
  // the current PIN and shows 1 and 2, its third index lying outside the two messages announced
  // above.
  s[14] = unblock ? 1 : 0;
  s[15] = unblock ? 2 : 1;
  s[16] = unblock ? 0 : 2;  // 17..19 bTeoPrologue stay 0
  putLittle32(s, 20, static_cast<DWORD>(apdu.size()));
  std::copy(apdu.begin(), apdu.end(), s.begin() + 24);
  return s;
}

DWORD pinPadVerifyPin(SCARDHANDLE card, core::ByteBuffer apdu, const PinEntryParameters& parameters,
                      core::ByteBuffer& response, WORD& statusWord, std::unique_ptr<PinPadPromptOptions> options) {
  return pinPadVerify(card, buildPinVerifyStructure(apdu, parameters, options.get()), response, statusWord);
}

DWORD pinPadChangePin(SCARDHANDLE card, core::ByteBuffer apdu, const PinEntryParameters& parameters,
                      core::ByteBuffer& response, WORD& statusWord, std::unique_ptr<PinPadPromptOptions> options) {
  return pinPadModify(card, buildPinModifyStructure(apdu, parameters, options.get(), false), response, statusWord);
}

DWORD pinPadUnblockPin(SCARDHANDLE card, core::ByteBuffer apdu, const PinEntryParameters& parameters,
                       core::ByteBuffer& response, WORD& statusWord, std::unique_ptr<PinPadPromptOptions> options) {
  return pinPadModify(card, buildPinModifyStructure(apdu, parameters, options.get(), true), response, statusWord);
}

DWORD pinPadVerify(SCARDHANDLE card, core::ByteBuffer structure, core::ByteBuffer& response, WORD& statusWord) {
  return sendPinPad(card, FEATURE_VERIFY_PIN_START, FEATURE_VERIFY_PIN_DIRECT, FEATURE_VERIFY_PIN_FINISH, structure,
                    response, statusWord);
}

DWORD pinPadModify(SCARDHANDLE card, core::ByteBuffer structure, core::ByteBuffer& response, WORD& statusWord) {
  return sendPinPad(card, FEATURE_MODIFY_PIN_START, FEATURE_MODIFY_PIN_DIRECT, FEATURE_MODIFY_PIN_FINISH, structure,
                    response, statusWord);
}

DWORD pinPadStatusToError(WORD statusWord, BYTE& tries) {
  if (statusWord == 0x9000) return 0;
  // 63C0 means no tries are left, so it counts as blocked like 6983, and the wrong-PIN range below
  // starts at 63C1.
  if (statusWord == 0x63C0 || statusWord == 0x6983) return SCARD_W_CHV_BLOCKED;
  if (statusWord > 0x63C0 && statusWord <= 0x63CF) {
    // A count the caller already has is kept: for 63C2 a value of 0xFF becomes 2, while a value of
    // 5 stays 5.
    if (tries == 0x00 || tries == 0xFF) tries = static_cast<BYTE>(statusWord & 0x0F);
    return SCARD_W_WRONG_CHV;
  }
  // A timeout and the cancel key are reported alike.
  if (statusWord == 0x6400 || statusWord == 0x6401) return SCARD_W_CANCELLED_BY_USER;
  if (statusWord == 0x6402) return SCARD_E_INVALID_PARAMETER;
  if (statusWord == 0x6403) return SCARD_E_INVALID_CHV;
  return SCARD_E_UNEXPECTED;
}

}  // namespace scframework::iso7816
