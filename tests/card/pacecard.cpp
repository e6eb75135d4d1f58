#include "tests/card/pacecard.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

#include "tests/card/cardcrypto.h"
#include "tests/card/ossl.h"

namespace vcard {

namespace {

const Bytes kPacePrefix = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04};
// The 1024-bit group with a 160-bit subgroup and the 2048-bit groups with 224- and 256-bit
// subgroups (RFC 5114), P-256 and brainpoolP256r1.
constexpr int kDh1024 = 0, kDh2048_224 = 1, kDh2048_256 = 2, kP256 = 12, kBrainpool256 = 13;

using Bn = ossl::Owned<BIGNUM>;

Bn toBn(const Bytes& bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

Bytes fromBn(const BIGNUM* value, std::size_t length) {
    Bytes out(length);
    if (BN_bn2binpad(value, out.data(), static_cast<int>(length)) < 0) return {};
    return out;
}

// A random value in [1, limit - 1].
Bn randomBelow(const BIGNUM* limit) {
    Bn value(BN_new());
    do {
        if (!value || BN_priv_rand_range(value.get(), limit) != 1) return nullptr;
    } while (BN_is_zero(value.get()));
    return value;
}

// AES-CBC with a zero IV over whole blocks, or one ECB operation.
Bytes aes(const Bytes& key, bool cbc, bool encrypt, const Bytes& input) {
    static const Bytes zero(16, 0);
    return vcard::aes(key, cbc ? &zero : nullptr, encrypt, input);
}

Bytes digest(const EVP_MD* md, const Bytes& input) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int produced = 0;
    if (EVP_Digest(input.data(), input.size(), out.data(), &produced, md, nullptr) != 1) return {};
    out.resize(produced);
    return out;
}

// K = H(secret ‖ counter) cut to the key length: SHA-1 for AES-128, SHA-256 above.
Bytes deriveKey(const Bytes& secret, std::uint8_t counter, std::size_t keyLength) {
    Wiped input{secret};
    input.bytes.insert(input.bytes.end(), {0x00, 0x00, 0x00, counter});
    Bytes key = digest(keyLength == 16 ? EVP_sha1() : EVP_sha256(), input.bytes);
    if (key.size() < keyLength) return {};
    key.resize(keyLength);
    return key;
}

// Elements of the card's reply and of the terminal's template: the one object of a tag.
std::optional<Bytes> onlyObject(const Bytes& objects, std::uint8_t tag) {
    const std::optional<Tlv> element = readTlv(objects, 0);
    if (!element || element->totalSize != objects.size() || element->tag != Bytes{tag}) return std::nullopt;
    return Bytes(objects.begin() + static_cast<std::ptrdiff_t>(element->valueOffset),
                 objects.begin() + static_cast<std::ptrdiff_t>(element->valueOffset + element->valueSize));
}

}  // namespace

Bytes paceOid(std::uint8_t mapping, std::uint8_t cipher) { return concat({kPacePrefix, {mapping, cipher}}); }

bool paceSupported(const Bytes& oid, int parameterId) {
    if (oid.size() != kPacePrefix.size() + 2 || !startsWith(oid, kPacePrefix)) return false;
    const std::uint8_t mapping = oid[oid.size() - 2], cipher = oid.back();
    if (cipher < kPaceAes128 || cipher > kPaceAes256) return false;
    if (mapping == kPaceGmDh) return parameterId >= kDh1024 && parameterId <= kDh2048_256;
    if (mapping == kPaceImEcdh && cipher != kPaceAes128) return false;
    if (mapping == kPaceGmEcdh || mapping == kPaceImEcdh) return parameterId == kP256 || parameterId == kBrainpool256;
    return false;
}

// The static group, and the generator in use (the static one until the mapping replaces it).
struct PaceEngine::Group {
    ossl::Owned<BN_CTX> ctx{BN_CTX_new()};
    // ECDH
    ossl::Owned<EC_GROUP> curve;
    ossl::Owned<EC_POINT> generator;
    // DH
    Bn p, q, g;

    bool ec() const { return curve != nullptr; }
    const BIGNUM* order() const { return ec() ? EC_GROUP_get0_order(curve.get()) : q.get(); }
    std::size_t fieldLength() const {
        return static_cast<std::size_t>(ec() ? (EC_GROUP_get_degree(curve.get()) + 7) / 8 : BN_num_bytes(p.get()));
    }

