#include "platform/uilanguage.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {
namespace {

constexpr LANGID kEnglishUnitedStates = 0x0409;

struct LanguageRow {
  const char* language;   // ISO 639-1
  const char* territory;  // null: any
  WORD primary;
  WORD sublanguage;
};

// Sublanguage 1 is each language's default.
const LanguageRow kLanguages[] = {
    {"en", nullptr, 0x09, 1}, {"fr", nullptr, 0x0C, 1}, {"de", nullptr, 0x07, 1}, {"it", nullptr, 0x10, 1},
    {"es", nullptr, 0x0A, 1}, {"pt", "BR", 0x16, 1},    {"pt", nullptr, 0x16, 2}, {"nl", nullptr, 0x13, 1},
    {"ka", nullptr, 0x37, 1}, {"ro", nullptr, 0x18, 1}, {"ru", nullptr, 0x19, 1}, {"et", nullptr, 0x25, 1},
    {"pl", nullptr, 0x15, 1}, {"ja", nullptr, 0x11, 1}, {"ar", "MA", 0x01, 6},    {"ar", nullptr, 0x01, 1},
    {"gl", nullptr, 0x56, 1}, {"ca", nullptr, 0x03, 1}, {"hy", nullptr, 0x2B, 1},
};

struct Languages {
  std::mutex mutex;
  std::optional<LANGID> user;
  std::optional<LANGID> system;
};

Languages& languages() {
  static auto* l = new Languages;
  return *l;
}

const char* environmentLocale(bool user) {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    if (!user && std::strcmp(name, "LANG") != 0) continue;  // the system's is the default locale
    const char* value = std::getenv(name);
    if (value != nullptr && *value != 0) return value;
  }
  return nullptr;
}

}  // namespace

LANGID langIdFromLocaleName(const char* locale) {
  if (locale == nullptr) return kEnglishUnitedStates;
  std::string name = locale;
  std::size_t end = name.find_first_of(".@");
  if (end != std::string::npos) name.resize(end);
  std::string language = name.substr(0, name.find('_'));
  std::string territory = name.find('_') != std::string::npos ? name.substr(name.find('_') + 1) : std::string();
  for (const auto& row : kLanguages) {
    if (language != row.language) continue;
    if (row.territory != nullptr && territory != row.territory) continue;
    return MAKELANGID(row.primary, row.sublanguage);
  }
  return kEnglishUnitedStates;
}

void setUiLanguages(std::optional<LANGID> user, std::optional<LANGID> system) {
  auto& l = languages();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.user = user;
  l.system = system;
}

void resetUiLanguages() { setUiLanguages(std::nullopt, std::nullopt); }

}  // namespace platform

LANGID GetUserDefaultUILanguage() {
  auto& l = platform::languages();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.user) return *l.user;
  }
  return platform::langIdFromLocaleName(platform::environmentLocale(true));
}

LANGID GetSystemDefaultUILanguage() {
  auto& l = platform::languages();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.system) return *l.system;
  }
  return platform::langIdFromLocaleName(platform::environmentLocale(false));
}
