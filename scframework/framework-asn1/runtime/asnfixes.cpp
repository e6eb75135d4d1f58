/*
 * Puts checks in front of the SNACC run time's BER decoders, so that bad lengths, deep nesting and
 * malformed strings end in an exception before the run time reads the data. For the simple types,
 * BDec reads identifier and length and passes them to BDecContent, which checks the length and
 * then calls the SNACC base. The limits come from a per-thread stack on which Asn1DepthGuard keeps
 * one entry for each open constructed value. Constructed strings are joined from their segments,
 * and open types are walked once, rewound and then copied. Enumerated values are also mapped to
 * and from their index.
 */
#include "scframework/framework-asn1/runtime/asnfixes.h"

#include <string>
#include <vector>

namespace scframework {

namespace {

// One entry per open decoder: the buffer it reads and the bytes left in that
// buffer where its element ends (no buffer: the entry sets no bound).
struct Bound {
    // Compared by address, so a limit set for one buffer is not applied to another that is decoded
    // in between.
    const SNACC::AsnBuf* buffer;
    // Counted from the end of the buffer rather than from the read position, so it stays valid
    // while reading moves on.
    SNACC::AsnLen endLeft;
};

// Number of entries in use and index of the next free one. Each thread has its own, so decoders on
// different threads do not mix their limits.
thread_local unsigned t_nesting = 0;
// Has a fixed size; both guard constructors test t_nesting against it before they write.
thread_local Bound t_bounds[kAsn1MaxNesting];

// Tags hold the identifier octet in their top byte, so 0x20 there marks the constructed form:
// 0x04000000 with this bit is 0x24000000.
constexpr SNACC::AsnTag kConstructedBit = 0x20000000;
constexpr SNACC::AsnTag kOctsPrim = 0x04000000;
constexpr SNACC::AsnTag kOctsCons = 0x24000000;
constexpr SNACC::AsnTag kBitsPrim = 0x03000000;
constexpr SNACC::AsnTag kBitsCons = 0x23000000;

const char* const kBeyond = "length beyond the enclosing element";

// Bytes left in b where the innermost enclosing element on b ends.
SNACC::AsnLen enclosingEnd(const SNACC::AsnBuf& b)
{
    // Searches from the innermost entry outwards and passes over entries for other buffers or for
    // none.
    for (unsigned i = t_nesting; i > 0; --i)
        if (t_bounds[i - 1].buffer == &b)
            return t_bounds[i - 1].endLeft;
    // No open decoder reads this buffer, so its own end is the only limit.
    return 0;
}

// Throws unless elmtLen bytes from the read position stay inside the enclosing
// element; gives the bytes left in b where they end.
SNACC::AsnLen checkWithin(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, const char* func)
{
    const SNACC::AsnLen left = b.length();
    const SNACC::AsnLen end = enclosingEnd(b);
    // With 20 bytes left and an enclosing end at 5, up to 15 bytes are allowed and 16 throws. The
    // first test has to come before the subtraction, which would wrap round once reading has
    // passed the end.
    if (left < end || elmtLen > left - end)
        throw SNACC::SnaccException(__FILE__, __LINE__, func, kBeyond, DECODE_ERROR);
    return left - elmtLen;
}

// Walks the segments of a constructed string value. Each primitive segment is
// handed to onPrimitive(length, count); nested constructed segments recurse
// under the nesting guard. The consumed bytes are added to bytesDecoded.
template <typename OnPrimitive>
void readSegments(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& bytesDecoded,
                  SNACC::AsnTag primTag, SNACC::AsnTag consTag, const char* func, OnPrimitive& onPrimitive)
{
    // Makes this value the limit for its segments and counts one level. As a local object it is
    // also undone when a segment throws.
    Asn1DepthGuard guard(func, b, elmtLen);
    // Counted apart from bytesDecoded, which may already hold the caller's bytes, so that it can
    // be compared with elmtLen.
    SNACC::AsnLen consumed = 0;
    for (;;) {
        // A definite length ends by count: for 8, two segments of 2 + 2 bytes each. A length of
        // zero ends at once with no segment.
        if (elmtLen != INDEFINITE_LEN && consumed >= elmtLen)
            break;
        SNACC::AsnTag tag = SNACC::BDecTag(b, consumed);
        // End-of-contents is accepted only for an indefinite length; inside a definite one it
        // falls through to the bad segment tag below.
        if (elmtLen == INDEFINITE_LEN && tag == EOC_TAG_ID) {
            ::BDEC_2ND_EOC_OCTET(b, consumed);
            break;
        }
        SNACC::AsnLen len = SNACC::BDecLen(b, consumed);
        if (tag == primTag) {
            // Has to run before onPrimitive, which reads len bytes without a check of its own on
            // the octet string path.
            detail::checkPrimitiveLength(b, len, func);
            onPrimitive(len, consumed);
        } else if (tag == consTag) {
            // Passes consumed as the counter, so the nested bytes count towards this value's
            // length.
            readSegments(b, len, consumed, primTag, consTag, func, onPrimitive);
        } else {
            throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                        "bad segment tag in constructed string", DECODE_ERROR);
        }
    }
    // The end-of-contents mark of a nested indefinite segment is read without a length check and
    // may lie past this value's end; the count shows that.
    if (elmtLen != INDEFINITE_LEN && consumed != elmtLen)
        throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                    "constructed string segments overrun their length", DECODE_ERROR);
    bytesDecoded += consumed;
}

