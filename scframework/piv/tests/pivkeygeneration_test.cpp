// On-card key generation, deletion of certificate objects and keys, and the erase, on the
// virtual card: what reaches the card, what enters the model, and what a refusal leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/keychangecard.h"

namespace scframework::piv {
namespace {

using testing::KeyChangeCard;
using testing::SentCommand;

constexpr std::size_t kKeyReferences = 38;
// 65537, big-endian without a leading zero.
const Bytes kExponent = {0x01, 0x00, 0x01};

// Must match the text the service builds, with two uppercase hex digits: 9A gives !PUBLIC_KEY!9A.
std::string publicKeyCacheKey(std::uint8_t reference) {
  return core::formatString("!PUBLIC_KEY!%02X", reference);
}

// The GENERATE ASYMMETRIC KEY PAIR commands that made a key (P1 00): key reference, algorithm.
std::vector<std::pair<std::uint8_t, std::uint8_t>> generations(KeyChangeCard& piv) {
  // The data is AC 03 80 01 followed by the algorithm, hence five bytes with the algorithm at
  // index 4. Reading a public key back uses P1 81 and is not counted.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  for (const SentCommand& command : piv.sent())
    if (command.ins == 0x47 && command.p1 == 0x00 && command.data.size() == 5)
      out.emplace_back(command.p2, command.data[4]);
  return out;
}

// Key-deleting PUT DATA commands (5C 02 <reference> 02 53 00), by reference.
std::vector<std::uint8_t> keyDeletions(KeyChangeCard& piv) {
  // Works on what was sent, not on what the card accepted, so a refused deletion is listed as
  // well.
  std::vector<std::uint8_t> out;
  for (const testing::KeyPut& put : piv.keyPuts())
    if (put.algorithm == 0x02 && put.content.empty()) out.push_back(put.reference);
  return out;
}

// Templates for one generation. The tests pass raw pointers and inspect both objects afterwards,
// so the pair has to outlive the call. The size is set on the public key alone, and the private
// key gets it from the service. An empty id leaves the choice of the key reference to the service.
struct RsaPair {
  std::unique_ptr<datamodel::RsaPrivateKeyObject> privateKey = std::make_unique<datamodel::RsaPrivateKeyObject>("k");
  std::unique_ptr<datamodel::RsaPublicKeyObject> publicKey = std::make_unique<datamodel::RsaPublicKeyObject>("k");
  explicit RsaPair(const Bytes& id, std::uint32_t bits = 2048) {
    privateKey->setId(id);
    publicKey->setId(id);
    publicKey->setKeySize(bits);
  }
};

// Runs once with and once without the data cache, because the new public key is read back by a
// different route in each case while the resulting objects must be the same.
TEST(PivKeyGeneration, Rsa2048PairAt9AEntersTheModelWithTheCardsKey) {
  for (const bool withCache : {true, false}) {
    SCOPED_TRACE(withCache ? "with the data cache" : "without a data cache");
    KeyChangeCard piv("empty", withCache);
    piv.application().setAid(vcard::kPivAid);
    RsaPair pair({0x9A});
    ASSERT_EQ(piv.service().generateKeyPair(pair.privateKey.get(), pair.publicKey.get()), ServiceResult::Success);

    EXPECT_EQ(generations(piv), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x9A, 0x07}}));
    // 255 means that no algorithm is prepared. The service has to return to it after each
    // generation, or a later direct call could use a leftover algorithm.
    EXPECT_EQ(piv.service().getPendingAlgorithmId(), 255);
    const Bytes spki = testing::slotPublicKeyInfo(piv.slot(0x9A));
    ASSERT_FALSE(spki.empty());
    EXPECT_EQ(piv.slot(0x9A).origin, 0xF0);
    for (datamodel::KeyObject* key : {static_cast<datamodel::KeyObject*>(pair.privateKey.get()),
                                      static_cast<datamodel::KeyObject*>(pair.publicKey.get())}) {
      EXPECT_EQ(key->getId(), Bytes{0x9A});
      // The path id is the bare key reference, not the container id that certificates use.
      EXPECT_EQ(key->getPath().id, 0x9A);
      EXPECT_EQ(key->getPath().adfList, std::vector<Bytes>{vcard::kPivAid}) << "the default application appended";
      EXPECT_EQ(key->getKeySize(), 2048u);
      EXPECT_EQ(key->getKeyGen(), 1);
      EXPECT_EQ(key->getNative(), 0);
      EXPECT_TRUE(key->getKeyProperties().test(datamodel::kKeyPropertyLocal));
    }
    EXPECT_EQ(pair.privateKey->getPublicKeyInfo(), spki);
    EXPECT_EQ(pair.publicKey->getPublicKeyInfo(), spki);
    EXPECT_EQ(pair.privateKey->getPublicExponent(), kExponent);
    EXPECT_EQ(pair.publicKey->getPublicExponent(), kExponent);
    EXPECT_EQ(pair.publicKey->getPublicModulus(), pair.privateKey->getPublicModulus());

