/*
 * Splits the text of a machine readable zone into the fields of an MrzRecord and builds the key
 * string from them. parseMrz normalises the text, picks the format and calls one reader, which
 * cuts fields at fixed positions; TD2 and TD3 share the readers for both lines. Check digits are
 * stored as read, not recomputed. mrzKey relies on the number and dates of an earlier successful
 * parse.
 */
#include "scframework/pace/mrzrecord.h"

#include <cctype>
#include <cstring>

namespace scframework::icao {

namespace {

// Three lines of 30 characters, two of 36 and two of 44, counted without line breaks.
constexpr std::size_t kTd1Length = 90;
constexpr std::size_t kTd2Length = 72;
constexpr std::size_t kTd3Length = 88;

// Characters [from, from + count) of the text; shorter near its end.
std::string part(const std::string& text, std::size_t from, std::size_t count) {
  // substr throws when the start lies beyond the end, so that case gives an empty string instead.
  return from < text.size() ? text.substr(from, count) : std::string();
}

void setSex(MrzRecord& record, char sex) {
  record.sex = sex;
  record.sexCode = sex == 'M' ? 1 : (sex == 'F' ? 2 : 255);
}

// Primary identifier before the first "<<", secondary after it up to the next "<<".
void splitNames(MrzRecord& record, const std::string& field, bool fillersToBlanks) {
  const std::size_t first = field.find("<<");
  const long f = first == std::string::npos ? -1 : static_cast<long>(first);
  record.primaryIdentifier = first == std::string::npos ? field : field.substr(0, first);
  const auto start = static_cast<std::size_t>(f + 2);
  std::size_t next = std::string::npos;
  // Looks for a closing "<<" only if two characters fit after the start. In "AB<<CD<EF<<<" the
  // first pair is at 2, the search starts at 4 and finds 9, so the secondary identifier is
  // "CD<EF".
  if (field.size() >= static_cast<std::size_t>(f + 4)) next = field.find("<<", start);
  std::string secondary = part(field, start, next == std::string::npos ? std::string::npos : next - start);
  if (fillersToBlanks)
    for (char& c : secondary)
      if (c == '<') c = ' ';
  record.secondaryIdentifier = secondary;
}

// An extended number: its remainder less the last character joins the number, the last
// character is the check digit. An empty remainder leaves the number as read.
bool extendNumber(MrzRecord& record, const std::string& remainder) {
  if (remainder.empty()) return false;
  // With the number "123456789" and the remainder "0127" the number becomes "123456789012" and the
  // check digit '7'.
  record.documentNumber += remainder.substr(0, remainder.size() - 1);
  record.documentNumberCheckDigit = remainder.back();
  return true;
}

bool readTd1(MrzRecord& record, const std::string& text) {
  // The format may have been chosen by document code, so the length is not settled yet. Short text
  // is refused before the cuts below; characters past 90 are ignored.
  if (text.size() < kTd1Length) return false;
  const std::string line1 = text.substr(0, 30);
  const std::string line2 = text.substr(30, 30);
  const std::string line3 = text.substr(60, 30);
  record.issuingState = line1.substr(2, 3);
  record.documentNumber = line1.substr(5, 9);
  record.documentNumberCheckDigit = line1[14];
  const std::size_t filler = line1.find('<', 15);
  const std::string tail = line1.substr(15, filler == std::string::npos ? std::string::npos : filler - 15);
  // A filler in the check digit's place marks a number longer than nine characters, continued in
  // the optional data. Once joined to the number, those characters no longer count as optional
  // data.
  if (line1[14] == '<') {
    if (extendNumber(record, tail)) record.optionalData.clear();
  } else {
    record.optionalData = tail;
  }
  record.dateOfBirth = line2.substr(0, 6);
  record.dateOfBirthCheckDigit = line2[6];
  setSex(record, line2[7]);
  record.dateOfExpiry = line2.substr(8, 6);
  record.dateOfExpiryCheckDigit = line2[14];
  record.nationality = line2.substr(15, 3);
  // Only TD1 turns the fillers of the secondary identifier into blanks; the other formats keep
  // them.
  splitNames(record, line3, true);
  return true;
}

// Line 2 of TD2 and TD3 up to the expiry check digit.
void readSecondLine(MrzRecord& record, const std::string& line2) {
  record.documentNumber = line2.substr(0, 9);
  record.documentNumberCheckDigit = line2[9];
  record.nationality = line2.substr(10, 3);
  record.dateOfBirth = line2.substr(13, 6);
  record.dateOfBirthCheckDigit = line2[19];
  setSex(record, line2[20]);
  record.dateOfExpiry = line2.substr(21, 6);
  record.dateOfExpiryCheckDigit = line2[27];
}

// Line 1 of TD2 and TD3: issuing state and the name field.
void readFirstLine(MrzRecord& record, const std::string& line1) {
  record.issuingState = line1.substr(2, 3);
  splitNames(record, line1.substr(5), false);
}

bool readTd2(MrzRecord& record, const std::string& text) {
  if (text.size() < kTd2Length) return false;
  const std::string line2 = text.substr(36, 36);
  readFirstLine(record, text.substr(0, 36));
  readSecondLine(record, line2);
  std::string optional;
  for (char c : line2.substr(28, 7))
    if (c != '<') optional.push_back(c);
  record.optionalData = optional;
  // The fillers are already stripped, so the last character left is the check digit extendNumber
  // expects.
  if (record.documentNumberCheckDigit == '<' && extendNumber(record, optional)) record.optionalData.clear();
  record.compositeCheckDigit = line2[35];
  return true;
}

bool readTd3(MrzRecord& record, const std::string& text) {
  if (text.size() < kTd3Length) return false;
  readFirstLine(record, text.substr(0, 44));
  readSecondLine(record, text.substr(44, 44));
  return true;
}

}  // namespace

bool parseMrz(MrzRecord& record, const char* text) {
  if (text == nullptr) return false;
  std::string clean;
  clean.reserve(std::strlen(text));
  // Only '\n' is dropped; other characters count towards the length. The cast matters because
  // toupper is undefined for negative char values.
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != '\n') clean.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  record.documentCode = clean.substr(0, 2);

