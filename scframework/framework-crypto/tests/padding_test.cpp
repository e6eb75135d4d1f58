#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/padding.h"

namespace {

using namespace scframework::crypto;
using scframework::core::hexToBytes;

// DigestInfo of SHA-256 (RFC 8017 section 9.2 note 1) over a 32-byte digest: 51 bytes.
std::vector<uint8_t> digestInfo() {
  std::vector<uint8_t> info = hexToBytes("3031300d060960864801650304020105000420");
  for (int i = 0; i < 32; ++i) info.push_back(static_cast<uint8_t>(i + 1));
  return info;
}

TEST(RsaPadding, Type1) {
  auto padder = createRsaPadding(RSA_PADDING_PKCS1_TYPE1, 256, 2);
  const std::vector<uint8_t> info = digestInfo();
  ASSERT_EQ(info.size(), 51u);
  const auto block = padder->pad(info);
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  for (std::size_t i = 2; i < 204; ++i) ASSERT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[204], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 205, block.end()), info);
  // Both unpad forms: 256 bytes 00 01 ..., and 255 bytes 01 ...
  EXPECT_EQ(padder->unpad(block), info);
  EXPECT_EQ(padder->unpad(std::vector<uint8_t>(block.begin() + 1, block.end())), info);
  // Length limits: 245 bytes leave exactly eight FF, 246 do not fit.
  const auto tight = padder->pad(std::vector<uint8_t>(245, 0x11));
  ASSERT_EQ(tight.size(), 256u);
  EXPECT_EQ(tight[10], 0x00);
  EXPECT_EQ(tight[9], 0xFF);
  EXPECT_TRUE(padder->pad(std::vector<uint8_t>(246, 0x11)).empty());
  // A byte other than FF in the run, or a missing separator, is refused.
  auto broken = block;
  broken[50] = 0xFE;
  EXPECT_TRUE(padder->unpad(broken).empty());
  EXPECT_TRUE(padder->unpad(std::vector<uint8_t>(256, 0xFF)).empty());
  EXPECT_TRUE(padder->unpad({}).empty());
}

TEST(RsaPadding, Type2) {
  auto padder = createRsaPadding(RSA_PADDING_PKCS1_TYPE2, 256, 2);
  const std::vector<uint8_t> data(100, 0x00);
  const auto a = padder->pad(data);
  const auto b = padder->pad(data);
  ASSERT_EQ(a.size(), 256u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(a[1], 0x02);
  const std::size_t psEnd = 256 - data.size() - 1;
  for (std::size_t i = 2; i < psEnd; ++i) ASSERT_NE(a[i], 0x00) << i;
  EXPECT_EQ(a[psEnd], 0x00);
  EXPECT_EQ(padder->unpad(a), data);
  EXPECT_TRUE(padder->pad(std::vector<uint8_t>(246, 1)).empty());
}

TEST(RsaPadding, OaepLimitsAndHashes) {
  // Identifier 7 (SHA3-384) falls back to SHA-256 for OAEP.
  for (int32_t hashId : {2, 7}) {
    auto padder = createRsaPadding(RSA_PADDING_OAEP, 256, hashId);
    const std::vector<uint8_t> data(190, 0x5A);
    const auto block = padder->pad(data);
    ASSERT_EQ(block.size(), 256u) << hashId;
    EXPECT_EQ(padder->unpad(block), data) << hashId;
    EXPECT_TRUE(padder->pad(std::vector<uint8_t>(191, 0x5A)).empty()) << hashId;
    // A block made with another label does not unpad.
    std::vector<uint8_t> labelled(256);
    const unsigned char label[] = {'x'};
    ASSERT_EQ(RSA_padding_add_PKCS1_OAEP_mgf1(labelled.data(), 256, data.data(), 16, label, 1, EVP_sha256(),
                                              EVP_sha256()),
              1);
    EXPECT_TRUE(padder->unpad(labelled).empty()) << hashId;
  }
  // SHA-1 OAEP allows k - 42 bytes.
  auto sha1 = createRsaPadding(RSA_PADDING_OAEP, 128, 0);
  EXPECT_EQ(sha1->pad(std::vector<uint8_t>(86, 1)).size(), 128u);
  EXPECT_TRUE(sha1->pad(std::vector<uint8_t>(87, 1)).empty());
}

// An empty message is a valid encryption block, told apart from a block without the padding.
TEST(RsaPadding, EmptyMessageUnpadsToNothing) {
  struct Row {
    const char* name;
    int32_t kind;
    int32_t hashId;
  };
  const Row rows[] = {{"type 2", RSA_PADDING_PKCS1_TYPE2, 0}, {"OAEP SHA-1", RSA_PADDING_OAEP, 0},
                      {"OAEP SHA-256", RSA_PADDING_OAEP, 2}};
  std::vector<uint8_t> notPadded(256, 0x33);
  notPadded[0] = 0x00;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto padder = createRsaPadding(row.kind, 256, row.hashId);
    std::vector<uint8_t> block(256);
    const int made = row.kind == RSA_PADDING_OAEP
                         ? RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), 256, nullptr, 0, nullptr, 0,
                                                           row.hashId == 0 ? EVP_sha1() : EVP_sha256(), nullptr)
                         : RSA_padding_add_PKCS1_type_2(block.data(), 256, nullptr, 0);
    ASSERT_EQ(made, 1);
    std::vector<uint8_t> message = {0xEE};
    EXPECT_TRUE(padder->unpadMessage(block, message));
    EXPECT_TRUE(message.empty());
    message = {0xEE};
    EXPECT_FALSE(padder->unpadMessage(notPadded, message));
    EXPECT_EQ(message, std::vector<uint8_t>{0xEE});
    EXPECT_FALSE(padder->unpadMessage({}, message));
    // A message of its own still unpads through both forms.
    const std::vector<uint8_t> data(20, 0x5A);
    const auto padded = padder->pad(data);
    EXPECT_TRUE(padder->unpadMessage(padded, message));
    EXPECT_EQ(message, data);
    EXPECT_EQ(padder->unpad(padded), data);
  }
}

