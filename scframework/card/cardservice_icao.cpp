// Travel-document data of an ICAO application that the caller selected: data group 1 parsed
// into the requested fields; data group 2 handed to its reader; other requested data groups are
// read only.
#include <algorithm>
#include <exception>
#include <functional>

#include "scframework/card/cardservice.h"
#include "scframework/card/dg1.h"
#include "scframework/card/icaodata.h"
#include "scframework/pace/dg2.h"
#include "scframework/pace/mrzrecord.h"

namespace scframework::card {

namespace {

std::function<void(const icao::DG2&)> g_dg2Observer;

// Data group n: the elementary file n of the current application.
datamodel::ObjectPath dataGroupPath(std::uint16_t number) {
  datamodel::ObjectPath path;
  path.id = number;
  return path;
}

void fill(IcaoData::Text& field, const std::string& value) {
  if (field) *field = value;
}

bool anyRequested(std::initializer_list<const IcaoData::Text*> fields) {
  return std::any_of(fields.begin(), fields.end(), [](const IcaoData::Text* field) { return field->has_value(); });
}

void fillFromMrz(IcaoData& data, const icao::MrzRecord& mrz) {
  fill(data.documentCode, mrz.documentCode);
  fill(data.documentType, icao::documentTypeLabel(mrz.documentCode));
  fill(data.issuingState, mrz.issuingState);
  fill(data.fullDocumentNumber, mrz.documentNumber + mrz.optionalData);
  fill(data.documentNumber, mrz.documentNumber);
  fill(data.optionalData, mrz.optionalData);
  fill(data.dateOfBirth, mrz.getDateOfBirth());
  fill(data.sex, std::string(1, mrz.sex));
  fill(data.dateOfExpiry, mrz.getDateOfExpiry());
  fill(data.nationality, mrz.nationality);
  fill(data.fullName, mrz.secondaryIdentifier + " " + mrz.primaryIdentifier);
  fill(data.surname, mrz.primaryIdentifier);
  fill(data.givenNames, mrz.secondaryIdentifier);
}

void wipe(Bytes& bytes) {
  std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(0));
  bytes.clear();
}

}  // namespace

void setDg2ObserverForTesting(std::function<void(const icao::DG2&)> observer) { g_dg2Observer = std::move(observer); }

ServiceResult CardService::readIcaoData(IcaoData& data) {
  if (data.source && data.source->empty()) *data.source = "ICAO";
  const bool mrzRequested =
      anyRequested({&data.documentCode, &data.documentType, &data.issuingState, &data.fullDocumentNumber,
                    &data.documentNumber, &data.optionalData, &data.dateOfBirth, &data.sex, &data.dateOfExpiry,
                    &data.nationality, &data.fullName, &data.surname, &data.givenNames});
  if (!mrzRequested && !data.wantMrz) return ServiceResult::Success;

  // The holder's data groups stay out of the shared cache, which other processes read: every
  // one is read with the cache write off, the machine-readable zone included.
  Bytes content;
  if (readFile(dataGroupPath(1), content, false, true) == ServiceResult::Success) {
    const std::unique_ptr<icao::DG1> dg1 = icao::parseDG1(content);
    if (data.wantMrz) data.mrz = dg1->getMrz();
    icao::MrzRecord mrz;
    if (icao::parseMrz(mrz, dg1->getMrz().c_str())) fillFromMrz(data, mrz);
  }
  wipe(content);

  const std::pair<std::uint16_t, bool> groups[] = {
      {2, data.facialImage.has_value()},
      {3, data.fingerprintImages.has_value()},
      {4, data.irisImages.has_value()},
      {5, data.displayedPortrait.has_value()},
      {7, data.displayedSignature.has_value()},
  };
  for (const auto& [number, requested] : groups) {
    if (!requested) continue;
    Bytes group;
    if (readFile(dataGroupPath(number), group, false, true) == ServiceResult::Success && number == 2) {
      // The facial template goes through its reader; nothing of it is taken into the record.
      try {
        const std::unique_ptr<icao::DG2> dg2 = icao::parseDG2(core::IntBuffer<unsigned char>(group));
        if (dg2 && g_dg2Observer) g_dg2Observer(*dg2);
      } catch (const std::exception&) {
        // A template the reader refuses leaves the record as it is.
      }
    }
    wipe(group);
  }
  const auto& details = data.personalDetails;
  bool personalRequested = false;
  for (std::size_t i = 0; i < details.size(); ++i)
    if (i != 10 && i != 11 && details[i]) personalRequested = true;
  if (personalRequested) {
    Bytes group;
    readFile(dataGroupPath(11), group, false, true);
    wipe(group);
  }
  return ServiceResult::Success;
}

}  // namespace scframework::card
