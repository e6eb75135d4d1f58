/*
 * Checks that session PIN tokens have the expected byte layout and are accepted or refused under
 * the right conditions. The fixture writes a key file, names it in a policy value of an in-memory
 * registry, and replaces the host path and the clock, so a test controls key, host and time. Tests
 * make a token through the fixture, decrypt it with OpenSSL to see its plain bytes, and verify it
 * under changed conditions. The registry, process facts and clock are process-wide, so teardown
 * puts them back after each test.
 */
#include "minidriver/entry/sessionpin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "minidriver/cache/hostmodes.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace {

using kelvane::minidriver::makeSessionPin;
using kelvane::minidriver::verifySessionPin;
using scframework::core::hexToBytes;
using scframework::core::IntBuffer;
using scframework::core::ProtectedBuffer;

// NIST SP 800-38A F.2.5 (CBC-AES256) key and IV, used as the provisioned pair.
const std::vector<uint8_t> kKey = hexToBytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<uint8_t> kIv = hexToBytes("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kCardId = hexToBytes("00112233445566778899aabbccddeeff");
constexpr int64_t kCreated = 1'800'000'000;

// Decrypts with OpenSSL alone, so a mistake shared by making and verifying a token would still
// show. A bad padding gives an empty vector, which the callers' size assertions then catch.
std::vector<uint8_t> opensslDecipher(const std::vector<uint8_t>& token) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(token.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data());
  EVP_DecryptUpdate(ctx, out.data(), &n1, token.data(), static_cast<int>(token.size()));
  const int ok = EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return {};
  // The last block is held back until the final call, which strips the padding. A 240-byte token
  // gives 224 bytes and then 3, so 227 remain.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::vector<uint8_t> clearBytes(const ProtectedBuffer& buffer) {
  std::vector<uint8_t> bytes;
  buffer.getValue(bytes);
  return bytes;
}

class SessionPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sessionpinXXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // Installed before the policy key is created, so that the value lands in this test's own
    // store.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    provision(0600);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kelvane::minidriver::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string path = scframework::core::toWide(m_dir + "/key");
    // The size is in bytes and includes the terminating zero, at two bytes per character.
    RegSetValueExW(key, u"SessionPinKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    RegCloseKey(key);
    setHost("C:\\Program Files\\App\\app.exe");
    // The clock reads m_now at each call, so a test moves time by assigning the member. The lambda
    // holds this and must be removed before the fixture goes away.
    kelvane::minidriver::setSessionPinClock([this] { return m_now; });
  }
  void TearDown() override {
    kelvane::minidriver::setSessionPinClock({});
    platform::resetProcessFacts();
    kelvane::minidriver::resetHostModesForTesting();
    platform::setRegistryStore(nullptr);
    std::filesystem::remove_all(m_dir);
  }
  void provision(mode_t mode) {
    const std::string path = m_dir + "/key";
    // Removing the old file first lets a test provision again with another mode without writing
    // into the earlier file.
    unlink(path.c_str());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kKey.data()), static_cast<std::streamsize>(kKey.size()));
    out.write(reinterpret_cast<const char*>(kIv.data()), static_cast<std::streamsize>(kIv.size()));
    out.close();
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path.c_str(), mode);
  }
  static void setHost(const char* path) {
    platform::ProcessFacts facts;
    facts.exePath = path;
    platform::setProcessFacts(facts);
    // Refusals changes the host from row to row, so the host modes are reset together with the
    // path.
    kelvane::minidriver::resetHostModesForTesting();
  }
  // Sets the clock to the creation time and leaves it there, so a verification that follows
  // directly sees an age of zero. It also checks that making a token empties the caller's
  // fingerprint buffer.
  std::vector<uint8_t> make(uint8_t credentialId, std::vector<uint8_t> fingerprint = {}, int64_t created = kCreated) {
    ProtectedBuffer buffer(fingerprint);
    m_now = created;
    auto token = makeSessionPin(credentialId, kCardId, buffer);
    EXPECT_TRUE(buffer.empty());
    return token;
  }
  std::string m_dir;
  int64_t m_now = kCreated;
};

