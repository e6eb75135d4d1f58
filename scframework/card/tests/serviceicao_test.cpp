// Travel-document data: the requested fields from data group 1, the other data groups read
// only into the cache, with their cache write off.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scframework/card/dg1.h"
#include "scframework/card/icaodata.h"
#include "scframework/card/tests/servicetest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::formatString;
using scframework::iso7816::testing::ScriptedApduStack;
namespace dm = scframework::datamodel;

// The data-group files by identifier; the reads are recorded with their cache flags.
class IcaoService : public CardService {
 public:
  explicit IcaoService(ScriptedApduStack* stack)
      : CardService(stack, scframework::iso7816::Aid(bytes("A0000002471001")), scframework::iso7816::Aid(), 0) {}
  // Replaces the card by a map. The request is logged before the lookup, so an absent group still
  // appears in the log, and NotFound then leaves content as it was.
  ServiceResult readFile(const dm::ObjectPath& path, Bytes& content, bool bypassCache, bool noCacheWrite) override {
    log.push_back(formatString("readFile %04X%s%s", static_cast<unsigned>(path.id), bypassCache ? " bypass" : "",
                               noCacheWrite ? " no-cache-write" : "") +
                  (path.adfList.empty() ? "" : " with adfList"));
    const auto found = files.find(path.id);
    if (found == files.end()) return ServiceResult::NotFound;
    content = found->second;
    return ServiceResult::Success;
  }
  std::map<std::uint16_t, Bytes> files;
  std::vector<std::string> log;
};

// Fills up with the zone's filler character: the 14 characters of P<UTODOE<<JOHN get 30 more to
// reach 44. A longer text would be cut.
std::string padded(std::string text, std::size_t length) {
  text.resize(length, '<');
  return text;
}

const std::string kTd3 = padded("P<UTODOE<<JOHN", 44) + "\nL898902C36UTO7408122M1204159ZE184226B<<<<<10";
const std::string kTd1 = "I<UTOD231458907ABC<<<<<<<<<<<<\n7408122F1204159UTO<<<<<<<<<<<6\nERIKSSON<<ANNA<MARIA<<<<<<<<<<";

// Template 61 around 5F1F with the text.
Bytes dg1Of(const std::string& mrz) {
  // The lengths are single bytes, which DER reads as plain lengths only below 128. The two-line
  // zone has 89 characters, giving 92 for the inner part; a text above 124 would need the longer
  // length form here.
  Bytes inner = {0x5F, 0x1F, static_cast<std::uint8_t>(mrz.size())};
  inner.insert(inner.end(), mrz.begin(), mrz.end());
  Bytes out = {0x61, static_cast<std::uint8_t>(inner.size())};
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// A field that holds a value, even an empty string, is a request; one without a value is left
// alone. This asks for the fields taken from the zone, and reservedA is left out.
IcaoData everyMrzField() {
  IcaoData data;
  for (auto* field : {&data.documentCode, &data.documentType, &data.issuingState, &data.fullDocumentNumber,
                      &data.documentNumber, &data.optionalData, &data.dateOfBirth, &data.sex, &data.dateOfExpiry,
                      &data.nationality, &data.fullName, &data.surname, &data.givenNames})
    *field = "";
  return data;
}

struct Bench {
  ScriptedApduStack stack;
  IcaoService service{&stack};
  // The overridden readFile serves the files, so a command on the stack would mean that the
  // service went around it.
  ~Bench() { EXPECT_EQ(sentCount(stack), 0u); }
};

TEST(ServiceReadIcaoData, Td3DataGroupFillsTheRequestedFields) {
  Bench bench;
  bench.service.files[1] = dg1Of(kTd3);
  IcaoData data = everyMrzField();
  data.wantMrz = true;
  data.source = "";
  ASSERT_EQ(bench.service.readIcaoData(data), ServiceResult::Success);
  EXPECT_EQ(*data.source, "ICAO");
  // The zone has the surname first, DOE<<JOHN; the full name is put together the other way round.
  EXPECT_EQ(*data.fullName, "JOHN DOE");
  EXPECT_EQ(*data.surname, "DOE");
  EXPECT_EQ(*data.givenNames, "JOHN");
  EXPECT_EQ(*data.documentCode, "P<");
  EXPECT_EQ(*data.documentType, "Passport");
  EXPECT_EQ(*data.issuingState, "UTO");
  EXPECT_EQ(*data.nationality, "UTO");
  EXPECT_EQ(*data.documentNumber, "L898902C3");
  // Equal to the short number here, because nothing of it continues in the optional data.
  EXPECT_EQ(*data.fullDocumentNumber, "L898902C3");
  EXPECT_EQ(*data.dateOfBirth, "740812");
  EXPECT_EQ(*data.dateOfExpiry, "120415");
  EXPECT_EQ(*data.sex, "M");
  EXPECT_EQ(data.mrz, kTd3);
  EXPECT_FALSE(data.reservedA.has_value());
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{"readFile 0001 no-cache-write"}));
}

TEST(ServiceReadIcaoData, OnlyRequestedFieldsChange) {
  Bench bench;
  bench.service.files[1] = dg1Of(kTd1);
  IcaoData data;
  data.fullDocumentNumber = "";
  data.source = "card";
  ASSERT_EQ(bench.service.readIcaoData(data), ServiceResult::Success);
  // The source is filled in only where it was empty: the previous test passes an empty string and
  // gets ICAO, while this text stays.
  EXPECT_EQ(*data.source, "card");
  // The number field D23145890 is followed by the check digit 7 and then ABC in the optional data.
  // The full number joins the two parts and leaves the digit out.
  EXPECT_EQ(*data.fullDocumentNumber, "D23145890ABC");
  EXPECT_FALSE(data.documentNumber.has_value());
  EXPECT_FALSE(data.surname.has_value());
  EXPECT_TRUE(data.mrz.empty());
}

