// RSA and ECDSA signers over EVP_PKEY_sign / EVP_PKEY_verify; the digest is our own Hash.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>

#include "asn-incl.h"
#include "rfc3279.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/signer.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

namespace {

// Text of the runtime_error thrown when signing with an unsupported algorithm; both verify methods
// return false in that case instead.
constexpr const char* kAlgoNotSupported = "Algo not supported";
constexpr const char* kRsaSignError = "Error while signing message with RSA_sign";
constexpr const char* kEcdsaSignError = "Error while signing message with ECDSA_sign";

constexpr int kPaddingPkcs1 = RSA_PKCS1_PADDING;    // 1
constexpr int kPaddingPss = RSA_PKCS1_PSS_PADDING;  // 6

// Hash number of the RSA numbers 2 to 22; -1 outside.
int32_t rsaHashOf(int32_t algorithm) {
  // Entry order must follow the signature numbers from SIG_RSA_PKCS1_MD4 upwards, because the
  // offset from that number is the index: SIG_RSA_PKCS1_MD4 + 2 picks HASH_SHA1.
  static const int32_t kPkcs1[] = {HASH_MD4,     HASH_MD5,    HASH_SHA1,     HASH_RIPEMD160,
                                   HASH_SHA224,  HASH_SHA256, HASH_SHA384,   HASH_SHA512,
                                   HASH_SHA3_224, HASH_SHA3_256, HASH_SHA3_384, HASH_SHA3_512};
  if (algorithm >= SIG_RSA_PKCS1_MD4 && algorithm <= SIG_RSA_PKCS1_SHA3_512) return kPkcs1[algorithm - SIG_RSA_PKCS1_MD4];
  // The PSS numbers need no table: the offset itself is the hash number, so they must run in the
  // same order as the HASH_ values counted from 0. SIG_RSA_PSS_SHA1 gives 0.
  if (algorithm >= SIG_RSA_PSS_SHA1 && algorithm <= SIG_RSA_PSS_SHA3_512) return algorithm - SIG_RSA_PSS_SHA1;
  return -1;
}

// Maps a hash number to the digest that signatureContext declares to OpenSSL. The message is not
// hashed with it; digestValue has done that already.
const EVP_MD* mdOfHash(int32_t hashId) {
  switch (hashId) {
    case HASH_SHA1: return EVP_sha1();
    case HASH_SHA224: return EVP_sha224();
    case HASH_SHA256: return EVP_sha256();
    case HASH_SHA384: return EVP_sha384();
    case HASH_SHA512: return EVP_sha512();
    case HASH_SHA3_224: return EVP_sha3_224();
    case HASH_SHA3_256: return EVP_sha3_256();
    case HASH_SHA3_384: return EVP_sha3_384();
    case HASH_SHA3_512: return EVP_sha3_512();
    case HASH_MD5: return EVP_md5();
    case HASH_MD4: return EVP_md4();
    case HASH_RIPEMD160: return EVP_ripemd160();
    default: return nullptr;
  }
}

// Separates the numbers that hash first from SIG_ECDSA_RAW, whose input is signed as it stands.
bool isEcdsaWithHash(int32_t algorithm) { return algorithm >= SIG_ECDSA_SHA1 && algorithm <= SIG_ECDSA_SHA3_512; }

// PSS salt as long as the digest, shorter only when the key is too small for that. OpenSSL 3.0
// signs with the longest salt unless told otherwise.
bool setPssSaltLength(EVP_PKEY_CTX* ctx, const EVP_PKEY* key, const EVP_MD* md) {
  if (md == nullptr) return true;
  const int digestLength = EVP_MD_get_size(md);
  // PSS encodes into one bit less than the modulus, rounded up to bytes: a 2048-bit key gives
  // (2048 - 1 + 7) / 8 = 256.
  const int emLength = (EVP_PKEY_get_bits(key) - 1 + 7) / 8;
  // Two bytes of the encoding are fixed overhead. With SHA-256 and 2048 bits, 222 bytes are left
  // and the salt is cut to 32; with SHA-512 and 1024 bits, 128 - 64 - 2 leaves 62, less than the
  // digest's 64.
  int salt = emLength - digestLength - 2;
  if (salt > digestLength) salt = digestLength;
  if (salt < 0) salt = 0;  // the key cannot carry the digest; signing fails below
  return EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1;
}

// Builds the configured context for signingStep and verificationStep. Null means that some step
// failed, and both callers turn it into false. The md tells OpenSSL which digest the data already
// is: for PKCS#1 it goes into the DigestInfo, and the data must have its size. With a null md the
// data is used as it stands.
openssl::PkeyCtxPtr signatureContext(EVP_PKEY* key, const EVP_MD* md, int padding, bool forSigning) {
  if (key == nullptr) return nullptr;
  loadProviders();
  openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  if ((forSigning ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1) return nullptr;
  // Padding applies to RSA keys; the ECDSA callers pass kPaddingPkcs1 merely to fill the
  // parameter.
  if (EVP_PKEY_get_id(key) == EVP_PKEY_RSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return nullptr;
  }
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return nullptr;
  // Must come after the padding call, since OpenSSL accepts a salt length only in PSS mode.
  // Verification sets none, so OpenSSL finds the length from the signature and accepts salts of
  // other lengths too.
  if (forSigning && EVP_PKEY_get_id(key) == EVP_PKEY_RSA && padding == kPaddingPss &&
      !setPssSaltLength(ctx.get(), key, md))
    return nullptr;
  return ctx;
}

// Signs data that is already a digest, or raw input when md is null. After false, signature may
// have been resized and its content must not be used.
bool signingStep(EVP_PKEY* key, const EVP_MD* md, const uint8_t* data, std::size_t length, int padding,
                 std::vector<uint8_t>& signature) {
  openssl::PkeyCtxPtr ctx = signatureContext(key, md, padding, true);
  if (!ctx) return false;
  std::size_t signatureLength = 0;
  // With a null output pointer OpenSSL just reports the largest size the signature can have.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &signatureLength, data, length) != 1) return false;
  signature.resize(signatureLength);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &signatureLength, data, length) != 1) return false;
  // The second call stores the real length. DER ECDSA signatures vary: a P-256 key reports 72
  // bytes but often yields 70 or 71, and the unused tail must go.
  signature.resize(signatureLength);
  return true;
}

