/*
 * Drives the card service's selection, file-size and random-number calls against a scripted APDU
 * stack and checks their results together with the exact order of commands and stack events. The
 * selection cases form a table in which the trail is used twice: first to script the card's
 * replies, then as the record the stack must show afterwards. Order is the point of these cases,
 * since several differ only in when secure messaging is suspended or which SELECT is repeated. The
 * random-number test expects an empty trail, because those bytes must not come from the card.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/servicetest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::datamodel::ObjectPath;

// P1 04 selects by AID, and P2 0C asks for no response data, so a bare status word is a complete
// reply. The fifth byte is the AID's length, here 05 for A0 00 00 03 08. The AID must stay equal
// to kServiceAid, with which the bench builds the service.
const std::string kSelectionApp = "00 A4 04 0C 05 A000000308";
const std::string kSelectSecond = "00 A4 04 0C 07 A0000001510000";
const std::string kSelectMf = "00 A4 00 0C 02 3F00";
// P1 02 selects an EF under the current DF, so in a walk this command has to come after the
// directories.
const std::string kSelectEf = "00 A4 02 0C 02 0102";


// The elements are hex text, outermost directory first, and the id names the EF selected after
// them. With id 0 no EF is selected: the row with DF 5015 ends after the directory.
ObjectPath path(std::vector<std::string> elements, std::uint16_t id) {
  ObjectPath p;
  for (const auto& e : elements) p.adfList.push_back(bytes(e));
  p.id = id;
  return p;
}

// One case of the table. Events such as "disable sm" stand in the trail at the place where they
// must occur among the exchanges.
struct Row {
  const char* name;
  bool secureMessaging;
  std::function<ServiceResult(CardService&)> call;
  std::vector<std::string> trail;
  // The code tells the failures apart: a final 6A82 must give 0xA0020001, 6999 gives 0xA0020004,
  // 6988 gives 0xA0020007 and 6A86 gives 0xA002000A.
  std::uint32_t result;
  // Last and with a default, so that only the rows which need a service without a second AID have
  // to spell it out.
  const char* secondAid = kSecondAid;
};

// In a path walk only a failure at the first element is retried: after 6A82 for 3F00 the
// application is selected again and 3F00 is sent once more. A failure at the second element, or
// 6988 at the first, ends the walk at once. Under secure messaging, selectPath answers a refused
// AID with a reconnect and a forced re-selection, whereas selectFile only repeats the plain
// selection.
TEST(ServiceSelection, RetriesAndSecureMessagingPause) {
  // Declared before the rows because their lambdas hold a reference to it. The two-byte 3F00 goes
  // out as a file identifier and the five-byte element as an AID.
  const ObjectPath mfThenApp = path({"3F00", "A000000308"}, 0x0102);
  // A forced selection under secure messaging suspends the channel around the SELECT and must
  // resume it even after a failure. An unforced one sends with the channel on and suspends it only
  // after 6A86. In the forced selection of the second application, three SELECTs lie between a
  // single disable and enable, so the nested re-selection of the first application must not toggle
  // the channel itself.
  const std::vector<Row> rows = {
      {"forced under SM: suspended, resumed also on failure", true, [](CardService& s) { return s.selectApplication(true); },
       {"disable sm", to(kSelectionApp, "6A82"), "enable sm"}, 0xA0020001},
      {"unforced under SM: 6A86 retried with the channel suspended", true,
       [](CardService& s) { return s.selectApplication(false); },
       {to(kSelectionApp, "6A86"), "disable sm", to(kSelectionApp, "9000"), "enable sm"}, 0},
      {"unforced without SM: 6A86 is final", false, [](CardService& s) { return s.selectApplication(false); },
       {to(kSelectionApp, "6A86")}, 0xA002000A},
      {"forced without SM: one plain SELECT", false, [](CardService& s) { return s.selectApplication(true); },
       {to(kSelectionApp, "9000")}, 0},
      {"selectAid forced under SM: a secure-messaging error retried with the channel on", true,
       [](CardService& s) { return s.selectAid(bytes("A0000001510000"), true); },
       {"disable sm", to(kSelectSecond, "6988"), "enable sm", to(kSelectSecond, "9000")}, 0},
      {"selectAid unforced: once", true, [](CardService& s) { return s.selectAid(bytes("A0000001510000"), false); },
       {to(kSelectSecond, "6988")}, 0xA0020007},
      {"selectAid empty", false, [](CardService& s) { return s.selectAid({}, false); }, {}, 0xA0020000},
      {"second application not found: forced re-select, once more", false,
       [](CardService& s) { return s.selectSecondApplication(false); },
       {to(kSelectSecond, "6A82"), to(kSelectionApp, "9000"), to(kSelectSecond, "9000")}, 0},
      {"second application selection failed: the second answer decides", false,
       [](CardService& s) { return s.selectSecondApplication(true); },
       {to(kSelectSecond, "6999"), to(kSelectionApp, "9000"), to(kSelectSecond, "6A82")}, 0xA0020001},
      {"second application forced under SM: suspended throughout", true,
       [](CardService& s) { return s.selectSecondApplication(true); },
       {"disable sm", to(kSelectSecond, "6A82"), to(kSelectionApp, "9000"), to(kSelectSecond, "9000"), "enable sm"}, 0},
      {"second application without a second AID", false, [](CardService& s) { return s.selectSecondApplication(false); },
       {}, 0xA0020000, ""},
      {"master file not found: second application, MF again", false, [](CardService& s) { return s.selectMasterFile(); },
       {to(kSelectMf, "6A82"), to(kSelectSecond, "9000"), to(kSelectMf, "9000")}, 0},
      {"master file not found without a second AID", false, [](CardService& s) { return s.selectMasterFile(); },
       {to(kSelectMf, "6A82")}, 0xA0020001, ""},
      {"walk [3F00, AID] and EF 0102", false, [&](CardService& s) { return s.selectPath(mfThenApp, false); },
       {to(kSelectMf, "9000"), to(kSelectionApp, "9000"), to(kSelectEf, "9000")}, 0},
      {"first element fails: application re-selected, MF once more, then given up", false,
       [&](CardService& s) { return s.selectPath(mfThenApp, false); },
       {to(kSelectMf, "6A82"), to(kSelectionApp, "9000"), to(kSelectMf, "6A82")}, 0xA0020001},
      {"first element recovers after the re-selection", false,
       [&](CardService& s) { return s.selectPath(mfThenApp, false); },
       {to(kSelectMf, "6A82"), to(kSelectionApp, "9000"), to(kSelectMf, "9000"), to(kSelectionApp, "9000"),
        to(kSelectEf, "9000")},
       0},
      {"second element fails: no retry", false, [&](CardService& s) { return s.selectPath(mfThenApp, false); },
       {to(kSelectMf, "9000"), to(kSelectionApp, "6A82")}, 0xA0020001},
      {"failing walk ends selectPath also with directoryOnly", false,
       [&](CardService& s) { return s.selectPath(mfThenApp, true); },
       {to(kSelectMf, "9000"), to(kSelectionApp, "6999")}, 0xA0020004},
      {"secure-messaging failure ends the walk without retry", false,
       [](CardService& s) { return s.selectPath(path({"A000000308", "5015"}, 0x0102), false); },
       {to(kSelectionApp, "6988")}, 0xA0020007},
      {"selectPath: AID refused under SM resets the card", true,
       [](CardService& s) { return s.selectPath(path({"A000000308"}, 0x0102), false); },
       {to(kSelectionApp, "6999"), "reconnect 1", "disable sm", to(kSelectionApp, "9000"), "enable sm",
        to(kSelectionApp, "9000"), to(kSelectEf, "9000")},
       0},
      {"selectFile walk: no reset, the plain re-selection", true,
       [](CardService& s) {
         std::uint64_t size = 0;
         return s.selectFile(path({"A000000308"}, 0x0102), size);
       },
       {to(kSelectionApp, "6999"), to(kSelectionApp, "9000"), to(kSelectionApp, "6999")}, 0xA0020004},
      {"DF by identifier, empty elements skipped", false,
       [](CardService& s) { return s.selectPath(path({"", "5015"}, 0), false); },
       {to("00 A4 01 0C 02 5015", "9000")}, 0},
      {"directoryOnly with no elements: nothing sent", false,
       [](CardService& s) { return s.selectPath(path({}, 0x0102), true); }, {}, 0},
      {"no elements and id 0", false, [](CardService& s) { return s.selectPath(path({}, 0), false); }, {},
       0xA0020000},
  };
  for (const auto& row : rows) {
    // A fresh bench for each row keeps channel state and unused script entries from leaking into
    // the next case.
    ServiceBench bench(kServiceAid, row.secondAid);
    bench.stack.setSecureMessagingActive(row.secureMessaging);
    // Only entries with an arrow are scripted; the other events are checked solely by the trail
    // comparison below.
    play(bench.stack, row.trail);
    EXPECT_EQ(toCode(row.call(bench.service)), row.result) << row.name;
    // Replies are left out of this comparison: an exchange is matched by its command without
    // spaces, an event by its text as written.
    expectTrail(bench.stack, row.trail, row.name);
    // Selection must leave the data cache untouched on every path of the table, including the
    // retries.
    EXPECT_TRUE(bench.cache.calls.empty()) << row.name;
  }
}

TEST(ServiceSelection, WithoutAnAidOrCommandObjectNothingIsSent) {
  ServiceBench noAid("", "");
  EXPECT_EQ(noAid.service.selectApplication(true), ServiceResult::GeneralError);
  EXPECT_EQ(noAid.service.selectSecondApplication(true), ServiceResult::GeneralError);
  EXPECT_EQ(noAid.stack.trail(), std::vector<std::string>{});

  ServiceBench bench;
  // The AIDs are present here, so the errors below come from the absent command object alone.
  bench.service.installCard(nullptr);
  std::uint64_t size = 7;
  EXPECT_EQ(bench.service.selectApplication(false), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.selectMasterFile(), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.selectFile(path({"3F00"}, 1), size), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.selectPath(path({"3F00"}, 1), true), ServiceResult::GeneralError);
}

// P2 04 asks the card for the file control parameters. In 62 04 80 02 01 10 the template 62 holds
// tag 80 with two bytes, which gives 0x0110, or 272. A reply without that template still counts as
// a successful selection; only the size stays unknown.
TEST(ServiceSelection, SelectFileReportsTheFcpSizeOrAllOnes) {
  struct SizeRow {
    const char* name;
    std::vector<std::string> trail;
    std::uint32_t result;
    std::uint64_t size;
  };
  // Marks an unknown size, which a plain 0 could not do because an empty file has that size.
  const std::uint64_t allOnes = ~std::uint64_t{0};
  const std::vector<SizeRow> rows = {
      {"FCP with size", {to("00 A4 02 04 02 0102 00", "62 04 80 02 01 10 9000")}, 0, 0x0110},
      {"no FCP", {to("00 A4 02 04 02 0102 00", "9000")}, 0, allOnes},
      {"not an FCP template", {to("00 A4 02 04 02 0102 00", "6F 04 80 02 01 10 9000")}, 0, allOnes},
      {"not found", {to("00 A4 02 04 02 0102 00", "6A82")}, 0xA0020001, allOnes},
      {"failing walk: no EF selection", {to(kSelectMf, "6A82"), to(kSelectionApp, "9000"), to(kSelectMf, "6A82")},
       0xA0020001, allOnes},
  };
  for (const auto& row : rows) {
    ServiceBench bench;
    play(bench.stack, row.trail);
    // Starts at a value no row expects, so a row passes only when the call writes the size, on
    // failure too.
    std::uint64_t size = 5;
    // The failing walk is the only row with more than one exchange, so the trail's length decides
    // whether the path has a directory to walk.
    const ObjectPath p = row.trail.size() > 1 ? path({"3F00"}, 0x0102) : path({}, 0x0102);
    EXPECT_EQ(toCode(bench.service.selectFile(p, size)), row.result) << row.name;
    EXPECT_EQ(size, row.size) << row.name;
    expectTrail(bench.stack, row.trail, row.name);
  }
}

TEST(ServiceRandom, CountWithinTheBuffer) {
  ServiceBench bench;
  // The 0xAA fill shows which bytes a call has written.
  std::vector<std::uint8_t> buffer(32, 0xAA);
  EXPECT_EQ(bench.service.getRandom(buffer.data(), buffer.size(), 0), ServiceResult::Success);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(32, 0xAA));
  // The stated size of 16 is the limit, not the 32 bytes really behind the pointer, so a count of
  // 17 is refused without writing anything.
  EXPECT_EQ(bench.service.getRandom(buffer.data(), 16, 17), ServiceResult::InvalidParameter);
  EXPECT_EQ(bench.service.getRandom(nullptr, 0, 1), ServiceResult::InvalidParameter);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(32, 0xAA));

  EXPECT_EQ(bench.service.getRandom(buffer.data(), buffer.size(), 16), ServiceResult::Success);
  // Only the requested 16 bytes may change; the second half must keep its fill.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 16, buffer.end()), std::vector<std::uint8_t>(16, 0xAA));
  EXPECT_NE(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 16), std::vector<std::uint8_t>(16, 0xAA));

  // The vector's own size sets the length of the challenge, so 24 zero bytes must come back as 24
  // random ones.
  std::vector<std::uint8_t> challenge(24, 0);
  EXPECT_EQ(bench.service.getChallenge(0x80, challenge), ServiceResult::Success);
  EXPECT_EQ(challenge.size(), 24u);
  EXPECT_NE(challenge, std::vector<std::uint8_t>(24, 0));
  EXPECT_EQ(bench.stack.trail(), std::vector<std::string>{}) << "the host's generator, not the card";
}

TEST(ServiceRandom, SetCardDataAnswersSuccess) {
  ServiceBench bench;
  EXPECT_EQ(bench.service.setCardData(bytes("0102")), ServiceResult::Success);
}

}  // namespace
