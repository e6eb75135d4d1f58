// The fault table: the calls of the demo on the in-process card, with the card failing at each
// APDU of the call (removed, reset, no card, 6F00, an endless 61xx chain, one byte, no byte), and
// the certificate reads of the acquisition failing for good. Every row checks the call's result,
// the host blocks and PC/SC transactions left after CardDeleteContext, and that a fresh context
// on the same reader (same cache) runs the demo with the card's real files.
// Then the reader's cache as outside input: damaged entries between two contexts, and cached key
// sizes that are not the key's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "minidriver/card/containermap.h"
#include "minidriver/entry/context/cardsigning.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/datamodel/archives/cardarchives.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "scframework/card/cachedoor.h"

namespace kelvane::testing {
namespace {

// A value the test plants in the data cache itself.
const scframework::card::CacheAdmission kPlanted =
    *scframework::card::CacheDoor::admit({scframework::card::CacheSource::OwnBookkeeping}, nullptr);

constexpr char16_t kReader[] = u"Virtual PCD 00 00";
constexpr char kReaderName[] = "Virtual PCD 00 00";
constexpr char kPreset[] = "tavrin-0242";

enum class Call { AcquireContext, AuthenticatePin, SignData, Deauthenticate };
enum class Fault { Removed, Reset, NoCard, Sw6F00, EndlessChain, OneByte, Mute, Truncated };

const char* callName(Call call) {
  switch (call) {
    case Call::AcquireContext: return "CardAcquireContext";
    case Call::AuthenticatePin: return "CardAuthenticatePin";
    case Call::SignData: return "CardSignData";
    case Call::Deauthenticate: return "CardDeauthenticate";
  }
  return "?";
}

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::Removed: return "removed";
    case Fault::Reset: return "reset";
    case Fault::NoCard: return "no_card";
    case Fault::Sw6F00: return "sw_6F00";
    case Fault::EndlessChain: return "endless_61xx";
    case Fault::OneByte: return "one_byte";
    case Fault::Mute: return "no_byte";
    case Fault::Truncated: return "truncated";
  }
  return "?";
}

vcard::FaultRule ruleFor(Fault fault) {
  vcard::FaultRule rule;
  rule.name = faultName(fault);
  switch (fault) {
    case Fault::Removed: rule.action = vcard::FaultRule::Action::Drop; break;
    case Fault::NoCard: rule.action = vcard::FaultRule::Action::Absent; break;
    case Fault::Reset: rule.action = vcard::FaultRule::Action::Reset; break;
    case Fault::Sw6F00: rule.sw = 0x6F00; break;
    case Fault::EndlessChain:
      rule.action = vcard::FaultRule::Action::EndlessChain;
      rule.data.assign(16, 0x5A);
      rule.sw = 0x6110;
      break;
    case Fault::OneByte:
      rule.action = vcard::FaultRule::Action::Raw;
      rule.data = {0x90};
      break;
    case Fault::Mute: rule.action = vcard::FaultRule::Action::Raw; break;
    case Fault::Truncated: rule.action = vcard::FaultRule::Action::Truncate; break;
  }
  return rule;
}

// What the host sees of a context: the files of the root and of "mscp", and the cmapfile.
struct View {
  std::vector<std::string> root;
  std::vector<std::string> mscp;
  std::vector<BYTE> cmapfile;
  bool operator==(const View&) const = default;
};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// One process's worth of minidriver and card: the linked groups, the in-process card in its
// reader, and a host connected to it.
class Bench {
 public:
  explicit Bench(bool reconnectAllowed, const char* preset = kPreset) : m_card(vcard::preset(preset)) {
    m_installed = std::make_unique<platform::pcsc::ScopedScardBackend>(m_pcsc);
    m_reader = m_pcsc.addCard(m_card, kReader);
    m_minidriver = std::make_unique<LinkedMinidriver>(m_card.atr());
    if (reconnectAllowed) setCardValue(u"CardReconnectAllowed", 1);
  }

