/*
 * Carries out private key operations with OpenSSL for keys held as PKCS#8 bytes: raw RSA, ECDSA,
 * ECDH, key generation and import, and one-block encryption for a symmetric key. Generation and
 * import end in pkcs8Of, and the operations load those bytes again on each call, so no key object
 * outlives a call. A one-byte algorithm identifier selects the RSA size, curve or cipher through
 * small lookup functions, whose "unknown" value makes the callers refuse it. Failures come back as
 * an empty optional or empty bytes, except in randomBytes, which throws.
 */
#include "tests/card/pivkeys.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include "tests/card/ossl.h"

namespace vcard {

namespace {

using ossl::Owned;
using ossl::loadKey;

// The first i2d call measures, the second writes. The second also moves the pointer it is given
// past the written bytes, which is why it gets the copy p and not the buffer itself.
Bytes pkcs8Of(EVP_PKEY* key) {
    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    if (!info) return {};
    int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    return out;
}

// Reads the bytes as an unsigned big-endian number. Empty input becomes zero, so an absent
// component reaches the import checks as 0.
Owned<BIGNUM> bn(const Bytes& b) { return Owned<BIGNUM>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// With size 0 the number takes its shortest form: 65537 becomes 01 00 01. Otherwise it is padded
// with zeros on the left to size bytes, and size must be at least the length of the number.
Bytes bytesOf(const BIGNUM* n, int size = 0) {
    Bytes out(static_cast<std::size_t>(size ? size : BN_num_bytes(n)));
    BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
    return out;
}

// The null result doubles as the test for "not an EC algorithm" in isEcAlgorithm and
// generateKeyPair. The identifiers must stay the same as in curveNid, which key matching and
// import use.
const char* curveName(std::uint8_t algorithm) {
    switch (algorithm) {
    case 0x0E: return "P-224";
    case 0x11: return "P-256";
    case 0x14: return "P-384";
    case 0x15: return "P-521";
    default: return nullptr;
    }
}

int curveNid(std::uint8_t algorithm) {
    switch (algorithm) {
    case 0x0E: return NID_secp224r1;
    case 0x11: return NID_X9_62_prime256v1;
    case 0x14: return NID_secp384r1;
    case 0x15: return NID_secp521r1;
    default: return NID_undef;
    }
}

// The 0 for other algorithms needs no check of its own in the callers that compare sizes, because
// no usable RSA key has 0 bits.
int rsaBits(std::uint8_t algorithm) {
    switch (algorithm) {
    case 0x06: return 1024;
    case 0x07: return 2048;
    case 0x05: return 3072;
    default: return 0;
    }
}

std::string groupOf(EVP_PKEY* key) {
    char name[64] = {};
    std::size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return {};
    return name;
}

// A group can be named in the object style (prime256v1) or the NIST style (P-256), so both lookups
// are tried. Both give NID_undef for a name they don't know, so without the first test an unknown
// group would match an unknown algorithm.
bool sameCurve(const std::string& group, std::uint8_t algorithm) {
    const int nid = curveNid(algorithm);
    return nid != NID_undef && (OBJ_txt2nid(group.c_str()) == nid || EC_curve_nist2nid(group.c_str()) == nid);
}

Bytes encodedPoint(EVP_PKEY* key) {
    std::size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len)) return {};
    Bytes out(len);
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len)) return {};
    out.resize(len);
    return out;
}

// The selection tells OpenSSL which parts the parameters hold: the public key for an ECDH peer,
// the pair for an import. The builder only refers to pushed strings and numbers until
// OSSL_PARAM_BLD_to_param copies them here, so callers must keep them alive up to this call.
Owned<EVP_PKEY> fromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
        return nullptr;
    return Owned<EVP_PKEY>(key);
}

}  // namespace

bool isRsaAlgorithm(std::uint8_t algorithm) { return rsaBits(algorithm) != 0; }
bool isEcAlgorithm(std::uint8_t algorithm) { return curveName(algorithm) != nullptr; }

// Block length of the cipher that adminEncrypt picks for the same identifier: 8 for triple DES, 16
// for AES. 0 marks an identifier that is no such cipher.
std::size_t adminBlockSize(std::uint8_t algorithm) {
    switch (algorithm) {
    case 0x03: return 8;
    case 0x08:
    case 0x0A:
    case 0x0C: return 16;
    default: return 0;
    }
}

