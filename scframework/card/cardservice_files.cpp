// Elementary files and directories through the data cache, the key-storage data file, the
// data-model objects kept in files, and the public key of a key reference.
#include <cstdint>
#include <limits>
#include <string>

#include "scframework/card/cardservice.h"
#include "scframework/card/filecachekey.h"
#include "scframework/card/keymaterial.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/kspdatavalue.h"

namespace scframework::card {

namespace {

using datamodel::ObjectPath;

// Stands for "no size known" and "no limit" alike. readFile and writeFile preset the size to it
// before selectFile, so finding it afterwards means the selection reported none, and as a maxSize
// it switches the length check off.
constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();
// The data do not fit the maximum the caller gave.
constexpr ServiceResult kDataTooLong = serviceResultFromCode(0xA0020014);
constexpr char kMiniDriverApplication[] = "MiniDriver";

// Big-endian value of at most the last four bytes.
std::uint32_t bigEndianValue(const Bytes& bytes) {
  // An empty input gives 0, which the callers take as the application root. The bytes 12 34 give
  // 0x1234; callers that cast to 16 bits keep just the last two bytes.
  std::uint32_t value = 0;
  const std::size_t from = bytes.size() > 4 ? bytes.size() - 4 : 0;
  for (std::size_t i = from; i < bytes.size(); ++i) value = (value << 8) | bytes[i];
  return value;
}

// The path as the card command set takes it: the adfList elements, then the identifier.
iso7816::Path toCardPath(const ObjectPath& path) {
  // The elements are joined without separators or lengths. One element 50 15 with id 0x4101 gives
  // 50 15 41 01; with an empty adfList only the two identifier bytes remain, which makes the path
  // relative to the current selection.
  Bytes bytes;
  for (const Bytes& element : path.adfList) bytes.insert(bytes.end(), element.begin(), element.end());
  bytes.push_back(static_cast<std::uint8_t>(path.id >> 8));
  bytes.push_back(static_cast<std::uint8_t>(path.id));
  return iso7816::Path(bytes.data(), bytes.size());
}

// READ BINARY's expected length: -1 reads to the end.
int expectedLength(std::uint64_t size) {
  if (size == kNoSize) return -1;
  // A size above the int range is capped, because the plain cast could turn it negative and so
  // into the "read to the end" value.
  return size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                             : static_cast<int>(size);
}

// A template because the lists hold different object classes; each needs hasPath and isPrivate.
template <class List>
bool privateObjectAt(const List& objects, const ObjectPath& path) {
  // Null entries are skipped, and a public object at the path does not end the search, since a
  // private one may share the file.
  for (const auto& object : objects)
    if (object && object->hasPath(path) && object->isPrivate()) return true;
  return false;
}

}  // namespace

// The key is built from the path as given, so a read, a write and a delete meet in the same entry
// only when they name the file by the same adfList. With an empty adfList and id 0x1F the key is
// "!EF!:001F"; the identifier is padded to four digits.
std::string fileCacheKey(const ObjectPath& path) {
  std::string elements;
  for (const Bytes& element : path.adfList) elements += ":" + core::bytesToHex(element);
  return core::formatString("!EF!%s:%04X", elements.c_str(), static_cast<unsigned>(path.id));
}

namespace {

// A file that holds a private opaque data object or certificate of the card content: the
// shared data cache would hand it to other processes without the credential.
bool holdsPrivateObject(datamodel::CardContent* content, const ObjectPath& path) {
  if (content == nullptr) return false;
  // Every application is searched, not just the default one, because the path may lead into
  // another.
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (privateObjectAt(application->opaqueDataObjects(), path) || privateObjectAt(application->certificates(), path) ||
        privateObjectAt(application->trustedCertificates(), path) ||
        privateObjectAt(application->otherCertificates(), path))
      return true;
  }
  return false;
}

}  // namespace

