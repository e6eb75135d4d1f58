// Key generation and import over a service that allocates identifiers and answers the hooks,
// with a card that answers the public-key slots; the connection must stay silent.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/card/keymaterial.h"
#include "scframework/card/tests/servicetest.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/derlength.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;
using scframework::core::formatString;
using scframework::iso7816::testing::ScriptedApduStack;
namespace dm = scframework::datamodel;

const char kAppAid[] = "A000000308";
// A DER object identifier: tag 06, length 08, then eight bytes. The curve test at the end of these
// tests expects it to give prime256v1.
const char kP256[] = "06082A8648CE3D030107";

// Joins the path elements with slashes and appends the identifier as four hex digits: A000000308
// with 0x0105 gives A000000308/0105. An empty list gives the bare identifier, which is how an
// unset path shows up as 0000.
std::string describe(const dm::ObjectPath& path) {
  std::string text;
  for (const auto& element : path.adfList) text += hexOf(element) + "/";
  return text + formatString("%04X", static_cast<unsigned>(path.id));
}

// Key material as OpenSSL itself encodes it: the reference the service is checked against.
struct OpenSslKey {
  Bytes publicPart;  // uncompressed EC point or RSA modulus
  Bytes spki;
  // Taken over the complete DER of spki, algorithm part included, and not over the key bits alone.
  Bytes sha1;
  Bytes privateValue;  // EC scalar
};

// Takes ownership of pkey and frees it before returning, so a caller must not use it afterwards.
// The result holds plain copies and keeps no OpenSSL object alive.
OpenSslKey fromPkey(EVP_PKEY* pkey, bool ec) {
  OpenSslKey key;
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself. It has to go back through
  // OPENSSL_free once the bytes are copied.
  const int length = i2d_PUBKEY(pkey, &der);
  key.spki.assign(der, der + length);
  OPENSSL_free(der);
  key.sha1.resize(SHA_DIGEST_LENGTH);
  SHA1(key.spki.data(), key.spki.size(), key.sha1.data());
  if (ec) {
    std::size_t size = 0;
    // The first call, without a buffer, reports the size; the second one fills the buffer.
    EVP_PKEY_get_octet_string_param(pkey, "encoded-pub-key", nullptr, 0, &size);
    key.publicPart.resize(size);
    EVP_PKEY_get_octet_string_param(pkey, "encoded-pub-key", key.publicPart.data(), size, &size);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, "priv", &d);
    // BN_num_bytes does not count leading zero bytes, so a scalar may come out shorter than the 32
    // bytes of the curve.
    key.privateValue.resize(BN_num_bytes(d));
    BN_bn2bin(d, key.privateValue.data());
    BN_free(d);
  } else {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pkey, "n", &n);
    // The bare modulus, 128 bytes for 1024 bits, without the zero byte that a DER INTEGER puts
    // before a value whose top bit is set.
    key.publicPart.resize(BN_num_bytes(n));
    BN_bn2bin(n, key.publicPart.data());
    BN_free(n);
  }
  EVP_PKEY_free(pkey);
  return key;
}

// A new random key at each call, so two calls give two different keys and the tests compare
// against computed values instead of constants.
OpenSslKey p256Key() { return fromPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), true); }

// The exponent is a parameter because it is part of the encoded key: the same modulus with 3 and
// with 65537 gives different SHA-1 identifiers.
OpenSslKey rsaKey(unsigned long exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  // The set1 form takes a copy, so e can be freed right after the call.
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
  BN_free(e);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_keygen(ctx, &pkey);
  EVP_PKEY_CTX_free(ctx);
  return fromPkey(pkey, false);
}

// Answers the public-key slots: the reads after generation and the point and modulus reads.
class KeysCard : public Iso7816Card {
 public:
  // Card and service write into one log, which is what lets a test check the order of steps across
  // the two.
  KeysCard(ScriptedApduStack* stack, std::vector<std::string>& sharedLog) : Iso7816Card(stack), log(sharedLog) {}
  CardResult readPublicKey(std::uint8_t keyReference, std::uint32_t keyType, ByteBuffer&) override {
    log.push_back(formatString("readPublicKey %02X %u", static_cast<unsigned>(keyReference), keyType));
    // One answer serves both public-key reads, while the two generation calls succeed regardless.
    // That lets a test fail the step just before generation. The output buffer is left alone.
    return publicKeyAnswer;
  }
  CardResult readPublicKeyData(std::uint8_t keyReference, std::uint32_t keyType, ByteBuffer&) override {
    log.push_back(formatString("readPublicKeyData %02X %u", static_cast<unsigned>(keyReference), keyType));
    return publicKeyAnswer;
  }
  CardResult generateKeyPair(std::uint8_t keyReference, ByteBuffer& point) override {
    log.push_back(formatString("point %02X", static_cast<unsigned>(keyReference)));
    // Hands out whatever the test put into publicPart, well formed or not; the row with a point
    // off the curve relies on that.
    point = ByteBuffer(publicPart);
    return CardResult::Success;
  }
  CardResult generateKeyPairRaw(std::uint8_t keyReference, ByteBuffer& modulus) override {
    log.push_back(formatString("modulus %02X", static_cast<unsigned>(keyReference)));
    modulus = ByteBuffer(publicPart);
    return CardResult::Success;
  }
  CardResult setObjectState(std::uint16_t id, std::uint32_t state, bool flag, bool output) override {
    log.push_back(formatString("setObjectState %04X %u %d %d", static_cast<unsigned>(id), state, flag, output));
    return CardResult::Success;
  }
  CardResult publicKeyAnswer = CardResult::Success;
  Bytes publicPart;
  // Refers to a member of the derived service, which is destroyed before its CardService base. A
  // destructor added to this class must therefore not write to it.
  std::vector<std::string>& log;  // the service's
};