    // With a cache, the modulus is stored under the key reference and the read-back is served from
    // there, so no command with P1 81 is sent. The cached 3FF7 is dropped because it lists the
    // slots as they were before the generation.
    if (withCache) {
      EXPECT_EQ(piv.cache().entries.at(publicKeyCacheKey(0x9A)), pair.publicKey->getPublicModulus());
      EXPECT_TRUE(piv.cacheCalled("remove " + testing::doKey("00003FF7")));
      EXPECT_EQ(piv.count(0x47, 0x81), 0u) << "the public key read back from the cache";
    } else {
      EXPECT_EQ(piv.count(0x47, 0x81), 1u) << "the public key read back with P1 81";
    }
    EXPECT_NE(datamodel::findObjectById(piv.application().privateKeys(), Bytes{0x9A}), nullptr);
    EXPECT_NE(datamodel::findObjectById(piv.application().publicKeys(), Bytes{0x9A}), nullptr);
    piv.expectChangeSignalled(true);
  }
}

TEST(PivKeyGeneration, EcKeySizesComeFromTheCurve) {
  struct Row {
    const char* name;
    Bytes params;
    std::uint8_t algorithm;
    std::uint32_t bits;
  };
  const Row rows[] = {
      {"P-256", testing::kP256Params, 0x11, 256},
      {"P-384", testing::kP384Params, 0x14, 384},
      {"P-521", testing::kP521Params, 0x15, 521},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeyChangeCard piv("empty");
    datamodel::EcPrivateKeyObject privateKey("k");
    datamodel::EcPublicKeyObject publicKey("k");
    // Only the private key carries the reference, so 9D in the command below is taken from it.
    privateKey.setId({0x9D});
    publicKey.setEcParams(row.params);
    publicKey.setKeySize(32);  // a size in bytes is not taken
    ASSERT_EQ(piv.service().generateKeyPair(&privateKey, &publicKey), ServiceResult::Success);
    EXPECT_EQ(generations(piv), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x9D, row.algorithm}}));
    EXPECT_EQ(privateKey.getKeySize(), row.bits);
    EXPECT_EQ(publicKey.getKeySize(), row.bits);
    // The private key had no parameters before the call; the service copies them from the public
    // key.
    EXPECT_EQ(privateKey.getEcParams(), row.params);
    const Bytes spki = testing::slotPublicKeyInfo(piv.slot(0x9D));
    EXPECT_EQ(publicKey.getPublicKeyInfo(), spki);
    EXPECT_EQ(privateKey.getPublicKeyInfo(), spki);
    // For an EC key the cache holds the point, where an RSA key has its modulus.
    EXPECT_EQ(piv.cache().entries.at(publicKeyCacheKey(0x9D)), publicKey.getEcPoint());
    EXPECT_EQ(privateKey.getKeyGen(), 2);
  }
}

