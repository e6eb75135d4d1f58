// Key blobs handed in by the host and ECDSA signatures handed back by the card. The first byte
// picks the reader: 0 an RSA PRIVATEKEYBLOB, 1 a BCRYPT_ECCKEY_BLOB (private key, and a key
// agreement's peer key), 2 a DER ECDSA-Sig-Value,
// 3 a key size (4 bytes) and a blob read as the container import does, within the length the key
// size or the blob's magic gives. What parses is encoded again and must agree with what was read.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <span>

#include "fuzz/fuzzsupport.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/signatureformat.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/ecpointfunctions.h"

namespace mdr = kelvane::minidriver;

namespace {

DWORD keySpecOfCurve(const std::string& curve) {
  if (curve == "prime256v1") return AT_ECDSA_P256;
  if (curve == "secp384r1") return AT_ECDSA_P384;
  if (curve == "secp521r1") return AT_ECDSA_P521;
  return 0;
}

void rsaBlob(std::span<const BYTE> blob) {
  auto key = mdr::rsaPrivateKeyFromBlob(blob);
  if (!key) return;
  const std::size_t n = (static_cast<std::size_t>(blob[12]) | static_cast<std::size_t>(blob[13]) << 8 |
                         static_cast<std::size_t>(blob[14]) << 16 | static_cast<std::size_t>(blob[15]) << 24) / 16;
  fuzz::check(20 + 7 * n <= blob.size(), "a part was read past the blob");
  DWORD modulusLength = 0;
  const std::vector<BYTE> publicBlob = mdr::makeRsaPublicKeyBlob(AT_KEYEXCHANGE, std::move(key), &modulusLength);
  fuzz::check(publicBlob.size() == 20 + modulusLength, "public blob size");
  fuzz::check(modulusLength <= 2 * n + 1, "modulus longer than its primes");
}

// The blob as a key-agreement peer's key for a container of each EC key spec: a point that passes
// is the blob's X and Y and makes a public key of the curve.
void peerBlob(std::span<const BYTE> blob) {
  for (DWORD keySpec = AT_ECDSA_P256; keySpec <= AT_ECDHE_P521; ++keySpec) {
    const std::vector<BYTE> point = mdr::peerPointOfEccBlob(keySpec, blob);
    if (point.empty()) continue;
    const std::size_t cbKey = mdr::eccKeyLengthOfKeySpec(keySpec);
    fuzz::check(point.size() == 1 + 2 * cbKey && blob.size() == 8 + 2 * cbKey && point[0] == 0x04 &&
                    std::equal(point.begin() + 1, point.end(), blob.begin() + 8),
                "the peer point is not the blob's coordinates");
    const char* curve = cbKey == 32 ? "prime256v1" : cbKey == 48 ? "secp384r1" : "secp521r1";
    const auto key = scframework::crypto::createEcPublicKey(*scframework::crypto::namedCurveFromName(curve),
                                                            scframework::crypto::ECPoint(scframework::core::IntBuffer<unsigned char>(point)));
    fuzz::check(key && !key->isNull(), "a checked peer point makes no key");
  }
}

void eccBlob(std::span<const BYTE> blob) {
  peerBlob(blob);
  auto key = mdr::ecPrivateKeyFromBlob(blob);
  if (!key) return;
  const std::size_t cbKey = blob[4];
  fuzz::check(blob.size() >= 8 + 3 * cbKey, "d was read past the blob");
  const DWORD keySpec = keySpecOfCurve(key->getCurveName());
  fuzz::check(keySpec != 0, "a key on an unknown curve");
  // The public point of d, in the public blob of the same curve.
  DWORD publicCbKey = 0;
  const std::vector<BYTE> publicBlob =
      mdr::makeEccPublicKeyBlob(keySpec, std::unique_ptr<scframework::crypto::ECKey>(std::move(key)), &publicCbKey);
  fuzz::check(publicCbKey == cbKey && publicBlob.size() == 8 + 2 * cbKey, "public blob size");
}

void ecdsaSignature(const std::vector<BYTE>& der) {
  const mdr::EcdsaSignatureParts parts = mdr::convertDerEcdsaSignature(der);
  if (parts.width == 0) return;
  const std::vector<BYTE> raw = mdr::makeRawEcdsaSignature(parts);
  fuzz::check(raw.size() == 2 * parts.width, "raw signature size");
  // Back to DER from the two halves: the same numbers.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(parts.width), nullptr),
                 BN_bin2bn(raw.data() + parts.width, static_cast<int>(parts.width), nullptr));
  unsigned char* encoded = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &encoded);
  ECDSA_SIG_free(sig);
  fuzz::check(length > 0, "halves do not encode");
  const mdr::EcdsaSignatureParts again = mdr::convertDerEcdsaSignature(std::vector<BYTE>(encoded, encoded + length));
  OPENSSL_free(encoded);
  fuzz::check(again.r == parts.r && again.s == parts.s && again.width == parts.width, "halves differ");
}

// The host gives no length with its key data: the import reads only as far as dwKeySize (RSA) or
// the magic's fixed layout (EC) says.
void importLengths(std::span<const BYTE> in) {
  if (in.size() < 8) return;
  const DWORD keySize = static_cast<DWORD>(in[0]) | static_cast<DWORD>(in[1]) << 8 | static_cast<DWORD>(in[2]) << 16 |
                        static_cast<DWORD>(in[3]) << 24;
  const std::span<const BYTE> blob = in.subspan(4);
  const std::size_t rsaLength = mdr::rsaPrivateKeyBlobLength(keySize);
  if (rsaLength != 0 && rsaLength <= blob.size()) rsaBlob(blob.first(rsaLength));
  const DWORD magic = static_cast<DWORD>(blob[0]) | static_cast<DWORD>(blob[1]) << 8 |
                      static_cast<DWORD>(blob[2]) << 16 | static_cast<DWORD>(blob[3]) << 24;
  const std::size_t eccLength = mdr::eccPrivateKeyBlobLength(magic);
  if (eccLength != 0 && eccLength <= blob.size()) eccBlob(blob.first(eccLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<BYTE> rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
      rsaBlob(rest);
      break;
    case 1:
      eccBlob(rest);
      break;
    case 3:
      importLengths(rest);
      break;
    default:
      ecdsaSignature(rest);
      break;
  }
  return 0;
}
