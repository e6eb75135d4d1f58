// What a change of the card leaves of the card session, on the in-process virtual card with the
// minidriver's groups linked in: after a certificate write, a certificate file's deletion or a
// failed key generation the right PIN and a signature work in the same context (the card object's
// choice of secure messaging for the interface stays); a PIN goes plain on the contact interface
// and never on the contactless one without a session; a key generation or import that is refused
// changes nothing on the card, for the context and for a new process; one the card takes replaces
// the old key only then; and the context's certificate files follow a container's replaced or
// deleted key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/tests/opensslkeys.h"
#include "minidriver/settings/globals.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/cardobjects.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/inprocesshost.h"

namespace kelvane::testing {
namespace {

constexpr std::uint8_t kUserPin = 0x80;
constexpr DWORD kUnsupportedFeature = 0x80100022u;
constexpr DWORD kInvalidParameter = 0x80100004u;
constexpr DWORD kSecurityViolation = 0x8010006Au;
constexpr DWORD kFileNotFound = 0x80100024u;
constexpr DWORD kWriteTooMany = 0x80100028u;
constexpr DWORD kUnknownError = 0x80100014u;

// The VERIFY commands with data (a PIN) the card received, from its trace.
std::size_t pinsReceived(const vcard::VirtualCard& card) {
  std::size_t count = 0;
  for (const std::string& line : card.trace())
    if (line.rfind("-> 00 20 00 ", 0) == 0 && line.size() > std::string("-> 00 20 00 80 00").size()) ++count;
  return count;
}

vcard::CardState withKnobs(const char* preset, const std::function<void(vcard::Knobs&)>& set) {
  vcard::CardState state = vcard::preset(preset);
  set(state.knobs);
  return state;
}

// A certificate for the key-management key, as an enrolment writes it.
Bytes keyManagementCertificate(const char* preset) {
  const vcard::Bytes key = vcard::preset(preset).applications.at(0).keys.at(0x9D).key;
  return vcard::issueCertificate("Key management", key, 978, "critical,keyAgreement");
}

// admin, PIN, the change, logout, PIN, signature: on a plain PIV card and on tavrin-0242 in a
// contact reader the card object left secure messaging off, and the change does not switch it on
// and seeks no session (before: it switched it on, a session was sought, the second PIN sent only
// the status query and answered SCARD_E_UNEXPECTED, and the signature SCARD_W_SECURITY_VIOLATION).
TEST(CardChanges, TheRightPinAndASignatureWorkAfterAChange) {
  char mscp[] = "mscp";
  char kxc02[] = "kxc02";
  struct Row {
    const char* name;
    const char* preset;
    vcard::CardState state;
    std::function<DWORD(CARD_DATA&)> change;
    DWORD changed;
  };
  const auto writeCertificate = [&](const char* preset) {
    return [&, preset](CARD_DATA& d) {
      Bytes certificate = keyManagementCertificate(preset);
      return d.pfnCardWriteFile(&d, mscp, kxc02, 0, certificate.data(), static_cast<DWORD>(certificate.size()));
    };
  };
  const auto deleteCertificate = [&](CARD_DATA& d) { return d.pfnCardDeleteFile(&d, mscp, kxc02, 0); };
  // Container 5 is free: the key would go to 1A, whose GENERATE the card refuses; the slot is
  // emptied again.
  const auto refusedGeneration = [](CARD_DATA& d) {
    return d.pfnCardCreateContainerEx(&d, 5, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr, ROLE_USER);
  };
  const Row rows[] = {
      {"plain PIV card, certificate written", "piv-plain", vcard::preset("piv-plain"), writeCertificate("piv-plain"), 0},
      {"plain PIV card, certificate deleted", "piv-plain", vcard::preset("piv-plain"), deleteCertificate, 0},
      {"tavrin-0242, certificate written", "tavrin-0242", vcard::preset("tavrin-0242"), writeCertificate("tavrin-0242"),
       0},
      {"tavrin-0242, certificate deleted", "tavrin-0242", vcard::preset("tavrin-0242"), deleteCertificate, 0},
      {"tavrin-0242, a key generation the card refuses", "tavrin-0242",
       withKnobs("tavrin-0242", [](vcard::Knobs& k) { k.refuseGeneration = true; }), refusedGeneration,
       kUnsupportedFeature},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(row.state);
    HostProcess host(reader.card);
    ASSERT_TRUE(host.acquire());
    ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
    ASSERT_EQ(host.authenticatePin(row.preset), 0u);
    reader.card.resetCounters();
    EXPECT_EQ(row.change(host.d()), row.changed);
    ASSERT_EQ(host.logOutUser(), 0u);
    ASSERT_FALSE(reader.card.verified(kUserPin));
    reader.card.clearTrace();
    EXPECT_EQ(host.authenticatePin(row.preset), 0u);
    EXPECT_EQ(pinsReceived(reader.card), 1u);
    EXPECT_TRUE(reader.card.verified(kUserPin));
    EXPECT_TRUE(host.signsVerifiably(0));
    EXPECT_EQ(reader.card.apduCount(0xA4), 0u) << "no secure session sought (its attempt starts with a SELECT)";
  }
}

// SP 800-73-4 lets the PIN go plain on the contact interface: with secure messaging forced on a
// contact reader and no session to be had, the PIN and the signature still go (before: held back).
// On a contactless reader without a session no PIN goes plain.
TEST(CardChanges, APinGoesPlainOnTheContactInterfaceOnly) {
  {
    SCOPED_TRACE("contact, secure messaging forced");
    CardInReader reader(vcard::preset("piv-plain"));
    HostProcess host(reader.card);
    ASSERT_TRUE(setDemoCardValue(u"EnableForceSM", 1));
    ASSERT_TRUE(host.acquire());
    reader.card.clearTrace();
    EXPECT_EQ(host.authenticatePin("piv-plain"), 0u);
    EXPECT_EQ(pinsReceived(reader.card), 1u);
    EXPECT_TRUE(host.signsVerifiably(0));
  }
  {
    SCOPED_TRACE("contactless, no session");
    CardInReader reader(withKnobs("contactless-vci", [](vcard::Knobs& k) { k.opacity.cardControl = 0x01; }));
    HostProcess host(reader.card);
    ASSERT_TRUE(host.acquire());
    reader.card.clearTrace();
    EXPECT_EQ(host.authenticatePin("contactless-vci"), kSecurityViolation);
    EXPECT_EQ(pinsReceived(reader.card), 0u);
    EXPECT_FALSE(reader.card.verified(kUserPin));
  }
}

// What a refused generation must leave: the slot's key, its certificate and the key history on the
// card, and in a new process (its own cache: everything from the card) the container's public key.
struct SlotState {
  Bytes key;
  std::optional<Bytes> certificate;
  std::optional<Bytes> history;
  bool operator==(const SlotState& other) const {
    return key == other.key && certificate == other.certificate && history == other.history;
  }
};

SlotState slotState(const vcard::VirtualCard& card, std::uint8_t slot) {
  SlotState state;
  const vcard::CardState now = card.state();
  const auto& keys = now.applications.at(0).keys;
  if (const auto found = keys.find(slot); found != keys.end()) state.key = found->second.key;
  state.certificate = card.object(vcard::certificateTag(slot));
  state.history = card.object({0x5F, 0xC1, 0x0C});
  return state;
}

// With the PIN given (and the administrator authenticated on the card, unless the row says): a
// generation that no slot takes (an agreement key made on the card: key-management slots hold
// keys brought in from outside) is refused before anything is sent; one the card refuses over a
// container in use leaves the old key, whether it would have replaced it in its slot (9A) or gone
// to another (1A for container 1's 9C), and answers the card's reason: 6A80, a key it does not
// make, SCARD_E_UNSUPPORTED_FEATURE; 6982 SCARD_W_SECURITY_VIOLATION (before: the old key was
// deleted first, 5FC10C rewritten, the call failed with SCARD_F_UNKNOWN_ERROR whatever the card
// said, and a new process listed the 9E key in container 2).
TEST(RefusedKeyGeneration, LeavesTheContainerAsItWas) {
  struct Row {
    const char* name;
    vcard::CardState state;
    BYTE container;
    DWORD keySpec;
    std::uint8_t slot;  // the container's key
    DWORD expected;
    bool sendsNothing;
    std::uint64_t deletions;  // of the slot the card did not make a key in
    bool administrator = true;
  };
  const auto refusing = [] { return withKnobs("tavrin-0242", [](vcard::Knobs& k) { k.refuseGeneration = true; }); };
  const Row rows[] = {
      {"agreement key in container 2", vcard::preset("tavrin-0242"), 2, AT_ECDHE_P256, 0x9D, kUnsupportedFeature,
       true, 0},
      {"agreement key in container 0", vcard::preset("tavrin-0242"), 0, AT_ECDHE_P256, 0x9A, kUnsupportedFeature,
       true, 0},
      {"card refuses, in the container's own slot", refusing(), 0, AT_ECDSA_P256, 0x9A, kUnsupportedFeature, false,
       0},
      {"card refuses, in another slot (1A, emptied)", refusing(), 1, AT_ECDSA_P256, 0x9C, kUnsupportedFeature, false,
       2},
      {"card refuses without the administrator, in the container's own slot", vcard::preset("tavrin-0242"), 0,
       AT_ECDSA_P256, 0x9A, kSecurityViolation, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(row.state);
    const SlotState before = slotState(reader.card, row.slot);
    ASSERT_FALSE(before.key.empty());
    ASSERT_TRUE(before.certificate);
    Bytes blob;
    {
      HostProcess host(reader.card);
      ASSERT_TRUE(host.acquire());
      blob = host.publicBlob(row.container);
      ASSERT_FALSE(blob.empty());
      if (row.administrator) {
        ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
      }
      ASSERT_EQ(host.authenticatePin("tavrin-0242"), 0u);
      reader.card.resetCounters();
      EXPECT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), row.container, CARD_CREATE_CONTAINER_KEY_GEN, row.keySpec,
                                                  0, nullptr, ROLE_USER),
                row.expected);
      if (row.sendsNothing) {
        EXPECT_EQ(reader.card.apduCount(), 0u);
      }
      EXPECT_EQ(reader.card.apduCount(0xDB), row.deletions);
      EXPECT_TRUE(slotState(reader.card, row.slot) == before);
      EXPECT_EQ(host.publicBlob(row.container), blob) << "the context keeps the container";
    }
    HostProcess next(reader.card);
    ASSERT_TRUE(next.acquire());
    EXPECT_EQ(next.publicBlob(row.container), blob) << "a new process finds the same key there";
  }
}

