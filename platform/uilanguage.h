// The user-interface language of the user and of the system, as Windows language identifiers.
//
// Linux has no such identifiers: by default both come from the locale environment of the process
// (LC_ALL, then LC_MESSAGES, then LANG; "fr_FR.UTF-8" gives 0x040C), mapped through a small table
// of languages; a locale outside it, "C" or none gives 0x0409 (English, United States), as an
// unconfigured Windows does. Tests set them directly.
#pragma once

#include <optional>

#include "platform/wintypes.h"

namespace platform {

// A set language replaces the environment's; nullopt goes back to it.
void setUiLanguages(std::optional<LANGID> user, std::optional<LANGID> system);
void resetUiLanguages();

// The identifier of a POSIX locale name ("pt_BR.UTF-8"), 0x0409 when the table lacks it.
LANGID langIdFromLocaleName(const char* locale);

}  // namespace platform

LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
