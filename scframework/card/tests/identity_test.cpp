// Card identity of the generic service: versions and their cache entries, the card manager's
// platform version and identification data, names, serial numbers and capabilities.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/cardcapabilities.h"
#include "scframework/card/cardservice.h"
#include "scframework/card/tests/servicetest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::iso7816::Aid;
using scframework::iso7816::testing::ScriptedApduStack;

// Application identifier given to the service's constructor. The version cache keys embed it
// between exclamation marks, as in !A000000308000010000100!AppletVersion, so changing it here
// means changing those keys and the SELECT below as well.
const char kPivAid[] = "A000000308000010000100";
// SELECT by AID: P1 04 selects by name, P2 0C asks for no response data, and the length 0B is the
// 11 bytes of the identifier that follows.
const char kSelectPiv[] = "00 A4 04 0C 0B A000000308000010000100";
// First card manager identifier tried when the platform version is read. The one below is tried
// after it when the card answers this one with 6A82.
const char kSelectGp[] = "00 A4 04 0C 07 A0000001510000";
const char kSelectOp[] = "00 A4 04 0C 07 A0000000030000";
// GET DATA for object DF66. The applet, commercial and platform commercial versions are all read
// with this command. The applet version takes four bytes out of the answer, while the other two
// keep the answer whole.
const char kGetVersion[] = "00 CA DF 66 00";

// Turns a spaced command from the script into the form the stack's trail uses, "tx " followed by
// the hex digits without spaces.
std::string tx(const std::string& command) { return "tx " + hexOf(bytes(command)); }

// The stores in the order made, each with the bytes now under its key.
std::vector<std::string> adds(const RecordingCache& cache) {
  // Dropping the four characters of "add " leaves the cache key, so "add CPLC" looks up CPLC. The
  // value comes from the present entries: a key stored twice would show its last value in both
  // lines, and a key since removed would make at() throw.
  std::vector<std::string> out;
  for (const auto& call : cache.calls)
    if (call.rfind("add ", 0) == 0) out.push_back(call + " " + hexOf(cache.entries.at(call.substr(4))));
  return out;
}

// Selections record their arguments and send a plain SELECT by AID, so the script shows them.
class IdentityService : public CardService {
 public:
  // Passes the fixed identifier and an empty second one to the base class. The stack may be null,
  // which the tests that send nothing rely on.
  explicit IdentityService(ScriptedApduStack* stack, std::int32_t cardType = 0)
      : CardService(stack, Aid(kPivAid), Aid(), cardType) {}
  // The force flag is only recorded; the same SELECT goes out with or without it. A test must
  // therefore look at selections, not at the script, to tell a forced selection from an unforced
  // one.
  ServiceResult selectApplication(bool force) override {
    selections.push_back(std::string("application") + (force ? " forced" : ""));
    return checkCardResult(card()->selectApplication(m_aid));
  }
  // Records the identifier in hex, with " forced" appended when asked, for example "A0000001510000
  // forced". The card's answer is converted to a service result, so a scripted 6A82 reaches the
  // caller as a failed selection.
  ServiceResult selectAid(Bytes aid, bool force) override {
    selections.push_back(hexOf(aid) + (force ? " forced" : ""));
    return checkCardResult(card()->selectApplication(Aid(aid)));
  }
  using CardService::installCard;
  // Selections in call order, including those the card refused, because the entry is added before
  // the command is sent.
  std::vector<std::string> selections;
};

// Builds a DF66 answer that carries the applet version at offset 7, most significant byte first.
// For 0x0A0B0C0D the bytes 0A 0B 0C 0D stand at offsets 7 to 10 of 13.
std::vector<std::uint8_t> versionObject(std::uint32_t version) {
  std::vector<std::uint8_t> v = bytes("DF660B00000000");
  // Shifts of 24, 16, 8 and 0 emit the high byte first; the cast keeps the low eight bits of each
  // shifted value.
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(version >> shift));
  v.push_back(0);
  v.push_back(0);
  return v;
}

