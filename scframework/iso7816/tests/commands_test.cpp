/*
 * Pins the exact bytes that the command classes and their builders produce. Each table row pairs a
 * factory with the expected hex; one loop runs the factory, encodes the command through wire() and
 * compares, with nullptr standing for a build that is refused. Builders carry state from setter to
 * setter, so the order of calls can change the instruction that comes out. The remaining tests
 * cover the hiding of responses, a second build() on the same builder and the limit of 65,535 data
 * bytes.
 */
#include "scframework/iso7816/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/commandbuilders.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;
using scframework::core::bytesToHex;

// ByteBuffer's string constructor reads hex digits, so "A000" gives the two bytes A0 and 00. The
// text is passed on as it stands, without the removal of spaces that the expected column gets.
ByteBuffer commandHex(const char* text) { return ByteBuffer(std::string(text)); }

std::string wire(const CommandApdu& command) { return bytesToHex(encodeCommand(command).toVector()); }

struct WireRow {
  const char* name;
  // The lambdas return pointers to different command classes; std::function converts each result
  // to a pointer to CommandApdu.
  std::function<std::unique_ptr<CommandApdu>()> make;
  const char* expected;  // nullptr: no command
  // Compared only when a command was built; in a nullptr row the value is ignored.
  bool hidesData;
};

