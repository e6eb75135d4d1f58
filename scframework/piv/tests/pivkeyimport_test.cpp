// Key import on the virtual card: the key-component PUT DATA of RSA and EC keys and the key they
// leave on the card, certificates as PIV certificate objects, the refusals that send nothing,
// a partial import, and the search of a free key reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/keychangecard.h"
#include "scframework/piv/tests/pivkeytesting.h"

namespace scframework::piv {
namespace {

using card::testing::hexOf;
using testing::KeyChangeCard;
using testing::KeyPut;

// The result shared by the key rows of the refusal table and by a null object; the refusals for
// objects of an unsupported kind use NotSupported instead.
constexpr ServiceResult kBadArgument = ServiceResult::InvalidParameter;  // 0xA002000A

// Turns a run of PUT DATA commands into one string of leading tags, so that a single comparison
// checks which components went out, how many and in what order. A put without content, such as a
// key deletion, becomes "--". A space follows each entry, so expected strings end in a space too.
std::string componentsOf(const std::vector<KeyPut>& puts) {
  std::string tags;
  for (const KeyPut& put : puts)
    tags += (put.content.empty() ? std::string("--") : hexOf(Bytes{put.content[0]})) + " ";
  return tags;
}

// Finds the first put whose content starts with the tag, or null when there is none. The pointer
// leads into the caller's vector, so that vector has to be kept in a variable for as long as the
// result is used.
const KeyPut* componentTagged(const std::vector<KeyPut>& puts, std::uint8_t tag) {
  for (const KeyPut& put : puts)
    if (!put.content.empty() && put.content[0] == tag) return &put;
  return nullptr;
}

TEST(PivKeyImport, Rsa2048KeyGoesToTheCardInNineComponentsAndSigns) {
  KeyChangeCard piv("empty");
  // The id given to the key object picks the slot: 9C here comes back as the reference of each put
  // below, in the 3FF7 record and as the id in the model.
  auto key = testing::rsaPrivateKey("rsa2048-b", {0x9C});
  const Bytes modulus = key->getPublicModulus();
  ASSERT_EQ(piv.service().importKey(key.get(), 0, 0), ServiceResult::Success);

  const std::vector<KeyPut> puts = piv.keyPuts();
  ASSERT_EQ(puts.size(), 9u);
  // The reference and the algorithm have to be the same in all the puts of one import. 07 is the
  // PIV identifier of RSA 2048.
  for (const KeyPut& put : puts) {
    EXPECT_EQ(put.reference, 0x9C);
    EXPECT_EQ(put.algorithm, 0x07);
  }
  // 39 opens the import and 47 closes it; the seven tags between them carry the numbers of the
  // key. The order matters, because the card replaces the key in the slot only when the end marker
  // arrives.
  EXPECT_EQ(componentsOf(puts), "39 40 41 42 43 44 45 46 47 ");
  EXPECT_EQ(puts.front().content, (Bytes{0x39, 0x00})) << "empty markers are tag 00";
  EXPECT_EQ(puts.back().content, (Bytes{0x47, 0x00}));
  // The two bytes skipped are the tag and a one-byte length: 40 03 01 00 01 leaves 01 00 01, the
  // public exponent 65537. This works for contents below 128 bytes, where the length takes a
  // single byte.
  EXPECT_EQ(Bytes(componentTagged(puts, 0x40)->content.begin() + 2, componentTagged(puts, 0x40)->content.end()),
            (Bytes{0x01, 0x00, 0x01}));

  // The card holds the key: 3FF7 lists it present and imported.
  EXPECT_EQ(testing::slotPublicKeyInfo(piv.slot(0x9C)), vcard::publicKeyInfo(vcard::fixtureKey("rsa2048-b")));
  const auto* records = piv.service().keyContainers();
  ASSERT_NE(records, nullptr);
  const auto record = std::find_if(records->begin(), records->end(),
                                   [](const KeyContainerRecord& r) { return r.keyReference == 0x9C; });
  ASSERT_NE(record, records->end());
  EXPECT_TRUE(record->present);
  EXPECT_EQ(record->origin, 0x00u);
  EXPECT_EQ(record->algorithm, 0x07u);

  // The model holds it under its key reference, and the card signs with it.
  auto* model = datamodel::findObjectById(piv.application().privateKeys(), Bytes{0x9C});
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->getPath().id, 0x9C);
  piv.expectChangeSignalled(true);
  // The import changes what 3FF7 says, so the cached copy has to be dropped; otherwise a later
  // read would still list the slot as it was before.
  EXPECT_TRUE(piv.cacheCalled("remove " + testing::doKey("00003FF7")));

