// PIV data objects, records, files and public keys through the data cache: the cache keys, when
// the cache answers and when it is filled, the record and state-record operations, the
// certificate objects with their compressed forms, and certificate writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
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
using card::testing::noResponse;
using iso7816::testing::ScriptedApduStack;
using testing::doKey;
using testing::storeCalls;
using testing::expectScriptDone;
using testing::ScriptedPivBench;
using testing::pivAid;
using testing::VirtualPivCard;

// GET DATA for the object 5FC102, here in extended form: after the header 00 CB 3F FF comes the
// length 00 00 05, then the tag list 5C 03 5F C1 02, then the expected length 00 00.
constexpr char kGetChuid[] = "00CB3FFF0000055C035FC1020000";
// The same request in short form: the length is the single byte 05 and the expected length the
// single byte 00. The tests tell by this difference which form the service fell back to.
constexpr char kGetChuidShort[] = "00CB3FFF055C035FC10200";
// SELECT by name with the 11-byte (0B) application identifier. In the scripts below it marks the
// point where the service selects the application again before it retries.
constexpr char kSelectPiv[] = "00A4040C0BA000000308000010000100";
// VERIFY without data of the PIN and of the global PIN.
constexpr char kPinStatus[] = "00200080";
// P2 names the reference whose state is asked: 80 above, 00 here. With no data a VERIFY only
// queries: 9000 means verified, 63Cx not verified with x tries left.
constexpr char kGlobalPinStatus[] = "00200000";
// The largest 64-bit value, given to writeRecord as a maximum that no record can reach. A maximum
// of 0 has the same effect, which RecordWrites checks in a row of its own.
constexpr std::uint64_t kNoLength = ~std::uint64_t{0};

// Only the id is set and adfList stays empty. A test that wants a file inside a named application
// adds the identifier to adfList itself, which sends the read down another path.
datamodel::ObjectPath pathOf(std::uint16_t id) {
  datamodel::ObjectPath path;
  path.id = id;
  return path;
}
// A certificate is addressed by its container id, so the key reference has to be converted first.
// keyPath below uses the reference itself as the id; the two paths are not interchangeable.
datamodel::ObjectPath certificatePath(std::uint8_t keyReference) {
  return pathOf(PivService::keyReferenceToContainerId(keyReference));
}
datamodel::ObjectPath keyPath(std::uint8_t keyReference) { return pathOf(keyReference); }


