// Card content of the generic service: loading, the derived maps, look-ups, identifier
// allocation, default access conditions, object files, key removal, erasing, the JSON export
// and adding objects to the model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/ostreleidprofile.h"
#include "scframework/card/tests/servicetest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using namespace scframework::datamodel;
using scframework::core::ByteBuffer;
using scframework::iso7816::Aid;
using Bytes = std::vector<std::uint8_t>;

// Both identifiers are five bytes long and differ only in the last one. A four-byte prefix or a
// sixth byte therefore gives a near miss for the look-up rows, and the recorded calls show B as
// A000000002.
const Bytes kAidA = {0xA0, 0x00, 0x00, 0x00, 0x01};
const Bytes kAidB = {0xA0, 0x00, 0x00, 0x00, 0x02};

// An empty aid leaves adfList empty instead of adding an empty element. The tests use such a path
// for an object that names no application, which the service resolves to the first one.
ObjectPath pathIn(const Bytes& aid, std::uint16_t id) {
  ObjectPath path;
  if (!aid.empty()) path.adfList.push_back(aid);
  path.id = id;
  return path;
}

// The three fields are printed in decimal and joined by commas, so a condition with byte 2 and no
// credential reads "2,0,0". The expected strings in the tables below depend on this exact form.
std::string text(const AccessCondition& c) {
  return std::to_string(c._acByte) + "," + std::to_string(c._credentialID) + "," + std::to_string(c._credentialAltID);
}

// The order is read, update, deletion, copyable. Changing it would silently shift the meaning of
// every expected string, as the columns carry no names.
std::string text(const FileAccessCondition& c) {
  return text(c.read) + " " + text(c.update) + " " + text(c.deletion) + " " + text(c.copyable);
}

// A card that answers the object-state operations and records them.
class ObjectStateCard : public Iso7816Card {
 public:
  // The null stack is enough because both overrides answer by themselves and never reach a
  // connection.
  ObjectStateCard() : Iso7816Card(nullptr) {}
  // The two flags are written without a space between them, flag first. "state 258 2 01" thus
  // means object 0x0102, state 2, flag false and output true.
  CardResult setObjectState(std::uint16_t objectId, std::uint32_t state, bool flag, bool output) override {
    calls.push_back("state " + std::to_string(objectId) + " " + std::to_string(state) + " " + (flag ? "1" : "0") +
                    (output ? "1" : "0"));
    return answer;
  }
  // The data goes into the record as hexadecimal while both numbers stay decimal, as in "data 258
  // 0 A000000002".
  CardResult setObjectStateData(std::uint16_t objectId, std::uint32_t state, const ByteBuffer& data) override {
    calls.push_back("data " + std::to_string(objectId) + " " + std::to_string(state) + " " + hexOf(data));
    return answer;
  }
  // Both overrides return this after recording the call, so a failing call still appears in the
  // list.
  CardResult answer = CardResult::Success;
  std::vector<std::string> calls;
};

// The file operations and the card-state hooks record their arguments and answer as told.
class ContentService : public CardService {
 public:
  // The card type decides what loadCardContent finds: the tests below get no content object with 0
  // and a built-in profile with 4. The card pointer starts as null, and tests that need a card
  // pass one to installCard.
  explicit ContentService(std::int32_t cardType = 0)
      : CardService(nullptr, Aid("A000000308000010000100"), Aid(), cardType) {}
  // The call is recorded before the preset answer is returned, so a refused creation is visible
  // too. The conditions are part of the record, which lets a test check what createObjectFile
  // derived from the object.
  ServiceResult createFile(const ObjectPath& path, std::uint16_t size, const FileAccessCondition& conditions) override {
    calls.push_back("create " + std::to_string(path.id) + " " + std::to_string(size) + " " + text(conditions));
    return createAnswer;
  }
  // A maxSize with all bits set is printed as "no limit". The two flags add text only when they
  // are set, so an expected "write 12289 3 no limit" also proves that both were false.
  ServiceResult writeFile(const ObjectPath& path, const Bytes& data, std::uint64_t maxSize, bool noCacheWrite,
                          bool selectByIdOnly) override {
    calls.push_back("write " + std::to_string(path.id) + " " + std::to_string(data.size()) + " " +
                    (maxSize == ~std::uint64_t{0} ? "no limit" : std::to_string(maxSize)) +
                    (noCacheWrite ? " no cache" : "") + (selectByIdOnly ? " by id" : ""));
    return writeAnswer;
  }
  // Deletion succeeds unconditionally. When createObjectFile cleans up after a failed write and
  // still reports NoMemory, that result can only come from the write.
  ServiceResult deleteFile(const ObjectPath& path) override {
    calls.push_back("delete " + std::to_string(path.id));
    return ServiceResult::Success;
  }
  // The answer is a failure on purpose of the checks: deleteKeyFromCard is expected to return
  // Success all the same, which shows that the outcome of the refresh does not replace the card's
  // answer.
  ServiceResult refreshStateRecord(Bytes application) override {
    calls.push_back("refresh " + hexOf(application));
    return ServiceResult::NotImplemented;
  }
  // Until eraseSupported is set, the base class answers and nothing is recorded, so one service
  // can be tested first as a card that cannot erase and then as one that can. The three arguments
  // are joined without separators, giving "erase 123" for 1, 2, 3.
  ServiceResult eraseCardObjects(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    if (!eraseSupported) return CardService::eraseCardObjects(a, b, c);
    calls.push_back("erase " + std::to_string(a) + std::to_string(b) + std::to_string(c));
    return ServiceResult::Success;
  }
  // NoMemory differs from the Success of the erase step, so a test can tell which of the two
  // answers eraseCardContent hands on.
  ServiceResult finishCardErase() override {
    if (!eraseSupported) return CardService::finishCardErase();
    calls.push_back("finish");
    return ServiceResult::NoMemory;
  }
  using CardService::installCard;

