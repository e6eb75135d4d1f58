/*
 * Supplies the generic base of the card service: its lifetime, plain accessors, default answers
 * for optional operations, and the translation of card results into service results. Public-key
 * reads go to the owned command object and come back through checkCardResult, which is virtual, so
 * a derived service can change the translation for them too. Optional operations answer
 * NotImplemented or false until a derived service overrides them. Such a service is made through
 * one process-wide factory, which must be registered before createCardService can produce
 * anything.
 */
#include "scframework/card/cardservice.h"

#include <utility>

#include "scframework/core/textutils.h"

namespace scframework::card {

namespace {

constexpr ServiceResult kNotImplemented = ServiceResult::NotImplemented;

// A function-local static is built on first use, so a registration made during static
// initialisation elsewhere still finds it constructed. It stays empty until setPivServiceFactory
// fills it.
CardServiceFactory& pivServiceFactory() {
  static CardServiceFactory factory;
  return factory;
}

// Empties a byte string and gives its storage back.
void release(Bytes& bytes) { Bytes().swap(bytes); }

}  // namespace

// Keep the array size in step with the list: an entry short would leave a value-initialised one at
// the end, repeating number 0.
const std::array<CardKindName, 13> kCardKinds = {{
    {"generic", 0},
    {"Ravellan", 1},
    {"eID QZ", 2},
    {"sscd", 3},
    {"ostrel", 4},
    {"Drenn", 5},
    {"Drenn+", 6},
    {"Tavrin", 7},
    {"Tavrin+", 8},
    {"Drenn-Varnel", 9},
    {"e-Lumet", 10},
    {"NPIVP", 11},
    {"Calvora", 12},
}};

// The unknown platform must stay first, because platformDisplayName falls back to that entry. Its
// middle field is null, so code that reads this field has to allow for that.
const std::array<CardPlatformName, 9> kCardPlatforms = {{
    {0, nullptr, "Unknown"},
    {1, "iso7816", "Iso7816"},
    {2, "ias", "IAS"},
    {3, "pellarix", "Pellarix"},
    {4, "piv", "PIV"},
    {5, "ias_lds", "IAS-LDS"},
    {6, "tevorisk", "Tevorisk"},
    {7, "ida", "ID-A"},
    {8, "lds", "LDS"},
}};

// Searches by value, not by index, so out-of-range numbers are harmless: 5 gives "IAS-LDS", while
// -1 or 42 gives "Unknown".
const char* platformDisplayName(std::int32_t platform) {
  for (const auto& entry : kCardPlatforms)
    if (entry.value == platform) return entry.displayName;
  return kCardPlatforms[0].displayName;
}

// The connection is handed to the command object and not kept here. Content and maps start empty.
CardService::CardService(iso7816::ApduStack* connection, const iso7816::Aid& aid, const iso7816::Aid& secondAid,
                         std::int32_t cardType)
    : m_cardType(cardType), m_aid(aid), m_secondAid(secondAid) {
  m_card = std::make_unique<Iso7816Card>(connection);
}

// The maps are rebuilt from the card content, so they are emptied before it goes. Left to the
// implicit member destruction, which runs in reverse order of declaration, the content would be
// destroyed ahead of both maps.
CardService::~CardService() {
  m_credentials.clear();
  m_cryptoMechanisms.clear();
  m_dataCacheCallbacks = DataCacheCallbacks();
  release(m_cardData);
  release(m_formattedSerialNumber);
  release(m_serialNumber);
  m_card.reset();
  m_cardContent.reset();
}

// The previous command object is destroyed here, so pointers obtained earlier from card() become
// invalid.
void CardService::installCard(std::unique_ptr<Iso7816Card> card) { m_card = std::move(card); }

void CardService::setSettings(Settings settings) { m_settings = settings; }
Settings CardService::getSettings() const { return m_settings; }

std::int32_t CardService::getCardType() const { return m_cardType; }
iso7816::Aid CardService::getAid() const { return m_aid; }
iso7816::Aid CardService::getSecondAid() const { return m_secondAid; }

// Borrowed pointer, null until content is installed and invalid once other content replaces it.
datamodel::CardContent* CardService::getCardContent() { return m_cardContent.get(); }
datamodel::CredentialMap& CardService::getCredentials() { return m_credentials; }
MechanismMap& CardService::getCryptoMechanisms() { return m_cryptoMechanisms; }

// Reports success and leaves the map as it was, unlike the optional operations below, so a caller
// sees no key pairs rather than an error.
ServiceResult CardService::getKeyPairMap(KeyPairMap&) { return ServiceResult::Success; }

// Copies member by member, so a callback newly added to the structure has to be added here as
// well. An unset callback overwrites the one installed before.
void CardService::setDataCacheCallbacks(DataCacheCallbacks callbacks) {
  m_dataCacheCallbacks.removeData = callbacks.removeData;
  m_dataCacheCallbacks.updateData = callbacks.updateData;
  m_dataCacheCallbacks.addData = callbacks.addData;
  m_dataCacheCallbacks.getData = callbacks.getData;
  m_dataCacheCallbacks.addDataUnlessMarked = callbacks.addDataUnlessMarked;
}

// Data-cache keys are built on this text, for example A0 00 gives "A000", so changing its form
// would make existing entries unreachable.
std::string CardService::getCachePrefix() const { return core::bytesToHex(m_aid.data(), m_aid.size(), true); }

ServiceResult CardService::checkCardResult(CardResult result) const {
  const std::uint32_t code = toCode(result);
  // Switches on the number rather than the enumerator, since card results can carry values without
  // a name, such as 0xA0020013.
  switch (code) {
    case 0x00000000:
    case 0xA0020000:
    case 0xA0020001:
    case 0xA0020002:
    case 0xA0020003:
    case 0xA0020004:
    case 0xA002000F:
    case 0xA0020010:
    case 0xA0020011:
    case 0xA0020012:
    case 0xA0020013:
      return serviceResultFromCode(code);
    case 0xA0020007:
      // The two numberings differ here: card code 7 becomes service code 5, whereas the card's own
      // code 5 is not listed and ends in the default.
      return serviceResultFromCode(0xA0020005);
    case 0xA0020008:
      return ServiceResult::SecurityIssue;
    case 0xA0020009:
      return ServiceResult::SecureMessagingError;
    case 0xA002000A:
      return ServiceResult::AccessDenied;
    case 0xA002000B:
    case 0xA002000C:
      return ServiceResult::InvalidParameter;
    case 0xA002000D:
      return ServiceResult::WrongPin;
    case 0xA002000E:
      return ServiceResult::WrongPinLength;
    case 0xA0020017:
      return ServiceResult::CardReset;
    default:
      // Unmapped status words end here and lose their detail: 6A80 arrives as 0xA0026A80 and
      // leaves as GeneralError. Transport codes passed on unchanged do the same.
      return ServiceResult::GeneralError;
  }
}

// Reserved operations: card-specific services override those they support.
ServiceResult CardService::writeStateRecord(const Bytes&) { return kNotImplemented; }
ServiceResult CardService::readStateRecord(Bytes&, bool) { return kNotImplemented; }
ServiceResult CardService::readBiometricInfo(Bytes&) { return kNotImplemented; }
ServiceResult CardService::readPinHistory(Bytes&) { return kNotImplemented; }
ServiceResult CardService::resetChallengeResponseStatus(datamodel::ChallengeResponseCredential*) {
  return kNotImplemented;
}
// The secret is taken by value, so it is given up even though nothing is done with it.
ServiceResult CardService::reservedBiometricOperationA(datamodel::BiometricCredential*, std::uint32_t, OwnedSecret) {
  return kNotImplemented;
}
ServiceResult CardService::reservedBiometricOperationB(datamodel::BiometricCredential*, std::uint32_t) {
  return kNotImplemented;
}
ServiceResult CardService::changeChallengeResponseKey(datamodel::ChallengeResponseCredential*, OwnedSecret) {
  return kNotImplemented;
}
ServiceResult CardService::prepareRsaKeyImport(datamodel::RsaPublicKeyObject*) { return kNotImplemented; }
ServiceResult CardService::importRsaPrivateKey(datamodel::PrivateKeyObject*, std::uint8_t, std::uint32_t) {
  return kNotImplemented;
}
ServiceResult CardService::prepareEcKeyImport(datamodel::EcPublicKeyObject*) { return kNotImplemented; }
ServiceResult CardService::importEcPrivateKey(datamodel::PrivateKeyObject*, std::uint8_t, std::uint32_t) {
  return kNotImplemented;
}
ServiceResult CardService::prepareRsaKeyGeneration(datamodel::PrivateKeyObject*, datamodel::PublicKeyObject*) {
  return kNotImplemented;
}
ServiceResult CardService::prepareEcKeyGeneration(datamodel::PrivateKeyObject*, datamodel::PublicKeyObject*) {
  return kNotImplemented;
}
ServiceResult CardService::importSecretKey(datamodel::SecretKeyObject*) { return kNotImplemented; }
ServiceResult CardService::prepareKeyRegeneration(datamodel::SecretKeyObject*) { return kNotImplemented; }

bool CardService::reservedQueryA(const datamodel::FileAccessCondition&, const datamodel::ObjectPath&, std::uint32_t,
                                 Bytes&) {
  return false;
}
bool CardService::reservedQueryB(const datamodel::DirectoryAccessCondition&, const datamodel::ObjectPath&, Bytes&) {
  return false;
}
bool CardService::reservedQueryC(const datamodel::KeyObject*, std::uint16_t&) { return false; }
void CardService::reservedNotification(datamodel::DataObject*) {}
IdRange CardService::reservedRangeA() { return {1, 63}; }
IdRange CardService::reservedRangeB() { return {1, 63}; }

// RSA keys are read with readPublicKey and EC keys with readPublicKeyData. The null check is
// needed because installCard accepts an empty pointer.
ServiceResult CardService::readRsaPublicKey(std::uint8_t keyReference, std::uint32_t keyType,
                                            core::ByteBuffer& output) {
  if (!m_card) return ServiceResult::GeneralError;
  return checkCardResult(m_card->readPublicKey(keyReference, keyType, output));
}

ServiceResult CardService::readEcPublicKey(std::uint8_t keyReference, std::uint32_t keyType,
                                           core::ByteBuffer& output) {
  if (!m_card) return ServiceResult::GeneralError;
  return checkCardResult(m_card->readPublicKeyData(keyReference, keyType, output));
}

// Replaces any earlier registration. An empty factory takes the registration back.
void setPivServiceFactory(CardServiceFactory factory) { pivServiceFactory() = std::move(factory); }

void createCardService(std::unique_ptr<CardService>& holder, iso7816::ApduStack* connection,
                       const iso7816::Aid& aid, const iso7816::Aid& secondAid, std::int32_t cardType) {
  const CardServiceFactory& factory = pivServiceFactory();
  if (!factory) return;
  // The new service is built before the one in the holder is destroyed, so both exist for a
  // moment. A factory that returns null empties the holder.
  holder = factory(connection, aid, secondAid, cardType);
}

}  // namespace scframework::card