  // An exact length decides first, and the first letter only when no length matches. A 'P' text of
  // 89 characters is thus read as TD3 from its first 88, while an 'I' text of 89 is refused as too
  // short for TD1.
  std::int32_t format = kMrzUnknown;
  if (clean.size() == kTd1Length) format = kMrzTd1;
  else if (clean.size() == kTd2Length) format = kMrzTd2;
  else if (clean.size() == kTd3Length) format = kMrzTd3;
  else if (!record.documentCode.empty()) {
    const char kind = record.documentCode[0];
    if (kind == 'A' || kind == 'C' || kind == 'I' || kind == 'V') format = kMrzTd1;
    else if (kind == 'P') format = kMrzTd3;
  }
  record.documentFormat = format;
  switch (format) {
    case kMrzTd1: return readTd1(record, clean);
    case kMrzTd2: return readTd2(record, clean);
    case kMrzTd3: return readTd3(record, clean);
    default: return false;
  }
}

// Codes starting with 'A' or 'C' are read as TD1 by parseMrz but have no label here.
std::string documentTypeLabel(const std::string& documentCode) {
  if (documentCode.empty()) return {};
  switch (documentCode[0]) {
    case 'I': return "Identity card";
    case 'V': return "Visa";
    case 'P': return "Passport";
    default: return {};
  }
}

// Each field is followed directly by its check digit. A nine-character number gives 10 + 7 + 7 =
// 24 characters; an extended number makes the key longer.
std::string mrzKey(const MrzRecord& record) {
  return record.documentNumber + record.documentNumberCheckDigit + record.dateOfBirth +
         record.dateOfBirthCheckDigit + record.dateOfExpiry + record.dateOfExpiryCheckDigit;
}

}  // namespace scframework::icao
