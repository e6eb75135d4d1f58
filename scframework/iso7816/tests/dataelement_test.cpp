/*
 * Checks the BER-TLV elements in both directions. Encoding goes through encodedElement(), which
 * also compares the promised size with the bytes written. Parsing is tested in the order a reader
 * takes it: size of the tag, size of the length field, then the whole object. The two sides treat
 * bad values differently: constructors replace them with a fixed value, an invalid tag or a length
 * of 0, while parsers report failure with null or 0.
 */
#include "scframework/iso7816/dataelement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/core/textutils.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::bytesToHex;
using scframework::core::hexToBytes;
using Bytes = std::vector<std::uint8_t>;

std::string encodedElement(const DataElement& e) {
  const auto bytes = dataElementToBytes(e);
  // Code that allocates size() bytes and then calls write() relies on this match; a larger write
  // would run past the buffer.
  EXPECT_EQ(bytes.size(), e.size());
  return bytesToHex(bytes.toVector());
}

TEST(DataElement, Encodings) {
  const Bytes v300(300, 0xAB);
  struct Row {
    const char* name;
    std::unique_ptr<DataElement> element;
    std::string expected;
  };
  // Filled with push_back because an initializer list copies its elements, and a row holding a
  // unique_ptr can't be copied.
  std::vector<Row> rows;
  rows.push_back({"two-byte tag", std::make_unique<BerTag>(0x7F4C), "7F4C"});
  rows.push_back({"one-byte tag", std::make_unique<BerTag>(0x7C), "7C"});
  // The constructor keeps 7F although its low five bits, all set, announce a further tag byte.
  // tagSizeAt is stricter and gives 0 for the same lone byte in the Parsing test.
  rows.push_back({"one-byte tag with 11111", std::make_unique<BerTag>(0x7F), "7F"});
  rows.push_back({"three-byte tag", std::make_unique<BerTag>(0x1F8100), "1F8100"});
  // The second byte, 80, has its top bit set and so promises a third byte that is not there. Such
  // values collapse into one invalid tag, written as 1F8000, which is why two different bad tags
  // compare equal further down.
  rows.push_back({"invalid 5F80", std::make_unique<BerTag>(0x5F80), "1F8000"});
  rows.push_back({"invalid 0", std::make_unique<BerTag>(0), "1F8000"});
  rows.push_back({"two-byte tag 5F2E", std::make_unique<BerTag>(0x5F2E), "5F2E"});
  // The low five bits of 5C are 11100 and not 11111, so the tag ends after one byte and the 01
  // can't belong to it.
  rows.push_back({"invalid two-byte without 11111", std::make_unique<BerTag>(0x5C01), "1F8000"});
  rows.push_back({"invalid above three bytes", std::make_unique<BerTag>(0x1F818100), "1F8000"});
  // Only the low byte is kept: 1A5 becomes A5.
  rows.push_back({"byte", std::make_unique<ByteElement>(0x1A5), "A5"});
  rows.push_back({"short", std::make_unique<ShortElement>(0x1234), "1234"});
  rows.push_back({"long", std::make_unique<LongElement>(0x01020304u), "01020304"});
  rows.push_back({"null object", std::make_unique<ImplicitNullElement>(BerTag(0x81)), "8100"});
  rows.push_back({"implicit byte", std::make_unique<ImplicitByteElement>(BerTag(0x80), 0x07), "800107"});
  rows.push_back({"implicit short", std::make_unique<ImplicitShortElement>(BerTag(0x80), 0x1234), "80021234"});
  // 300 is 012C in hex, too large for the one-byte 81 form, so the length is 82 012C.
  rows.push_back({"implicit 300 bytes", std::make_unique<ImplicitOctetString>(BerTag(0x53), v300.data(), v300.size()),
                  "5382012C" + bytesToHex(v300)});
  rows.push_back({"empty octet string", std::make_unique<OctetString>(), ""});
  rows.push_back({"empty implicit", std::make_unique<ImplicitOctetString>(BerTag(0x5F2E), OctetString()), "5F2E00"});
  for (const auto& row : rows) EXPECT_EQ(encodedElement(*row.element), row.expected) << row.name;

  EXPECT_EQ(BerTag(0x5F80), BerTag(0));
  EXPECT_NE(BerTag(0x7F4C), BerTag(0x7F49));
  const Bytes bytes = hexToBytes("7F4C");
  EXPECT_EQ(BerTag(bytes.data(), 2).getValue(), 0x7F4Cu);
  EXPECT_EQ(BerTag(bytes.data(), 0).getValue(), BerTag::kInvalid);
  OctetString empty;
  EXPECT_EQ(empty.write(nullptr), 0u) << "an empty string writes nothing";
}

