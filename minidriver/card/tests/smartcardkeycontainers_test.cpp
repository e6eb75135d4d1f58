// Key containers of the card object over the in-process virtual card with the PIV service's own
// card model: the key objects it hands to the PIV service (recorded where a test scripts the
// service's answer), the result mapping, the saved container map, the container's public key,
// key sizes, the ECDH pair and the key-type constraint.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "minidriver/card/containermap.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/context/contextlookups.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/pivkeytesting.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace kelvane::minidriver::testing {
namespace {

namespace dm = scframework::datamodel;
using Bytes = std::vector<std::uint8_t>;
using scframework::piv::testing::certificateKey;
using scframework::piv::testing::Pkey;

// The curve parameters are whole DER object identifiers, with tag 06 and the length byte: 06 08 is
// followed by eight content bytes, 06 05 by five. The tests compare them with the key objects' EC
// parameters as hex text, so a value without its two leading bytes would not match.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kP521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
const Bytes kF4 = {0x01, 0x00, 0x01};
// The scripted service gives this reference to a new private key. Tests see it as the identifier
// "95" and, after a scripted import, as the path id 0x0195.
constexpr std::uint8_t kScriptedKeyReference = 0x95;

std::string hex(const Bytes& value) { return scframework::core::bytesToHex(value); }

// What the card object handed to the PIV service.
struct HandedKey {
  // The values are copies taken at the moment of the call. The scripted service, and the card
  // object after it, may still change the key object, and a snapshot keeps what was handed over
  // before that.
  std::int32_t objectType = 0;
  std::int32_t keyType = 0;
  std::string label;
  std::string containerName;
  // The value -1 in the index and in the key spec marks a key that is not a private key object,
  // since snapshot fills the container fields for private keys alone.
  int containerIndex = -1;
  int keySpec = -1;
  std::uint32_t keySize = 0;
  unsigned long usages = 0;
  unsigned long properties = 0;
  // Four digits in this order, 1 for yes. "1001" is a private key that can be destroyed but
  // neither modified nor copied; "0001" is a public key that can be destroyed.
  std::string flags;  // priv, modifiable, copyable, destroyable
  std::uint8_t defaultCredentialId = 0;
  Bytes id;
  Bytes ecParams;
  Bytes ecPoint;
  Bytes modulus;
  Bytes exponent;
  std::vector<Bytes> components;  // p, q, dp, dq, qinv
  std::uint16_t pathId = 0;
};

// Reads the common attributes through the base class and then tries each concrete kind with a
// dynamic_cast. The casts are independent of one another: an EC private key passes both the
// private key test and the EC private key test. Fields that a kind does not have keep their
// defaults.
HandedKey snapshot(const dm::KeyObject& key) {
  HandedKey h;
  h.objectType = key.getObjectType();
  h.keyType = key.getKeyType();
  h.label = key.getLabel();
  h.keySize = key.getKeySize();
  h.usages = key.getKeyOperations().to_ulong();
  h.properties = key.getKeyProperties().to_ulong();
  // The empty std::string in front makes the + signs join text. Without it the first two
  // characters would be added as integers.
  h.flags = std::string() + (key.isPrivate() ? '1' : '0') + (key.isModifiable() ? '1' : '0') +
            (key.isCopyable() ? '1' : '0') + (key.isDestroyable() ? '1' : '0');
  h.defaultCredentialId = key.getDefaultCredentialId();
  h.id = key.getId();
  h.pathId = key.getPath().id;
  if (const auto* p = dynamic_cast<const dm::PrivateKeyObject*>(&key)) {
    h.containerName = p->getContainerName();
    h.containerIndex = p->getContainerIndex();
    h.keySpec = p->getKeySpec();
  }
  if (const auto* k = dynamic_cast<const dm::EcPrivateKeyObject*>(&key)) h.ecParams = k->getEcParams();
  if (const auto* k = dynamic_cast<const dm::EcPublicKeyObject*>(&key)) {
    h.ecParams = k->getEcParams();
    h.ecPoint = k->getEcPoint();
  }
  if (const auto* k = dynamic_cast<const dm::RsaPrivateKeyObject*>(&key)) {
    h.modulus = k->getPublicModulus();
    h.exponent = k->getPublicExponent();
    // The order p, q, dp, dq, qinv is the one in which the RSA import test lists the key's own
    // numbers, and that test compares them by position.
    h.components = {k->getPrimeP(), k->getPrimeQ(), k->getExponentP(), k->getExponentQ(), k->getCoefficient()};
  }
  if (const auto* k = dynamic_cast<const dm::RsaPublicKeyObject*>(&key)) {
    h.modulus = k->getPublicModulus();
    h.exponent = k->getPublicExponent();
  }
  return h;
}

// Answers of the PIV service that a test puts in place of the card's; unset ones go to the card.
struct KeyScript {
  // While this is set it answers every generation. It is not used up, unlike the import and
  // deletion queues below, so one assignment serves a whole table of rows.
  std::optional<ServiceResult> generate;
  // Each scripted import or deletion takes one answer from the front. Once a queue is empty the
  // next call goes to the real service and so to the virtual card; a test therefore queues one
  // answer for each call it expects, such as two for the private and public part of an import.
  std::deque<ServiceResult> imports;
  std::deque<ServiceResult> deletions;
  // The result and the bytes are set separately, so a test can combine a failure with output
  // bytes. Like the generation answer, it stays in force until it is reset.
  std::optional<std::pair<ServiceResult, Bytes>> publicKeyRead;
  std::optional<std::int32_t> cardType;

  // Filled by scripted calls alone, in call order. A call that is passed on to the real service
  // leaves no trace here, so an empty list does not by itself show that nothing was sent. The list
  // grows until the test clears it.
  std::vector<HandedKey> handed;
  std::vector<std::string> deleted;  // "kind keyType pathId"
  int publicKeyReads = 0;
};

// Stands between the card object and the PIV service: a method answers from the script if there is
// an answer and otherwise calls the base class. The script belongs to the test fixture and is held
// by plain pointer, so it has to outlive the service.
class KeyPivService : public scframework::piv::PivService {
 public:
  KeyPivService(scframework::iso7816::ApduStack* connection, const scframework::iso7816::Aid& aid,
                const scframework::iso7816::Aid& secondAid, std::int32_t cardType, KeyScript* script)
      : PivService(connection, aid, secondAid, cardType), m_pScript(script) {}

  // Lets a test present another card type without another virtual card. The script is read at each
  // call, so a change takes effect on a card object that already exists.
  std::int32_t getCardType() const override {
    return m_pScript->cardType ? *m_pScript->cardType : PivService::getCardType();
  }

  ServiceResult generateKeyPair(dm::PrivateKeyObject* privateKey, dm::PublicKeyObject* publicKey) override {
    if (!m_pScript->generate) return PivService::generateKeyPair(privateKey, publicKey);
    // Both snapshots come before the identifier is set below, so they show the identifier that the
    // card object passed in. The private key is recorded first; the tests rely on that order.
    m_pScript->handed.push_back(snapshot(*privateKey));
    m_pScript->handed.push_back(snapshot(*publicKey));
    // An identifier that the caller already set is kept. On a failure the key stays without one,
    // which is what lets the failure tests expect an empty key identifier.
    if (*m_pScript->generate == ServiceResult::Success && privateKey->getId().empty())
      privateKey->setId({kScriptedKeyReference});
    return *m_pScript->generate;
  }

