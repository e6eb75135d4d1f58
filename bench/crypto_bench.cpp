// The crypto frame against raw OpenSSL 3, pair by pair.
//
// Each benchmark times one pair: a batch of our operation and a batch of the same operation in
// raw OpenSSL (objects reused where its API allows), alternating, the order swapped every round.
// Both sides are checked to give the same bytes before anything is timed. The counter "ratio"
// is ours / raw over the whole run; the summary at the end gives its median and spread over the
// repetitions. Only ratios from one run compare: the absolute times depend on the machine's load.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/pairbench.h"
#include "bench/rawbn.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/src/bignum/biginteger.h"
#include "scframework/framework-crypto/symmetriccipher.h"

namespace {

using namespace scframework::crypto;
using pairbench::Bytes;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in every
// run and on both sides of a pair. Each byte is the low 8 bits of one 32-bit draw. The data is
// repeatable test input, not key material.
Bytes randomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

using pairbench::Pair;
using pairbench::Side;

// --- ours -------------------------------------------------------------------------------------

Side oursHash(int32_t id, Bytes message) {
  auto hash = std::shared_ptr<Hash>(createHash(id));
  // The result sits behind a shared pointer because both lambdas capture by value: the first
  // writes through its copy of the pointer, and the second reads the same buffer when the bytes
  // are compared.
  auto out = std::make_shared<Bytes>();
  auto input = std::make_shared<Bytes>(std::move(message));
  return {[=] { *out = hash->digest(input->data(), input->size()); }, [=] { return *out; }};
}

// The MAC object is built and keyed once, outside the timed lambda, so a run costs only the
// message. This needs digest() to leave the object ready for another message under the same key.
Side oursMacReused(int32_t id, Bytes key, Bytes message) {
  auto mac = std::shared_ptr<Hash>(createMac(id, key.data(), key.size()));
  auto out = std::make_shared<Bytes>();
  auto input = std::make_shared<Bytes>(std::move(message));
  return {[=] { *out = mac->digest(input->data(), input->size()); }, [=] { return *out; }};
}

// Here createMac runs inside the timed lambda, so the key setup is part of every measurement. The
// key is therefore kept alongside the message for as long as the lambdas live.
Side oursMacPerMessage(int32_t id, Bytes key, Bytes message) {
  auto out = std::make_shared<Bytes>();
  auto input = std::make_shared<Bytes>(std::move(message));
  auto k = std::make_shared<Bytes>(std::move(key));
  return {[=] { *out = createMac(id, k->data(), k->size())->digest(input->data(), input->size()); },
          [=] { return *out; }};
}

Side oursCbc(Bytes key, Bytes iv, Bytes message) {
  auto cipher = std::shared_ptr<SymmetricCipher>(createSymmetricCipher(
      createCipherKey(CIPHER_KEY_AES128, CIPHER_MODE_CBC, 0, scframework::core::IntBuffer<unsigned char>(key)), 0));
  // The IV is set once, before timing, whereas rawCbc sets it again in every run. The two sides
  // give equal bytes on repeated runs only if encrypt() starts from this IV each time.
  cipher->setIv(iv.data(), iv.size());
  auto out = std::make_shared<Bytes>();
  auto input = std::make_shared<Bytes>(std::move(message));
  return {[=] { *out = cipher->encrypt(*input); }, [=] { return *out; }};
}

// --- raw OpenSSL --------------------------------------------------------------------------------

Side rawDigest(const char* name, Bytes message) {
  // Fetching the algorithm once keeps the provider lookup out of the timed part. The context is
  // reused too: EVP_DigestInit_ex2 restarts it for each message.
  auto md = std::shared_ptr<EVP_MD>(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
  auto ctx = std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto out = std::make_shared<Bytes>(EVP_MD_get_size(md.get()));
  auto input = std::make_shared<Bytes>(std::move(message));
  return {[=] {
            unsigned int length = 0;
            EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
            EVP_DigestUpdate(ctx.get(), input->data(), input->size());
            EVP_DigestFinal_ex(ctx.get(), out->data(), &length);
          },
          [=] { return *out; }};
}

// EVP_MAC with its algorithm fetched once; CMAC takes a cipher, HMAC a digest.
struct RawMac {
  std::shared_ptr<EVP_MAC> mac;
  // The OpenSSL parameter that selects the underlying algorithm, and its value: "AES-128-CBC" for
  // CMAC, "SHA2-256" for HMAC.
  std::string paramName;
  std::string paramValue;

  RawMac(const char* algorithm, const char* param, const char* value)
      : mac(EVP_MAC_fetch(nullptr, algorithm, nullptr), EVP_MAC_free), paramName(param), paramValue(value) {}

  // Returns a new context with the algorithm and key already set, which rawMacMessage can then
  // restart as often as needed. The context holds its own reference to the EVP_MAC, so it may
  // outlive this RawMac.
  std::shared_ptr<EVP_MAC_CTX> keyed(const Bytes& key) const {
    auto ctx = std::shared_ptr<EVP_MAC_CTX>(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    // OSSL_PARAM stores pointers, not copies, so both strings must stay alive until EVP_MAC_init
    // returns; as members they do. The length 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(paramName.c_str(), const_cast<char*>(paramValue.c_str()), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
    return ctx;
  }
};

// Computes one MAC on a context that RawMac::keyed has already keyed. out must already have the
// MAC's size, since its size is passed as the room available and is not adjusted afterwards.
void rawMacMessage(EVP_MAC_CTX* ctx, const Bytes& input, Bytes& out) {
  std::size_t length = 0;
  // A null key keeps the key and parameters of the earlier init and only starts a new message.
  EVP_MAC_init(ctx, nullptr, 0, nullptr);
  EVP_MAC_update(ctx, input.data(), input.size());
  EVP_MAC_final(ctx, out.data(), &length, out.size());
}

// Counterpart of oursMacReused: keyed() runs once before timing. macLength sizes the output
// buffer, 16 for AES CMAC and 32 for HMAC-SHA-256.
Side rawMacReused(const RawMac& algorithm, std::size_t macLength, Bytes key, Bytes message) {
  auto ctx = algorithm.keyed(key);
  auto out = std::make_shared<Bytes>(macLength);
  auto input = std::make_shared<Bytes>(std::move(message));
  return {[=] { rawMacMessage(ctx.get(), *input, *out); }, [=] { return *out; }};
}

// Counterpart of oursMacPerMessage: allocating and keying a context is timed with the message.
Side rawMacPerMessage(const RawMac& algorithm, std::size_t macLength, Bytes key, Bytes message) {
  auto out = std::make_shared<Bytes>(macLength);
  auto input = std::make_shared<Bytes>(std::move(message));
  auto k = std::make_shared<Bytes>(std::move(key));
  // Capturing the reference parameter by value copies the RawMac, so the lambda has its own
  // strings and a share of the EVP_MAC. The temporary context from keyed() lives until the whole
  // statement ends, so the raw pointer stays valid during the call.
  return {[=] { rawMacMessage(algorithm.keyed(*k).get(), *input, *out); }, [=] { return *out; }};
}

Side rawCbc(Bytes key, Bytes iv, Bytes message) {
  auto cipher = std::shared_ptr<EVP_CIPHER>(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), EVP_CIPHER_free);
  auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Sets the cipher and expands the key once; the runs below only renew the IV.
  EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr);
  // With padding off, the message length must be a multiple of the 16-byte block, or
  // EVP_EncryptFinal_ex fails. The 2048-byte message used here is 128 whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The size must be read before the next line moves the message away. The extra 16 bytes leave
  // room for one more block than the input.
  auto out = std::make_shared<Bytes>(message.size() + 16);
  auto input = std::make_shared<Bytes>(std::move(message));
  auto ivCopy = std::make_shared<Bytes>(std::move(iv));
  auto produced = std::make_shared<int>(0);
  return {[=] {
            int length = 0;
            int last = 0;
            // Null cipher and key keep the expanded key and reset only the chaining value. Without
            // this, each run would continue from the last ciphertext block of the one before and
            // give other bytes.
            EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, ivCopy->data(), nullptr);
            EVP_EncryptUpdate(ctx.get(), out->data(), &length, input->data(), static_cast<int>(input->size()));
            // The final part goes right after what the update wrote. For 2048 bytes without
            // padding, length is 2048 and last is 0, so the second lambda returns 2048 of the 2064
            // bytes.
            EVP_EncryptFinal_ex(ctx.get(), out->data() + length, &last);
            *produced = length + last;
          },
          [=] { return Bytes(out->begin(), out->begin() + *produced); }};
}