// Tries the shared cache first, then selects the file and reads it from the card. bypassCache
// skips the lookup alone: the fresh content is still stored unless noCacheWrite is set too.
ServiceResult CardService::readFile(const ObjectPath& path, Bytes& content, bool bypassCache, bool noCacheWrite) {
  const std::string key = fileCacheKey(path);
  // Decided once and used for both directions: a file with a private object is neither looked up
  // in the shared cache nor stored there.
  const bool shared = !holdsPrivateObject(getCardContent(), path);
  if (shared && !bypassCache && m_dataCacheCallbacks.getData) {
    Bytes cached;
    if (m_dataCacheCallbacks.getData(key, cached)) {
      content = cached;  // an empty entry is an empty file
      return ServiceResult::Success;
    }
  }
  // Checked after the cache, so a cached file can be returned with no card present.
  if (!card()) return ServiceResult::GeneralError;

  std::uint64_t size = kNoSize;
  const ServiceResult selected = selectFile(path, size);
  if (selected != ServiceResult::Success) {
    // The caller's buffer is emptied on a failed selection or read, so that earlier content is not
    // mistaken for the file's.
    content.clear();
    return selected;
  }
  core::ByteBuffer data;
  // If the selection gave no size, the expected length is -1 and the card is read to the end of
  // the file.
  const ServiceResult read = checkCardResult(card()->readBinary(data, expectedLength(size)));
  if (read != ServiceResult::Success) {
    content.clear();
    return read;
  }
  content = data.toVector();
  // The outcome of storing is ignored on purpose: a value the door keeps out is still a successful
  // read.
  if (shared && !noCacheWrite) storeShared({CacheSource::CardRead}, key, content);
  return ServiceResult::Success;
}

// The cache holds the file's encoded bytes, as readFile stores them, and the decoding runs on each
// call. writeKspDataFile is the counterpart that encodes before writing.
ServiceResult CardService::readKspDataFile(const ObjectPath& path, Bytes& content, bool bypassCache) {
  Bytes stored;
  const ServiceResult result = readFile(path, stored, bypassCache, false);
  if (result != ServiceResult::Success) {
    content.clear();
    return result;
  }
  content = iso7816_15::decodeKspDataValue(stored);
  return ServiceResult::Success;
}

// Selects the file, brings its size to that of the data, writes, and then offers the new content
// to the cache. The size must match first because an update with shorter data would leave the old
// tail: 80 bytes written over 100 would keep the last 20.
ServiceResult CardService::writeFile(const ObjectPath& path, const Bytes& data, std::uint64_t maxSize,
                                     bool noCacheWrite, bool selectByIdOnly) {
  // Both 0 and kNoSize mean no limit. With a maxSize of 100, 100 bytes pass and 101 are refused
  // before any command goes to the card.
  if (maxSize != 0 && maxSize != kNoSize && data.size() > maxSize) return kDataTooLong;
  if (!card()) return ServiceResult::GeneralError;

  // Only the selection is shortened to the identifier; the privacy check and the cache key below
  // still use the full path.
  ObjectPath selection = path;
  if (selectByIdOnly) selection.adfList.clear();
  std::uint64_t size = kNoSize;
  const ServiceResult selected = selectFile(selection, size);
  if (selected != ServiceResult::Success) return selected;
  // Without the current size it cannot be decided whether a resize is needed, so nothing is
  // written.
  if (size == kNoSize) return ServiceResult::GeneralError;

  bool resized = false;
  if (data.size() != size) {
    // Applies to shorter data as well as longer: a card that cannot resize accepts only data of
    // exactly the file's size.
    if (!card()->fileResizeSupported()) return ServiceResult::GeneralError;
    const CardResult resize = card()->resizeFile(path.id, static_cast<std::uint32_t>(data.size()));
    if (resize != CardResult::Success) return checkCardResult(resize);
    resized = true;
  }

  const core::ByteBuffer content(data);
  CardResult written = card()->updateBinary(content);
  // Retried only after a resize; without one, the selection above still stands and NoCurrentFile
  // is a real failure. If the second selection fails, the first write result is what gets
  // reported.
  if (written == CardResult::NoCurrentFile && resized) {
    // The resize may have left no current file: select the file alone and write once more.
    ObjectPath byId;
    // The adfList stays empty, so the file is looked for by its identifier alone.
    byId.id = path.id;
    if (selectPath(byId, false) == ServiceResult::Success) written = card()->updateBinary(content);
  }
  if (written != CardResult::Success) return checkCardResult(written);

  if (!noCacheWrite && !holdsPrivateObject(getCardContent(), path))
    storeShared({CacheSource::CardWrite}, fileCacheKey(path), data);
  return ServiceResult::Success;
}

ServiceResult CardService::writeKspDataFile(const ObjectPath& path, const Bytes& value) {
  // The limit is off, and the data written and cached are the encoded value, whose length can
  // differ from that of the value itself.
  return writeFile(path, iso7816_15::encodeKspDataValue(value), kNoSize, false, false);
}

ServiceResult CardService::resizeFile(std::uint16_t fileId, std::uint32_t newSize) {
  // No selection is made here; the identifier goes to the card as given.
  if (!card()) return ServiceResult::GeneralError;
  return checkCardResult(card()->resizeFile(fileId, newSize));
}

