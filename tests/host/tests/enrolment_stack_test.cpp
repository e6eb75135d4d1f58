// An enrolment by the card's user alone, through the delivered libraries on the real PC/SC stack,
// with a virtual PIV card of the test's own in vpcd's second slot: on a card whose rules give its
// key slots and certificate containers to the user PIN, the user logs in, makes an RSA-2048, a
// P-256 and a P-384 key on the card (each into a new container) and writes each key's
// certificate, and the card never sees the administration key. Then another process signs with
// the new keys, decrypts and agrees with them, and a plain PC/SC client reads the certificate
// objects as they were written; on the contact card and, under secure messaging, on its contactless
// OPACITY form. On a card whose rules name the administrator the same create is refused and the
// card keeps what it held; on cards whose rules give the user some of a key change's writes and
// not others, a change they would stop half way is refused with the card as it was.
//
// The other processes are this program again: `--other ROLE FILE` runs one over the enrolled keys
// listed in FILE and prints what it got.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/context/cardsigning.h"
#include "minidriver/entry/tests/opensslkeys.h"
#include "platform/pcsc/winscard.h"
#include "tests/card/bytes.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/hostcarddata.h"
#include "tests/host/hostpadding.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/cardobjects.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/otherprocess.h"
#include "tests/host/tests/plainclient.h"
#include "tests/host/tests/secondslotcard.h"