// Allocates identifiers, answers the hooks and records what reaches the card content.
class KeysService : public CardService {
 public:
  explicit KeysService(ScriptedApduStack* stack) : CardService(stack, scframework::iso7816::Aid(bytes(kAppAid)),
                                                               scframework::iso7816::Aid(), 0) {
    // Done in the constructor's body because the log has to exist before the card can refer to it,
    // and members are built only after the base class.
    auto installed = std::make_unique<KeysCard>(stack, log);
    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. It gives
    // the tests access to a card handed over to the service.
    keysCard = installed.get();
    installCard(std::move(installed));
  }
  // Hands out the same identifier at each call, since nextKeyId is not advanced. A refusal is
  // logged too and leaves id untouched.
  bool reservedQueryC(const dm::KeyObject*, std::uint16_t& id) override {
    log.push_back("reservedQueryC");
    if (!allocatesKeys) return false;
    id = nextKeyId;
    return true;
  }
  void reservedNotification(dm::DataObject* object) override {
    log.push_back("reservedNotification " + describe(object->getPath()));
  }
  // The common answer of the hooks below: one setting makes whichever hook the service calls fail,
  // and the log tells which one it was.
  ServiceResult hook(const std::string& name) {
    log.push_back(name);
    return hookAnswer;
  }
  ServiceResult prepareRsaKeyGeneration(dm::PrivateKeyObject*, dm::PublicKeyObject* publicKey) override {
    // Plays a hook that picks its own exponent by writing it into the public key before
    // generation. With hookExponent empty nothing is written, and the service has to supply its
    // default of 01 00 01.
    if (!hookExponent.empty()) static_cast<dm::RsaPublicKeyObject*>(publicKey)->setPublicExponent(hookExponent);
    return hook("prepareRsaKeyGeneration");
  }
  ServiceResult prepareEcKeyGeneration(dm::PrivateKeyObject*, dm::PublicKeyObject*) override {
    return hook("prepareEcKeyGeneration");
  }
  ServiceResult prepareKeyRegeneration(dm::SecretKeyObject*) override { return hook("prepareKeyRegeneration"); }
  ServiceResult prepareRsaKeyImport(dm::RsaPublicKeyObject*) override { return hook("prepareRsaKeyImport"); }
  ServiceResult prepareEcKeyImport(dm::EcPublicKeyObject*) override { return hook("prepareEcKeyImport"); }
  // Option and material are written into the log, so a test can see that importKey passes them on
  // unchanged.
  ServiceResult importRsaPrivateKey(dm::PrivateKeyObject*, std::uint8_t option, std::uint32_t material) override {
    return hook(formatString("importRsaPrivateKey %u %u", static_cast<unsigned>(option), material));
  }
  ServiceResult importEcPrivateKey(dm::PrivateKeyObject*, std::uint8_t option, std::uint32_t material) override {
    return hook(formatString("importEcPrivateKey %u %u", static_cast<unsigned>(option), material));
  }
  ServiceResult importSecretKey(dm::SecretKeyObject*) override { return hook("importSecretKey"); }

  bool getDefaultApplicationAid(Bytes& aid) override {
    aid = bytes(kAppAid);
    return true;
  }
  bool getDefaultApplicationPath(dm::ObjectPath& path) override {
    // Resets the identifier along with the list, so nothing of the caller's earlier path survives.
    path = {};
    path.adfList.push_back(bytes(kAppAid));
    return true;
  }
  bool allocateOpaqueDataId(std::uint16_t& id) override {
    log.push_back("allocateOpaqueDataId");
    // One counter serves opaque data and certificates alike: the first object of a test gets 3000,
    // the next 3001, whichever kind they are.
    id = nextFileId++;
    return true;
  }
  bool allocateCertificateId(const dm::ObjectPath& path, std::uint16_t& id) override {
    // Logs the path as it stands at the call, which shows that the application is already settled
    // while the identifier is still 0000.
    log.push_back("allocateCertificateId " + describe(path));
    id = nextFileId++;
    return true;
  }
  ServiceResult createObjectFile(dm::DataObject* object, const Bytes& content) override {
    // Empty content leaves a trailing blank in the entry, and the failure test for opaque data
    // expects it.
    log.push_back("createObjectFile " + describe(object->getPath()) + " " + hexOf(content));
    return fileAnswer;
  }
  ServiceResult deleteKeyObject(std::int32_t objectType, std::int32_t keyType, const dm::ObjectPath& path) override {
    log.push_back(formatString("deleteKeyObject %d %d ", objectType, keyType) + describe(path));
    return ServiceResult::Success;
  }
  bool addObjectToCardContent(const dm::DataObject* object) override {
    std::string id;
    // Only key objects carry an id here. For opaque data and certificates the cast gives null and
    // the entry ends with the path.
    if (const auto* key = dynamic_cast<const dm::KeyObject*>(object)) id = " id " + hexOf(key->getId());
    log.push_back(formatString("add type %d ", object->getObjectType()) + describe(object->getPath()) + id);
    return true;
  }
  ServiceResult refreshStateRecord(Bytes application) override {
    log.push_back("refreshStateRecord " + hexOf(application));
    return ServiceResult::Success;
  }

  std::vector<std::string> log;
  KeysCard* keysCard = nullptr;
  bool allocatesKeys = true;
  std::uint16_t nextKeyId = 0x0105;
  std::uint16_t nextFileId = 0x3000;
  ServiceResult hookAnswer = ServiceResult::Success;
  // Affects the creation of files and nothing else; the key hooks follow hookAnswer.
  ServiceResult fileAnswer = ServiceResult::Success;
  Bytes hookExponent;
};

struct KeysBench {
  ScriptedApduStack stack;
  // Declared after the stack because it is built with a pointer to it: the stack then exists first
  // and goes away last.
  KeysService service{&stack};
  // Nothing of key generation or import goes to the connection itself.
  ~KeysBench() { EXPECT_EQ(sentCount(stack), 0u); }
};

dm::ObjectPath pathOf(std::vector<std::string> elements, std::uint16_t id) {
  dm::ObjectPath path;
  for (const auto& element : elements) path.adfList.push_back(bytes(element));
  path.id = id;
  return path;
}

struct EcPair {
  dm::EcPrivateKeyObject privateKey;
  dm::EcPublicKeyObject publicKey;
  EcPair() {
    // The curve is given on the public key alone. The test of a generated pair checks that the
    // private key has received it too.
    publicKey.setEcParams(bytes(kP256));
  }
};