// A generation that does not end with a key the card can show leaves the slot emptied and the
// model as it was.
TEST(PivKeyGeneration, FailedGenerationEmptiesTheSlotTwiceAndAddsNothing) {
  struct Row {
    const char* name;
    bool refuse;         // the card refuses GENERATE
    bool failReadBack;   // the read of the new public key fails
  };
  const Row rows[] = {
      {"refused generation", true, false},
      {"public key not read back", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No cache, so that the read of the new public key goes to the card and can meet the rule
    // added below.
    KeyChangeCard piv("empty", false);
    vcard::CardState state = piv.card().state();
    state.knobs.refuseGeneration = row.refuse;
    piv.card().setState(state);
    // The header names P1 81, so GENERATE itself (P1 00) passes and the card does make a key
    // before the read fails.
    if (row.failReadBack) piv.card().addFault({"read-back", {0x00, 0x47, 0x81, 0x9A}, {}, 0, -1});
    ASSERT_EQ(piv.service().selectApplication(true), ServiceResult::Success);
    ASSERT_EQ(piv.authenticateAdministrator(), ServiceResult::Success);
    // Selection and authentication have sent commands of their own; forgetting them leaves just
    // those of the generation to count.
    piv.forget();
    const std::size_t keys = piv.application().privateKeys().size();

    RsaPair pair({0x9A});
    EXPECT_NE(piv.service().generateKeyPair(pair.privateKey.get(), pair.publicKey.get()), ServiceResult::Success);
    EXPECT_EQ(generations(piv).size(), 1u);
    // Two deletions are expected even after a refusal, because the slot was empty to begin with.
    // Over an existing key a refusal must delete nothing, as the next test shows.
    EXPECT_EQ(keyDeletions(piv), (std::vector<std::uint8_t>{0x9A, 0x9A}));
    EXPECT_FALSE(piv.slot(0x9A).present());
    EXPECT_EQ(piv.application().privateKeys().size(), keys);
    EXPECT_TRUE(piv.application().publicKeys().empty());
    EXPECT_EQ(piv.service().getPendingAlgorithmId(), 255);
    EXPECT_EQ(piv.count(0xD6), 0u) << "no state record write";
  }
}

// GENERATE over a key in the slot replaces it in full (SP 800-73-4): once the card took it, the old
// key's objects and the certificate that names it go (card and model); a refusal leaves the key,
// its objects and its certificate, and deletes nothing.
TEST(PivKeyGeneration, GenerationOverTheKeyInTheSlot) {
  struct Row {
    const char* name;
    bool refuse;
    bool failReadBack;
    bool generated;
  };
  const Row rows[] = {
      {"taken", false, false, true},
      {"refused", true, false, false},
      {"taken, public key not read back", false, true, false},
  };
  // The data object that holds the certificate of 9A.
  const Bytes certificateTag = {0x5F, 0xC1, 0x05};
  const std::uint16_t container = PivService::keyReferenceToContainerId(0x9A);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a cache, for the read-back to go to the card.
    KeyChangeCard piv("tavrin-0242", !row.failReadBack);
    vcard::CardState state = piv.card().state();
    state.knobs.refuseGeneration = row.refuse;
    piv.card().setState(state);
    ASSERT_EQ(piv.service().selectApplication(true), ServiceResult::Success);
    ASSERT_EQ(piv.authenticateAdministrator(), ServiceResult::Success);
    if (row.failReadBack) piv.card().addFault({"read-back", {0x00, 0x47, 0x81, 0x9A}, {}, 0, -1});
    // A planted stale entry. If it survived the generation, the read-back would take the old value
    // for the new key; the last check of this test expects the new point instead. The row with the
    // failing read has no cache to plant it in.
    if (!row.failReadBack) piv.cache().entries[publicKeyCacheKey(0x9A)] = {0x04};
    const Bytes oldKey = piv.slot(0x9A).key;
    const std::optional<Bytes> oldCertificate = piv.object(certificateTag);
    ASSERT_TRUE(oldCertificate);
    auto& application = piv.application();
    // Counts afresh at each call, so the same lambda serves before and after the generation. Null
    // entries in the list are skipped.
    const auto certificates = [&] {
      return std::count_if(application.certificates().begin(), application.certificates().end(),
                           [&](const auto& c) { return c && c->getPath().id == container; });
    };
    ASSERT_EQ(certificates(), 1);
    // Remembered rather than assumed, since a refusal has to leave the model as the load made it,
    // with or without this public key.
    const bool publicKeyHeld = datamodel::findObjectById(application.publicKeys(), Bytes{0x9A}) != nullptr;
    piv.forget();

    datamodel::EcPrivateKeyObject privateKey("k");
    datamodel::EcPublicKeyObject publicKey("k");
    privateKey.setId({0x9A});
    publicKey.setId({0x9A});
    publicKey.setEcParams(testing::kP256Params);
    const ServiceResult result = piv.service().generateKeyPair(&privateKey, &publicKey);
    EXPECT_EQ(result == ServiceResult::Success, row.generated);
    EXPECT_EQ(generations(piv).size(), 1u);
    // Looked up after the call, because a pointer taken earlier would dangle once the old key
    // object has left the model.
    const auto* inModel = datamodel::findObjectById(application.privateKeys(), Bytes{0x9A});
    if (row.refuse) {
      EXPECT_TRUE(keyDeletions(piv).empty());
      EXPECT_EQ(piv.slot(0x9A).key, oldKey);
      EXPECT_NE(inModel, nullptr);
      EXPECT_EQ(datamodel::findObjectById(application.publicKeys(), Bytes{0x9A}) != nullptr, publicKeyHeld);
      EXPECT_EQ(piv.object(certificateTag), oldCertificate);
      EXPECT_EQ(certificates(), 1);
      piv.expectChangeSignalled(false);
      continue;
    }
    // From here on the card took the command, so the old key and its certificate are gone whether
    // or not the public key could be read.
    EXPECT_NE(piv.slot(0x9A).key, oldKey);
    EXPECT_FALSE(piv.object(certificateTag).has_value()) << "the old key's certificate";
    EXPECT_EQ(certificates(), 0);
    const std::size_t keysOf9A = static_cast<std::size_t>(
        std::count_if(application.privateKeys().begin(), application.privateKeys().end(),
                      [](const auto& k) { return k && k->getId() == Bytes{0x9A}; }));
    // Signalled even when the call as a whole fails, as the content of the card has changed.
    piv.expectChangeSignalled(true);
    if (row.failReadBack) {
      EXPECT_EQ(keyDeletions(piv), (std::vector<std::uint8_t>{0x9A, 0x9A}));
      EXPECT_FALSE(piv.slot(0x9A).present());
      EXPECT_EQ(keysOf9A, 0u);
      continue;
    }
    // GENERATE overwrites the slot, so no separate deletion is sent when it succeeds.
    EXPECT_TRUE(keyDeletions(piv).empty());
    // Exactly one: the new object takes the place of the old one and does not stand beside it.
    ASSERT_EQ(keysOf9A, 1u);
    ASSERT_NE(inModel, nullptr);
    EXPECT_EQ(inModel->getPublicKeyInfo(), testing::slotPublicKeyInfo(piv.slot(0x9A)));
    EXPECT_EQ(piv.cache().entries.at(publicKeyCacheKey(0x9A)), publicKey.getEcPoint()) << "the new key's point";
  }
}

