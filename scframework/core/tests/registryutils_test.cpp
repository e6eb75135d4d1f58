/*
 * Checks the registry readers and splitString. The fixture installs an in-memory registry store,
 * so the Windows-style calls that write a value and the readers under test work on the same data
 * without a real registry. Each table row stores raw bytes under a given type, reads them with one
 * reader and compares the outcome, where an empty variant stands for failure. The rows share one
 * key and value name, so each store replaces the one before.
 */
#include "scframework/core/registryutils.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "platform/registry.h"
#include "platform/winerror.h"

namespace {

using scframework::core::readRegistryDword;
using scframework::core::readRegistryMultiString;
using scframework::core::readRegistryString;
using scframework::core::splitString;

// Writes each UTF-16 unit low byte first, so u"A" becomes 41 00. No terminator is added; rows that
// need one carry it in the text through an explicit length.
std::vector<BYTE> wide(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

const char16_t* kKey = u"SOFTWARE\\Test";

enum class Reader { Dword, String, MultiString };
using Expected = std::variant<std::monostate, DWORD, std::u16string, std::vector<std::u16string>>;

struct ReaderCase {
  const char* name;
  DWORD type;
  std::vector<BYTE> data;
  Reader reader;
  Expected expected;  // monostate: the reader fails
};

class RegistryReaderTest : public ::testing::Test {
 protected:
  // A fresh store for each test keeps values written by one test from satisfying a lookup in
  // another.
  void SetUp() override { platform::setRegistryStore(platform::makeMemoryRegistryStore()); }
  void TearDown() override { platform::setRegistryStore(nullptr); }
  void store(DWORD type, const std::vector<BYTE>& data) {
    // An ASSERT that fails in this helper returns from the helper only; the calling test records
    // the failure and goes on.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Value", 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(RegistryReaderTest, ReadersAgreeWithTheirTypeAndSizeRules) {
  using L = std::vector<std::u16string>;
  // The number reader goes by size and not by type: up to four bytes are taken low byte first and
  // the rest count as zero, so {1, 0} is 1 and the text "0" with its NUL is 0x30, while eight
  // bytes fail. The text reader needs a text type and some data: no data fails, but a lone
  // terminator is an empty string. Half a character at the end is dropped, so 41 00 42 gives "A".
  const std::vector<ReaderCase> cases = {
      {"dword 0 is present", REG_DWORD, {0, 0, 0, 0}, Reader::Dword, DWORD{0}},
      {"dword little-endian", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, Reader::Dword, DWORD{0x12345678}},
      {"qword is too large", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, Reader::Dword, {}},
      {"two-byte binary", REG_BINARY, {1, 0}, Reader::Dword, DWORD{1}},
      {"one-digit text as a number", REG_SZ, wide(std::u16string(u"0\0", 2)), Reader::Dword, DWORD{0x30}},
      {"empty binary as a number", REG_BINARY, {}, Reader::Dword, DWORD{0}},
      {"text", REG_SZ, wide(std::u16string(u"abc\0", 4)), Reader::String, std::u16string(u"abc")},
      {"terminator only", REG_SZ, {0, 0}, Reader::String, std::u16string()},
      {"no data", REG_SZ, {}, Reader::String, {}},
      {"expandable text unexpanded", REG_EXPAND_SZ, wide(std::u16string(u"%TEMP%\\x\0", 9)), Reader::String,
       std::u16string(u"%TEMP%\\x")},
      {"one byte of text", REG_SZ, {0x41}, Reader::String, std::u16string()},
      {"odd size keeps whole characters", REG_SZ, {0x41, 0, 0x42}, Reader::String, std::u16string(u"A")},
      {"text without terminator keeps its end", REG_SZ, wide(u"abc"), Reader::String, std::u16string(u"abc")},
      {"multi-string as text", REG_MULTI_SZ, wide(std::u16string(u"a\0\0", 3)), Reader::String, {}},
      {"dword as text", REG_DWORD, {1, 0, 0, 0}, Reader::String, {}},
      {"empty middle string dropped", REG_MULTI_SZ, wide(std::u16string(u"one\0\0three\0\0", 12)),
       Reader::MultiString, L{u"one", u"three"}},
      {"multi-string without final NUL", REG_MULTI_SZ, wide(std::u16string(u"a\0b", 3)), Reader::MultiString,
       L{u"a", u"b"}},
      {"multi-string of one byte", REG_MULTI_SZ, {0x41}, Reader::MultiString, L{}},
      {"empty multi-string data", REG_MULTI_SZ, {}, Reader::MultiString, {}},
      {"text as multi-string", REG_SZ, wide(std::u16string(u"a\0", 2)), Reader::MultiString, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.type, c.data);
    bool ok = false;
    Expected got;
    switch (c.reader) {
      case Reader::Dword: {
        DWORD value = 0;
        ok = readRegistryDword(HKEY_LOCAL_MACHINE, kKey, u"Value", value, 0);
        got = value;
        break;
      }
      case Reader::String: {
        std::u16string value;
        // The value was written without this flag, so the rows also show that a read with it finds
        // the same key.
        ok = readRegistryString(HKEY_LOCAL_MACHINE, kKey, u"Value", value, KEY_WOW64_64KEY);
        got = value;
        break;
      }
      case Reader::MultiString: {
        // Starting with an entry shows that the reader replaces the list; the one-byte row expects
        // an empty list, which appending could not give.
        std::vector<std::u16string> value{u"stale"};
        ok = readRegistryMultiString(HKEY_LOCAL_MACHINE, kKey, u"Value", value, 0);
        got = value;
        break;
      }
    }
    // For a failing row only the return value counts; what the reader left in its output is not
    // checked.
    if (std::holds_alternative<std::monostate>(c.expected)) {
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok);
      // Variant equality compares the held type as well as the value, so a row whose expectation
      // has the wrong type fails.
      EXPECT_TRUE(got == c.expected);
    }
  }
}

TEST_F(RegistryReaderTest, MissingKeyOrValueFails) {
  DWORD number = 0;
  std::u16string text;
  std::vector<std::u16string> list;
  EXPECT_FALSE(readRegistryDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"Value", number, 0));
  EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"Value", text, 0));
  EXPECT_FALSE(readRegistryMultiString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"Value", list, 0));
  // From here the key exists and only the value name is wrong, so the next failure comes from the
  // value lookup.
  store(REG_DWORD, {1, 0, 0, 0});
  EXPECT_FALSE(readRegistryDword(HKEY_LOCAL_MACHINE, kKey, u"Other", number, 0));
}

TEST(SplitString, DropsEmptyPieces) {
  using L = std::vector<std::u16string>;
  // Splitting ";a;;b;" at each separator gives five pieces, three of them empty, and just "a" and
  // "b" remain. By the same rule an empty text gives an empty list and not a list with one empty
  // string.
  const std::vector<std::tuple<const char*, std::u16string, L>> cases = {
      {"leading, doubled and trailing separators", u";a;;b;", L{u"a", u"b"}},
      {"empty text", u"", L{}},
      {"separators only", u";;;", L{}},
      {"no separator", u"abc", L{u"abc"}},
      {"three pieces", u"x;y;z", L{u"x", u"y", u"z"}},
  };
  for (const auto& [name, text, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(splitString(text, u';'), expected);
  }
}

}  // namespace