// When generation cannot get an identifier, it ends in GeneralError before a command is sent, and
// the private key is not given an id.
TEST(ServiceKeyGeneration, ShippedHooksStopAtTheIdentifierAllocation) {
  ScriptedApduStack stack;
  OpenService service(&stack, kServiceAid, kSecondAid);
  EcPair pair;
  dm::SecretKeyObject secret;
  EXPECT_EQ(service.generateKeyPair(&pair.privateKey, &pair.publicKey), ServiceResult::GeneralError);
  EXPECT_EQ(service.generateSecretKey(&secret), ServiceResult::GeneralError);
  EXPECT_EQ(sentCount(stack), 0u);
  EXPECT_TRUE(pair.privateKey.getId().empty());
}

// Pairs that must not end up in the card content, whether they fail on the arguments or only after
// the card has answered. The rows build their objects inside the call, so no state passes from one
// row to the next.
TEST(ServiceKeyGeneration, RefusedPairs) {
  struct Row {
    const char* name;
    std::function<ServiceResult(KeysService&)> call;
    ServiceResult expected;
  };
  const std::vector<Row> rows = {
      {"no private key",
       [](KeysService& s) {
         dm::EcPublicKeyObject publicKey;
         return s.generateKeyPair(nullptr, &publicKey);
       },
       ServiceResult::GeneralError},
      {"different key types",
       [](KeysService& s) {
         dm::EcPrivateKeyObject privateKey;
         dm::RsaPublicKeyObject publicKey;
         return s.generateKeyPair(&privateKey, &publicKey);
       },
       ServiceResult::GeneralError},
      {"unknown curve",
       [](KeysService& s) {
         EcPair pair;
         pair.publicKey.setEcParams(bytes("06032B0601"));
         return s.generateKeyPair(&pair.privateKey, &pair.publicKey);
       },
       ServiceResult::InvalidParameter},
      {"secret key of type 4 with size 12",
       [](KeysService& s) {
         dm::SecretKeyObject secret;
         secret.setKeyType(4);
         // Size 12 is refused for type 4, while the table of secret keys further down has the same
         // type accepted with 24.
         secret.setKeySize(12);
         return s.generateSecretKey(&secret);
       },
       ServiceResult::GeneralError},
      {"no secret key", [](KeysService& s) { return s.generateSecretKey(nullptr); }, ServiceResult::GeneralError},
      {"card point off the curve",
       [](KeysService& s) {
         // Starts with 04 like an uncompressed point but is far shorter than the 65 bytes P-256
         // needs. The error can show only after the card step, when the public key is encoded.
         s.keysCard->publicPart = bytes("04AABBCC");
         EcPair pair;
         return s.generateKeyPair(&pair.privateKey, &pair.publicKey);
       },
       ServiceResult::GeneralError},
  };
  for (const auto& row : rows) {
    KeysBench bench;
    EXPECT_EQ(row.call(bench.service), row.expected) << row.name;
    // A rfind from position 0 can match at the very start only, so this asks whether an entry
    // begins with add. No refused pair may have been added to the card content.
    for (const auto& entry : bench.service.log) EXPECT_EQ(entry.rfind("add", 0), std::string::npos) << row.name;
  }
}

// The card returns the point of a key made by OpenSSL, and the service has to build the same
// SubjectPublicKeyInfo and the same hash from it. An error in the DER encoding would change the
// identifier, and the comparison would fail.
TEST(ServiceKeyGeneration, EcPairIdentifiedByTheSha1OfItsPublicKey) {
  const OpenSslKey reference = p256Key();
  KeysBench bench;
  bench.service.keysCard->publicPart = reference.publicPart;
  EcPair pair;
  ASSERT_EQ(bench.service.generateKeyPair(&pair.privateKey, &pair.publicKey), ServiceResult::Success);

  EXPECT_EQ(hexOf(pair.privateKey.getId()), hexOf(reference.sha1));
  EXPECT_EQ(pair.privateKey.getId().size(), 20u);
  EXPECT_EQ(pair.publicKey.getId(), pair.privateKey.getId());
  EXPECT_EQ(hexOf(pair.privateKey.getPublicKeyInfo()), hexOf(reference.spki));
  EXPECT_EQ(pair.publicKey.getPublicKeyInfo(), reference.spki);
  EXPECT_EQ(pair.publicKey.getEcPoint(), reference.publicPart);
  EXPECT_EQ(hexOf(pair.privateKey.getEcParams()), kP256);
  EXPECT_EQ(pair.privateKey.getKeySize(), 256u);
  // Records the kind of generation: 2 for an EC pair, 1 for RSA in the next test.
  EXPECT_EQ(pair.privateKey.getKeyGen(), 2);
  EXPECT_EQ(pair.publicKey.getNative(), 0);
  EXPECT_TRUE(pair.privateKey.getKeyProperties().test(dm::kKeyPropertyLocal));
  // No adfList: both objects land in the default application; the public key first.
  const std::string id = hexOf(reference.sha1);
  // The order is part of the contract: identifier, hook, public-key read, generation, then the two
  // additions and one refresh. The card is addressed with 05, the low byte of the identifier 0105.
  // Object type 5 is the public key and 6 the private one.
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{
                                   "reservedQueryC",
                                   "prepareEcKeyGeneration",
                                   "readPublicKeyData 05 2",
                                   "point 05",
                                   "add type 5 A000000308/0105 id " + id,
                                   "add type 6 A000000308/0105 id " + id,
                                   "refreshStateRecord A000000308",
                               }));
  EXPECT_EQ(describe(pair.publicKey.getPath()), "A000000308/0105");
}

