#pragma once
// Run-time corrections for the generated ASN.1 types.
//
// Every generated header includes this file. The classes below live in namespace
// scframework and therefore take precedence over the SNACC classes of the same name
// for all code generated into scframework::<module> namespaces.

#include "asn-incl.h"

namespace scframework {

// Deepest nesting of constructed values a decode accepts; deeper data is refused
// with the run time's decoding error instead of exhausting the stack.
inline constexpr unsigned kAsn1MaxNesting = 64;

// Counts the nesting of decoders on this thread (one per generated BDecContent and
// per constructed string segment level).
class Asn1DepthGuard {
public:
    explicit Asn1DepthGuard(const char* func);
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
// it is always encoded primitive.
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

} // namespace scframework