// The wire bytes of every command and builder choice; the reader adds nothing to these.
TEST(Iso7816Commands, WireBytes) {
  // Each hex string is CLA, INS, P1, P2, then Lc and data if there are data, then Le if a response
  // is expected. In the SELECT rows, selectByFid turns method 4 into P1 00 but keeps method 1,
  // while selectByPath uses 08 unless 9 was set. With nothing chosen, the default method and
  // method 3 give a bare header; methods 1 and 4, or an occurrence of 2, give no command.
  const std::vector<WireRow> rows = {
      // SELECT
      {"select by AID, no response data",
       [] { return SelectCApduBuilder().selectByName(OctetString(commandHex("A000000308"))).build(); }, "00A4040C05A000000308", false},
      {"select by AID with FCI",
       [] {
         SelectCApduBuilder b;
         // The response type lands in P2, and asking for a response adds Le: against the row
         // above, P2 goes from 0C to 00 and a final 00 follows the AID.
         b.setResponseType(0x00);
         return b.selectByName(OctetString(commandHex("A000000308"))).build();
       },
       "00A4040005A00000030800", false},
      {"select by AID, next occurrence with FCP",
       [] {
         SelectCApduBuilder b;
         b.setResponseType(0x04);
         // Response type and occurrence share P2: 04 and 02 combine to 06.
         return b.selectByName(OctetString(commandHex("A000"))).setOccurrence(0x02).build();
       },
       "00A4040602A00000", false},
      {"select by FID after method 04", [] { return SelectCApduBuilder().setSelectionMethod(4).selectByFid(0x3F00).build(); },
       "00A4000C023F00", false},
      {"select child DF by FID", [] { return SelectCApduBuilder().setSelectionMethod(1).selectByFid(0x5000).build(); },
       "00A4010C025000", false},
      {"select by path from the MF",
       [] { return SelectCApduBuilder().selectByPath(OctetString(commandHex("3F005000"))).build(); }, "00A4080C043F005000", false},
      {"select by path from the current DF",
       [] { return SelectCApduBuilder().setSelectionMethod(9).selectByPath(OctetString(commandHex("5000"))).build(); }, "00A4090C025000",
       false},
      {"select the MF, nothing chosen", [] { return SelectCApduBuilder().build(); }, "00A4000C", false},
      {"select the parent DF", [] { return SelectCApduBuilder().setSelectionMethod(3).build(); }, "00A4030C", false},
      {"nothing chosen with method 01", [] { return SelectCApduBuilder().setSelectionMethod(1).build(); }, nullptr, false},
      {"nothing chosen with an occurrence", [] { return SelectCApduBuilder().setOccurrence(2).build(); }, nullptr, false},
      {"method 04 without an AID", [] { return SelectCApduBuilder().setSelectionMethod(4).build(); }, nullptr, false},
      // GET DATA, PUT DATA
      {"get data 9F7F, CLA 80, Ne 2D",
       [] {
         GetDataCApduBuilder b;
         // Without data there is no Lc, so the fifth byte, 2D, is Le and not a data length.
         b.setCla(0x80).setNe(0x2D);
         // A two-byte tag fills P1 P2. Later rows show the other cases: BER tag 66 gives 0066,
         // simple-TLV tag 11 gives 0211, proprietary id 22 gives 0122, and a three-byte tag, which
         // has no room there, gives 0000.
         return b.setBerTag(BerTag(0x9F7F)).build();
       },
       "80CA9F7F2D", false},
      {"get data by tag list",
       [] {
         GetDataCApduBuilder b;
         // The list is wrapped in a 5C object, 5C 03 5FC102, which makes Lc 05, and the
         // instruction becomes the odd CB. P1 P2 then carry the file identifier. Without a list
         // the object is still sent, as 5C 00.
         b.setTagList(TagList(commandHex("5FC102")));
         return b.setFileIdentifier(0x3FFF).build();
       },
       "00CB3FFF055C035FC10200", false},
      {"odd get data without a tag list", [] { return GetDataCApduBuilder().setFileIdentifier(0x3FFF).build(); },
       "00CB3FFF025C0000", false},
      {"get data simple-TLV tag", [] { return GetDataCApduBuilder().setSimpleTlvTag(0x11).build(); }, "00CA021100", false},
      {"get data proprietary id", [] { return GetDataCApduBuilder().setProprietaryId(0x22).build(); }, "00CA012200", false},
      {"get data one-byte BER tag", [] { return GetDataCApduBuilder().setBerTag(BerTag(0x66)).build(); }, "00CA006600",
       false},
      {"get data three-byte BER tag gives P1P2 0", [] { return GetDataCApduBuilder().setBerTag(BerTag(0x1F8100)).build(); },
       "00CA000000", false},
      {"even setter after the tag list",
       [] {
         GetDataCApduBuilder b;
         b.setTagList(TagList(commandHex("5FC102")));
         // The last setter decides the form: setBerTag goes back to the even CA, and the tag list
         // set before is not sent.
         return b.setBerTag(BerTag(0x9F7F)).build();
       },
       "00CA9F7F00", false},
      {"get data Ne 65536",
       [] {
         GetDataCApduBuilder b;
         // One Le byte reaches 256 at most, so this needs the extended form: a leading 00, then
         // 0000, which stands for 65536.
         b.setNe(65536);
         return b.setBerTag(BerTag(0x9F7F)).build();
       },
       "00CA9F7F000000", false},
      {"get data Ne above 65536 becomes 0",
       [] {
         GetDataCApduBuilder b;
         // A value that no Le can express is turned into 0 and the build still succeeds. Ne 0
         // means no Le at all, which leaves the bare four-byte header.
         b.setNe(65537);
         return b.setBerTag(BerTag(0x9F7F)).build();
       },
       "00CA9F7F", false},
      {"put data odd",
       [] {
         PutDataCApduBuilder b;
         // The pointer leads into a temporary that is gone after this statement, while build()
         // runs later, so the setter has to copy. The count 7 is written by hand and must match
         // the hex.
         b.setDataBytes(commandHex("5C035FC1025300").data(), 7);
         return b.setFileIdentifier(0x3FFF).build();
       },
       "00DB3FFF075C035FC1025300", false},
      {"put data even", [] {
         PutDataCApduBuilder b;
         b.setData(commandHex("0102"));
         // With a tag in P1 P2 the instruction is the even DA and the data go out as given,
         // without a wrapping object.
         return b.setBerTag(BerTag(0x5F50)).build();
       },
       "00DA5F50020102", false},
      // READ BINARY, UPDATE BINARY
      {"read binary plain", [] { return ReadBinaryCApduBuilder().setOffset(0x10).build(); }, "00B0001000", false},
      {"read binary with SFI", [] { return ReadBinaryCApduBuilder().setSfi(Sfi(1)).setOffset(0x10).build(); },
       "00B0811000", false},
      {"read binary SFI, offset 0x1234 goes odd",
       [] { return ReadBinaryCApduBuilder().setSfi(Sfi(1)).setOffset(0x1234).build(); }, "00B18100045402123400",
       false},
      {"read binary offset before SFI goes odd",
       [] { return ReadBinaryCApduBuilder().setOffset(0x100).setSfi(Sfi(2)).build(); }, "00B18200045402010000", false},
      {"read binary plain offset 7FFF", [] { return ReadBinaryCApduBuilder().setOffset(0x7FFF).build(); }, "00B07FFF00",
       false},
      {"read binary plain offset 8000 refused", [] { return ReadBinaryCApduBuilder().setOffset(0x8000).build(); }, nullptr,
       false},
      {"read binary odd offset 8000 without SFI",
       [] { return ReadBinaryCApduBuilder().setOddIns(true).setOffset(0x8000).build(); }, "00B10000045402800000",
       false},
      {"read binary even forced with SFI and a long offset refused",
       [] { return ReadBinaryCApduBuilder().setSfi(Sfi(1)).setOffset(0x1234).setOddIns(false).build(); }, nullptr, false},
      {"read binary Ne above 65536 becomes 0",
       [] {
         ReadBinaryCApduBuilder b;
         // The rows above show how build() picks a form. Without an SFI the offset fills P1 P2, up
         // to 7FFF. With one, P1 is 80 plus the SFI and only P2 is left for the offset, so 0x10
         // fits but 0x100 and 0x1234 switch to the odd B1 and travel in a 54 object, as in 54 02
         // 12 34. An explicit setOddIns(false) forbids that switch, and the build gives nothing.
         b.setNe(70000);
         return b.setOffset(0x10).build();
       },
       "00B00010", false},
      {"update binary odd",
       [] {
         UpdateBinaryCApduBuilder b;
         b.setData(commandHex("AABBCC").data(), 3);
         // The odd form always carries the offset, even 0: 54 02 0000 is four bytes and 53 03
         // AABBCC five, hence Lc 09.
         return b.setOddIns(true).build();
       },
       "00D7000009540200005303AABBCC", false},
      {"update binary even with SFI",
       [] {
         UpdateBinaryCApduBuilder b;
         b.setData(commandHex("AABBCC").data(), 3);
         // SFI 3 gives P1 83 and the offset 20 goes into P2.
         return b.setSfi(Sfi(3)).setOffset(0x20).build();
       },
       "00D6832003AABBCC", false},
      {"update binary plain offset 8000 refused",
       [] {
         UpdateBinaryCApduBuilder b;
         b.setData(commandHex("AA").data(), 1);
         // Bit 8 of P1 marks an SFI in the even form, so offset 8000 would be read as something
         // else; it is refused instead of being sent.
         return b.setOffset(0x8000).build();
       },
       nullptr, false},
      // Security and file commands
      {"verify hides its data",
       [] {
         // The FF bytes are part of the caller's value: the command sends what it is given and
         // adds no padding.
         return std::make_unique<VerifyCApdu>(false, AlgorithmReference(0), ReferenceDataQualifier(0x80),
                                              OctetString(commandHex("31323334FFFFFFFF")));
       },
       "002000800831323334FFFFFFFF", true},
      {"verify odd with a data object",
       [] {
         // The first argument selects the odd instruction 21. The caller supplies the data already
         // wrapped, here as 53 02 0102.
         return std::make_unique<VerifyCApdu>(true, AlgorithmReference(0), ReferenceDataQualifier(0x81),
                                              ImplicitOctetString(BerTag(0x53), commandHex("0102").data(), 2));
       },
       "002100810453020102", true},
      {"reset retry counter without data",
       [] { return std::make_unique<ResetRetryCounterCApdu>(ReferenceDataQualifier(0x80), false); }, "002C0380", true},
      {"reset retry counter with data",
       [] {
         // With data P1 is 00, without data, as in the row above, it is 03. hidesData() is true in
         // both cases, so it does not depend on data being there.
         return std::make_unique<ResetRetryCounterCApdu>(0, ReferenceDataQualifier(0x80), commandHex("3132333435363738"),
                                                         false);
       },
       "002C0080083132333435363738", true},
      {"change reference data",
       [] { return std::make_unique<ChangeReferenceDataCApdu>(false, 0, ReferenceDataQualifier(0x80), commandHex("3132")); },
       "002400800231 32", true},
      {"general authenticate chained",
       [] {
         // The second flag sets the chaining bit, which makes CLA 10. Ne 256 is encoded as Le 00,
         // and the chained command still carries it.
         return std::make_unique<GeneralAuthenticateCApdu>(false, true, AlgorithmReference(0x07),
                                                           ReferenceDataQualifier(0x9A), commandHex("7C028100"), 256);
       },
       "1086079A047C02810000", false},
      {"external authenticate",
       [] { return std::make_unique<ExternalAuthenticateCApdu>(ReferenceDataQualifier(0x01), commandHex("0102"), 0); },
       "0082000102 0102", false},
      {"generate key pair, CLA 80",
       [] { return std::make_unique<GenerateAsymmetricKeyPairCApdu>(true, false, 0x9A, 0x00, commandHex("AC03800111"), 256); },
       "8046009A05AC0380011100", false},
      {"create file with FCP", [] { return std::make_unique<CreateFileCApdu>(commandHex("62028000")); }, "00E000000462028000",
       false},
      {"create file by P1 P2", [] { return std::make_unique<CreateFileCApdu>(0x01, 0x02); }, "00E00102", false},
      {"get challenge", [] { return std::make_unique<GetChallengeCApdu>(8); }, "0084000008", false},
      {"get challenge Ne above 65536", [] { return std::make_unique<GetChallengeCApdu>(65537); }, "00840000", false},
  };
  for (const WireRow& row : rows) {
    const std::unique_ptr<CommandApdu> command = row.make();
    if (row.expected == nullptr) {
      EXPECT_FALSE(command) << row.name;
      continue;
    }
    // The lines below dereference the command, so a missing one ends the whole test here and the
    // later rows go unchecked.
    ASSERT_TRUE(command) << row.name;
    std::string expected = row.expected;
    // Some expected strings contain spaces, while wire() returns none.
    std::erase(expected, ' ');
    EXPECT_EQ(wire(*command), expected) << row.name;
    EXPECT_EQ(command->hidesData(), row.hidesData) << row.name;
  }
}

