/*
 * Checks the JSON and binary forms of a whole card content. SampleContent builds one populated
 * tree; the export tests compare its JSON with golden files, and the round-trip test saves and
 * reloads it through both archive kinds. The public export functions blank secret values in their
 * output, while direct use of an archive writes them, and the tests rely on both. The remaining
 * tests pin the bit set encoding and the conversion of texts to UTF-8.
 */
#include "scframework/datamodel/serialization.h"

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scframework/datamodel/archives/cardarchives.h"

namespace scframework::datamodel {
namespace {

// Golden documents under tests/data, written by hand from the document's key tables.
std::string golden(const std::string& name) {
  // Opened in binary mode so that line ends reach the comparison unchanged on every platform.
  // SC_DATAMODEL_TEST_DATA has to be defined by the build as a string literal holding the
  // directory.
  std::ifstream in(std::string(SC_DATAMODEL_TEST_DATA) + "/" + name, std::ios::binary);
  // A file that cannot be opened is reported here without stopping the test, and the function then
  // returns an empty text.
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const Bytes kAid = {0xA0, 0x00, 0x00, 0x03, 0x08};
constexpr AccessCondition kPinCondition{2, 0x80, 0};

struct SampleContent {
  std::unique_ptr<CardContent> content = std::make_unique<CardContent>("PIV Card");
  // These raw pointers do not own anything. They point at objects owned by the content and stay
  // valid when the unique_ptr is moved into it, but not after the content is destroyed.
  RsaPrivateKeyObject* rsa = nullptr;
  EcPrivateKeyObject* ec = nullptr;
  SecretKeyObject* secret = nullptr;
  PasswordCredential* globalPin = nullptr;

  SampleContent() {
    auto application = std::make_unique<Application>("PIV");
    application->setAid(kAid);

    auto rsaKey = std::make_unique<RsaPrivateKeyObject>("Key for PIV Authentication");
    rsaKey->setDefaultCredentialId(0x80);
    rsaKey->setPath({{kAid}, 0x9A});
    rsaKey->setId({0x01});
    rsaKey->setKeySize(2048);
    // Usages are set before the rules below, otherwise the key would end up without conditions.
    // The two modes in that rule cover decrypt and sign, so both get kPinCondition.
    rsaKey->setKeyOperations(KeyUsages(kKeyUsageDecrypt | kKeyUsageSign));
    rsaKey->setKeyProperties(KeyAccessFlags(0x10));
    rsaKey->setAccessConditionRules({{AccessModes(kAccessModePsoDecrypt | kAccessModeIntAuth), kPinCondition}});
    rsaKey->setPublicModulus({0xC0, 0x01});
    rsaKey->setPublicExponent({0x01, 0x00, 0x01});
    rsaKey->setPrimeP({3});
    rsaKey->setPrimeQ({5});
    rsaKey->setExponentP({7});
    rsaKey->setExponentQ({9});
    rsaKey->setCoefficient({11});
    rsa = rsaKey.get();
    application->addPrivateKey(std::move(rsaKey));
    // An object of the base class itself, so the lists hold both base and derived keys and the
    // archives must tell them apart.
    application->addPrivateKey(std::make_unique<PrivateKeyObject>("Retired"));
    auto ecKey = std::make_unique<EcPrivateKeyObject>("EC key");
    ecKey->setEcParams({0x06, 0x08});
    ecKey->setValue({0x55});
    ec = ecKey.get();
    application->addPrivateKey(std::move(ecKey));

    auto secretKey = std::make_unique<SecretKeyObject>("Admin key");
    secretKey->setValue({1, 2, 3});
    secret = secretKey.get();
    application->addSecretKey(std::move(secretKey));

    auto certificate = std::make_unique<X509CertificateObject>("Certificate");
    certificate->setValue({0x30, 0x82});
    certificate->setId({0x01});
    application->addCertificate(std::move(certificate));
    // Shares value and id with the certificate above. Only the label, the trusted flag and the
    // list it is added to tell the two apart.
    auto root = std::make_unique<X509CertificateObject>("Root");
    root->setValue({0x30, 0x82});
    root->setId({0x01});
    root->setTrusted(true);
    application->addTrustedCertificate(std::move(root));
    // Archives leave this list out. The round-trip test relies on the entry being here when it
    // expects the loaded list to be empty.
    application->addOtherCertificate(std::make_unique<X509CertificateObject>("not exported"));

    application->addCryptoMechanism(5, {1024, 2048, {3, 1}});
    application->addTechnicalPath("cardinfo", {{kAid}, 0x5FC1});
    application->setPath({{kAid}, 0});

    File cardid;
    cardid.name = "cardid";
    cardid.fileId = 0x0101;
    cardid.contactAccessCondition.update = kPinCondition;
    cardid.fileMaxSize = 16;
    cardid.fileData = {1, 2};
    application->root().files["cardid"] = cardid;
    Directory& mscp = application->root().dirs["mscp"];
    mscp.name = "mscp";
    mscp.dirId = 0x0200;
    // The application has to be complete by now, since the move leaves the local pointer null.
    content->addApplication(std::move(application), false);

    auto pin = std::make_unique<PasswordCredential>(kPurposeUser, 1, 0x80, "Global PIN", false);
    globalPin = pin.get();
    content->addGlobalCredential(std::move(pin));
    content->setSerialNumber({1, 2});
    content->setManufacturerId("Kelvane \xC3\xA9");          // valid UTF-8: unchanged
    content->setProfileDescription("Profil \xE9lectronique");  // Latin-1: read as such
    content->mechanismReference()[1] = -1;
    content->setProfileGuid("guid-1");
  }
};

TEST(CardContentJsonTest, ExportMatchesTheDocumentAndKeepsTheSecrets) {
  SampleContent sample;
  EXPECT_EQ(exportCardContentJson(sample.content), golden("card_content.json"));
  // Blanking may affect only the written text. These checks would fail if the export cleared the
  // key objects and did not restore them.
  EXPECT_EQ(sample.rsa->getPrimeP(), Bytes{3});
  EXPECT_EQ(sample.rsa->getCoefficient(), Bytes{11});
  EXPECT_EQ(sample.ec->getValue(), Bytes{0x55});
  EXPECT_EQ(sample.secret->getValue(), (Bytes{1, 2, 3}));
}

TEST(CardContentJsonTest, NoContentAndCredentialMaps) {
  EXPECT_EQ(exportCardContentJson(nullptr), golden("no_card_content.json"));
  EXPECT_EQ(exportCredentialMapJson(CredentialMap{}), golden("empty_credential_map.json"));

  CredentialMap credentials;
  credentials[1] = std::make_unique<PasswordCredential>(kPurposeUser, 1, 0x80, "User PIN");
  credentials[2] = std::make_unique<PasswordCredential>(kPurposeUnblock, 2, 0x81, "PUK");
  credentials[3] = std::make_unique<Credential>(0, 0, 3);
  // A map entry may hold no credential, and the export has to write it without dereferencing it.
  credentials[4] = nullptr;
  EXPECT_EQ(exportCredentialMapJson(credentials), golden("credential_map.json"));
  // Numbering starts afresh in every document.
  EXPECT_EQ(exportCredentialMapJson(credentials), golden("credential_map.json"));
}

// Has no cereal registration. Saving it through a pointer to Credential makes cereal throw,
// because it cannot find a name for the dynamic type.
class UnregisteredCredential : public Credential {};

TEST(CardContentJsonTest, UnregisteredClassFailsTheExport) {
  CredentialMap credentials;
  credentials[1] = std::make_unique<UnregisteredCredential>();
  EXPECT_THROW(exportCredentialMapJson(credentials), cereal::Exception);
  // The blanking ends with the failed export.
  SampleContent sample;
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
    // Passing a reference instead of the owning pointer writes the object itself, without cereal's
    // polymorphic type information.
    archive(cereal::make_nvp("key", static_cast<const SecretKeyObject&>(*sample.secret)));
  }
  // The writer puts a line break after the opening bracket only when the array has elements, so
  // this match shows that the value was not blanked.
  EXPECT_NE(out.str().find("\"value\": [\n"), std::string::npos);
}

TEST(SerialisationTest, BitSetsInBinary) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(KeyUsages(kKeyUsageDecrypt | kKeyUsageSign), AccessModes(0x401), KeyAccessFlags(0x10));
  }
  // Bit 0 goes to the top bit of the first data byte. AccessModes(0x401) has bits 0 and 10, which
  // become 0x80 and, in the second byte, 0x20. The usages have bits 1 and 2, giving 0x60. The
  // explicit length of 8 is needed because the text contains a zero byte, where the string would
  // otherwise end.
  EXPECT_EQ(out.str(), std::string("\x03\x60\x00"
                                   "\x03\x80\x20"
                                   "\x03\x08",
                                   8));
}

