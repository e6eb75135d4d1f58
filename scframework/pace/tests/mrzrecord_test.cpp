/*
 * Pins down how the text of a machine readable zone is split into the fields of an MrzRecord, for
 * the layouts TD1 (three lines of 30), TD2 (two of 36) and TD3 (two of 44). parseMrz first settles
 * the layout from length and document code, then cuts fields at fixed positions, so one shifted
 * character changes everything after it. The tables cover specimen zones, odd lengths, document
 * numbers that run on into the optional data, names and sex codes. mrzKey and documentTypeLabel
 * are checked on top of the parsed values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/pace/mrzrecord.h"

namespace {

using scframework::icao::documentTypeLabel;
using scframework::icao::MrzRecord;
using scframework::icao::mrzKey;
using scframework::icao::parseMrz;

// The specimen zones of ICAO Doc 9303 Part 5 (TD1, Appendix A), Part 6 (TD2) and Part 4 (TD3).
const std::string kTd1 =
    "I<UTOD231458907<<<<<<<<<<<<<<<\n"
    "7408122F1204159UTO<<<<<<<<<<<6\n"
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
const std::string kTd2 =
    "I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<\n"
    "D231458907UTO7408122F1204159<<<<<<<6";
const std::string kTd3 =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. The record comes
// back even when the parse result is not the expected one.
MrzRecord parsedMrz(const std::string& text, bool expected = true) {
  MrzRecord record;
  EXPECT_EQ(parseMrz(record, text.c_str()), expected) << text;
  return record;
}

TEST(MrzRecord, FreshRecord) {
  const MrzRecord record;
  EXPECT_EQ(record.documentFormat, 0);
  EXPECT_EQ(record.sex, ' ');
  // 255 stands for no stated sex; SexCodes expects the same number for a filler and for an unknown
  // letter.
  EXPECT_EQ(record.sexCode, 255);
  EXPECT_EQ(record.documentNumberCheckDigit, ' ');
  EXPECT_EQ(record.compositeCheckDigit, ' ');
}

TEST(ParseMrz, SpecimenZonesOfEachLayout) {
  struct Row {
    const char* name;
    std::string text;
    int format;
    const char* code;
    const char* number;
    char numberCheck;
    const char* optional;
    const char* secondary;
    char composite;
  };
  // The layouts differ in more than their positions: TD1 turns the filler between given names into
  // a space while TD2 and TD3 keep it, and the composite check digit is stored for TD2 alone.
  const std::vector<Row> rows = {
      {"TD1", kTd1, 1, "I<", "D23145890", '7', "", "ANNA MARIA", ' '},
      {"TD2", kTd2, 2, "I<", "D23145890", '7', "", "ANNA<MARIA", '6'},
      {"TD3", kTd3, 3, "P<", "L898902C3", '6', "", "ANNA<MARIA", ' '},
  };
  for (const auto& row : rows) {
    const MrzRecord r = parsedMrz(row.text);
    EXPECT_EQ(r.documentFormat, row.format) << row.name;
    EXPECT_EQ(r.documentCode, row.code) << row.name;
    EXPECT_EQ(r.issuingState, "UTO") << row.name;
    EXPECT_EQ(r.nationality, "UTO") << row.name;
    EXPECT_EQ(r.documentNumber, row.number) << row.name;
    EXPECT_EQ(r.documentNumberCheckDigit, row.numberCheck) << row.name;
    EXPECT_EQ(r.getDateOfBirth(), "740812") << row.name;
    EXPECT_EQ(r.dateOfBirthCheckDigit, '2') << row.name;
    EXPECT_EQ(r.sex, 'F') << row.name;
    EXPECT_EQ(r.sexCode, 2) << row.name;
    EXPECT_EQ(r.getDateOfExpiry(), "120415") << row.name;
    EXPECT_EQ(r.dateOfExpiryCheckDigit, '9') << row.name;
    EXPECT_EQ(r.optionalData, row.optional) << row.name;
    EXPECT_EQ(r.primaryIdentifier, "ERIKSSON") << row.name;
    EXPECT_EQ(r.secondaryIdentifier, row.secondary) << row.name;
    EXPECT_EQ(r.compositeCheckDigit, row.composite) << row.name;
  }
  // Number, birth date and expiry date are joined, each followed by its check digit: L898902C3 6,
  // 740812 2, 120415 9.
  EXPECT_EQ(mrzKey(parsedMrz(kTd3)), "L898902C3674081221204159");
}

// Builds a TD1 zone of 90 characters without line breaks. line1 must be exactly 30 long, or the
// dates, the sex and the names move out of their places.
std::string td1With(const std::string& line1, char sex = 'M') {
  return line1 + "7408122" + sex + "1204159UTO<<<<<<<<<<<6" + "SURNAME<<GIVEN<NAMES<<<<<<<<<<";
}

TEST(ParseMrz, TheLengthDecidesThenTheDocumentCode) {
  struct Row {
    const char* name;
    std::string text;
    bool parses;
    int format;
  };
  const std::string td3Flat = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<L898902C36UTO7408122F1204159ZE184226B<<<<<10";
  const std::string td1Flat = "I<UTOD231458907<<<<<<<<<<<<<<<7408122F1204159UTO<<<<<<<<<<<6ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
  // A total of 90 means TD1 even for code P. When the length fits no layout the first letter
  // decides, and surplus text is ignored: 88 + 12 characters coded P are read as TD3 from the
  // first 88.
  const std::vector<Row> rows = {
      {"90 characters coded P are TD1", "P" + td1Flat.substr(1), true, 1},
      {"91 characters coded I are TD1 from the first 90", td1Flat + "X", true, 1},
      {"100 characters coded P are TD3 from the first 88", td3Flat + "XXXXXXXXXXXX", true, 3},
      {"CR LF keeps the carriage returns: 92 characters coded I", 
       td1Flat.substr(0, 30) + "\r\n" + td1Flat.substr(30, 30) + "\r\n" + td1Flat.substr(60), true, 1},
      {"short text coded P is TD3 but too short", "P<UTO", false, 3},
      {"short text coded A is TD1 but too short", "AC", false, 1},
      {"unknown code and length", "X<UTOABC", false, 0},
      {"empty text", "", false, 0},
      {"lower case is upper-cased", "i" + td1Flat.substr(1), true, 1},
  };
  for (const auto& row : rows) {
    MrzRecord record;
    EXPECT_EQ(parseMrz(record, row.text.c_str()), row.parses) << row.name;
    // The format is set before the length is found to be too short, so a failed parse can still
    // report one: P<UTO fails with format 3.
    EXPECT_EQ(record.documentFormat, row.format) << row.name;
  }
  MrzRecord record;
  EXPECT_FALSE(parseMrz(record, nullptr));
  // With CR LF the carriage returns shift the fields: the second line begins one character late.
  const MrzRecord crlf = parsedMrz(td1Flat.substr(0, 30) + "\r\n" + td1Flat.substr(30, 30) + "\r\n" + td1Flat.substr(60));
  EXPECT_EQ(crlf.dateOfBirth, "\r74081");
  EXPECT_EQ(parsedMrz("i" + td1Flat.substr(1)).documentCode, "I<");
}

TEST(ParseMrz, ExtendedTd1DocumentNumber) {
  struct Row {
    const char* name;
    std::string line1;
    const char* number;
    char check;
    const char* optional;
  };
  // A filler where the check digit belongs means that the number goes on in the optional data.
  // XY12345673 is then split into XY1234567, added to the number, and its last character 3, the
  // check digit. With a digit in that place the tail stays optional data.
  const std::vector<Row> rows = {
      {"extended number", "I<UTOD23145890<XY12345673<<<<<", "D23145890XY1234567", '3', ""},
      {"optional data after the check digit", "I<UTOD231458907ABC<<<<<<<<<<<<", "D23145890", '7', "ABC"},
      {"optional data to the end of the line", "I<UTOD231458907ABCDEFGHIJKLMNO", "D23145890", '7', "ABCDEFGHIJKLMNO"},
      {"filler check digit and no tail", "I<UTOD23145890<<<<<<<<<<<<<<<<", "D23145890", '<', ""},
  };
  for (const auto& row : rows) {
    const MrzRecord r = parsedMrz(td1With(row.line1));
    EXPECT_EQ(r.documentNumber, row.number) << row.name;
    EXPECT_EQ(r.documentNumberCheckDigit, row.check) << row.name;
    EXPECT_EQ(r.optionalData, row.optional) << row.name;
  }
}

TEST(ParseMrz, ExtendedTd2DocumentNumber) {
  const std::string line1 = "I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<";
  // The seven optional characters XY1<3<< lose their fillers and leave XY13: XY1 extends the
  // number and 3 is the check digit.
  const MrzRecord r = parsedMrz(line1 + "D23145890<UTO7408122F1204159XY1<3<<6");
  EXPECT_EQ(r.documentNumber, "D23145890XY1");
  EXPECT_EQ(r.documentNumberCheckDigit, '3');
  EXPECT_EQ(r.optionalData, "");
  const MrzRecord plain = parsedMrz(line1 + "D231458907UTO7408122F1204159AB<C<<<6");
  EXPECT_EQ(plain.optionalData, "ABC");
}

TEST(ParseMrz, NameSplit) {
  struct Row {
    const char* name;
    std::string field;  // TD3 name field, 39 characters
    const char* primary;
    const char* secondary;
  };
  const std::vector<Row> rows = {
      {"two names", "SURNAME<<GIVEN<NAMES<<<<<<<<<<<<<<<<<<<", "SURNAME", "GIVEN<NAMES"},
      {"no given names", "SURNAME<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<", "SURNAME", ""},
      {"no double filler", "SURNAME<JOHN<PAUL<A<B<C<D<E<F<G<H<I<J<K", "SURNAME<JOHN<PAUL<A<B<C<D<E<F<G<H<I<J<K",
       "URNAME<JOHN<PAUL<A<B<C<D<E<F<G<H<I<J<K"},
  };
  for (const auto& row : rows) {
    // The field must fill the 44-character first line behind the five characters P<UTO. A
    // miscounted row would shift the second line, so the test stops here.
    ASSERT_EQ(row.field.size(), 39u) << row.name;
    const MrzRecord r = parsedMrz("P<UTO" + row.field + "L898902C36UTO7408122F1204159ZE184226B<<<<<10");
    EXPECT_EQ(r.primaryIdentifier, row.primary) << row.name;
    EXPECT_EQ(r.secondaryIdentifier, row.secondary) << row.name;
  }
  const MrzRecord td1 = parsedMrz(td1With("I<UTOD231458907<<<<<<<<<<<<<<<"));
  EXPECT_EQ(td1.primaryIdentifier, "SURNAME");
  EXPECT_EQ(td1.secondaryIdentifier, "GIVEN NAMES");
}

TEST(ParseMrz, SexCodes) {
  struct Row {
    char sex;
    int code;
  };
  for (const Row row : {Row{'M', 1}, Row{'F', 2}, Row{'<', 255}, Row{'X', 255}}) {
    const MrzRecord r = parsedMrz(td1With("I<UTOD231458907<<<<<<<<<<<<<<<", row.sex));
    // The letter is stored as it stands, also when it has no code of its own.
    EXPECT_EQ(r.sex, row.sex);
    EXPECT_EQ(r.sexCode, row.code) << row.sex;
  }
}

TEST(DocumentTypeLabel, ByTheFirstLetter) {
  struct Row {
    const char* code;
    const char* label;
  };
  // A code without a label gives an empty string, even for A, which parseMrz does take as a TD1
  // code.
  for (const Row row : {Row{"I<", "Identity card"}, Row{"ID", "Identity card"}, Row{"V<", "Visa"},
                        Row{"P<", "Passport"}, Row{"A<", ""}, Row{"C<", ""}, Row{"", ""}}) {
    EXPECT_EQ(documentTypeLabel(row.code), row.label) << row.code;
  }
}

}  // namespace
