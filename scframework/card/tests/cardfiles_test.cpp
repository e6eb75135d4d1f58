/*
 * Checks the file, directory, object and public-key operations of CardService against scripted
 * APDU exchanges. FilesService overrides selection, identifier allocation, key deletion and state
 * refresh with logging versions whose answers a test sets, so the inherited code runs between
 * those logs and the raw commands. A Rig joins the service to a ScriptedApduStack and a map-backed
 * data cache, and on request to a card that can resize files and return key data. A test sets
 * answers, cache entries and expected commands first, makes the call, then compares the result,
 * the logs, the cached bytes and the card model.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/filecachekey.h"
#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;
using scframework::iso7816::Aid;
using scframework::iso7816::testing::ApduEvent;
using scframework::iso7816::testing::ScriptedApduStack;
namespace dm = scframework::datamodel;

// Serves two purposes: in fileSizeAnswer it means that the selection reports no size, and as the
// maximum passed to writeFile it means no limit, just as 0 does.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
const char kAppAid[] = "A000000308";

// Elements are hex text, so "3001" becomes the two bytes 30 01. An id of 0 is how the tests write
// a path that names a directory or application rather than a file.
dm::ObjectPath pathOf(std::vector<std::string> elements, std::uint16_t id) {
  dm::ObjectPath path;
  for (const auto& element : elements) path.adfList.push_back(bytes(element));
  path.id = id;
  return path;
}

// Gives the form seen in the service logs: elements {A000000308, 3001} with id 0 become
// "A000000308/3001/0000", and a path without elements is just the four-digit id.
std::string describe(const dm::ObjectPath& path) {
  std::string text;
  for (const auto& element : path.adfList) text += hexOf(element) + "/";
  return text + scframework::core::formatString("%04X", static_cast<unsigned>(path.id));
}

// The four data-cache callbacks over a map, every call logged.
struct RecordingCache {
  // Tests may fill or clear this map directly. That leaves no line in the log, so the log shows
  // nothing but what the service itself asked for.
  std::map<std::string, Bytes> entries;
  std::vector<std::string> log;

  // The lambdas capture this, so the object must stay at the same address for as long as the
  // service may call them.
  DataCacheCallbacks callbacks() {
    DataCacheCallbacks c;
    // Logs before erasing, so a removal request for an absent key still shows up. The "no removal"
    // rows of the delete test depend on that.
    c.removeData = [this](const std::string& key) {
      log.push_back("remove " + key);
      return entries.erase(key) > 0;
    };
    // Stores exactly as addData does. Only the log word differs, which lets a test tell which of
    // the two callbacks the service chose. The admission argument is ignored by both.
    c.updateData = [this](const scframework::card::CacheAdmission&, const std::string& key, const Bytes& data) {
      log.push_back("update " + key + " " + hexOf(data));
      entries[key] = data;
      return true;
    };
    c.addData = [this](const scframework::card::CacheAdmission&, const std::string& key, const Bytes& data) {
      log.push_back("add " + key + " " + hexOf(data));
      entries[key] = data;
      return true;
    };
    // The return value alone tells hit from miss. An entry with no bytes is found and returns
    // true, and on a miss the caller's buffer is left as it was.
    c.getData = [this](const std::string& key, Bytes& data) {
      log.push_back("get " + key);
      const auto found = entries.find(key);
      if (found == entries.end()) return false;
      data = found->second;
      return true;
    };
    return c;
  }
};

// A card that can resize files and answers the public-key slots; every call logged.
class CapableCard : public Iso7816Card {
 public:
  using Iso7816Card::Iso7816Card;
  // Returning true is what leads writeFile to resize a file to the length of the data before
  // writing, instead of insisting that the two lengths already match.
  bool fileResizeSupported() override { return true; }
  // Sends no APDU. The request is visible in calls alone, so the script of a resizing test lists
  // just the write commands.
  CardResult resizeFile(std::uint16_t fileId, std::uint32_t newSize) override {
    calls.push_back(scframework::core::formatString("resize %04X %u", static_cast<unsigned>(fileId), newSize));
    return resizeAnswer;
  }
  // Fills the output even when keyAnswer is a failure. A test can then prove that the service
  // empties the caller's buffer itself instead of handing on what the card left there.
  CardResult generateKeyPair(std::uint8_t keyReference, ByteBuffer& publicKey) override {
    calls.push_back(scframework::core::formatString("ec point %02X", static_cast<unsigned>(keyReference)));
    publicKey = buffer("04AABBCC");
    return keyAnswer;
  }
  // Answers with other bytes than generateKeyPair, so the output as well as the log shows which of
  // the two slots was used.
  CardResult generateKeyPairRaw(std::uint8_t keyReference, ByteBuffer& output) override {
    calls.push_back(scframework::core::formatString("modulus %02X", static_cast<unsigned>(keyReference)));
    output = buffer("C0FFEE");
    return keyAnswer;
  }
  CardResult resizeAnswer = CardResult::Success;
  CardResult keyAnswer = CardResult::Success;
  std::vector<std::string> calls;
};

// The generic service with the operations of selection, identity and content replaced by
// recording stand-ins, so that the file operations are seen on their own.
class FilesService : public CardService {
 public:
  explicit FilesService(ScriptedApduStack* stack) : CardService(stack, Aid("A000000308000010000100"), Aid(), 0) {}
  using CardService::installCard;

  ServiceResult selectFile(const dm::ObjectPath& path, std::uint64_t& fileSize) override {
    log.push_back("selectFile " + describe(path));
    // On failure, or when fileSizeAnswer is kAllOnes, the caller's variable is not touched. The
    // code under test then works with whatever it had set before the call.
    if (selectFileAnswer == ServiceResult::Success && fileSizeAnswer != kAllOnes) fileSize = fileSizeAnswer;
    return selectFileAnswer;
  }
  ServiceResult selectPath(const dm::ObjectPath& path, bool directoryOnly) override {
    // The word "dir" in the log is the only trace of directoryOnly, so expected logs must carry it
    // wherever the service asks for a directory.
    log.push_back(std::string(directoryOnly ? "selectPath dir " : "selectPath ") + describe(path));
    // Answers are used up from the front, one per call, and an exhausted list means Success. A
    // test therefore lists answers just up to the last one that matters.
    if (selectPathAnswers.empty()) return ServiceResult::Success;
    const ServiceResult answer = selectPathAnswers.front();
    selectPathAnswers.erase(selectPathAnswers.begin());
    return answer;
  }
  bool allocateFileId(std::uint16_t directoryId, std::uint16_t& id) override {
    log.push_back(scframework::core::formatString("allocateFileId %04X", static_cast<unsigned>(directoryId)));
    // The identifier is written even when the allocation is reported as failed, so a caller that
    // ignored the return value would go on with a plausible id.
    id = nextId;
    return allocationWorks;
  }
  bool allocateDirectoryId(std::uint16_t& id) override {
    log.push_back("allocateDirectoryId");
    id = nextId;
    return allocationWorks;
  }
  dm::Application* getDefaultApplication() override {
    // No card content at all and content without applications are treated alike: both give null.
    // Otherwise the first application in the list is the default one.
    if (!m_cardContent || m_cardContent->applications().empty()) return nullptr;
    return m_cardContent->applications().front().get();
  }
  bool getDefaultApplicationPath(dm::ObjectPath& path) override {
    // Cleared first, so a false return leaves an empty path and not the one the caller came in
    // with.
    path = {};
    dm::Application* application = getDefaultApplication();
    if (application == nullptr) return false;
    path = application->getPath();
    return true;
  }
  // First path element, else the first application.
  dm::Application* findApplicationByAid(const Bytes& aid, bool& isFirst) override {
    // Reported as true on every way out, including a match further down the list and the null
    // result.
    isFirst = true;
    if (!m_cardContent || m_cardContent->applications().empty()) return nullptr;
    for (const auto& application : m_cardContent->applications()) {
      // The comparison uses the first path element and not the AID set on the application.
      // addApplication gives both the same bytes, which is why looking up by AID works here.
      const dm::ObjectPath path = application->getPath();
      if (!path.adfList.empty() && path.adfList.front() == aid) return application.get();
    }
    // An unknown AID still yields the first application, so a result that is not null does not
    // prove a match.
    return m_cardContent->applications().front().get();
  }
  ServiceResult deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType, const dm::ObjectPath& path) override {
    // Logs both type numbers and the path and sends nothing. Key deletion on the card is outside
    // these tests, which look at what deleteKeyObject does around it.
    log.push_back(scframework::core::formatString("deleteKeyFromCard %d %d ", objectType, keyType) + describe(path));
    return deleteKeyAnswer;
  }
  ServiceResult refreshStateRecord(Bytes application) override {
    log.push_back("refreshStateRecord " + hexOf(application));
    // Deliberately not Success: the deletion tests still expect Success from deleteObject and
    // deleteKeyObject, which shows that the outcome of the refresh does not change theirs.
    return ServiceResult::NotImplemented;
  }
  ServiceResult writeFile(const dm::ObjectPath& path, const Bytes& data, std::uint64_t maxSize, bool noCacheWrite,
                          bool selectByIdOnly) override {
    // With interceptWrites off the inherited code runs down to the APDUs. With it on, the call is
    // only logged, so the writeObject tests can see which writer was picked and with which bytes.
    // The size limit and the two flags are not logged.
    if (!interceptWrites) return CardService::writeFile(path, data, maxSize, noCacheWrite, selectByIdOnly);
    log.push_back("writeFile " + describe(path) + " " + hexOf(data));
    return ServiceResult::Success;
  }
  ServiceResult writeKspDataFile(const dm::ObjectPath& path, const Bytes& value) override {
    if (!interceptWrites) return CardService::writeKspDataFile(path, value);
    log.push_back("writeKspDataFile " + describe(path) + " " + hexOf(value));
    return ServiceResult::Success;
  }

  // The default application first.
  dm::Application& addApplication(const std::string& name, const std::string& aid) {
    // The content is created on first use, so a service to which no application was added has
    // none. Several tests rely on that state to check calls without a card model.
    if (!m_cardContent) m_cardContent = std::make_unique<dm::CardContent>("card");
    auto application = std::make_unique<dm::Application>(name);
    application->setAid(bytes(aid));
    // The path has the AID as its single element and id 0, the form that findApplicationByAid and
    // the file paths in the tests start from.
    application->setPath(pathOf({aid}, 0));
    // The reference must be taken before the move below. Moving the unique_ptr hands over
    // ownership but leaves the object where it is, so the reference stays valid for as long as the
    // content keeps it.
    dm::Application& added = *application;
    m_cardContent->addApplication(std::move(application), false);
    return added;
  }

  std::vector<std::string> log;
  ServiceResult selectFileAnswer = ServiceResult::Success;
  std::uint64_t fileSizeAnswer = kAllOnes;
  // Consumed by selectPath in order, so it must be set again for each call that needs an answer
  // other than Success.
  std::vector<ServiceResult> selectPathAnswers;
  // Handed out for files and directories alike and never advanced, so two allocations in one test
  // get the same identifier unless the test changes it.
  std::uint16_t nextId = 0x3005;
  bool allocationWorks = true;
  ServiceResult deleteKeyAnswer = ServiceResult::Success;
  bool interceptWrites = false;
};

// A service with its cache over a scripted card.
struct Rig {
  explicit Rig(bool capableCard = false) {
    if (capableCard) {
      auto card = std::make_unique<CapableCard>(&stack);
      // Taken before the move below, after which card is null. The service owns the object, so
      // this pointer goes stale as soon as another card is installed.
      capable = card.get();
      service.installCard(std::move(card));
    }
    service.setDataCacheCallbacks(cache.callbacks());
  }
  // Declared before the service, which receives its address. Members are built in this order and
  // destroyed in reverse, so the stack outlives the service and the card that use it.
  ScriptedApduStack stack;
  FilesService service{&stack};
  RecordingCache cache;
  CapableCard* capable = nullptr;
};

// The default application with the sub-directory "keys" (3001); with a file, "log" (3005) in both.
dm::Application& addApplicationWithKeys(FilesService& service, bool withFile) {
  dm::Application& application = service.addApplication("app", kAppAid);
  dm::Directory sub;
  sub.name = "keys";
  sub.dirId = 0x3001;
  if (withFile) {
    dm::File file;
    file.name = "log";
    file.fileId = 0x3005;
    // The same file goes into both places with the same name and id, so a deletion test can tell
    // the two entries apart by the directory in the path and nothing else.
    sub.files.emplace(file.name, file);
    application.root().files.emplace(file.name, file);
  }
  // The map takes a copy of sub, so its file has to be added before this line. Later changes to
  // sub would not reach the application.
  application.root().dirs.emplace(sub.name, sub);
  return application;
}

// The private flag decides whether the file at this path may be shared through the data cache.
// ServiceReadFile.PrivateObjectFilesBypassTheSharedCache uses it both ways.
void addOpaque(dm::Application& application, const dm::ObjectPath& path, bool priv) {
  auto object = std::make_unique<dm::OpaqueDataObject>("data", priv);
  object->setPath(path);
  application.addOpaqueDataObject(std::move(object));
}

// The key is the prefix, each element as upper-case hex and the id as four digits, joined by
// colons. Elements {A000000308, 3001} with id 0x3005 give "!EF!:A000000308:3001:3005", and an id
// of 0 is still written as 0000. Tests that spell out a key depend on this form.
TEST(ServiceFileCacheKey, CarriesEveryPathElementAndTheId) {
  struct Row {
    const char* name;
    dm::ObjectPath path;
    const char* key;
  };
  const Row rows[] = {
      {"application and file", pathOf({"a000000308"}, 0x0101), "!EF!:A000000308:0101"},
      {"file alone", pathOf({}, 0x0101), "!EF!:0101"},
      {"application and directory", pathOf({"A000000308", "3001"}, 0x3005), "!EF!:A000000308:3001:3005"},
      {"id zero", pathOf({"3F00"}, 0), "!EF!:3F00:0000"},
  };
  for (const Row& row : rows) EXPECT_EQ(fileCacheKey(row.path), row.key) << row.name;
  EXPECT_NE(fileCacheKey(pathOf({"A000000308"}, 0x0101)), fileCacheKey(pathOf({"A000000397"}, 0x0101)))
      << "the same id in two applications";
}

TEST(ServiceReadFile, EmptyCachedEntryIsAHit) {
  Rig rig;
  rig.cache.entries["!EF!:A000000308:0101"] = {};
  // Filled beforehand, so the check for empty content shows that the hit replaced the buffer and
  // did not merely leave it alone.
  Bytes content = {1, 2, 3};
  EXPECT_EQ(rig.service.readFile(pathOf({kAppAid}, 0x0101), content, false, false), ServiceResult::Success);
  EXPECT_TRUE(content.empty());
  EXPECT_TRUE(rig.service.log.empty()) << "no selection";
  EXPECT_EQ(sentCount(rig.stack), 0u);
}

// The two flags act independently: bypassCache drops the lookup and noCacheWrite drops the store.
// With both set the cache is not called at all, even if it holds an entry.
TEST(ServiceReadFile, CardReadsAndWhatTheCacheGets) {
  struct Row {
    const char* name;
    bool bypassCache;
    bool noCacheWrite;
    bool cached;  // an older entry is present
    std::vector<std::string> cacheLog;
  };
  const std::string key = "!EF!:A000000308:0101";
  // In the third row an older entry exists and the store still arrives as "add", not "update". An
  // add callback must therefore accept a key that is already present and overwrite it.
  const Row rows[] = {
      {"miss: read and store", false, false, false, {"get " + key, "add " + key + " 0A0B0C"}},
      {"miss without storing", false, true, false, {"get " + key}},
      {"bypass: read and store over the entry", true, false, true, {"add " + key + " 0A0B0C"}},
      {"bypass without storing", true, true, true, {}},
  };
  for (const Row& row : rows) {
    Rig rig;
    if (row.cached) rig.cache.entries[key] = {9};
    // With the size known to be 3, the three bytes of the first answer complete the file and no
    // second READ BINARY may follow.
    rig.service.fileSizeAnswer = 3;
    rig.stack.expect("00 B0 0000 00", "0A0B0C 9000");
    Bytes content;
    EXPECT_EQ(rig.service.readFile(pathOf({kAppAid}, 0x0101), content, row.bypassCache, row.noCacheWrite),
              ServiceResult::Success)
        << row.name;
    EXPECT_EQ(hexOf(content), "0A0B0C") << row.name;
    EXPECT_EQ(rig.cache.log, row.cacheLog) << row.name;
    EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectFile A000000308/0101"}) << row.name;
    expectScriptFollowed(rig.stack, row.name);
  }
}

TEST(ServiceReadFile, FileSizeFromTheSelectionBoundsTheRead) {
  const std::vector<std::uint8_t> full = counting(256);
  {
    Rig rig;
    rig.service.fileSizeAnswer = 256;
    // All 256 bytes arrive in one answer, since a length byte of 00 asks for up to 256. The size
    // from the selection is then reached, so a further read would not match the script.
    rig.stack.expect("00 B0 0000 00", hexOf(withSw(full, 0x9000)));
    Bytes content;
    EXPECT_EQ(rig.service.readFile(pathOf({}, 0x0101), content, false, false), ServiceResult::Success);
    EXPECT_EQ(content, full);
    expectScriptFollowed(rig.stack, "size 256: one READ BINARY");
  }
  {
    Rig rig;  // no size: read on until the card ends the file
    rig.stack.expect("00 B0 0000 00", hexOf(withSw(full, 0x9000)));
    // Without a size a full answer may mean that there is more, so reading goes on at offset
    // 0x0100. The card answers 6B00, an offset outside the file, which counts as the end and not
    // as an error: the 256 bytes already read are returned with Success.
    rig.stack.expect("00 B0 0100 00", "6B00");
    Bytes content;
    EXPECT_EQ(rig.service.readFile(pathOf({}, 0x0101), content, false, false), ServiceResult::Success);
    EXPECT_EQ(content, full);
    expectScriptFollowed(rig.stack, "unknown size: a read past the end");
  }
}

TEST(ServiceReadFile, FailuresEmptyTheOutputAndStoreNothing) {
  {
    Rig rig;
    rig.service.selectFileAnswer = ServiceResult::NotFound;
    // The byte set here must be gone afterwards. A caller never sees its old buffer after a failed
    // read.
    Bytes content = {1};
    EXPECT_EQ(rig.service.readFile(pathOf({kAppAid}, 0x0101), content, false, false), ServiceResult::NotFound);
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(sentCount(rig.stack), 0u);
  }
  {
    Rig rig;
    // 6982 means that the security status is not satisfied, and it comes out as AccessDenied.
    // Nothing may be stored then, or a later read would be answered from the cache with content
    // the card had refused.
    rig.stack.expect("00 B0 0000 00", "6982");
    Bytes content = {1};
    EXPECT_EQ(rig.service.readFile(pathOf({kAppAid}, 0x0101), content, false, false), ServiceResult::AccessDenied);
    EXPECT_TRUE(content.empty());
    EXPECT_TRUE(rig.cache.entries.empty());
    expectScriptFollowed(rig.stack, "read refused");
  }
  {
    Rig rig;
    // Takes the card object away. The first read misses in the cache and fails for want of a card.
    // Once an entry exists the same call succeeds, so the lookup has to come before the check for
    // a card.
    rig.service.installCard(nullptr);
    Bytes content;
    EXPECT_EQ(rig.service.readFile(pathOf({kAppAid}, 0x0101), content, false, false), ServiceResult::GeneralError);
    rig.cache.entries["!EF!:A000000308:0101"] = {7};
    EXPECT_EQ(rig.service.readFile(pathOf({kAppAid}, 0x0101), content, false, false), ServiceResult::Success)
        << "the cache answers without a card object";
    EXPECT_EQ(hexOf(content), "07");
  }
}

TEST(ServiceReadFile, WithoutCallbacksEveryReadGoesToTheCard) {
  ScriptedApduStack stack;
  // Built without a Rig because a Rig always sets the cache callbacks. With none set, two equal
  // reads must cost two commands.
  FilesService service(&stack);
  stack.expect("00 B0 0000 00", "0102 9000");
  stack.expect("00 B0 0000 00", "0102 9000");
  Bytes content;
  EXPECT_EQ(service.readFile(pathOf({}, 0x0101), content, false, false), ServiceResult::Success);
  EXPECT_EQ(service.readFile(pathOf({}, 0x0101), content, false, false), ServiceResult::Success);
  EXPECT_EQ(hexOf(content), "0102");
  expectScriptFollowed(stack, "two reads");
}

// A file at the path of a private object must not be read from the cache or stored in it. Every
// row goes through three stages: a read with an entry present, a read that bypasses the lookup,
// and a write. The private object at 0102 shows that the path counts, not the mere presence of
// something private in the application.
TEST(ServiceReadFile, PrivateObjectFilesBypassTheSharedCache) {
  struct Row {
    const char* name;
    std::function<void(dm::Application&, const dm::ObjectPath&)> add;
    bool shared;
  };
  const auto certificate = [](bool priv, int category) {
    return [priv, category](dm::Application& application, const dm::ObjectPath& path) {
      auto object = std::make_unique<dm::X509CertificateObject>("cert", priv);
      object->setPath(path);
      object->setCategory(category);
      // The category is set on the object and also picks the list: 2 goes to the trusted
      // certificates, 3 to the others, the rest to the ordinary ones. All three lists must be
      // searched for private objects.
      if (category == 2) application.addTrustedCertificate(std::move(object));
      else if (category == 3) application.addOtherCertificate(std::move(object));
      else application.addCertificate(std::move(object));
    };
  };
  const Row rows[] = {
      {"private opaque data", [](dm::Application& a, const dm::ObjectPath& p) { addOpaque(a, p, true); }, false},
      {"public opaque data", [](dm::Application& a, const dm::ObjectPath& p) { addOpaque(a, p, false); }, true},
      {"private opaque data elsewhere",
       [](dm::Application& a, const dm::ObjectPath&) { addOpaque(a, pathOf({kAppAid}, 0x0102), true); }, true},
      {"private certificate", certificate(true, 0), false},
      {"private trusted certificate", certificate(true, 2), false},
      {"private other certificate", certificate(true, 3), false},
      {"public certificate", certificate(false, 0), true},
  };
  const dm::ObjectPath path = pathOf({kAppAid}, 0x0101);
  const std::string key = fileCacheKey(path);
  for (const Row& row : rows) {
    Rig rig;
    row.add(rig.service.addApplication("app", kAppAid), path);
    // The cached byte CA differs from the 5EC7 on the card, so the content shows where the read
    // was answered from. The card command below is scripted just for rows that must not use the
    // cache.
    rig.cache.entries[key] = {0xCA};
    rig.service.fileSizeAnswer = 2;
    if (!row.shared) rig.stack.expect("00 B0 0000 00", "5EC7 9000");
    Bytes content;
    EXPECT_EQ(rig.service.readFile(path, content, false, false), ServiceResult::Success) << row.name;
    EXPECT_EQ(hexOf(content), row.shared ? "CA" : "5EC7") << row.name;

    // Emptied so that the count after the next read shows what that read stored, and not the entry
    // set above.
    rig.cache.entries.clear();
    rig.stack.expect("00 B0 0000 00", "5EC7 9000");
    EXPECT_EQ(rig.service.readFile(path, content, true, false), ServiceResult::Success) << row.name;
    EXPECT_EQ(rig.cache.entries.count(key), row.shared ? 1u : 0u) << row.name << ": stored after a read";

    rig.cache.entries.clear();
    rig.service.interceptWrites = false;
    // UPDATE BINARY at offset 0 with two bytes. This card cannot resize, so the length has to
    // equal the file size of 2 set above, or nothing would be sent.
    rig.stack.expect("00 D6 0000 02 5EC7", "9000");
    EXPECT_EQ(rig.service.writeFile(path, bytes("5EC7"), 0, false, false), ServiceResult::Success) << row.name;
    EXPECT_EQ(rig.cache.entries.count(key), row.shared ? 1u : 0u) << row.name << ": stored after a write";
    expectScriptFollowed(rig.stack, row.name);
  }
}

// A stored value is framed as a SEQUENCE around an OCTET STRING. In 30 05 04 03 01 02 03 the outer
// length 5 covers the inner two-byte header and its three bytes, and 010203 is returned. Content
// without that frame comes back as it is, including the two bytes 3000, which have no inner part.
TEST(ServiceReadKspDataFile, UnwrapsTheStoredValue) {
  struct Row {
    const char* name;
    const char* stored;
    const char* content;
  };
  const Row rows[] = {
      {"wrapped value", "3005 0403 010203", "010203"},
      {"two bytes pass unchanged", "3000", "3000"},
      {"raw content passes unchanged", "0102030405", "0102030405"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    Rig rig;
    // The cache holds the framed bytes as they are on the card. Unwrapping happens after the
    // lookup, so a plain readFile of the same path would return the frame too.
    rig.cache.entries["!EF!:A000000308:0101"] = bytes(row.stored);
    Bytes content;
    EXPECT_EQ(rig.service.readKspDataFile(pathOf({kAppAid}, 0x0101), content, false), ServiceResult::Success)
        << row.name;
    EXPECT_EQ(hexOf(content), row.content) << row.name;
    EXPECT_EQ(sentCount(rig.stack), 0u) << row.name;
  }
  Rig rig;
  rig.service.selectFileAnswer = ServiceResult::AccessDenied;
  Bytes content = {1};
  EXPECT_EQ(rig.service.readKspDataFile(pathOf({kAppAid}, 0x0101), content, true), ServiceResult::AccessDenied);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(rig.cache.log, std::vector<std::string>{}) << "bypassCache is passed on";
}

// Without a resize the data must be exactly as long as the selected file: 5 or 9 bytes for a file
// of 8 fail before a write command is sent, and so does a file of unknown size. The maximum is
// checked even earlier, since 11 bytes against a maximum of 10 fail without a selection.
TEST(ServiceWriteFile, SizesAgainstTheMaximumAndTheFile) {
  struct Row {
    const char* name;
    std::size_t length;
    std::uint64_t maxSize;
    std::uint64_t fileSize;
    std::vector<Step> steps;
    std::uint32_t expected;
    bool selects;
  };
  const std::string eight = "00 D6 0000 08 " + hexOf(counting(8));
  // Long data is split into commands of at most 255 bytes. 300 bytes become FF (255) at offset
  // 0000 and 2D (45) at offset 00FF. The second offset is the count already written.
  const Row rows[] = {
      {"no maximum (0)", 8, 0, 8, {answer(eight, "9000")}, 0, true},
      {"no maximum (all ones)", 8, kAllOnes, 8, {answer(eight, "9000")}, 0, true},
      {"maximum 0 takes any length", 300, 0, 300,
       {answer("00 D6 0000 FF " + hexOf(counting(255)), "9000"),
        answer("00 D6 00FF 2D " + hexOf(counting(45, 255)), "9000")},
       0, true},
      {"exactly the maximum", 8, 8, 8, {answer(eight, "9000")}, 0, true},
      {"over the maximum", 11, 10, 11, {}, 0xA0020014, false},
      {"shorter than the file, no resize", 5, 0, 8, {}, 0xA0020000, true},
      {"longer than the file, no resize", 9, 0, 8, {}, 0xA0020000, true},
      {"no size from the selection", 8, 0, kAllOnes, {}, 0xA0020000, true},
      {"no current file without a resize: no second write", 8, 0, 8, {answer(eight, "6986")}, 0xA0020000, true},
      {"refused", 8, 0, 8, {answer(eight, "6982")}, 0xA0020009, true},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.service.fileSizeAnswer = row.fileSize;
    script(rig.stack, row.steps);
    const Bytes data = counting(row.length);
    EXPECT_EQ(toCode(rig.service.writeFile(pathOf({kAppAid}, 0x0101), data, row.maxSize, false, false)), row.expected)
        << row.name;
    // selectFile is the one override writeFile reaches here, so a log of one line means that a
    // selection took place and an empty log means that the size limit stopped the call first.
    EXPECT_EQ(rig.service.log.size(), row.selects ? 1u : 0u) << row.name;
    const auto stored = rig.cache.entries.find("!EF!:A000000308:0101");
    if (row.expected == 0) {
      ASSERT_NE(stored, rig.cache.entries.end()) << row.name;
      EXPECT_EQ(stored->second, data) << row.name;
    } else {
      // The cache started empty, so an entry here would mean that data the card did not accept had
      // been stored. The store has to follow a complete write.
      EXPECT_EQ(stored, rig.cache.entries.end()) << row.name;
    }
    expectScriptFollowed(rig.stack, row.name);
  }
}

// With selectByIdOnly the application element is dropped for the selection alone. The cache key
// keeps the full path, or files with the same id in two applications would share one entry.
TEST(ServiceWriteFile, SelectionByIdOnlyKeepsTheCallersKey) {
  Rig rig;
  rig.service.fileSizeAnswer = 2;
  rig.stack.expect("00 D6 0000 02 0102", "9000");
  EXPECT_EQ(rig.service.writeFile(pathOf({kAppAid}, 0x0101), bytes("0102"), 0, false, true), ServiceResult::Success);
  EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectFile 0101"});
  EXPECT_EQ(rig.cache.log, std::vector<std::string>{"add !EF!:A000000308:0101 0102"});
  expectScriptFollowed(rig.stack, "by id only");

  Rig quiet;
  quiet.service.fileSizeAnswer = 2;
  quiet.stack.expect("00 D6 0000 02 0102", "9000");
  EXPECT_EQ(quiet.service.writeFile(pathOf({kAppAid}, 0x0101), bytes("0102"), 0, true, false), ServiceResult::Success);
  EXPECT_TRUE(quiet.cache.log.empty()) << "noCacheWrite";

  // The selection result is passed on unchanged and no write command may follow, as the card's
  // current file could be a different one.
  Rig refused;
  refused.service.selectFileAnswer = ServiceResult::SelectionFailed;
  EXPECT_EQ(refused.service.writeFile(pathOf({kAppAid}, 0x0101), bytes("0102"), 0, false, false),
            ServiceResult::SelectionFailed);
  EXPECT_EQ(sentCount(refused.stack), 0u);
}

// The file has 8 bytes and the data 5, so the card is asked to resize to 5 before the write. If
// the first write gets 6986, no current file, the id is selected alone through selectPath and the
// write is sent exactly once more. A second 6986, or a failed reselection, ends the call with an
// error.
TEST(ServiceWriteFile, ResizingCard) {
  struct Row {
    const char* name;
    CardResult resize;
    std::vector<ServiceResult> reselection;
    std::vector<Step> steps;
    std::uint32_t expected;
    std::vector<std::string> serviceLog;
  };
  const char* const write = "00 D6 0000 05 0001020304";
  const std::vector<std::string> selectOnly = {"selectFile A000000308/0101"};
  const std::vector<std::string> reselected = {"selectFile A000000308/0101", "selectPath 0101"};
  const Row rows[] = {
      {"resized and written", CardResult::Success, {}, {answer(write, "9000")}, 0, selectOnly},
      {"resize refused", CardResult::AccessDenied, {}, {}, 0xA0020009, selectOnly},
      {"no current file after the resize: the file alone, once more", CardResult::Success, {},
       {answer(write, "6986"), answer(write, "9000")}, 0, reselected},
      {"second write fails too", CardResult::Success, {},
       {answer(write, "6986"), answer(write, "6986")}, 0xA0020000, reselected},
      {"reselection fails: no second write", CardResult::Success, {ServiceResult::NotFound},
       {answer(write, "6986")}, 0xA0020000, reselected},
  };
  for (const Row& row : rows) {
    Rig rig(true);
    rig.capable->resizeAnswer = row.resize;
    rig.service.fileSizeAnswer = 8;
    rig.service.selectPathAnswers = row.reselection;
    script(rig.stack, row.steps);
    EXPECT_EQ(toCode(rig.service.writeFile(pathOf({kAppAid}, 0x0101), counting(5), 0, false, false)), row.expected)
        << row.name;
    // One resize in every row, also in those that write twice: the second attempt repeats the
    // selection and the write but not the resize.
    EXPECT_EQ(rig.capable->calls, std::vector<std::string>{"resize 0101 5"}) << row.name;
    EXPECT_EQ(rig.service.log, row.serviceLog) << row.name;
    expectScriptFollowed(rig.stack, row.name);
  }
}

TEST(ServiceWriteKspDataFile, WrapsTheValue) {
  Rig rig;
  // The size of the wrapped value, not of the value itself: 3 bytes, plus 2 for the inner header
  // and 2 for the outer one, make 7. The card cannot resize, so a size of 3 would fail before the
  // write.
  rig.service.fileSizeAnswer = 7;
  rig.stack.expect("00 D6 0000 07 3005 0403 0A0B0C", "9000");
  EXPECT_EQ(rig.service.writeKspDataFile(pathOf({kAppAid}, 0x0101), bytes("0A0B0C")), ServiceResult::Success);
  // What is cached is the framed form, the same bytes as on the card, so readKspDataFile can
  // unwrap a cached entry and a fresh read in the same way.
  EXPECT_EQ(hexOf(rig.cache.entries["!EF!:A000000308:0101"]), "30050403" "0A0B0C");
  expectScriptFollowed(rig.stack, "wrapped");
}

// Whether a resize works depends on the installed card class alone. The generic card gives
// NotSupported, while CapableCard receives the id and the new size as they were passed.
TEST(ServiceResizeFile, GenericCardCannot) {
  Rig rig;
  EXPECT_EQ(rig.service.resizeFile(0x0101, 10), ServiceResult::NotSupported);
  Rig capable(true);
  EXPECT_EQ(capable.service.resizeFile(0x0101, 10), ServiceResult::Success);
  EXPECT_EQ(capable.capable->calls, std::vector<std::string>{"resize 0101 10"});
}

TEST(ServiceCreateFile, SelectsTheDirectoryThenCreatesWithoutFcp) {
  Rig rig;
  // CREATE FILE goes out as a bare header. The size of 64 given to createFile does not appear in
  // the command.
  rig.stack.expect("00 E0 00 00", "9000");
  EXPECT_EQ(rig.service.createFile(pathOf({kAppAid}, 0x0101), 64, {}), ServiceResult::Success);
  EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectPath dir A000000308/0101"});
  expectScriptFollowed(rig.stack, "created");

  Rig refused;
  refused.service.selectPathAnswers = {ServiceResult::NotFound};
  EXPECT_EQ(refused.service.createFile(pathOf({kAppAid}, 0x0101), 64, {}), ServiceResult::NotFound);
  EXPECT_EQ(sentCount(refused.stack), 0u);

  Rig exists;
  // 6A89 means that the file already exists, yet createFile reports GeneralError. createDirectory
  // turns the same status into AlreadyExists, so callers cannot treat the two alike.
  exists.stack.expect("00 E0 00 00", "6A89");
  EXPECT_EQ(exists.service.createFile(pathOf({kAppAid}, 0x0101), 64, {}), ServiceResult::GeneralError);
  expectScriptFollowed(exists.stack, "exists");
}

// The last element names the parent directory only if it has two bytes: 3001 leads to
// allocateFileId 3001, while the five-byte AID or the three-byte 003001 count as the root and give
// 0000. An id other than 0 in the path merely changes the selection to one that is not limited to
// directories.
TEST(ServiceCreateFileInDirectory, AllocatesAndJoinsTheModel) {
  struct Row {
    const char* name;
    dm::ObjectPath directory;
    std::vector<std::string> serviceLog;
    const char* where;  // "root", "sub", or "" for nowhere
  };
  const Row rows[] = {
      {"sub-directory by its 2-byte element", pathOf({kAppAid, "3001"}, 0),
       {"selectPath dir A000000308/3001/0000", "allocateFileId 3001"}, "sub"},
      {"application element only: the root", pathOf({kAppAid}, 0),
       {"selectPath dir A000000308/0000", "allocateFileId 0000"}, "root"},
      {"3-byte last element counts as the root", pathOf({kAppAid, "003001"}, 0),
       {"selectPath dir A000000308/003001/0000", "allocateFileId 0000"}, "root"},
      {"path with an id: not a directory-only selection", pathOf({kAppAid, "3001"}, 0x0101),
       {"selectPath A000000308/3001/0101", "allocateFileId 3001"}, "sub"},
      {"no such sub-directory: nothing added", pathOf({kAppAid, "3009"}, 0),
       {"selectPath dir A000000308/3009/0000", "allocateFileId 3009"}, ""},
  };
  for (const Row& row : rows) {
    Rig rig;
    dm::Application& application = addApplicationWithKeys(rig.service, false);
    rig.stack.expect("00 E0 00 00", "9000");
    dm::File file;
    file.name = "log";
    file.fileMaxSize = 128;
    // The new identifier is written back into the caller's file, so the argument is both input and
    // output. In the row with 3009 the card creates the file and the call succeeds although the
    // model has no directory to put it in.
    EXPECT_EQ(rig.service.createFileInDirectory(row.directory, &file), ServiceResult::Success) << row.name;
    EXPECT_EQ(file.fileId, 0x3005) << row.name;
    EXPECT_EQ(rig.service.log, row.serviceLog) << row.name;
    const dm::File* inRoot = application.root().findFile("log");
    const dm::File* inSub = application.root().findDirectoryById(0x3001)->findFile("log");
    // Checks both places in every row, so a file added to the wrong directory, or to both, is
    // noticed.
    EXPECT_EQ(inRoot != nullptr, std::string(row.where) == "root") << row.name;
    EXPECT_EQ(inSub != nullptr, std::string(row.where) == "sub") << row.name;
    for (const dm::File* added : {inRoot, inSub})
      if (added != nullptr) {
        EXPECT_EQ(added->fileId, 0x3005) << row.name;
        EXPECT_EQ(added->fileMaxSize, 128u) << row.name;
      }
    expectScriptFollowed(rig.stack, row.name);
  }
}

TEST(ServiceCreateFileInDirectory, FailuresLeaveTheModel) {
  // Adds the application, makes the call and checks that the root got no "log" entry, whatever the
  // reason for the failure. The script and the answers must be set on the rig before this runs.
  const auto run = [](Rig& rig, dm::File& file) {
    dm::Application& application = rig.service.addApplication("app", kAppAid);
    file.name = "log";
    const ServiceResult result = rig.service.createFileInDirectory(pathOf({kAppAid}, 0), &file);
    EXPECT_EQ(application.root().findFile("log"), nullptr);
    return result;
  };
  {
    Rig rig;
    rig.stack.expect("00 E0 00 00", "6A89");
    dm::File file;
    EXPECT_EQ(run(rig, file), ServiceResult::GeneralError);
    expectScriptFollowed(rig.stack, "create refused");
  }
  {
    Rig rig;
    rig.service.selectPathAnswers = {ServiceResult::SelectionFailed};
    dm::File file;
    EXPECT_EQ(run(rig, file), ServiceResult::SelectionFailed);
    EXPECT_EQ(sentCount(rig.stack), 0u);
  }
  {
    Rig rig;  // no free identifier: nothing is created
    rig.service.allocationWorks = false;
    dm::File file;
    EXPECT_EQ(run(rig, file), ServiceResult::GeneralError);
    EXPECT_EQ(sentCount(rig.stack), 0u);
  }
  {
    Rig rig;
    rig.service.addApplication("app", kAppAid);
    dm::File existing;
    existing.name = "log";
    existing.fileId = 0x3002;
    // The model already knows a "log" with id 0x3002. The card still gets its CREATE FILE and the
    // call succeeds, but the model keeps the old entry with its old id.
    rig.service.getDefaultApplication()->root().files.emplace("log", existing);
    rig.stack.expect("00 E0 00 00", "9000");
    dm::File file;
    file.name = "log";
    EXPECT_EQ(rig.service.createFileInDirectory(pathOf({kAppAid}, 0), &file), ServiceResult::Success);
    EXPECT_EQ(rig.service.getDefaultApplication()->root().findFile("log")->fileId, 0x3002)
        << "an entry of that name stays";
    expectScriptFollowed(rig.stack, "existing entry");
  }
  Rig rig;
  EXPECT_EQ(rig.service.createFileInDirectory(pathOf({kAppAid}, 0), nullptr), ServiceResult::InvalidParameter);
}

TEST(ServiceCreateDirectory, BelowTheDefaultApplication) {
  Rig rig;
  dm::Application& application = rig.service.addApplication("app", kAppAid);
  rig.service.nextId = 0x3003;
  rig.stack.expect("00 E0 00 00", "9000");
  dm::Directory directory;
  directory.name = "keys";
  // A directory always goes below the default application, so it takes no path and makes no
  // selection. The identifier is allocated first, written into the caller's struct and then
  // carried into the model.
  EXPECT_EQ(rig.service.createDirectory(&directory), ServiceResult::Success);
  EXPECT_EQ(directory.dirId, 0x3003);
  EXPECT_EQ(rig.service.log, std::vector<std::string>{"allocateDirectoryId"}) << "no selection";
  const dm::Directory* added = application.root().findDirectory("keys");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->dirId, 0x3003);
  expectScriptFollowed(rig.stack, "created");

  Rig refused;
  dm::Application& other = refused.service.addApplication("app", kAppAid);
  refused.stack.expect("00 E0 00 00", "6A89");
  // The model is changed only after the card has accepted the command, so after 6A89 the
  // application has no "keys" entry.
  EXPECT_EQ(refused.service.createDirectory(&directory), ServiceResult::AlreadyExists);
  EXPECT_EQ(other.root().findDirectory("keys"), nullptr);
  expectScriptFollowed(refused.stack, "exists");

  // The two failures are provoked one after the other on the same rig: first there is no
  // application, then there is one but no identifier can be had. Both must stop before a command
  // is sent.
  Rig empty;  // no application to hold it, or no identifier: nothing is created
  EXPECT_EQ(empty.service.createDirectory(&directory), ServiceResult::GeneralError);
  empty.service.addApplication("app", kAppAid);
  empty.service.allocationWorks = false;
  EXPECT_EQ(empty.service.createDirectory(&directory), ServiceResult::GeneralError);
  EXPECT_EQ(sentCount(empty.stack), 0u);
  EXPECT_EQ(empty.service.createDirectory(nullptr), ServiceResult::InvalidParameter);
}

// A file that the selection cannot find counts as deleted: the result is 0 and no DELETE is sent.
// If the selection works and DELETE itself answers 6A82, the caller gets the not-found code
// instead. The cache entry goes in both cases, and it stays when the card refuses.
TEST(ServiceDeleteFile, CardAnswersAndTheCacheEntry) {
  struct Row {
    const char* name;
    ServiceResult selection;
    std::vector<Step> steps;
    bool cached;
    std::uint32_t expected;
    bool removed;
  };
  const std::string key = "!EF!:A000000308:0101";
  const Row rows[] = {
      {"deleted, entry dropped", ServiceResult::Success, {answer("00 E4 00 00", "9000")}, true, 0, true},
      {"deleted, no entry: no removal", ServiceResult::Success, {answer("00 E4 00 00", "9000")}, false, 0, false},
      {"card: not found, entry dropped", ServiceResult::Success, {answer("00 E4 00 00", "6A82")}, true, 0xA0020001,
       true},
      {"card refuses, entry kept", ServiceResult::Success, {answer("00 E4 00 00", "6982")}, true, 0xA0020009, false},
      // Deleted elsewhere: the cached content must not outlive the file.
      {"file already gone: no DELETE, entry dropped", ServiceResult::NotFound, {}, true, 0, true},
      {"file already gone, no entry: no removal", ServiceResult::NotFound, {}, false, 0, false},
      {"other selection failure", ServiceResult::SelectionFailed, {}, true, 0xA0020000, false},
  };
  for (const Row& row : rows) {
    Rig rig;
    if (row.cached) rig.cache.entries[key] = {1};
    rig.service.selectPathAnswers = {row.selection};
    script(rig.stack, row.steps);
    EXPECT_EQ(toCode(rig.service.deleteFile(pathOf({kAppAid}, 0x0101))), row.expected) << row.name;
    EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectPath A000000308/0101"}) << row.name;
    // Looks at the last cache call alone, because the service may query the cache before it
    // removes an entry. With no entry present, the removal callback must not have been the last
    // one called.
    const bool removeCalled = !rig.cache.log.empty() && rig.cache.log.back() == "remove " + key;
    EXPECT_EQ(removeCalled, row.removed) << row.name;
    EXPECT_EQ(rig.cache.entries.count(key), row.cached && !row.removed ? 1u : 0u) << row.name;
    expectScriptFollowed(rig.stack, row.name);
  }
}

// The model follows the card just for paths that start with the AID of the default application.
// Another AID, or none, deletes the file on the card and leaves both "log" entries alone. A
// not-found answer drops the entry although the call reports the error, and a refusal keeps it.
TEST(ServiceDeleteFileWithEntry, RemovesTheFileOfTheDefaultApplication) {
  struct Row {
    const char* name;
    dm::ObjectPath path;
    std::string deleteAnswer;
    std::uint32_t expected;
    bool rootKept;
    bool subKept;
  };
  const Row rows[] = {
      {"in the root", pathOf({kAppAid}, 0x3005), "9000", 0, false, true},
      {"in the sub-directory", pathOf({kAppAid, "3001"}, 0x3005), "9000", 0, true, false},
      {"card: not found still drops the entry", pathOf({kAppAid}, 0x3005), "6A82", 0xA0020001, false, true},
      {"another application: deleted on the card only", pathOf({"A000000397"}, 0x3005), "9000", 0, true, true},
      {"no application element", pathOf({}, 0x3005), "9000", 0, true, true},
      {"refused: the model stays", pathOf({kAppAid}, 0x3005), "6982", 0xA0020009, true, true},
  };
  for (const Row& row : rows) {
    Rig rig;
    dm::Application& application = addApplicationWithKeys(rig.service, true);
    rig.stack.expect("00 E4 00 00", row.deleteAnswer);
    EXPECT_EQ(toCode(rig.service.deleteFileWithEntry(row.path)), row.expected) << row.name;
    EXPECT_EQ(application.root().findFile("log") != nullptr, row.rootKept) << row.name;
    EXPECT_EQ(application.root().findDirectoryById(0x3001)->findFile("log") != nullptr, row.subKept) << row.name;
    expectScriptFollowed(rig.stack, row.name);
  }
}

// A directory leaves the model when the card deletes it or when the selection does not find it. A
// refusal or a missing answer keeps it. Unlike deleteFile, a directory not found at selection is
// reported as 0xA0020001 and not as success, and a failed selection gives 0xA0020004 where
// deleteFile gives 0xA0020000.
TEST(ServiceDeleteDirectory, SendsDeleteOutsideTheTransactionAndKeepsWhatTheCardKept) {
  struct Row {
    const char* name;
    ServiceResult selection;
    std::vector<Step> steps;
    std::uint32_t expected;
    bool kept;
  };
  const Row rows[] = {
      {"deleted", ServiceResult::Success, {answer("00 E4 00 00", "9000")}, 0, false},
      {"card refuses: the directory stays", ServiceResult::Success, {answer("00 E4 00 00", "6982")}, 0xA0020009, true},
      {"no answer: the directory stays", ServiceResult::Success, {noResponse("00 E4 00 00")}, 0xA0020000, true},
      {"not found on the card: dropped", ServiceResult::NotFound, {}, 0xA0020001, false},
      {"other selection failure: unchanged", ServiceResult::SelectionFailed, {}, 0xA0020004, true},
  };
  for (const Row& row : rows) {
    Rig rig;
    dm::Application& application = addApplicationWithKeys(rig.service, false);
    rig.service.selectPathAnswers = {row.selection};
    script(rig.stack, row.steps);
    EXPECT_EQ(toCode(rig.service.deleteDirectory(pathOf({kAppAid, "3001"}, 0))), row.expected) << row.name;
    EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectPath A000000308/3001/0000"}) << row.name;
    EXPECT_EQ(application.root().findDirectoryById(0x3001) != nullptr, row.kept) << row.name;
    expectScriptFollowed(rig.stack, row.name, false);
  }
  Rig rig;
  // The id alone does not name a directory here: the directory has to be a path element. Without
  // elements the call ends before any selection.
  EXPECT_EQ(rig.service.deleteDirectory(pathOf({}, 0x3001)), ServiceResult::InvalidParameter)
      << "no directory element";
  EXPECT_TRUE(rig.service.log.empty());
}

TEST(ServiceWriteObject, ContentByObjectType) {
  struct Row {
    const char* name;
    // A factory and not an object, since the rows are built from an initializer list and the
    // object is held by a unique_ptr, which cannot be copied. Each row makes its own object in the
    // loop.
    std::function<std::unique_ptr<dm::DataObject>()> make;
    bool writeContent;
    std::uint32_t expected;
    std::vector<std::string> writes;
  };
  const dm::ObjectPath path = pathOf({kAppAid}, 0x3001);
  // Path and application text are captured by value, so the returned factory remains usable after
  // this lambda has returned.
  const auto opaque = [path](std::string application) {
    return [path, application] {
      auto object = std::make_unique<dm::OpaqueDataObject>(path, application, "data", false, true, true, true);
      object->setValue(bytes("0A0B0C"));
      return std::unique_ptr<dm::DataObject>(std::move(object));
    };
  };
  const auto certificate = [path](int category) {
    return [path, category] {
      auto object = std::make_unique<dm::X509CertificateObject>("cert");
      object->setPath(path);
      object->setCategory(category);
      object->setValue(bytes("3082"));
      return std::unique_ptr<dm::DataObject>(std::move(object));
    };
  };
  // Turns a factory of a concrete type into one returning a pointer to the base class, so all rows
  // share one function type.
  const auto of = [](auto make) {
    return [make] { return std::unique_ptr<dm::DataObject>(make()); };
  };
  const auto publicKey = of([] { return std::make_unique<dm::RsaPublicKeyObject>("key"); });
  const auto privateKey = of([] { return std::make_unique<dm::PrivateKeyObject>("key"); });
  // The application text is compared exactly: "MiniDriver" selects the key-storage wrapping and
  // "minidriver" the plain write. Key objects are accepted without content but give 0xA0020006
  // when content is asked for. Secret keys are turned down with 0xA0020011 even when no content is
  // wanted.
  const Row rows[] = {
      {"MiniDriver data: key-storage wrapping", opaque("MiniDriver"), true, 0,
       {"writeKspDataFile A000000308/3001 0A0B0C"}},
      {"other application text: as is", opaque("minidriver"), true, 0, {"writeFile A000000308/3001 0A0B0C"}},
      {"opaque data without content", opaque("MiniDriver"), false, 0, {}},
      {"certificate", certificate(0), true, 0, {"writeFile A000000308/3001 3082"}},
      {"trusted certificate", certificate(2), true, 0, {"writeFile A000000308/3001 3082"}},
      {"other certificate", certificate(3), true, 0, {"writeFile A000000308/3001 3082"}},
      {"certificate without content", certificate(0), false, 0, {}},
      {"public key content", publicKey, true, 0xA0020006, {}},
      {"public key without content", publicKey, false, 0, {}},
      {"private key content", privateKey, true, 0xA0020006, {}},
      {"private key without content", privateKey, false, 0, {}},
      {"certificate attributes", of([] { return std::make_unique<dm::CertificateAttributObject>(); }), true,
       0xA0020011, {}},
      {"secret key", of([] { return std::make_unique<dm::SecretKeyObject>("key"); }), false, 0xA0020011, {}},
  };
  for (const Row& row : rows) {
    Rig rig;
    // Must be on here, or the writes would go to the card with no script to answer them. The log
    // then holds the value before any wrapping.
    rig.service.interceptWrites = true;
    const auto object = row.make();
    EXPECT_EQ(toCode(rig.service.writeObject(object.get(), row.writeContent)), row.expected) << row.name;
    EXPECT_EQ(rig.service.log, row.writes) << row.name;
    EXPECT_EQ(sentCount(rig.stack), 0u) << row.name;
  }
  Rig rig;
  EXPECT_EQ(rig.service.writeObject(nullptr, true), ServiceResult::InvalidParameter);
  rig.service.installCard(nullptr);
  const auto object = opaque("MiniDriver")();
  // The object is valid, so this result comes from the missing card. The null object above is
  // reported as InvalidParameter while a card is still installed.
  EXPECT_EQ(rig.service.writeObject(object.get(), true), ServiceResult::GeneralError);
}

// Runs the same choice as the test above without intercepting the writes, down to the command. For
// the three bytes 0A0B0C the file must have 7 bytes with wrapping and 3 without.
TEST(ServiceWriteObject, MiniDriverDataReachesTheCardWrapped) {
  for (const std::string application : {"MiniDriver", "other"}) {
    Rig rig;
    const bool wrapped = application == "MiniDriver";
    rig.service.fileSizeAnswer = wrapped ? 7 : 3;
    rig.stack.expect(wrapped ? "00 D6 0000 07 3005 0403 0A0B0C" : "00 D6 0000 03 0A0B0C", "9000");
    dm::OpaqueDataObject object(pathOf({kAppAid}, 0x3001), application, "data", false, true, true, true);
    object.setValue(bytes("0A0B0C"));
    EXPECT_EQ(rig.service.writeObject(&object, true), ServiceResult::Success) << application;
    expectScriptFollowed(rig.stack, application);
  }
}

// An application with one object at the same path in each list.
struct Populated {
  // Holds a reference to an application owned by the service, so it must be declared after the Rig
  // and not outlive it. Every object shares one path, so a deletion that looked at the path alone
  // would empty more than one list.
  explicit Populated(FilesService& service) : application(service.addApplication("app", kAppAid)) {
    addOpaque(application, path, false);
    for (int list = 0; list < 3; ++list) {
      auto certificate = std::make_unique<dm::X509CertificateObject>("cert");
      certificate->setPath(path);
      if (list == 0) application.addCertificate(std::move(certificate));
      else if (list == 1) application.addTrustedCertificate(std::move(certificate));
      else application.addOtherCertificate(std::move(certificate));
    }
    // Two keys per list at the same path, told apart by key type alone. The type is what
    // setKeyType stores, not the class, so an RsaPublicKeyObject can stand for the EC entry as
    // well.
    for (std::int32_t keyType : {dm::kKeyTypeRsa, dm::kKeyTypeEc}) {
      auto publicKey = std::make_unique<dm::RsaPublicKeyObject>("key");
      publicKey->setPath(path);
      publicKey->setKeyType(keyType);
      application.addPublicKey(std::move(publicKey));
      auto privateKey = std::make_unique<dm::PrivateKeyObject>("key");
      privateKey->setPath(path);
      privateKey->setKeyType(keyType);
      application.addPrivateKey(std::move(privateKey));
      auto secretKey = std::make_unique<dm::SecretKeyObject>("key");
      secretKey->setPath(path);
      secretKey->setKeyType(keyType);
      application.addSecretKey(std::move(secretKey));
    }
  }
  // Sizes of opaque data, certificates, trusted, other, public, private and secret keys.
  std::vector<std::size_t> sizes() {
    return {application.opaqueDataObjects().size(), application.certificates().size(),
            application.trustedCertificates().size(),  application.otherCertificates().size(),
            application.publicKeys().size(),            application.privateKeys().size(),
            application.secretKeys().size()};
  }
  const dm::ObjectPath path = pathOf({kAppAid}, 0x3001);
  dm::Application& application;
};

// The type number picks one list to clean: 0 opaque data, 1 and 2 both the certificates, 3
// trusted, 4 other. The other lists keep their entry at the same path. The file is deleted on the
// card first, then the state record is refreshed for the AID at the front of the path.
TEST(ServiceDeleteObject, FromTheListOfTheType) {
  struct Row {
    const char* name;
    std::int32_t type;
    std::vector<std::size_t> sizes;
  };
  const Row rows[] = {
      {"opaque data", 0, {0, 1, 1, 1, 2, 2, 2}},
      {"certificate", 1, {1, 0, 1, 1, 2, 2, 2}},
      {"certificate attributes: the certificates", 2, {1, 0, 1, 1, 2, 2, 2}},
      {"trusted certificate", 3, {1, 1, 0, 1, 2, 2, 2}},
      {"other certificate", 4, {1, 1, 1, 0, 2, 2, 2}},
  };
  for (const Row& row : rows) {
    Rig rig;
    Populated model(rig.service);
    rig.stack.expect("00 E4 00 00", "9000");
    EXPECT_EQ(rig.service.deleteObject(row.type, model.path), ServiceResult::Success) << row.name;
    EXPECT_EQ(model.sizes(), row.sizes) << row.name;
    EXPECT_EQ(rig.service.log,
              (std::vector<std::string>{"selectPath A000000308/3001", "refreshStateRecord A000000308"}))
        << row.name;
    expectScriptFollowed(rig.stack, row.name);
  }
}

TEST(ServiceDeleteObject, FailuresAndTypesOutsideTheRange) {
  const std::vector<std::size_t> untouched = {1, 1, 1, 1, 2, 2, 2};
  {
    Rig rig;
    Populated model(rig.service);
    rig.stack.expect("00 E4 00 00", "6982");
    EXPECT_EQ(rig.service.deleteObject(0, model.path), ServiceResult::AccessDenied);
    EXPECT_EQ(model.sizes(), untouched);
    EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectPath A000000308/3001"}) << "no refresh";
    expectScriptFollowed(rig.stack, "refused");
  }
  // Just outside the accepted range of 0 to 4. The key types 5 to 7 belong to deleteKeyObject and
  // are turned away here before a selection or a command.
  for (std::int32_t type : {-1, 5, 6, 7, 8}) {
    Rig rig;
    Populated model(rig.service);
    EXPECT_EQ(rig.service.deleteObject(type, model.path), ServiceResult::NotSupported) << type;
    EXPECT_EQ(model.sizes(), untouched) << type;
    EXPECT_TRUE(rig.service.log.empty()) << type;
  }
  Rig rig;  // no content: the file goes, the refresh still comes
  rig.stack.expect("00 E4 00 00", "9000");
  EXPECT_EQ(rig.service.deleteObject(1, pathOf({}, 0x3001)), ServiceResult::Success);
  // The path has no elements, so the refresh gets an empty AID and the log line ends in a space.
  EXPECT_EQ(rig.service.log, (std::vector<std::string>{"selectPath 3001", "refreshStateRecord "}));
  expectScriptFollowed(rig.stack, "no content");
}

// Types 5, 6 and 7 are public, private and secret keys, and an entry goes only if its key type
// matches as well. Deleting the private EC key takes that list from 2 to 1 and leaves the RSA key
// at the same path. If no entry matches, the call still succeeds and refreshes the record.
TEST(ServiceDeleteKeyObject, FromTheListOfTheTypeMatchingTheKeyType) {
  struct Row {
    const char* name;
    std::int32_t type;
    std::int32_t keyType;
    ServiceResult card;
    std::uint32_t expected;
    std::vector<std::size_t> sizes;
    bool refreshed;
  };
  const Row rows[] = {
      {"public RSA key", 5, dm::kKeyTypeRsa, ServiceResult::Success, 0, {1, 1, 1, 1, 1, 2, 2}, true},
      {"private EC key", 6, dm::kKeyTypeEc, ServiceResult::Success, 0, {1, 1, 1, 1, 2, 1, 2}, true},
      {"secret key", 7, dm::kKeyTypeRsa, ServiceResult::Success, 0, {1, 1, 1, 1, 2, 2, 1}, true},
      {"no key of that type in the model", 6, dm::kKeyTypeSecret, ServiceResult::Success, 0,
       {1, 1, 1, 1, 2, 2, 2}, true},
      {"card refuses: the model stays", 6, dm::kKeyTypeEc, ServiceResult::AccessDenied, 0xA0020009,
       {1, 1, 1, 1, 2, 2, 2}, false},
  };
  for (const Row& row : rows) {
    Rig rig;
    Populated model(rig.service);
    rig.service.deleteKeyAnswer = row.card;
    EXPECT_EQ(toCode(rig.service.deleteKeyObject(row.type, row.keyType, model.path)), row.expected) << row.name;
    EXPECT_EQ(model.sizes(), row.sizes) << row.name;
    std::vector<std::string> log = {
        scframework::core::formatString("deleteKeyFromCard %d %d A000000308/3001", row.type, row.keyType)};
    // The refresh is expected only after the card has deleted the key. After a refusal neither the
    // model nor the state record is touched.
    if (row.refreshed) log.push_back("refreshStateRecord A000000308");
    EXPECT_EQ(rig.service.log, log) << row.name;
  }
  // Types on either side of 5 to 7 are refused before the card is asked, so the log stays empty.
  for (std::int32_t type : {0, 4, 8}) {
    Rig rig;
    EXPECT_EQ(rig.service.deleteKeyObject(type, dm::kKeyTypeRsa, pathOf({kAppAid}, 0x3001)),
              ServiceResult::NotSupported)
        << type;
    EXPECT_TRUE(rig.service.log.empty()) << type;
  }
}

// The key reference is the low byte of the path id: 0x019A reaches the card as 9A. The containing
// directory is selected first, and isEc chooses between the EC point and the RSA modulus.
TEST(ServiceReadPublicKey, KeyReferenceFromThePathId) {
  struct Row {
    const char* name;
    bool isEc;
    CardResult card;
    std::uint32_t expected;
    const char* output;
    const char* call;
  };
  const Row rows[] = {
      {"EC point", true, CardResult::Success, 0, "04AABBCC", "ec point 9A"},
      {"RSA modulus", false, CardResult::Success, 0, "C0FFEE", "modulus 9A"},
      {"card fails: empty output", true, CardResult::NotFound, 0xA0020001, "", "ec point 9A"},
  };
  for (const Row& row : rows) {
    Rig rig(true);
    rig.capable->keyAnswer = row.card;
    // Filled beforehand. In the failing row CapableCard also writes bytes before reporting
    // NotFound, so an empty result means that the service cleared the buffer after the card call.
    Bytes output = {1};
    EXPECT_EQ(toCode(rig.service.readPublicKey(pathOf({kAppAid}, 0x019A), row.isEc, output)), row.expected)
        << row.name;
    EXPECT_EQ(hexOf(output), row.output) << row.name;
    EXPECT_EQ(rig.service.log, std::vector<std::string>{"selectPath dir A000000308/019A"}) << row.name;
    EXPECT_EQ(rig.capable->calls, std::vector<std::string>{row.call}) << row.name;
  }
  for (const bool isEc : {true, false}) {
    Rig rig;  // the generic card class offers no key reads
    Bytes output = {1};
    EXPECT_EQ(rig.service.readPublicKey(pathOf({kAppAid}, 0x019A), isEc, output), ServiceResult::NotImplemented);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(sentCount(rig.stack), 0u);
  }
  Rig refused(true);
  refused.service.selectPathAnswers = {ServiceResult::NotFound};
  Bytes output = {1};
  EXPECT_EQ(refused.service.readPublicKey(pathOf({kAppAid}, 0x019A), true, output), ServiceResult::NotFound);
  EXPECT_TRUE(output.empty());
  // If the directory cannot be selected, the card must not be asked for a key, as it could answer
  // for a different application.
  EXPECT_TRUE(refused.capable->calls.empty());

  Rig detached;
  detached.service.installCard(nullptr);
  // Calls the two readers directly, without a path or a selection, to show that each checks for a
  // missing card itself.
  EXPECT_EQ(detached.service.readEcPublicPoint(0x9A, output), ServiceResult::GeneralError);
  EXPECT_EQ(detached.service.readRsaModulus(0x9A, output), ServiceResult::GeneralError);
}

}  // namespace