// The card's refusal of a key change, GENERATE or the first key component, gives its reason where
// its status tells one (SP 800-73-4: 6982 security status not satisfied; 6A80 an unknown
// mechanism or wrong data, 6A81 not supported, 6A86 a slot of another mechanism); any other
// status stays a general failure (before: every refusal was one).
TEST(PivKeyChanges, TheCardsRefusalTellsWhy) {
  // Each status is tried on both commands that can start a key change, and must map to the same
  // result for both. 6283 is a warning in ISO 7816-4, yet it counts as a failure here.
  constexpr auto kStatus = vcard::FaultRule::Action::Status;
  struct Row {
    std::uint16_t sw;
    ServiceResult expected;
  };
  const Row rows[] = {
      {0x6982, ServiceResult::AccessDenied},  {0x6985, ServiceResult::AccessDenied},
      {0x6A80, ServiceResult::NotSupported},  {0x6A81, ServiceResult::NotSupported},
      {0x6A86, ServiceResult::NotSupported},  {0x6A84, ServiceResult::GeneralError},
      {0x6A88, ServiceResult::GeneralError},  {0x6F00, ServiceResult::GeneralError},
      {0x6283, ServiceResult::GeneralError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(core::formatString("%04X", row.sw));
    {
      SCOPED_TRACE("GENERATE");
      KeyChangeCard piv("empty");
      piv.card().addFault({"refusal", {0x00, 0x47, 0x00, 0x9A}, {}, 0, 1, kStatus, row.sw, {}});
      RsaPair pair({0x9A});
      EXPECT_EQ(piv.service().generateKeyPair(pair.privateKey.get(), pair.publicKey.get()), row.expected);
      // One command means that a refused generation is not tried again.
      EXPECT_EQ(generations(piv).size(), 1u);
    }
    {
      SCOPED_TRACE("key component");
      KeyChangeCard piv("empty");
      piv.card().addFault({"refusal", {0x00, 0xDB, 0x3F, 0xFF}, {}, 0, 1, kStatus, row.sw, {}});
      auto key = testing::ecPrivateKey("p256-b", {0x9D}, testing::kP256Params, 256);
      EXPECT_EQ(piv.service().importKey(key.get(), 0, 0), row.expected);
      // Guards front() below. Just the first command is compared, so whatever the service sends
      // after the refusal does not matter here.
      ASSERT_FALSE(piv.keyPuts().empty());
      EXPECT_EQ(piv.keyPuts().front().content, (Bytes{0x50, 0x00})) << "refused at the start marker";
    }
  }
}

TEST(PivKeyGeneration, RefusalsBeforeTheCard) {
  SCOPED_TRACE("a second generation without a prepared algorithm");
  {
    KeyChangeCard piv("empty");
    RsaPair pair({0x9A});
    ASSERT_EQ(piv.service().generateKeyPair(pair.privateKey.get(), pair.publicKey.get()), ServiceResult::Success);
    piv.forget();
    // The successful generation above used up its prepared algorithm, so these direct calls have
    // none and must fail before sending anything.
    EXPECT_EQ(piv.service().generateRsaKeyPairOnCard(0x9C), ServiceResult::InvalidParameter);
    EXPECT_EQ(piv.service().generateEcKeyPairOnCard(0x9C), ServiceResult::InvalidParameter);
    EXPECT_EQ(piv.commands(), 0u);
  }
  SCOPED_TRACE("no free key reference: 9A occupied, 1A excluded, the others of other roles");
  {
    card::Settings settings;
    // Takes 1A out of the search. With the default settings the same card yields 1A, as the next
    // block shows.
    settings.ignoreKeySpareContainer = true;
    KeyChangeCard piv("tavrin-0242", true, settings);
    RsaPair pair({});
    EXPECT_EQ(piv.service().generateKeyPair(pair.privateKey.get(), pair.publicKey.get()),
              ServiceResult::NotSupported);
    // Counts GENERATE alone, so the search for a free reference may send other commands.
    EXPECT_EQ(piv.count(0x47), 0u);
  }
  SCOPED_TRACE("the free reference is the search's");
  {
    KeyChangeCard piv("tavrin-0242");
    RsaPair pair({});
    ASSERT_EQ(piv.service().generateKeyPair(pair.privateKey.get(), pair.publicKey.get()), ServiceResult::Success);
    // 9A holds a key, so the search moves on to 1A; 07 is the algorithm for the 2048 bits of the
    // pair.
    EXPECT_EQ(generations(piv), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x1A, 0x07}}));
  }
  SCOPED_TRACE("objects that do not go together");
  {
    KeyChangeCard piv("empty");
    RsaPair rsa({0x9A});
    datamodel::EcPublicKeyObject ecPublic("k");
    datamodel::EcPrivateKeyObject ecPrivate("k");
    ecPrivate.setId({0x9A});
    ecPublic.setEcParams({0x06, 0x03, 0x2A, 0x03, 0x04});
    EXPECT_EQ(piv.service().generateKeyPair(rsa.privateKey.get(), &ecPublic), ServiceResult::GeneralError);
    EXPECT_EQ(piv.service().generateKeyPair(nullptr, rsa.publicKey.get()), ServiceResult::GeneralError);
    EXPECT_EQ(piv.service().generateKeyPair(&ecPrivate, &ecPublic), ServiceResult::InvalidParameter)
        << "unknown curve";
    EXPECT_EQ(piv.commands(), 0u);
  }
}