namespace kelvane::testing {
namespace {

using Bytes = std::vector<BYTE>;

const std::string kPin = "123456";
const Bytes kSelectPiv = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};

// A key the user enrols: its key spec and size, and what the other process does with it.
struct NewKey {
  const char* name;
  DWORD keySpec;
  DWORD keySize;
};
const NewKey kNewKeys[] = {
    {"RSA-2048", AT_KEYEXCHANGE, 2048},
    {"P-256", AT_ECDSA_P256, 0},
    {"P-384", AT_ECDHE_P384, 0},
};

// The container file of a certificate for the key spec: kscNN for a signature key, kxcNN else.
std::string certificateFile(DWORD keySpec, int index) {
  char name[8];
  const bool signature = keySpec == AT_SIGNATURE || (keySpec >= AT_ECDSA_P256 && keySpec <= AT_ECDSA_P521);
  std::snprintf(name, sizeof name, "%s%02X", signature ? "ksc" : "kxc", index);
  return name;
}

std::string hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

// Hex digits without separators.
std::string plainHex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (BYTE b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// What the parent hands the other processes: a line per enrolled key, "<key spec> <slot>
// <certificate hex>".
struct Enrolled {
  DWORD keySpec = 0;
  int slot = 0;
  Bytes certificate;
};

std::vector<Enrolled> readEnrolled(const std::string& path) {
  std::vector<Enrolled> keys;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Enrolled key;
    std::string certificate;
    if (!(words >> key.keySpec >> key.slot >> certificate)) continue;
    const vcard::Bytes bytes = vcard::fromHex(certificate);
    key.certificate.assign(bytes.begin(), bytes.end());
    keys.push_back(std::move(key));
  }
  return keys;
}

// ---- The other processes -------------------------------------------------------------------

// A plain PC/SC client without the minidriver: GET DATA of each enrolled key's certificate object,
// the certificate taken out of its 70 element and compared with the one written.
int plainClient(const std::vector<Enrolled>& keys) {
  const PlainConnection card;
  if (!card.connected()) return 2;
  std::printf("select %04X\n", statusWord(card.transmit(kSelectPiv)));
  for (const Enrolled& key : keys) {
    const vcard::Bytes tag = vcard::certificateTag(static_cast<std::uint8_t>(key.slot));
    Bytes command = {0x00, 0xCB, 0x3F, 0xFF, static_cast<BYTE>(2 + tag.size()), 0x5C, static_cast<BYTE>(tag.size())};
    command.insert(command.end(), tag.begin(), tag.end());
    command.push_back(0x00);
    Bytes answer = card.transmit(command);
    const bool ok = statusWord(answer) == 0x9000;
    if (ok) answer.resize(answer.size() - 2);
    const vcard::Bytes content = ok ? vcard::certificateContent(answer) : vcard::Bytes();
    std::printf("object%02X %s\n", key.slot, !content.empty() && content == key.certificate ? "same" : "differs");
  }
  return 0;
}

// The container whose certificate file (for the key spec) is the certificate; -1 when none is.
int containerOf(CARD_DATA& d, const Enrolled& key) {
  for (int index = 0; index < 16; ++index) {
    PBYTE data = nullptr;
    DWORD size = 0;
    std::string name = certificateFile(key.keySpec, index);
    if (d.pfnCardReadFile(&d, const_cast<LPSTR>("mscp"), name.data(), 0, &data, &size) != 0 || data == nullptr)
      continue;
    const bool same = Bytes(data, data + size) == key.certificate;
    d.pfnCspFree(data);
    if (same) return index;
  }
  return -1;
}

// The container signs a hash as the certificate's key verifies.
bool signs(CARD_DATA& d, int index, const Enrolled& key, EVP_PKEY* publicKey) {
  const Bytes hash = sha256Of("enrolled key text");
  Bytes data = hash;
  CARD_SIGNING_INFO info{};
  info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  info.bContainerIndex = static_cast<BYTE>(index);
  info.dwKeySpec = key.keySpec;
  info.aiHashAlg = CALG_SHA_256;
  info.pbData = data.data();
  info.cbData = static_cast<DWORD>(data.size());
  if (d.pfnCardSignData(&d, &info) != 0 || info.pbSignedData == nullptr) return false;
  Bytes signature(info.pbSignedData, info.pbSignedData + info.cbSignedData);
  d.pfnCspFree(info.pbSignedData);
  return verifiesHostSignature(publicKey, signature, hash);
}

// A message enciphered with the certificate's key (PKCS #1 v1.5) comes back from CardRSADecrypt,
// in the interface's byte order.
bool decrypts(CARD_DATA& d, int index, EVP_PKEY* publicKey) {
  Bytes message(32);
  RAND_bytes(message.data(), static_cast<int>(message.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::size_t length = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &length, message.data(), message.size());
  Bytes cipher(length);
  const int encrypted = EVP_PKEY_encrypt(ctx, cipher.data(), &length, message.data(), message.size());
  EVP_PKEY_CTX_free(ctx);
  if (encrypted != 1) return false;
  std::reverse(cipher.begin(), cipher.end());
  CARD_RSA_DECRYPT_INFO info{};
  info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
  info.bContainerIndex = static_cast<BYTE>(index);
  info.dwKeySpec = AT_KEYEXCHANGE;
  info.pbData = cipher.data();
  info.cbData = static_cast<DWORD>(cipher.size());
  info.dwPaddingType = CARD_PADDING_PKCS1;
  if (d.pfnCardRSADecrypt(&d, &info) != 0) return false;
  Bytes plain(cipher.begin(), cipher.begin() + info.cbData);
  std::reverse(plain.begin(), plain.end());
  return plain == message;
}

// ECDH with the container's key on an OpenSSL key's point: the key CardDeriveKey derives ("HASH",
// "SHA256") is SHA-256 of OpenSSL's own ECDH with the certificate's key.
bool agrees(CARD_DATA& d, int index, EVP_PKEY* publicKey) {
  char curve[32] = {};
  std::size_t curveLength = 0;
  EVP_PKEY_get_utf8_string_param(publicKey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curveLength);
  Pkey ours(EVP_EC_gen(curve));
  if (!ours) return false;
  Bytes point(133);
  std::size_t pointLength = 0;
  if (EVP_PKEY_get_octet_string_param(ours.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLength) != 1)
    return false;
  const auto coordinate = static_cast<BYTE>((pointLength - 1) / 2);
  const char digit = coordinate == 32 ? '1' : coordinate == 48 ? '3' : '5';
  Bytes blob = {'E', 'C', 'K', static_cast<BYTE>(digit), coordinate, 0, 0, 0};
  blob.insert(blob.end(), point.begin() + 1, point.begin() + static_cast<std::ptrdiff_t>(pointLength));

  CARD_DH_AGREEMENT_INFO agreement{};
  agreement.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  agreement.bContainerIndex = static_cast<BYTE>(index);
  agreement.dwPublicKey = static_cast<DWORD>(blob.size());
  agreement.pbPublicKey = blob.data();
  if (d.pfnCardConstructDHAgreement(&d, &agreement) != 0) return false;
  Bytes key;
  const DWORD derived = deriveSha256(d, agreement.bSecretAgreementIndex, key);
  d.pfnCardDestroyDHAgreement(&d, agreement.bSecretAgreementIndex, 0);
  if (derived != 0) return false;

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.get(), nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, publicKey);
  std::size_t secretLength = 0;
  EVP_PKEY_derive(ctx, nullptr, &secretLength);
  Bytes secret(secretLength);
  const int ok = EVP_PKEY_derive(ctx, secret.data(), &secretLength);
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) return false;
  Bytes expected(32);
  unsigned int length = 0;
  EVP_Digest(secret.data(), secretLength, expected.data(), &length, EVP_sha256(), nullptr);
  return key == expected;
}

