/*
 * Checks the signed PIN history against entries whose hashes are written down as constants, then a
 * small CBOR flag codec and the loading of the signing key from a file. Histories are put together
 * as JSON, signed by the helper signer with one P-384 key shared by the whole run, and given to
 * the check, build and read functions; what the build function returns is verified and parsed back
 * before it is compared. The key-file tests swap the process-wide registry store and event sink,
 * so their fixture has to put both back before another test runs.
 */
#include "scframework/piv/pinhistory.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/registryutils.h"
#include "scframework/core/textutils.h"
#include "scframework/piv/tests/piv_test_keys.h"

namespace {

using namespace piv_test;  // NOLINT: test file
using nlohmann::json;
using scframework::core::IntBuffer;
using namespace scframework::piv;  // NOLINT: test file

// The length comes from text.size(), so no terminating zero gets into the PIN. An empty text gives
// a PIN of length zero, which the tests keep apart from a null PIN pointer.
IntBuffer<unsigned char> pinOf(const std::string& text) {
  return IntBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Entries computed independently: PBKDF2-HMAC-SHA-256, 600000 iterations, 32 bytes.
const std::string kEntry123456 = "BCDFGHJKLMNPQRST" "80F3E54E5DCCD8AA798FB0CA826FCF856AD1C5CE331112313724D4C80830771B";
// The adjacent literals join into one text of 80 characters: 16 of salt, then 64 upper-case hex
// digits for the 32 derived bytes.
const std::string kEntry654321 = "bcdfghjklmnpqrst" "B35366E9325DBF40AE346682D1CD5258C93AA56498DC29EA758B34800C823307";
const std::string kEntry111111 = "123456789BCDFGHJ" "05B043FF013D23883A470DCCCE27AB0CBD622B4487537C91FBFDAAD292D564C9";
const std::string kEntry222222 = "zxwvtsrqpnmlkjhg" "13F6FDD5E62EB440368A3616ED6C18A11336255DAC2622E1A5167BE73F7A215F";

// Starts at index 16 so that the salt stays as it is. The case of the hash part is then the only
// difference from an entry that would match.
std::string lowerHash(const std::string& entry) {
  std::string lower = entry;
  for (std::size_t i = 16; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  return lower;
}

// Signs with the shared key and a fixed time, so a refusal can come only from the content of ph,
// not from the signature. ph goes in unchanged, whatever its JSON type is.
std::vector<std::uint8_t> historyWith(const json& ph) {
  return signedMessage(historyKey(), json{{"phd", {{"lu", "2031-04-05T17:03:09Z"}, {"ph", ph}}}}.dump());
}

// A failed verification is recorded but does not stop the helper; if payload stayed empty,
// json::parse would then throw.
json payloadOf(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> payload;
  EXPECT_TRUE(verifyHistoryPayload(historyKey(), message, payload));
  return json::parse(payload.begin(), payload.end());
}

// found counts down from depth: a match at index 0 with depth 3 gives 3, one at index 1 gives 2,
// and no match gives 0. A skipped entry still takes up its index, which is why 654321 behind a
// 16-character entry gives 2.
TEST(PinHistory, Check) {
  const auto otherKey = newP384Key();
  const IntBuffer<unsigned char> empty;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> message;
    const char* pin;  // null: no PIN
    std::uint32_t depth;
    // False means that the history could not be used. A readable history without a match is true
    // with found 0, so a caller has to look at both.
    bool intact;
    std::uint32_t found;
  };
  // Empty bytes pass only when there is no PIN to compare. A missing phd, a null ph and an empty
  // object count as a history without entries, while an object with members or an entry that is
  // not a text makes the history unusable. In nlohmann's braces, a list of pairs that start with a
  // text becomes an object, other lists become arrays.
  const Row rows[] = {
      {"reset document", resetPinHistory(historyKey()), "123456", 3, true, 0},
      {"entry 0 of three matches", historyWith({kEntry123456, kEntry654321, kEntry111111}), "123456", 3, true, 3},
      {"depth 2 misses the third", historyWith({kEntry123456, kEntry654321, kEntry111111}), "111111", 2, true, 0},
      {"no PIN, empty bytes", {}, nullptr, 3, true, 0},
      {"empty bytes", {}, "123456", 3, false, 0},
      {"signed with another key", signedMessage(*otherKey, "{}"), "123456", 3, false, 0},
      {"signed payload that is not JSON", signedMessage(historyKey(), "not json"), "123456", 3, false, 0},
      {"16-character entry skipped", historyWith({"BCDFGHJKLMNPQRST", kEntry654321}), "654321", 3, true, 2},
      {"lower-case hash never matches", historyWith({lowerHash(kEntry222222)}), "222222", 3, true, 0},
      {"empty PIN never matches", historyWith({kEntry123456}), "", 3, true, 0},
      {"ph null", historyWith(nullptr), "123456", 3, true, 0},
      {"ph an empty object", historyWith(json::object()), "123456", 3, true, 0},
      {"ph an object with members", historyWith({{"a", 1}}), "123456", 3, false, 0},
      {"entry that is not a text", historyWith({1}), "123456", 3, false, 0},
      {"phd missing", signedMessage(historyKey(), R"({"x":1})"), "123456", 3, true, 0},
      {"top level an array", signedMessage(historyKey(), "[1]"), "123456", 3, false, 0},
  };
  for (const Row& row : rows) {
    // The null pointer, not the length, says that there is no PIN; the row with "" passes a
    // pointer to a buffer of length zero.
    const IntBuffer<unsigned char> pin = row.pin ? pinOf(row.pin) : empty;
    // No row expects 77, so the function has to write found on each of these paths, the refusals
    // included.
    std::uint32_t found = 77;
    EXPECT_EQ(checkPinHistory(historyKey(), row.message, row.pin ? &pin : nullptr, row.depth, found), row.intact)
        << row.name;
    EXPECT_EQ(found, row.found) << row.name;
  }
}

// The new entry goes first and at most depth - 1 old ones follow: depth 3 over five entries keeps
// entries 0 and 1, depth 1 keeps none. Depth 0 still writes the new entry, and an old history
// signed with another key is dropped without failing the build.
TEST(PinHistory, Build) {
  const std::vector<std::uint8_t> five =
      historyWith({kEntry123456, kEntry654321, kEntry111111, kEntry222222, "BCDFGHJKLMNPQRST"});
  // The moment of the build is not known to the test, so only the form of the time can be checked.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  struct Row {
    const char* name;
    std::vector<std::uint8_t> old;
    const char* pin;
    std::uint32_t depth;
    std::vector<std::string> kept;  // the old entries after the new one
  };
  const Row rows[] = {
      {"depth 3 over five entries", five, "999999", 3, {kEntry123456, kEntry654321}},
      {"depth 1", five, "999999", 1, {}},
      {"depth 0", five, "999999", 0, {}},
      {"corrupt old history", signedMessage(*newP384Key(), "{}"), "999999", 3, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IntBuffer<unsigned char> pin = pinOf(row.pin);
    const std::vector<std::uint8_t> message = buildPinHistory(historyKey(), row.old, &pin, row.depth);
    const json document = payloadOf(message);
    EXPECT_TRUE(std::regex_match(document["phd"]["lu"].get<std::string>(), time));
    const json& ph = document["phd"]["ph"];
    // This has to stop the test on a mismatch, because the lines below index ph, and a const
    // nlohmann array does not check the index.
    ASSERT_EQ(ph.size(), row.kept.size() + 1);
    const std::string entry = ph[0].get<std::string>();
    // The salt differs from build to build, so only the shape is fixed: 16 + 64 characters, the
    // hash in upper case, since a lower-case hash does not match in the check.
    EXPECT_EQ(entry.size(), 80u);
    EXPECT_TRUE(std::regex_match(entry.substr(16), std::regex("[0-9A-F]{64}")));
    for (std::size_t i = 0; i < row.kept.size(); ++i) EXPECT_EQ(ph[i + 1], row.kept[i]);
  }
  // The new entry is found again (one derivation).
  const IntBuffer<unsigned char> pin = pinOf("999999");
  const std::vector<std::uint8_t> built = buildPinHistory(historyKey(), five, &pin, 3);
  std::uint32_t found = 0;
  EXPECT_TRUE(checkPinHistory(historyKey(), built, &pin, 3, found));
  // The new entry stands at index 0, so it counts as the full depth of 3.
  EXPECT_EQ(found, 3u);
}

// dump() sorts the members by name and writes no blanks, so the whole payload can be matched as
// one text. ph must be null, not an empty array, and the old entry goes although its signature is
// good.
TEST(PinHistory, BuildWithoutPinKeepsNoEntries) {
  const std::vector<std::uint8_t> message = buildPinHistory(historyKey(), historyWith({kEntry123456}), nullptr, 3);
  const std::string text = payloadOf(message).dump();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"phd":\{"lu":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","ph":null\}\})")))
      << text;
}