// Computes block^d mod n without touching any padding, so formatting before and unpadding after
// are up to the caller. The block must be exactly as long as the modulus, 256 bytes for a 2048-bit
// key, and OpenSSL refuses a value that is not below the modulus.
std::optional<Bytes> rsaRaw(const Bytes& pkcs8, const Bytes& block) {
    Owned<EVP_PKEY> key = loadKey(pkcs8);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
    if (block.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t len = block.size();
    Bytes out(len);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size()) <= 0)
        return std::nullopt;
    // Keep the modulus length: a result with leading zero bytes stays a whole block.
    Bytes whole(block.size() - len, 0x00);
    whole.insert(whole.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
    return whole;
}

// Signs the hash as given, with no digest applied here. The result is either the DER sequence of r
// and s or, when der is false, the two numbers side by side at fixed length.
std::optional<Bytes> ecdsaSign(const Bytes& pkcs8, const Bytes& hash, bool der) {
    Owned<EVP_PKEY> key = loadKey(pkcs8);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || hash.empty()) return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t len = 0;
    // The null buffer asks for the greatest possible length. The real DER signature can be
    // shorter, as r and s vary in length, so it is cut after signing.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()) <= 0)
        return std::nullopt;
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()) <= 0) return std::nullopt;
    sig.resize(len);
    if (der) return sig;
    const unsigned char* p = sig.data();
    Owned<ECDSA_SIG> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!s) return std::nullopt;
    // Rounds up to whole bytes: P-521 gives (521 + 7) / 8 = 66, so the plain signature has 132
    // bytes. The padding lets a reader split it in the middle even when r or s is small.
    const int field = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
    return concat({bytesOf(ECDSA_SIG_get0_r(s.get()), field), bytesOf(ECDSA_SIG_get0_s(s.get()), field)});
}

// Returns the bare x-coordinate of the shared point, with no key derivation applied.
std::optional<Bytes> ecdhX(const Bytes& pkcs8, const Bytes& peerPoint) {
    Owned<EVP_PKEY> key = loadKey(pkcs8);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::nullopt;
    const std::string group = groupOf(key.get());
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    // The peer's point bytes don't say which curve they belong to, so the peer key is built on the
    // group of the private key. Bytes that don't decode to a point of that curve make fromData
    // fail.
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peerPoint.data(), peerPoint.size());
    Owned<EVP_PKEY> peer = fromData("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!peer) return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) return std::nullopt;
    out.resize(len);
    return out;
}

// Wraps the public half in a 7F49 object: modulus in 81 and exponent in 82 for RSA, the encoded
// point in 86 otherwise. Both RSA numbers go out in their shortest form, without a leading zero
// byte.
Bytes publicKeyTemplate(const Bytes& pkcs8) {
    Owned<EVP_PKEY> key = loadKey(pkcs8);
    if (!key) return {};
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        // Both pointers must start as null so that OpenSSL allocates the numbers.
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
        // Taking ownership before the null test frees the one number that was read when the other
        // was not.
        Owned<BIGNUM> on(n), oe(e);
        if (!n || !e) return {};
        return tlv({0x7F, 0x49}, concat({tlv({0x81}, bytesOf(n)), tlv({0x82}, bytesOf(e))}));
    }
    Bytes point = encodedPoint(key.get());
    if (point.empty()) return {};
    return tlv({0x7F, 0x49}, tlv({0x86}, point));
}

// RSA keys are compared by modulus size, EC keys by curve. An identifier of the other family never
// matches, since rsaBits gives 0 for it and sameCurve refuses it.
bool keyMatchesAlgorithm(const Bytes& pkcs8, std::uint8_t algorithm) {
    Owned<EVP_PKEY> key = loadKey(pkcs8);
    if (!key) return false;
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) return EVP_PKEY_get_bits(key.get()) == rsaBits(algorithm);
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) return sameCurve(groupOf(key.get()), algorithm);
    return false;
}

std::optional<Bytes> generateKeyPair(std::uint8_t algorithm) {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_Q_keygen takes variable arguments and reads the RSA size as a size_t, so the cast
    // is needed: an int passed there would be read with the wrong type.
    if (int bits = rsaBits(algorithm))
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
    else if (const char* curve = curveName(algorithm))
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    else
        return std::nullopt;
    Owned<EVP_PKEY> owned(key);
    if (!key) return std::nullopt;
    return pkcs8Of(key);
}

