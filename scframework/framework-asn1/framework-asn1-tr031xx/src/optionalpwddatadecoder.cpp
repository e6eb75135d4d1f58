// Decoder of the extensible OptionalPwdData written by hand: esnacc's own drops the
// tag of an extension addition that follows a known component.
#include "tr03111.h"

#include <type_traits>

namespace scframework::tr031xx {

void OptionalPwdData::BDecContent(const AsnBuf& _b, AsnTag /*tag0*/, AsnLen elmtLen0, AsnLen& bytesDecoded)
{
    FUNC(" OptionalPwdData::BDecContent");
    scframework::Asn1DepthGuard depthGuard(_func, _b, elmtLen0);
    Clear();
    extension.extList.clear();
    AsnLen seqBytesDecoded = 0;
    bool ended = false;
    auto atEnd = [&]() {
        if (ended)
            return true;
        if (elmtLen0 == INDEFINITE_LEN) {
            if (_b.PeekByte() == 0) {
                BDecEoc(_b, seqBytesDecoded);
                ended = true;
            }
        } else if (seqBytesDecoded >= elmtLen0) {
            ended = true;
        }
        return ended;
    };
    // Identifier octet of the next element, when one remains.
    auto next = [&]() -> int { return atEnd() ? -1 : static_cast<unsigned char>(_b.PeekByte()); };

    if (atEnd())
        throw EXCEPT("SEQUENCE is missing non-optional root elmt (pwdFlags)", DECODE_ERROR);
    AsnTag tag1 = BDecTag(_b, seqBytesDecoded);
    if (tag1 != MAKE_TAG_ID(UNIV, PRIM, BITSTRING_TAG_CODE) && tag1 != MAKE_TAG_ID(UNIV, CONS, BITSTRING_TAG_CODE))
        throw EXCEPT("SEQUENCE is missing non-optional root elmt (pwdFlags)", DECODE_ERROR);
    AsnLen elmtLen1 = BDecLen(_b, seqBytesDecoded);
    pwdFlags.BDecContent(_b, tag1, elmtLen1, seqBytesDecoded);

    // The optional components in definition order, each taken on its own identifier.
    auto take = [&](int identifier, auto*& member) {
        if (next() != identifier)
            return;
        AsnTag tag = BDecTag(_b, seqBytesDecoded);
        AsnLen len = BDecLen(_b, seqBytesDecoded);
        member = new std::remove_reference_t<decltype(*member)>;
        member->BDecContent(_b, tag, len, seqBytesDecoded);
    };
    take(0xA0, resuming_Pwds);
    take(0xA1, resetting_Pwds);
    take(0xA2, changing_PwdsUT);
    take(0x83, pwdType);
    take(0x84, minLength);
    take(0x85, storedLength);
    take(0x86, maxLength);
    if (next() == 0x87 || next() == 0xA7) {
        AsnTag tag = BDecTag(_b, seqBytesDecoded);
        AsnLen len = BDecLen(_b, seqBytesDecoded);
        padChar = new AsnOcts;
        padChar->BDecContent(_b, tag, len, seqBytesDecoded);
    }

    // Everything after the known components is kept, undecoded, in the extension.
    while (!atEnd()) {
        AsnAny extAny;
        extAny.BDec(_b, seqBytesDecoded);
        extension.extList.push_back(extAny);
    }

    bytesDecoded += seqBytesDecoded;
    if (elmtLen0 != INDEFINITE_LEN && seqBytesDecoded != elmtLen0)
        throw EXCEPT("Length discrepancy on sequence", DECODE_ERROR);
}

} // namespace scframework::tr031xx
