// The container certificates and the "msroots" store on a hand-built card content, with the card
// service's reads scripted and its changes recorded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "minidriver/card/tests/support/filecardfixture.h"
#include "minidriver/entry/context/contextlookups.h"
#include "platform/tests/certstorehelpers.h"
#include "tests/card/pivobjects.h"

namespace kelvane::minidriver::testing {
namespace {

// All certificates are made on one fixture key, so what tells them apart is the name, the serial
// and the authority flag, never the public key.
Bytes certificate(const std::string& name, bool ca, long serial) {
  return vcard::makeCertificate({name, vcard::fixtureKey("p256-a"), "", {}, serial, "", ca, 0});
}

// Each of these is made once, at its first use, and then handed out by reference. The tests look
// objects up by their DER bytes and compare values, which needs the same bytes at every call.
const Bytes& userCa() { static const Bytes der = certificate("User CA With Key", true, 1); return der; }
const Bytes& lonelyRoot() { static const Bytes der = certificate("Lonely Root", true, 2); return der; }
const Bytes& leaf() { static const Bytes der = certificate("Leaf Without Key", false, 3); return der; }
const Bytes& trustedRoot() { static const Bytes der = certificate("Trusted Root", true, 4); return der; }
const Bytes& readRoot() { static const Bytes der = certificate("Read Root", true, 5); return der; }
const Bytes& newRoot() { static const Bytes der = certificate("New Root", true, 6); return der; }

Bytes pkcs7(const std::vector<Bytes>& certificates) { return platform::testing::pkcs7Of(certificates); }

// The subject lines of `openssl pkcs7 -inform DER -print_certs` over the bytes.
std::set<std::string> printedSubjects(const Bytes& der) {
  // mkstemp writes the chosen name over the X characters, so the path has to be a writable array.
  char path[] = "/tmp/md_msroots_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
  close(fd);
  // A set, because the order of the certificates in the store does not matter here. Two
  // certificates of one subject would count once.
  std::set<std::string> subjects;
  const std::string command = std::string("openssl pkcs7 -inform DER -print_certs -noout -in ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  char line[512];
  while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
    // fgets keeps the line end, which would spoil the comparison with the expected subjects.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Takes the text after the eight characters of "subject="; other lines, error text from the
    // joined stderr among them, are passed over.
    if (text.rfind("subject=", 0) == 0) subjects.insert(text.substr(8));
  }
  // The exit status tells that openssl accepted the bytes as PKCS#7; an empty set of subjects
  // alone would not.
  if (pipe != nullptr) EXPECT_EQ(pclose(pipe), 0);
  unlink(path);
  return subjects;
}

// Serves one PIV application whose trusted certificate 0501 can be read and whose 0502 is refused.
// Tests call the TavrinSmartcard methods by their qualified name, which runs that class's own code
// whatever FileCard overrides, and then look at the calls the service recorded.
class RootStoreTest : public FileCardFixture {
 protected:
  void SetUp() override {
    FileCardFixture::SetUp();
    // The content is made when this function is called, so a test has to set
    // m_bOnlyUserCertificates before it calls build().
    m_files.content = [this] { return m_bOnlyUserCertificates ? userContent() : rootContent(); };
    // 0500 needs no scripted read: its certificate has its value in the model from the start.
    m_files.reads[pathKey(readRootPath())] = {ServiceResult::Success, readRoot()};
    m_files.reads[hex(kFilePivAid) + "/0502"] = {ServiceResult::AccessDenied, {}};
  }

  // Names the trusted certificate that starts without a value. The same path scripts its read and
  // is expected in the calls that read and delete it.
  static ObjectPath readRootPath() {
    ObjectPath path;
    path.adfList = {kFilePivAid};
    path.id = 0x0501;
    return path;
  }