// Builds a full key from components that come without the private exponent. They are first checked
// against each other, then d is computed from e and the primes.
std::optional<Bytes> rsaKeyFromComponents(std::uint8_t algorithm, const RsaComponents& c) {
    Owned<BN_CTX> ctx(BN_CTX_new());
    Owned<BIGNUM> e = bn(c.e), n = bn(c.n), p = bn(c.p), q = bn(c.q), dp = bn(c.dp), dq = bn(c.dq), qinv = bn(c.qinv);
    Owned<BIGNUM> t(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
    if (!ctx || !e || !n || !p || !q || !dp || !dq || !qinv || BN_is_zero(p.get()) || BN_is_zero(q.get())) return std::nullopt;
    BN_mul(t.get(), p.get(), q.get(), ctx.get());
    // The modulus must be the product of the primes and have exactly the size that the algorithm
    // names.
    if (BN_cmp(t.get(), n.get()) != 0 || BN_num_bits(n.get()) != rsaBits(algorithm)) return std::nullopt;
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    auto inverseOf = [&](const BIGNUM* x, const BIGNUM* y, const BIGNUM* m) {  // x * y = 1 mod m
        BN_mod_mul(t.get(), x, y, m, ctx.get());
        return BN_is_one(t.get());
    };
    // Checks e·dp = 1 mod p-1, e·dq = 1 mod q-1 and qinv·q = 1 mod p. In small numbers, with p =
    // 11, q = 3, e = 3: dp = 7 (21 mod 10), dq = 1 (3 mod 2) and qinv = 4 (12 mod 11) pass.
    if (!inverseOf(e.get(), dp.get(), p1.get()) || !inverseOf(e.get(), dq.get(), q1.get()) ||
        !inverseOf(qinv.get(), q.get(), p.get()))
        return std::nullopt;
    // The private exponent is the inverse of e modulo (p-1)(q-1). With the numbers above that is
    // modulo 20, so d = 7, as 3·7 = 21.
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    Owned<BIGNUM> d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
    if (!d) return std::nullopt;
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    Owned<EVP_PKEY> key = fromData("RSA", bld.get(), EVP_PKEY_KEYPAIR);
    if (!key) return std::nullopt;
    return pkcs8Of(key.get());
}

// The public point is always computed from the scalar. A point passed in serves only as a
// cross-check, and an empty one skips it.
std::optional<Bytes> ecKeyFromComponents(std::uint8_t algorithm, const Bytes& scalar, const Bytes& point) {
    const int nid = curveNid(algorithm);
    if (nid == NID_undef || scalar.empty()) return std::nullopt;
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
    Owned<BN_CTX> ctx(BN_CTX_new());
    Owned<BIGNUM> k = bn(scalar);
    // A private scalar must lie between 1 and the group order minus 1.
    if (!group || !ctx || !k || BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return std::nullopt;
    Owned<EC_POINT> pub(EC_POINT_new(group.get()));
    // The scalar in third place multiplies the curve's own generator, so this is k·G.
    if (!EC_POINT_mul(group.get(), pub.get(), k.get(), nullptr, nullptr, ctx.get())) return std::nullopt;
    // The call without a buffer returns the length, 65 for P-256: the byte 04 and two coordinates
    // of 32.
    Bytes encoded(EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get()));
    EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), ctx.get());
    // The comparison is byte for byte with the uncompressed form, so a compressed encoding of the
    // right point is refused too.
    if (!point.empty() && point != encoded) return std::nullopt;
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get());
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
    Owned<EVP_PKEY> key = fromData("EC", bld.get(), EVP_PKEY_KEYPAIR);
    if (!key) return std::nullopt;
    return pkcs8Of(key.get());
}

// Encrypts a single block in ECB mode, with no IV and no chaining.
std::optional<Bytes> adminEncrypt(std::uint8_t algorithm, const Bytes& key, const Bytes& block) {
    const EVP_CIPHER* cipher = nullptr;
    switch (algorithm) {
    case 0x03: cipher = EVP_des_ede3_ecb(); break;
    case 0x08: cipher = EVP_aes_128_ecb(); break;
    case 0x0A: cipher = EVP_aes_192_ecb(); break;
    case 0x0C: cipher = EVP_aes_256_ecb(); break;
    default: return std::nullopt;
    }
    // The key length must fit exactly: 24 bytes for triple DES, 16, 24 or 32 for the AES variants.
    // Checking here matters because OpenSSL takes only a pointer to the key and would read past a
    // short one.
    if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) ||
        block.size() != adminBlockSize(algorithm))
        return std::nullopt;
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    Bytes out(block.size() + 16);
    int n = 0;
    // With padding off and exactly one whole block as input, the update call delivers all the
    // output and no final call is needed.
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), static_cast<int>(block.size())))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Throws when the generator fails, so a caller never gets a buffer that was left at zeros. A
// length of 0 returns empty bytes without asking the generator.
Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
    return out;
}

}  // namespace vcard