  ServiceResult importKey(dm::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) override {
    auto* key = dynamic_cast<dm::KeyObject*>(object);
    // An object that is not a key goes to the real service and uses up no answer.
    if (m_pScript->imports.empty() || key == nullptr) return PivService::importKey(object, option, keyMaterial);
    m_pScript->handed.push_back(snapshot(*key));
    const ServiceResult result = m_pScript->imports.front();
    m_pScript->imports.pop_front();
    // A successful private key import gets a path and an identifier, as the card object needs them
    // for the public part that follows. The path id is 0x0100 | 0x95 = 0x0195. The snapshot was
    // taken earlier and does not show them.
    if (result == ServiceResult::Success && key->getObjectType() == dm::kObjectPrivateKey) {
      dm::ObjectPath path = key->getPath();
      path.id = 0x0100 | kScriptedKeyReference;
      key->setPath(path);
      key->setId({kScriptedKeyReference});
    }
    return result;
  }

  ServiceResult deleteKeyObject(std::int32_t objectType, std::int32_t keyType, const dm::ObjectPath& path) override {
    if (m_pScript->deletions.empty()) return PivService::deleteKeyObject(objectType, keyType, path);
    // One line of text for each deletion, with the object and key type in decimal and the path id
    // as four hex digits, so a test can compare the whole sequence of deletions at once.
    m_pScript->deleted.push_back(std::to_string(objectType) + " " + std::to_string(keyType) + " " +
                                 scframework::core::formatString("%04X", path.id));
    const ServiceResult result = m_pScript->deletions.front();
    m_pScript->deletions.pop_front();
    return result;
  }

  ServiceResult readPublicKey(const dm::ObjectPath& keyPath, bool isEc, Bytes& publicKey) override {
    // Counted before the script is looked at, so reads from the card and scripted answers both
    // count. A count of 0 then shows that the card object did not ask at all.
    ++m_pScript->publicKeyReads;
    if (!m_pScript->publicKeyRead) return PivService::readPublicKey(keyPath, isEc, publicKey);
    // The bytes are written even when the scripted result is a failure. A test uses this to see
    // whether the card object goes by the result or by the bytes.
    publicKey = m_pScript->publicKeyRead->second;
    return m_pScript->publicKeyRead->first;
  }

 private:
  KeyScript* m_pScript;
};

// An RSA private key of primes of the given sizes and public exponent, from OpenSSL's numbers;
// retried until the modulus has pBits + qBits bits.
std::unique_ptr<scframework::crypto::RSAPrivateKey> makeRsaKey(int pBits, int qBits, unsigned long exponent) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
  // Every number is owned by a unique_ptr that clears its memory on release, so the early numbers
  // of a retry and the private values need no clean-up code.
  auto bn = [] { return Bn(BN_new(), &BN_clear_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn e = bn(), p = bn(), q = bn(), n = bn(), p1 = bn(), q1 = bn(), phi = bn(), d = bn(), dp = bn(), dq = bn(),
     qinv = bn(), g = bn();
  BN_set_word(e.get(), exponent);
  auto prime = [&](BIGNUM* out, int bits, BIGNUM* minusOne) {
    // The public exponent has an inverse modulo (p-1)(q-1) only if it shares no factor with p-1 or
    // q-1. With exponent 3, for example, a prime of the form 3k+1 is thrown away. The function
    // also leaves p-1 in minusOne, which the CRT exponents below are reduced by.
    do {
      BN_generate_prime_ex(out, bits, 0, nullptr, nullptr, nullptr);
      BN_sub(minusOne, out, BN_value_one());
      BN_gcd(g.get(), minusOne, e.get(), ctx.get());
    } while (!BN_is_one(g.get()));
  };
  // The product of a 1016-bit and a 1032-bit number has 2047 or 2048 bits, and the tests count on
  // the full length. Equal primes are refused as well, because q would then have no inverse modulo
  // p.
  do {
    prime(p.get(), pBits, p1.get());
    prime(q.get(), qBits, q1.get());
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
  } while (BN_num_bits(n.get()) != pBits + qBits || BN_cmp(p.get(), q.get()) == 0);
  // The private exponent d is the inverse of e modulo (p-1)(q-1). It serves here just to derive dp
  // = d mod (p-1) and dq = d mod (q-1). The coefficient is the inverse of q modulo p, so swapping
  // the primes would need a new coefficient and not merely a new order.
  BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
  BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get());
  BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
  // BN_num_bytes gives the shortest length, without leading zero bytes: a 1016-bit prime becomes
  // 127 bytes. The padding test depends on getting such short components.
  auto buffer = [](const BIGNUM* value) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    return scframework::core::IntBuffer<unsigned char>(bytes);
  };
  // Neither the modulus nor the public exponent is passed; the key has to give both from these
  // five numbers, and the tests read them back before they use the key.
  return scframework::crypto::createRsaPrivateKey(buffer(p.get()), buffer(q.get()), buffer(dp.get()),
                                                  buffer(dq.get()), buffer(qinv.get()));
}

