// The fixed card content of the national eID card (card kind "ostrel"): applications "ePKI" and
// "QSCD" with their keys, certificates, key containers and credentials, and the global "PUK".
#pragma once

#include <memory>

#include "scframework/datamodel/cardcontent.h"

namespace scframework::card {

// AIDs of the two applications.
extern const datamodel::Bytes kOstrelEpkiAid;
extern const datamodel::Bytes kOstrelQscdAid;

// A new content on every call; only the last-change times of the PINs differ between two.
std::unique_ptr<datamodel::CardContent> buildOstrelEidProfile();

}  // namespace scframework::card
