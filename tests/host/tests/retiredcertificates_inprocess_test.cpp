// Retired certificates that the card releases only after the user PIN, across the contexts of one
// card that share the data cache: what a context lists and reads depends on the card's PIN state
// when it asks, never on what another context read while the PIN was verified; and each key has
// one container, at the same index in every context, whenever its certificate was read. On the
// in-process virtual card with the minidriver's groups linked in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/entry/entrypoints.h"
#include "scframework/piv/pivtables.h"
#include "tests/card/bytes.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/offcardserver.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/pairingcode.h"

namespace kelvane::testing {
namespace {

constexpr char16_t kSharedReader[] = u"Virtual PCD 00 00";
constexpr char kSharedReaderName[] = "Virtual PCD 00 00";
constexpr std::uint8_t kUserPin = 0x80;

// The key reference a container name of cmapfile stands for: the short name of the key's label,
// then " (" and the card identifier's digits.
std::string referenceOfName(const std::string& name) {
  std::vector<std::uint8_t> references = {0x9A, 0x9C, 0x9D, 0x9E};
  for (std::uint8_t reference = 0x82; reference <= 0x95; ++reference) references.push_back(reference);
  for (const std::uint8_t reference : references) {
    const auto& names = scframework::piv::containerLabelNames();
    const auto found = names.find(scframework::piv::keyName(reference));
    if (found != names.end() && name.rfind(found->second + " (", 0) == 0) return vcard::toHex({reference});
  }
  return "?" + name;
}

// "index:key reference" for each valid container of cmapfile, in index order.
std::string containersOf(const std::vector<BYTE>& cmapfile) {
  std::string listed;
  for (std::size_t index = 0; (index + 1) * 86 <= cmapfile.size(); ++index) {
    const BYTE* record = cmapfile.data() + index * 86;
    if ((record[80] & 0x01) == 0) continue;
    std::string name;
    for (std::size_t c = 0; c < 40 && (record[2 * c] | record[2 * c + 1]) != 0; ++c)
      name.push_back(static_cast<char>(record[2 * c]));
    listed += (listed.empty() ? "" : " ") + std::to_string(index) + ":" + referenceOfName(name);
  }
  return listed;
}

// One context of a host on a connection of its own.
class HostContext {
 public:
  explicit HostContext(vcard::VirtualCard& card) : m_card(card) {}
  bool acquire() { return acquireCounted().has_value(); }
  // The APDUs of a successful acquisition.
  std::optional<std::uint64_t> acquireCounted() {
    if (m_host.connect(kSharedReader) != SCARD_S_SUCCESS) return std::nullopt;
    m_card.clearTrace();
    const DemoCall call = m_demo.acquireContext();
    if (call.result != 0) return std::nullopt;
    return call.apdus;
  }
  // The containers that cmapfile lists ("index:reference ...").
  std::string containers() {
    std::vector<BYTE> cmapfile;
    if (m_demo.readFile("mscp", "cmapfile", &cmapfile).result != 0) return "cmapfile not read";
    return containersOf(cmapfile);
  }
  DemoSequence& demo() { return m_demo; }
  CARD_DATA& cardData() { return m_host.cardData(); }
  HostAllocator& allocator() { return m_host.allocator(); }
  void deleteContext() {
    if (cardData().pvVendorSpecific != nullptr) m_demo.deleteContext();
  }
  ~HostContext() { deleteContext(); }