    // The public key of a private one on the current generator (an uncompressed point, or the DH
    // value as long as p).
    Bytes publicKey(const BIGNUM* secret) const {
        if (ec()) {
            ossl::Owned<EC_POINT> point(EC_POINT_new(curve.get()));
            if (!point || EC_POINT_mul(curve.get(), point.get(), nullptr, generator.get(), secret, ctx.get()) != 1)
                return {};
            return encode(point.get());
        }
        Bn y(BN_new());
        if (!y || BN_mod_exp(y.get(), g.get(), secret, p.get(), ctx.get()) != 1) return {};
        return fromBn(y.get(), fieldLength());
    }

    Bytes encode(const EC_POINT* point) const {
        Bytes out(1 + 2 * fieldLength());
        if (EC_POINT_point2oct(curve.get(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
            out.size())
            return {};
        return out;
    }

    // The terminal's point, or null when it is no uncompressed point of the curve's subgroup.
    ossl::Owned<EC_POINT> point(const Bytes& bytes) const {
        if (bytes.size() != 1 + 2 * fieldLength() || bytes[0] != 0x04) return nullptr;
        ossl::Owned<EC_POINT> point(EC_POINT_new(curve.get()));
        if (!point || EC_POINT_oct2point(curve.get(), point.get(), bytes.data(), bytes.size(), ctx.get()) != 1 ||
            EC_POINT_is_at_infinity(curve.get(), point.get()) || EC_POINT_is_on_curve(curve.get(), point.get(), ctx.get()) != 1)
            return nullptr;
        return point;
    }

    // The terminal's DH value, or null unless 1 < y < p - 1 and y^q = 1.
    Bn value(const Bytes& bytes) const {
        if (bytes.size() > fieldLength()) return nullptr;
        Bn y = toBn(bytes);
        Bn top(BN_dup(p.get()));
        Bn check(BN_new());
        if (!y || !top || !check || BN_sub_word(top.get(), 1) != 1) return nullptr;
        if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), top.get()) >= 0) return nullptr;
        if (BN_mod_exp(check.get(), y.get(), q.get(), p.get(), ctx.get()) != 1 || !BN_is_one(check.get())) return nullptr;
        return y;
    }

    // The shared secret of a private key and the terminal's public one: the x-coordinate, or the
    // DH value as long as p. Empty when the terminal's key is refused.
    Bytes agree(const BIGNUM* secret, const Bytes& peer, ossl::Owned<EC_POINT>* sharedPoint = nullptr) const {
        if (ec()) {
            ossl::Owned<EC_POINT> other = point(peer);
            ossl::Owned<EC_POINT> shared(EC_POINT_new(curve.get()));
            Bn x(BN_new());
            if (!other || !shared || !x ||
                EC_POINT_mul(curve.get(), shared.get(), nullptr, other.get(), secret, ctx.get()) != 1 ||
                EC_POINT_is_at_infinity(curve.get(), shared.get()) ||
                EC_POINT_get_affine_coordinates(curve.get(), shared.get(), x.get(), nullptr, ctx.get()) != 1)
                return {};
            Bytes out = fromBn(x.get(), fieldLength());
            if (sharedPoint) *sharedPoint = std::move(shared);
            return out;
        }
        Bn other = value(peer);
        Bn shared(BN_new());
        if (!other || !shared || BN_mod_exp(shared.get(), other.get(), secret, p.get(), ctx.get()) != 1) return {};
        return fromBn(shared.get(), fieldLength());
    }
};

namespace {

std::unique_ptr<PaceEngine::Group> makeGroup(int parameterId) {
    auto group = std::make_unique<PaceEngine::Group>();
    if (parameterId >= kDh1024 && parameterId <= kDh2048_256) {
        ossl::Owned<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        std::string name = parameterId == kDh1024 ? "dh_1024_160" : parameterId == kDh2048_224 ? "dh_2048_224" : "dh_2048_256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name.data(), 0),
                               OSSL_PARAM_construct_end()};
        EVP_PKEY* raw = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_params(pctx.get(), params) != 1 ||
            EVP_PKEY_paramgen(pctx.get(), &raw) != 1)
            return nullptr;
        ossl::Owned<EVP_PKEY> key(raw);
        BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p);
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_Q, &q);
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_G, &g);
        group->p.reset(p);
        group->q.reset(q);
        group->g.reset(g);
        if (!p || !q || !g) return nullptr;
        return group;
    }
    group->curve.reset(EC_GROUP_new_by_curve_name(parameterId == kP256 ? NID_X9_62_prime256v1 : NID_brainpoolP256r1));
    if (!group->curve) return nullptr;
    group->generator.reset(EC_POINT_dup(EC_GROUP_get0_generator(group->curve.get()), group->curve.get()));
    return group->generator ? std::move(group) : nullptr;
}