// A complete set of cache entries must answer the three version getters without a command and
// without storing anything again.
TEST(CardIdentity, CachedVersionsSendNothing) {
  ScriptedApduStack stack;
  IdentityService service(&stack);
  RecordingCache cache;
  // The cached applet version is four bytes, least significant first, so 04 03 02 01 reads back as
  // 0x01020304. The card's own object has the opposite byte order.
  cache.entries["!A000000308000010000100!AppletVersion"] = bytes("04030201");
  // The key must be spelled exactly as the service spells it, which the stores expected further
  // down also show; any other spelling makes the lookup a miss. The value is the whole object, tag
  // included.
  cache.entries["!A000000308000010000100!CommencialVersion"] = bytes("DF6603010203");
  cache.entries["!A000000308000010000100!InternalVersion"] = bytes("DF670101");
  service.setDataCacheCallbacks(cache.callbacks());

  std::uint32_t applet = 0;
  EXPECT_EQ(service.getAppletVersion(applet), ServiceResult::Success);
  EXPECT_EQ(applet, 0x01020304u);
  Bytes commercial, internal;
  EXPECT_EQ(service.getCommercialVersion(commercial), ServiceResult::Success);
  EXPECT_EQ(hexOf(commercial), "DF6603010203");
  EXPECT_EQ(service.getInternalVersion(internal), ServiceResult::Success);
  EXPECT_EQ(hexOf(internal), "DF670101");
  EXPECT_EQ(sentCount(stack), 0u);
  EXPECT_TRUE(adds(cache).empty());
}

// A read from the card must be converted before it is stored: 0x0A0B0C0D arrives high byte first
// and is cached as 0D 0C 0B 0A. The script holds a single answer, so a second read would not match
// it.
TEST(CardIdentity, AppletVersionReadFromTheCardIsStoredAsFourBytes) {
  ScriptedApduStack stack;
  IdentityService service(&stack);
  RecordingCache cache;
  service.setDataCacheCallbacks(cache.callbacks());
  script(stack, {answer(kGetVersion, versionObject(0x0A0B0C0D), 0x9000)});

  std::uint32_t version = 0;
  EXPECT_EQ(service.getAppletVersion(version), ServiceResult::Success);
  EXPECT_EQ(version, 0x0A0B0C0Du);
  EXPECT_EQ(adds(cache), std::vector<std::string>{"add !A000000308000010000100!AppletVersion 0D0C0B0A"});

  // Remembered for the service's lifetime: no second read even without a cache.
  service.setDataCacheCallbacks(DataCacheCallbacks());
  // Cleared so that the next check cannot pass on the value left by the first call.
  version = 0;
  EXPECT_EQ(service.getAppletVersion(version), ServiceResult::Success);
  EXPECT_EQ(version, 0x0A0B0C0Du);
  expectScriptFollowed(stack, "applet version");
}

// The applet version is read at most twice. Status 6A88 or a too short answer leads to an unforced
// selection before the second read, 6A86 to a forced one, and 6982 to no retry. The second read's
// outcome is final, whatever it is.
TEST(CardIdentity, AppletVersionRetries) {
  struct Row {
    const char* name;
    const char* cached;  // null: no entry
    std::vector<Step> steps;
    ServiceResult result;
    // Expected selections in order. This is where the forced and unforced retries differ, since
    // their commands are identical.
    std::vector<std::string> selections;
    // Expected output after the call; 0x55 is the preset value and means that a failing call left
    // the output alone.
    std::uint32_t version;
  };
  // In the first row the read gives 6A88, the application is selected once, and the second read
  // supplies 7. In the cached rows the entry does not have the four bytes a version needs, so the
  // card is read as if there were no entry.
  const std::vector<Row> rows = {
      {"not found: unforced select, one more read",
       nullptr,
       {answer(kGetVersion, "6A88"), answer(kSelectPiv, "9000"), answer(kGetVersion, versionObject(7), 0x9000)},
       ServiceResult::Success,
       {"application"},
       7},
      {"not found twice",
       nullptr,
       {answer(kGetVersion, "6A88"), answer(kSelectPiv, "9000"), answer(kGetVersion, "6A88")},
       ServiceResult::NotImplemented,
       {"application"},
       0x55},
      {"answer too short is a general error: unforced select",
       nullptr,
       {answer(kGetVersion, "DF66 9000"), answer(kSelectPiv, "9000"), answer(kGetVersion, versionObject(9), 0x9000)},
       ServiceResult::Success,
       {"application"},
       9},
      {"invalid parameter: forced select",
       nullptr,
       {answer(kGetVersion, "6A86"), answer(kSelectPiv, "9000"), answer(kGetVersion, versionObject(8), 0x9000)},
       ServiceResult::Success,
       {"application forced"},
       8},
      {"invalid parameter, then not found: no second retry",
       nullptr,
       {answer(kGetVersion, "6A86"), answer(kSelectPiv, "9000"), answer(kGetVersion, "6A88")},
       ServiceResult::NotImplemented,
       {"application forced"},
       0x55},
      {"access denied: no retry", nullptr, {answer(kGetVersion, "6982")}, ServiceResult::NotImplemented, {}, 0x55},
      {"cached value of 2 bytes is a miss",
       "0102",
       {answer(kGetVersion, versionObject(0x11223344), 0x9000)},
       ServiceResult::Success,
       {},
       0x11223344},
      {"cached empty value is a miss",
       "",
       {answer(kGetVersion, versionObject(5), 0x9000)},
       ServiceResult::Success,
       {},
       5},
  };
  for (const Row& row : rows) {
    ScriptedApduStack stack;
    IdentityService service(&stack);
    RecordingCache cache;
    // A null pointer leaves the key out of the cache altogether, whereas any string, whatever its
    // length, creates an entry that the service has to judge.
    if (row.cached) cache.entries["!A000000308000010000100!AppletVersion"] = bytes(row.cached);
    service.setDataCacheCallbacks(cache.callbacks());
    script(stack, row.steps);
    std::uint32_t version = 0x55;
    EXPECT_EQ(service.getAppletVersion(version), row.result) << row.name;
    EXPECT_EQ(version, row.version) << row.name;
    EXPECT_EQ(service.selections, row.selections) << row.name;
    // A successful read is stored once, also when it replaces an unusable entry; a failed one must
    // not reach the cache.
    EXPECT_EQ(adds(cache).size(), row.result == ServiceResult::Success ? 1u : 0u) << row.name;
    expectScriptFollowed(stack, row.name);
  }
}

