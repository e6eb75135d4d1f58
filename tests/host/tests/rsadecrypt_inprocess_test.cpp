// CardRSADecrypt on the in-process virtual card with the minidriver's groups linked in: what each
// padding request returns for blocks the host's key made, checked against the block itself.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/entrypoints.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/hostpadding.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"

namespace kelvane::testing {
namespace {

// 2048 bits are 256 bytes, so this matches the only key size SetUp accepts; blocks, ciphertexts
// and the whole-block checks all rely on it.
constexpr std::size_t kBlockBytes = 256;

Bytes randomBlockBytes(std::size_t length) {
  Bytes bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// The encryption blocks of a message, big-endian as the key's arithmetic sees them.
Bytes pkcs1Type2Block(const Bytes& message) {
  Bytes block(kBlockBytes);
  // The layout is 00 02, nonzero random filler, 00, then the message: a 32-byte message leaves 256
  // - 3 - 32 = 221 filler bytes, an empty one 253.
  RSA_padding_add_PKCS1_type_2(block.data(), static_cast<int>(block.size()), message.data(),
                               static_cast<int>(message.size()));
  return block;
}

// The digest is a template argument, not a parameter, so that each instantiation has the plain
// signature that the make pointers in the test tables expect.
template <const EVP_MD* (*digest)()>
Bytes oaepBlock(const Bytes& message) {
  Bytes block(kBlockBytes);
  // The label is empty, as in the padding infos the tests pass, and one digest serves both the
  // label hash and MGF1. With SHA-256 a message may have at most 256 - 2 * 32 - 2 = 190 bytes.
  RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), static_cast<int>(block.size()), message.data(),
                                  static_cast<int>(message.size()), nullptr, 0, digest(), digest());
  return block;
}
constexpr auto& oaepSha256Block = oaepBlock<EVP_sha256>;

// Below every 2048-bit modulus, and neither type 2 nor an OAEP encoding.
Bytes randomRawBlock(const Bytes&) {
  Bytes block = randomBlockBytes(kBlockBytes);
  // A 2048-bit modulus has its top bit set, so a leading zero byte keeps the number below it. The
  // second byte is 0x7F where type 2 needs 0x02.
  block[0] = 0x00;
  block[1] = 0x7F;
  return block;
}

// The block raised to the public exponent, reversed into the host's order.
Bytes hostCipherOf(EVP_PKEY* key, const Bytes& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  // The block is already padded, so OpenSSL must only do the exponentiation; in this mode the
  // input has to be exactly as long as the modulus.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::size_t length = kBlockBytes;
  Bytes out(length);
  const int encrypted = EVP_PKEY_encrypt(ctx, out.data(), &length, block.data(), block.size());
  EVP_PKEY_CTX_free(ctx);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one. The context is already freed by then, so a failure leaks nothing.
  EXPECT_EQ(encrypted, 1);
  out.resize(length);
  std::reverse(out.begin(), out.end());
  return out;
}

// A global because the callback is a plain function pointer and cannot carry a counter of its own.
int g_unpadCalls = 0;

// Passes the call on unchanged after counting it, so a test can use it wherever real unpadding is
// needed.
DWORD countingUnpad(PCARD_RSA_DECRYPT_INFO pInfo, DWORD* pcbUnpadded, PBYTE* ppbUnpadded) {
  ++g_unpadCalls;
  return hostUnpadData(pInfo, pcbUnpadded, ppbUnpadded);
}

// Members are destroyed in reverse order of declaration, so the host goes before the minidriver,
// and the installed backend before the m_pcsc it was built from. Keep that order when adding
// members.
class InProcessRsaDecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_unpadCalls = 0;
    // The virtual backend has to be in place before the host connects, or the reader name would be
    // looked up elsewhere.
    m_installed = std::make_unique<platform::pcsc::ScopedScardBackend>(m_pcsc);
    m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    ASSERT_EQ(m_host.connect(u"Virtual PCD 00 00"), SCARD_S_SUCCESS) << m_host.error();
    ASSERT_EQ(m_host.acquireContext(), 0u);
    std::string pin = demoUserPin(kPreset);
    DWORD attempts = 0;
    ASSERT_EQ(d().pfnCardAuthenticatePin(&d(), const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                         static_cast<DWORD>(pin.size()), &attempts),
              0u);
    // Takes the first container among indexes 0 to 9 with a suitable key. Setting m_key ends the
    // loop through its condition, not a break, so the blobs of the chosen container are still
    // freed below.
    for (BYTE i = 0; i < 10 && !m_key; ++i) {
      CONTAINER_INFO info{};
      info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
      if (d().pfnCardGetContainerInfo(&d(), i, 0, &info) != 0) continue;
      if (info.pbKeyExPublicKey != nullptr) {
        // The blob is copied and parsed here, before the memory it lies in is released.
        Pkey key = keyOfBlob(Bytes(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey));
        // Elliptic curve keys and other RSA sizes are passed over, since the block builders only
        // fit a 2048-bit modulus.
        if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.get()) == 2048) {
          m_key = std::move(key);
          m_container = i;
        }
      }
      // Both blobs belong to the caller and are freed whether or not the container is chosen; a
      // forgotten one would show up in TearDown's live block count.
      d().pfnCspFree(info.pbSigPublicKey);
      d().pfnCspFree(info.pbKeyExPublicKey);
    }
    ASSERT_TRUE(m_key) << "no RSA-2048 exchange key on " << kPreset;
  }
  void TearDown() override {
    // The context is deleted first so that blocks held for its lifetime are not counted as leaks
    // in the next check.
    EXPECT_EQ(m_host.deleteContext(), 0u);
    EXPECT_EQ(m_host.allocator().liveBlocks(), 0u);
  }
  // A reference to the host's own record, so a test that changes pfnCspUnpadData or dwVersion
  // changes what the minidriver sees on its next call.
  CARD_DATA& d() { return m_host.cardData(); }

  // The record points into data, and decryption writes its result there. The caller must keep data
  // alive and unresized while the record is in use.
  CARD_RSA_DECRYPT_INFO decryptInfo(Bytes& data, DWORD version, DWORD padding, void* paddingInfo) const {
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = version;
    info.bContainerIndex = m_container;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.pPaddingInfo = paddingInfo;
    info.dwPaddingType = padding;
    return info;
  }

  // Selects both the card's contents and the PIN that SetUp presents, so the two cannot drift
  // apart.
  static constexpr const char* kPreset = "nist-legacy";
  vcard::VirtualCard m_card{vcard::preset(kPreset)};
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  LinkedMinidriver m_minidriver{m_card.atr()};
  LibraryHost m_host{&CardAcquireContext};
  Pkey m_key;
  // Meaningful only once m_key is set; it is the index m_key was read from.
  BYTE m_container = 0;
};

