// The card object with the PIV service's own card model over the in-process virtual card.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace kelvane::minidriver::testing {
namespace {


// Creates the card object over a virtual card and judges the load by two things: whether the
// object is valid, and which data objects the card was asked for. dataObjectReads takes the second
// from the card's trace, in the order of the commands. Settings and faults have to be in place
// before createTavrinSmartcard, because the load runs inside that call. The tests cover a clean
// load, a read that fails once and a read that keeps failing.
class CardModelTest : public ModelCardFixture {
 protected:

  // The tags the card was asked for with GET DATA (5C list after a short or extended Lc).
  std::vector<std::string> dataObjectReads() const {
    // Command lines in the trace start with "-> " and hold hex bytes with spaces between, which
    // are taken out before decoding.
    std::vector<std::string> tags;
    for (const std::string& line : m_card.trace()) {
      if (line.rfind("-> ", 0) != 0) continue;
      std::string hex;
      for (char c : line.substr(3))
        if (c != ' ') hex.push_back(c);
      const auto command = scframework::core::hexToBytes(hex);
      // Seven bytes are the least that hold the four header bytes, a short Lc, the 5C tag and its
      // length.
      if (command.size() < 7 || command[1] != 0xCB) continue;
      // A zero where a short Lc would stand means an extended Lc of three bytes. In 00 CB 3F FF 00
      // 00 03 5C 01 7E the data starts at 7, so byte 8 gives the length 1 and the tag is 7E.
      const std::size_t data = command[4] == 0x00 ? 7 : 5;
      if (command.size() < data + 2 || command[data] != 0x5C || command.size() < data + 2 + command[data + 1]) continue;
      tags.push_back(scframework::core::bytesToHex(
          std::vector<std::uint8_t>(command.begin() + data + 2, command.begin() + data + 2 + command[data + 1])));
    }
    return tags;
  }

};

TEST_F(CardModelTest, TheCardObjectOnTheMakersCardIsValid) {
  useSettings({{u"DisableSM", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  auto* service = dynamic_cast<Smartcard&>(*card).getPivService();
  ASSERT_NE(service, nullptr);
  scframework::datamodel::CardContent* content = service->getCardContent();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->getLabel(), "Tavrin SmartCard");
  EXPECT_EQ(content->applications().front()->getName(), "Tavrin SmartCard");

  std::string dump;
  service->exportJson(1, dump);
  // PIN and PUK are searched with their quotes, since a bare PIN would also be found inside
  // "Signature PIN" or "SO PIN".
  for (const char* label : {"\"PIN\"", "Signature PIN", "Admin SOKEY", "SO PIN", "\"PUK\"",
                            "X.509 Certificate for PIV Authentication", "X.509 Certificate for Digital Signature",
                            "X.509 Certificate for Key Management", "X.509 Certificate for Card Authentication",
                            "PIV Authentication Key", "Digital Signature Key", "Key Management Key",
                            "Card Authentication Key"})
    EXPECT_NE(dump.find(label), std::string::npos) << label;

  const std::vector<std::string> reads = dataObjectReads();
  const std::vector<std::string> loadReads = {"7E", "5FC10C", "3FF0", "3FF7", "3FF6", "3FF3",
                                              "5FC105", "5FC10A", "5FC10B", "5FC101", "5FC10D"};
  // Guards the step back from end() below, which would leave the vector if fewer reads were made.
  ASSERT_GE(reads.size(), loadReads.size());
  // The card object may read before the load (the state record is a record, not a data object).
  EXPECT_EQ(std::vector<std::string>(reads.end() - loadReads.size(), reads.end()), loadReads);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "7F61"), 0) << "no on-card comparison in the policy";
}

TEST_F(CardModelTest, AFailedLoadIsRetriedAfterTheReselect) {
  useSettings({{u"DisableSM", 1}});
  vcard::FaultRule rule;
  // Not 6A82, which means the card has no such object and the load goes on without it.
  rule.name = "discovery object once";
  // The complete GET DATA command for tag 7E, with an extended Lc of 3, so reads of other tags are
  // answered as usual.
  rule.pattern = scframework::core::hexToBytes("00CB3FFF0000035C017E");
  rule.sw = 0x6A88;
  // The fault is used up by the first read, so the second attempt succeeds; the two reads of 7E
  // counted below are the failed one and its repeat.
  rule.times = 1;
  m_card.addFault(rule);
  auto card = createTavrinSmartcard(m_context, m_handle);
  EXPECT_TRUE(card->isValid());
  const std::vector<std::string> reads = dataObjectReads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "7E"), 2);

}

TEST_F(CardModelTest, ADiscoveryObjectThatNeverReadsLeavesTheObjectInvalid) {
  useSettings({{u"DisableSM", 1}});
  vcard::FaultRule rule;
  rule.name = "discovery object never readable";
  rule.pattern = scframework::core::hexToBytes("00CB3FFF0000035C017E");
  rule.sw = 0x6A88;
  // Here the fault does not run out, so the read after the reselect fails as well.
  rule.times = -1;
  m_card.addFault(rule);
  auto card = createTavrinSmartcard(m_context, m_handle);
  EXPECT_FALSE(card->isValid());
  const std::vector<std::string> reads = dataObjectReads();
  EXPECT_EQ(reads, std::vector<std::string>({"7E", "7E"})) << "nothing else read, once more after the reselect";
}

}  // namespace
}  // namespace kelvane::minidriver::testing
