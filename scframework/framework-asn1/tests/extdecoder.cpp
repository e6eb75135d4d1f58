// Decoder of the extensible Ext written by hand: esnacc's own drops the tag of an
// extension addition that follows a known component.
#include "conventionstest.h"

namespace scframework::asn1test {

void Ext::BDecContent(const AsnBuf& _b, AsnTag /*tag0*/, AsnLen elmtLen0, AsnLen& bytesDecoded)
{
    FUNC(" Ext::BDecContent");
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

    if (atEnd())
        throw EXCEPT("SEQUENCE is missing non-optional root elmt (a)", DECODE_ERROR);
    AsnTag tag1 = BDecTag(_b, seqBytesDecoded);
    if (tag1 != MAKE_TAG_ID(UNIV, PRIM, INTEGER_TAG_CODE))
        throw EXCEPT("SEQUENCE is missing non-optional root elmt (a)", DECODE_ERROR);
    AsnLen elmtLen1 = BDecLen(_b, seqBytesDecoded);
    a.BDecContent(_b, tag1, elmtLen1, seqBytesDecoded);

    if (!atEnd() && static_cast<unsigned char>(_b.PeekByte()) == 0x80) {
        tag1 = BDecTag(_b, seqBytesDecoded);
        elmtLen1 = BDecLen(_b, seqBytesDecoded);
        b = new AsnInt;
        b->BDecContent(_b, tag1, elmtLen1, seqBytesDecoded);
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

} // namespace scframework::asn1test