ServiceResult CardService::createFile(const ObjectPath& path, std::uint16_t size,
                                      const datamodel::FileAccessCondition& conditions) {
  if (!card()) return ServiceResult::GeneralError;
  // The selection has to succeed before the create command is built, since the file is created
  // relative to what the card has selected.
  const ServiceResult selected = selectPath(path, true);
  if (selected != ServiceResult::Success) return selected;
  Bytes fcp;
  reservedQueryA(conditions, path, size, fcp);
  return checkCardResult(card()->createFile(toCardPath(path), path.id, core::ByteBuffer(fcp)));
}

ServiceResult CardService::createFileInDirectory(const ObjectPath& directoryPath, datamodel::File* file) {
  if (file == nullptr) return ServiceResult::InvalidParameter;
  if (!card()) return ServiceResult::GeneralError;
  const ServiceResult selected = selectPath(directoryPath, directoryPath.id == 0);
  if (selected != ServiceResult::Success) return selected;

  // Only a two-byte last element counts as a directory identifier: 50 15 gives 0x5015. A longer
  // one, such as an application identifier, or an empty adfList gives 0, which stands for the
  // application root.
  const std::uint16_t directoryId =
      !directoryPath.adfList.empty() && directoryPath.adfList.back().size() == 2
          ? static_cast<std::uint16_t>(bigEndianValue(directoryPath.adfList.back()))
          : 0;
  // The adfList is left empty, so the card gets just the two identifier bytes and creates the file
  // in the directory selected above.
  ObjectPath filePath;
  // Without a free identifier the file would collide with one on the card.
  if (!allocateFileId(directoryId, filePath.id)) return ServiceResult::GeneralError;
  // Set before the card is asked, so the caller's object keeps the new identifier even when the
  // creation fails.
  file->setFileId(filePath.id);

  Bytes fcp;
  reservedQueryA(file->getContactAccessCondition(), filePath, file->getFileMaxSize(), fcp);
  const CardResult created = card()->createFile(toCardPath(filePath), filePath.id, core::ByteBuffer(fcp));
  if (created != CardResult::Success) return checkCardResult(created);

  if (datamodel::Application* application = getDefaultApplication()) {
    // The model is updated only after the card has created the file. A directory the model does
    // not know is passed over, and the call still succeeds.
    datamodel::Directory* directory =
        directoryId == 0 ? &application->root() : application->root().findDirectoryById(directoryId);
    if (directory != nullptr) directory->files.emplace(file->name, *file);
  }
  return ServiceResult::Success;
}

ServiceResult CardService::createDirectory(datamodel::Directory* directory) {
  if (directory == nullptr) return ServiceResult::InvalidParameter;
  if (!card()) return ServiceResult::GeneralError;
  ObjectPath path;
  // The directory belongs below the default application and needs an identifier of its own.
  if (!getDefaultApplicationPath(path) || !allocateDirectoryId(path.id)) return ServiceResult::GeneralError;
  // As with files, the object carries its identifier from here on, whether or not the card then
  // creates the directory.
  directory->setDirId(path.id);

  Bytes fcp;
  reservedQueryB(directory->getContactAccessCondition(), path, fcp);
  const CardResult created = card()->createDirectory(toCardPath(path), core::ByteBuffer(fcp));
  if (created != CardResult::Success) return checkCardResult(created);

  // Entered directly under the root, matching the path used above, which lies directly below the
  // default application.
  if (datamodel::Application* application = getDefaultApplication())
    application->root().dirs.emplace(directory->name, *directory);
  return ServiceResult::Success;
}

// Deleting is repeatable: a file not found at selection counts as deleted. Any other selection
// failure is reported as GeneralError, while the result of the delete command itself is passed
// through checkCardResult.
ServiceResult CardService::deleteFile(const ObjectPath& path) {
  if (!card()) return ServiceResult::GeneralError;
  // A file that is gone must not be read back from the cache.
  auto dropCachedContent = [&] {
    const std::string key = fileCacheKey(path);
    Bytes cached;
    if (m_dataCacheCallbacks.getData && m_dataCacheCallbacks.getData(key, cached) && m_dataCacheCallbacks.removeData)
      m_dataCacheCallbacks.removeData(key);
  };
  const ServiceResult selected = selectPath(path, false);
  if (selected == ServiceResult::NotFound) {  // already gone
    dropCachedContent();
    return ServiceResult::Success;
  }
  if (selected != ServiceResult::Success) return ServiceResult::GeneralError;

  const CardResult deleted = card()->deleteFile(path.id);
  // NotFound also drops the cached content, because the file is gone either way.
  if (deleted == CardResult::Success || deleted == CardResult::NotFound) dropCachedContent();
  return checkCardResult(deleted);
}

