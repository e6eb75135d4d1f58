// The choices made from EF.CardAccess before PACE runs: the PACEInfo, the order in which to try
// the card's password types, and the password bytes in the encoding the card states.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/pace/cardaccess.h"
#include "scframework/pace/paceinforecord.h"

namespace scframework::pace {

// Picks the first PACEInfo whatever its parameter id.
inline constexpr int32_t kAnyDomainParameter = 255;

// The first PACEInfo with that parameter id.
std::optional<PaceProtocolInfo> findPaceInfoById(const CardAccessInfo& info, int32_t parameterId);
// The PACEInfo with the wanted parameter id, else the first; none without PACEInfos. The record
// carries no explicit domain parameters.
std::optional<PaceInfoRecord> choosePaceInfo(const CardAccessInfo& info, int32_t domainParameterId);
// One PasswordInfo: its type alone. Otherwise CAN, MRZ, PIN as far as the card lists them; a PUK
// only when it is the one entry.
std::vector<int32_t> passwordOrder(const CardAccessInfo& info);

// A PIN or PUK in the encoding of its PasswordInfo; the password as given without one.
core::IntBuffer<unsigned char> encodePacePassword(int passwordType, const core::IntBuffer<unsigned char>& password,
                                                  const CardAccessInfo& info);
// pwdType 0 packed BCD (F fills an odd digit), 1 ASCII digits, 2 as is, 3 one digit value per byte,
// 4 length byte, digit values, FF up to a multiple of storedLength. Types 0 to 3 are padded with
// padChar to a multiple of storedLength (no padding for 0). Out of the length bounds, a non-digit
// (types 1 and 4) or another type: the password unchanged.
core::IntBuffer<unsigned char> encodePasswordByType(const core::IntBuffer<unsigned char>& password, int pwdType,
                                                    uint8_t minLength, uint8_t maxLength, uint8_t storedLength,
                                                    uint8_t padChar);
// Two digits per byte (high nibble first, F after an odd last digit) or one digit value per byte;
// a copy of the text when it holds a non-digit.
core::IntBuffer<unsigned char> packDigits(const core::IntBuffer<unsigned char>& text, bool onePerByte);

// The MRZ password of a machine-readable zone: its document number, birth and expiry dates with
// their check digits. False when the text is no TD1, TD2 or TD3 zone.
bool mrzPassword(const core::IntBuffer<unsigned char>& zone, core::IntBuffer<unsigned char>& password);

}  // namespace scframework::pace
