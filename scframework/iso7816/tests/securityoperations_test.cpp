/*
 * Pins down the exact bytes that the command builders produce. Each table row configures a
 * builder, builds the command and compares its encoding, as hex from wire(), with a literal. The
 * first test covers the reference objects in the data field, the second adds the flags that keep
 * data or responses out of a trace, and the last one checks the length at which build() gives null
 * instead of a command.
 */
#include "scframework/iso7816/securityoperations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;
using scframework::core::bytesToHex;

std::string wire(const CommandApdu& command) { return bytesToHex(encodeCommand(command).toVector()); }

struct MseRow {
  const char* name;
  std::function<void(MseSetCApduBuilder&)> set;
  const char* expected;
};

TEST(MseSetCApdu, ReferenceForms) {
  // The default row reads as header 00 22 41 B6, Lc 06, then object 80 with one byte 00 and object
  // 84 with one byte 00. The key reference is masked: FC & 9F = 9C. A long reference up to 254
  // takes one byte (80 01 FE); from 255 it takes four (80 04 000000FF), which raises Lc from 6 to
  // 9.
  const std::vector<MseRow> rows = {
      {"defaults: no reference", [](MseSetCApduBuilder&) {}, "002241B606800100840100"},
      {"one-byte reference, key masked with 9F",
       [](MseSetCApduBuilder& b) { b.setAlgorithmReference(AlgorithmReference(0x12)).setKeyReference(ReferenceDataQualifier(0xFC)); },
       "002241B6068001128401 9C"},
      {"long reference 1", [](MseSetCApduBuilder& b) { b.setAlgorithmLongReference(AlgorithmLongReference(1)); },
       "002241B606800101840100"},
      {"long reference 254", [](MseSetCApduBuilder& b) { b.setAlgorithmLongReference(AlgorithmLongReference(254)); },
       "002241B6068001FE840100"},
      {"long reference 255", [](MseSetCApduBuilder& b) { b.setAlgorithmLongReference(AlgorithmLongReference(255)); },
       "002241B609800400 0000FF840100"},
      {"long reference, confidentiality",
       [](MseSetCApduBuilder& b) {
         b.setAlgorithmLongReference(AlgorithmLongReference(0xFF300400)).setP2(0xB8).setKeyReference(ReferenceDataQualifier(0x9D));
       },
       "002241B8098004FF30040084019D"},
      {"a one-byte reference clears the long one",
       [](MseSetCApduBuilder& b) {
         // The two setters share object 80, so the last call wins, whichever form it uses.
         b.setAlgorithmLongReference(AlgorithmLongReference(0xFF140800)).setAlgorithmReference(AlgorithmReference(0x1A));
       },
       "002241B60680011A840100"},
      {"a long reference clears the one-byte one",
       [](MseSetCApduBuilder& b) {
         b.setAlgorithmReference(AlgorithmReference(0x1A)).setAlgorithmLongReference(AlgorithmLongReference(0xFF140800));
       },
       "002241B6098004FF140800840100"},
      {"encipherment", [](MseSetCApduBuilder& b) { b.setP1(0x81).setP2(0xB8); }, "002281B806800100840100"},
  };
  for (const auto& row : rows) {
    MseSetCApduBuilder builder;
    row.set(builder);
    std::string expected;
    // Drops the spaces that some literals carry for legibility; wire() output has none.
    for (const char* c = row.expected; *c != 0; ++c)
      if (*c != ' ') expected.push_back(*c);
    EXPECT_EQ(wire(*builder.build()), expected) << row.name;
  }
}

TEST(SecurityOperationCApdus, WireBytesAndTraceFlags) {
  const ByteBuffer data(std::string("0102"));
  struct Row {
    const char* name;
    std::unique_ptr<CommandApdu> command;
    const char* expected;
    bool hidesData;
    bool hidesResponse;
  };
  // Row owns its command through a unique_ptr and cannot be copied, which rules out a braced list
  // like the one above; temporaries are moved in.
  std::vector<Row> rows;
  rows.push_back({"compute signature", PsoCdsCApduBuilder().setData(data.data(), data.size()).build(),
                  "002A9E9A02010200", false, true});
  // Ne 65536 forces the extended form on both lengths: 00 0002 for Lc, then the data 0102, then
  // 0000 for Le.
  rows.push_back({"decipher, extended Ne", PsoDecCApduBuilder().setData(ByteBuffer(data)).setNe(65536).build(),
                  "002A808600000201020000", false, true});
  rows.push_back({"encipher hides the plain text", PsoEncCApduBuilder().setCla(0x10).setData(ByteBuffer(data)).build(),
                  "102A868002010200", true, true});
  // Here the references travel in the header: 07 becomes P1 and 9A becomes P2. Ne 128 is the final
  // 80.
  rows.push_back({"internal authenticate",
                  InternalAuthenticateCApduBuilder()
                      .setAlgorithmReference(AlgorithmReference(0x07))
                      .setKeyReference(ReferenceDataQualifier(0x9A))
                      .setData(data.data(), data.size())
                      .setNe(128)
                      .build(),
                  "0088079A02010280", false, false});
  rows.push_back({"delete file", std::make_unique<DeleteFileCApdu>(), "00E40000", false, false});
  for (const auto& row : rows) {
    ASSERT_NE(row.command, nullptr) << row.name;
    EXPECT_EQ(wire(*row.command), row.expected) << row.name;
    EXPECT_EQ(row.command->hidesData(), row.hidesData) << row.name;
    EXPECT_EQ(row.command->hidesResponse(), row.hidesResponse) << row.name;
  }
}

TEST(SecurityOperationCApdus, DataNoCommandCanCarryIsRefused) {
  // 65535 is the largest length that the two-byte extended Lc can express; one byte more has no
  // encoding.
  const ByteBuffer longest(65535), tooLong(65536);
  EXPECT_NE(PsoCdsCApduBuilder().setData(longest.data(), longest.size()).build(), nullptr);
  EXPECT_EQ(PsoCdsCApduBuilder().setData(tooLong.data(), tooLong.size()).build(), nullptr);
  EXPECT_EQ(InternalAuthenticateCApduBuilder().setData(tooLong.data(), tooLong.size()).build(), nullptr);
  EXPECT_EQ(PsoDecCApduBuilder().setData(ByteBuffer(tooLong)).build(), nullptr);
  EXPECT_EQ(PsoEncCApduBuilder().setData(ByteBuffer(tooLong)).build(), nullptr);
}

}  // namespace