ServiceResult CardService::deleteFileWithEntry(const ObjectPath& path) {
  const ServiceResult deleted = deleteFile(path);
  // NotFound goes on, so that the model loses its entry for a file the card no longer has; the
  // result is still returned to the caller at the end.
  if (deleted != ServiceResult::Success && deleted != ServiceResult::NotFound) return deleted;
  datamodel::Application* application = getDefaultApplication();
  // The model is that of the default application, so a path starting with another application's
  // identifier must not remove an entry here.
  if (application != nullptr && !path.adfList.empty() && path.adfList.front() == application->getAid()) {
    // The directory is the element after the application identifier. A path with just the
    // application identifier gives 0, the root.
    const std::uint16_t directoryId =
        path.adfList.size() > 1 ? static_cast<std::uint16_t>(bigEndianValue(path.adfList[1])) : 0;
    application->root().removeFileById(directoryId, path.id);
  }
  return deleted;
}

ServiceResult CardService::deleteDirectory(const ObjectPath& path) {
  // A directory is named by the last element; without one the selection ends at a file.
  if (path.adfList.empty()) return ServiceResult::InvalidParameter;
  if (!card()) return ServiceResult::GeneralError;
  const ServiceResult selected = selectPath(path, false);
  // The last two bytes of the last element name the directory, both for the card command and for
  // the model.
  const auto directoryId = static_cast<std::uint16_t>(bigEndianValue(path.adfList.back()));
  const auto forget = [&] {
    if (datamodel::Application* application = getDefaultApplication())
      application->root().removeDirectoryById(directoryId);
  };
  // Unlike deleteFile, a missing directory is reported as NotFound, but only after the model has
  // dropped it.
  if (selected == ServiceResult::NotFound) {
    forget();
    return selected;
  }
  if (selected != ServiceResult::Success) return selected;

  const CardResult deleted = card()->deleteFileOutsideTransaction(directoryId);
  // A directory the card kept stays in the model, so its identifier is not handed out again.
  if (deleted == CardResult::Success) forget();
  return checkCardResult(deleted);
}

// Chooses the file format by object type. With writeContent false nothing reaches the card, and
// the call only tells whether the type is supported and, for some types, whether the object's
// class matches it.
ServiceResult CardService::writeObject(datamodel::DataObject* object, bool writeContent) {
  if (object == nullptr) return ServiceResult::InvalidParameter;
  if (!card()) return ServiceResult::GeneralError;
  const ObjectPath path = object->getPath();
  switch (object->getObjectType()) {
    case datamodel::kObjectOpaqueData: {
      const auto* opaque = dynamic_cast<const datamodel::OpaqueDataObject*>(object);
      if (opaque == nullptr) return ServiceResult::GeneralError;
      if (!writeContent) return ServiceResult::Success;
      // These objects are kept in the encoded form that readKspDataFile decodes; other opaque data
      // are written as they are.
      if (opaque->getApplication() == kMiniDriverApplication) return writeKspDataFile(path, opaque->getValue());
      return writeFile(path, opaque->getValue(), 0, false, false);
    }
    case datamodel::kObjectCertificate:
    case datamodel::kObjectCertificateCategory2:
    case datamodel::kObjectCertificateCategory3: {
      if (!writeContent) return ServiceResult::Success;
      const auto* certificate = dynamic_cast<const datamodel::CertificateObject*>(object);
      if (certificate == nullptr) return ServiceResult::GeneralError;
      return writeFile(path, certificate->getValue(), 0, false, false);
    }
    case datamodel::kObjectPublicKey:
      if (dynamic_cast<const datamodel::PublicKeyObject*>(object) == nullptr) return ServiceResult::GeneralError;
      // Key content is never written through this method: asking for it gives SecurityIssue, for
      // public and private keys alike.
      return writeContent ? ServiceResult::SecurityIssue : ServiceResult::Success;
    case datamodel::kObjectPrivateKey:
      if (dynamic_cast<const datamodel::PrivateKeyObject*>(object) == nullptr) return ServiceResult::GeneralError;
      return writeContent ? ServiceResult::SecurityIssue : ServiceResult::Success;
    default:
      return ServiceResult::NotSupported;
  }
}

