// Card content: loading, the credential and mechanism maps, application look-ups, identifier
// allocation, default access conditions, object files, key removal, erasing, the JSON export and
// adding an object to the model.
#include <limits>
#include <utility>

#include "scframework/card/cardservice.h"
#include "scframework/card/keymaterial.h"
#include "scframework/card/ostreleidprofile.h"
#include "scframework/datamodel/archives/cardarchives.h"

namespace scframework::card {

namespace {

constexpr std::int32_t kCardKindOstrel = 4;
// The second value is excluded by firstFree, so the ids handed out run from 0x3000 to 0x30FE, 255
// in total. 0x30FF comes back only together with a false result.
constexpr IdRange kObjectIdRange = {0x3000, 0x30FF};
// What an object that forbids an operation gets for it.
constexpr datamodel::AccessCondition kNever{6, 0, 0};

// The first credential stored under an id wins and a later one with the same id is dropped, so the
// order of the calls sets the precedence. The map gets a clone of its own and doesn't depend on
// the lifetime of the content the credential came from.
void insertClone(datamodel::CredentialMap& map, const datamodel::Credential& credential) {
  if (map.count(credential.getCredentialId()) != 0) return;
  map.emplace(credential.getCredentialId(), credential.clone());
}

// The smallest value of the range that taken() refuses not; the limit when every one is taken.
template <class Taken>
bool firstFree(IdRange range, std::uint16_t& id, Taken taken) {
  // With 0x3000 and 0x3001 taken, the loop stops at 0x3002. A gap left by a removed object is
  // therefore filled again before higher ids are used.
  for (std::uint32_t candidate = range.first; candidate < range.second; ++candidate) {
    if (!taken(static_cast<std::uint16_t>(candidate))) {
      id = static_cast<std::uint16_t>(candidate);
      return true;
    }
  }
  // The id is written on failure too, so callers have to go by the return value and not by the id.
  id = range.second;
  return false;
}

// Compares just the id of the object's path and ignores the application part of it, so the list
// passed in sets the scope of the check. Null entries are skipped.
template <class List>
bool anyAtId(const List& objects, std::uint16_t id) {
  for (const auto& object : objects)
    if (object && object->getPath().id == id) return true;
  return false;
}

// The model keeps no private or secret key material.
template <class Key>
std::unique_ptr<Key> copyWithoutSecret(const Key& key) {
  // The value is emptied on the copy, so the caller's key stays usable. EC private keys and secret
  // keys come through this template.
  auto copy = std::make_unique<Key>(key);
  copy->setValue({});
  return copy;
}

// Overload resolution prefers this plain function to the template above for an RSA private key. It
// is needed because the secret of such a key is spread over the two primes, their two exponents
// and the coefficient, which are emptied one by one.
std::unique_ptr<datamodel::RsaPrivateKeyObject> copyWithoutSecret(const datamodel::RsaPrivateKeyObject& key) {
  auto copy = std::make_unique<datamodel::RsaPrivateKeyObject>(key);
  copy->setPrimeP({});
  copy->setPrimeQ({});
  copy->setExponentP({});
  copy->setExponentQ({});
  copy->setCoefficient({});
  return copy;
}

// Gives null when the object's real class is not Concrete or derived from it, so callers test the
// result before adding it.
template <class Concrete, class Base>
std::unique_ptr<Concrete> copyOf(const Base& object) {
  const auto* concrete = dynamic_cast<const Concrete*>(&object);
  return concrete ? std::make_unique<Concrete>(*concrete) : nullptr;
}

}  // namespace

// A null result is not an error: it tells loadCardContent to fall back to its generic credentials
// and mechanisms.
std::unique_ptr<datamodel::CardContent> CardService::builtInProfileForCardType(std::int32_t cardType) {
  if (cardType == kCardKindOstrel) return buildOstrelEidProfile();
  return nullptr;
}

ServiceResult CardService::loadCardContent() {
  // Content that is already set is kept, so repeated calls don't rebuild the model or invalidate
  // pointers into it.
  if (m_cardContent) return ServiceResult::Success;
  if (auto content = builtInProfileForCardType(m_cardType)) {
    setCardContent(std::move(content));
    return ServiceResult::Success;
  }
  // The fallback fills just the two maps and leaves m_cardContent null, so this part runs again on
  // the next call. The count checks here and emplace below keep entries that already exist, which
  // makes the repetition harmless.
  if (m_credentials.count(1) == 0)
    m_credentials.emplace(1, std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, 1, 1,
                                                                             "User PIN", true));
  if (m_credentials.count(2) == 0)
    m_credentials.emplace(2, std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeAdministration, 2, 2,
                                                                             "Admin PIN", true));
  m_cryptoMechanisms.emplace(30, datamodel::MechanismCapabilities{1024, 2048, {0, 1, 3, 5}});
  m_cryptoMechanisms.emplace(33, datamodel::MechanismCapabilities{384, 521, {3, 5}});
  return ServiceResult::Success;
}