Bytes spkiOf(EVP_PKEY* key) {
  // With a null pointer i2d_PUBKEY allocates the output itself, and the caller must free it. A
  // length of zero or less means that the encoding failed, and the result is then an empty vector.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

class KeyContainerTest : public CardObjectFixture {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    useSettings({{u"DisableSM", 1}});
    // The factory puts a KeyPivService under the card object. It remembers the service by plain
    // pointer before ownership moves to the caller, so m_pService is the service made last and is
    // valid as long as the card object that owns it.
    scframework::card::setPivServiceFactory([this](scframework::iso7816::ApduStack* connection,
                                                   const scframework::iso7816::Aid& aid,
                                                   const scframework::iso7816::Aid& secondAid, std::int32_t cardType) {
      auto service = std::make_unique<KeyPivService>(connection, aid, secondAid, cardType, &m_script);
      m_pService = service.get();
      return std::unique_ptr<scframework::card::CardService>(std::move(service));
    });
  }

  // The card object over the preset (tavrin-0242 unless the test asks for another).
  // A later card goes into a reader of its own ("Virtual PCD 00 01", ...).
  std::unique_ptr<TavrinSmartcard> card(const char* presetName = "tavrin-0242") {
    // The previous connection is closed first, so a test that asks for a second card must have let
    // go of the earlier card object by then. The tests do this with a reset at the end of a loop
    // pass or with a block of their own.
    disconnect();
    m_cards.push_back(std::make_unique<vcard::VirtualCard>(vcard::preset(presetName)));
    m_pCard = m_cards.back().get();
    std::u16string reader = kReader;
    // The last character of the reader name becomes the card's position: '0' for the first card,
    // '1' for the second. A single digit is enough for ten cards in one test.
    reader.back() = static_cast<char16_t>(u'0' + m_cards.size() - 1);
    m_pcsc.addCard(*m_pCard, reader);
    connect(reader.c_str());
    auto object = createTavrinSmartcard(m_context, m_handle);
    // A function that returns a value cannot use the ASSERT macros, which leave with a plain
    // return. A card object that is not valid is reported, and the test goes on with it.
    EXPECT_TRUE(object->isValid());
    return object;
  }

  void disconnect() {
    // The card handle goes before the context it was opened in. Both are then set to zero, so a
    // second call does nothing. The card is left as it is, without a reset.
    if (m_handle) SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
    if (m_context) SCardReleaseContext(m_context);
    m_handle = 0;
    m_context = 0;
  }

  // A public key object of the slot in the first application, with the private key's path.
  template <class Key>
  Key* addPublicKey(std::uint8_t reference) {
    // Needs a card object made by card() first, as the content belongs to its service. If the slot
    // has no private key, the path keeps its default.
    dm::CardContent* content = m_pService->getCardContent();
    const dm::PrivateKeyObject* privateKey = findPrivateKeyById(content, {reference});
    auto key = std::make_unique<Key>("public");
    key->setId({reference});
    // Any class other than the RSA one is marked as an EC key, so the template fits these two
    // kinds of public key.
    key->setKeyType(std::is_same_v<Key, dm::RsaPublicKeyObject> ? dm::kKeyTypeRsa : dm::kKeyTypeEc);
    if (privateKey != nullptr) key->setPath(privateKey->getPath());
    // The pointer is taken before the move. The application owns the object from then on, and the
    // caller may still fill in a modulus or a point through the returned pointer.
    Key* added = key.get();
    content->applications().front()->addPublicKey(std::move(key));
    return added;
  }

  // The saved container map of the reader; empty without one.
  ContainerMap savedMap() {
    // The map is parsed again from the saved bytes at each call. A test therefore sees what was
    // really stored, and must call this again after a change instead of keeping an earlier map.
    ContainerMap map;
    auto& data = m_cache.reader(kReaderName).data;
    const auto found = data.find(kContainerMapRecord);
    if (found != data.end()) loadContainerMapFromBytes(found->second, map);
    return map;
  }

  std::string savedName(BYTE index) {
    // The text "(none)" keeps a missing entry apart from an entry with an empty name.
    const ContainerMap map = savedMap();
    const auto found = map.find(index);
    return found == map.end() ? std::string("(none)") : std::string(found->second.name);
  }

  KeyScript m_script;
  // Borrowed from the card object, which owns the service; set anew each time the factory runs.
  KeyPivService* m_pService = nullptr;
  // Members are destroyed in reverse order: first the installed backend, then the in-process
  // reader layer, then the cards it was given by reference. Earlier cards also stay in this list,
  // so that a reader whose card is no longer in use does not point at a destroyed one.
  std::vector<std::unique_ptr<vcard::VirtualCard>> m_cards;
  vcard::VirtualCard* m_pCard = nullptr;
  vcard::InProcessCards m_pcsc;
  // Has to come after m_pcsc, which it takes at construction. The backend is in place before SetUp
  // runs and stays until the fixture goes.
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
};

// Scripted success keeps the virtual card out of the generation, so the test sees just how the
// card object translates a key spec into a pair of key objects.
TEST_F(KeyContainerTest, GenerationHandsKeyObjectsOfTheKeySpec) {
  struct Row {
    const char* name;
    DWORD keySpec;
    std::int32_t keyType;
    unsigned long privateUsages;
    unsigned long publicUsages;
    Bytes ecParams;
  };
  // Key type 1 goes with the RSA specs and 2 with the EC specs. Every private mask contains 0x04
  // and every public mask 0x40. AT_KEYEXCHANGE adds 0x22 to the private and 0x11 to the public key
  // (0x26 and 0x51), and the ECDHE specs add 0x100 to both (0x104 and 0x140).
  const Row rows[] = {
      {"AT_KEYEXCHANGE", 1, 1, 0x26, 0x51, {}},
      {"AT_SIGNATURE", 2, 1, 0x04, 0x40, {}},
      {"AT_ECDSA_P384", 4, 2, 0x04, 0x40, kP384},
      {"AT_ECDHE_P256", 6, 2, 0x104, 0x140, kP256},
      {"AT_ECDHE_P521", 8, 2, 0x104, 0x140, kP521},
  };
  // The spare slots of this card take a key of any kind: the card object finds one for each spec.
  auto object = card("tavrin-0242-user");
  m_script.generate = ServiceResult::Success;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so that positions 0 and 1 are this row's private and public key.
    m_script.handed.clear();
    std::string name = "container";
    Bytes keyId;
    // The size 2048 is passed for the EC rows too, and generation hands it on unchanged. An import
    // differs: it takes the size from the key itself.
    ASSERT_EQ(object->generateKey(9, row.keySpec, 2048, 1, name, keyId), 0u);
    ASSERT_EQ(m_script.handed.size(), 2u);
    const HandedKey& privateKey = m_script.handed[0];
    const HandedKey& publicKey = m_script.handed[1];
    EXPECT_EQ(privateKey.objectType, dm::kObjectPrivateKey);
    EXPECT_EQ(publicKey.objectType, dm::kObjectPublicKey);
    EXPECT_EQ(privateKey.keyType, row.keyType);
    EXPECT_EQ(publicKey.keyType, row.keyType);
    EXPECT_EQ(privateKey.usages, row.privateUsages);
    EXPECT_EQ(publicKey.usages, row.publicUsages);
    EXPECT_EQ(hex(privateKey.ecParams), hex(row.ecParams));
    EXPECT_EQ(hex(publicKey.ecParams), hex(row.ecParams));
    if (row.keyType == 1) {
      EXPECT_EQ(hex(privateKey.exponent), "010001");
      EXPECT_EQ(hex(publicKey.exponent), "010001");
    }
    EXPECT_EQ(privateKey.flags, "1001");
    EXPECT_EQ(publicKey.flags, "0001");
    EXPECT_EQ(privateKey.properties, 0x0Bu);
    EXPECT_EQ(publicKey.properties, 0x04u);
    EXPECT_EQ(privateKey.keySize, 2048u) << "the size argument";
    EXPECT_EQ(privateKey.label, "container");
    EXPECT_EQ(privateKey.containerName, "container");
    EXPECT_EQ(privateKey.containerIndex, 9);
    EXPECT_EQ(privateKey.keySpec, static_cast<int>(row.keySpec));
    EXPECT_EQ(hex(keyId), "95") << "the identifier the service gave";
  }
}

