// Open-type tables of the X.500 / X.509 modules: object identifiers bind the
// parameters of algorithm identifiers and other names, integers the extension
// attributes of an O/R address. The two key kinds live in separate tables.
#include "registrations.h"

#include "authenticationframework.h"
#include "informationframework.h"
#include "oraddress.h"
#include "selectedattributetypes.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace scframework::asn1 {
namespace {

// The content octets of an object identifier, encoded from its dotted text when the library is
// built: the run time's parsing of the dotted texts was most of the registrations' cost at load.
struct EncodedOid {
    char octets[32] = {};
    std::size_t size = 0;
};

consteval EncodedOid encodeOid(std::string_view dotted)
{
    unsigned long arcs[16] = {};
    std::size_t count = 0;
    bool digit = false;
    for (char c : dotted) {
        if (c == '.') {
            if (!digit || count == 15) throw "malformed object identifier";
            ++count;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            arcs[count] = arcs[count] * 10 + static_cast<unsigned long>(c - '0');
            digit = true;
        } else {
            throw "malformed object identifier";
        }
    }
    if (!digit || count < 1 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) throw "malformed object identifier";
    EncodedOid out;
    auto put = [&out](unsigned long value) {
        char groups[10] = {};
        std::size_t n = 0;
        do {
            groups[n++] = static_cast<char>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        if (out.size + n > sizeof(out.octets)) throw "object identifier too long";
        while (n > 1)
            out.octets[out.size++] = static_cast<char>(groups[--n] | 0x80);
        out.octets[out.size++] = groups[0];
    };
    put(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i <= count; ++i)
        put(arcs[i]);
    return out;
}

void byOid(const EncodedOid& encoded, int number, SNACC::AsnType* prototype)
{
    // A copy of an empty identifier, then its octets: the run time's default constructor parses
    // a dotted text of its own.
    static const SNACC::AsnOid empty;
    SNACC::AsnOid oid(empty);
    oid.Set(encoded.octets, encoded.size);
    // The run time keeps the first registration of a key and deletes a later prototype.
    SNACC::AsnAny::InstallAnyByOid(oid, number, prototype);
}

std::vector<const char*>& order()
{
    static std::vector<const char*> modules;
    return modules;
}

void registerAuthenticationFramework()
{
    byOid(encodeOid("2.16.840.1.101.2.1.1.19"), 0, new Dss_Parms);
    byOid(encodeOid("2.16.840.1.101.2.1.1.10"), 1, new Kea_Parms);
    byOid(encodeOid("2.16.840.1.101.2.1.1.20"), 2, new Kea_Dss_Parms); // no alternative chosen
    byOid(encodeOid("1.2.840.10040.4.1"), 3, new DSAParameters);       // id-dsa
    byOid(encodeOid("1.2.840.10040.4.3"), 4, new AsnNull);      // id-dsa-with-sha1
    byOid(encodeOid("2.16.840.1.101.2.1.1.22"), 5, new AsnOcts);
    byOid(encodeOid("1.2.840.113549.1.1.1"), 6, new AsnNull); // rsaEncryption
    byOid(encodeOid("1.2.840.113549.1.1.2"), 7, new AsnNull); // md2WithRSAEncryption
    byOid(encodeOid("1.2.840.113549.1.1.3"), 8, new AsnNull); // md4WithRSAEncryption
    byOid(encodeOid("1.2.840.113549.1.1.4"), 9, new AsnNull); // md5WithRSAEncryption
    byOid(encodeOid("1.2.840.113549.1.3.1"), 10, new DHParameter);   // dhKeyAgreement
    byOid(encodeOid("2.5.4.58"), 11, new AttributeCertificate);
    byOid(encodeOid("2.5.4.35"), 12, new AsnOcts); // userPassword
    byOid(encodeOid("2.5.4.36"), 13, new Certificate);
    byOid(encodeOid("2.5.4.37"), 14, new Certificate);
    byOid(encodeOid("2.5.4.40"), 15, new CertificatePair);
    byOid(encodeOid("2.5.4.38"), 16, new CertificateList);
    byOid(encodeOid("2.5.4.39"), 17, new CertificateList);
    byOid(encodeOid("2.5.4.59"), 18, new CertificateList);
    order().push_back("authentication framework");
}

void registerInformationFramework()
{
    byOid(encodeOid("2.5.4.0"), 126, new AsnOid); // objectClass
    byOid(encodeOid("2.5.4.1"), 127, new RDNSequence);   // aliasedEntryName
    order().push_back("information framework");
}

void registerSelectedAttributeTypes()
{
    struct Entry {
        EncodedOid oid;
        SNACC::AsnType* (*make)();
    };
    auto directoryString = []() -> SNACC::AsnType* { return new DirectoryString; };
    auto printable = []() -> SNACC::AsnType* { return new PrintableString(""); };
    auto numeric = []() -> SNACC::AsnType* { return new NumericString(""); };
    auto ia5 = []() -> SNACC::AsnType* { return new IA5String(""); };
    auto postal = []() -> SNACC::AsnType* { return new PostalAddress; };
    auto telex = []() -> SNACC::AsnType* { return new TelexNumber; };
    auto teletexTerminal = []() -> SNACC::AsnType* { return new TeletexTerminalIdentifier; };
    auto facsimile = []() -> SNACC::AsnType* { return new FacsimileTelephoneNumber; };
    auto rdns = []() -> SNACC::AsnType* { return new RDNSequence; };
    const Entry entries[] = {
        {encodeOid("2.5.4.2"), directoryString},    // knowledgeInformation (65)
        {encodeOid("2.5.4.41"), directoryString},   // name
        {encodeOid("2.5.4.3"), directoryString},    // commonName
        {encodeOid("2.5.4.4"), directoryString},    // surname
        {encodeOid("2.5.4.42"), directoryString},   // givenName
        {encodeOid("2.5.4.43"), directoryString},   // initials (70)
        {encodeOid("2.5.4.44"), directoryString},   // generationQualifier
        {encodeOid("2.5.4.45"), [] () -> SNACC::AsnType* { return new AsnBits; }}, // uniqueIdentifier
        {encodeOid("2.5.4.46"), printable},         // dnQualifier
        {encodeOid("2.5.4.5"), printable},          // serialNumber
        {encodeOid("2.5.4.6"), printable},          // countryName (75)
        {encodeOid("2.5.4.7"), directoryString},    // localityName
        {encodeOid("2.5.4.7.1"), directoryString},  // collectiveLocalityName
        {encodeOid("2.5.4.8"), directoryString},    // stateOrProvinceName
        {encodeOid("2.5.4.8.1"), directoryString},  // collectiveStateOrProvinceName
        {encodeOid("2.5.4.9"), directoryString},    // streetAddress (80)
        {encodeOid("2.5.4.9.1"), directoryString},  // collectiveStreetAddress
        {encodeOid("2.5.4.51"), directoryString},   // houseIdentifier
        {encodeOid("2.5.4.10"), directoryString},   // organizationName
        {encodeOid("2.5.4.10.1"), directoryString}, // collectiveOrganizationName
        {encodeOid("2.5.4.11"), directoryString},   // organizationalUnitName (85)
        {encodeOid("2.5.4.11.1"), directoryString}, // collectiveOrganizationalUnitName
        {encodeOid("2.5.4.12"), directoryString},   // title
        {encodeOid("2.5.4.13"), directoryString},   // description
        {encodeOid("2.5.4.14"), [] () -> SNACC::AsnType* { return new Guide; }},         // searchGuide
        {encodeOid("2.5.4.47"), [] () -> SNACC::AsnType* { return new EnhancedGuide; }}, // enhancedSearchGuide (90)
        {encodeOid("2.5.4.15"), directoryString},   // businessCategory
        {encodeOid("2.5.4.16"), postal},            // postalAddress
        {encodeOid("2.5.4.16.1"), postal},          // collectivePostalAddress
        {encodeOid("2.5.4.17"), directoryString},   // postalCode
        {encodeOid("2.5.4.17.1"), directoryString}, // collectivePostalCode (95)
        {encodeOid("2.5.4.18"), directoryString},   // postOfficeBox
        {encodeOid("2.5.4.18.1"), directoryString}, // collectivePostOfficeBox
        {encodeOid("2.5.4.19"), directoryString},   // physicalDeliveryOfficeName
        {encodeOid("2.5.4.19.1"), directoryString}, // collectivePhysicalDeliveryOfficeName
        {encodeOid("2.5.4.20"), printable},         // telephoneNumber (100)
        {encodeOid("2.5.4.20.1"), printable},       // collectiveTelephoneNumber
        {encodeOid("2.5.4.21"), telex},             // telexNumber
        {encodeOid("2.5.4.21.1"), telex},           // collectiveTelexNumber
        {encodeOid("2.5.4.22"), teletexTerminal},   // teletexTerminalIdentifier
        {encodeOid("2.5.4.22.1"), teletexTerminal}, // collectiveTeletexTerminalIdentifier (105)
        {encodeOid("2.5.4.23"), facsimile},         // facsimileTelephoneNumber
        {encodeOid("2.5.4.23.1"), facsimile},       // collectiveFacsimileTelephoneNumber
        {encodeOid("2.5.4.24"), numeric},           // x121Address
        {encodeOid("2.5.4.25"), numeric},           // internationalISDNNumber
        {encodeOid("2.5.4.25.1"), numeric},         // collectiveInternationalISDNNumber (110)
        {encodeOid("2.5.4.26"), postal},            // registeredAddress
        {encodeOid("2.5.4.27"), printable},         // destinationIndicator
        {encodeOid("2.5.4.28"), [] () -> SNACC::AsnType* { return new PreferredDeliveryMethodAttribute; }},
        {encodeOid("2.5.4.29"), [] () -> SNACC::AsnType* { return new PresentationAddress; }},
        {encodeOid("2.5.4.30"), [] () -> SNACC::AsnType* { return new AsnOid; }}, // supportedApplicationContext (115)
        {encodeOid("2.5.4.48"), [] () -> SNACC::AsnType* { return new ProtocolInformation; }},
        {encodeOid("2.5.4.49"), rdns},              // distinguishedName
        {encodeOid("2.5.4.31"), rdns},              // member
        {encodeOid("2.5.4.50"), [] () -> SNACC::AsnType* { return new NameAndOptionalUID; }}, // uniqueMember
        {encodeOid("2.5.4.32"), rdns},              // owner (120)
        {encodeOid("2.5.4.33"), rdns},              // roleOccupant
        {encodeOid("2.5.4.34"), rdns},              // seeAlso
        {encodeOid("1.2.840.113549.1.9.1"), ia5},   // emailAddress
        {encodeOid("0.9.2342.19200300.100.1.1"), directoryString}, // uid
        {encodeOid("0.9.2342.19200300.100.1.25"), ia5},            // domainComponent (125)
    };
    int number = 65;
    for (const Entry& entry : entries)
        byOid(entry.oid, number++, entry.make());
    order().push_back("selected attribute types");
}

void registerExtensionAttributes()
{
    int id = 42;
    auto add = [&id](AsnIntType type, SNACC::AsnType* prototype) {
        SNACC::AsnAny::InstallAnyByInt(type, id++, prototype);
    };
    add(1, new CommonName);
    add(2, new TeletexString);
    add(3, new TeletexString);
    add(4, new TeletexPersonalName);
    add(5, new TeletexOrganizationUnitNames);
    add(6, new TeletexDomainDefinedAttributes);
    add(7, new PDSName);
    add(8, new PhysicalDeliveryCountryName);
    add(9, new PostalCode);
    for (AsnIntType type = 10; type <= 15; ++type)
        add(type, new PDSParameter);
    add(16, new UnformattedPostalAddress);
    for (AsnIntType type = 17; type <= 21; ++type)
        add(type, new PDSParameter);
    add(22, new ExtendedNetworkAddress);
    add(23, new TerminalType); // value 0
    order().push_back("O/R address");
}

} // namespace

const std::vector<const char*>& registrationOrder()
{
    return order();
}

namespace {

// The integer and object-identifier value definitions of the modules, built at
// load as the modules define them; the size bounds and registrations above carry
// their numbers as literals.
const SNACC::AsnInt extensionAttributeTypes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
const SNACC::AsnInt addressBounds[] = {24, 30, 32, 40, 64, 128, 180, 256};
const SNACC::AsnInt lengthBounds[] = {4, 8, 15, 64, 255, 16383, 65535};
const std::string objectIdentifierTexts[] = {"1.3.36.3.1.1", "1.3.36.3.1.3", "2.16.840.1.101.3.4.1"};

// Registers while the library loads, before anything is decoded, in the order
// the modules depend on each other. The prototypes' code lives in this library,
// so the run time's tables go when it unloads rather than at process exit,
// after the code is gone.
struct Registration {
    Registration()
    {
        registerAuthenticationFramework();
        registerInformationFramework();
        registerSelectedAttributeTypes();
        registerExtensionAttributes();
    }
    ~Registration() { SNACC::AsnAny::AsnAnyDestroyHashTbls(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

const Registration registration;

} // namespace
} // namespace scframework::asn1
