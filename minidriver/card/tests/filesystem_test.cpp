// The card's files in the context table, the certificate files of the containers, the virtual file
// system's file semantics and the initialisation of the minidriver files, on the in-process virtual
// card with a content built by the test and the recording cache.
#include <gtest/gtest.h>

#include "minidriver/card/tests/support/filecardfixture.h"
#include "minidriver/settings/globals.h"

namespace kelvane::minidriver::testing {
namespace {

// Two files per kind of model file: virtual ones, card ones that read, fail or are refused, the
// "mscp" directory and a directory below a directory.
std::unique_ptr<CardContent> loadingContent() {
  // The bytes in the model differ from those the fixture returns for card reads, so a listing
  // tells where a file's content came from: CardFile shows AAAA if taken from the model and C1C1
  // if read.
  auto content = std::make_unique<CardContent>("card");
  auto application = modelApplication("PIV", kFilePivAid);
  Directory& root = application->root();
  root.files["Readme"] = modelFile("Readme", 0, bytes("5230"), EveryoneReadAdminWriteAc);
  root.files["CardFile"] = modelFile("CardFile", 0x0101, bytes("AAAA"));
  root.files["BrokenRootFile"] = modelFile("BrokenRootFile", 0x0102, bytes("BBBB"));
  Directory mscp = modelDirectory("mscp", 0);
  mscp.files["cmapfile"] = modelFile("cmapfile", 0, bytes("4D31"));
  // The file has a card identifier although it lies in mscp, so a loader that did not exempt this
  // directory would try to read 0201.
  mscp.files["kxc00"] = modelFile("kxc00", 0x0201, bytes("4B30"));
  // The assignment copies the directory, which is why its files are added before it; a later
  // change to the local variable would not reach the model. The same holds for Inner and Data
  // below.
  root.dirs["mscp"] = mscp;
  Directory data = modelDirectory("Data", 0x4000, AdminCreateDeleteDirAc);
  data.files["ok"] = modelFile("ok", 0x4001, bytes("0001"), UserReadWriteAc);
  data.files["denied"] = modelFile("denied", 0x4002, bytes("0002"));
  data.files["missing"] = modelFile("missing", 0x4003, bytes("0003"));
  data.files["general"] = modelFile("general", 0x4004, bytes("0004"));
  data.files["other"] = modelFile("other", 0x4005, bytes("0005"));
  data.files["virtual"] = modelFile("virtual", 0, bytes("0006"));
  // A second directory level whose file must not show up in any listing, as the context table has
  // just one level.
  Directory inner = modelDirectory("Inner", 0x4100);
  inner.files["deep"] = modelFile("deep", 0, bytes("0007"));
  data.dirs["Inner"] = inner;
  root.dirs["Data"] = data;
  content->addApplication(std::move(application), false);
  return content;
}

// Read results are keyed by the hex path of application, directory and file identifiers, for
// example the AID followed by /4000/4001. The files of Data each get a different result, so one
// load shows how every outcome is handled.
class LoadFileSystemTest : public FileCardFixture {
 protected:
  void SetUp() override {
    FileCardFixture::SetUp();
    const std::string aid = hex(kFilePivAid);
    m_files.reads[aid + "/0101"] = {ServiceResult::Success, bytes("C1C1")};
    m_files.reads[aid + "/0102"] = {ServiceResult::GeneralError, {}};
    m_files.reads[aid + "/4000/4001"] = {ServiceResult::Success, bytes("D1D1")};
    m_files.reads[aid + "/4000/4002"] = {ServiceResult::AccessDenied, {}};
    m_files.reads[aid + "/4000/4003"] = {ServiceResult::NotFound, {}};
    m_files.reads[aid + "/4000/4004"] = {ServiceResult::GeneralError, {}};
    m_files.reads[aid + "/4000/4005"] = {ServiceResult::WrongPin, {}};
  }
};

// Names are lowered and cut to eight characters, so BrokenRootFile becomes "brokenro". In a
// directory, a refused read lists an empty file, a missing or general failure falls back to the
// model's bytes when virtual files are on, and WrongPin leaves the file out. A root file with a
// general failure is listed empty instead.
TEST_F(LoadFileSystemTest, MirrorsOneDirectoryLevelWithLowerCaseNames) {
  const struct {
    const char* name;
    DWORD enableVirtualFileSystem;
    std::vector<std::string> listing;
  } rows[] = {
      {"virtual files on",
       1,
       {"/brokenro ac=1 ", "/cardfile ac=1 C1C1", "/readme ac=3 5230", "data/ ac=2", "data/denied ac=1 ",
        "data/general ac=1 0004", "data/missing ac=1 0003", "data/ok ac=5 D1D1", "data/virtual ac=1 0006",
        "mscp/ ac=1", "mscp/cmapfile ac=1 4D31", "mscp/kxc00 ac=1 4B30"}},
      {"virtual files off: card reads only, and the container map of mscp",
       0,
       {"/brokenro ac=1 ", "/cardfile ac=1 C1C1", "/readme ac=3 ", "data/ ac=2", "data/denied ac=1 ",
        "data/ok ac=5 D1D1", "mscp/ ac=1", "mscp/cmapfile ac=1 4D31"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings({{u"DisableSM", 1}, {u"EnableVirtualFileSystem", row.enableVirtualFileSystem}});
    m_files.content = loadingContent;
    FileCard& card = build();
    // A new context for each row, since the files listed by the previous row would otherwise still
    // be in the table.
    PCARD_DATA cardData = newCardData();
    // Drops whatever building the card has logged, so that the loop below judges the calls of
    // loadFileSystem alone.
    m_files.calls.clear();
    EXPECT_EQ(card.loadFileSystem(cardData), 0u);
    EXPECT_EQ(listing(cardData), row.listing);
    for (const std::string& call : m_files.calls)
      EXPECT_EQ(call.find("/0201"), std::string::npos) << "mscp is never read from the card: " << call;
  }
}

// With the capital name, MSCP is handled as an ordinary card directory: its cmapfile shows CAFE
// from the card and not the model's 4D31. CMAPFILE2 would become the same eight-character name,
// and the listing shows that it neither replaces the first file nor adds an entry.
TEST_F(LoadFileSystemTest, SpecialNamesOnlyAsWrittenInTheModel) {
  m_files.content = onePivApplication([](Application& application) {
    Directory upper = modelDirectory("MSCP", 0x5000);
    upper.files["cmapfile"] = modelFile("cmapfile", 0x5001, bytes("4D31"));
    upper.files["CMAPFILE2"] = modelFile("CMAPFILE2", 0x5002, bytes("4D32"));
    application.root().dirs["MSCP"] = upper;
  });
  m_files.reads[hex(kFilePivAid) + "/5000/5001"] = {ServiceResult::Success, bytes("CAFE")};
  useSettings({{u"DisableSM", 1}, {u"EnableVirtualFileSystem", 0}});
  FileCard& card = build();
  EXPECT_EQ(card.loadFileSystem(m_cardData), 0u);
  EXPECT_EQ(listing(m_cardData), (std::vector<std::string>{"mscp/ ac=1", "mscp/cmapfile ac=1 CAFE"}));
}

// Both applications bring a root file of the same name. The first is loaded completely, the second
// ends the load with ERROR_FILE_EXISTS, and what was already entered stays in the table, so a
// failed load is not rolled back.
TEST_F(LoadFileSystemTest, ARepeatedRootFileStopsTheLoading) {
  m_files.content = [] {
    auto content = std::make_unique<CardContent>("card");
    for (const char* name : {"first", "second"}) {
      auto application = modelApplication(name, kFilePivAid);
      application->root().files["shared"] = modelFile("shared", 0, bytes("01"));
      application->root().dirs["later"] = modelDirectory("later", 0);
      content->addApplication(std::move(application), false);
    }
    return content;
  };
  FileCard& card = build();
  EXPECT_EQ(card.loadFileSystem(m_cardData), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(listing(m_cardData), (std::vector<std::string>{"/shared ac=1 01", "later/ ac=1"}));
}

// The fixture sets no content here. A card without a model is no error for loading or for the
// certificate files; both succeed and leave the table empty.
TEST_F(LoadFileSystemTest, NoContentAddsNothing) {
  FileCard& card = build();
  EXPECT_EQ(card.loadFileSystem(m_cardData), 0u);
  EXPECT_EQ(card.createKeyFiles(m_cardData), 0u);
  EXPECT_TRUE(listing(m_cardData).empty());
}

// Signature and ECDSA specs give the prefix ksc, exchange and ECDHE specs kxc. The index follows
// as two lower-case hex digits, so 31 becomes 1f and 10 becomes 0a.
TEST(ContainerCertificateFileName, ByKeySpecAndIndex) {
  EXPECT_EQ(containerCertificateFileName(AT_SIGNATURE, 31), "ksc1f");
  EXPECT_EQ(containerCertificateFileName(AT_KEYEXCHANGE, 0), "kxc00");
  EXPECT_EQ(containerCertificateFileName(AT_KEYEXCHANGE, 10), "kxc0a");
  EXPECT_EQ(containerCertificateFileName(AT_ECDSA_P521, 2), "ksc02");
  EXPECT_EQ(containerCertificateFileName(AT_ECDHE_P256, 3), "kxc03");
}

// Containers 0 (9A exchange), 10 (9D exchange), 31 (9C signature) and 2 (9E ECDSA); certificates of
// them, one fetched from the card, and certificates of no container.
class CreateKeyFilesTest : public FileCardFixture {
 protected:
  // Covers certificates with a container, with and without a value, and certificates with no
  // container. Two pairs share their first eight letters once lowered: "retired " for 82 and 83,
  // "x.509 ce" for 84 and 85, which makes the names collide after the cut.
  void SetUp() override {
    FileCardFixture::SetUp();
    m_files.content = onePivApplication([](Application& application) {
      application.addCertificate(modelCertificate({0x9A}, "X.509 Certificate for PIV Authentication", bytes("A1")));
      application.addCertificate(modelCertificate({0x9D}, "X.509 Certificate for Key Management", bytes("D1")));
      application.addCertificate(modelCertificate({0x9C}, "X.509 Certificate for Digital Signature", bytes("C1")));
      // An empty value stands for a certificate that has to be fetched by its key identifier
      // before its file can have content.
      application.addCertificate(modelCertificate({0x9E}, "X.509 Certificate for Card Authentication", {}));
      application.addCertificate(modelCertificate({0x82}, "Retired Key 1", {}));
      application.addCertificate(modelCertificate({0x83}, "Retired Key 2", bytes("83")));
      application.addCertificate(modelCertificate({0x84}, "X.509 Certificate for Attestation Key", bytes("84")));
      application.addCertificate(modelCertificate({0x85}, "X.509 Certificate for Attestation Two", bytes("85")));
    });
    const struct {
      BYTE index;
      DWORD keySpec;
      BYTE keyId;
    } containers[] = {{0, AT_KEYEXCHANGE, 0x9A}, {10, AT_KEYEXCHANGE, 0x9D}, {31, AT_SIGNATURE, 0x9C},
                      {2, AT_ECDSA_P256, 0x9E}};
    // Certificate and container are matched through the key identifier, while the file name takes
    // index and key spec from the container.
    for (const auto& c : containers) {
      const BYTE keyId[] = {c.keyId};
      ASSERT_EQ(createContainer(m_cardData, c.index, c.keySpec, 2048, 1, "c", keyId, {}), 0u);
    }
  }
};

// Certificates without a container are skipped by the base class, and the one without a value is
// listed as an empty file. The order follows the certificates in the model, not the container
// indexes: ksc1f comes before ksc02.
TEST_F(CreateKeyFilesTest, BaseListsCertificatesOfContainers) {
  FileCard& card = build();
  ASSERT_EQ(addContextDirectory(m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
  // The qualified call runs the base version, although the card overrides the method.
  EXPECT_EQ(card.Smartcard::createKeyFiles(m_cardData), 0u);
  EXPECT_EQ(listing(m_cardData), (std::vector<std::string>{"mscp/ ac=1", "mscp/kxc00 ac=1 A1", "mscp/kxc0a ac=1 D1",
                                                           "mscp/ksc1f ac=1 C1", "mscp/ksc02 ac=1 "}));
}

// After the container certificates, those without container are listed under their lowered, cut
// label. Because 82 has no value and cannot be fetched it is left out, so the name "retired " goes
// to 83 without a collision.
TEST_F(CreateKeyFilesTest, PivCardFetchesValuesAndListsCertificatesWithoutContainerByLabel) {
  FileCard& card = build();
  // Answers the fetch for 9E, which is why ksc02 now has E1E1 where the base class listed an empty
  // file.
  card.containerCertificates[{0x9E}] = bytes("E1E1");  // 82 cannot be fetched
  ASSERT_EQ(addContextDirectory(m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
  EXPECT_EQ(card.createKeyFiles(m_cardData), 0u)
      << "the second attestation certificate repeats \"x.509 ce\" and is left out";
  EXPECT_EQ(listing(m_cardData), (std::vector<std::string>{"mscp/ ac=1", "mscp/kxc00 ac=1 A1", "mscp/kxc0a ac=1 D1",
                                                           "mscp/ksc1f ac=1 C1", "mscp/ksc02 ac=1 E1E1",
                                                           "mscp/retired  ac=1 83", "mscp/x.509 ce ac=1 84"}));
}

// A label that yields no file name makes the whole call fail, in contrast to a repeated name,
// which is passed over with success.
TEST_F(CreateKeyFilesTest, AnEmptyLabelStillFails) {
  m_files.content = onePivApplication([](Application& application) {
    application.addCertificate(modelCertificate({0x85}, "", bytes("85")));
  });
  FileCard& card = build();
  ASSERT_EQ(addContextDirectory(m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
  EXPECT_EQ(card.createKeyFiles(m_cardData), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

// The file semantics on a file set with a root file, a directory and certificate objects.
class FileSemanticsTest : public FileCardFixture {
 protected:
  // Prepares one certificate that belongs to a container and one that can be reached by its label
  // alone. The three containers give the cases of a key identifier, an empty one and an index
  // beyond the table.
  void SetUp() override {
    FileCardFixture::SetUp();
    m_files.content = onePivApplication([](Application& application) {
      application.root().files["notes"] = modelFile("notes", 0, bytes("4E"));
      application.root().dirs["data"] = modelDirectory("data", 0);
      application.root().dirs["data"].files["item"] = modelFile("item", 0, bytes("49"));
      application.addCertificate(modelCertificate({0x9A}, "X.509 Certificate for PIV Authentication", bytes("A1"), 0x0101));
      // The label contains "kxc01" but does not begin with it, so a name parser that searched for
      // the pattern instead of anchoring it would take this for container 1.
      application.addCertificate(modelCertificate({0x82}, "xkxc01", {}, 0x0182));
    });
    m_files.reads[hex(kFilePivAid) + "/0182"] = {ServiceResult::Success, bytes("8282")};
    m_files.serialNumber = bytes("0102");
    const BYTE key9A[] = {0x9A};
    ASSERT_EQ(createContainer(m_cardData, 0, AT_KEYEXCHANGE, 2048, 1, "c0", key9A, {}), 0u);
    ASSERT_EQ(createContainer(m_cardData, 5, AT_KEYEXCHANGE, 2048, 1, "c5", {}, {}), 0u);
    // Index 0x20 is 32, one past the last of the indexes 0 to 31. It has key 9A, yet reading kxc20
    // must return no bytes, so this key must not be used.
    ASSERT_EQ(createContainer(m_cardData, 0x20, AT_KEYEXCHANGE, 2048, 1, "c32", key9A, {}), 0u);
  }
};

TEST_F(FileSemanticsTest, CertificateFiles) {
  const std::string aid = hex(kFilePivAid);
  // Each row names one operation with its result code, the bytes it delivers as hex and the exact
  // calls to the card. An empty call list therefore asserts that the card was not contacted.
  struct Row {
    const char* name;
    std::function<DWORD(FileCard&, Bytes&)> operation;
    DWORD result;
    std::string content;
    std::vector<std::string> calls;
  };
  // The rows run in this order on one card object: kxc00 is read, rewritten and then deleted
  // before ksc00 is created for the same key. Keep that order when adding rows, since they share
  // the model.
  const Row rows[] = {
      {"kxc00 reads the container's certificate",
       [&](FileCard& c, Bytes& out) { return c.readFile(m_cardData, "mscp", "kxc00", out); }, 0, "A1B2",
       {"getContainerCertificate 9A"}},
      {"xkxc01 has no index and is found by its label",
       [&](FileCard& c, Bytes& out) { return c.readFile(m_cardData, "mscp", "xkxc01", out); }, 0, "8282",
       {"readFile " + aid + "/0182"}},
      {"kxc05 without key identifier: empty", [&](FileCard& c, Bytes& out) { return c.readFile(m_cardData, "mscp", "kxc05", out); },
       0, "", {}},
      {"kxc06 without container", [&](FileCard& c, Bytes& out) { return c.readFile(m_cardData, "mscp", "kxc06", out); },
       static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER), "", {}},
      {"kxc20 is past the containers: no key identifier",
       [&](FileCard& c, Bytes& out) { return c.readFile(m_cardData, "mscp", "kxc20", out); }, 0, "", {}},
      {"writing kxc00 rewrites the certificate object",
       [&](FileCard& c, Bytes&) { return c.writeFile(m_cardData, "mscp", "kxc00", bytes("C0DE")); }, 0, "",
       {"selectPath " + aid + "/0000", "writeObject X.509 Certificate for PIV Authentication id=9A value=C0DE"}},
      {"writing xkxc01 by label gives it no identifier",
       [&](FileCard& c, Bytes&) { return c.writeFile(m_cardData, "mscp", "xkxc01", bytes("01")); }, 0, "",
       {"selectPath " + aid + "/0000", "writeObject xkxc01 id= value=01"}},
      {"writing kxc06 without a certificate object",
       [&](FileCard& c, Bytes&) { return c.writeFile(m_cardData, "mscp", "kxc06", bytes("01")); },
       static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), "", {}},
      {"deleting kxc00 deletes the certificate object",
       [&](FileCard& c, Bytes&) { return c.deleteFile(m_cardData, "mscp", "kxc00"); }, 0, "",
       {"selectPath " + aid + "/0000", "deleteObject 1 " + aid + "/0101"}},
      {"deleting kxc06 without a certificate object",
       [&](FileCard& c, Bytes&) { return c.deleteFile(m_cardData, "mscp", "kxc06"); },
       static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), "", {}},
      {"creating ksc00 adds a certificate object for the container's key",
       [&](FileCard& c, Bytes&) { return c.createFile(m_cardData, "mscp", "ksc00", 100, EveryoneReadUserWriteAc); }, 0,
       "", {"selectPath " + aid + "/0000", "importKey ksc00 id=9A"}},
      {"a certificate name outside mscp is an ordinary file",
       [&](FileCard& c, Bytes& out) { return c.readFile(m_cardData, "data", "kxc00", out); },
       static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), "", {}},
  };
  FileCard& card = build();
  card.containerCertificates[{0x9A}] = bytes("A1B2");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row, because the whole log is compared and earlier entries would make it differ.
    m_files.calls.clear();
    Bytes out;
    EXPECT_EQ(row.operation(card, out), row.result);
    EXPECT_EQ(hex(out), row.content);
    EXPECT_EQ(m_files.calls, row.calls);
  }
}

// The store on the card is 3000 here. A write first fetches it and passes old and new store on,
// giving "updateMsRoots 3000 3101"; a delete fetches it too, to know what to remove. With
// management disabled both report success without a card call.
TEST_F(FileSemanticsTest, RootStore) {
  const struct {
    const char* name;
    DWORD disableMsRootManagement;
    std::vector<std::string> writeCalls;
    std::vector<std::string> deleteCalls;
  } rows[] = {
      {"managed", 0, {"getMsRoots", "updateMsRoots 3000 3101"}, {"getMsRoots", "deleteMsRoots 3000"}},
      {"DisableMSRootManagement: writes and deletes change nothing", 1, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings({{u"DisableSM", 1}, {u"DisableMSRootManagement", row.disableMsRootManagement}});
    FileCard& card = build();
    m_files.calls.clear();
    EXPECT_EQ(card.writeFile(m_cardData, "mscp", "msroots", bytes("3101")), 0u);
    EXPECT_EQ(m_files.calls, row.writeCalls);
    m_files.calls.clear();
    EXPECT_EQ(card.deleteFile(m_cardData, "mscp", "msroots"), 0u);
    EXPECT_EQ(m_files.calls, row.deleteCalls);
    m_files.calls.clear();
    Bytes store;
    // Reading works in both rows: the setting blocks changes to the store but not its delivery.
    // The result is still 3000, not the 3101 just written, because this comes from the card and
    // not from a stored file.
    EXPECT_EQ(card.readFile(m_cardData, "mscp", "msroots", store), 0u);
    EXPECT_EQ(hex(store), "3000") << "reading builds the store from the card";
  }
  useSettings({{u"DisableSM", 1}, {u"DisableMSRootManagement", 0}});
  FileCard& card = build();
  // With no store to compare against, the write stops after the fetch. The error is turned into
  // success, so the caller does not see it.
  card.msRootsResult = SCARD_E_FILE_NOT_FOUND;
  m_files.calls.clear();
  EXPECT_EQ(card.writeFile(m_cardData, "mscp", "msroots", bytes("3101")), 0u) << "no current store: nothing to update";
  EXPECT_EQ(m_files.calls, std::vector<std::string>{"getMsRoots"});
}

// Follows a file and a directory through their whole life and checks two places: the card's file
// set in memory and the copy in the cache. Changes must reach the cached copy, since the next
// operation starts from there.
TEST_F(FileSemanticsTest, OrdinaryFilesLiveInTheCachedFileSet) {
  FileCard& card = build();
  // Lists the cached files of one directory as "name=hex", with an empty name standing for the
  // root. No saved set, an unknown directory and a directory without files all give an empty list.
  const auto savedNames = [this](const std::string& directory) {
    std::vector<std::string> names;
    const std::optional<Directory> saved = cachedFileSet();
    if (!saved) return names;
    const Directory* holder = directory.empty() ? &*saved : nullptr;
    if (!holder) {
      const auto it = saved->dirs.find(directory);
      if (it == saved->dirs.end()) return names;
      holder = &it->second;
    }
    for (const auto& [name, file] : holder->files) names.push_back(name + "=" + hex(file.fileData));
    return names;
  };
  Bytes out;
  EXPECT_EQ(card.createFile(m_cardData, "", "big", 0x12345, UserReadWriteAc), 0u);
  ASSERT_NE(fileSet().findFile("big"), nullptr);
  // The size field keeps the low 16 bits: 0x12345 is stored as 0x2345, and the creation still
  // succeeds.
  EXPECT_EQ(fileSet().findFile("big")->fileMaxSize, 0x2345u);
  // The access condition is kept in the model's form, so the test converts it back to the
  // minidriver's value before comparing.
  EXPECT_EQ(toFileAccessCondition(fileSet().findFile("big")->contactAccessCondition), UserReadWriteAc);
  EXPECT_EQ(fileSet().findFile("big")->contactAccessCondition.read, (scframework::datamodel::AccessCondition{2, 0x80, 0}))
      << "conditions name the user PIN's credential";
  EXPECT_EQ(savedNames(""), (std::vector<std::string>{"big=", "notes=4E"}));

  EXPECT_EQ(card.writeFile(m_cardData, "", "big", bytes("B16B16")), 0u);
  EXPECT_EQ(card.readFile(m_cardData, "", "big", out), 0u);
  EXPECT_EQ(hex(out), "B16B16");
  // Creating an existing file returns success and keeps its bytes, so repeated creation does not
  // lose data.
  EXPECT_EQ(card.createFile(m_cardData, "", "big", 4, EveryoneReadUserWriteAc), 0u) << "an existing file is kept";
  EXPECT_EQ(hex(fileSet().findFile("big")->fileData), "B16B16");
  // Reads fall back to the root when the directory is unknown. Creating and deleting are stricter
  // and return SCARD_E_DIR_NOT_FOUND for the same name, as checked below.
  EXPECT_EQ(card.readFile(m_cardData, "nosuchdir", "notes", out), 0u) << "an unknown directory looks in the root";
  EXPECT_EQ(hex(out), "4E");
  EXPECT_EQ(card.readFile(m_cardData, "", "absent", out), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  // Writing does not create a file; in a known directory an absent name is an error.
  EXPECT_EQ(card.writeFile(m_cardData, "data", "absent", bytes("01")), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(card.createFile(m_cardData, "nosuchdir", "new", 1, EveryoneReadUserWriteAc),
            static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
  EXPECT_EQ(card.deleteFile(m_cardData, "nosuchdir", "notes"), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));

  EXPECT_EQ(card.createDirectory(m_cardData, "new", AdminCreateDeleteDirAc), 0u);
  // The second creation asks for other rights and reports success, but the rights of the first one
  // must remain.
  EXPECT_EQ(card.createDirectory(m_cardData, "new", UserCreateDeleteDirAc), 0u);
  ASSERT_NE(fileSet().findDirectory("new"), nullptr);
  EXPECT_EQ(toDirectoryAccessCondition(fileSet().findDirectory("new")->contactAccessCondition), AdminCreateDeleteDirAc)
      << "an existing directory is not changed";
  EXPECT_EQ(card.createFile(m_cardData, "new", "inside", 8, EveryoneReadUserWriteAc), 0u);
  EXPECT_EQ(savedNames("new"), std::vector<std::string>{"inside="});
  EXPECT_EQ(card.deleteFile(m_cardData, "new", "inside"), 0u);
  EXPECT_TRUE(savedNames("new").empty());
  EXPECT_EQ(card.deleteDirectory(m_cardData, "new"), 0u);
  // Repeating the deletion fails, unlike repeating the creation. The deletion of a file below
  // behaves in the same way.
  EXPECT_EQ(card.deleteDirectory(m_cardData, "new"), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
  EXPECT_EQ(card.deleteFile(m_cardData, "data", "item"), 0u);
  EXPECT_EQ(card.deleteFile(m_cardData, "data", "item"), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));

  // Clears the cache log so that the following checks see a single read: one fetch of the file set
  // and no save.
  m_cache.calls.clear();
  EXPECT_EQ(card.readFile(m_cardData, "", "notes", out), 0u);
  EXPECT_TRUE(m_cache.callsOf("addData VIRTUAL_FILE_SYSTEM").empty()) << "reading never saves";
  EXPECT_EQ(m_cache.callsOf("getData"), std::vector<std::string>{"getData VIRTUAL_FILE_SYSTEM"})
      << "every operation starts from the cached file set";
}

TEST_F(FileSemanticsTest, RootWritesOfTheCardFilesGoToTheCard) {
  FileCard& card = build();
  m_files.calls.clear();
  // Initialisation puts cardid and cardcf into the file set. Without it the writes below would
  // find no file, as writing does not create one.
  ASSERT_EQ(card.initializeFileSystem(m_cardData), 0u);
  m_files.calls.clear();
  // The root files cardid and cardcf go to two places, the card itself and the file set. The name
  // alone is not enough for this: the directory has to be the root, which the second half checks
  // with a file of the same name in "other".
  EXPECT_EQ(card.writeFile(m_cardData, "", "cardid", bytes("11")), 0u);
  EXPECT_EQ(card.writeFile(m_cardData, "", "cardcf", bytes("22")), 0u);
  EXPECT_EQ(m_files.calls, (std::vector<std::string>{"writeCardId 11", "writeCardCf 22"}));
  EXPECT_EQ(hex(fileSet().findFile("cardid")->fileData), "11") << "the file set keeps the bytes as well";
  EXPECT_EQ(card.createDirectory(m_cardData, "other", UserCreateDeleteDirAc), 0u);
  EXPECT_EQ(card.createFile(m_cardData, "other", "cardid", 1, EveryoneReadUserWriteAc), 0u);
  m_files.calls.clear();
  EXPECT_EQ(card.writeFile(m_cardData, "other", "cardid", bytes("33")), 0u);
  EXPECT_TRUE(m_files.calls.empty()) << "cardid in another directory is an ordinary file";
}

// Ordinary files need the model's application to live in, so without content each operation on
// them ends in SCARD_F_UNKNOWN_ERROR. Certificate names are resolved earlier through the
// containers, which is why kxc06 reports the absent container instead.
TEST_F(FileSemanticsTest, WithoutDefaultApplication) {
  m_files.content = nullptr;
  FileCard& card = build();
  Bytes out;
  EXPECT_EQ(card.createDirectory(m_cardData, "d", UserCreateDeleteDirAc), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card.deleteDirectory(m_cardData, "d"), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card.createFile(m_cardData, "", "f", 1, EveryoneReadUserWriteAc), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card.deleteFile(m_cardData, "", "f"), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card.readFile(m_cardData, "", "f", out), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card.writeFile(m_cardData, "", "f", out), static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR));
  EXPECT_EQ(card.readFile(m_cardData, "mscp", "kxc06", out), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER))
      << "certificate files answer from the context";
}

// The minidriver files built at initialisation, and kept in the reader's data cache.
class InitializeTest : public FileCardFixture {
 protected:
  // Three certificates but a container for 9A alone: the other two are listed by label, and both
  // labels are cut to "x.509 ce", so just the first of them, C1, can appear.
  void SetUp() override {
    FileCardFixture::SetUp();
    m_files.serialNumber = bytes("0102030405060708");
    m_files.content = onePivApplication([](Application& application) {
      application.addCertificate(modelCertificate({0x9A}, "X.509 Certificate for PIV Authentication", bytes("A1")));
      application.addCertificate(modelCertificate({0x9C}, "X.509 Certificate for Digital Signature", bytes("C1")));
      application.addCertificate(modelCertificate({0x9D}, "X.509 Certificate for Key Management", bytes("D1")));
    });
    addContainers(m_cardData);
  }
  // Takes the context as a parameter because a test with a second context needs the same container
  // in it. A failed ASSERT leaves this helper but not the test that called it.
  static void addContainers(PCARD_DATA cardData) {
    const BYTE key9A[] = {0x9A};
    ASSERT_EQ(createContainer(cardData, 0, AT_KEYEXCHANGE, 2048, 1, "c0", key9A, {}), 0u);
  }
  // An empty container map: 32 records of 86 zero bytes, two hex digits per byte. Initialisation
  // is expected to produce this even though container 0 exists in the context.
  const std::string cmapFile = std::string(32 * 86 * 2, '0');
};

// Checks the three results of an initialisation: the files in the context, the sync flag and the
// file set saved in the cache. The cardid is 16 bytes long, so the 8-byte serial number is
// preceded by eight zero bytes.
TEST_F(InitializeTest, BuildsTheMinidriverFilesAndSavesTheFileSet) {
  FileCard& card = build();
  ASSERT_EQ(card.initializeFileSystem(m_cardData), 0u);
  EXPECT_EQ(listing(m_cardData),
            (std::vector<std::string>{"/cardapps ac=3 6D73637000000000", "/cardcf ac=1 010000000000",
                                      "/cardid ac=3 00000000000000000102030405060708", "mscp/ ac=1",
                                      "mscp/cmapfile ac=1 " + cmapFile, "mscp/kxc00 ac=1 A1",
                                      "mscp/x.509 ce ac=1 C1"}))
      << "cardcf is PIV record 2 of the card; both container-less certificates are \"x.509 ce\"";
  EXPECT_EQ(card.virtualFileSystem()->m_bSyncFileSet, 1);

  const std::optional<Directory> saved = cachedFileSet();
  ASSERT_TRUE(saved.has_value());
  std::vector<std::string> rootFiles;
  for (const auto& [name, file] : saved->files)
    rootFiles.push_back(name + "=" + hex(file.fileData) + " ac=" + std::to_string(toFileAccessCondition(file.contactAccessCondition)));
  EXPECT_EQ(rootFiles, (std::vector<std::string>{"cardapps=6D73637000000000 ac=3", "cardcf=010000000000 ac=1",
                                                 "cardid=00000000000000000102030405060708 ac=3"}));
  ASSERT_EQ(saved->dirs.count("mscp"), 1u);
  EXPECT_EQ(hex(saved->dirs.at("mscp").files.at("cmapfile").fileData), cmapFile);
  EXPECT_EQ(saved->dirs.at("mscp").files.size(), 1u) << "certificate files live in the context only";
}

// Edits the cached set between two initialisations to see which files are trusted from the cache.
// The changed cardapps and the added file are taken over, while cardid and cardcf are made again
// from the card, so their altered bytes FF and EE must not appear.
TEST_F(InitializeTest, ASecondCardObjectStartsFromTheCachedFileSet) {
  ASSERT_EQ(build().initializeFileSystem(m_cardData), 0u);
  Directory changed = *cachedFileSet();
  changed.files["cardapps"].fileData = bytes("0A0B");
  changed.files["cardid"].fileData = bytes("FF");
  changed.files["cardcf"].fileData = bytes("EE");
  changed.files["extra"] = modelFile("extra", 0, bytes("E1"));
  // Written back in the format in which the card saves its file set, so the second card object
  // reads it like a set of its own.
  m_cache.reader(kFileReaderName).data["VIRTUAL_FILE_SYSTEM"] = scframework::datamodel::saveDirectoryToBytes(changed);

  // A new context without any files is needed here, since the first one already holds the files of
  // the first initialisation.
  PCARD_DATA second = newCardData();
  addContainers(second);
  FileCard& card = build();
  ASSERT_EQ(card.initializeFileSystem(second), 0u);
  EXPECT_EQ(contextFile(second, "", "cardapps"), bytes("0A0B")) << "a cached cardapps is kept";
  EXPECT_EQ(contextFile(second, "", "cardid"), bytes("00000000000000000102030405060708"));
  EXPECT_EQ(contextFile(second, "", "cardcf"), bytes("010000000000"));
  EXPECT_EQ(contextFile(second, "", "extra"), bytes("E1")) << "the cached files are listed";
}

// Bytes that do not parse as a directory must not make initialisation fail. The reader's cached
// data is removed once, and the set is then built from the card and saved again.
TEST_F(InitializeTest, ADamagedCachedFileSetIsDroppedAndBuiltAgain) {
  m_cache.reader(kFileReaderName).data["VIRTUAL_FILE_SYSTEM"] = bytes("FFFFFFFF");
  FileCard& card = build();
  // Building the card may use the cache as well; from here on the log shows what initialisation
  // does.
  m_cache.calls.clear();
  ASSERT_EQ(card.initializeFileSystem(m_cardData), 0u);
  EXPECT_EQ(m_cache.callsOf("removeReader"), std::vector<std::string>{"removeReader"});
  EXPECT_EQ(contextFile(m_cardData, "", "cardid"), bytes("00000000000000000102030405060708"));
  EXPECT_TRUE(cachedFileSet().has_value());
}

// When the container map cannot be made, the error code is handed on, the sync flag stays 0 and
// nothing is saved. A partly built set therefore does not reach the cache, where a later card
// object would start from it.
TEST_F(InitializeTest, AFailedStepLeavesTheFileSetUnsynchronised) {
  FileCard& card = build();
  card.cmapFileResult = SCARD_E_NO_MEMORY;
  m_cache.calls.clear();
  EXPECT_EQ(card.initializeFileSystem(m_cardData), static_cast<DWORD>(SCARD_E_NO_MEMORY));
  EXPECT_EQ(card.virtualFileSystem()->m_bSyncFileSet, 0);
  // These are cardapps, cardcf and cardid; mscp is not listed, so the context has no directory at
  // this point.
  EXPECT_EQ(listing(m_cardData).size(), 3u) << "the root files made before the failure stay";
  EXPECT_TRUE(m_cache.callsOf("addData VIRTUAL_FILE_SYSTEM").empty());
}

// The file msroots is listed when the card has root certificates and propagation is not turned
// off; the setting wins over the certificates.
TEST_F(InitializeTest, RootStoreFileWhenTheCardHasRootCertificates) {
  const struct {
    const char* name;
    bool rootCertificates;
    DWORD turnOff;
    bool listed;
  } rows[] = {
      {"root certificates", true, 0, true},
      {"TurnOffRootCertificatePropagation", true, 1, false},
      {"no root certificates", false, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings({{u"DisableSM", 1}, {u"TurnOffRootCertificatePropagation", row.turnOff}});
    // Without this, the file set saved by the first row, which contains msroots, would be the
    // starting point of the next ones.
    m_cache.readers.clear();
    PCARD_DATA cardData = newCardData();
    FileCard& card = build();
    card.rootCertificates = row.rootCertificates;
    ASSERT_EQ(card.initializeFileSystem(cardData), 0u);
    EXPECT_EQ(contextFile(cardData, "mscp", "msroots").has_value(), row.listed);
    // The file is listed without content, because its bytes are put together from the card
    // whenever it is read.
    if (row.listed) EXPECT_EQ(contextFile(cardData, "mscp", "msroots"), Bytes{}) << "built at each read";
    // The cached set has to agree with the context, so that a card object starting from the cache
    // neither gains nor loses the file.
    EXPECT_EQ(cachedFileSet()->dirs.at("mscp").files.count("msroots"), row.listed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kelvane::minidriver::testing
