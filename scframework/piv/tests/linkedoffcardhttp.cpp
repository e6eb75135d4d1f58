// The downloads of these tests use the HTTP side linked into the test program.
#include "scframework/piv/offcardhttp.h"

namespace {
const bool g_linked = (scframework::piv::setOffCardHttpForTesting(MdOffCardHttp()), true);
}  // namespace