// A generation the card takes over a container in use replaces the key in its slot (GENERATE
// replaces the slot's key): the container signs with the new key, the old key's certificate goes,
// the other containers keep theirs, and a new process finds the same keys in the same containers.
TEST(KeyGenerationOverAContainer, ReplacesTheKeyInItsSlot) {
  CardInReader reader(vcard::preset("tavrin-0242"));
  const SlotState before = slotState(reader.card, 0x9A);
  ASSERT_TRUE(before.certificate);
  Bytes old;
  Bytes agreement;
  Bytes made;
  {
    HostProcess host(reader.card);
    ASSERT_TRUE(host.acquire());
    old = host.publicBlob(0);
    agreement = host.publicBlob(2);
    ASSERT_FALSE(old.empty());
    ASSERT_FALSE(agreement.empty());
    ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
    ASSERT_EQ(host.authenticatePin("tavrin-0242"), 0u);
    reader.card.resetCounters();
    ASSERT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0,
                                                nullptr, ROLE_USER),
              0u);
    EXPECT_GT(reader.card.apduCount(0xDB), 0u) << "the certificate and the key history";
    const SlotState after = slotState(reader.card, 0x9A);
    EXPECT_FALSE(after.key.empty()) << "9A holds the new key";
    EXPECT_NE(after.key, before.key);
    EXPECT_FALSE(after.certificate) << "the old key's certificate";
    made = host.publicBlob(0);
    EXPECT_FALSE(made.empty());
    EXPECT_NE(made, old);
    EXPECT_TRUE(host.signsVerifiably(0));
    EXPECT_EQ(host.publicBlob(2), agreement);
  }
  HostProcess next(reader.card);
  ASSERT_TRUE(next.acquire());
  EXPECT_EQ(next.publicBlob(0), made);
  EXPECT_EQ(next.publicBlob(2), agreement);
  char mscp[] = "mscp";
  char ksc00[] = "ksc00";
  PBYTE data = nullptr;
  DWORD size = 0;
  EXPECT_EQ(next.d().pfnCardReadFile(&next.d(), mscp, ksc00, 0, &data, &size), kFileNotFound)
      << "no certificate of the old key";
  if (data != nullptr) next.d().pfnCspFree(data);
}