// A host of the minidriver in a process of its own: logs in with the user PIN, finds each
// enrolled key's container by its certificate file and uses the key as its kind allows.
int minidriverHost(const std::vector<Enrolled>& keys) {
  LibraryHost host(MD_SHIM_LIBRARY);
  if (!host.loaded() || host.connect(kSecondSlotReader) != SCARD_S_SUCCESS) return 2;
  std::printf("acquire %s\n", hex32(host.acquireContext()).c_str());
  CARD_DATA& d = host.cardData();
  usePaddingCallbacks(d);
  std::printf("pin %s\n", hex32(authenticateUser(d, kPin)).c_str());
  for (const Enrolled& key : keys) {
    const int index = containerOf(d, key);
    std::printf("file%02X %s\n", key.slot, index >= 0 ? "same" : "missing");
    if (index < 0) continue;
    Pkey publicKey = keyOfCertificate(key.certificate);
    if (!publicKey) continue;
    if (key.keySpec != AT_ECDHE_P384)
      std::printf("sign%02X %s\n", key.slot, signs(d, index, key, publicKey.get()) ? "verified" : "failed");
    if (key.keySpec == AT_KEYEXCHANGE)
      std::printf("decrypt%02X %s\n", key.slot, decrypts(d, index, publicKey.get()) ? "same" : "failed");
    if (key.keySpec == AT_ECDHE_P384)
      std::printf("agree%02X %s\n", key.slot, agrees(d, index, publicKey.get()) ? "same" : "failed");
  }
  std::printf("delete %s\n", hex32(host.deleteContext()).c_str());
  return 0;
}

int otherProcess(const std::string& role, const std::string& file) {
  const std::vector<Enrolled> keys = readEnrolled(file);
  if (keys.empty()) return 2;
  if (role == "plain") return plainClient(keys);
  if (role == "host") return minidriverHost(keys);
  return 2;
}

// ---- The rows ------------------------------------------------------------------------------

std::string slotName(const char* what, int slot) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%02X", what, slot);
  return name;
}

// The fixture's card in vpcd's second slot, with what its rows share.
template <typename Base = ::testing::Test>
class UserCardOnTheStack : public SecondSlotCardTest<Base> {
 protected:
  CARD_DATA& d() { return this->m_host->cardData(); }
  DWORD userPin() { return authenticateUser(d(), kPin); }

