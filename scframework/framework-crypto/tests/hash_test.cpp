/*
 * Checks the hash and MAC factories, digest computation, HMAC and random bytes against published
 * vectors and against OpenSSL's own HMAC. Objects come from createHash or createMac by integer
 * identifier, and an unknown identifier gives a null pointer, so the tests check the pointer
 * before using it. Each object is then driven along two paths that must agree: the one-shot
 * digest, and update calls closed by final. Much of the checking concerns state left between
 * messages, since final, reset and digest must each leave a hash or HMAC object ready for a new
 * message. Later tests cover concurrent use of the shared algorithms and the failure behaviour of
 * the random generator.
 */
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace {

using namespace scframework::crypto;
using scframework::core::bytesToHex;
using scframework::core::IntBuffer;
using scframework::core::toLower;

// Copies exactly the characters of the string, without a terminator, so "abc" becomes three bytes
// and "" becomes an empty vector.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
// Lower-cases the hex because the expected values in the tables are written in lower case and are
// compared as text.
std::string digestHex(const std::vector<uint8_t>& bytes) { return toLower(bytesToHex(bytes)); }

// The factory's hash table: identifier, name, digest length.
TEST(CreateHash, IdentifierTable) {
  struct Row {
    int32_t id;
    const char* name;
    int32_t bytes;
  };
  const Row rows[] = {
      {0, "SHA-1", 20},     {1, "SHA-224", 28},   {2, "SHA-256", 32},   {3, "SHA-384", 48},
      {4, "SHA-512", 64},   {5, "SHA3-224", 28},  {6, "SHA3-256", 32},  {7, "SHA3-384", 48},
      {8, "SHA3-512", 64},  {9, "MD5", 16},       {10, "MD4", 16},      {11, "RIPEMD-160", 20},
  };
  for (const Row& row : rows) {
    auto hash = createHash(row.id);
    // ASSERT rather than EXPECT: the lines below dereference the pointer, so the test has to stop
    // here if the factory gives null.
    ASSERT_TRUE(hash) << row.name;
    EXPECT_EQ(hash->getName(), row.name);
    EXPECT_EQ(hash->getDigestLength(), row.bytes) << row.name;
    // Length in bits is tied to length in bytes, for example 20 bytes and 160 bits for SHA-1.
    EXPECT_EQ(hash->getDigestBits(), row.bytes * 8) << row.name;
    EXPECT_TRUE(hash->isValid());
  }
  // 12 is the first number past the table and 25 is a valid identifier for createMac (HMAC with
  // RIPEMD-160), so this also shows that the hash factory does not accept MAC identifiers. The
  // refusal is a null pointer, not an exception.
  for (int32_t id : {12, 25, -1, 1000}) EXPECT_FALSE(createHash(id)) << id;
}

// "abc" and the empty message: FIPS 180-4 (SHA-1, SHA-2) and FIPS 202 (SHA-3) examples,
// RFC 1321 (MD5), RFC 1320 (MD4), and the RIPEMD-160 reference (Dobbertin, Bosselaers, Preneel).
TEST(Hash, PublishedVectors) {
  // One algorithm with its digests of the three-byte message "abc" and of the empty message, both
  // as lower-case hex.
  struct Row {
    int32_t id;
    const char* abc;
    const char* empty;
  };
  const Row rows[] = {
      {HASH_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HASH_SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
       "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {HASH_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HASH_SHA384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {HASH_SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e"},
      {HASH_SHA3_224, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf",
       "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
      {HASH_SHA3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {HASH_SHA3_384,
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25",
       "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
      {HASH_SHA3_512,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340"
       "57340b4cf408d5a56592f8274eec53f0",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558"
       "f500199d95b6d3e301758586281dcd26"},
      {HASH_MD5, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
      {HASH_MD4, "a448017aaf21d8525fc10ae87aa6729d", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {HASH_RIPEMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
  };
  // One object runs through the whole sequence below, so state left behind by one step shows up as
  // a wrong digest in the next.
  for (const Row& row : rows) {
    auto hash = createHash(row.id);
    const std::string name = hash->getName();
    EXPECT_EQ(digestHex(hash->digest(bytesOf("abc"))), row.abc) << name;
    // A null pointer is legal input as long as the length is 0.
    EXPECT_EQ(digestHex(hash->digest(nullptr, 0)), row.empty) << name;
    // A second digest on the same object gives the same value.
    EXPECT_EQ(digestHex(hash->digest(bytesOf("abc"))), row.abc) << name;
    // update/final equals the one-shot digest; after final a new message starts.
    hash->update(bytesOf("ab"));
    // The raw-pointer form of update; the length of 1 keeps the literal's terminating zero out of
    // the message.
    hash->update(reinterpret_cast<const uint8_t*>("c"), 1);
    // final writes through a bare pointer and is given no size, so the caller must provide
    // getDigestLength() bytes, from 16 for MD5 up to 64 for SHA-512.
    std::vector<uint8_t> out(static_cast<std::size_t>(hash->getDigestLength()));
    hash->final(out.data());
    EXPECT_EQ(digestHex(out), row.abc) << name;
    // No update has come since the last final, so this must be the digest of the empty message. If
    // final kept its state, the result would still depend on "abc".
    hash->final(out.data());
    EXPECT_EQ(digestHex(out), row.empty) << name << " after final";
    // reset drops a begun message; a fresh object's final is the empty message.
    hash->update(bytesOf("xyz"));
    // Without this call the message would go on as "xyzabc" and the digest below would differ.
    hash->reset();
    hash->update(IntBuffer<unsigned char>(bytesOf("abc")));
    hash->final(out.data());
    EXPECT_EQ(digestHex(out), row.abc) << name << " after reset";
    // A new object has to be usable straight away: final works with neither reset nor update
    // before it.
    auto fresh = createHash(row.id);
    fresh->final(out.data());
    EXPECT_EQ(digestHex(out), row.empty) << name << " fresh final";
    // The overload that takes an IntBuffer also returns one, hence the conversion back to a vector
    // before comparing.
    const IntBuffer<unsigned char> buffered = hash->digest(IntBuffer<unsigned char>(bytesOf("abc")));
    EXPECT_EQ(digestHex(buffered.toVector()), row.abc) << name;
  }
}

// One published HMAC example. macId goes to createMac, and mac is the full, untruncated result as
// lower-case hex.
struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  int32_t macId;
  const char* mac;
};

// RFC 2202 (HMAC-MD5, HMAC-SHA-1) and RFC 4231 (HMAC-SHA-224..512) test cases; the RFC 4231
// cases 6 and 7 use a 131-byte key, longer than every block.
std::vector<HmacCase> hmacCases() {
  // The 80-byte key is longer than the 64-byte block of MD5 and SHA-1; the 131-byte key also
  // exceeds the 128-byte block of SHA-384 and SHA-512. Both therefore take the path where HMAC
  // hashes the key first, while the 16 and 20-byte keys are used as they are, padded with zeros.
  const std::vector<uint8_t> k20(20, 0x0b), k16(16, 0x0b), k80(80, 0xaa), k131(131, 0xaa);
  const std::vector<uint8_t> jefe = bytesOf("Jefe");
  const std::vector<uint8_t> hi = bytesOf("Hi There"), want = bytesOf("what do ya want for nothing?");
  const std::vector<uint8_t> large = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
  const std::vector<uint8_t> large2 = bytesOf(
      "This is a test using a larger than block-size key and a larger than block-size data. The key "
      "needs to be hashed before being used by the HMAC algorithm.");
  return {
      {"RFC2202 MD5 1", k16, hi, MAC_HMAC_MD5, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"RFC2202 MD5 2", jefe, want, MAC_HMAC_MD5, "750c783e6ab0b503eaa86e310a5db738"},
      {"RFC2202 MD5 6", k80, large, MAC_HMAC_MD5, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"RFC2202 SHA1 1", k20, hi, MAC_HMAC_SHA1, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC2202 SHA1 2", jefe, want, MAC_HMAC_SHA1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC2202 SHA1 6", k80, large, MAC_HMAC_SHA1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"RFC4231 1 SHA224", k20, hi, MAC_HMAC_SHA224, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {"RFC4231 1 SHA256", k20, hi, MAC_HMAC_SHA256,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC4231 1 SHA384", k20, hi, MAC_HMAC_SHA384,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"RFC4231 1 SHA512", k20, hi, MAC_HMAC_SHA512,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {"RFC4231 2 SHA256", jefe, want, MAC_HMAC_SHA256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC4231 2 SHA512", jefe, want, MAC_HMAC_SHA512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {"RFC4231 6 SHA224", k131, large, MAC_HMAC_SHA224,
       "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
      {"RFC4231 6 SHA256", k131, large, MAC_HMAC_SHA256,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC4231 6 SHA384", k131, large, MAC_HMAC_SHA384,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {"RFC4231 6 SHA512", k131, large, MAC_HMAC_SHA512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      {"RFC4231 7 SHA256", k131, large2, MAC_HMAC_SHA256,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"RFC4231 7 SHA512", k131, large2, MAC_HMAC_SHA512,
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
       "134676fb6de0446065c97440fa8c6a58"},
  };
}

// Runs each example three times on one object: one-shot, in pieces, and once more as a following
// message without a reset in between.
TEST(HMac, PublishedVectors) {
  for (const HmacCase& row : hmacCases()) {
    auto mac = createMac(row.macId, IntBuffer<unsigned char>(row.key));
    ASSERT_TRUE(mac) << row.name;
    EXPECT_EQ(digestHex(mac->digest(row.data)), row.mac) << row.name;
    // The three update forms, split across calls, give the same MAC; then the next message.
    mac->update(IntBuffer<unsigned char>(row.data.data(), 3));
    mac->update(row.data.data() + 3, 2);
    // The split takes 3 bytes, then 2, then the rest, so a row needs at least 5 bytes of data. The
    // shortest, "Hi There", has 8 and is fed as 3 + 2 + 3.
    mac->update(std::vector<uint8_t>(row.data.begin() + 5, row.data.end()));
    std::vector<uint8_t> out(static_cast<std::size_t>(mac->getDigestLength()));
    mac->final(out.data());
    EXPECT_EQ(digestHex(out), row.mac) << row.name << " incremental";
    // There is no reset before this message: the final above has to restart the HMAC under the
    // same key, ready for the next data.
    mac->update(row.data);
    mac->final(out.data());
    EXPECT_EQ(digestHex(out), row.mac) << row.name << " second message";
  }
}

// The factory's HMAC rows, checked against OpenSSL's own HMAC (keys shorter, equal to and
// longer than the block, the empty key included).
TEST(CreateMac, HmacTable) {
  // hashName is the part expected after "HMAC-" in the object's name; md is a function giving the
  // OpenSSL digest used for the reference value.
  struct Row {
    int32_t id;
    const char* hashName;
    const EVP_MD* (*md)();
  };
  const Row rows[] = {
      {18, "SHA-1", EVP_sha1},     {19, "SHA-224", EVP_sha224}, {20, "SHA-256", EVP_sha256},
      {21, "SHA-384", EVP_sha384}, {22, "SHA-512", EVP_sha512}, {23, "MD5", EVP_md5},
      {24, "MD4", EVP_md4},        {25, "RIPEMD-160", EVP_ripemd160},
  };
  const std::vector<uint8_t> data = bytesOf("The quick brown fox jumps over the lazy dog");
  for (const Row& row : rows) {
    // The block is 64 bytes for SHA-1, SHA-224, SHA-256, MD5, MD4 and RIPEMD-160, and 128 bytes
    // for SHA-384 and SHA-512. A 64-byte key thus fills the first group's block exactly, 100 bytes
    // is too long for that group but still short for the other, 128 fills the larger block and 200
    // is too long for both.
    for (std::size_t keyLength : {0, 20, 64, 100, 128, 200}) {
      std::vector<uint8_t> key(keyLength);
      // Gives 1, 8, 15 and so on, wrapping at 256: i = 36 gives 253 and i = 37 gives 260, stored
      // as 4. As 7 is odd, no value repeats within these lengths, so a swapped or dropped key byte
      // changes the MAC.
      for (std::size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
      auto mac = createMac(row.id, key.data(), key.size());
      ASSERT_TRUE(mac) << row.hashName;
      EXPECT_EQ(mac->getName(), std::string("HMAC-") + row.hashName);
      // Room for the largest digest OpenSSL supports. HMAC reports the real size in
      // expectedLength, and only that many bytes are compared below.
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned int expectedLength = 0;
      ASSERT_NE(HMAC(row.md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected,
                     &expectedLength),
                nullptr);
      EXPECT_EQ(mac->getDigestLength(), static_cast<int32_t>(expectedLength)) << row.hashName;
      EXPECT_EQ(mac->getDigestBits(), static_cast<int32_t>(expectedLength * 8)) << row.hashName;
      EXPECT_EQ(mac->digest(data), std::vector<uint8_t>(expected, expected + expectedLength))
          << row.hashName << " key " << keyLength;
    }
  }
  // 11 is a hash identifier, RIPEMD-160 in createHash, and 26 is one past the last HMAC row. Both
  // give null here.
  for (int32_t id : {11, 26, -1}) EXPECT_FALSE(createMac(id, nullptr, 0)) << id;
}

// HMAC replaces a key longer than the block by its hash. The 100-byte key exceeds SHA-256's
// 64-byte block, so using it must give the same MAC as using its 32-byte SHA-256 digest directly.
TEST(HMac, LongKeyIsHashedFirst) {
  std::vector<uint8_t> key(100, 0x5a);
  auto hashed = createHash(HASH_SHA256)->digest(key);
  const std::vector<uint8_t> data = bytesOf("message");
  EXPECT_EQ(createMac(MAC_HMAC_SHA256, key.data(), key.size())->digest(data),
            createMac(MAC_HMAC_SHA256, hashed.data(), hashed.size())->digest(data));
  // HMAC-SHA-512 of the empty key and message.
  EXPECT_EQ(digestHex(createMac(MAC_HMAC_SHA512, nullptr, 0)->digest(nullptr, 0)),
            "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb4"
            "9ad7381eb067b338fd7b0cb22247225d47");
}

// The restarts after final and reset, in every order, on one HMAC object: each message is the
// HMAC of its own bytes only.
TEST(HMac, RestartsBetweenMessages) {
  // One action on the object under test, with the bytes fed beforehand and the message its result
  // must cover.
  struct Step {
    const char* feed;  // bytes fed with update before the action
    // Final closes the message fed so far, Reset drops it without producing output, and Digest
    // runs a one-shot digest of the fixed text "abc".
    enum { Final, Reset, Digest } action;
    const char* message;  // what the MAC of a final or digest covers
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // In "digest after a begun message", "xyz" is fed and then digest is called: the result must
  // cover "abc" alone, and the final after it must cover "d" alone. So digest both discards a
  // begun message and leaves nothing of its own behind. A Digest step must name "abc" as its
  // message, because that is what the loop below passes.
  const Row rows[] = {
      {"final of a fresh object", {{"", Step::Final, ""}}},
      {"final twice", {{"abc", Step::Final, "abc"}, {"", Step::Final, ""}}},
      {"reset drops a begun message", {{"xyz", Step::Reset, nullptr}, {"abc", Step::Final, "abc"}}},
      {"reset twice, then final", {{"x", Step::Reset, nullptr}, {"", Step::Reset, nullptr}, {"", Step::Final, ""}}},
      {"reset of a fresh object", {{"", Step::Reset, nullptr}, {"ab", Step::Final, "ab"}}},
      {"digest after a begun message", {{"xyz", Step::Digest, "abc"}, {"d", Step::Final, "d"}}},
      {"digest after final", {{"q", Step::Final, "q"}, {"", Step::Digest, "abc"}, {"", Step::Digest, "abc"}}},
  };
  const std::vector<uint8_t> key = bytesOf("restart key");
  // Each MAC identifier is paired with the identifier of its underlying hash, which fetchedDigest
  // needs to supply the digest for the reference HMAC.
  const std::pair<int32_t, int32_t> macs[] = {
      {MAC_HMAC_SHA1, HASH_SHA1}, {MAC_HMAC_SHA256, HASH_SHA256}, {MAC_HMAC_SHA512, HASH_SHA512}, {MAC_HMAC_MD5, HASH_MD5}};
  for (const auto& [id, hashId] : macs) {
    const EVP_MD* md = fetchedDigest(hashId);
    for (const Row& row : rows) {
      // A new object for each row, so that a sequence starts fresh and cannot be helped or spoiled
      // by the one before it.
      auto mac = createMac(id, key.data(), key.size());
      for (const Step& step : row.steps) {
        // An empty feed makes no update call at all, so rows such as "final of a fresh object"
        // really call final first.
        if (*step.feed != '\0') mac->update(bytesOf(step.feed));
        std::vector<uint8_t> got(static_cast<std::size_t>(mac->getDigestLength()));
        // Reset yields nothing to compare. The step must also end here because its message is
        // null, which cannot be turned into a string further down.
        if (step.action == Step::Reset) {
          mac->reset();
          continue;
        }
        if (step.action == Step::Final) mac->final(got.data());
        if (step.action == Step::Digest) got = mac->digest(bytesOf("abc"));
        const std::vector<uint8_t> message = bytesOf(step.message);
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The reference is computed in one call from the key and this step's message only, so any
        // byte carried over from an earlier step makes the comparison fail.
        ASSERT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), message.data(), message.size(), expected,
                       &length),
                  nullptr);
        EXPECT_EQ(got, std::vector<uint8_t>(expected, expected + length)) << mac->getName() << ": " << row.name;
      }
    }
  }
}

// The digest algorithms are fetched once and shared: objects in several threads hash at once.
TEST(Hash, ObjectsInThreadsShareTheFetchedAlgorithms) {
  const std::vector<uint8_t> data = bytesOf("abc");
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Computed before the threads start, as the value they all must reproduce. The three bytes "abc"
  // serve as both key and data.
  const std::string hmac = digestHex(createMac(MAC_HMAC_SHA256, data.data(), data.size())->digest(data));
  // One counter for each of the 8 threads. No two threads write the same element, so no lock is
  // needed.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Objects are created inside the loop, so the lookup of the shared algorithm runs
        // concurrently as well as the hashing: 8 threads times 200 rounds for the hash and for the
        // HMAC.
        if (digestHex(createHash(HASH_SHA256)->digest(data)) != sha256) ++wrong[t];
        if (digestHex(createMac(MAC_HMAC_SHA256, data.data(), data.size())->digest(data)) != hmac) ++wrong[t];
      }
    });
  }
  // Joining comes before the counters are read; reading them earlier would race with the threads.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
  // The same pointer on both calls shows that the algorithm is kept rather than fetched anew;
  // identifiers outside the table give null.
  EXPECT_EQ(fetchedDigest(HASH_SHA256), fetchedDigest(HASH_SHA256));
  EXPECT_EQ(fetchedDigest(12), nullptr);
  EXPECT_EQ(fetchedDigest(-1), nullptr);
}

TEST(RandomBytes, CountsAndFailure) {
  // Two independent 16-byte draws coincide with a chance of 1 in 2^128, so equal results mean the
  // generator is not working.
  const auto a = generateRandomBytes(16);
  const auto b = generateRandomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a.toVector(), b.toVector());
  // A count of zero is a valid request with an empty result, unlike a negative count, which
  // throws.
  EXPECT_TRUE(generateRandomBytes(0).empty());
  std::vector<uint8_t> memory(32, 0);
  // The buffer starts as zeros, so a fill that wrote nothing would be caught below.
  fillRandomBytes(memory.data(), 32);
  EXPECT_NE(memory, std::vector<uint8_t>(32, 0));
  try {
    generateRandomBytes(-1);
    FAIL() << "negative count accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Random bytes error");
  }
  // The in-place form rejects a negative count too, even though the pointer itself is valid.
  EXPECT_THROW(fillRandomBytes(memory.data(), -5), std::runtime_error);
}

}  // namespace