// A document of the content with every archived value, secrets included.
std::string fullJson(const std::unique_ptr<CardContent>& content) {
  // Declared outside the inner block because the JSON archive writes its closing brace only when
  // destroyed. Reading the text earlier would give an incomplete document.
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
    archive(cereal::make_nvp("cardContent", content));
  }
  return out.str();
}

// Saves with one archive type and loads with the other from the same stream. The output archive
// must be gone before the input archive is created, since a JSON reader parses the whole document
// on construction. Both sides use the same entry name.
template <class OutputArchive, class InputArchive>
std::unique_ptr<CardContent> roundTrip(const std::unique_ptr<CardContent>& content) {
  std::stringstream stream;
  {
    OutputArchive archive(stream);
    archive(cereal::make_nvp("cardContent", content));
  }
  std::unique_ptr<CardContent> loaded;
  InputArchive archive(stream);
  archive(cereal::make_nvp("cardContent", loaded));
  return loaded;
}

TEST(SerialisationTest, RoundTripRestoresEveryArchivedValue) {
  SampleContent sample;
  sample.content->setProfileDescription("Profil");  // a Latin-1 text would come back as UTF-8
  // Refers to the application inside the sample, so what is added below becomes part of the
  // content that is saved.
  auto& application = *sample.content->applications()[0];
  auto biometric = std::make_unique<BiometricCredential>(3, 0, 0x10, 0x96, "Finger");
  biometric->setBioInfoList({{1, 2, 3}, {4, 5, 6}});
  application.addLocalCredential(std::move(biometric));
  auto admin = std::make_unique<ChallengeResponseCredential>(kPurposeAdministration, 0x81, 0x9B, "Admin");
  admin->setKeyAlgoId(7);
  application.addLocalCredential(std::move(admin));
  auto ecPublic = std::make_unique<EcPublicKeyObject>("EC public");
  ecPublic->setEcPoint({0x04, 0x01});
  ecPublic->setKeySpec(3);
  application.addPublicKey(std::move(ecPublic));
  application.addPublicKey(std::make_unique<RsaPublicKeyObject>("RSA public"));
  auto data = std::make_unique<OpaqueDataObject>("data");
  data->setApplication("app");
  data->setApplicationOid({0x2B});
  application.addOpaqueDataObject(std::move(data));
  application.addCertificate(std::make_unique<CertificateAttributObject>());
  application.setReadOnly(true);
  // The values set on this key from here on are not archived. They differ from the class defaults
  // so that a loaded key showing 0xFF, 0xFF, an empty name and 0 proves they were dropped.
  sample.rsa->setKeySpec(1);
  sample.rsa->setContainerIndex(2);
  sample.rsa->setContainerName("container");
  sample.rsa->setAuxFlag(1);
  sample.globalPin->setLastChangeTime(CalendarTime{0, 0, 0, 1, 0, 80, 2, 0, 0});

  const std::string expected = fullJson(sample.content);
  // Makes sure the reference text holds real secrets. If they were blanked, the comparison of both
  // texts below would pass even when loading lost them.
  ASSERT_NE(expected.find("\"primeP\": [\n"), std::string::npos);
  const struct {
    const char* name;
    std::unique_ptr<CardContent> (*roundTrip)(const std::unique_ptr<CardContent>&);
  } archives[] = {
      {"json", roundTrip<cereal::JSONOutputArchive, cereal::JSONInputArchive>},
      {"binary", roundTrip<cereal::BinaryOutputArchive, cereal::BinaryInputArchive>},
  };
  for (const auto& archive : archives) {
    const std::unique_ptr<CardContent> loaded = archive.roundTrip(sample.content);
    ASSERT_TRUE(loaded) << archive.name;
    // Compares through JSON for the binary archive too, so one text covers both forms. It cannot
    // reveal values that are never archived, which is why the checks below look at members
    // directly.
    EXPECT_EQ(fullJson(loaded), expected) << archive.name;

    auto& loadedApplication = *loaded->applications()[0];
    // The cast succeeds only if the concrete class was restored. Index 0 also relies on the list
    // keeping the order in which keys were added.
    const auto* rsa = dynamic_cast<const RsaPrivateKeyObject*>(loadedApplication.privateKeys()[0].get());
    ASSERT_NE(rsa, nullptr) << archive.name;
    EXPECT_EQ(rsa->getKeySpec(), 0xFF) << archive.name;
    EXPECT_EQ(rsa->getContainerIndex(), 0xFF) << archive.name;
    EXPECT_EQ(rsa->getContainerName(), "") << archive.name;
    EXPECT_EQ(rsa->getAuxFlag(), 0) << archive.name;
    EXPECT_EQ(rsa->getPrimeQ(), Bytes{5}) << archive.name;
    // Public keys fall back to 0, not to the 0xFF of private keys. The saved key had 3.
    EXPECT_EQ(loadedApplication.publicKeys()[0]->getKeySpec(), 0) << archive.name;
    EXPECT_TRUE(loadedApplication.otherCertificates().empty()) << archive.name;
    const auto* pin = dynamic_cast<const PasswordCredential*>(loaded->globalCredentials()[0].get());
    ASSERT_NE(pin, nullptr) << archive.name;
    EXPECT_NE(pin->getPinAttribute().lastChange.years, 80) << archive.name;  // the time of loading
    // The administration credential was added second, after the biometric one. A cast to a
    // reference throws on a wrong type, which fails the test without a separate check.
    EXPECT_EQ(dynamic_cast<const ChallengeResponseCredential&>(*loadedApplication.localCredentials()[1])
                  .getKeyAlgoId(), 7) << archive.name;
  }
}

}  // namespace
}  // namespace scframework::datamodel