// Three reads run through the same sequence: a miss that fills the cache, a hit that sends no
// command, and a miss forced by an empty entry. The readers differ only in how they are called and
// in the form of their cache key.
TEST(PivDataObjects, CacheKeysAndHits) {
  struct Row {
    const char* name;
    std::function<ServiceResult(PivService&, Bytes&)> read;
    std::string key;
    std::vector<std::string> stored;  // the cache calls of a miss
  };
  // storeCalls gives the calls that store a data object; a miss asks the cache first, so the get
  // is put in front of them.
  std::vector<std::string> chuid = storeCalls("005FC102");
  chuid.insert(chuid.begin(), "get " + doKey("005FC102"));
  const Row rows[] = {
      {"CHUID", [](PivService& s, Bytes& out) { return s.readDataObject(0x5FC102, out, false, false); },
       doKey("005FC102"), chuid},
      {"record 2", [](PivService& s, Bytes& out) { return s.readRecord(2, out, false); }, "!EF!02",
       {"get !EF!02", "add !EF!02"}},
      {"public key 9A", [](PivService& s, Bytes& out) { return s.readPublicKey(keyPath(0x9A), true, out); },
       "!PUBLIC_KEY!9A", {"get !PUBLIC_KEY!9A", "add !PUBLIC_KEY!9A"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string>& stored = row.stored;
    // A new card for each row starts with an empty cache and an empty call list, so the first read
    // has to be a miss.
    VirtualPivCard card("tavrin-0242");
    Bytes first;
    ASSERT_EQ(row.read(card.service(), first), ServiceResult::Success);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(card.cache.calls, stored);
    EXPECT_EQ(card.cache.entries[row.key], first);

    // A hit sends nothing.
    const std::uint64_t sent = card.commands();
    // The hit must return the same bytes while the card's command count stands still; equal bytes
    // alone would not show where they came from.
    Bytes second;
    EXPECT_EQ(row.read(card.service(), second), ServiceResult::Success);
    EXPECT_EQ(second, first);
    EXPECT_EQ(card.commands(), sent);

    // An empty cached value is a miss.
    card.cache.entries[row.key] = {};
    // Without this the gets and adds of the first two reads would still be in the list, and the
    // comparison with a single miss would fail.
    card.cache.calls.clear();
    Bytes third;
    EXPECT_EQ(row.read(card.service(), third), ServiceResult::Success);
    EXPECT_EQ(third, first);
    // The count was taken before the hit, and the hit left it unchanged, so a higher count now can
    // only come from the third read.
    EXPECT_GT(card.commands(), sent);
    EXPECT_EQ(card.cache.calls, stored);
  }
}

// Wrong values are planted under both keys, so a read that consulted the cache would return them.
// The last argument of each read asks for the bypass. It skips the get but not the add: the fresh
// value replaces the stale one for later readers.
TEST(PivDataObjects, BypassedReadsGoToTheCardAndRefreshTheCache) {
  VirtualPivCard card("tavrin-0242");
  card.cache.entries["!EF!02"] = bytes("01 00 07 00 07 00");
  card.cache.entries[doKey("005FC102")] = bytes("53 01 AA");
  Bytes record;
  EXPECT_EQ(card.service().readRecord(2, record, true), ServiceResult::Success);
  EXPECT_EQ(hexOf(record), "010000000000");
  Bytes chuid;
  EXPECT_EQ(card.service().readDataObject(0x5FC102, chuid, false, true), ServiceResult::Success);
  // Compared with the object the virtual card itself holds, since the planted 53 01 AA would also
  // be a well-formed answer.
  EXPECT_EQ(chuid, *card.card().object(bytes("5FC102")));
  // The order follows the two reads: first the add of the record, then the store calls of the data
  // object. No get appears, which is what shows that the cache was not asked.
  std::vector<std::string> calls = {"add !EF!02"};
  for (const std::string& call : storeCalls("005FC102")) calls.push_back(call);
  EXPECT_EQ(card.cache.calls, calls);
  EXPECT_EQ(card.cache.entries["!EF!02"], record);
}

// The two bytes 53 00 are an object without content. The caller still gets them with Success, but
// the call list ends at the get: nothing is added, so the next read asks the card again.
TEST(PivDataObjects, ShortDataObjectAnswersAreNotStored) {
  VirtualPivCard card("tavrin-0242");
  card.card().putObject(bytes("5FC10C"), bytes("53 00"));
  Bytes value;
  EXPECT_EQ(card.service().readDataObject(0x5FC10C, value, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(value), "5300");
  EXPECT_EQ(card.cache.calls, std::vector<std::string>{"get " + doKey("005FC10C")});
}

// Each row scripts the exact exchange. A 6700 to the extended form leads to the short form; a 6700
// to that as well leads to one SELECT and one more GET DATA. That last request goes out in short
// form at once, because the extended form has already failed. A second 6700 after the SELECT ends
// in GeneralError, and 6A82 is not retried at all.
TEST(PivDataObjects, WrongLengthSelectsTheApplicationAndRetriesOnce) {
  struct Row {
    const char* name;
    std::vector<card::testing::Step> steps;
    ServiceResult result;
    std::vector<std::string> calls;
  };
  // The calls of a miss that succeeds. The failing rows list the get alone, so a failed read must
  // leave no entry behind.
  std::vector<std::string> chuidReadAndStored = storeCalls("005FC102");
  chuidReadAndStored.insert(chuidReadAndStored.begin(), "get " + doKey("005FC102"));
  // The CHUID is read without a credential on every PIV card: it goes to the cache unasked.
  const Row rows[] = {
      // The command set takes a 6700 to the extended form for a card without extended length.
      {"6700 to the extended form: the short form",
       {answer(kGetChuid, "6700"), answer(kGetChuidShort, "5303AABBCC9000")}, ServiceResult::Success,
       chuidReadAndStored},
      {"6700 to both forms, then the object",
       {answer(kGetChuid, "6700"), answer(kGetChuidShort, "6700"), answer(kSelectPiv, "9000"),
        answer(kGetChuidShort, "5303AABBCC9000")},
       ServiceResult::Success, chuidReadAndStored},
      {"6700 to the short form twice",
       {answer(kGetChuid, "6700"), answer(kGetChuidShort, "6700"), answer(kSelectPiv, "9000"),
        answer(kGetChuidShort, "6700")},
       ServiceResult::GeneralError, {"get " + doKey("005FC102")}},
      {"6A82 is final", {answer(kGetChuid, "6A82")}, ServiceResult::NotFound, {"get " + doKey("005FC102")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPivBench bench(row.steps);
    Bytes value;
    EXPECT_EQ(bench.service.readDataObject(0x5FC102, value, false, false), row.result);
    // The value is compared on success only. The expected text lacks the final 9000 of the script,
    // as the status word is not part of the value.
    if (row.result == ServiceResult::Success) {
      EXPECT_EQ(hexOf(value), "5303AABBCC");
    }
    EXPECT_EQ(bench.cache.calls, row.calls);
    expectScriptDone(bench.stack);
  }
}

// A value read goes to the data cache when every PIV card gives it without a credential (the
// discovery object, the certificate of 9A), else only while the card says, in this hold of the
// card, that no credential that could have released it is verified: asked once per hold, again
// after the card was let go; the global PIN and the on-card comparison (96, 97) count only where
// the discovery object says they open what the PIN opens, and 6A88 for PIN 80 tells nothing.
TEST(PivDataObjects, ValuesGoToTheCacheOnlyWhileTheCardSaysNoPinIsVerified) {
  constexpr char kGetDiscovery[] = "00CB3FFF0000035C017E0000";
  constexpr char kGetRetired1[] = "00CB3FFF0000055C035FC10D0000";
  constexpr char kGetRetired2[] = "00CB3FFF0000055C035FC10E0000";
  constexpr char kGetAuthentication[] = "00CB3FFF0000055C035FC1050000";
  constexpr char kOcc1Status[] = "00200096";
  constexpr char kOcc2Status[] = "00200097";
  // Builds a discovery answer around the two policy bytes. The length 12 (18 bytes) covers 4F 0B
  // with the 11-byte identifier, 13 bytes, and 5F2F 02 with the policy, 5 bytes. A policy of
  // another size would make that length wrong.
  const auto discovery = [](const char* policy) {
    return std::string("7E124F0BA0000003080000100001005F2F02") + policy + "9000";
  };
  const std::string object = "5303AABBCC9000";
  // The steps a row can take, in the order given. The order matters: reading the discovery object
  // first tells the service which references it has to ask about later.
  enum class Do { ReadDiscovery, ReadRetired1, ReadRetired2, ReadAuthentication, LetGo };
  struct Row {
    const char* name;
    std::vector<Do> actions;
    std::vector<card::testing::Step> steps;
    // Tags of the objects that must reach the cache, in the order of their adds. An object that
    // was read but is missing here was returned to the caller and not stored.
    std::vector<const char*> stored;
  };
  // The object is read first and the status asked afterwards. Policy 4000 leads to a query of 80
  // alone, 6020 adds 00, 5010 adds 96 and 97; with no discovery object read, 80, 00, 96 and 97 are
  // all asked. The first 9000 ends the queries and keeps the value out of the cache. For 00, 96
  // and 97 a 6A88 counts as not verified, while for 80 it leaves the state unknown, so nothing is
  // stored. The discovery object and the certificate of 9A are stored without a query.
  const Row rows[] = {
      {"no PIN verified, the global PIN not in use: asked once",
       {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("4000")), answer(kGetRetired1, object), answer(kPinStatus, "63C3")},
       {"0000007E", "005FC10D"}},
      {"no PIN verified, the discovery object not read: the global PIN and the on-card comparison asked too",
       {Do::ReadRetired1, Do::ReadDiscovery},
       {answer(kGetRetired1, object), answer(kPinStatus, "63C2"), answer(kGlobalPinStatus, "6A88"),
        answer(kOcc1Status, "6A88"), answer(kOcc2Status, "6A88"), answer(kGetDiscovery, discovery("4000"))},
       {"005FC10D", "0000007E"}},
      {"the PIN verified", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("4000")), answer(kGetRetired1, object), answer(kPinStatus, "9000")},
       {"0000007E"}},
      {"the PIN verified, the certificate of 9A: not asked", {Do::ReadDiscovery, Do::ReadAuthentication},
       {answer(kGetDiscovery, discovery("4000")), answer(kGetAuthentication, object)},
       {"0000007E", "005FC105"}},
      {"the global PIN verified where it counts", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("6020")), answer(kGetRetired1, object), answer(kPinStatus, "63C3"),
        answer(kGlobalPinStatus, "9000")},
       {"0000007E"}},
      {"the on-card comparison 96 verified where it counts", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("5010")), answer(kGetRetired1, object), answer(kPinStatus, "63C3"),
        answer(kOcc1Status, "9000")},
       {"0000007E"}},
      {"the on-card comparison 97 verified where it counts, 96 absent", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("5010")), answer(kGetRetired1, object), answer(kPinStatus, "63C3"),
        answer(kOcc1Status, "6A88"), answer(kOcc2Status, "9000")},
       {"0000007E"}},
      {"no on-card comparison verified where it counts", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("5010")), answer(kGetRetired1, object), answer(kPinStatus, "63C3"),
        answer(kOcc1Status, "63C5"), answer(kOcc2Status, "6A88")},
       {"0000007E", "005FC10D"}},
      {"a card that does not answer the query", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("4000")), answer(kGetRetired1, object), answer(kPinStatus, "6D00")},
       {"0000007E"}},
      {"6A88 to the status query of PIN 80", {Do::ReadDiscovery, Do::ReadRetired1},
       {answer(kGetDiscovery, discovery("4000")), answer(kGetRetired1, object), answer(kPinStatus, "6A88")},
       {"0000007E"}},
      {"the card let go, then the PIN verified by another application",
       {Do::ReadDiscovery, Do::ReadRetired1, Do::LetGo, Do::ReadRetired2},
       {answer(kGetDiscovery, discovery("4000")), answer(kGetRetired1, object), answer(kPinStatus, "63C3"),
        answer(kGetRetired2, object), answer(kPinStatus, "9000")},
       {"0000007E", "005FC10D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPivBench bench(row.steps);
    for (const Do action : row.actions) {
      Bytes value;
      if (action == Do::LetGo) {
        // Stands for the end of a hold: what was learnt about the verified state is dropped. In
        // the last row the first hold answered 63C3 and its object was stored; after this call the
        // service has to ask again, gets 9000, and keeps the second object out.
        bench.service.forgetLearntVerified();
      } else if (action == Do::ReadDiscovery) {
        EXPECT_EQ(bench.service.readDiscoveryObject(), ServiceResult::Success);
      } else {
        // The two retired slots need the status answer before they are stored; 5FC105, the
        // certificate of 9A, does not.
        const std::uint32_t tag = action == Do::ReadRetired1   ? 0x5FC10D
                                  : action == Do::ReadRetired2 ? 0x5FC10E
                                                               : 0x5FC105;
        // The read succeeds in every row, whatever the status queries answer: they decide about
        // storing, not about the caller's result.
        EXPECT_EQ(bench.service.readDataObject(tag, value, false, false), ServiceResult::Success);
      }
    }
    std::vector<std::string> added;
    // Only the adds matter here. The gets of the reads are left out, so the comparison is about
    // what became visible in the cache.
    for (const std::string& call : bench.cache.calls)
      if (call.compare(0, 4, "add ") == 0) added.push_back(call);
    std::vector<std::string> expected;
    // The first of the store calls is the add itself; the rest are left aside, as the filter above
    // keeps only lines that begin with "add ".
    for (const char* tag : row.stored) expected.push_back(storeCalls(tag).front());
    EXPECT_EQ(added, expected);
    expectScriptDone(bench.stack);
  }
}

