// RSA keys over OpenSSL 3, public from (n, e) or private from the CRT components.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>

#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

using openssl::bnFromBytes;
using openssl::BnPtr;
using openssl::ParamBldPtr;
using openssl::ClearingParamPtr;
using openssl::ParamPtr;
using openssl::PkeyCtxPtr;

namespace {

using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Null on allocation failure, as with copyBn; callers test their whole group of numbers at once.
// BnPtr wipes the value when it frees it.
BnPtr newBn() { return BnPtr(BN_new()); }
BnPtr copyBn(const BIGNUM* value) { return BnPtr(BN_dup(value)); }

// Binary extended Euclid (HAC 14.61) for positive x, y: c * x + d * y = gcd.
bool extendedGcd(const BIGNUM* x0, const BIGNUM* y0, BIGNUM* c, BIGNUM* d, BIGNUM* gcd) {
  // Works on copies, as x and y are halved below while the caller still needs its numbers. A zero
  // input is refused because halving zero would never reach an odd number.
  BnPtr x = copyBn(x0), y = copyBn(y0);
  BnPtr u = newBn(), v = newBn(), a = newBn(), b = newBn();
  if (!x || !y || !u || !v || !a || !b || BN_is_zero(x.get()) || BN_is_zero(y.get())) return false;
  int k = 0;
  // Takes out the common factors of two and counts them in k, so that at least one of x and y is
  // odd from here on. For 10 and 4 this leaves 5 and 2 with k = 1.
  while (!BN_is_odd(x.get()) && !BN_is_odd(y.get())) {
    if (BN_rshift1(x.get(), x.get()) != 1 || BN_rshift1(y.get(), y.get()) != 1) return false;
    ++k;
  }
  // From here a * x + b * y = u and c * x + d * y = v hold for the reduced x and y, and each later
  // step preserves both.
  if (!BN_copy(u.get(), x.get()) || !BN_copy(v.get(), y.get()) || BN_one(a.get()) != 1) return false;
  BN_zero(b.get());
  BN_zero(c);
  if (BN_one(d) != 1) return false;
  // Halves s (even) and keeps s0 * x + s1 * y = s.
  auto halve = [&](BIGNUM* s, BIGNUM* s0, BIGNUM* s1) {
    while (!BN_is_odd(s)) {
      if (BN_rshift1(s, s) != 1) return false;
      if (!BN_is_odd(s0) && !BN_is_odd(s1)) {
        if (BN_rshift1(s0, s0) != 1 || BN_rshift1(s1, s1) != 1) return false;
      } else {
        // Adding y to s0 and taking x from s1 leaves s0 * x + s1 * y unchanged. As s is even and x
        // or y is odd, it also makes both coefficients even. For x = 5, y = 2, s = 2, the pair (0,
        // 1) becomes (2, -4), then (1, -2), and 1 * 5 - 2 * 2 = 1.
        if (BN_add(s0, s0, y.get()) != 1 || BN_rshift1(s0, s0) != 1) return false;
        if (BN_sub(s1, s1, x.get()) != 1 || BN_rshift1(s1, s1) != 1) return false;
      }
    }
    return true;
  };
  // BN_rshift1 of a negative even number is exact, so the halvings above stay exact.
  do {
    if (!halve(u.get(), a.get(), b.get()) || !halve(v.get(), c, d)) return false;
    // Equal values must take this branch: u then becomes zero, which ends the loop with the odd
    // part of the gcd in v. v itself stays positive, so halve never sees zero.
    if (BN_cmp(u.get(), v.get()) >= 0) {
      if (BN_sub(u.get(), u.get(), v.get()) != 1 || BN_sub(a.get(), a.get(), c) != 1 || BN_sub(b.get(), b.get(), d) != 1)
        return false;
    } else {
      if (BN_sub(v.get(), v.get(), u.get()) != 1 || BN_sub(c, c, a.get()) != 1 || BN_sub(d, d, b.get()) != 1)
        return false;
    }
  } while (!BN_is_zero(u.get()));
  // Only the gcd needs the factors of two put back; c and d also fit the original inputs. For 10
  // and 4 the result is c = 1, d = -2, gcd = 1 << 1 = 2, and 1 * 10 - 2 * 4 = 2.
  return BN_lshift(gcd, v.get(), k) == 1;
}

// n, e and d from p, q, dp, dq; the inputs are not changed.
bool completeRsaKey(const BIGNUM* p0, const BIGNUM* q0, const BIGNUM* dp0, const BIGNUM* dq0, BIGNUM* n, BIGNUM* e,
                    BIGNUM* d) {
  BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = copyBn(p0), q = copyBn(q0), dp = copyBn(dp0), dq = copyBn(dq0);
  BnPtr p1 = newBn(), q1 = newBn(), x = newBn(), y = newBn(), g = newBn(), t = newBn(), d0 = newBn();
  BnPtr phi = newBn(), lambda = newBn(), rem = newBn(), m = newBn(), c = newBn(), m2 = newBn();
  if (!ctx || !p || !q || !dp || !dq || !p1 || !q1 || !x || !y || !g || !t || !d0 || !phi || !lambda || !rem || !m ||
      !c || !m2)
    return false;
  // Both factors must exceed 1, otherwise p - 1 or q - 1 would be zero and extendedGcd would
  // refuse it.
  if (BN_is_negative(p.get()) || BN_is_negative(q.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 ||
      BN_cmp(q.get(), BN_value_one()) <= 0)
    return false;
  if (BN_mul(n, p.get(), q.get(), ctx.get()) != 1) return false;
  // Makes dp the larger exponent so that dp - dq is not negative. The primes are swapped along
  // with their exponents; n is the same either way, and the caller's order is untouched because
  // these are copies.
  if (BN_cmp(dp.get(), dq.get()) < 0) {
    BN_swap(dp.get(), dq.get());
    BN_swap(p.get(), q.get());
  }
  if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1) return false;
  if (!extendedGcd(p1.get(), q1.get(), x.get(), y.get(), g.get())) return false;
  // t = (dp - dq) / g; d0 = dp - t * x * p1, so d0 = dp (mod p1) and d0 = dq (mod q1).
  if (BN_sub(t.get(), dp.get(), dq.get()) != 1 || BN_div(t.get(), nullptr, t.get(), g.get(), ctx.get()) != 1) return false;
  if (BN_mul(t.get(), t.get(), x.get(), ctx.get()) != 1 || BN_mul(t.get(), t.get(), p1.get(), ctx.get()) != 1 ||
      BN_sub(d0.get(), dp.get(), t.get()) != 1)
    return false;
  // lambda is the least common multiple of p - 1 and q - 1; in the example phi = 40 and lambda =
  // 20.
  if (BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(lambda.get(), nullptr, phi.get(), g.get(), ctx.get()) != 1)
    return false;
  if (BN_div(nullptr, rem.get(), d0.get(), lambda.get(), ctx.get()) != 1) return false;
  // BN_div gives the remainder the sign of the dividend, so -13 stays -13 and becomes 7 after
  // adding 20.
  if (BN_is_negative(rem.get()) && BN_add(rem.get(), rem.get(), lambda.get()) != 1) return false;
  // The two exponents fix d only modulo lambda, so e is found there: 7 * 3 = 21 = 1 (mod 20) gives
  // e = 3. d is then taken again modulo phi, here 27, since 3 * 27 = 81 = 1 (mod 40).
  if (BN_mod_inverse(e, rem.get(), lambda.get(), ctx.get()) == nullptr) return false;
  if (BN_mod_inverse(d, e, phi.get(), ctx.get()) == nullptr) return false;
  if (BN_is_zero(d) || BN_is_negative(d)) return false;
  // Compares with dp as given, so an unreduced exponent is refused too: 27 mod 10 = 7 matches dp =
  // 7, but dp = 17 would fail.
  if (BN_nnmod(rem.get(), d, p1.get(), ctx.get()) != 1 || BN_cmp(rem.get(), dp.get()) != 0) return false;
  // The smaller exponent too: the key's CRT operations use both as given, so a dq that does not
  // belong to d would give wrong signatures and decryptions although the test below passes.
  if (BN_nnmod(rem.get(), d, q1.get(), ctx.get()) != 1 || BN_cmp(rem.get(), dq.get()) != 0) return false;
  // Encrypt, then decrypt a random message.
  if (BN_rand_range(m.get(), n) != 1 || BN_mod_exp(c.get(), m.get(), e, n, ctx.get()) != 1 ||
      BN_mod_exp(m2.get(), c.get(), d, n, ctx.get()) != 1)
    return false;
  // The comparisons above do not test p and q for primality; with a composite factor phi is
  // generally wrong and this round trip can fail. In the example, message 2 encrypts to 8, and
  // 8^27 mod 55 is 2 again.
  return BN_cmp(m.get(), m2.get()) == 0;
}

PkeyCtxPtr newRsaContext() { return PkeyCtxPtr(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)); }

}  // namespace