bool verificationStep(EVP_PKEY* key, const EVP_MD* md, const uint8_t* data, std::size_t length,
                      const std::vector<uint8_t>& signature, int padding) {
  openssl::PkeyCtxPtr ctx = signatureContext(key, md, padding, false);
  if (!ctx) return false;
  // 1 is the sole success value: 0 means a mismatch and a negative value an error, so a test for
  // non-zero would accept errors.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data, length) == 1;
}

// r and s of a DER ECDSA-Sig-Value as their INTEGER content octets; each is replaced only when
// it came out non-empty. Malformed input throws the ASN.1 library's exception.
void decodeSignatureValue(const std::vector<uint8_t>& der, std::vector<uint8_t>& r, std::vector<uint8_t>& s) {
  // DER puts a zero byte before an integer whose top bit is set, so on a 256-bit curve r or s can
  // come out with 33 bytes, and a small value with fewer than 32.
  SNACC::AsnBuf buffer(reinterpret_cast<const char*>(der.data()), der.size());
  SNACC::AsnLen consumed = 0;
  rfc3279::ECDSA_Sig_Value value;
  value.BDec(buffer, consumed);
  if (value.r.length() > 0) r.assign(value.r.c_str(), value.r.c_str() + value.r.length());
  if (value.s.length() > 0) s.assign(value.s.c_str(), value.s.c_str() + value.s.length());
}

void setUnsigned(SNACC::AsnInt& integer, const std::vector<uint8_t>& bytes) {
  static const unsigned char kZero = 0;
  // A DER INTEGER needs at least one content byte, so empty input is encoded as the value 0.
  if (bytes.empty())
    integer.Set(&kZero, 1, true);
  else
    integer.Set(bytes.data(), bytes.size(), true);
}

}  // namespace