TEST_F(KeyContainerTest, GenerationSavesTheContainerByItsName) {
  auto object = card("tavrin-0242-user");  // a spare slot takes the P-256 agreement key
  m_script.generate = ServiceResult::Success;
  std::vector<ContainerMapEntry> before;
  // Enumerating the containers fills the saved map from the keys on the card, which gives index 0
  // an entry for the step further down that must not replace it.
  object->enumerateContainers(before, false);
  ASSERT_FALSE(before.empty());
  const std::string entryZero = before.front().name;

  // An empty name: a braced GUID text of 38 characters becomes the label.
  std::string name;
  Bytes keyId;
  ASSERT_EQ(object->generateKey(6, AT_ECDHE_P256, 256, 1, name, keyId), 0u);
  const std::string guid = m_script.handed[0].label;
  // Two braces, 32 hex digits and four hyphens make 38 characters. In the form 8-4-4-4-12 the
  // hyphens stand at positions 9, 14, 19 and 24, counted with the opening brace at 0, so the check
  // at 24 looks at the last one.
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  EXPECT_EQ(guid[24], '-');
  EXPECT_EQ(name, guid + " (4B454C5641)") << "the card's container name of the label";
  const ContainerMap map = savedMap();
  ASSERT_EQ(map.count(6), 1u);
  const ContainerMapEntry& entry = map.at(6);
  // The returned name is 38 + 13 = 51 characters long, and the entry holds 39 of them: the whole
  // GUID text and the blank after it.
  EXPECT_EQ(std::string(entry.name), name.substr(0, 39));
  EXPECT_EQ(entry.flags, 1u);
  EXPECT_EQ(entry.keySpec, static_cast<std::uint32_t>(AT_ECDHE_P256));
  EXPECT_EQ(entry.keySize, 256u);
  EXPECT_EQ(entry.pinId, 1u);
  EXPECT_EQ(entry.altPinId, 0xFFu);
  EXPECT_EQ(hex(entry.keyId), "95");

  // A caller's name over 39 characters is cut in the saved entry.
  std::string longName(45, 'n');
  // The previous call left "95" in the identifier. A filled identifier would name a slot, so it
  // has to be emptied for the service to choose one.
  keyId.clear();
  ASSERT_EQ(object->generateKey(7, AT_SIGNATURE, 2048, 1, longName, keyId), 0u);
  // The key object still carries all 45 characters, so the cut happens when the entry is saved.
  // The expected text is built anew because the call may write to its name argument.
  EXPECT_EQ(m_script.handed.back().label, std::string(45, 'n'));
  EXPECT_EQ(savedName(7), std::string(39, 'n'));

  // An index that has an entry keeps it.
  std::string other = "other";
  keyId.clear();
  ASSERT_EQ(object->generateKey(0, AT_SIGNATURE, 2048, 1, other, keyId), 0u);
  EXPECT_EQ(savedName(0), entryZero);

  // A caller's identifier names the slot of both key objects; the service gives them their
  // identifier once the card took the key.
  std::string named = "named";
  keyId = {0x9D};
  ASSERT_EQ(object->generateKey(8, AT_ECDSA_P256, 256, 1, named, keyId), 0u);
  // Each generation appends two snapshots, so the last two are the private and the public key of
  // this call.
  const std::size_t n = m_script.handed.size();
  EXPECT_EQ(m_script.handed[n - 2].pathId, 0x9D);
  EXPECT_EQ(m_script.handed[n - 1].pathId, 0x9D);
  EXPECT_EQ(hex(m_script.handed[n - 2].id), "");
  EXPECT_EQ(hex(keyId), "95");
}

// Runs each service result through generation, both halves of an import and deletion. All rows
// share one card object, which works because the scripted failures leave its key model and its
// saved map as they were.
TEST_F(KeyContainerTest, FailedKeyChangesMapTheirResultAndSaveNothing) {
  struct Row {
    const char* name;
    ServiceResult result;
    LONG expected;
  };
  const Row rows[] = {
      {"access denied", ServiceResult::AccessDenied, SCARD_W_SECURITY_VIOLATION},
      {"not supported", ServiceResult::NotSupported, SCARD_E_UNSUPPORTED_FEATURE},
      {"invalid parameter", ServiceResult::InvalidParameter, SCARD_E_INVALID_PARAMETER},
      {"general failure", ServiceResult::GeneralError, SCARD_F_UNKNOWN_ERROR},
      {"not found", ServiceResult::NotFound, SCARD_F_UNKNOWN_ERROR},
  };
  auto object = card();
  std::vector<ContainerMapEntry> entries;
  // Gives index 0 a saved entry, so that the deletion check can show that a failure keeps it.
  object->enumerateContainers(entries, false);
  // The preset's model has no public key object for 9A. With this one a deletion has two keys to
  // remove, both under the private key's path.
  addPublicKey<dm::EcPublicKeyObject>(0x9A);
  const std::string keyPath =
      scframework::core::formatString("%04X", findPrivateKeyById(m_pService->getCardContent(), {0x9A})->getPath().id);
  const auto ecKey = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("prime256v1"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      SCOPED_TRACE("generation");
      m_script.generate = row.result;
      std::string name;
      Bytes keyId;
      EXPECT_EQ(object->generateKey(10, AT_ECDSA_P256, 256, 1, name, keyId), static_cast<DWORD>(row.expected));
      // The name is the bare GUID text that was chosen before the service was asked. The card's
      // suffix, seen after a successful generation, is missing.
      EXPECT_EQ(name.size(), 38u) << "the GUID text stays";
      EXPECT_TRUE(keyId.empty());
      EXPECT_EQ(savedMap().count(10), 0u);
    }
    for (int failing = 0; failing < 2; ++failing) {
      SCOPED_TRACE(failing == 0 ? "import, private part" : "import, public part");
      m_script.imports.clear();
      // A success in front lets the private part through, so that the failure meets the public
      // part.
      if (failing == 1) m_script.imports.push_back(ServiceResult::Success);
      m_script.imports.push_back(row.result);
      std::string name = "imported";
      Bytes keyId;
      EXPECT_EQ(object->importKey(11, AT_ECDSA_P256, 0, 1, ecKey.get(), name, keyId), static_cast<DWORD>(row.expected));
      // An empty queue shows that the import got as far as the failing answer.
      EXPECT_TRUE(m_script.imports.empty());
      // In the second pass the private part had already been given the identifier 95, but it must
      // not reach the caller when the import as a whole fails.
      EXPECT_TRUE(keyId.empty());
      EXPECT_EQ(savedMap().count(11), 0u);
    }
    {
      SCOPED_TRACE("deletion");
      // The second answer is a success, so an error can come back only if the first result is
      // remembered while the second key is deleted.
      m_script.deletions = {row.result, ServiceResult::Success};
      m_script.deleted.clear();
      EXPECT_EQ(object->deleteContainer(0, AT_ECDSA_P256, {0x9A}), static_cast<DWORD>(row.expected));
      EXPECT_EQ(m_script.deleted, (std::vector<std::string>{"6 2 " + keyPath, "5 2 " + keyPath}))
          << "both keys are deleted, the first failure answers";
      EXPECT_EQ(savedMap().count(0), 1u);
    }
  }
}

TEST_F(KeyContainerTest, DeletionWithoutKeysInTheModelDropsTheEntry) {
  auto object = card();
  ContainerMapEntry entry;
  setContainerEntryName(entry, "gone");
  entry.flags = 1;
  // No key object has this identifier, so there is nothing for the service to delete, and the
  // container is known from its saved entry alone.
  entry.keyId = {0x42};
  ASSERT_EQ(object->setContainerMapEntry(12, entry), 0u);
  ASSERT_EQ(savedName(12), "gone");
  m_script.deletions = {ServiceResult::GeneralError};  // would answer a deletion, if one came
  EXPECT_EQ(object->deleteContainer(12, AT_SIGNATURE, {0x42}), 0u);
  EXPECT_TRUE(m_script.deleted.empty());
  EXPECT_EQ(savedMap().count(12), 0u);
}

