// Private-key operations of the card object over the in-process virtual card: signatures,
// decryption and ECDH checked with OpenSSL against the certificates' keys, the selection rules,
// the decryption mechanisms, the secure-messaging switch and what the APDU log keeps out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/piv/tests/pivkeytesting.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using scframework::piv::testing::certificateKey;
using scframework::piv::testing::KeyEntry;
using scframework::piv::testing::keyContent;
using scframework::piv::testing::Pkey;
using scframework::piv::testing::randomBytes;
using scframework::piv::testing::sha256;

// Both prefixes are compared with the start of a command as trace() cuts it from the log, so they
// must be spelled the way the log prints bytes: lower-case hex with single spaces. This one covers
// class, instruction and P1 of a SELECT by name and leaves P2 and the AID open.
const std::string kSelectPivPrefix = "00 a4 04";
const std::string kGeneralAuthenticate = "00 87";

// Records the switches of secure messaging the card object makes on its current stack.
class SwitchRecorder : public scframework::iso7816::testing::ScriptedApduStack {
 public:
  // Neither override calls its base, so a switch leaves nothing but its entry here, in call order.
  void enableSecureMessaging() override { log.push_back("enable"); }
  void disableSecureMessaging() override { log.push_back("disable"); }
  std::vector<std::string> log;
};

// The card object with its current stack replaceable by a recorder.
class KeyCardObject : public TavrinSmartcard {
 public:
  using TavrinSmartcard::TavrinSmartcard;
  // Tests set the recorder after build(), so loading and PIN verification still run over the base
  // class's stack.
  scframework::iso7816::ApduStack* getApduStack() override {
    return m_pRecorder ? m_pRecorder : TavrinSmartcard::getApduStack();
  }
  // Not owned; the test keeps the recorder alive while operations run. Null means the base class's
  // stack.
  SwitchRecorder* m_pRecorder = nullptr;
};

class SmartcardKeyOpsTest : public CardObjectFixture {
 protected:
  // The base fixture comes first because it sets up the logger, settings and service factory. The
  // card has to be in the reader before connect(), or SCardConnectW finds nothing to connect to.
  void SetUp() override {
    CardObjectFixture::SetUp();
    m_pcsc.addCard(m_card, kReader);
    connect(kReader);
  }
  // The card object whose content holds the keys, the PIN verified through the card object.
  std::unique_ptr<KeyCardObject> build(const std::vector<KeyEntry>& keys) {
    // Set before the card object exists, because the factory hands the script to the service when
    // it creates it. The factory stores lastService() before any load can run, so the hook finds
    // the right service. The keys are captured by value since the hook outlives the argument.
    script().onLoad = [keys](int) { lastService()->setCardContent(keyContent(keys)); };
    auto card = std::make_unique<KeyCardObject>(m_context, m_handle);
    EXPECT_TRUE(card->isValid());
    EXPECT_EQ(verifyUserPin(*card), 0u);
    // The card's counters and the log position are both taken after PIN verification, so
    // apduCount() and sent() cover only what the test itself does.
    m_card.resetCounters();
    m_sentBefore = trace().size();
    return card;
  }
  // The CAPDU lines since build().
  std::vector<std::string> sent() const {
    // The log is read again on each call and the older commands are cut off by count, which relies
    // on the log growing only at its end.
    const auto all = trace();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(m_sentBefore), all.end());
  }
  std::size_t countSent(const std::string& prefix) const {
    const auto lines = sent();
    // rfind() with position 0 tries a match at the start only, so the same bytes inside a
    // command's data do not count.
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Takes the certificate from the service created last, so after another build() it belongs to
  // the new content. The result can be null, hence the ASSERT_TRUE in several callers.
  Pkey key(std::uint8_t reference) { return certificateKey(*lastService(), reference); }

  // In each entry the second field is 1 for RSA and 2 for elliptic curve, and the third is the key
  // size in bits: 9C is RSA 2048, 9A and 9D are 256-bit curves, 9E a 384-bit one. The list is the
  // path that SelectionFollowsConsentAndStrictness varies.
  static std::vector<KeyEntry> keys(const std::vector<Bytes>& adfList = {}) {
    return {{0x9A, 2, 256, adfList}, {0x9C, 1, 2048, adfList}, {0x9D, 2, 256, adfList}, {0x9E, 2, 384, adfList}};
  }

  // The declaration order matters: the backend refers to m_pcsc, so it is installed after it and
  // removed before it. TearDown() runs before any of them is destroyed, so its disconnect still
  // reaches this backend.
  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  std::size_t m_sentBefore = 0;
};