// These two getters return and store the card's answer unchanged, tag included, and accept answers
// as short as three bytes. Their retry rules differ from the applet version's: 6A88 ends the call
// at once, and a missing answer leads to a forced selection.
TEST(CardIdentity, CommercialAndInternalVersionsFromTheCard) {
  struct Row {
    const char* name;
    // Chooses the getter under test, and with it the object the script must expect: DF67 when
    // true, DF66 when false.
    bool internal;
    std::vector<Step> steps;
    ServiceResult result;
    std::vector<std::string> selections;
    // Expected stores as key and value. It stays empty for the failing rows, since a failed read
    // must leave no entry behind.
    std::vector<std::string> adds;
  };
  const std::string getInternal = "00 CA DF 67 00";
  const std::vector<Row> rows = {
      {"commercial",
       false,
       {answer(kGetVersion, "DF660102 9000")},
       ServiceResult::Success,
       {},
       {"add !A000000308000010000100!CommencialVersion DF660102"}},
      {"internal",
       true,
       {answer(getInternal, "DF6701 9000")},
       ServiceResult::Success,
       {},
       {"add !A000000308000010000100!InternalVersion DF6701"}},
      {"invalid parameter: forced select and one more read",
       false,
       {answer(kGetVersion, "6A86"), answer(kSelectPiv, "9000"), answer(kGetVersion, "DF6601 9000")},
       ServiceResult::Success,
       {"application forced"},
       {"add !A000000308000010000100!CommencialVersion DF6601"}},
      {"no answer is a general error: forced select",
       true,
       {noResponse(getInternal), answer(kSelectPiv, "9000"), answer(getInternal, "6A88")},
       ServiceResult::NotImplemented,
       {"application forced"},
       {}},
      {"not found: no retry", true, {answer(getInternal, "6A88")}, ServiceResult::NotImplemented, {}, {}},
  };
  for (const Row& row : rows) {
    ScriptedApduStack stack;
    IdentityService service(&stack);
    RecordingCache cache;
    service.setDataCacheCallbacks(cache.callbacks());
    script(stack, row.steps);
    Bytes version;
    const ServiceResult result = row.internal ? service.getInternalVersion(version)
                                              : service.getCommercialVersion(version);
    EXPECT_EQ(result, row.result) << row.name;
    EXPECT_EQ(service.selections, row.selections) << row.name;
    EXPECT_EQ(adds(cache), row.adds) << row.name;
    expectScriptFollowed(stack, row.name);
  }
}

