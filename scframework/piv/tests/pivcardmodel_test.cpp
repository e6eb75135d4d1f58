// The card model of the virtual cards through the PIV service: the maker's card, the legacy
// card, the reads of a load and the off-card certificates from the local server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/profiletest.h"
#include "scframework/piv/tests/virtualpivcard.h"
#include "tests/card/offcardserver.h"
#include "tests/card/presets.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using card::testing::hexOf;
using datamodel::AccessCondition;

// The maker's card as the card object sets it up: secret keys in the model.
class ModelCard : public testing::VirtualPivCard {
 public:
  // Other keys are switched on before any load, as the 9B secret key checked below is expected in
  // the model. Clearing the trace comes last, so that dataObjectReads() reports only what is sent
  // after construction.
  explicit ModelCard(const std::string& preset) : VirtualPivCard(preset) {
    card::Settings settings;
    settings.loadOtherKeys = true;
    service().setSettings(settings);
    card().clearTrace();
  }
  // Valid only after a successful load: getCardContent() returns null once a load has failed, and
  // the pointer is dereferenced here unchecked.
  datamodel::Application& application() { return testing::firstApplication(*service().getCardContent()); }

  // The tags of the GET DATA commands the card was sent, in order.
  std::vector<std::string> dataObjectReads() {
    // Works from the card's trace, which stays as it is, so a second call returns the earlier
    // reads again. Repeated reads are kept as repeated tags, which lets a test count them.
    std::vector<std::string> tags;
    for (const std::string& line : card().trace()) {
      if (line.rfind("-> ", 0) != 0) continue;
      const Bytes command = bytes(line.substr(3));
      // Seven bytes are enough for the look at byte 4 that tells the two Lc forms apart.
      // Instruction CB is GET DATA; other commands are skipped.
      if (command.size() < 7 || command[1] != 0xCB) continue;
      // The data field after a short or an extended Lc: 5C, length, tag.
      const std::size_t data = command[4] == 0x00 ? 7 : 5;
      // The order of the tests keeps each index in range: the size is checked before the 5C and
      // the length byte are read, then again with that length. For 00CB3FFF0000035C017E byte 4 is
      // 00, so data is 7, the length at index 8 is 1, and the 10 bytes just hold the tag 7E.
      if (command.size() < data + 2 || command[data] != 0x5C || command.size() < data + 2 + command[data + 1]) continue;
      tags.push_back(hexOf(Bytes(command.begin() + data + 2, command.begin() + data + 2 + command[data + 1])));
    }
    return tags;
  }
};