// With no fingerprint the plain text is 8 bytes of time, 16 of card id and 8 that start with the
// credential id, 32 in all. That is a whole number of blocks, so the padding adds a full one and
// the token has 48 bytes.
TEST_F(SessionPinTest, TokenAfterPinPadIsTheHeaderAlone) {
  const auto token = make(0x81);
  ASSERT_EQ(token.size(), 48u);
  const auto plain = opensslDecipher(token);
  ASSERT_EQ(plain.size(), 32u);
  std::vector<uint8_t> header = {0x00, 0xD2, 0x49, 0x6B, 0x00, 0x00, 0x00, 0x00};  // 1800000000 = 0x6B49D200
  header.insert(header.end(), kCardId.begin(), kCardId.end());
  header.insert(header.end(), {0x81, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(plain, header);

  // Filled beforehand, so that the check below proves verification cleared the buffer and did not
  // merely leave it alone.
  ProtectedBuffer fingerprint(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(verifySessionPin(0x81, kCardId, token, fingerprint), static_cast<DWORD>(SCARD_S_SUCCESS));
  EXPECT_TRUE(fingerprint.empty());
}

// The 32-byte header and 195 fingerprint bytes make 227, which 13 bytes of padding bring to 240.
TEST_F(SessionPinTest, TemplateIsCutTo195Bytes) {
  std::vector<uint8_t> fingerprint(200);
  // Each byte equals its index, so a cut at the wrong end or a shift by one would change the
  // comparison.
  for (std::size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = static_cast<uint8_t>(i);
  const auto token = make(3, fingerprint);
  ASSERT_EQ(token.size(), 240u);
  const auto plain = opensslDecipher(token);
  ASSERT_EQ(plain.size(), 32u + 195u);
  const std::vector<uint8_t> kept(fingerprint.begin(), fingerprint.begin() + 195);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 32, plain.end()), kept);

  ProtectedBuffer out;
  ASSERT_EQ(verifySessionPin(3, kCardId, token, out), static_cast<DWORD>(SCARD_S_SUCCESS));
  EXPECT_EQ(clearBytes(out), kept);
}

// Runs one token through changed hosts, ages, ids and damage. An ordinary host accepts it up to
// and including 60 seconds, while the LSA rows expect no age limit. Every refusal must return the
// wrong-PIN code and an empty fingerprint.
TEST_F(SessionPinTest, Refusals) {
  const auto token = make(3, {9, 8, 7});
  // So far in the past that its age does not fit in 64 bits.
  const auto earliest = make(3, {9, 8, 7}, std::numeric_limits<int64_t>::min());
  // The token has 48 bytes. Cutting one leaves 47, not a whole number of blocks. Cutting 16 leaves
  // just the header, whose last plain byte is 0 and so cannot be valid padding.
  auto cut = [&token](std::size_t bytes) { return std::vector<uint8_t>(token.begin(), token.end() - bytes); };
  auto damaged = token;
  // Byte 45 lies in the last block, which holds the three fingerprint bytes and the padding, so
  // decryption garbles both.
  damaged[damaged.size() - 3] ^= 0x5A;
  std::vector<uint8_t> otherCard = kCardId;
  // Differs in one bit of the last byte, so a comparison that stops early would miss it.
  otherCard[15] ^= 1;
  const std::vector<uint8_t> shortCard(kCardId.begin(), kCardId.end() - 1);
  struct Row {
    const char* name;
    const char* host;
    // Seconds added to kCreated to set the clock, also in the rows whose token was made at the
    // earliest time.
    int64_t age;
    uint8_t credentialId;
    std::vector<uint8_t> cardId;
    std::vector<uint8_t> token;
    LONG expected;
  };
  const char* app = "C:\\Program Files\\App\\app.exe";
  const char* lsa = "C:\\WINDOWS\\SYSTEM32\\LSASS.EXE";
  const Row rows[] = {
      {"60 s old", app, 60, 3, kCardId, token, SCARD_S_SUCCESS},
      {"61 s old", app, 61, 3, kCardId, token, SCARD_W_WRONG_CHV},
      {"61 s old in the LSA", lsa, 61, 3, kCardId, token, SCARD_S_SUCCESS},
      {"a day old in the LSA", lsa, 86400, 3, kCardId, token, SCARD_S_SUCCESS},
      {"made in the future", app, -1, 3, kCardId, token, SCARD_W_WRONG_CHV},
      {"made at the earliest time", app, 0, 3, kCardId, earliest, SCARD_W_WRONG_CHV},
      {"made at the earliest time in the LSA", lsa, 0, 3, kCardId, earliest, SCARD_S_SUCCESS},
      {"another credential", app, 0, 4, kCardId, token, SCARD_W_WRONG_CHV},
      {"another card", app, 0, 3, otherCard, token, SCARD_W_WRONG_CHV},
      {"card id of 15 bytes", app, 0, 3, shortCard, token, SCARD_W_WRONG_CHV},
      {"last byte cut", app, 0, 3, kCardId, cut(1), SCARD_W_WRONG_CHV},
      {"last block cut", app, 0, 3, kCardId, cut(16), SCARD_W_WRONG_CHV},
      {"last block damaged", app, 0, 3, kCardId, damaged, SCARD_W_WRONG_CHV},
      {"empty", app, 0, 3, kCardId, {}, SCARD_W_WRONG_CHV},
  };
  for (const auto& row : rows) {
    setHost(row.host);
    m_now = kCreated + row.age;
    // The marker byte must be gone afterwards, replaced on success and cleared on refusal.
    ProtectedBuffer out(std::vector<uint8_t>{0xEE});
    DWORD result = 0;
    // A throw would leave result at 0, which equals SCARD_S_SUCCESS, so exceptions are checked on
    // their own.
    EXPECT_NO_THROW(result = verifySessionPin(row.credentialId, row.cardId, row.token, out)) << row.name;
    EXPECT_EQ(result, static_cast<DWORD>(row.expected)) << row.name;
    if (row.expected == SCARD_S_SUCCESS)
      EXPECT_EQ(clearBytes(out), (std::vector<uint8_t>{9, 8, 7})) << row.name;
    else
      EXPECT_TRUE(out.empty()) << row.name;
  }
}

// Without a provisioned key no token is made and none is accepted.
TEST_F(SessionPinTest, KeyFileMustBeProvisionedAndPrivate) {
  // Made while the key file is still private, so the failures below come from the key file and not
  // from the token.
  const auto token = make(3);
  ASSERT_EQ(token.size(), 48u);
  // One mode lets the group read the file and the other lets everyone else; either alone must
  // disable the feature.
  for (mode_t mode : {0640, 0604}) {
    provision(mode);
    EXPECT_FALSE(kelvane::minidriver::sessionPinKeyProvisioned()) << mode;
    ProtectedBuffer out;
    EXPECT_TRUE(makeSessionPin(3, kCardId, out).empty()) << mode;
    EXPECT_EQ(verifySessionPin(3, kCardId, token, out), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)) << mode;
  }
  std::filesystem::remove(m_dir + "/key");
  ProtectedBuffer out;
  EXPECT_TRUE(makeSessionPin(3, kCardId, out).empty());
  EXPECT_EQ(verifySessionPin(3, kCardId, token, out), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
}

}  // namespace
