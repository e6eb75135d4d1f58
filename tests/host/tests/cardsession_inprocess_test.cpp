// What a card session sends to cards that answer more strictly than the virtual card's defaults:
// the APDUs of a cold CardAcquireContext, and the whole demo sequence, on the in-process card with
// the minidriver's groups linked in.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/ui/pindialog.h"
#include "platform/testing/scriptedui.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivkeys.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/pairingcode.h"

namespace kelvane::testing {
namespace {

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsGetResponse = 0xC0;

// One command of the card's trace with the answer it got.
struct Exchange {
  vcard::Bytes command;
  std::optional<vcard::Command> parsed;
  std::uint16_t sw = 0;
};

std::vector<Exchange> exchangesOf(const vcard::VirtualCard& card) {
  std::vector<Exchange> out;
  for (const std::string& line : card.trace()) {
    if (line.compare(0, 3, "-> ") == 0) {
      Exchange e;
      e.command = vcard::fromHex(line.substr(3));
      e.parsed = vcard::parseCommand(e.command);
      out.push_back(std::move(e));
    } else if (line.compare(0, 3, "<- ") == 0 && !out.empty()) {
      const vcard::Bytes answer = vcard::fromHex(line.substr(3, line.find("  (") - 3));
      if (answer.size() >= 2) out.back().sw = static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    }
  }
  return out;
}

std::string shown(const std::vector<Exchange>& exchanges) {
  std::string text;
  for (const Exchange& e : exchanges) {
    std::string hex = vcard::toHex(e.command);
    if (hex.size() > 60) hex = hex.substr(0, 60) + "...";
    char sw[8];
    std::snprintf(sw, sizeof sw, "%04X", e.sw);
    text += hex + " -> " + sw + "\n";
  }
  return text;
}

// The reads of data (GET DATA, READ BINARY) sent more than once, as text.
std::string repeatedReads(const std::vector<Exchange>& exchanges) {
  std::map<vcard::Bytes, int> seen;
  std::string repeated;
  for (const Exchange& e : exchanges) {
    if (!e.parsed || e.parsed->cla == 0xFF) continue;  // the reader's UID query is no read of the card's data
    const std::uint8_t ins = e.parsed->ins;
    if (ins != 0xCB && ins != 0xCA && ins != 0xB0) continue;
    if (++seen[e.command] == 2) repeated += vcard::toHex(e.command) + "\n";
  }
  return repeated;
}

// A virtual card in the first reader of the in-process PC/SC, the minidriver's groups, a host.
class CardSession {
 public:
  explicit CardSession(vcard::CardState state) : m_card(std::move(state)), m_minidriver(m_card.atr()) {
    m_reader = m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
  }

  // The reader gives no ATR attribute (its status still shows the ATR).
  void refuseAtr() { m_pcsc.refuseAttribute(m_reader, SCARD_ATTR_ATR_STRING); }

  // Connects and counts from here on.
  bool connect(std::string& error) {
    if (m_host.connect(u"Virtual PCD 00 00") != SCARD_S_SUCCESS) {
      error = m_host.error();
      return false;
    }
    m_card.clearTrace();
    m_card.resetCounters();
    return true;
  }
  DemoSequence sequence() {
    return DemoSequence(m_host.cardData(), &CardAcquireContext,
                        [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); });
  }
  vcard::VirtualCard& card() { return m_card; }
  LibraryHost& host() { return m_host; }
  vcard::InProcessCards& pcsc() { return m_pcsc; }