  std::unique_ptr<LibraryHost> connect() {
    auto host = std::make_unique<LibraryHost>(&CardAcquireContext);
    EXPECT_EQ(host->connect(kReader), SCARD_S_SUCCESS) << host->error();
    return host;
  }

  DemoSequence sequence(LibraryHost& host) {
    return DemoSequence(host.cardData(), &CardAcquireContext,
                        [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); });
  }

  View view(DemoSequence& demo) {
    View v;
    demo.enumFiles(nullptr, &v.root);
    demo.enumFiles("mscp", &v.mscp);
    demo.readFile("mscp", "cmapfile", &v.cmapfile);
    return v;
  }

  // The faulted host gives the card back: a removed one is put in again, a reset one reconnected.
  void restore(LibraryHost& host) {
    m_card.clearFaults();
    m_pcsc.insertCard(m_reader);
    DWORD protocol = 0;
    SCardReconnect(host.cardData().hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                   SCARD_LEAVE_CARD, &protocol);
  }

  vcard::VirtualCard& card() { return m_card; }
  vcard::InProcessCards& pcsc() { return m_pcsc; }
  kelvane::minidriver::testing::ReaderCache& cache() { return m_minidriver->cache().reader(kReaderName); }
  // From here on the card objects share the process's real shared cache.
  void useSharedCache() { m_minidriver->useSharedCache(kReaderName); }
  kelvane::minidriver::CacheManager* sharedCache() { return m_minidriver->sharedCache(); }

 private:
  void setCardValue(const char16_t* name, DWORD value) { ASSERT_TRUE(setDemoCardValue(name, value)); }

  vcard::VirtualCard m_card;
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  std::size_t m_reader = 0;
  std::unique_ptr<LinkedMinidriver> m_minidriver;
};

// The view of a healthy card, once.
const View& healthyView() {
  static const View view = [] {
    Bench bench(false);
    auto host = bench.connect();
    DemoSequence demo = bench.sequence(*host);
    EXPECT_EQ(demo.acquireContext().result, 0u);
    View v = bench.view(demo);
    EXPECT_EQ(demo.deleteContext().result, 0u);
    return v;
  }();
  return view;
}

// A context acquired and released with the healthy card's view.
void expectHealthyContext(Bench& bench, DemoSequence& demo, const View& healthy) {
  ASSERT_EQ(demo.acquireContext().result, 0u);
  const View view = bench.view(demo);
  EXPECT_EQ(view, healthy) << joined(view.mscp);
  EXPECT_EQ(demo.deleteContext().result, 0u);
}

// The calls before the one under test, then the call itself; its result.
DWORD runUpTo(Call call, DemoSequence& demo, CARD_DATA& cardData, const std::function<void()>& arm) {
  const std::string pin = demoUserPin(kPreset);
  if (call == Call::AcquireContext) {
    arm();
    return demo.acquireContext().result;
  }
  EXPECT_EQ(demo.acquireContext().result, 0u);
  if (call == Call::AuthenticatePin) {
    arm();
    return demo.authenticatePin(pin).result;
  }
  EXPECT_EQ(demo.authenticatePin(pin).result, 0u);
  if (call == Call::SignData) {
    arm();
    return demo.signData(0, sha256(kDemoText)).result;
  }
  EXPECT_EQ(demo.signData(0, sha256(kDemoText)).result, 0u);
  arm();
  if (cardData.pfnCardDeauthenticate == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  std::u16string user = u"user";
  return cardData.pfnCardDeauthenticate(&cardData, user.data(), 0);
}

std::string hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", code);
  return text;
}

// Results per row, printed once at the end for the closing note.
std::map<std::string, std::set<std::string>>& outcomes() {
  static std::map<std::string, std::set<std::string>> table;
  return table;
}

class FaultTableEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& [row, results] : outcomes()) {
      std::string line = row + ":";
      for (const std::string& result : results) line += " " + result;
      std::printf("fault table %s\n", line.c_str());
    }
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FaultTableEnvironment);

struct PositionRow {
  Call call;
  Fault fault;
  bool reconnectAllowed;
};

std::string rowName(const PositionRow& row) {
  return std::string(callName(row.call)) + "_" + faultName(row.fault) + (row.reconnectAllowed ? "_reconnect" : "");
}
void PrintTo(const PositionRow& row, std::ostream* out) { *out << rowName(row); }

// The code the host must get for a transport fault; 0 for a card answer, which may also be retried.
DWORD expectedCode(Fault fault) {
  switch (fault) {
    case Fault::Removed: return static_cast<DWORD>(SCARD_W_REMOVED_CARD);
    case Fault::NoCard: return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    case Fault::Reset: return static_cast<DWORD>(SCARD_W_RESET_CARD);
    case Fault::Mute: return static_cast<DWORD>(SCARD_W_UNRESPONSIVE_CARD);
    case Fault::OneByte: return static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR);
    default: return 0;
  }
}

// Commands of one call on the healthy card can be counted; a fault at every one of them in turn.
class FaultAtEachApduTest : public ::testing::TestWithParam<PositionRow> {};

TEST_P(FaultAtEachApduTest, HostGetsAUsableResult) {
  const PositionRow row = GetParam();
  const View& healthy = healthyView();
  for (unsigned k = 0;; ++k) {
    SCOPED_TRACE("APDU " + std::to_string(k) + " of " + callName(row.call));
    Bench bench(row.reconnectAllowed);
    auto host = bench.connect();
    DemoSequence demo = bench.sequence(*host);
    vcard::FaultRule rule = ruleFor(row.fault);
    // Commands of the interindustry class only: the reader's own probe (FF CA) is no command of
    // the call, and its failure counts for nothing.
    rule.pattern = {0x00};
    rule.mask = {0x80};
    rule.skip = k;
    std::uint64_t before = 0;
    const DWORD result = runUpTo(row.call, demo, host->cardData(), [&] {
      bench.card().addFault(rule);
      before = bench.card().apduCount();
    });
    const std::uint64_t apdus = bench.card().apduCount() - before;
    const vcard::CardState state = bench.card().state();
    const bool fired = !state.faults.empty() && state.faults.front().fired != 0;
    if (!fired) {
      // Past the call's last command: the call ran as on a healthy card.
      EXPECT_EQ(result, 0u);
      EXPECT_GT(k, 0u) << "the call sent no command";
      break;
    }
    outcomes()[rowName(row)].insert(hex(result));
    const DWORD expected = expectedCode(row.fault);
    if (expected != 0 && !(row.fault == Fault::Reset && row.reconnectAllowed)) {
      EXPECT_EQ(hex(result), hex(expected));
    } else if (row.fault == Fault::Reset) {
      EXPECT_TRUE(result == 0 || result == static_cast<DWORD>(SCARD_W_RESET_CARD)) << hex(result);
    }
    // A card that keeps answering 61xx costs a bounded number of commands.
    EXPECT_LT(apdus, 200u);
    if (row.call == Call::AcquireContext && result == 0) {
      EXPECT_EQ(bench.view(demo), healthy);
    }

    // A card that is gone stays gone for the host's CardDeleteContext, which frees everything all
    // the same.
    const bool gone = row.fault == Fault::Removed || row.fault == Fault::NoCard;
    if (gone && host->cardData().pvVendorSpecific != nullptr) {
      EXPECT_EQ(demo.deleteContext().result, 0u);
    }
    bench.restore(*host);
    if (row.call != Call::AcquireContext && result != 0 && !gone) {
      // The same context goes on after the host reconnected: PIN, signature, logout; after a
      // reset the application is selected again before anything else goes to the card.
      bench.card().clearTrace();
      EXPECT_EQ(demo.authenticatePin(demoUserPin(kPreset)).result, 0u);
      if (row.fault == Fault::Reset) {
        std::vector<std::string> commands;
        for (const std::string& line : bench.card().trace())
          if (line.rfind("-> ", 0) == 0 && line.rfind("-> FF", 0) != 0) commands.push_back(line);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front().substr(0, 14), "-> 00 A4 04 0C") << commands.front();
      }
      EXPECT_EQ(demo.signData(0, sha256(kDemoText)).result, 0u);
      std::u16string user = u"user";
      EXPECT_EQ(host->cardData().pfnCardDeauthenticate(&host->cardData(), user.data(), 0), 0u);
    }
    if (host->cardData().pvVendorSpecific != nullptr) {
      EXPECT_EQ(demo.deleteContext().result, 0u);
    }
    EXPECT_EQ(host->allocator().liveBlocks(), 0u);
    EXPECT_EQ(host->allocator().badFrees(), 0u);
    EXPECT_EQ(bench.pcsc().transactionDepth(host->cardData().hScard), 0);
    host.reset();

    // A fresh context on the same reader and cache: the card's real files, and the demo passes.
    auto next = bench.connect();
    DemoSequence again = bench.sequence(*next);
    expectHealthyContext(bench, again, healthy);
    std::vector<std::string> messages;
    const bool passed = again.run(demoUserPin(kPreset), [](const DemoCall&) {},
                                  [&](const std::string& message) { messages.push_back(message); });
    EXPECT_TRUE(passed) << (messages.empty() ? "" : messages.back());
    if (::testing::Test::HasFailure() && std::getenv("FAULT_TABLE_ALL") == nullptr) break;
  }
}