TEST(DataElement, LengthFields) {
  struct Row {
    std::uint64_t length;
    std::string field;
  } rows[] = {{0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65535, "82FFFF"}};
  for (const auto& row : rows) {
    BerLength length(row.length);
    Bytes out(length.size());
    EXPECT_EQ(length.write(out.data()), out.size());
    EXPECT_EQ(bytesToHex(out), row.field) << row.length;
    EXPECT_EQ(berLengthFieldSize(row.length), out.size()) << row.length;
    const auto parsed = parseBerLength(out.data(), out.size());
    ASSERT_TRUE(parsed) << row.length;
    EXPECT_EQ(parsed->getValue(), row.length);
  }
  // There is no form beyond 82 here. A field size of 0 reports that, but BerLength turns the value
  // into 0, which looks just like an empty object, so large lengths have to be caught before one
  // is built.
  EXPECT_EQ(berLengthFieldSize(65536), 0u);
  EXPECT_EQ(BerLength(65536).getValue(), 0u);
}

// Parsing card data: every parser checks each length against what remains.
TEST(DataElement, Parsing) {
  struct Row {
    const char* name;
    std::string input;
    // 0 means that the field can't be read. The length size is checked only where the tag was
    // readable, since its position depends on the tag.
    std::size_t tagSize, lengthSize;
    bool implicit;  // parseImplicitOctetString succeeds
    std::string value;
  } rows[] = {
      {"one TLV", "5302AABB", 1, 1, true, "AABB"},
      {"one byte too many", "5302AABBCC", 1, 1, false, ""},
      {"one byte short", "5303AABB", 1, 1, false, ""},
      {"empty value", "5300", 1, 1, true, ""},
      {"three-byte tag 5F C1 05", "5FC10503010203", 3, 1, true, "010203"},
      {"two-byte tag TLV", "5F2E03010203", 2, 1, true, "010203"},
      {"three-byte tag TLV", "1F810001AA", 3, 1, true, "AA"},
      {"non-minimal 81 05", "538105" "0102030405", 1, 2, true, "0102030405"},
      {"non-minimal 82 00 05", "53820005" "0102030405", 1, 3, true, "0102030405"},
      {"indefinite 80", "5380AA0000", 1, 0, false, ""},
      {"83 form", "5383000001AA", 1, 0, false, ""},
      {"81 without its byte", "5381", 1, 0, false, ""},
      {"82 without its bytes", "538201", 1, 0, false, ""},
      {"lone 7F", "7F", 0, 0, false, ""},
      {"7F 80 without third byte", "7F80", 0, 0, false, ""},
      {"four-byte tag", "7F8080010100", 0, 0, false, ""},
      {"tag 00", "0001AA", 1, 1, false, ""},
      {"nothing", "", 0, 0, false, ""},
      {"huge length, short data", "5382FFFF00", 1, 3, false, ""},
  };
  for (const auto& row : rows) {
    const Bytes in = hexToBytes(row.input);
    const std::size_t ts = tagSizeAt(in.data(), in.size());
    if (row.tagSize != 0 || ts != 0) {
      EXPECT_EQ(ts, row.tagSize) << row.name;
    }
    if (ts != 0) {
      EXPECT_EQ(lengthFieldSizeAt(in.data() + ts, in.size() - ts), row.lengthSize) << row.name;
    }
    // The object must fill the input exactly: 5302AABBCC has a byte left over and 5303AABB lacks
    // one, and both are refused.
    const auto parsed = parseImplicitOctetString(in.data(), in.size());
    EXPECT_EQ(static_cast<bool>(parsed), row.implicit) << row.name;
    if (parsed) {
      EXPECT_EQ(bytesToHex(parsed->getValueBytes().toVector()), row.value) << row.name;
      // Written back in the minimal form.
      if (std::string(row.name).rfind("non-minimal", 0) != 0) {
        // The row's name decides whether this runs: the prefix "non-minimal" exempts it, because
        // 53 81 05 comes back as 53 05. Renaming such a row would make this check fail.
        EXPECT_EQ(encodedElement(*parsed), bytesToHex(in)) << row.name;
      }
    }
  }
  const Bytes tlv = hexToBytes("5300");
  const auto empty = parseImplicitOctetString(scframework::core::IntBuffer<unsigned char>(tlv));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->getTag(), BerTag(0x53));
  EXPECT_TRUE(empty->getValue().empty());
}