  ServiceResult createAnswer = ServiceResult::Success;
  ServiceResult writeAnswer = ServiceResult::Success;
  bool eraseSupported = false;
  std::vector<std::string> calls;
};

// The path is set only for a non-empty aid. An application made with an empty one keeps its
// default path, which is how C gets to be the application without a path.
std::unique_ptr<Application> application(const char* name, const Bytes& aid, bool readOnly) {
  auto app = std::make_unique<Application>(name);
  app->setAid(aid);
  if (!aid.empty()) app->setPath(pathIn(aid, 0));
  app->setReadOnly(readOnly);
  return app;
}

// The category only labels the certificate here; the caller picks the list by calling the matching
// add method. addObjectToCardContent, in contrast, chooses the list from the object type that
// follows from the category.
std::unique_ptr<X509CertificateObject> certificateAt(const Bytes& aid, std::uint16_t id, std::int32_t category = 0) {
  auto certificate = std::make_unique<X509CertificateObject>("certificate");
  certificate->setPath(pathIn(aid, id));
  certificate->setCategory(category);
  return certificate;
}

// Applications A (read-only), B and C (no path) in this order.
std::unique_ptr<CardContent> threeApplications() {
  auto content = std::make_unique<CardContent>("test");
  content->addApplication(application("A", kAidA, true), false);
  content->addApplication(application("B", kAidB, false), false);
  content->addApplication(application("C", {}, false), false);
  return content;
}

// Card type 0 yields no content object, yet loading still succeeds and fills the credential and
// mechanism maps with defaults. Callers must therefore not take Success as proof that
// getCardContent is non-null.
TEST(CardContentLoading, WithoutBuiltInProfileOnlyTheMapsAreFilled) {
  ContentService service(0);
  EXPECT_EQ(service.loadCardContent(), ServiceResult::Success);
  EXPECT_EQ(service.getCardContent(), nullptr);
  ASSERT_EQ(service.getCredentials().size(), 2u);
  const struct {
    std::uint8_t id;
    const char* label;
    std::int32_t purpose;
  } expected[] = {{1, "User PIN", kPurposeUser}, {2, "Admin PIN", kPurposeAdministration}};
  for (const auto& row : expected) {
    // The map keeps ownership; the cast only checks the concrete type. The null check after it has
    // to be an ASSERT, since the following lines dereference the pointer.
    const auto* pin = dynamic_cast<PasswordCredential*>(service.getCredentials().at(row.id).get());
    ASSERT_NE(pin, nullptr) << row.label;
    EXPECT_EQ(pin->getLabel(), row.label);
    EXPECT_EQ(pin->getSecretPurpose(), row.purpose);
    EXPECT_EQ(pin->getCardCredentialId(), row.id);
    EXPECT_TRUE(pin->isLocal());
    EXPECT_EQ(pin->getMaxSize(), 12);
  }
  ASSERT_EQ(service.getCryptoMechanisms().size(), 2u);
  EXPECT_EQ(service.getCryptoMechanisms().at(30).mechanismCapabilities, (std::set<std::int32_t>{0, 1, 3, 5}));
  EXPECT_EQ(service.getCryptoMechanisms().at(30).minKeySize, 1024u);
  EXPECT_EQ(service.getCryptoMechanisms().at(33).mechanismCapabilities, (std::set<std::int32_t>{3, 5}));
  EXPECT_EQ(service.getCryptoMechanisms().at(33).maxKeySize, 521u);

  // A second load must not rebuild the maps. The address of a credential and a limit changed by
  // hand to 4096 serve as markers: had the entries been created again, the pointer would differ or
  // the limit would be back at its default.
  const Credential* before = service.getCredentials().at(1).get();
  service.getCryptoMechanisms().at(30).maxKeySize = 4096;
  EXPECT_EQ(service.loadCardContent(), ServiceResult::Success);
  EXPECT_EQ(service.getCredentials().at(1).get(), before);
  EXPECT_EQ(service.getCryptoMechanisms().at(30).maxKeySize, 4096u);
  EXPECT_EQ(service.getCredentials().size(), 2u);
}

