/*
 * Checks how a PACE nonce becomes fresh domain parameters, the protocol identifier choosing
 * between generic and integrated mapping over DH or ECDH. Tests get a mapping from the factory
 * through mappingFor, feed map() a nonce s plus a shared secret or a second nonce t, and compare
 * the generator that comes out. Expected values come from published examples, from direct OpenSSL
 * arithmetic or from cases small enough to work out by hand. Two sides are then run against each
 * other, and values outside the group are handed in to be refused. The standard curves are shared
 * between tests through the static map in curveOf.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/eccurve.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/pace/mapping.h"
#include "scframework/pace/pacedomainparameters.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::IntBuffer;
using scframework::pace::Mapping;
using scframework::pace::PaceInfoRecord;
namespace crypto = scframework::crypto;
namespace pace = scframework::pace;
using Bytes = IntBuffer<unsigned char>;

Bytes bytes(const std::string& hex) { return Bytes(hex); }
std::string mappingHex(const Bytes& b) { return bytesToHex(b.data(), b.size(), true); }
std::string mappingHex(const crypto::BigInteger& value) { return mappingHex(value.toBytes()); }

PaceInfoRecord record(const std::string& protocol, int32_t parameterId) {
  PaceInfoRecord r;
  r.protocol = protocol;
  r.parameterId = parameterId;
  return r;
}

// Gives null when the factory has no mapping for the protocol, which FactoryByProtocol checks.
// Tests that dereference the result at once must therefore pass a supported identifier.
std::unique_ptr<Mapping> mappingFor(const std::string& protocol, int32_t parameterId) {
  return pace::newMapping(record(protocol, parameterId));
}

// Builds the parameters of an id on first use and keeps them in a static map, so the returned
// reference stays valid for the rest of the run and tests can hold on to it. The id must name a
// curve: the reference cast throws std::bad_cast for a DH group such as id 0.
const crypto::ECParameter& curveOf(int32_t id) {
  static std::map<int32_t, std::unique_ptr<crypto::DomainParameter>> kept;
  auto& slot = kept[id];
  if (!slot) slot = pace::createStandardDomainParameter(id);
  return dynamic_cast<const crypto::ECParameter&>(*slot);
}

// Coordinates are written at the full byte length of the curve's prime, so leading zeros are kept
// and the text can be compared with published values. For id 13 that is 1 form byte + 32 + 32 = 65
// bytes, or 130 hex digits.
Bytes pointOctets(const crypto::ECPoint& point, int32_t id) {
  return point.toBuffer(static_cast<std::size_t>(curveOf(id).getCurve().getPrime().byteLength()));
}

// Computes base^exponent mod modulus with OpenSSL directly, as a second opinion on the mapping
// code's own result. BN_bin2bn allocates a new number when its last argument is null, so each one
// has to be freed here, along with the result and the context.
crypto::BigInteger rawModExp(const crypto::BigInteger& base, const Bytes& exponent, const crypto::BigInteger& modulus) {
  const Bytes b = base.toBytes(), m = modulus.toBytes();
  BIGNUM* bn = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  BIGNUM* mn = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r, bn, e, mn, ctx);
  // BN_num_bytes counts significant bytes, so the buffer has no leading zeros, and a result of
  // zero would give an empty one. Going back through BigInteger lets callers compare values and
  // not byte lengths.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(r)));
  BN_bn2bin(r, out.data());
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(mn);
  BN_free(e);
  BN_free(bn);
  return crypto::BigInteger(out, false);
}

// One row of the factory table; a null kind says that the factory must return no mapping for this
// protocol.
struct FactoryCase {
  const char* protocol;
  const char* kind;
};

TEST(PaceMapping, FactoryByProtocol) {
  // The arc before the last picks the mapping (1 generic DH, 2 generic ECDH, 3 integrated DH, 4
  // integrated ECDH) and the last arc the cipher, 1 to 4. The null rows have mapping arc 6, cipher
  // arc 5, or 3 where the PACE identifiers have 4.
  const FactoryCase cases[] = {
      {"0.4.0.127.0.7.2.2.4.1.1", "GenericDH"},     {"0.4.0.127.0.7.2.2.4.1.4", "GenericDH"},
      {"0.4.0.127.0.7.2.2.4.2.1", "GenericECDH"},   {"0.4.0.127.0.7.2.2.4.2.4", "GenericECDH"},
      {"0.4.0.127.0.7.2.2.4.3.2", "IntegratedDH"},  {"0.4.0.127.0.7.2.2.4.4.3", "IntegratedECDH"},
      {"0.4.0.127.0.7.2.2.4.6.2", nullptr},          {"0.4.0.127.0.7.2.2.4.2.5", nullptr},
      {"0.4.0.127.0.7.2.2.3.2.2", nullptr},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Parameter id 13 names a curve, yet the DH rows still expect a DH mapping: the factory goes
    // by the protocol and does not need a matching parameter id.
    const std::unique_ptr<Mapping> mapping = mappingFor(c.protocol, 13);
    // dynamic_cast of a null pointer gives null, so a protocol without a mapping falls through to
    // the empty string and needs no check of its own before the comparison.
    const std::string kind = dynamic_cast<pace::GenericDHMapping*>(mapping.get())       ? "GenericDH"
                             : dynamic_cast<pace::GenericECDHMapping*>(mapping.get())   ? "GenericECDH"
                             : dynamic_cast<pace::IntegratedDHMapping*>(mapping.get())  ? "IntegratedDH"
                             : dynamic_cast<pace::IntegratedECDHMapping*>(mapping.get()) ? "IntegratedECDH"
                                                                                          : "";
    EXPECT_EQ(kind, c.kind == nullptr ? "" : c.kind);
    if (mapping) {
      EXPECT_EQ(mapping->getRecord().protocol, c.protocol);
    }
  }
}

TEST(PaceMapping, IntegratedNonceLengthFollowsTheCipher) {
  // The last arc sets the length: 1 (3DES) and 2 (AES-128) have 16-byte keys, 3 (AES-192) 24 bytes
  // and 4 (AES-256) 32 bytes. The nonce t later serves as a cipher key, so it must have exactly
  // that length.
  const std::pair<const char*, std::size_t> cases[] = {{"0.4.0.127.0.7.2.2.4.4.1", 16}, {"0.4.0.127.0.7.2.2.4.4.2", 16},
                                                       {"0.4.0.127.0.7.2.2.4.3.3", 24}, {"0.4.0.127.0.7.2.2.4.4.4", 32}};
  for (const auto& [protocol, length] : cases) {
    Bytes t;
    // The integrated mapping has no key pair to return. Null is its normal answer, and the outcome
    // is the nonce written to t.
    EXPECT_EQ(mappingFor(protocol, 13)->generateMappingData(t), nullptr) << protocol;
    EXPECT_EQ(t.size(), length) << protocol;
  }
}

// ICAO Doc 9303-11 worked examples: G.1 (generic mapping, ECDH on brainpoolP256r1), G.2 (generic
// mapping, DH on the 1024-bit group of RFC 5114) and H.1 (integrated mapping, ECDH on
// brainpoolP256r1, AES-128).
const char kG1Nonce[] = "3F00C4D39D153F2B2A214A078D899B22";
// The terminal's private scalar for the mapping step, fixed so that the shared point can be
// reproduced.
const char kG1TerminalKey[] = "7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99";
const char kG1CardPoint[] =
    "04824FBA91C9CBE26BEF53A0EBE7342A3BF178CEA9F45DE0B70AA601651FBA3F57"
    "30D8C879AAA9C9F73991E61B58F4D52EB87A0A0C709A49DC63719363CCD13C54";
// The whole point is kept here, not just its x coordinate, because the generic mapping adds it to
// s * G.
const char kG1SharedPoint[] =
    "0460332EF2450B5D247EF6D3868397D398852ED6E8CAF6FFEEF6BF85CA57057FD5"
    "0840CA7415BAF3E43BD414D35AA4608B93A2CAF3A4E3EA4E82C9C13D03EB7181";
const char kG1MappedGenerator[] =
    "048CED63C91426D4F0EB1435E7CB1D74A46723A0AF21C89634F65A9AE87A9265E2"
    "8C879506743F8611AC33645C5B985C80B5F09A0B83407C1B6A4D857AE76FE522";

const char kG2Nonce[] = "FA5B7E3E49753A0DB9178B7B9BD898C8";
const char kG2SharedSecret[] =
    "5BABEBEF5B74E5BA94B5C063FDA15F1F1CDE94873EE0A5D3A2FCAB49F258D07F544F13CB66658C3AFEE9E727389BE3F6"
    "CBBBD32128A8C21DD6EEA3CF7091CDDFB08B8D007D40318DCCA4FFBF51208790FB4BD111E5A968ED6B6F08B26CA87C41"
    "0B3CE0C310CE104EABD16629AA48620C1279270CB0750C0D37C57FFFE302AE7F";
const char kG2MappedGenerator[] =
    "7C9CBFE98F9FBDDA8D143506FA7D9306F4CB17E3C71707AFF5E1C1A12370249684D64EE37AF44B8DBD9D45BF6023919C"
    "BAA027AB97ACC771666C8E98FF483301BFA4872DEDE9034EDFACB70814166B7F360676829B826BEA57291B5AD69FBC84"
    "EF1E779032A305803F74341793E869742D401325B37EE8565FFCDEE618342DC5";

const char kH1Nonce[] = "2923BE84E16CD6AE529049F1F1BBE9EB";
const char kH1TerminalNonce[] = "5DD4CBFC96F5453B130D890A1CDBAE32";
// The integrated mapping's intermediate value, made from both nonces before it is encoded as a
// point. Having it apart from the final generator shows which of the two stages broke when the
// example fails.
const char kH1PseudoRandom[] = "A2F8FF2DF50E52C6599F386ADCB595D229F6A167ADE2BE5F2C3296ADD5B7430E";
const char kH1MappedGenerator[] =
    "048E82D31559ED0FDE92A4D0498ADD3C23BABA94FB77691E31E90AEA77FB17D427"
    "4C1AE14BD0C3DBAC0C871B7F3608169364437CA30AC243A089D3F266C1E60FAD";

TEST(PaceMapping, IcaoWorkedExamples) {
  {
    SCOPED_TRACE("G.1");
    auto mapping = mappingFor("0.4.0.127.0.7.2.2.4.2.2", 13);
    const crypto::NamedCurve named = *crypto::namedCurveFromName("brainpoolP256r1");
    // The scalar is used twice: once to work out the public point, then with that point to build a
    // complete key pair. A generated pair would be random and could not lead to the published
    // shared point.
    const auto terminalKey = crypto::createEcKey(named, crypto::createEcPrivateKey(named, bytes(kG1TerminalKey))->getPublicPoint(),
                                           bytes(kG1TerminalKey));
    EXPECT_EQ(mappingHex(dynamic_cast<pace::GenericMapping&>(*mapping).computeMappingSecret(*terminalKey, bytes(kG1CardPoint))),
              kG1SharedPoint);
    // map() gets the published shared point, not the one computed above, so an error in the key
    // agreement does not also show up as an error in the mapping.
    const auto mapped = mapping->map(bytes(kG1Nonce), bytes(kG1SharedPoint));
    const auto* ec = dynamic_cast<const crypto::ECParameter*>(mapped.get());
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(mappingHex(pointOctets(ec->getGenerator(), 13)), kG1MappedGenerator);
    // Mapping replaces the generator and leaves the group alone, so order and prime must equal
    // those of the standard curve.
    EXPECT_EQ(ec->getOrder(), curveOf(13).getOrder());
    EXPECT_EQ(ec->getCurve().getPrime(), curveOf(13).getCurve().getPrime());
  }
  {
    SCOPED_TRACE("G.2");
    // The mapping object is a temporary that is gone after this statement, while the mapped
    // parameters are used below. They have to stand on their own without the mapping that made
    // them.
    const auto mapped = mappingFor("0.4.0.127.0.7.2.2.4.1.2", 0)->map(bytes(kG2Nonce), bytes(kG2SharedSecret));
    const auto* dh = dynamic_cast<const crypto::DHParameter*>(mapped.get());
    ASSERT_NE(dh, nullptr);
    // The mapped generator is g^s * h mod p, with h the shared secret.
    EXPECT_EQ(mappingHex(dh->getG()), kG2MappedGenerator);
    EXPECT_EQ(dh->getP(), crypto::dhGroup1024_160().getP());
    EXPECT_EQ(dh->getQ(), crypto::dhGroup1024_160().getQ());
  }
  {
    SCOPED_TRACE("H.1");
    auto mapping = mappingFor("0.4.0.127.0.7.2.2.4.4.2", 13);
    Bytes x;
    // Cipher and prime are passed by hand here, whereas map() below finds them itself from its
    // record. Both paths must agree on the same s and t for the example to hold.
    ASSERT_TRUE(dynamic_cast<pace::IntegratedMapping&>(*mapping).pseudoRandom(
        x, bytes(kH1Nonce), bytes(kH1TerminalNonce), crypto::CIPHER_KEY_AES128, curveOf(13).getCurve().getPrime()));
    EXPECT_EQ(mappingHex(x), kH1PseudoRandom);
    const auto mapped = mapping->map(bytes(kH1Nonce), bytes(kH1TerminalNonce));
    const auto* ec = dynamic_cast<const crypto::ECParameter*>(mapped.get());
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(mappingHex(pointOctets(ec->getGenerator(), 13)), kH1MappedGenerator);
  }
}

TEST(PaceMapping, GenericMappingsOnSimpleSecrets) {
  // s = 1 and H = G: s * G + H = 2G, by the curve arithmetic of our own.
  const crypto::ECParameter& p256 = curveOf(12);
  // With s = 1 the sum is 1 * G + G, so a doubling of G gives the expected point without the
  // published data. ec owns the mapped parameters and must stay alive while the generator is read.
  const auto ec = mappingFor("0.4.0.127.0.7.2.2.4.2.2", 12)->map(bytes("01"), pointOctets(p256.getGenerator(), 12));
  ASSERT_NE(dynamic_cast<const crypto::ECParameter*>(ec.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const crypto::ECParameter&>(*ec).getGenerator(),
            crypto::ECFpCurve(p256.getCurve()).doublePoint(p256.getGenerator()));

  // h = 1: g^ = g^s mod p, against OpenSSL's BN_mod_exp.
  const Bytes s = bytes("0123456789ABCDEF0123456789ABCDEF");
  // With h = 1 the product g^s * h is g^s alone, which a single modular power can confirm. Ids 0
  // and 2 are both DH groups, as the reference cast below requires, with primes of 1024 and 2048
  // bits.
  for (int32_t id : {0, 2}) {
    const auto parameters = pace::createStandardDomainParameter(id);
    const auto& group = dynamic_cast<const crypto::DHParameter&>(*parameters);
    const auto dh = mappingFor("0.4.0.127.0.7.2.2.4.1.2", id)->map(s, bytes("01"));
    ASSERT_NE(dynamic_cast<const crypto::DHParameter*>(dh.get()), nullptr) << id;
    EXPECT_EQ(mappingHex(dynamic_cast<const crypto::DHParameter&>(*dh).getG()), mappingHex(rawModExp(group.getG(), s, group.getP()))) << id;
  }
}

TEST(PaceMapping, IntegratedDhGeneratorLiesInTheSubgroup) {
  auto mapping = mappingFor("0.4.0.127.0.7.2.2.4.3.2", 0);
  const crypto::DHParameter& group = crypto::dhGroup1024_160();
  const Bytes s = bytes(kG2Nonce), t = bytes("B3A6DB3C870C3E99245E0D1C06B747DE");
  Bytes x;
  // Repeats the first half of what map() does, to get at x. The result depends on its arguments
  // alone, so the same s and t must give the same x inside map().
  ASSERT_TRUE(dynamic_cast<pace::IntegratedMapping&>(*mapping).pseudoRandom(x, s, t, crypto::CIPHER_KEY_AES128,
                                                                             group.getP()));
  const auto mapped = mapping->map(s, t);
  const auto* dh = dynamic_cast<const crypto::DHParameter*>(mapped.get());
  ASSERT_NE(dh, nullptr);
  // The order q divides p - 1, so this division leaves no remainder. Raising x to (p - 1) / q
  // moves it into the subgroup of order q.
  const Bytes exponent = group.getP().subtract(crypto::BigInteger::One).divide(group.getQ()).toBytes();
  EXPECT_EQ(dh->getG(), rawModExp(crypto::BigInteger(x, false), exponent, group.getP()));
  // (x^((p-1)/q))^q is x^(p-1), which is 1 mod p for a nonzero x by Fermat's little theorem. A
  // generator outside the subgroup would give something else here.
  EXPECT_EQ(rawModExp(dh->getG(), group.getQ().toBytes(), group.getP()), crypto::BigInteger::One);
}

// Lengths are in bytes; maps tells whether pseudoRandom accepts this combination of cipher, s and
// t.
struct PseudoRandomCase {
  const char* name;
  int cipherKeyType;
  std::size_t sLength;
  std::size_t tLength;
  bool maps;
};

// l follows the cipher (128 bits for 3DES and AES-128, 256 for AES-192 and AES-256), not the
// length of s; t has the key length. On a 256-bit prime an AES-128 run takes three 128-bit blocks.
TEST(PaceMapping, PseudoRandomLengths) {
  const PseudoRandomCase cases[] = {
      {"3DES", crypto::CIPHER_KEY_TDES112, 16, 16, true},
      {"AES-128", crypto::CIPHER_KEY_AES128, 16, 16, true},
      {"AES-192", crypto::CIPHER_KEY_AES192, 32, 24, true},
      {"AES-256", crypto::CIPHER_KEY_AES256, 32, 32, true},
      {"AES-192 with a 24-byte s", crypto::CIPHER_KEY_AES192, 24, 24, false},
      {"AES-256 with a 16-byte s", crypto::CIPHER_KEY_AES256, 16, 32, false},
      {"AES-128 with a 24-byte t", crypto::CIPHER_KEY_AES128, 16, 24, false},
      {"AES-128 with an empty s", crypto::CIPHER_KEY_AES128, 0, 16, false},
      {"no block cipher", crypto::CIPHER_KEY_RC4, 16, 16, false},
  };
  const crypto::BigInteger& p = curveOf(12).getCurve().getPrime();
  auto mapping = mappingFor("0.4.0.127.0.7.2.2.4.4.2", 12);
  auto& integrated = dynamic_cast<pace::IntegratedMapping&>(*mapping);
  for (const PseudoRandomCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts with a byte in it, so a refused call must clear it. A caller that ignored
    // the return value would otherwise go on with old content.
    Bytes out = bytes("AA");
    EXPECT_EQ(integrated.pseudoRandom(out, Bytes(c.sLength), Bytes(c.tLength), c.cipherKeyType, p), c.maps);
    if (c.maps) {
      // 32 bytes is the size of the 256-bit prime. The blocks produced are longer than that
      // together, so the value has to be reduced to lie below p.
      EXPECT_LE(out.size(), 32u);
      EXPECT_LT(crypto::BigInteger(out, false).compare(p), 0);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(PaceMapping, PointEncodingNeedsPrimeThreeModFour) {
  // For a prime that is 3 mod 4 a square root is one power, a^((p+1)/4). With p = 7 and a = 2 that
  // is 2^2 = 4, and 4^2 = 16 = 2 mod 7. The primes of these five curves all have this form.
  for (int32_t id : {8, 12, 13, 15, 18}) {
    auto mapping = mappingFor("0.4.0.127.0.7.2.2.4.4.2", id);
    crypto::ECPoint point;
    ASSERT_TRUE(pace::pointEncoding(*mapping, point, bytes("0102030405060708090A0B0C0D0E0F10"))) << id;
    EXPECT_TRUE(crypto::ECFpCurve(curveOf(id).getCurve()).isOnCurve(point)) << id;
  }
  // P-224's prime is 1 mod 4: no point, and the integrated mapping has nothing to map with.
  auto p224 = mappingFor("0.4.0.127.0.7.2.2.4.4.2", 10);
  // An arbitrary pair of numbers, not meant to lie on the curve: it shows that a refused encoding
  // leaves the output point as it was.
  crypto::ECPoint untouched(crypto::BigInteger(7), crypto::BigInteger(9));
  EXPECT_FALSE(pace::pointEncoding(*p224, untouched, bytes("01020304")));
  EXPECT_EQ(untouched, crypto::ECPoint(crypto::BigInteger(7), crypto::BigInteger(9)));
  EXPECT_EQ(p224->map(Bytes(16), Bytes(16)), nullptr);
  crypto::ECPoint none;
  // A DH mapping has no curve to encode a point on, so it is refused too.
  EXPECT_FALSE(pace::pointEncoding(*mappingFor("0.4.0.127.0.7.2.2.4.3.2", 0), none, bytes("01")));
}

struct SessionCase {
  const char* protocol;
  int32_t parameterId;
};

// Both sides of a session, each with its own mapping object: the same mapped parameters, then the
// same ephemeral secret.
TEST(PaceMapping, BothSidesAgree) {
  const SessionCase cases[] = {
      {"0.4.0.127.0.7.2.2.4.1.2", 0},  {"0.4.0.127.0.7.2.2.4.2.2", 12}, {"0.4.0.127.0.7.2.2.4.2.4", 13},
      {"0.4.0.127.0.7.2.2.4.3.1", 0},  {"0.4.0.127.0.7.2.2.4.4.2", 13}, {"0.4.0.127.0.7.2.2.4.4.3", 12},
      {"0.4.0.127.0.7.2.2.4.4.4", 18},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " id " + std::to_string(c.parameterId));
    auto terminal = mappingFor(c.protocol, c.parameterId);
    auto card = mappingFor(c.protocol, c.parameterId);
    // Relies on the cipher constants being ordered with AES-192 and AES-256 at the top. The nonce
    // must fill whole 16-byte cipher blocks, so AES-192 uses 32 bytes and not the 24 of its key
    // length.
    const bool wide = terminal->getRecord().cipherKeyType() >= crypto::CIPHER_KEY_AES192;
    const Bytes s = crypto::generateRandomBytes(wide ? 32 : 16);
    Bytes terminalSecret, cardSecret;
    // The generic mapping is a key agreement: each side makes a pair, sends the public half and
    // combines its own key with the other's data. Both must arrive at the same secret before map()
    // is called.
    if (auto* generic = dynamic_cast<pace::GenericMapping*>(terminal.get())) {
      Bytes terminalData, cardData;
      const auto terminalKey = terminal->generateMappingData(terminalData);
      const auto cardKey = card->generateMappingData(cardData);
      ASSERT_TRUE(terminalKey && cardKey);
      terminalSecret = generic->computeMappingSecret(*terminalKey, cardData);
      cardSecret = dynamic_cast<pace::GenericMapping&>(*card).computeMappingSecret(*cardKey, terminalData);
      ASSERT_FALSE(terminalSecret.empty());
      EXPECT_EQ(mappingHex(terminalSecret), mappingHex(cardSecret));
    } else {
      // In the integrated mapping the terminal alone sends something, a nonce. The card takes it
      // over unchanged, so there is nothing to agree on.
      EXPECT_EQ(terminal->generateMappingData(terminalSecret), nullptr);
      cardSecret = terminalSecret;
    }
    const auto terminalParameters = terminal->map(s, terminalSecret);
    const auto cardParameters = card->map(s, cardSecret);
    ASSERT_TRUE(terminalParameters && cardParameters);
    // Each side draws its ephemeral pair from its own copy of the mapped parameters. The secrets
    // below can match only if both copies have the same generator.
    const auto terminalKey = terminal->generateKeyPair(terminalParameters.get());
    const auto cardKey = card->generateKeyPair(cardParameters.get());
    ASSERT_TRUE(terminalKey && cardKey);
    const Bytes terminalShared = terminal->createKeyAgreement(terminalKey.get())->agree(Bytes(cardKey->getPublicKeyBytes()));
    const Bytes cardShared = card->createKeyAgreement(cardKey.get())->agree(Bytes(terminalKey->getPublicKeyBytes()));
    ASSERT_FALSE(terminalShared.empty());
    EXPECT_EQ(mappingHex(terminalShared), mappingHex(cardShared));
    if (const auto* dh = dynamic_cast<const crypto::DHParameter*>(terminalParameters.get())) {
      // The secret is as long as the prime, 128 bytes for id 0, even when the number has leading
      // zero bytes. Keys are derived from these bytes, so a shortened form would give another key.
      EXPECT_EQ(terminalShared.size(), static_cast<std::size_t>(dh->getP().byteLength()));
    }
    EXPECT_TRUE(card->isValidPublicKey(*terminalParameters, Bytes(terminalKey->getPublicKeyBytes())));
  }
}

struct CardValueCase {
  const char* name;
  std::string value;
};

std::string hexOfNumber(const crypto::BigInteger& n) { return mappingHex(n.toBytes()); }

// The check, the mapping secret and the agreement all refuse the card's value.
void expectRefused(Mapping& mapping, const crypto::DomainParameter& parameters, const crypto::PublicKey& keyPair,
                   const Bytes& value) {
  // The same value goes to all three entry points, since each takes data from the card. The
  // mapping passed in must be a generic one, or the cast below throws.
  EXPECT_FALSE(mapping.isValidPublicKey(parameters, value));
  EXPECT_TRUE(dynamic_cast<pace::GenericMapping&>(mapping).computeMappingSecret(keyPair, value).empty());
  EXPECT_TRUE(mapping.createKeyAgreement(&keyPair)->agree(value).empty());
}

// Mapping data and ephemeral keys from the card: only values of the group pass.
TEST(PaceMapping, CardValuesOutsideTheGroupAreRefused) {
  const crypto::DHParameter& group = crypto::dhGroup1024_160();
  const crypto::BigInteger& p = group.getP();
  // Each row gets past a weaker check: 1 to the power q is 1, so a subgroup test alone would take
  // it, and p + g equals g mod p, so a missing range check would let it through.
  const CardValueCase dhCases[] = {
      {"empty", ""},
      {"zero", "00"},
      {"one", "01"},
      {"two, outside the order-q subgroup", "02"},
      {"p - 1", hexOfNumber(p.subtract(crypto::BigInteger::One))},
      {"p", hexOfNumber(p)},
      {"p + g", hexOfNumber(p.add(group.getG()))},
  };
  auto dh = mappingFor("0.4.0.127.0.7.2.2.4.1.2", 0);
  Bytes data;
  const auto dhKey = dh->generateMappingData(data);
  ASSERT_TRUE(dhKey);
  for (const CardValueCase& c : dhCases) {
    SCOPED_TRACE(c.name);
    expectRefused(*dh, group, *dhKey, bytes(c.value));
  }
  // The generator itself must pass, which shows that the refusals above come from the values and
  // not from a check that turns down everything.
  EXPECT_TRUE(dh->isValidPublicKey(group, Bytes(group.getG().toBytes())));

  const crypto::ECParameter& p256 = curveOf(12);
  const Bytes g = pointOctets(p256.getGenerator(), 12);
  const std::string gHex = mappingHex(g);
  // A given x has just two points, with y and p - y, so y + 1 with the same x misses the curve.
  const crypto::ECPoint offCurve(p256.getGenerator().getX(), p256.getGenerator().getY().add(crypto::BigInteger::One));
  const std::string pHex = hexOfNumber(p256.getCurve().getPrime());
  // gHex is 130 digits: 2 for the form byte 04, 64 for x from position 2 and 64 for y from
  // position 66. The rows cut and rejoin these parts, so several of them still carry the
  // coordinates of G and must be refused for their encoding.
  const CardValueCase ecCases[] = {
      {"empty", ""},
      {"infinity", "00"},
      {"compressed", "03" + gHex.substr(2, 64)},
      {"off the curve", mappingHex(pointOctets(offCurve, 12))},
      {"no form byte", gHex.substr(2)},
      {"hybrid form byte", "06" + gHex.substr(2)},
      {"a byte short", gHex.substr(0, gHex.size() - 2)},
      {"x = p", "04" + pHex + gHex.substr(66)},
  };
  auto ec = mappingFor("0.4.0.127.0.7.2.2.4.2.2", 12);
  const auto ecKey = ec->generateMappingData(data);
  ASSERT_TRUE(ecKey);
  for (const CardValueCase& c : ecCases) {
    SCOPED_TRACE(c.name);
    expectRefused(*ec, p256, *ecKey, bytes(c.value));
    EXPECT_EQ(ec->map(bytes("01"), bytes(c.value)), nullptr);
  }
  EXPECT_TRUE(ec->isValidPublicKey(p256, g));
  // s * G + H at infinity: H = -G with s = 1.
  const crypto::ECPoint minusG(p256.getGenerator().getX(),
                               p256.getCurve().getPrime().subtract(p256.getGenerator().getY()));
  // -G is a proper point of the curve, so the encoding and curve checks do not stop it. The sum
  // has to be tested as well, since infinity cannot serve as a generator.
  EXPECT_EQ(ec->map(bytes("01"), pointOctets(minusG, 12)), nullptr);
  // Parameters of the other kind, and no key pair.
  EXPECT_FALSE(ec->isValidPublicKey(group, g));
  EXPECT_EQ(ec->generateKeyPair(&group), nullptr);
  EXPECT_EQ(ec->createKeyAgreement(nullptr), nullptr);
  EXPECT_EQ(dh->generateKeyPair(nullptr), nullptr);
}

TEST(PaceMapping, PublicKeyDataObjectsByKeyType) {
  const std::vector<uint8_t> oid = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02, 0x02};
  std::vector<uint8_t> out;
  // The length 10 is hex for 16 bytes: 2 + 10 for the object identifier and 2 + 2 for the key. The
  // identifier is the one passed in, not the one of the mapping's record.
  mappingFor("0.4.0.127.0.7.2.2.4.2.2", 12)->encodePublicKey(out, oid, {1, 2});
  EXPECT_EQ(mappingHex(Bytes(out)), "7F4910" "060A04007F00070202040202" "86020102");
  // The same vector is used again, so the call must replace its content and not append. A DH key
  // goes under tag 84, where the curve point above had 86.
  mappingFor("0.4.0.127.0.7.2.2.4.3.2", 0)->encodePublicKey(out, oid, {1, 2});
  EXPECT_EQ(mappingHex(Bytes(out)), "7F4910" "060A04007F00070202040202" "84020102");
}

}  // namespace