struct BlockKind {
  const char* name;
  Bytes (*make)(const Bytes& message);
};
const BlockKind kBlockKinds[] = {
    {"PKCS #1 type 2", &pkcs1Type2Block},
    {"OAEP SHA-256", &oaepSha256Block},
    {"random", &randomRawBlock},
};

// No padding asked: the card's whole block, least significant byte first, whatever it holds; the
// host's unpadding is not called, and not needed.
TEST_F(InProcessRsaDecryptTest, NoPaddingReturnsTheWholeBlock) {
  for (const BlockKind& kind : kBlockKinds) {
    for (const bool withCallback : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (withCallback ? ", with pfnCspUnpadData" : ", no pfnCspUnpadData"));
      d().pfnCspUnpadData = withCallback ? &countingUnpad : nullptr;
      g_unpadCalls = 0;
      const Bytes block = kind.make(randomBlockBytes(32));
      // Encrypted afresh in each round, because the previous decryption overwrote its buffer.
      Bytes data = hostCipherOf(m_key.get(), block);
      CARD_RSA_DECRYPT_INFO info = decryptInfo(data, CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_NONE, nullptr);
      EXPECT_EQ(d().pfnCardRSADecrypt(&d(), &info), 0u);
      EXPECT_EQ(info.cbData, kBlockBytes);
      // The padding is still there, only reversed: the block's leading 0x00 is expected in
      // data[255].
      EXPECT_EQ(data, Bytes(block.rbegin(), block.rend()));
      EXPECT_EQ(g_unpadCalls, 0);
    }
  }
}

// The paddings that are removed, and the records without a padding field, as before.
TEST_F(InProcessRsaDecryptTest, RemovedPaddingsAndVersionOneRecords) {
  struct Row {
    const char* name;
    DWORD version;
    DWORD padding;
    Bytes (*make)(const Bytes& message);
    DWORD result;
    bool message;  // else the whole block
  };
  const Row rows[] = {
      {"version 1, PKCS #1 block: the message", CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE, 0, &pkcs1Type2Block, 0, true},
      {"version 1, random block: the block", CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE, 0, &randomRawBlock, 0, false},
      {"padding 0, PKCS #1 block: the message", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, 0, &pkcs1Type2Block, 0, true},
      {"PKCS #1", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_PKCS1, &pkcs1Type2Block, 0, true},
      {"PKCS #1 asked, random block: the host's unpadding refuses it", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO,
       CARD_PADDING_PKCS1, &randomRawBlock, static_cast<DWORD>(NTE_BAD_DATA), false},
      {"OAEP SHA-256", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_OAEP, &oaepSha256Block, 0, true},
      {"OAEP asked, random block: no plaintext", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_OAEP,
       &randomRawBlock, static_cast<DWORD>(SCARD_E_UNEXPECTED), false},
  };
  d().pfnCspUnpadData = &countingUnpad;
  BCRYPT_OAEP_PADDING_INFO oaep{u"SHA256", nullptr, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A version-1 record comes from a host of the interface's version 6.
    d().dwVersion = row.version == CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE ? CARD_DATA_VERSION_SIX : CARD_DATA_VERSION_SEVEN;
    const Bytes message = randomBlockBytes(32);
    const Bytes block = row.make(message);
    Bytes data = hostCipherOf(m_key.get(), block);
    CARD_RSA_DECRYPT_INFO info =
        decryptInfo(data, row.version, row.padding, row.padding == CARD_PADDING_OAEP ? &oaep : nullptr);
    ASSERT_EQ(d().pfnCardRSADecrypt(&d(), &info), row.result);
    // A refused row has no plaintext to compare, so its message flag is not looked at.
    if (row.result != 0) continue;
    const Bytes expected = row.message ? message : block;
    // An ASSERT, because the next line uses cbData as a range into data, which is 256 bytes long.
    // For a removed padding it must be 32.
    ASSERT_EQ(info.cbData, expected.size());
    // Only the first cbData bytes count as the result, in reversed order; what remains in the
    // buffer after them is not checked.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + info.cbData), Bytes(expected.rbegin(), expected.rend()));
  }
  d().dwVersion = CARD_DATA_VERSION_SEVEN;
}