// With the command object removed there is nothing to read through, and no cache is set either.
// Each getter must then report NotImplemented instead of using the null pointer.
TEST(CardIdentity, VersionsWithoutACommandObjectAreNotImplemented) {
  IdentityService service(nullptr);
  service.installCard(nullptr);
  std::uint32_t applet = 0;
  Bytes version;
  EXPECT_EQ(service.getAppletVersion(applet), ServiceResult::NotImplemented);
  EXPECT_EQ(service.getCommercialVersion(version), ServiceResult::NotImplemented);
  EXPECT_EQ(service.getInternalVersion(version), ServiceResult::NotImplemented);
}

// The service leaves its application, selects a card manager, reads DF64 and selects its
// application again. The result is that of the card manager selection alone, so a failing read or
// reselection still gives Success.
TEST(CardIdentity, PlatformVersionFromTheCardManager) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    ServiceResult result;
    // Value expected after the call; -1 is the preset and means that no usable version was read,
    // which can go together with Success.
    std::int32_t version;
  };
  const std::string getPlatform = "00 CA DF 64 00";
  // Two or three bytes are taken high byte first: 01 02 03 gives 0x010203 and 02 01 gives 0x0201.
  // Four bytes are ignored. Only 6A82 moves on to the second card manager; 6982 ends the search,
  // yet the application is still reselected.
  const std::vector<Row> rows = {
      {"first card manager, 3 bytes",
       {answer(kSelectGp, "9000"), answer(getPlatform, "010203 9000"), answer(kSelectPiv, "9000")},
       ServiceResult::Success,
       0x010203},
      {"second card manager, 2 bytes",
       {answer(kSelectGp, "6A82"), answer(kSelectOp, "9000"), answer(getPlatform, "0201 9000"),
        answer(kSelectPiv, "9000")},
       ServiceResult::Success,
       0x0201},
      {"no card manager: the selection's result",
       {answer(kSelectGp, "6A82"), answer(kSelectOp, "6A82"), answer(kSelectPiv, "9000")},
       ServiceResult::NotFound,
       -1},
      {"other selection failure: no second card manager",
       {answer(kSelectGp, "6982"), answer(kSelectPiv, "9000")},
       ServiceResult::AccessDenied,
       -1},
      {"GET DATA fails: still 0",
       {answer(kSelectGp, "9000"), answer(getPlatform, "6A88"), answer(kSelectPiv, "9000")},
       ServiceResult::Success,
       -1},
      {"4 bytes leave the version",
       {answer(kSelectGp, "9000"), answer(getPlatform, "01020304 9000"), answer(kSelectPiv, "9000")},
       ServiceResult::Success,
       -1},
      {"application reselect failing does not change the result",
       {answer(kSelectGp, "9000"), answer(getPlatform, "0102 9000"), answer(kSelectPiv, "6A82")},
       ServiceResult::Success,
       0x0102},
  };
  for (const Row& row : rows) {
    ScriptedApduStack stack;
    stack.setSecureMessagingActive(false);
    IdentityService service(&stack);
    script(stack, row.steps);
    std::int32_t version = -1;
    EXPECT_EQ(service.getPlatformVersion(version), row.result) << row.name;
    EXPECT_EQ(version, row.version) << row.name;
    // Secure messaging suspended around every command, resumed after the application's reselection.
    std::vector<std::string> trail = {"disable sm"};
    // The trail lists commands without their answers, so it can be built from the commands of the
    // row alone.
    for (const Step& step : row.steps) trail.push_back(tx(step.command));
    trail.push_back("enable sm");
    EXPECT_EQ(stack.trail(), trail) << row.name;
    // Stops here on an empty list, because front() and back() below would be undefined on it.
    ASSERT_FALSE(service.selections.empty()) << row.name;
    // The card manager is selected with force and the application without. The last entry shows
    // that the application is selected again on the failing rows too.
    EXPECT_EQ(service.selections.front(), "A0000001510000 forced") << row.name;
    EXPECT_EQ(service.selections.back(), "application") << row.name;
    expectScriptFollowed(stack, row.name);
  }
}