// The host's import blobs of OpenSSL keys.
Bytes ecdsaP256Blob(EVP_PKEY* key) {
  return minidriver::testing::eccPrivateBlob(key, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32);
}
Bytes rsaBlob(EVP_PKEY* key) { return minidriver::testing::bioBytes(&i2b_PrivateKey_bio, key); }

minidriver::testing::Pkey rsaKey(int bits, unsigned long exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  BN_free(e);
  return minidriver::testing::Pkey(key);
}

// CardReadFile of a file of "mscp": the result, and the content.
std::pair<DWORD, Bytes> readMscp(DemoSequence& demo, const std::string& file) {
  std::vector<BYTE> content;
  const DWORD result = demo.readFile("mscp", file.c_str(), &content).result;
  return {result, content};
}

std::set<std::string> mscpFiles(DemoSequence& demo) {
  std::vector<std::string> names;
  demo.enumFiles("mscp", &names);
  return {names.begin(), names.end()};
}

// With the PIN given (and the administrator authenticated on the card, unless the row says): an
// import over a container in use that is refused leaves the old key, its certificate and the key
// history, on the card, in the context and for a new process. The checks that can refuse come
// before anything is sent (an exponent other than 01 00 01, a size no PIV algorithm has, no slot
// for the key: a plain PIV card has no 3FF7); the card's own refusal answers its reason: 6A80,
// a key it does not take there, SCARD_E_UNSUPPORTED_FEATURE; 6982 SCARD_W_SECURITY_VIOLATION
// (before: the old key was deleted first, then the import refused, SCARD_F_UNKNOWN_ERROR for
// every refusal of the card and of the slot search).
TEST(RefusedKeyImport, LeavesTheContainerAsItWas) {
  static minidriver::testing::Pkey p256 = minidriver::testing::generateKey("EC", "prime256v1");
  static minidriver::testing::Pkey exponentThree = rsaKey(2048, 3);
  static minidriver::testing::Pkey rsa1536 = rsaKey(1536, 65537);
  struct Row {
    const char* name;
    const char* preset;
    vcard::CardState state;
    BYTE container;
    DWORD keySpec;
    DWORD keySize;
    Bytes blob;
    const char* file;  // the container's certificate file
    DWORD expected;
    bool writesNothing;
    bool administrator = true;
  };
  const auto refusingScalar = [] {
    return withKnobs("tavrin-0242", [](vcard::Knobs& k) { k.failImportComponent = 0x52; });
  };
  const Row rows[] = {
      {"card refuses the scalar, in the container's own slot (9A)", "tavrin-0242", refusingScalar(), 0,
       AT_ECDSA_P256, 0, ecdsaP256Blob(p256.get()), "ksc00", kUnsupportedFeature, false},
      {"card refuses the scalar, in another slot (1A)", "tavrin-0242", refusingScalar(), 1, AT_ECDSA_P256, 0,
       ecdsaP256Blob(p256.get()), "ksc01", kUnsupportedFeature, false},
      {"card refuses without the administrator", "tavrin-0242", vcard::preset("tavrin-0242"), 0, AT_ECDSA_P256, 0,
       ecdsaP256Blob(p256.get()), "ksc00", kSecurityViolation, false, false},
      {"public exponent 3", "tavrin-0242", vcard::preset("tavrin-0242"), 1, AT_SIGNATURE, 2048,
       rsaBlob(exponentThree.get()), "ksc01", kInvalidParameter, true},
      {"RSA-1536, no PIV algorithm", "tavrin-0242", vcard::preset("tavrin-0242"), 1, AT_SIGNATURE, 1536,
       rsaBlob(rsa1536.get()), "ksc01", kInvalidParameter, true},
      {"no slot on a plain PIV card", "piv-plain", vcard::preset("piv-plain"), 0, AT_ECDSA_P256, 0,
       ecdsaP256Blob(p256.get()), "ksc00", kUnsupportedFeature, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(row.state);
    const CardObjects before = cardObjects(reader.card);
    Bytes blob;
    std::pair<DWORD, Bytes> certificateFile;
    {
      HostProcess host(reader.card);
      ASSERT_TRUE(host.acquire());
      blob = host.publicBlob(row.container);
      ASSERT_FALSE(blob.empty());
      certificateFile = readMscp(host.demo(), row.file);
      ASSERT_EQ(certificateFile.first, 0u);
      ASSERT_FALSE(certificateFile.second.empty());
      if (row.administrator) {
        ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
      }
      ASSERT_EQ(host.authenticatePin(row.preset), 0u);
      reader.card.resetCounters();
      Bytes data = row.blob;
      EXPECT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), row.container, CARD_CREATE_CONTAINER_KEY_IMPORT,
                                                  row.keySpec, row.keySize, data.data(), ROLE_USER),
                row.expected);
      if (row.writesNothing) {
        EXPECT_EQ(reader.card.apduCount(0xDB), 0u) << "no PUT DATA";
      }
      EXPECT_TRUE(cardObjects(reader.card) == before) << "every key and object, 5FC10C and 3FF7 with them";
      EXPECT_EQ(host.publicBlob(row.container), blob) << "the context keeps the container";
      EXPECT_EQ(readMscp(host.demo(), row.file), certificateFile);
    }
    HostProcess next(reader.card);
    ASSERT_TRUE(next.acquire());
    EXPECT_EQ(next.publicBlob(row.container), blob) << "a new process finds the same key there";
    EXPECT_EQ(readMscp(next.demo(), row.file), certificateFile);
  }
}

