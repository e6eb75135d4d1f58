// The localisation file: a JSON document of texts merged over the built-in tables.
#include "minidriver/ui/localizedtexts.h"

#include <nlohmann/json.hpp>

#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the library reads the file: comments allowed, errors as exceptions.
  std::unique_ptr<LocalizedTextMap> map;
  try {
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, true, false);
    map = loadLocalizedTextMap(document);
  } catch (const std::exception&) {
    return 0;
  }
  fuzz::check(map != nullptr, "an accepted document gives no map");
  const LocalizedTextMap& builtIn = builtInTextTables();
  const auto english = builtIn.m_tables.find(kLanguageEnUs);
  fuzz::check(english != builtIn.m_tables.end(), "no English table");
  // Every text that was taken keeps the printf conversions of its English text.
  for (const auto& [language, table] : map->m_tables) {
    for (const auto& [key, text] : table) {
      const auto reference = english->second.find(key);
      const std::string expected = reference != english->second.end() ? formatConversions(reference->second) : "";
      fuzz::check(formatConversions(text) == expected, "a text with other conversions was taken");
      map->lookupText(key, language);
    }
  }
  return 0;
}