TEST(Iso7816Commands, HideResponseOnlyWhereTheAnswerIsSecret) {
  // The table expects hidesData() to be false for this class, so the two flags are independent:
  // here the response is hidden although the data are not.
  const GeneralAuthenticateCApdu ga(false, false, AlgorithmReference(0x07), ReferenceDataQualifier(0x9A), {}, 256);
  EXPECT_TRUE(ga.hidesResponse());
  const GetChallengeCApdu challenge(8);
  EXPECT_FALSE(challenge.hidesResponse());
  EXPECT_FALSE(challenge.hidesData());
}

TEST(Iso7816Commands, UpdateBinaryHandsItsDataOver) {
  UpdateBinaryCApduBuilder b;
  b.setData(commandHex("AABB").data(), 2);
  // build() gives the data away. The builder stays usable, but the second command is a bare header
  // without Lc, so a caller who wants the same command twice must set the data again.
  ASSERT_TRUE(b.build());
  const auto second = b.build();
  ASSERT_TRUE(second);
  EXPECT_EQ(wire(*second), "00D60000");
}

TEST(Iso7816Commands, OddUpdateBinaryLongData) {
  const ByteBuffer data(std::vector<std::uint8_t>(300, 0x5A));
  UpdateBinaryCApduBuilder b;
  b.setData(data.data(), data.size());
  const auto command = b.setOddIns(true).setOffset(0x10).build();
  ASSERT_TRUE(command);
  // The offset object 54 02 0010 takes 4 bytes; the data object takes 1 for its tag, 3 for the
  // length 82 012C and 300 for the value. The sum, 308, is 0134 in hex and no longer fits a
  // one-byte Lc, so the wire shows the extended form 00 0134.
  EXPECT_EQ(command->getNc(), 4u + 1 + 3 + 300) << "the 53 object takes a three-byte length";
  const auto bytes = encodeCommand(*command).toVector();
  EXPECT_EQ(bytesToHex(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 18)),
            "00D70000000134540200105382012C5A5A5A");
}

}  // namespace

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;