// An object phd without ph reads as null, while empty bytes or a phd that is no object read as an
// empty object. The check accepts both shapes as a history without entries.
TEST(PinHistory, Read) {
  EXPECT_EQ(readPinHistory(historyKey(), {}), json::object());
  EXPECT_EQ(readPinHistory(historyKey(), signedMessage(historyKey(), R"({"phd":{"lu":""}})")), json(nullptr));
  EXPECT_EQ(readPinHistory(historyKey(), signedMessage(historyKey(), R"({"phd":5})")), json::object());
  EXPECT_EQ(readPinHistory(historyKey(), historyWith({kEntry123456})), json({kEntry123456}));
}

TEST(PinHistory, SaltText) {
  const std::string alphabet = kSaltAlphabet;
  ASSERT_EQ(alphabet.size(), 49u);
  // Zero does not mean an empty salt; it gives 32 characters.
  EXPECT_EQ(makeSaltText(0).size(), 32u);
  EXPECT_EQ(makeSaltText(16).size(), 16u);
  std::set<char> seen;
  // 200 texts of 32 characters are 6400 draws. With even odds a given character is missing with a
  // chance of about e^-132, so demanding all 49 below does not make the test flaky.
  for (int i = 0; i < 200; ++i)
    for (char c : makeSaltText(32)) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
  EXPECT_EQ(seen.size(), 49u);
  // Rejection sampling: 245 and above are dropped, not folded onto the first characters.
  std::string text;
  // Each byte is taken modulo 49: 00 and 31 (49) give index 0, '1'; 30 (48) and F4 (244 = 4 * 49 +
  // 48) give index 48, 'z'; 01 gives '2'. F5 and FF are dropped, so seven bytes yield five
  // characters and the text stays shorter than the 16 asked for.
  appendSaltCharacters(IntBuffer<unsigned char>(bytesOf("00 30 31 F4 F5 FF 01")), 16, text);
  EXPECT_EQ(text, "1z1z2");
  text.clear();
  // The wanted length ends the run: four usable bytes, but only two characters.
  appendSaltCharacters(IntBuffer<unsigned char>(bytesOf("00 01 02 03")), 2, text);
  EXPECT_EQ(text, "12");
}

