/*
 * Checks the PACE key derivation against published worked examples and against hashes computed
 * directly in the test. The derivation hashes the secret, an optional extra input and a four-octet
 * counter, then cuts the digest to the key size. Counter 1 gives the encryption key, 2 the MAC key
 * and 3 the password key. Further tests fix the cipher key objects built from a password and the
 * two ways of refusing, a null result or an exception.
 */
#include <gtest/gtest.h>

#include <string>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/pace/pacekdf.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::IntBuffer;
using scframework::pace::kPaceCipher3Des;
using scframework::pace::kPaceCipherAes;
using scframework::pace::PaceKdf;
namespace crypto = scframework::crypto;

// Parses hex digits, whereas sha1 below takes the characters of its text as they are.
IntBuffer<unsigned char> bytes(const std::string& hex) { return IntBuffer<unsigned char>(hex); }
std::string kdfHex(const IntBuffer<unsigned char>& buffer) { return bytesToHex(buffer.data(), buffer.size(), true); }
std::string kdfHex(const std::vector<uint8_t>& buffer) { return bytesToHex(buffer.data(), buffer.size(), true); }

IntBuffer<unsigned char> sha1(const std::string& text) {
  return crypto::createHash(crypto::HASH_SHA1)
      ->digest(IntBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The 16 octets a key enciphers two zero blocks (3DES) or one (AES) into, CBC from its IV.
std::string cipherOfZeros(std::unique_ptr<crypto::CipherKey> key) {
  auto cipher = crypto::createSymmetricCipher(std::move(key), 0);
  return kdfHex(cipher->encrypt(std::vector<uint8_t>(16, 0)));
}

// ICAO Doc 9303-11 Appendix G.1 (PACE, ECDH generic mapping, AES-128): MRZ information
// "T22000129364081251010318", encrypted nonce, its plain value and the shared secret K.
const std::string kG1MrzInformation = "T22000129364081251010318";
const std::string kG1EncryptedNonce = "95A3A016522EE98D01E76CB6B98B42C3";
const std::string kG1Nonce = "3F00C4D39D153F2B2A214A078D899B22";
const std::string kG1SharedSecret = "287E67647473022BDA9C65830675538EAC89D97535983CC23FF61896A6269915";

// Follows the example in protocol order: the hashed MRZ information gives the password key, which
// decrypts the nonce, and the shared secret then gives the two session keys. The raw derivation
// with counter 3 is checked first, so a failure there separates a wrong key from a wrong
// decryption.
TEST(PaceKdf, IcaoWorkedExample) {
  PaceKdf passwordKdf(crypto::HASH_SHA1, kPaceCipherAes, 128);
  EXPECT_EQ(kdfHex(passwordKdf.derive(sha1(kG1MrzInformation), 3, {})), "89B8EA2CEC21E5C2C51EE7EFB79647F5");
  auto cipher = crypto::createSymmetricCipher(passwordKdf.derivePasswordKey(sha1(kG1MrzInformation)), 0);
  ASSERT_NE(cipher, nullptr);
  EXPECT_EQ(kdfHex(cipher->decrypt(bytes(kG1EncryptedNonce).toVector())), kG1Nonce);

  PaceKdf sessionKdf(crypto::HASH_SHA1, kPaceCipherAes, 128);
  EXPECT_EQ(kdfHex(sessionKdf.deriveEncKey(bytes(kG1SharedSecret))), "F5488F58075A59A8119F1C36D13A9F8A");
  EXPECT_EQ(kdfHex(sessionKdf.deriveMacKey(bytes(kG1SharedSecret))), "FE0D8E0F590505A0A777A34DBFBB0E0B");
}

// ICAO Doc 9303-11 Appendix D.1 (BAC): Kseed of the MRZ "L898902C<369080619406236"; Kenc and Kmac
// before the parity adjustment. The PACE 3DES suite derives with the same function.
TEST(PaceKdf, TripleDesMatchesTheBacKeys) {
  PaceKdf kdf(crypto::HASH_SHA1, kPaceCipher3Des, 112);
  const std::string seed = "239518CD6934645BB2FE33D29FF2404F";
  EXPECT_EQ(kdfHex(kdf.deriveEncKey(bytes(seed))), "AB94FCEDF2664EDFB9B291F85D7F77F2");
  EXPECT_EQ(kdfHex(kdf.deriveMacKey(bytes(seed))), "7862D9ECE03C1BCD4D77089DCF131442");
}

struct LengthCase {
  int32_t hash;
  uint64_t bits;
  std::size_t octets;
};

// The key is the front part of the digest. 112 bits give 16 octets and not 14, since a two-key
// triple DES key also stores its parity bits; 192 bits give 24, more than the 20 of SHA-1, hence
// SHA-256.
TEST(PaceKdf, OutputLengthAndInput) {
  const IntBuffer<unsigned char> secret = bytes("0102030405");
  for (const LengthCase& c : {LengthCase{crypto::HASH_SHA1, 112, 16}, LengthCase{crypto::HASH_SHA1, 128, 16},
                              LengthCase{crypto::HASH_SHA256, 192, 24}, LengthCase{crypto::HASH_SHA256, 256, 32}}) {
    PaceKdf kdf(c.hash, kPaceCipherAes, c.bits);
    // The two literals join into the secret 01 to 05 followed by the counter 1 as four big-endian
    // octets.
    const std::string full = kdfHex(crypto::createHash(c.hash)->digest(bytes("0102030405" "00000001")));
    // Two hex digits stand for one octet, so 16 octets are the first 32 characters.
    EXPECT_EQ(kdfHex(kdf.deriveEncKey(secret)), full.substr(0, c.octets * 2)) << c.bits;
  }
  PaceKdf kdf(crypto::HASH_SHA256, kPaceCipherAes, 256);
  // With an empty secret the hash runs over the counter alone. The next check fixes the order of
  // the parts: secret, extra input, counter.
  EXPECT_EQ(kdfHex(kdf.derive({}, 2, {})), kdfHex(crypto::createHash(crypto::HASH_SHA256)->digest(bytes("00000002"))));
  EXPECT_EQ(kdfHex(kdf.derive(bytes("AA"), 1, bytes("BBCC"))),
            kdfHex(crypto::createHash(crypto::HASH_SHA256)->digest(bytes("AABBCC00000001"))));
}

TEST(PaceKdf, PasswordKeys) {
  // 160 bits would fit in a SHA-1 digest, so null comes from the key size matching no AES key, not
  // from a short hash. An unknown cipher family gives null as well.
  EXPECT_EQ(PaceKdf(crypto::HASH_SHA1, kPaceCipherAes, 160).derivePasswordKey(bytes("3132")), nullptr);
  EXPECT_EQ(PaceKdf(crypto::HASH_SHA1, 5, 128).derivePasswordKey(bytes("3132")), nullptr);

  // Two-key 3DES from SHA-1(seed || 00 00 00 03), zero IV of 8 octets; the enciphered zeros are
  // those of OpenSSL's des-ede-cbc with key 58B896CA94459115875081C8028BDBCF and a zero IV.
  auto key = PaceKdf(crypto::HASH_SHA1, kPaceCipher3Des, 128).derivePasswordKey(bytes("239518CD6934645BB2FE33D29FF2404F"));
  ASSERT_NE(key, nullptr);
  // The 128 bits asked for still yield the two-key type, as both describe 16 stored octets.
  EXPECT_EQ(key->getCipherKeyType(), crypto::CIPHER_KEY_TDES112);
  EXPECT_EQ(key->getMode(), crypto::CIPHER_MODE_CBC);
  EXPECT_EQ(key->getIvLength(), 8);
  // Moves the key away, so the checks on its properties have to come before this line.
  EXPECT_EQ(cipherOfZeros(std::move(key)), "7C8A0E970B8EC8E8CA603B87656E4288");

  for (const auto& [bits, type] : {std::pair{128, crypto::CIPHER_KEY_AES128}, std::pair{192, crypto::CIPHER_KEY_AES192},
                                   std::pair{256, crypto::CIPHER_KEY_AES256}}) {
    auto aes = PaceKdf(crypto::HASH_SHA256, kPaceCipherAes, bits).derivePasswordKey(bytes("3132"));
    ASSERT_NE(aes, nullptr);
    EXPECT_EQ(aes->getCipherKeyType(), type);
    EXPECT_EQ(aes->getIvLength(), 16);
  }
}

// An unknown hash and a digest too short for the key both throw: 256 bits need 32 octets and SHA-1
// gives 20.
TEST(PaceKdf, RefusesWhatItCannotDerive) {
  EXPECT_THROW(PaceKdf(99, kPaceCipherAes, 128).deriveEncKey(bytes("01")), std::runtime_error);
  EXPECT_THROW(PaceKdf(crypto::HASH_SHA1, kPaceCipherAes, 256).deriveEncKey(bytes("01")), std::runtime_error);
}

}  // namespace