// Any failure returns early and leaves m_key empty, with no exception for it; the size getters
// then return 0 and the byte getters return empty buffers.
RSAKey::RSAKey(const core::IntBuffer<unsigned char>& pBytes, const core::IntBuffer<unsigned char>& qBytes,
               const core::IntBuffer<unsigned char>& dpBytes, const core::IntBuffer<unsigned char>& dqBytes,
               const core::IntBuffer<unsigned char>& qinvBytes) {
  BnPtr p = bnFromBytes(pBytes), q = bnFromBytes(qBytes), dp = bnFromBytes(dpBytes), dq = bnFromBytes(dqBytes);
  BnPtr qinv = bnFromBytes(qinvBytes);
  BnPtr n = newBn(), e = newBn(), d = newBn();
  if (!p || !q || !dp || !dq || !qinv || !n || !e || !d) return;
  // The caller supplies no n, e or d, so they are derived here, and parts that do not belong
  // together stop the import.
  if (!completeRsaKey(p.get(), q.get(), dp.get(), dq.get(), n.get(), e.get(), d.get())) return;
  PkeyCtxPtr ctx = newRsaContext();
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return;
  // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must outlive that call.
  const std::pair<const char*, const BIGNUM*> params[] = {
      {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
      {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()},
  };
  for (const auto& [name, value] : params)
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, value) != 1) return;
  // This list holds private numbers in plain form, hence the deleter that wipes it. The key has
  // its own copies once EVP_PKEY_fromdata returns.
  ClearingParamPtr list(OSSL_PARAM_BLD_to_param(bld.get()));
  // Must start null so that EVP_PKEY_fromdata allocates a new key; m_key then takes ownership.
  EVP_PKEY* key = nullptr;
  if (!list || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, list.get()) != 1) return;
  m_key.reset(key);
}