 private:
  vcard::VirtualCard m_card;
  vcard::InProcessCards m_pcsc;
  std::size_t m_reader = 0;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  LinkedMinidriver m_minidriver;
  LibraryHost m_host{&CardAcquireContext};
};

// The session connected, with its demo sequence; a failed connection fails the test.
DemoSequence connectedSequence(CardSession& session) {
  std::string error;
  EXPECT_TRUE(session.connect(error)) << error;
  return session.sequence();
}

vcard::CardState withKnobs(const char* preset, const std::function<void(vcard::Knobs&)>& set) {
  vcard::CardState state = vcard::preset(preset);
  set(state.knobs);
  return state;
}

// A cold CardAcquireContext (empty cache): how many APDUs at most, and no data read twice.
TEST(CardSessionApdus, ColdAcquisition) {
  struct Row {
    const char* name;
    vcard::CardState state;
    std::uint64_t most;
  };
  // None counts a VERIFY without data any more: a cold load reads only objects the card gives
  // without a credential, which go to the data cache without asking whether the PIN is verified
  // (before: one each).
  const Row rows[] = {
      // Before: 40 (20 retired certificates, 3FF0 three times, two READ BINARY repeated after a
      // re-SELECT), then 12 (the application selected twice back to back), then 11, then 12.
      {"plain PIV card", vcard::preset("piv-plain"), 11},
      {"tavrin-0242", vcard::preset("tavrin-0242"), 16},
      // Short APDUs: each certificate of about 1.1 KB takes four GET RESPONSE; the card that
      // does not say so in its ATR refuses one GET DATA with 6700 first.
      {"tavrin-0242 without extended length", vcard::preset("tavrin-0242-short"), 37},
      {"tavrin-0242 whose ATR says it has no extended length", vcard::preset("tavrin-0242-short-atr"), 36},
      // One SELECT refused with 6A86 and once more with P2 00.
      {"tavrin-0242 taking SELECT with P2 00 only", vcard::preset("tavrin-0242-p2zero"), 17},
      {"plain PIV card without a discovery object", vcard::preset("piv-no-discovery"), 11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardSession session(row.state);
    DemoSequence demo = connectedSequence(session);
    const DemoCall call = demo.acquireContext();
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    EXPECT_EQ(call.result, 0u) << shown(exchanges);
    EXPECT_LE(session.card().apduCount(), row.most) << shown(exchanges);
    EXPECT_EQ(repeatedReads(exchanges), "") << shown(exchanges);
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

// The plain card: no retired certificate is asked for (the key history counts none), 3FF0 once,
// and READ BINARY, which the card does not know, once.
TEST(CardSessionApdus, PlainCardAsksNothingItCannotHave) {
  CardSession session(vcard::preset("piv-plain"));
  DemoSequence demo = connectedSequence(session);
  ASSERT_EQ(demo.acquireContext().result, 0u);
  const std::vector<Exchange> exchanges = exchangesOf(session.card());
  int readBinary = 0;
  for (const Exchange& e : exchanges) {
    ASSERT_TRUE(e.parsed);
    if (e.parsed->ins == 0xB0) ++readBinary;
    if (e.parsed->ins != 0xCB || e.parsed->data.size() != 5) continue;
    const std::uint8_t last = e.parsed->data[4];
    const bool retired = e.parsed->data[2] == 0x5F && e.parsed->data[3] == 0xC1 && last >= 0x0D && last <= 0x20;
    EXPECT_FALSE(retired) << vcard::toHex(e.command);
  }
  EXPECT_EQ(readBinary, 1) << shown(exchanges);
  EXPECT_EQ(session.card().apduCount(kInsSelect), 1u) << shown(exchanges);
  EXPECT_EQ(demo.deleteContext().result, 0u);
}

// What a session no longer sends, by the card's own counter: the application selected once before
// the content load (where a second SELECT followed with nothing in between), a card without a
// discovery object loaded at once (not failed, re-selected and loaded again), and the short-APDU
// choice of the card session kept by a later context (no extended GENERATE refused first).
TEST(CardSessionApdus, SavingsByTheCardsCounter) {
  enum class Step { ColdAcquisition, WarmContainerInfo };
  struct Row {
    const char* name;
    const char* preset;
    Step step;
    std::uint64_t apdus;
    std::uint64_t selects;
  };
  const Row rows[] = {
      // Before: 12 and 17, two SELECT each. A cold acquisition reads only objects that every
      // card gives without a credential: no VERIFY without data asks about the PIN (before: 12
      // and 17 with it).
      {"one SELECT, plain PIV card", "piv-plain", Step::ColdAcquisition, 11, 1},
      {"one SELECT, tavrin-0242", "tavrin-0242", Step::ColdAcquisition, 16, 1},
      // Before: 7E read twice, three SELECT, CardAcquireContext 0x80100024.
      {"no discovery object", "piv-no-discovery", Step::ColdAcquisition, 11, 1},
      // Before: 3 (00 47 81 9C extended, 6700, then short with its GET RESPONSE).
      {"short APDUs in a warm context", "tavrin-0242-short", Step::WarmContainerInfo, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardSession session(vcard::preset(row.preset));
    DemoSequence demo = connectedSequence(session);
    DemoCall call = demo.acquireContext();
    ASSERT_EQ(call.result, 0u) << shown(exchangesOf(session.card()));
    if (row.step == Step::WarmContainerInfo) {
      ASSERT_EQ(demo.getContainerInfo(0).result, 0u);
      ASSERT_EQ(demo.deleteContext().result, 0u);
      ASSERT_EQ(demo.acquireContext().result, 0u);
      session.card().clearTrace();
      session.card().resetCounters();
      call = demo.getContainerInfo(1);
      EXPECT_EQ(call.result, 0u);
    }
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    EXPECT_EQ(call.apdus, std::optional<std::uint64_t>(row.apdus)) << shown(exchanges);
    EXPECT_EQ(session.card().apduCount(kInsSelect), row.selects) << shown(exchanges);
    EXPECT_EQ(repeatedReads(exchanges), "") << shown(exchanges);
    for (const Exchange& e : exchanges) {
      ASSERT_TRUE(e.parsed);
      if (row.step == Step::WarmContainerInfo) EXPECT_FALSE(e.parsed->extended) << vcard::toHex(e.command);
    }
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

// The whole demo sequence on cards that answer one thing more strictly, ending with the verified
// signature; what the session learnt holds for the rest of it.
TEST(CardSessionDemo, WholeSequenceOnStrictCards) {
  enum class Check { ShortAfterRefusal, NeverExtended, OneRefusedSelect, None };
  struct Row {
    const char* name;
    vcard::CardState state;
    std::string pin;
    Check check;
  };
  const auto noExtendedLength = [](vcard::Knobs& k) { k.noExtendedLength = true; };
  const Row rows[] = {
      {"T=1 without extended length", vcard::preset("tavrin-0242-short"), demoUserPin("tavrin-0242-short"),
       Check::ShortAfterRefusal},
      // The 256-byte hash block and the signature take command chaining and GET RESPONSE.
      {"T=1 without extended length, RSA key in container 0", withKnobs("tavrin-0242-rsa9a", noExtendedLength),
       demoUserPin("tavrin-0242-rsa9a"), Check::ShortAfterRefusal},
      {"ATR saying no extended length", vcard::preset("tavrin-0242-short-atr"), demoUserPin("tavrin-0242-short-atr"),
       Check::NeverExtended},
      {"SELECT with P2 00 only", vcard::preset("tavrin-0242-p2zero"), demoUserPin("tavrin-0242-p2zero"),
       Check::OneRefusedSelect},
      {"plain PIV card", vcard::preset("piv-plain"), demoUserPin("piv-plain"), Check::None},
      {"plain PIV card without a discovery object", vcard::preset("piv-no-discovery"), demoUserPin("piv-no-discovery"),
       Check::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardSession session(row.state);
    std::string error;
    ASSERT_TRUE(session.connect(error)) << error;
    std::string lines;
    const bool passed = session.sequence().run(
        row.pin, [&](const DemoCall& call) { lines += formatDemoCall(call) + "\n"; },
        [&](const std::string& message) { lines += message + "\n"; });
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    EXPECT_TRUE(passed) << lines << shown(exchanges);
    EXPECT_NE(lines.find("demo: signature verified"), std::string::npos) << lines;
    EXPECT_EQ(session.host().allocator().liveBlocks(), 0u);

    std::size_t refusals = 0;
    bool refused = false;
    for (const Exchange& e : exchanges) {
      ASSERT_TRUE(e.parsed) << vcard::toHex(e.command);
      if (e.parsed->extended && e.parsed->ins != kInsGetResponse) {
        EXPECT_NE(row.check, Check::NeverExtended) << vcard::toHex(e.command);
        if (row.check == Check::ShortAfterRefusal) EXPECT_FALSE(refused) << "extended again: " << vcard::toHex(e.command);
        if (e.sw == 0x6700) refused = true;
      }
      if (e.parsed->ins == kInsSelect && e.sw == 0x6A86) ++refusals;
    }
    if (row.check == Check::ShortAfterRefusal) EXPECT_TRUE(refused) << shown(exchanges);
    EXPECT_EQ(refusals, row.check == Check::OneRefusedSelect ? 1u : 0u) << shown(exchanges);
  }
}

// The context's "Authenticated State": the PIN ids it holds authenticated.
DWORD authenticatedStateOf(CARD_DATA& d) {
  DWORD state = 0;
  DWORD length = 0;
  EXPECT_EQ(d.pfnCardGetProperty(&d, u"Authenticated State", reinterpret_cast<PBYTE>(&state), sizeof state, &length, 0),
            0u);
  return state;
}

// The roles of the context count what the card verified: an unblock code that the card object
// only keeps for a later unblock (PIN id 2 is the PUK: on card kind 2, and on a card with neither
// an administration key nor an SO PIN) is no administrator, for the state property and for the
// entry points' own checks of the administrator role.
TEST(CardSessionPins, CachedUnblockCodeIsNoRole) {
  vcard::CardState writable = vcard::preset("global-primary");
  writable.applications.at(0).keys.erase(0x9B);
  vcard::updateMakerObjects(writable.applications.at(0));
  struct Row {
    const char* name;
    vcard::CardState state;
    std::string userPin;
    bool readOnly;  // card kind 2: the writes are refused as unsupported whatever the roles
  };
  const Row rows[] = {
      {"card kind 2", vcard::preset("npivp-kind2"), demoUserPin("npivp-kind2"), true},
      {"global PIN primary, no administration key", writable, "123456", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardSession session(row.state);
    DemoSequence demo = connectedSequence(session);
    ASSERT_EQ(demo.acquireContext().result, 0u);
    CARD_DATA& d = session.host().cardData();
    const auto authenticatedState = [&d] { return authenticatedStateOf(d); };
    ASSERT_EQ(demo.authenticatePin(row.userPin).result, 0u);
    EXPECT_EQ(authenticatedState(), CREATE_PIN_SET(ROLE_USER));

    std::string code = "999999";
    DWORD attempts = 0;
    session.card().clearTrace();
    EXPECT_EQ(d.pfnCardAuthenticateEx(&d, ROLE_ADMIN, 0, reinterpret_cast<PBYTE>(code.data()),
                                      static_cast<DWORD>(code.size()), nullptr, nullptr, &attempts),
              0u);
    // The card may be asked whether a PIN is verified (VERIFY without data), for the data
    // cache's sake; the unblock code is neither presented nor asked for.
    for (const Exchange& e : exchangesOf(session.card())) {
      ASSERT_TRUE(e.parsed);
      const bool unblockCode = e.parsed->p2 == 0x81 || e.parsed->p2 == 0x01;
      EXPECT_FALSE(e.parsed->ins == 0x20 && (!e.parsed->data.empty() || unblockCode))
          << "no VERIFY of the unblock code: " << vcard::toHex(e.command);
    }
    EXPECT_EQ(authenticatedState(), CREATE_PIN_SET(ROLE_USER));
    if (row.readOnly) {
      EXPECT_EQ(demo.deleteContext().result, 0u);
      continue;
    }
    // "cardid" is written by the administrator only; refused before any card I/O.
    BYTE cardId[16] = {1, 2, 3};
    char root[] = "";
    char cardIdFile[] = "cardid";
    session.card().clearTrace();
    session.card().resetCounters();
    EXPECT_EQ(d.pfnCardWriteFile(&d, root, cardIdFile, 0, cardId, sizeof cardId),
              static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(d.pfnCardSetProperty(&d, u"Card Identifier", cardId, sizeof cardId, 0),
              static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(session.card().apduCount(), 0u) << shown(exchangesOf(session.card()));
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

// A contactless card without a secure channel: a PIN is refused as one this interface does not
// take, before anything goes to the card, by every call that presents, changes or unblocks one;
// no attempts count is told.
TEST(CardSessionPins, NoPinOverContactlessWithoutSecureMessaging) {
  using PinCall = std::function<DWORD(CARD_DATA&, std::string&, DWORD&)>;
  const auto bytes = [](std::string& text) { return reinterpret_cast<PBYTE>(text.data()); };
  const auto size = [](const std::string& text) { return static_cast<DWORD>(text.size()); };
  struct Row {
    const char* name;
    PinCall call;
  };
  const Row rows[] = {
      {"CardAuthenticatePin",
       [&](CARD_DATA& d, std::string& pin, DWORD& attempts) {
         return d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), bytes(pin), size(pin), &attempts);
       }},
      {"CardChangeAuthenticator",
       [&](CARD_DATA& d, std::string& pin, DWORD& attempts) {
         std::string next = "24681357";
         return d.pfnCardChangeAuthenticator(&d, const_cast<LPWSTR>(u"user"), bytes(pin), size(pin), bytes(next),
                                             size(next), 0, CARD_AUTHENTICATE_PIN_PIN, &attempts);
       }},
      {"CardChangeAuthenticatorEx",
       [&](CARD_DATA& d, std::string& pin, DWORD& attempts) {
         std::string next = "24681357";
         return d.pfnCardChangeAuthenticatorEx(&d, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, bytes(pin), size(pin),
                                               ROLE_USER, bytes(next), size(next), 0, &attempts);
       }},
      {"CardUnblockPin",
       [&](CARD_DATA& d, std::string& pin, DWORD& attempts) {
         std::string unblocking = "12345678";
         attempts = 0xFFFFFFFFu;  // the call has no attempts count
         return d.pfnCardUnblockPin(&d, const_cast<LPWSTR>(u"user"), bytes(unblocking), size(unblocking), bytes(pin),
                                    size(pin), 0, CARD_AUTHENTICATE_PIN_PIN);
       }},
  };
  for (const char* preset : {"piv-cl", "contactless-vci"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(preset) + ", " + row.name);
      CardSession session(vcard::preset(preset));
      DemoSequence demo = connectedSequence(session);
      ASSERT_EQ(demo.acquireContext().result, 0u);
      CARD_DATA& d = session.host().cardData();
      std::string pin = demoUserPin(preset);
      DWORD attempts = 0;
      session.card().clearTrace();
      session.card().resetCounters();
      EXPECT_EQ(row.call(d, pin, attempts), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
      EXPECT_EQ(attempts, 0xFFFFFFFFu);
      EXPECT_EQ(session.card().apduCount(), 0u) << shown(exchangesOf(session.card()));
      EXPECT_EQ(demo.deleteContext().result, 0u);
    }
  }
}

// A contactless plain PIV card without a secure channel, whose certificates of 9A, 9C and 9D the
// card gives only over the virtual contact interface: their containers are missing for the cause
// that refuses the PIN, and every call that looks for one answers as the PIN calls do
// (SCARD_W_SECURITY_VIOLATION), the PIN Identifier included. A card that withholds nothing (no
// keys at all) has no container there.
TEST(CardSessionPins, ContainersWithheldOverContactlessGiveThePinsCode) {
  vcard::CardState withheld = vcard::preset("piv-plain");
  withheld.contactless = true;
  withheld.uid = vcard::fromHex("04 11 22 33");
  withheld.knobs.contactlessNeedsVci = true;
  struct Row {
    const char* name;
    vcard::CardState state;
    DWORD missing;
  };
  const Row rows[] = {
      {"certificates withheld", withheld, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)},
      {"no keys", vcard::preset("piv-cl"), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardSession session(row.state);
    DemoSequence demo = connectedSequence(session);
    ASSERT_EQ(demo.acquireContext().result, 0u);
    std::vector<BYTE> cmapfile;
    ASSERT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
    for (const BYTE container : {0, 1, 2}) {
      SCOPED_TRACE(static_cast<int>(container));
      DWORD pinId = 0;
      EXPECT_EQ(demo.containerPinId(container, &pinId).result, row.missing);
      EXPECT_EQ(demo.getContainerInfo(container).result, row.missing);
      EXPECT_EQ(demo.signData(container, std::vector<BYTE>(32, 0x11)).result, row.missing);
    }
    EXPECT_EQ(demo.authenticatePin(demoUserPin("piv-plain")).result, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

// The key-exchange blob ("ECK1") of a fresh P-256 key; empty when none could be made.
std::vector<BYTE> peerKeyBlob() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::vector<BYTE> point(65);
  std::size_t pointLength = 0;
  if (!peer || EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                               &pointLength) != 1 || pointLength != point.size())
    return {};
  std::vector<BYTE> blob = {'E', 'C', 'K', '1', 32, 0, 0, 0};
  blob.insert(blob.end(), point.begin() + 1, point.end());
  return blob;
}

// A key agreement whose peer key is no point of the container key's curve: refused as a bad key
// blob, with nothing sent to the card; a point of the curve goes to the card.
TEST(CardSessionAgreement, PeerPointOffTheCurveSendsNothing) {
  CardSession session(vcard::preset("tavrin-0242"));
  DemoSequence demo = connectedSequence(session);
  ASSERT_EQ(demo.acquireContext().result, 0u);
  CARD_DATA& d = session.host().cardData();
  // The container of the P-256 key-agreement key: its key-exchange blob says "ECK1".
  int container = -1;
  for (BYTE i = 0; i < 10 && container < 0; ++i) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (d.pfnCardGetContainerInfo(&d, i, 0, &info) != 0) continue;
    if (info.cbKeyExPublicKey >= 8 && std::memcmp(info.pbKeyExPublicKey, "ECK1", 4) == 0) container = i;
    d.pfnCspFree(info.pbSigPublicKey);
    d.pfnCspFree(info.pbKeyExPublicKey);
  }
  ASSERT_GE(container, 0) << "no P-256 key-agreement container";
  ASSERT_EQ(demo.authenticatePin(demoUserPin("tavrin-0242")).result, 0u);

  const std::vector<BYTE> onCurve = peerKeyBlob();
  ASSERT_EQ(onCurve.size(), 72u);
  const std::vector<BYTE> header(onCurve.begin(), onCurve.begin() + 8);
  std::vector<BYTE> offCurve = header;
  offCurve.insert(offCurve.end(), 64, 0x11);
  std::vector<BYTE> infinity = header;
  infinity.insert(infinity.end(), 64, 0x00);
  struct Row {
    const char* name;
    std::vector<BYTE> blob;
    DWORD result;
  };
  const Row rows[] = {
      {"off the curve", offCurve, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"the point at infinity", infinity, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {"a point of the curve", onCurve, 0u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<BYTE> blob = row.blob;
    CARD_DH_AGREEMENT_INFO agreement{};
    agreement.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
    agreement.bContainerIndex = static_cast<BYTE>(container);
    agreement.dwPublicKey = static_cast<DWORD>(blob.size());
    agreement.pbPublicKey = blob.data();
    session.card().clearTrace();
    session.card().resetCounters();
    EXPECT_EQ(d.pfnCardConstructDHAgreement(&d, &agreement), row.result);
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    if (row.result != 0) {
      EXPECT_EQ(session.card().apduCount(), 0u) << shown(exchanges);
      continue;
    }
    EXPECT_EQ(session.card().apduCount(0x87), 1u) << shown(exchanges);
    EXPECT_EQ(d.pfnCardDestroyDHAgreement(&d, agreement.bSecretAgreementIndex, 0), 0u);
  }
  EXPECT_EQ(demo.deleteContext().result, 0u);
}

// Retired certificates that the card releases only once the PIN is verified (6982 before): the
// acquisition goes on without them, the next file call after the user PIN reads them, and the
// container map, "cmapfile" and the certificate files follow.
TEST(CardSessionPins, RetiredCertificatesFollowThePin) {
  CardSession session(vcard::preset("piv-retired-pin"));
  DemoSequence demo = connectedSequence(session);
  ASSERT_EQ(demo.acquireContext().result, 0u) << shown(exchangesOf(session.card()));
  const auto validContainers = [](const std::vector<BYTE>& cmapfile) {
    std::vector<int> indices;
    for (int i = 0; i < 32; ++i)
      if (!containerKey(cmapfile, static_cast<BYTE>(i)).fileName.empty()) indices.push_back(i);
    return indices;
  };
  std::vector<BYTE> cmapfile;
  ASSERT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
  EXPECT_EQ(validContainers(cmapfile), (std::vector<int>{0, 1, 2, 3}));
  std::vector<std::string> files;
  ASSERT_EQ(demo.enumFiles("mscp", &files).result, 0u);
  EXPECT_EQ(std::count(files.begin(), files.end(), "kxc04"), 0) << ::testing::PrintToString(files);

  ASSERT_EQ(demo.authenticatePin(demoUserPin("piv-retired-pin")).result, 0u);
  session.card().clearTrace();
  const DemoCall after = demo.readFile("mscp", "cmapfile", &cmapfile);
  ASSERT_EQ(after.result, 0u);
  EXPECT_EQ(validContainers(cmapfile), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Each retired certificate read once, now that the card releases it.
  const std::vector<Exchange> exchanges = exchangesOf(session.card());
  EXPECT_EQ(after.apdus, std::optional<std::uint64_t>(2)) << shown(exchanges);
  EXPECT_EQ(repeatedReads(exchanges), "") << shown(exchanges);
  ASSERT_EQ(containerKey(cmapfile, 4).fileName, "kxc04");
  std::vector<BYTE> certificate;
  ASSERT_EQ(demo.readFile("mscp", "kxc04", &certificate).result, 0u);
  EXPECT_FALSE(certificateOfFile(certificate).empty());
  EXPECT_EQ(demo.getContainerInfo(5).result, 0u);
  EXPECT_EQ(demo.deleteContext().result, 0u);
}

// Key establishments (GENERAL AUTHENTICATE of the secure-messaging key 04) the card received.
std::size_t keyEstablishments(const std::vector<Exchange>& exchanges) {
  return static_cast<std::size_t>(std::count_if(exchanges.begin(), exchanges.end(), [](const Exchange& e) {
    return e.parsed && e.parsed->ins == 0x87 && e.parsed->p2 == 0x04;
  }));
}

// A contactless OPACITY card whose first session gets one answer with a forged R-MAC: that
// session ends, the second one carries the rest of the acquisition (the card object's plain
// SELECT of the application between its commands ends none).
TEST(CardSessionSecureMessaging, SecondSessionCarriesTheRest) {
  for (const unsigned at : {2u, 3u, 4u}) {
    SCOPED_TRACE(at);
    CardSession session(withKnobs("piv-opacity-27", [at](vcard::Knobs& k) {
      k.sm.wrongResponseMacAt = at;
      k.sm.wrongResponseMacSessions = 1;
    }));
    platform::testing::ScriptedUi ui;
    typePairingCode(ui);
    DemoSequence demo = connectedSequence(session);
    demo.acquireContext();
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    EXPECT_EQ(keyEstablishments(exchanges), 2u) << shown(exchanges);
    EXPECT_EQ(session.card().secureMessagingReuses(), std::vector<std::string>());
    demo.deleteContext();
  }
}

// A contactless OPACITY card behind a relay that replaces the protected answer to the PIN's
// VERIFY with a bare status (the card ran it): no bare status is the PIN's answer. The call fails
// with the secure-messaging code and tells no count, the VERIFY goes once (a second one could
// spend a try of a wrong PIN), and the connection runs at most one more key establishment. A
// wrong PIN, whose status the card sends protected, still reads as one.
TEST(CardSessionSecureMessaging, ABareStatusIsNoAnswerOfThePin) {
  struct Row {
    const char* name;
    std::uint16_t bare;  // 0: no relay
    bool wrongPin;
    DWORD result;
    DWORD attempts;
  };
  const Row rows[] = {
      {"bare 63C0", 0x63C0, false, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), 0xFFFFFFFFu},
      {"bare 63C2", 0x63C2, false, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), 0xFFFFFFFFu},
      {"bare 6983", 0x6983, false, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), 0xFFFFFFFFu},
      {"bare 63C2 to a wrong PIN", 0x63C2, true, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), 0xFFFFFFFFu},
      {"a wrong PIN, 63C2 protected", 0, true, static_cast<DWORD>(SCARD_W_WRONG_CHV), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardSession session(vcard::preset("piv-opacity-27"));
    platform::testing::ScriptedUi ui;
    typePairingCode(ui);
    DemoSequence demo = connectedSequence(session);
    ASSERT_EQ(demo.acquireContext().result, 0u) << shown(exchangesOf(session.card()));
    if (row.bare != 0) {
      vcard::RelayFault relay;
      relay.mode = vcard::RelayFault::Mode::Plain;
      relay.sw = row.bare;
      relay.command = {0x20, 0x00, 0x80};
      relay.dataLength = 8;
      session.card().setRelay(relay);
    }
    std::string pin = demoUserPin("piv-opacity-27");
    if (row.wrongPin) pin.back() = pin.back() == '0' ? '1' : '0';
    std::vector<BYTE> pinBytes(pin.begin(), pin.end());
    DWORD attempts = 0x5A5A5A5Au;
    CARD_DATA& d = session.host().cardData();
    EXPECT_EQ(d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), pinBytes.data(),
                                       static_cast<DWORD>(pinBytes.size()), &attempts),
              row.result);
    EXPECT_EQ(attempts, row.attempts);
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    // A VERIFY of the PIN carries it in the cryptogram object 87.
    const auto withPin = std::count_if(exchanges.begin(), exchanges.end(), [](const Exchange& e) {
      return e.parsed && e.parsed->ins == 0x20 && e.parsed->p2 == 0x80 && !e.parsed->data.empty() && e.parsed->data[0] == 0x87;
    });
    EXPECT_EQ(withPin, 1) << shown(exchanges);
    EXPECT_LE(keyEstablishments(exchanges), 2u) << shown(exchanges);
    EXPECT_EQ(session.card().secureMessagingReuses(), std::vector<std::string>());
    // The context goes on over a new session.
    std::vector<BYTE> cmapfile;
    EXPECT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u) << shown(exchangesOf(session.card()));
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

// An unblock by the administrator's response ends the administrator's status with a reset of the
// card: no administrator left, on a contact card and on a contactless one with its secure
// channel (which refuses RESET RETRY COUNTER over the air: the administrator goes all the same);
// the context knows no PIN after it (the reset ended every status) and goes on, over the session
// opened with the reset where the card has one. A reset that fails is no success.
TEST(CardSessionPins, UnblockByTheAdministratorResetsTheCard) {
  struct Row {
    const char* preset;
    LONG reconnect;  // the host's SCardReconnect: the reset
    DWORD result;
  };
  const Row rows[] = {
      {"tavrin-0242", SCARD_S_SUCCESS, 0},
      {"piv-opacity-27", SCARD_S_SUCCESS, static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)},
      {"tavrin-0242", SCARD_W_REMOVED_CARD, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
      {"tavrin-0242", SCARD_E_SHARING_VIOLATION, static_cast<DWORD>(SCARD_E_SHARING_VIOLATION)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.preset) + " " + std::to_string(row.reconnect));
    const bool secureMessaging = std::string(row.preset) == "piv-opacity-27";
    CardSession session(vcard::preset(row.preset));
    platform::testing::ScriptedUi ui;
    typePairingCode(ui);
    DemoSequence demo = connectedSequence(session);
    ASSERT_EQ(demo.acquireContext().result, 0u) << shown(exchangesOf(session.card()));
    CARD_DATA& d = session.host().cardData();
    const auto authenticatedState = [&d] { return authenticatedStateOf(d); };
    ASSERT_EQ(demo.authenticatePin(demoUserPin(row.preset)).result, 0u) << shown(exchangesOf(session.card()));
    ASSERT_EQ(authenticatedState(), CREATE_PIN_SET(ROLE_USER));

    PBYTE challenge = nullptr;
    DWORD challengeLength = 0;
    ASSERT_EQ(d.pfnCardGetChallenge(&d, &challenge, &challengeLength), 0u);
    const std::optional<vcard::Bytes> response =
        vcard::adminEncrypt(vcard::kAlg3des, vcard::kAdminKey, vcard::Bytes(challenge, challenge + challengeLength));
    d.pfnCspFree(challenge);
    ASSERT_TRUE(response);
    vcard::Bytes answer = *response;
    std::string pin = "24681357";
    if (row.reconnect != SCARD_S_SUCCESS) session.pcsc().scriptResult(platform::pcsc::ScardFunction::Reconnect, row.reconnect);
    session.card().clearTrace();
    EXPECT_EQ(d.pfnCardUnblockPin(&d, const_cast<LPWSTR>(u"user"), answer.data(), static_cast<DWORD>(answer.size()),
                                  reinterpret_cast<PBYTE>(pin.data()), static_cast<DWORD>(pin.size()), 0,
                                  CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE),
              row.result)
        << shown(exchangesOf(session.card()));
    const std::vector<std::string> trace = session.card().trace();
    const auto resets = std::count(trace.begin(), trace.end(), std::string("<> reset"));
    if (row.reconnect != SCARD_S_SUCCESS) {
      // The card kept its state: the call says so.
      EXPECT_EQ(resets, 0);
      EXPECT_TRUE(session.card().verified(0x9B));
      EXPECT_EQ(demo.deleteContext().result, 0u);
      continue;
    }
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(keyEstablishments(exchangesOf(session.card())), secureMessaging ? 1u : 0u)
        << shown(exchangesOf(session.card()));
    EXPECT_FALSE(session.card().verified(0x9B));
    EXPECT_FALSE(session.card().verified(0x80)) << "the new PIN is set, not verified";
    EXPECT_EQ(authenticatedState(), 0u);
    // The next call finds the card selected and goes on, over a new session where there is one.
    session.card().clearTrace();
    ASSERT_EQ(demo.authenticatePin(row.result == 0 ? pin : demoUserPin(row.preset)).result, 0u)
        << shown(exchangesOf(session.card()));
    EXPECT_EQ(authenticatedState(), CREATE_PIN_SET(ROLE_USER));
    EXPECT_TRUE(session.card().verified(0x80));
    const std::vector<std::string> later = session.card().trace();
    EXPECT_EQ(std::count(later.begin(), later.end(), std::string("<> reset")), 0);
    if (secureMessaging) {
      EXPECT_EQ(session.card().secureMessagingReuses(), std::vector<std::string>());
      EXPECT_EQ(keyEstablishments(exchangesOf(session.card())), 0u) << "the session opened with the reset goes on";
    }
    std::vector<BYTE> cmapfile;
    EXPECT_EQ(demo.readFile("mscp", "cmapfile", &cmapfile).result, 0u);
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

// A contactless OPACITY card behind a relay that breaks the session after the PIN (the next
// protected command answered with a plain 6988) and refuses every key establishment after: the
// signature, the RSA decryption and the key agreement fail, and the card receives no private-key
// command in the clear.
TEST(CardSessionSecureMessaging, NoPrivateKeyCommandPlainAfterTheSessionBroke) {
  CardSession session(vcard::preset("piv-opacity-27"));
  platform::testing::ScriptedUi ui;
  typePairingCode(ui);
  DemoSequence demo = connectedSequence(session);
  ASSERT_EQ(demo.acquireContext().result, 0u) << shown(exchangesOf(session.card()));
  ASSERT_EQ(demo.authenticatePin(demoUserPin("piv-opacity-27")).result, 0u) << shown(exchangesOf(session.card()));
  CARD_DATA& d = session.host().cardData();
  struct Keys {
    int signature = -1, rsa = -1, agreement = -1;
  } keys;
  for (BYTE i = 0; i < 10; ++i) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (d.pfnCardGetContainerInfo(&d, i, 0, &info) != 0) continue;
    const auto ec = [](PBYTE blob, DWORD size, char kind) { return size >= 8 && blob[0] == 'E' && blob[1] == 'C' && blob[2] == kind; };
    if (keys.signature < 0 && ec(info.pbSigPublicKey, info.cbSigPublicKey, 'S')) keys.signature = i;
    if (keys.agreement < 0 && ec(info.pbKeyExPublicKey, info.cbKeyExPublicKey, 'K')) keys.agreement = i;
    if (keys.rsa < 0 && (info.cbKeyExPublicKey > 8 || info.cbSigPublicKey > 8) &&
        !ec(info.pbKeyExPublicKey, info.cbKeyExPublicKey, 'K') && !ec(info.pbSigPublicKey, info.cbSigPublicKey, 'S'))
      keys.rsa = i;
    d.pfnCspFree(info.pbSigPublicKey);
    d.pfnCspFree(info.pbKeyExPublicKey);
  }
  ASSERT_GE(keys.signature, 0);
  ASSERT_GE(keys.rsa, 0);
  ASSERT_GE(keys.agreement, 0);

  session.card().clearTrace();
  vcard::FaultRule broken;
  broken.name = "relay: the session broken";
  broken.pattern = vcard::fromHex("0C 87");
  broken.sw = 0x6988;
  session.card().addFault(broken);
  vcard::FaultRule refused;
  refused.name = "relay: no key establishment";
  refused.pattern = vcard::fromHex("00 87 27 04");
  refused.sw = 0x6A80;
  refused.times = -1;
  session.card().addFault(refused);

  EXPECT_EQ(demo.signData(static_cast<BYTE>(keys.signature), std::vector<BYTE>(32, 0x5A)).result,
            static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  std::vector<BYTE> cipher(256, 0x3C);
  CARD_RSA_DECRYPT_INFO decrypt{};
  decrypt.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
  decrypt.bContainerIndex = static_cast<BYTE>(keys.rsa);
  decrypt.dwKeySpec = AT_KEYEXCHANGE;
  decrypt.pbData = cipher.data();
  decrypt.cbData = static_cast<DWORD>(cipher.size());
  decrypt.dwPaddingType = CARD_PADDING_NONE;
  EXPECT_EQ(d.pfnCardRSADecrypt(&d, &decrypt), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  std::vector<BYTE> blob = peerKeyBlob();
  ASSERT_EQ(blob.size(), 72u);
  CARD_DH_AGREEMENT_INFO agreement{};
  agreement.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  agreement.bContainerIndex = static_cast<BYTE>(keys.agreement);
  agreement.dwPublicKey = static_cast<DWORD>(blob.size());
  agreement.pbPublicKey = blob.data();
  EXPECT_EQ(d.pfnCardConstructDHAgreement(&d, &agreement), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));

  const std::vector<Exchange> exchanges = exchangesOf(session.card());
  std::size_t protectedUses = 0;
  for (const Exchange& e : exchanges) {
    ASSERT_TRUE(e.parsed);
    if (e.parsed->ins != 0x87 || e.parsed->p2 == 0x04 || e.parsed->p2 == 0x9E) continue;
    EXPECT_NE(e.parsed->cla & 0x0C, 0) << "in the clear: " << vcard::toHex(e.command);
    ++protectedUses;
  }
  EXPECT_GE(protectedUses, 1u) << "the relay broke the session under a protected private-key command\n"
                               << shown(exchanges);
  EXPECT_EQ(demo.deleteContext().result, 0u);
}

// The commands that carry the PIN (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER of 00, 80),
// the pairing code (VERIFY 98) or the use of a private key other than the card authentication
// key 9E (GENERAL AUTHENTICATE; 04, the key establishment, carries none) sent in the clear.
std::string plainSecrets(const std::vector<Exchange>& exchanges) {
  std::string found;
  for (const Exchange& e : exchanges) {
    if (!e.parsed || e.parsed->cla == 0xFF || (e.parsed->cla & 0x0C) != 0) continue;
    const std::uint8_t ins = e.parsed->ins, p2 = e.parsed->p2;
    const bool secret = (ins == 0x20 && (p2 == 0x00 || p2 == 0x80 || p2 == 0x98)) ||
                        (ins == 0x24 && (p2 == 0x00 || p2 == 0x80)) || ins == 0x2C ||
                        (ins == 0x87 && p2 != 0x04 && p2 != 0x9E);
    if (secret) found += vcard::toHex(e.command) + "\n";
  }
  return found;
}

// A reader that answers the UID command 6A 81 or 6D 00 in front of the contactless OPACITY card
// (with the pairing code typed into its dialog), also behind a relay that keeps a protected answer
// back: the card counts as contactless by its ATR, and the pairing code, the PIN and the signature
// go protected only. The card's contact form on the same reader gets its PIN plain.
TEST(CardSessionSecureMessaging, ReaderWithoutTheUidCommandKeepsTheChannel) {
  struct Row {
    const char* preset;
    std::uint16_t uidAnswer;
    vcard::RelayFault::Mode relay;
  };
  const Row rows[] = {
      {"piv-opacity-27", 0x6A81, vcard::RelayFault::Mode::None},
      {"piv-opacity-27", 0x6D00, vcard::RelayFault::Mode::None},
      {"piv-opacity-27", 0x6A81, vcard::RelayFault::Mode::Swallow},
      {"piv-opacity-27", 0x6D00, vcard::RelayFault::Mode::Plain},
      {"piv-opacity-27-contact", 0x6A81, vcard::RelayFault::Mode::None},
      {"piv-opacity-27-contact", 0x6D00, vcard::RelayFault::Mode::None},
  };
  for (const Row& row : rows) {
    const bool relayed = row.relay != vcard::RelayFault::Mode::None;
    char trace[96];
    std::snprintf(trace, sizeof trace, "%s, FF CA answered %04X%s", row.preset, row.uidAnswer,
                  relayed ? ", behind a relay" : "");
    SCOPED_TRACE(trace);
    vcard::CardState state = vcard::preset(row.preset);
    state.faults.push_back(vcard::readerWithoutUid(row.uidAnswer));
    state.knobs.relay.mode = row.relay;
    state.knobs.relay.at = 4;
    state.knobs.relay.sw = 0x6988;
    CardSession session(std::move(state));
    platform::testing::ScriptedUi ui;
    typePairingCode(ui);
    std::string error;
    ASSERT_TRUE(session.connect(error)) << error;
    std::string lines;
    const bool passed = session.sequence().run(
        demoUserPin(row.preset), [&](const DemoCall& call) { lines += formatDemoCall(call) + "\n"; },
        [&](const std::string& message) { lines += message + "\n"; });
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    const auto sent = [&](std::uint8_t cla, std::uint8_t ins, std::uint8_t p2) {
      return std::count_if(exchanges.begin(), exchanges.end(), [&](const Exchange& e) {
        return e.parsed && e.parsed->cla == cla && e.parsed->ins == ins && e.parsed->p2 == p2;
      });
    };
    if (!relayed) {
      EXPECT_TRUE(passed) << lines << shown(exchanges);
    }
    if (std::string(row.preset) == "piv-opacity-27") {
      EXPECT_EQ(plainSecrets(exchanges), "") << shown(exchanges);
      if (!relayed) {
        EXPECT_GE(sent(0x0C, 0x20, 0x98), 1) << shown(exchanges);
        EXPECT_GE(sent(0x0C, 0x20, 0x80), 1) << shown(exchanges);
        EXPECT_GE(sent(0x0C, 0x87, 0x9A), 1) << shown(exchanges);
      }
    } else {
      EXPECT_GE(sent(0x00, 0x20, 0x80), 1) << shown(exchanges);
      EXPECT_GE(sent(0x00, 0x87, 0x9A), 1) << shown(exchanges);
      EXPECT_EQ(keyEstablishments(exchanges), 0u) << shown(exchanges);
    }
  }
}

// Readers that cannot tell the interface: the ATR cannot be read, or it has the contactless form
// with a check byte that does not hold, and the reader answers the UID command 6A 81 or 6D 00, or
// not at all (0: the command gets no answer). No
// PIN, pairing code or private-key command goes to the card in the clear: the contactless OPACITY
// card and the contact form of it keep the channel (the contactless card, asked for no pairing
// code where the host cannot tell it is contactless, refuses the PIN without its virtual contact
// interface); a contact card without secure messaging is refused the PIN, which never reaches it.
// With the ATR as it is the contact card keeps its PIN plain.
TEST(CardSessionSecureMessaging, ReaderThatCannotTellTheInterfaceSendsNoSecretPlain) {
  enum class Atr { AsItIs, Unreadable, WrongCheckByte };
  enum class Pin { Protected, Plain, Refused };
  constexpr DWORD kRefused = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
  struct Row {
    const char* preset;
    Atr atr;
    std::uint16_t uidAnswer;
    Pin pin;
    DWORD result;  // of the PIN's authentication
  };
  const Row rows[] = {
      {"piv-opacity-27", Atr::Unreadable, 0x6A81, Pin::Protected, kRefused},
      {"piv-opacity-27", Atr::Unreadable, 0x6D00, Pin::Protected, kRefused},
      {"piv-opacity-27", Atr::WrongCheckByte, 0x6A81, Pin::Protected, kRefused},
      {"piv-opacity-27", Atr::WrongCheckByte, 0x6D00, Pin::Protected, kRefused},
      {"piv-opacity-27-contact", Atr::Unreadable, 0x6D00, Pin::Protected, 0},
      {"piv-opacity-27-contact", Atr::Unreadable, 0, Pin::Protected, 0},
      {"tavrin-0242", Atr::Unreadable, 0x6A81, Pin::Refused, kRefused},
      {"tavrin-0242", Atr::Unreadable, 0, Pin::Refused, kRefused},
      {"piv-plain", Atr::Unreadable, 0x6D00, Pin::Refused, kRefused},
      {"tavrin-0242", Atr::AsItIs, 0x6A81, Pin::Plain, 0},
      {"tavrin-0242", Atr::AsItIs, 0x6D00, Pin::Plain, 0},
  };
  for (const Row& row : rows) {
    char trace[112];
    std::snprintf(trace, sizeof trace, "%s, ATR %s, FF CA answered %04X", row.preset,
                  row.atr == Atr::AsItIs ? "as it is" : row.atr == Atr::Unreadable ? "unreadable" : "with a wrong TCK",
                  row.uidAnswer);
    SCOPED_TRACE(trace);
    vcard::CardState state = vcard::preset(row.preset);
    state.faults.push_back(vcard::readerWithoutUid(row.uidAnswer));
    if (row.uidAnswer == 0) state.faults.back().action = vcard::FaultRule::Action::Raw;
    if (row.atr == Atr::WrongCheckByte) state.atr.back() ^= 0x01;
    CardSession session(std::move(state));
    if (row.atr == Atr::Unreadable) session.refuseAtr();
    platform::testing::ScriptedUi ui;
    typePairingCode(ui);
    std::string error;
    ASSERT_TRUE(session.connect(error)) << error;
    DemoSequence demo = session.sequence();
    ASSERT_EQ(demo.acquireContext().result, 0u) << shown(exchangesOf(session.card()));
    EXPECT_EQ(demo.authenticatePin(demoUserPin(row.preset)).result, row.result) << shown(exchangesOf(session.card()));
    if (row.pin != Pin::Refused) demo.signData(0, std::vector<BYTE>(32, 0x5A));
    const std::vector<Exchange> exchanges = exchangesOf(session.card());
    const auto sent = [&](std::uint8_t cla, std::uint8_t ins, std::uint8_t p2) {
      return std::count_if(exchanges.begin(), exchanges.end(), [&](const Exchange& e) {
        return e.parsed && e.parsed->cla == cla && e.parsed->ins == ins && e.parsed->p2 == p2;
      });
    };
    switch (row.pin) {
      case Pin::Protected:
        EXPECT_EQ(plainSecrets(exchanges), "") << shown(exchanges);
        EXPECT_GE(sent(0x0C, 0x20, 0x80), 1) << shown(exchanges);
        break;
      case Pin::Refused:
        EXPECT_EQ(plainSecrets(exchanges), "") << shown(exchanges);
        EXPECT_EQ(sent(0x0C, 0x20, 0x80), 0) << shown(exchanges);
        break;
      case Pin::Plain:
        EXPECT_GE(sent(0x00, 0x20, 0x80), 1) << shown(exchanges);
        EXPECT_GE(sent(0x00, 0x87, 0x9A), 1) << shown(exchanges);
        EXPECT_EQ(keyEstablishments(exchanges), 0u) << shown(exchanges);
        break;
    }
    EXPECT_EQ(demo.deleteContext().result, 0u);
  }
}

}  // namespace
}  // namespace kelvane::testing