TEST(CsdFlag, Encoding) {
  EXPECT_EQ(piv_test::hexOf(writeCsdFlag(false)), "A163637364A1626E63F4");
  EXPECT_EQ(piv_test::hexOf(writeCsdFlag(true)), "A163637364A1626E63F5");
  struct Row {
    const char* name;
    const char* hex;
    bool read;
    bool flag;
  };
  // The two valid encodings differ in the last byte only, F4 for false and F5 for true. A refused
  // input leaves the flag at its starting value of true, so only the return value tells a refusal
  // from a real true.
  const Row rows[] = {
      {"false", "A163637364A1626E63F4", true, false},
      {"true", "A163637364A1626E63F5", true, true},
      {"one byte more", "A163637364A1626E63F400", false, true},
      {"tagged", "C1A163637364A1626E63F4", false, true},
      {"not a boolean", "A163637364A1626E6301", false, true},
      {"no nc", "A163637364A1626E64F4", false, true},
      {"not a map", "F4", false, true},
      {"empty", "", false, true},
  };
  // Deeply nested arrays are refused by length before any decoding.
  std::string nested(2 * 4000, '8');
  // Makes 4000 bytes of 81, each the head of a one-element array, around the closing F4.
  for (std::size_t i = 1; i < nested.size(); i += 2) nested[i] = '1';
  bool untouched = true;
  EXPECT_FALSE(readCsdFlag(bytesOf(nested + "F4"), untouched));
  for (const Row& row : rows) {
    bool flag = true;
    EXPECT_EQ(readCsdFlag(bytesOf(row.hex), flag), row.read) << row.name;
    EXPECT_EQ(flag, row.flag) << row.name;
  }
}