// Fails like the private constructor, leaving m_key empty. An empty modulus or exponent becomes
// zero and is passed on to EVP_PKEY_fromdata.
RSAPublicKey::RSAPublicKey(const core::IntBuffer<unsigned char>& modulus, const core::IntBuffer<unsigned char>& exponent) {
  PkeyCtxPtr ctx = newRsaContext();
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return;
  BnPtr n = bnFromBytes(modulus), e = bnFromBytes(exponent);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return;
  // Modulus and exponent are public, so the plain deleter without wiping is enough.
  ParamPtr list(OSSL_PARAM_BLD_to_param(bld.get()));
  EVP_PKEY* key = nullptr;
  if (!list || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, list.get()) != 1) return;
  m_key.reset(key);
}

// Size in bytes, which for RSA is the modulus length: a 2048-bit key gives 256 here and 2048 from
// getBits.
int32_t RSAKey::getKeySize() const { return m_key ? EVP_PKEY_get_size(m_key.get()) : 0; }
int32_t RSAKey::getBits() const { return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0; }

core::IntBuffer<unsigned char> RSAKey::getPrivateKeyInfo() const { return openssl::privateKeyInfoOf(m_key.get()); }
core::IntBuffer<unsigned char> RSAKey::getSubjectPublicKeyInfo() const {
  return openssl::subjectPublicKeyInfoOf(m_key.get());
}

// This and the getters below return minimal big-endian bytes. Leading zero bytes are dropped, so a
// caller that needs a fixed width must pad.
core::IntBuffer<unsigned char> RSAKey::getModulus() const { return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_N); }
core::IntBuffer<unsigned char> RSAKey::getPublicExponent() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_E);
}
// The factors and CRT values are absent from a public key, which gives empty buffers. Prime 1 is
// the p passed to the constructor, even when completeRsaKey swapped its own copies.
core::IntBuffer<unsigned char> RSAKey::getPrime1() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
}
core::IntBuffer<unsigned char> RSAKey::getPrime2() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
}
core::IntBuffer<unsigned char> RSAKey::getExponent1() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
}
core::IntBuffer<unsigned char> RSAKey::getExponent2() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
}
core::IntBuffer<unsigned char> RSAKey::getCoefficient() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

// The pointer is not null even when the numbers were refused; getKeySize() returning 0 reveals
// that case.
std::unique_ptr<RSAPublicKey> createRsaPublicKey(const core::IntBuffer<unsigned char>& modulus,
                                                 const core::IntBuffer<unsigned char>& exponent) {
  return std::make_unique<RSAPublicKey>(modulus, exponent);
}

std::unique_ptr<RSAPrivateKey> createRsaPrivateKey(const core::IntBuffer<unsigned char>& p,
                                                   const core::IntBuffer<unsigned char>& q,
                                                   const core::IntBuffer<unsigned char>& dp,
                                                   const core::IntBuffer<unsigned char>& dq,
                                                   const core::IntBuffer<unsigned char>& qinv) {
  return std::make_unique<RSAPrivateKey>(p, q, dp, dq, qinv);
}

// Unlike createRsaPublicKey, this returns null for empty or undecodable input and for a key that
// is not RSA. A key that decodes is rebuilt from its n and e through the same constructor.
std::unique_ptr<RSAPublicKey> createRsaPublicKeyFromSpki(const std::vector<uint8_t>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EvpPkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey) return nullptr;
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa(EVP_PKEY_get1_RSA(pkey.get()), &RSA_free);
  if (!rsa) return nullptr;
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  // n and e are borrowed from rsa and must not be freed here; bytesOfBn copies them out while rsa
  // is still alive.
  RSA_get0_key(rsa.get(), &n, &e, nullptr);
  if (n == nullptr || e == nullptr) return nullptr;
  return std::make_unique<RSAPublicKey>(openssl::bytesOfBn(n), openssl::bytesOfBn(e));
}

}  // namespace scframework::crypto
