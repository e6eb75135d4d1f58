// What the card object's source files share.
#pragma once

#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "scframework/card/servicetypes.h"

namespace kelvane::minidriver {

// A service result as the code the card object's calls pass on.
inline int code(scframework::card::ServiceResult result) { return static_cast<int>(scframework::card::toCode(result)); }

// The process's settings; null until they are loaded.
inline MinidriverSettings* settings() { return g_settings.get(); }

}  // namespace kelvane::minidriver
