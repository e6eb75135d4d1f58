/*
 * Checks how command and response objects store their fields and how commands turn into bytes. The
 * command tests compare the encoder's output with bytes assembled separately from hexadecimal
 * rows, covering the switch between short and extended lengths and the handling of values over the
 * limits. Others follow the hide flags through copies, assignment and derived commands, so that a
 * layer that rewrites or wraps a command does not lose them. The response test changes one object
 * step by step, so its later checks depend on the earlier steps.
 */
#include "scframework/iso7816/commandapdu.h"
#include "scframework/iso7816/responseapdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scframework::core::IntBuffer;
using scframework::core::hexToBytes;
using namespace scframework::iso7816;

std::vector<uint8_t> toVec(const IntBuffer<unsigned char>& b) { return b.toVector(); }

// Fills the buffer with 1, 8, 15, 22 and so on, wrapping at 256: index 37 gives 260, stored as 4.
// Neighbouring bytes differ, so shifted or swapped data shows up in a comparison. LimitsOnStore
// spells out the first values, so changing the formula breaks it.
IntBuffer<unsigned char> pattern(std::size_t n) {
  IntBuffer<unsigned char> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  return data;
}

CommandApduBuffer makeCommand(uint8_t ins, std::size_t nc, uint64_t ne) {
  CommandApduBuffer command;
  command.setCla(0x00);
  command.setIns(ins);
  command.setP1(0x04);
  command.setP2(0x00);
  command.setData(pattern(nc));
  command.setNe(ne);
  return command;
}

// Short and extended Lc/Le forms (ISO/IEC 7816-4, 5.1).
TEST(CommandApduEncoding, LengthForms) {
  struct Row {
    const char* name;
    std::size_t nc;
    uint64_t ne;
    const char* lc;  // hex of Lc
    const char* le;  // hex of Le
    bool extended;
  };
  // Short form holds up to Nc 255 and Ne 256; passing either limit makes both fields extended. Nc
  // 10 with Ne 300 thus gives Lc 00000A and Le 012C. An extended Le has two bytes after an Lc but
  // three when there is no data, as in 000101 for Ne 257. The largest Ne of each form is written
  // as zeros.
  const Row rows[] = {
      {"header only", 0, 0, "", "", false},
      {"select 7 bytes, Ne 256", 7, 256, "07", "00", false},
      {"Ne 1 short", 0, 1, "", "01", false},
      {"Ne 255 short", 0, 255, "", "FF", false},
      {"Ne 256 short", 0, 256, "", "00", false},
      {"Nc 255 Ne 256 stays short", 255, 256, "FF", "00", false},
      {"Nc 0 Ne 257", 0, 257, "", "000101", true},
      {"Nc 0 Ne 65536", 0, 65536, "", "000000", true},
      {"Nc 300 Ne 0", 300, 0, "00012C", "", true},
      {"Nc 10 Ne 300", 10, 300, "00000A", "012C", true},
      {"Nc 256 Ne 1", 256, 1, "000100", "0001", true},
      {"Nc 256 Ne 65536", 256, 65536, "000100", "0000", true},
      {"Nc 65535 Ne 0", 65535, 0, "00FFFF", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandApduBuffer command = makeCommand(0xA4, row.nc, row.ne);
    // Assembled in wire order (header, Lc, data, Le) without calling the encoder, so the size and
    // the bytes are checked against an independent result.
    std::vector<uint8_t> expected = {0x00, 0xA4, 0x04, 0x00};
    const std::vector<uint8_t> lc = hexToBytes(row.lc), le = hexToBytes(row.le);
    expected.insert(expected.end(), lc.begin(), lc.end());
    const std::vector<uint8_t> data = pattern(row.nc).toVector();
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), le.begin(), le.end());

    EXPECT_EQ(needsExtendedLength(command), row.extended);
    EXPECT_EQ(encodedSize(command), expected.size());
    EXPECT_EQ(toVec(encodeCommand(command)), expected);

    // Three bytes fit the longest Lc or Le. The array is reused, so only as many bytes as the
    // returned length are compared; the rest may be left over from Lc.
    uint8_t field[3] = {};
    EXPECT_EQ(encodeLc(command, field), lc.size());
    EXPECT_EQ(std::vector<uint8_t>(field, field + lc.size()), lc);
    EXPECT_EQ(encodeLe(command, field), le.size());
    EXPECT_EQ(std::vector<uint8_t>(field, field + le.size()), le);
    EXPECT_EQ(command.hasData(), row.nc != 0);
    EXPECT_EQ(command.hasLe(), row.ne != 0);
  }
}

