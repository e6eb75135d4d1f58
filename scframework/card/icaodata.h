// The request and result record of the travel-document data: a field holding a value (normally
// empty text) is requested; the service overwrites requested fields only.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scframework::icao {
class DG2;
}  // namespace scframework::icao

namespace scframework::card {

struct IcaoData {
  using Text = std::optional<std::string>;
  using Data = std::optional<std::vector<unsigned char>>;

  Text source;
  Text documentCode;
  Text documentType;
  Text issuingState;
  Text fullDocumentNumber;  // document number followed by the optional data
  Text documentNumber;
  Text optionalData;
  Text dateOfBirth;  // YYMMDD
  Text sex;
  Text dateOfExpiry;  // YYMMDD
  Text nationality;
  Text reservedA;
  Text fullName;  // given names, one space, surname
  Text surname;
  Text givenNames;
  Text reservedB;
  bool wantMrz = false;
  std::string mrz;
  // Requests of data groups 2, 3, 4, 5 and 7; returned as given.
  Data facialImage;
  Data fingerprintImages;
  Data irisImages;
  Data displayedPortrait;
  Data displayedSignature;
  // Requests of data group 11 (all but the eleventh and twelfth); returned as given.
  std::array<Text, 15> personalDetails;
};

// For tests: called with each data group 2 that readIcaoData has parsed, before it is released.
void setDg2ObserverForTesting(std::function<void(const icao::DG2&)> observer);

}  // namespace scframework::card
