// What a change of the card leaves of the card session, on the in-process virtual card with the
// minidriver's groups linked in: after a certificate write, a certificate file's deletion or a
// failed key generation the right PIN and a signature work in the same context (the card object's
// choice of secure messaging for the interface stays); a PIN goes plain on the contact interface
// and never on the contactless one without a session; and a key generation that is refused
// changes nothing on the card, for the context and for a new process.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/entry/entrypoints.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"

namespace kelvane::testing {
namespace {

constexpr char16_t kReader[] = u"Virtual PCD 00 00";
constexpr std::uint8_t kUserPin = 0x80;
constexpr DWORD kUnsupportedFeature = 0x80100022u;
constexpr DWORD kSecurityViolation = 0x8010006Au;
constexpr DWORD kFileNotFound = 0x80100024u;

// The card in the first reader of the in-process PC/SC; it outlives the host processes on it.
struct CardInReader {
  explicit CardInReader(vcard::CardState state) : card(std::move(state)) { pcsc.addCard(card, kReader); }
  vcard::VirtualCard card;
  vcard::InProcessCards pcsc;
  platform::pcsc::ScopedScardBackend installed{pcsc};
};

// A host process of its own: the minidriver's process-wide objects with a cache of their own, a
// connection and a context.
class HostProcess {
 public:
  explicit HostProcess(vcard::VirtualCard& card) : m_card(card), m_minidriver(card.atr()) {}
  bool acquire() { return m_host.connect(kReader) == SCARD_S_SUCCESS && m_demo.acquireContext().result == 0; }
  DemoSequence& demo() { return m_demo; }
  CARD_DATA& d() { return m_host.cardData(); }
  DWORD authenticatePin(const std::string& preset) { return m_demo.authenticatePin(demoUserPin(preset)).result; }
  DWORD logOutUser() { return d().pfnCardDeauthenticate(&d(), const_cast<LPWSTR>(u"user"), 0); }
  // The container's public blob (the pair that holds one); empty when the call fails.
  Bytes publicBlob(BYTE index) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (d().pfnCardGetContainerInfo(&d(), index, 0, &info) != 0) return {};
    Bytes blob;
    for (auto [data, size] : {std::pair{info.pbSigPublicKey, info.cbSigPublicKey},
                              std::pair{info.pbKeyExPublicKey, info.cbKeyExPublicKey}}) {
      if (data == nullptr) continue;
      if (blob.empty()) blob.assign(data, data + size);
      d().pfnCspFree(data);
    }
    return blob;
  }
  // The container signs the hash, and the signature checks with the container's public key.
  bool signsVerifiably(BYTE index) {
    const Bytes hash(32, 0x5A);
    std::vector<BYTE> signature;
    if (m_demo.signData(index, hash, &signature).result != 0) return false;
    Pkey key = keyOfBlob(publicBlob(index));
    return key && verifiesEcdsa(key.get(), signature, hash);
  }

 private:
  vcard::VirtualCard& m_card;
  LinkedMinidriver m_minidriver;
  LibraryHost m_host{&CardAcquireContext};
  DemoSequence m_demo{m_host.cardData(), &CardAcquireContext,
                      [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); }};
};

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

}  // namespace
}  // namespace kelvane::testing
