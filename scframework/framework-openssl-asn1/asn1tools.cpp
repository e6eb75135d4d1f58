#include "scframework/framework-openssl-asn1/asn1tools.h"

#include "scframework/framework-asn1/runtime/asnfixes.h"

namespace scframework {

std::vector<uint8_t> encodeOid(const std::string& dotted)
{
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
        const char* text = static_cast<const char*>(oid);
        return text ? std::string(text) : std::string();
    } catch (...) {
        return {};
    }
}

} // namespace scframework