// The PSS blocks verify with OpenSSL's own EMSA-PSS check under a real 2048-bit key.
TEST(RsaPadding, PssVerifiesWithOpenSsl) {
  RSA* rsa = RSA_new();
  BIGNUM* e = BN_new();
  ASSERT_EQ(BN_set_word(e, RSA_F4), 1);
  ASSERT_EQ(RSA_generate_key_ex(rsa, 2048, e, nullptr), 1);
  std::vector<uint8_t> digest(32);
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  struct Row {
    const char* name;
    int32_t kind;
    int salt;
  };
  const Row rows[] = {{"kind 3, salt = hLen", RSA_PADDING_PSS, 32}, {"kind 4, longest salt", RSA_PADDING_PSS_MAX_SALT, 256 - 32 - 2}};
  for (const Row& row : rows) {
    auto padder = createRsaPadding(row.kind, 256, 2);
    const auto block = padder->pad(digest);
    ASSERT_EQ(block.size(), 256u) << row.name;
    EXPECT_EQ(block.back(), 0xBC) << row.name;
    EXPECT_EQ(block[0] & 0x80, 0) << row.name;
    EXPECT_EQ(RSA_verify_PKCS1_PSS(rsa, digest.data(), EVP_sha256(), block.data(), row.salt), 1) << row.name;
    // PSS blocks are not unpadded: left-filled to k bytes.
    EXPECT_EQ(padder->unpad(block), block) << row.name;
  }
  // A digest of the wrong length, or an unknown hash, gives nothing.
  EXPECT_TRUE(createRsaPadding(RSA_PADDING_PSS, 256, 2)->pad(std::vector<uint8_t>(20, 1)).empty());
  EXPECT_TRUE(createRsaPadding(RSA_PADDING_PSS, 256, 9)->pad(digest).empty());
  BN_free(e);
  RSA_free(rsa);
}

TEST(RsaPadding, None) {
  auto padder = createRsaPadding(RSA_PADDING_NONE, 256, 2);
  EXPECT_TRUE(padder->pad(std::vector<uint8_t>(255, 1)).empty());
  EXPECT_EQ(padder->pad(std::vector<uint8_t>(256, 1)), std::vector<uint8_t>(256, 1));
  const auto filled = padder->unpad(std::vector<uint8_t>(255, 1));
  ASSERT_EQ(filled.size(), 256u);
  EXPECT_EQ(filled[0], 0x00);
  EXPECT_EQ(filled[1], 0x01);
  EXPECT_TRUE(padder->unpad(std::vector<uint8_t>(257, 1)).empty());
  EXPECT_EQ(createRsaPadding(42, 8, 0)->pad(std::vector<uint8_t>(8, 3)), std::vector<uint8_t>(8, 3));
}

TEST(Iso9797Padding, Method2) {
  struct Row {
    const char* name;
    std::size_t block;
    std::size_t length;
    std::size_t padded;
  };
  const Row rows[] = {
      {"16 of 16", 16, 16, 32}, {"15 of 16", 16, 15, 16}, {"0 of 16", 16, 0, 16}, {"8 of 8", 8, 8, 16}, {"3 of 8", 8, 3, 8},
  };
  for (const Row& row : rows) {
    auto padder = createIso9797Padding(0, row.block);
    const std::vector<uint8_t> data(row.length, 0x00);  // zero data: the marker must be found, not a data byte
    const auto padded = padder->pad(data);
    ASSERT_EQ(padded.size(), row.padded) << row.name;
    EXPECT_EQ(padded[row.length], 0x80) << row.name;
    for (std::size_t i = row.length + 1; i < padded.size(); ++i) EXPECT_EQ(padded[i], 0x00) << row.name;
    EXPECT_EQ(padder->unpad(padded), data) << row.name;
    // The wiping form pads the same way.
    EXPECT_EQ(padder->pad(scframework::core::IntBuffer<unsigned char>(data)).toVector(), padded) << row.name;
  }
  auto padder = createIso9797Padding(0, 8);
  // No 0x80 marker: refused instead of cutting at any non-zero byte.
  EXPECT_TRUE(padder->unpad(hexToBytes("0102030405060700")).empty());
  EXPECT_TRUE(padder->unpad(hexToBytes("0000000000000000")).empty());
  EXPECT_TRUE(padder->unpad({}).empty());
  EXPECT_EQ(padder->unpad(hexToBytes("0102038000000000")), hexToBytes("010203"));
  EXPECT_TRUE(createIso9797Padding(0, 0)->pad({1, 2}).empty());
}

}  // namespace