// Accepts the primitive and the constructed form of a string type. The tag goes back to the caller
// because BDecContent chooses its path by it.
void expectTag(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded, SNACC::AsnTag prim,
               SNACC::AsnTag cons, const char* type, const char* func, SNACC::AsnTag& tag)
{
    tag = SNACC::BDecTag(b, bytesDecoded);
    if (tag != prim && tag != cons)
        throw SNACC::InvalidTagException(type, static_cast<long>(tag), __FILE__, __LINE__, func);
}

} // namespace

// Counts a level without setting a limit. With no buffer in the entry, enclosingEnd passes over it
// to the entries further out.
Asn1DepthGuard::Asn1DepthGuard(const char* func)
{
    // Thrown before the push: the destructor does not run for a constructor that throws, so
    // t_nesting must not have changed yet.
    if (t_nesting >= kAsn1MaxNesting)
        throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                    "nesting of constructed values too deep", DECODE_ERROR);
    t_bounds[t_nesting++] = Bound{nullptr, 0};
}

Asn1DepthGuard::Asn1DepthGuard(const char* func, const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen)
{
    if (t_nesting >= kAsn1MaxNesting)
        throw SNACC::SnaccException(__FILE__, __LINE__, func,
                                    "nesting of constructed values too deep", DECODE_ERROR);
    // An indefinite length ends where the enclosing element ends at the latest.
    const SNACC::AsnLen endLeft = elmtLen == INDEFINITE_LEN ? enclosingEnd(b) : checkWithin(b, elmtLen, func);
    // The push comes last, after checkWithin has had its chance to throw. The new end is never
    // outside the enclosing one, so inner limits can only get tighter.
    t_bounds[t_nesting++] = Bound{&b, endLeft};
}

Asn1DepthGuard::~Asn1DepthGuard()
{
    // Removes the top entry without looking at it, so guards must end in the reverse order of
    // their creation, as local objects do.
    --t_nesting;
}

void detail::checkPrimitiveLength(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, const char* func)
{
    // BER allows the indefinite form for constructed values only. It is refused first, so that the
    // marker is not taken for a number of bytes.
    if (elmtLen == INDEFINITE_LEN)
        throw SNACC::SnaccException(__FILE__, __LINE__, func, "indefinite length on primitive", DECODE_ERROR);
    // Only the possible exception matters here; the returned position is not needed.
    checkWithin(b, elmtLen, func);
}

void detail::decodeConstructedOctets(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen,
                                     SNACC::AsnLen& bytesDecoded, std::string& out, const char* func)
{
    // Appends to out, so what the caller already has in it stays in front of the segments.
    auto onPrimitive = [&](SNACC::AsnLen len, SNACC::AsnLen& count) {
        SNACC::AsnOcts segment;
        // Calls the SNACC decoder directly, as readSegments has checked the length of this segment
        // just before.
        segment.SNACC::AsnOcts::BDecContent(b, kOctsPrim, len, count);
        out.append(segment.c_str(), segment.Len());
    };
    readSegments(b, elmtLen, bytesDecoded, kOctsPrim, kOctsCons, func, onPrimitive);
}