ServiceResult CardService::deleteObject(std::int32_t objectType, const ObjectPath& path) {
  // A range check on the type values, so the switch below meets only types between these two
  // bounds.
  if (objectType < datamodel::kObjectOpaqueData || objectType > datamodel::kObjectCertificateCategory3)
    return ServiceResult::NotSupported;
  bool isFirst = false;
  datamodel::Application* application = findApplicationByAid(keymaterial::firstPathElement(path), isFirst);
  const ServiceResult deleted = deleteFile(path);
  // deleteFile reports success for a file already gone, so a leftover model entry is removed in
  // that case too.
  if (deleted != ServiceResult::Success) return deleted;
  if (application != nullptr) {
    switch (objectType) {
      case datamodel::kObjectOpaqueData:
        application->removeOpaqueDataObject(path);
        break;
      case datamodel::kObjectCertificate:
      case datamodel::kObjectCertificateAttribute:
        application->removeCertificate(path);
        break;
      case datamodel::kObjectCertificateCategory2:
        application->removeTrustedCertificate(path);
        break;
      // Takes whatever the range check let through and no case above names, such as
      // kObjectCertificateCategory3.
      default:
        application->removeOtherCertificate(path);
        break;
    }
  }
  // The caller gets the result of the announcement. A failure here therefore does not mean the
  // object still exists: card and model have already been changed.
  return announceChange(keymaterial::firstPathElement(path));
}

ServiceResult CardService::deleteKeyObject(std::int32_t objectType, std::int32_t keyType, const ObjectPath& path) {
  if (objectType < datamodel::kObjectPublicKey || objectType > datamodel::kObjectSecretKey)
    return ServiceResult::NotSupported;
  bool isFirst = false;
  datamodel::Application* application = findApplicationByAid(keymaterial::firstPathElement(path), isFirst);
  // The key goes from the card first; if that fails, the model keeps its entry and no change is
  // announced.
  const ServiceResult deleted = deleteKeyFromCard(objectType, keyType, path);
  if (deleted != ServiceResult::Success) return deleted;
  if (application != nullptr) {
    // The range check leaves three key types, so the last branch can only be a secret key.
    if (objectType == datamodel::kObjectPublicKey) application->removePublicKey(path, keyType);
    else if (objectType == datamodel::kObjectPrivateKey) application->removePrivateKey(path, keyType);
    else application->removeSecretKey(path, keyType);
  }
  return announceChange(keymaterial::firstPathElement(path));
}

ServiceResult CardService::readPublicKey(const ObjectPath& keyPath, bool isEc, Bytes& publicKey) {
  // The key reads below send only a one-byte reference, so the place the key belongs to must be
  // selected beforehand.
  const ServiceResult selected = selectPath(keyPath, true);
  if (selected != ServiceResult::Success) {
    publicKey.clear();
    return selected;
  }
  // The reference is the low byte of the identifier: 0x4103 gives 0x03.
  const auto keyReference = static_cast<std::uint8_t>(keyPath.id & 0xFF);
  return isEc ? readEcPublicPoint(keyReference, publicKey) : readRsaModulus(keyReference, publicKey);
}

namespace {

// The card's key reads: the existing key's public part, never a generation.
template <class Read>
ServiceResult readKeyPart(const CardService& service, Iso7816Card* card, Read read, Bytes& output) {
  // Shared frame of both key reads: it checks for the card, runs the given command, and hands out
  // the part only on success, emptying the output after a failed read.
  if (card == nullptr) return ServiceResult::GeneralError;
  core::ByteBuffer part;
  const ServiceResult result = service.checkCardResult(read(*card, part));
  if (result == ServiceResult::Success) output = part.toVector();
  else output.clear();
  return result;
}

}  // namespace

ServiceResult CardService::readEcPublicPoint(std::uint8_t keyReference, Bytes& point) {
  // Capturing by reference is sound because readKeyPart calls the function before it returns and
  // does not keep it.
  return readKeyPart(
      *this, card(), [&](Iso7816Card& c, core::ByteBuffer& b) { return c.generateKeyPair(keyReference, b); }, point);
}

ServiceResult CardService::readRsaModulus(std::uint8_t keyReference, Bytes& modulus) {
  // Differs from the EC read only in the card call, which is the raw variant.
  return readKeyPart(
      *this, card(), [&](Iso7816Card& c, core::ByteBuffer& b) { return c.generateKeyPairRaw(keyReference, b); },
      modulus);
}

}  // namespace scframework::card
