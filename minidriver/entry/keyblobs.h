// Windows key blobs and the keys of the crypto layer: CryptoAPI PUBLICKEYBLOB / PRIVATEKEYBLOB
// for RSA, CNG BCRYPT_ECCKEY_BLOB for EC; and the PKCS #1 DigestInfo prefixes by hash id.
// Stateless; no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"

// Blob types and algorithms of PUBLICKEYSTRUC.
#define PUBLICKEYBLOB 0x06
#define PRIVATEKEYBLOB 0x07
#define CUR_BLOB_VERSION 0x02
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u

// RSAPUBKEY magics.
#define RSA1_MAGIC 0x31415352u  // "RSA1", public
#define RSA2_MAGIC 0x32415352u  // "RSA2", private

// BCRYPT_ECCKEY_BLOB magics.
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345u
#define BCRYPT_ECDSA_PRIVATE_P256_MAGIC 0x32534345u
#define BCRYPT_ECDSA_PUBLIC_P384_MAGIC 0x33534345u
#define BCRYPT_ECDSA_PRIVATE_P384_MAGIC 0x34534345u
#define BCRYPT_ECDSA_PUBLIC_P521_MAGIC 0x35534345u
#define BCRYPT_ECDSA_PRIVATE_P521_MAGIC 0x36534345u
#define BCRYPT_ECDH_PUBLIC_P256_MAGIC 0x314B4345u
#define BCRYPT_ECDH_PRIVATE_P256_MAGIC 0x324B4345u
#define BCRYPT_ECDH_PUBLIC_P384_MAGIC 0x334B4345u
#define BCRYPT_ECDH_PRIVATE_P384_MAGIC 0x344B4345u
#define BCRYPT_ECDH_PUBLIC_P521_MAGIC 0x354B4345u
#define BCRYPT_ECDH_PRIVATE_P521_MAGIC 0x364B4345u

struct PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  DWORD aiKeyAlg;
};
using BLOBHEADER = PUBLICKEYSTRUC;

struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};

struct BCRYPT_ECCKEY_BLOB {
  ULONG dwMagic;
  ULONG cbKey;
};

static_assert(sizeof(PUBLICKEYSTRUC) == 8);
static_assert(sizeof(RSAPUBKEY) == 12);
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8);

namespace kelvane::minidriver {

// 20-byte header (aiKeyAlg CALG_RSA_SIGN for key spec 2, CALG_RSA_KEYX otherwise), then the
// modulus least significant byte first. Takes the key and destroys it; the modulus length in bytes
// goes to pModulusLength when given.
std::vector<BYTE> makeRsaPublicKeyBlob(DWORD keySpec, std::unique_ptr<scframework::crypto::RSAKey> key,
                                       DWORD* pModulusLength = nullptr);

// dwMagic and cbKey of the key spec (3 to 8), then X and Y of cbKey bytes each. Takes the key and
// destroys it; empty for another key spec or a point that does not fit cbKey. cbKey goes to pcbKey.
std::vector<BYTE> makeEccPublicKeyBlob(DWORD keySpec, std::unique_ptr<scframework::crypto::ECKey> key,
                                       DWORD* pcbKey = nullptr);

// The key of the five CRT parts of a PRIVATEKEYBLOB whose header the caller has checked. None when
// bitlen is 0, a part lies past the blob's end, or the parts make no key.
std::unique_ptr<scframework::crypto::RSAPrivateKey> rsaPrivateKeyFromBlob(std::span<const BYTE> blob);

// The key of d on the curve of a private magic ("ECS2"/"ECK2" P-256, "ECS4"/"ECK4" P-384,
// "ECS6"/"ECK6" P-521); X and Y are not read. None for another magic, a cbKey that is not the
// curve's (32, 48, 66), a blob shorter than 8 + 3 cbKey bytes, or a d outside 1 to n - 1.
std::unique_ptr<scframework::crypto::ECPrivateKey> ecPrivateKeyFromBlob(std::span<const BYTE> blob);

// How many bytes of the host's key data the readers above may look at, from what the host said
// outside the blob: a PRIVATEKEYBLOB of a key of that many bits (header, modulus, five CRT parts,
// private exponent), or a BCRYPT_ECCKEY_BLOB of that private magic (header, X, Y, d); 0 for a
// size of 0 or another magic.
std::size_t rsaPrivateKeyBlobLength(DWORD keySizeBits);
std::size_t eccPrivateKeyBlobLength(DWORD magic);
// The coordinate length of an EC key spec's curve (32, 48, 66); 0 for another key spec.
DWORD eccKeyLengthOfKeySpec(DWORD keySpec);

// The peer's public point of a key agreement with a key of the EC key spec (3 to 8), from the
// host's BCRYPT_ECCKEY_BLOB (the 8-byte header is not read, X and Y follow): 04 || X || Y when the
// blob holds exactly the two coordinates of the curve and the point passes the partial
// public-key validation of NIST SP 800-56A 5.6.2.3.4 (isValidPeerPoint); empty otherwise.
std::vector<BYTE> peerPointOfEccBlob(DWORD keySpec, std::span<const BYTE> blob);

// The DER DigestInfo of a hash id of the crypto layer without the digest: SEQUENCE { SEQUENCE
// { OID, NULL }, OCTET STRING header }. Empty for an id without an entry.
std::span<const BYTE> digestInfoPrefix(int hashId);

}  // namespace kelvane::minidriver