// Card type 4 has a built-in profile that brings credentials, whereas the three test applications
// have none. The empty credential map at the end therefore shows that the profile was not loaded
// over the installed content.
TEST(CardContentLoading, AnInstalledContentIsKept) {
  ContentService service(4);
  auto content = threeApplications();
  // Moving the unique_ptr passes on ownership but leaves the object where it is, so this address
  // stays valid for the comparison after loading.
  CardContent* installed = content.get();
  service.setCardContent(std::move(content));
  EXPECT_EQ(service.loadCardContent(), ServiceResult::Success);
  EXPECT_EQ(service.getCardContent(), installed);
  EXPECT_TRUE(service.getCredentials().empty());
}

TEST(CardContentLoading, FirstOccurrenceOfAnIdentifierWins) {
  auto content = threeApplications();
  // Global credentials are merged first, then those of each application in order. Identifier 5
  // exists globally and in A, so "global" wins; 6 exists in A and B, so A's biometric one wins; 7
  // exists only in B. Five credentials thus give three map entries.
  content->addGlobalCredential(std::make_unique<PasswordCredential>(kPurposeUser, 5, 0x81, "global", false));
  Application& a = *content->applications()[0];
  Application& b = *content->applications()[1];
  a.addLocalCredential(std::make_unique<PasswordCredential>(kPurposeUser, 5, 0x80, "local of A", true));
  a.addLocalCredential(std::make_unique<BiometricCredential>(kSecretBiometric, kPurposeUser, 6, 0x96, "bio of A"));
  b.addLocalCredential(std::make_unique<PasswordCredential>(kPurposeUser, 6, 0x82, "local of B", true));
  b.addLocalCredential(std::make_unique<PasswordCredential>(kPurposeUser, 7, 0x83, "second of B", true));
  MechanismCapabilities small;
  small.minKeySize = 256;
  small.mechanismCapabilities = {3};
  MechanismCapabilities large = small;
  large.minKeySize = 512;
  large.mechanismCapabilities = {3, 5};
  // Mechanisms follow the same rule without being merged field by field: 37 keeps A's minimum of
  // 256 although B offers 512 and more capabilities, and 40 comes from B alone.
  a.addCryptoMechanism(37, small);
  b.addCryptoMechanism(37, large);
  b.addCryptoMechanism(40, large);
  // The address is taken before the content moves into the service, which keeps the object alive.
  // It is needed later to show that the map holds a different object.
  const Credential* global = content->globalCredentials()[0].get();

  ContentService service;
  service.setCardContent(std::move(content));
  auto& credentials = service.getCredentials();
  ASSERT_EQ(credentials.size(), 3u);
  EXPECT_EQ(credentials.at(5)->getLabel(), "global");
  EXPECT_NE(credentials.at(5).get(), global);  // a clone: the map and content are freed apart
  EXPECT_EQ(credentials.at(6)->getLabel(), "bio of A");
  EXPECT_NE(dynamic_cast<BiometricCredential*>(credentials.at(6).get()), nullptr);
  EXPECT_EQ(credentials.at(7)->getLabel(), "second of B");
  ASSERT_EQ(service.getCryptoMechanisms().size(), 2u);
  EXPECT_EQ(service.getCryptoMechanisms().at(37).minKeySize, 256u);
  EXPECT_EQ(service.getCryptoMechanisms().at(40).minKeySize, 512u);

  // A new content replaces everything derived from the old one.
  service.setCardContent(buildOstrelEidProfile());
  EXPECT_EQ(service.getCredentials().count(5), 0u);
  EXPECT_EQ(service.getCryptoMechanisms().count(40), 0u);
  // Installing null is allowed and clears the content together with both derived maps, so no entry
  // outlives the content it came from.
  service.setCardContent(nullptr);
  EXPECT_EQ(service.getCardContent(), nullptr);
  EXPECT_TRUE(service.getCredentials().empty());
  EXPECT_TRUE(service.getCryptoMechanisms().empty());
}

TEST(CardContentLookUps, DefaultAndFirstApplication) {
  ContentService service;
  // Both outputs start with values that are not empty. A failed look-up has to clear them, not
  // just return false, or the caller would go on with a stale identifier or path.
  Bytes aid = {1};
  ObjectPath path = pathIn({9}, 9);
  EXPECT_EQ(service.getFirstApplication(), nullptr);
  EXPECT_EQ(service.getDefaultApplication(), nullptr);
  EXPECT_FALSE(service.getDefaultApplicationAid(aid));
  EXPECT_TRUE(aid.empty());
  EXPECT_FALSE(service.getDefaultApplicationPath(path));
  EXPECT_TRUE(path.adfList.empty());
  EXPECT_EQ(path.id, 0);

  service.setCardContent(threeApplications());
  EXPECT_EQ(service.getFirstApplication()->getName(), "A");
  EXPECT_EQ(service.getDefaultApplication()->getName(), "B");  // the first that is not read-only
  EXPECT_TRUE(service.getDefaultApplicationAid(aid));
  EXPECT_EQ(aid, kAidB);
  EXPECT_TRUE(service.getDefaultApplicationPath(path));
  EXPECT_EQ(path.adfList, std::vector<Bytes>{kAidB});

  // With every application read-only there is no writable candidate, and the default falls back to
  // the first application instead of null. Null is left for a content without applications.
  for (auto& app : service.getCardContent()->applications()) app->setReadOnly(true);
  EXPECT_EQ(service.getDefaultApplication()->getName(), "A");

  service.setCardContent(std::make_unique<CardContent>("empty"));
  EXPECT_EQ(service.getFirstApplication(), nullptr);
  EXPECT_EQ(service.getDefaultApplication(), nullptr);
}

