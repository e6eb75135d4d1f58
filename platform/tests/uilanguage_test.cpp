/*
 * Checks how locale names map to Windows language ids, and that the interface languages can be set
 * by a test and reset.
 */
#include "platform/uilanguage.h"

#include <gtest/gtest.h>

namespace {

TEST(UiLanguage, LocaleNamesMapToLanguageIds) {
  // Unknown, empty and null names all give 0x0409.
  const std::vector<std::pair<const char*, LANGID>> cases = {
      {"fr_FR.UTF-8", 0x040C}, {"de_AT", 0x0407},  {"pt_BR.UTF-8", 0x0416}, {"pt_PT", 0x0816},
      {"ar_MA.UTF-8", 0x1801}, {"ar_EG", 0x0401},  {"ca_ES@valencia", 0x0403}, {"C", 0x0409},
      {"POSIX", 0x0409},       {"xx_YY", 0x0409},  {"", 0x0409},
  };
  for (const auto& [locale, id] : cases) EXPECT_EQ(platform::langIdFromLocaleName(locale), id) << locale;
  EXPECT_EQ(platform::langIdFromLocaleName(nullptr), 0x0409);
}

TEST(UiLanguage, TestsSetTheLanguages) {
  platform::setUiLanguages(0x0411, 0x0419);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0411);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x0419);
  platform::resetUiLanguages();
  // After the reset LC_ALL decides. It is removed again so that later tests do not inherit it.
  setenv("LC_ALL", "it_IT.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0410);
  unsetenv("LC_ALL");
}

}  // namespace
