/*
 * Checks the derivation of the four session keys against a single-step KDF computed separately,
 * and the card identifier against known SHA-256 prefixes. The caller passes one buffer of counter
 * room, Z and OtherInfo; the derivation fills the slots of an OpacitySessionKeys, and the tests
 * read them back as plain bytes. Refused input must leave the slots empty. The wiping test
 * installs a process-wide release hook with global counters, so the hook has to be taken out again
 * before the test ends.
 */
#include "scframework/opacity/sessionkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "tests/card/tests/opacityhost.h"

namespace {

namespace crypto = scframework::crypto;
using scframework::core::IntBuffer;
using scframework::opacity::OpacitySessionKeys;
using Bytes = std::vector<std::uint8_t>;

using vcard::testing::sskdf;

// An empty slot reads as an empty vector, so a key that was not derived shows up as a failed
// comparison and not as a null dereference.
Bytes valueOf(const OpacitySessionKeys& keys, OpacitySessionKeys::Slot slot) {
  Bytes value;
  if (keys.get(slot) != nullptr) keys.get(slot)->getValue(value);
  return value;
}

// Byte i is seed + 7 * i modulo 256. As 7 is odd, no value repeats within 256 bytes, so a shifted
// or swapped part of the input changes the result.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return out;
}

struct KeysSuiteRow {
  const char* name;
  std::int32_t hashId;
  const char* digest;
  std::size_t keyLength;
  std::size_t zLength;
};

class DeriveSessionKeys : public ::testing::TestWithParam<KeysSuiteRow> {};

// The three OPACITY suites (SP 800-73-4): P-256/SHA-256/AES-128 (two blocks),
// P-384/SHA-384/AES-256 (three blocks, 16 of 144 bytes dropped), P-521/SHA-512/AES-256.
INSTANTIATE_TEST_SUITE_P(Suites, DeriveSessionKeys,
                         ::testing::Values(KeysSuiteRow{"sha256_16", crypto::HASH_SHA256, "SHA256", 16, 32},
                                           KeysSuiteRow{"sha384_32", crypto::HASH_SHA384, "SHA384", 32, 48},
                                           KeysSuiteRow{"sha512_32", crypto::HASH_SHA512, "SHA512", 32, 66}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeriveSessionKeys, EqualsOpenSslSingleStepKdfInSlotOrder) {
  const KeysSuiteRow& row = GetParam();
  const Bytes z = pattern(row.zLength, 0x31);
  const Bytes otherInfo = pattern(61, 0x90);
  // The first four bytes are room for the block counter. The reference KDF below gets Z and
  // OtherInfo without them.
  Bytes input(4, 0x00);
  input.insert(input.end(), z.begin(), z.end());
  input.insert(input.end(), otherInfo.begin(), otherInfo.end());
  const IntBuffer<unsigned char> callerInput(input);

  OpacitySessionKeys keys;
  // One slot already holds a value of another length: the derived key must replace it.
  keys.set(OpacitySessionKeys::kMac, std::make_unique<scframework::core::ProtectedBuffer>(Bytes(5, 0xEE)));
  scframework::opacity::deriveSessionKeys(crypto::createHash(row.hashId), callerInput, row.keyLength, keys);

  const Bytes expected = sskdf(row.digest, z, otherInfo, 4 * row.keyLength);
  const OpacitySessionKeys::Slot order[] = {OpacitySessionKeys::kConfirmation, OpacitySessionKeys::kMac,
                                            OpacitySessionKeys::kEncryption, OpacitySessionKeys::kResponseMac};
  for (std::size_t i = 0; i < 4; ++i) {
    // With 16-byte keys, slot 2 of the order is bytes 32 to 47 of the 64 derived.
    const Bytes slice(expected.begin() + i * row.keyLength, expected.begin() + (i + 1) * row.keyLength);
    EXPECT_EQ(valueOf(keys, order[i]), slice) << "slot " << i;
  }
  // Counting must happen in a copy; the caller's counter bytes stay zero.
  EXPECT_EQ(callerInput.toVector(), input);
}

TEST(DeriveSessionKeys, RefusesWhatHasNoCounterOrHash) {
  OpacitySessionKeys keys;
  // Three bytes are one too few for the four-byte counter.
  EXPECT_THROW(scframework::opacity::deriveSessionKeys(crypto::createHash(crypto::HASH_SHA256),
                                                       IntBuffer<unsigned char>(Bytes{0, 0, 0}), 16, keys),
               std::invalid_argument);
  EXPECT_THROW(scframework::opacity::deriveSessionKeys(nullptr, IntBuffer<unsigned char>(Bytes(40)), 16, keys),
               std::invalid_argument);
  EXPECT_EQ(keys.get(OpacitySessionKeys::kConfirmation), nullptr);
}

std::atomic<int> g_released{0};
std::atomic<int> g_dirty{0};

// The hook is a plain function pointer and can capture nothing, hence the global counters. A
// buffer counts as dirty once, however many bytes are left in it.
void checkRelease(const void* storage, std::size_t n) {
  ++g_released;
  const auto* p = static_cast<const unsigned char*>(storage);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) {
      ++g_dirty;
      return;
    }
}

// The counted copy of counter ‖ Z ‖ OtherInfo and the key material are zeroed before release.
TEST(DeriveSessionKeys, WorkingCopiesWiped) {
  const IntBuffer<unsigned char> input(pattern(100, 0x42));
  auto hash = crypto::createHash(crypto::HASH_SHA384);
  OpacitySessionKeys keys;
  g_released = g_dirty = 0;
  // Set only around the derivation: the input and the keys outlive this window, so their own
  // release is not counted.
  scframework::core::setReleaseHook(&checkRelease);
  scframework::opacity::deriveSessionKeys(std::move(hash), input, 32, keys);
  scframework::core::setReleaseHook(nullptr);
  // Shows that the hook ran at all; without it, zero dirty buffers would also pass when nothing
  // was released.
  EXPECT_GE(g_released.load(), 2);
  EXPECT_EQ(g_dirty.load(), 0);
}

TEST(CardIdentifierFromCvc, FirstEightBytesOfSha256) {
  EXPECT_EQ(scframework::opacity::cardIdentifierFromCvc({}),
            scframework::core::hexToBytes("E3B0C44298FC1C14"));
  // SHA-256("abc") = BA7816BF 8F01CFEA ... (FIPS 180-2, appendix B.1).
  EXPECT_EQ(scframework::opacity::cardIdentifierFromCvc({'a', 'b', 'c'}),
            scframework::core::hexToBytes("BA7816BF8F01CFEA"));
}

}  // namespace
