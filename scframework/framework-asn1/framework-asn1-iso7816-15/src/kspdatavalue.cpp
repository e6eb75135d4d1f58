/*
 * Converts between a file's content and its DER wrapping, falling back to the unchanged input when
 * decoding fails, so callers get no error signal.
 */
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/kspdatavalue.h"

#include "cryptographicinformationframework.h"

namespace scframework::iso7816_15 {

std::vector<uint8_t> decodeKspDataValue(const std::vector<uint8_t>& input)
{
    if (input.size() <= 2)
        return input;
    KSPDataValue decoded;
    try {
        SNACC::AsnBuf buffer(reinterpret_cast<const char*>(input.data()), input.size());
        // The consumed length is not compared with the input size, so bytes after a complete value
        // are ignored.
        SNACC::AsnLen consumed = 0;
        decoded.BDec(buffer, consumed);
    } catch (const SNACC::SnaccException&) {
        return input;
    }
    // An empty value is an empty file, so that writing nothing reads back as nothing.
    if (decoded.value.Len() == 0)
        return {};
    const unsigned char* bytes = decoded.value.c_ustr();
    return std::vector<uint8_t>(bytes, bytes + decoded.value.Len());
}

std::vector<uint8_t> encodeKspDataValue(const std::vector<uint8_t>& input)
{
    KSPDataValue wrapped;
    if (!input.empty())
        wrapped.value.Set(reinterpret_cast<const char*>(input.data()), input.size());
    SNACC::AsnBuf buffer;
    SNACC::AsnLen length = wrapped.BEnc(buffer);
    // Encoding leaves the buffer in write mode. It has to be switched back to reading before the
    // bytes are copied out.
    buffer.ResetMode();
    std::vector<uint8_t> out(length);
    if (length != 0)
        buffer.GetUSeg(out.data(), static_cast<long>(length));
    return out;
}

} // namespace scframework::iso7816_15