// ---- Signer ----

Signer::~Signer() = default;

// Copies the buffer and forwards to the vector overload of the derived signer. A null pointer
// counts as an empty message, whatever the length.
std::vector<uint8_t> Signer::sign(const uint8_t* message, std::size_t length) {
  std::vector<uint8_t> copy;
  if (message != nullptr && length != 0) copy.assign(message, message + length);
  return sign(copy);
}

// The text's own bytes are signed, it is not parsed as hex; just the signature is. verifyFromHex
// is the counterpart.
std::string Signer::signToHex(std::string text) {
  return core::toUpper(core::bytesToHex(sign(core::stringToBytes(text))));
}

bool Signer::verify(const uint8_t* message, std::size_t messageLength, const uint8_t* signature,
                    std::size_t signatureLength) {
  std::vector<uint8_t> messageCopy, signatureCopy;
  if (message != nullptr && messageLength != 0) messageCopy.assign(message, message + messageLength);
  if (signature != nullptr && signatureLength != 0) signatureCopy.assign(signature, signature + signatureLength);
  return verify(messageCopy, signatureCopy);
}

bool Signer::verifyFromHex(std::string text, std::string hexSignature) {
  return verify(core::stringToBytes(text), core::hexToBytes(hexSignature));
}

// Feeds the running digest that signInit created. Without one, as with the raw algorithms, the
// data is dropped without an error.
void Signer::signUpdate(const std::vector<uint8_t>& data) {
  if (m_digest) m_digest->update(data);
}

void Signer::verifyUpdate(const std::vector<uint8_t>& data) { signUpdate(data); }

// Finishes the running digest and returns it, or an empty buffer if there is none. signInit has to
// run before the next message, as that is where the digest is reset.
core::IntBuffer<unsigned char> Signer::digestValue() {
  core::IntBuffer<unsigned char> value;
  if (!m_digest) return value;
  value.resize(static_cast<std::size_t>(m_digest->getDigestLength()), false);
  m_digest->final(value.data());
  return value;
}

// ---- RSASigner ----

RSASigner::RSASigner(std::unique_ptr<RSAKey> key, int32_t algorithm) : Signer(algorithm), m_key(std::move(key)) {}

RSASigner::~RSASigner() = default;

int32_t RSASigner::getKeySize() const { return m_key ? m_key->getKeySize() : 0; }

// The raw algorithm pads the message directly, so it must fit: at most 245 bytes (256 - 11) for a
// 2048-bit key. Other algorithms go through signInit, signUpdate and signFinal. A missing key
// makes the signing step fail and ends in runtime_error.
std::vector<uint8_t> RSASigner::sign(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> signature(static_cast<std::size_t>(getKeySize()));
  EVP_PKEY* key = m_key ? m_key->getEvpPkey() : nullptr;
  if (m_algorithm == SIG_RSA_PKCS1_RAW) {
    if (!signingStep(key, nullptr, message.data(), message.size(), kPaddingPkcs1, signature))
      throw std::runtime_error(kRsaSignError);
    return signature;
  }
  if (rsaHashOf(m_algorithm) < 0) throw std::runtime_error(kAlgoNotSupported);
  signInit();
  signUpdate(message);
  if (!signFinal(signature)) throw std::runtime_error(kRsaSignError);
  return signature;
}

void RSASigner::signInit() {
  // Numbers above the range are refused here; lower ones without a hash, such as
  // SIG_RSA_PKCS1_RAW, pass with no digest created and make signFinal throw.
  if (m_algorithm > SIG_RSA_PSS_SHA3_512) throw std::runtime_error(kAlgoNotSupported);
  const int32_t hashId = rsaHashOf(m_algorithm);
  if (hashId >= 0) m_digest = createHash(hashId);
  if (m_digest) m_digest->reset();
}