// The card returns the modulus alone, so the exponent has to come from the public key object or
// the default. The reference key is made with the same exponent; a wrong assumption would change
// both the encoded key and the identifier derived from it.
TEST(ServiceKeyGeneration, RsaExponentOfThePublicKeyObject) {
  struct Row {
    const char* name;
    unsigned long exponent;
    const char* hookExponent;  // what the hook writes into the public key; empty: nothing
    const char* presetId;
    const char* expectedExponent;
  };
  const std::vector<Row> rows = {
      {"nothing given: 01 00 01", 65537, "", "", "010001"},
      {"the hook gave 3", 3, "03", "", "03"},
      {"an id already set is kept", 65537, "", "C0FFEE", "010001"},
  };
  for (const auto& row : rows) {
    const OpenSslKey reference = rsaKey(row.exponent);
    KeysBench bench;
    bench.service.keysCard->publicPart = reference.publicPart;
    bench.service.hookExponent = bytes(row.hookExponent);
    dm::RsaPrivateKeyObject privateKey;
    dm::RsaPublicKeyObject publicKey;
    publicKey.setKeySize(1024);
    // The identifier 0 asks for an allocation, while the two path elements stay. The refresh later
    // names the first element alone, A0000003080000, without 3F00.
    privateKey.setPath(pathOf({"A0000003080000", "3F00"}, 0));
    // Set on the private key only. The public key must end up with the same id, since a differing
    // one would no longer pair the two.
    privateKey.setId(bytes(row.presetId));
    ASSERT_EQ(bench.service.generateKeyPair(&privateKey, &publicKey), ServiceResult::Success) << row.name;
    // The dereference tests for an empty string: without a preset id the hash of the public key is
    // expected, otherwise the preset itself.
    const std::string id = *row.presetId ? row.presetId : hexOf(reference.sha1);
    EXPECT_EQ(hexOf(privateKey.getId()), id) << row.name;
    EXPECT_EQ(publicKey.getId(), privateKey.getId()) << row.name;
    EXPECT_EQ(privateKey.getPublicKeyInfo(), reference.spki) << row.name;
    EXPECT_EQ(hexOf(privateKey.getPublicExponent()), row.expectedExponent) << row.name;
    EXPECT_EQ(hexOf(publicKey.getPublicExponent()), row.expectedExponent) << row.name;
    EXPECT_EQ(privateKey.getPublicModulus(), reference.publicPart) << row.name;
    EXPECT_EQ(privateKey.getKeySize(), 1024u) << row.name;
    EXPECT_EQ(privateKey.getKeyGen(), 1) << row.name;
    // A path with adfList is kept.
    EXPECT_EQ(bench.service.log, (std::vector<std::string>{
                                     "reservedQueryC",
                                     "prepareRsaKeyGeneration",
                                     "readPublicKey 05 1",
                                     "modulus 05",
                                     "add type 5 A0000003080000/3F00/0105 id " + id,
                                     "add type 6 A0000003080000/3F00/0105 id " + id,
                                     "refreshStateRecord A0000003080000",
                                 }))
        << row.name;
  }
}

// A failure after the identifier was allocated has to give the key object free again. The release
// shows as two setObjectState calls on 0105, with the flag first 0 and then 1, and a state of 2
// for EC and 1 for RSA. The table also fixes the difference between the kinds: a failed RSA
// preparation releases, a failed EC preparation does not.
TEST(ServiceKeyGeneration, CardStepFailuresReleaseTheKeyObject) {
  struct Row {
    const char* name;
    bool ec;
    bool hookFails;
    std::vector<std::string> trail;
  };
  const std::vector<Row> rows = {
      {"EC public-key read", true, false,
       {"reservedQueryC", "prepareEcKeyGeneration", "readPublicKeyData 05 2", "setObjectState 0105 2 0 1",
        "setObjectState 0105 2 1 1"}},
      {"EC preparation: no release", true, true, {"reservedQueryC", "prepareEcKeyGeneration"}},
      {"RSA public-key read", false, false,
       {"reservedQueryC", "prepareRsaKeyGeneration", "readPublicKey 05 1", "setObjectState 0105 1 0 1",
        "setObjectState 0105 1 1 1"}},
      {"RSA preparation", false, true,
       {"reservedQueryC", "prepareRsaKeyGeneration", "setObjectState 0105 1 0 1", "setObjectState 0105 1 1 1"}},
  };
  for (const auto& row : rows) {
    KeysBench bench;
    // Fails exactly one step per row. Both failures have to reach the caller as AccessDenied, so
    // the result alone does not tell them apart; the trail does.
    if (row.hookFails) bench.service.hookAnswer = ServiceResult::AccessDenied;
    else bench.service.keysCard->publicKeyAnswer = CardResult::AccessDenied;
    EcPair ec;
    dm::RsaPrivateKeyObject rsaPrivate;
    dm::RsaPublicKeyObject rsaPublic;
    const ServiceResult result = row.ec ? bench.service.generateKeyPair(&ec.privateKey, &ec.publicKey)
                                        : bench.service.generateKeyPair(&rsaPrivate, &rsaPublic);
    EXPECT_EQ(result, ServiceResult::AccessDenied) << row.name;
    EXPECT_EQ(bench.service.log, row.trail) << row.name;
  }
}

// Secret keys have no public part to hash, so the id is made of two bytes instead, 05 and the key
// type: type 3 gives 0503.
TEST(ServiceKeyGeneration, SecretKeys) {
  struct Row {
    const char* name;
    std::int32_t keyType;
    std::uint32_t size;
    std::int32_t keyGen;
  };
  const std::vector<Row> rows = {
      {"type 3", 3, 16, 3},
      {"type 4 of 24 bytes", 4, 24, 4},
      {"type 5 keeps its keyGen", 5, 16, 9},
  };
  for (const auto& row : rows) {
    KeysBench bench;
    dm::SecretKeyObject secret;
    secret.setKeyType(row.keyType);
    secret.setKeySize(row.size);
    // A value that neither type 3 nor type 4 produces. It shows which types overwrite keyGen (3
    // becomes 3, 4 becomes 4) and that type 5 leaves it at 9.
    secret.setKeyGen(9);
    ASSERT_EQ(bench.service.generateSecretKey(&secret), ServiceResult::Success) << row.name;
    EXPECT_EQ(hexOf(secret.getId()), formatString("05%02X", row.keyType)) << row.name;
    EXPECT_EQ(secret.getKeyGen(), row.keyGen) << row.name;
    EXPECT_EQ(secret.getNative(), 0) << row.name;
    EXPECT_EQ(bench.service.log, (std::vector<std::string>{"reservedQueryC", "prepareKeyRegeneration",
                                                            "add type 7 A000000308/0105 id " + hexOf(secret.getId()),
                                                            "refreshStateRecord A000000308"}))
        << row.name;
  }
}