// R_p(s, t) of the integrated mapping with AES-128 (l = k = 128): k_0 = E(t, s), then
// k_{i+1} = E(k_i, c_0) and x_{i+1} = E(k_i, c_1), and x_1 ‖ ... ‖ x_n mod p.
Bn pseudoRandom(const Bytes& s, const Bytes& t, const BIGNUM* p, BN_CTX* ctx) {
    static const Bytes c0 = fromHex("a668892a7c41e3ca739f40b057d85904");
    static const Bytes c1 = fromHex("a4e136ac725f738b01c1f60217c188ad");
    if (s.size() != 16 || t.size() != 16) return nullptr;
    const int n = (BN_num_bits(p) + 64 + 127) / 128;
    Wiped key{aes(t, false, true, s)};
    Wiped x;
    for (int i = 0; i < n; ++i) {
        Wiped next{aes(key.bytes, false, true, c0)};
        const Bytes block = aes(key.bytes, false, true, c1);
        if (next.bytes.size() != 16 || block.size() != 16) return nullptr;
        x.bytes.insert(x.bytes.end(), block.begin(), block.end());
        std::swap(key.bytes, next.bytes);
    }
    Bn value = toBn(x.bytes);
    if (!value || BN_mod(value.get(), value.get(), p, ctx) != 1) return nullptr;
    return value;
}

// f_G(t) for a curve with p = 3 mod 4 (the simplified SWU encoding):
// alpha = -t^2, X2 = -b (1 + alpha + alpha^2) / (a (alpha + alpha^2)), X3 = alpha X2,
// h2 = X2^3 + a X2 + b, U = t^3 h2, A = h2^(p - 1 - (p + 1) / 4);
// (X2, A h2) when A^2 h2 = 1, else (X3, A U).
ossl::Owned<EC_POINT> encodePoint(const EC_GROUP* curve, const BIGNUM* t, BN_CTX* ctx) {
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    if (!p || !a || !b || EC_GROUP_get_curve(curve, p.get(), a.get(), b.get(), ctx) != 1) return nullptr;
    if (BN_mod_word(p.get(), 4) != 3) return nullptr;
    auto fresh = [] { return Bn(BN_new()); };
    Bn alpha = fresh(), alpha2 = fresh(), num = fresh(), den = fresh(), x2 = fresh(), x3 = fresh(), h2 = fresh(),
       u = fresh(), e = fresh(), A = fresh(), tmp = fresh(), y = fresh();
    for (const Bn* v : {&alpha, &alpha2, &num, &den, &x2, &x3, &h2, &u, &e, &A, &tmp, &y})
        if (!*v) return nullptr;
    BIGNUM* P = p.get();
    bool ok = BN_mod_sqr(alpha.get(), t, P, ctx) && BN_mod_sub(alpha.get(), BN_value_one(), alpha.get(), P, ctx) &&
              BN_mod_sub(alpha.get(), alpha.get(), BN_value_one(), P, ctx);  // -t^2
    ok = ok && BN_mod_sqr(alpha2.get(), alpha.get(), P, ctx) &&
         BN_mod_add(den.get(), alpha.get(), alpha2.get(), P, ctx) &&          // alpha + alpha^2
         BN_mod_add(num.get(), den.get(), BN_value_one(), P, ctx) &&          // 1 + alpha + alpha^2
         BN_mod_mul(num.get(), num.get(), b.get(), P, ctx) && BN_mod_sub(num.get(), P, num.get(), P, ctx) &&
         BN_mod_mul(den.get(), den.get(), a.get(), P, ctx) && BN_mod_inverse(den.get(), den.get(), P, ctx) != nullptr &&
         BN_mod_mul(x2.get(), num.get(), den.get(), P, ctx) && BN_mod_mul(x3.get(), alpha.get(), x2.get(), P, ctx);
    // h2 = X2^3 + a X2 + b
    ok = ok && BN_mod_sqr(h2.get(), x2.get(), P, ctx) && BN_mod_add(h2.get(), h2.get(), a.get(), P, ctx) &&
         BN_mod_mul(h2.get(), h2.get(), x2.get(), P, ctx) && BN_mod_add(h2.get(), h2.get(), b.get(), P, ctx);
    // U = t^3 h2
    ok = ok && BN_mod_sqr(u.get(), t, P, ctx) && BN_mod_mul(u.get(), u.get(), t, P, ctx) &&
         BN_mod_mul(u.get(), u.get(), h2.get(), P, ctx);
    // e = p - 1 - (p + 1) / 4
    ok = ok && BN_copy(tmp.get(), P) && BN_add_word(tmp.get(), 1) && BN_rshift(tmp.get(), tmp.get(), 2) &&
         BN_copy(e.get(), P) && BN_sub_word(e.get(), 1) && BN_sub(e.get(), e.get(), tmp.get()) &&
         BN_mod_exp(A.get(), h2.get(), e.get(), P, ctx);
    ok = ok && BN_mod_sqr(tmp.get(), A.get(), P, ctx) && BN_mod_mul(tmp.get(), tmp.get(), h2.get(), P, ctx);
    if (!ok) return nullptr;
    const BIGNUM* x = nullptr;
    if (BN_is_one(tmp.get())) {
        x = x2.get();
        ok = BN_mod_mul(y.get(), A.get(), h2.get(), P, ctx);
    } else {
        x = x3.get();
        ok = BN_mod_mul(y.get(), A.get(), u.get(), P, ctx);
    }
    ossl::Owned<EC_POINT> point(EC_POINT_new(curve));
    if (!ok || !point || EC_POINT_set_affine_coordinates(curve, point.get(), x, y.get(), ctx) != 1 ||
        EC_POINT_is_on_curve(curve, point.get(), ctx) != 1)
        return nullptr;
    return point;
}

}  // namespace

