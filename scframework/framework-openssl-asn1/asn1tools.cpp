#include "scframework/framework-openssl-asn1/asn1tools.h"

#include "scframework/framework-asn1/runtime/asnfixes.h"

#include <cstdint>

namespace scframework {

namespace {

// The run time's text parser sizes its buffer for arcs of up to 32 bits (and reads larger
// ones through strtol): anything else is refused before it. Two arcs at least, decimal
// digits only, the first arc 0-2 and the second below 40 under 0 and 1.
bool isEncodableOid(const std::string& dotted)
{
    std::vector<uint64_t> arcs;
    uint64_t arc = 0;
    bool digits = false;
    for (const char c : dotted) {
        if (c == '.') {
            if (!digits)
                return false;
            arcs.push_back(arc);
            arc = 0;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            arc = arc * 10 + static_cast<uint64_t>(c - '0');
            if (arc > UINT32_MAX)
                return false;
            digits = true;
        } else {
            return false;
        }
    }
    if (!digits)
        return false;
    arcs.push_back(arc);
    return arcs.size() >= 2 && arcs[0] <= 2 && (arcs[0] == 2 || arcs[1] < 40)
           && arcs[0] * 40 + arcs[1] <= UINT32_MAX;
}

// True when every arc of the content octets fits in 63 bits: the run time's text gives
// larger ones as 9223372036854775807.
bool arcsFitText(const char* content, size_t length)
{
    uint64_t arc = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto octet = static_cast<unsigned char>(content[i]);
        if (arc > (static_cast<uint64_t>(INT64_MAX) >> 7))
            return false;
        arc = (arc << 7) | (octet & 0x7Fu);
        if ((octet & 0x80u) == 0)
            arc = 0;
    }
    return true;
}

} // namespace

std::vector<uint8_t> encodeOid(const std::string& dotted)
{
    if (!isEncodableOid(dotted))
        throw SNACC::ParameterException("not a dotted object identifier of 32-bit arcs", __FILE__, __LINE__,
                                        "encodeOid");
    SNACC::AsnOid oid(dotted.c_str());
    SNACC::AsnBuf buffer;
    SNACC::AsnLen length = oid.BEnc(buffer);
    buffer.ResetMode();
    std::vector<uint8_t> out(length);
    if (length != 0)
        buffer.GetUSeg(out.data(), static_cast<long>(length));
    return out;
}

std::unique_ptr<std::vector<uint8_t>> makeEncodedOid(const std::string& dotted)
{
    return std::make_unique<std::vector<uint8_t>>(encodeOid(dotted));
}

std::string decodeOid(const std::vector<uint8_t>& der)
{
    try {
        if (der.empty())
            return {};
        SNACC::AsnBuf buffer(reinterpret_cast<const char*>(der.data()), der.size());
        scframework::AsnOid oid;
        SNACC::AsnLen consumed = 0;
        oid.BDec(buffer, consumed);
        if (!arcsFitText(oid.Str(), oid.Len()))
            return {};
        const char* text = static_cast<const char*>(oid);
        return text ? std::string(text) : std::string();
    } catch (...) {
        return {};
    }
}

} // namespace scframework
