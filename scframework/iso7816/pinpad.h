// PIN entry on the reader (PC/SC part 10): the reader's features, the verify and modify
// structures around a command APDU whose PIN bytes the reader fills in, and the status words.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/wintypes.h"
#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

constexpr BYTE FEATURE_VERIFY_PIN_START = 0x01;
constexpr BYTE FEATURE_VERIFY_PIN_FINISH = 0x02;
constexpr BYTE FEATURE_MODIFY_PIN_START = 0x03;
constexpr BYTE FEATURE_MODIFY_PIN_FINISH = 0x04;
constexpr BYTE FEATURE_VERIFY_PIN_DIRECT = 0x06;
constexpr BYTE FEATURE_MODIFY_PIN_DIRECT = 0x07;

// Feature tag → the reader's control code for it.
using PinPadFeatures = std::map<BYTE, DWORD>;

struct PinEntryParameters {
  BYTE minLength = 0;
  BYTE maxLength = 0;
  BYTE blockLength = 0;  // size of the padded PIN field in the APDU
  BYTE padded = 0;       // non-zero: the PIN is padded to blockLength
};

struct PinPadPromptOptions {
  BYTE firstTimeout = 0x0A;   // seconds
  BYTE secondTimeout = 0x0A;
  BYTE format = 0;            // not used by the structures, which always carry 0x82
  WORD languageId = 0;
};

PinPadFeatures getPinPadFeatures(SCARDHANDLE card);
bool pinPadIsPresent(SCARDHANDLE card);

// The structures, as sent to the reader.
core::ByteBuffer buildPinVerifyStructure(const core::ByteBuffer& apdu, const PinEntryParameters& parameters,
                                         const PinPadPromptOptions* options);
core::ByteBuffer buildPinModifyStructure(const core::ByteBuffer& apdu, const PinEntryParameters& parameters,
                                         const PinPadPromptOptions* options, bool unblock);

// Each takes over the APDU and the options. The result is the PC/SC result of the control calls
// (0 when the reader answered); the card's verdict is the status word.
DWORD pinPadVerifyPin(SCARDHANDLE card, core::ByteBuffer apdu, const PinEntryParameters& parameters,
                      core::ByteBuffer& response, WORD& statusWord, std::unique_ptr<PinPadPromptOptions> options);
DWORD pinPadChangePin(SCARDHANDLE card, core::ByteBuffer apdu, const PinEntryParameters& parameters,
                      core::ByteBuffer& response, WORD& statusWord, std::unique_ptr<PinPadPromptOptions> options);
DWORD pinPadUnblockPin(SCARDHANDLE card, core::ByteBuffer apdu, const PinEntryParameters& parameters,
                       core::ByteBuffer& response, WORD& statusWord, std::unique_ptr<PinPadPromptOptions> options);

// Send a built structure. A reader without the needed features gives SCARD_E_UNSUPPORTED_FEATURE
// and no control call; an answer shorter than a status word gives SCARD_E_UNEXPECTED. Failures
// leave the response and the status word untouched.
DWORD pinPadVerify(SCARDHANDLE card, core::ByteBuffer structure, core::ByteBuffer& response, WORD& statusWord);
DWORD pinPadModify(SCARDHANDLE card, core::ByteBuffer structure, core::ByteBuffer& response, WORD& statusWord);

// The PIN pad's status word as a result code; for 63 Cx the remaining tries go into `tries` when
// it holds 0x00 or 0xFF.
DWORD pinPadStatusToError(WORD statusWord, BYTE& tries);

}  // namespace scframework::iso7816