TEST(PivKeyDeletion, CertificateObjectIsEmptiedAndLeavesTheModel) {
  KeyChangeCard piv("tavrin-0242");
  datamodel::ObjectPath path;
  path.id = PivService::keyReferenceToContainerId(0x9A);
  // A reference to the live list, so held() sees the removal.
  auto& certificates = piv.application().certificates();
  const auto held = [&] {
    return std::count_if(certificates.begin(), certificates.end(),
                         [&](const auto& c) { return c && c->getPath().id == path.id; });
  };
  ASSERT_EQ(held(), 1);
  // Of the kinds tried here, 1 alone is carried out. The others are refused without a command,
  // which the zero count below confirms.
  for (const std::int32_t kind : {0, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(piv.service().deleteObject(kind, path), ServiceResult::NotSupported);
  }
  EXPECT_EQ(piv.commands(), 0u);

  ASSERT_EQ(piv.service().deleteObject(1, path), ServiceResult::Success);
  const auto puts = piv.objectPuts();
  // Guards front(). The emptied certificate has to be the first object written; later writes are
  // allowed.
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.front().first, (Bytes{0x5F, 0xC1, 0x05}));
  // PIV has no delete command for data objects; writing an empty 53 is what removes the content.
  EXPECT_EQ(puts.front().second, (Bytes{0x53, 0x00}));
  EXPECT_FALSE(piv.object({0x5F, 0xC1, 0x05}).has_value());
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(piv.cacheCalled("remove " + testing::doKey("005FC105")));
  piv.expectChangeSignalled(true);
}