// Import.

std::unique_ptr<dm::RsaPrivateKeyObject> fullRsaPrivateKey() {
  auto key = std::make_unique<dm::RsaPrivateKeyObject>();
  key->setPublicModulus(bytes("C1C2C3"));
  key->setPublicExponent(bytes("010001"));
  key->setPrimeP(bytes("11"));
  key->setPrimeQ(bytes("13"));
  key->setExponentP(bytes("05"));
  key->setExponentQ(bytes("07"));
  key->setCoefficient(bytes("09"));
  return key;
}

// Incomplete keys fail before anything happens: no identifier is asked for, no hook runs and no
// refresh is signalled. The refused object types further down differ, as they do signal the
// change.
TEST(ServiceImportKey, MissingMaterialIsRefusedBeforeAnyCommand) {
  struct Row {
    const char* name;
    // Returns the base type because importKey takes a DataObject and works out the kind by itself.
    std::function<std::unique_ptr<dm::DataObject>()> make;
  };
  const std::vector<Row> rows = {
      {"RSA private key without coefficient",
       [] {
         auto key = fullRsaPrivateKey();
         key->setCoefficient({});
         return std::unique_ptr<dm::DataObject>(std::move(key));
       }},
      {"RSA public key without exponent",
       [] {
         auto key = std::make_unique<dm::RsaPublicKeyObject>();
         key->setPublicModulus(bytes("C1C2"));
         return std::unique_ptr<dm::DataObject>(std::move(key));
       }},
      {"EC public key without point",
       [] {
         auto key = std::make_unique<dm::EcPublicKeyObject>();
         key->setEcParams(bytes(kP256));
         return std::unique_ptr<dm::DataObject>(std::move(key));
       }},
      {"EC private key on an unknown curve",
       [] {
         auto key = std::make_unique<dm::EcPrivateKeyObject>();
         key->setEcParams(bytes("06032B0601"));
         key->setValue(bytes("01"));
         return std::unique_ptr<dm::DataObject>(std::move(key));
       }},
  };
  for (const auto& row : rows) {
    KeysBench bench;
    auto object = row.make();
    // With an application and an identifier already set, a missing path cannot be the reason for
    // the refusal.
    object->setPath(pathOf({kAppAid}, 0x0102));
    EXPECT_EQ(bench.service.importKey(object.get(), 0, 0), ServiceResult::InvalidParameter) << row.name;
    EXPECT_TRUE(bench.service.log.empty()) << row.name << ": " << ::testing::PrintToString(bench.service.log);
  }
  KeysBench bench;
  EXPECT_EQ(bench.service.importKey(nullptr, 0, 0), ServiceResult::InvalidParameter);
}

// Two ways to the target path: the opaque object has none and lands in the default application,
// while the certificate keeps its own application and gets just the identifier.
TEST(ServiceImportKey, OpaqueDataAndCertificatesBecomeFiles) {
  KeysBench bench;
  dm::OpaqueDataObject opaque("data");
  opaque.setValue(bytes("0102"));
  dm::X509CertificateObject certificate;
  // Two bytes that are no complete certificate; the import passes the value on to the file as it
  // is.
  certificate.setValue(bytes("3082"));
  certificate.setPath(pathOf({"A0000003080000"}, 0));
  ASSERT_EQ(bench.service.importKey(&opaque, 0, 0), ServiceResult::Success);
  ASSERT_EQ(bench.service.importKey(&certificate, 0, 0), ServiceResult::Success);
  EXPECT_EQ(describe(opaque.getPath()), "A000000308/3000");
  EXPECT_EQ(describe(certificate.getPath()), "A0000003080000/3001");
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{
                                   "allocateOpaqueDataId",
                                   "createObjectFile A000000308/3000 0102",
                                   "add type 0 A000000308/3000",
                                   "refreshStateRecord A000000308",
                                   "allocateCertificateId A0000003080000/0000",
                                   "createObjectFile A0000003080000/3001 3082",
                                   "add type 1 A0000003080000/3001",
                                   "refreshStateRecord A0000003080000",
                               }));

  // When the file cannot be created, the error comes back unchanged and the object is neither
  // added nor followed by a refresh.
  KeysBench failing;
  failing.service.fileAnswer = ServiceResult::NoMemory;
  dm::OpaqueDataObject other("data");
  EXPECT_EQ(failing.service.importKey(&other, 0, 0), ServiceResult::NoMemory);
  EXPECT_EQ(failing.service.log, (std::vector<std::string>{"allocateOpaqueDataId", "createObjectFile A000000308/3000 "}));
}

// These objects are turned away by their type and not for missing material. The result differs
// with the case, NotSupported for the object type and NotImplemented for the key type, but the
// refresh is logged in both.
TEST(ServiceImportKey, RefusedTypesStillSignalTheChange) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<dm::DataObject>()> make;
    ServiceResult expected;
  };
  const std::vector<Row> rows = {
      {"certificate attributes", [] { return std::unique_ptr<dm::DataObject>(new dm::CertificateAttributObject()); },
       ServiceResult::NotSupported},
      {"unknown key type",
       [] {
         auto key = std::make_unique<dm::PublicKeyObject>();
         // The base class is used with a key type that matches neither RSA nor EC, so the import
         // passes the object type and stops at the key type.
         key->setKeyType(9);
         key->setPath(pathOf({kAppAid}, 0x0102));
         return std::unique_ptr<dm::DataObject>(std::move(key));
       },
       ServiceResult::NotImplemented},
  };
  for (const auto& row : rows) {
    KeysBench bench;
    auto object = row.make();
    EXPECT_EQ(bench.service.importKey(object.get(), 0, 0), row.expected) << row.name;
    EXPECT_EQ(bench.service.log, (std::vector<std::string>{"refreshStateRecord A000000308"})) << row.name;
  }
}

