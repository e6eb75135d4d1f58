// Open-type registrations made while the library loads.
#include "authenticationframework.h"
#include "certificateextensionsdef.h"
#include "selectedattributetypes.h"

#include "scframework/framework-asn1/framework-asn1-common/src/registrations.h"
#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace a = scframework::asn1;
using asn1test::decode;
using asn1test::encode;
using asn1test::hex;
using asn1test::unhex;

// One expected row of the OID table. The key is the dotted OID, the number is what GetId() reports
// once the key is looked up, and the type is the typeName() of the registered prototype. Several
// keys share a type, such as the many DirectoryString rows, so the number is what tells those rows
// apart.
struct Registered {
    const char* key;
    int number;
    const char* type;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Registered. With it a failing row is reported by its OID instead of a dump of the struct's
// bytes.
void PrintTo(const Registered& r, std::ostream* os) { *os << r.key; }

// "<number> <type name of the prototype>", or "none".
std::string lookUp(const char* dotted)
{
    // The probe holds no value. SetTypeByOid only performs the table lookup and leaves its result
    // in ai, which stays null for a key that is not registered.
    SNACC::AsnAny probe;
    probe.SetTypeByOid(SNACC::AsnOid(dotted));
    if (!probe.ai)
        return "none";
    return std::to_string(probe.GetId()) + " " + probe.ai->typeToClone->typeName();
}

// An empty fixture that carries the parameter type. The three instantiations below have different
// prefixes and run the same test body, one for each module's range of numbers.
class OidRegistrations : public ::testing::TestWithParam<Registered> {};

// The row is formatted the same way as the result of lookUp, so a mismatch shows the wrong number
// and the wrong type in one message. A missing registration shows up as "none".
TEST_P(OidRegistrations, KeyHasItsNumberAndType)
{
    EXPECT_EQ(lookUp(GetParam().key), std::to_string(GetParam().number) + " " + GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    AuthenticationFramework, OidRegistrations,
    ::testing::Values(Registered{"2.16.840.1.101.2.1.1.19", 0, "Dss_Parms"},
                      Registered{"2.16.840.1.101.2.1.1.10", 1, "Kea_Parms"},
                      Registered{"2.16.840.1.101.2.1.1.20", 2, "Kea_Dss_Parms"},
                      Registered{"1.2.840.10040.4.1", 3, "DSAParameters"},
                      Registered{"1.2.840.10040.4.3", 4, "AsnNull"},
                      Registered{"2.16.840.1.101.2.1.1.22", 5, "AsnOcts"},
                      Registered{"1.2.840.113549.1.1.1", 6, "AsnNull"},
                      Registered{"1.2.840.113549.1.1.2", 7, "AsnNull"},
                      Registered{"1.2.840.113549.1.1.3", 8, "AsnNull"},
                      Registered{"1.2.840.113549.1.1.4", 9, "AsnNull"},
                      Registered{"1.2.840.113549.1.3.1", 10, "DHParameter"},
                      Registered{"2.5.4.58", 11, "AttributeCertificate"},
                      Registered{"2.5.4.35", 12, "AsnOcts"},
                      Registered{"2.5.4.36", 13, "Certificate"},
                      Registered{"2.5.4.37", 14, "Certificate"},
                      Registered{"2.5.4.40", 15, "CertificatePair"},
                      Registered{"2.5.4.38", 16, "CertificateList"},
                      Registered{"2.5.4.39", 17, "CertificateList"},
                      Registered{"2.5.4.59", 18, "CertificateList"}));

// These two numbers follow directly on 125, the last one of the selected attribute types below,
// although this module registers before that one.
INSTANTIATE_TEST_SUITE_P(InformationFramework, OidRegistrations,
                         ::testing::Values(Registered{"2.5.4.0", 126, "AsnOid"},
                                           Registered{"2.5.4.1", 127, "RDNSequence"}));

INSTANTIATE_TEST_SUITE_P(
    SelectedAttributeTypes, OidRegistrations,
    ::testing::Values(Registered{"2.5.4.2", 65, "DirectoryString"},
                      Registered{"2.5.4.41", 66, "DirectoryString"},
                      Registered{"2.5.4.3", 67, "DirectoryString"},
                      Registered{"2.5.4.4", 68, "DirectoryString"},
                      Registered{"2.5.4.42", 69, "DirectoryString"},
                      Registered{"2.5.4.43", 70, "DirectoryString"},
                      Registered{"2.5.4.44", 71, "DirectoryString"},
                      Registered{"2.5.4.45", 72, "AsnBits"},
                      Registered{"2.5.4.46", 73, "PrintableString"},
                      Registered{"2.5.4.5", 74, "PrintableString"},
                      Registered{"2.5.4.6", 75, "PrintableString"},
                      Registered{"2.5.4.7", 76, "DirectoryString"},
                      Registered{"2.5.4.7.1", 77, "DirectoryString"},
                      Registered{"2.5.4.8", 78, "DirectoryString"},
                      Registered{"2.5.4.8.1", 79, "DirectoryString"},
                      Registered{"2.5.4.9", 80, "DirectoryString"},
                      Registered{"2.5.4.9.1", 81, "DirectoryString"},
                      Registered{"2.5.4.51", 82, "DirectoryString"},
                      Registered{"2.5.4.10", 83, "DirectoryString"},
                      Registered{"2.5.4.10.1", 84, "DirectoryString"},
                      Registered{"2.5.4.11", 85, "DirectoryString"},
                      Registered{"2.5.4.11.1", 86, "DirectoryString"},
                      Registered{"2.5.4.12", 87, "DirectoryString"},
                      Registered{"2.5.4.13", 88, "DirectoryString"},
                      Registered{"2.5.4.14", 89, "Guide"},
                      Registered{"2.5.4.47", 90, "EnhancedGuide"},
                      Registered{"2.5.4.15", 91, "DirectoryString"},
                      Registered{"2.5.4.16", 92, "PostalAddress"},
                      Registered{"2.5.4.16.1", 93, "PostalAddress"},
                      Registered{"2.5.4.17", 94, "DirectoryString"},
                      Registered{"2.5.4.17.1", 95, "DirectoryString"},
                      Registered{"2.5.4.18", 96, "DirectoryString"},
                      Registered{"2.5.4.18.1", 97, "DirectoryString"},
                      Registered{"2.5.4.19", 98, "DirectoryString"},
                      Registered{"2.5.4.19.1", 99, "DirectoryString"},
                      Registered{"2.5.4.20", 100, "PrintableString"},
                      Registered{"2.5.4.20.1", 101, "PrintableString"},
                      Registered{"2.5.4.21", 102, "TelexNumber"},
                      Registered{"2.5.4.21.1", 103, "TelexNumber"},
                      Registered{"2.5.4.22", 104, "TeletexTerminalIdentifier"},
                      Registered{"2.5.4.22.1", 105, "TeletexTerminalIdentifier"},
                      Registered{"2.5.4.23", 106, "FacsimileTelephoneNumber"},
                      Registered{"2.5.4.23.1", 107, "FacsimileTelephoneNumber"},
                      Registered{"2.5.4.24", 108, "NumericString"},
                      Registered{"2.5.4.25", 109, "NumericString"},
                      Registered{"2.5.4.25.1", 110, "NumericString"},
                      Registered{"2.5.4.26", 111, "PostalAddress"},
                      Registered{"2.5.4.27", 112, "PrintableString"},
                      Registered{"2.5.4.28", 113, "PreferredDeliveryMethodAttribute"},
                      Registered{"2.5.4.29", 114, "PresentationAddress"},
                      Registered{"2.5.4.30", 115, "AsnOid"},
                      Registered{"2.5.4.48", 116, "ProtocolInformation"},
                      Registered{"2.5.4.49", 117, "RDNSequence"},
                      Registered{"2.5.4.31", 118, "RDNSequence"},
                      Registered{"2.5.4.50", 119, "NameAndOptionalUID"},
                      Registered{"2.5.4.32", 120, "RDNSequence"},
                      Registered{"2.5.4.33", 121, "RDNSequence"},
                      Registered{"2.5.4.34", 122, "RDNSequence"},
                      Registered{"1.2.840.113549.1.9.1", 123, "IA5String"},
                      Registered{"0.9.2342.19200300.100.1.1", 124, "DirectoryString"},
                      Registered{"0.9.2342.19200300.100.1.25", 125, "IA5String"}));

// Order matters because the first registration of a key is the one that stays, as
// FirstRegistrationWins shows below. If two modules ever claimed the same key, the one named
// earlier in this list would keep it.
TEST(Registrations, ModulesRegisterInLoadOrder)
{
    // The names are copied into a vector of strings so that the comparison is by content and a
    // failure prints both lists.
    const std::vector<std::string> order(a::registrationOrder().begin(), a::registrationOrder().end());
    EXPECT_EQ(order, (std::vector<std::string>{"authentication framework", "information framework",
                                               "selected attribute types", "O/R address"}));
}

TEST(Registrations, IntegerKeysHaveATableOfTheirOwn)
{
    // 2.5.4.3 and the integer 3 are both keys, each in its own table.
    SNACC::AsnAny byInt;
    // The integer key 3 leads to number 44, whereas the OID whose last arc is 3 leads to 67. A
    // lookup in the wrong table would return the other number.
    byInt.SetTypeByInt(SNACC::AsnInt(3));
    EXPECT_EQ(byInt.GetId(), 44);
    EXPECT_EQ(lookUp("2.5.4.3"), "67 DirectoryString");
    SNACC::AsnAny unknown;
    unknown.SetTypeByInt(SNACC::AsnInt(24));
    EXPECT_EQ(unknown.GetId(), -1);
    EXPECT_EQ(lookUp("2.5.4.10.2"), "none");
}

// A prototype that counts its own destruction. The destructor overrides a virtual one, so the
// count also rises when the object is deleted through a base class pointer, which is all the
// registration table knows of it.
struct Counted : SNACC::AsnNull {
    static int destroyed;
    ~Counted() override { ++destroyed; }
};
// The counter is shared by every instance and is not reset between the two steps of the test
// below, which therefore expects 1 and then 2.
int Counted::destroyed = 0;

// Both installs hit keys that are already taken, so the tables keep their content and the other
// tests see the same registrations whether they run before or after this one.
TEST(Registrations, FirstRegistrationWins)
{
    SNACC::AsnOid commonName("2.5.4.3");
    // The install call takes ownership of the new prototype and destroys it before returning when
    // the key is taken. Deleting it here as well would free it twice. The number 9201 lies outside
    // the ranges listed above, so it would be recognisable if it replaced 67.
    SNACC::AsnAny::InstallAnyByOid(commonName, 9201, new Counted);
    EXPECT_EQ(Counted::destroyed, 1) << "the later prototype is dropped";
    EXPECT_EQ(lookUp("2.5.4.3"), "67 DirectoryString");
    // The integer table follows the same rule through its own install function: key 1 keeps the
    // number 42, and the second prototype is destroyed as well.
    SNACC::AsnAny::InstallAnyByInt(1, 9202, new Counted);
    EXPECT_EQ(Counted::destroyed, 2);
    SNACC::AsnAny byInt;
    byInt.SetTypeByInt(SNACC::AsnInt(1));
    EXPECT_EQ(byInt.GetId(), 42);
}

// Decodes an AlgorithmIdentifier: "<registration number or raw> <type of the
// parameters> <re-encoding>".
std::string algorithmOf(const std::string& input)
{
    a::AlgorithmIdentifier value;
    // A decoding failure becomes part of the returned text, so refused input can be an ordinary
    // row of the case table. Encoding happens outside this block, and an exception from it would
    // fail the test.
    try {
        decode(value, unhex(input));
    } catch (const SNACC::SnaccException& e) {
        return std::string("error ") + e.what();
    }
    // "raw" remains when the parameters are absent or when no registered type was bound to them.
    // The first pointer has to be tested before the second is read through it.
    std::string bound = "raw";
    if (value.parameters && value.parameters->value)
        bound = std::to_string(value.parameters->GetId()) + " " + value.parameters->value->typeName();
    // The re-encoding is appended in both situations, which shows that parameters of an
    // unregistered type still come back byte for byte, as in the ec_public_key_raw row.
    return bound + " " + hex(encode(value));
}

// Works like algorithmOf, except that the open type is a direct member, so only its inner value
// can be null. The result carries the type name without the registration number.
std::string otherNameOf(const std::string& input)
{
    a::Other_Name value;
    try {
        decode(value, unhex(input));
    } catch (const SNACC::SnaccException& e) {
        return std::string("error ") + e.what();
    }
    std::string bound = value.type.value ? value.type.value->typeName() : "raw";
    return bound + " " + hex(encode(value));
}

// One open-type decoding. The function pointer selects which structure surrounds the open type,
// and input and expected are written as spaced hex text.
struct DecodeCase {
    const char* name;
    std::string (*run)(const std::string&);
    const char* input;
    const char* expected;
};

// Prints the row's name on failure in place of two pointers and a function address.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class BoundDecoding : public ::testing::TestWithParam<DecodeCase> {};

// The runner does the hex conversion itself, so the input text is passed on as it stands.
TEST_P(BoundDecoding, ValueDecodesWithTheRegisteredType)
{
    EXPECT_EQ(GetParam().run(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, BoundDecoding,
    ::testing::Values(
        DecodeCase{"dsa_parameters", algorithmOf, "30 14 06 07 2A 86 48 CE 38 04 01 30 09 02 01 17 02 01 0B 02 01 02",
                   "3 DSAParameters 30 14 06 07 2A 86 48 CE 38 04 01 30 09 02 01 17 02 01 0B 02 01 02"},
        DecodeCase{"rsa_null", algorithmOf, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00",
                   "6 AsnNull 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"},
        DecodeCase{"dh_parameter", algorithmOf, "30 13 06 09 2A 86 48 86 F7 0D 01 03 01 30 06 02 01 17 02 01 05",
                   "10 DHParameter 30 13 06 09 2A 86 48 86 F7 0D 01 03 01 30 06 02 01 17 02 01 05"},
        // id-ecPublicKey is registered by none of these modules.
        DecodeCase{"ec_public_key_raw", algorithmOf,
                   "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07",
                   "raw 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"},
        DecodeCase{"common_name_printable", algorithmOf, "30 09 06 03 55 04 03 13 02 41 42",
                   "67 DirectoryString 30 09 06 03 55 04 03 13 02 41 42"},
        DecodeCase{"unregistered_directory_oid", algorithmOf, "30 0A 06 04 55 04 0A 02 13 02 41 42",
                   "raw 30 0A 06 04 55 04 0A 02 13 02 41 42"},
        DecodeCase{"unique_identifier_bits", otherNameOf, "30 09 06 03 55 04 2D 03 02 00 41",
                   "AsnBits 30 09 06 03 55 04 2D 03 02 00 41"},
        DecodeCase{"unique_identifier_wrapped", otherNameOf, "30 0B 06 03 55 04 2D A0 04 03 02 00 41",
                   "error Tag [2684354560] is invalid for type AsnBits"}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks inside the bound value, which the table above identifies only by type name: tag 13 has to
// select the PrintableString alternative of the DirectoryString.
TEST(Registrations, CommonNameBindsToThePrintableAlternative)
{
    a::AlgorithmIdentifier value;
    decode(value, unhex("30 09 06 03 55 04 03 13 02 41 42"));
    // The cast gives null if another type was bound. The assertions after it stop the test before
    // the pointer or a wrong alternative is read.
    auto* name = dynamic_cast<a::DirectoryString*>(value.parameters->value);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->choiceId, a::DirectoryString::printableStringCid);
    EXPECT_EQ(std::string(*name->printableString), "AB");
}

TEST(Registrations, PrototypeCopyDecodesItsType)
{
    SNACC::AsnAny probe;
    probe.SetTypeByOid(SNACC::AsnOid("2.5.4.28"));
    ASSERT_NE(probe.ai, nullptr);
    // Clone returns a new object that the caller owns, hence the unique_ptr. Decoding goes into
    // this copy because the prototype belongs to the table and serves every later lookup of the
    // key.
    std::unique_ptr<SNACC::AsnType> copy(probe.ai->typeToClone->Clone());
    auto* methods = dynamic_cast<a::PreferredDeliveryMethodAttribute*>(copy.get());
    ASSERT_NE(methods, nullptr);
    EXPECT_TRUE(methods->empty());
    // 30 06 holds two INTEGERs of three bytes each, so the list grows from empty to two entries.
    decode(*methods, unhex("30 06 02 01 01 02 01 02"));
    ASSERT_EQ(methods->size(), 2u);
    EXPECT_EQ(hex(encode(*methods)), "30 06 02 01 01 02 01 02");

    // The prototype itself stays empty.
    EXPECT_TRUE(dynamic_cast<a::PreferredDeliveryMethodAttribute*>(probe.ai->typeToClone)->empty());
}

// A prototype is default-constructed, so whatever the constructor sets is already present in it.
// Here that is subset, with the value 1.
TEST(Registrations, EnhancedGuidePrototypeHoldsItsDefault)
{
    SNACC::AsnAny probe;
    probe.SetTypeByOid(SNACC::AsnOid("2.5.4.47"));
    ASSERT_NE(probe.ai, nullptr);
    // This pointer only borrows the prototype from the table and must not be deleted or changed.
    auto* guide = dynamic_cast<a::EnhancedGuide*>(probe.ai->typeToClone);
    ASSERT_NE(guide, nullptr);
    ASSERT_NE(guide->subset, nullptr);
    EXPECT_EQ(static_cast<long>(*guide->subset), 1);
}

} // namespace