  static std::unique_ptr<CardContent> userContent() {
    auto content = std::make_unique<CardContent>("card");
    auto application = modelApplication("PIV", kFilePivAid);
    application->addCertificate(modelCertificate({0x9A}, "X.509 Certificate for PIV Authentication", userCa(), 0x0101));
    auto key = std::make_unique<scframework::datamodel::RsaPrivateKeyObject>("PIV Authentication Key");
    // The key has the id of the certificate above. This pairing keeps "User CA With Key" out of
    // the roots although it is an authority.
    key->setId({0x9A});
    application->addPrivateKey(std::move(key));
    content->addApplication(std::move(application), false);
    return content;
  }

  // A user certificate that is an authority (not a root: its key is on the card), an authority and
  // a leaf without keys, and trusted certificates: one held, one to read, one whose read fails.
  static std::unique_ptr<CardContent> rootContent() {
    // Builds on the user content, so the first application already has the certificate and key 9A.
    auto content = userContent();
    auto& application = content->applications().front();
    // 9C and 9D have no private key object. The first is an authority and counts as a root
    // although it is filed as an ordinary certificate; the second is not an authority and does
    // not.
    application->addCertificate(modelCertificate({0x9C}, "Lonely", lonelyRoot(), 0x0102));
    application->addCertificate(modelCertificate({0x9D}, "Leaf", leaf(), 0x0103));
    application->addTrustedCertificate(modelCertificate({}, "Trusted", trustedRoot(), 0x0500));
    application->addTrustedCertificate(modelCertificate({}, "Read", {}, 0x0501));
    application->addTrustedCertificate(modelCertificate({}, "Unreadable", {}, 0x0502));
    return content;
  }

  // Leaves out the reads, so a test can demand an exact list of selections, deletions and imports
  // however many certificates were read on the way.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& call : m_files.calls)
      if (call.rfind("readFile", 0) != 0) out.push_back(call);
    return out;
  }

