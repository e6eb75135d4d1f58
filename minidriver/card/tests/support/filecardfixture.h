// What the file-system and card-identity tests share: a card object on the in-process virtual card
// whose PIV service loads a content the test builds and answers file reads from a script, the card
// object's root-store and container-certificate operations scripted and recorded, and a context
// record over the counting host allocator.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/card/filesystem.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/accessconditions.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/datamodel/archives/cardarchives.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {

using Bytes = std::vector<std::uint8_t>;
using scframework::datamodel::Application;
using scframework::datamodel::CardContent;
using scframework::datamodel::Directory;
using scframework::datamodel::File;
using scframework::datamodel::ObjectPath;
using scframework::datamodel::X509CertificateObject;

// Lets a test decide what the PIV service reports and watch what the card object asks of it. A
// test fills m_files and calls build(); the factory set in SetUp gives the service a pointer to
// m_files, so later changes still take effect. The service and FileCard append to one call list,
// which shows their operations in the order they happened. File-system results land in a context
// record from newCardData(), where listing() and contextFile() read them, while cachedFileSet()
// reads the copy in the recording cache.
inline const Bytes kFilePivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
inline constexpr char16_t kFileReader[] = u"Virtual PCD 00 00";
inline constexpr char kFileReaderName[] = "Virtual PCD 00 00";

inline Bytes bytes(const std::string& hex) { return scframework::core::hexToBytes(hex); }
inline std::string hex(const Bytes& value) { return scframework::core::bytesToHex(value); }

// "aid/dir:0101" for a path; the key of the scripted reads.
inline std::string pathKey(const ObjectPath& path) {
  std::string key;
  // With kFilePivAid and id 0x0101 the key is "A000000308000010000100/0101"; an empty list leaves
  // the four digits alone.
  for (const Bytes& adf : path.adfList) key += hex(adf) + "/";
  return key + scframework::core::formatString("%04X", path.id);
}

// The service side of a test: the content to install at the load, answers of reads by path, and
// the calls of the file operations.
struct FileScript {
  // Runs at each load and must hand over a new object every time. When it is unset, the content
  // left by the scripted load stays.
  std::function<std::unique_ptr<CardContent>()> content;
  std::map<std::string, std::pair<ServiceResult, Bytes>> reads;  // by pathKey; else NotFound
  ServiceResult selectResult = ServiceResult::Success;
  std::optional<Bytes> serialNumber;
  ServiceResult serialNumberResult = ServiceResult::Success;
  std::optional<std::pair<Bytes, std::int32_t>> formattedSerialNumber;
  // FileCard writes here too, through the pointer build() gives it, so clearing the list drops the
  // card object's entries as well.
  std::vector<std::string> calls;
};

class FilePivService : public ScriptedPivService {
 public:
  FilePivService(scframework::iso7816::ApduStack* connection, const scframework::iso7816::Aid& aid,
                 const scframework::iso7816::Aid& secondAid, std::int32_t cardType, ServiceScript script,
                 FileScript* files)
      : ScriptedPivService(connection, aid, secondAid, cardType, std::move(script)), m_pFiles(files) {}