TEST(PivKeyDeletion, KeysByKind) {
  datamodel::ObjectPath path;
  // Key deletion takes the key reference itself as the path id, unlike the certificate deletion
  // above, which takes a container id.
  path.id = 0x9A;
  {
    SCOPED_TRACE("private key");
    KeyChangeCard piv("tavrin-0242");
    // Planted so that its removal can be seen.
    piv.cache().entries[publicKeyCacheKey(0x9A)] = {0x04};
    ASSERT_EQ(piv.service().deleteKeyObject(6, 2, path), ServiceResult::Success);
    EXPECT_EQ(keyDeletions(piv), std::vector<std::uint8_t>{0x9A});
    EXPECT_FALSE(piv.slot(0x9A).present());
    EXPECT_EQ(piv.cache().entries.count(publicKeyCacheKey(0x9A)), 0u);
    piv.expectChangeSignalled(true);
  }
  {
    SCOPED_TRACE("public key, other kinds, a wider identifier");
    KeyChangeCard piv("tavrin-0242");
    // Kind 5, the public key, succeeds without a command: the slot and its private key stay as
    // they are.
    EXPECT_EQ(piv.service().removeKey(5, 2, path), ServiceResult::Success);
    EXPECT_EQ(piv.service().removeKey(1, 2, path), ServiceResult::NotSupported);
    datamodel::ObjectPath wide;
    // The low byte is 9A. Cutting the id down to one byte would delete the key in 9A, so the wide
    // id has to be rejected.
    wide.id = 0x019A;
    EXPECT_EQ(piv.service().removeKey(6, 2, wide), ServiceResult::InvalidParameter);
    EXPECT_EQ(piv.commands(), 0u);
    EXPECT_TRUE(piv.slot(0x9A).present());
  }
  {
    SCOPED_TRACE("refused by the card: nothing signalled");
    KeyChangeCard piv("tavrin-0242");
    // The rule reaches into the data, 06 5C 02 9A, and so matches the key deletion of this one
    // slot.
    piv.card().addFault({"refuse", {0x00, 0xDB, 0x3F, 0xFF, 0x06, 0x5C, 0x02, 0x9A}, {}, 0, -1,
                         vcard::FaultRule::Action::Status, 0x6982});
    EXPECT_NE(piv.service().deleteKeyObject(6, 2, path), ServiceResult::Success);
    EXPECT_EQ(keyDeletions(piv), std::vector<std::uint8_t>{0x9A});
    EXPECT_TRUE(piv.slot(0x9A).present());
    piv.expectChangeSignalled(false);
  }
}

TEST(PivKeyDeletion, EraseWalksEverySlotAndReportsTheFirstRefusal) {
  {
    KeyChangeCard piv("tavrin-0242");
    ASSERT_EQ(piv.service().eraseCardContent(0, 0, 0), ServiceResult::Success);
    // Two writes for each reference, 2 * 38 = 76, and two commands for the record, 78 in total.
    EXPECT_EQ(piv.commands(), 2 * kKeyReferences + 2) << "and record 2 read and stamped";
    EXPECT_EQ(piv.count(0xD6), 1u);
    EXPECT_EQ(keyDeletions(piv).size(), kKeyReferences);
    EXPECT_EQ(piv.count(0xDB), 2 * kKeyReferences) << "a key deletion and a certificate object each";
    // The slots that held keys on this card. The model is checked below as well, since it has to
    // be emptied along with the card.
    for (std::uint8_t reference : {0x9A, 0x9C, 0x9D, 0x9E}) EXPECT_FALSE(piv.slot(reference).present());
    EXPECT_FALSE(piv.object({0x5F, 0xC1, 0x05}).has_value());
    EXPECT_TRUE(piv.application().privateKeys().empty());
    EXPECT_TRUE(piv.application().certificates().empty());
  }
  {
    SCOPED_TRACE("the card refuses one certificate object");
    KeyChangeCard piv("tavrin-0242");
    // 5F C1 0A is the certificate object of 9C, so the key deletions and the other certificate
    // objects are still accepted.
    piv.card().addFault({"refuse", {0x00, 0xDB, 0x3F, 0xFF, 0x07, 0x5C, 0x03, 0x5F, 0xC1, 0x0A}, {}, 0, -1,
                         vcard::FaultRule::Action::Status, 0x6982});
    EXPECT_NE(piv.service().eraseContent(), ServiceResult::Success);
    // The same 78 commands as without a refusal: the error is kept and returned at the end instead
    // of stopping the walk.
    EXPECT_EQ(piv.commands(), 2 * kKeyReferences + 2) << "the walk goes on";
    EXPECT_FALSE(piv.slot(0x9A).present());
  }
}

}  // namespace
}  // namespace scframework::piv