// The primes are of unequal length on purpose: 1016 bits are 127 bytes and 1032 bits are 129, on
// either side of the 2048 / 16 = 128 bytes of a component in a 2048-bit key.
TEST_F(KeyContainerTest, RsaImportPadsComponentsAndKeepsTheKeysOwnSize) {
  // p of 1016 bits: 127 significant bytes in a 2048-bit key.
  const auto key = makeRsaKey(1016, 1032, 65537);
  ASSERT_TRUE(key && !key->isNull());
  ASSERT_EQ(key->getBits(), 2048);
  // Either prime may be the short one, so the test does not depend on the order in which the key
  // holds them.
  ASSERT_EQ(key->getPrime1().size() == 127 || key->getPrime2().size() == 127, true);
  auto object = card();
  m_script.imports = {ServiceResult::Success, ServiceResult::Success};
  std::string name = "imported";
  Bytes keyId;
  // The size argument of 1024 contradicts the 2048-bit key, so the checks below can tell which of
  // the two was used.
  ASSERT_EQ(object->importKey(13, AT_KEYEXCHANGE, 1024, 1, key.get(), name, keyId), 0u);
  ASSERT_EQ(m_script.handed.size(), 2u);
  const HandedKey& privateKey = m_script.handed[0];
  const HandedKey& publicKey = m_script.handed[1];
  EXPECT_EQ(privateKey.keySize, 2048u);
  EXPECT_EQ(publicKey.keySize, 2048u);
  EXPECT_EQ(privateKey.modulus.size(), 256u);
  EXPECT_EQ(hex(privateKey.exponent), "010001");
  ASSERT_EQ(privateKey.components.size(), 5u);
  const Bytes p = key->getPrime1().toVector();
  // A prime of 127 bytes gets one zero byte in front, which keeps its value. If the first prime is
  // the one of 129 bytes, it has to arrive unchanged.
  EXPECT_EQ(hex(privateKey.components[0]), (p.size() == 127 ? "00" : "") + hex(p));
  // q (1032 bits) and its exponent are longer than n/16 and stay whole; the others are padded.
  const std::vector<scframework::core::IntBuffer<unsigned char>> own = {
      key->getPrime1(), key->getPrime2(), key->getExponent1(), key->getExponent2(), key->getCoefficient()};
  // The expected length is 128 bytes or the component's own length, whichever is greater: 127
  // becomes 128 and 129 stays 129. Cutting a longer one would change its value.
  for (std::size_t i = 0; i < own.size(); ++i)
    EXPECT_EQ(privateKey.components[i].size(), std::max<std::size_t>(128, own[i].size())) << "component " << i;
  EXPECT_EQ(hex(publicKey.modulus), hex(key->getModulus().toVector()));
  EXPECT_EQ(hex(publicKey.exponent), "010001");
  EXPECT_EQ(publicKey.pathId, 0x0100 | kScriptedKeyReference) << "the public key takes the private key's path";
  EXPECT_EQ(hex(keyId), "95");
  const ContainerMap map = savedMap();
  ASSERT_EQ(map.count(13), 1u);
  EXPECT_EQ(map.at(13).keySize, 2048u) << "the key's own size, not the argument";
  EXPECT_EQ(map.at(13).keySpec, static_cast<std::uint32_t>(AT_KEYEXCHANGE));
}

// A P-521 coordinate takes 66 bytes, and 66 * 8 = 528, so a size worked out from the byte length
// would be wrong. The size argument is 0 and cannot be the source of the 521 either.
TEST_F(KeyContainerTest, EcImportTakesTheKeysCurveSizeInBits) {
  auto object = card();
  const auto key = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("secp521r1"));
  m_script.imports = {ServiceResult::Success, ServiceResult::Success};
  std::string name = "ec";
  Bytes keyId;
  ASSERT_EQ(object->importKey(14, AT_ECDHE_P521, 0, 1, key.get(), name, keyId), 0u);
  ASSERT_EQ(m_script.handed.size(), 2u);
  EXPECT_EQ(m_script.handed[0].keySize, 521u) << "66 bytes, 521 bits";
  EXPECT_EQ(hex(m_script.handed[0].ecParams), hex(kP521));
  EXPECT_EQ(m_script.handed[0].usages, 0x104u);
  EXPECT_EQ(hex(m_script.handed[1].ecPoint), hex(key->getPublicKeyBytes()));
  EXPECT_EQ(savedMap().at(14).keySize, 521u);
}

TEST_F(KeyContainerTest, ImportRefusesKeysItCannotStore) {
  auto object = card();
  // An otherwise usable 2048-bit key, so that the exponent alone can be the reason for the
  // refusal.
  const auto exponentThree = makeRsaKey(1024, 1024, 3);
  ASSERT_TRUE(exponentThree && !exponentThree->isNull());
  ASSERT_EQ(hex(exponentThree->getPublicExponent().toVector()), "03");
  const auto ecKey = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("prime256v1"));
  struct Row {
    const char* name;
    DWORD keySpec;
    const scframework::crypto::Key* key;
    LONG expected;
  };
  // The RSA key in the last row also has the exponent 3, but the answer is the one for a key of
  // the wrong kind and not the one for the exponent.
  const Row rows[] = {
      {"public exponent 3", AT_KEYEXCHANGE, exponentThree.get(), SCARD_E_INVALID_PARAMETER},
      {"no key", AT_SIGNATURE, nullptr, SCARD_F_UNKNOWN_ERROR},
      {"an EC key for an RSA key spec", AT_SIGNATURE, ecKey.get(), SCARD_F_UNKNOWN_ERROR},
      {"an RSA key for an EC key spec", AT_ECDSA_P256, exponentThree.get(), SCARD_F_UNKNOWN_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Making the card object has already exchanged commands with the card; from here the counter
    // shows those of this row's import alone.
    m_pCard->resetCounters();
    std::string name = "refused";
    Bytes keyId;
    EXPECT_EQ(object->importKey(15, row.keySpec, 2048, 1, row.key, name, keyId), static_cast<DWORD>(row.expected));
    // No import answers are scripted, so an import that got through would go to the real service
    // and would not be recorded in the handed list. The command counter is what shows that nothing
    // was sent.
    EXPECT_EQ(m_pCard->apduCount(), 0u) << "nothing reaches the card";
    EXPECT_TRUE(m_script.handed.empty());
    EXPECT_EQ(savedMap().count(15), 0u);
  }
}

// Walks through the three sources of a public key in reverse order of preference: the card's
// answer, the certificate when the card has none, and last the model's key object, which is used
// before the card is asked. All three must give the same encoding.
TEST_F(KeyContainerTest, ContainerInfoIsTheSlotsPublicKey) {
  auto object = card();
  for (std::uint8_t reference : {0x9A, 0x9C, 0x9E}) {
    SCOPED_TRACE(scframework::core::formatString("%02X", reference));
    Pkey key = certificateKey(*m_pService, reference);
    ASSERT_TRUE(key);
    const Bytes expected = spkiOf(key.get());

    // From the card's public key (the model has no public key object).
    m_script.publicKeyRead.reset();
    m_script.publicKeyReads = 0;
    Bytes spki;
    ASSERT_EQ(object->getContainerInfo({reference}, spki), 0u);
    EXPECT_EQ(hex(spki), hex(expected));
    EXPECT_EQ(m_script.publicKeyReads, 1);

    // From the certificate, when the card gives no public key.
    m_script.publicKeyRead = std::make_pair(ServiceResult::NotFound, Bytes());
    spki.clear();
    ASSERT_EQ(object->getContainerInfo({reference}, spki), 0u);
    EXPECT_EQ(hex(spki), hex(expected));

    // From the model's public key, without asking the card.
    if (reference == 0x9C) {
      const auto parsed = scframework::crypto::createRsaPublicKeyFromSpki(expected);
      ASSERT_TRUE(parsed);
      auto* publicKey = addPublicKey<dm::RsaPublicKeyObject>(reference);
      publicKey->setPublicModulus(parsed->getModulus().toVector());
      publicKey->setPublicExponent(parsed->getPublicExponent().toVector());
    } else {
      const auto parsed = scframework::crypto::createEcPublicKeyFromSpki(expected);
      ASSERT_TRUE(parsed);
      addPublicKey<dm::EcPublicKeyObject>(reference)->setEcPoint(parsed->getPublicKeyBytes());
    }
    m_script.publicKeyReads = 0;
    spki.clear();
    ASSERT_EQ(object->getContainerInfo({reference}, spki), 0u);
    EXPECT_EQ(hex(spki), hex(expected));
    EXPECT_EQ(m_script.publicKeyReads, 0);
  }
}

