// The built-in text tables as UTF-8 data.
#pragma once

#include <cstddef>

namespace md_ui_tables {

struct TextPair {
  const char* key;
  const char* text;
};
struct LanguageText {
  int language;
  const char* key;
  const char* text;
};

extern const TextPair kEnglishTexts[];
extern const std::size_t kEnglishTextCount;
// Every built-in table holds the English texts but where a translation is listed here.
extern const LanguageText kTranslatedTexts[];
extern const std::size_t kTranslatedTextCount;
extern const int kBuiltInLanguages[11];

}  // namespace md_ui_tables
