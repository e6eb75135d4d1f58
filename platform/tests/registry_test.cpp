/*
 * Drives a registry model through the Windows calls and checks it in three layers: a store in
 * memory, the .reg text form, and a store kept in a file. Fixtures install a store with
 * setRegistryStore and take it away afterwards, since the calls all share the one installed. The
 * text tests skip the calls and pass RegistryKey trees through formatRegText and parseRegText. The
 * file tests work from both ends: they write by API and look at the file, or replace the file and
 * read by API.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/winerror.h"

namespace {

// Gives UTF-16 with the low byte first, as registry text is stored: U+00E9 becomes E9 00. With the
// terminator "abc" takes 8 bytes, without it 6.
std::vector<BYTE> wideBytes(const std::u16string& text, bool terminator = true) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The length counts bytes, terminator included. The code is returned unchecked so that refusals
// can be tested as well.
LONG setValue(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

class MemoryRegistryTest : public ::testing::Test {
 protected:
  // A new store for each test, so keys made by one are not seen by the next.
  void SetUp() override { platform::setRegistryStore(platform::makeMemoryRegistryStore()); }
  void TearDown() override { platform::setRegistryStore(nullptr); }
};

TEST_F(MemoryRegistryTest, CreateSetQueryAndNamesIgnoreCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvath\\Kelvane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // DWORD data is given low byte first: 5, 0, 0, 0 is 5.
  ASSERT_EQ(setValue(key, u"LogLevel", REG_DWORD, {5, 0, 0, 0}), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Closing ends the handle, so the same one is refused the second time.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  // Other case, a trailing backslash and the view flag all reach the same key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\CORVATH\\kelvane\\", 0, KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  // size goes in as the room in the buffer and comes out as the length of the data.
  DWORD type = 0, value = 0, size = sizeof(value);
  ASSERT_EQ(RegQueryValueExW(key, u"LOGLEVEL", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\corvath", 0, nullptr, 0, KEY_READ, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  // This key was made as a parent when the deeper path was created, so creating it now only opens
  // it.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // key still held the handle closed above, so null shows that a failed open clears the output.
  EXPECT_EQ(key, nullptr);
}

TEST_F(MemoryRegistryTest, QueryFollowsTheTwoCallRules) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setValue(key, u"Text", REG_SZ, wideBytes(u"abc")), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // Three characters and the terminator at two bytes each: 8. A null buffer asks for the size only
  // and succeeds.
  EXPECT_EQ(size, 8u);
  BYTE small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size = sizeof(small);
  // Four bytes are too few for eight: the needed size is reported and the buffer stays untouched,
  // with no partial copy.
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small[0], 0xEE);
  // A buffer without a size is refused, as its room is unknown.
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, small, nullptr), ERROR_INVALID_PARAMETER);
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
  // The default value has the empty name.
  ASSERT_EQ(setValue(key, nullptr, REG_BINARY, {1}), ERROR_SUCCESS);
  // The value was set under a null name and is found under the empty one; both mean the default
  // value.
  size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 1u);
  RegCloseKey(key);
}

TEST_F(MemoryRegistryTest, HandlesKeepTheirRightsAndSeeDeletion) {
  HKEY writer = nullptr, reader = nullptr, child = nullptr;
  // Creates A on the way to A\B. The handle gets only the right to set values, whatever the key
  // would allow.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &writer, nullptr),
            ERROR_SUCCESS);
  DWORD size = 0;
  // No value V exists, yet the answer is "denied" and not "not found": the handle's rights are
  // checked before the value is looked up.
  EXPECT_EQ(RegQueryValueExW(writer, u"V", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(setValue(reader, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
  // Making a sub-key needs write access on the handle it starts from, not just in the access asked
  // for the new key.
  EXPECT_EQ(RegCreateKeyExW(reader, u"C", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_ACCESS_DENIED);

  // A key with sub-keys cannot be deleted; an emptied one can, and its handles go stale.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_SUCCESS);
  // Handles stay open after the deletion but report ERROR_KEY_DELETED. They still have to be
  // closed, as done below.
  EXPECT_EQ(RegQueryValueExW(reader, u"V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(writer);
  RegCloseKey(reader);

  HKEY key = nullptr;
  // A itself outlived the deletion of its sub-key, so this opens it with full rights.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setValue(key, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  // Stored as V and deleted as v, since value names ignore case; the second deletion finds
  // nothing.
  EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(MemoryRegistryTest, OnlyTheMachineRootIsKept) {
  HKEY key = nullptr;
  // Keys below another root are refused as a bad handle, not reported as missing.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // Names the file cannot hold are refused.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\nB", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
}

// ---- .reg text ----

using platform::RegistryValue;

TEST(RegText, EveryValueReadsBackByteForByte) {
  // Values wrap at 256, so byte 37 is 259 - 256 = 3 and high as well as low bytes occur.
  std::vector<BYTE> longBinary(100);
  for (std::size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<BYTE>(i * 7);
  // Several text rows hold data a quoted string cannot express without loss: no terminator, an odd
  // byte count, an inner NUL or half a surrogate pair. They must still come back with the same
  // type and bytes, so the writer needs another form for them.
  const std::vector<std::tuple<const char*, std::u16string, RegistryValue>> cases = {
      {"plain text", u"Text", {REG_SZ, wideBytes(u"C:\\Program Files\\\"x\"")}},
      {"non-ASCII text", u"Name", {REG_SZ, wideBytes(u"\u00e9t\u00e9 \u65e5\u672c \U0001F600")}},
      {"text of the terminator only", u"Empty", {REG_SZ, wideBytes(u"")}},
      {"text without terminator", u"NoNul", {REG_SZ, wideBytes(u"abc", false)}},
      {"text of one byte", u"Odd", {REG_SZ, {0x41}}},
      {"text with a line feed", u"Lines", {REG_SZ, wideBytes(u"a\nb")}},
      {"text with an inner NUL", u"Inner", {REG_SZ, wideBytes(std::u16string(u"a\0b", 3))}},
      {"text with a lone surrogate", u"Lone", {REG_SZ, wideBytes(std::u16string(1, char16_t(0xD800)))}},
      {"expandable text", u"Path", {REG_EXPAND_SZ, wideBytes(u"%SystemRoot%\\x")}},
      {"multi-string", u"List", {REG_MULTI_SZ, wideBytes(std::u16string(u"a\0\0b\0", 5))}},
      {"dword", u"Level", {REG_DWORD, {0x78, 0x56, 0x34, 0x12}}},
      {"dword of two bytes", u"Short", {REG_DWORD, {1, 0}}},
      {"qword", u"Big", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"empty binary", u"Nothing", {REG_BINARY, {}}},
      {"long binary", u"Blob", {REG_BINARY, longBinary}},
      {"unknown type", u"Odd type", {0x1234, {9}}},
      {"default value", u"", {REG_SZ, wideBytes(u"default")}},
      {"name with quote and backslash", u"a\"b\\c=d", {REG_DWORD, {0, 0, 0, 0}}},
  };
  platform::RegistryKey root;
  auto& sub = root.subKeys[u"SOFTWARE"];
  sub = std::make_unique<platform::RegistryKey>();
  // The bracket in the name must not be taken for the end of the key line. The empty key below
  // checks that a key without values is written too.
  auto& leaf = sub->subKeys[u"Key ]with[ brackets"];
  leaf = std::make_unique<platform::RegistryKey>();
  leaf->subKeys[u"Empty key"] = std::make_unique<platform::RegistryKey>();
  for (const auto& [label, name, value] : cases) {
    SCOPED_TRACE(label);
    // Each value makes the trip alone first, so that a failure names its row; leaf collects all of
    // them for the comparison of the whole tree at the end.
    platform::RegistryKey one;
    one.subKeys[u"K"] = std::make_unique<platform::RegistryKey>();
    one.subKeys[u"K"]->values[name] = value;
    platform::RegistryKey back;
    std::string reason;
    ASSERT_TRUE(platform::parseRegText(platform::formatRegText(one), back, &reason)) << reason;
    ASSERT_EQ(back.subKeys.count(u"K"), 1u);
    auto it = back.subKeys[u"K"]->values.find(name);
    ASSERT_NE(it, back.subKeys[u"K"]->values.end());
    // The lookup ignores case, so the stored spelling is compared separately.
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second.type, value.type);
    EXPECT_EQ(it->second.data, value.data);
    leaf->values[name] = value;
  }
  // A value directly on the machine root, which has no key name of its own in the text.
  root.values[u"RootValue"] = {REG_DWORD, {1, 0, 0, 0}};
  platform::RegistryKey back;
  ASSERT_TRUE(platform::parseRegText(platform::formatRegText(root), back));
  EXPECT_TRUE(back == root);
}

TEST(RegText, ReadsTheExportFormat) {
  // An export with CRLF ends, a comment and a hex list continued after a backslash. hex(2) is
  // expandable text and hex(7) a multi-string, the numbers being the value types. The second key
  // line names a parent of the first in other case, and "@" sets its default value.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Corvath\\Kelvane]\r\n"
      "\"LogLevel\"=dword:00000005\r\n"
      "\"LogPath\"=\"C:\\\\Logs\"\r\n"
      "\"Path\"=hex(2):25,00,54,00,00,00\r\n"
      "\"List\"=hex(7):61,00,00,00,\\\r\n"
      "  62,00,00,00,00,00\r\n"
      "\r\n"
      "[hkey_local_machine\\software\\policies]\r\n"
      "@=\"d\"\r\n";
  platform::RegistryKey root;
  std::string reason;
  ASSERT_TRUE(platform::parseRegText(text, root, &reason)) << reason;
  // These lookups use other case than the text on purpose: both key lines must have reached one
  // tree.
  const auto* policies = root.subKeys.at(u"software")->subKeys.at(u"Policies").get();
  EXPECT_EQ(policies->values.at(u"").data, wideBytes(u"d"));
  const auto& values = policies->subKeys.at(u"CORVATH")->subKeys.at(u"kelvane")->values;
  EXPECT_EQ(values.at(u"loglevel").data, (std::vector<BYTE>{5, 0, 0, 0}));
  EXPECT_EQ(values.at(u"LogPath").data, wideBytes(u"C:\\Logs"));
  EXPECT_EQ(values.at(u"Path").type, static_cast<DWORD>(REG_EXPAND_SZ));
  // The two hex lines join to 4 + 6 = 10 bytes, equal to four characters and a terminator at two
  // bytes each.
  EXPECT_EQ(values.at(u"List").data, wideBytes(std::u16string(u"a\0b\0", 4)));

  // The Windows editor's own encoding: UTF-16LE with its mark.
  std::u16string wide = u"\uFEFFWindows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"V\"=dword:1\r\n";
  std::string utf16;
  // Low byte first, so the mark U+FEFF becomes FF FE, from which the parser can tell the encoding.
  for (char16_t c : wide) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  ASSERT_TRUE(platform::parseRegText(utf16, root, &reason)) << reason;
  // "dword:1" is accepted with fewer than eight digits.
  EXPECT_EQ(root.subKeys.at(u"K")->values.at(u"V").data, (std::vector<BYTE>{1, 0, 0, 0}));
}

TEST(RegText, DamagedTextIsRefusedWhole) {
  // Each text holds one mistake. None has the editor's heading line, but other texts here are read
  // without it, so that is not the reason for the refusal.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"value before any key", "\"A\"=dword:1\n"},
      {"key outside the machine root", "[HKEY_CURRENT_USER\\X]\n"},
      {"deletion line", "[-HKEY_LOCAL_MACHINE\\X]\n"},
      {"unclosed key line", "[HKEY_LOCAL_MACHINE\\X\n"},
      {"empty key name", "[HKEY_LOCAL_MACHINE\\\\X]\n"},
      {"unclosed name", "[HKEY_LOCAL_MACHINE\\X]\n\"A=dword:1\n"},
      {"no equals sign", "[HKEY_LOCAL_MACHINE\\X]\n\"A\" dword:1\n"},
      {"dword of nine digits", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:123456789\n"},
      {"dword with letters", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:xyz\n"},
      {"bad hex byte", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,zz\n"},
      {"hex trailing comma", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,\n"},
      {"unknown escape", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"a\\nb\"\n"},
      {"text after the string", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"a\" b\n"},
      {"deleted value", "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=-\n"},
      {"binary garbage", std::string("\x01\x02\x03\x00\xff", 5)},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    platform::RegistryKey root;
    // Put in beforehand to show that a refused text empties the output: neither old keys nor those
    // read before the mistake remain.
    root.subKeys[u"Old"] = std::make_unique<platform::RegistryKey>();
    EXPECT_FALSE(platform::parseRegText(text, root));
    EXPECT_TRUE(root.subKeys.empty());
  }
}

// ---- the file ----

class FileRegistryTest : public ::testing::Test {
 protected:
  // No registry file exists yet, only its folder. The report sink captures this fixture, so
  // TearDown has to take it out before the object is gone.
  void SetUp() override {
    char pattern[] = "/tmp/md_registry_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    m_file = m_folder + "/registry.reg";
    platform::setRegistryStore(platform::makeFileRegistryStore(m_file));
    platform::setRegistryReportSink([this](const std::string& message) { m_reports.push_back(message); });
  }
  void TearDown() override {
    platform::setRegistryStore(nullptr);
    platform::setRegistryReportSink(nullptr);
    std::filesystem::remove_all(m_folder);
  }
  // Reads the bytes as they are, without line end conversion. A missing file gives an empty
  // string.
  std::string fileText() const {
    std::ifstream in(m_file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole file by renaming a finished one over it, so a reader sees the old or the
  // new text but never a part.
  void writeFile(const std::string& text) {
    // Through a new name, so the change shows even within one clock tick.
    std::string temp = m_file + ".new";
    // The stream is a temporary that ends with this statement, so the text is flushed and closed
    // before the rename.
    std::ofstream(temp, std::ios::binary) << text;
    std::rename(temp.c_str(), m_file.c_str());
  }
  // Opens the key anew each time, so each call goes through the store's check for a changed file.
  // Returns the first code that is not success, and closes the key whether or not the value was
  // found.
  LONG readDword(const char16_t* path, const char16_t* name, DWORD& value) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD size = sizeof(value);
    rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc;
  }

  std::string m_folder, m_file;
  std::vector<std::string> m_reports;
};

TEST_F(FileRegistryTest, WritesReachTheFileAndAnotherStoreReadsThem) {
  DWORD value = 0;
  EXPECT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_FILE_NOT_FOUND);  // no file yet: empty
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setValue(key, u"V", REG_DWORD, {7, 0, 0, 0}), ERROR_SUCCESS);
  // Text of a single byte cannot be UTF-16, so this shows that raw data survives the file too.
  ASSERT_EQ(setValue(key, u"Odd", REG_SZ, {0x41}), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_NE(fileText().find("\"V\"=dword:00000007"), std::string::npos);

  // A second store on the same path has nothing in memory from the first, so what it returns was
  // read from the file.
  platform::setRegistryStore(platform::makeFileRegistryStore(m_file));
  ASSERT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\K", 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE odd[4] = {};
  DWORD size = sizeof(odd), type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Odd", nullptr, &type, odd, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(odd[0], 0x41);
  RegCloseKey(key);
  EXPECT_TRUE(m_reports.empty());

  // A change made to the file from outside is seen at the next call.
  writeFile("[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"V\"=dword:00000009\n");
  // Same store as before: it has to notice the replaced file without being set up again.
  ASSERT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 9u);
}

// A key name holding an overlong "\\" (C1 9C) is one name, and stays one across a rewrite.
TEST_F(FileRegistryTest, OverlongBackslashDoesNotSplitAKey) {
  // The literal is split before B because B is a hex digit and would otherwise be read as part of
  // the \x9C escape. A lenient decoder would turn C1 9C into 0x5C, the backslash: 1 * 64 + 28 =
  // 92.
  writeFile("[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\xC1\x9C" "B]\n\"V\"=dword:00000001\n");
  // Each of the two invalid bytes becomes one replacement character, so the name stays in one
  // piece.
  const std::u16string name = u"SOFTWARE\\A\uFFFD\uFFFDB";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as read" : "after a rewrite");
    DWORD value = 0;
    ASSERT_EQ(readDword(name.c_str(), u"V", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    // Neither A\B nor A may exist; either would mean that the name was split.
    EXPECT_EQ(readDword(u"SOFTWARE\\A\\B", u"V", value), ERROR_FILE_NOT_FOUND);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Any write rewrites the whole file.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setValue(key, u"W", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
    RegCloseKey(key);
    // The new store reads the text just rewritten, which is what the second pass then checks.
    platform::setRegistryStore(platform::makeFileRegistryStore(m_file));
  }
  EXPECT_TRUE(m_reports.empty());
}

TEST_F(FileRegistryTest, DamagedFileIsReportedOnceReadAsEmptyAndKept) {
  const std::string damaged = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"V\"=dword:zz\n";
  writeFile(damaged);
  DWORD value = 0;
  // Read twice on purpose: both find nothing, but the damage is reported only for the first.
  EXPECT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(m_reports.size(), 1u);
  // The report names the line; the bad dword is on the second.
  EXPECT_NE(m_reports[0].find("line 2"), std::string::npos);

  HKEY key = nullptr;
  // Reading treats a damaged file as empty, but writing from that empty state would destroy its
  // content, so the write is refused and the file stays byte for byte.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(fileText(), damaged);
  EXPECT_EQ(m_reports.size(), 1u);

  // Mended, it reads again; damaged anew, it is reported anew.
  writeFile("[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"V\"=dword:3\n");
  // The replaced file is read afresh, so the store does not stay in its damaged state.
  ASSERT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  writeFile("garbage\n");
  EXPECT_EQ(readDword(u"SOFTWARE\\K", u"V", value), ERROR_FILE_NOT_FOUND);
  // One report for each damaged text, two in all; the mended file in between added none.
  EXPECT_EQ(m_reports.size(), 2u);
}

TEST_F(FileRegistryTest, UnwritableFolderFailsTheWriteAndKeepsTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  writeFile("[HKEY_LOCAL_MACHINE\\K]\n");
  // Only the folder loses its write permission, not the file, so the refusal shows that a write
  // needs to make an entry in the folder.
  chmod(m_folder.c_str(), 0555);
  HKEY key = nullptr;
  // Opening for full access succeeds, as nothing is written yet; the failure comes with the first
  // change.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(setValue(key, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // Given back before the last check, because TearDown could not remove the folder's content
  // without it.
  chmod(m_folder.c_str(), 0755);
  EXPECT_EQ(fileText(), "[HKEY_LOCAL_MACHINE\\K]\n");
}

}  // namespace