// Takes ownership of the new content and rebuilds both maps from it; null content leaves them
// empty. The old content is destroyed here, so application pointers obtained earlier from the
// look-ups dangle afterwards.
void CardService::setCardContent(std::unique_ptr<datamodel::CardContent> content) {
  std::unique_ptr<datamodel::CardContent> previous = std::move(m_cardContent);
  m_cardContent = std::move(content);
  previous.reset();

  m_credentials.clear();
  m_cryptoMechanisms.clear();
  if (!m_cardContent) return;
  // Global credentials go in before local ones, so if both use id 1 the global one is kept. Among
  // applications, the earlier one in the list wins.
  for (const auto& credential : m_cardContent->globalCredentials())
    if (credential) insertClone(m_credentials, *credential);
  for (const auto& application : m_cardContent->applications())
    for (const auto& credential : application->localCredentials())
      if (credential) insertClone(m_credentials, *credential);
  // When two applications list the same mechanism id, emplace keeps the capabilities of the first;
  // they are not merged.
  for (const auto& application : m_cardContent->applications())
    for (const auto& [id, capabilities] : application->cryptoMechanisms()) m_cryptoMechanisms.emplace(id, capabilities);
}

ServiceResult CardService::updateChangeCounters() { return ServiceResult::Success; }

// The pointer is borrowed from the card content and lasts no longer than it. It is null before
// content is set, and also after loadCardContent has used its fallback.
datamodel::Application* CardService::getFirstApplication() {
  if (!m_cardContent || m_cardContent->applications().empty()) return nullptr;
  return m_cardContent->applications().front().get();
}

// Prefers the first writable application. If every one is read-only it still returns the first, so
// a non-null result doesn't mean that the application can be written.
datamodel::Application* CardService::getDefaultApplication() {
  if (!m_cardContent) return nullptr;
  for (const auto& application : m_cardContent->applications())
    if (!application->isReadOnly()) return application.get();
  return getFirstApplication();
}

bool CardService::getDefaultApplicationAid(Bytes& aid) {
  // Cleared before the look-up, so a false result leaves an empty AID and not the caller's old
  // bytes.
  aid.clear();
  datamodel::Application* application = getDefaultApplication();
  if (application == nullptr) return false;
  aid = application->getAid();
  return true;
}

bool CardService::getDefaultApplicationPath(datamodel::ObjectPath& path) {
  path = datamodel::ObjectPath();
  datamodel::Application* application = getDefaultApplication();
  if (application == nullptr) return false;
  path = application->getPath();
  return true;
}