std::vector<PositionRow> positionRows() {
  std::vector<PositionRow> rows;
  for (Call call : {Call::AcquireContext, Call::AuthenticatePin, Call::SignData, Call::Deauthenticate}) {
    for (Fault fault : {Fault::Removed, Fault::Reset, Fault::NoCard, Fault::Sw6F00, Fault::EndlessChain,
                        Fault::OneByte, Fault::Mute})
      rows.push_back({call, fault, false});
    rows.push_back({call, Fault::Reset, true});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultAtEachApduTest, ::testing::ValuesIn(positionRows()),
                         [](const auto& info) { return rowName(info.param); });

// The certificate reads of the acquisition failing every time: the acquisition fails, nothing of
// the damaged view is cached, and the next context shows the card's files.
struct CertificateRow {
  const char* name;
  BYTE tag[3];
  Fault fault;
};

void PrintTo(const CertificateRow& row, std::ostream* out) { *out << row.name << " " << faultName(row.fault); }

class CertificateReadFailsTest : public ::testing::TestWithParam<CertificateRow> {};

TEST_P(CertificateReadFailsTest, AcquisitionFailsAndCachesNothing) {
  const CertificateRow row = GetParam();
  const View& healthy = healthyView();
  Bench bench(false);
  auto host = bench.connect();
  DemoSequence demo = bench.sequence(*host);
  vcard::FaultRule rule = ruleFor(row.fault);
  // GET DATA 00 CB 3F FF with the tag list 5C 03 <tag> (extended lengths on T=1).
  rule.pattern = {0x00, 0xCB, 0x3F, 0xFF, 0x00, 0x00, 0x05, 0x5C, 0x03, row.tag[0], row.tag[1], row.tag[2]};
  rule.times = -1;
  bench.card().addFault(rule);
  const DWORD result = demo.acquireContext().result;
  const bool fired = bench.card().state().faults.front().fired != 0;
  ASSERT_TRUE(fired) << "no GET DATA of the certificate";
  outcomes()[std::string("CardAcquireContext_certificate_") + row.name + "_" + faultName(row.fault)].insert(hex(result));
  EXPECT_NE(result, 0u);
  EXPECT_EQ(host->allocator().liveBlocks(), 0u);
  bench.card().clearFaults();
  host.reset();

  auto next = bench.connect();
  DemoSequence again = bench.sequence(*next);
  expectHealthyContext(bench, again, healthy);
}

std::vector<CertificateRow> certificateRows() {
  const std::vector<std::pair<const char*, std::array<BYTE, 3>>> tags = {
      {"5FC105", {0x5F, 0xC1, 0x05}}, {"5FC10A", {0x5F, 0xC1, 0x0A}}, {"5FC10B", {0x5F, 0xC1, 0x0B}},
      {"5FC101", {0x5F, 0xC1, 0x01}}, {"5FC10D", {0x5F, 0xC1, 0x0D}}};
  std::vector<CertificateRow> rows;
  for (const auto& [name, tag] : tags)
    for (Fault fault : {Fault::Sw6F00, Fault::Truncated, Fault::EndlessChain})
      rows.push_back({name, {tag[0], tag[1], tag[2]}, fault});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Certificates, CertificateReadFailsTest, ::testing::ValuesIn(certificateRows()),
                         [](const auto& info) { return std::string(info.param.name) + "_" + faultName(info.param.fault); });

}  // namespace
}  // namespace kelvane::testing

