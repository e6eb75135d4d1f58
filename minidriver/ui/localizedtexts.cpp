/*
 * Resolves user-interface texts by language and key, falling back from the wanted language to
 * English and then to the key itself. The built-in tables are made once, at first use, and serve
 * in two ways: copied and merged with the texts of a JSON document, or consulted behind a map
 * flagged m_overBuiltIn. A document's text gets in only if its printf conversions match those of
 * the built-in English text, so both read the same arguments.
 */
#include "minidriver/ui/localizedtexts.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "minidriver/ui/texttables.h"
#include "scframework/core/textutils.h"

using scframework::core::fromUtf8;

namespace {

// The position is the language identifier: "EN_US" at 0 is kLanguageEnUs and "Custom" at 18 is
// kLanguageCustom. The search runs over all positions below kLanguageNone (19), so a change to
// this list must go with a change to those constants.
const char* const kLanguageNames[] = {"EN_US", "FR_FR", "DE_DE", "IT_IT", "ES_ES", "PT_PT", "PT_BR",
                                      "NL_NL", "RO_RO", "RU_RU", "ET_EE", "PL_PL", "JA_JP", "AR_MA",
                                      "CA_ES", "GL_ES", "KA_GE", "HY_AM", "Custom"};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

int languageIdFromName(const std::string& name) {
  for (int id = 0; id < kLanguageNone; ++id) {
    const std::string candidate = kLanguageNames[id];
    if (candidate.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < name.size() && equal; ++i) equal = asciiLower(name[i]) == asciiLower(candidate[i]);
    if (equal) return id;
  }
  return kLanguageNone;
}

std::u16string LocalizedTextMap::lookupText(const std::string& key, int languageId) const {
  const std::string search = scframework::core::toLower(key);
  const LocalizedTextMap* behind = m_overBuiltIn ? &builtInTextTables() : nullptr;
  // Both maps are tried in the wanted language before either is tried in English, so a built-in
  // text in that language beats an English one in m_tables.
  for (int language : {languageId, kLanguageEnUs}) {
    for (const LocalizedTextMap* map : {this, behind}) {
      if (map == nullptr) continue;
      auto table = map->m_tables.find(language);
      if (table == map->m_tables.end()) continue;
      auto text = table->second.find(search);
      if (text != table->second.end()) return text->second;
    }
  }
  return scframework::core::toWide(key);
}

const LocalizedTextMap& builtInTextTables() {
  // One thread makes the map while others wait, and it is never deleted, so references to it stay
  // valid during process shutdown.
  static const LocalizedTextMap* tables = [] {
    auto* map = new LocalizedTextMap;
    TextTable english;
    for (std::size_t i = 0; i < md_ui_tables::kEnglishTextCount; ++i)
      english.emplace(md_ui_tables::kEnglishTexts[i].key, fromUtf8(md_ui_tables::kEnglishTexts[i].text));
    // Every built-in language starts as a full copy of the English table, and the translations
    // below overwrite it key by key. The order matters: emplace leaves an existing table alone, so
    // translations stored first would go without the English defaults.
    for (int language : md_ui_tables::kBuiltInLanguages) map->m_tables.emplace(language, english);
    for (std::size_t i = 0; i < md_ui_tables::kTranslatedTextCount; ++i) {
      const auto& t = md_ui_tables::kTranslatedTexts[i];
      map->m_tables[t.language][t.key] = fromUtf8(t.text);
    }
    return map;
  }();
  return *tables;
}

std::unique_ptr<LocalizedTextMap> makeBuiltInLocalizedTextMap() {
  auto map = std::make_unique<LocalizedTextMap>();
  map->m_overBuiltIn = true;
  return map;
}

std::string formatConversions(const std::u16string& text) {
  std::string conversions;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (i + 1 < text.size() && text[i + 1] == u'%') {
      ++i;
      continue;
    }
    std::string spec = "%";
    std::size_t j = i + 1;
    // Collects flags, width, precision and length letters up to the letter that ends the
    // conversion, which is kept too. In "%5ls of 10%%" the 5 and l continue, s ends, and "%%" is
    // skipped, giving "%5ls". Any other character also ends the run.
    for (; j < text.size(); ++j) {
      char16_t c = text[j];
      spec += c < 0x80 ? static_cast<char>(c) : '?';
      if ((c >= 'a' && c <= 'z' && c != 'l' && c != 'h' && c != 'w' && c != 'z' && c != 'j' && c != 't') ||
          (c >= 'A' && c <= 'Z' && c != 'L' && c != 'I'))
        break;
      if (!(c == '-' || c == '+' || c == ' ' || c == '#' || c == '.' || c == '*' || (c >= '0' && c <= '9') ||
            c == 'l' || c == 'h' || c == 'w' || c == 'z' || c == 'j' || c == 't' || c == 'L' || c == 'I'))
        break;
    }
    conversions += spec;
    i = j;
  }
  return conversions;
}

std::unique_ptr<LocalizedTextMap> mergeLocalizedTextMaps(const LocalizedTextMap& base, LocalizedTextMap&& overlay) {
  auto merged = std::make_unique<LocalizedTextMap>(base);
  for (auto& [language, table] : overlay.m_tables) {
    TextTable& target = merged->m_tables[language];
    // An overlay text replaces the base text of the same key, and the other base texts stay. Keys
    // are const inside a map, so they are copied while the texts are moved.
    for (auto& [key, text] : table) target[key] = std::move(text);
  }
  overlay.m_tables.clear();
  return merged;
}

std::unique_ptr<LocalizedTextMap> loadLocalizedTextMap(const nlohmann::json& document) {
  const LocalizedTextMap& builtIn = builtInTextTables();
  const TextTable& english = builtIn.m_tables.at(kLanguageEnUs);
  LocalizedTextMap fileMap;
  // at() raises the library's type error for a top level that is no object and its out-of-range
  // error for a missing "LocalizationMap": the file is rejected either way.
  const nlohmann::json& entries = document.at("LocalizationMap");
  if (!entries.is_array()) throw nlohmann::json::type_error::create(302, "LocalizationMap is not an array", &entries);
  for (const auto& entry : entries) {
    std::string name;
    // An entry that is no object keeps an empty name, matches no language and is skipped, whereas
    // a Language value that is no string throws and rejects the whole document.
    if (entry.is_object() && entry.contains("Language")) name = entry.at("Language").get<std::string>();
    const int language = languageIdFromName(name);
    if (language == kLanguageNone || !entry.contains("Strings")) continue;
    const nlohmann::json& strings = entry.at("Strings");
    if (!strings.is_object()) continue;
    TextTable table;
    for (auto it = strings.begin(); it != strings.end(); ++it) {
      std::u16string text = fromUtf8(it.value().get<std::string>());
      auto reference = english.find(it.key());
      // A key without an English text may hold no conversions at all. With English "%i left", a
      // text "%s left" is dropped and the built-in one remains after the merge.
      const std::string expected = reference != english.end() ? formatConversions(reference->second) : std::string();
      if (formatConversions(text) != expected) continue;  // would read arguments the prompt does not pass
      table[it.key()] = std::move(text);
    }
    fileMap.m_tables.emplace(language, std::move(table));  // the first entry of a language wins
  }
  return mergeLocalizedTextMaps(builtIn, std::move(fileMap));
}
