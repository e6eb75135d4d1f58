/*
 * Exercises the containers for a card's data: the card with its applications and global
 * credentials, an application with its keys, certificates and data objects, and the file tree. The
 * cases fix who owns an object, in what order entries are kept, and which one wins when several
 * match. Objects are handed over as unique_ptr, so after an add the tests reach them only through
 * the accessors. The small helpers reduce lists to names or labels, so that one comparison checks
 * content and order together.
 */
#include "scframework/datamodel/cardcontent.h"

#include <gtest/gtest.h>

namespace scframework::datamodel {
namespace {

std::vector<std::string> applicationNames(CardContent& content) {
  std::vector<std::string> names;
  for (const auto& application : content.applications()) names.push_back(application->getName());
  return names;
}

// The second argument is true to insert at the front. C is added last but comes first, while A and
// B keep the order in which they were added.
TEST(CardContentTest, AddApplicationAtFrontOrBack) {
  CardContent front("card");
  front.addApplication(std::make_unique<Application>("A"), false);
  front.addApplication(std::make_unique<Application>("B"), false);
  front.addApplication(std::make_unique<Application>("C"), true);
  EXPECT_EQ(applicationNames(front), (std::vector<std::string>{"C", "A", "B"}));

  CardContent back("card");
  for (const char* name : {"A", "B", "C"}) back.addApplication(std::make_unique<Application>(name), false);
  EXPECT_EQ(applicationNames(back), (std::vector<std::string>{"A", "B", "C"}));
}

// Counts live instances, so a test sees which credentials were destroyed.
class CountedCredential : public Credential {
 public:
  explicit CountedCredential(uint8_t id) : Credential(0, 0, id) { ++s_live; }
  // Runs when the object is deleted through a Credential pointer, as the base destructor is
  // virtual. Without that the count would not go down.
  ~CountedCredential() override { --s_live; }
  static int s_live;
};
int CountedCredential::s_live = 0;

// The credential id decides: the second one with id 3 is refused and destroyed at once, since
// ownership has already passed to the card, which leaves one live object. A null pointer is
// refused as well.
TEST(CardContentTest, DuplicateGlobalCredentialIsRefusedAndDestroyed) {
  {
    // The inner scope ends before the last check, which can then see that the card destroys the
    // credentials it owns.
    CardContent content("card");
    EXPECT_TRUE(content.addGlobalCredential(std::make_unique<CountedCredential>(3)));
    EXPECT_FALSE(content.addGlobalCredential(std::make_unique<CountedCredential>(3)));
    EXPECT_EQ(CountedCredential::s_live, 1);
    ASSERT_EQ(content.globalCredentials().size(), 1u);
    EXPECT_TRUE(content.addGlobalCredential(std::make_unique<CountedCredential>(4)));
    ASSERT_EQ(content.globalCredentials().size(), 2u);
    EXPECT_EQ(content.globalCredentials()[1]->getCredentialId(), 4);
    EXPECT_EQ(CountedCredential::s_live, 2);
    EXPECT_FALSE(content.addGlobalCredential(nullptr));
  }
  EXPECT_EQ(CountedCredential::s_live, 0);
}

// The two paths differ in the id alone, so a search that compared only adfList would fail these
// tests.
const ObjectPath kP{{{0xA0, 0x00, 0x00, 0x03, 0x08}}, 0x9C};
const ObjectPath kQ{{{0xA0, 0x00, 0x00, 0x03, 0x08}}, 0x9D};

template <class T>
std::unique_ptr<T> objectAt(const ObjectPath& path, std::string label) {
  auto object = std::make_unique<T>(std::move(label));
  object->setPath(path);
  return object;
}

// The auto parameter makes this a template, so it serves lists of different object classes.
std::vector<std::string> labels(const auto& list) {
  std::vector<std::string> out;
  for (const auto& object : list) out.push_back(object->getLabel());
  return out;
}

// Path and key type must both match, and no match is not an error. At kP the secret type removes
// nothing, and the EC type removes "ec" but leaves "rsa", which has the same path.
TEST(ApplicationTest, RemoveKeyByPathAndType) {
  Application application("PIV");
  application.addPrivateKey(objectAt<RsaPrivateKeyObject>(kP, "rsa"));
  application.addPrivateKey(objectAt<EcPrivateKeyObject>(kP, "ec"));
  application.removePrivateKey(kP, kKeyTypeSecret);
  EXPECT_EQ(labels(application.privateKeys()), (std::vector<std::string>{"rsa", "ec"}));
  application.removePrivateKey(kQ, kKeyTypeEc);
  EXPECT_EQ(labels(application.privateKeys()), (std::vector<std::string>{"rsa", "ec"}));
  application.removePrivateKey(kP, kKeyTypeEc);
  EXPECT_EQ(labels(application.privateKeys()), (std::vector<std::string>{"rsa"}));

  application.addPublicKey(objectAt<EcPublicKeyObject>(kP, "ec public"));
  application.addSecretKey(objectAt<SecretKeyObject>(kP, "secret"));
  application.removePublicKey(kP, kKeyTypeRsa);
  application.removeSecretKey(kP, kKeyTypeSecret);
  EXPECT_EQ(labels(application.publicKeys()), (std::vector<std::string>{"ec public"}));
  EXPECT_TRUE(application.secretKeys().empty());
}

// One object goes per call, even when several share the path. The data object version returns the
// position after the erased one, so that a caller can go on from there.
TEST(ApplicationTest, RemoveCertificateAndDataObjectTakeTheFirstAtThePath) {
  Application application("PIV");
  application.addCertificate(objectAt<X509CertificateObject>(kP, "first"));
  application.addCertificate(objectAt<X509CertificateObject>(kP, "second"));
  application.removeCertificate(kP);
  EXPECT_EQ(labels(application.certificates()), (std::vector<std::string>{"second"}));

  application.addOpaqueDataObject(objectAt<OpaqueDataObject>(kP, "p"));
  application.addOpaqueDataObject(objectAt<OpaqueDataObject>(kQ, "q"));
  auto next = application.removeOpaqueDataObject(kP);
  ASSERT_NE(next, application.opaqueDataObjects().end());
  EXPECT_EQ((*next)->getLabel(), "q");
  // Without a match the result is end(), although "q" is still in the list.
  EXPECT_EQ(application.removeOpaqueDataObject(kP), application.opaqueDataObjects().end());
}

// Each of the five lists that must be cleared holds one entry beforehand, so finding it empty
// proves the clearing. The technical paths and the other certificates survive too.
TEST(ApplicationTest, ClearObjectsKeepsCredentialsAndTrustedCertificates) {
  Application application("PIV");
  application.addLocalCredential(std::make_unique<PasswordCredential>(0, 1));
  application.addTrustedCertificate(objectAt<X509CertificateObject>(kP, "trusted"));
  application.addOtherCertificate(objectAt<X509CertificateObject>(kP, "other"));
  application.addCertificate(objectAt<X509CertificateObject>(kP, "cert"));
  application.addOpaqueDataObject(objectAt<OpaqueDataObject>(kP, "data"));
  application.addPrivateKey(objectAt<RsaPrivateKeyObject>(kP, "private"));
  application.addPublicKey(objectAt<RsaPublicKeyObject>(kP, "public"));
  application.addSecretKey(objectAt<SecretKeyObject>(kP, "secret"));
  application.addTechnicalPath("cardinfo", kQ);
  application.clearObjects();
  EXPECT_TRUE(application.certificates().empty());
  EXPECT_TRUE(application.opaqueDataObjects().empty());
  EXPECT_TRUE(application.privateKeys().empty());
  EXPECT_TRUE(application.publicKeys().empty());
  EXPECT_TRUE(application.secretKeys().empty());
  EXPECT_EQ(application.localCredentials().size(), 1u);
  EXPECT_EQ(labels(application.trustedCertificates()), (std::vector<std::string>{"trusted"}));
  EXPECT_EQ(labels(application.otherCertificates()), (std::vector<std::string>{"other"}));
  EXPECT_EQ(application.technicalPath().size(), 1u);
}

// Adding under a key that is taken changes nothing: "cardinfo" stays at kP, and mechanism 5 keeps
// its maximum of 2048 and does not take 256.
TEST(ApplicationTest, MapEntriesKeepTheFirst) {
  Application application("PIV");
  EXPECT_EQ(application.getCredObjectCreationPolicy(), 1);
  EXPECT_FALSE(application.isReadOnly());
  application.addTechnicalPath("cardinfo", kP);
  application.addTechnicalPath("cardinfo", kQ);
  EXPECT_EQ(application.technicalPath().at("cardinfo"), kP);
  application.addCryptoMechanism(5, {1024, 2048, {1}});
  application.addCryptoMechanism(5, {256, 256, {2}});
  EXPECT_EQ(application.cryptoMechanisms().at(5).maxKeySize, 2048u);
}

// Ids are compared as whole byte strings, so {0x01} passes over "a" with {0x01, 0x02} and finds
// "b", which stands before "c" with the same id. An id that no key has, the empty one included,
// gives nullptr.
TEST(FindObjectByIdTest, FirstWithTheSameBytes) {
  OwnedList<PrivateKeyObject> keys;
  keys.push_back(std::make_unique<RsaPrivateKeyObject>("a"));
  keys.back()->setId({0x01, 0x02});
  keys.push_back(std::make_unique<EcPrivateKeyObject>("b"));
  keys.back()->setId({0x01});
  keys.push_back(std::make_unique<EcPrivateKeyObject>("c"));
  keys.back()->setId({0x01});
  EXPECT_EQ(findObjectById(keys, {0x01})->getLabel(), "b");
  EXPECT_EQ(findObjectById(keys, {0x01, 0x02})->getLabel(), "a");
  EXPECT_EQ(findObjectById(keys, {0x02}), nullptr);
  EXPECT_EQ(findObjectById(keys, {}), nullptr);
}

File fileWithId(const std::string& name, uint16_t id) {
  File file;
  file.name = name;
  file.fileId = id;
  return file;
}

// root: files "a" (0x0201), "b" (0x0201); dirs "mscp" (0x0101) with files "a" and "cmapfile",
// "zz" (0x0101) with a sub-directory "deep" (0x0300).
Directory sampleTree() {
  Directory root;
  // "b" goes in before "a", so that the removal by id below shows name order and not insertion
  // order.
  root.files["b"] = fileWithId("b", 0x0201);
  root.files["a"] = fileWithId("a", 0x0201);
  Directory& mscp = root.dirs["mscp"];
  mscp.name = "mscp";
  mscp.dirId = 0x0101;
  mscp.files["a"] = fileWithId("a", 0x0201);
  mscp.files["cmapfile"] = fileWithId("cmapfile", 0x0202);
  Directory& other = root.dirs["zz"];
  other.name = "zz";
  // The same id as "mscp", so that searches by id have to choose between the two.
  other.dirId = 0x0101;
  Directory& deep = other.dirs["deep"];
  deep.dirId = 0x0300;
  return root;
}

// Addresses are compared, because two files are named "a" and only the address tells which one was
// found.
TEST(DirectoryTest, FindFileInDirectoryFallsBackToThisDirectory) {
  Directory root = sampleTree();
  EXPECT_EQ(root.findFileInDirectory("", "a"), &root.files.at("a"));
  EXPECT_EQ(root.findFileInDirectory("none", "a"), &root.files.at("a"));
  EXPECT_EQ(root.findFileInDirectory("mscp", "a"), &root.dirs.at("mscp").files.at("a"));
  EXPECT_EQ(root.findFileInDirectory("mscp", "b"), nullptr);  // only the sub-directory is searched
  EXPECT_EQ(root.findFileInDirectory("", "cmapfile"), nullptr);
}

TEST(DirectoryTest, LookupsAndRemovalsById) {
  Directory root = sampleTree();
  EXPECT_EQ(root.findDirectoryById(0x0101), &root.dirs.at("mscp"));  // smallest name wins
  EXPECT_EQ(root.findDirectoryById(0x0300), nullptr);                // one level deep only
  EXPECT_EQ(root.findDirectory("zz"), &root.dirs.at("zz"));

  // Unlike the search by name, removal by id does not fall back to this directory: both root files
  // have the id 0x0201 and stay.
  root.removeFileById(0x0102, 0x0201);  // no such sub-directory
  EXPECT_EQ(root.files.size(), 2u);
  EXPECT_EQ(root.dirs.at("mscp").files.size(), 2u);

  // Directory id 0 stands for this directory itself. Both of its files match, but only the first
  // by name goes.
  root.removeFileById(0, 0x0201);
  EXPECT_EQ(root.files.count("a"), 0u);
  EXPECT_EQ(root.files.count("b"), 1u);

  root.removeFileById(0x0101, 0x0202);
  EXPECT_EQ(root.dirs.at("mscp").files.count("cmapfile"), 0u);
  root.removeFileById(0x0101, 0x0999);
  EXPECT_EQ(root.dirs.at("mscp").files.size(), 1u);

  // The id exists only below "zz", and just the direct sub-directories are looked at, so nothing
  // is removed.
  root.removeDirectoryById(0x0300);
  EXPECT_EQ(root.dirs.size(), 2u);
  // Two directories match, and one call removes one of them: "mscp", which sorts before "zz".
  root.removeDirectoryById(0x0101);
  EXPECT_EQ(root.dirs.count("mscp"), 0u);
  EXPECT_EQ(root.dirs.count("zz"), 1u);
  // The removals by name return how many entries went, so the second call gives 0.
  EXPECT_EQ(root.removeDirectory("zz"), 1u);
  EXPECT_EQ(root.removeDirectory("zz"), 0u);
  EXPECT_EQ(root.removeFile("b"), 1u);
}

}  // namespace
}  // namespace scframework::datamodel