TEST_F(SmartcardKeyOpsTest, SignaturesVerifyWithTheCertificatesKey) {
  struct Row {
    const char* name;
    std::uint8_t reference;
    DWORD mechanism;
    bool userConsent;
    bool digestInfo;
    // Handed to OpenSSL for the check only; 0 for the ECDSA rows, which have no RSA padding.
    int padding;
  };
  const Row rows[] = {
      {"RSA PKCS #1, DigestInfo from the caller", 0x9C, 1, false, true, RSA_PKCS1_PADDING},
      {"RSA-PSS SHA-256", 0x9C, 23, false, false, RSA_PKCS1_PSS_PADDING},
      {"RSA-PSS SHA-256, user consent", 0x9C, 23, true, false, RSA_PKCS1_PSS_PADDING},
      {"ECDSA P-256", 0x9A, 33, false, false, 0},
      {"ECDSA P-256, user consent", 0x9A, 33, true, false, 0},
  };
  auto card = build(keys());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh hash for each row, so a signature from an earlier row cannot verify here.
    const Bytes hash = sha256(randomBytes(16));
    // Mechanism 1 gets the hash already wrapped in a DigestInfo, the others get the bare 32 bytes.
    // verifySignature() takes the bare hash in both cases.
    const Bytes input = row.digestInfo ? scframework::piv::testing::digestInfoSha256(hash) : hash;
    Bytes signature;
    // The four flags are user consent, secure messaging, one that stays false throughout these
    // tests, and strict selection.
    ASSERT_EQ(card->signData({row.reference}, row.mechanism, row.userConsent, false, false, false, input, signature),
              0u);
    Pkey certificate = key(row.reference);
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(scframework::piv::testing::verifySignature(certificate.get(), hash, signature, row.padding));
  }
}

TEST_F(SmartcardKeyOpsTest, DecryptionPicksTheMechanismOfPaddingAndHash) {
  struct Row {
    const char* name;
    // 2 asks for PKCS #1 and 3 for OAEP; the raw case further down passes 0.
    DWORD padding;
    // Looked at with OAEP: 0 selects SHA-1, while 2, 3 and 4 select SHA-256, SHA-384 and SHA-512.
    DWORD oaepHashId;
    int opensslPadding;
    const EVP_MD* md;
  };
  const Row rows[] = {
      {"PKCS #1: mechanism 1", 2, 0, RSA_PKCS1_PADDING, nullptr},
      {"OAEP SHA-1: 8", 3, 0, RSA_PKCS1_OAEP_PADDING, EVP_sha1()},
      {"OAEP SHA-256: 9", 3, 2, RSA_PKCS1_OAEP_PADDING, EVP_sha256()},
      {"OAEP SHA-384: 10", 3, 3, RSA_PKCS1_OAEP_PADDING, EVP_sha384()},
      {"OAEP SHA-512: 11", 3, 4, RSA_PKCS1_OAEP_PADDING, EVP_sha512()},
  };
  auto card = build(keys());
  Pkey certificate = key(0x9C);
  ASSERT_TRUE(certificate);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 24 bytes fit every row: the tightest is OAEP with SHA-512, which leaves 256 - 2 * 64 - 2 =
    // 126 bytes of a 2048-bit block.
    const Bytes message = randomBytes(24);
    Bytes plain;
    ASSERT_EQ(card->decryptData({0x9C}, false,
                                scframework::piv::testing::encrypt(certificate.get(), message, row.opensslPadding, row.md),
                                plain, row.padding, row.oaepHashId),
              0u);
    EXPECT_EQ(plain, message);
  }
  // No padding: the card's whole block, also one that carries type-2 padding.
  Bytes typeTwo(256);
  // Fills the whole block: 00 02, then 229 nonzero random bytes, a 00 and the 24 data bytes. If
  // padding were stripped although none was asked for, 24 bytes would come back instead of 256.
  RSA_padding_add_PKCS1_type_2(typeTwo.data(), 256, randomBytes(24).data(), 24);
  Bytes block = randomBytes(256);
  // RSA without padding takes only numbers below the modulus. A 2048-bit modulus has its top bit
  // set, so a leading 00 keeps any random rest below it.
  block[0] = 0x00;
  // Type-2 padding needs 02 here, so this block is certain not to look like PKCS #1.
  block[1] = 0x55;
  for (const Bytes& raw : {typeTwo, block}) {
    Bytes plain;
    ASSERT_EQ(card->decryptData({0x9C}, false,
                                scframework::piv::testing::encrypt(certificate.get(), raw, RSA_NO_PADDING, nullptr),
                                plain, 0, 0),
              0u);
    EXPECT_EQ(plain, raw);
  }
  // The same block asked for as OAEP is no plaintext: a failure and the output untouched.
  Bytes kept = {0xEE};
  // The leading 00 is what OAEP expects too, so the mismatch shows only after unmasking, where
  // random bytes do not yield the SHA-256 hash of the label.
  EXPECT_EQ(card->decryptData({0x9C}, false,
                              scframework::piv::testing::encrypt(certificate.get(), block, RSA_NO_PADDING, nullptr),
                              kept, 3, 2),
            static_cast<DWORD>(SCARD_E_UNEXPECTED));
  EXPECT_EQ(kept, Bytes{0xEE});
  // OAEP under a hash no mechanism unpads with (MD5, id 9): refused before the card is asked,
  // whichever hash made the block.
  const std::size_t askedBefore = countSent(kGeneralAuthenticate);
  for (const EVP_MD* md : {EVP_md5(), EVP_sha256()}) {
    SCOPED_TRACE(EVP_MD_get0_name(md));
    EXPECT_EQ(card->decryptData({0x9C}, false,
                                scframework::piv::testing::encrypt(certificate.get(), randomBytes(24),
                                                                   RSA_PKCS1_OAEP_PADDING, md),
                                kept, 3, 9),
              static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_EQ(kept, Bytes{0xEE});
  }
  EXPECT_EQ(countSent(kGeneralAuthenticate), askedBefore);
}