  // The scripted load runs first and its result is returned unchanged. The test's content is
  // installed even when that result is a failure.
  ServiceResult loadCardContent() override {
    const ServiceResult result = ScriptedPivService::loadCardContent();
    if (m_pFiles->content) setCardContent(m_pFiles->content());
    return result;
  }
  // Shares the reads table with readFile, so one entry serves both; the operation name in the call
  // list tells them apart.
  ServiceResult readKspDataFile(const ObjectPath& path, Bytes& content, bool) override {
    return scriptedRead("readKspDataFile", path, content);
  }
  ServiceResult readFile(const ObjectPath& path, Bytes& content, bool, bool) override {
    return scriptedRead("readFile", path, content);
  }
  ServiceResult selectPath(const ObjectPath& path, bool) override {
    m_pFiles->calls.push_back("selectPath " + pathKey(path));
    return m_pFiles->selectResult;
  }
  // Accepts the object without touching the card. The cast gives null for an object that is no
  // certificate, and the recorded line then ends in "id=".
  ServiceResult importKey(scframework::datamodel::DataObject* object, std::uint8_t, std::uint32_t) override {
    auto* certificate = dynamic_cast<X509CertificateObject*>(object);
    m_pFiles->calls.push_back("importKey " + object->getLabel() + " id=" + (certificate ? hex(certificate->getId()) : ""));
    return ServiceResult::Success;
  }
  // Reports success without a write, so the virtual card keeps what it had; the recorded id and
  // value are the evidence of what was handed over.
  ServiceResult writeObject(scframework::datamodel::DataObject* object, bool) override {
    auto* certificate = dynamic_cast<X509CertificateObject*>(object);
    m_pFiles->calls.push_back("writeObject " + object->getLabel() + " id=" +
                              (certificate ? hex(certificate->getId()) + " value=" + hex(certificate->getValue()) : ""));
    return ServiceResult::Success;
  }
  ServiceResult deleteObject(std::int32_t objectType, const ObjectPath& path) override {
    m_pFiles->calls.push_back("deleteObject " + std::to_string(objectType) + " " + pathKey(path));
    return ServiceResult::Success;
  }
  ServiceResult getSerialNumber(Bytes& serialNumber) override {
    // A scripted failure returns before the buffer is touched, even if serial bytes are set too.
    // With neither scripted, the base service supplies the number.
    if (m_pFiles->serialNumberResult != ServiceResult::Success) return m_pFiles->serialNumberResult;
    if (!m_pFiles->serialNumber) return ScriptedPivService::getSerialNumber(serialNumber);
    serialNumber = *m_pFiles->serialNumber;
    return ServiceResult::Success;
  }
  ServiceResult getFormattedSerialNumber(Bytes& serialNumber, std::int32_t& format, std::int32_t origin) override {
    // Recorded before the choice below, so a call that goes on to the base service shows up too.
    m_pFiles->calls.push_back("getFormattedSerialNumber origin=" + std::to_string(origin));
    if (!m_pFiles->formattedSerialNumber) return ScriptedPivService::getFormattedSerialNumber(serialNumber, format, origin);
    serialNumber = m_pFiles->formattedSerialNumber->first;
    format = m_pFiles->formattedSerialNumber->second;
    return ServiceResult::Success;
  }

 private:
  // Records the call before the lookup, so a read nobody scripted still leaves an entry and gives
  // NotFound. The caller's buffer is written on Success alone; a scripted failure leaves it as it
  // was.
  ServiceResult scriptedRead(const std::string& operation, const ObjectPath& path, Bytes& content) {
    m_pFiles->calls.push_back(operation + " " + pathKey(path));
    const auto it = m_pFiles->reads.find(pathKey(path));
    if (it == m_pFiles->reads.end()) return ServiceResult::NotFound;
    if (it->second.first == ServiceResult::Success) content = it->second.second;
    return it->second.first;
  }

  // Not owned: the fixture's m_files, which must outlive the service.
  FileScript* m_pFiles;
};

// The card object with its root-store and container-certificate operations scripted, and its
// card writes recorded before they go on.
class FileCard : public TavrinSmartcard {
 public:
  FileCard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard, std::vector<std::string>* calls)
      : TavrinSmartcard(hSCardCtx, hScard), m_pCalls(calls) {}

  // Looked up by key id, for example {0x9A}, not by container index. An id without an entry leaves
  // the certificate buffer alone.
  DWORD getContainerCertificate(const Bytes& keyId, Bytes& certificate) override {
    m_pCalls->push_back("getContainerCertificate " + hex(keyId));
    const auto it = containerCertificates.find(keyId);
    if (it == containerCertificates.end()) return SCARD_E_NO_KEY_CONTAINER;
    certificate = it->second;
    return 0;
  }
  // The store is filled even when msRootsResult is an error, so a caller has to go by the result
  // and not by the bytes.
  DWORD getMsRoots(Bytes& store) override {
    m_pCalls->push_back("getMsRoots");
    store = msRoots;
    return msRootsResult;
  }
  // Leaves msRoots unchanged, so a later getMsRoots still returns the bytes the test set.
  DWORD updateMsRoots(const Bytes& currentStore, const Bytes& newStore) override {
    m_pCalls->push_back("updateMsRoots " + hex(currentStore) + " " + hex(newStore));
    return 0;
  }
  DWORD deleteMsRoots(const Bytes& store) override {
    m_pCalls->push_back("deleteMsRoots " + hex(store));
    return 0;
  }
  // Independent of msRoots and not recorded; a test that wants both a flag and a store sets both.
  bool hasRootCertificates() override { return rootCertificates; }
  // A nonzero cmapFileResult stands in for a failing read; at 0 the real method runs.
  DWORD getCMapFile(PCARD_DATA pCardData, Bytes& content) override {
    if (cmapFileResult != 0) return cmapFileResult;
    return TavrinSmartcard::getCMapFile(pCardData, content);
  }
  // Recorded before the real write, so the entry is there even when that write fails.
  DWORD writeCardId(const Bytes& cardId) override {
    m_pCalls->push_back("writeCardId " + hex(cardId));
    return TavrinSmartcard::writeCardId(cardId);
  }
  DWORD writeCardCf(const Bytes& cardCf) override {
    m_pCalls->push_back("writeCardCf " + hex(cardCf));
    return TavrinSmartcard::writeCardCf(cardCf);
  }

  // The cast is unchecked: the card object must already have a file system, and it must be a
  // BasicFileSystem.
  VirtualFileSystem* virtualFileSystem() const {
    return static_cast<BasicFileSystem*>(m_pFileSystem.get())->getVirtualFileSystem();
  }

  std::map<Bytes, Bytes> containerCertificates;
  Bytes msRoots = {0x30, 0x00};
  DWORD msRootsResult = 0;
  bool rootCertificates = false;
  DWORD cmapFileResult = 0;

 private:
  std::vector<std::string>* m_pCalls;
};