// The match is made on the first element of the application's path, not on getAid(). An unknown
// AID falls back to the first application: with A and B loaded, B gives B and isFirst false, while
// C gives A and isFirst true. A non-null result is thus no proof of a match, and isFirst is true
// even when null is returned.
datamodel::Application* CardService::findApplicationByAid(const Bytes& aid, bool& isFirst) {
  isFirst = true;
  if (aid.empty()) return getFirstApplication();
  if (!m_cardContent) return nullptr;
  const auto& applications = m_cardContent->applications();
  for (std::size_t i = 0; i < applications.size(); ++i) {
    const datamodel::ObjectPath path = applications[i]->getPath();
    if (!path.adfList.empty() && path.adfList.front() == aid) {
      isFirst = i == 0;
      return applications[i].get();
    }
  }
  return getFirstApplication();
}

// The four kinds draw from one range, but each allocator below checks its own kind only. An id is
// therefore unique among objects of that kind, not across kinds.
IdRange CardService::getOpaqueDataIdRange() { return kObjectIdRange; }
IdRange CardService::getCertificateIdRange() { return kObjectIdRange; }
IdRange CardService::getDirectoryIdRange() { return kObjectIdRange; }
IdRange CardService::getFileIdRange() { return kObjectIdRange; }

// Finds an id without reserving it: until an object with that id is in the model, a second call
// gives the same one. Without an application the id is set to the start of the range and the
// result is false.
bool CardService::allocateOpaqueDataId(std::uint16_t& id) {
  const IdRange range = getOpaqueDataIdRange();
  datamodel::Application* application = getFirstApplication();
  if (application == nullptr) {
    id = range.first;
    return false;
  }
  return firstFree(range, id, [&](std::uint16_t c) { return anyAtId(application->opaqueDataObjects(), c); });
}

// An empty path means the first application, and so does a path whose AID matches none, through
// the fallback of findApplicationByAid.
bool CardService::allocateCertificateId(const datamodel::ObjectPath& path, std::uint16_t& id) {
  const IdRange range = getCertificateIdRange();
  bool isFirst = true;
  datamodel::Application* application =
      path.adfList.empty() ? getFirstApplication() : findApplicationByAid(path.adfList.front(), isFirst);
  if (application == nullptr) {
    id = range.first;
    return false;
  }
  // The three certificate lists share one id space. With 0x3000 among the certificates and 0x3001
  // among the trusted ones, the next id is 0x3002.
  return firstFree(range, id, [&](std::uint16_t c) {
    return anyAtId(application->certificates(), c) || anyAtId(application->trustedCertificates(), c) ||
           anyAtId(application->otherCertificates(), c);
  });
}

bool CardService::allocateDirectoryId(std::uint16_t& id) {
  const IdRange range = getDirectoryIdRange();
  datamodel::Application* application = getFirstApplication();
  if (application == nullptr) {
    id = range.first;
    return false;
  }
  // Only directories directly below the root are compared; nested ones are not searched.
  const auto& dirs = application->root().dirs;
  return firstFree(range, id, [&](std::uint16_t c) {
    for (const auto& [name, directory] : dirs)
      if (directory.dirId == c) return true;
    return false;
  });
}

// Directory id 0 stands for the root. File ids are unique within one directory, so two directories
// can both hold a file 0x3000.
bool CardService::allocateFileId(std::uint16_t directoryId, std::uint16_t& id) {
  const IdRange range = getFileIdRange();
  datamodel::Application* application = getFirstApplication();
  datamodel::Directory* directory = nullptr;
  if (application != nullptr)
    directory = directoryId == 0 ? &application->root() : application->root().findDirectoryById(directoryId);
  if (directory == nullptr) {
    id = range.first;
    return false;
  }
  return firstFree(range, id, [&](std::uint16_t c) {
    for (const auto& [name, file] : directory->files)
      if (file.fileId == c) return true;
    return false;
  });
}