// --- INTEGER -------------------------------------------------------------

void AsnInt::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag = SNACC::BDecTag(b, bytesDecoded);
    // An INTEGER has no constructed form, so one tag is accepted and any other throws.
    if (tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, SNACC::INTEGER_TAG_CODE))
        throw SNACC::InvalidTagException(typeName(), static_cast<long>(tag), __FILE__, __LINE__,
                                         "AsnInt::BDec");
    SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnInt::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                         SNACC::AsnLen& bytesDecoded)
{
    detail::checkPrimitiveLength(b, elmtLen, "AsnInt::BDecContent");
    SNACC::AsnInt::BDecContent(b, tagId, elmtLen, bytesDecoded);
    // Drop leading octets that only repeat the sign (X.690 8.3.2).
    unsigned long skip = 0;
    // An octet goes when the next one carries the same sign: 00 00 05 becomes 05 and FF 80 becomes
    // 80, while 00 9A stays as it is. The test for 2 keeps the last octet, so zero remains 00.
    while (m_len - skip >= 2 &&
           ((m_bytes[skip] == 0x00 && (m_bytes[skip + 1] & 0x80) == 0) ||
            (m_bytes[skip] == 0xFF && (m_bytes[skip + 1] & 0x80) != 0)))
        ++skip;
    if (skip == 0)
        return;
    unsigned long newLen = m_len - skip;
    // The octets are copied before the old array is deleted, since they are read from it. m_bytes
    // must remain an array from new[], to match the delete[] below.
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
    // Looks at the constructed bit alone and not at the whole tag, so a value with an implicit tag
    // such as 0x87 or 0xA7 is handled like one with the universal tag.
    if ((tagId & kConstructedBit) == 0) {
        detail::checkPrimitiveLength(b, elmtLen, "AsnOcts::BDecContent");
        SNACC::AsnOcts::BDecContent(b, tagId, elmtLen, bytesDecoded);
        return;
    }
    std::string joined;
    detail::decodeConstructedOctets(b, elmtLen, bytesDecoded, joined, "AsnOcts::BDecContent");
    // Reached only when the last segment has been read, so an error in a segment leaves the former
    // value in place.
    Set(joined.data(), joined.size());
}

// --- BIT STRING ----------------------------------------------------------