// Model files and certificates.
inline File modelFile(const std::string& name, std::uint16_t fileId, const Bytes& data,
                      CARD_FILE_ACCESS_CONDITION condition = EveryoneReadUserWriteAc) {
  File file;
  file.name = name;
  file.fileId = fileId;
  // One condition goes on both interfaces, so they differ only if the test changes one afterwards.
  // The number 0x80 is also the one modelApplication gives its user credential.
  file.contactAccessCondition = makeFileAccessCondition(condition, 0x80, 0);
  file.contactlessAccessCondition = file.contactAccessCondition;
  file.fileData = data;
  return file;
}

inline Directory modelDirectory(const std::string& name, std::uint16_t dirId,
                                CARD_DIRECTORY_ACCESS_CONDITION condition = UserCreateDeleteDirAc) {
  Directory directory;
  directory.name = name;
  directory.dirId = dirId;
  directory.contactAccessCondition = makeDirectoryAccessCondition(condition, 0x80, 0);
  directory.contactlessAccessCondition = directory.contactAccessCondition;
  return directory;
}

// The path lies under kFilePivAid. Certificates that a test tells apart by path need different
// pathId values, since the default 0 gives them the same pathKey().
inline std::unique_ptr<X509CertificateObject> modelCertificate(const Bytes& id, const std::string& label,
                                                               const Bytes& value, std::uint16_t pathId = 0) {
  auto certificate = std::make_unique<X509CertificateObject>(label);
  certificate->setId(id);
  certificate->setValue(value);
  ObjectPath path;
  path.adfList = {kFilePivAid};
  path.id = pathId;
  certificate->setPath(path);
  return certificate;
}

// A PIV application with the given path, and a user PIN so that the PIN ids resolve.
inline std::unique_ptr<Application> modelApplication(const std::string& name, const Bytes& aid) {
  auto application = std::make_unique<Application>(name);
  application->setAid(aid);
  ObjectPath path;
  path.adfList = {aid};
  application->setPath(path);
  application->addLocalCredential(
      std::make_unique<scframework::datamodel::PasswordCredential>(scframework::datamodel::kPurposeUser, 0x80, 0x80));
  return application;
}

// A content of one PIV application, filled by the function.
inline std::function<std::unique_ptr<CardContent>()> onePivApplication(std::function<void(Application&)> fill) {
  // The function is copied in and runs at each load, not here, so whatever it captures by
  // reference must live until the last load.
  return [fill] {
    auto content = std::make_unique<CardContent>("card");
    auto application = modelApplication("PIV", kFilePivAid);
    // Has to come before the move below, which leaves the local pointer empty.
    fill(*application);
    content->addApplication(std::move(application), false);
    return content;
  };
}

