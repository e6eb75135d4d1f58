/*
 * Builds a card verifiable certificate as nested TLV elements. makeCvc encodes the elements once
 * without the signature, signs those bytes, wraps the result with its algorithm identifier, then
 * encodes the elements again with the signature in place. Both passes take their order from
 * orderOf, so the signed bytes match those in the certificate. Keys come in as PKCS #8 bytes and
 * are loaded anew by each helper, and bad keys, digests or tags throw std::invalid_argument.
 */
#include "tests/card/cvc.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "tests/card/ossl.h"

namespace vcard {

namespace {

using ossl::Owned;

Owned<EVP_PKEY> keyOf(const Bytes& pkcs8) {
    Owned<EVP_PKEY> key = ossl::loadKey(pkcs8);
    if (!key) throw std::invalid_argument("CVC: the key does not load");
    return key;
}

// The signature algorithm's object identifier for the key kind and digest.
std::string signatureAlgorithm(EVP_PKEY* key, const std::string& digest) {
    // Any key that is not RSA is given an ECDSA identifier, without a check of its kind.
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    if (digest == "SHA256") return rsa ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2";
    if (digest == "SHA384") return rsa ? "1.2.840.113549.1.1.12" : "1.2.840.10045.4.3.3";
    if (digest == "SHA512") return rsa ? "1.2.840.113549.1.1.13" : "1.2.840.10045.4.3.4";
    throw std::invalid_argument("CVC: digest " + digest);
}

// 06 length content.
Bytes oidElement(const ASN1_OBJECT* oid) {
    // The first call, with no output, only measures the encoding, tag and length included.
    const int n = oid != nullptr ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
    if (n <= 0) throw std::invalid_argument("CVC: no object identifier");
    Bytes out(static_cast<std::size_t>(n));
    // The encoder moves the pointer it is given past what it wrote, so it gets a copy of the start
    // address.
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid, &p);
    return out;
}

Bytes oidElement(const std::string& dotted) {
    // The 1 accepts dotted numbers only and no names. Text that does not parse gives null, which
    // the other overload turns into an exception.
    Owned<ASN1_OBJECT> oid(OBJ_txt2obj(dotted.c_str(), 1));
    return oidElement(oid.get());
}

std::vector<std::uint32_t> orderOf(const CvcSpec& spec) {
    // A given order replaces the default entirely, so a spec can leave out, repeat or rearrange
    // elements.
    if (!spec.order.empty()) return spec.order;
    return {0x5F29, 0x42, 0x5F20, 0x7F49, 0x5F4C, 0x5F37};
}

// The signature matters for 5F37 alone; cvcSignedData passes an empty one because it skips that
// tag.
Bytes elementOf(const CvcSpec& spec, std::uint32_t tag, const Bytes& signature) {
    switch (tag) {
        case 0x5F29: return tlv(tagBytes(tag), {spec.profile});
        case 0x42: return tlv(tagBytes(tag), spec.issuer);
        case 0x5F20: return tlv(tagBytes(tag), spec.subject);
        case 0x7F49:
            return tlv(tagBytes(tag), concat({tlv({0x06}, curveOidContent(spec.subjectKey)),
                                               tlv({0x86}, uncompressedPoint(spec.subjectKey))}));
        case 0x5F4C: return tlv(tagBytes(tag), {spec.role});
        case 0x5F37: return tlv(tagBytes(tag), signature);
        default: throw std::invalid_argument("CVC: no element for this tag");
    }
}

}  // namespace

// Writes the tag high byte first without leading zero bytes: 0x42 gives 42 and 0x7F49 gives 7F 49.
Bytes tagBytes(std::uint32_t tag) {
    if (tag > 0xFFFF) return {static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 8),
                              static_cast<std::uint8_t>(tag)};
    if (tag > 0xFF) return {static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
    return {static_cast<std::uint8_t>(tag)};
}

Bytes curveOidContent(const Bytes& pkcs8) {
    Owned<EVP_PKEY> key = keyOf(pkcs8);
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1)
        throw std::invalid_argument("CVC: not an EC key");
    // The group name may be a short name, a long name or a NIST name such as P-256, so the three
    // lookups are tried in turn.
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef) nid = OBJ_ln2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    const Bytes element = oidElement(OBJ_nid2obj(nid));
    // Drops the tag and the length byte, which tlv adds again later. This relies on a one-byte
    // length: for P-256 the element is 06 08 and eight content bytes, and those eight remain.
    return Bytes(element.begin() + 2, element.end());
}

Bytes uncompressedPoint(const Bytes& pkcs8) {
    Owned<EVP_PKEY> key = keyOf(pkcs8);
    std::size_t length = 0;
    // Asks for the size only. A failure leaves the length at 0, which the check below catches.
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes point(length);
    if (length == 0 ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1)
        throw std::invalid_argument("CVC: no public point");
    point.resize(length);
    return point;
}

Bytes digitalSignature(const std::string& algorithmOid, const Bytes& signature) {
    // Forms a sequence of the algorithm, itself a sequence holding the identifier, and a bit
    // string. The leading 00 of the bit string says that its last byte has no unused bits.
    return tlv({0x30}, concat({tlv({0x30}, oidElement(algorithmOid)), tlv({0x03}, concat({{0x00}, signature}))}));
}

Bytes signWith(const Bytes& pkcs8, const std::string& digest, const Bytes& data) {
    Owned<EVP_PKEY> key = keyOf(pkcs8);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    Bytes signature;
    // The first EVP_DigestSign has no output buffer and gives the largest size the signature can
    // have.
    bool ok = ctx != nullptr && EVP_DigestSignInit_ex(ctx, nullptr, digest.c_str(), nullptr, nullptr, key.get(), nullptr) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
        // An ECDSA signature in DER form can be shorter than that maximum, so the buffer is cut to
        // the length actually written.
        signature.resize(length);
    }
    // Released before the throw below, since this context is a plain pointer that no owner frees.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::invalid_argument("CVC: the signer key cannot sign");
    return signature;
}

Bytes cvcSignedData(const CvcSpec& spec) {
    Bytes signedData;
    // The signature cannot cover itself, so its element is left out wherever it stands in the
    // order.
    for (const std::uint32_t tag : orderOf(spec))
        if (tag != 0x5F37) signedData = concat({signedData, elementOf(spec, tag, {})});
    return signedData;
}

Bytes makeCvc(const CvcSpec& spec) {
    Owned<EVP_PKEY> signer = keyOf(spec.signerKey);
    // An algorithm given in the spec changes just the identifier written next to the signature;
    // the signing still uses the spec's digest and key.
    const Bytes signature = digitalSignature(spec.algorithm.empty() ? signatureAlgorithm(signer.get(), spec.digest)
                                                                    : spec.algorithm,
                                             signWith(spec.signerKey, spec.digest, cvcSignedData(spec)));
    Bytes content;
    for (const std::uint32_t tag : orderOf(spec)) content = concat({content, elementOf(spec, tag, signature)});
    // Without the outer header the bare elements are returned, with no 7F 21 tag and length around
    // them.
    return spec.outerHeader ? tlv({0x7F, 0x21}, content) : content;
}

}  // namespace vcard