TEST(DataElement, SkipHeaderAndSingleValues) {
  const Bytes dat = hexToBytes("7C058100");
  const std::uint8_t* value = skipTlvHeader(BerTag(0x7C), dat.data(), dat.size());
  // The header claims five bytes but two follow, so a caller must limit its reads by the real size
  // itself.
  EXPECT_EQ(value, dat.data() + 2) << "the length is not compared with what follows";
  EXPECT_EQ(skipTlvHeader(BerTag(0x7D), dat.data(), dat.size()), nullptr);
  const Bytes bad = hexToBytes("7C80");
  // 80 is the indefinite form, which has no length to skip by.
  EXPECT_EQ(skipTlvHeader(BerTag(0x7C), bad.data(), bad.size()), nullptr);
  EXPECT_EQ(skipTlvHeader(BerTag(0x7C), dat.data(), 1), nullptr) << "no length field within the count";

  const Bytes three = hexToBytes("010203");
  // The parse functions want the exact width: three bytes are not cut down to a short.
  EXPECT_FALSE(parseShortElement(three.data(), 3));
  ASSERT_TRUE(parseShortElement(three.data(), 2));
  EXPECT_EQ(parseShortElement(three.data(), 2)->getValue(), 0x0102);
  EXPECT_FALSE(parseByteElement(three.data(), 2));
  EXPECT_EQ(parseByteElement(three.data(), 1)->getValue(), 0x01);
  EXPECT_FALSE(makeByteElement(three.data(), 0));
  EXPECT_FALSE(makeShortElement(three.data(), 1));
  // Zero bytes are a valid octet string, so this gives an empty element where the byte and short
  // makers give null.
  const auto octets = makeOctetStringElement(three.data(), 0);
  ASSERT_TRUE(octets);
  EXPECT_EQ(octets->size(), 0u);
  EXPECT_EQ(makeOctetStringElement(three.data(), 3)->size(), 3u);
  // parseBerTag refuses what the BerTag constructor would replace with the invalid tag.
  EXPECT_FALSE(parseBerTag(hexToBytes("5F80").data(), 2));
  EXPECT_TRUE(parseBerTag(hexToBytes("5F2E").data(), 2));
}

TEST(DataElement, OctetStringAssignment) {
  OctetString a(hexToBytes("010203"));
  OctetString b(hexToBytes("AABB"));
  // Self-assignment must leave the three bytes in place.
  a = a;
  EXPECT_EQ(a.size(), 3u);
  a = b;
  EXPECT_EQ(bytesToHex(a.toVector()), "AABB");
  a = OctetString();
  EXPECT_TRUE(a.empty());
  Bytes out(2);
  // Source and target are the same memory here; the content must survive, as the write into out
  // confirms.
  EXPECT_EQ(b.write(b.data()), 2u) << "writing onto itself copies nothing";
  EXPECT_EQ(b.write(out.data()), 2u);
  EXPECT_EQ(bytesToHex(out), "AABB");
}

}  // namespace
