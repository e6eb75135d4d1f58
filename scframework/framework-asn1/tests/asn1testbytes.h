#pragma once
// Hex and buffer helpers for the tests of the generated ASN.1 types.

#include "asn-incl.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace asn1test {

// "30 06 02 01" -> bytes; blanks between the octets are optional.
inline std::string unhex(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n')
            digits += c;
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Bytes -> "30 06 02 01" in upper case.
inline std::string hex(const unsigned char* data, size_t size)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (!out.empty())
            out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string hex(const std::string& bytes)
{
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string encode(const SNACC::AsnType& value)
{
    SNACC::AsnBuf buffer;
    SNACC::AsnLen length = value.BEnc(buffer);
    buffer.ResetMode();
    std::string out;
    if (length)
        buffer.GetSeg(out, static_cast<long>(length));
    return out;
}

// Decodes the whole input with BDec; the number of bytes used is returned.
template <typename T>
SNACC::AsnLen decode(T& value, const std::string& input)
{
    SNACC::AsnBuf buffer(input.data(), input.size());
    SNACC::AsnLen consumed = 0;
    value.BDec(buffer, consumed);
    return consumed;
}

// What roundTrip adds to a failure: the run time's error code after "error",
// the exception text after "invalid tag".
enum class Detail { None, ErrorCode, TagText, ErrorCodeAndTagText };

// "ok <hex of the re-encoding>" (a Clone must encode the same), or
// "invalid tag", or "error <text>".
template <typename T, Detail detail = Detail::None>
std::string roundTrip(const std::string& input)
{
    constexpr bool withCode = detail == Detail::ErrorCode || detail == Detail::ErrorCodeAndTagText;
    constexpr bool withTagText = detail == Detail::TagText || detail == Detail::ErrorCodeAndTagText;
    T value;
    try {
        decode(value, input);
        std::string again = encode(value);
        std::unique_ptr<SNACC::AsnType> clone(value.Clone());
        if (encode(*clone) != again)
            return "clone differs";
        return "ok " + hex(again);
    } catch (const SNACC::InvalidTagException& e) {
        return withTagText ? std::string("invalid tag ") + e.what() : std::string("invalid tag");
    } catch (const SNACC::SnaccException& e) {
        if (withCode)
            return "error " + std::to_string(e.m_errorCode) + " " + e.what();
        return std::string("error ") + e.what();
    }
}

inline std::string print(const SNACC::AsnType& value)
{
    std::ostringstream out;
    value.Print(out, 0);
    return out.str();
}

} // namespace asn1test