// --- big integers -----------------------------------------------------------------------------

// RFC 3526 section 3: the 2048-bit MODP group prime.
const char* const kModp2048 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

using rawbn::bnBytes;
using rawbn::bnFrom;
using rawbn::BnPtr;
Bytes modulusBytes() {
  // BN_hex2bn allocates the number itself when it is given a null pointer, so it has to be freed
  // here.
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, kModp2048);
  Bytes out = bnBytes(bn);
  BN_free(bn);
  return out;
}

// The operands are converted from bytes before timing and the result is converted back after it,
// so only modPow and the assignment of its result are measured.
Side oursModPow(Bytes base, Bytes exponent, Bytes modulus) {
  auto b = std::make_shared<BigInteger>(base.data(), base.size(), false);
  auto e = std::make_shared<BigInteger>(exponent.data(), exponent.size(), false);
  auto m = std::make_shared<BigInteger>(modulus.data(), modulus.size(), false);
  auto out = std::make_shared<BigInteger>();
  return {[=] { *out = BigInteger::modPow(*b, *e, *m); }, [=] { return bigIntegerToByteVector(*out); }};
}

// The result number and the BN_CTX, which holds the scratch numbers, are reused by every run, so
// their allocation is not repeated in the timed part.
Side rawModExp(Bytes base, Bytes exponent, Bytes modulus) {
  auto b = bnFrom(base);
  auto e = bnFrom(exponent);
  auto m = bnFrom(modulus);
  auto r = BnPtr(BN_new(), BN_clear_free);
  auto ctx = std::shared_ptr<BN_CTX>(BN_CTX_new(), BN_CTX_free);
  return {[=] { BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()); }, [=] { return bnBytes(r.get()); }};
}