// An import the card takes over a container in use: into the container's own slot (9A, the card
// replaces the key there) or into another (container 1's 9C takes no EC key: 1A), and only then
// does the old key go, with its certificate; the container signs with the imported key, the
// others keep theirs, and a new process finds the same (before: the old key went first, and over
// 9A its certificate stayed, listed as the certificate of the new key).
TEST(KeyImportOverAContainer, ReplacesTheOldKeyOnceTheCardTookTheNew) {
  struct Row {
    const char* name;
    BYTE container;
    std::uint8_t oldSlot;
    std::uint8_t newSlot;
    const char* file;
  };
  const Row rows[] = {
      {"in the container's own slot", 0, 0x9A, 0x9A, "ksc00"},
      {"in another slot", 1, 0x9C, 0x1A, "ksc01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(vcard::preset("tavrin-0242"));
    const SlotState before = slotState(reader.card, row.oldSlot);
    ASSERT_TRUE(before.certificate);
    ASSERT_TRUE(slotState(reader.card, row.newSlot).key.empty() || row.newSlot == row.oldSlot);
    minidriver::testing::Pkey key = minidriver::testing::generateKey("EC", "prime256v1");
    Bytes agreement;
    Bytes oldBlob;
    Bytes made;
    {
      HostProcess host(reader.card);
      ASSERT_TRUE(host.acquire());
      agreement = host.publicBlob(2);
      ASSERT_FALSE(agreement.empty());
      oldBlob = host.publicBlob(row.container);
      ASSERT_FALSE(oldBlob.empty());
      ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
      ASSERT_EQ(host.authenticatePin("tavrin-0242"), 0u);
      Bytes data = ecdsaP256Blob(key.get());
      ASSERT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), row.container, CARD_CREATE_CONTAINER_KEY_IMPORT,
                                                  AT_ECDSA_P256, 0, data.data(), ROLE_USER),
                0u);
      const SlotState after = slotState(reader.card, row.newSlot);
      EXPECT_FALSE(after.key.empty());
      EXPECT_NE(after.key, before.key);
      if (row.newSlot != row.oldSlot) {
        EXPECT_TRUE(slotState(reader.card, row.oldSlot).key.empty()) << "the old key went from its slot";
      }
      EXPECT_FALSE(reader.card.object(vcard::certificateTag(row.oldSlot))) << "the old key's certificate";
      made = host.publicBlob(row.container);
      Pkey inContainer = keyOfBlob(made);
      ASSERT_TRUE(inContainer);
      EXPECT_EQ(EVP_PKEY_eq(inContainer.get(), key.get()), 1) << "the imported key";
      EXPECT_TRUE(host.signsVerifiably(row.container));
      EXPECT_EQ(host.publicBlob(2), agreement);
      EXPECT_EQ(readMscp(host.demo(), row.file).first, kFileNotFound);
    }
    // Its own cache, without the saved container map: the card's slots numbered anew.
    HostProcess next(reader.card);
    ASSERT_TRUE(next.acquire());
    const std::optional<BYTE> container = next.containerOf(made);
    ASSERT_TRUE(container) << "a new process finds the imported key";
    EXPECT_TRUE(next.containerOf(agreement));
    if (row.newSlot == row.oldSlot) {
      EXPECT_EQ(*container, row.container);
      EXPECT_EQ(readMscp(next.demo(), row.file).first, kFileNotFound) << "no certificate of the old key";
    }
    EXPECT_EQ(next.containerOf(oldBlob), std::nullopt) << "nor the old one";
  }
}