// An object type above 7.
class FutureObject : public dm::OpaqueDataObject {
 public:
  // One above type 7, the number under which secret keys are logged, so it is the first value past
  // the known range.
  std::int32_t getObjectType() const override { return 8; }
};

TEST(ServiceImportKey, TypesAboveSecretKeysAreNotSupported) {
  KeysBench bench;
  FutureObject object;
  EXPECT_EQ(bench.service.importKey(&object, 0, 0), ServiceResult::NotSupported);
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{"refreshStateRecord A000000308"}));
}

// Follows a key from its material to its identifier. Public and private halves of one key must
// come out with the same SHA-1, because that is what links them in the card content.
TEST(ServiceImportKey, KeysThroughTheirHooks) {
  const OpenSslKey ec = p256Key();
  const OpenSslKey rsa3 = rsaKey(3);
  struct Row {
    const char* name;
    std::function<std::unique_ptr<dm::KeyObject>()> make;
    // The hook entry expected first in the log. Only the two private-key hooks show the option 7
    // and the material 42.
    const char* hook;
    Bytes expectedId;
  };
  const std::vector<Row> rows = {
      {"EC public key",
       [&] {
         auto key = std::make_unique<dm::EcPublicKeyObject>();
         key->setEcParams(bytes(kP256));
         key->setEcPoint(ec.publicPart);
         return std::unique_ptr<dm::KeyObject>(std::move(key));
       },
       "prepareEcKeyImport", ec.sha1},
      {"EC private key: the public point from the value",
       [&] {
         auto key = std::make_unique<dm::EcPrivateKeyObject>();
         key->setEcParams(bytes(kP256));
         // The object has a scalar but no point. To reach the expected hash, the service has to
         // compute the public point from the scalar.
         key->setValue(ec.privateValue);
         return std::unique_ptr<dm::KeyObject>(std::move(key));
       },
       "importEcPrivateKey 7 42", ec.sha1},
      {"RSA public key with exponent 3 hashed with 03",
       [&] {
         auto key = std::make_unique<dm::RsaPublicKeyObject>();
         key->setPublicModulus(rsa3.publicPart);
         key->setPublicExponent(bytes("03"));
         return std::unique_ptr<dm::KeyObject>(std::move(key));
       },
       "prepareRsaKeyImport", rsa3.sha1},
      {"RSA private key",
       [&] {
         auto key = fullRsaPrivateKey();
         // Replaces the modulus and exponent and leaves the made-up primes. The expected hash then
         // proves that the identifier depends on the public components alone.
         key->setPublicModulus(rsa3.publicPart);
         key->setPublicExponent(bytes("03"));
         return std::unique_ptr<dm::KeyObject>(std::move(key));
       },
       "importRsaPrivateKey 7 42", rsa3.sha1},
      {"an id already set is kept",
       [&] {
         auto key = std::make_unique<dm::EcPublicKeyObject>();
         key->setEcParams(bytes(kP256));
         key->setEcPoint(ec.publicPart);
         key->setId(bytes("0A0B"));
         return std::unique_ptr<dm::KeyObject>(std::move(key));
       },
       "prepareEcKeyImport", bytes("0A0B")},
  };
  for (const auto& row : rows) {
    KeysBench bench;
    auto key = row.make();
    // The identifier is set, so reservedQueryC must be missing from the log; the next test covers
    // a key without one.
    key->setPath(pathOf({kAppAid}, 0x0102));
    ASSERT_EQ(bench.service.importKey(key.get(), 7, 42), ServiceResult::Success) << row.name;
    EXPECT_EQ(hexOf(key->getId()), hexOf(row.expectedId)) << row.name;
    EXPECT_EQ(bench.service.log,
              (std::vector<std::string>{row.hook,
                                        formatString("add type %d A000000308/0102 id ", key->getObjectType()) +
                                            hexOf(row.expectedId),
                                        "refreshStateRecord A000000308"}))
        << row.name;
  }
}

// Without a path the service first announces the object, still with path 0000, then asks for an
// identifier and puts the key into the default application as 0105.
TEST(ServiceImportKey, KeyWithoutIdentifierAsksTheHooks) {
  KeysBench bench;
  auto key = fullRsaPrivateKey();
  // A preset id skips the hashing, so the made-up modulus plays no part in the expected log.
  key->setId(bytes("01"));
  ASSERT_EQ(bench.service.importKey(key.get(), 0, 0), ServiceResult::Success);
  EXPECT_EQ(describe(key->getPath()), "A000000308/0105");
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{
                                   "reservedNotification 0000",
                                   "reservedQueryC",
                                   "importRsaPrivateKey 0 0",
                                   "add type 6 A000000308/0105 id 01",
                                   "refreshStateRecord A000000308",
                               }));
}

// A failed import of a private key may have left something on the card, so it is followed by a
// deletion with object type 6, key type 1 and the path. The key is not added and no refresh
// follows, and the caller gets the hook's error.
TEST(ServiceImportKey, HookFailureDeletesWhatWasMade) {
  KeysBench bench;
  bench.service.hookAnswer = ServiceResult::AccessDenied;
  auto key = fullRsaPrivateKey();
  key->setPath(pathOf({"A0000003080000"}, 0x0102));
  EXPECT_EQ(bench.service.importKey(key.get(), 0, 0), ServiceResult::AccessDenied);
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{"importRsaPrivateKey 0 0",
                                                          "deleteKeyObject 6 1 A0000003080000/0102"}));
}