// Data longer than one command's data field gives no command rather than a truncated Lc.
TEST(Iso7816Commands, DataBeyondOneCommandIsRefused) {
  const std::vector<std::uint8_t> big(65535, 0x11);
  PutDataCApduBuilder put;
  put.setDataBytes(big.data(), big.size());
  EXPECT_TRUE(put.setFileIdentifier(0x3FFF).build()) << "65,535 bytes fit";
  PutDataCApduBuilder tooBig;
  tooBig.setDataBytes(big.data(), big.size());
  // 65,536 is 10000 in hex, one more than the two length bytes of an extended Lc can express.
  tooBig.setData(ByteBuffer(std::vector<std::uint8_t>(65536, 0x11)));
  EXPECT_FALSE(tooBig.build());

  UpdateBinaryCApduBuilder even;
  even.setData(big.data(), big.size());
  EXPECT_TRUE(even.build());
  UpdateBinaryCApduBuilder odd;
  odd.setData(big.data(), big.size());
  // The wrapping costs 8 bytes, 54 02 0000 and 53 82 FFFF, so 65,535 bytes of data would need
  // 65,543.
  EXPECT_FALSE(odd.setOddIns(true).build()) << "the 54 and 53 headers push it over";
  UpdateBinaryCApduBuilder oddFits;
  // 65,527 bytes of data plus the 8 header bytes fill the command exactly.
  oddFits.setData(big.data(), 65535 - 8);
  const auto fits = oddFits.setOddIns(true).build();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->getNc(), 65535u);
}

}  // namespace
