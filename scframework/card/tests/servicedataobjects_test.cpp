/*
 * Checks how a card service moves data objects between the card and a shared data cache, and which
 * values that cache may take in. The service tests seed the fake cache of a ServiceBench, script
 * the card's answers, and compare the result, the recorded cache calls, the cache contents and the
 * commands sent. A mark kept beside a value's key decides whether the value may be stored, so the
 * order of lookups and stores matters as much as the end state. The CacheDoor tests leave the
 * service out and put the admission decision to a ScriptedView or to no card.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scframework/card/tests/servicetest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;

using Entries = std::map<std::string, std::vector<std::uint8_t>>;

// Key layout: the AID in upper-case hex between exclamation marks, the kind of entry, then the tag
// as eight hex digits, so 0x5FC102 becomes 005FC102. The mark below differs from it in the kind
// alone.
const std::string kChuidKey = "!A000000308!DO!005FC102";
// The mark that the card protects the tag, looked for before a value is stored and once more after.
const std::string kChuidMark = "!A000000308!PIN!005FC102";
// GET DATA with the tag in a 5C list: the length byte 05 covers 5C 03 5F C1 02, and the closing 00
// asks for whatever length the card has.
const std::string kGetChuid = "00 CB 3F FF 05 5C 03 5F C1 02 00";
const std::string kSelectApp = "00 A4 04 0C 05 A000000308";


// Proves the key format from outside: the value is planted under the expected key, and the read
// can succeed without a command only if the service builds exactly that key. Any difference would
// be a miss and send the service to the card.
TEST(ServiceDataObjects, CacheKeys) {
  struct Row {
    const char* name;
    const char* aid;
    std::uint32_t tag;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"three-byte tag", kServiceAid, 0x5FC102, kChuidKey},
      {"one-byte tag zero-filled", kServiceAid, 0x7E, "!A000000308!DO!0000007E"},
      {"empty AID", "", 0x7E, "!!DO!0000007E"},
      {"four-byte tag, every digit a letter", kServiceAid, 0xFEDCBAFFu, "!A000000308!DO!FEDCBAFF"},
      {"lower-case AID digits become upper case", "a0000003080000100001", 0x5FC105,
       "!A0000003080000100001!DO!005FC105"},
  };
  for (const auto& row : rows) {
    ServiceBench bench(row.aid, kSecondAid);
    bench.cache.entries[row.key] = bytes("530101");
    std::vector<std::uint8_t> data;
    EXPECT_EQ(bench.service.readDataObject(row.tag, data, false, false), ServiceResult::Success) << row.name;
    EXPECT_EQ(hexOf(data), "530101") << row.name;
    // A hit costs one lookup. The mark is not consulted, because nothing is about to be stored.
    EXPECT_EQ(bench.cache.calls, std::vector<std::string>{"get " + row.key}) << row.name;
    expectTrail(bench.stack, {}, row.name);
  }
}

// Runs each read against two kinds of cache. One takes "add unless marked" as a single call; with
// the other the service looks for the mark itself, stores, and looks again, which reveals a mark
// set by another service between the first look and the store.
TEST(ServiceDataObjects, Reads) {
  struct Row {
    const char* name;
    Entries before;
    bool tagInP1P2;
    // Skips the lookup but not the store: in the bypass row the old 530199 is replaced by the
    // value just read from the card.
    bool bypassCache;
    std::vector<std::string> trail;
    // The numeric code of the ServiceResult, 0 for success.
    std::uint32_t result;
    std::string data;
    std::vector<std::string> calls;          // a cache with the one-look add
    std::vector<std::string> lookingCalls;   // one without: the mark looked for before and after
    Entries after;
  };
  const std::vector<std::uint8_t> chuid = bytes("5303 010203");
  // The text the fake cache records for the combined call. It appears even when the mark stops the
  // store, so the entries expected afterwards have to tell the two outcomes apart.
  const std::string addUnlessMarked = "add " + kChuidKey + " unless " + kChuidMark;
  // A 6700 answer leads to one SELECT and one more read. The SELECT's own status does not stop the
  // retry, as the row answering it with 6A82 shows; a second 6700 ends in A0020000. An answer of
  // two bytes, 5300, is a tag with length zero: it goes to the caller, and neither a store nor a
  // look for the mark follows.
  const std::vector<Row> rows = {
      {"miss: card read, stored", {}, false, false, {to(kGetChuid, "5303010203 9000")}, 0, "5303010203",
       {"get " + kChuidKey, addUnlessMarked},
       {"get " + kChuidKey, "get " + kChuidMark, "add " + kChuidKey, "get " + kChuidMark}, {{kChuidKey, chuid}}},
      {"empty entry is a miss", {{kChuidKey, {}}}, false, false, {to(kGetChuid, "5303010203 9000")}, 0, "5303010203",
       {"get " + kChuidKey, addUnlessMarked},
       {"get " + kChuidKey, "get " + kChuidMark, "add " + kChuidKey, "get " + kChuidMark}, {{kChuidKey, chuid}}},
      {"bypass: card read, stored again", {{kChuidKey, bytes("530199")}}, false, true,
       {to(kGetChuid, "5303010203 9000")}, 0, "5303010203", {addUnlessMarked},
       {"get " + kChuidMark, "add " + kChuidKey, "get " + kChuidMark}, {{kChuidKey, chuid}}},
      {"marked by another service of the card: read from the card, not stored", {{kChuidMark, {0x01}}}, false, false,
       {to(kGetChuid, "5303010203 9000")}, 0, "5303010203", {"get " + kChuidKey, addUnlessMarked},
       {"get " + kChuidKey, "get " + kChuidMark}, {{kChuidMark, {0x01}}}},
      {"an empty mark is none", {{kChuidMark, {}}}, false, false, {to(kGetChuid, "5303010203 9000")}, 0, "5303010203",
       {"get " + kChuidKey, addUnlessMarked},
       {"get " + kChuidKey, "get " + kChuidMark, "add " + kChuidKey, "get " + kChuidMark},
       {{kChuidMark, {}}, {kChuidKey, chuid}}},
      {"two-byte answer returned, not stored", {}, false, false, {to(kGetChuid, "5300 9000")}, 0, "5300",
       {"get " + kChuidKey}, {"get " + kChuidKey}, {}},
      {"6700: application re-selected, read once more", {}, false, false,
       {to(kGetChuid, "6700"), to(kSelectApp, "6A82"), to(kGetChuid, "5303010203 9000")}, 0, "5303010203",
       {"get " + kChuidKey, addUnlessMarked},
       {"get " + kChuidKey, "get " + kChuidMark, "add " + kChuidKey, "get " + kChuidMark}, {{kChuidKey, chuid}}},
      {"6700 twice: general error, cache untouched", {{kChuidKey, {}}}, false, false,
       {to(kGetChuid, "6700"), to(kSelectApp, "9000"), to(kGetChuid, "6700")}, 0xA0020000, "",
       {"get " + kChuidKey}, {"get " + kChuidKey}, {{kChuidKey, {}}}},
      {"not found", {}, false, false, {to(kGetChuid, "6A82")}, 0xA0020001, "", {"get " + kChuidKey},
       {"get " + kChuidKey}, {}},
      {"access denied", {}, false, false, {to(kGetChuid, "6982")}, 0xA0020009, "", {"get " + kChuidKey},
       {"get " + kChuidKey}, {}},
  };
  for (const bool oneLook : {true, false}) {
    for (const auto& row : rows) {
      const std::string name = std::string(row.name) + (oneLook ? "" : " (mark looked for by the service)");
      ServiceBench bench;
      // The flag is set before callbacks() is called, and the service is handed the callbacks
      // anew, so that it works with the ones made for this pass of the loop.
      bench.cache.oneLookAdd = oneLook;
      bench.service.setDataCacheCallbacks(bench.cache.callbacks());
      bench.cache.entries = row.before;
      play(bench.stack, row.trail);
      // A leftover byte in the output. The failing rows expect an empty result, so they also prove
      // that a failed read does not leave the caller's old bytes in place.
      std::vector<std::uint8_t> data = bytes("EE");
      EXPECT_EQ(toCode(bench.service.readDataObject(0x5FC102, data, row.tagInP1P2, row.bypassCache)), row.result)
          << name;
      EXPECT_EQ(hexOf(data), row.data) << name;
      EXPECT_EQ(bench.cache.calls, oneLook ? row.calls : row.lookingCalls) << name;
      // Comparing the whole map also catches a value stored under some other key.
      EXPECT_EQ(bench.cache.entries, row.after) << name;
      expectTrail(bench.stack, row.trail, name);
    }
  }
}

// A write goes to the card first, and the cache follows only after success. What is stored is the
// form a later read is expected to return, not the bytes the caller passed; empty data means
// deletion and removes the entry.
TEST(ServiceDataObjects, Writes) {
  struct Row {
    const char* name;
    std::uint32_t tag;
    std::string data;
    bool tagInP1P2;
    // Sends the value wrapped in the object's own tag instead of a 5C list and a 53 wrapper: for
    // 0x7E and 0102 that is 7E 02 0102, four bytes.
    bool wholeTlv;
    std::vector<std::string> trail;
    std::uint32_t result;
    std::vector<std::string> calls;
    Entries after;  // starting from one old entry under the tag's key
  };
  const std::string key7e = "!A000000308!DO!0000007E";
  const std::string key7f61 = "!A000000308!DO!00007F61";
  // The command lengths follow from the form. With 53, the list 5C 03 5FC102 takes five bytes and
  // 53 02 0102 four, hence 09. After a 6700 the retry for 0x7E is sent as 5C 01 7E 53 02 0102,
  // seven bytes, yet the cache gets 7E020102 because the caller asked for the whole TLV.
  const std::vector<Row> rows = {
      {"53 form stored", 0x5FC102, "0102", false, false, {to("00 DB 3F FF 09 5C 03 5F C1 02 53 02 0102", "9000")}, 0,
       {"get " + kChuidMark, "add " + kChuidKey}, {{kChuidKey, bytes("53020102")}}},
      {"whole TLV stored with the object's tag", 0x7E, "0102", false, true,
       {to("00 DB 3F FF 04 7E 02 0102", "9000")}, 0, {"get !A000000308!PIN!0000007E", "add " + key7e},
       {{key7e, bytes("7E020102")}}},
      {"tag in P1-P2 stored unchanged", 0x7F61, "7F61 02 0102", true, false,
       {to("00 DA 7F 61 05 7F6102 0102", "9000")}, 0, {"get !A000000308!PIN!00007F61", "add " + key7f61},
       {{key7f61, bytes("7F61020102")}}},
      {"empty data removes the entry", 0x5FC102, "", false, false, {to("00 DB 3F FF 07 5C 03 5F C1 02 53 00", "9000")},
       0, {"remove " + kChuidKey}, {}},
      {"6700: retry in the 53 form, the stored form follows the caller", 0x7E, "0102", false, true,
       {to("00 DB 3F FF 04 7E 02 0102", "6700"), to(kSelectApp, "9000"),
        to("00 DB 3F FF 07 5C 01 7E 53 02 0102", "9000")},
       0, {"get !A000000308!PIN!0000007E", "add " + key7e}, {{key7e, bytes("7E020102")}}},
      {"6700 twice: general error, old entry kept", 0x5FC102, "0102", false, false,
       {to("00 DB 3F FF 09 5C 03 5F C1 02 53 02 0102", "6700"), to(kSelectApp, "9000"),
        to("00 DB 3F FF 09 5C 03 5F C1 02 53 02 0102", "6700")},
       0xA0020000, {}, {{kChuidKey, bytes("530199")}}},
      {"refused: cache untouched", 0x5FC102, "0102", false, false,
       {to("00 DB 3F FF 09 5C 03 5F C1 02 53 02 0102", "6982")}, 0xA0020009, {}, {{kChuidKey, bytes("530199")}}},
  };
  for (const auto& row : rows) {
    ServiceBench bench;
    // Each row starts with a stale value under its own key, which makes the three outcomes
    // distinct: replaced after a store, gone after a deletion, still 530199 after a failure.
    bench.cache.entries = {{row.tag == 0x7E ? key7e : row.tag == 0x7F61 ? key7f61 : kChuidKey, bytes("530199")}};
    play(bench.stack, row.trail);
    EXPECT_EQ(toCode(bench.service.writeDataObject(row.tag, bytes(row.data), row.tagInP1P2, row.wholeTlv)),
              row.result)
        << row.name;
    EXPECT_EQ(bench.cache.calls, row.calls) << row.name;
    EXPECT_EQ(bench.cache.entries, row.after) << row.name;
    expectTrail(bench.stack, row.trail, row.name);
  }
}

// With the tag in P1-P2 the command is 00 CA 7F 61 and has no 5C list. The key must still match
// the one the Writes test expects for 0x7F61, or a later write would leave this copy behind.
TEST(ServiceDataObjects, TagInP1P2ReadIsStoredUnderTheSameKey) {
  ServiceBench bench;
  play(bench.stack, {to("00 CA 7F 61 00", "7F6103800101 9000")});
  std::vector<std::uint8_t> data;
  EXPECT_EQ(bench.service.readDataObject(0x7F61, data, true, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(data), "7F6103800101");
  EXPECT_EQ(bench.cache.entries, (Entries{{"!A000000308!DO!00007F61", bytes("7F6103800101")}}));
  expectScriptFollowed(bench.stack, "P1-P2");
}

TEST(ServiceDataObjects, WrittenObjectReadsBackFromTheCacheAsTheCardGivesIt) {
  ServiceBench bench;
  // One exchange is scripted, for the write. The read that follows therefore has to be served from
  // the cache.
  play(bench.stack, {to("00 DB 3F FF 09 5C 03 5F C1 02 53 02 0102", "9000")});
  ASSERT_EQ(bench.service.writeDataObject(0x5FC102, bytes("0102"), false, false), ServiceResult::Success);
  std::vector<std::uint8_t> data;
  EXPECT_EQ(bench.service.readDataObject(0x5FC102, data, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(data), "53020102");
  expectScriptFollowed(bench.stack, "one command");
}

// Objects that need the PIN never reach the shared cache: not looked up, not stored, and a
// write removes whatever an older version left there.
TEST(ServiceDataObjects, CredentialProtectedObjectsBypassTheCache) {
  const std::string key = "!A000000308!DO!005FC109";
  ServiceBench bench;
  bench.service.setCredentialProtectedTags({0x5FC109});
  bench.cache.entries[key] = bytes("530199");
  // Both operations still reach the card; the protection concerns the cache and does not block the
  // command.
  play(bench.stack, {to("00 CB 3F FF 05 5C 03 5F C1 09 00", "5303 414243 9000"),
                     to("00 DB 3F FF 09 5C 03 5F C1 09 53 02 0102", "9000")});
  std::vector<std::uint8_t> data;
  EXPECT_EQ(bench.service.readDataObject(0x5FC109, data, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(data), "5303414243");
  EXPECT_EQ(bench.cache.entries[key], bytes("530199")) << "neither read nor replaced";
  EXPECT_EQ(bench.service.writeDataObject(0x5FC109, bytes("0102"), false, false), ServiceResult::Success);
  // One call for the read and the write together: the read makes none, and the write removes the
  // entry without a lookup first.
  EXPECT_EQ(bench.cache.calls, std::vector<std::string>{"remove " + key});
  EXPECT_TRUE(bench.cache.entries.empty());
  expectScriptFollowed(bench.stack, "protected");
}

// A tag the card refused until its PIN: marked in the data cache, where the next service of the
// card finds it; the value cached before goes, and neither service reads or stores one again.
TEST(ServiceDataObjects, AProtectedTagIsMarkedForEveryServiceOfTheCard) {
  ServiceBench first;
  first.cache.entries[kChuidKey] = bytes("530199");
  first.service.markCredentialProtectedTag(0x5FC102);
  // The mark goes in before the old value comes out. In the opposite order another service could
  // find neither for a moment and store the value again.
  EXPECT_EQ(first.cache.calls, (std::vector<std::string>{"add " + kChuidMark, "remove " + kChuidKey}));
  EXPECT_EQ(first.cache.entries, (Entries{{kChuidMark, {0x01}}}));

  ServiceBench next;
  // Copying the entries stands in for a cache shared by two services. The second one was never
  // told about the tag, so it can learn of it from the mark alone.
  next.cache.entries = first.cache.entries;
  EXPECT_TRUE(next.service.isCredentialProtectedTag(0x5FC102));
  EXPECT_FALSE(next.service.isCredentialProtectedTag(0x5FC105));
  // Drops the calls made by the two questions above. The read then makes no cache call at all, so
  // the service must have kept the answer it got for this tag.
  next.cache.calls.clear();
  play(next.stack, {to(kGetChuid, "5303010203 9000")});
  std::vector<std::uint8_t> data;
  EXPECT_EQ(next.service.readDataObject(0x5FC102, data, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(data), "5303010203");
  EXPECT_TRUE(next.cache.calls.empty()) << ::testing::PrintToString(next.cache.calls);
  EXPECT_EQ(next.cache.entries, (Entries{{kChuidMark, {0x01}}}));
  expectScriptFollowed(next.stack, "marked");
}

// Covers two missing partners. Without a card a cached value is still returned, while an uncached
// read and a write give GeneralError; the call list shows that the failed write did not remove the
// entry. Without cache callbacks both operations go straight to the card.
TEST(ServiceDataObjects, WithoutCommandObjectOrCallbacks) {
  ServiceBench bench;
  bench.service.installCard(nullptr);
  bench.cache.entries[kChuidKey] = bytes("530101");
  std::vector<std::uint8_t> data;
  EXPECT_EQ(bench.service.readDataObject(0x5FC102, data, false, false), ServiceResult::Success) << "from the cache";
  EXPECT_EQ(bench.service.readDataObject(0x5FC105, data, false, false), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.writeDataObject(0x5FC102, {}, false, false), ServiceResult::GeneralError);
  EXPECT_EQ(bench.cache.calls, (std::vector<std::string>{"get " + kChuidKey, "get !A000000308!DO!005FC105"}));

  ServiceBench bare;
  bare.service.setDataCacheCallbacks(DataCacheCallbacks());
  play(bare.stack, {to(kGetChuid, "5303010203 9000"), to("00 DB 3F FF 07 5C 03 5F C1 02 53 00", "9000")});
  EXPECT_EQ(bare.service.readDataObject(0x5FC102, data, false, false), ServiceResult::Success);
  EXPECT_EQ(bare.service.writeDataObject(0x5FC102, {}, false, false), ServiceResult::Success);
  expectScriptFollowed(bare.stack, "no callbacks");
}

// A card whose answers to the shared data cache's door are set by the test.
class ScriptedView : public CardCredentialView {
 public:
  bool pinless = false;
  bool noCredential = false;
  bool withheld = false;
  // Counts the questions, so a test can prove that the door decided without asking the card.
  int asked = 0;
  bool givesWithoutCredential(const CacheCandidate&) override { return pinless; }
  bool saysNoCountedCredentialVerified() override {
    ++asked;
    return noCredential;
  }
  bool contentHoldsWithheldValue() const override { return withheld; }
  // Sticky: once set, this class does not clear it again, so a content that has taken in a
  // withheld value stays tainted.
  void noteWithheldValue() override { withheld = true; }
};

// Each row gives the view's answers before the call, then checks three things: the decision, how
// often the card was asked, and whether a refusal left its trace. A refused read or write notes a
// withheld value, and that note later refuses what is built from the content, even with both other
// answers favourable.
TEST(CacheDoor, LetsInOnlyWhatTheCardGivesWithoutACredential) {
  struct Row {
    const char* name;
    CacheSource source;
    bool pinless;
    bool noCredential;
    bool withheldBefore;
    bool admitted;
    int asked;
    bool withheldAfter;
  };
  const Row rows[] = {
      {"read, known to be given always: the card is not asked", CacheSource::CardRead, true, false, false, true, 0,
       false},
      {"read while the card says no credential is verified", CacheSource::CardRead, false, true, false, true, 1, false},
      {"read while a credential may be verified: withheld", CacheSource::CardRead, false, false, false, false, 1, true},
      {"written, known to be given always", CacheSource::CardWrite, true, false, false, true, 0, false},
      {"written, no credential verified: the card never gave it", CacheSource::CardWrite, false, true, false, false,
       0, true},
      {"built from a content that holds nothing withheld", CacheSource::BuiltFromContent, false, false, false, true,
       0, false},
      {"built from a content that holds a withheld value", CacheSource::BuiltFromContent, true, true, true, false, 0,
       true},
      {"the minidriver's own bookkeeping", CacheSource::OwnBookkeeping, false, false, true, true, 0, true},
      {"what the card tells of itself", CacheSource::CardDescription, false, false, false, true, 0, false},
      {"a public key", CacheSource::PublicKey, false, false, false, true, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedView view;
    view.pinless = row.pinless;
    view.noCredential = row.noCredential;
    view.withheld = row.withheldBefore;
    // The door answers with an optional; holding a value means admitted.
    EXPECT_EQ(CacheDoor::admit({row.source, 0x5FC10D}, &view).has_value(), row.admitted);
    EXPECT_EQ(view.asked, row.asked);
    EXPECT_EQ(view.withheld, row.withheldAfter);
  }
}

// With no view there is nobody to vouch for a value from the card, so reads, writes and derived
// contents are refused. The two sources that pass do so without a tag.
TEST(CacheDoor, WithoutACardOnlyBookkeepingAndDescriptionsPass) {
  for (const CacheSource source : {CacheSource::OwnBookkeeping, CacheSource::CardDescription})
    EXPECT_TRUE(CacheDoor::admit({source}, nullptr).has_value());
  for (const CacheSource source : {CacheSource::CardRead, CacheSource::CardWrite, CacheSource::BuiltFromContent})
    EXPECT_FALSE(CacheDoor::admit({source, 0x5FC105}, nullptr).has_value());
}

}  // namespace