// Secret keys take a shorter route than private ones: no announcement before the identifier is
// asked for, and no deletion when the hook fails. A refused identifier gives GeneralError, while a
// refusing hook passes its own error on.
TEST(ServiceImportKey, SecretKeys) {
  KeysBench bench;
  dm::SecretKeyObject secret;
  secret.setKeyType(3);
  ASSERT_EQ(bench.service.importKey(&secret, 0, 0), ServiceResult::Success);
  EXPECT_EQ(hexOf(secret.getId()), "0503");
  EXPECT_EQ(bench.service.log, (std::vector<std::string>{"reservedQueryC", "importSecretKey",
                                                          "add type 7 A000000308/0105 id 0503",
                                                          "refreshStateRecord A000000308"}));

  KeysBench unallocated;
  unallocated.service.allocatesKeys = false;
  dm::SecretKeyObject other;
  EXPECT_EQ(unallocated.service.importKey(&other, 0, 0), ServiceResult::GeneralError);

  KeysBench failing;
  failing.service.hookAnswer = ServiceResult::AccessDenied;
  dm::SecretKeyObject third;
  EXPECT_EQ(failing.service.importKey(&third, 0, 0), ServiceResult::AccessDenied);
  EXPECT_EQ(failing.service.log, (std::vector<std::string>{"reservedQueryC", "importSecretKey"}));
}

// The curve of DER-encoded parameters, asked in turns and again: each answer is that of its own
// bytes, whichever were asked before.
TEST(KeyMaterial, CurveOfEachParametersItsOwn) {
  const struct {
    const char* row;
    const char* params;
    const char* curve;  // empty: none
  } rows[] = {
      {"P-256", kP256, "prime256v1"},
      {"P-384", "06052B81040022", "secp384r1"},
      {"P-521", "06052B81040023", "secp521r1"},
      {"an identifier that names no curve", "06092A864886F70D010101", ""},
      {"the P-384 identifier cut short", "06052B810400", ""},
      {"P-256's arcs with one more", "06092A8648CE3D03010701", ""},
      {"not an identifier", "04052B81040022", ""},
      {"no bytes", "", ""},
  };
  // The later rounds ask for the same bytes after other curves and failures have come in between.
  // An answer remembered for the wrong parameters would show up there and not in the first round.
  for (int round = 0; round < 3; ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.row) + ", round " + std::to_string(round));
      const auto curve = keymaterial::curveOf(scframework::core::hexToBytes(row.params));
      // A plain comparison of two truths: a curve must be found exactly when the row names one.
      // The cut identifier announces five bytes and has four, and the longer one begins with the
      // P-256 bytes, so neither a prefix nor a partial match may count.
      ASSERT_EQ(curve.has_value(), *row.curve != '\0');
      if (curve) EXPECT_EQ(curve->getName(), row.curve);
    }
  }
}


// Two encodings of one key give one public value (an RSA key read from the card is given the
// exponent 01 00 01, its certificate may name another); other keys and bytes that make no key do
// not pass for it.
TEST(KeyMaterial, PublicValueTellsKeysApartWhateverTheEncoding) {
  const auto p256 = keymaterial::curveOf(scframework::core::hexToBytes(kP256));
  ASSERT_TRUE(p256);
  // The top bit of C5 is set, so the encoded INTEGER needs a leading zero byte that the public
  // value must not depend on. The other modulus differs in the last byte alone.
  const Bytes modulus(256, 0xC5);
  Bytes otherModulus = modulus;
  otherModulus.back() = 0xC7;
  const Bytes ecKey = keymaterial::ecSpkiOfPrivateValue(*p256, Bytes(32, 0x11));
  const Bytes otherEcKey = keymaterial::ecSpkiOfPrivateValue(*p256, Bytes(32, 0x12));
  // Checked first because an empty encoding would make the EC rows below meaningless.
  ASSERT_FALSE(ecKey.empty());
  const struct {
    const char* row;
    Bytes a;
    Bytes b;
    bool same;
  } rows[] = {
      {"RSA, exponent 3 and 01 00 01", keymaterial::rsaSpki(modulus, {0x03}), keymaterial::rsaSpki(modulus, {1, 0, 1}),
       true},
      {"RSA, another modulus", keymaterial::rsaSpki(modulus, {1, 0, 1}), keymaterial::rsaSpki(otherModulus, {1, 0, 1}),
       false},
      {"EC, the same point", ecKey, keymaterial::ecSpki(*p256, keymaterial::publicValue(ecKey)), true},
      {"EC, another point", ecKey, otherEcKey, false},
      {"RSA and EC", keymaterial::rsaSpki(modulus, {1, 0, 1}), ecKey, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // Two values that could not be decoded would both be empty and so compare equal; this keeps a
    // row from passing that way.
    ASSERT_FALSE(keymaterial::publicValue(row.a).empty());
    ASSERT_FALSE(keymaterial::publicValue(row.b).empty());
    EXPECT_EQ(keymaterial::publicValue(row.a) == keymaterial::publicValue(row.b), row.same);
  }
  // No bytes, an empty SEQUENCE, and a real key with its last five bytes cut off. An empty result
  // is how publicValue reports failure, and callers have to check for it before comparing.
  for (const Bytes& none : {Bytes(), Bytes{0x30, 0x00}, Bytes(ecKey.begin(), ecKey.end() - 5)})
    EXPECT_TRUE(keymaterial::publicValue(none).empty());
}

// A self-signed-looking certificate of the key of a DER SubjectPublicKeyInfo (signed by a key of
// its own); OpenSSL keeps an EC point in the form the SPKI gives it.
Bytes certificateOf(const Bytes& spki) {
  // Made once on the first call and kept for the rest of the run. The signature belongs to this
  // key and not to the certified one, so it would not verify with the key inside the certificate.
  static EVP_PKEY* issuer = EVP_EC_gen("P-256");
  // d2i_PUBKEY moves the pointer it is given, hence a separate variable.
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())),
                                                         &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  // An SPKI that OpenSSL cannot decode gives an empty result, which the calling test asserts
  // against before it uses the certificate.
  if (!key || !certificate) return {};
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  // Points into the certificate, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Holder"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a change made afterwards
  // would not be covered.
  if (X509_sign(certificate.get(), issuer, EVP_sha256()) <= 0) return {};
  Bytes der(static_cast<std::size_t>(i2d_X509(certificate.get(), nullptr)));
  // i2d_X509 advances the pointer while writing. A copy is passed so that the vector's own start
  // stays known; the call before it, with null, only measured the length.
  unsigned char* out = der.data();
  i2d_X509(certificate.get(), &out);
  return der;
}