void AsnBits::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    // Both forms are let through; BDecContent then separates them by the constructed bit.
    expectTag(b, bytesDecoded, kBitsPrim, kBitsCons, typeName(), "AsnBits::BDec", tag);
    SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnBits::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                          SNACC::AsnLen& bytesDecoded)
{
    if ((tagId & kConstructedBit) == 0) {
        const char* func = "AsnBits::BDecContent";
        detail::checkPrimitiveLength(b, elmtLen, func);
        // The octet with the number of unused bits is mandatory, and this test must precede the
        // peek, which would otherwise look at the byte after the element.
        if (elmtLen == 0)
            throw SNACC::SnaccException(__FILE__, __LINE__, func, "BIT STRING without its unused-bits octet",
                                        DECODE_ERROR);
        // Peeked and not taken, because the SNACC decoder called below expects to read this octet
        // itself.
        const unsigned char unused = static_cast<unsigned char>(b.PeekByte());
        if (unused > 7)
            throw SNACC::SnaccException(__FILE__, __LINE__, func, "more than 7 unused bits in a BIT STRING",
                                        DECODE_ERROR);
        // The content 04 alone would claim four unused bits in an octet that does not exist.
        if (unused != 0 && elmtLen == 1)
            throw SNACC::SnaccException(__FILE__, __LINE__, func, "unused bits in an empty BIT STRING",
                                        DECODE_ERROR);
        clear();
        if (elmtLen == 1) {
            // No bits: left without storage, as the run time's encoder of a named bit list
            // reads a byte of any storage it holds.
            b.GetByte();
            // The SNACC decoder is not called on this path, so the one octet taken here has to be
            // counted by hand.
            ++bytesDecoded;
            return;
        }
        SNACC::AsnBits::BDecContent(b, tagId, elmtLen, bytesDecoded);
        return;
    }
    std::vector<unsigned char> joined;
    size_t totalBits = 0;
    // Set by the segment before. It is tested when another one arrives, which is how the last
    // segment alone may end inside an octet.
    bool lastHadUnusedBits = false;
    auto onPrimitive = [&](SNACC::AsnLen len, SNACC::AsnLen& count) {
        // Only the last segment may leave bits unused (X.690 8.6.4).
        if (lastHadUnusedBits)
            throw SNACC::SnaccException(__FILE__, __LINE__, "AsnBits::BDecContent",
                                        "unused bits in a segment that is not the last", DECODE_ERROR);
        // Decoded with this class and the primitive tag, so each segment passes the unused-bits
        // tests above and cannot nest further.
        AsnBits segment;
        segment.BDecContent(b, kBitsPrim, len, count);
        size_t bits = segment.BitLen();
        const unsigned char* data = segment.data();
        for (size_t i = 0; i < segment.length(); ++i)
            joined.push_back(data[i]);
        // Octets and bits are counted apart: 00 AA and 04 F0 give the octets AA F0 with 8 + 4 = 12
        // bits. Joining whole octets works because the earlier segments end on an octet boundary.
        totalBits += bits;
        lastHadUnusedBits = (bits % 8) != 0;
    };
    readSegments(b, elmtLen, bytesDecoded, kBitsPrim, kBitsCons, "AsnBits::BDecContent", onPrimitive);
    // Saved here and put back at the end, so that neither clear nor Set has a say in whether this
    // is a named bit list.
    bool named = nblFlag;
    // Without bits the value is left without storage, as on the primitive path.
    if (totalBits == 0)
        clear();
    else
        Set(joined.data(), totalBits);
    nblFlag = named;
}

// --- ENUMERATED, OBJECT IDENTIFIER, RELATIVE-OID, BOOLEAN, NULL -----------

namespace {

// Reads the identifier, which must be the primitive universal one, and the length.
SNACC::AsnLen expectPrimitive(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded, SNACC::BER_UNIV_CODE code,
                              const char* type, const char* func, SNACC::AsnTag& tag)
{
    tag = SNACC::BDecTag(b, bytesDecoded);
    // The whole tag is compared, so the constructed form and other tag classes throw as well. A
    // value with an implicit tag has to enter through BDecContent.
    if (tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, code))
        throw SNACC::InvalidTagException(type, static_cast<long>(tag), __FILE__, __LINE__, func);
    return SNACC::BDecLen(b, bytesDecoded);
}

} // namespace

void AsnEnum::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    SNACC::AsnLen len = expectPrimitive(b, bytesDecoded, SNACC::ENUM_TAG_CODE, typeName(), "AsnEnum::BDec", tag);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnEnum::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                          SNACC::AsnLen& bytesDecoded)
{
    // Keeps the SNACC decoder from being given a length that reaches past the enclosing element.
    detail::checkPrimitiveLength(b, elmtLen, "AsnEnum::BDecContent");
    SNACC::AsnEnum::BDecContent(b, tagId, elmtLen, bytesDecoded);
}

void AsnOid::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    SNACC::AsnLen len = expectPrimitive(b, bytesDecoded, SNACC::OID_TAG_CODE, typeName(), "AsnOid::BDec", tag);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnOid::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                         SNACC::AsnLen& bytesDecoded)
{
    // The tag is passed on untested, since only BDec asks for the universal one; the length is
    // what has to hold on both ways in.
    detail::checkPrimitiveLength(b, elmtLen, "AsnOid::BDecContent");
    SNACC::AsnOid::BDecContent(b, tagId, elmtLen, bytesDecoded);
}

void AsnRelativeOid::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    // The type name and function passed in serve the exception alone; the tag code decides what is
    // accepted.
    SNACC::AsnLen len =
        expectPrimitive(b, bytesDecoded, SNACC::RELATIVE_OID_TAG_CODE, typeName(), "AsnRelativeOid::BDec", tag);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnRelativeOid::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                                 SNACC::AsnLen& bytesDecoded)
{
    detail::checkPrimitiveLength(b, elmtLen, "AsnRelativeOid::BDecContent");
    SNACC::AsnRelativeOid::BDecContent(b, tagId, elmtLen, bytesDecoded);
}