  // The PIN has to be verified before the signature, since the PIV signature key 9C does not sign
  // without it.
  ASSERT_TRUE(piv.verifyPin());
  const Bytes hash = testing::sha256(testing::randomBytes(40));
  core::ByteBuffer signature;
  // Flag 0 leaves the PKCS #1 padding to the service: it receives only the DigestInfo, and the
  // signature must still verify with RSA_PKCS1_PADDING below.
  ASSERT_EQ(piv.service().signRsaWithFlag(0x9C, 1, 0, core::ByteBuffer(testing::digestInfoSha256(hash)), signature),
            ServiceResult::Success);
  // The key for the check comes from the fixture and not from the card, so a wrong key on the card
  // cannot confirm its own signature.
  const testing::PkeyHandle pair = testing::pkcs8Key(vcard::fixtureKey("rsa2048-b"));
  EXPECT_TRUE(testing::verifySignature(pair.get(), hash, signature.toVector(), RSA_PKCS1_PADDING));
}

TEST(PivKeyImport, EcKeyWithoutPublicKeyInfoSendsThePointOfItsScalar) {
  KeyChangeCard piv("empty");
  auto key = testing::ecPrivateKey("p256-b", {0x9D}, testing::kP256Params, 256);
  ASSERT_EQ(piv.service().importKey(key.get(), 0, 0), ServiceResult::Success);

  const std::vector<KeyPut> puts = piv.keyPuts();
  // 50 opens and 53 closes the EC sequence, with the public point in 51. Algorithm 11 below is the
  // PIV identifier of P-256.
  EXPECT_EQ(componentsOf(puts), "50 51 52 53 ");
  for (const KeyPut& put : puts) {
    EXPECT_EQ(put.reference, 0x9D);
    EXPECT_EQ(put.algorithm, 0x11);
  }
  const testing::PkeyHandle pair = testing::pkcs8Key(vcard::fixtureKey("p256-b"));
  // The key object carries no public key info, so the point must be worked out from the scalar. It
  // is compared with the point OpenSSL has for the same fixture key; an uncompressed P-256 point
  // has 65 bytes, so tag and length again take two bytes.
  const KeyPut* point = componentTagged(puts, 0x51);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(Bytes(point->content.begin() + 2, point->content.end()), testing::ecPoint(pair.get()));
  EXPECT_EQ(testing::slotPublicKeyInfo(piv.slot(0x9D)), vcard::publicKeyInfo(vcard::fixtureKey("p256-b")));
  EXPECT_NE(datamodel::findObjectById(piv.application().privateKeys(), Bytes{0x9D}), nullptr);
  piv.expectChangeSignalled(true);
}

// Objects the import refuses or has nothing to write for: no command, the model unchanged.
TEST(PivKeyImport, RefusalsSendNothingAndChangeNothing) {
  struct Row {
    const char* name;
    // A factory and not a finished object: each row builds its own object when its turn comes, so
    // nothing an import does to one can reach the next row.
    std::function<std::unique_ptr<datamodel::DataObject>()> make;
    ServiceResult expected;
  };
  const Row rows[] = {
      {"EC key on an unknown curve",
       [] {
         return testing::ecPrivateKey("p256-b", {0x9D}, {0x06, 0x03, 0x2A, 0x03, 0x04}, 256);
       },
       kBadArgument},
      {"EC key without a scalar",
       [] {
         auto key = testing::ecPrivateKey("p256-b", {0x9D}, testing::kP256Params, 256);
         key->setValue({});
         return key;
       },
       kBadArgument},
      {"RSA key of a size no PIV algorithm has",
       [] {
         auto key = testing::rsaPrivateKey("rsa2048-b", {0x9C});
         // The size is set to 1536 by hand on the material of a 2048-bit fixture, so the refusal
         // has to come from the size the object states.
         key->setKeySize(1536);
         return key;
       },
       kBadArgument},
      {"RSA key with an empty coefficient",
       [] {
         auto key = testing::rsaPrivateKey("rsa2048-b", {0x9C});
         // The coefficient is only one of several numbers in the key, yet no command may go out:
         // the key has to be checked whole before the start marker, or a half-sent import would be
         // left behind.
         key->setCoefficient({});
         return key;
       },
       kBadArgument},
      {"public key",
       [] {
         // Success here means that there was nothing to write. The counts below still have to stay
         // the same, so the public key does not join the model either.
         auto key = std::make_unique<datamodel::RsaPublicKeyObject>("public");
         key->setId({0x9C});
         return key;
       },
       ServiceResult::Success},
      {"authority certificate (type 3)",
       [] {
         auto certificate = std::make_unique<datamodel::X509CertificateObject>("root");
         // The type in the row's name is one above the category: category 2 is type 3, and
         // category 3 in the next row is type 4.
         certificate->setCategory(2);
         certificate->setValue(vcard::caCertificate());
         return certificate;
       },
       ServiceResult::NotSupported},
      {"certificate of category 3 (type 4)",
       [] {
         auto certificate = std::make_unique<datamodel::X509CertificateObject>("other");
         certificate->setCategory(3);
         certificate->setValue(vcard::caCertificate());
         return certificate;
       },
       ServiceResult::NotSupported},
      {"opaque data", [] { return std::make_unique<datamodel::OpaqueDataObject>("data"); }, ServiceResult::NotSupported},
      {"secret key", [] { return std::make_unique<datamodel::SecretKeyObject>("secret"); }, ServiceResult::NotSupported},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh card that already holds keys and certificates, so the counts taken
    // before the call would reveal a removed object as well as an added one.
    KeyChangeCard piv("tavrin-0242");
    const std::size_t keys = piv.application().privateKeys().size();
    const std::size_t publicKeys = piv.application().publicKeys().size();
    const std::size_t certificates = piv.application().certificates().size();
    const auto object = row.make();
    EXPECT_EQ(piv.service().importKey(object.get(), 0, 0), row.expected);
    EXPECT_EQ(piv.commands(), 0u);
    EXPECT_EQ(piv.cache().calls, std::vector<std::string>{});
    EXPECT_EQ(piv.application().privateKeys().size(), keys);
    EXPECT_EQ(piv.application().publicKeys().size(), publicKeys);
    EXPECT_EQ(piv.application().certificates().size(), certificates);
  }
  EXPECT_EQ(KeyChangeCard("empty").service().importKey(nullptr, 0, 0), kBadArgument);
}

// The placeholder of a certificate file created before its first write: it joins the content
// with its key id and container and nothing else happens until a value is written.
TEST(PivKeyImport, EmptyCertificateOnlyJoinsTheContent) {
  KeyChangeCard piv("empty");
  const std::size_t certificates = piv.application().certificates().size();
  // A copy taken before the import, so that the comparison at the end is with the old record and
  // not with the live one.
  const auto stateRecord = piv.state().records;
  // The import gets a plain pointer to a local object, which it cannot own; the content therefore
  // holds an object of its own, and the checks below look at that one.
  datamodel::X509CertificateObject certificate("kxc00");
  certificate.setId({0x9A});
  ASSERT_EQ(piv.service().importKey(&certificate, 0, 0), ServiceResult::Success);
  EXPECT_EQ(piv.commands(), 0u) << "nothing written, the state record left alone";
  EXPECT_EQ(piv.cache().calls, std::vector<std::string>{});
  ASSERT_EQ(piv.application().certificates().size(), certificates + 1);
  const auto* joined =
      dynamic_cast<const datamodel::X509CertificateObject*>(piv.application().certificates().back().get());
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->getLabel(), "kxc00");
  EXPECT_EQ(hexOf(joined->getId()), "9A");
  // A certificate's path uses the container id derived from the key reference, whereas a private
  // key's path uses the reference itself, as the RSA test above checks.
  EXPECT_EQ(joined->getPath().id, PivService::keyReferenceToContainerId(0x9A));
  EXPECT_TRUE(joined->getValue().empty());
  EXPECT_EQ(piv.state().records, stateRecord);
}