// What a new process of the session finds in "mscp", from the cache it shares with the host (a
// forked child with a cache manager of its own over the same shared memory): the files listed and
// the result of reading one of them; nothing when the child's acquisition failed.
struct FilesFound {
  std::set<std::string> mscp;
  DWORD read = 0;
};

std::optional<FilesFound> filesInAnotherProcess(HostProcess& host, const std::string& file) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string answer;
    {
      auto own = host.minidriver().processCaches()->makeManager();
      own->addReader(kReaderName);
      g_cacheManagerEx.reset(new minidriver::testing::RecordingCacheManagerEx(own.get(), false));
      LibraryHost other(&CardAcquireContext);
      DemoSequence demo(other.cardData(), &CardAcquireContext, [] { return std::optional<std::uint64_t>(); });
      if (other.connect(kReader) == SCARD_S_SUCCESS && demo.acquireContext().result == 0) {
        answer = std::to_string(readMscp(demo, file).first);
        for (const std::string& name : mscpFiles(demo)) answer += "\n" + name;
        demo.deleteContext();
      }
      g_cacheManagerEx.reset();
    }
    const bool written = write(channel[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    _exit(written ? 0 : 1);
  }
  close(channel[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  close(channel[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty())
    return std::nullopt;
  FilesFound found;
  std::size_t at = answer.find('\n');
  found.read = static_cast<DWORD>(std::stoul(answer.substr(0, at)));
  while (at != std::string::npos) {
    const std::size_t next = answer.find('\n', at + 1);
    found.mscp.insert(answer.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return found;
}

// A key generated or imported over a container in use, and a container's deletion: the context
// no longer serves the container's old certificate file from its own table (the card no longer
// holds that certificate, or it belongs to a key that left the container), its "mscp" lists what
// a new process of the session lists from the shared cache, and that process finds no such file
// either (before: the context kept serving the old certificate file and listing it).
TEST(ContainerChanges, TheContextsFilesFollowTheCard) {
  static minidriver::testing::Pkey p256 = minidriver::testing::generateKey("EC", "prime256v1");
  struct Row {
    const char* name;
    const char* preset;
    const char* file;
    std::function<DWORD(CARD_DATA&)> change;
  };
  const Row rows[] = {
      {"key generated over container 0 (9A, in its slot)", "tavrin-0242", "ksc00",
       [](CARD_DATA& d) {
         return d.pfnCardCreateContainerEx(&d, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr, ROLE_USER);
       }},
      {"key imported over container 1 (9C, to 1A)", "tavrin-0242", "ksc01",
       [](CARD_DATA& d) {
         Bytes data = ecdsaP256Blob(p256.get());
         return d.pfnCardCreateContainerEx(&d, 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P256, 0, data.data(),
                                           ROLE_USER);
       }},
      {"container 1 deleted", "tavrin-0242", "ksc01",
       [](CARD_DATA& d) { return d.pfnCardDeleteContainer(&d, 1, 0); }},
      {"container 0 deleted on a plain PIV card", "piv-plain", "ksc00",
       [](CARD_DATA& d) { return d.pfnCardDeleteContainer(&d, 0, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(vcard::preset(row.preset));
    HostProcess host(reader.card, true);
    ASSERT_TRUE(host.acquire());
    ASSERT_EQ(readMscp(host.demo(), row.file).first, 0u);
    ASSERT_EQ(mscpFiles(host.demo()).count(row.file), 1u);
    ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
    ASSERT_EQ(host.authenticatePin(row.preset), 0u);
    ASSERT_EQ(row.change(host.d()), 0u);

    EXPECT_EQ(readMscp(host.demo(), row.file).first, kFileNotFound);
    const std::set<std::string> listed = mscpFiles(host.demo());
    EXPECT_EQ(listed.count(row.file), 0u);
    const std::optional<FilesFound> other = filesInAnotherProcess(host, row.file);
    ASSERT_TRUE(other) << "the other process's acquisition";
    EXPECT_EQ(other->mscp, listed);
    EXPECT_EQ(other->read, kFileNotFound);
  }
}


// The certificate file of a signature container, as the minidriver names it.
std::string signatureFile(BYTE index) {
  char name[8];
  std::snprintf(name, sizeof name, "ksc%02u", static_cast<unsigned>(index));
  return name;
}

// A key change the card took but refused to finish: over container 0 the new key replaced 9A and
// the card refuses to delete the old certificate (5FC105) or to take the new stamp of record 2
// (which then stays as it was: the change is no 0); over container 1 the new key went to 1A and
// the card refuses to delete the old key (9C) or, once that went, its certificate (5FC10A).
// The call answers the card's reason (6982 and 6985 SCARD_W_SECURITY_VIOLATION, a full card 6A84
// SCARD_E_WRITE_TOO_MANY, anything else SCARD_F_UNKNOWN_ERROR), the container holds the new key in
// the context and in a new process (its own cache, and the session's shared one), none of them
// offers the old certificate as the new key's, and an old key the card kept is a container of its
// own, with its certificate (before: 0, and the old certificate stayed ksc00 of the new key, in
// the context and for a new process; the context listed no kept old key).
TEST(UnfinishedKeyChange, AnswersTheCardsReasonAndNeverOffersTheOldCertificate) {
  static minidriver::testing::Pkey p256 = minidriver::testing::generateKey("EC", "prime256v1");
  const Bytes certificateDeletion = {0x00, 0xDB, 0x3F, 0xFF, 0x07, 0x5C, 0x03, 0x5F, 0xC1, 0x05, 0x53, 0x00};
  const Bytes oldKeysCertificateDeletion = {0x00, 0xDB, 0x3F, 0xFF, 0x07, 0x5C, 0x03, 0x5F, 0xC1, 0x0A, 0x53, 0x00};
  const Bytes keyDeletion = {0x00, 0xDB, 0x3F, 0xFF, 0x06, 0x5C, 0x02, 0x9C, 0x02, 0x53, 0x00};
  const Bytes stampWrite = {0x00, 0xD6, 0x82, 0x00};  // UPDATE BINARY of record 2
  struct Row {
    const char* name;
    bool import;
    BYTE container;
    std::uint8_t oldSlot;
    std::uint8_t newSlot;
    Bytes refused;  // the command the card refuses
    std::uint16_t sw;
    DWORD expected;
    bool oldKeyStays;
  };
  const Row rows[] = {
      {"generation in 9A, certificate deletion 6A84", false, 0, 0x9A, 0x9A, certificateDeletion, 0x6A84, kWriteTooMany,
       false},
      {"generation in 9A, certificate deletion 6F00", false, 0, 0x9A, 0x9A, certificateDeletion, 0x6F00, kUnknownError,
       false},
      {"import in 9A, certificate deletion 6982", true, 0, 0x9A, 0x9A, certificateDeletion, 0x6982,
       kSecurityViolation, false},
      {"import in 9A, certificate deletion 6A84", true, 0, 0x9A, 0x9A, certificateDeletion, 0x6A84, kWriteTooMany,
       false},
      {"generation in 1A, old key deletion 6A84", false, 1, 0x9C, 0x1A, keyDeletion, 0x6A84, kWriteTooMany, true},
      {"import in 1A, old key deletion 6985", true, 1, 0x9C, 0x1A, keyDeletion, 0x6985, kSecurityViolation, true},
      {"import in 1A, old key deletion 6F00", true, 1, 0x9C, 0x1A, keyDeletion, 0x6F00, kUnknownError, true},
      {"generation in 1A, old key's certificate deletion 6A84", false, 1, 0x9C, 0x1A, oldKeysCertificateDeletion,
       0x6A84, kWriteTooMany, false},
      {"generation in 9A, record 2's stamp 6A84", false, 0, 0x9A, 0x9A, stampWrite, 0x6A84, kWriteTooMany, false},
      {"import in 9A, record 2's stamp 6A84", true, 0, 0x9A, 0x9A, stampWrite, 0x6A84, kWriteTooMany, false},
      {"generation in 9A, record 2's stamp 6982", false, 0, 0x9A, 0x9A, stampWrite, 0x6982, kSecurityViolation,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(vcard::preset("tavrin-0242"));
    const SlotState before = slotState(reader.card, row.oldSlot);
    ASSERT_TRUE(before.certificate);
    const Bytes recordBefore = reader.card.state().records.at(2);
    const std::string file = signatureFile(row.container);
    Bytes oldBlob;
    Bytes oldCertificate;
    Bytes made;
    {
      HostProcess host(reader.card, true);
      ASSERT_TRUE(host.acquire());
      oldBlob = host.publicBlob(row.container);
      ASSERT_FALSE(oldBlob.empty());
      const auto [read, content] = readMscp(host.demo(), file);
      ASSERT_EQ(read, 0u);
      oldCertificate = content;
      ASSERT_FALSE(oldCertificate.empty());
      ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
      ASSERT_EQ(host.authenticatePin("tavrin-0242"), 0u);
      vcard::FaultRule refusal;
      refusal.name = "refused step";
      refusal.pattern = row.refused;
      refusal.sw = row.sw;
      reader.card.addFault(refusal);
      Bytes data = ecdsaP256Blob(p256.get());
      EXPECT_EQ(host.d().pfnCardCreateContainerEx(&host.d(), row.container,
                                                  row.import ? CARD_CREATE_CONTAINER_KEY_IMPORT
                                                             : CARD_CREATE_CONTAINER_KEY_GEN,
                                                  AT_ECDSA_P256, 0, row.import ? data.data() : nullptr, ROLE_USER),
                row.expected);
      reader.card.clearFaults();
      if (row.refused == stampWrite) {
        EXPECT_EQ(reader.card.state().records.at(2), recordBefore) << "record 2 as it was";
      }
      const SlotState after = slotState(reader.card, row.newSlot);
      ASSERT_FALSE(after.key.empty()) << "the card took the new key";
      ASSERT_NE(after.key, before.key);
      EXPECT_EQ(!slotState(reader.card, row.oldSlot).key.empty(), row.oldKeyStays || row.oldSlot == row.newSlot);

      made = host.publicBlob(row.container);
      ASSERT_FALSE(made.empty());
      EXPECT_NE(made, oldBlob) << "the context's container holds the new key";
      if (row.import) {
        Pkey inContainer = keyOfBlob(made);
        ASSERT_TRUE(inContainer);
        EXPECT_EQ(EVP_PKEY_eq(inContainer.get(), p256.get()), 1);
      }
      EXPECT_TRUE(host.signsVerifiably(row.container));
      EXPECT_EQ(readMscp(host.demo(), file).first, kFileNotFound) << "the context's file of the new key";
      const std::optional<BYTE> kept = host.containerOf(oldBlob);
      EXPECT_EQ(kept.has_value(), row.oldKeyStays) << "the context lists the old key as the card holds it";
      if (kept) {
        EXPECT_EQ(readMscp(host.demo(), signatureFile(*kept)), (std::pair<DWORD, Bytes>{0, oldCertificate}));
      }
      for (const std::string& listed : mscpFiles(host.demo()))
        if (listed != file && listed.rfind("ks", 0) == 0 && row.oldSlot == row.newSlot) {
          EXPECT_NE(readMscp(host.demo(), listed).second, oldCertificate) << listed;
        }
      const std::optional<FilesFound> shared = filesInAnotherProcess(host, file);
      ASSERT_TRUE(shared) << "the other process's acquisition";
      EXPECT_EQ(shared->read, kFileNotFound) << "a process of the session, from the shared cache";
      EXPECT_EQ(shared->mscp, mscpFiles(host.demo())) << "it lists what the context lists";
    }
    // Its own cache: the card read anew.
    HostProcess next(reader.card);
    ASSERT_TRUE(next.acquire());
    if (row.oldSlot == row.newSlot) {
      EXPECT_EQ(readMscp(next.demo(), file).first, kFileNotFound) << "read before the container's key is asked";
    }
    const std::optional<BYTE> container = next.containerOf(made);
    ASSERT_TRUE(container) << "a new process finds the new key";
    EXPECT_EQ(readMscp(next.demo(), signatureFile(*container)).first, kFileNotFound)
        << "no certificate for the new key";
    const std::optional<BYTE> kept = next.containerOf(oldBlob);
    EXPECT_EQ(kept.has_value(), row.oldKeyStays) << "the old key, as the card holds it";
    if (kept) {
      EXPECT_EQ(readMscp(next.demo(), signatureFile(*kept)), (std::pair<DWORD, Bytes>{0, oldCertificate}));
    }
  }
}

// The card answers the next UPDATE BINARY of record 2 (its new stamp) with the status word.
void refuseStampOnce(vcard::VirtualCard& card, std::uint16_t sw) {
  vcard::FaultRule refusal;
  refusal.name = "stamp refused";
  refusal.pattern = {0x00, 0xD6, 0x82, 0x00};
  refusal.sw = sw;
  card.addFault(refusal);
}

// The host's "cardcf" write goes to record 2: a record without a tail takes the host's bytes as
// they are, one with a tail keeps it behind eight bytes (the host's six, then the record's old
// bytes 6 and 7); a card without the record answers 0 and gets none. The card's refusal is the
// call's answer, record 2 stays as it was and the context's next "cardcf" read gives it (before:
// 0, with the card unchanged).
TEST(StateRecord, TheHostsCardCfWriteGoesToTheCardOrIsRefused) {
  const Bytes host = {0x01, 0x00, 0x07, 0x00, 0x09, 0x00};
  const Bytes tailed = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xC1, 0x02, 0x9A, 0x00};
  struct Row {
    const char* name;
    const char* preset;
    std::optional<Bytes> record;  // record 2 in place of the preset's
    std::uint16_t refusal;        // the card's answer to the write, once (0: none)
    DWORD expected;
    std::optional<Bytes> written;  // record 2 afterwards; none: as it was
  };
  const Row rows[] = {
      {"no tail: the host's bytes", "tavrin-0242", std::nullopt, 0, 0, host},
      {"a tail kept", "tavrin-0242", tailed, 0, 0,
       Bytes{0x01, 0x00, 0x07, 0x00, 0x09, 0x00, 0xAA, 0xBB, 0xC1, 0x02, 0x9A, 0x00}},
      {"refused once: card full", "tavrin-0242", std::nullopt, 0x6A84, kUnknownError, std::nullopt},
      {"refused once: security status", "tavrin-0242", tailed, 0x6982, kSecurityViolation, std::nullopt},
      {"a card without record 2", "nist-legacy", std::nullopt, 0, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vcard::CardState state = vcard::preset(row.preset);
    if (row.record) state.records[2] = *row.record;
    CardInReader reader(std::move(state));
    const std::optional<Bytes> before = [&]() -> std::optional<Bytes> {
      const auto records = reader.card.state().records;
      const auto found = records.find(2);
      return found != records.end() ? std::optional<Bytes>(found->second) : std::nullopt;
    }();
    HostProcess process(reader.card);
    ASSERT_TRUE(process.acquire());
    ASSERT_EQ(process.authenticatePin(row.preset), 0u);
    std::vector<BYTE> cardCf;
    ASSERT_EQ(process.demo().readFile(nullptr, "cardcf", &cardCf).result, 0u);
    if (row.refusal != 0) refuseStampOnce(reader.card, row.refusal);
    Bytes content = host;
    EXPECT_EQ(process.d().pfnCardWriteFile(&process.d(), nullptr, const_cast<LPSTR>("cardcf"), 0, content.data(),
                                           static_cast<DWORD>(content.size())),
              row.expected);
    reader.card.clearFaults();
    const auto records = reader.card.state().records;
    const auto found = records.find(2);
    const std::optional<Bytes> after =
        found != records.end() ? std::optional<Bytes>(found->second) : std::optional<Bytes>();
    EXPECT_EQ(after, row.written ? row.written : before);
    if (row.refusal != 0 && before) {
      ASSERT_EQ(process.demo().readFile(nullptr, "cardcf", &cardCf).result, 0u);
      EXPECT_EQ(Bytes(cardCf.begin(), cardCf.end()), Bytes(before->begin(), before->begin() + 6))
          << "the context reads the record the card kept";
    }
  }
}

// A certificate file written or deleted and a container deleted through the minidriver move
// record 2, so that other processes load the card again (before: a certificate write left it as
// it was); when the card refuses the new stamp, the call is no 0 and record 2 stays as it was.
TEST(StateRecord, FileAndContainerChangesMoveTheRecord) {
  enum class Change { WriteKsc01, DeleteKsc03, DeleteContainer1 };
  struct Row {
    const char* name;
    Change change;
    std::uint16_t refusal;
    DWORD expected;
  };
  const Row rows[] = {
      {"ksc01 written (a new certificate of container 1's key)", Change::WriteKsc01, 0, 0},
      {"ksc01 written, the stamp refused", Change::WriteKsc01, 0x6A84, kUnknownError},
      {"ksc03 deleted", Change::DeleteKsc03, 0, 0},
      {"ksc03 deleted, the stamp refused", Change::DeleteKsc03, 0x6A84, kUnknownError},
      {"container 1 deleted", Change::DeleteContainer1, 0, 0},
      {"container 1 deleted, the stamp refused", Change::DeleteContainer1, 0x6A84, kUnknownError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInReader reader(vcard::preset("tavrin-0242"));
    const Bytes before = reader.card.state().records.at(2);
    HostProcess process(reader.card);
    ASSERT_TRUE(process.acquire());
    ASSERT_TRUE(vcard::authenticateAdministrator(reader.card));
    ASSERT_EQ(process.authenticatePin("tavrin-0242"), 0u);
    Pkey key = keyOfBlob(process.publicBlob(1));
    ASSERT_TRUE(key);
    Bytes certificate = certificateFor(key.get());
    if (row.refusal != 0) refuseStampOnce(reader.card, row.refusal);
    CARD_DATA& d = process.d();
    DWORD result = 0;
    switch (row.change) {
      case Change::WriteKsc01:
        result = d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc01"), 0, certificate.data(),
                                    static_cast<DWORD>(certificate.size()));
        break;
      case Change::DeleteKsc03:
        result = d.pfnCardDeleteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("ksc03"), 0);
        break;
      case Change::DeleteContainer1:
        result = d.pfnCardDeleteContainer(&d, 1, 0);
        break;
    }
    EXPECT_EQ(result, row.expected);
    reader.card.clearFaults();
    EXPECT_EQ(reader.card.state().records.at(2) != before, row.refusal == 0) << "record 2 moved";
  }
}

}  // namespace
}  // namespace kelvane::testing