// Ties requests to file reads, in order. An image alone reads nothing, not even data group 1;
// together with the zone it adds its own group. Of the personal details tried, indexes 0 and 14
// lead to group 11 (000B), while 10 and 11 do not.
TEST(ServiceReadIcaoData, WhatIsReadForWhichRequest) {
  struct Row {
    const char* name;
    std::function<void(IcaoData&)> request;
    std::vector<std::string> reads;
  };
  const std::vector<Row> rows = {
      {"facial image only: nothing", [](IcaoData& d) { d.facialImage = Bytes(); }, {}},
      {"nothing requested", [](IcaoData& d) { d.source = ""; }, {}},
      {"MRZ and every image and detail",
       [](IcaoData& d) {
         d.wantMrz = true;
         d.facialImage = Bytes();
         d.fingerprintImages = Bytes();
         d.irisImages = Bytes();
         d.displayedPortrait = Bytes();
         d.displayedSignature = Bytes();
         d.personalDetails[0] = "";
       },
       {"readFile 0001 no-cache-write", "readFile 0002 no-cache-write", "readFile 0003 no-cache-write",
        "readFile 0004 no-cache-write", "readFile 0005 no-cache-write", "readFile 0007 no-cache-write",
        "readFile 000B no-cache-write"}},
      {"the last personal detail requests data group 11",
       [](IcaoData& d) {
         d.surname = "";
         d.personalDetails[14] = "";
       },
       {"readFile 0001 no-cache-write", "readFile 000B no-cache-write"}},
      {"the eleventh and twelfth details request nothing",
       [](IcaoData& d) {
         d.surname = "";
         d.personalDetails[10] = "";
         d.personalDetails[11] = "";
       },
       {"readFile 0001 no-cache-write"}},
      // Name, birth date and document number: out of the shared cache like the other groups.
      {"a field of the zone: data group 1, cache write off", [](IcaoData& d) { d.documentNumber = ""; },
       {"readFile 0001 no-cache-write"}},
  };
  for (const auto& row : rows) {
    Bench bench;
    bench.service.files[1] = dg1Of(kTd3);
    IcaoData data;
    row.request(data);
    // Only group 1 exists in the fake, so this also shows that a NotFound from the other groups
    // does not fail the call.
    EXPECT_EQ(bench.service.readIcaoData(data), ServiceResult::Success) << row.name;
    EXPECT_EQ(bench.service.log, row.reads) << row.name;
    if (data.facialImage) EXPECT_TRUE(data.facialImage->empty()) << row.name;
  }
}

// The call succeeds even when no field can be filled. The zone text tells the cases apart: no file
// leaves it untouched, a file without a zone empties it, and a zone of unknown length is handed
// over whole but not split into fields.
TEST(ServiceReadIcaoData, UnreadableDataGroupOneLeavesTheFields) {
  struct Row {
    const char* name;
    bool present;
    Bytes content;
    const char* mrz;
  };
  const std::vector<Row> rows = {
      {"no data group 1", false, {}, "untouched"},
      {"template without 5F1F", true, bytes("6103 5F2001 41"), ""},
      {"not a template", true, bytes("7503 5F1F01 41"), ""},
      {"a zone of no known length", true, dg1Of("P<UTOSHORT"), "P<UTOSHORT"},
  };
  for (const auto& row : rows) {
    Bench bench;
    if (row.present) bench.service.files[1] = row.content;
    IcaoData data = everyMrzField();
    *data.surname = "kept";
    data.wantMrz = true;
    data.mrz = "untouched";
    EXPECT_EQ(bench.service.readIcaoData(data), ServiceResult::Success) << row.name;
    EXPECT_EQ(*data.surname, "kept") << row.name;
    EXPECT_EQ(*data.documentNumber, "") << row.name;
    EXPECT_EQ(data.mrz, row.mrz) << row.name;
  }
}

TEST(ParseDG1, TemplateWithTheZone) {
  struct Row {
    const char* name;
    Bytes input;
    const char* mrz;
  };
  // In the truncated row the inner length claims five bytes while two follow, so nothing is taken.
  // In the last row 81 06 and 81 02 are lengths in the two-byte form and are read as 6 and 2.
  const std::vector<Row> rows = {
      {"zone", dg1Of("ABC"), "ABC"},
      {"empty input", {}, ""},
      {"truncated value", bytes("6105 5F1F05 4142"), ""},
      {"other outer tag", bytes("6205 5F1F02 4142"), ""},
      {"two-byte length", bytes("618106 5F1F8102 4142"), "AB"},
  };
  for (const auto& row : rows) {
    const auto dg1 = scframework::icao::parseDG1(row.input);
    // Bad input still gives an object, with an empty text, so callers of parseDG1 tell failure by
    // the text and not by a null pointer.
    ASSERT_NE(dg1, nullptr) << row.name;
    EXPECT_EQ(dg1->getMrz(), row.mrz) << row.name;
    EXPECT_EQ(dg1->size(), 0u) << row.name;
  }
}

}  // namespace
