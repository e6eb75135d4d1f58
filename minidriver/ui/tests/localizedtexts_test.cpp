/*
 * Tests language names, the built-in text tables, the lookup with its fallbacks and the merging of
 * a localisation document. The built-in tables are shared, while a map holds only its own changes.
 * A lookup therefore goes from the map's entry to the built-in text, then to English and at last
 * to the key itself. The document tests rely on this: a skipped or rejected entry shows up as the
 * text of a later stage.
 */
#include "minidriver/ui/localizedtexts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

TEST(LanguageNames, Conversion) {
  struct Row {
    const char* name;
    int id;
  };
  // Case does not matter, but a hyphen or a trailing blank does. Names that match nothing give 19.
  const Row rows[] = {{"EN_US", 0}, {"en_us", 0}, {"En_Us", 0}, {"fr_fr", 1}, {"hy_am", 17}, {"CUSTOM", 18},
                      {"Custom", 18}, {"custom", 18}, {"", 19},   {"EN-US", 19}, {"EN_US ", 19}, {"XX_XX", 19}};
  for (const auto& row : rows) EXPECT_EQ(languageIdFromName(row.name), row.id) << row.name;
}

TEST(BuiltInTexts, ElevenLanguagesWithTheSameKeys) {
  const auto& tables = builtInTextTables();
  // The same address twice shows that the tables are not rebuilt for each call.
  EXPECT_EQ(&tables, &builtInTextTables());
  ASSERT_EQ(tables.m_tables.size(), 11u);
  // Ids 0 to 18 make 19 languages; without these 8 the 11 tables remain.
  for (int missing : {2, 3, 5, 6, 11, 12, 14, 18}) EXPECT_EQ(tables.m_tables.count(missing), 0u) << missing;
  const auto& english = tables.m_tables.at(0);
  EXPECT_EQ(english.size(), 107u);
  for (const auto& [language, table] : tables.m_tables) {
    EXPECT_EQ(table.size(), 107u) << language;
    for (const auto& [key, text] : english) {
      ASSERT_TRUE(table.count(key)) << language << " " << key;
      // Translations are filled with the same arguments as the English text, so a conversion of
      // another kind or order would misread them.
      EXPECT_EQ(formatConversions(table.at(key)), formatConversions(text)) << language << " " << key;
    }
    EXPECT_EQ(table.at("signature pin"), table.at("signature_pin")) << language;
  }
  // Minimum and maximum length, in the order in which the PIN-pad prompt passes them.
  EXPECT_EQ(formatConversions(english.at("pin_size_format_incorrect")), "%d%d");
  EXPECT_EQ(tables.m_tables.at(1).at("digital_signature_pin"), u"PIN de signature digitale");
}

TEST(BuiltInTexts, CopiesAreIndependent) {
  auto a = makeBuiltInLocalizedTextMap();
  auto b = makeBuiltInLocalizedTextMap();
  // Made at every process attach: it copies no table, the built-in ones stand behind it.
  EXPECT_TRUE(a->m_tables.empty());
  // A change in one map must reach neither another map nor the shared tables.
  a->m_tables[0]["cancel"] = u"changed";
  EXPECT_EQ(b->lookupText("cancel", 0), u"Cancel");
  EXPECT_EQ(builtInTextTables().lookupText("cancel", 0), u"Cancel");
}

TEST(LookupText, Fallbacks) {
  auto map = makeBuiltInLocalizedTextMap();
  struct Row {
    const char* key;
    int language;
    std::u16string want;
  };
  // Language 2 has no table and 77 is no language, so both answer in English. An unknown key comes
  // back as written, widened byte by byte: the two UTF-8 bytes C3 A9 become two characters.
  const Row rows[] = {
      {"cancel", 1, u"Annuler"},
      {"cancel", 2, u"Cancel"},
      {"cancel", 9, u"\u041E\u0442\u043C\u0435\u043D\u0438\u0442\u044C"},
      {"PINPAD_DLG_TITLE", 0, u"PINPad Authentication"},
      {"No_Such_Key", 9, u"No_Such_Key"},
      {"", 0, u""},
      {"caf\xC3\xA9", 0, u"caf\u00C3\u00A9"},
      {"cancel", 77, u"Cancel"},
      {"pinpad_change_content", 0, u"Enter your  %ls on the PINPad and then the new %ls twice on the PINPad"},
  };
  for (const auto& row : rows) EXPECT_EQ(map->lookupText(row.key, row.language), row.want) << row.key;
}