TEST_F(KeyContainerTest, ContainerInfoWithoutAnyPublicKey) {
  auto object = card();
  struct Row {
    const char* name;
    Bytes keyId;
    std::optional<std::pair<ServiceResult, Bytes>> read;
    LONG expected;
  };
  // The last two rows use 9A, which still has its certificate. If the read returned bytes, its
  // outcome stands and the certificate does not step in: a failure gives its own error, and a
  // point of two bytes gives the missing container error. In the test above, a failed read without
  // bytes did fall back to the certificate.
  const Row rows[] = {
      {"no such key", {0x42}, std::nullopt, SCARD_E_NO_KEY_CONTAINER},
      {"neither public key nor certificate", {0x9E}, std::make_pair(ServiceResult::NotFound, Bytes()),
       SCARD_E_NO_KEY_CONTAINER},
      {"a failed read that gave bytes", {0x9A}, std::make_pair(ServiceResult::AccessDenied, Bytes{0x04, 0x01}),
       SCARD_W_SECURITY_VIOLATION},
      {"a point that makes no key", {0x9A}, std::make_pair(ServiceResult::Success, Bytes{0x04, 0x01}),
       SCARD_E_NO_KEY_CONTAINER},
  };
  // 9E loses its certificate.
  dm::CardContent* content = m_pService->getCardContent();
  dm::X509CertificateObject* certificate = findCertificateById(content, {0x9E});
  ASSERT_NE(certificate, nullptr);
  // Copied before the removal, which takes the certificate object away from the model. The path is
  // then used for every application, since the certificate may be listed in any of them.
  const dm::ObjectPath path = certificate->getPath();
  for (const auto& application : content->applications()) application->removeCertificate(path);
  ASSERT_EQ(findCertificateById(content, {0x9E}), nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_script.publicKeyRead = row.read;
    // A marker byte, so that an output that was cleared on failure would be noticed.
    Bytes spki = {0xEE};
    EXPECT_EQ(object->getContainerInfo(row.keyId, spki), static_cast<DWORD>(row.expected));
    EXPECT_EQ(hex(spki), "EE") << "the output stays";
  }
}

TEST_F(KeyContainerTest, KeySizesFollowTheCardsMechanisms) {
  struct Row {
    const char* name;
    std::vector<CardSetting> settings;
    std::optional<dm::MechanismCapabilities> rsa;
    std::optional<dm::MechanismCapabilities> ec;
    DWORD keySpec;
    LONG expected;
    CARD_KEY_SIZES sizes;
  };
  const dm::MechanismCapabilities rsa4096{1024, 4096, {}};
  const dm::MechanismCapabilities ec521{224, 521, {}};
  // The sizes are version, minimum, default, maximum and increment. For RSA from 1024 to 4096 bits
  // the default is 2048. Switching deprecated algorithms off raises the minimum to 2048, and a
  // card that ends at 1024 pulls the default down to 1024. An EC spec has a single size in all
  // three places. A failure still sets the version to 1 and the rest to zero.
  const Row rows[] = {
      {"RSA", {}, rsa4096, ec521, AT_KEYEXCHANGE, 0, {1, 1024, 2048, 4096, 1024}},
      {"RSA, key spec 0", {}, rsa4096, ec521, 0, 0, {1, 1024, 2048, 4096, 1024}},
      {"RSA, deprecated algorithms off", {{u"DisableDeprecatedCryptographicAlgorithms", 1}}, rsa4096, ec521,
       AT_SIGNATURE, 0, {1, 2048, 2048, 4096, 1024}},
      {"RSA up to 1024", {}, dm::MechanismCapabilities{512, 1024, {}}, ec521, AT_SIGNATURE, 0,
       {1, 512, 1024, 1024, 1024}},
      {"RSA not on the card", {}, std::nullopt, ec521, AT_SIGNATURE, SCARD_E_INVALID_PARAMETER, {1, 0, 0, 0, 0}},
      {"P-256", {}, rsa4096, ec521, AT_ECDSA_P256, 0, {1, 256, 256, 256, 1}},
      {"P-384 key agreement", {}, rsa4096, ec521, AT_ECDHE_P384, 0, {1, 384, 384, 384, 1}},
      {"P-521", {}, rsa4096, ec521, AT_ECDHE_P521, 0, {1, 521, 521, 521, 1}},
      {"P-521 on an EC-384 card", {}, rsa4096, dm::MechanismCapabilities{224, 384, {}}, AT_ECDSA_P521,
       SCARD_E_UNSUPPORTED_FEATURE, {1, 0, 0, 0, 0}},
      {"EC not on the card", {}, rsa4096, std::nullopt, AT_ECDSA_P256, SCARD_E_INVALID_PARAMETER, {1, 0, 0, 0, 0}},
      {"key spec 9", {}, rsa4096, ec521, 9, SCARD_E_INVALID_PARAMETER, {1, 0, 0, 0, 0}},
  };
  auto object = card();
  // A reference to the live table of the service, so that the edits below change what the card
  // object sees without making a new one.
  scframework::card::MechanismMap& mechanisms = m_pService->getCryptoMechanisms();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useSettings(row.settings);
    // Entry 1 holds the RSA limits and entry 33 the EC limits. Both are removed first, so that a
    // row without a value really means a missing mechanism and not the one left by the previous
    // row.
    mechanisms.erase(1);
    mechanisms.erase(33);
    if (row.rsa) mechanisms[1] = *row.rsa;
    if (row.ec) mechanisms[33] = *row.ec;
    // The sevens show that all five fields are written, also when the call fails.
    CARD_KEY_SIZES sizes{7, 7, 7, 7, 7};
    EXPECT_EQ(object->getKeySizes(row.keySpec, sizes), static_cast<DWORD>(row.expected));
    EXPECT_EQ(sizes.dwVersion, row.sizes.dwVersion);
    EXPECT_EQ(sizes.dwMinimumBitlen, row.sizes.dwMinimumBitlen);
    EXPECT_EQ(sizes.dwDefaultBitlen, row.sizes.dwDefaultBitlen);
    EXPECT_EQ(sizes.dwMaximumBitlen, row.sizes.dwMaximumBitlen);
    EXPECT_EQ(sizes.dwIncrementalBitlen, row.sizes.dwIncrementalBitlen);
    // Set back to 0 so that one row's setting does not change the minimum size expected in the
    // next.
    useSettings({{u"DisableDeprecatedCryptographicAlgorithms", 0}});
  }
}