TEST(CardContentLookUps, FindApplicationByAidMatchesTheFirstPathElement) {
  ContentService service;
  bool isFirst = false;
  // Without content the result is null while isFirst still becomes true, so isFirst alone does not
  // say that an application was found.
  EXPECT_EQ(service.findApplicationByAid(kAidA, isFirst), nullptr);
  EXPECT_TRUE(isFirst);

  service.setCardContent(threeApplications());
  struct Row {
    const char* name;
    Bytes aid;
    const char* application;
    bool isFirst;
  };
  // Comparison is by the whole identifier; neither a prefix nor a longer value matches. An unknown
  // identifier is not reported as an error but yields the first application with isFirst true,
  // exactly like an empty one.
  const std::vector<Row> rows = {
      {"empty AID: first application", {}, "A", true},
      {"first application's AID", kAidA, "A", true},
      {"second application's AID", kAidB, "B", false},
      {"unknown AID: first application", {0xA0, 0x00, 0x00, 0x00, 0x09}, "A", true},
      {"prefix of an AID does not match", {0xA0, 0x00, 0x00, 0x00}, "A", true},
      {"AID with more bytes does not match", {0xA0, 0x00, 0x00, 0x00, 0x02, 0x00}, "A", true},
  };
  for (const Row& row : rows) {
    // The flag is preset to the opposite of the expected value, so a look-up that forgot to write
    // it would fail the row.
    isFirst = !row.isFirst;
    Application* found = service.findApplicationByAid(row.aid, isFirst);
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->getName(), row.application) << row.name;
    EXPECT_EQ(isFirst, row.isFirst) << row.name;
  }
}

TEST(CardContentIdentifiers, RangesAndAllocation) {
  ContentService service;
  // All four kinds of object share one range. The second value is a limit that is never handed
  // out, so the usable identifiers are 0x3000 to 0x30FE, 255 in all.
  for (IdRange range : {service.getOpaqueDataIdRange(), service.getCertificateIdRange(),
                        service.getDirectoryIdRange(), service.getFileIdRange()})
    EXPECT_EQ(range, IdRange(0x3000, 0x30FF));

  std::uint16_t id = 0;
  // With no content there is no application whose lists could be searched, and every allocation
  // fails.
  EXPECT_FALSE(service.allocateOpaqueDataId(id));
  EXPECT_FALSE(service.allocateCertificateId(pathIn(kAidB, 0), id));
  EXPECT_FALSE(service.allocateDirectoryId(id));
  EXPECT_FALSE(service.allocateFileId(0, id));

  service.setCardContent(threeApplications());
  Application& a = *service.getCardContent()->applications()[0];
  Application& b = *service.getCardContent()->applications()[1];

  // Empty lists: the first value at once.
  EXPECT_TRUE(service.allocateOpaqueDataId(id));
  EXPECT_EQ(id, 0x3000);
  EXPECT_TRUE(service.allocateCertificateId(ObjectPath(), id));
  EXPECT_EQ(id, 0x3000);

  // Certificates of the application the path names, in all three lists.
  b.addCertificate(certificateAt(kAidB, 0x3000));
  b.addTrustedCertificate(certificateAt(kAidB, 0x3002, 2));
  a.addCertificate(certificateAt(kAidA, 0x3001));
  // In B, 0x3000 is taken by a certificate and 0x3002 by a trusted one. 0x3001 is in use only in
  // A, which does not count, so the gap is filled. Once another certificate takes 0x3001 as well,
  // the next free value is 0x3003.
  EXPECT_TRUE(service.allocateCertificateId(pathIn(kAidB, 0), id));
  EXPECT_EQ(id, 0x3001);
  b.addOtherCertificate(certificateAt(kAidB, 0x3001, 3));
  EXPECT_TRUE(service.allocateCertificateId(pathIn(kAidB, 0), id));
  EXPECT_EQ(id, 0x3003);
  EXPECT_TRUE(service.allocateCertificateId(ObjectPath(), id));  // first application
  EXPECT_EQ(id, 0x3000);

  // Every candidate below the limit taken: false although 0x30FF is free.
  for (std::uint32_t taken = 0x3000; taken < 0x30FF; ++taken)
    a.addOpaqueDataObject(std::make_unique<OpaqueDataObject>("data"));
  // The loop above added 255 objects without a path. They now get 0x3000 to 0x30FE in turn, which
  // uses up every candidate below the limit.
  std::uint16_t next = 0x3000;
  for (auto& object : a.opaqueDataObjects()) object->setPath(pathIn(kAidA, next++));
  EXPECT_FALSE(service.allocateOpaqueDataId(id));
  // On failure the output is left at the limit, so callers must look at the return value and not
  // use the identifier.
  EXPECT_EQ(id, 0x30FF);
  // Some of these values are already in B's lists. Duplicates do no harm, as the search only asks
  // whether a candidate is in use.
  for (std::uint32_t taken = 0x3000; taken < 0x30FF; ++taken)
    b.addCertificate(certificateAt(kAidB, static_cast<std::uint16_t>(taken)));
  EXPECT_FALSE(service.allocateCertificateId(pathIn(kAidB, 0), id));
  EXPECT_EQ(id, 0x30FF);

  // Directories and files of the first application's root.
  Directory& root = a.root();
  // Indexing creates the missing directory entries. Directory identifiers and file identifiers are
  // counted separately, and files separately for each directory, so 0x3000 may appear as a
  // directory and as a file in two places.
  root.dirs["one"].dirId = 0x3000;
  root.dirs["two"].dirId = 0x3001;
  root.files["f"].fileId = 0x3000;
  root.dirs["two"].files["g"].fileId = 0x3000;
  root.dirs["two"].files["h"].fileId = 0x3001;
  EXPECT_TRUE(service.allocateDirectoryId(id));
  EXPECT_EQ(id, 0x3002);
  // The first argument selects the directory: 0 is the root, where only 0x3000 is taken. Directory
  // 0x3001 holds 0x3000 and 0x3001 and gives 0x3002, while directory 0x3000 has no files and gives
  // 0x3000.
  EXPECT_TRUE(service.allocateFileId(0, id));
  EXPECT_EQ(id, 0x3001);
  EXPECT_TRUE(service.allocateFileId(0x3001, id));
  EXPECT_EQ(id, 0x3002);
  EXPECT_TRUE(service.allocateFileId(0x3000, id));
  EXPECT_EQ(id, 0x3000);
  // An unknown directory fails, but the output is still overwritten with the start of the range,
  // as the preset 0x1234 shows.
  id = 0x1234;
  EXPECT_FALSE(service.allocateFileId(0x4444, id));
  EXPECT_EQ(id, 0x3000);
}

