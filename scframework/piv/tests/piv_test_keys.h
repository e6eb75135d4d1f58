// Throw-away P-384 keys and an independent ES384 signer for the PIN-history tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"

namespace piv_test {

// Each call makes a fresh key, so the keys of two calls do not verify each other's signatures.
inline std::unique_ptr<scframework::crypto::ECKey> newP384Key() {
  return scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("secp384r1"));
}

// Made on the first call and kept until the process ends, so a message signed in one helper
// verifies in another. It differs from run to run, so no test can compare a signature with fixed
// bytes.
inline const scframework::crypto::ECKey& historyKey() {
  static const auto key = newP384Key();
  return *key;
}

// Takes a copy so that the blanks used to group test vectors can be erased before decoding.
inline std::vector<std::uint8_t> bytesOf(std::string hex) {
  std::erase(hex, ' ');
  return scframework::core::hexToBytes(hex);
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) { return scframework::core::bytesToHex(bytes); }

inline std::string hexOfText(const std::string& text) {
  return scframework::core::bytesToHex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// CBOR byte-string head for a length below 65536.
inline std::string bstrHead(std::size_t length) {
  // Lengths below 24 fit in the head byte, up to 255 take one more byte after 58, larger ones two
  // after 59: 4 gives 44, 100 gives 5864, 300 gives 59012C.
  char head[8];
  if (length < 24) std::snprintf(head, sizeof(head), "%02zX", 0x40 + length);
  else if (length < 256) std::snprintf(head, sizeof(head), "58%02zX", length);
  else std::snprintf(head, sizeof(head), "59%04zX", length);
  return head;
}

// Two hex digits make one byte, so the text must have no blanks and an even length.
inline std::string bstr(const std::string& hex) { return bstrHead(hex.size() / 2) + hex; }

// ["Signature1", protected, h'', payload]
inline std::string toBeSignedHex(const std::string& protectedHex, const std::string& payloadHex) {
  // 84 opens an array of four, 6A is the head of the ten-character text, and 40 is the empty byte
  // string in third place.
  return "84" "6A" + hexOfText("Signature1") + bstr(protectedHex) + "40" + bstr(payloadHex);
}

// ECDSA P-384 / SHA-384 over the bytes, as r || s of 48 bytes each.
inline std::string es384Hex(const scframework::crypto::ECKey& key, const std::vector<std::uint8_t>& data) {
  // OpenSSL gives an ECDSA signature as DER of varying length, while COSE wants r and s at a fixed
  // width, so the DER is parsed and both numbers are written out again.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha384(), nullptr, key.getEvpPkey());
  // With a null buffer this only reports the largest possible length; the second call sets the
  // real one, which the DER parser needs.
  EVP_DigestSign(context, nullptr, &length, data.data(), data.size());
  std::vector<std::uint8_t> der(length);
  EVP_DigestSign(context, der.data(), &length, data.data(), data.size());
  EVP_MD_CTX_free(context);
  // The parser moves the pointer it gets, so it works on a copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
  std::vector<std::uint8_t> raw(96);
  // Pads on the left with zeros. Without that, a number with a leading zero byte would come out as
  // 47 bytes and shift all that follows. r and s still belong to sig.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 48);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 48, 48);
  ECDSA_SIG_free(sig);
  return hexOf(raw);
}

// True when r || s verifies over the bytes.
inline bool es384Verifies(const scframework::crypto::ECKey& key, const std::vector<std::uint8_t>& data,
                          const std::vector<std::uint8_t>& raw) {
  // The way back from es384Hex: raw must hold 96 bytes, which are turned into the DER that OpenSSL
  // verifies.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // sig takes ownership of both numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 48, nullptr), BN_bin2bn(raw.data() + 48, 48, nullptr));
  // A null pointer makes the encoder allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Compares with 1 because OpenSSL can also report errors as negative values, which would count
  // as true.
  const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha384(), nullptr, key.getEvpPkey()) == 1 &&
                  EVP_DigestVerify(context, der, static_cast<std::size_t>(length), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  return ok;
}

// A COSE_Sign1 signed by the test's own signer: prefix (tag), protected, unprotected, payload.
inline std::vector<std::uint8_t> signedMessage(const scframework::crypto::ECKey& key, const std::string& payloadText,
                                               const std::string& prefix = "D2",
                                               const std::string& protectedHex = "A1013822",
                                               const std::string& unprotectedHex = "A10448" + hexOfText("Rbl_HYV4")) {
  // Only the protected header and the payload are signed, so a test can change the prefix or the
  // unprotected part and keep a valid signature. 5860 is the head of the 96-byte signature.
  const std::string payload = hexOfText(payloadText);
  const std::string signature = es384Hex(key, bytesOf(toBeSignedHex(protectedHex, payload)));
  return bytesOf(prefix + "84" + bstr(protectedHex) + unprotectedHex + bstr(payload) + "5860" + signature);
}

}  // namespace piv_test