// With PIN 80 verified the card gives the fingerprints out. The service must neither store them,
// where others could read them without the PIN, nor take a cached value in their place. The empty
// call list at the end covers both directions: no get and no add.
TEST(PivDataObjects, CredentialProtectedObjectsStayOutOfTheSharedCache) {
  VirtualPivCard card("tavrin-0242");
  card.card().setVerified(0x80, true);
  card.card().putObject(bytes("5FC103"), bytes("53 03 BC 01 00"));
  // Writing to entries directly is not recorded in calls, so the planted value does not disturb
  // the check for an empty list.
  card.cache.entries[doKey("005FC103")] = bytes("53 03 01 02 03");  // planted by someone else
  Bytes fingerprints;
  EXPECT_EQ(card.service().readDataObject(0x5FC103, fingerprints, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(fingerprints), "5303BC0100");
  // The same holds for a read by file id: 0x6010 goes to the card and leaves the cache alone.
  Bytes file;
  EXPECT_EQ(card.service().readFile(pathOf(0x6010), file, false, false), ServiceResult::Success);
  EXPECT_EQ(card.cache.calls, std::vector<std::string>{});
}

// Record n is read with READ BINARY and P1 = 80 + n, so record 2 is 00 B0 82 00 and record 3 is 00
// B0 83 00. Most failures lead to one SELECT and one second read, whose answer decides the result;
// 6D00 ends the read at once.
TEST(PivDataObjects, RecordReads) {
  struct Row {
    const char* name;
    std::vector<card::testing::Step> steps;
    ServiceResult result;
    std::string record;
  };
  const Row rows[] = {
      {"one read", {answer("00B0820000", "0102039000")}, ServiceResult::Success, "010203"},
      {"no answer: select and read again",
       {noResponse("00B0820000"), answer(kSelectPiv, "9000"), answer("00B0820000", "0A9000")},
       ServiceResult::Success, "0A"},
      // Read a second time, in the PIV application: no record there either is NotFound.
      {"absent record",
       {answer("00B0820000", "6A82"), answer(kSelectPiv, "9000"), answer("00B0820000", "6A82")},
       ServiceResult::NotFound, "unchanged"},
      {"empty answer", {answer("00B0820000", "9000"), answer(kSelectPiv, "9000"), answer("00B0820000", "9000")},
       ServiceResult::NotFound, "unchanged"},
      {"any other failure", {answer("00B0820000", "6F00"), answer(kSelectPiv, "9000"), answer("00B0820000", "6F00")},
       ServiceResult::GeneralError, "unchanged"},
      // A plain PIV card: READ BINARY is not asked again, not even after a SELECT.
      {"instruction unknown", {answer("00B0820000", "6D00")}, ServiceResult::NotSupported, "unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPivBench bench(row.steps);
    // The output starts with recognisable bytes, so a failed read that cleared or overwrote it
    // would show. The next comparison turns them back into the word used in the rows.
    Bytes record = bytes("756E6368616E676564");  // "unchanged"
    EXPECT_EQ(bench.service.readRecord(2, record, false), row.result);
    EXPECT_EQ(record == bytes("756E6368616E676564") ? "unchanged" : hexOf(record), row.record);
    // Success stores what was read, empty bytes too.
    EXPECT_EQ(bench.cache.entries.count("!EF!02"), row.result == ServiceResult::Success ? 1u : 0u);
    expectScriptDone(bench.stack);
  }

  // With the last argument set the cache is still asked, and may answer, but the value read from
  // the card is not added. This differs from the bypass, which skips the get and does add.
  ScriptedPivBench bench({answer("00B0830000", "0102039000")});
  Bytes record;
  EXPECT_EQ(bench.service.readRecord(3, record, false, true), ServiceResult::Success);
  EXPECT_EQ(bench.cache.calls, std::vector<std::string>{"get !EF!03"}) << "do-not-store";
  expectScriptDone(bench.stack);
}

// Record 3 is written with UPDATE BINARY, 00 D6 83 00, followed by the length 03 and the data. The
// length check comes before any command: three bytes against a maximum of 2 send nothing. The
// cache entry is added only after the card has answered 9000, so a refused write never leaves a
// value there that the card does not hold. Unlike a read, a refused write is not repeated after a
// SELECT.
TEST(PivDataObjects, RecordWrites) {
  struct Row {
    const char* name;
    std::uint64_t maxLength;
    bool doNotStore;
    std::vector<card::testing::Step> steps;
    ServiceResult result;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"written and stored", kNoLength, false, {answer("00D6830003010203", "9000")}, ServiceResult::Success,
       {"add !EF!03"}},
      {"maximum 0 is none", 0, false, {answer("00D6830003010203", "9000")}, ServiceResult::Success, {"add !EF!03"}},
      {"maximum met", 3, true, {answer("00D6830003010203", "9000")}, ServiceResult::Success, {}},
      {"too long", 2, false, {}, card::serviceResultFromCode(0xA0020014), {}},
      {"refused: the card's reason", kNoLength, false, {answer("00D6830003010203", "6982")},
       ServiceResult::AccessDenied, {}},
      {"full", kNoLength, false, {answer("00D6830003010203", "6A84")}, ServiceResult::NoMemory, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPivBench bench(row.steps);
    EXPECT_EQ(bench.service.writeRecord(3, bytes("010203"), row.maxLength, row.doNotStore), row.result);
    EXPECT_EQ(bench.cache.calls, row.calls);
    expectScriptDone(bench.stack);
  }
  SCOPED_TRACE("the card identifier is record 3");
  // The caller passes no record number. P1 is 83, so the two bytes go to record 3, while
  // readStateRecord is tested on record 2.
  ScriptedPivBench bench({answer("00D6830002CAFE", "9000")});
  EXPECT_EQ(bench.service.writeStateRecord(bytes("CAFE")), ServiceResult::Success);
  expectScriptDone(bench.stack);
}

// The record is a version byte, a byte that is kept, and two 16-bit counters with the low byte
// first. In 01 00 FF 00 the first counter is 0x00FF and becomes 0x0100, written 00 01; the missing
// second counter starts at 0 and becomes 01 00. In the second row FFFF wraps to 0000 without a
// carry into its neighbour, 0x1234 becomes 0x1235 (35 12), and the version 02 is set back to 01
// while 07 stays.
TEST(PivDataObjects, ChangeCounters) {
  struct Row {
    const char* name;
    std::string record;
    std::string written;
  };
  const Row rows[] = {
      {"4 bytes extended to 6", "0100FF00", "010000010100"},
      {"counter FF FF wraps", "0207FFFF3412", "010700003512"},
      {"longer records keep their tail", "01000100020099AA", "01000200030099AA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The length byte of the write command: two hex digits per byte, so 12 digits give 06 and the
    // 16 digits of the longest row give 08.
    const std::string length = hexOf(Bytes{static_cast<std::uint8_t>(row.written.size() / 2)});
    ScriptedPivBench bench({answer("00B0820000", row.record + "9000"), answer("00D68200" + length + row.written, "9000")});
    bench.cache.entries["!EF!02"] = bytes("01 00 55 55 55 55");  // stale: the touch reads the card
    EXPECT_EQ(bench.service.updateChangeCounters(), ServiceResult::Success);
    // The write replaces the stale entry with the new record, so other readers of the cache see
    // the moved counters.
    EXPECT_EQ(hexOf(bench.cache.entries["!EF!02"]), row.written);
    expectScriptDone(bench.stack);
  }
  // The absent record is looked for a second time after a SELECT. When that fails too, no UPDATE
  // BINARY may follow: without the old counters there is nothing to count on from.
  SCOPED_TRACE("a failed read writes nothing");
  ScriptedPivBench bench({answer("00B0820000", "6A82"), answer(kSelectPiv, "9000"), answer("00B0820000", "6A82")});
  EXPECT_EQ(bench.service.updateChangeCounters(), ServiceResult::NotFound);
  expectScriptDone(bench.stack);
}

// The same update without a script: the preset's record 01 00 00 00 00 00 has both counters at 0,
// and both read 1 afterwards.
TEST(PivDataObjects, ChangeCountersOnTheVirtualCard) {
  VirtualPivCard card("tavrin-0242");
  EXPECT_EQ(card.service().updateChangeCounters(), ServiceResult::Success);
  Bytes record;
  EXPECT_EQ(card.service().readStateRecord(record, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(record), "010001000100");
}

// The planted record carries counters of 9, the card's record counters of 0, so the returned bytes
// show which one was used. The value from the card is then added to the cache in place of the
// planted one.
TEST(PivDataObjects, StateRecordReadsBypassTheCache) {
  VirtualPivCard card("tavrin-0242");
  card.cache.entries["!EF!02"] = bytes("01 00 09 00 09 00");
  Bytes record = bytes("AA");
  EXPECT_EQ(card.service().readStateRecord(record, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(record), "010000000000");
  EXPECT_EQ(card.cache.calls, std::vector<std::string>{"add !EF!02"});

  auto state = card.card().state();
  state.records.erase(2);
  card.card().setState(state);
  card.service().selectApplication(true);
  // Set again because the successful read above overwrote it. The failed read must leave this byte
  // as it is.
  record = bytes("AA");
  EXPECT_NE(card.service().readStateRecord(record, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(record), "AA") << "copied out only on success";
}

TEST(PivDataObjects, ScrambledStateRecordKeepsVersionOne) {
  // The cardcf version byte stays 1 whatever the random bytes are; the cached record 2, which
  // cardcf is read from, is the one on the card.
  VirtualPivCard card("tavrin-0242");
  Bytes record;
  // Gives the service a last-seen record to compare with. A refresh that finds another record on
  // the card does not stamp the cache, and the add expected in each round below would be missing.
  ASSERT_EQ(card.service().readRecord(2, record, false), ServiceResult::Success);
  // Repeated because the other bytes are random: a single round could produce 01 in the first byte
  // by chance.
  for (int i = 0; i < 16; ++i) {
    card.cache.calls.clear();
    EXPECT_EQ(card.service().refreshStateRecord({}), ServiceResult::Success);
    const Bytes written = card.card().state().records.at(2);
    // The preset's record has six bytes; the stamp is always written with its full eight.
    ASSERT_EQ(written.size(), 8u);
    EXPECT_EQ(written[0], 0x01);
    EXPECT_EQ(card.cache.calls, std::vector<std::string>{"add !EF!02"});
    // The cache has to hold the very bytes that went to the card, since the stamp differs from
    // round to round and could not be derived again.
    EXPECT_EQ(hexOf(card.cache.entries.at("!EF!02")), hexOf(written));
  }
}

TEST(PivDataObjects, ScrambledStateRecordKeepsTheBytesAfterTheStamp) {
  // The bytes after the eight-byte stamp are the card object's: a scramble writes them on, as it
  // last read them from the card or was given them.
  VirtualPivCard card("tavrin-0242");
  auto state = card.card().state();
  // Twelve bytes: the first eight are the stamp's, the last four, C1 02 9A 00, are the tail to be
  // preserved.
  state.records[2] = bytes("01 00 00 00 00 00 00 00 C1 02 9A 00");
  card.card().setState(state);
  Bytes record;
  // Read past the cache, so the tail the service keeps is the one just put on the card.
  ASSERT_EQ(card.service().readRecord(2, record, true), ServiceResult::Success);
  EXPECT_EQ(hexOf(card.service().stateRecordTail()), "C1029A00");
  ASSERT_EQ(card.service().refreshStateRecord({}), ServiceResult::Success);
  Bytes written = card.card().state().records.at(2);
  ASSERT_EQ(written.size(), 12u);
  EXPECT_EQ(hexOf(Bytes(written.begin() + 8, written.end())), "C1029A00");

  // A tail that was set explicitly wins over the one still on the card: the card holds C1 02 9A 00
  // at this point, and the refresh writes C1 02 9C 01.
  card.service().setStateRecordTail(bytes("C1 02 9C 01"));
  ASSERT_EQ(card.service().refreshStateRecord({}), ServiceResult::Success);
  written = card.card().state().records.at(2);
  EXPECT_EQ(hexOf(Bytes(written.begin() + 8, written.end())), "C1029C01");

  // A record of six bytes has no tail: the stamp alone goes back.
  state = card.card().state();
  state.records[2] = bytes("01 00 00 00 00 00");
  card.card().setState(state);
  // This read must also clear the tail set above. If it stayed, the next refresh would write
  // twelve bytes rather than eight.
  ASSERT_EQ(card.service().readRecord(2, record, true), ServiceResult::Success);
  EXPECT_TRUE(card.service().stateRecordTail().empty());
  ASSERT_EQ(card.service().refreshStateRecord({}), ServiceResult::Success);
  EXPECT_EQ(card.card().state().records.at(2).size(), 8u);
}

TEST(PivDataObjects, TheStateRecordStepTellsAnotherProcessChangeAndTheCardsRefusal) {
  // Record 2 is read past the cache before each new stamp: a record other than the one this
  // service last saw means another process changed the card (remembered until the next load, and
  // the shared cache is not stamped as following the card); the card's refusal of the stamp is
  // the step's result, and remembered too; a card without the record has nothing to move.
  struct Row {
    const char* name;
    const char* preset;
    const char* elsewhere;  // record 2 another process wrote after the first read ("": none)
    std::uint16_t refusal;  // the card's answer to the stamp, once (0: none)
    ServiceResult result;
    bool changedElsewhere;
    bool stamped;  // record 2 changed on the card
  };
  const Row rows[] = {
      {"nothing else changed", "tavrin-0242", "", 0, ServiceResult::Success, false, true},
      {"another process's stamp", "tavrin-0242", "01 11 22 33 44 55 66 77 C1 02 9C 01", 0, ServiceResult::Success,
       true, true},
      {"the stamp refused: card full", "tavrin-0242", "", 0x6A84, ServiceResult::NoMemory, true, false},
      {"the stamp refused: security status", "tavrin-0242", "", 0x6982, ServiceResult::AccessDenied, true, false},
      {"a card without record 2", "nist-legacy", "", 0, ServiceResult::Success, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualPivCard card(row.preset);
    Bytes record;
    // The result is not checked, because one preset has no record 2. Where it exists, this read
    // fixes what the service counts as last seen.
    card.service().readRecord(2, record, true);
    if (*row.elsewhere) {
      auto state = card.card().state();
      state.records[2] = bytes(row.elsewhere);
      card.card().setState(state);
    }
    // Matches the header of UPDATE BINARY for record 2, so reads of that record still work and
    // only the stamp is refused.
    if (row.refusal != 0)
      card.card().addFault({"refuse", {0x00, 0xD6, 0x82, 0x00}, {}, 0, 1, vcard::FaultRule::Action::Status,
                            row.refusal});
    // Taken after the other process's write, so a difference from the later copy can only come
    // from the refresh under test.
    const auto before = card.card().state().records;
    card.cache.calls.clear();
    EXPECT_EQ(card.service().refreshStateRecord({}), row.result);
    const auto after = card.card().state().records;
    // A stamp is random, so a written record differs from the one before it; a refused stamp or a
    // missing record leaves the records equal.
    EXPECT_EQ(after != before, row.stamped);
    EXPECT_EQ(card.service().cardChangedElsewhere(), row.changedElsewhere);
    const bool cacheStamped =
        std::find(card.cache.calls.begin(), card.cache.calls.end(), "add !EF!02") != card.cache.calls.end();
    // The add needs both conditions. In the second row the stamp reaches the card, but the cache
    // may still hold values from before the foreign change; a matching stamp would present them as
    // current.
    EXPECT_EQ(cacheStamped, row.stamped && !row.changedElsewhere) << "the shared cache follows only its own change";
    if (*row.elsewhere) {
      // The service first saw a six-byte record without a tail, so these four bytes can only come
      // from reading the card again just before the stamp.
      EXPECT_EQ(hexOf(Bytes(after.at(2).begin() + 8, after.at(2).end())), "C1029C01") << "the card's tail goes on";
    }
    if (row.changedElsewhere) {
      // Loading the content brings the service up to date with the card, after which earlier
      // foreign changes no longer count.
      card.service().loadCardContent();
      EXPECT_FALSE(card.service().cardChangedElsewhere()) << "a load clears it";
    }
  }
}

// The certificate is the value of tag 70; tag 71 says whether it is compressed. Only the value 01
// leads to inflation: 00, 02, an empty 71 and a missing 71 return the bytes as they are. If the
// inflation fails the result is empty, not the raw bytes.
TEST(PivDataObjects, ExtractCertificate) {
  const Bytes der = bytes("3003020101");
  const Bytes gz = vcard::gzipStored(der);
  // The length is written as one byte, which is valid for values below 128 bytes only. The test
  // values are far shorter.
  auto tlv70 = [](const Bytes& value) {
    Bytes out{0x70, static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  // Keeps the parts in the order given, which the row with 71 in front of 70 depends on: the
  // compression flag must work from either side.
  auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char* name;
    Bytes object;
    Bytes expected;
  };
  // In the cut row 71 claims three bytes and one follows. The 70 before it is complete, yet the
  // whole object is refused.
  const Row rows[] = {
      {"plain", join({tlv70(der), bytes("710100 7200 FE00")}), der},
      {"no CertInfo", tlv70(der), der},
      {"empty CertInfo", join({tlv70(der), bytes("7100")}), der},
      {"CertInfo 02 is not compression", join({tlv70(der), bytes("710102")}), der},
      {"compressed, gzip", join({tlv70(gz), bytes("710101 7200 FE00")}), der},
      {"CertInfo before 70", join({bytes("710101"), tlv70(gz)}), der},
      {"compressed but not inflating", join({tlv70(der), bytes("710101")}), {}},
      {"no 70", bytes("710100 7200 FE00"), {}},
      {"cut TLV", join({tlv70(der), bytes("7103 01")}), {}},
      {"empty", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hexOf(PivService::extractCertificate(row.object)), hexOf(row.expected));
  }
}

// The certificates are read from a card that stores them plainly and then from one that stores
// them compressed; both must give the same bytes. The cut stream still reports Success, with empty
// content, so a caller must check for an empty certificate and not rely on the result alone.
TEST(PivDataObjects, CompressedCertificatesOnTheVirtualCard) {
  struct Row {
    std::uint8_t key;
    const char* form;
    bool inflates;
  };
  const Row rows[] = {{0x9A, "gzip", true},
                      {0x9C, "zlib", true},
                      {0x9D, "cut gzip stream", false},
                      {0x9E, "raw 70 TLV of gzip", true}};
  // The same certificates stored plainly (one virtual reader at a time).
  std::map<std::uint8_t, Bytes> plain;
  {
    VirtualPivCard card("tavrin-0242");
    for (const Row& row : rows) {
      ASSERT_EQ(card.service().readFile(certificatePath(row.key), plain[row.key], false, false),
                ServiceResult::Success);
      ASSERT_FALSE(plain[row.key].empty());
      // 30 is the SEQUENCE that opens a DER certificate, so the object's outer tags have already
      // been removed.
      EXPECT_EQ(plain[row.key][0], 0x30);
    }
  }
  VirtualPivCard compressed("compressed");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    // The starting byte shows that the output is really emptied for the stream that does not
    // inflate, and not just left untouched.
    Bytes certificate = bytes("AA");
    EXPECT_EQ(compressed.service().readFile(certificatePath(row.key), certificate, false, false),
              ServiceResult::Success);
    EXPECT_EQ(hexOf(certificate), row.inflates ? hexOf(plain[row.key]) : "");
  }
}

// The file content is the value of the single TLV the object consists of: 53 02 AA BB gives AA BB,
// and another tag such as 30 is accepted as long as it has content. Empty content is a success for
// 53 but an error for another tag. Two TLVs in a row are an error. A discovery object with a byte
// after its end is a success without content.
TEST(PivDataObjects, FileShapes) {
  struct Row {
    const char* name;
    const char* tag;
    std::uint16_t id;
    std::string object;
    ServiceResult result;
    std::string content;
  };
  const Row rows[] = {
      {"discovery object", "7E", 0x6050, "7E 03 4F 01 A0", ServiceResult::Success, "4F01A0"},
      {"discovery object with a trailing byte", "7E", 0x6050, "7E 03 4F 01 A0 00", ServiceResult::Success, ""},
      {"data object in 53", "5FC102", 0x3000, "53 02 AA BB", ServiceResult::Success, "AABB"},
      {"empty 53", "5FC102", 0x3000, "53 00", ServiceResult::Success, ""},
      {"empty 53 of a certificate", "5FC105", 0x0101, "53 00", ServiceResult::Success, ""},
      {"another TLV", "5FC102", 0x3000, "30 02 AA BB", ServiceResult::Success, "AABB"},
      {"another empty TLV", "5FC102", 0x3000, "30 00", ServiceResult::GeneralError, "unchanged"},
      {"two TLVs", "5FC102", 0x3000, "53 01 AA 53 01 BB", ServiceResult::GeneralError, "unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualPivCard card("tavrin-0242", false);
    card.card().putObject(bytes(row.tag), bytes(row.object));
    // Tells an output left alone on failure from one emptied on success; both cases occur in the
    // rows.
    Bytes content = bytes("756E6368616E676564");
    EXPECT_EQ(card.service().readFile(pathOf(row.id), content, false, false), row.result);
    EXPECT_EQ(content == bytes("756E6368616E676564") ? "unchanged" : hexOf(content), row.content);
  }
}

// An application in the path takes the read away from the data objects even for the id 0x0101,
// which without one is a certificate; so does an id that maps to no object. The return values are
// ignored: the keys alone show the way taken, "!EF!:" with the application and id, as against
// "!EF!02" for a record.
TEST(PivDataObjects, FilesOutsideTheDataObjectsGoToTheGenericService) {
  VirtualPivCard card("tavrin-0242");
  datamodel::ObjectPath inApplication = pathOf(0x0101);
  inApplication.adfList.push_back(bytes("A000000308000010000100"));
  Bytes content;
  card.service().readFile(inApplication, content, false, false);
  card.service().readFile(pathOf(0x1234), content, false, false);  // no data object
  ASSERT_EQ(card.cache.calls.size(), 2u);
  EXPECT_EQ(card.cache.calls[0], "get !EF!:A000000308000010000100:0101");
  EXPECT_EQ(card.cache.calls[1], "get !EF!:1234");
}

TEST(PivDataObjects, KspDataFilesAreNotDecoded) {
  VirtualPivCard card("tavrin-0242", false);
  card.card().putObject(bytes("5FC102"), bytes("53 03 04 01 AA"));
  Bytes content;
  // Only the outer 53 03 is removed. The content 04 01 AA comes back with its leading bytes
  // intact.
  EXPECT_EQ(card.service().readKspDataFile(pathOf(0x3000), content, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(content), "0401AA");
}

// The second argument chooses the kind of key: true gives an elliptic curve point, false an RSA
// modulus. The point has 65 bytes, 04 followed by two coordinates of 32 bytes; the modulus has 256
// bytes, a 2048-bit key. What is cached is the same bare value, without a wrapper.
TEST(PivDataObjects, PublicKeys) {
  VirtualPivCard card("tavrin-0242");
  Bytes point;
  EXPECT_EQ(card.service().readPublicKey(keyPath(0x9A), true, point), ServiceResult::Success);
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  Bytes modulus;
  EXPECT_EQ(card.service().readPublicKey(keyPath(0x9C), false, modulus), ServiceResult::Success);
  EXPECT_EQ(modulus.size(), 256u);
  EXPECT_EQ(card.cache.entries["!PUBLIC_KEY!9C"], modulus);

  // A slot without a key: a failure, nothing cached.
  card.cache.calls.clear();
  Bytes none = bytes("AA");
  EXPECT_NE(card.service().readPublicKey(keyPath(0x85), true, none), ServiceResult::Success);
  EXPECT_EQ(card.cache.calls, std::vector<std::string>{"get !PUBLIC_KEY!85"});
  EXPECT_EQ(card.cache.entries.count("!PUBLIC_KEY!85"), 0u);
}

// The service asks the stack first and switches secure messaging on only where it is off. The
// trail of an active stack must stay empty, so the call can be repeated freely.
TEST(PivDataObjects, EnsureSecureMessaging) {
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "already on" : "off");
    ScriptedApduStack stack;
    stack.setSecureMessagingActive(active);
    PivService service(&stack, pivAid(), iso7816::Aid(), 7);
    service.ensureSecureMessaging();
    EXPECT_EQ(stack.trail(), active ? std::vector<std::string>{} : std::vector<std::string>{"enable sm"});
  }
}

// One function takes both gzip and zlib streams and is not told which it gets. The output buffer
// is reused on purpose: after a failure it must be empty, with nothing left from the successful
// call before.
TEST(PivDataObjects, InflateBuffer) {
  const Bytes data = bytes("000102030405060708090A0B0C0D0E0F");
  Bytes out;
  EXPECT_TRUE(inflateBuffer(vcard::gzipStored(data), out));
  EXPECT_EQ(out, data);
  EXPECT_TRUE(inflateBuffer(vcard::zlibStored(data), out));
  EXPECT_EQ(out, data);
  EXPECT_FALSE(inflateBuffer(data, out));
  EXPECT_TRUE(out.empty());
  Bytes cut = vcard::gzipStored(data);
  // A gzip stream ends with eight bytes of checksum and length. Cutting six leaves the compressed
  // data whole and only the trailer incomplete, and that alone must be enough for a refusal.
  cut.resize(cut.size() - 6);
  EXPECT_FALSE(inflateBuffer(cut, out));
  EXPECT_TRUE(inflateCertificate(cut).empty());
}

// A zlib stream of the data at the best compression.
Bytes deflated(const Bytes& data) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 takes
  // the capacity in length and returns the bytes really used there, which is why the buffer is cut
  // afterwards.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(length);
  return out;
}

TEST(PivDataObjects, InflationStopsBelowFourMebibytes) {
  // Stored blocks of 0x3FFFFF bytes fit exactly; one byte more does not. Compressed streams that
  // inflate to hundreds of times their length grow the output on the way: the same bound holds.
  struct Row {
    const char* name;
    Bytes stream;
    std::size_t inflated;  // 0: refused
  };
  Bytes mixed(0x3FFFFF);
  // A pattern that changes along the buffer: i * 7 repeats every 256 bytes, and i >> 9 alters it
  // from one 512-byte block to the next. At i = 0 the byte is 00, at i = 512 it is 01. A block
  // lost, doubled or moved while the output grows would show, which a constant fill would hide.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  Bytes cutStream = deflated(Bytes(300000, 0x11));
  cutStream.resize(cutStream.size() / 2);
  // The bound is 0x3FFFFF = 4,194,303 bytes, one less than 4 MiB, and 0x400000 is refused. It
  // applies to the inflated size, so the strongly compressed streams are held to it however short
  // they are.
  const Row rows[] = {
      {"stored, at the bound", vcard::zlibStored(Bytes(0x3FFFFF, 0x5A)), 0x3FFFFF},
      {"stored, one byte over", vcard::zlibStored(Bytes(0x400000, 0x5A)), 0},
      {"deflated, at the bound", deflated(Bytes(0x3FFFFF, 0x5A)), 0x3FFFFF},
      {"deflated, one byte over", deflated(Bytes(0x400000, 0x5A)), 0},
      {"deflated, far over", deflated(Bytes(0x1000000, 0x00)), 0},
      {"deflated, mixed bytes at the bound", deflated(mixed), 0x3FFFFF},
      {"deflated, short", deflated(Bytes(3, 0x01)), 3},
      {"deflated, cut in the middle", cutStream, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The byte already in the buffer shows that the output replaces the old content: the size must
    // match exactly on success and be 0 on refusal.
    Bytes out = {0x01};
    EXPECT_EQ(inflateBuffer(row.stream, out), row.inflated != 0);
    EXPECT_EQ(out.size(), row.inflated);
  }
  // The rows compare sizes only; here the mixed bytes themselves are compared, over the largest
  // output allowed.
  EXPECT_EQ(inflateCertificate(deflated(mixed)), mixed);
}

}  // namespace
}  // namespace scframework::piv