TEST(CardContentFiles, DefaultAccessConditionsFollowTheObjectsFlags) {
  struct Row {
    const char* name;
    bool priv, modifiable, copyable, destroyable;
    const char* conditions;  // read update deletion copyable
  };
  // Read depends on the private flag alone: 2 if private, 0 if public. The other three get 6 when
  // their flag is off, and otherwise the same value as read. A private object that is only
  // modifiable thus gives 2 for read and update and 6 for deletion and copyable.
  const Row rows[] = {
      {"private, nothing allowed", true, false, false, false, "2,0,0 6,0,0 6,0,0 6,0,0"},
      {"public, everything allowed", false, true, true, true, "0,0,0 0,0,0 0,0,0 0,0,0"},
      {"private, modifiable only", true, true, false, false, "2,0,0 2,0,0 6,0,0 6,0,0"},
      {"public, destroyable and copyable", false, false, true, true, "0,0,0 6,0,0 0,0,0 0,0,0"},
  };
  ContentService service;
  for (const Row& row : rows) {
    OpaqueDataObject object("o", row.priv, row.modifiable, row.copyable, row.destroyable);
    FileAccessCondition conditions;
    // Stale values in the structure must be overwritten, not merged with the new ones.
    conditions.read = {9, 9, 9};
    EXPECT_EQ(service.getDefaultAccessConditions(&object, conditions), ServiceResult::Success) << row.name;
    EXPECT_EQ(text(conditions), row.conditions) << row.name;
  }
}