// Builds one DER element with a single tag byte. The length field grows with the value: two bytes
// of content give 02, 128 bytes give 81 80.
Bytes tlv(std::uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  unsigned char length[scframework::crypto::kMaxDerLengthFieldSize];
  out.insert(out.end(), length, length + scframework::crypto::writeDerLength(length, value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Takes the first part by value and extends that copy, so the arguments in the nested calls below
// stay unchanged.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// SubjectPublicKeyInfo of an RSA key whose modulus INTEGER has the bytes given (leading zeros kept).
Bytes rsaSpkiOfInteger(const Bytes& modulus, const Bytes& exponent) {
  // The algorithm part of an RSA key: the identifier followed by 05 00, the DER NULL that stands
  // for its empty parameters.
  const Bytes algorithm = tlv(0x30, concat(tlv(0x06, scframework::core::hexToBytes("2A864886F70D010101")), {0x05, 0x00}));
  const Bytes key = tlv(0x30, concat(tlv(0x02, modulus), tlv(0x02, exponent)));
  // The 00 in front of the key is the BIT STRING's count of unused bits. The modulus goes in as
  // given, so a caller whose value has its top bit set has to add the zero byte itself, or the
  // INTEGER reads as negative.
  return tlv(0x30, concat(algorithm, tlv(0x03, concat({0x00}, key))));
}

// SubjectPublicKeyInfo of a P-256 key with its point compressed.
Bytes compressedP256Spki(const Bytes& uncompressedPoint) {
  // The last byte of 04, x, y holds the lowest bit of y. An even y gives the prefix 02, an odd one
  // 03, and that single bit is enough to recover y.
  Bytes point{static_cast<std::uint8_t>(0x02 | (uncompressedPoint.back() & 1))};
  // Copies x, bytes 1 to 32 of the 65-byte point, so the result has 33 bytes. The offsets fit
  // P-256 and no larger curve.
  point.insert(point.end(), uncompressedPoint.begin() + 1, uncompressedPoint.begin() + 33);
  const Bytes algorithm = tlv(0x30, concat(tlv(0x06, scframework::core::hexToBytes("2A8648CE3D0201")),
                                           scframework::core::hexToBytes(kP256)));
  return tlv(0x30, concat(algorithm, tlv(0x03, concat({0x00}, point))));
}

// A certificate certifies a key whatever the encoding of either (the byte comparison and the
// decoding agree), not another key; with nothing to tell apart (no key held, bytes that make no
// key) it passes, as a key it cannot check is not withheld.
TEST(KeyMaterial, CertificateCertifiesItsKeyWhateverTheEncoding) {
  // The exponent 3 matters: the card's modulus is later encoded with 01 00 01, and the two
  // encodings then really differ.
  const OpenSslKey rsa = rsaKey(3);
  const OpenSslKey otherRsa = rsaKey(65537);
  const OpenSslKey ec = p256Key();
  const OpenSslKey otherEc = p256Key();
  const Bytes rsaCertificate = certificateOf(rsa.spki);
  const Bytes ecCertificate = certificateOf(ec.spki);
  const Bytes compressed = compressedP256Spki(ec.publicPart);
  // Needs the point to stay compressed inside the certificate, which the check on the framed key
  // below confirms before the rows rely on it.
  const Bytes compressedCertificate = certificateOf(compressed);
  ASSERT_FALSE(rsaCertificate.empty());
  ASSERT_FALSE(ecCertificate.empty());
  ASSERT_FALSE(compressedCertificate.empty());
  const auto framed = scframework::crypto::framedPublicKeyInfo(compressedCertificate);
  ASSERT_EQ(Bytes(framed.begin(), framed.end()), compressed) << "the certificate holds the compressed point";
  // The public value of a compressed point is the full uncompressed one, and that makes the two
  // forms comparable.
  ASSERT_EQ(keymaterial::publicValue(compressed), ec.publicPart);
  // The rows pair each certificate with its key in other encodings and with foreign keys in those
  // same encodings. The foreign rows matter as much as the matching ones: they show that tolerance
  // for leading zeros or a compressed point does not let a different key through.
  const struct {
    const char* row;
    Bytes certificate;
    Bytes spki;
    bool certifies;
  } rows[] = {
      {"RSA, the certificate's own encoding", rsaCertificate, rsa.spki, true},
      {"RSA, read from the card with 01 00 01 assumed", rsaCertificate, keymaterial::rsaSpki(rsa.publicPart, {1, 0, 1}),
       true},
      {"RSA, the modulus with two leading zero bytes", rsaCertificate,
       rsaSpkiOfInteger(concat({0x00, 0x00}, rsa.publicPart), {0x03}), true},
      {"RSA, another modulus", rsaCertificate, otherRsa.spki, false},
      {"RSA, another modulus with a leading zero byte", rsaCertificate,
       rsaSpkiOfInteger(concat({0x00}, otherRsa.publicPart), {0x03}), false},
      {"RSA certificate, EC key", rsaCertificate, ec.spki, false},
      {"EC, the certificate's own encoding", ecCertificate, ec.spki, true},
      {"EC, the point compressed", ecCertificate, compressed, true},
      {"EC, a certificate of the compressed point", compressedCertificate, ec.spki, true},
      {"EC, another key", ecCertificate, otherEc.spki, false},
      {"EC, another key compressed", ecCertificate, compressedP256Spki(otherEc.publicPart), false},
      {"EC, a certificate of the compressed point, another key", compressedCertificate, otherEc.spki, false},
      {"EC certificate, RSA key", ecCertificate, rsa.spki, false},
      {"no key held", ecCertificate, {}, true},
      {"a held key that makes no key", ecCertificate, {0x30, 0x00}, true},
      {"a certificate that makes no key", {0x30, 0x03, 0x02, 0x01, 0x01}, ec.spki, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // True here can also mean that there was nothing to compare, as in the last three rows, so a
    // caller must not take it as proof of a match.
    EXPECT_EQ(keymaterial::certifiesKey(row.certificate, row.spki), row.certifies);
  }
}

}  // namespace