TEST(PivKeyImport, CertificateBecomesThePivCertificateObjectOfItsKey) {
  // This card already has a certificate for 9A, so the import overwrites an object and a stale
  // copy would be noticed when it is read back.
  KeyChangeCard piv("tavrin-0242");
  const Bytes der = vcard::issueCertificate("Imported", vcard::fixtureKey("p256-a"), 77, "critical,digitalSignature");
  auto certificate = std::make_unique<datamodel::X509CertificateObject>("imported");
  certificate->setId({0x9A});
  certificate->setValue(der);
  ASSERT_EQ(piv.service().importKey(certificate.get(), 0, 0), ServiceResult::Success);

  // The object is built by hand as 70 with the DER certificate, 71 with one byte 00 for
  // uncompressed, then 72 and FE, both empty. The two-byte length form fits from 256 to 65535
  // bytes: a certificate of 564 bytes starts 70 82 02 34.
  Bytes expected = {0x70, 0x82, static_cast<std::uint8_t>(der.size() >> 8), static_cast<std::uint8_t>(der.size())};
  expected.insert(expected.end(), der.begin(), der.end());
  expected.insert(expected.end(), {0x71, 0x01, 0x00, 0x72, 0x00, 0xFE, 0x00});
  const auto puts = piv.objectPuts();
  ASSERT_FALSE(puts.empty());
  // 5FC105 is the PIV data object for the certificate of key 9A. It has to be the first object
  // written.
  EXPECT_EQ(puts.front().first, (Bytes{0x5F, 0xC1, 0x05}));
  EXPECT_EQ(vcard::certificateObject(der), *piv.object({0x5F, 0xC1, 0x05}));
  EXPECT_EQ(hexOf(Bytes(puts.front().second.begin() + 4, puts.front().second.end())), hexOf(expected))
      << "53 82 LL LL, then the object";

  // The import also sets the path in the caller's own object, which is why the same object can be
  // used for the read that follows.
  EXPECT_EQ(certificate->getPath().id, PivService::keyReferenceToContainerId(0x9A));
  Bytes read;
  ASSERT_EQ(piv.service().readFile(certificate->getPath(), read, false, true), ServiceResult::Success);
  EXPECT_EQ(read, der) << "the old certificate is not read back from the cache";
  piv.expectChangeSignalled(true);
  EXPECT_TRUE(piv.cacheCalled("remove " + testing::doKey("00003FF6")));
  EXPECT_TRUE(piv.cacheCalled("remove " + testing::doKey("00003FF7")));
}

