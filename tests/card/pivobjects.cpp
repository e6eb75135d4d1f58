/*
 * Builds the byte strings a virtual PIV card serves: X.509 certificates, their containers, status
 * and policy objects, and the listings of containers and keys. Key pairs enter as PKCS #8 DER from
 * embedded PEM fixtures, OpenSSL turns them into certificates, and certificateObject wraps the DER
 * plain or compressed. The smaller builders nest tlv and concat calls from the inside out, so
 * lengths follow from the content. updateMakerObjects derives its two listings from the
 * application's current state, so it has to run again after containers, objects or key slots
 * change.
 */
#include "tests/card/pivobjects.h"

#include <map>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/card/ossl.h"
#include "tests/card/presets.h"

namespace vcard {

namespace detail {
const std::map<std::string, std::string>& fixturePems();  // generated from tests/card/fixtures
}

namespace {

using ossl::Owned;
using ossl::loadKey;

// The first i2d call only measures; the second writes and moves its pointer past the end, which is
// why it gets the copy p and not the vector's own pointer. Empty when encoding fails.
Bytes derOf(X509* x) {
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

// Borrows the key and leaves its release to the caller. A null key gives an empty result, so
// callers can pass on a failed load unchecked.
Bytes spkiOf(EVP_PKEY* key) {
    if (!key) return {};
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// The first -1 lets OpenSSL measure the zero-terminated string; the -1, 0 pair appends the entry
// as a new name component.
Owned<X509_NAME> commonName(const std::string& cn) {
    Owned<X509_NAME> name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    return name;
}

// The certificate stands as both issuer and subject in the context, because the value "hash" is
// computed from the subject's public key. That key must therefore be set on x before this is
// called.
void addExtension(X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || !X509_add_ext(x, ext.get(), -1)) throw std::runtime_error("certificate extension " + value);
}

// Everything but the keys' signature behaviour is fixed by the arguments, dates included, so
// makeCertificate can build the same certificate repeatedly and compare sizes. A commentLength of
// 0 leaves the comment extension out.
Bytes buildCertificate(const CertificateSpec& spec, std::size_t commentLength) {
    Owned<EVP_PKEY> subjectKey = loadKey(spec.subjectKey);
    Owned<EVP_PKEY> issuerKey = spec.issuerKey.empty() ? nullptr : loadKey(spec.issuerKey);
    // An issuer key that is given but does not load is an error; otherwise the certificate would
    // silently come out self-signed.
    if (!subjectKey || (!spec.issuerKey.empty() && !issuerKey)) throw std::invalid_argument("certificate key");
    EVP_PKEY* signer = issuerKey ? issuerKey.get() : subjectKey.get();

    Owned<X509> x(X509_new());
    // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), spec.serial);
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "20240101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "20440101000000Z");
    X509_set_subject_name(x.get(), commonName(spec.subject).get());
    // Issuer name and issuer key fall back to the subject's independently, so a self-signed
    // certificate needs both left empty. The setter copies the name, so the temporary may die at
    // the end of the statement.
    X509_set_issuer_name(x.get(), commonName(spec.issuer.empty() ? spec.subject : spec.issuer).get());
    X509_set_pubkey(x.get(), subjectKey.get());
    if (spec.ca) addExtension(x.get(), NID_basic_constraints, "critical,CA:TRUE");
    if (!spec.keyUsage.empty()) addExtension(x.get(), NID_key_usage, spec.keyUsage);
    if (spec.subjectKeyIdentifier) addExtension(x.get(), NID_subject_key_identifier, "hash");
    if (commentLength) {
        std::string text;
        const std::string word = "virtual card test certificate ";
        while (text.size() < commentLength) text += word;
        // The loop overshoots by up to one word; the cut makes the text exactly commentLength
        // characters, on which the size correction in makeCertificate relies.
        text.resize(commentLength);
        addExtension(x.get(), NID_netscape_comment, text);
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) throw std::runtime_error("certificate signature");
    return derOf(x.get());
}

// CRC-32 of gzip (RFC 1952) and Adler-32 of zlib (RFC 1950).
std::uint32_t crc32(const Bytes& data) {
    // Bitwise, low bit first: 0u - (c & 1u) is all ones when the outgoing bit is set and zero
    // otherwise, so the polynomial is applied without a branch. The register starts inverted and
    // is inverted again on return.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The sum a starts at 1, so empty input gives 1. For the single byte 0x61 both a and b become 98,
// and the result is 0x00620062.
std::uint32_t adler32(const Bytes& data) {
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t x : data) {
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// Deflate (RFC 1951) with stored blocks only.
Bytes deflateStored(const Bytes& data) {
    // Each block is a header byte, the length and its complement, both low byte first, then the
    // data as it is. 70000 bytes give 00 FF FF 00 00 with 65535 bytes, then 01 71 11 8E EE with
    // the remaining 4465.
    Bytes out;
    std::size_t off = 0;
    // The body runs at least once, so empty input still yields the final block a valid stream
    // needs: 01 00 00 FF FF.
    do {
        std::size_t n = std::min<std::size_t>(65535, data.size() - off);
        bool last = off + n == data.size();
        // Bit 0 marks the final block and the two type bits are 0 for stored; the rest of the byte
        // is padding, since the length starts on a byte boundary.
        out.push_back(last ? 0x01 : 0x00);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(~n));
        out.push_back(static_cast<std::uint8_t>(~n >> 8));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                   data.begin() + static_cast<std::ptrdiff_t>(off + n));
        off += n;
    } while (off < data.size());
    return out;
}

void appendLe32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sizes for the 3FF7 record, symmetric ciphers included; 3DES counts its full 24 key bytes, parity
// bits too. An unknown algorithm gives 0 and is not an error.
std::uint16_t keySizeBits(std::uint8_t algorithm) {
    switch (algorithm) {
    case 0x06: return 1024;
    case 0x07: return 2048;
    case 0x05: return 3072;
    case 0x0E: return 224;
    case 0x11: return 256;
    case 0x14: return 384;
    case 0x15: return 521;
    case 0x03: return 192;
    case 0x08: return 128;
    case 0x0A: return 192;
    case 0x0C: return 256;
    default: return 0;
    }
}

// Pads on the left: C1 becomes 00 00 C1 and 5F 4E becomes 00 5F 4E. A tag longer than three bytes
// is not cut and would lengthen the record.
Bytes threeByteTag(const Bytes& tag) {
    Bytes out(3 - std::min<std::size_t>(3, tag.size()), 0x00);
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

}  // namespace

// Built once on first use. The order matters, since updateMakerObjects writes the key records in
// it: 9A, 9C, 9D, 9E, then 82 to 95, then 10, 1A, 1C, 1D, 1E, then 11 to 19.
const std::vector<std::uint8_t>& keyReferences() {
    static const std::vector<std::uint8_t> refs = [] {
        std::vector<std::uint8_t> r = {0x9A, 0x9C, 0x9D, 0x9E};
        for (std::uint8_t k = 0x82; k <= 0x95; ++k) r.push_back(k);
        for (std::uint8_t k : {0x10, 0x1A, 0x1C, 0x1D, 0x1E}) r.push_back(k);
        for (std::uint8_t k = 0x11; k <= 0x19; ++k) r.push_back(k);
        return r;
    }();
    return refs;
}

Bytes certificateTag(std::uint8_t ref) {
    switch (ref) {
    case 0x9A: return {0x5F, 0xC1, 0x05};
    case 0x9C: return {0x5F, 0xC1, 0x0A};
    case 0x9D: return {0x5F, 0xC1, 0x0B};
    case 0x9E: return {0x5F, 0xC1, 0x01};
    case 0x10: return {0x5F, 0x4E};
    case 0x1A: return {0xCA};
    case 0x1C: return {0xCC};
    case 0x1D: return {0xCD};
    case 0x1E: return {0xCE};
    default: break;
    }
    // The last tag byte runs in step with the reference: 82 gives 5FC10D, 83 gives 5FC10E and 95
    // gives 5FC120.
    if (ref >= 0x82 && ref <= 0x95) return {0x5F, 0xC1, static_cast<std::uint8_t>(0x0D + (ref - 0x82))};
    if (ref >= 0x11 && ref <= 0x19) return {static_cast<std::uint8_t>(0xC1 + (ref - 0x11))};
    return {};
}

Bytes fixtureKey(const std::string& name) {
    const auto& pems = detail::fixturePems();
    auto it = pems.find(name);
    if (it == pems.end()) throw std::invalid_argument("unknown fixture key \"" + name + "\"");
    // The BIO reads the map's string in place without copying it; the string outlives the BIO.
    Owned<BIO> bio(BIO_new_mem_buf(it->second.data(), static_cast<int>(it->second.size())));
    char* pemName = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio.get(), &pemName, &header, &data, &len)) throw std::runtime_error("fixture " + name);
    // The DER is copied out and the PEM label compared before the three buffers are freed. The
    // label is judged only after that, so the throw below leaks nothing.
    Bytes der(data, data + len);
    bool pkcs8 = std::string(pemName) == "PRIVATE KEY";
    OPENSSL_free(pemName);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!pkcs8) throw std::runtime_error("fixture " + name + " is no PKCS #8 key");
    return der;
}

