// The host's padding callbacks of CARD_DATA, over OpenSSL, as the smart-card stack gives them:
// blocks cross the boundary least significant byte first, and the returned buffers come from the
// HostAllocator.
#pragma once

#include <cstdint>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"

namespace kelvane::testing {

// pfnCspPadData: the signing record's hash padded to cbMaxWidth bytes, reversed. PKCS #1 v1.5
// (DigestInfo of aiHashAlg or of the PKCS #1 record's name; none with CRYPT_NOHASHOID or hash 0),
// PSS (the record's hash, cbSalt random salt), or the data as it is for CARD_PADDING_NONE.
// NTE_BAD_ALGID for a hash it cannot name, NTE_BAD_LEN when the block does not fit.
DWORD hostPadData(PCARD_SIGNING_INFO pSigningInfo, DWORD cbMaxWidth, DWORD* pcbPaddedBuffer,
                  PBYTE* ppbPaddedBuffer);

// pfnCspUnpadData: pbData (cbData bytes, reversed) read as an encryption block and the message
// returned in its own order: PKCS #1 v1.5 type 2, OAEP (record's hash and label), or the whole
// block for CARD_PADDING_NONE. NTE_BAD_DATA when the padding does not check.
DWORD hostUnpadData(PCARD_RSA_DECRYPT_INFO pRSADecryptInfo, DWORD* pcbUnpaddedData, PBYTE* ppbUnpaddedData);

// The DER DigestInfo of an OpenSSL digest NID over the digest bytes, encoded by OpenSSL.
std::vector<std::uint8_t> opensslDigestInfo(int nid, const std::vector<std::uint8_t>& digest);

// Sets both callbacks in a CARD_DATA.
void usePaddingCallbacks(CARD_DATA& cardData);

}  // namespace kelvane::testing