// Uses the service's own selection methods instead of the recording overrides above, so the whole
// exchange comes from the service itself. Here the application's identifier is five bytes long,
// hence the length 05 in its SELECT.
TEST(CardIdentity, PlatformVersionWithTheServicesOwnSelections) {
  const std::string selectApplication = "00 A4 04 0C 05 A000000308";
  const std::vector<std::vector<std::string>> trails = {
      {"disable sm", to(kSelectGp, "9000"), to("00 CA DF 64 00", "010203 9000"), to(selectApplication, "9000"),
       "enable sm"},
      {"disable sm", to(kSelectGp, "6A82"), to(kSelectOp, "9000"), to("00 CA DF 64 00", "0102 9000"),
       to(selectApplication, "9000"), "enable sm"},
  };
  // Matched to the trails by index; a new trail needs its version at the same position.
  const std::int32_t versions[] = {0x010203, 0x0102};
  for (std::size_t i = 0; i < trails.size(); ++i) {
    ServiceBench bench;
    play(bench.stack, trails[i]);
    std::int32_t version = -1;
    EXPECT_EQ(bench.service.getPlatformVersion(version), ServiceResult::Success) << i;
    EXPECT_EQ(version, versions[i]) << i;
    expectTrail(bench.stack, trails[i], "platform version " + std::to_string(i));
  }
}

// Three items are looked up and read independently of one another, in the order CPLC, DF52, DF66.
// Their cache keys carry no application identifier, unlike the version keys, and the scripts hold
// no SELECT.
TEST(CardIdentity, CardIdentificationReadsWhatTheCacheLacks) {
  // The expected length 2D is 45 bytes: three bytes of tag and length followed by 42 bytes of
  // data.
  const std::string getCplc = "80 CA 9F 7F 2D";
  const std::string getIdentification = "00 CA DF 52 00";
  const std::vector<std::uint8_t> cplc = withSw(counting(45), 0x9000);
  // The same counting bytes without the first three, so 42 values starting at 3. This is what the
  // service must return and store once the header is removed.
  const std::string cplcData = hexOf(counting(42, 3));

  {
    SCOPED_TRACE("empty cache: all three read and stored");
    ScriptedApduStack stack;
    IdentityService service(&stack);
    RecordingCache cache;
    service.setDataCacheCallbacks(cache.callbacks());
    stack.expect(bytes(getCplc), cplc);
    script(stack, {answer(getIdentification, "0A0B 9000"), answer(kGetVersion, "DF6601 9000")});
    // The first output starts with a stray byte to show that old content is replaced, not appended
    // to.
    Bytes a = {0xEE}, b, c;
    EXPECT_EQ(service.getCardIdentification(a, b, c), ServiceResult::Success);
    EXPECT_EQ(hexOf(a), cplcData);
    EXPECT_EQ(hexOf(b), "0A0B");
    EXPECT_EQ(hexOf(c), "DF6601");
    // CPLC is stored without its header, while the DF66 object is stored as the card sent it.
    EXPECT_EQ(adds(cache), (std::vector<std::string>{"add CPLC " + cplcData, "add CardIdentificationData 0A0B",
                                                      "add PlatformCommercialVersion DF6601"}));
    EXPECT_EQ(stack.trail().front(), "disable sm");
    EXPECT_EQ(stack.trail().back(), "enable sm");
    expectScriptFollowed(stack, "empty cache");
  }
  {
    SCOPED_TRACE("cache holds two: one read, failures stay empty");
    ScriptedApduStack stack;
    IdentityService service(&stack);
    RecordingCache cache;
    // Two bytes are far from the 42 a card delivers, yet they come back unchanged: this cached
    // value is not checked for length.
    cache.entries["CPLC"] = bytes("C0C1");
    cache.entries["PlatformCommercialVersion"] = bytes("DF6602");
    service.setDataCacheCallbacks(cache.callbacks());
    // The one item missing from the cache is refused by the card. The call still succeeds, the
    // preset byte in b is cleared, and nothing is stored, so a later call can try the card again.
    script(stack, {answer(getIdentification, "6A88")});
    Bytes a, b = {0xEE}, c;
    EXPECT_EQ(service.getCardIdentification(a, b, c), ServiceResult::Success);
    EXPECT_EQ(hexOf(a), "C0C1");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(hexOf(c), "DF6602");
    EXPECT_TRUE(adds(cache).empty());
    expectScriptFollowed(stack, "two cached");
  }
  {
    SCOPED_TRACE("no callbacks: all three read, nothing stored");
    ScriptedApduStack stack;
    IdentityService service(&stack);
    stack.expect(bytes(getCplc), cplc);
    script(stack, {answer(getIdentification, "0A0B 9000"), answer(kGetVersion, "DF6601 9000")});
    Bytes a, b, c;
    EXPECT_EQ(service.getCardIdentification(a, b, c), ServiceResult::Success);
    EXPECT_EQ(hexOf(a), cplcData);
    EXPECT_EQ(hexOf(b), "0A0B");
    EXPECT_EQ(hexOf(c), "DF6601");
    expectScriptFollowed(stack, "no callbacks");
  }
}

