/*
 * Exercises the packed PIN decoder: text of the form II{..}checksum goes in, and a PIN id, an
 * alternative, a biometric flag and the PIN bytes come out. The helpers build valid frames, so
 * that a test can spoil one property at a time. Plain PINs stand in the frame as they are;
 * biometric ones are Base64 of AES-256-CBC ciphertext, deciphered with a key file that is found
 * through a registry value. The fixture therefore sets up a registry store and a key file before
 * each of its tests.
 */
#include "minidriver/settings/packedpin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace {

using kelvane::minidriver::decodePackedPin;
using kelvane::minidriver::packedPinChecksum;
using kelvane::minidriver::parsePackedPinFrame;
using scframework::core::IntBuffer;
using scframework::core::hexToBytes;

// Frames a body "{..}" with the checksum in upper or lower case.
std::string frame(const std::string& body, bool lower = false) {
  // Holds four hex digits and the terminating NUL. The checksum covers the braces but not the
  // leading II: for {10|abcd|1234} it is F405, which gives II{10|abcd|1234}F405.
  char crc[8];
  std::snprintf(crc, sizeof(crc), lower ? "%04x" : "%04X", packedPinChecksum(body.data(), body.size()));
  return "II" + body + crc;
}

// NIST SP 800-38A F.2.5 (CBC-AES256) key and IV.
const std::vector<uint8_t> kKey = hexToBytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<uint8_t> kIv = hexToBytes("000102030405060708090a0b0c0d0e0f");

std::string base64Of(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra place: 15 bytes need 20 + 1. Its return value leaves out the NUL, so the
  // resize drops it.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(), static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

std::string encipherBase64(const std::string& pin, const std::vector<uint8_t>& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL's default padding adds 1 to 16 bytes, so 32 spare bytes are enough. The 6-byte PIN
  // 246810 becomes one 16-byte block, which comes from the final call because the update has no
  // full block to write and leaves n1 at 0.
  std::vector<uint8_t> out(pin.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), kIv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<int>(pin.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return base64Of(out);
}

class PackedPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/packedpinXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // The memory store goes in first so that the key created below lands in it.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    provision(kKey, 0600);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kelvane::minidriver::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string path = scframework::core::toWide(m_dir + "/key");
    // The size of REG_SZ data is in bytes and includes the terminator: a path of 20 characters is
    // passed as 42.
    RegSetValueExW(key, u"PackedPinKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    RegCloseKey(key);
  }
  void TearDown() override {
    platform::setRegistryStore(nullptr);
    std::filesystem::remove_all(m_dir);
  }
  // Writes the key directly followed by the IV, 48 bytes for a full key. Tests call it again to
  // replace the file, so the old one is unlinked first and its mode cannot carry over. chmod comes
  // last because the mode of a newly created file depends on the umask.
  void provision(const std::vector<uint8_t>& key, mode_t mode) {
    const std::string path = m_dir + "/key";
    unlink(path.c_str());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    out.write(reinterpret_cast<const char*>(kIv.data()), static_cast<std::streamsize>(kIv.size()));
    out.close();
    chmod(path.c_str(), mode);
  }
  std::string m_dir;
};

TEST(PackedPinChecksum, Crc16CcittFalseOverUtf16BigEndian) {
  // CRC-16/CCITT-FALSE check value of "123456789" as UTF-16BE, computed independently.
  EXPECT_EQ(packedPinChecksum("123456789", 9), 0x6856);
  EXPECT_EQ(packedPinChecksum("{10|abcd|1234}", 14), 0xF405);
}

TEST_F(PackedPinTest, Frames) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    int pinId, alternative;
    bool biometric;
    std::string pin;
  };
  // The first character after the brace gives the PIN id and the second the alternative: 27 gives
  // 2 and 7, and 3B gives 3 and 1. An alternative of 0 or Z yields -1 without spoiling the frame,
  // whereas a bad PIN id does spoil it. The 17 characters are the 11 of {27|wxyz|9} plus II and
  // four checksum digits.
  const Row rows[] = {
      {"example", "II{10|abcd|1234}F405", true, 1, -1, false, "1234"},
      {"lower-case checksum", "II{10|abcd|1234}f405", true, 1, -1, false, "1234"},
      {"17 characters", frame("{27|wxyz|9}"), true, 2, 7, false, "9"},
      {"16 characters", "II{10|abcd|}F405", false, -1, -1, false, ""},
      {"alternative B", frame("{3B|abcd|55}"), true, 3, 1, false, "55"},
      {"alternative Z", frame("{3Z|abcd|55}"), true, 3, -1, false, "55"},
      {"PIN id A", frame("{A1|abcd|55}"), false, -1, -1, false, ""},
      {"PIN id I", frame("{I1|abcd|55}"), false, -1, -1, false, ""},
      {"PIN id 0", frame("{01|abcd|55}"), false, -1, -1, false, ""},
      {"PIN id 8", frame("{81|abcd|55}"), false, -1, -1, false, ""},
      {"no II", "IX{10|abcd|1234}F405", false, -1, -1, false, ""},
      {"no bar", frame("{10-abcd|1234}"), false, -1, -1, false, ""},
      {"checksum not hex", "II{10|abcd|1234}F40G", false, -1, -1, false, ""},
  };
  for (const auto& row : rows) {
    // The outputs start with values that no row expects, so a refused frame passes only if the
    // decoder resets them: both numbers to -1, the flag to false and the PIN to empty.
    int pinId = 9, alternative = 9;
    bool biometric = true;
    IntBuffer<unsigned char> pin(std::string("AA"));
    EXPECT_EQ(decodePackedPin(row.text, pinId, alternative, pin, biometric), row.ok) << row.name;
    EXPECT_EQ(pinId, row.pinId) << row.name;
    EXPECT_EQ(alternative, row.alternative) << row.name;
    EXPECT_EQ(biometric, row.biometric) << row.name;
    EXPECT_EQ(std::string(pin.begin(), pin.end()), row.pin) << row.name;
  }
}