TEST_F(KeyContainerTest, TheCardsOwnMechanismsGiveTheirKeySizes) {
  struct Row {
    const char* preset;
    DWORD keySpec;
    LONG expected;
    DWORD maximum;
  };
  // Here the limits come from the presets themselves: the first card goes up to P-521 and the
  // second stops at P-384, so the same key spec succeeds on one and is refused on the other.
  const Row rows[] = {{"tavrin-0242", AT_KEYEXCHANGE, 0, 4096},
                      {"tavrin-0242", AT_ECDSA_P521, 0, 521},
                      {"tavrin-0241", AT_ECDSA_P521, SCARD_E_UNSUPPORTED_FEATURE, 0},
                      {"tavrin-0241", AT_ECDHE_P384, 0, 384}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.preset) + " spec " + std::to_string(row.keySpec));
    auto object = card(row.preset);
    CARD_KEY_SIZES sizes{};
    EXPECT_EQ(object->getKeySizes(row.keySpec, sizes), static_cast<DWORD>(row.expected));
    EXPECT_EQ(sizes.dwMaximumBitlen, row.maximum);
    object.reset();
  }
}

TEST_F(KeyContainerTest, AssociatedEcdhKeyAndFreeSpace) {
  struct Row {
    const char* preset;
    LONG expected;
    std::string ecdhKey;
  };
  // The key in 9A decides whether 9D is offered as its partner. With the preset that puts an RSA
  // key there, the call is refused and the marker 77 stays in the output.
  const Row rows[] = {{"tavrin-0242", 0, "9D"}, {"tavrin-0242-rsa9a", SCARD_E_INVALID_PARAMETER, "77"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preset);
    auto object = card(row.preset);
    Bytes ecdh = {0x77};
    EXPECT_EQ(object->getAssociatedEcdhKey({0x9A}, ecdh), static_cast<DWORD>(row.expected));
    EXPECT_EQ(hex(ecdh), row.ecdhKey);
    ecdh = {0x77};
    // An empty identifier and slot 9C have no partner on either card, and neither call touches the
    // output.
    EXPECT_EQ(object->getAssociatedEcdhKey({}, ecdh), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(object->getAssociatedEcdhKey({0x9C}, ecdh), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(hex(ecdh), "77");
    DWORD freeSpace = 0;
    EXPECT_EQ(object->getFreeSpace(freeSpace), 0u);
    EXPECT_EQ(freeSpace, 0xFFFFFFFFu);
    // The container limit is the capabilities' (32 for this family), as the cmapfile has it.
    DWORD maximum = 0;
    EXPECT_EQ(object->getMaxContainerCount(maximum), 0u);
    EXPECT_EQ(maximum, 32u);
    object.reset();
  }
}

TEST_F(KeyContainerTest, KeyTypeConstraint) {
  struct Row {
    const char* name;
    std::vector<CardSetting> settings;
    std::int32_t cardType;
    Bytes keyId;
    BYTE flag;
    BYTE expected;
  };
  const std::vector<CardSetting> nist = {{u"UseNistDefaultKeyType", 1}};
  // The rows follow the order of the decisions. The switch that turns the constraint off gives 0
  // before anything else counts. The NIST rule needs its setting, card type 11 and an identifier;
  // it then gives 1 for 9C and 9E and 0 for 9D and 9A. Otherwise the flag keeps its value. Where a
  // change is expected, the row starts from the opposite value.
  const Row rows[] = {
      {"constraint off", {{u"DisableKeyTypeConstraint", 1}}, 11, {0x9C}, 1, 0},
      {"constraint off wins over the NIST type", {{u"DisableKeyTypeConstraint", 1}, {u"UseNistDefaultKeyType", 1}},
       11, {0x9C}, 1, 0},
      {"NIST 9C signs", nist, 11, {0x9C}, 0, 1},
      {"NIST 9E signs", nist, 11, {0x9E}, 0, 1},
      {"NIST 9D does not", nist, 11, {0x9D}, 1, 0},
      {"NIST 9A does not", nist, 11, {0x9A}, 1, 0},
      {"NIST type on another card type", nist, 5, {0x9D}, 1, 1},
      {"NIST type without an identifier", nist, 11, {}, 1, 1},
      {"no settings: the flag stays", {}, 11, {0x9D}, 1, 1},
      {"no settings: the flag stays (0)", {}, 11, {0x9C}, 0, 0},
  };
  auto object = card();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both settings are put back to 0 first, since a row lists just the ones it needs and would
    // otherwise run with those of the row before.
    useSettings({{u"DisableKeyTypeConstraint", 0}, {u"UseNistDefaultKeyType", 0}});
    useSettings(row.settings);
    m_script.cardType = row.cardType;
    BYTE flag = row.flag;
    object->applyKeyTypeConstraint(flag, row.keyId);
    EXPECT_EQ(flag, static_cast<DWORD>(row.expected));
    BYTE baseFlag = row.flag;
    // The qualified name calls the base class directly and skips the override. The generic version
    // knows the off switch but not the NIST rule, so apart from that switch it leaves the flag
    // alone.
    object->Smartcard::applyKeyTypeConstraint(baseFlag, row.keyId);
    // Looks at the first setting of the row alone, so a row that turns the constraint off must
    // list that setting first.
    const bool off = !row.settings.empty() && row.settings.front().name == std::u16string(u"DisableKeyTypeConstraint");
    EXPECT_EQ(baseFlag, off ? 0 : row.flag) << "the generic card object";
  }
}

// The key pair in a slot of the virtual card's PIV application; null for an empty slot.
Pkey slotKey(const vcard::VirtualCard& card, std::uint8_t reference) {
  // A copy of the card's state, held in a local variable because the pointer passed to the parser
  // below points into it. The first application with a key in the slot supplies the result.
  const vcard::CardState state = card.state();
  for (const vcard::Application& application : state.applications) {
    const auto slot = application.keys.find(reference);
    if (slot == application.keys.end() || !slot->second.present()) continue;
    // d2i_AutoPrivateKey moves the pointer it is given, so it gets a variable of its own. The
    // parsed key is a new object that the returned Pkey owns.
    const unsigned char* p = slot->second.key.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(slot->second.key.size())));
  }
  return nullptr;
}