Side oursMultiply(Bytes x, Bytes y) {
  auto a = std::make_shared<BigInteger>(x.data(), x.size(), false);
  auto b = std::make_shared<BigInteger>(y.data(), y.size(), false);
  auto out = std::make_shared<BigInteger>();
  return {[=] { *out = a->multiply(*b); }, [=] { return bigIntegerToByteVector(*out); }};
}

// The product of two 2048-bit numbers takes up to 4096 bits; r grows to that on the first run and
// keeps its storage for the later ones.
Side rawMul(Bytes x, Bytes y) {
  auto a = bnFrom(x);
  auto b = bnFrom(y);
  auto r = BnPtr(BN_new(), BN_clear_free);
  auto ctx = std::shared_ptr<BN_CTX>(BN_CTX_new(), BN_CTX_free);
  return {[=] { BN_mul(r.get(), a.get(), b.get(), ctx.get()); }, [=] { return bnBytes(r.get()); }};
}

// An EC public key's SubjectPublicKeyInfo: ours (written without OpenSSL's encoder) and OpenSSL's
// encoder (i2d_PUBKEY), on the same P-256 key in the given point form.
std::shared_ptr<ECPublicKey> p256PublicKey(const char* form) {
  const NamedCurve& curve = namedCurvesByName().at("prime256v1");
  // Made once per process, so both sides and both point forms encode the same point. A point per
  // call would make the comparison of the bytes fail.
  static const ECPoint point = createEcKey(curve)->getPublicPoint();
  std::shared_ptr<ECPublicKey> key = createEcPublicKey(curve, point);
  // The form is a setting of the EVP_PKEY, so each call asks for a key object of its own to put it
  // on.
  EVP_PKEY_set_utf8_string_param(key->getEvpPkey(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form);
  return key;
}

// The timed part includes toVector(), as the raw side likewise copies its DER into a vector.
Side oursSpki(const char* form) {
  auto key = p256PublicKey(form);
  auto out = std::make_shared<Bytes>();
  return {[=] { *out = key->getSubjectPublicKeyInfo().toVector(); }, [=] { return *out; }};
}

Side rawSpki(const char* form) {
  auto key = p256PublicKey(form);
  auto out = std::make_shared<Bytes>();
  return {[=] {
            // A null pointer makes i2d_PUBKEY allocate the buffer, which the caller then frees
            // with OPENSSL_free.
            unsigned char* der = nullptr;
            const int length = i2d_PUBKEY(key->getEvpPkey(), &der);
            // An error gives a length of zero or less and thus an empty result. On success a P-256
            // key takes 91 bytes uncompressed (26 of header, 65 of point) and 59 compressed (26
            // and 33).
            out->assign(der, der + (length > 0 ? length : 0));
            OPENSSL_free(der);
          },
          [=] { return *out; }};
}

// --- the pairs ------------------------------------------------------------------------------------

std::vector<Pair> pairs() {
  // Static because the lambdas below use these two by name without capturing them, and they run
  // after this function has returned. CMAC is named by its CBC cipher, as OpenSSL expects.
  static const RawMac cmac("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC");
  static const RawMac hmac("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA2-256");
  // Each input has its own seed, so no two share a byte sequence; the two sides of a pair capture
  // copies of the same input.
  const Bytes key16 = randomBytes(16, 1);
  const Bytes key32 = randomBytes(32, 2);
  const Bytes iv = randomBytes(16, 3);
  const Bytes m32 = randomBytes(32, 4);
  const Bytes m64 = randomBytes(64, 5);
  const Bytes m2k = randomBytes(2048, 6);
  Bytes base = randomBytes(256, 7);
  // Clearing the top bit keeps the number under 2^2047, while the modulus starts with FF and so
  // lies above that. A first byte of C5, for example, becomes 45.
  base[0] &= 0x7F;  // below the modulus
  const Bytes exponent = randomBytes(256, 8);
  const Bytes x = randomBytes(256, 9);
  const Bytes y = randomBytes(256, 10);
  const Bytes modulus = modulusBytes();
  // Nothing is set up here: each entry holds a name and two factories, and a side's objects come
  // into being only when its factory is called.
  return {
      {"AES-128 CMAC 64 bytes, MAC reused", [=] { return oursMacReused(MAC_AES128_CMAC, key16, m64); },
       [=] { return rawMacReused(cmac, 16, key16, m64); }},
      {"AES-128 CMAC 64 bytes, MAC per message", [=] { return oursMacPerMessage(MAC_AES128_CMAC, key16, m64); },
       [=] { return rawMacPerMessage(cmac, 16, key16, m64); }},
      {"AES-128 CMAC 2 KB, MAC reused", [=] { return oursMacReused(MAC_AES128_CMAC, key16, m2k); },
       [=] { return rawMacReused(cmac, 16, key16, m2k); }},
      {"SHA-256 32 bytes", [=] { return oursHash(HASH_SHA256, m32); }, [=] { return rawDigest("SHA2-256", m32); }},
      {"HMAC-SHA-256 2 KB, MAC reused", [=] { return oursMacReused(MAC_HMAC_SHA256, key32, m2k); },
       [=] { return rawMacReused(hmac, 32, key32, m2k); }},
      {"AES-128-CBC 2 KB, key reused", [=] { return oursCbc(key16, iv, m2k); },
       [=] { return rawCbc(key16, iv, m2k); }},
      {"modPow 2048-bit modulus and exponent", [=] { return oursModPow(base, exponent, modulus); },
       [=] { return rawModExp(base, exponent, modulus); }},
      {"multiply 2048 x 2048 bits", [=] { return oursMultiply(x, y); }, [=] { return rawMul(x, y); }},
      {"EC SPKI P-256, uncompressed point", [] { return oursSpki(OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED); },
       [] { return rawSpki(OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED); }},
      {"EC SPKI P-256, compressed point", [] { return oursSpki(OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED); },
       [] { return rawSpki(OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before pairs(), which already fetches the CMAC and HMAC algorithms from the loaded
  // providers.
  loadProviders();
  return pairbench::runAll(pairs(), argc, argv);
}
