/*
 * Checks CMAC, ISO 9797-1 MAC algorithm 3 and PBKDF2 against published examples and against
 * reference values computed with OpenSSL. MAC objects come from createMac and are driven by
 * digest, or by update and final, with messages cut at many places around the block boundaries.
 * The two MAC families differ after final: algorithm 3 starts a new message, while CMAC carries on
 * with the old one until reset is called, and the tests depend on that. One test installs a
 * release hook that looks at memory as it is given back, to see that it was zeroed first.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/mac.h"
#include "scframework/framework-crypto/passwordhash.h"

namespace {

using namespace scframework::crypto;
using scframework::core::bytesToHex;
using scframework::core::hexToBytes;
using scframework::core::toLower;

// Lower case, to match the way the expected values are written in the tables.
std::string hexOf(const std::vector<uint8_t>& bytes) { return toLower(bytesToHex(bytes)); }

// Goes through the factory with a key given as hex. The key vector ends with this call, so the
// returned object cannot rely on the caller's key memory. The result may be null, as it is for
// algorithm 3 with an 8-byte key.
std::unique_ptr<Hash> mac(int32_t id, const std::string& keyHex) {
  const std::vector<uint8_t> key = hexToBytes(keyHex);
  return createMac(id, key.data(), key.size());
}

// 64 bytes, or four AES blocks. The rows below use its first 0 to 64 bytes as their message; the
// first literal ends at byte 40.
const std::string kAesMessage =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411"
    "e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// RFC 4493 section 4 (AES-128) and NIST SP 800-38B Appendix D.2 to D.4 (AES-192, AES-256,
// three-key TDEA) and D.5 (two-key TDEA) examples; messages of 0, 16 (8), 40 (20) and 64 (32) bytes.
TEST(Cmac, PublishedVectors) {
  // length is the number of leading bytes of the common message that the row authenticates.
  struct Row {
    const char* name;
    int32_t id;
    std::string key;
    std::size_t length;
    const char* mac;
  };
  const std::string aes128 = "2b7e151628aed2a6abf7158809cf4f3c";
  const std::string aes192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
  const std::string aes256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const std::string tdea3 = "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5";
  const std::string tdea2 = "4cf15134a2850dd58a3d10ba80570d38";
  // CMAC treats a complete last block and a padded one with different subkeys, and the lengths
  // reach both. For AES, 16 and 64 bytes end on a block while 0 and 40 (two and a half blocks) are
  // padded; for TDEA with its 8-byte block, 8 and 32 end on a block while 0 and 20 are padded.
  // Identifier 14 serves both TDEA variants, told apart by the key length of 16 or 24 bytes.
  const Row rows[] = {
      {"AES-128 empty", 15, aes128, 0, "bb1d6929e95937287fa37d129b756746"},
      {"AES-128 16", 15, aes128, 16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {"AES-128 40", 15, aes128, 40, "dfa66747de9ae63030ca32611497c827"},
      {"AES-128 64", 15, aes128, 64, "51f0bebf7e3b9d92fc49741779363cfe"},
      {"AES-192 empty", 16, aes192, 0, "d17ddf46adaacde531cac483de7a9367"},
      {"AES-192 16", 16, aes192, 16, "9e99a7bf31e710900662f65e617c5184"},
      {"AES-192 40", 16, aes192, 40, "8a1de5be2eb31aad089a82e6ee908b0e"},
      {"AES-192 64", 16, aes192, 64, "a1d5df0eed790f794d77589659f39a11"},
      {"AES-256 empty", 17, aes256, 0, "028962f61b7bf89efc6b551f4667d983"},
      {"AES-256 16", 17, aes256, 16, "28a7023f452e8f82bd4bf28d8c37c35c"},
      {"AES-256 40", 17, aes256, 40, "aaf3d8f1de5640c232f5b169b9c911e6"},
      {"AES-256 64", 17, aes256, 64, "e1992190549f6ed5696a2c056c315410"},
      {"TDEA3 empty", 14, tdea3, 0, "b7a688e122ffaf95"},
      {"TDEA3 8", 14, tdea3, 8, "8e8f293136283797"},
      {"TDEA3 20", 14, tdea3, 20, "743ddbe0ce2dc2ed"},
      {"TDEA3 32", 14, tdea3, 32, "33e6b1092400eae5"},
      {"TDEA2 empty", 14, tdea2, 0, "bd2ebf9a3ba00361"},
      {"TDEA2 8", 14, tdea2, 8, "4ff2ab813c53ce83"},
      {"TDEA2 20", 14, tdea2, 20, "62dd1b471902bd4e"},
      {"TDEA2 32", 14, tdea2, 32, "31b1e431dabc4eb8"},
  };
  const std::vector<uint8_t> message = hexToBytes(kAesMessage);
  for (const Row& row : rows) {
    auto cmac = mac(row.id, row.key);
    ASSERT_TRUE(cmac) << row.name;
    const std::vector<uint8_t> data(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(row.length));
    EXPECT_EQ(hexOf(cmac->digest(data)), row.mac) << row.name;
    // digest starts a message of its own, so repeating it needs no reset and gives the same value.
    EXPECT_EQ(hexOf(cmac->digest(data)), row.mac) << row.name << " again";
    // update in pieces, final; the next message starts with reset.
    cmac->reset();
    // One byte at a time, so every block is gathered from single pieces. With length 0 the loop
    // makes no call, and final directly follows reset.
    for (uint8_t byte : data) cmac->update(&byte, 1);
    std::vector<uint8_t> out(static_cast<std::size_t>(cmac->getDigestLength()));
    cmac->final(out.data());
    EXPECT_EQ(hexOf(out), row.mac) << row.name << " incremental";
  }
}

TEST(Cmac, NamesLengthsAndKeyErrors) {
  struct Row {
    int32_t id;
    std::size_t keyBytes;
    const char* name;
    int32_t bytes;
  };
  // The MAC is as long as the cipher's block: 8 bytes for DES and 16 for AES, whatever the key
  // length. Both 3DES key lengths share one name.
  const Row rows[] = {{14, 16, "DES3-CMAC", 8}, {14, 24, "DES3-CMAC", 8}, {15, 16, "AES-128-CMAC", 16},
                      {16, 24, "AES-192-CMAC", 16}, {17, 32, "AES-256-CMAC", 16}};
  for (const Row& row : rows) {
    const std::vector<uint8_t> key(row.keyBytes, 0x21);
    auto cmac = createMac(row.id, key.data(), key.size());
    EXPECT_EQ(cmac->getName(), row.name);
    EXPECT_EQ(cmac->getDigestLength(), row.bytes) << row.name;
    EXPECT_EQ(cmac->getDigestBits(), row.bytes * 8) << row.name;
  }
  // 20 bytes fit neither the 16 or 24-byte 3DES keys nor the 16-byte AES-128 key.
  const std::vector<uint8_t> key20(20, 0x21);
  try {
    // A CMAC key of the wrong length makes the factory throw, whereas algorithm 3 with too short a
    // key gives a null pointer. Callers have to expect both.
    createMac(14, key20.data(), key20.size());
    FAIL() << "20-byte DES CMAC key accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DesCmac EVP_DigestSignInit error");
  }
  try {
    createMac(15, key20.data(), key20.size());
    FAIL() << "20-byte AES-128 CMAC key accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Aes128Cmac EVP_DigestSignInit error");
  }
}

// ICAO Doc 9303 Part 11, Appendix D (Basic Access Control worked example): MAC algorithm 3
// with padding method 2 over the mutual-authentication cryptograms and a protected command
// and response; the data are given unpadded (the MAC pads them).
TEST(Iso9797Alg3, IcaoExamples) {
  struct Row {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  };
  // Each 16-byte key holds two single DES keys of 8 bytes. The data of the two protected messages
  // start with the 8-byte send sequence counter, which ends in c227 for the command and has gone
  // up by one to c228 for the response.
  const Row rows[] = {
      {"EXTERNAL AUTHENTICATE command", "7962d9ece03d1acd4c76089dce131543",
       "72c29c2371cc9bdb65b779b8e8d37b29ecc154aa56a8799fae2f498f76ed92f2", "5f1448eea8ad90a7"},
      {"EXTERNAL AUTHENTICATE response", "7962d9ece03d1acd4c76089dce131543",
       "46b9342a41396cd7386bf5803104d7cedc122b9132139baf2eedc94ee178534f", "2f2d235d074d7449"},
      {"protected SELECT", "f1cb1f1fb5adf208806b89dc579dc1f8", "887022120c06c2270ca4020c800000008709016375432908c044f6",
       "bf8b92d635ff24f8"},
      {"protected SELECT response", "f1cb1f1fb5adf208806b89dc579dc1f8", "887022120c06c22899029000", "fa855a5d4c50a8ed"},
  };
  for (const Row& row : rows) {
    auto m2 = mac(MAC_ISO9797_ALG3, row.key);
    ASSERT_TRUE(m2) << row.name;
    EXPECT_EQ(m2->getName(), "ISO9797Alg3");
    EXPECT_EQ(m2->getDigestLength(), 8);
    EXPECT_EQ(m2->getDigestBits(), 64);
    const std::vector<uint8_t> data = hexToBytes(row.data);
    EXPECT_EQ(hexOf(m2->digest(data)), row.mac) << row.name;
    // Method 1 over the data already padded by method 2 gives the same MAC.
    std::vector<uint8_t> padded = data;
    // Padding method 2 by hand: one byte 80, then zeros up to a multiple of 8. The 32-byte data
    // grow to 40 bytes, the 12-byte response to 16. Method 1 then finds only whole blocks and adds
    // nothing.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) padded.push_back(0);
    EXPECT_EQ(hexOf(mac(MAC_ISO9797_ALG3_M1, row.key)->digest(padded)), row.mac) << row.name << " method 1";
  }
}

TEST(Iso9797Alg3, UpdatesPaddingAndKeys) {
  const std::string key = "0123456789abcdeffedcba9876543210";
  std::vector<uint8_t> data(16);
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
  // What follows holds for both padding methods, since 16 bytes of data test the chaining and the
  // restart rather than the padding.
  for (int32_t id : {MAC_ISO9797_ALG3, MAC_ISO9797_ALG3_M1}) {
    auto m = mac(id, key);
    const auto whole = m->digest(data);
    m->update(data.data(), 3);
    // The first piece leaves 3 bytes waiting; these 13 complete that block and fill the second
    // one.
    m->update(data.data() + 3, 13);
    std::vector<uint8_t> out(8);
    m->final(out.data());
    EXPECT_EQ(out, whole) << id;
    // final starts the next message.
    m->update(data);
    m->final(out.data());
    EXPECT_EQ(out, whole) << id << " next message";
  }
  // Method 2 over 8 bytes = method 1 over the two blocks data ‖ 80 00 .. 00.
  const std::vector<uint8_t> eight(data.begin(), data.begin() + 8);
  std::vector<uint8_t> twoBlocks = eight;
  twoBlocks.push_back(0x80);
  // 8 data bytes, the 80 marker and 7 zeros make 16, exactly two blocks.
  twoBlocks.resize(16, 0);
  EXPECT_EQ(mac(MAC_ISO9797_ALG3, key)->digest(eight), mac(MAC_ISO9797_ALG3_M1, key)->digest(twoBlocks));
  // Method 1: the empty message is one zero block; 8 bytes are one block.
  EXPECT_EQ(mac(MAC_ISO9797_ALG3_M1, key)->digest(nullptr, 0),
            mac(MAC_ISO9797_ALG3_M1, key)->digest(std::vector<uint8_t>(8, 0)));
  // Method 2 always adds at least the marker, so 8 bytes become two blocks, while method 1 leaves
  // them as one. The MACs therefore differ.
  EXPECT_NE(mac(MAC_ISO9797_ALG3_M1, key)->digest(eight), mac(MAC_ISO9797_ALG3, key)->digest(eight));
  // A key without a second DES key is refused.
  EXPECT_FALSE(mac(MAC_ISO9797_ALG3, "0123456789abcdef"));
  // The factory answers an 8-byte key with a null pointer. The class itself, built directly below,
  // throws std::invalid_argument for the same key length.
  EXPECT_FALSE(mac(MAC_ISO9797_ALG3_M1, "0123456789abcdef"));
  const std::vector<uint8_t> eightKey(8, 1);
  EXPECT_THROW(DesIso9797Alg3Mac(eightKey.data(), eightKey.size()), std::invalid_argument);
  // Longer keys use their first 16 bytes.
  EXPECT_EQ(mac(MAC_ISO9797_ALG3, key + "00112233")->digest(data), mac(MAC_ISO9797_ALG3, key)->digest(data));
}

// Reference MACs straight from OpenSSL: CMAC through EVP_MAC, MAC algorithm 3 from single DES.
std::vector<uint8_t> referenceCmac(const char* cipher, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  // The fetched algorithm and the context both belong to this function and are freed once the MAC
  // has been written.
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  // CMAC is told its block cipher by name. The const_cast is there because the OpenSSL helper
  // takes a non-const pointer, and a length of 0 makes it measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  // 16 bytes hold the AES result. The DES ciphers produce 8, so the vector is cut to the reported
  // length at the end.
  std::vector<uint8_t> out(16);
  std::size_t length = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1) << cipher;
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &length, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(algorithm);
  out.resize(length);
  return out;
}

// Runs DES over whole blocks with a zero IV, which matters for CBC only, as ECB uses none. The
// data length must be a multiple of 8, because the output is sized to match and no final step
// collects a remainder.
std::vector<uint8_t> desBlocks(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, std::vector<uint8_t> data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[8] = {};
  int length = 0;
  EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr), 1);
  // With padding left on, decryption would hold back the last block until a final call, and
  // encryption would expect to add a block of its own.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// MAC algorithm 3 built from single DES steps: pad, encrypt in CBC mode with the first key, then
// decrypt the last block with the second key and encrypt it again with the first. The key must
// have at least 16 bytes.
std::vector<uint8_t> referenceAlg3(const std::vector<uint8_t>& key, std::vector<uint8_t> data, bool method2) {
  loadProviders();  // single DES lives in the legacy provider
  // Method 2 puts in the marker before the zeros, so 8 bytes become 16. Without it the zeros alone
  // apply: 9 bytes become 16, 8 stay as they are, and an empty message becomes one zero block.
  if (method2) data.push_back(0x80);
  while (data.empty() || data.size() % 8 != 0) data.push_back(0);
  const std::vector<uint8_t> chained = desBlocks(EVP_des_cbc(), true, key.data(), data);
  // Each CBC block depends on all those before it, so the last one stands for the whole message.
  std::vector<uint8_t> last(chained.end() - 8, chained.end());
  // The second DES key is bytes 8 to 15 of the key.
  last = desBlocks(EVP_des_ecb(), false, key.data() + 8, last);
  return desBlocks(EVP_des_ecb(), true, key.data(), last);
}

// Messages of 0 to 70 bytes fed in pieces that start and end on and off the block boundaries,
// against OpenSSL; a CMAC final without reset continues the message, a second final repeats it.
TEST(Mac, PiecesAgainstOpenSsl) {
  struct Row {
    const char* name;
    int32_t id;
    const char* cipher;  // CMAC cipher, or null for MAC algorithm 3
    std::size_t keyBytes;
  };
  const Row rows[] = {
      {"AES-128 CMAC", MAC_AES128_CMAC, "AES-128-CBC", 16}, {"AES-192 CMAC", MAC_AES192_CMAC, "AES-192-CBC", 24},
      {"AES-256 CMAC", MAC_AES256_CMAC, "AES-256-CBC", 32}, {"two-key 3DES CMAC", MAC_DES_CMAC, "DES-EDE-CBC", 16},
      {"three-key 3DES CMAC", MAC_DES_CMAC, "DES-EDE3-CBC", 24}, {"ISO9797 alg 3 method 1", MAC_ISO9797_ALG3_M1, nullptr, 16},
      {"ISO9797 alg 3 method 2", MAC_ISO9797_ALG3, nullptr, 16},
  };
  // Sizes just below, at and just above the 8-byte DES block and the 16-byte AES block; 33 covers
  // two AES blocks and one byte in a single call.
  const std::size_t pieces[] = {1, 7, 8, 9, 15, 16, 17, 33};
  for (const Row& row : rows) {
    std::vector<uint8_t> key(row.keyBytes);
    // Gives 5, 54, 103 and so on, modulo 256. Bytes that lie 8 or 16 apart differ, so the DES keys
    // inside one 3DES key are not equal and mixing them up would show.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 * i + 5);
    // A single object serves every length and piece size of the row, so anything left over from an
    // earlier message would spoil a later one.
    auto mac = createMac(row.id, key.data(), key.size());
    ASSERT_TRUE(mac) << row.name;
    // Picks the reference by row: a named cipher means CMAC, and a null one means algorithm 3,
    // where the identifier decides the padding method.
    const auto expected = [&](const std::vector<uint8_t>& data) {
      return row.cipher != nullptr ? referenceCmac(row.cipher, key, data)
                                   : referenceAlg3(key, data, row.id == MAC_ISO9797_ALG3);
    };
    for (std::size_t length = 0; length <= 70; ++length) {
      std::vector<uint8_t> data(length);
      // The length goes into each byte, so a shorter message is not simply the start of a longer
      // one, and a stale result cannot match by chance.
      for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 13 + length);
      const std::string what = std::string(row.name) + ", " + std::to_string(length) + " bytes";
      EXPECT_EQ(mac->digest(data), expected(data)) << what;
      for (std::size_t piece : pieces) {
        // Needed for CMAC, whose final does not begin a new message: without the reset, the pieces
        // would be added to the previous one.
        mac->reset();
        // The last piece is cut to what is left: 20 bytes in pieces of 9 are fed as 9, 9 and 2.
        for (std::size_t at = 0; at < length; at += piece) mac->update(data.data() + at, std::min(piece, length - at));
        std::vector<uint8_t> out(static_cast<std::size_t>(mac->getDigestLength()));
        mac->final(out.data());
        EXPECT_EQ(out, expected(data)) << what << " in pieces of " << piece;
      }
    }
    // Algorithm 3 restarts after final, so the continuation checked below applies to CMAC only.
    if (row.cipher == nullptr) continue;
    // 20 bytes leave 4 waiting for either block size. final must therefore pad a copy of that
    // partial block and leave the waiting bytes as they are, or the 13 bytes added later could not
    // give the MAC of all 33.
    const std::vector<uint8_t> head(20, 0xA5), tail(13, 0x5A);
    std::vector<uint8_t> both = head;
    both.insert(both.end(), tail.begin(), tail.end());
    std::vector<uint8_t> first(static_cast<std::size_t>(mac->getDigestLength())), again(first.size()), next(first.size());
    mac->reset();
    mac->update(head);
    mac->final(first.data());
    // No update lies in between, so this final has to repeat the first result.
    mac->final(again.data());
    mac->update(tail);
    mac->final(next.data());
    EXPECT_EQ(first, expected(head)) << row.name;
    EXPECT_EQ(again, first) << row.name << ": second final";
    EXPECT_EQ(next, expected(both)) << row.name << ": final without reset continues";
  }
}

// The hook is a plain function without an argument for its own state, so it reports through these
// two counters, which the test clears before use.
int g_macReleases = 0;
int g_macDirty = 0;

// Called with a block of memory that is about to be released. Counts the release and, at the first
// non-zero byte, counts the block as dirty and stops, so a block adds at most one to g_macDirty.
void checkMacRelease(const void* storage, std::size_t bytes) {
  ++g_macReleases;
  const auto* p = static_cast<const unsigned char*>(storage);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) {
      ++g_macDirty;
      return;
    }
  }
}

// Chaining values, waiting bytes, subkeys and working blocks are zeroed before release.
TEST(Mac, IntermediatesWiped) {
  g_macReleases = g_macDirty = 0;
  scframework::core::setReleaseHook(checkMacRelease);
  {
    // The key has the 24 bytes that three-key 3DES needs; the other MACs take its first 16. The
    // fill values are non-zero, so leftovers of them can be seen.
    const std::vector<uint8_t> key(24, 0x6C), data(2000, 0x3E);
    for (int32_t id : {MAC_AES128_CMAC, MAC_DES_CMAC, MAC_ISO9797_ALG3, MAC_ISO9797_ALG3_M1}) {
      auto mac = createMac(id, key.data(), id == MAC_DES_CMAC ? 24 : 16);
      mac->digest(data);
      // Starts a message and leaves it open: the 5 bytes are still waiting when the object is
      // destroyed, so its destruction has to wipe them.
      mac->update(data.data(), 5);
    }
  }
  // Removed only after the inner block has destroyed the MAC objects, so that their last releases
  // are counted too.
  scframework::core::setReleaseHook(nullptr);
  // A count of zero dirty blocks would mean nothing if the hook had not been called at all.
  EXPECT_GT(g_macReleases, 0);
  EXPECT_EQ(g_macDirty, 0);
}

// RFC 6070 (PBKDF2-HMAC-SHA1) and RFC 7914 section 11 (PBKDF2-HMAC-SHA256).
TEST(PasswordHash, PublishedVectors) {
  // password and salt are std::string rather than char pointers because one row has zero bytes
  // inside them.
  struct Row {
    const char* name;
    int32_t type;
    std::string password;
    std::string salt;
    int32_t iterations;
    std::size_t length;
    const char* key;
  };
  // Types 0, 4 and -1 all select SHA-1. The 25-byte key is longer than one 20-byte SHA-1 output
  // and needs a second block, while the 16-byte key is a shortened first block. In row 6 the
  // explicit lengths 9 and 5 keep the text after the embedded zero bytes, which would otherwise
  // end the strings.
  const Row rows[] = {
      {"RFC6070 1", 0, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"RFC6070 2", 4, "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"RFC6070 3", -1, "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"RFC6070 5", 0, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"RFC6070 6", 0, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {"RFC7914 1", 1, "passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1"
       "e30bd509112041d3a19783"},
      {"RFC7914 2", 1, "Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bde"
       "bba1d078478f62b397f33c8d"},
  };
  for (const Row& row : rows) {
    auto hash = createPasswordHash(row.type);
    // The key length comes before the iteration count in this call. Both are integers, so swapping
    // them would still compile.
    const auto key = hash->derive(row.password, std::vector<uint8_t>(row.salt.begin(), row.salt.end()), row.length,
                                  row.iterations);
    EXPECT_EQ(hexOf(key.toVector()), row.key) << row.name;
  }
}

TEST(PasswordHash, TypesAndFailure) {
  const std::vector<uint8_t> salt = {1, 2, 3, 4};
  struct Row {
    int32_t type;
    const EVP_MD* (*md)();
  };
  // 0 to 3 run through SHA-1, SHA-256, SHA-384 and SHA-512; 4 and -1 give SHA-1 again.
  const Row rows[] = {{0, EVP_sha1}, {1, EVP_sha256}, {2, EVP_sha384}, {3, EVP_sha512}, {4, EVP_sha1}, {-1, EVP_sha1}};
  for (const Row& row : rows) {
    std::vector<uint8_t> expected(32);
    // The reference uses 10 rounds and 32 bytes of output, which for SHA-1 means a full 20-byte
    // block and 12 bytes of a second one.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("pin", 3, salt.data(), 4, 10, row.md(), 32, expected.data()), 1);
    EXPECT_EQ(createPasswordHash(row.type)->derive("pin", salt, 32, 10).toVector(), expected) << row.type;
  }
  auto hash = createPasswordHash(1);
  // derive can be repeated on one object: the same input gives the same key, and a different salt
  // gives another.
  EXPECT_EQ(hash->derive("pin", salt, 32, 10).toVector(), hash->derive("pin", salt, 32, 10).toVector());
  EXPECT_NE(hash->derive("pin", salt, 32, 10).toVector(), hash->derive("pin", {9, 9}, 32, 10).toVector());
  // Zero iterations give an empty key instead of an exception, so a caller has to check for that.
  EXPECT_TRUE(hash->derive("pin", salt, 32, 0).empty());
}

}  // namespace