void AsnBool::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    SNACC::AsnLen len = expectPrimitive(b, bytesDecoded, SNACC::BOOLEAN_TAG_CODE, typeName(), "AsnBool::BDec", tag);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnBool::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                          SNACC::AsnLen& bytesDecoded)
{
    // Runs before the SNACC decoder takes any content, so a truncated element fails here with the
    // read position still at its content.
    detail::checkPrimitiveLength(b, elmtLen, "AsnBool::BDecContent");
    SNACC::AsnBool::BDecContent(b, tagId, elmtLen, bytesDecoded);
}

void AsnNull::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    SNACC::AsnTag tag;
    SNACC::AsnLen len = expectPrimitive(b, bytesDecoded, SNACC::NULLTYPE_TAG_CODE, typeName(), "AsnNull::BDec", tag);
    BDecContent(b, tag, len, bytesDecoded);
}

void AsnNull::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                          SNACC::AsnLen& bytesDecoded)
{
    // A length of zero passes even when the enclosing element has no bytes left.
    detail::checkPrimitiveLength(b, elmtLen, "AsnNull::BDecContent");
    SNACC::AsnNull::BDecContent(b, tagId, elmtLen, bytesDecoded);
}

// --- ANY -----------------------------------------------------------------

namespace {

// Frees what an earlier decode left behind. The pointers are set to null so that a later release
// or the destructor does not free them twice.
void releaseAny(SNACC::AsnAny& any)
{
    delete any.value;
    any.value = nullptr;
    delete any.anyBuf;
    any.anyBuf = nullptr;
}

void checkAnyLength(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen len, const char* func)
{
    // A primitive must have a definite length inside the enclosing element. For a constructed
    // value the indefinite form passes here, as it has no length to compare.
    if ((tag & kConstructedBit) == 0)
        detail::checkPrimitiveLength(b, len, func);
    else if (len != INDEFINITE_LEN)
        checkWithin(b, len, func);
}

const char* const kAnyFunc = "AsnAny::BDec";

// Needed because walkContent and walkElement call each other, one level deeper each time.
SNACC::AsnLen walkElement(const SNACC::AsnBuf& b, SNACC::AsnLen room, unsigned depth, bool& eoc);

// Reads the content of an element of the given form and length (and every element inside
// it) within room bytes; gives the bytes it takes. Malformed or overlong data throws, and so
// does an indefinite length (the run time's copy of those ends at the wrong end-of-contents
// mark or mangles constructed strings).
SNACC::AsnLen walkContent(const SNACC::AsnBuf& b, bool constructed, SNACC::AsnLen len, SNACC::AsnLen room,
                          unsigned depth)
{
    if (len == INDEFINITE_LEN)
        throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, "indefinite length in an open type",
                                    DECODE_ERROR);
    // depth is passed by value, so sibling elements start from the same level. It begins at 0
    // apart from t_nesting, and the walk accepts at most kAsn1MaxNesting - 1 constructed levels
    // inside one another.
    if (constructed && ++depth >= kAsn1MaxNesting)
        throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, "nesting of constructed values too deep",
                                    DECODE_ERROR);
    SNACC::AsnLen used = 0;
    if (len > room)
        throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, kBeyond, DECODE_ERROR);
    if (!constructed) {
        std::string skipped;
        // Reads the content only to move past it; the string is thrown away.
        if (len != 0)
            b.GetSeg(skipped, static_cast<long>(len));
        return len;
    }
    // For the content 02 01 01 02 01 02 with len 6, the first element takes 3 bytes and leaves a
    // room of 3 for the second. As no element may exceed its room, the loop ends with used equal
    // to len.
    while (used < len) {
        bool end = false;
        used += walkElement(b, len - used, depth, end);
        if (end)
            throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, "end-of-contents in a definite length",
                                        DECODE_ERROR);
    }
    return used;
}