  // The contactless OPACITY card's pairing code stored as its user stores it (mdhost
  // --pairing-code, in a credential store of the test's own, removed at the end); the context
  // acquired before the code was there starts again, as a new use of the card does (the
  // registration's connection reset the card, which the host takes on its handle).
  void registerPairingCode(const char* preset) {
    char folder[] = "/tmp/enrolmentXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_store = folder;
    setenv("XDG_DATA_HOME", m_store.c_str(), 1);
    const std::string reader(kSecondSlotReader,
                             kSecondSlotReader + std::char_traits<char16_t>::length(kSecondSlotReader));
    const std::string registration = std::string(MD_HOST_PROGRAM) + " --pairing-code --reader \"" + reader +
                                     "\" --preset " + preset + " > " + m_store + "/register.out 2>&1";
    const int registered = std::system(registration.c_str());
    std::ifstream output(m_store + "/register.out");
    const std::string said((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
    ASSERT_EQ(registered, 0) << said;
    ASSERT_NE(said.find("pairing code: stored for card"), std::string::npos) << said;
    ASSERT_EQ(this->m_host->deleteContext(), 0u);
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(d().hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    ASSERT_EQ(this->m_host->acquireContext(), 0u);
  }
  void TearDown() override {
    SecondSlotCardTest<Base>::TearDown();
    if (!m_store.empty()) {
      std::filesystem::remove_all(m_store);
      unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::string m_store;
};

class EnrolmentOnTheStack : public UserCardOnTheStack<> {
 protected:

  std::set<int> slotsWithKeys() const {
    std::set<int> slots;
    const vcard::CardState state = m_card->state();
    for (const auto& [reference, slot] : state.applications.at(0).keys)
      if (slot.present()) slots.insert(reference);
    return slots;
  }
  void enrolThreeKeys();
  // GENERAL AUTHENTICATE with the administration key, plain or protected, in the card's trace.
  std::size_t administrationKeyCommands() const {
    std::size_t count = 0;
    for (const std::string& line : m_card->trace()) {
      if (line.rfind("-> ", 0) != 0) continue;
      const vcard::Bytes command = vcard::fromHex(line.substr(3));
      if (command.size() >= 4 && command[1] == 0x87 && command[3] == 0x9B) ++count;
    }
    return count;
  }
};

// The user logs in, makes the three keys in new containers and writes their certificates; another
// process finds each certificate file and uses the key, a plain client reads the objects.
void EnrolmentOnTheStack::enrolThreeKeys() {
  // The host reads the container map before it creates one, as the Windows stack does.
  readCardFile(d(), "mscp", "cmapfile");
  ASSERT_EQ(userPin(), 0u);

  std::vector<Enrolled> enrolled;
  BYTE index = 4;  // the card's own keys are in containers 0 to 3
  for (const NewKey& newKey : kNewKeys) {
    SCOPED_TRACE(newKey.name);
    const std::set<int> before = slotsWithKeys();
    ASSERT_EQ(d().pfnCardCreateContainerEx(&d(), index, CARD_CREATE_CONTAINER_KEY_GEN, newKey.keySpec, newKey.keySize,
                                           nullptr, ROLE_USER),
              0u);
    Enrolled key;
    key.keySpec = newKey.keySpec;
    for (int slot : slotsWithKeys())
      if (before.count(slot) == 0) key.slot = slot;
    ASSERT_NE(key.slot, 0) << "no slot received the key";
    Pkey publicKey = keyOfBlob(containerPublicBlob(d(), index));
    ASSERT_TRUE(publicKey) << "no key in the container's blob";
    key.certificate = certificateFor(publicKey.get());

    std::string file = certificateFile(newKey.keySpec, index);
    ASSERT_EQ(d().pfnCardCreateFile(&d(), const_cast<LPSTR>("mscp"), file.data(), 0, EveryoneReadUserWriteAc), 0u);
    Bytes content = key.certificate;
    ASSERT_EQ(d().pfnCardWriteFile(&d(), const_cast<LPSTR>("mscp"), file.data(), 0, content.data(),
                                   static_cast<DWORD>(content.size())),
              0u);
    EXPECT_EQ(readCardFile(d(), "mscp", file.c_str()), key.certificate);
    enrolled.push_back(std::move(key));
    ++index;
  }
  EXPECT_EQ(administrationKeyCommands(), 0u) << "the card saw the administration key";
  EXPECT_GE(m_card->apduCount(0x47), 3u) << "the keys were made on the card";
  EXPECT_FALSE(m_card->verified(0x9B));

  char path[] = "/tmp/enrolmentXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    for (const Enrolled& key : enrolled)
      out << key.keySpec << ' ' << key.slot << ' ' << plainHex(key.certificate) << '\n';
  }
  const Printed host = runOther(std::string("host ") + path);
  const Printed plain = runOther(std::string("plain ") + path);
  unlink(path);

  EXPECT_EQ(host.exit, 0) << host.text;
  EXPECT_EQ(host.value("acquire"), "00000000") << host.text;
  EXPECT_EQ(host.value("pin"), "00000000") << host.text;
  EXPECT_EQ(host.value("delete"), "00000000") << host.text;
  EXPECT_EQ(plain.exit, 0) << plain.text;
  EXPECT_EQ(plain.value("select"), "9000") << plain.text;
  for (const Enrolled& key : enrolled) {
    SCOPED_TRACE(slotName("slot ", key.slot));
    EXPECT_EQ(host.value(slotName("file", key.slot)), "same") << host.text;
    if (key.keySpec != AT_ECDHE_P384) EXPECT_EQ(host.value(slotName("sign", key.slot)), "verified") << host.text;
    if (key.keySpec == AT_KEYEXCHANGE) EXPECT_EQ(host.value(slotName("decrypt", key.slot)), "same") << host.text;
    if (key.keySpec == AT_ECDHE_P384) EXPECT_EQ(host.value(slotName("agree", key.slot)), "same") << host.text;
    EXPECT_EQ(plain.value(slotName("object", key.slot)), "same") << plain.text;
  }
  EXPECT_EQ(administrationKeyCommands(), 0u) << "the card saw the administration key";
}

TEST_F(EnrolmentOnTheStack, TheUserEnrolsThreeKeysWithoutTheAdministrator) {
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("tavrin-0242-user")));
  enrolThreeKeys();
}

// The contactless OPACITY form, with its pairing code stored as its user stores it (mdhost
// --pairing-code, in a credential store of the test's own): every command of the enrolment and of
// the key uses goes under secure messaging; the certificate objects of the spare slots are read
// plain.
TEST_F(EnrolmentOnTheStack, TheUserEnrolsOverContactlessUnderSecureMessaging) {
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("piv-opacity-27-user")));
  ASSERT_NO_FATAL_FAILURE(registerPairingCode("piv-opacity-27-user"));
  enrolThreeKeys();
  // The keys were made under secure messaging; no private-key command, change or PIN in the clear.
  std::size_t protectedGenerations = 0;
  for (const std::string& line : m_card->trace()) {
    if (line.rfind("-> ", 0) != 0) continue;
    const vcard::Bytes command = vcard::fromHex(line.substr(3));
    if (command.size() >= 4 && (command[0] & 0x0C) == 0x0C && command[1] == 0x47) ++protectedGenerations;
    if (command.size() < 4 || (command[0] & 0x0C) == 0x0C || command[0] == 0xFF) continue;
    EXPECT_TRUE(command[1] != 0x20 && command[1] != 0x47 && command[1] != 0xDB &&
                !(command[1] == 0x87 && command[3] != 0x04))
        << line;
  }
  EXPECT_GE(protectedGenerations, 3u);
}