TEST(PivCardModel, TheMakersCard) {
  ModelCard card("tavrin-0242");
  ASSERT_EQ(card.service().loadCardContent(), ServiceResult::Success);
  datamodel::CardContent* content = card.service().getCardContent();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->getLabel(), "Tavrin SmartCard");
  EXPECT_EQ(content->applications().front()->getName(), "Tavrin SmartCard");

  // The load's own reads, then 3FF3 and the certificates in 3FF6 order; no 7F61.
  EXPECT_EQ(card.dataObjectReads(),
            std::vector<std::string>({"7E", "5FC10C", "3FF0", "3FF7", "3FF6", "3FF3", "5FC105", "5FC10A", "5FC10B",
                                      "5FC101", "5FC10D"}));

  datamodel::Application& a = card.application();
  EXPECT_EQ(testing::credentialLabels(a),
            std::vector<std::string>({"PIN", "Signature PIN", "Admin SOKEY", "SO PIN", "PUK"}));
  // The containers come in the order of the certificate reads above: 5FC105 gives 0x0101, 5FC10A
  // gives 0x0100, and so on to 5FC10D with 0x1001. A change in read order therefore shows in both
  // lists.
  EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500, 0x1001}));
  EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D, 0x9E}));
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(a.secretKeys().size(), 1u);
  EXPECT_EQ(a.secretKeys()[0]->getId(), Bytes{0x9B});
  // at() throws when the operation has no entry, so a missing access rule fails the test and can't
  // pass as a default value.
  EXPECT_EQ(testing::privateKey(a, 0x9C)->getKeyOperationAccess().at(9), (AccessCondition{1, 6, 0}));
  EXPECT_EQ(testing::privateKey(a, 0x9A)->getKeyGen(), 2) << "generated on the card";

  std::string dump;
  card.service().exportJson(1, dump);
  for (const char* label : {"Signature PIN", "SO PIN", "X.509 Certificate for PIV Authentication",
                            "Retired X.509 Certificate for Key Management 1", "Digital Signature Key",
                            "Card Authentication Key"})
    EXPECT_NE(dump.find(label), std::string::npos) << label;

  card::KeyPairMap pairs;
  EXPECT_EQ(card.service().getKeyPairMap(pairs), ServiceResult::Success);
  // One pair, with 9A as the map's key and 9D as its value. The tavrin-0242-rsa9a row below shows
  // the other outcome: an RSA key in 9A leaves the map empty, yet the call still succeeds.
  EXPECT_EQ(pairs, (card::KeyPairMap{{Bytes{0x9A}, Bytes{0x9D}}}));
  std::uint16_t free = 0;
  EXPECT_TRUE(card.service().findFreeKeyContainer(free));
  // Container 0x1001 belongs to key 82 and is in the certificate list above, so the search moves
  // on to the next one, 0x1002, which belongs to key 83.
  EXPECT_EQ(free, 0x1002) << "82 holds the CA certificate";
}

// Each row checks just the points where its preset matters; the full model is covered by the
// tavrin-0242 test.
TEST(PivCardModel, PresetVariants) {
  struct Row {
    const char* preset;
    std::function<void(ModelCard&)> check;
  };
  const Row rows[] = {
      {"tavrin-0242-rsa9a",
       [](ModelCard& card) {
         card::KeyPairMap pairs;
         EXPECT_EQ(card.service().getKeyPairMap(pairs), ServiceResult::Success);
         EXPECT_TRUE(pairs.empty());
         EXPECT_EQ(testing::privateKey(card.application(), 0x9A)->getKeyType(), datamodel::kKeyTypeRsa);
       }},
      {"bio-local",
       [](ModelCard& card) {
         const auto reads = card.dataObjectReads();
         // Exactly one read, where the tavrin-0242 card gets none: the object is fetched for this
         // preset and not fetched twice.
         EXPECT_EQ(std::count(reads.begin(), reads.end(), "7F61"), 1);
         EXPECT_NE(testing::credentialByLabel(card.application(), "Biometric"), nullptr);
       }},
      {"global-primary",
       [](ModelCard& card) {
         // The same list as for tavrin-0242 but without "SO PIN".
         EXPECT_EQ(testing::credentialLabels(card.application()),
                   std::vector<std::string>({"PIN", "Signature PIN", "Admin SOKEY", "PUK"}));
         EXPECT_EQ(testing::credentialByLabel(card.application(), "PUK")->getCardCredentialId(), 0x01);
       }},
      {"npivp-kind2",
       [](ModelCard& card) {
         EXPECT_EQ(card.service().getCardContent()->getLabel(), "NPIVP SmartCard");
         EXPECT_EQ(testing::credentialByLabel(card.application(), "PUK")->getCredentialId(), 4);
       }},
      {"tavrin-0241",
       [](ModelCard& card) {
         EXPECT_EQ(card.application().cryptoMechanisms().at(1).maxKeySize, 2048u);
         // count() is used for the absent mechanism, since at() would throw.
         EXPECT_EQ(card.application().cryptoMechanisms().count(38), 0u);
       }},
      {"nist-legacy",
       [](ModelCard& card) {
         const auto reads = card.dataObjectReads();
         // None of the three objects is even asked for, yet the same four private keys as on the
         // maker's card must appear in the model.
         EXPECT_EQ(std::count(reads.begin(), reads.end(), "3FF7"), 0);
         EXPECT_EQ(std::count(reads.begin(), reads.end(), "3FF6"), 0);
         EXPECT_EQ(std::count(reads.begin(), reads.end(), "3FF3"), 0);
         datamodel::Application& a = card.application();
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D, 0x9E}));
         const auto* authentication = testing::privateKey(a, 0x9A);
         EXPECT_TRUE(authentication->isPrivate());
         EXPECT_EQ(authentication->getDefaultCredentialId(), 1);
         const auto* cardAuthentication = testing::privateKey(a, 0x9E);
         // 9E is the key usable without a credential: not private, default credential 0 and an
         // all-zero access condition. 9A above is its opposite, private with credential 1.
         EXPECT_FALSE(cardAuthentication->isPrivate());
         EXPECT_EQ(cardAuthentication->getDefaultCredentialId(), 0);
         EXPECT_EQ(cardAuthentication->getKeyOperationAccess().at(2), (AccessCondition{0, 0, 0}));
         const auto* signature = testing::privateKey(a, 0x9C);
         EXPECT_EQ(signature->getUserConsent(), 1);
         // The default credential and the middle value of the access condition on the next line
         // are both 6, so the two must change together.
         EXPECT_EQ(signature->getDefaultCredentialId(), 6);
         EXPECT_EQ(signature->getKeyOperationAccess().at(2), (AccessCondition{1, 6, 0}));
         // 0x026 is 2 + 4 + 32, so bits 1, 2 and 5 are set and no others.
         EXPECT_EQ(testing::privateKey(a, 0x9D)->getKeyOperations().to_ulong(), 0x026u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preset);
    // A new card per row keeps the trace and model of one preset out of the next. A failed load
    // assertion ends the whole test, so later rows are then not run.
    ModelCard card(row.preset);
    ASSERT_EQ(card.service().loadCardContent(), ServiceResult::Success);
    row.check(card);
  }
}