TEST_F(SmartcardKeyOpsTest, KeyAgreementEqualsOpenSslDerive) {
  auto card = build(keys());
  const scframework::piv::testing::EcdhPeer peer = scframework::piv::testing::p256Peer();
  Bytes shared;
  ASSERT_EQ(card->agreeKey({0x9D}, false, peer.point, shared), 0u);
  // The two sides use opposite halves: the card its private 9D key with the peer's point, OpenSSL
  // the peer's private key with the public key from 9D's certificate.
  EXPECT_EQ(shared, scframework::piv::testing::deriveShared(peer.key.get(), key(0x9D).get()));
  // The x coordinate of a P-256 point, 256 / 8 = 32 bytes, with no key derivation applied. It also
  // rules out two empty results passing as equal.
  EXPECT_EQ(shared.size(), 32u);
}

TEST_F(SmartcardKeyOpsTest, NoPrivateKeyGivesNoKeyContainerWithoutACommand) {
  // The last field marks an entry without a private key. The loop adds 42, which the content does
  // not hold at all.
  auto card = build({{0x9C, 1, 2048, {}, true}, {0x9D, 2, 256, {}, true}});
  const Bytes hash(32, 0x11);
  for (const Bytes& id : {Bytes{0x9C}, Bytes{0x9D}, Bytes{0x42}}) {
    SCOPED_TRACE(static_cast<int>(id[0]));
    Bytes kept = {0xEE};
    // The same 32 bytes serve as hash, ciphertext and point. None of the three calls gets as far
    // as judging them, since the key lookup fails first.
    EXPECT_EQ(card->signData(id, 1, false, false, false, false, hash, kept), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    EXPECT_EQ(card->decryptData(id, false, hash, kept, 2, 0), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    EXPECT_EQ(card->agreeKey(id, false, hash, kept), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    EXPECT_EQ(kept, Bytes{0xEE});
  }
  // Covers all nine calls, three operations for each of three ids, since build() reset the
  // counter.
  EXPECT_EQ(m_card.apduCount(), 0u);
}

TEST_F(SmartcardKeyOpsTest, SelectionFollowsConsentAndStrictness) {
  struct Row {
    const char* name;
    std::vector<Bytes> adfList;
    bool userConsent;
    // Without consent a failing SELECT stops the operation even when this is false. With consent,
    // the strict rows select a single-level path and stop if that fails.
    bool strict;
    bool selectFails;
    DWORD expected;
    bool selects;
    bool signs;
  };
  // A second path level. With consent it brings back the SELECT that a single level skips, though
  // its failure is ignored when strict is off.
  const Bytes otherDf = {0x3F, 0x00};
  const Row rows[] = {
      {"plain: the path is selected", {kPivAid}, false, false, false, 0, true, true},
      {"user consent, single level: no SELECT", {kPivAid}, true, false, false, 0, false, true},
      {"user consent, strict: selected", {kPivAid}, true, true, false, 0, true, true},
      {"user consent, strict, selection fails: stops", {kPivAid}, true, true, true,
       static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), true, false},
      {"plain, selection fails: stops", {kPivAid}, false, false, true, static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND),
       true, false},
      {"user consent, two levels, failing selection not looked at", {kPivAid, otherDf}, true, false, true, 0, true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new card object for each row, because the path is part of the loaded content and the sent
    // commands must be counted from zero.
    auto card = build(keys(row.adfList));
    // Added only after build(), so the fault cannot disturb loading or PIN verification.
    if (row.selectFails) {
      vcard::FaultRule rule;
      rule.name = "select by AID fails";
      rule.pattern = {0x00, 0xA4, 0x04};
      rule.times = -1;
      // The ISO 7816 status for a file or application not found; the rows that stop report it as
      // SCARD_E_FILE_NOT_FOUND.
      rule.sw = 0x6A82;
      m_card.addFault(rule);
    }
    Bytes signature;
    EXPECT_EQ(card->signData({0x9E}, 36, row.userConsent, false, false, row.strict, sha256({7}), signature),
              row.expected);
    // Only whether a SELECT was sent is checked, not how many, while the signing command below
    // must appear exactly once or not at all.
    EXPECT_EQ(countSent(kSelectPivPrefix) != 0, row.selects);
    EXPECT_EQ(countSent(kGeneralAuthenticate), row.signs ? 1u : 0u);
    EXPECT_EQ(signature.empty(), !row.signs);
    // m_card outlives the row, so a remaining rule would also hit the next build().
    m_card.clearFaults();
  }
}

TEST_F(SmartcardKeyOpsTest, EcMechanism40OnlyOnThePlainPath) {
  auto card = build(keys());
  Bytes signature;
  EXPECT_EQ(card->signData({0x9E}, 40, false, false, false, false, sha256({1}), signature), 0u);
  EXPECT_FALSE(signature.empty());
  Bytes kept = {0xEE};
  // Key, mechanism and hash are as above and only the consent flag differs, so the refusal comes
  // from the consent path.
  EXPECT_EQ(card->signData({0x9E}, 40, true, false, false, false, sha256({1}), kept),
            static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(kept, Bytes{0xEE});
}

// On the contact interface the card object keeps secure messaging off; a container that asks for
// it gets it for its operation, after the selection, and the card object's choice holds again
// after it (a switch left on would be the choice undone for the rest of the session).
TEST_F(SmartcardKeyOpsTest, SecureMessagingIsResumedForTheOperationOnly) {
  auto card = build(keys());
  SwitchRecorder recorder;
  card->m_pRecorder = &recorder;
  Bytes out;
  EXPECT_EQ(card->signData({0x9E}, 36, false, false, false, false, sha256({2}), out), 0u);
  EXPECT_EQ(recorder.log, std::vector<std::string>{}) << "the flag clear: no switch";
  EXPECT_EQ(card->signData({0x9E}, 36, false, true, false, false, sha256({2}), out), 0u);
  // 65 bytes starting with 04 have the form of an uncompressed P-256 point, 1 + 32 + 32, but these
  // coordinates do not satisfy the curve equation. The operation therefore fails with the switch
  // on, and its "disable" must still follow.
  EXPECT_EQ(card->agreeKey({0x9D}, true, Bytes(65, 0x04), out), static_cast<DWORD>(SCARD_E_UNEXPECTED))
      << "a point not on the curve";
  EXPECT_EQ(card->decryptData({0x9C}, true, Bytes(256, 0x01), out, 2, 0), 0u);
  // One pair for each of the three flagged operations, the failed agreement included.
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"enable", "disable", "enable", "disable", "enable", "disable"}));
}