// Fixed answers that need no card: the services here have a null stack. Card type 3 changes the
// platform name, while types 0 and 4 share the plain one.
TEST(CardIdentity, NamesLabelAndSerialNumbers) {
  struct Row {
    std::int32_t cardType;
    const char* platformName;
  };
  for (const Row& row : {Row{3, "Unknown (SSCD)"}, Row{4, "Unknown"}, Row{0, "Unknown"}}) {
    IdentityService service(nullptr, row.cardType);
    std::string name = "old";
    EXPECT_EQ(service.getPlatformName(name), ServiceResult::Success);
    EXPECT_EQ(name, row.platformName) << row.cardType;
    EXPECT_EQ(service.getPlatform(), 0);
  }

  IdentityService service(nullptr);
  std::string text;
  EXPECT_EQ(service.getManufacturer(text), ServiceResult::Success);
  EXPECT_EQ(text, "Corvath");
  EXPECT_EQ(service.getLabel(text), ServiceResult::Success);
  EXPECT_EQ(text, "Generic 7816 Card");
  // The refused label must not stick, which the next getLabel confirms by returning the fixed text
  // again.
  EXPECT_EQ(service.setLabel("My card"), ServiceResult::NotImplemented);
  EXPECT_EQ(service.getLabel(text), ServiceResult::Success);
  EXPECT_EQ(text, "Generic 7816 Card");

  // Preset values that the unsupported serial number calls must leave as they are, so a caller
  // cannot mistake an emptied buffer for an answer.
  Bytes serial = {1};
  std::int32_t format = 9;
  EXPECT_EQ(service.getSerialNumber(serial), ServiceResult::NotImplemented);
  EXPECT_EQ(service.getFormattedSerialNumber(serial, format, 1), ServiceResult::NotImplemented);
  EXPECT_EQ(serial, Bytes{1});
  EXPECT_EQ(format, 9);
  EXPECT_EQ(service.refreshStateRecord(Bytes{1, 2}), ServiceResult::NotImplemented);
}

// The length limits and the extended length flag come from the installed command object, or from
// the service's defaults when there is none. Both cases are answered without sending a command.
TEST(CardIdentity, CapabilitiesTakeTheCommandObjectsLimits) {
  ScriptedApduStack stack;
  IdentityService service(&stack);
  CardCapabilities record;
  // Preset to a value that neither field can keep, so the zeros below prove that the service wrote
  // them.
  record.extendedLength = 7;
  record.pathSelection = 7;
  EXPECT_EQ(service.getCardCapabilities(record), ServiceResult::Success);
  EXPECT_EQ(record.option1, 0);
  EXPECT_EQ(record.option2, 1);
  // The extra parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ(record.options3, (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
  EXPECT_EQ(record.options4, 1);
  EXPECT_EQ(record.option5, 0);
  EXPECT_EQ(record.extendedLength, 0);  // the generic command object: short lengths only
  EXPECT_EQ(record.pathSelection, 0);
  EXPECT_EQ(record.mode, 3u);
  EXPECT_EQ(record.maxShortResponseLength, 256u);
  EXPECT_EQ(record.maxExtendedResponseLength, 256u);
  EXPECT_EQ(record.maxChallengeLength, 16u);

  // Without a command object the record reports extended lengths with 65536 response bytes, where
  // the generic object above gave 256 and no extended lengths. The short limit and the challenge
  // length are the same in both cases.
  service.installCard(nullptr);
  CardCapabilities bare;
  EXPECT_EQ(service.getCardCapabilities(bare), ServiceResult::Success);
  EXPECT_EQ(bare.extendedLength, 1);
  EXPECT_EQ(bare.pathSelection, 0);
  EXPECT_EQ(bare.maxShortResponseLength, 256u);
  EXPECT_EQ(bare.maxExtendedResponseLength, 65536u);
  EXPECT_EQ(bare.maxChallengeLength, 16u);
  EXPECT_EQ(sentCount(stack), 0u);
}

}  // namespace