// A component the card refuses (6A80: a key it does not take) ends the import; what came before
// stays sent and the slot, which held no key, is emptied again.
TEST(PivKeyImport, RefusedComponentEndsTheImportAndDeletesTheSlot) {
  KeyChangeCard piv("empty");
  // The state is a copy, so the changed knob takes effect only when it is handed back with
  // setState.
  vcard::CardState state = piv.card().state();
  state.knobs.failImportComponent = 0x43;
  piv.card().setState(state);
  // The application is selected before the administrator authenticates, because selecting would
  // end an authentication made earlier. The recorded calls are forgotten last, so that the setup
  // does not count in the checks.
  ASSERT_EQ(piv.service().selectApplication(true), ServiceResult::Success);
  ASSERT_EQ(piv.authenticateAdministrator(), ServiceResult::Success);
  piv.forget();

  auto key = testing::rsaPrivateKey("rsa2048-b", {0x9C});
  // The card's 6A80 reaches the caller as NotSupported, not as the InvalidParameter of keys
  // refused before anything is sent.
  EXPECT_EQ(piv.service().importKey(key.get(), 0, 0), ServiceResult::NotSupported);
  const std::vector<KeyPut> puts = piv.keyPuts();
  EXPECT_EQ(componentsOf(puts), "39 40 41 42 43 -- ") << "the components up to q, then the key deletion";
  ASSERT_FALSE(puts.empty());
  // Algorithm 02 with an empty content is how a key deletion shows among the puts; the next test
  // relies on the same value to prove that none was sent.
  EXPECT_EQ(puts.back().algorithm, 0x02);
  EXPECT_EQ(puts.back().reference, 0x9C);
  EXPECT_FALSE(piv.slot(0x9C).present());
  // The key must not be in the model either: it may join only after the card has taken the whole
  // sequence.
  EXPECT_EQ(datamodel::findObjectById(piv.application().privateKeys(), Bytes{0x9C}), nullptr);
}