// The card's rules name the administrator: the user's create is refused as the card refuses it,
// and so is a certificate write; the card keeps what it held.
TEST_F(EnrolmentOnTheStack, ACardWhoseRulesNameTheAdministratorRefusesTheUser) {
  ASSERT_NO_FATAL_FAILURE(insertCard(vcard::preset("tavrin-0242")));
  ASSERT_EQ(userPin(), 0u);
  const std::string before = m_card->saveJson();
  const std::uint64_t changes = m_card->apduCount(0xDB) + m_card->apduCount(0x47);
  EXPECT_EQ(d().pfnCardCreateContainerEx(&d(), 4, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr, ROLE_USER),
            static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  Bytes certificate = readCardFile(d(), "mscp", "ksc00");
  ASSERT_FALSE(certificate.empty());
  EXPECT_NE(d().pfnCardWriteFile(&d(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc01"), 0, certificate.data(),
                                 static_cast<DWORD>(certificate.size())),
            0u);
  EXPECT_GT(m_card->apduCount(0xDB) + m_card->apduCount(0x47), changes) << "the card was asked";
  EXPECT_TRUE(m_card->saveJson() == before) << "the card took a change";
  CONTAINER_INFO info{};
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  EXPECT_EQ(d().pfnCardGetContainerInfo(&d(), 4, 0, &info), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

// ---- Key changes the card's rules split -------------------------------------------------------

struct RuleRow {
  const char* name;  // a gtest name; "Contactless" in it runs it on the contactless card's ctest
  const char* preset;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> slotRules;        // administration rules
  std::vector<std::pair<const char*, std::uint8_t>> objectRules;       // update rules
  BYTE container;
  DWORD flags;
  DWORD keySpec;
  DWORD expected;
  std::uint8_t oldSlot;  // 0: a new container
  std::uint8_t newSlot;  // where the key goes when the change stands
};

void PrintTo(const RuleRow& row, std::ostream* out) { *out << row.name; }

class KeyChangeRulesOnTheStack : public UserCardOnTheStack<::testing::TestWithParam<RuleRow>> {};

// With the user PIN alone, through the delivered libraries: a key change the card's rules would
// stop half way is refused with every key and object of the card as it was (before: 9A renewed,
// then its certificate's deletion refused, the new key with the old key's certificate; a new key
// in 1A, then 9E's deletion refused, both keys listed; each SCARD_W_SECURITY_VIOLATION); one they
// let through ends with the old key and its certificate gone; one whose first write they refuse
// is the card's to refuse. An RSA import into a new container with 5FC10C at 06 takes a spare slot
// (before: 82, unannounced, and 0), with 5FC10C at 01 it takes 82 and the key history announces
// it. After each row the key history announces every key of a retired slot.
TEST_P(KeyChangeRulesOnTheStack, RefusedBeforeTheCardChangesOrFinished) {
  const RuleRow& row = GetParam();
  vcard::CardState state = vcard::preset(row.preset);
  for (const auto& [slot, rule] : row.slotRules) vcard::setKeyAdministrationRule(state, slot, rule);
  for (const auto& [tag, rule] : row.objectRules) vcard::setObjectUpdateRule(state, vcard::fromHex(tag), rule);
  ASSERT_NO_FATAL_FAILURE(insertCard(std::move(state)));
  if (m_card->state().contactless) {
    ASSERT_NO_FATAL_FAILURE(registerPairingCode(row.preset));
  }
  ASSERT_EQ(userPin(), 0u);
  const Bytes oldBlob = row.oldSlot != 0 ? containerPublicBlob(d(), row.container) : Bytes();
  const CardObjects before = cardObjects(*m_card);

  const bool import = row.flags == CARD_CREATE_CONTAINER_KEY_IMPORT;
  Bytes blob =
      import ? minidriver::testing::bioBytes(&i2b_PrivateKey_bio, minidriver::testing::sharedRsaKey()) : Bytes();
  EXPECT_EQ(d().pfnCardCreateContainerEx(&d(), row.container, row.flags, row.keySpec, import ? 2048 : 0,
                                         import ? blob.data() : nullptr, ROLE_USER),
            row.expected);
  const CardObjects after = cardObjects(*m_card);
  if (row.expected != 0) {
    EXPECT_TRUE(after == before) << "every key and object of the card, 3FF6, 3FF7 and 5FC10C with them";
    if (row.oldSlot != 0) EXPECT_EQ(containerPublicBlob(d(), row.container), oldBlob);
  } else {
    ASSERT_TRUE(after.keys.count(row.newSlot));
    EXPECT_FALSE(after.keys.at(row.newSlot).empty()) << "the new key";
    if (row.oldSlot != 0) {
      EXPECT_NE(after.keys.at(row.newSlot), before.keys.at(row.oldSlot));
      if (row.newSlot != row.oldSlot) EXPECT_TRUE(after.keys.at(row.oldSlot).empty()) << "the old key";
      EXPECT_FALSE(m_card->object(vcard::certificateTag(row.oldSlot))) << "the old key's certificate";
    }
  }
  const std::optional<std::pair<int, int>> history = keyHistoryCounts(*m_card);
  ASSERT_TRUE(history);
  const std::pair<int, int> held = retiredKeys(*m_card);
  EXPECT_EQ(history->first + history->second, held.first) << "keys of retired slots announced";
  EXPECT_EQ(history->first, held.second) << "with their certificate on the card";
}

const DWORD kGen = CARD_CREATE_CONTAINER_KEY_GEN;
const DWORD kImport = CARD_CREATE_CONTAINER_KEY_IMPORT;
const DWORD kRefused = SCARD_W_SECURITY_VIOLATION;

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyChangeRulesOnTheStack,
    ::testing::Values(
        RuleRow{"Renewal9A_Certificate06", "tavrin-0242-user", {}, {{"5FC105", 0x06}}, 0, kGen, AT_ECDSA_P256,
                kRefused, 0x9A, 0},
        RuleRow{"Renewal9A_Certificate06_Contactless", "piv-opacity-27-user", {}, {{"5FC105", 0x06}}, 0, kGen,
                AT_ECDSA_P256, kRefused, 0x9A, 0},
        RuleRow{"Renewal9A_Both01", "tavrin-0242-user", {}, {}, 0, kGen, AT_ECDSA_P256, 0, 0x9A, 0x9A},
        RuleRow{"Renewal9A_Both06", "tavrin-0242-user", {{0x9A, 0x06}}, {{"5FC105", 0x06}}, 0, kGen, AT_ECDSA_P256,
                kRefused, 0x9A, 0},
        RuleRow{"Renewal9E_Slot06", "tavrin-0242-user", {{0x9E, 0x06}}, {}, 3, kGen, AT_ECDSA_P384, kRefused, 0x9E,
                0},
        RuleRow{"Renewal9E_Both01", "tavrin-0242-user", {}, {}, 3, kGen, AT_ECDSA_P384, 0, 0x9E, 0x1A},
        RuleRow{"Renewal9E_Both06", "tavrin-0242-user", {{0x9E, 0x06}}, {{"5FC101", 0x06}}, 3, kGen, AT_ECDSA_P384,
                kRefused, 0x9E, 0},
        RuleRow{"RsaImport_KeyHistory06", "tavrin-0242-user", {}, {}, 4, kImport, AT_KEYEXCHANGE, 0, 0, 0x1A},
        RuleRow{"RsaImport_KeyHistory01", "tavrin-0242-user", {}, {{"5FC10C", 0x01}}, 4, kImport, AT_KEYEXCHANGE, 0,
                0, 0x82}),
    [](const ::testing::TestParamInfo<RuleRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::testing

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--other") == 0) return kelvane::testing::otherProcess(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