TEST_F(SmartcardKeyOpsTest, LogShowsNoPlaintextOrSharedSecret) {
  auto card = build(keys());
  Pkey certificate = key(0x9C);
  const Bytes message = randomBytes(24);
  Bytes plain;
  ASSERT_EQ(card->decryptData({0x9C}, false,
                              scframework::piv::testing::encrypt(certificate.get(), message, RSA_PKCS1_PADDING, nullptr),
                              plain, 2, 0),
            0u);
  const scframework::piv::testing::EcdhPeer peer = scframework::piv::testing::p256Peer();
  Bytes shared;
  ASSERT_EQ(card->agreeKey({0x9D}, false, peer.point, shared), 0u);

  const std::string log = logText();
  // Writes bytes as the log does, two lower-case digits and a space, so {0x0A, 0xFF} becomes "0a
  // ff ". In any other form the searches below could not find a leak.
  auto spaced = [](const Bytes& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
      static const char digits[] = "0123456789abcdef";
      text.push_back(digits[b >> 4]);
      text.push_back(digits[b & 15]);
      text.push_back(' ');
    }
    return text;
  };
  // Shows that the log did record answers; over an empty log the two checks below would pass
  // without proving anything.
  EXPECT_NE(log.find("- *SW=9000"), std::string::npos) << "hidden answers are marked";
  // The first 8 bytes are enough to recognise the secret and also catch a log that prints only
  // part of it.
  EXPECT_EQ(log.find(spaced(Bytes(message.begin(), message.begin() + 8))), std::string::npos);
  EXPECT_EQ(log.find(spaced(Bytes(shared.begin(), shared.begin() + 8))), std::string::npos);
}