TEST(CardContentFiles, CreateObjectFile) {
  struct Row {
    const char* name;
    std::size_t size;
    ServiceResult createAnswer, writeAnswer, result;
    std::vector<std::string> calls;
  };
  // 12289 is 0x3001 in decimal. The rows fix the order: create, then write, then delete only if
  // the write failed. A failed creation must not lead to a deletion, because with AlreadyExists
  // that would remove a file that was there before.
  const std::vector<Row> rows = {
      {"created and written",
       3,
       ServiceResult::Success,
       ServiceResult::Success,
       ServiceResult::Success,
       {"create 12289 3 2,0,0 6,0,0 2,0,0 6,0,0", "write 12289 3 no limit"}},
      {"creation fails: nothing written",
       3,
       ServiceResult::AlreadyExists,
       ServiceResult::Success,
       ServiceResult::AlreadyExists,
       {"create 12289 3 2,0,0 6,0,0 2,0,0 6,0,0"}},
      {"write fails: the file is deleted",
       3,
       ServiceResult::Success,
       ServiceResult::NoMemory,
       ServiceResult::NoMemory,
       {"create 12289 3 2,0,0 6,0,0 2,0,0 6,0,0", "write 12289 3 no limit", "delete 12289"}},
      {"largest content",
       65535,
       ServiceResult::Success,
       ServiceResult::Success,
       ServiceResult::Success,
       {"create 12289 65535 2,0,0 6,0,0 2,0,0 6,0,0", "write 12289 65535 no limit"}},
      {"content beyond a 16-bit size is refused",
       65536,
       ServiceResult::Success,
       ServiceResult::Success,
       ServiceResult::InvalidParameter,
       {}},
  };
  for (const Row& row : rows) {
    // Each row gets a new service, so its call list starts empty and can be compared as a whole.
    ContentService service;
    service.createAnswer = row.createAnswer;
    service.writeAnswer = row.writeAnswer;
    // Private and destroyable but neither modifiable nor copyable: this gives the conditions
    // "2,0,0 6,0,0 2,0,0 6,0,0" expected in the create calls.
    OpaqueDataObject object(pathIn(kAidA, 0x3001), "app", "data", true, false, false, true);
    EXPECT_EQ(service.createObjectFile(&object, Bytes(row.size, 0x5A)), row.result) << row.name;
    EXPECT_EQ(service.calls, row.calls) << row.name;
  }
  ContentService service;
  EXPECT_EQ(service.createObjectFile(nullptr, Bytes{1}), ServiceResult::InvalidParameter);
  EXPECT_TRUE(service.calls.empty());
}

TEST(CardContentKeys, DeleteKeyFromCard) {
  struct Row {
    const char* name;
    std::int32_t objectType;
    std::int32_t keyType;
    CardResult answer;
    ServiceResult result;
    std::vector<std::string> cardCalls;
  };
  // 258 is 0x0102 in decimal. The state is 1 for an RSA key and 2 for an EC key, and the flags are
  // 01 for a public and 10 for a private key. A secret key goes through setObjectStateData
  // instead, with state 0 and the application identifier as data.
  const std::vector<Row> rows = {
      {"public key", kObjectPublicKey, kKeyTypeEc, CardResult::Success, ServiceResult::Success, {"state 258 2 01"}},
      {"private key", kObjectPrivateKey, kKeyTypeRsa, CardResult::Success, ServiceResult::Success, {"state 258 1 10"}},
      {"secret key: the data form", kObjectSecretKey, kKeyTypeSecret, CardResult::Success, ServiceResult::Success,
       {"data 258 0 A000000002"}},
      {"card failure translated", kObjectPrivateKey, kKeyTypeEc, CardResult::AccessDenied, ServiceResult::AccessDenied,
       {"state 258 2 10"}},
  };
  for (const Row& row : rows) {
    ContentService service;
    auto card = std::make_unique<ObjectStateCard>();
    // installCard takes over ownership, so this plain pointer is the way to read the recorded
    // calls afterwards. It is valid only as long as the service keeps the card.
    ObjectStateCard* stateCard = card.get();
    stateCard->answer = row.answer;
    service.installCard(std::move(card));
    EXPECT_EQ(service.deleteKeyFromCard(row.objectType, row.keyType, pathIn(kAidB, 0x0102)), row.result) << row.name;
    EXPECT_EQ(stateCard->calls, row.cardCalls) << row.name;
    // The state record is refreshed after the card call, whatever it answered.
    EXPECT_EQ(service.calls, std::vector<std::string>{"refresh A000000002"}) << row.name;
  }

  ContentService service;
  auto card = std::make_unique<ObjectStateCard>();
  ObjectStateCard* stateCard = card.get();
  service.installCard(std::move(card));
  // A type that is not a key is turned down before anything happens: no card call and no refresh.
  // With a key type and a path without an application, the refresh runs with an empty identifier.
  EXPECT_EQ(service.deleteKeyFromCard(kObjectCertificate, 0, pathIn({}, 1)), ServiceResult::NotSupported);
  EXPECT_TRUE(stateCard->calls.empty());
  EXPECT_TRUE(service.calls.empty());
  EXPECT_EQ(service.deleteKeyFromCard(kObjectPublicKey, kKeyTypeRsa, pathIn({}, 1)), ServiceResult::Success);
  EXPECT_EQ(service.calls, std::vector<std::string>{"refresh "});

  // The generic command object does not offer it; without one it is a general error.
  ContentService generic;
  generic.installCard(std::make_unique<Iso7816Card>(nullptr));
  EXPECT_EQ(generic.deleteKeyFromCard(kObjectPrivateKey, kKeyTypeEc, pathIn(kAidA, 1)), ServiceResult::NotSupported);
  generic.installCard(nullptr);
  EXPECT_EQ(generic.deleteKeyFromCard(kObjectPrivateKey, kKeyTypeEc, pathIn(kAidA, 1)), ServiceResult::GeneralError);
}