// An import over the key in the slot: the card replaces that key once it took the end marker,
// and the old key's objects and the certificate that names it go then (card and model); a
// component the card refuses leaves the key, its objects and its certificate, and the slot is not
// emptied (before: it was, and the old key with it).
TEST(PivKeyImport, ImportOverTheKeyInTheSlot) {
  const Bytes certificateTag = {0x5F, 0xC1, 0x05};
  const std::uint16_t container = PivService::keyReferenceToContainerId(0x9A);
  // Both runs start from the same card and differ only in the knob. Component 52 is refused after
  // 50 and 51 were accepted, so the import fails midway and before the end marker.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a component refused" : "taken");
    KeyChangeCard piv("tavrin-0242");
    vcard::CardState state = piv.card().state();
    if (refused) state.knobs.failImportComponent = 0x52;
    piv.card().setState(state);
    ASSERT_EQ(piv.service().selectApplication(true), ServiceResult::Success);
    ASSERT_EQ(piv.authenticateAdministrator(), ServiceResult::Success);
    const Bytes oldKey = piv.slot(0x9A).key;
    const std::optional<Bytes> oldCertificate = piv.object(certificateTag);
    ASSERT_TRUE(oldCertificate);
    auto& application = piv.application();
    // Counts the entries that match, passing over null ones. The two helpers built on it look at
    // the live content at each call, so the same helper serves before and after the import.
    const auto count = [&](const auto& objects, auto matches) {
      return std::count_if(objects.begin(), objects.end(), [&](const auto& o) { return o && matches(*o); });
    };
    const auto keysOf9A = [&] {
      return count(application.privateKeys(), [](const auto& k) { return k.getId() == Bytes{0x9A}; });
    };
    const auto certificates = [&] {
      return count(application.certificates(), [&](const auto& c) { return c.getPath().id == container; });
    };
    ASSERT_EQ(keysOf9A(), 1);
    ASSERT_EQ(certificates(), 1);
    piv.forget();

    auto key = testing::ecPrivateKey("p256-b", {0x9A}, testing::kP256Params, 256);
    const ServiceResult result = piv.service().importKey(key.get(), 0, 0);
    const std::vector<KeyPut> puts = piv.keyPuts();
    EXPECT_TRUE(std::none_of(puts.begin(), puts.end(), [](const KeyPut& put) { return put.algorithm == 0x02; }))
        << "no key deletion";
    // One key in both runs, but for different reasons: after a refusal it is the old one, after a
    // success the new one has taken its place instead of joining beside it.
    EXPECT_EQ(keysOf9A(), 1);
    if (refused) {
      EXPECT_EQ(result, ServiceResult::NotSupported);
      EXPECT_EQ(piv.slot(0x9A).key, oldKey);
      // The certificate may go only together with its key, so after a refusal the object on the
      // card must still be there, byte for byte.
      EXPECT_EQ(piv.object(certificateTag), oldCertificate);
      EXPECT_EQ(certificates(), 1);
      piv.expectChangeSignalled(false);
      continue;
    }
    ASSERT_EQ(result, ServiceResult::Success);
    EXPECT_EQ(testing::slotPublicKeyInfo(piv.slot(0x9A)), vcard::publicKeyInfo(vcard::fixtureKey("p256-b")));
    // The old certificate names a public key that is no longer in the slot; if it stayed, readers
    // would pair it with the new key.
    EXPECT_FALSE(piv.object(certificateTag).has_value()) << "the old key's certificate";
    EXPECT_EQ(certificates(), 0);
    piv.expectChangeSignalled(true);
  }
}