bool RSASigner::signFinal(std::vector<uint8_t>& signature) {
  signature.resize(static_cast<std::size_t>(getKeySize()));
  const core::IntBuffer<unsigned char> value = digestValue();
  const int32_t hashId = rsaHashOf(m_algorithm);
  if (hashId < 0) throw std::runtime_error(kAlgoNotSupported);
  // The PKCS#1 numbers precede the PSS ones and rsaHashOf has excluded the rest, so one comparison
  // chooses the padding.
  const int padding = m_algorithm <= SIG_RSA_PKCS1_SHA3_512 ? kPaddingPkcs1 : kPaddingPss;
  return signingStep(m_key ? m_key->getEvpPkey() : nullptr, mdOfHash(hashId), value.data(), value.size(), padding,
                     signature);
}

// Mirrors sign, but a missing key, an unsupported algorithm or a mismatch gives false, so the
// caller cannot tell them apart.
bool RSASigner::verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) {
  EVP_PKEY* key = m_key ? m_key->getEvpPkey() : nullptr;
  if (m_algorithm == SIG_RSA_PKCS1_RAW)
    return verificationStep(key, nullptr, message.data(), message.size(), signature, kPaddingPkcs1);
  if (rsaHashOf(m_algorithm) < 0) return false;
  verifyInit();
  verifyUpdate(message);
  return verifyFinal(signature);
}

bool RSASigner::verifyFinal(const std::vector<uint8_t>& signature) {
  const core::IntBuffer<unsigned char> value = digestValue();
  EVP_PKEY* key = m_key ? m_key->getEvpPkey() : nullptr;
  if (m_algorithm == SIG_RSA_PKCS1_RAW)
    return verificationStep(key, nullptr, value.data(), value.size(), signature, kPaddingPkcs1);
  const int32_t hashId = rsaHashOf(m_algorithm);
  if (hashId < 0) return false;
  const int padding = m_algorithm <= SIG_RSA_PKCS1_SHA3_512 ? kPaddingPkcs1 : kPaddingPss;
  return verificationStep(key, mdOfHash(hashId), value.data(), value.size(), signature, padding);
}

// ---- ECDSASigner ----

ECDSASigner::ECDSASigner(std::unique_ptr<ECKey> key, int32_t algorithm) : Signer(algorithm), m_key(std::move(key)) {}

ECDSASigner::~ECDSASigner() = default;

int32_t ECDSASigner::getKeySize() const { return m_key ? m_key->getKeySize() : 0; }

// Upper bound of the DER signature, 72 bytes for a P-256 key, not the length of a given signature;
// 0 without a key.
int32_t ECDSASigner::getSignatureSize() const {
  EVP_PKEY* key = m_key ? m_key->getEvpPkey() : nullptr;
  return key == nullptr ? 0 : EVP_PKEY_get_size(key);
}

// The result is a DER ECDSA-Sig-Value. The raw algorithm hands the message over as if it were the
// digest, and ECDSA uses no more of it than the bit length of the group order.
std::vector<uint8_t> ECDSASigner::sign(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> signature(static_cast<std::size_t>(getSignatureSize()));
  if (m_algorithm < SIG_ECDSA_RAW || m_algorithm > SIG_ECDSA_SHA3_512) throw std::runtime_error(kAlgoNotSupported);
  bool ok;
  if (m_algorithm == SIG_ECDSA_RAW) {
    ok = signingStep(m_key ? m_key->getEvpPkey() : nullptr, nullptr, message.data(), message.size(), kPaddingPkcs1,
                     signature);
  } else {
    signInit();
    signUpdate(message);
    ok = signFinal(signature);
  }
  if (!ok) throw std::runtime_error(kEcdsaSignError);
  return signature;
}

void ECDSASigner::signInit() {
  // An unknown number falls back to SHA-1; signFinal refuses it anyway.
  if (isEcdsaWithHash(m_algorithm))
    m_digest = createHash(m_algorithm - SIG_ECDSA_SHA1);
  else if (m_algorithm != SIG_ECDSA_RAW)
    m_digest = createHash(HASH_SHA1);
  if (m_digest) m_digest->reset();
}