TEST(CardContentErase, OnlyWhenTheCardErasesAreTheDefaultApplicationsObjectsDropped) {
  // B is the default application here, being the first that is not read-only. A gets a certificate
  // too, so that dropping objects from the wrong application would be noticed.
  ContentService service;
  service.setCardContent(threeApplications());
  Application& a = *service.getCardContent()->applications()[0];
  Application& b = *service.getCardContent()->applications()[1];
  a.addCertificate(certificateAt(kAidA, 0x3000));
  b.addCertificate(certificateAt(kAidB, 0x3000));
  b.addOpaqueDataObject(std::make_unique<OpaqueDataObject>("data"));
  b.addSecretKey(std::make_unique<SecretKeyObject>("key"));

  // When the card does not support erasing, the model must stay as it is, or it would no longer
  // match what the card still holds.
  EXPECT_EQ(service.eraseCardContent(1, 2, 3), ServiceResult::NotSupported);
  EXPECT_EQ(b.certificates().size(), 1u);
  EXPECT_EQ(service.updateChangeCounters(), ServiceResult::Success);

  service.eraseSupported = true;
  // The objects are dropped even though the final step reports a failure, because the erase itself
  // succeeded. The result therefore does not tell whether the model was changed.
  EXPECT_EQ(service.eraseCardContent(1, 2, 3), ServiceResult::NoMemory);  // finishCardErase's answer
  EXPECT_EQ(service.calls, (std::vector<std::string>{"erase 123", "finish"}));
  EXPECT_TRUE(b.certificates().empty());
  EXPECT_TRUE(b.opaqueDataObjects().empty());
  EXPECT_TRUE(b.secretKeys().empty());
  EXPECT_EQ(a.certificates().size(), 1u);
}

TEST(CardContentExport, KindsOfDocument) {
  ContentService service(4);
  service.loadCardContent();
  // The static_cast relies on the first private key of the built-in profile's first application
  // being an EC key. If the profile's order changes, this line has to change with it.
  auto& key = static_cast<EcPrivateKeyObject&>(*service.getCardContent()->applications()[0]->privateKeys()[0]);
  key.setValue(Bytes{0xDE, 0xAD, 0xBE, 0xEF});

  std::string out = "old";
  service.exportJson(0, out);
  // Searching backwards from position 0 can only match at the very start, so this tests how the
  // document begins. It also shows that the old text was replaced and not appended to.
  EXPECT_EQ(out.rfind("{\n    \"credentialMap\"", 0), 0u) << out.substr(0, 40);
  EXPECT_NE(out.find("\"PUK\""), std::string::npos);

  service.exportJson(1, out);
  EXPECT_EQ(out.rfind("{\n    \"cardContent\"", 0), 0u) << out.substr(0, 40);
  // The model keeps the byte E9; the document carries UTF-8.
  EXPECT_NE(out.find("Cl\xC3\xA9 d'authentification; PIN"), std::string::npos);
  EXPECT_EQ(out.find('\xE9'), std::string::npos);
  EXPECT_EQ(key.getLabel(), "Cl\xE9 d'authentification; PIN");
  // Private key material is not exported.
  std::string compact;
  for (char c : out)
    if (c != ' ' && c != '\n') compact.push_back(c);
  // Byte arrays are exported as decimal numbers, so DE AD BE EF would appear as 222,173,190,239.
  // Blanks and line breaks were removed first, because otherwise the search could miss a value
  // spread over several lines and pass wrongly.
  EXPECT_EQ(compact.find("222,173,190,239"), std::string::npos);
  EXPECT_NE(compact.find("6,5,43,129,4,0,34"), std::string::npos);  // the curve parameters are

  const std::string before = out;
  // An unknown kind leaves the output untouched, so the caller keeps the previous document.
  service.exportJson(2, out);
  EXPECT_EQ(out, before);
}

// Types without a list of their own, such as a certificate attribute, count as 0. A new object
// type with a list needs a case here, or the add test will not see its objects.
std::size_t listSize(Application& app, std::int32_t type) {
  switch (type) {
    case kObjectOpaqueData: return app.opaqueDataObjects().size();
    case kObjectCertificate: return app.certificates().size();
    case kObjectCertificateCategory2: return app.trustedCertificates().size();
    case kObjectCertificateCategory3: return app.otherCertificates().size();
    case kObjectPublicKey: return app.publicKeys().size();
    case kObjectPrivateKey: return app.privateKeys().size();
    case kObjectSecretKey: return app.secretKeys().size();
  }
  return 0;
}

// Together with listSize this shows that an object went into its own list and no other. The sum
// stops at kObjectSecretKey, so a type with a higher value would be left out.
std::size_t totalObjects(Application& app) {
  std::size_t n = 0;
  for (std::int32_t type = 0; type <= kObjectSecretKey; ++type) n += listSize(app, type);
  return n;
}

