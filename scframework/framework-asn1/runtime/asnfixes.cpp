#include "scframework/framework-asn1/runtime/asnfixes.h"

#include <string>
#include <vector>

namespace scframework {

namespace {

thread_local unsigned t_nesting = 0;

constexpr SNACC::AsnTag kConstructedBit = 0x20000000;
constexpr SNACC::AsnTag kOctsPrim = 0x04000000;
constexpr SNACC::AsnTag kOctsCons = 0x24000000;
constexpr SNACC::AsnTag kBitsPrim = 0x03000000;
constexpr SNACC::AsnTag kBitsCons = 0x23000000;

// Walks the segments of a constructed string value. Each primitive segment is
// handed to onPrimitive(length, count); nested constructed segments recurse
// under the nesting guard. The consumed bytes are added to bytesDecoded.
template <typename OnPrimitive>
void readSegments(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& bytesDecoded,
                  SNACC::AsnTag primTag, SNACC::AsnTag consTag, const char* func, OnPrimitive& onPrimitive)
{
    Asn1DepthGuard guard(func);
    SNACC::AsnLen consumed = 0;
    for (;;) {
        if (elmtLen != INDEFINITE_LEN && consumed >= elmtLen)
            break;
        SNACC::AsnTag tag = SNACC::BDecTag(b, consumed);
        if (elmtLen == INDEFINITE_LEN && tag == EOC_TAG_ID) {
            ::BDEC_2ND_EOC_OCTET(b, consumed);
            break;
        }
        SNACC::AsnLen len = SNACC::BDecLen(b, consumed);
        if (tag == primTag) {
            if (len == INDEFINITE_LEN)
                throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                            "indefinite length on primitive segment", DECODE_ERROR);
            onPrimitive(len, consumed);
        } else if (tag == consTag) {
            readSegments(b, len, consumed, primTag, consTag, func, onPrimitive);
        } else {
            throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                        "bad segment tag in constructed string", DECODE_ERROR);
        }
    }
    if (elmtLen != INDEFINITE_LEN && consumed != elmtLen)
        throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                    "constructed string segments overrun their length", DECODE_ERROR);
    bytesDecoded += consumed;
}

void expectTag(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded, SNACC::AsnTag prim,
               SNACC::AsnTag cons, const char* type, const char* func, SNACC::AsnTag& tag)
{
    tag = SNACC::BDecTag(b, bytesDecoded);
    if (tag != prim && tag != cons)
        throw SNACC::InvalidTagException(type, static_cast<long>(tag), __FILE__, __LINE__, func);
}

} // namespace

Asn1DepthGuard::Asn1DepthGuard(const char* func)
{
    if (t_nesting >= kAsn1MaxNesting)
        throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                    "nesting of constructed values too deep", DECODE_ERROR);
    ++t_nesting;
}

Asn1DepthGuard::~Asn1DepthGuard()
{
    --t_nesting;
}

void detail::decodeConstructedOctets(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen,
                                     SNACC::AsnLen& bytesDecoded, std::string& out, const char* func)
{
    auto onPrimitive = [&](SNACC::AsnLen len, SNACC::AsnLen& count) {
        SNACC::AsnOcts segment;
        segment.SNACC::AsnOcts::BDecContent(b, kOctsPrim, len, count);
        out.append(segment.c_str(), segment.Len());
    };
    readSegments(b, elmtLen, bytesDecoded, kOctsPrim, kOctsCons, func, onPrimitive);
}

// --- INTEGER -------------------------------------------------------------

void AsnInt::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag = SNACC::BDecTag(b, bytesDecoded);
    if (tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, SNACC::INTEGER_TAG_CODE))
        throw SNACC::InvalidTagException(typeName(), static_cast<long>(tag), __FILE__, __LINE__,
                                         "AsnInt::BDec");
    SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnInt::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                         SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnInt::BDecContent(b, tagId, elmtLen, bytesDecoded);
    // Drop leading octets that only repeat the sign (X.690 8.3.2).
    unsigned long skip = 0;
    while (m_len - skip >= 2 &&
           ((m_bytes[skip] == 0x00 && (m_bytes[skip + 1] & 0x80) == 0) ||
            (m_bytes[skip] == 0xFF && (m_bytes[skip + 1] & 0x80) != 0)))
        ++skip;
    if (skip == 0)
        return;
    unsigned long newLen = m_len - skip;
    auto* fresh = new unsigned char[newLen];
    for (unsigned long i = 0; i < newLen; ++i)
        fresh[i] = m_bytes[skip + i];
    delete[] m_bytes;
    m_bytes = fresh;
    m_len = newLen;
}

// --- OCTET STRING --------------------------------------------------------

void AsnOcts::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    expectTag(b, bytesDecoded, kOctsPrim, kOctsCons, typeName(), "AsnOcts::BDec", tag);
    SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnOcts::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                          SNACC::AsnLen& bytesDecoded)
{
    if ((tagId & kConstructedBit) == 0) {
        SNACC::AsnOcts::BDecContent(b, tagId, elmtLen, bytesDecoded);
        return;
    }
    std::string joined;
    detail::decodeConstructedOctets(b, elmtLen, bytesDecoded, joined, "AsnOcts::BDecContent");
    Set(joined.data(), joined.size());
}

// --- BIT STRING ----------------------------------------------------------

void AsnBits::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    expectTag(b, bytesDecoded, kBitsPrim, kBitsCons, typeName(), "AsnBits::BDec", tag);
    SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnBits::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                          SNACC::AsnLen& bytesDecoded)
{
    if ((tagId & kConstructedBit) == 0) {
        SNACC::AsnBits::BDecContent(b, tagId, elmtLen, bytesDecoded);
        return;
    }
    std::vector<unsigned char> joined;
    size_t totalBits = 0;
    bool lastHadUnusedBits = false;
    auto onPrimitive = [&](SNACC::AsnLen len, SNACC::AsnLen& count) {
        // Only the last segment may leave bits unused (X.690 8.6.4).
        if (lastHadUnusedBits)
            throw SNACC::SnaccException(__FILE__, __LINE__, "AsnBits::BDecContent",
                                        "unused bits in a segment that is not the last", DECODE_ERROR);
        SNACC::AsnBits segment;
        segment.SNACC::AsnBits::BDecContent(b, kBitsPrim, len, count);
        size_t bits = segment.BitLen();
        const unsigned char* data = segment.data();
        for (size_t i = 0; i < segment.length(); ++i)
            joined.push_back(data[i]);
        totalBits += bits;
        lastHadUnusedBits = (bits % 8) != 0;
    };
    readSegments(b, elmtLen, bytesDecoded, kBitsPrim, kBitsCons, "AsnBits::BDecContent", onPrimitive);
    bool named = nblFlag;
    Set(joined.data(), totalBits);
    nblFlag = named;
}

long AsnEnum::IndexedVal(long* enumList, long numVals) const
{
    const long held = static_cast<long>(static_cast<AsnIntType>(*this));
    for (long i = 0; i < numVals; ++i)
        if (enumList[i] == held)
            return i;
    throw SNACC::SnaccException(__FILE__, __LINE__, "AsnEnum::IndexedVal", "value is not in enumerated List",
                                ENCODE_ERROR);
}

void AsnEnum::SetIndex(long* enumList, long numVals, long index)
{
    if (index < 0 || index >= numVals)
        throw SNACC::SnaccException(__FILE__, __LINE__, "AsnEnum::SetIndex",
                                    "enumerated index out of range", DECODE_ERROR);
    Set(enumList[index]);
}

} // namespace scframework
