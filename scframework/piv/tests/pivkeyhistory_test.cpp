// The Key History Object: its summary, its rewrite from the retired key slots after a change,
// the settings that stop it, and the certificate write that runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/virtualpivcard.h"
#include "tests/card/pivobjects.h"

namespace scframework::piv {
namespace {

using card::testing::answer;
using card::testing::bytes;
using card::testing::hexOf;
using testing::doKey;
using testing::storeCalls;
using testing::ScriptedPivBench;
using testing::VirtualPivCard;

constexpr char kOffCardUrl[] = "http://127.0.0.1:9/offcard.der";

// 53 { C1 01 n, C2 01 m, F3 <url>, FE 00 } as the card returns it.
std::string historyHex(int onCard, int offCard, const std::string& url) {
  return hexOf(vcard::keyHistoryObject(static_cast<std::uint8_t>(onCard), static_cast<std::uint8_t>(offCard), url));
}

std::string objectHex(VirtualPivCard& card, const char* tag) {
  const auto object = card.card().object(bytes(tag));
  return object ? hexOf(*object) : "absent";
}

// Changes the card's slots as a key generation or import would, with 3FF6 and 3FF7 following.
void changeSlots(VirtualPivCard& card, const std::function<void(vcard::Application&)>& change) {
  vcard::CardState state = card.card().state();
  change(state.applications.at(0));
  vcard::updateMakerObjects(state.applications.at(0));
  card.card().setState(state);
  EXPECT_EQ(card.service().selectApplication(false), ServiceResult::Success);
  // The history is rewritten after a change, with the administration key.
  EXPECT_EQ(loadContentAsTheCardObject(card.service()), ServiceResult::Success);
  EXPECT_EQ(authenticateAdministrator(card.service()), ServiceResult::Success);
  card.cache.entries.clear();  // the update starts from a cold cache, not from what the load left
  card.cache.calls.clear();
}

void addRetiredKey(vcard::Application& app, std::uint8_t reference, bool withCertificate) {
  vcard::KeySlot& slot = app.keys[reference];
  slot.algorithm = vcard::kAlgP256;
  slot.key = vcard::fixtureKey("p256-a");
  if (withCertificate)
    app.objects[vcard::certificateTag(reference)] = vcard::certificateObject(
        vcard::issueCertificate("Retired", slot.key, reference, "critical,keyAgreement", 600));
}

TEST(PivKeyHistory, ReadIntoTheSummary) {
  VirtualPivCard card("history-kind3");
  EXPECT_EQ(card.service().readKeyHistory(), ServiceResult::Success);
  ASSERT_NE(card.service().keyHistory(), nullptr);
  EXPECT_EQ(card.service().keyHistory()->keysWithOnCardCerts, 1);
  EXPECT_EQ(card.service().keyHistory()->keysWithOffCardCerts, 1);
  EXPECT_EQ(card.service().keyHistory()->offCardCertURL, kOffCardUrl);

  // An object that does not decode leaves no summary; one that cannot be read leaves it as it was.
  card.card().putObject(bytes("5FC10C"), bytes("53 00"));
  card.cache.entries.clear();
  EXPECT_EQ(card.service().readKeyHistory(), ServiceResult::Success);
  EXPECT_EQ(card.service().keyHistory(), nullptr);
  card.service().setKeyHistory(std::make_unique<KeyHistorySummary>(KeyHistorySummary{3, 4, "kept"}));
  auto state = card.card().state();
  state.applications.at(0).objects.erase(bytes("5FC10C"));
  card.card().setState(state);
  card.service().selectApplication(false);
  card.cache.entries.clear();
  EXPECT_EQ(card.service().readKeyHistory(), ServiceResult::NotFound);
  ASSERT_NE(card.service().keyHistory(), nullptr);
  EXPECT_EQ(card.service().keyHistory()->offCardCertURL, "kept");
}

TEST(PivKeyHistory, UpdateCountsTheRetiredSlots) {
  VirtualPivCard card("history-kind3");
  // 82 key and certificate, 83 key whose certificate is elsewhere; now 85 gets a key without a
  // certificate and 86 a key with one.
  changeSlots(card, [](vcard::Application& app) {
    addRetiredKey(app, 0x85, false);
    addRetiredKey(app, 0x86, true);
  });
  // Stale values of an earlier load; the update must not count from them.
  card.cache.entries[doKey("00003FF7")] = *card.card().object(bytes("3FF7"));
  card.cache.entries[doKey("00003FF6")] = bytes("53 00");
  card.cache.calls.clear();

  EXPECT_EQ(card.service().updateKeyHistory(), ServiceResult::Success);
  EXPECT_EQ(objectHex(card, "5FC10C"), historyHex(2, 2, kOffCardUrl));
  // Each object read from the card is stored unless it is marked (storeCalls).
  std::vector<std::string> calls = {"get " + doKey("005FC10C")};
  const auto stored = [&calls](const char* tag) {
    const std::vector<std::string> store = storeCalls(tag);
    calls.insert(calls.end(), store.begin(), store.end());
  };
  stored("005FC10C");
  calls.insert(calls.end(),
               {"remove " + doKey("00003FF7"), "remove " + doKey("00003FF6"), "remove " + doKey("005FC10C"),
                "get " + doKey("00003FF7")});
  stored("00003FF7");
  calls.push_back("get " + doKey("00003FF6"));
  stored("00003FF6");
  EXPECT_EQ(card.cache.calls, calls) << "the new object is written past the cache";
  EXPECT_EQ(card.cache.entries.count(doKey("005FC10C")), 0u);
  ASSERT_NE(card.service().keyContainers(), nullptr);
  ASSERT_NE(card.service().containers(), nullptr);
}

TEST(PivKeyHistory, UpdateWithoutAnObjectThatDecodes) {
  struct Row {
    const char* name;
    bool disableCreation;
    const char* object;  // nullptr: no object on the card
    ServiceResult result;
    std::string after;
  };
  const Row rows[] = {
      // 82 has a key and a certificate, 83 only a key: no history, so nothing counts off the card.
      {"undecodable object, creation allowed", false, "5300", ServiceResult::Success, historyHex(1, 0, "")},
      {"undecodable object, creation off", true, "5300", ServiceResult::Success, "5300"},
      {"no object, creation allowed", false, nullptr, ServiceResult::NotFound, "absent"},
      {"no object, creation off", true, nullptr, ServiceResult::Success, "absent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualPivCard card("history-kind3");
    changeSlots(card, [&](vcard::Application& app) {
      if (row.object) app.objects[bytes("5FC10C")] = bytes(row.object);
      else app.objects.erase(bytes("5FC10C"));
    });
    card::Settings settings;
    settings.disableKeyHistoryCreation = row.disableCreation;
    card.service().setSettings(settings);
    card.card().resetCounters();
    EXPECT_EQ(card.service().updateKeyHistory(), row.result);
    EXPECT_EQ(objectHex(card, "5FC10C"), row.after);
    if (row.after == "absent" || row.after == "5300") {
      EXPECT_EQ(card.card().apduCount(0xDB), 0u) << "nothing written";
    }
  }
}

// The history is rewritten only from the slots the card lists now; otherwise the card's object
// stays as it is and nothing is written.
TEST(PivKeyHistory, UpdateOnlyFromWhatTheCardLists) {
  using Change = std::function<void(vcard::Application&)>;
  const Change none = [](vcard::Application&) {};
  const Change newKey85 = [](vcard::Application& app) { addRetiredKey(app, 0x85, true); };
  const auto unlist = [](std::uint8_t first, std::uint8_t last) -> Change {
    return [=](vcard::Application& app) {
      for (unsigned reference = first; reference <= last; ++reference) app.keys.erase(static_cast<std::uint8_t>(reference));
    };
  };
  const auto refused = [](const char* tag) -> Change {
    return [=](vcard::Application& app) { app.pinProtectedTags.insert(bytes(tag)); };
  };
  struct Row {
    const char* name;
    const char* preset;
    bool makerObjects;  // 3FF6 and 3FF7 follow the change of the slots
    Change change;
    Change thenOnTheCard;  // after the load, before the update
    ServiceResult result;
    std::string after;  // empty: the card's object unchanged, no PUT DATA
  };
  const Row rows[] = {
      // A plain PIV card: C1 02 for 82 and 83, and nothing that lists the slots.
      {"no 3FF7 (plain card)", "piv-retired-pin", false, none, none, ServiceResult::Success, ""},
      {"3FF7 lists a new key with its certificate", "history-kind3", true, newKey85, none, ServiceResult::Success,
       historyHex(2, 1, kOffCardUrl)},
      // Every slot listed: fewer keys are what the card holds.
      {"3FF7 lists every slot, a key gone", "history-kind3", true,
       [](vcard::Application& app) { app.keys.at(0x82).key.clear(); }, none, ServiceResult::Success,
       historyHex(0, 1, kOffCardUrl)},
      {"3FF7 without 83, whose certificate is off the card", "history-kind3", true, unlist(0x83, 0x83), none,
       ServiceResult::Success, ""},
      {"3FF7 without 85..95, counts not lower", "history-kind3", true,
       [&](vcard::Application& app) {
         addRetiredKey(app, 0x84, true);
         unlist(0x85, 0x95)(app);
       },
       none, ServiceResult::Success, historyHex(2, 1, kOffCardUrl)},
      {"3FF7 refused", "history-kind3", true, newKey85, refused("3FF7"), ServiceResult::AccessDenied, ""},
      {"3FF6 refused", "history-kind3", true, newKey85, refused("3FF6"), ServiceResult::AccessDenied, ""},
      {"3FF7 does not decode", "history-kind3", true, newKey85,
       [](vcard::Application& app) { app.objects[bytes("3FF7")] = bytes("53 05 0102030405"); },
       ServiceResult::Success, ""},
      {"no 3FF6", "history-kind3", true, newKey85,
       [](vcard::Application& app) { app.objects.erase(bytes("3FF6")); }, ServiceResult::Success, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualPivCard card(row.preset);
    vcard::CardState state = card.card().state();
    row.change(state.applications.at(0));
    if (row.makerObjects) vcard::updateMakerObjects(state.applications.at(0));
    card.card().setState(state);
    ASSERT_EQ(card.service().selectApplication(false), ServiceResult::Success);
    ASSERT_EQ(loadContentAsTheCardObject(card.service()), ServiceResult::Success);
    state = card.card().state();
    row.thenOnTheCard(state.applications.at(0));
    card.card().setState(state);
    ASSERT_EQ(card.service().selectApplication(false), ServiceResult::Success);
    ASSERT_TRUE(vcard::authenticateAdministrator(card.card())) << "a write would be taken";
    card.cache.entries.clear();
    const std::string before = objectHex(card, "5FC10C");
    card.card().resetCounters();
    EXPECT_EQ(card.service().updateKeyHistory(), row.result);
    EXPECT_EQ(objectHex(card, "5FC10C"), row.after.empty() ? before : row.after);
    EXPECT_EQ(card.card().apduCount(0xDB), row.after.empty() ? 0u : 1u);
  }
}

TEST(PivKeyHistory, UpdateSwitchedOff) {
  VirtualPivCard card("history-kind3");
  card::Settings settings;
  settings.disableKeyHistoryUpdate = true;
  card.service().setSettings(settings);
  EXPECT_EQ(card.service().updateKeyHistory(), ServiceResult::Success);
  EXPECT_EQ(card.commands(), 0u);
  EXPECT_EQ(card.cache.calls, std::vector<std::string>{});
}

TEST(PivKeyHistory, RetiredKeyWithoutContainerInformationCountsAsKeyOnly) {
  VirtualPivCard card("history-kind3");
  changeSlots(card, [](vcard::Application& app) {
    addRetiredKey(app, 0x87, true);
    // 3FF6 without 87's certificate container.
    app.containers.erase(std::remove_if(app.containers.begin(), app.containers.end(),
                                        [](const vcard::ContainerEntry& c) { return c.tag == vcard::certificateTag(0x87); }),
                         app.containers.end());
  });
  EXPECT_EQ(card.service().updateKeyHistory(), ServiceResult::Success);
  EXPECT_EQ(objectHex(card, "5FC10C"), historyHex(1, 2, kOffCardUrl));
}

TEST(PivKeyHistory, CertificateWriteCommand) {
  // 70 cert 71 01 00 72 00 FE 00 in 53 under tag list 5C 03 5F C1 05, under the connection's
  // secure messaging as it is.
  ScriptedPivBench bench({answer("00DB3FFF155C035FC105530E70053003020101710100720 0FE00", "9000"),
                          answer("00B0820000", "6A82"), answer("00A4040C0BA000000308000010000100", "9000"),
                          answer("00B0820000", "6A82")});
  card::Settings settings;
  settings.disableKeyHistoryUpdate = true;
  bench.service.setSettings(settings);
  EXPECT_EQ(bench.service.writeFile(datamodel::ObjectPath{{}, 0x0101}, bytes("3003020101"), ~std::uint64_t{0}, false, false),
            ServiceResult::Success);
  // Then record 2, which this card does not have: nothing to stamp.
  EXPECT_EQ(bench.stack.trail(),
            (std::vector<std::string>{"tx 00DB3FFF155C035FC105530E700530030201017101007200FE00", "tx 00B0820000",
                                      "tx 00A4040C0BA000000308000010000100", "tx 00B0820000"}));
  EXPECT_EQ(hexOf(bench.cache.entries[doKey("005FC105")]), "530E700530030201017101007200FE00");
  EXPECT_EQ(bench.cache.calls,
            (std::vector<std::string>{"get !A000000308000010000100!PIN!005FC105", "add " + doKey("005FC105")}));
}

TEST(PivKeyHistory, CertificateWriteLimits) {
  struct Row {
    const char* name;
    std::size_t size;
    std::uint64_t maxLength;
    ServiceResult result;
  };
  const ServiceResult tooLong = card::serviceResultFromCode(0xA0020014);
  for (const Row& row : {Row{"over the maximum", 6, 5, tooLong}, Row{"more than a BER length holds", 0xFFFF, 0, tooLong}}) {
    SCOPED_TRACE(row.name);
    ScriptedPivBench bench({});
    EXPECT_EQ(bench.service.writeFile(datamodel::ObjectPath{{}, 0x0101}, Bytes(row.size, 0x30), row.maxLength, false, false),
              row.result);
    EXPECT_EQ(bench.stack.trail(), std::vector<std::string>{});
  }
  ScriptedPivBench bench({answer("00DB3FFF155C035FC105530E70053003020101710100720 0FE00", "6982")});
  EXPECT_EQ(bench.service.writeKspDataFile(datamodel::ObjectPath{{}, 0x0101}, bytes("3003020101")),
            ServiceResult::AccessDenied);
  EXPECT_EQ(bench.cache.calls, std::vector<std::string>{}) << "nothing cached after a refusal";
}

TEST(PivKeyHistory, CertificateWriteOnTheVirtualCardUpdatesTheHistory) {
  VirtualPivCard card("history-kind3");
  ASSERT_EQ(loadContentAsTheCardObject(card.service()), ServiceResult::Success);
  ASSERT_EQ(authenticateAdministrator(card.service()), ServiceResult::Success);
  // A certificate for the retired slot 83, whose certificate was off the card until now.
  const Bytes certificate = vcard::issueCertificate("Retired 83", vcard::fixtureKey("p256-b"), 0x83,
                                                    "critical,keyAgreement", 800);
  EXPECT_EQ(card.service().writeFile(datamodel::ObjectPath{{}, PivService::keyReferenceToContainerId(0x83)},
                                     certificate, ~std::uint64_t{0}, false, false),
            ServiceResult::Success);
  Bytes read;
  EXPECT_EQ(card.service().readFile(datamodel::ObjectPath{{}, PivService::keyReferenceToContainerId(0x83)}, read,
                                    false, false),
            ServiceResult::Success);
  EXPECT_EQ(read, certificate) << "from the cache entry the write left";
  EXPECT_EQ(objectHex(card, "5FC10C"), historyHex(2, 0, kOffCardUrl));
}

}  // namespace
}  // namespace scframework::piv