TEST(FormatConversions, Forms) {
  // A doubled percent sign is literal text and yields no conversion, while flags and width, as in
  // %08x, are kept.
  EXPECT_EQ(formatConversions(u"%ls and %i, 100%% %d"), "%ls%i%d");
  EXPECT_EQ(formatConversions(u"none"), "");
  EXPECT_EQ(formatConversions(u"%s %08x %n"), "%s%08x%n");
}

TEST(LocalisationDocument, MergesOverTheBuiltInTexts) {
  // Entries with an unknown language, without a language or without strings, and entries that are
  // no objects, are skipped without failing the load.
  const auto document = nlohmann::json::parse(R"({
    "LocalizationMap": [
      {"Language": "fr_fr", "Strings": {"cancel": "Abandonner"}},
      {"Language": "PL_PL", "Strings": {"cancel": "Anuluj", "ok": "Dobrze"}},
      {"Language": "RU_RU", "Strings": {"cancel": "first"}},
      {"Language": "RU_RU", "Strings": {"cancel": "second", "ok": "second"}},
      {"Language": "XX_XX", "Strings": {"cancel": "skipped"}},
      {"Strings": {"cancel": "no language"}},
      {"Language": "NL_NL"},
      "not an object",
      {"Language": "Custom", "Strings": {"PIN_WRONG": "stored as written", "pin_blocked": "%ls geblokkeerd"}},
      {"Language": "ES_ES", "Strings": {"pin_blocked": "%s %p bloqueado", "pin_wrong_retries_left": "%d"}}
    ],
    "Other": 1
  })");
  auto map = loadLocalizedTextMap(document);
  EXPECT_EQ(map->lookupText("cancel", 1), u"Abandonner");
  // Merging goes key by key, so replacing "cancel" leaves the other French texts in place.
  EXPECT_EQ(map->lookupText("ok", 1), u"OK");
  EXPECT_EQ(map->lookupText("cancel", 0), u"Cancel");
  EXPECT_EQ(map->lookupText("cancel", 11), u"Anuluj");
  EXPECT_EQ(map->lookupText("pin", 11), u"PIN");
  EXPECT_EQ(map->lookupText("cancel", 9), u"first");
  // The second block for a language is ignored as a whole: even "ok", which the first block lacks,
  // is not taken from it.
  EXPECT_EQ(map->lookupText("ok", 9), u"OK");
  // Lookups ignore the case of the requested key, but the document's key is stored as written, so
  // the upper-case entry is not found.
  EXPECT_EQ(map->lookupText("PIN_WRONG", 18), u"A wrong PIN was presented to the card");
  EXPECT_EQ(map->lookupText("pin_blocked", 18), u"%ls geblokkeerd");
  // Templates whose conversions differ from the English ones are left out.
  EXPECT_EQ(map->lookupText("pin_blocked", 4), u"%ls is blocked");
  // %d and %i print an int alike, but the comparison goes by spelling, so the entry is dropped.
  EXPECT_EQ(map->lookupText("pin_wrong_retries_left", 4),
            u"Se ha introducido un PIN incorrecto en la tarjeta: %i reintentos restantes");
}

// Unlike the skipped entries above, values of the wrong JSON type and a missing LocalizationMap
// are errors.
TEST(LocalisationDocument, MalformedDocumentsThrow) {
  const char* bad[] = {
      R"([1, 2])",
      R"({"LocalizationMap": [{"Language": 5, "Strings": {}}]})",
      R"({"LocalizationMap": [{"Language": "EN_US", "Strings": {"cancel": 1}}]})",
      R"({"LocalizationMap": {"Language": "EN_US"}})",
      R"({"Other": []})",
  };
  for (const char* text : bad) EXPECT_THROW(loadLocalizedTextMap(nlohmann::json::parse(text)), nlohmann::json::exception) << text;
  auto badUtf8 = nlohmann::json::parse(R"({"LocalizationMap": [{"Language": "EN_US", "Strings": {"cancel": "x"}}]})");
  // C3 opens a two-byte sequence that 28 cannot continue. The bytes are put in after parsing,
  // because the parser itself rejects invalid UTF-8.
  badUtf8["LocalizationMap"][0]["Strings"]["cancel"] = std::string("\xC3\x28");
  EXPECT_THROW(loadLocalizedTextMap(badUtf8), std::range_error);
}

}  // namespace