// The private flag picks the base condition, and each operation the object forbids gets kNever
// instead. Reading always keeps the base. A private object that is modifiable but not destroyable
// gets {2, 0, 0} for read and update and {6, 0, 0} for deletion. On a null object the conditions
// are left untouched.
ServiceResult CardService::getDefaultAccessConditions(const datamodel::DataObject* object,
                                                      datamodel::FileAccessCondition& conditions) {
  if (object == nullptr) return ServiceResult::InvalidParameter;
  const datamodel::AccessCondition base =
      object->isPrivate() ? datamodel::AccessCondition{2, 0, 0} : datamodel::AccessCondition{0, 0, 0};
  conditions.read = base;
  conditions.update = object->isModifiable() ? base : kNever;
  conditions.deletion = object->isDestroyable() ? base : kNever;
  conditions.copyable = object->isCopyable() ? base : kNever;
  return ServiceResult::Success;
}

ServiceResult CardService::createObjectFile(datamodel::DataObject* object, const Bytes& content) {
  if (object == nullptr) return ServiceResult::InvalidParameter;
  // A file size is 16 bits: a larger content would get a file too small for it.
  if (content.size() > std::numeric_limits<std::uint16_t>::max()) return ServiceResult::InvalidParameter;
  const datamodel::ObjectPath path = object->getPath();
  datamodel::FileAccessCondition conditions;
  // The result can be ignored because a null object, the one failure there is, was ruled out
  // above.
  getDefaultAccessConditions(object, conditions);

  // The cast loses nothing thanks to the size check: 65535 still fits, whereas 65536 would turn
  // into 0.
  const ServiceResult created = createFile(path, static_cast<std::uint16_t>(content.size()), conditions);
  if (created != ServiceResult::Success) return created;
  const ServiceResult written = writeFile(path, content, std::numeric_limits<std::uint64_t>::max(), false, false);
  if (written != ServiceResult::Success) {
    // Removes the file just created, so that a failed write doesn't leave an incomplete one
    // behind. The caller gets the write error, whatever the deletion returns.
    deleteFile(path);
    return written;
  }
  return ServiceResult::Success;
}

// Works by setting the state of the object on the card, with the key type passed as that state.
// Public and private keys differ in the two flags, and a secret key sends the first path element
// as data. The lists of the card content are not touched here.
ServiceResult CardService::deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType,
                                             const datamodel::ObjectPath& path) {
  if (!m_card) return ServiceResult::GeneralError;
  const auto state = static_cast<std::uint32_t>(keyType);
  CardResult result;
  switch (objectType) {
    case datamodel::kObjectPublicKey:
      result = m_card->setObjectState(path.id, state, false, true);
      break;
    case datamodel::kObjectPrivateKey:
      result = m_card->setObjectState(path.id, state, true, false);
      break;
    case datamodel::kObjectSecretKey:
      result = m_card->setObjectStateData(path.id, state, core::ByteBuffer(keymaterial::firstPathElement(path)));
      break;
    default:
      return ServiceResult::NotSupported;
  }
  // The change is announced even if the card refused it. An error from the card takes precedence
  // in the return value; the announcement's own result counts only when the card succeeded.
  const ServiceResult announced = announceChange(keymaterial::firstPathElement(path));
  const ServiceResult changed = checkCardResult(result);
  return changed != ServiceResult::Success ? changed : announced;
}

// The card is erased before the model, so a refusal by the card leaves the model as it was. Only
// the default application is cleared. An error from finishCardErase comes after that and doesn't
// bring the objects back.
ServiceResult CardService::eraseCardContent(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const ServiceResult erased = eraseCardObjects(a, b, c);
  if (erased != ServiceResult::Success) return erased;
  if (datamodel::Application* application = getDefaultApplication()) application->clearObjects();
  return finishCardErase();
}

// With this body eraseCardContent stops at its first step, before the model is changed.
ServiceResult CardService::eraseCardObjects(std::uint32_t, std::uint32_t, std::uint32_t) {
  return ServiceResult::NotSupported;
}
ServiceResult CardService::finishCardErase() { return ServiceResult::NotSupported; }