namespace kelvane::testing {
namespace {

// Host misuse on a healthy card: refused without a card command, the host's blocks all given back
// by its one CardDeleteContext, and the next context sees the card's files.
struct MisuseRow {
  const char* name;
  std::function<DWORD(CARD_DATA&)> call;
};

void PrintTo(const MisuseRow& row, std::ostream* out) { *out << row.name; }

class HostMisuseTest : public ::testing::TestWithParam<MisuseRow> {};

TEST_P(HostMisuseTest, IsRefusedAndCostsNothing) {
  const View& healthy = healthyView();
  Bench bench(false);
  auto host = bench.connect();
  DemoSequence demo = bench.sequence(*host);
  ASSERT_EQ(demo.acquireContext().result, 0u);
  ASSERT_EQ(demo.authenticatePin(demoUserPin(kPreset)).result, 0u);
  const std::uint64_t before = bench.card().apduCount();
  const DWORD result = GetParam().call(host->cardData());
  outcomes()[std::string("misuse_") + GetParam().name].insert(hex(result));
  EXPECT_EQ(hex(result), hex(static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)));
  EXPECT_EQ(bench.card().apduCount(), before);
  EXPECT_EQ(demo.deleteContext().result, 0u);
  EXPECT_EQ(host->allocator().liveBlocks(), 0u);
  host.reset();
  auto next = bench.connect();
  DemoSequence again = bench.sequence(*next);
  expectHealthyContext(bench, again, healthy);
}

DWORD signWithLength(CARD_DATA& cardData, ALG_ID hash, std::size_t length) {
  std::vector<BYTE> signature;
  return signHashWithTable(cardData, 0, std::vector<BYTE>(length, 0x11), signature, hash);
}

char kMscp[] = "mscp";
char kNewFile[] = "newfile";
char kNewDirectory[] = "newdir";

std::vector<MisuseRow> misuseRows() {
  std::vector<MisuseRow> rows = {
      {"second_CardAcquireContext", [](CARD_DATA& d) { return CardAcquireContext(&d, 0); }},
      {"CardCreateFile_condition_99",
       [](CARD_DATA& d) {
         return d.pfnCardCreateFile(&d, kMscp, kNewFile, 0, static_cast<CARD_FILE_ACCESS_CONDITION>(99));
       }},
      {"CardCreateDirectory_condition_77",
       [](CARD_DATA& d) {
         return d.pfnCardCreateDirectory(&d, kNewDirectory, static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(77));
       }},
      {"CardSignData_SHA256_31_bytes", [](CARD_DATA& d) { return signWithLength(d, CALG_SHA_256, 31); }},
      {"CardSignData_SHA256_4096_bytes", [](CARD_DATA& d) { return signWithLength(d, CALG_SHA_256, 4096); }},
      {"CardSignData_MD5_20_bytes", [](CARD_DATA& d) { return signWithLength(d, CALG_MD5, 20); }},
      {"CardSignData_SHA1_32_bytes", [](CARD_DATA& d) { return signWithLength(d, CALG_SHA1, 32); }},
      {"CardSignData_SHA384_32_bytes", [](CARD_DATA& d) { return signWithLength(d, CALG_SHA_384, 32); }},
      {"CardSignData_SHA512_48_bytes", [](CARD_DATA& d) { return signWithLength(d, CALG_SHA_512, 48); }},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Misuse, HostMisuseTest, ::testing::ValuesIn(misuseRows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::testing

namespace kelvane::testing {
namespace {

// Entries of the reader's cache are outside input: another process sharing the cache can write
// anything there. A damaged entry costs one read of the card and never the context.
constexpr char kDataObjectKey[] = "!A000000308000010000100!DO!0000";
constexpr char kContainerMapKey[] = "VIRTUAL_CONTAINER_MAP";
constexpr char kFileSetKey[] = "VIRTUAL_FILE_SYSTEM";

using Entries = std::map<std::string, std::vector<BYTE>>;

// The cached file set with files of the given names added to its root.
std::function<void(Entries&)> fileSetWith(std::vector<std::string> names) {
  return [names](Entries& data) {
    scframework::datamodel::Directory root;
    scframework::datamodel::loadDirectoryFromBytes(data.at(kFileSetKey), root);
    for (const std::string& name : names) {
      scframework::datamodel::File file;
      file.name = name;
      file.fileData = {0x01, 0x02};
      root.files[name] = file;
    }
    data[kFileSetKey] = scframework::datamodel::saveDirectoryToBytes(root);
  };
}

std::function<void(Entries&)> entryOf(std::string key, std::vector<BYTE> value) {
  return [key, value](Entries& data) { data[key] = value; };
}

// The damage done to the reader's entries: in the recording cache's map, or read from the shared
// cache and written back there as another process would.
void damageEntries(Bench& bench, bool shared, const std::function<void(Entries&)>& damage) {
  if (!shared) {
    damage(bench.cache().data);
    return;
  }
  kelvane::minidriver::CacheManager& cache = *bench.sharedCache();
  Entries entries;
  for (const char* key : {kFileSetKey, kContainerMapKey}) {
    std::vector<BYTE> value;
    if (cache.getData(kReaderName, key, value)) entries[key] = value;
  }
  const Entries before = entries;
  damage(entries);
  for (const auto& [key, value] : entries) {
    const auto it = before.find(key);
    if (it == before.end() || it->second != value) EXPECT_TRUE(cache.addData(kPlanted, kReaderName, key, value)) << key;
  }
}

std::string cacheName(bool shared) { return shared ? "shared_" : "recording_"; }

struct CachedEntryRow {
  const char* name;
  std::function<void(Entries&)> damage;
  bool shared = false;
};

void PrintTo(const CachedEntryRow& row, std::ostream* out) { *out << cacheName(row.shared) << row.name; }

class DamagedCacheEntryTest : public ::testing::TestWithParam<CachedEntryRow> {};

// The damaged entry is written between two contexts, as another process would: the next context
// still gets the card's real files and signs, and so does the one after it.
TEST_P(DamagedCacheEntryTest, ContextShowsTheCardsFiles) {
  const View& healthy = healthyView();
  Bench bench(false);
  if (GetParam().shared) bench.useSharedCache();
  {
    auto host = bench.connect();
    DemoSequence demo = bench.sequence(*host);
    expectHealthyContext(bench, demo, healthy);
  }
  damageEntries(bench, GetParam().shared, GetParam().damage);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "context over the damaged entry" : "next context");
    auto host = bench.connect();
    DemoSequence demo = bench.sequence(*host);
    const DWORD result = demo.acquireContext().result;
    outcomes()["cached_" + cacheName(GetParam().shared) + GetParam().name].insert(hex(result));
    ASSERT_EQ(hex(result), hex(0));
    EXPECT_EQ(bench.view(demo), healthy);
    EXPECT_EQ(demo.deleteContext().result, 0u);
    std::vector<std::string> messages;
    const bool passed = demo.run(demoUserPin(kPreset), [](const DemoCall&) {},
                                 [&](const std::string& message) { messages.push_back(message); });
    EXPECT_TRUE(passed) << (messages.empty() ? "" : messages.back());
    EXPECT_EQ(host->allocator().liveBlocks(), 0u);
    EXPECT_EQ(host->allocator().badFrees(), 0u);
  }
}

std::vector<CachedEntryRow> cachedEntryRows() {
  const std::string objects = kDataObjectKey;
  std::vector<CachedEntryRow> rows = {
      {"container_map_empty", entryOf(kContainerMapKey, {})},
      {"container_map_one_byte", entryOf(kContainerMapKey, {0x01})},
      {"container_map_count_too_large", entryOf(kContainerMapKey, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
      {"object_3FF6_00", entryOf(objects + "3FF6", {0x00})},
      {"object_3FF7_00", entryOf(objects + "3FF7", {0x00})},
      {"chuid_53_00", entryOf(objects + "5FC102", {0x53, 0x00})},
      {"file_set_one_byte", entryOf(kFileSetKey, {0x01})},
      {"file_set_abc_ABC", fileSetWith({"abc", "ABC"})},
      {"file_set_cut_names_equal", fileSetWith({"abcdefgh1", "abcdefgh2"})},
      {"file_set_empty_name", fileSetWith({""})},
  };
  const std::size_t recording = rows.size();
  for (std::size_t i = 0; i < recording; ++i) {
    rows.push_back(rows[i]);
    rows.back().shared = true;
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Entries, DamagedCacheEntryTest, ::testing::ValuesIn(cachedEntryRows()),
                         [](const auto& info) { return cacheName(info.param.shared) + info.param.name; });

// A damaged entry over a card whose objects do not parse either: the card is read again once,
// the acquisition fails with the card's code, and the next context over the healed card is whole.
TEST(DamagedCacheEntryOverABadCard, FailsOnceWithoutALoop) {
  const View& healthy = healthyView();
  Bench bench(false);
  {
    auto host = bench.connect();
    DemoSequence demo = bench.sequence(*host);
    expectHealthyContext(bench, demo, healthy);
  }
  bench.cache().data[std::string(kDataObjectKey) + "3FF6"] = {0x00};
  vcard::FaultRule rule;
  rule.name = "every GET DATA answers 53 01 00";
  rule.pattern = {0x00, 0xCB, 0x3F, 0xFF};
  rule.times = -1;
  rule.sw = 0x9000;
  rule.data = {0x53, 0x01, 0x00};
  bench.card().addFault(rule);
  auto host = bench.connect();
  DemoSequence demo = bench.sequence(*host);
  const std::uint64_t before = bench.card().apduCount();
  const DWORD result = demo.acquireContext().result;
  outcomes()["cached_object_3FF6_00_card_answering_53_01_00"].insert(hex(result));
  EXPECT_NE(result, 0u);
  EXPECT_LT(bench.card().apduCount() - before, 200u);
  EXPECT_EQ(host->allocator().liveBlocks(), 0u);
  host.reset();
  bench.card().clearFaults();
  auto next = bench.connect();
  DemoSequence again = bench.sequence(*next);
  expectHealthyContext(bench, again, healthy);
}

// CardSignData with a cached container map whose key size is not the key's: refused before the
// card signs anything (its public key may be read to learn the size), whatever the size. The row
// with the key's own size signs, and the signature holds over the whole hash.
struct KeySizeRow {
  const char* name;
  const char* preset;
  DWORD keySize;  // 0: the cached map as the card object wrote it
};

void PrintTo(const std::tuple<KeySizeRow, bool>& row, std::ostream* out) {
  *out << cacheName(std::get<1>(row)) << std::get<0>(row).name;
}

class CachedKeySizeTest : public ::testing::TestWithParam<std::tuple<KeySizeRow, bool>> {};

void setCachedKeySize(Entries& data, BYTE container, DWORD keySize) {
  kelvane::minidriver::ContainerMap map;
  kelvane::minidriver::loadContainerMapFromBytes(data.at(kContainerMapKey), map);
  map.at(container).keySize = keySize;
  data[kContainerMapKey] = kelvane::minidriver::saveContainerMapToBytes(map);
}

TEST_P(CachedKeySizeTest, SignDataRefusesTheContainer) {
  const KeySizeRow row = std::get<0>(GetParam());
  const bool shared = std::get<1>(GetParam());
  Bench bench(false, row.preset);
  if (shared) bench.useSharedCache();
  {
    auto host = bench.connect();
    DemoSequence demo = bench.sequence(*host);
    ASSERT_EQ(demo.acquireContext().result, 0u);
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
  const bool ownSize = row.keySize == 0;
  if (!ownSize) damageEntries(bench, shared, [&](Entries& data) { setCachedKeySize(data, 0, row.keySize); });
  auto host = bench.connect();
  DemoSequence demo = bench.sequence(*host);
  ASSERT_EQ(demo.acquireContext().result, 0u);
  ASSERT_EQ(demo.authenticatePin(demoUserPin(row.preset)).result, 0u);
  constexpr std::uint8_t kInsGeneralAuthenticate = 0x87;
  const std::uint64_t before = bench.card().apduCount(kInsGeneralAuthenticate);
  std::vector<BYTE> signature;
  const DemoCall call = demo.signData(0, sha256(kDemoText), &signature);
  outcomes()["cached_key_size_" + cacheName(shared) + row.name].insert(hex(call.result));
  if (ownSize) {
    ASSERT_EQ(hex(call.result), hex(0));
    std::vector<BYTE> cmapfile;
    ASSERT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
    const ContainerKey key = containerKey(cmapfile, 0);
    std::vector<BYTE> file;
    ASSERT_EQ(demo.readFile("mscp", key.fileName.c_str(), &file).result, 0u);
    EXPECT_EQ(verifyDemoSignature(certificateOfFile(file), sha256(kDemoText), signature), "");
  } else {
    EXPECT_EQ(hex(call.result), hex(static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)));
    EXPECT_EQ(bench.card().apduCount(kInsGeneralAuthenticate), before) << "the card signed";
    EXPECT_TRUE(signature.empty());
  }
  EXPECT_EQ(demo.deleteContext().result, 0u);
  EXPECT_EQ(host->allocator().liveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CachedKeySizeTest,
                         ::testing::Combine(::testing::Values(KeySizeRow{"p256_own_size", "tavrin-0242", 0},
                                           KeySizeRow{"p256_8", "tavrin-0242", 8},
                                           KeySizeRow{"p256_384", "tavrin-0242", 384},
                                           KeySizeRow{"p256_FFFFFFF8", "tavrin-0242", 0xFFFFFFF8u},
                                           KeySizeRow{"rsa2048_own_size", "tavrin-0242-rsa9a", 0},
                                           KeySizeRow{"rsa2048_1024", "tavrin-0242-rsa9a", 1024},
                                           KeySizeRow{"rsa2048_8", "tavrin-0242-rsa9a", 8},
                                           KeySizeRow{"rsa2048_FFFFFFF8", "tavrin-0242-rsa9a", 0xFFFFFFF8u}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return cacheName(std::get<1>(info.param)) + std::get<0>(info.param).name;
                         });

}  // namespace
}  // namespace kelvane::testing
