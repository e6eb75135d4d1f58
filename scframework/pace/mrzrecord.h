// The machine-readable zone of an ICAO 9303 travel document (TD1, TD2, TD3) split into its
// fields. Check digits are kept as read; none is computed or verified.
#pragma once

#include <cstdint>
#include <string>

namespace scframework::icao {

enum MrzFormat : std::int32_t {
  kMrzUnknown = 0,
  kMrzTd1 = 1,  // 3 lines of 30
  kMrzTd2 = 2,  // 2 lines of 36
  kMrzTd3 = 3,  // 2 lines of 44
};

struct MrzRecord {
  std::int32_t documentFormat = kMrzUnknown;
  std::string documentCode;
  std::string issuingState;
  std::string nationality;
  // Nine characters with their fillers, longer for an extended TD1 or TD2 number.
  std::string documentNumber;
  std::string dateOfBirth;  // YYMMDD
  char sex = ' ';
  // 1 for M, 2 for F, 255 otherwise.
  std::int32_t sexCode = 255;
  std::string dateOfExpiry;  // YYMMDD
  char documentNumberCheckDigit = ' ';
  char dateOfBirthCheckDigit = ' ';
  char dateOfExpiryCheckDigit = ' ';
  char compositeCheckDigit = ' ';  // TD2 only
  std::string primaryIdentifier;
  std::string secondaryIdentifier;
  std::string optionalData;  // TD1 line 1, TD2

  std::string getDateOfBirth() const { return dateOfBirth; }
  std::string getDateOfExpiry() const { return dateOfExpiry; }
};

// Fills a fresh record from NUL-terminated text; line feeds are dropped and the text upper-cased
// first, then its length (90, 72, 88) or else its document code chooses the layout. Null text
// gives false.
bool parseMrz(MrzRecord& record, const char* text);

// "Identity card" for a code starting with I, "Visa" for V, "Passport" for P, else empty.
std::string documentTypeLabel(const std::string& documentCode);

// Document number, its check digit, date of birth, its check digit, date of expiry, its check digit.
std::string mrzKey(const MrzRecord& record);

}  // namespace scframework::icao