// Joins the scripted service and FileCard to one virtual card. Set script() before the card object
// asks for its service, because the service takes a copy of it; m_files is shared by pointer and
// can change at any time.
class FileCardFixture : public CardObjectFixture {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    useSettings({{u"DisableSM", 1}});
    scframework::card::setPivServiceFactory([this](scframework::iso7816::ApduStack* connection,
                                                   const scframework::iso7816::Aid& aid,
                                                   const scframework::iso7816::Aid& secondAid, std::int32_t cardType) {
      auto service = std::make_unique<FilePivService>(connection, aid, secondAid, cardType, script(), &m_files);
      // Borrowed for the test's checks and taken before ownership moves out. It follows the
      // service made last and dangles once that one is destroyed.
      m_pService = service.get();
      return std::unique_ptr<scframework::card::CardService>(std::move(service));
    });
    m_pcsc.addCard(m_card, kFileReader);
    connect(kFileReader);
    m_cardData = newCardData();
  }
  // The card object goes first, while its reader connection is still open, then the context
  // records, and the base fixture lets go of the connection last.
  void TearDown() override {
    m_pCard.reset();
    for (CARD_DATA& cardData : m_contexts) destroyContextRecord(&cardData, contextOf(&cardData));
    CardObjectFixture::TearDown();
  }

  // A card object on the card (replacing the previous one) and its service.
  FileCard& build() {
    // Destroys the old card object before the new one is made; the assignment alone would
    // construct the new one while the old one still lives.
    m_pCard.reset();
    m_pCard = std::make_unique<FileCard>(m_context, m_handle, &m_files.calls);
    return *m_pCard;
  }

  // A CARD_DATA with a fresh context record, destroyed by the fixture.
  PCARD_DATA newCardData() {
    // A deque keeps its elements in place when it grows at the end, so pointers handed out earlier
    // stay valid; a vector could move the records.
    m_contexts.push_back(kelvane::testing::makeCardData(m_context, m_handle));
    CARD_DATA& cardData = m_contexts.back();
    cardData.pvVendorSpecific = constructContextRecord(&cardData);
    return &cardData;
  }

  // The context's table as "dir/name ac=N content" lines, directories as "dir/ ac=N", in table order.
  std::vector<std::string> listing(PCARD_DATA cardData) const {
    std::vector<std::string> lines;
    MinidriverContext* context = contextOf(cardData);
    // Root files come first and have nothing before the slash, as in "/cardid ac=1 0011".
    for (const FileEntry& file : context->m_root.files)
      lines.push_back(std::string("/") + file.szName + " ac=" + std::to_string(file.dwAccessCondition) + " " +
                      hex(Bytes(file.content.begin(), file.content.end())));
    for (const DirectoryEntry& directory : context->m_root.directories) {
      lines.push_back(std::string(directory.szName) + "/ ac=" + std::to_string(directory.dwAccessCondition));
      for (const FileEntry& file : directory.files)
        lines.push_back(std::string(directory.szName) + "/" + file.szName + " ac=" + std::to_string(file.dwAccessCondition) +
                        " " + hex(Bytes(file.content.begin(), file.content.end())));
    }
    return lines;
  }

  // The content of a context file, or none.
  std::optional<Bytes> contextFile(PCARD_DATA cardData, const std::string& directory, const std::string& file,
                                   DWORD* accessCondition = nullptr) const {
    CspBytes* content = nullptr;
    // A missing file gives none and an empty file gives an empty value, so a test can tell them
    // apart.
    if (findContextFile(cardData, directory, file, &content, accessCondition) != 0) return std::nullopt;
    return Bytes(content->begin(), content->end());
  }

  // The live object, so edits change what the service holds. It needs a loaded service, and a load
  // that installs new content leaves the reference dangling.
  Directory& fileSet() { return m_pService->getDefaultApplication()->root(); }

  // The file set as the data cache holds it.
  std::optional<Directory> cachedFileSet() {
    // The cache goes by the narrow reader name, so kFileReaderName must spell the same reader as
    // kFileReader.
    auto& data = m_cache.reader(kFileReaderName).data;
    const auto it = data.find("VIRTUAL_FILE_SYSTEM");
    if (it == data.end()) return std::nullopt;
    Directory directory;
    scframework::datamodel::loadDirectoryFromBytes(it->second, directory);
    return directory;
  }

  kelvane::testing::HostAllocator m_allocator;
  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  // Built from m_pcsc and therefore declared after it; destruction in reverse order also ends it
  // before the readers it refers to.
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  FileScript m_files;
  FilePivService* m_pService = nullptr;
  std::unique_ptr<FileCard> m_pCard;
  std::deque<CARD_DATA> m_contexts;
  PCARD_DATA m_cardData = nullptr;
};

}  // namespace kelvane::minidriver::testing