// Names come in the map's sorted order.
std::vector<std::string> fixtureKeyNames() {
    std::vector<std::string> out;
    for (const auto& [name, pem] : detail::fixturePems()) out.push_back(name);
    return out;
}

// The loaded key is a temporary that lives until the full expression ends, long enough for spkiOf
// to use the borrowed pointer.
Bytes publicKeyInfo(const Bytes& pkcs8) { return spkiOf(loadKey(pkcs8).get()); }

Bytes certificatePublicKeyInfo(const Bytes& certificate) {
    const unsigned char* p = certificate.data();
    Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
    if (!x) return {};
    // The get0 call returns a pointer still owned by the certificate, so it must not be freed
    // here.
    return spkiOf(X509_get0_pubkey(x.get()));
}

// Pads by measuring: build without a comment, build with an estimated one, then correct once by
// the difference. With an EC signer the signature's length can vary between builds, so the size
// may miss padTo by a few bytes.
Bytes makeCertificate(const CertificateSpec& spec) {
    Bytes der = buildCertificate(spec, 0);
    // The margin of 24 leaves a comment of at least 5 characters after the subtraction of 20
    // below, and keeps that unsigned subtraction from wrapping.
    if (spec.padTo <= der.size() + 24) return der;
    // The comment's own TLV headers take about 20 bytes; one correction lands close enough.
    std::size_t length = spec.padTo - der.size() - 20;
    der = buildCertificate(spec, length);
    // With padTo 1100 and a first size of 800 the comment is 280 long; if that build comes to
    // 1104, the next uses 276. The second condition keeps the new length above zero.
    if (der.size() != spec.padTo && length + spec.padTo > der.size())
        der = buildCertificate(spec, length + spec.padTo - der.size());
    return der;
}