// Reads one element within room bytes as walkContent does; an end-of-contents mark sets eoc.
SNACC::AsnLen walkElement(const SNACC::AsnBuf& b, SNACC::AsnLen room, unsigned depth, bool& eoc)
{
    SNACC::AsnLen used = 0;
    const SNACC::AsnTag tag = SNACC::BDecTag(b, used);
    const SNACC::AsnLen len = SNACC::BDecLen(b, used);
    // The header itself may already pass the end. Testing that here also keeps room - used below
    // from wrapping round.
    if (used > room)
        throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, kBeyond, DECODE_ERROR);
    if (tag == EOC_TAG_ID) {
        if (len != 0)
            throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, "end-of-contents with a length",
                                        DECODE_ERROR);
        // Only reported, not thrown, so that the caller can name the place where the mark was
        // found.
        eoc = true;
        return used;
    }
    return used + walkContent(b, (tag & kConstructedBit) != 0, len, room - used, depth);
}

// Bytes left to the end of the enclosing element.
SNACC::AsnLen roomLeft(const SNACC::AsnBuf& b)
{
    const SNACC::AsnLen left = b.length();
    const SNACC::AsnLen end = enclosingEnd(b);
    // The same test as in checkWithin, but the room is returned because the length of the element
    // is not known yet.
    if (left < end)
        throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, kBeyond, DECODE_ERROR);
    return left - end;
}

} // namespace

void AsnAny::BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded)
{
    // Done before anything can throw, so a failed decode leaves the object empty and not with its
    // former value.
    releaseAny(*this);
    // With ai set the walk is skipped and the SNACC decoder is called straight away.
    if (ai == nullptr) {
        // Kept raw: the run time copies the element, and ends the process when that copy
        // fails (its error leaves through a path that cannot throw). The whole element is
        // read here first, so only well-formed data inside the enclosing element reaches it.
        const SNACC::AsnBufLoc start = b.GetReadLoc();
        bool eoc = false;
        // The count is not used: what matters is that the walk does not throw and whether it met
        // an end-of-contents mark.
        walkElement(b, roomLeft(b), 0, eoc);
        if (eoc)
            throw SNACC::SnaccException(__FILE__, __LINE__, kAnyFunc, "end-of-contents instead of a value",
                                        DECODE_ERROR);
        // Goes back to the identifier, since the walk has moved the read position past the element
        // the SNACC decoder is about to read.
        b.SetReadLoc(start);
    }
    // bytesDecoded grows here alone; the walk kept its own count, so the element is not counted
    // twice.
    SNACC::AsnAny::BDec(b, bytesDecoded);
}

void AsnAny::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen len, SNACC::AsnLen& bytesDecoded)
{
    releaseAny(*this);
    // Applies with and without ai, and is the only length check made here when ai is set.
    checkAnyLength(b, tag, len, "AsnAny::BDecContent");
    if (ai == nullptr) {
        // As in BDec: the content is read here before the run time copies it.
        const SNACC::AsnBufLoc start = b.GetReadLoc();
        // The caller has already read identifier and length, so the walk starts at the content and
        // the rewind returns there.
        walkContent(b, (tag & kConstructedBit) != 0, len, roomLeft(b), 0);
        b.SetReadLoc(start);
    }
    SNACC::AsnAny::BDecContent(b, tag, len, bytesDecoded);
}

long AsnEnum::IndexedVal(long* enumList, long numVals) const
{
    const long held = static_cast<long>(static_cast<AsnIntType>(*this));
    // Returns the position and not the value: in a list 0, 1, 5 the value 5 has index 2. If a
    // value is listed twice, the first position counts.
    for (long i = 0; i < numVals; ++i)
        if (enumList[i] == held)
            return i;
    // Reported as an encoding error, since a value without an index cannot be written.
    throw SNACC::SnaccException(__FILE__, __LINE__, "AsnEnum::IndexedVal", "value is not in enumerated List",
                                ENCODE_ERROR);
}

void AsnEnum::SetIndex(long* enumList, long numVals, long index)
{
    // The reverse of IndexedVal. The index has to be tested before enumList is read: five values
    // need three bits, and those can also hold 5, 6 and 7.
    if (index < 0 || index >= numVals)
        throw SNACC::SnaccException(__FILE__, __LINE__, "AsnEnum::SetIndex",
                                    "enumerated index out of range", DECODE_ERROR);
    Set(enumList[index]);
}

} // namespace scframework