TEST(CardContentAdd, EachTypeGoesToItsList) {
  struct Row {
    const char* name;
    // A factory is stored because a unique_ptr cannot be copied out of an initializer list; it
    // also gives each row a new object.
    std::function<std::unique_ptr<DataObject>()> make;
    std::int32_t type;
    bool result;
    bool added;
  };
  // A true result does not mean that something was added: keys of the plain base classes are
  // accepted but end up in no list. Only the certificate attribute is refused with false.
  const std::vector<Row> rows = {
      {"opaque data", [] { return std::make_unique<OpaqueDataObject>("o"); }, kObjectOpaqueData, true, true},
      {"certificate", [] { return certificateAt({}, 0); }, kObjectCertificate, true, true},
      {"certificate of category 2", [] { return certificateAt({}, 0, 2); }, kObjectCertificateCategory2, true, true},
      {"certificate of category 3", [] { return certificateAt({}, 0, 3); }, kObjectCertificateCategory3, true, true},
      {"RSA public key", [] { return std::make_unique<RsaPublicKeyObject>("k"); }, kObjectPublicKey, true, true},
      {"EC public key", [] { return std::make_unique<EcPublicKeyObject>("k"); }, kObjectPublicKey, true, true},
      {"RSA private key", [] { return std::make_unique<RsaPrivateKeyObject>("k"); }, kObjectPrivateKey, true, true},
      {"EC private key", [] { return std::make_unique<EcPrivateKeyObject>("k"); }, kObjectPrivateKey, true, true},
      {"secret key", [] { return std::make_unique<SecretKeyObject>("k"); }, kObjectSecretKey, true, true},
      {"public key of no key type", [] { return std::make_unique<PublicKeyObject>("k"); }, kObjectPublicKey, true,
       false},
      {"private key of no key type", [] { return std::make_unique<PrivateKeyObject>("k"); }, kObjectPrivateKey, true,
       false},
      {"certificate attribute refused", [] { return std::make_unique<CertificateAttributObject>(); },
       kObjectCertificateAttribute, false, false},
  };
  for (const Row& row : rows) {
    ContentService service;
    service.setCardContent(threeApplications());
    Application& b = *service.getCardContent()->applications()[1];
    auto object = row.make();
    // The path names B, the second application, so an object that landed in the first by default
    // would be caught.
    object->setPath(pathIn(kAidB, 0x3005));
    ASSERT_EQ(object->getObjectType(), row.type) << row.name;
    EXPECT_EQ(service.addObjectToCardContent(object.get()), row.result) << row.name;
    EXPECT_EQ(listSize(b, row.type), row.added ? 1u : 0u) << row.name;
    EXPECT_EQ(totalObjects(b), row.added ? 1u : 0u) << row.name;
    EXPECT_EQ(totalObjects(*service.getCardContent()->applications()[0]), 0u) << row.name;
  }
}

TEST(CardContentAdd, TheModelsCopyIsIndependent) {
  ContentService service;
  // Null and an absent content both count as success with nothing to do.
  EXPECT_TRUE(service.addObjectToCardContent(nullptr));
  EcPublicKeyObject orphan("k");
  EXPECT_TRUE(service.addObjectToCardContent(&orphan));  // no content: nothing to add to

  service.setCardContent(threeApplications());
  Application& a = *service.getCardContent()->applications()[0];

  EcPrivateKeyObject key(Bytes{0x01, 0x02}, pathIn({}, 0x10), KeyAccessFlags(0x1B), KeyUsages(kKeyUsageSign),
                         Bytes{0x06, 0x05}, "signing key", true, false, false, true);
  key.setDefaultCredentialId(3);
  key.setKeySize(384);
  key.setValue(Bytes{0xAA, 0xBB});
  key.setContainerName("container");
  EXPECT_TRUE(service.addObjectToCardContent(&key));  // no adfList: the first application
  ASSERT_EQ(a.privateKeys().size(), 1u);
  auto* copy = dynamic_cast<EcPrivateKeyObject*>(a.privateKeys()[0].get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &key);

  // The original is changed only after it was added. Had the model shared the object or its data,
  // the checks below would see the new label, parameters or private flag.
  key.setLabel("changed");
  key.setEcParams(Bytes{0xFF});
  key.setPrivate(false);
  EXPECT_EQ(copy->getLabel(), "signing key");
  EXPECT_EQ(copy->getId(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(copy->getPath().id, 0x10);
  EXPECT_TRUE(copy->isPrivate());
  EXPECT_FALSE(copy->isModifiable());
  EXPECT_TRUE(copy->isDestroyable());
  EXPECT_EQ(copy->getDefaultCredentialId(), 3);
  EXPECT_EQ(copy->getKeySize(), 384u);
  EXPECT_EQ(copy->getKeyProperties().to_ulong(), 0x1Bu);
  EXPECT_EQ(copy->getKeyOperationAccess(), key.getKeyOperationAccess());
  EXPECT_EQ(copy->getEcParams(), (Bytes{0x06, 0x05}));
  EXPECT_EQ(copy->getContainerName(), "container");
  // The model holds no private key material.
  EXPECT_TRUE(copy->getValue().empty());
  // The key value is left out of the copy only; the caller's object must keep it.
  EXPECT_EQ(key.getValue(), (Bytes{0xAA, 0xBB}));
}

}  // namespace