TEST(PivCardModel, DiscoveryObjectUnreadable) {
  ModelCard card("tavrin-0242");
  vcard::FaultRule rule;
  // 6A88, not 6A82: a card without the object goes on (DiscoveryObjectNotFoundIsNoSummary).
  rule.name = "discovery object not readable";
  // The whole read command in its extended form: Lc 000003, then 5C, length 01 and tag 7E. Other
  // reads don't match and are answered as usual.
  rule.pattern = bytes("00CB3FFF0000035C017E");
  rule.sw = 0x6A88;
  rule.times = -1;
  card.card().addFault(rule);
  EXPECT_EQ(card.service().loadCardContent(), ServiceResult::NotFound);
  EXPECT_EQ(card.service().getCardContent(), nullptr);
  EXPECT_EQ(card.dataObjectReads(), std::vector<std::string>({"7E"})) << "nothing after the discovery object";
}

// history-kind3 with the key history naming the local server.
void nameServer(ModelCard& card, const std::string& url) {
  // Must run before loadCardContent(), because the load takes the server's address from object
  // 5FC10C.
  card.card().putObject({0x5F, 0xC1, 0x0C}, vcard::keyHistoryObject(1, 1, url));
}

TEST(PivCardModel, OffCardCertificates) {
  struct Row {
    const char* name;
    vcard::OffCardMode mode;
    bool retiredAdded;
    bool emptySlotAdded;
  };
  // The first five rows add the retired certificate even when another entry is unusable, so one
  // bad entry doesn't spoil the rest. The last four add nothing. No row may create a certificate
  // for the slot without a key.
  const Row rows[] = {
      {"served", vcard::OffCardMode::Ok, true, false},
      {"an entry for a slot with an on-card certificate", vcard::OffCardMode::OnCardSlot, true, false},
      {"an entry for a slot without a key", vcard::OffCardMode::EmptySlot, true, false},
      {"an entry shorter than 3 bytes", vcard::OffCardMode::ShortEntry, true, false},
      {"21 entries", vcard::OffCardMode::TwentyOne, true, false},
      {"404 with a body", vcard::OffCardMode::NotFound, false, false},
      {"500", vcard::OffCardMode::ServerError, false, false},
      {"a body cut short", vcard::OffCardMode::Truncated, false, false},
      {"a server that answers after 5 s", vcard::OffCardMode::Slow, false, false},
  };
  const auto entries = vcard::offCardEntries("history-kind3");
  // Guards entries[0] in the loop, the certificate that the served one is compared with.
  ASSERT_EQ(entries.size(), 1u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the card, so its address is known for the key history and it is destroyed
    // after the card.
    vcard::OffCardServer server(row.mode);
    ModelCard card("history-kind3");
    nameServer(card, server.url());
    // Success is required in the failing rows too: a download that goes wrong costs the
    // certificate, not the load.
    ASSERT_EQ(card.service().loadCardContent(), ServiceResult::Success);
    // One request in every row, so an error answer, a short body or a slow server leads to no
    // second attempt.
    EXPECT_EQ(server.requests(), 1u);
    datamodel::Application& a = card.application();
    const auto* retired = testing::certificate(a, 0x1002);
    EXPECT_EQ(retired != nullptr, row.retiredAdded);
    if (retired) {
      EXPECT_EQ(retired->getValue(), entries[0].certificate);
      EXPECT_FALSE(retired->isStoredInCard());
      EXPECT_EQ(retired->getId(), Bytes{0x83});
    }
    EXPECT_EQ(testing::certificate(a, 0x1004) != nullptr, row.emptySlotAdded);
    const auto* onCard = testing::certificate(a, 0x0101);
    ASSERT_NE(onCard, nullptr);
    EXPECT_TRUE(onCard->isStoredInCard());
    // An off-card entry for an occupied slot must neither replace the card's certificate nor stand
    // beside it, hence the check of its origin above and the count of one here.
    EXPECT_EQ(std::count_if(a.certificates().begin(), a.certificates().end(),
                            [](const auto& c) { return c->getPath().id == 0x0101; }),
              1);
  }
}