TEST(CommandApduBuffer, LimitsOnStore) {
  CommandApduBuffer command;
  command.setNe(65536);
  EXPECT_EQ(command.getNe(), 65536u);
  // One above the limit is stored as 0, not cut down to 65536, and it replaces the valid value set
  // before. The command then asks for no response data.
  command.setNe(65537);
  EXPECT_EQ(command.getNe(), 0u);
  EXPECT_FALSE(command.hasLe());

  // 65536 bytes do not fit the two-byte count of an extended Lc, so the command stays without
  // data; 65535 is the largest accepted length.
  command.setData(pattern(65536));
  EXPECT_EQ(command.getNc(), 0u);
  command.setData(pattern(65535));
  EXPECT_EQ(command.getNc(), 65535u);

  command.setData(pattern(4));
  // Growing keeps the four old bytes and adds zeros; shrinking cuts from the end.
  command.resizeData(6);
  EXPECT_EQ(toVec(command.getData()), (std::vector<uint8_t>{1, 8, 15, 22, 0, 0}));
  command.resizeData(2);
  EXPECT_EQ(toVec(command.getData()), (std::vector<uint8_t>{1, 8}));
  // An oversized resize drops the two bytes still held instead of leaving them in place.
  command.resizeData(65536);
  EXPECT_EQ(command.getNc(), 0u);
}