// A kind other than 0 or 1 leaves the output string unchanged.
void CardService::exportJson(int kind, std::string& out) {
  if (kind == 0)
    out = datamodel::exportCredentialMapJson(m_credentials);
  else if (kind == 1)
    out = datamodel::exportCardContentJson(m_cardContent);
}

// False means the object type is refused. True doesn't prove that something was added: a null
// object, a missing application or a class that doesn't fit the type also give true. The model
// receives copies, so the caller keeps its object.
bool CardService::addObjectToCardContent(const datamodel::DataObject* object) {
  if (object == nullptr) return true;
  const std::int32_t type = object->getObjectType();
  // The bounds rely on the numeric order of the type constants, so a new constant has to be placed
  // with this check in mind.
  if (type == datamodel::kObjectCertificateAttribute || type < datamodel::kObjectOpaqueData ||
      type > datamodel::kObjectSecretKey)
    return false;

  bool isFirst = true;
  datamodel::Application* application = findApplicationByAid(keymaterial::firstPathElement(object->getPath()), isFirst);
  if (application == nullptr) return true;

  switch (type) {
    case datamodel::kObjectOpaqueData:
      if (auto copy = copyOf<datamodel::OpaqueDataObject>(*object)) application->addOpaqueDataObject(std::move(copy));
      break;
    case datamodel::kObjectCertificate:
      if (auto copy = copyOf<datamodel::X509CertificateObject>(*object)) application->addCertificate(std::move(copy));
      break;
    // The three certificate types share one class and differ just in the list that receives the
    // copy.
    case datamodel::kObjectCertificateCategory2:
      if (auto copy = copyOf<datamodel::X509CertificateObject>(*object))
        application->addTrustedCertificate(std::move(copy));
      break;
    case datamodel::kObjectCertificateCategory3:
      if (auto copy = copyOf<datamodel::X509CertificateObject>(*object))
        application->addOtherCertificate(std::move(copy));
      break;
    case datamodel::kObjectPublicKey: {
      // The static_cast trusts the type number: an object that reports a key type must really
      // derive from KeyObject. The concrete class is checked only afterwards, by copyOf. A key
      // that is neither RSA nor EC is skipped.
      const auto& key = static_cast<const datamodel::KeyObject&>(*object);
      if (key.getKeyType() == datamodel::kKeyTypeRsa) {
        if (auto copy = copyOf<datamodel::RsaPublicKeyObject>(*object)) application->addPublicKey(std::move(copy));
      } else if (key.getKeyType() == datamodel::kKeyTypeEc) {
        if (auto copy = copyOf<datamodel::EcPublicKeyObject>(*object)) application->addPublicKey(std::move(copy));
      }
      break;
    }
    case datamodel::kObjectPrivateKey: {
      const auto& key = static_cast<const datamodel::KeyObject&>(*object);
      if (key.getKeyType() == datamodel::kKeyTypeRsa) {
        // Private keys bypass copyOf, which would copy the secret parts as well. The cast to the
        // concrete class also selects the RSA overload of copyWithoutSecret.
        if (const auto* rsa = dynamic_cast<const datamodel::RsaPrivateKeyObject*>(object))
          application->addPrivateKey(copyWithoutSecret(*rsa));
      } else if (key.getKeyType() == datamodel::kKeyTypeEc) {
        if (const auto* ec = dynamic_cast<const datamodel::EcPrivateKeyObject*>(object))
          application->addPrivateKey(copyWithoutSecret(*ec));
      }
      break;
    }
    case datamodel::kObjectSecretKey:
      // Uses the template form of copyWithoutSecret, so the model learns of the key but not its
      // value.
      if (const auto* secret = dynamic_cast<const datamodel::SecretKeyObject*>(object))
        application->addSecretKey(copyWithoutSecret(*secret));
      break;
  }
  return true;
}

}  // namespace scframework::card