// Nothing is scripted here, so the calls run through the real PIV service to the virtual card. The
// test compares three places after each step: the key in the card's slot, the key objects in the
// model and the saved container map.
TEST_F(KeyContainerTest, GeneratedKeyLivesOnTheCardUntilItsContainerGoes) {
  auto object = card("empty");
  ASSERT_EQ(authenticateAdministrator(*object), 0u);
  // Kept from before the generation, so that the check below needs to know just that the object
  // changed and not what it contains.
  const std::optional<Bytes> keyInfoBefore = m_pCard->object({0x3F, 0xF7});
  // Key-management slots are not searched for generation: the caller names 9D.
  std::string name;
  Bytes keyId = {0x9D};
  ASSERT_EQ(object->generateKey(0, AT_ECDHE_P256, 256, 1, name, keyId), 0u);
  ASSERT_EQ(hex(keyId), "9D");
  const std::uint8_t reference = keyId.front();
  EXPECT_NE(m_pCard->object({0x3F, 0xF7}), keyInfoBefore) << "3FF7 lists the new key";
  Pkey onCard = slotKey(*m_pCard, reference);
  ASSERT_TRUE(onCard);

  dm::CardContent* content = m_pService->getCardContent();
  const auto* privateKey = dynamic_cast<const dm::EcPrivateKeyObject*>(findPrivateKeyById(content, keyId));
  const auto* publicKey = dynamic_cast<const dm::EcPublicKeyObject*>(findPublicKeyById(content, keyId));
  ASSERT_NE(privateKey, nullptr);
  ASSERT_NE(publicKey, nullptr);
  EXPECT_EQ(privateKey->getKeyOperations().to_ulong(), 0x104u);
  EXPECT_EQ(publicKey->getKeyOperations().to_ulong(), 0x140u);
  EXPECT_EQ(hex(privateKey->getEcParams()), hex(kP256));
  EXPECT_EQ(hex(publicKey->getEcParams()), hex(kP256));
  EXPECT_EQ(privateKey->getLabel().size(), 38u);
  ASSERT_EQ(savedMap().count(0), 1u);
  EXPECT_EQ(savedMap().at(0).keyId, keyId);

  Bytes spki;
  ASSERT_EQ(object->getContainerInfo(keyId, spki), 0u);
  // The public key reported for the container is compared with the one derived from the private
  // key inside the card, which shows that they belong together.
  EXPECT_EQ(hex(spki), hex(spkiOf(onCard.get())));

  ASSERT_EQ(object->deleteContainer(0, AT_ECDHE_P256, keyId), 0u);
  EXPECT_FALSE(slotKey(*m_pCard, reference));
  // The content pointer is still the one from before the deletion, so the check shows that the
  // model is updated in place and not only when it is read again.
  EXPECT_EQ(findPrivateKeyById(content, keyId), nullptr);
  EXPECT_EQ(findPublicKeyById(content, keyId), nullptr);
  EXPECT_EQ(savedMap().count(0), 0u);

  // Without an identifier the service picks the slot: the first that suits a signature key.
  name.clear();
  // Emptied because it still names 9D, and a filled identifier would send the new key to that
  // slot.
  keyId.clear();
  ASSERT_EQ(object->generateKey(1, AT_ECDSA_P384, 384, 1, name, keyId), 0u);
  ASSERT_EQ(hex(keyId), "9A");
  Pkey signatureKey = slotKey(*m_pCard, 0x9A);
  ASSERT_TRUE(signatureKey);
  spki.clear();
  ASSERT_EQ(object->getContainerInfo(keyId, spki), 0u);
  EXPECT_EQ(hex(spki), hex(spkiOf(signatureKey.get())));
  EXPECT_EQ(savedMap().at(1).keySize, 384u);
}

TEST_F(KeyContainerTest, RefusedGenerationSavesNothing) {
  auto object = card("empty");
  // The state is a copy; the changed knob reaches the card with setState.
  vcard::CardState state = m_pCard->state();
  state.knobs.refuseGeneration = true;
  m_pCard->setState(state);
  ASSERT_EQ(authenticateAdministrator(*object), 0u);  // the refusal is the knob's: 6A80
  std::string name;
  Bytes keyId;
  EXPECT_EQ(object->generateKey(0, AT_ECDSA_P256, 256, 1, name, keyId),
            static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
  EXPECT_EQ(savedMap().count(0), 0u);
  EXPECT_TRUE(keyId.empty());
  EXPECT_EQ(name.size(), 38u);
}

// Without the administrator's authentication (PIN id 2) the card itself refuses every key change
// (6982); the card object reports the security status and keeps its container map.
TEST_F(KeyContainerTest, WithoutTheAdministratorTheCardRefusesKeyChanges) {
  {
    SCOPED_TRACE("generation");
    auto object = card("empty");
    std::string name;
    // The slot is named because generation does not search the key-management slots. This way the
    // refusal comes from the card and not from a failed search for a slot.
    Bytes keyId = {0x9D};
    EXPECT_EQ(object->generateKey(0, AT_ECDHE_P256, 256, 1, name, keyId),
              static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_FALSE(slotKey(*m_pCard, 0x9D));
    EXPECT_EQ(savedMap().count(0), 0u);
  }
  {
    SCOPED_TRACE("import");
    const auto key = makeRsaKey(1024, 1024, 65537);
    ASSERT_TRUE(key && !key->isNull());
    auto object = card("empty");
    std::string name = "imported";
    Bytes keyId;
    EXPECT_EQ(object->importKey(1, AT_SIGNATURE, 1024, 1, key.get(), name, keyId),
              static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(savedMap().count(1), 0u);
    // A private key has five components. The refusal of the first one stops the other four, so
    // with the deletion of the slot the count is 1 + 1 = 2.
    EXPECT_EQ(m_pCard->apduCount(0xDB), 2u) << "the first component, refused, and the slot's deletion";
  }
  {
    SCOPED_TRACE("deletion");
    auto object = card();
    std::vector<ContainerMapEntry> entries;
    object->enumerateContainers(entries, false);
    // Gives the deletion a public key object besides the private one, as a model with just one of
    // the two would take a shorter path.
    addPublicKey<dm::EcPublicKeyObject>(0x9A);
    const std::size_t saved = savedMap().size();
    EXPECT_EQ(object->deleteContainer(0, AT_ECDSA_P256, {0x9A}), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_TRUE(slotKey(*m_pCard, 0x9A));
    EXPECT_EQ(savedMap().size(), saved);
  }
}

// Takes an imported key all the way to a signature. Comparing public keys shows that the right
// modulus arrived, while the signature also puts the private components to use.
TEST_F(KeyContainerTest, ImportedRsaKeySignsVerifiably) {
  const auto key = makeRsaKey(1024, 1024, 65537);
  ASSERT_TRUE(key && !key->isNull());
  auto object = card("empty");
  ASSERT_EQ(authenticateAdministrator(*object), 0u);
  std::string name = "imported";
  Bytes keyId;
  ASSERT_EQ(object->importKey(1, AT_SIGNATURE, 1024, 1, key.get(), name, keyId), 0u);
  ASSERT_EQ(keyId.size(), 1u);
  Pkey onCard = slotKey(*m_pCard, keyId.front());
  ASSERT_TRUE(onCard);
  EXPECT_EQ(hex(spkiOf(onCard.get())), hex(key->getSubjectPublicKeyInfo().toVector()));
  ASSERT_EQ(savedMap().count(1), 1u);
  // Two primes of 1024 bits make a 2048-bit modulus; the size argument of 1024 is ignored.
  EXPECT_EQ(savedMap().at(1).keySize, 2048u);
  Bytes spki;
  ASSERT_EQ(object->getContainerInfo(keyId, spki), 0u);
  EXPECT_EQ(hex(spki), hex(key->getSubjectPublicKeyInfo().toVector()));

  // The administrator's authentication allowed the import; signing is done after the user's own
  // PIN is verified.
  ASSERT_EQ(verifyUserPin(*object), 0u);
  const Bytes hash = scframework::piv::testing::sha256(scframework::piv::testing::randomBytes(16));
  Bytes signature;
  // The card object is given the hash wrapped in its SHA-256 DigestInfo, while the check below
  // takes the bare hash, because PKCS #1 v1.5 verification puts the same wrapping around it.
  ASSERT_EQ(object->signData(keyId, 1, false, false, false, false, scframework::piv::testing::digestInfoSha256(hash),
                             signature),
            0u);
  // Verified with the key made outside the card, so a component damaged or misplaced during the
  // import would show up here.
  EXPECT_TRUE(scframework::piv::testing::verifySignature(key->getEvpPkey(), hash, signature, RSA_PKCS1_PADDING));
}

}  // namespace
}  // namespace kelvane::minidriver::testing