TEST_F(PackedPinTest, EveryFramedCharacterCountsInTheChecksum) {
  const std::string good = "II{10|abcd|1234}F405";
  // The frame has 20 characters, so i runs from the opening brace at 2 to the closing one at 15,
  // leaving out II and the checksum digits. The replacement switches to 6 where a 5 already
  // stands, so that each pass really changes the text.
  for (std::size_t i = 2; i <= good.size() - 5; ++i) {
    std::string changed = good;
    changed[i] = changed[i] == '5' ? '6' : '5';
    EXPECT_FALSE(kelvane::minidriver::isPackedPin(changed)) << i;
  }
}

TEST_F(PackedPinTest, BiometricModeDeciphersUnderTheProvisionedKey) {
  // A letter as PIN id marks an enciphered PIN: C1 decodes to PIN id 2 and alternative 1, with the
  // biometric flag set.
  const std::string text = frame("{C1|abcd|" + encipherBase64("246810", kKey) + "}");
  int pinId, alternative;
  bool biometric;
  IntBuffer<unsigned char> pin;
  ASSERT_TRUE(decodePackedPin(text, pinId, alternative, pin, biometric));
  EXPECT_EQ(pinId, 2);
  EXPECT_EQ(alternative, 1);
  EXPECT_TRUE(biometric);
  EXPECT_EQ(std::string(pin.begin(), pin.end()), "246810");
}

TEST_F(PackedPinTest, BiometricPayloadsThatAreRefused) {
  int pinId, alternative;
  bool biometric;
  IntBuffer<unsigned char> pin;
  // One byte less and one more than an AES block: ciphertext that is not a multiple of 16 is
  // refused with false, not with an exception.
  for (std::size_t size : {15u, 17u}) {
    const std::string text = frame("{B1|abcd|" + base64Of(std::vector<uint8_t>(size, 0x41)) + "}");
    EXPECT_FALSE(decodePackedPin(text, pinId, alternative, pin, biometric)) << size;
    EXPECT_TRUE(pin.empty());
  }
  std::vector<uint8_t> other = kKey;
  // A single flipped key bit is enough to garble the padding, which OpenSSL checks in its final
  // step. This failure surfaces as an exception, so callers must expect both a false result and a
  // throw.
  other[0] ^= 1;
  const std::string foreign = frame("{B1|abcd|" + encipherBase64("1234", other) + "}");
  try {
    decodePackedPin(foreign, pinId, alternative, pin, biometric);
    ADD_FAILURE() << "a foreign key was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EVP_DecryptFinal_ex error");
  }
}

TEST_F(PackedPinTest, KeyFileMustBeProvisionedAndPrivate) {
  const std::string text = frame("{B1|abcd|" + encipherBase64("1234", kKey) + "}");
  int pinId, alternative;
  bool biometric;
  IntBuffer<unsigned char> pin;
  provision(kKey, 0644);
  EXPECT_FALSE(decodePackedPin(text, pinId, alternative, pin, biometric));
  std::filesystem::remove(m_dir + "/key");
  EXPECT_FALSE(decodePackedPin(text, pinId, alternative, pin, biometric));
  // One key byte short leaves a file of 47 bytes instead of 48.
  provision(std::vector<uint8_t>(kKey.begin(), kKey.begin() + 31), 0600);
  EXPECT_FALSE(decodePackedPin(text, pinId, alternative, pin, biometric));
  // Decoding the same text with a good file again shows that the refusals above came from the file
  // and that an earlier failure is not remembered.
  provision(kKey, 0600);
  EXPECT_TRUE(decodePackedPin(text, pinId, alternative, pin, biometric));
}

}  // namespace
