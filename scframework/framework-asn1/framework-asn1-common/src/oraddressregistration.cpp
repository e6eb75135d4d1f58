// Open-type table entries for the standard extension attributes of an O/R address
// (X.411), keyed by the extension-attribute integer.
#include "oraddress.h"

namespace scframework::asn1 {
namespace {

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
}

// Registers while the library loads, before anything is decoded. The prototypes'
// code lives in this library, so the run time's tables go when it unloads rather
// than at process exit, after the code is gone.
struct Registration {
    Registration() { registerExtensionAttributes(); }
    ~Registration() { SNACC::AsnAny::AsnAnyDestroyHashTbls(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

const Registration registration;

} // namespace
} // namespace scframework::asn1
