/*
 * Checks cipher keys and symmetric ciphers against published vectors, against the same operation
 * done directly in OpenSSL, and by round trips. Most tests use makeCipher, which turns a hex key
 * and optional IV into a key object and hands that to a cipher; refusals are compared through
 * errorText with the name of the failing OpenSSL call. Key types and modes are plain numbers, tied
 * to names and sizes by the first table. In GCM the tag travels separately: it is read after
 * encryption and must be set before decryption. The last test watches buffers as they are
 * released, through a hook that has to be removed again.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"

namespace {

using namespace scframework::crypto;
using scframework::core::bytesToHex;
using scframework::core::hexToBytes;
using scframework::core::IntBuffer;
using scframework::core::toLower;

// The string form of the constructor takes hex digits, whereas the vector form used in later tests
// takes raw bytes.
IntBuffer<unsigned char> hexBuffer(const std::string& hex) { return IntBuffer<unsigned char>(hex); }
// Lower case matches the way the vectors are written in the tables; the ciphers' own hex methods
// return upper case.
std::string hexOf(const std::vector<uint8_t>& bytes) { return toLower(bytesToHex(bytes)); }

// An empty ivHex means that setIv is not called at all, so the key stays in its initial state
// without an IV. The IV has to be set before the key is moved into the cipher, since the pointer
// is empty afterwards.
std::unique_ptr<SymmetricCipher> makeCipher(int32_t type, int32_t mode, int32_t padding, const std::string& keyHex,
                                            const std::string& ivHex = "") {
  auto key = createCipherKey(type, mode, padding, hexBuffer(keyHex));
  if (!ivHex.empty()) key->setIv(hexBuffer(ivHex));
  return createSymmetricCipher(std::move(key), 0);
}

// Returns the message of a thrown std::runtime_error, or an empty string if nothing was thrown, so
// comparing with an expected text also checks that the call failed. Other exception types pass
// through and fail the test.
template <typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// In these keys byte i has the value i. The shorter ones are prefixes of kKey32, so tests cut a
// key of n bytes with substr(0, n * 2).
const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey24 = kKey16 + "1011121314151617";
const std::string kKey32 = kKey16 + "101112131415161718191a1b1c1d1e1f";

// The factory's cipher-key table: name, key kind, key size, and the mode a known or unknown
// mode number gives.
TEST(CreateCipherKey, TypeTable) {
  struct Row {
    int32_t type;
    const char* name;
    int32_t kind;
    int32_t bytes;
    int32_t maxMode;  // highest mode number the key knows
  };
  // The kind number names a family, not a size: DES and both 3DES forms share 4, the three AES
  // sizes share 3, and RC2 has 5.
  const Row rows[] = {
      {0, "DES", 4, 8, 3},     {1, "3DES", 4, 24, 3},    {2, "3DES-112", 4, 16, 3}, {3, "AES-128", 3, 16, 5},
      {4, "AES-192", 3, 24, 5}, {5, "AES-256", 3, 32, 5}, {6, "RC2", 5, 16, 3},
  };
  for (const Row& row : rows) {
    // The loop runs past both ends of the known range. A number outside it falls back to mode 0
    // and is not refused: DES turns mode 4 into 0, while AES keeps 4 and 5 and turns 6 into 0.
    for (int32_t mode = -1; mode <= 9; ++mode) {
      auto key = createCipherKey(row.type, mode, hexBuffer(kKey32.substr(0, row.bytes * 2)));
      ASSERT_TRUE(key) << row.name;
      EXPECT_EQ(key->getName(), row.name);
      EXPECT_EQ(key->getKeyType(), row.kind) << row.name;
      EXPECT_EQ(key->getKeySize(), row.bytes) << row.name;
      EXPECT_TRUE(key->getPrivateKeyInfo().empty());
      const int32_t expected = (mode >= 0 && mode <= row.maxMode) ? mode : 0;
      EXPECT_EQ(key->getMode(), expected) << row.name << " mode " << mode;
    }
  }
  // An RC4 key can be created and gives its name and kind, but asking for its mode throws.
  auto rc4 = createCipherKey(7, 1, hexBuffer(kKey16));
  ASSERT_TRUE(rc4);
  EXPECT_EQ(rc4->getName(), "RC4");
  EXPECT_EQ(rc4->getKeyType(), 6);
  EXPECT_EQ(errorText([&] { rc4->getMode(); }), "EVP_CIPHER_mode error");
  // An unknown key type is reported by a null pointer, not by an exception, so callers of the
  // factory must check the result.
  for (int32_t type : {8, -1, 100}) EXPECT_FALSE(createCipherKey(type, 0, hexBuffer(kKey16))) << type;
  // A null key is passed on as a null cipher.
  EXPECT_FALSE(createSymmetricCipher(nullptr, 0));
}

TEST(CipherKey, BlockAndIvLengths) {
  struct Row {
    const char* name;
    int32_t type;
    int32_t mode;
    int32_t block;
    int32_t iv;
  };
  // Only ECB and CBC report the cipher's real block size. CFB, OFB and GCM work as streams and
  // report 1, and key wrap reports its 8-byte unit. The 12 for GCM is the length before another IV
  // is set.
  const Row rows[] = {
      {"AES ECB", 3, 0, 16, 0},  {"AES CBC", 3, 1, 16, 16}, {"AES CFB", 3, 2, 1, 16}, {"AES OFB", 3, 3, 1, 16},
      {"AES GCM", 3, 4, 1, 12},  {"AES wrap", 5, 5, 8, 8},  {"DES CBC", 0, 1, 8, 8},  {"3DES ECB", 1, 0, 8, 0},
      {"RC2 CBC", 6, 1, 8, 8},
  };
  for (const Row& row : rows) {
    // All rows get the same 32 key bytes, so the reported lengths must come from the type and mode
    // and not from the key's length.
    auto key = createCipherKey(row.type, row.mode, hexBuffer(kKey32));
    EXPECT_EQ(key->getBlockSize(), row.block) << row.name;
    EXPECT_EQ(key->getIvLength(), row.iv) << row.name;
  }
}

// Published block-cipher vectors, single block or whole message, ECB or CBC, padding off.
// FIPS 197 Appendix C (AES), SP 800-67 Rev. 1 Appendix B (three-key TDEA),
// FIPS 81 Appendix B (DES ECB and CBC of "Now is the time for all ").
TEST(SymmetricCipher, PublishedVectors) {
  struct Row {
    const char* name;
    int32_t type;
    int32_t mode;
    std::string key;
    std::string iv;
    std::string plain;
    std::string cipher;
  };
  const Row rows[] = {
      {"FIPS197 C.1", 3, 0, kKey16, "", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"FIPS197 C.2", 4, 0, kKey24, "", "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"FIPS197 C.3", 5, 0, kKey32, "", "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      {"SP800-67 B", 1, 0, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
       "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
      {"FIPS81 ECB", 0, 0, "0123456789abcdef", "", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
      {"FIPS81 CBC", 0, 1, "0123456789abcdef", "1234567890abcdef",
       "4e6f77206973207468652074696d6520666f7220616c6c20", "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
  };
  for (const Row& row : rows) {
    // Padding has to be off: with it, a 16-byte AES vector would encrypt to 32 bytes and not
    // match. One cipher object serves all four checks, so each call must start its message afresh.
    auto cipher = makeCipher(row.type, row.mode, 0, row.key, row.iv);
    EXPECT_EQ(hexOf(cipher->encrypt(hexToBytes(row.plain))), row.cipher) << row.name;
    EXPECT_EQ(hexOf(cipher->decrypt(hexToBytes(row.cipher))), row.plain) << row.name;
    // The hex forms accept lower-case input and return upper case.
    EXPECT_EQ(cipher->encryptHex(row.plain), scframework::core::toUpper(row.cipher)) << row.name;
    EXPECT_EQ(cipher->decryptHex(row.cipher), scframework::core::toUpper(row.plain)) << row.name;
  }
}

// RFC 3394 section 4.1 (128-bit KEK, 128-bit data) and 4.6 (256-bit KEK, 256-bit data).
TEST(SymmetricCipher, AesKeyWrapRfc3394) {
  struct Row {
    const char* name;
    int32_t type;
    std::string kek;
    std::string data;
    std::string wrapped;
  };
  const Row rows[] = {
      {"4.1", 3, kKey16, "00112233445566778899aabbccddeeff", "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
      {"4.6", 5, kKey32, "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
       "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
  };
  for (const Row& row : rows) {
    // No IV is given, so wrapping uses the standard's default initial value, which the published
    // results depend on. The output is 8 bytes longer than the data: 16 bytes become 24.
    auto cipher = makeCipher(row.type, CIPHER_MODE_WRAP, 0, row.kek);
    EXPECT_FALSE(cipher->isBlockMode());
    EXPECT_EQ(hexOf(cipher->encrypt(hexToBytes(row.data))), row.wrapped) << row.name;
    EXPECT_EQ(hexOf(cipher->decrypt(hexToBytes(row.wrapped))), row.data) << row.name;
    std::vector<uint8_t> bad = hexToBytes(row.wrapped);
    // One flipped bit must make the integrity check fail. The test requires an exception but
    // leaves its text open.
    bad[3] ^= 1;
    EXPECT_EQ(errorText([&] { cipher->decrypt(bad); }).empty(), false) << row.name;
  }
}

// GCM test cases 1 and 2 of McGrew and Viega, "The Galois/Counter Mode of Operation"
// (the SP 800-38D validation examples): zero key, zero 96-bit IV.
TEST(SymmetricCipher, AesGcmTestCases) {
  struct Row {
    const char* name;
    std::string plain;
    std::string cipher;
    std::string tag;
  };
  const Row rows[] = {
      {"case 1", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"case 2", "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
  };
  // Counted in hex digits: 32 make a 16-byte key and 24 make a 12-byte IV.
  const std::string zeroKey(32, '0');
  const std::string zeroIv(24, '0');
  for (const Row& row : rows) {
    auto cipher = makeCipher(3, CIPHER_MODE_GCM, 0, zeroKey, zeroIv);
    // Case 1 has no plaintext and so no ciphertext, yet it still produces a tag.
    EXPECT_EQ(hexOf(cipher->encrypt(hexToBytes(row.plain))), row.cipher) << row.name;
    EXPECT_EQ(hexOf(cipher->getTag()), row.tag) << row.name;
    // Decryption checks against the tag set here, so it must be in place before decrypt is called.
    cipher->setTag(hexToBytes(row.tag));
    EXPECT_EQ(hexOf(cipher->decrypt(hexToBytes(row.cipher))), row.plain) << row.name;
    std::vector<uint8_t> wrongTag = hexToBytes(row.tag);
    wrongTag[0] ^= 0x80;
    cipher->setTag(wrongTag);
    // GCM compares the tag only in the final step, which is why the error names that call and not
    // the update.
    EXPECT_EQ(errorText([&] { cipher->decrypt(hexToBytes(row.cipher)); }), "EVP_DecryptFinal_ex error") << row.name;
    // An empty tag must be refused just like a wrong one; skipping the check would return
    // unauthenticated plaintext.
    cipher->setTag({});
    EXPECT_EQ(errorText([&] { cipher->decrypt(hexToBytes(row.cipher)); }), "EVP_DecryptFinal_ex error")
        << row.name << " no tag";
  }
}

TEST(SymmetricCipher, GcmAdditionalDataAndIvLength) {
  auto cipher = makeCipher(3, CIPHER_MODE_GCM, 0, kKey16);
  // A 16-byte IV sets the IV length; a round trip with additional data works and a changed
  // additional data is refused.
  cipher->setIv(hexBuffer(kKey16));
  // Additional data is authenticated but is not part of the ciphertext, so the decrypting side has
  // to set the same bytes again.
  cipher->setAad({1, 2, 3});
  const std::vector<uint8_t> plain(40, 0x11);
  const auto sealed = cipher->encrypt(plain);
  cipher->setTag(cipher->getTag());
  EXPECT_EQ(cipher->decrypt(sealed), plain);
  cipher->setAad({1, 2, 4});
  EXPECT_EQ(errorText([&] { cipher->decrypt(sealed); }), "EVP_DecryptFinal_ex error");
  // In a mode without authentication getTag returns an empty vector and does not throw.
  EXPECT_TRUE(makeCipher(3, CIPHER_MODE_CBC, 0, kKey16, kKey16)->getTag().empty());
}

TEST(SymmetricCipher, CbcPadding) {
  auto padded = makeCipher(3, CIPHER_MODE_CBC, 1, kKey16, kKey16);
  EXPECT_TRUE(padded->isBlockMode());
  // The lengths lie on both sides of a block boundary, and include the empty message.
  for (std::size_t length : {0, 1, 15, 16, 17, 100}) {
    const std::vector<uint8_t> plain(length, 0xA5);
    const auto sealed = padded->encrypt(plain);
    // Padding adds at least one byte, so a message of whole blocks grows by a full block: 0 gives
    // 16, 15 gives 16, 16 gives 32, and 100 gives 112.
    EXPECT_EQ(sealed.size(), (length / 16 + 1) * 16) << length;
    EXPECT_EQ(padded->decrypt(sealed), plain) << length;
  }
  // Without padding only whole blocks are accepted. The 15 bytes pass the update and are refused
  // in the final step, where the incomplete block is noticed.
  auto bare = makeCipher(3, CIPHER_MODE_CBC, 0, kKey16, kKey16);
  EXPECT_EQ(errorText([&] { bare->encrypt(std::vector<uint8_t>(15, 1)); }), "EVP_EncryptFinal_ex error");
  EXPECT_EQ(bare->encrypt(std::vector<uint8_t>(32, 1)).size(), 32u);
  // Bad padding on decryption.
  const auto sealed = bare->encrypt(std::vector<uint8_t>(32, 0));  // last byte 00: no valid padding
  // Both ciphers share key and IV, so this decrypts to the 32 zero bytes. A valid padding byte
  // lies between 1 and 16, so the final step refuses it.
  EXPECT_EQ(errorText([&] { padded->decrypt(sealed); }), "EVP_DecryptFinal_ex error");
  // Three-key 3DES ECB without padding: an 8-byte challenge gives 8 bytes.
  EXPECT_EQ(makeCipher(1, CIPHER_MODE_ECB, 0, kKey24)->encrypt(std::vector<uint8_t>(8, 7)).size(), 8u);
}

TEST(SymmetricCipher, SetIvLengths) {
  auto cbc = createCipherKey(3, CIPHER_MODE_CBC, hexBuffer(kKey16));
  const std::vector<uint8_t> twenty(20, 0x42);
  // The IV is set on the key itself, before a cipher owns it; an IV that is too long is cut and
  // not refused.
  cbc->setIv(twenty.data(), twenty.size());
  auto ecb = createCipherKey(3, CIPHER_MODE_ECB, hexBuffer(kKey16));
  ecb->setIv(twenty.data(), twenty.size());
  auto cbcCipher = createSymmetricCipher(std::move(cbc), 0);
  // The digits spell 16 bytes of 0x44, an IV that differs from 0x42, so the inequality below shows
  // that the IV really takes part.
  auto reference = makeCipher(3, CIPHER_MODE_CBC, 0, kKey16, std::string(32, '4') );
  // 20 bytes of 0x42 keep the first 16: the same ciphertext as the 16-byte IV 0x42...
  auto expected = makeCipher(3, CIPHER_MODE_CBC, 0, kKey16, bytesToHex(std::vector<uint8_t>(16, 0x42)));
  const std::vector<uint8_t> block(16, 0);
  EXPECT_EQ(cbcCipher->encrypt(block), expected->encrypt(block));
  EXPECT_NE(cbcCipher->encrypt(block), reference->encrypt(block));
  // ECB keeps no IV and still encrypts.
  EXPECT_EQ(createSymmetricCipher(std::move(ecb), 0)->encrypt(block), makeCipher(3, 0, 0, kKey16)->encrypt(block));
}

// Without an IV, CBC chains from zero on every message, not from the last message's blocks.
TEST(SymmetricCipher, CbcWithoutIvStartsFromZero) {
  auto noIv = makeCipher(0, CIPHER_MODE_CBC, 0, "0123456789abcdef");
  auto zeroIv = makeCipher(0, CIPHER_MODE_CBC, 0, "0123456789abcdef", "0000000000000000");
  // These are two DES blocks. If the last ciphertext block were carried over as the next IV, the
  // second encryption of the same text would differ from the first.
  const std::vector<uint8_t> plain = hexToBytes("4e6f77206973207468652074696d6520");
  const auto first = noIv->encrypt(plain);
  EXPECT_EQ(first, zeroIv->encrypt(plain));
  EXPECT_EQ(noIv->encrypt(plain), first);
}

// Building a cipher from a key or IV that is too short succeeds; the refusal comes only with the
// first message, as an update error. Here 4 key bytes stand against the 16 needed, and then 2 IV
// bytes against 16.
TEST(SymmetricCipher, ShortKeyOrIvIsRefused) {
  auto shortKey = makeCipher(3, CIPHER_MODE_CBC, 0, "00010203", kKey16);
  EXPECT_EQ(errorText([&] { shortKey->encrypt(std::vector<uint8_t>(16, 0)); }), "EVP_EncryptUpdate error");
  EXPECT_EQ(errorText([&] { shortKey->decrypt(std::vector<uint8_t>(16, 0)); }), "EVP_DecryptUpdate error");
  auto shortIv = makeCipher(3, CIPHER_MODE_CBC, 0, kKey16, "0001");
  EXPECT_EQ(errorText([&] { shortIv->encrypt(std::vector<uint8_t>(16, 0)); }), "EVP_EncryptUpdate error");
}

// Every key type and mode: round trip through the whole-message and incremental forms, and the
// same key object serves message after message.
TEST(SymmetricCipher, RoundTripEveryKeyAndMode) {
  struct Row {
    int32_t type;
    int32_t maxMode;
    std::size_t keyBytes;
  };
  // The AES rows end at GCM. Key wrap takes only multiples of 8 bytes, so it could not accept the
  // 10-byte piece used below.
  const Row rows[] = {{0, 3, 8}, {1, 3, 24}, {2, 3, 16}, {3, 4, 16}, {4, 4, 24}, {5, 4, 32}, {6, 3, 16}};
  // The 24 bytes are one and a half AES blocks but exactly three DES blocks, so padding is
  // exercised in both situations.
  const std::vector<uint8_t> plain = hexToBytes("00112233445566778899aabbccddeeff0123456789abcdef");
  for (const Row& row : rows) {
    for (int32_t mode = 0; mode <= row.maxMode; ++mode) {
      // Padding is requested for every mode, but only ECB and CBC act on it. The 16-byte IV is
      // longer than an 8-byte block cipher needs.
      auto cipher = makeCipher(row.type, mode, 1, kKey32.substr(0, row.keyBytes * 2), kKey16);
      const std::string name = cipher->key().getName() + " mode " + std::to_string(mode);
      EXPECT_EQ(cipher->getAlgorithm(), row.type) << name;
      EXPECT_EQ(cipher->isBlockMode(), mode <= 1) << name;
      const auto sealed = cipher->encrypt(plain);
      EXPECT_NE(sealed, plain) << name;
      // Equal output shows that the first message left no chaining state behind in the key object.
      EXPECT_EQ(cipher->encrypt(plain), sealed) << name << " second message";
      if (mode == CIPHER_MODE_GCM) cipher->setTag(cipher->getTag());
      EXPECT_EQ(cipher->decrypt(sealed), plain) << name;

      // Incremental: 10 bytes, then the rest.
      std::vector<uint8_t> joined, part;
      // Init starts a new message with the stored key and IV. Each later call leaves only its own
      // output in part, so the pieces have to be collected in joined.
      cipher->encryptInit();
      // In AES CBC these 10 bytes give no output yet; the next 14 complete one block, and the
      // final step adds the padded second one.
      cipher->encryptUpdate(std::vector<uint8_t>(plain.begin(), plain.begin() + 10), part);
      joined = part;
      cipher->encryptUpdate(std::vector<uint8_t>(plain.begin() + 10, plain.end()), part);
      joined.insert(joined.end(), part.begin(), part.end());
      cipher->encryptFinal(part);
      joined.insert(joined.end(), part.begin(), part.end());
      EXPECT_EQ(joined, sealed) << name << " incremental";
      // The incremental encryption has produced its own tag, which must be set again before the
      // message is opened.
      if (mode == CIPHER_MODE_GCM) cipher->setTag(cipher->getTag());
      cipher->decryptInit();
      cipher->decryptUpdate(sealed, part);
      joined = part;
      cipher->decryptFinal(part);
      joined.insert(joined.end(), part.begin(), part.end());
      EXPECT_EQ(joined, plain) << name << " incremental decryption";
    }
  }
  // A wrong key does not give the plaintext back.
  auto a = makeCipher(0, CIPHER_MODE_ECB, 0, "0123456789abcdef");
  auto b = makeCipher(0, CIPHER_MODE_ECB, 0, "fedcba9876543210");
  EXPECT_NE(b->decrypt(a->encrypt(plain)), plain);
}

// One message in a fresh OpenSSL context: what a key object must give on every message, however
// many it ran before in either direction.
std::vector<uint8_t> freshContext(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                  int padding, bool encrypt, const std::vector<uint8_t>& data,
                                  const std::vector<uint8_t>& aad, std::vector<uint8_t>& tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool gcm = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE;
  // The cipher is chosen first, and the key and IV follow in a second call, because GCM's IV
  // length has to be set between the two.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0), 1);
  if (gcm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  // A null IV leaves the one in the context alone, which in a new context is zero.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, padding);
  // The extra 32 bytes leave room for a padding block or for the 8 bytes that key wrap adds.
  std::vector<uint8_t> out(data.size() + 32);
  int length = 0;
  int last = 0;
  // A null output pointer marks the input as additional data, which must come before the message
  // itself.
  if (gcm) EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())), 1);
  // The tag parameter works both ways: decryption reads it here, before the final step checks it,
  // and encryption fills it after that step.
  if (gcm && !encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data());
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + length, &last), 1);
  if (gcm && encrypt) {
    tag.assign(16, 0);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(length + last));
  return out;
}

// A key object set up once runs message after message, encryption and decryption interleaved,
// with the IV changed, dropped and set again and a refused message in between; every message
// equals the same message in a fresh OpenSSL context.
TEST(SymmetricCipher, OneKeyManyMessagesAgainstOpenSsl) {
  struct Row {
    int32_t type;
    int32_t mode;
    const EVP_CIPHER* (*cipher)();
    std::size_t keyBytes;
  };
  // Each row pairs the library's type and mode numbers with the OpenSSL cipher they must equal;
  // for instance type 2 with mode 1 is two-key 3DES in CBC with 16 key bytes.
  const Row rows[] = {
      {0, 0, EVP_des_ecb, 8},           {0, 1, EVP_des_cbc, 8},           {0, 2, EVP_des_cfb64, 8},
      {0, 3, EVP_des_ofb, 8},           {1, 1, EVP_des_ede3_cbc, 24},     {2, 0, EVP_des_ede_ecb, 16},
      {2, 1, EVP_des_ede_cbc, 16},      {3, 0, EVP_aes_128_ecb, 16},      {3, 1, EVP_aes_128_cbc, 16},
      {3, 2, EVP_aes_128_cfb128, 16},   {3, 3, EVP_aes_128_ofb, 16},      {3, 4, EVP_aes_128_gcm, 16},
      {3, 5, EVP_aes_128_wrap, 16},     {4, 1, EVP_aes_192_cbc, 24},      {5, 1, EVP_aes_256_cbc, 32},
      {5, 4, EVP_aes_256_gcm, 32},      {6, 1, EVP_rc2_cbc, 16},          {6, 0, EVP_rc2_ecb, 16},
  };
  for (const Row& row : rows) {
    const std::vector<uint8_t> key = hexToBytes(kKey32.substr(0, row.keyBytes * 2));
    const bool blockMode = row.mode <= CIPHER_MODE_CBC;
    // Padding is used only for ECB and CBC, so the other modes keep the message length, apart from
    // key wrap.
    const int padding = blockMode ? 1 : 0;
    auto cipher = createSymmetricCipher(createCipherKey(row.type, row.mode, padding, IntBuffer<unsigned char>(key)), 0);
    const std::string name = cipher->key().getName() + " mode " + std::to_string(row.mode);
    // This is read before an IV is set, so it is the mode's own length: 0 for ECB, 12 for GCM and
    // 8 for key wrap.
    const std::size_t ivBytes = static_cast<std::size_t>(cipher->getIvLength());
    // The message number drives the IV, the additional data and the plaintext length. Lengths grow
    // 5, 16, 27 up to 82, so message 1 is exactly one AES block; key wrap uses 16, 24 up to 72.
    for (int message = 0; message < 8; ++message) {
      // IVs: set, changed, dropped (empty) at message 3 and 4, set again; GCM always has one.
      std::vector<uint8_t> iv(ivBytes);
      // Each message gets a different IV, starting at 0, 31, 62 and so on. The largest value is 7
      // * 31 + 15 = 232, so nothing overflows a byte.
      for (std::size_t i = 0; i < ivBytes; ++i) iv[i] = static_cast<uint8_t>(message * 31 + i);
      if ((message == 3 || message == 4) && row.mode != CIPHER_MODE_GCM) iv.clear();
      // Setting an empty buffer must drop the earlier IV; if it were kept, messages 3 and 4 would
      // differ from the fresh context.
      cipher->setIv(IntBuffer<unsigned char>(iv));
      const std::vector<uint8_t> aad(static_cast<std::size_t>(message), 0xAD);
      if (row.mode == CIPHER_MODE_GCM) cipher->setAad(aad);
      // Key wrap takes multiples of 8 bytes, at least 16.
      std::vector<uint8_t> plain(row.mode == CIPHER_MODE_WRAP ? 16 + 8 * message : 5 + 11 * message);
      for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i ^ (message << 4));
      const std::string what = name + ", message " + std::to_string(message);
      std::vector<uint8_t> tag;
      const auto expected = freshContext(row.cipher(), key, iv, padding, true, plain, aad, tag);
      const auto sealed = cipher->encrypt(plain);
      EXPECT_EQ(sealed, expected) << what;
      if (row.mode == CIPHER_MODE_GCM) {
        EXPECT_EQ(cipher->getTag(), tag) << what;
        cipher->setTag(tag);
      }
      EXPECT_EQ(cipher->decrypt(sealed), plain) << what << " decryption";
      // Only modes that can detect damage take part, through either a tag or padding. Message 5 is
      // odd, so the incremental encryption below runs directly after the refusal on the same key
      // object.
      if (message == 5 && (row.mode == CIPHER_MODE_GCM || padding != 0)) {
        // A refused decryption (wrong tag or padding) leaves the key ready for the next message.
        std::vector<uint8_t> damaged = sealed;
        damaged.back() ^= 0x01;
        // For GCM the ciphertext is put back intact and the tag is replaced, so the refusal comes
        // from the tag alone.
        if (row.mode == CIPHER_MODE_GCM) damaged = sealed, cipher->setTag(std::vector<uint8_t>(16, 0));
        EXPECT_THROW(cipher->decrypt(damaged), std::runtime_error) << what;
      }
      if (message % 2 == 1) {
        // The incremental form on the same key.
        std::vector<uint8_t> joined, part;
        // Neither IV nor additional data is set again: Init has to take both from the key object,
        // even after the decryptions above.
        cipher->encryptInit();
        cipher->encryptUpdate(plain, part);
        joined = part;
        cipher->encryptFinal(part);
        joined.insert(joined.end(), part.begin(), part.end());
        EXPECT_EQ(joined, expected) << what << " incremental";
      }
    }
  }
}

TEST(SymmetricCipher, IncrementalHoldsBackPartialBlock) {
  auto cipher = makeCipher(3, CIPHER_MODE_CBC, 1, kKey16, kKey16);
  std::vector<uint8_t> out;
  cipher->encryptInit();
  // Ten bytes do not fill a 16-byte block, so they are held back until the final step pads them
  // with six more.
  cipher->encryptUpdate(std::vector<uint8_t>(10, 1), out);
  EXPECT_TRUE(out.empty());
  cipher->encryptFinal(out);
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(out, cipher->encrypt(std::vector<uint8_t>(10, 1)));
}

// An RC4 cipher object can be created and reports its type. It fails on first use, when the
// cipher's mode is needed, so callers see the error on encrypt and not on creation.
TEST(SymmetricCipher, Rc4CannotStart) {
  auto cipher = makeCipher(7, 0, 0, kKey16);
  EXPECT_EQ(cipher->getAlgorithm(), 7);
  EXPECT_EQ(errorText([&] { cipher->encrypt(std::vector<uint8_t>(4, 0)); }), "EVP_CIPHER_mode error");
  EXPECT_EQ(errorText([&] { cipher->isBlockMode(); }), "EVP_CIPHER_mode error");
}

// The stream forms treat the whole stream as one message: the output equals the whole-message
// encryption, the IV runs on across chunks, and decryption inverts encryption.
TEST(SymmetricCipher, StreamRoundTrip) {
  struct Row {
    const char* name;
    int32_t type;
    int32_t mode;
    int32_t padding;
    std::size_t length;
  };
  // The row without padding needs whole blocks (8192 bytes are 512 of them), while the OFB length
  // of 777 is not a multiple of 16. The empty stream must still produce one block of padding.
  const Row rows[] = {
      {"AES ECB padded, one chunk", 3, 0, 1, 100},   {"AES ECB padded, exact chunk", 3, 0, 1, 4096},
      {"AES CBC padded, chunks", 3, 1, 1, 10000},    {"AES CBC bare, chunks", 3, 1, 0, 8192},
      {"AES OFB, chunks", 3, 3, 0, 777},             {"AES GCM, chunks", 5, 4, 0, 1000},
      {"3DES CBC padded, chunks", 1, 1, 1, 5000},    {"empty", 3, 1, 1, 0},
  };
  for (const Row& row : rows) {
    // The key is cut in hex digits: 48 give the 24 bytes of three-key 3DES, and 64 give 32 bytes
    // for the AES rows.
    auto cipher = makeCipher(row.type, row.mode, row.padding, kKey32.substr(0, row.type == 1 ? 48 : 64), kKey16);
    std::string plain(row.length, '\0');
    // The pattern repeats every 251 bytes, which does not line up with 8- or 16-byte blocks, so
    // swapped or repeated blocks change the text.
    for (std::size_t i = 0; i < row.length; ++i) plain[i] = static_cast<char>(i % 251);
    std::istringstream in(plain);
    std::ostringstream sealed;
    cipher->encrypt(in, sealed);
    const std::string sealedText = sealed.str();
    const std::vector<uint8_t> whole = cipher->encrypt(std::vector<uint8_t>(plain.begin(), plain.end()));
    EXPECT_EQ(std::vector<uint8_t>(sealedText.begin(), sealedText.end()), whole) << row.name;
    // This tag comes from the whole-message encryption just above. It fits the stream's ciphertext
    // too, because key, IV and plaintext are the same.
    if (row.mode == CIPHER_MODE_GCM) cipher->setTag(cipher->getTag());
    std::istringstream back(sealedText);
    std::ostringstream opened;
    cipher->decrypt(back, opened);
    EXPECT_EQ(opened.str(), plain) << row.name;
  }
}

}  // namespace

namespace {

// These counters are at file scope because checkWiped receives only the storage and its size. The
// test resets them before installing the hook.
int g_released = 0;
int g_dirty = 0;

// Called with a buffer about to be released. It returns at the first nonzero byte, so g_dirty
// counts buffers and not bytes.
void checkWiped(const void* storage, std::size_t bytes) {
  ++g_released;
  const auto* p = static_cast<const unsigned char*>(storage);
  for (std::size_t i = 0; i < bytes; ++i)
    if (p[i] != 0) {
      ++g_dirty;
      return;
    }
}

// Key bytes, IVs, HMAC key blocks and plaintext working areas are zeroed before release.
TEST(Wiping, KeysAndWorkingAreas) {
  g_released = g_dirty = 0;
  scframework::core::setReleaseHook(checkWiped);
  {
    // The inner block destroys the cipher and the MAC while the hook is still installed; otherwise
    // the release of their key buffers would go unseen.
    auto cipher = makeCipher(3, CIPHER_MODE_CBC, 1, kKey16, kKey16);
    const auto sealed = cipher->encrypt(std::vector<uint8_t>(40, 0x33));
    cipher->decrypt(sealed);
    cipher->decryptHex(bytesToHex(sealed));
    auto mac = createMac(MAC_HMAC_SHA256, hexBuffer(kKey32));
    mac->digest(std::vector<uint8_t>(10, 0x44));
    // This update has no digest after it, so the MAC is destroyed in the middle of a message and
    // its pending working data must be wiped as well.
    mac->update(IntBuffer<unsigned char>(std::vector<uint8_t>(5, 0x55)));
  }
  // The hook is global, so it is removed before the results are checked; later releases no longer
  // count.
  scframework::core::setReleaseHook(nullptr);
  // Without at least one observed release, a dirty count of zero would prove nothing.
  EXPECT_GT(g_released, 0);
  EXPECT_EQ(g_dirty, 0);
}

}  // namespace