namespace scframework::datamodel {
namespace {

// A text that is valid UTF-8 as a whole stays as it is; otherwise each of its bytes is read as one
// Latin-1 character. In the mixed row the final E9 is incomplete, so the valid pair C3 A9 before
// it is converted too, giving C3 83 C2 A9 and then C3 A9. Deciding piece by piece would give
// another result.
TEST(SerialisationTest, TextsAreWrittenAsValidUtf8) {
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } rows[] = {
      {"ascii", "User PIN", "User PIN"},
      {"valid UTF-8", "Kelvane \xC3\xA9", "Kelvane \xC3\xA9"},
      {"Latin-1", "Carte d'identit\xE9", "Carte d'identit\xC3\xA9"},
      {"mixed, read as Latin-1 whole", "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
      {"cut sequence", "\xE2\x82", "\xC3\xA2\xC2\x82"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(serialization::validUtf8(row.text), row.written) << row.name;

  // Map keys too: the file name under which a directory holds a file.
  Directory directory;
  // Key and name are stored separately, so both carry the Latin-1 byte and each has to be
  // converted.
  directory.files["\xE9"].name = "\xE9";
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
    archive(cereal::make_nvp("root", directory));
  }
  EXPECT_NE(out.str().find("\"key\": \"\xC3\xA9\""), std::string::npos);
  EXPECT_NE(out.str().find("\"name\": \"\xC3\xA9\""), std::string::npos);
  // The converted form is C3 A9, so a remaining E9 byte would mean that some text reached the
  // output unconverted.
  EXPECT_EQ(out.str().find('\xE9'), std::string::npos);
}

}  // namespace
}  // namespace scframework::datamodel