 private:
  vcard::VirtualCard& m_card;
  LibraryHost m_host{&CardAcquireContext};
  DemoSequence m_demo{m_host.cardData(), &CardAcquireContext,
                      [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); }};
};

// The card in the first reader, the minidriver's groups over a data cache that the contexts share.
struct SharedCard {
  explicit SharedCard(vcard::CardState state) : card(std::move(state)) {
    pcsc.addCard(card, kSharedReader);
    minidriver.useSharedCache(kSharedReaderName);
  }
  vcard::VirtualCard card;
  vcard::InProcessCards pcsc;
  platform::pcsc::ScopedScardBackend installed{pcsc};
  LinkedMinidriver minidriver{card.atr()};
};

// The status words the card answered to GET DATA of the tag ("5F C1 0D"), from its trace.
std::vector<std::string> getDataAnswers(const vcard::VirtualCard& card, const std::string& tag) {
  std::vector<std::string> answers;
  bool asked = false;
  for (const std::string& line : card.trace()) {
    if (line.compare(0, 3, "-> ") == 0) {
      asked = line.compare(3, 11, "00 CB 3F FF") == 0 && line.find("5C 03 " + tag) != std::string::npos;
    } else if (line.compare(0, 3, "<- ") == 0 && asked) {
      const vcard::Bytes answer = vcard::fromHex(line.substr(3, line.find("  (") - 3));
      if (answer.size() >= 2) answers.push_back(vcard::toHex({answer[answer.size() - 2], answer.back()}));
      asked = false;
    }
  }
  return answers;
}

const std::string kBeforePin = "0:9A 1:9C 2:9D 3:9E";
const std::string kAfterPin = "0:9A 1:9C 2:9D 3:9E 4:82 5:83";

// Contexts of one card that share the data cache while the card's PIN state comes and goes: a
// context that reads the retired certificates with the PIN verified (by another context or
// another application) puts nothing of them into the shared cache, whatever emptied the reader's
// entry before and whichever context read the card first. Once the card's PIN state ends, the
// last context is refused them by the card and lists neither container 4 nor 5 nor their files.
TEST(RetiredCertificates, PinReleasedCertificatesStayOutOfTheSharedCache) {
  enum class Before {
    LoadedBeforePin,  // a first context loads, then presents the PIN
    EntryEmptied,     // the same, then the reader's cached entry is emptied
    OtherApplication  // an application outside the minidriver holds the PIN verified
  };
  struct Row {
    const char* name;
    Before before;
  };
  const Row rows[] = {
      {"loaded while another context had the PIN verified", Before::LoadedBeforePin},
      {"loaded after the reader's entry was emptied", Before::EntryEmptied},
      {"first load while another application had the PIN verified", Before::OtherApplication},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedCard shared(vcard::preset("piv-retired-pin"));
    std::optional<HostContext> first;
    if (row.before == Before::OtherApplication) {
      vcard::Bytes select = {0x00, 0xA4, 0x04, 0x0C, static_cast<std::uint8_t>(vcard::kPivAid.size())};
      select.insert(select.end(), vcard::kPivAid.begin(), vcard::kPivAid.end());
      const vcard::Bytes selected = shared.card.transmit(select);
      ASSERT_EQ(vcard::toHex({selected.end() - 2, selected.end()}), "90 00");
      shared.card.setVerified(kUserPin, true);
    } else {
      first.emplace(shared.card);
      ASSERT_TRUE(first->acquire());
      EXPECT_EQ(first->containers(), kBeforePin);
      ASSERT_EQ(first->demo().authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
      EXPECT_EQ(first->containers(), kAfterPin);
    }
    // As after a change of the card's state record: nothing cached for the reader holds.
    if (row.before == Before::EntryEmptied) ASSERT_TRUE(shared.minidriver.sharedCache()->removeReader(kSharedReaderName));

    HostContext second(shared.card);
    ASSERT_TRUE(second.acquire());
    EXPECT_EQ(getDataAnswers(shared.card, "5F C1 0D"), std::vector<std::string>{"90 00"}) << "read from the card";
    EXPECT_EQ(second.containers(), kAfterPin);
    std::vector<BYTE> certificate;
    ASSERT_EQ(second.demo().readFile("mscp", "kxc04", &certificate).result, 0u);
    EXPECT_FALSE(certificateOfFile(certificate).empty());

    // The card's PIN state ends (the first context logs the user out, or the other application
    // resets it).
    if (first) {
      ASSERT_EQ(first->cardData().pfnCardDeauthenticate(&first->cardData(), const_cast<LPWSTR>(u"user"), 0), 0u);
    } else {
      shared.card.setVerified(kUserPin, false);
    }
    ASSERT_FALSE(shared.card.verified(kUserPin));
    HostContext third(shared.card);
    ASSERT_TRUE(third.acquire());
    EXPECT_EQ(getDataAnswers(shared.card, "5F C1 0D"), std::vector<std::string>{"69 82"}) << "not from the cache";
    EXPECT_EQ(third.containers(), kBeforePin);
    std::vector<std::string> files;
    ASSERT_EQ(third.demo().enumFiles("mscp", &files).result, 0u);
    EXPECT_EQ(std::count(files.begin(), files.end(), "kxc04"), 0) << ::testing::PrintToString(files);
    shared.card.clearTrace();
    EXPECT_NE(third.demo().readFile("mscp", "kxc04", &certificate).result, 0u);
  }
}

// A certificate written into the key-management container of a plain PIV card, which lists no
// key slots (no 3FF7): the card's key history stays as it was, and a later context that reads the
// card afresh still lists both retired keys once the PIN is verified.
TEST(RetiredCertificates, ACertificateWriteKeepsTheCardsKeyHistory) {
  SharedCard shared(vcard::preset("piv-retired-pin"));
  const vcard::Bytes history = shared.card.object({0x5F, 0xC1, 0x0C}).value();
  const vcard::Bytes key = shared.card.state().applications.at(0).keys.at(0x9D).key;
  std::vector<BYTE> certificate = vcard::issueCertificate("Key management", key, 977, "critical,keyAgreement");
  {
    HostContext writer(shared.card);
    ASSERT_TRUE(writer.acquire());
    ASSERT_EQ(writer.demo().authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
    EXPECT_EQ(writer.containers(), kAfterPin);
    ASSERT_TRUE(vcard::authenticateAdministrator(shared.card));
    char mscp[] = "mscp";
    char kxc02[] = "kxc02";
    ASSERT_EQ(writer.cardData().pfnCardWriteFile(&writer.cardData(), mscp, kxc02, 0, certificate.data(),
                                                  static_cast<DWORD>(certificate.size())),
              0u);
    ASSERT_EQ(shared.card.object(vcard::certificateTag(0x9D)), vcard::certificateObject(certificate));
    EXPECT_EQ(shared.card.object({0x5F, 0xC1, 0x0C}), history) << "5FC10C as the card had it";
    EXPECT_EQ(writer.containers(), kAfterPin);
  }
  // As after a reset, with nothing of the reader's cached entry holding: the later context
  // learns the retired keys from the card's key history.
  shared.card.setVerified(kUserPin, false);
  ASSERT_TRUE(shared.minidriver.sharedCache()->removeReader(kSharedReaderName));
  HostContext later(shared.card);
  ASSERT_TRUE(later.acquire());
  EXPECT_EQ(later.containers(), kBeforePin);
  ASSERT_EQ(later.demo().authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
  EXPECT_EQ(later.containers(), kAfterPin);
  std::vector<BYTE> written;
  ASSERT_EQ(later.demo().readFile("mscp", "kxc02", &written).result, 0u);
  EXPECT_EQ(certificateOfFile(written), certificate);
}

// A context that presented the user PIN, then changed the card (the administration key
// authenticated on the card) or its files: CardDeauthenticate logs the user out on the card
// afterwards, whatever the change switched on in the context's command path.
TEST(RetiredCertificates, TheUserIsLoggedOutAfterAChange) {
  const vcard::Bytes key = vcard::preset("piv-retired-pin").applications.at(0).keys.at(0x9D).key;
  std::vector<BYTE> certificate = vcard::issueCertificate("Key management", key, 978, "critical,keyAgreement");
  std::vector<BYTE> plain = {0x01, 0x02, 0x03};
  char mscp[] = "mscp";
  char kxc02[] = "kxc02";
  char probe[] = "probe";
  struct Row {
    const char* name;
    std::function<DWORD(CARD_DATA&)> change;
  };
  const Row rows[] = {
      {"a certificate written",
       [&](CARD_DATA& data) {
         return data.pfnCardWriteFile(&data, mscp, kxc02, 0, certificate.data(), static_cast<DWORD>(certificate.size()));
       }},
      {"a certificate file deleted", [&](CARD_DATA& data) { return data.pfnCardDeleteFile(&data, mscp, kxc02, 0); }},
      {"a plain file created and written",
       [&](CARD_DATA& data) {
         const DWORD created = data.pfnCardCreateFile(&data, mscp, probe, 0, EveryoneReadUserWriteAc);
         return created != 0 ? created
                             : data.pfnCardWriteFile(&data, mscp, probe, 0, plain.data(), static_cast<DWORD>(plain.size()));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedCard shared(vcard::preset("piv-retired-pin"));
    HostContext writer(shared.card);
    ASSERT_TRUE(writer.acquire());
    ASSERT_EQ(writer.demo().authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
    ASSERT_TRUE(vcard::authenticateAdministrator(shared.card));
    ASSERT_EQ(row.change(writer.cardData()), 0u);
    ASSERT_TRUE(shared.card.verified(kUserPin));
    EXPECT_EQ(writer.cardData().pfnCardDeauthenticate(&writer.cardData(), const_cast<LPWSTR>(u"user"), 0), 0u);
    EXPECT_FALSE(shared.card.verified(kUserPin));
  }
}

// Two contexts of the card in one process, each with its host's own allocator: the first presents
// the PIN, the second acquires, and the first logs the user out. Each context gives back through
// its host's callbacks exactly the blocks that host gave it, once, by the time it is deleted.
TEST(RetiredCertificates, EachContextFreesOnlyItsOwnBlocks) {
  for (const char* preset : {"piv-retired-pin", "tavrin-0242"}) {
    SCOPED_TRACE(preset);
    SharedCard shared(vcard::preset(preset));
    auto first = std::make_unique<HostContext>(shared.card);
    ASSERT_TRUE(first->acquire());
    ASSERT_EQ(first->demo().authenticatePin(demoUserPin(preset)).result, 0u);
    auto second = std::make_unique<HostContext>(shared.card);
    ASSERT_TRUE(second->acquire());
    EXPECT_FALSE(second->containers().empty());
    ASSERT_EQ(first->cardData().pfnCardDeauthenticate(&first->cardData(), const_cast<LPWSTR>(u"user"), 0), 0u);
    EXPECT_FALSE(first->containers().empty());
    EXPECT_EQ(first->allocator().badFrees(), 0u);
    EXPECT_EQ(second->allocator().badFrees(), 0u);
    // Deleted in the order they were made, the first while the second still lives.
    for (std::unique_ptr<HostContext>* context : {&first, &second}) {
      (*context)->deleteContext();
      EXPECT_EQ((*context)->allocator().liveBlocks(), 0u);
      EXPECT_EQ((*context)->allocator().badFrees(), 0u);
      context->reset();
    }
  }
}

// Retired keys 82 and 83 whose certificates the card gives after the PIN, 84 whose certificate is
// off the card (and, in the second row, a certificate of 82 in the off-card file too): a context
// loaded before the PIN keeps the indexes of 82 and 83 free and takes them after the PIN, a context
// loaded with the PIN verified numbers them the same; each key has exactly one container.
TEST(RetiredCertificates, EveryContextNumbersTheKeysAlike) {
  const vcard::CardState plain = vcard::preset("piv-retired-pin-offcard");
  // The on-card certificate of 82: 53 { 70 <certificate> 71 00 FE 00 }.
  const vcard::Bytes& object = plain.applications.at(0).objects.at(vcard::certificateTag(0x82));
  const std::optional<vcard::Tlv> outer = vcard::readTlv(object);
  ASSERT_TRUE(outer);
  const std::optional<vcard::Tlv> inner = vcard::readTlv(object, outer->valueOffset);
  ASSERT_TRUE(inner);
  const vcard::Bytes certificate82(object.begin() + static_cast<std::ptrdiff_t>(inner->valueOffset),
                                   object.begin() + static_cast<std::ptrdiff_t>(inner->valueOffset + inner->valueSize));
  const std::vector<vcard::OffCardEntry> only84 = vcard::offCardEntries("piv-retired-pin-offcard");
  ASSERT_EQ(only84.size(), 1u);
  ASSERT_EQ(only84[0].keyReference, 0x84);
  struct Row {
    const char* name;
    std::vector<vcard::OffCardEntry> offCard;
    std::string beforePin;
  };
  const Row rows[] = {
      {"84 off the card", only84, "0:9A 1:9C 2:9D 3:9E 6:84"},
      {"82 in the off-card file too", {{0x82, certificate82}, only84[0]}, "0:9A 1:9C 2:9D 3:9E 4:82 6:84"},
  };
  const std::string all = "0:9A 1:9C 2:9D 3:9E 4:82 5:83 6:84";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vcard::OffCardServer server(vcard::OffCardMode::Ok, row.offCard);
    vcard::CardState state = plain;
    state.applications.at(0).objects[{0x5F, 0xC1, 0x0C}] = vcard::keyHistoryObject(2, 1, server.url());
    SharedCard shared(state);

    HostContext before(shared.card);
    ASSERT_TRUE(before.acquire());
    EXPECT_EQ(before.containers(), row.beforePin);
    ASSERT_EQ(before.demo().authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
    EXPECT_EQ(before.containers(), all);

    HostContext with(shared.card);
    ASSERT_TRUE(with.acquire());
    EXPECT_EQ(with.containers(), all);
    // The same numbering is what a context loaded before the PIN shows once it is verified.
    ASSERT_EQ(before.cardData().pfnCardDeauthenticate(&before.cardData(), const_cast<LPWSTR>(u"user"), 0), 0u);
    HostContext later(shared.card);
    ASSERT_TRUE(later.acquire());
    EXPECT_EQ(later.containers(), row.beforePin);
    ASSERT_EQ(later.demo().authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
    EXPECT_EQ(later.containers(), all);
  }
}

// The card's PIV application selected and the reference verified, as by an application outside
// the minidriver.
void verifyOutside(vcard::VirtualCard& card, std::uint8_t reference) {
  vcard::Bytes select = {0x00, 0xA4, 0x04, 0x0C, static_cast<std::uint8_t>(vcard::kPivAid.size())};
  select.insert(select.end(), vcard::kPivAid.begin(), vcard::kPivAid.end());
  const vcard::Bytes selected = card.transmit(select);
  ASSERT_EQ(vcard::toHex({selected.end() - 2, selected.end()}), "90 00");
  card.setVerified(reference, true);
}

// The certificate of container 0 written as the given certificate file by the context: it takes
// the user PIN in the context and the administration key on the card.
void writeCertificateFile(HostContext& writer, vcard::VirtualCard& card, const char* preset, const char* file) {
  std::vector<BYTE> source;
  ASSERT_EQ(writer.demo().readFile("mscp", "ksc00", &source).result, 0u);
  ASSERT_EQ(writer.demo().authenticatePin(demoUserPin(preset)).result, 0u);
  ASSERT_TRUE(vcard::authenticateAdministrator(card));
  std::vector<BYTE> certificate = certificateOfFile(source);
  CARD_DATA& d = writer.cardData();
  ASSERT_EQ(d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>(file), 0, certificate.data(),
                               static_cast<DWORD>(certificate.size())),
            0u);
}

// The shared data cache takes a value only when the card is known to give it without a credential
// or says, in the same call, that no credential it counts is verified. Contexts stand for the
// processes of the account: whatever one of them loaded, wrote or numbered while a credential
// (the PIN, or the on-card comparison where the discovery object counts it) was verified, the
// PIN-less context after it gets the retired certificate 5FC10D only from the card, which
// refuses it, and lists neither its container nor its file.
TEST(SharedCacheDoor, WhatACredentialReleasedNeverReachesAPinlessContext) {
  struct Row {
    const char* name;
    vcard::CardState state;
    // What the contexts before the PIN-less one do; the card's credential state ends after it.
    std::function<void(SharedCard&)> before;
  };
  // A certificate written into retired container 4 by a context loaded with the PIN verified.
  const auto writeContainer4 = [](SharedCard& shared) {
    ASSERT_TRUE(setDemoCardValue(u"DisableKeyHistoryUpdate", 1));
    verifyOutside(shared.card, kUserPin);
    HostContext writer(shared.card);
    ASSERT_TRUE(writer.acquire());
    EXPECT_EQ(writer.containers(), kAfterPin);
    writeCertificateFile(writer, shared.card, "piv-retired-pin", "kxc04");
  };
  // A context that loads with the credential verified and stays.
  const auto loadWith = [](std::uint8_t reference) {
    return [reference](SharedCard& shared) {
      verifyOutside(shared.card, reference);
      HostContext loaded(shared.card);
      ASSERT_TRUE(loaded.acquire());
      EXPECT_EQ(loaded.containers(), kAfterPin);
    };
  };
  // Retired container 4's certificate (5FC10D) read with the PIN, or the on-card comparison that
  // the discovery object (PIN and OCC) counts, on a card whose other objects need nothing.
  vcard::CardState occ = vcard::preset("piv-retired-pin");
  occ.applications.at(0).objects[{0x7E}] = vcard::discoveryObject(0x5010);
  occ.applications.at(0).references[0x96] = {vcard::Bytes(8, 0x05), 5, 5, {}, false};
  vcard::CardState statusNotTold = vcard::preset("piv-retired-pin");
  statusNotTold.knobs.pinStatusNotFound = true;
  const Row rows[] = {
      {"a certificate written into container 4, then the card reset", vcard::preset("piv-retired-pin"),
       writeContainer4},
      {"the containers numbered by a context loaded with the PIN verified", vcard::preset("piv-retired-pin"),
       loadWith(kUserPin)},
      {"a load after the on-card comparison 96 that the discovery object counts", occ, loadWith(0x96)},
      {"a card that answers 6A88 to the status query of PIN 80", statusNotTold, loadWith(kUserPin)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedCard shared(row.state);
    row.before(shared);
    if (::testing::Test::HasFatalFailure()) return;
    shared.card.reset();
    ASSERT_FALSE(shared.card.verified(kUserPin));
    ASSERT_FALSE(shared.card.verified(0x96));

    HostContext pinless(shared.card);
    ASSERT_TRUE(pinless.acquire());
    EXPECT_EQ(getDataAnswers(shared.card, "5F C1 0D"), std::vector<std::string>{"69 82"}) << "not from the cache";
    EXPECT_EQ(pinless.containers(), kBeforePin);
    EXPECT_NE(pinless.demo().getContainerInfo(4).result, 0u);
    EXPECT_NE(pinless.demo().getContainerInfo(5).result, 0u);
    std::vector<std::string> files;
    ASSERT_EQ(pinless.demo().enumFiles("mscp", &files).result, 0u);
    EXPECT_EQ(std::count(files.begin(), files.end(), "kxc04"), 0) << ::testing::PrintToString(files);
    std::vector<BYTE> certificate;
    EXPECT_NE(pinless.demo().readFile("mscp", "kxc04", &certificate).result, 0u);
  }
}

// On a card whose 3FF6 says the Key Management certificate (5FC10B, container 2) is read with the
// PIN: one context presents the PIN and stays, another writes that certificate and ends, the first
// logs the user out. A PIN-less context after them gets 5FC10B only from the card, which refuses
// it.
TEST(SharedCacheDoor, ACertificateWrittenUnderARuleOfPinToReadStaysWithItsContext) {
  vcard::CardState state = vcard::preset("tavrin-0242");
  const vcard::Bytes keyManagement = vcard::certificateTag(0x9D);
  vcard::Application& piv = state.applications.at(0);
  piv.pinProtectedTags.insert(keyManagement);
  for (vcard::ContainerEntry& entry : piv.containers)
    if (entry.tag == keyManagement) entry.rules = {0x01, 0x06, 0x01, 0x06};
  vcard::updateMakerObjects(piv);
  SharedCard shared(state);
  HostContext holder(shared.card);
  ASSERT_TRUE(holder.acquire());
  ASSERT_EQ(holder.demo().authenticatePin(demoUserPin("tavrin-0242")).result, 0u);
  {
    HostContext writer(shared.card);
    ASSERT_TRUE(writer.acquire());
    writeCertificateFile(writer, shared.card, "tavrin-0242", "kxc02");
  }
  ASSERT_EQ(holder.cardData().pfnCardDeauthenticate(&holder.cardData(), const_cast<LPWSTR>(u"user"), 0), 0u);
  ASSERT_FALSE(shared.card.verified(kUserPin));

  HostContext pinless(shared.card);
  ASSERT_TRUE(pinless.acquire());
  std::vector<BYTE> certificate;
  EXPECT_NE(pinless.demo().readFile("mscp", "kxc02", &certificate).result, 0u);
  const std::vector<std::string> answers = getDataAnswers(shared.card, "5F C1 0B");
  EXPECT_FALSE(answers.empty()) << "not from the cache";
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "69 82"), static_cast<std::ptrdiff_t>(answers.size()))
      << ::testing::PrintToString(answers);
}

// A contactless OPACITY card that gives the retired certificate 5FC10D only with the PIN (its
// 3FF6 says so): one context presents the PIN under the session and stays, a second loads the
// card while a relay answers the protected status query of the PIN with a plain status. No plain
// status says the PIN is not verified: 5FC10D stays with the second context, and a PIN-less
// context after a reset gets it only from the card, which refuses it. Plain 6982 (a
// secure-messaging error: the query goes again under a new session) and 6A82 are the controls.
TEST(SharedCacheDoor, APlainStatusToThePinQueryOfASessionReleasesNothing) {
  vcard::CardState state = vcard::preset("piv-opacity-27");
  vcard::Application& piv = state.applications.at(0);
  const vcard::Bytes retired = vcard::certificateTag(0x82);
  vcard::KeySlot& slot = piv.keys[0x82];
  slot.algorithm = 0x07;
  slot.key = vcard::fixtureKey("rsa2048-b");
  piv.objects[retired] =
      vcard::certificateObject(vcard::issueCertificate("Retired key 82", slot.key, 982, "critical,keyEncipherment"));
  piv.objects[{0x5F, 0xC1, 0x0C}] = vcard::keyHistoryObject(1, 0, "");
  piv.pinProtectedTags.insert(retired);
  for (vcard::ContainerEntry& entry : piv.containers)
    if (entry.tag == retired) entry.rules = {0x01, 0x06, 0x01, 0x06};
  vcard::updateMakerObjects(piv);

  for (const std::uint16_t plain : {0x63C3, 0x63C0, 0x6982, 0x6A82}) {
    SCOPED_TRACE(::testing::Message() << std::hex << plain);
    platform::testing::ScriptedUi ui;
    typePairingCode(ui, 8);
    SharedCard shared(state);
    {
      HostContext holder(shared.card);
      ASSERT_TRUE(holder.acquire());
      ASSERT_EQ(holder.demo().authenticatePin(demoUserPin("piv-opacity-27")).result, 0u);

      vcard::RelayFault relay;
      relay.mode = vcard::RelayFault::Mode::Plain;
      relay.sw = plain;
      relay.command = {0x20, 0x00, kUserPin};
      relay.dataLength = 0;
      shared.card.setRelay(relay);
      HostContext second(shared.card);
      ASSERT_TRUE(second.acquire());
      std::vector<BYTE> certificate;
      EXPECT_EQ(second.demo().readFile("mscp", "kxc04", &certificate).result, 0u);
      EXPECT_FALSE(certificateOfFile(certificate).empty());
      char shown[8];
      std::snprintf(shown, sizeof shown, "%02X %02X", plain >> 8, plain & 0xFF);
      const std::vector<std::string> trace = shared.card.trace();
      EXPECT_NE(std::find(trace.begin(), trace.end(), std::string("<- ") + shown), trace.end())
          << "the relay answered the status query";
      EXPECT_EQ(shared.card.secureMessagingReuses(), std::vector<std::string>());
    }
    shared.card.reset();
    ASSERT_FALSE(shared.card.verified(kUserPin));

    HostContext pinless(shared.card);
    ASSERT_TRUE(pinless.acquire());
    std::vector<std::string> files;
    ASSERT_EQ(pinless.demo().enumFiles("mscp", &files).result, 0u);
    EXPECT_EQ(std::count(files.begin(), files.end(), "kxc04"), 0) << "5FC10D from the cache " << ::testing::PrintToString(files);
    std::vector<BYTE> certificate;
    EXPECT_NE(pinless.demo().readFile("mscp", "kxc04", &certificate).result, 0u);
  }
}

// A warm acquisition while the card still holds the PIN that an earlier context presented: one
// context presents the PIN and ends with the shared cache, a second loads the card and stays, a
// third acquires. What the card gives without a credential went to the shared cache from the
// second too.
TEST(SharedCacheDoor, WarmAcquisitionWhileAnEarlierContextLeftThePinVerified) {
  struct Row {
    const char* preset;
    std::uint64_t apdus;
  };
  const Row rows[] = {
      // Before: 15, the second context shared nothing while the card said the PIN was verified.
      {"tavrin-0242", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preset);
    SharedCard shared(vcard::preset(row.preset));
    {
      HostContext demo(shared.card);
      ASSERT_TRUE(demo.acquire());
      ASSERT_EQ(demo.demo().authenticatePin(demoUserPin(row.preset)).result, 0u);
    }
    // The shared cache went with the demo, the last process that held it.
    ASSERT_TRUE(shared.minidriver.sharedCache()->removeReader(kSharedReaderName));
    ASSERT_TRUE(shared.card.verified(kUserPin));
    HostContext second(shared.card);
    ASSERT_TRUE(second.acquire());
    HostContext third(shared.card);
    EXPECT_EQ(third.acquireCounted(), std::optional<std::uint64_t>(row.apdus)) << ::testing::PrintToString(shared.card.trace());
  }
}

}  // namespace
}  // namespace kelvane::testing
