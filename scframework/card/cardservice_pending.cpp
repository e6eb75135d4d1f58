// Operations still to come: each answers NotImplemented (or nothing, false, none) and touches
// nothing. They move out of here, group by group, into files of their own.
#include "scframework/card/cardservice.h"

namespace scframework::card {

namespace {
constexpr ServiceResult pending() { return ServiceResult::NotImplemented; }
}  // namespace

// Card identity.
std::int32_t CardService::getPlatform() { return 0; }
ServiceResult CardService::getCardCapabilities(CardCapabilities&) { return pending(); }
ServiceResult CardService::getFormattedSerialNumber(Bytes&, std::int32_t&, std::int32_t) { return pending(); }
ServiceResult CardService::getSerialNumber(Bytes&) { return pending(); }
ServiceResult CardService::getPlatformName(std::string&) { return pending(); }
ServiceResult CardService::getManufacturer(std::string&) { return pending(); }
ServiceResult CardService::refreshStateRecord(Bytes) { return pending(); }
ServiceResult CardService::setLabel(std::string) { return pending(); }
ServiceResult CardService::getAppletVersion(std::uint32_t&) { return pending(); }
ServiceResult CardService::getCommercialVersion(Bytes&) { return pending(); }
ServiceResult CardService::getInternalVersion(Bytes&) { return pending(); }
ServiceResult CardService::getLabel(std::string&) { return pending(); }
ServiceResult CardService::getPlatformVersion(std::int32_t&) { return pending(); }
ServiceResult CardService::getCardIdentification(Bytes&, Bytes&, Bytes&) { return pending(); }


// Card content: loading, look-ups, identifiers and export.
void CardService::exportJson(int, std::string&) {}
ServiceResult CardService::eraseCardContent(std::uint32_t, std::uint32_t, std::uint32_t) { return pending(); }
ServiceResult CardService::loadCardContent() { return pending(); }
ServiceResult CardService::updateChangeCounters() { return pending(); }
datamodel::Application* CardService::getDefaultApplication() { return nullptr; }
bool CardService::getDefaultApplicationAid(Bytes&) { return false; }
bool CardService::getDefaultApplicationPath(datamodel::ObjectPath&) { return false; }
ServiceResult CardService::createObjectFile(datamodel::DataObject*, const Bytes&) { return pending(); }
datamodel::Application* CardService::findApplicationByAid(const Bytes&, bool&) { return nullptr; }
ServiceResult CardService::deleteKeyFromCard(std::int32_t, std::int32_t, const datamodel::ObjectPath&) {
  return pending();
}
datamodel::Application* CardService::getFirstApplication() { return nullptr; }
ServiceResult CardService::getDefaultAccessConditions(const datamodel::DataObject*, datamodel::FileAccessCondition&) {
  return pending();
}
IdRange CardService::getOpaqueDataIdRange() { return {0, 0}; }
IdRange CardService::getCertificateIdRange() { return {0, 0}; }
IdRange CardService::getDirectoryIdRange() { return {0, 0}; }
IdRange CardService::getFileIdRange() { return {0, 0}; }
bool CardService::allocateOpaqueDataId(std::uint16_t&) { return false; }
bool CardService::allocateCertificateId(const datamodel::ObjectPath&, std::uint16_t&) { return false; }
bool CardService::allocateDirectoryId(std::uint16_t&) { return false; }
bool CardService::allocateFileId(std::uint16_t, std::uint16_t&) { return false; }
ServiceResult CardService::eraseCardObjects(std::uint32_t, std::uint32_t, std::uint32_t) { return pending(); }
ServiceResult CardService::finishCardErase() { return pending(); }

// Adding an object to the card content.
bool CardService::addObjectToCardContent(const datamodel::DataObject*) { return false; }


}  // namespace scframework::card