// Each test gets its own directory, a registry in memory whose policy names key.pem in that
// directory, and a sink that collects events. The code under test finds the file through the
// registry, so a test only has to change what lies at that path.
class HistoryKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/pinhistorykeyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // Comes before the key is created, or the policy would be written to whichever store was set
    // before.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    platform::setEventSink([this](const platform::EventRecord& record) { m_events.push_back(record); });
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, scframework::core::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string path = scframework::core::toWide(m_dir + "/key.pem");
    // The registry counts bytes with the terminator: (length + 1) * 2 for two-byte characters.
    RegSetValueExW(key, u"PinHistoryKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    RegCloseKey(key);
  }
  void TearDown() override {
    // The sink holds this fixture's address and outlives it, so it has to be cleared before the
    // fixture is destroyed.
    platform::setEventSink(nullptr);
    platform::setRegistryStore(nullptr);
    std::filesystem::remove_all(m_dir);
  }
  // With a cipher the key is written enciphered under the six-byte passphrase; without one the
  // length is 0 and the file is plain PEM.
  void provision(EVP_PKEY* key, mode_t mode, const EVP_CIPHER* cipher = nullptr) {
    const std::string path = m_dir + "/key.pem";
    // Opening for writing would follow a link and keep an old file's mode, so the name is freed
    // first.
    unlink(path.c_str());
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    char passphrase[] = "secret";
    PEM_write_PrivateKey(file, key, cipher, reinterpret_cast<unsigned char*>(passphrase), cipher ? 6 : 0, nullptr,
                         nullptr);
    std::fclose(file);
    // The mode given at creation is cut by the umask; chmod sets exactly the one that the row asks
    // for.
    chmod(path.c_str(), mode);
  }
  // Counts since the start of the fixture, so callers compare the values before and after a load.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& record : m_events)
      if (record.type == EVENTLOG_WARNING_TYPE && record.source == u"Kelvane") ++n;
    return n;
  }
  std::string m_dir;
  std::vector<platform::EventRecord> m_events;
};

TEST_F(HistoryKeyFileTest, OnlyAPrivateP384KeyFileServes) {
  EXPECT_EQ(pinHistoryKeyFile(), m_dir + "/key.pem");
  const auto p384 = newP384Key();
  const auto p256 = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("prime256v1"));
  struct Row {
    const char* name;
    // Runs right before the load, so each row makes its own state of the directory.
    std::function<void()> setUp;
    bool loads;
  };
  const Row rows[] = {
      {"missing", [] {}, false},
      {"private P-384 key", [&] { provision(p384->getEvpPkey(), 0600); }, true},
      {"group-readable", [&] { provision(p384->getEvpPkey(), 0640); }, false},
      {"symbolic link", [&] {
         // The target is itself a P-384 key with mode 0600, so the link is the only reason left
         // for the refusal.
         provision(p384->getEvpPkey(), 0600);
         std::filesystem::rename(m_dir + "/key.pem", m_dir + "/real.pem");
         std::filesystem::create_symlink(m_dir + "/real.pem", m_dir + "/key.pem");
       }, false},
      {"P-256 key", [&] { provision(p256->getEvpPkey(), 0600); }, false},
      {"enciphered key: no prompt", [&] { provision(p384->getEvpPkey(), 0600, EVP_aes_256_cbc()); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes a link itself, not its target, and takes a missing file without an error, so both
    // names can be cleared whatever the last row left.
    std::filesystem::remove(m_dir + "/key.pem");
    std::filesystem::remove(m_dir + "/real.pem");
    row.setUp();
    const std::size_t before = warnings();
    const auto key = historySigningKey();
    ASSERT_EQ(key != nullptr, row.loads);
    // A refusal has to leave exactly one warning and a successful load none.
    EXPECT_EQ(warnings() - before, row.loads ? 0u : 1u);
    if (key) {
      EXPECT_EQ(key->getPublicKeyBytes(), p384->getPublicKeyBytes());
      std::vector<std::uint8_t> payload;
      // Signing with the loaded key and verifying with the generated one shows that the private
      // half was read, not just the public point compared above.
      EXPECT_TRUE(verifyHistoryPayload(*p384, resetPinHistory(*key), payload));
    }
  }
}

}  // namespace
