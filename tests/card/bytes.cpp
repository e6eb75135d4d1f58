/*
 * Converts between hex text and bytes and builds and reads BER-TLV elements. Writing goes through
 * berLength and concat, which tlv joins into one element. Reading is the reverse: readTlv walks
 * tag, length and value, checks the bounds before each read and returns offsets into the caller's
 * buffer instead of a copy of the value. Malformed hex text throws, while a malformed element
 * gives nullopt.
 */
#include "tests/card/bytes.h"

#include <algorithm>
#include <stdexcept>

namespace vcard {

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Bytes fromHex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. For "4F" it becomes 4, then F
    // completes the byte 4 * 16 + 15 = 79.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\n') {
            if (high >= 0) throw std::invalid_argument("hex digit pair split by a separator");
            continue;
        }
        int d = hexDigit(c);
        if (d < 0) throw std::invalid_argument("not a hex digit in \"" + std::string(text) + "\"");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string toHex(const std::uint8_t* data, std::size_t size, bool spaced) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte cover the spaced form, which needs one less in total.
    out.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (spaced && i) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string toHex(const Bytes& bytes, bool spaced) { return toHex(bytes.data(), bytes.size(), spaced); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool startsWith(const Bytes& bytes, const Bytes& prefix) {
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Picks the shortest form: 127 gives 7F, 128 gives 81 80 and 300 gives 82 01 2C. The longest form
// has three length bytes, so n must stay below 0x1000000.
Bytes berLength(std::size_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    if (n <= 0xFF) return {0x81, static_cast<std::uint8_t>(n)};
    if (n <= 0xFFFF) return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return {0x83, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

Bytes tlv(const Bytes& tag, const Bytes& value) { return concat({tag, berLength(value.size()), value}); }

std::optional<Tlv> readTlv(const Bytes& buffer, std::size_t offset) {
    Tlv t;
    std::size_t pos = offset;
    if (pos >= buffer.size()) return std::nullopt;
    t.tag.push_back(buffer[pos++]);
    // Five set low bits mean that the tag goes on in further bytes, as in 7F 49; 42 is complete by
    // itself.
    if ((t.tag[0] & 0x1F) == 0x1F) {
        // Subsequent tag bytes while bit 8 is set; at most three tag bytes in all.
        do {
            if (pos >= buffer.size() || t.tag.size() == 3) return std::nullopt;
            t.tag.push_back(buffer[pos++]);
        } while (t.tag.back() & 0x80);
    }
    if (pos >= buffer.size()) return std::nullopt;
    std::uint8_t first = buffer[pos++];
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        std::size_t count = first & 0x7F;
        // Refuses 80, the indefinite length, and more than three length bytes, which berLength
        // does not write either.
        if (count == 0 || count > 3 || pos + count > buffer.size()) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) length = length * 256 + buffer[pos++];
    }
    // Compared with the bytes left, not as pos + length, so a large length cannot overflow the
    // sum.
    if (length > buffer.size() - pos) return std::nullopt;
    t.valueOffset = pos;
    t.valueSize = length;
    t.totalSize = pos + length - offset;
    return t;
}

}  // namespace vcard