// Each row makes one reason to pass a reference over; the search then lands on the next one.
TEST(PivKeyImport, FreeKeyReferenceSkipsWhatCannotTakeTheKey) {
  struct Record {
    std::uint8_t reference;
    std::uint32_t role;
    std::uint8_t useRule;
  };
  struct Row {
    const char* name;
    std::vector<Record> records;
    card::Settings settings;
    // These references become private keys in the card content; the records alone do not mark a
    // slot as taken here.
    std::vector<std::uint8_t> occupied;
    // 1 makes an RSA key, other values an EC key.
    std::int32_t keyType;
    // This column stands before forGeneration, but findFreeKeyReference takes forGeneration first;
    // mind the order when adding rows.
    bool canDerive;
    bool forGeneration;
    std::optional<std::uint8_t> expected;
  };
  // Starts from default settings and applies one change, so each row shows only the switch it is
  // about.
  auto settings = [](auto set) {
    card::Settings s;
    set(s);
    return s;
  };
  // Most rows put the slot to be skipped first and a usable one after it. With roles 5 and 6 on
  // offer, an RSA import takes 5 and a generation passes on to 6; an EC key that derives needs 5,
  // and one that does not derive needs 6. Without a usable slot the search reports nothing.
  const Row rows[] = {
      {"any key in the first slot", {{0x9A, 1, 0x01}, {0x9C, 1, 0x01}}, {}, {}, 1, false, false, 0x9A},
      {"9E excluded by IgnoreCardAuthenticationKey", {{0x9E, 1, 0x01}, {0x82, 1, 0x01}},
       settings([](card::Settings& s) { s.ignoreCardAuthenticationKey = true; }), {}, 1, false, false, 0x82},
      {"11 to 19 excluded by IgnoreFullSignatureKey", {{0x11, 1, 0x01}, {0x19, 1, 0x01}},
       settings([](card::Settings& s) { s.ignoreFullSignatureKey = true; }), {}, 1, false, false, std::nullopt},
      {"spares excluded by IgnoreKeySpareContainer", {{0x1A, 1, 0x01}, {0x1E, 1, 0x01}, {0x11, 1, 0x01}},
       settings([](card::Settings& s) { s.ignoreKeySpareContainer = true; }), {}, 1, false, false, 0x11},
      {"10 excluded by IgnoreAttestationKey", {{0x10, 1, 0x01}, {0x1A, 1, 0x01}},
       settings([](card::Settings& s) { s.ignoreAttestationKey = true; }), {}, 1, false, false, 0x1A},
      {"occupied by a private key of the content", {{0x9A, 1, 0x01}, {0x9C, 1, 0x01}}, {}, {0x9A}, 1, false, false,
       0x9C},
      {"no 3FF7 record", {{0x9D, 1, 0x01}}, {}, {}, 1, false, false, 0x9D},
      {"role 5 when generating", {{0x9A, 5, 0x01}, {0x9C, 6, 0x01}}, {}, {}, 1, false, true, 0x9C},
      {"role 5 when importing", {{0x9A, 5, 0x01}, {0x9C, 6, 0x01}}, {}, {}, 1, false, false, 0x9A},
      {"contactUseRule 00", {{0x9A, 1, 0x00}, {0x9C, 1, 0x01}}, {}, {}, 1, false, false, 0x9C},
      {"RSA in neither role 5 nor 6", {{0x9A, 3, 0x01}, {0x9C, 6, 0x01}}, {}, {}, 1, false, false, 0x9C},
      {"EC that derives outside role 5", {{0x9A, 6, 0x01}, {0x9C, 5, 0x01}}, {}, {}, 2, true, false, 0x9C},
      {"EC that does not derive outside role 6", {{0x9A, 5, 0x01}, {0x9C, 6, 0x01}}, {}, {}, 2, false, false, 0x9C},
      {"nothing fits", {{0x9A, 7, 0x01}}, {}, {}, 2, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing is scripted on this stack: the search has to decide from the settings, the content
    // and the records alone, without a command to the card.
    iso7816::testing::ScriptedApduStack stack;
    testing::InspectablePivService service(&stack, testing::pivAid(), iso7816::Aid(), 7);
    service.setSettings(row.settings);
    std::vector<testing::KeyEntry> occupied;
    for (std::uint8_t reference : row.occupied) occupied.push_back({reference, 1, 2048, {}});
    service.setCardContent(testing::keyContent(occupied));
    auto records = std::make_unique<std::vector<KeyContainerRecord>>();
    for (const Record& r : row.records) {
      KeyContainerRecord record;
      record.keyReference = r.reference;
      record.role = r.role;
      record.contactUseRule.rule = r.useRule;
      records->push_back(record);
    }
    service.setKeyContainers(std::move(records));
    datamodel::RsaPrivateKeyObject rsa("key");
    datamodel::EcPrivateKeyObject ec("key");
    // The two key objects have unrelated pointer types, so one side is cast to the common base to
    // give the conditional expression a single type.
    const datamodel::PrivateKeyObject* key = row.keyType == 1 ? static_cast<datamodel::PrivateKeyObject*>(&rsa) : &ec;
    std::uint8_t reference = 0;
    const bool found = service.findFreeKeyReference(key, row.forGeneration, row.canDerive, reference);
    // The reference counts only when the search succeeded; a failure is mapped to nullopt, so the
    // initial 0 is never taken for a result.
    EXPECT_EQ(found ? std::optional<std::uint8_t>(reference) : std::nullopt, row.expected);
    testing::expectScriptDone(stack);
  }
}

}  // namespace
}  // namespace scframework::piv
