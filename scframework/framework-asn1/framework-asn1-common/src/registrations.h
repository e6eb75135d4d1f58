#pragma once
// Open-type registrations of the X.500 / X.509 modules. They are made once while
// the library loads (authentication framework, information framework, selected
// attribute types, O/R address) and stay until the library unloads. A key that
// is already registered keeps its first registration.

#include <vector>

namespace scframework::asn1 {

// The module tables in the order in which they were registered at load.
const std::vector<const char*>& registrationOrder();

} // namespace scframework::asn1