TEST(PivCardModel, OffCardDownloadSettingsAndFailureExits) {
  SCOPED_TRACE("DisableOffCardCertificate: nothing fetched");
  {
    vcard::OffCardServer server(vcard::OffCardMode::Ok);
    ModelCard card("history-kind3");
    nameServer(card, server.url());
    // Starts from the card's current settings so that loadOtherKeys, set by the constructor, is
    // kept.
    card::Settings settings = card.service().getSettings();
    settings.disableOffCardCertificate = true;
    card.service().setSettings(settings);
    ASSERT_EQ(card.service().loadCardContent(), ServiceResult::Success);
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_EQ(testing::certificate(card.application(), 0x1002), nullptr);
  }
  SCOPED_TRACE("3FF6 fails: the load ends after the download");
  {
    vcard::OffCardServer server(vcard::OffCardMode::Ok);
    ModelCard card("history-kind3");
    nameServer(card, server.url());
    vcard::FaultRule containers;
    containers.name = "no 3FF6";
    // Matches the read of 3FF6 alone: Lc 000004, then 5C, length 02 and the two tag bytes. The key
    // history is still readable, so the download can begin.
    containers.pattern = bytes("00CB3FFF0000045C023FF6");
    containers.sw = 0x6A82;
    containers.times = -1;
    card.card().addFault(containers);
    EXPECT_EQ(card.service().loadCardContent(), ServiceResult::NotFound);
    EXPECT_EQ(server.requests(), 1u) << "started, and awaited before the load ended";
    // The model is dropped as a whole, although the download itself had a working server.
    EXPECT_EQ(card.service().getCardContent(), nullptr);
  }
}

}  // namespace
}  // namespace scframework::piv
