// The symmetric primitives of the card's secure messaging and PACE, over OpenSSL.
#pragma once

#include "tests/card/bytes.h"

namespace vcard {

// Overwrites and empties a buffer of secrets.
void wipe(Bytes& bytes);

// Wipes a buffer of secrets when the scope ends.
struct Wiped {
    Bytes bytes;
    ~Wiped() { wipe(bytes); }
};

// AES with a key of 16, 24 or 32 bytes, without cipher padding: ECB (no IV) or CBC. Empty on
// another key length or an OpenSSL failure.
Bytes aes(const Bytes& key, const Bytes* iv, bool encrypt, const Bytes& input);

// The whole 16-byte AES-CMAC (AES-128, -192 or -256 by the key's length); empty on an OpenSSL failure.
Bytes aesCmac(const Bytes& key, const Bytes& input);

}  // namespace vcard
