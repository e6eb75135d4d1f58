// Conversions between the minidriver interface's access conditions and key specs and the card data
// model's access-condition records and curves.
#pragma once

#include <cstdint>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "platform/wintypes.h"
#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/keyobject.h"

namespace kelvane::minidriver {

// Deletion, createEF and createDF: {2, pinId, alt} for UserCreateDeleteDirAc, {6} for
// AdminCreateDeleteDirAc, {0} otherwise. alt is altPinId when it is neither 0 nor pinId, else 0.
scframework::datamodel::DirectoryAccessCondition makeDirectoryAccessCondition(CARD_DIRECTORY_ACCESS_CONDITION condition,
                                                                              BYTE pinId, BYTE altPinId);
// By the condition byte of createEF: 2 user, 6 administrator, anything else InvalidDirAc.
CARD_DIRECTORY_ACCESS_CONDITION toDirectoryAccessCondition(const scframework::datamodel::DirectoryAccessCondition& condition);

// Read, update, deletion and copyable by the host condition; any other value all {0}.
scframework::datamodel::FileAccessCondition makeFileAccessCondition(CARD_FILE_ACCESS_CONDITION condition, BYTE pinId,
                                                                    BYTE altPinId);
// By the condition bytes of read and update; a pair that fits no host condition is InvalidAc.
CARD_FILE_ACCESS_CONDITION toFileAccessCondition(const scframework::datamodel::FileAccessCondition& condition);

// DER object identifier of the curve of an EC key spec (P-256, P-384, P-521); empty for any other.
std::vector<std::uint8_t> curveOidForKeySpec(DWORD keySpec);

// The key spec of a card key: AT_SIGNATURE or AT_KEYEXCHANGE for RSA; for EC, by the size in bits
// (a size of 0 is first taken from the key's curve and written back) AT_ECDSA_P256..P521 for
// signature keys, AT_ECDHE_P256..P521 otherwise. 0xFFFFFFFF when the key cannot be described.
DWORD keySpecOfKey(DWORD& keySize, bool isRsa, bool isSignatureKey, const scframework::datamodel::KeyObject* key);

}  // namespace kelvane::minidriver