// PERFORM SECURITY OPERATION and GENERAL AUTHENTICATE answers are always hidden; the effective
// value travels with copies and with GET RESPONSE.
TEST(CommandApduHideFlags, InsRuleAndPropagation) {
  struct Row {
    const char* name;
    uint8_t ins;
    bool builtHidden;
    bool hides;
  };
  // With INS 2A, 86 or 87 the answer is hidden although builtHidden is false; for other rows the
  // flag alone decides.
  const Row rows[] = {
      {"SELECT", 0xA4, false, false},          {"SELECT built hidden", 0xA4, true, true},
      {"PSO", 0x2A, false, true},              {"GENERAL AUTHENTICATE", 0x87, false, true},
      {"GENERAL AUTHENTICATE 86", 0x86, false, true}, {"VERIFY", 0x20, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClaInsCApdu command(0x00, row.ins);
    EXPECT_FALSE(command.hidesData());
    command.setHideResponse(row.builtHidden);
    EXPECT_EQ(command.hidesResponse(), row.hides);

    CommandApduBuffer copy(command);
    EXPECT_EQ(copy.hidesResponse(), row.hides);
    // The copy keeps hiding even when a layer rewrites the INS.
    copy.setIns(0xC0);
    // C0 does not itself cause hiding, so for the 2A row this stays true only if the copy stored
    // the effective value instead of working it out again from its INS.
    EXPECT_EQ(copy.hidesResponse(), row.hides);
    CommandApduBuffer copyOfCopy(copy);
    EXPECT_EQ(copyOfCopy.hidesResponse(), row.hides);
    CommandApduBuffer assigned;
    assigned = copy;
    EXPECT_EQ(assigned.hidesResponse(), row.hides);

    GetResponseCApdu getResponse(0x100, command);
    EXPECT_EQ(getResponse.hidesResponse(), row.hides);
  }
}

TEST(CommandApduBuffer, CopyFromAnyCommand) {
  const uint8_t pin[] = {0x31, 0x32, 0x33, 0x34, 0xFF, 0xFF, 0xFF, 0xFF};
  // The last two arguments are the hide flags for data and response, as the checks below show: a
  // PIN block must stay hidden after it is copied into a plain buffer.
  EnvelopeCApdu envelope(0x10, pin, sizeof pin, true, false);
  CommandApduBuffer copy(envelope);
  EXPECT_EQ(copy.getCla(), 0x10);
  EXPECT_EQ(copy.getIns(), 0xC2);
  EXPECT_EQ(copy.getP1(), 0x00);
  EXPECT_EQ(copy.getP2(), 0x00);
  EXPECT_EQ(copy.getNe(), 0u);
  EXPECT_TRUE(copy.hidesData());
  EXPECT_FALSE(copy.hidesResponse());
  EXPECT_EQ(toVec(copy.getData()), std::vector<uint8_t>(pin, pin + sizeof pin));
  // The two literals join into one string, with the byte 34 split between them. It makes 13 bytes:
  // header, Lc 08 and eight data bytes, without Le because Ne is 0.
  EXPECT_EQ(toVec(encodeCommand(envelope)), hexToBytes("10C20000083132333" "4FFFFFFFF"));

  CommandApduBuffer empty;
  EXPECT_EQ(toVec(encodeCommand(empty)), hexToBytes("00000000"));
}

TEST(GetResponseCApdu, Encoding) {
  struct Row {
    const char* name;
    uint64_t ne;
    const char* wire;
  };
  // 65537 is over the limit and becomes 0, so that command is encoded as the bare header.
  const Row rows[] = {
      {"Ne 0x20", 0x20, "00C0000020"},
      {"Ne 256", 256, "00C0000000"},
      {"Ne 65536", 65536, "00C00000000000"},
      {"Ne above limit", 65537, "00C00000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GetResponseCApdu command(row.ne, false);
    EXPECT_EQ(toVec(encodeCommand(command)), hexToBytes(row.wire));
    EXPECT_FALSE(command.hidesResponse());
    EXPECT_FALSE(command.hidesData());
  }
  EXPECT_TRUE(GetResponseCApdu(0, true).hidesResponse());
}

TEST(ResponseApduBuffer, DataAndStatus) {
  ResponseApduBuffer response(hexToBytes("0102"), 0x6110, true);
  EXPECT_TRUE(response.hasData());
  EXPECT_EQ(response.getDataLength(), 2u);
  EXPECT_EQ(response.getSw1(), 0x61);
  EXPECT_EQ(response.getSw2(), 0x10);
  EXPECT_EQ(response.getSw(), 0x6110);
  EXPECT_TRUE(response.isHidden());
  EXPECT_EQ(toVec(response.getData()), hexToBytes("0102"));

  // A layer appends further bytes and sets the final status.
  IntBuffer<unsigned char>& data = response.dataBuffer();
  // The second argument keeps the existing bytes while growing, which the later check for 01020304
  // relies on. The buffer is a reference, so these writes change the response itself.
  data.resize(4, true);
  data[2] = 0x03;
  data[3] = 0x04;
  response.setSw(0x9000);

  // Copying through the base type checks that data, status and hide flag can be taken from a
  // response known only by its interface.
  const ResponseApdu& base = response;
  ResponseApduBuffer copy(base);
  EXPECT_EQ(toVec(copy.getData()), hexToBytes("01020304"));
  EXPECT_EQ(copy.getSw(), 0x9000);
  EXPECT_TRUE(copy.isHidden());

  // A null pointer with length 0 clears the data, after which data() returns null; the object can
  // be filled again.
  copy.setData(nullptr, 0);
  EXPECT_FALSE(copy.hasData());
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_TRUE(copy.getData().empty());
  const uint8_t more[] = {0xAA};
  copy.setData(more, 1);
  ASSERT_NE(copy.data(), nullptr);
  EXPECT_EQ(copy.data()[0], 0xAA);

  ResponseApduBuffer statusOnly(0x6A82, false);
  EXPECT_FALSE(statusOnly.hasData());
  EXPECT_EQ(statusOnly.data(), nullptr);
  EXPECT_FALSE(statusOnly.isHidden());

  ResponseApduBuffer fromBuffer(IntBuffer<unsigned char>(std::string("A1B2")), 0x9000, false);
  EXPECT_EQ(toVec(fromBuffer.getData()), hexToBytes("A1B2"));
}

}  // namespace