bool ECDSASigner::signFinal(std::vector<uint8_t>& signature) {
  signature.resize(static_cast<std::size_t>(getSignatureSize()));
  // The raw algorithm also ends here with false; it works through sign and verify, not through the
  // incremental calls.
  if (!isEcdsaWithHash(m_algorithm)) return false;
  const core::IntBuffer<unsigned char> value = digestValue();
  // No md is passed, because an ECDSA signature carries no digest identifier; OpenSSL takes the
  // value as the digest and has no size to check it against.
  return signingStep(m_key ? m_key->getEvpPkey() : nullptr, nullptr, value.data(), value.size(), kPaddingPkcs1,
                     signature);
}

bool ECDSASigner::verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) {
  if (signature.empty()) return false;
  if (m_algorithm == SIG_ECDSA_RAW)
    return verificationStep(m_key ? m_key->getEvpPkey() : nullptr, nullptr, message.data(), message.size(), signature,
                            kPaddingPkcs1);
  if (!isEcdsaWithHash(m_algorithm)) return false;
  verifyInit();
  verifyUpdate(message);
  return verifyFinal(signature);
}

bool ECDSASigner::verifyFinal(const std::vector<uint8_t>& signature) {
  const core::IntBuffer<unsigned char> value = digestValue();
  if (!isEcdsaWithHash(m_algorithm)) return false;
  return verificationStep(m_key ? m_key->getEvpPkey() : nullptr, nullptr, value.data(), value.size(), signature,
                          kPaddingPkcs1);
}

// Returns the DER form and, decoded from it, r and s. Errors of sign and of the decoder reach the
// caller as exceptions, unlike in signFinalRS.
std::vector<uint8_t> ECDSASigner::signRS(const std::vector<uint8_t>& message, std::vector<uint8_t>& r,
                                         std::vector<uint8_t>& s) {
  std::vector<uint8_t> der = sign(message);
  if (!der.empty()) decodeSignatureValue(der, r, s);
  return der;
}

// Packs r and s into the DER form that verify expects. An encoding failure counts as a failed
// verification.
bool ECDSASigner::verifyRS(const std::vector<uint8_t>& message, const std::vector<uint8_t>& r,
                           const std::vector<uint8_t>& s) {
  std::vector<uint8_t> der;
  try {
    rfc3279::ECDSA_Sig_Value value;
    setUnsigned(value.r, r);
    setUnsigned(value.s, s);
    SNACC::AsnBuf buffer;
    const SNACC::AsnLen length = value.BEnc(buffer);
    // The encoder has just written to the buffer; it must be switched to reading before GetSeg
    // copies the bytes out.
    buffer.ResetMode();
    std::string encoded;
    if (length != 0) buffer.GetSeg(encoded, static_cast<long>(length));
    der.assign(encoded.begin(), encoded.end());
  } catch (const SNACC::SnaccException&) {
    return false;
  }
  return verify(message, der);
}

// Incremental counterpart of signRS, to be called after signInit and signUpdate. Errors become
// false, and since the parts are decoded into locals, r and s keep their old values whenever false
// is returned.
bool ECDSASigner::signFinalRS(std::vector<uint8_t>& r, std::vector<uint8_t>& s) {
  std::vector<uint8_t> signature(static_cast<std::size_t>(getSignatureSize()));
  std::vector<uint8_t> rOut, sOut;
  try {
    if (!signFinal(signature) || signature.empty()) return false;
    decodeSignatureValue(signature, rOut, sOut);
  } catch (const std::exception&) {
    return false;
  }
  if (rOut.empty()) return false;
  r = std::move(rOut);
  if (!sOut.empty()) s = std::move(sOut);
  return true;
}

std::unique_ptr<RSASigner> createRsaSigner(std::unique_ptr<RSAKey> key, int32_t algorithm) {
  return std::make_unique<RSASigner>(std::move(key), algorithm);
}

std::unique_ptr<ECDSASigner> createEcdsaSigner(std::unique_ptr<ECKey> key, int32_t algorithm) {
  return std::make_unique<ECDSASigner>(std::move(key), algorithm);
}

}  // namespace scframework::crypto