  bool m_bOnlyUserCertificates = false;
};

// The tests expect this path to be selected before every deletion and every import.
const std::string kAppPath = hex(kFilePivAid) + "/0000";

TEST_F(RootStoreTest, MsRootsCarriesTheAuthoritiesWithoutAKey) {
  FileCard& card = build();
  EXPECT_TRUE(card.TavrinSmartcard::hasRootCertificates());
  Bytes store;
  ASSERT_EQ(card.TavrinSmartcard::getMsRoots(store), 0u);
  // "User CA With Key" is missing for its key and "Leaf Without Key" for not being an authority.
  // The refused 0502 is left out without failing the call.
  EXPECT_EQ(printedSubjects(store), (std::set<std::string>{"CN = Lonely Root", "CN = Trusted Root", "CN = Read Root"}));
  EXPECT_EQ(m_files.calls, (std::vector<std::string>{"readFile " + pathKey(readRootPath()), "readFile " + hex(kFilePivAid) + "/0502"}));

  // The value read is kept in the model: a second build reads nothing.
  m_files.calls.clear();
  Bytes again;
  ASSERT_EQ(card.TavrinSmartcard::getMsRoots(again), 0u);
  EXPECT_EQ(again, store);
  // Only 0501 is spared the second time. The refused 0502 has no value to keep, so it is asked for
  // again.
  EXPECT_EQ(m_files.calls, (std::vector<std::string>{"readFile " + hex(kFilePivAid) + "/0502"}));
}

// Each read gives the store of the certificates the card object holds then, as the host changes
// them one after the other (a built store is not handed out for other certificates).
TEST_F(RootStoreTest, MsRootsFollowsEveryChangeOfTheCertificates) {
  FileCard& card = build();
  CardContent* content = m_pService->getCardContent();
  // Both objects are looked up by value, so this has to come before the rows write over those
  // values. The content owns them; the pointers stay usable while the rows change what they hold.
  X509CertificateObject* trusted = findCertificateObject(content, trustedRoot());
  X509CertificateObject* lonely = findCertificateObject(content, lonelyRoot());
  ASSERT_NE(trusted, nullptr);
  ASSERT_NE(lonely, nullptr);
  Bytes first;
  ASSERT_EQ(card.TavrinSmartcard::getMsRoots(first), 0u);

  // Every row sets both values, so no row depends on the one before. In the third the subject is
  // the old one and only the serial differs, so the subjects alone would not reveal an old store;
  // the comparison with the first store does.
  const struct {
    const char* name;
    Bytes trustedValue;
    Bytes lonelyValue;
    std::set<std::string> subjects;
  } rows[] = {
      {"a trusted root written over", newRoot(), lonelyRoot(), {"CN = Lonely Root", "CN = New Root", "CN = Read Root"}},
      {"an authority rewritten as a leaf", newRoot(), leaf(), {"CN = New Root", "CN = Read Root"}},
      {"a root of another serial", certificate("Trusted Root", true, 40), leaf(), {"CN = Trusted Root", "CN = Read Root"}},
      {"the first certificates again", trustedRoot(), lonelyRoot(), {"CN = Lonely Root", "CN = Trusted Root", "CN = Read Root"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    trusted->setValue(row.trustedValue);
    lonely->setValue(row.lonelyValue);
    Bytes store;
    ASSERT_EQ(card.TavrinSmartcard::getMsRoots(store), 0u);
    EXPECT_EQ(printedSubjects(store), row.subjects);
    // Equal bytes are expected only in the last row, where both certificates are the first ones
    // again. In the others a store equal to the first would be a stale one.
    EXPECT_EQ(store == first, row.trustedValue == trustedRoot() && row.lonelyValue == lonelyRoot());
  }

  // Without authorities left the output stays as it was, also after stores were built.
  for (X509CertificateObject* object : {trusted, lonely, findCertificateObject(content, readRoot())}) object->setValue(leaf());
  // The loop above finds its third object by value too, which works because the first getMsRoots()
  // read 0501 into the model. With leaves everywhere the call reports success and writes nothing,
  // so a caller cannot tell from the result whether a store came back.
  Bytes untouched = {1, 2};
  EXPECT_EQ(card.TavrinSmartcard::getMsRoots(untouched), 0u);
  EXPECT_EQ(untouched, (Bytes{1, 2}));
}

TEST_F(RootStoreTest, NoAuthoritiesLeavesTheOutputAlone) {
  // Has to precede build(), which is when the content is made. The one certificate left has its
  // key on the card, so there is no root.
  m_bOnlyUserCertificates = true;
  FileCard& card = build();
  EXPECT_FALSE(card.TavrinSmartcard::hasRootCertificates());
  Bytes store = {1, 2};
  EXPECT_EQ(card.TavrinSmartcard::getMsRoots(store), 0u);
  EXPECT_EQ(store, (Bytes{1, 2}));
  // An empty but well-formed store names nothing to delete and is a success.
  EXPECT_EQ(card.TavrinSmartcard::deleteMsRoots(pkcs7({})), 0u);
  EXPECT_TRUE(changes().empty());
}

TEST_F(RootStoreTest, ContainerCertificateIsReadReEncodedAndKept) {
  FileCard& card = build();
  // The certificate with id 9A lies at 0101 in the PIV application.
  const std::string key = hex(kFilePivAid) + "/0101";
  const struct {
    const char* name;
    ServiceResult read;
    Bytes bytes;
    DWORD result;
    Bytes expected;
  } rows[] = {
      {"a certificate", ServiceResult::Success, userCa(), 0, userCa()},
      {"bytes that do not parse come back as read", ServiceResult::Success, {0x01, 0x02}, 0, {0x01, 0x02}},
      {"a refused read is mapped", ServiceResult::AccessDenied, {}, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), {9}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second row gets its own bytes back although the model holds the first row's certificate
    // by then: the call reads the card and does not answer from the kept value.
    m_files.reads[key] = {row.read, row.bytes};
    // Starts with a byte of its own, so the refused row can show that a failure leaves the output
    // alone.
    Bytes out = {9};
    EXPECT_EQ(card.TavrinSmartcard::getContainerCertificate({0x9A}, out), row.result);
    EXPECT_EQ(out, row.expected);
    if (row.result == 0) {
      // The kept value is the one handed out, also for bytes that are no certificate.
      EXPECT_EQ(findCertificateById(m_pService->getCardContent(), {0x9A})->getValue(), row.expected);
    }
  }
  Bytes out;
  // No certificate has the id 77, which is reported as a missing container and not as a failed
  // read.
  EXPECT_EQ(card.TavrinSmartcard::getContainerCertificate({0x77}, out), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

TEST_F(RootStoreTest, UpdateDeletesDroppedRootsAndCreatesAddedOnes) {
  FileCard& card = build();
  Bytes current;
  ASSERT_EQ(card.TavrinSmartcard::getMsRoots(current), 0u);
  // Forgets the reads that building the current store needed.
  m_files.calls.clear();
  // The current store holds Lonely, Trusted and Read, the new one Lonely, Trusted and New. The two
  // in both are not touched, Read is deleted first, then New is imported.
  EXPECT_EQ(card.TavrinSmartcard::updateMsRoots(current, pkcs7({lonelyRoot(), trustedRoot(), newRoot()})), 0u);
  EXPECT_EQ(changes(), (std::vector<std::string>{"selectPath " + kAppPath, "deleteObject 3 " + pathKey(readRootPath()),
                                                 "selectPath " + kAppPath, "importKey New Root id="}));

  // Without a current store every certificate of the new one is added.
  m_files.calls.clear();
  // What to delete follows from the current store passed in, not from what the card holds. With
  // none passed nothing is deleted, though the card has roots the new store does not name.
  EXPECT_EQ(card.TavrinSmartcard::updateMsRoots({}, pkcs7({newRoot()})), 0u);
  EXPECT_EQ(changes(), (std::vector<std::string>{"selectPath " + kAppPath, "importKey New Root id="}));
}

TEST_F(RootStoreTest, StoresThatAreNotPkcs7) {
  FileCard& card = build();
  const Bytes good = pkcs7({lonelyRoot()});
  // Either store can be at fault: first the current one, an empty SEQUENCE, then the new one, a
  // bare certificate. Both are refused before anything changes on the card, whereas
  // deleteMsRoots() takes such bytes as nothing to delete and succeeds.
  EXPECT_EQ(card.TavrinSmartcard::updateMsRoots({0x30, 0x00}, good), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.TavrinSmartcard::updateMsRoots(good, lonelyRoot()), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.TavrinSmartcard::deleteMsRoots(lonelyRoot()), 0u);
  EXPECT_TRUE(changes().empty());
}

TEST_F(RootStoreTest, DeleteRemovesEveryRootOfTheStore) {
  FileCard& card = build();
  // Lonely Root is filed as an ordinary certificate at 0102 and is still deleted, as the store is
  // matched by certificate and not by where the card keeps it.
  EXPECT_EQ(card.TavrinSmartcard::deleteMsRoots(pkcs7({lonelyRoot(), newRoot()})), 0u);
  EXPECT_EQ(changes(), (std::vector<std::string>{"selectPath " + kAppPath, "deleteObject 3 " + hex(kFilePivAid) + "/0102"}))
      << "a certificate the card does not hold is skipped";
}

// The card's refusal reaches the host: a write of "msroots" that changed nothing is not done.
TEST_F(RootStoreTest, CardFailuresOfRootChangesAreReported) {
  FileCard& card = build();
  const Bytes current = pkcs7({lonelyRoot()});
  const struct {
    const char* name;
    ServiceResult select;
    ServiceResult change;
  } rows[] = {
      {"refused change", ServiceResult::Success, ServiceResult::AccessDenied},
      {"refused selection", ServiceResult::AccessDenied, ServiceResult::Success},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_files.selectResult = row.select;
    m_files.changeResult = row.change;
    const DWORD refused = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
    // The three calls take different ways: a deletion is due first, only an import is due, only a
    // deletion is due. Each has to pass on the refusal, whether it comes from the selection or
    // from the change itself.
    EXPECT_EQ(card.TavrinSmartcard::updateMsRoots(current, pkcs7({newRoot()})), refused);
    EXPECT_EQ(card.TavrinSmartcard::updateMsRoots({}, pkcs7({newRoot()})), refused);
    EXPECT_EQ(card.TavrinSmartcard::deleteMsRoots(current), refused);
  }
}

}  // namespace
}  // namespace kelvane::minidriver::testing
