// User-interface texts by language and key, and the language names.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "scframework/core/globalptr.h"

constexpr int kLanguageEnUs = 0;
constexpr int kLanguageCustom = 18;
constexpr int kLanguageNone = 19;

// Language name to identifier, ASCII case ignored; 19 for a name that is not known.
int languageIdFromName(const std::string& name);

using TextTable = std::unordered_map<std::string, std::u16string>;

class LocalizedTextMap {
 public:
  // The language's text for the key (looked up lower-cased), else the English one, else the key
  // itself widened byte for byte.
  std::u16string lookupText(const std::string& key, int languageId) const;

  std::unordered_map<int, TextTable> m_tables;
  // Set: the built-in tables stand behind m_tables, as if they were merged in (their texts where
  // m_tables has none), and are made at the first look-up rather than with this map.
  bool m_overBuiltIn = false;
};

// The process-wide text map; set once at process attach (defined with the other globals).
extern scframework::core::GlobalPtr<LocalizedTextMap> g_localizedTexts;

const LocalizedTextMap& builtInTextTables();
// A map of the built-in texts: one over them (m_overBuiltIn), which builds nothing until it is used.
std::unique_ptr<LocalizedTextMap> makeBuiltInLocalizedTextMap();

// The built-in tables with the document's texts merged in. Throws the JSON library's type error for
// a malformed document and std::range_error for text that is not UTF-8. A text whose printf
// conversions differ from those of the English text of its key is left out, so that no prompt
// reads an argument it was not given.
std::unique_ptr<LocalizedTextMap> loadLocalizedTextMap(const nlohmann::json& document);
std::unique_ptr<LocalizedTextMap> mergeLocalizedTextMaps(const LocalizedTextMap& base, LocalizedTextMap&& overlay);

// The printf conversions of a text in order ("%%" is no conversion), e.g. "%ls", "%i".
std::string formatConversions(const std::u16string& text);