// The card object with the PIV service's own card model: the keys as the card describes them.
using SmartcardKeyOpsModelTest = ModelCardFixture;

TEST_F(SmartcardKeyOpsModelTest, KeysOfTheLoadedModelSignDecryptAndAgree) {
  // Rebuilds g_settings, so it comes before the card object is created.
  useSettings({{u"DisableSM", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  // The certificates are read from this card object's own service, not from lastService(). The
  // cast to a reference throws if the object is not a Smartcard, which fails the test.
  scframework::piv::PivService* service = dynamic_cast<Smartcard&>(*card).getPivService();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(verifyUserPin(dynamic_cast<Smartcard&>(*card)), 0u);

  const Bytes hash = sha256(randomBytes(16));
  Bytes rsaSignature;
  ASSERT_EQ(card->signData({0x9C}, 1, false, false, false, false, scframework::piv::testing::digestInfoSha256(hash),
                           rsaSignature),
            0u);
  Pkey rsaKey = certificateKey(*service, 0x9C);
  ASSERT_TRUE(rsaKey);
  EXPECT_TRUE(scframework::piv::testing::verifySignature(rsaKey.get(), hash, rsaSignature, RSA_PKCS1_PADDING));

  Bytes ecSignature;
  ASSERT_EQ(card->signData({0x9A}, 33, false, false, false, false, hash, ecSignature), 0u);
  Pkey ecKey = certificateKey(*service, 0x9A);
  ASSERT_TRUE(ecKey);
  EXPECT_TRUE(scframework::piv::testing::verifySignature(ecKey.get(), hash, ecSignature, 0));

  const Bytes message = randomBytes(20);
  Bytes plain;
  // 3 and 2 ask for OAEP with SHA-256, matching the padding and digest used for encryption; 20
  // bytes are well under its limit of 256 - 2 * 32 - 2 = 190.
  ASSERT_EQ(card->decryptData({0x9C}, false,
                              scframework::piv::testing::encrypt(rsaKey.get(), message, RSA_PKCS1_OAEP_PADDING,
                                                                 EVP_sha256()),
                              plain, 3, 2),
            0u);
  EXPECT_EQ(plain, message);

  const scframework::piv::testing::EcdhPeer peer = scframework::piv::testing::p256Peer();
  Bytes shared;
  ASSERT_EQ(card->agreeKey({0x9D}, false, peer.point, shared), 0u);
  EXPECT_EQ(shared, scframework::piv::testing::deriveShared(peer.key.get(), certificateKey(*service, 0x9D).get()));

  // The CA certificate in 82's container has no key.
  Bytes kept = {0xEE};
  // The input is a bare hash, not a DigestInfo, which does not matter because no key is found to
  // sign with.
  EXPECT_EQ(card->signData({0x82}, 1, false, false, false, false, hash, kept), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

}  // namespace
}  // namespace kelvane::minidriver::testing