// OAEP is unpadded with the hash it names, or refused: the card has no OAEP under MD5, and a block
// of another hash is no message of it.
TEST_F(InProcessRsaDecryptTest, OaepUnderMd5IsRefused) {
  d().pfnCspUnpadData = &countingUnpad;
  BCRYPT_OAEP_PADDING_INFO md5{u"MD5", nullptr, 0};
  // The first block is valid OAEP under MD5, so its refusal can only come from the hash asked for
  // and not from a malformed block.
  const BlockKind blocks[] = {{"OAEP MD5", &oaepBlock<EVP_md5>}, {"OAEP SHA-256", &oaepSha256Block}};
  for (const BlockKind& kind : blocks) {
    SCOPED_TRACE(kind.name);
    const Bytes original = hostCipherOf(m_key.get(), kind.make(randomBlockBytes(32)));
    // A working copy, since the call gets a writable buffer; the original is kept to show that a
    // refusal leaves the ciphertext and its length as they were.
    Bytes data = original;
    CARD_RSA_DECRYPT_INFO info = decryptInfo(data, CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_OAEP, &md5);
    EXPECT_EQ(d().pfnCardRSADecrypt(&d(), &info), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_EQ(data, original);
    EXPECT_EQ(info.cbData, kBlockBytes);
  }
  // Checked once after both blocks: the refusal must not come by way of the host's unpadding.
  EXPECT_EQ(g_unpadCalls, 0);
}

// An empty message is a message: every padding that is removed gives cbData 0 and 0, with the
// host's unpadding or without it.
TEST_F(InProcessRsaDecryptTest, EmptyMessagesDecodeToNothing) {
  struct Row {
    const char* name;
    DWORD version;
    DWORD padding;
    const char16_t* oaepHash;  // no padding info when null
    Bytes (*make)(const Bytes& message);
  };
  const Row rows[] = {
      {"version 1, PKCS #1", CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE, 0, nullptr, &pkcs1Type2Block},
      {"padding 0, PKCS #1", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, 0, nullptr, &pkcs1Type2Block},
      {"PKCS #1", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_PKCS1, nullptr, &pkcs1Type2Block},
      {"OAEP SHA-1", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_OAEP, u"SHA1", &oaepBlock<EVP_sha1>},
      {"OAEP SHA-256", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_OAEP, u"SHA256", &oaepSha256Block},
      {"OAEP without padding info: SHA-1", CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO, CARD_PADDING_OAEP, nullptr,
       &oaepBlock<EVP_sha1>},
  };
  for (const Row& row : rows) {
    for (const bool withCallback : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (withCallback ? ", with pfnCspUnpadData" : ", no pfnCspUnpadData"));
      d().pfnCspUnpadData = withCallback ? &countingUnpad : nullptr;
      d().dwVersion =
          row.version == CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE ? CARD_DATA_VERSION_SIX : CARD_DATA_VERSION_SEVEN;
      Bytes data = hostCipherOf(m_key.get(), row.make(Bytes{}));
      // For rows without a hash name this record is built but not passed; the call below gets a
      // null padding info instead.
      BCRYPT_OAEP_PADDING_INFO oaep{row.oaepHash, nullptr, 0};
      CARD_RSA_DECRYPT_INFO info =
          decryptInfo(data, row.version, row.padding, row.oaepHash != nullptr ? &oaep : nullptr);
      EXPECT_EQ(d().pfnCardRSADecrypt(&d(), &info), 0u);
      EXPECT_EQ(info.cbData, 0u);
    }
  }
  d().dwVersion = CARD_DATA_VERSION_SEVEN;
}

}  // namespace
}  // namespace kelvane::testing
