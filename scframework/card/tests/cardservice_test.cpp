/*
 * Tests the parts of CardService that the key and PIN tests leave out: translation of card
 * results, settings, cache callbacks, reserved operations, public-key reads, ownership of the
 * command object and creation through a registered factory. TestService opens protected members,
 * and KeyCard stands in as a command object that records its calls and returns a chosen result.
 * Installing a KeyCard in a TestService lets a test follow one call from the service to the card
 * and back through checkCardResult. The last test covers the tables of card kinds and platforms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;
using scframework::iso7816::Aid;
using scframework::iso7816::testing::ScriptedApduStack;

// Upper case, because the tests compare it as text with the output of hexOf and with the cache
// prefix.
const char kPivAid[] = "A000000308000010000100";

// A service with the command-object seam opened for the tests.
class TestService : public CardService {
 public:
  explicit TestService(scframework::iso7816::ApduStack* connection, const Aid& aid = Aid(kPivAid),
                       const Aid& secondAid = Aid(), std::int32_t cardType = 0)
      : CardService(connection, aid, secondAid, cardType) {}
  using CardService::card;
  using CardService::installCard;
  // Returns a reference to the stored callbacks, so a test sees each later replacement.
  const DataCacheCallbacks& callbacks() const { return m_dataCacheCallbacks; }
};

// A card that answers the public-key reads the generic class does not offer, and tells when it
// is destroyed.
class KeyCard : public Iso7816Card {
 public:
  // The base class gets no connection. This works because the reads used in the tests are
  // overridden and send nothing.
  explicit KeyCard(bool* destroyed = nullptr) : Iso7816Card(nullptr), m_destroyed(destroyed) {}
  ~KeyCard() override {
    // The flag must outlive the card. The default nullptr is for tests that do not watch
    // destruction.
    if (m_destroyed) *m_destroyed = true;
  }
  CardResult readPublicKey(std::uint8_t keyReference, std::uint32_t keyType, ByteBuffer& output) override {
    calls.push_back("rsa " + std::to_string(keyReference) + " " + std::to_string(keyType));
    // Written whatever answer holds, so the output bytes alone do not show that a read succeeded.
    output = buffer("010001");
    return answer;
  }
  // Records "ec" where readPublicKey records "rsa", so a service method that called the wrong one
  // of the two would show up in calls.
  CardResult readPublicKeyData(std::uint8_t keyReference, std::uint32_t keyType, ByteBuffer& output) override {
    calls.push_back("ec " + std::to_string(keyReference) + " " + std::to_string(keyType));
    output = buffer("04AABB");
    return answer;
  }
  // Can be changed after installation to make later reads fail.
  CardResult answer = CardResult::Success;
  std::vector<std::string> calls;

 private:
  bool* m_destroyed;
};

// Card and service codes share a range but not their numbering. Card 0005 and 0006 become the
// general error, so 0007 to 0009 move down by two, for example 0008 to 0006. Card 000B and 000C
// both become 000A, 000D becomes 000B, and 000F to 0013 keep their numbers. Passing a card code on
// without translation would often name a different error.
TEST(CardService, CheckCardResultMapsEveryCardResult) {
  struct Row {
    const char* name;
    // Plain numbers instead of enumerators, so that values outside the enum, such as transport
    // errors and raw status words, can be tried as well. Those listed here end as 0xA0020000.
    std::uint32_t card;
    std::uint32_t service;
  };
  const Row rows[] = {
      {"success", 0x00000000, 0x00000000},
      {"general error", 0xA0020000, 0xA0020000},
      {"not found", 0xA0020001, 0xA0020001},
      {"already exists", 0xA0020002, 0xA0020002},
      {"conditions not satisfied", 0xA0020003, 0xA0020003},
      {"selection failed", 0xA0020004, 0xA0020004},
      {"file deactivated", 0xA0020005, 0xA0020000},
      {"no current file", 0xA0020006, 0xA0020000},
      {"card 0007", 0xA0020007, 0xA0020005},
      {"security issue", 0xA0020008, 0xA0020006},
      {"secure messaging error", 0xA0020009, 0xA0020007},
      {"access denied", 0xA002000A, 0xA0020009},
      {"invalid parameter", 0xA002000B, 0xA002000A},
      {"card 000C", 0xA002000C, 0xA002000A},
      {"verification failed is wrong PIN", 0xA002000D, 0xA002000B},
      {"wrong PIN length", 0xA002000E, 0xA002000C},
      {"blocked", 0xA002000F, 0xA002000F},
      {"no memory", 0xA0020010, 0xA0020010},
      {"not supported", 0xA0020011, 0xA0020011},
      {"not implemented", 0xA0020012, 0xA0020012},
      {"card 0013", 0xA0020013, 0xA0020013},
      {"wrong length", 0xA0020014, 0xA0020000},
      {"card 0015", 0xA0020015, 0xA0020000},
      {"card 0016", 0xA0020016, 0xA0020000},
      {"card reset", 0xA0020017, 0xA0020015},
      {"past the named codes", 0xA0020018, 0xA0020000},
      {"positive value", 0x00000001, 0xA0020000},
      {"transport: card reset", 0x80100068, 0xA0020000},
      {"transport: security violation", 0x8010006A, 0xA0020000},
      {"unmapped status word", 0xA0026F00, 0xA0020000},
      {"all ones", 0xFFFFFFFF, 0xA0020000},
  };
  // A connection is not needed, since the translation works on the value alone.
  CardService service(nullptr, Aid(kPivAid), Aid(), 0);
  for (const Row& row : rows) {
    EXPECT_EQ(toCode(service.checkCardResult(fromCode(row.card))), row.service) << row.name;
  }
}

TEST(CardService, CachePrefixIsTheApplicationAidInUpperCaseHex) {
  // The AID is given in lower case to show the conversion, and a second AID is present to show
  // that it does not enter the prefix.
  CardService piv(nullptr, Aid("a000000308000010000100"), Aid("A0000001510000"), 0);
  EXPECT_EQ(piv.getCachePrefix(), "A000000308000010000100");
  CardService none(nullptr, Aid(), Aid("A0000001510000"), 0);
  // An empty first AID gives an empty prefix; the second AID does not take its place.
  EXPECT_EQ(none.getCachePrefix(), "");
}

TEST(CardService, FreshServiceHoldsWhatItWasGiven) {
  ScriptedApduStack stack;
  TestService service(&stack, Aid(kPivAid), Aid("A0000001510000"), 7);

  const Settings settings = service.getSettings();
  // Collected in an array so that one loop can check them. A new flag in Settings is not covered
  // until it is added here.
  const bool flags[] = {settings.certificationMode,         settings.ignoreFullSignatureKey,
                        settings.ignoreCardAuthenticationKey, settings.ignoreKeySpareContainer,
                        settings.ignoreAttestationKey,      settings.disableOffCardCertificate,
                        settings.disableKeyHistoryCreation, settings.disableKeyHistoryUpdate,
                        settings.exposeDataObjects,         settings.loadOtherKeys,
                        settings.reservedFlag};
  // The message counts from 1, so "flag 1" is certificationMode.
  for (std::size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) EXPECT_FALSE(flags[i]) << "flag " << i + 1;
  EXPECT_EQ(settings.pinHistorySize, 3);

  EXPECT_EQ(service.getCardType(), 7);
  EXPECT_EQ(hexOf(service.getAid()), kPivAid);
  EXPECT_EQ(hexOf(service.getSecondAid()), "A0000001510000");
  EXPECT_EQ(service.getCardContent(), nullptr);
  EXPECT_TRUE(service.getCredentials().empty());
  EXPECT_TRUE(service.getCryptoMechanisms().empty());
  ASSERT_NE(service.card(), nullptr);
  // The constructor makes a command object on the given connection, so a service is usable without
  // installCard.
  EXPECT_EQ(service.card()->getConnection(), &stack);
  // Construction alone must not talk to the card.
  EXPECT_EQ(sentCount(stack), 0u);
}

TEST(CardService, SettingsAreStoredAsACopy) {
  CardService service(nullptr, Aid(kPivAid), Aid(), 0);
  Settings settings;
  settings.ignoreAttestationKey = true;
  settings.loadOtherKeys = true;
  settings.pinHistorySize = 5;
  service.setSettings(settings);
  // Changed after the hand-over. If the service kept a reference, certificationMode would be true
  // below.
  settings.certificationMode = true;

  const Settings stored = service.getSettings();
  EXPECT_TRUE(stored.ignoreAttestationKey);
  EXPECT_TRUE(stored.loadOtherKeys);
  EXPECT_FALSE(stored.certificationMode);
  EXPECT_EQ(stored.pinHistorySize, 5);
}

// setDataCacheCallbacks replaces the whole set and does not merge. A caller who wants to change
// one callback has to pass the others again, or they become empty.
TEST(CardService, CacheCallbacksAreReplacedAsAWholeEmptyOnesIncluded) {
  TestService service(nullptr);
  EXPECT_FALSE(service.callbacks().removeData || service.callbacks().updateData || service.callbacks().addData ||
               service.callbacks().getData);

  std::vector<std::string> removed;
  DataCacheCallbacks first;
  // Captures removed by reference, so a call through the service's copy is visible in this test.
  first.removeData = [&](const std::string& key) {
    removed.push_back(key);
    return true;
  };
  first.addData = [](const scframework::card::CacheAdmission&, const std::string&, const Bytes&) { return true; };
  service.setDataCacheCallbacks(first);
  // Clears only the caller's copy; the checks that follow show that the service kept its own.
  first.removeData = nullptr;
  ASSERT_TRUE(service.callbacks().removeData);
  EXPECT_TRUE(service.callbacks().removeData("!A0!DO!005FC102"));
  EXPECT_EQ(removed, std::vector<std::string>{"!A0!DO!005FC102"});
  EXPECT_TRUE(service.callbacks().addData);
  EXPECT_FALSE(service.callbacks().updateData);
  EXPECT_FALSE(service.callbacks().getData);

  DataCacheCallbacks second;
  second.getData = [](const std::string&, Bytes& data) {
    data = {1};
    return true;
  };
  service.setDataCacheCallbacks(second);
  // Set by the first group and absent from the second, so it must be gone.
  EXPECT_FALSE(service.callbacks().removeData);
  EXPECT_FALSE(service.callbacks().addData);
  EXPECT_TRUE(service.callbacks().getData);
}

TEST(CardService, ReservedOperationsAnswerNotImplementedAndSendNothing) {
  ScriptedApduStack stack;
  CardService service(&stack, Aid(kPivAid), Aid(), 0);
  // Passed to the reads and the write below. It must still hold 1 and 2 afterwards, which shows
  // that a reserved operation leaves its arguments alone.
  Bytes bytes = {1, 2};
  struct Row {
    const char* name;
    ServiceResult result;
  };
  // The operations run while this array is being filled; the loop below only looks at the stored
  // results. The null credentials and keys are accepted because the operations do nothing with
  // them.
  const Row rows[] = {
      {"writeStateRecord", service.writeStateRecord(bytes)},
      {"readStateRecord", service.readStateRecord(bytes, true)},
      {"readBiometricInfo", service.readBiometricInfo(bytes)},
      {"readPinHistory", service.readPinHistory(bytes)},
      {"resetChallengeResponseStatus", service.resetChallengeResponseStatus(nullptr)},
      {"reservedBiometricOperationA", service.reservedBiometricOperationA(nullptr, 1, secret("31323334"))},
      {"reservedBiometricOperationB", service.reservedBiometricOperationB(nullptr, 1)},
      {"changeChallengeResponseKey", service.changeChallengeResponseKey(nullptr, secret("0102"))},
      {"prepareRsaKeyImport", service.prepareRsaKeyImport(nullptr)},
      {"importRsaPrivateKey", service.importRsaPrivateKey(nullptr, 0, 0)},
      {"prepareEcKeyImport", service.prepareEcKeyImport(nullptr)},
      {"importEcPrivateKey", service.importEcPrivateKey(nullptr, 0, 0)},
      {"prepareRsaKeyGeneration", service.prepareRsaKeyGeneration(nullptr, nullptr)},
      {"prepareEcKeyGeneration", service.prepareEcKeyGeneration(nullptr, nullptr)},
      {"importSecretKey", service.importSecretKey(nullptr)},
      {"prepareKeyRegeneration", service.prepareKeyRegeneration(nullptr)},
  };
  for (const Row& row : rows) EXPECT_EQ(row.result, ServiceResult::NotImplemented) << row.name;
  EXPECT_EQ(bytes, (Bytes{1, 2}));

  // The queries answer with a bool, so false stands for "not implemented" and the output parameter
  // has to stay as it was.
  Bytes fcp;
  EXPECT_FALSE(service.reservedQueryA({}, {}, 100, fcp));
  EXPECT_FALSE(service.reservedQueryB({}, {}, fcp));
  EXPECT_TRUE(fcp.empty());
  // A value other than zero, so that a query that resets its output would be noticed.
  std::uint16_t id = 0x1234;
  EXPECT_FALSE(service.reservedQueryC(nullptr, id));
  EXPECT_EQ(id, 0x1234);
  service.reservedNotification(nullptr);
  EXPECT_EQ(service.reservedRangeA(), IdRange(1, 63));
  EXPECT_EQ(service.reservedRangeB(), IdRange(1, 63));

  // Unlike the operations above, getKeyPairMap reports success, and it leaves the entry it was
  // given in place.
  KeyPairMap keyPairs = {{Bytes{1}, Bytes{2}}};
  EXPECT_EQ(service.getKeyPairMap(keyPairs), ServiceResult::Success);
  EXPECT_EQ(keyPairs.size(), 1u);
  expectScriptFollowed(stack, "reserved");
  EXPECT_EQ(sentCount(stack), 0u);
}

TEST(CardService, PublicKeyReadsPassThroughToTheCommandObject) {
  ScriptedApduStack stack;
  TestService service(&stack);
  ByteBuffer output = buffer("FF");
  // The command object made by the constructor does not offer these reads. Its refusal reaches the
  // caller as NotImplemented, with nothing sent.
  EXPECT_EQ(service.readRsaPublicKey(0x9A, 1, output), ServiceResult::NotImplemented);
  EXPECT_EQ(service.readEcPublicKey(0x9C, 2, output), ServiceResult::NotImplemented);
  EXPECT_EQ(sentCount(stack), 0u);

  auto card = std::make_unique<KeyCard>();
  // The service takes ownership in the next line. This pointer stays valid only until another card
  // is installed, so it is not used after installCard(nullptr) below.
  KeyCard* keyCard = card.get();
  service.installCard(std::move(card));
  EXPECT_EQ(service.readRsaPublicKey(0x9A, 1, output), ServiceResult::Success);
  EXPECT_EQ(hexOf(output), "010001");
  EXPECT_EQ(service.readEcPublicKey(0x9C, 2, output), ServiceResult::Success);
  EXPECT_EQ(hexOf(output), "04AABB");
  // The card result is translated once: card InvalidParameter becomes service InvalidParameter.
  keyCard->answer = CardResult::InvalidParameter;
  // Card code 0xA002000B becomes service code 0xA002000A. Translating twice would read that as the
  // card's "access denied" and give 0xA0020009.
  EXPECT_EQ(service.readRsaPublicKey(0x9E, 7, output), ServiceResult::InvalidParameter);
  // KeyCard writes the key reference in decimal: 0x9A is 154, 0x9C is 156 and 0x9E is 158. The
  // second number is the key type, which must arrive unchanged.
  EXPECT_EQ(keyCard->calls, (std::vector<std::string>{"rsa 154 1", "ec 156 2", "rsa 158 7"}));

  service.installCard(nullptr);
  // Without a command object the service must answer by itself and not follow the null pointer.
  EXPECT_EQ(service.readRsaPublicKey(0x9A, 1, output), ServiceResult::GeneralError);
  EXPECT_EQ(service.readEcPublicKey(0x9A, 2, output), ServiceResult::GeneralError);
}

TEST(CardService, InstalledCardLivesExactlyAsLongAsTheService) {
  bool firstDestroyed = false;
  bool secondDestroyed = false;
  {
    TestService service(nullptr);
    service.installCard(std::make_unique<KeyCard>(&firstDestroyed));
    EXPECT_FALSE(firstDestroyed);
    service.installCard(std::make_unique<KeyCard>(&secondDestroyed));
    // The replaced card is destroyed during installCard, so pointers to it obtained earlier are
    // invalid from then on.
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
  }
  // The service has left its scope and taken its card with it.
  EXPECT_TRUE(secondDestroyed);
}

// An override of an operation that another operation calls takes effect there.
class RemappingService : public TestService {
 public:
  RemappingService() : TestService(nullptr) { installCard(std::make_unique<KeyCard>()); }
  ServiceResult checkCardResult(CardResult result) const override {
    // checkCardResult is const, so the counter has to be mutable.
    ++translations;
    // NoMemory is something the normal translation would not give for NotFound, which keeps its
    // meaning there. Seeing it proves that this override ran.
    return result == CardResult::Success ? ServiceResult::Success : ServiceResult::NoMemory;
  }
  mutable int translations = 0;
};

TEST(CardService, OperationsCallEachOtherThroughTheVirtualInterface) {
  RemappingService service;
  // card() returns the base type. The cast is valid because the constructor installed a KeyCard.
  static_cast<KeyCard*>(service.card())->answer = CardResult::NotFound;
  ByteBuffer output;
  // The calls go through the base type to methods that RemappingService does not override; only
  // the translation inside them is replaced.
  CardService& base = service;
  EXPECT_EQ(base.readRsaPublicKey(0x9A, 1, output), ServiceResult::NoMemory);
  EXPECT_EQ(base.readEcPublicKey(0x9A, 2, output), ServiceResult::NoMemory);
  // One translation for each read.
  EXPECT_EQ(service.translations, 2);
}

class FactoryTest : public ::testing::Test {
 protected:
  // The factory is shared by the whole program, so it is removed after each test. The one
  // registered below also holds references to local variables of its test and must not be called
  // once that test has ended.
  void TearDown() override { setPivServiceFactory(nullptr); }
};

class FactoryMadeService : public CardService {
 public:
  FactoryMadeService(scframework::iso7816::ApduStack* connection, const Aid& aid, const Aid& secondAid,
                     std::int32_t cardType, bool* destroyed)
      : CardService(connection, aid, secondAid, cardType), m_destroyed(destroyed) {}
  // Writes through the pointer without a check, so the flag must exist and outlive the service.
  ~FactoryMadeService() override { *m_destroyed = true; }

 private:
  bool* m_destroyed;
};

TEST_F(FactoryTest, WithoutAFactoryTheHolderStaysEmpty) {
  ScriptedApduStack stack;
  std::unique_ptr<CardService> holder;
  // With no factory registered the call neither throws nor makes a plain CardService; callers have
  // to check the holder.
  createCardService(holder, &stack, Aid(kPivAid), Aid(), 0);
  EXPECT_EQ(holder, nullptr);
}

TEST_F(FactoryTest, RegisteredFactoryFillsTheHolder) {
  ScriptedApduStack stack;
  // Declared before the holder, so it still exists if a failed ASSERT ends the test early and the
  // holder destroys the service.
  bool destroyed = false;
  int calls = 0;
  setPivServiceFactory([&](scframework::iso7816::ApduStack* connection, const Aid& aid, const Aid& secondAid,
                           std::int32_t cardType) -> std::unique_ptr<CardService> {
    ++calls;
    return std::make_unique<FactoryMadeService>(connection, aid, secondAid, cardType, &destroyed);
  });
  std::unique_ptr<CardService> holder;
  createCardService(holder, &stack, Aid(kPivAid), Aid("A0000001510000"), 7);
  // ASSERT, since the checks that follow dereference the holder.
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(calls, 1);
  // Shows that the holder has the factory's own type, not a plain CardService built with the same
  // arguments.
  EXPECT_NE(dynamic_cast<FactoryMadeService*>(holder.get()), nullptr);
  EXPECT_EQ(holder->getCardType(), 7);
  EXPECT_EQ(hexOf(holder->getAid()), kPivAid);
  EXPECT_EQ(hexOf(holder->getSecondAid()), "A0000001510000");

  // The card object deletes it through the interface.
  std::unique_ptr<CardServiceInterface> owner(holder.release());
  // Deletes a FactoryMadeService through a CardServiceInterface pointer. The derived destructor
  // runs, and sets the flag, because the interface has a virtual destructor.
  owner.reset();
  EXPECT_TRUE(destroyed);
}

TEST(CardService, KindAndPlatformTables) {
  EXPECT_STREQ(kCardKinds[0].name, "generic");
  EXPECT_STREQ(kCardKinds[11].name, "NPIVP");
  // A kind's value must equal its position, so an entry inserted in the middle of the table fails
  // here.
  for (std::size_t i = 0; i < kCardKinds.size(); ++i) EXPECT_EQ(kCardKinds[i].value, static_cast<std::int32_t>(i));

  struct Row {
    std::int32_t platform;
    const char* name;
  };
  // Covers both ends: 9 and -1 lie outside the known platforms and get the same name as platform
  // 0.
  const Row rows[] = {{0, "Unknown"}, {1, "Iso7816"}, {4, "PIV"}, {5, "IAS-LDS"}, {7, "ID-A"},
                      {8, "LDS"},     {9, "Unknown"}, {-1, "Unknown"}};
  for (const Row& row : rows) EXPECT_STREQ(platformDisplayName(row.platform), row.name) << row.platform;
  // Entry 0 has a name but no key, so code that compares keys has to allow for a null pointer.
  EXPECT_EQ(kCardPlatforms[0].key, nullptr);
  EXPECT_STREQ(kCardPlatforms[4].key, "piv");
}

}  // namespace