std::unique_ptr<PaceEngine> PaceEngine::start(const Bytes& oid, int parameterId, const Bytes& password, bool hashed,
                                              PaceKeyFault fault) {
    if (!paceSupported(oid, parameterId)) return nullptr;
    std::unique_ptr<PaceEngine> engine(new PaceEngine());
    engine->m_oid = oid;
    engine->m_mapping = oid[oid.size() - 2];
    engine->m_keyLength = oid.back() == kPaceAes128 ? 16 : oid.back() == kPaceAes192 ? 24 : 32;
    engine->m_fault = fault;
    engine->m_group = makeGroup(parameterId);
    engine->m_password = hashed ? digest(EVP_sha1(), password) : password;
    if (!engine->m_group) return nullptr;
    return engine;
}

PaceEngine::~PaceEngine() {
    for (Bytes* secret : {&m_password, &m_nonce, &m_mappingKey, &m_key, &m_kEnc, &m_kMac}) wipe(*secret);
}

PaceEngine::Result PaceEngine::step(const Bytes& objects, Bytes& answer) {
    answer.clear();
    switch (m_step) {
    case 0:
        if (!objects.empty()) return Result::WrongData;
        return nonceStep(answer);
    case 1:
        if (auto data = onlyObject(objects, 0x81)) return mappingStep(*data, answer);
        return Result::WrongData;
    case 2:
        if (auto key = onlyObject(objects, 0x83)) return keyStep(*key, answer);
        return Result::WrongData;
    case 3:
        if (auto token = onlyObject(objects, 0x85)) return tokenStep(*token, answer);
        return Result::WrongData;
    default:
        return Result::WrongData;
    }
}

// Step 1: s at random, z = E(K_pi, s) in 80.
PaceEngine::Result PaceEngine::nonceStep(Bytes& answer) {
    const std::size_t length = m_mapping == kPaceImEcdh || m_keyLength == 16 ? 16 : 32;
    m_nonce.assign(length, 0);
    if (RAND_priv_bytes(m_nonce.data(), static_cast<int>(length)) != 1) return Result::WrongData;
    Wiped passwordKey{deriveKey(m_password, 3, m_keyLength)};
    const Bytes z = aes(passwordKey.bytes, true, true, m_nonce);
    if (z.empty()) return Result::WrongData;
    answer = tlv({0x80}, z);
    m_step = 1;
    return Result::Answer;
}

