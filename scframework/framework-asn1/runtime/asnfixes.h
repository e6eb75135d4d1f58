#pragma once
// Run-time corrections for the generated ASN.1 types.
//
// Every generated header includes this file. The classes below live in namespace
// scframework and therefore take precedence over the SNACC classes of the same name
// for all code generated into scframework::<module> namespaces.

#include "asn-incl.h"

#include <string>

namespace scframework {

// Deepest nesting of constructed values a decode accepts; deeper data is refused
// with the run time's decoding error instead of exhausting the stack.
inline constexpr unsigned kAsn1MaxNesting = 64;

// Counts the nesting of decoders on this thread (one per generated BDecContent and
// per constructed string segment level). Given the buffer and the content length,
// it also refuses a length beyond what the enclosing element still holds and makes
// the content the bound for the elements inside it.
class Asn1DepthGuard {
public:
    explicit Asn1DepthGuard(const char* func);
    Asn1DepthGuard(const char* func, const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen);
    ~Asn1DepthGuard();
    Asn1DepthGuard(const Asn1DepthGuard&) = delete;
    Asn1DepthGuard& operator=(const Asn1DepthGuard&) = delete;
};

// INTEGER whose content octets are made minimal when decoded.
class AsnInt : public SNACC::AsnInt {
public:
    using SNACC::AsnInt::AsnInt;
    AsnInt() = default;
    AsnInt(const SNACC::AsnInt& that) : SNACC::AsnInt(that) {}
    using SNACC::AsnInt::operator=;
    AsnInt& operator=(::AsnIntType value) { Set(value); return *this; }
    SNACC::AsnType* Clone() const override { return new AsnInt(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

// OCTET STRING whose constructed form is decoded with correct byte counts and a
// bounded nesting.
class AsnOcts : public SNACC::AsnOcts {
public:
    using SNACC::AsnOcts::AsnOcts;
    AsnOcts() = default;
    AsnOcts(const SNACC::AsnOcts& that) : SNACC::AsnOcts(that) {}
    using SNACC::AsnOcts::operator=;
    SNACC::AsnType* Clone() const override { return new AsnOcts(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

// BIT STRING that accepts the constructed form (definite or indefinite length);
// it is always encoded primitive. The unused-bits octet is checked (at most 7, none
// without data) and the bits held before are freed.
class AsnBits : public SNACC::AsnBits {
public:
    using SNACC::AsnBits::AsnBits;
    AsnBits() = default;
    AsnBits(const SNACC::AsnBits& that) : SNACC::AsnBits(that) {}
    using SNACC::AsnBits::operator=;
    SNACC::AsnType* Clone() const override { return new AsnBits(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

// ENUMERATED whose PER index is the position of its value in the enumerator
// list (the run time counts the positions from the end of the list and maps an
// index past the list to 0).
class AsnEnum : public SNACC::AsnEnum {
public:
    AsnEnum(int value = 0) : SNACC::AsnEnum(value) {}
    AsnEnum(const SNACC::AsnEnum& that) : SNACC::AsnEnum(that) {}
    SNACC::AsnType* Clone() const override { return new AsnEnum(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
    long IndexedVal(long* enumList, long numVals) const;
    void SetIndex(long* enumList, long numVals, long index);
};

// OBJECT IDENTIFIER and RELATIVE-OID whose content length is checked before the
// run time allocates for it.
class AsnOid : public SNACC::AsnOid {
public:
    using SNACC::AsnOid::AsnOid;
    AsnOid() = default;
    AsnOid(const SNACC::AsnOid& that) : SNACC::AsnOid(that) {}
    AsnOid& operator=(const SNACC::AsnOid& that)
    {
        SNACC::AsnOid::operator=(that);
        return *this;
    }
    AsnOid& operator=(const char* dotted) { return *this = SNACC::AsnOid(dotted); }
    SNACC::AsnType* Clone() const override { return new AsnOid(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

class AsnRelativeOid : public SNACC::AsnRelativeOid {
public:
    using SNACC::AsnRelativeOid::AsnRelativeOid;
    AsnRelativeOid() = default;
    AsnRelativeOid(const SNACC::AsnRelativeOid& that) : SNACC::AsnRelativeOid(that) {}
    AsnRelativeOid& operator=(const SNACC::AsnRelativeOid& that)
    {
        SNACC::AsnRelativeOid::operator=(that);
        return *this;
    }
    AsnRelativeOid& operator=(const char* dotted) { return *this = SNACC::AsnRelativeOid(dotted); }
    SNACC::AsnType* Clone() const override { return new AsnRelativeOid(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

// BOOLEAN and NULL whose content length is checked first.
class AsnBool : public SNACC::AsnBool {
public:
    using SNACC::AsnBool::AsnBool;
    using SNACC::AsnBool::operator=;
    SNACC::AsnType* Clone() const override { return new AsnBool(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

class AsnNull : public SNACC::AsnNull {
public:
    SNACC::AsnType* Clone() const override { return new AsnNull(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded);
};

// Open type that frees the value or raw element it holds before it decodes
// again, and checks the length of an element kept raw.
class AsnAny : public SNACC::AsnAny {
public:
    AsnAny() = default;
    AsnAny(const SNACC::AsnAny& that) : SNACC::AsnAny(that) {}
    AsnAny& operator=(const SNACC::AsnAny& that)
    {
        SNACC::AsnAny::operator=(that);
        return *this;
    }
    SNACC::AsnType* Clone() const override { return new AsnAny(*this); }
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override;
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen len, SNACC::AsnLen& bytesDecoded);
};
using AsnAnyDefinedBy = AsnAny;

namespace detail {
// Throws the decoding error unless the content of a primitive element, elmtLen
// bytes at the read position of b, lies inside the innermost enclosing element
// (the whole buffer when there is none).
void checkPrimitiveLength(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, const char* func);

// Joins the OCTET STRING segments of a constructed value (content only).
void decodeConstructedOctets(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& bytesDecoded,
                             std::string& out, const char* func);
} // namespace detail

// Character string whose constructed form (OCTET STRING segments, X.690 8.23.6) is
// decoded with correct byte counts and a bounded nesting.
template <typename Base>
class AsnStringFix : public Base {
public:
    using Base::Base;
    using Base::operator=;
    AsnStringFix() = default;
    // The run time's copy stops at the first zero byte; every byte is copied.
    AsnStringFix(const AsnStringFix& that) : Base(that) { this->assign(that); }
    AsnStringFix& operator=(const AsnStringFix& that) = default;
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override
    {
        SNACC::AsnTag tag = SNACC::BDecTag(b, bytesDecoded);
        if (tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, this->tagCode()) &&
            tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::CONS, this->tagCode()))
            throw SNACC::InvalidTagException(this->typeName(), static_cast<long>(tag), __FILE__, __LINE__,
                                             "AsnString::BDec");
        SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
        BDecContent(b, tag, len, bytesDecoded);
    }
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded)
    {
        if ((tagId & 0x20000000) == 0) {
            detail::checkPrimitiveLength(b, elmtLen, "AsnString::BDecContent");
            Base::BDecContent(b, tagId, elmtLen, bytesDecoded);
            return;
        }
        std::string joined;
        detail::decodeConstructedOctets(b, elmtLen, bytesDecoded, joined, "AsnString::BDecContent");
        this->assign(joined);
    }
};

// BMPString, UniversalString and UTF8String: the length is checked, and the
// segments of the constructed form are joined and then decoded as one primitive
// value (the run time's own joining leaks the segments).
template <typename Base>
class WideStringFix : public Base {
public:
    using Base::Base;
    using Base::operator=;
    void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override
    {
        SNACC::AsnTag tag = SNACC::BDecTag(b, bytesDecoded);
        if (tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::PRIM, this->tagCode()) &&
            tag != MAKE_TAG_ID(SNACC::UNIV, SNACC::CONS, this->tagCode()))
            throw SNACC::InvalidTagException(this->typeName(), static_cast<long>(tag), __FILE__, __LINE__,
                                             "WideAsnString::BDec");
        SNACC::AsnLen len = SNACC::BDecLen(b, bytesDecoded);
        BDecContent(b, tag, len, bytesDecoded);
    }
    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded) override
    {
        if ((tagId & 0x20000000) == 0) {
            detail::checkPrimitiveLength(b, elmtLen, "WideAsnString::BDecContent");
            Base::BDecContent(b, tagId, elmtLen, bytesDecoded);
            return;
        }
        std::string joined;
        detail::decodeConstructedOctets(b, elmtLen, bytesDecoded, joined, "WideAsnString::BDecContent");
        SNACC::AsnBuf whole(joined.data(), joined.size());
        SNACC::AsnLen used = 0;
        Base::BDecContent(whole, tagId & ~SNACC::AsnTag(0x20000000), joined.size(), used);
    }
};

#define MD_ASN1_STRING_FIX(Name)                                                          \
    class Name : public AsnStringFix<SNACC::Name> {                                      \
    public:                                                                               \
        using AsnStringFix<SNACC::Name>::AsnStringFix;                                    \
        using AsnStringFix<SNACC::Name>::operator=;                                       \
        Name() = default;                                                                 \
        SNACC::AsnType* Clone() const override { return new Name(*this); }               \
    };

MD_ASN1_STRING_FIX(NumericString)
MD_ASN1_STRING_FIX(PrintableString)
MD_ASN1_STRING_FIX(TeletexString)
MD_ASN1_STRING_FIX(VideotexString)
MD_ASN1_STRING_FIX(IA5String)
MD_ASN1_STRING_FIX(GraphicString)
MD_ASN1_STRING_FIX(VisibleString)
MD_ASN1_STRING_FIX(GeneralString)
MD_ASN1_STRING_FIX(UTCTime)
MD_ASN1_STRING_FIX(GeneralizedTime)

#undef MD_ASN1_STRING_FIX

#define MD_ASN1_WIDE_STRING_FIX(Name)                                                     \
    class Name : public WideStringFix<SNACC::Name> {                                     \
    public:                                                                               \
        using WideStringFix<SNACC::Name>::WideStringFix;                                  \
        using WideStringFix<SNACC::Name>::operator=;                                      \
        Name() = default;                                                                 \
        SNACC::AsnType* Clone() const override { return new Name(*this); }               \
    };

MD_ASN1_WIDE_STRING_FIX(BMPString)
MD_ASN1_WIDE_STRING_FIX(UniversalString)
MD_ASN1_WIDE_STRING_FIX(UTF8String)

#undef MD_ASN1_WIDE_STRING_FIX

// The run time's other names of two string classes.
using T61String = TeletexString;
using ISO646String = VisibleString;

} // namespace scframework