Bytes subjectKeyIdentifierOf(const Bytes& certificate) {
    const unsigned char* p = certificate.data();
    Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
    const ASN1_OCTET_STRING* id = x ? X509_get0_subject_key_id(x.get()) : nullptr;
    if (id == nullptr) return {};
    // The identifier belongs to the certificate, which is released on return, so its bytes are
    // copied.
    return Bytes(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
}

// One undecodable entry throws and discards the text so far; an empty list gives an empty string.
std::string pemOf(const std::vector<Bytes>& certificates) {
    std::string text;
    for (const Bytes& der : certificates) {
        const unsigned char* p = der.data();
        Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        Owned<BIO> bio(BIO_new(BIO_s_mem()));
        if (!x || !bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) throw std::invalid_argument("no certificate");
        char* data = nullptr;
        // data points into the BIO's own buffer and is valid only while the BIO lives, so it is
        // appended within the same iteration.
        const long n = BIO_get_mem_data(bio.get(), &data);
        text.append(data, static_cast<std::size_t>(n));
    }
    return text;
}

// Signed once and kept. Issuer name and key are empty, which makes buildCertificate sign with the
// subject key.
Bytes caCertificate() {
    static const Bytes der = makeCertificate(
        {"Virtual Card Root CA", fixtureKey("rsa2048-ca"), "", {}, 1, "critical,keyCertSign,cRLSign", true, 0});
    return der;
}

// The issuer name must match the subject in caCertificate exactly, and both must use the same
// fixture key, or the issued certificates no longer chain to the CA.
Bytes issueCertificate(const std::string& subject, const Bytes& subjectKey, long serial, const std::string& keyUsage,
                       std::size_t padTo) {
    return makeCertificate(
        {subject, subjectKey, "Virtual Card Root CA", fixtureKey("rsa2048-ca"), serial, keyUsage, false, padTo});
}

// Version 0x0304 gives 53 02 03 04 as Template, 01 02 03 04 as Raw and 53 03 03 04 00 as
// ThreeBytes.
Bytes appletVersionObject(std::uint16_t version, VersionForm form) {
    const Bytes v = {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
    switch (form) {
    case VersionForm::Template: return tlv({0x53}, v);
    case VersionForm::Raw: return concat({{0x01, 0x02}, v});
    case VersionForm::ThreeBytes: return tlv({0x53}, concat({v, {0x00}}));
    }
    return {};
}

Bytes discoveryObject(std::uint16_t policy) {
    return tlv({0x7E}, concat({tlv({0x4F}, kPivAid),
                               tlv({0x5F, 0x2F}, {static_cast<std::uint8_t>(policy >> 8), static_cast<std::uint8_t>(policy)})}));
}

// Walks the elements inside the outer template, whose own tag is not checked. A policy of 0x4000
// returns 0x40; a 0 may mean a policy byte of zero, a missing 5F2F or an element that does not
// parse.
std::uint8_t discoveryPolicyByte(const Bytes& discovery) {
    std::optional<Tlv> outer = readTlv(discovery);
    if (!outer) return 0;
    for (std::size_t at = outer->valueOffset; at < outer->valueOffset + outer->valueSize;) {
        std::optional<Tlv> t = readTlv(discovery, at);
        if (!t) return 0;
        if (t->tag == Bytes{0x5F, 0x2F} && t->valueSize >= 1) return discovery[t->valueOffset];
        // totalSize spans tag, length and value, so this lands on the next sibling.
        at += t->totalSize;
    }
    return 0;
}

Bytes chuidObject(const Bytes& fascn, const Bytes& guid) {
    // The expiry is eight ASCII digits, year first, not packed decimal.
    const Bytes expiry = {'2', '0', '3', '0', '1', '2', '3', '1'};
    return tlv({0x53}, concat({tlv({0x30}, fascn), tlv({0x34}, guid), tlv({0x35}, expiry), tlv({0x3E}, {}),
                               tlv({0xFE}, {})}));
}

Bytes keyHistoryObject(std::uint8_t onCard, std::uint8_t offCard, const std::string& url) {
    return tlv({0x53}, concat({tlv({0xC1}, {onCard}), tlv({0xC2}, {offCard}), tlv({0xF3}, Bytes(url.begin(), url.end())),
                               tlv({0xFE}, {})}));
}

Bytes chvManagementObject(const Bytes& value) {
    if (value.size() != 26 && value.size() != 21) throw std::invalid_argument("3FF3 holds 26 or 21 bytes");
    return tlv({0x53}, value);
}

Bytes pinStatusObject(std::uint8_t tagLow, std::uint8_t tries, std::uint8_t status93, std::optional<std::uint8_t> value94) {
    Bytes body = concat({tlv({0x5F, 0x01}, {0x01}), tlv({0x9F, 0x17}, {tries}), tlv({0x93}, {status93})});
    // The presence of the optional decides, not its value: a given 0 is still written as 94 01 00.
    if (value94) body = concat({body, tlv({0x94}, {*value94})});
    return tlv({0x7F, tagLow}, body);
}

// Shares its first three elements with pinStatusObject but ends with the optional tag 41 where
// that one has 94.
Bytes bioStatusObject(std::uint8_t tagLow, std::uint8_t tries, std::uint8_t status93,
                      std::optional<std::uint8_t> lastVerified41) {
    Bytes body = concat({tlv({0x5F, 0x01}, {0x01}), tlv({0x9F, 0x17}, {tries}), tlv({0x93}, {status93})});
    if (lastVerified41) body = concat({body, tlv({0x41}, {*lastVerified41})});
    return tlv({0x7F, tagLow}, body);
}

Bytes bioGroupTemplate(const std::vector<BioTemplate>& templates) {
    // The count is a single byte, so a list may hold at most 255 templates. An empty list gives
    // just the count, 02 01 00, inside 7F61.
    Bytes body = tlv({0x02}, {static_cast<std::uint8_t>(templates.size())});
    for (const auto& t : templates) {
        Bytes header = concat({tlv({0x81}, {t.type}), tlv({0x82}, {t.subtype}), tlv({0x87}, {0x01, 0x01}),
                               tlv({0x88}, {0x00, 0x05})});
        body = concat({body, tlv({0x7F, 0x60}, concat({tlv({0x83}, {t.qualifier}), tlv({0xA1}, header)}))});
    }
    return tlv({0x7F, 0x61}, body);
}

Bytes gzipStored(const Bytes& data) {
    // Deflate method, no flags, zero modification time and unknown system; with no real time
    // stamp, equal input gives equal bytes.
    Bytes out = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    Bytes body = deflateStored(data);
    out.insert(out.end(), body.begin(), body.end());
    // The trailer holds the CRC and then the size, both of the uncompressed data and low byte
    // first, unlike the zlib checksum.
    appendLe32(out, crc32(data));
    appendLe32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

Bytes zlibStored(const Bytes& data) {
    // Read as one big-endian number, the two header bytes must be a multiple of 31: 0x7801 is
    // 30721, or 31 * 991.
    Bytes out = {0x78, 0x01};
    Bytes body = deflateStored(data);
    out.insert(out.end(), body.begin(), body.end());
    std::uint32_t a = adler32(data);
    // zlib stores its checksum high byte first.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
    return out;
}

Bytes certificateObject(const Bytes& der, CertForm form) {
    // Gzip and Zlib both pass 01 as the value of tag 71, so a reader has to tell them apart by the
    // first bytes of the content.
    auto container = [](const Bytes& content, std::uint8_t certInfo) {
        return tlv({0x53}, concat({tlv({0x70}, content), tlv({0x71}, {certInfo}), tlv({0x72}, {}), tlv({0xFE}, {})}));
    };
    switch (form) {
    case CertForm::Plain: return container(der, 0x00);
    case CertForm::Gzip: return container(gzipStored(der), 0x01);
    case CertForm::Zlib: return container(zlibStored(der), 0x01);
    case CertForm::Broken: {
        Bytes cut = gzipStored(der);
        // The cut happens before wrapping, so the outer TLV lengths stay consistent and only the
        // stream is damaged. A 1000-byte DER makes a 1023-byte stream cut to 511: its block still
        // announces 1000 bytes, but 496 follow and the trailer is gone.
        cut.resize(cut.size() / 2);
        return container(cut, 0x01);
    }
    case CertForm::RawGzip: return tlv({0x70}, gzipStored(der));
    }
    return {};
}

// Returns the content as stored, still compressed for the gzip and zlib forms. A RawGzip object
// gives an empty result because its outer tag is 70.
Bytes certificateContent(const Bytes& object) {
    const std::optional<Tlv> outer = readTlv(object);
    if (!outer || outer->tag != Bytes{0x53}) return {};
    const Bytes body(object.begin() + static_cast<std::ptrdiff_t>(outer->valueOffset),
                     object.begin() + static_cast<std::ptrdiff_t>(outer->valueOffset + outer->valueSize));
    for (std::size_t at = 0; at < body.size();) {
        const std::optional<Tlv> element = readTlv(body, at);
        if (!element) break;
        if (element->tag == Bytes{0x70})
            return Bytes(body.begin() + static_cast<std::ptrdiff_t>(element->valueOffset),
                         body.begin() + static_cast<std::ptrdiff_t>(element->valueOffset + element->valueSize));
        at += element->totalSize;
    }
    return {};
}

// Nine bytes for a tag of up to three: tag 5FC105 with size 0x0456 starts 5F C1 05 04 56, and the
// rules follow.
Bytes containerInfoRecord(const Bytes& tag, std::uint16_t size, const std::array<std::uint8_t, 4>& rules) {
    return concat({threeByteTag(tag), {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)},
                   Bytes(rules.begin(), rules.end())});
}

Bytes keyContainerRecord(std::uint8_t ref, const KeySlot& slot) {
    const std::uint16_t bits = keySizeBits(slot.algorithm);
    // Only the high half of origin is kept; the low half becomes the presence flag, so origin 0x23
    // with a key present is written as 0x21. A 521-bit key has the size bytes 02 09.
    return concat({{ref, slot.algorithm, slot.role, static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits),
                    0x00, 0x00, static_cast<std::uint8_t>((slot.origin & 0xF0) | (slot.present() ? 0x01 : 0x00))},
                   Bytes(slot.rules.begin(), slot.rules.end())});
}

// Store the objects first: the sizes in 3FF6 are read from them at the time of the call.
void updateMakerObjects(Application& app) {
    Bytes containers;
    for (const auto& c : app.containers) {
        auto it = app.objects.find(c.tag);
        // A container without a stored object is still listed, with size 0. Larger sizes are
        // capped at 0xFFFF, since the field has two bytes and would otherwise wrap.
        std::size_t size = it == app.objects.end() ? 0 : it->second.size();
        containers = concat({containers, containerInfoRecord(c.tag, static_cast<std::uint16_t>(std::min<std::size_t>(size, 0xFFFF)), c.rules)});
    }
    app.objects[{0x3F, 0xF6}] = tlv({0x53}, containers);

    Bytes keys;
    // Remembers the references already written, so the second pass adds just the slots outside
    // keyReferences() and no key appears twice.
    std::set<std::uint8_t> done;
    for (std::uint8_t ref : keyReferences()) {
        auto it = app.keys.find(ref);
        if (it == app.keys.end()) continue;
        keys = concat({keys, keyContainerRecord(ref, it->second)});
        done.insert(ref);
    }
    for (const auto& [ref, slot] : app.keys)
        if (!done.count(ref)) keys = concat({keys, keyContainerRecord(ref, slot)});
    app.objects[{0x3F, 0xF7}] = tlv({0x53}, keys);
}

}  // namespace vcard