// Step 2. Generic: the card's mapping key in 82, the shared value of the two mapping keys, and
// the new generator g^s h (DH) or s G + H (ECDH). Integrated: the terminal's nonce t in 81, the
// generator f_G(R_p(s, t)), an empty answer.
PaceEngine::Result PaceEngine::mappingStep(const Bytes& terminalData, Bytes& answer) {
    Group& group = *m_group;
    BN_CTX* ctx = group.ctx.get();
    Bn s = toBn(m_nonce);
    if (!s) return Result::WrongData;
    if (m_mapping == kPaceImEcdh) {
        Bn field(BN_new());
        if (!field || EC_GROUP_get_curve(group.curve.get(), field.get(), nullptr, nullptr, ctx) != 1)
            return Result::WrongData;
        Bn t = pseudoRandom(m_nonce, terminalData, field.get(), ctx);
        ossl::Owned<EC_POINT> generator = t ? encodePoint(group.curve.get(), t.get(), ctx) : nullptr;
        if (!generator) return Result::WrongData;
        group.generator = std::move(generator);
        m_step = 2;
        return Result::Answer;
    }
    Bn mappingKey = randomBelow(group.order());
    if (!mappingKey) return Result::WrongData;
    const Bytes own = group.publicKey(mappingKey.get());
    if (own.empty()) return Result::WrongData;
    if (group.ec()) {
        ossl::Owned<EC_POINT> h;
        if (group.agree(mappingKey.get(), terminalData, &h).empty()) return Result::WrongData;
        ossl::Owned<EC_POINT> mapped(EC_POINT_new(group.curve.get()));
        // s G + H
        if (!mapped || EC_POINT_mul(group.curve.get(), mapped.get(), s.get(), h.get(), BN_value_one(), ctx) != 1 ||
            EC_POINT_is_at_infinity(group.curve.get(), mapped.get()))
            return Result::WrongData;
        group.generator = std::move(mapped);
    } else {
        Wiped shared{group.agree(mappingKey.get(), terminalData)};
        Bn h = toBn(shared.bytes);
        Bn mapped(BN_new());
        if (shared.bytes.empty() || !h || !mapped || BN_mod_exp(mapped.get(), group.g.get(), s.get(), group.p.get(), ctx) != 1 ||
            BN_mod_mul(mapped.get(), mapped.get(), h.get(), group.p.get(), ctx) != 1 || BN_is_one(mapped.get()))
            return Result::WrongData;
        group.g = std::move(mapped);
    }
    answer = tlv({0x82}, own);
    m_step = 2;
    return Result::Answer;
}

// Step 3: the card's ephemeral key in 84 on the mapped generator, the shared secret, K_enc and
// K_mac. The terminal's key must be a key of the group and not the card's own.
PaceEngine::Result PaceEngine::keyStep(const Bytes& terminalKey, Bytes& answer) {
    Group& group = *m_group;
    Bn key;
    Bytes own;
    do {
        key = randomBelow(group.order());
        if (!key) return Result::WrongData;
        own = group.publicKey(key.get());
        if (own.empty()) return Result::WrongData;
    } while (own == terminalKey);
    Wiped shared{group.agree(key.get(), terminalKey)};
    if (shared.bytes.empty()) return Result::WrongData;
    m_kEnc = deriveKey(shared.bytes, 1, m_keyLength);
    m_kMac = deriveKey(shared.bytes, 2, m_keyLength);
    m_terminalPublic = terminalKey;
    m_ownPublic = own;
    switch (m_fault) {
    case PaceKeyFault::None: break;
    case PaceKeyFault::Invalid: own.back() ^= 0x01; break;  // no point of the curve, or no value of the subgroup
    case PaceKeyFault::Long: own.insert(own.begin(), 256, 0x00); break;
    case PaceKeyFault::Echo: own = terminalKey; break;
    }
    answer = tlv({0x84}, own);
    m_step = 3;
    return Result::Answer;
}

// The token over a public key: the first 8 bytes of the CMAC over 7F49 { 06 oid, 86 point } (ECDH)
// or 7F49 { 06 oid, 84 value } (DH), the key as exchanged.
Bytes PaceEngine::token(const Bytes& publicKey) const {
    const Bytes object = tlv({0x7F, 0x49}, concat({tlv({0x06}, m_oid), tlv({m_group->ec() ? std::uint8_t{0x86} : std::uint8_t{0x84}}, publicKey)}));
    Bytes mac = aesCmac(m_kMac, object);
    if (mac.size() < 8) return {};
    mac.resize(8);
    return mac;
}

// Step 4: the terminal's token over the card's key; the card's token over the terminal's key.
PaceEngine::Result PaceEngine::tokenStep(const Bytes& terminalToken, Bytes& answer) {
    const Bytes expected = token(m_ownPublic);
    m_step = 4;
    if (expected.empty() || terminalToken.size() != expected.size() ||
        CRYPTO_memcmp(expected.data(), terminalToken.data(), expected.size()) != 0) {
        wipe(m_kEnc);
        wipe(m_kMac);
        return Result::WrongToken;
    }
    answer = tlv({0x86}, token(m_terminalPublic));
    m_done = true;
    return Result::Answer;
}

}  // namespace vcard
