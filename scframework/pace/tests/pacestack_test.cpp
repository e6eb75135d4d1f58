// The PACE stack against the virtual card's PACE presets over the in-process transport, with its
// session, keys and passwords in the process's shared caches: the password search, the
// establishment and its results, what travels protected or plain, the recovery of a lost session,
// and the take-over of a session by another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "minidriver/cache/smsessionstore.h"
#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/filemapping.h"
#include "platform/registry.h"
#include "platform/pcsc/winscard.h"
#include "platform/winerror.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/testing/recordinglayer.h"
#include "scframework/card/tests/recordingcache.h"
#include "scframework/pace/pacestack.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace iso7816 = scframework::iso7816;
namespace pace = scframework::pace;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::SmBytes;
using kelvane::minidriver::CacheManager;
using StackBytes = std::vector<std::uint8_t>;

const StackBytes kCan = vcard::fromHex("31 32 33 34 35 36");
const StackBytes kWrongCan = vcard::fromHex("36 35 34 33 32 31");
const StackBytes kChuidTag = vcard::fromHex("5F C1 02");

using Recorder = iso7816::testing::RecordingLayer;
using iso7816::testing::makeCommand;

CommandApduBuffer getChuid() { return makeCommand(0xCB, 0x3F, 0xFF, vcard::fromHex("5C 03 5F C1 02"), 256); }
CommandApduBuffer verifyPin() { return makeCommand(0x20, 0x00, 0x80, vcard::fromHex("31 32 33 34 35 36 FF FF"), 0); }

// The card on a contactless reader: it answers the reader's UID query.
void onContactless(vcard::CardState& state) {
  state.contactless = true;
  state.uid = vcard::fromHex("04 4B 56 43 41 52 44");
}

std::string credentialName(std::int32_t type) {
  switch (type) {
    case 1: return "MRZ";
    case 2: return "CAN";
    case 3: return "PIN";
    case 4: return "PUK";
    case 5: return "MRZ_INFO";
    default: return "";
  }
}

struct KeyCall {
  int cipherKind;
  StackBytes cipherKey;
  int macKind;
  StackBytes macKey;
};
struct ParameterCall {
  bool active;
  StackBytes counter;
  StackBytes chaining;
};

// The callbacks of a stack over one reader's entry of a cache manager, as the stack manager binds
// them; every store is recorded.
struct CacheBinding {
  CacheBinding(CacheManager& cache, std::string reader) : cache(cache), reader(std::move(reader)) {}

  void bind(pace::PaceStack& stack) {
    // Every record written is recorded, its keys and its state apart.
    iso7816::SmSessionStore store = kelvane::minidriver::smSessionStore(cache, reader, false);
    store.replace = [this, replace = std::move(store.replace)](const iso7816::SmSessionRecord* expected,
                                                                const iso7816::SmSessionRecord& next) {
      EXPECT_TRUE(next.responseMacKey.empty());
      keys.push_back({next.cipherKind, next.cipherKey.toVector(), next.macKind, next.macKey.toVector()});
      parameters.push_back({next.open, next.counter.toVector(), next.chaining.toVector()});
      return replace(expected, next);
    };
    stack.setSmSessionStore(std::move(store));
    stack.setCredentialCacheCallbacks(
        [this](std::int32_t type, StackBytes& password) {
          fetches.push_back(type);
          cache.getCredential(reader, credentialName(type), password);
        },
        [this](std::int32_t type, const StackBytes& password) {
          stores.push_back({type, password});
          if (password.empty())
            cache.removeCredential(reader, credentialName(type));
          else
            cache.addCredential(reader, credentialName(type), password, false);
        });
    stack.setPromptCallback([this](std::int32_t type, StackBytes& password, iso7816::ApduStack*) {
      prompts.push_back(type);
      password = promptAnswer;
      return !password.empty();
    });
  }

  CacheManager& cache;
  std::string reader;
  StackBytes promptAnswer;
  std::vector<KeyCall> keys;
  std::vector<ParameterCall> parameters;
  std::vector<std::int32_t> fetches;
  std::vector<std::pair<std::int32_t, StackBytes>> stores;
  std::vector<std::int32_t> prompts;
};

// One card, its reader, a recorder and a PACE stack configured as the stack manager does.
struct Rig {
  Rig(vcard::CardState state, CacheManager& cache, const std::string& readerKey)
      : card(std::move(state)),
        connection(card),
        reader(connection.context, connection.handle, nullptr, connection.protocol, false),
        recorder(&reader),
        stack(&recorder),
        binding(cache, readerKey) {
    configuration.passwordType = 2;
    configuration.applicationId = vcard::kPivAid;
    stack.setSmConfiguration(&configuration);
    binding.bind(stack);
    // The card object has selected the PIV application before its first command.
    std::unique_ptr<ResponseApdu> response;
    const CommandApduBuffer select = makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256);
    EXPECT_EQ(reader.transmit(select, response, false), 0u);
    EXPECT_TRUE(response && response->getSw() == 0x9000);
  }

  DWORD send(const iso7816::CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction = false) {
    response.reset();
    return stack.transmit(command, response, inTransaction);
  }
  std::uint64_t establishments() const { return card.apduCount(0x22); }
  // Where the command first appears in the recorder after position from; sent.size() when not.
  std::size_t find(const StackBytes& command, std::size_t from = 0) const {
    for (std::size_t i = from; i < recorder.sent.size(); ++i)
      if (recorder.sent[i] == command) return i;
    return recorder.sent.size();
  }
  StackBytes chuid() const { return card.object(kChuidTag).value(); }

  vcard::VirtualCard card;
  vcard::InProcessConnection connection;
  iso7816::SCardReader reader;
  Recorder recorder;
  pace::PaceStack stack;
  pace::PaceStackConfiguration configuration;
  CacheBinding binding;
};

void answerOnce(vcard::CardState& state, const std::string& pattern, std::uint16_t sw, int times = 1,
                const StackBytes& data = {}) {
  vcard::FaultRule rule;
  rule.name = pattern;
  rule.pattern = vcard::fromHex(pattern);
  rule.sw = sw;
  rule.times = times;
  rule.data = data;
  state.faults.push_back(rule);
}

class PaceStackEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    g_settings.reset(new kelvane::minidriver::MinidriverSettings(
        u"Kelvane PACE test", kelvane::minidriver::ConfigurationLoader::getInstance().load({})));
    cache = caches.makeManager();
  }
  void TearDown() override {
    cache.reset();
    g_settings.reset();
    platform::setRegistryStore(nullptr);
  }
  kelvane::minidriver::testing::ProcessCaches caches;
  std::unique_ptr<CacheManager> cache;
};

struct EdgeRow {
  const char* name;
  const char* preset;
  std::function<void(vcard::CardState&)> change;  // the card before it is inserted
  std::function<void(Rig&, CacheManager&)> arrange;
  std::function<void(Rig&, kelvane::minidriver::testing::ProcessCaches&)> actAndCheck;
};

// The common case: the CAN is in the credential cache.
void cacheCan(Rig& rig, CacheManager& cache, const StackBytes& can = kCan) {
  ASSERT_TRUE(cache.addCredential(rig.binding.reader, "CAN", can, false));
}

void expectChuid(Rig& rig, const std::unique_ptr<ResponseApdu>& response) {
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(response->getData().toVector(), rig.chuid());
}

void establishedWithCachedCan(Rig& rig, kelvane::minidriver::testing::ProcessCaches&) {
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(rig.send(getChuid(), response, true), 0u);
  expectChuid(rig, response);
  EXPECT_TRUE(rig.stack.isSecureMessagingActive());
  EXPECT_EQ(rig.establishments(), 1u);
  EXPECT_TRUE(rig.binding.prompts.empty());
  EXPECT_EQ(rig.binding.fetches, std::vector<std::int32_t>{2});
  ASSERT_EQ(rig.binding.stores.size(), 1u);
  EXPECT_EQ(rig.binding.stores[0].first, 2);
  EXPECT_EQ(rig.binding.stores[0].second, kCan);
  EXPECT_EQ(rig.configuration.password, kCan);
  EXPECT_EQ(rig.configuration.efCardAccess, rig.card.state().pace.cardAccess);
  // The PACE commands went plain with the hint false; the caller's command went protected.
  ASSERT_FALSE(rig.recorder.sent.empty());
  for (std::size_t i = 0; i < rig.recorder.sent.size(); ++i) {
    const bool protectedCommand = (rig.recorder.sent[i][0] & 0x0C) == 0x0C;
    if (!protectedCommand) EXPECT_FALSE(rig.recorder.hints[i]) << vcard::toHex(rig.recorder.sent[i]);
  }
  EXPECT_EQ(rig.recorder.sent.back()[0], 0x0C);
  EXPECT_EQ(rig.recorder.sent.back()[1], 0xCB);
  // The keys went to the cache in one record with the open flag and the counter, the
  // response-MAC slot empty: the session, then the command's claim.
  ASSERT_EQ(rig.binding.keys.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.binding.keys[i].cipherKind, 3);
    EXPECT_EQ(rig.binding.keys[i].macKind, 15);
    EXPECT_EQ(rig.binding.keys[i].cipherKey.size(), 16u);
    EXPECT_TRUE(rig.binding.parameters[i].active);
  }
  EXPECT_EQ(rig.binding.parameters[0].counter, StackBytes(16, 0));
  // The next command continues the session.
  ASSERT_EQ(rig.send(getChuid(), response), 0u);
  expectChuid(rig, response);
  EXPECT_EQ(rig.establishments(), 1u);
}

// The whole long file is read and parsed, the first PACEInfo (P-256) is chosen and the session
// protects the next command.
void establishedOverTheLongCardAccess(Rig& rig, kelvane::minidriver::testing::ProcessCaches&) {
  const StackBytes file = rig.card.state().pace.cardAccess;
  ASSERT_EQ(file.size(), 300u);
  EXPECT_EQ(rig.stack.establish(), pace::kPaceEstablished);
  EXPECT_EQ(rig.configuration.efCardAccess, file);
  const std::vector<StackBytes> expected =
      rig.card.state().protocol == vcard::Protocol::T1
          ? std::vector<StackBytes>{vcard::fromHex("00 B0 00 00 00 00 00"), vcard::fromHex("00 B0 01 2C 00 00 00")}
          : std::vector<StackBytes>{vcard::fromHex("00 B0 00 00 DC"), vcard::fromHex("00 B0 00 DC DC")};
  std::vector<StackBytes> reads;
  for (const StackBytes& sent : rig.recorder.sent)
    if (sent.size() >= 2 && sent[0] == 0x00 && sent[1] == 0xB0) reads.push_back(sent);
  EXPECT_EQ(reads, expected);
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(rig.send(getChuid(), response), 0u);
  expectChuid(rig, response);
  EXPECT_EQ(rig.recorder.sent.back()[0], 0x0C);
  EXPECT_TRUE(rig.card.secureMessagingActive());
  EXPECT_EQ(rig.establishments(), 1u);
}

// Refused cached keys are cleared, the flag with them, and the command opens a new session.
void newSessionAfterRefusedKeys(Rig& rig, kelvane::minidriver::testing::ProcessCaches&) {
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(rig.send(getChuid(), response), 0u);
  expectChuid(rig, response);
  ASSERT_GE(rig.binding.keys.size(), 1u);
  EXPECT_EQ(rig.binding.keys[0].cipherKind, 0);
  EXPECT_TRUE(rig.binding.keys[0].cipherKey.empty());
  EXPECT_EQ(rig.binding.keys[0].macKind, 0);
  EXPECT_TRUE(rig.binding.keys[0].macKey.empty());
  ASSERT_GE(rig.binding.parameters.size(), 1u);
  EXPECT_FALSE(rig.binding.parameters[0].active);
  EXPECT_TRUE(rig.binding.parameters[0].counter.empty());
  EXPECT_TRUE(rig.binding.parameters[0].chaining.empty());
  EXPECT_EQ(rig.establishments(), 1u);
  scframework::cache::SmSessionValues session;
  ASSERT_TRUE(rig.binding.cache.getSMSession(rig.binding.reader, session));
  EXPECT_EQ(session.encKeyKind, 3);
  EXPECT_EQ(session.encKey.size(), 16u);
  EXPECT_EQ(session.macKey.size(), 16u);
}

std::function<void(Rig&, CacheManager&)> refusedKeys(int cipherKind, StackBytes cipherKey, StackBytes macKey) {
  return [=](Rig& r, CacheManager& c) {
    cacheCan(r, c);
    scframework::cache::SmSessionValues refused;
    refused.active = 1;
    refused.encKeyKind = cipherKind;
    refused.encKey = cipherKey;
    refused.macKeyKind = 15;
    refused.macKey = macKey;
    ASSERT_EQ(c.replaceSMSession(r.binding.reader, nullptr, refused), scframework::cache::kCacheSuccess);
  };
}

TEST_F(PaceStackEdges, Table) {
  const EdgeRow rows[] = {
      {"cached CAN, generic mapping over ECDH", "pace-ecdh", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       establishedWithCachedCan},
      {"cached CAN, generic mapping over DH", "pace-dh", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       establishedWithCachedCan},
      {"cached CAN, integrated mapping", "pace-im", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       establishedWithCachedCan},

      {"the card refuses the CAN at step 4", "pace-ecdh", {},
       [](Rig& r, CacheManager& c) { cacheCan(r, c, kWrongCan); },
       [](Rig& rig, auto&) {
         std::unique_ptr<ResponseApdu> response;
         EXPECT_EQ(rig.send(getChuid(), response), static_cast<DWORD>(SCARD_W_WRONG_CHV));
         EXPECT_EQ(static_cast<DWORD>(SCARD_W_WRONG_CHV), 0x8010006Bu);
         EXPECT_EQ(static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION), 0x8010006Au);
         EXPECT_EQ(response, nullptr);
         EXPECT_EQ(rig.card.apduCount(0x86), 4u);  // refused at the token step
         ASSERT_EQ(rig.binding.stores.size(), 1u);
         EXPECT_EQ(rig.binding.stores[0].first, 2);
         EXPECT_TRUE(rig.binding.stores[0].second.empty());
         ASSERT_FALSE(rig.binding.parameters.empty());
         const ParameterCall& last = rig.binding.parameters.back();
         EXPECT_FALSE(last.active);
         EXPECT_TRUE(last.counter.empty());
         EXPECT_TRUE(last.chaining.empty());
         EXPECT_FALSE(rig.stack.isSecureMessagingActive());
         EXPECT_TRUE(rig.configuration.password.empty());
         StackBytes forgotten;
         EXPECT_FALSE(rig.binding.cache.getCredential(rig.binding.reader, "CAN", forgotten));
         // No CHUID was sent at all.
         EXPECT_EQ(rig.card.apduCount(0xCB), 0u);
       }},

      {"switched off: unchanged, hint false", "pace-ecdh", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         rig.stack.disableSecureMessaging();
         std::unique_ptr<ResponseApdu> response;
         for (const CommandApduBuffer& command :
              {makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256), verifyPin(), getChuid()}) {
           ASSERT_EQ(rig.send(command, response, true), 0u);
           ASSERT_TRUE(response);
           EXPECT_EQ(response->getSw(), 0x9000);
           ASSERT_FALSE(rig.recorder.sent.empty());
           EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(command).toVector());
           EXPECT_FALSE(rig.recorder.hints.back());
         }
         EXPECT_EQ(rig.recorder.sent.size(), 3u);
         EXPECT_EQ(rig.establishments(), 0u);
         EXPECT_TRUE(rig.binding.fetches.empty());
       }},

      {"no EF.CardAccess, no cached CAN: prompt, then 4 and plain", "pace-ecdh",
       [](vcard::CardState& s) { s.knobs.noCardAccess = true; }, [](Rig& r, CacheManager&) { r.binding.promptAnswer = kCan; },
       [](Rig& rig, auto&) {
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(getChuid(), response, true), 0u);
         expectChuid(rig, response);
         EXPECT_EQ(rig.binding.prompts, std::vector<std::int32_t>{2});
         EXPECT_EQ(rig.establishments(), 0u);
         EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(getChuid()).toVector());
         EXPECT_FALSE(rig.recorder.hints.back());
         EXPECT_EQ(rig.stack.establish(), pace::kPaceNotAvailable);
         EXPECT_EQ(rig.binding.prompts.size(), 2u);
       }},

      {"after a failed establishment on the contactless interface reference data is not sent plain", "pace-ecdh",
       [](vcard::CardState& s) {
         s.knobs.noCardAccess = true;
         onContactless(s);
       },
       [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         std::unique_ptr<ResponseApdu> response;
         for (const CommandApduBuffer& command :
              {verifyPin(),
               makeCommand(0x24, 0x00, 0x80, vcard::fromHex("31 32 33 34 35 36 FF FF 31 32 33 34 35 36 FF FF"), 0),
               makeCommand(0x2C, 0x00, 0x80, vcard::fromHex("31 32 33 34 35 36 37 38 31 32 33 34 35 36 FF FF"), 0)}) {
           SCOPED_TRACE(static_cast<int>(command.getIns()));
           EXPECT_EQ(rig.send(command, response), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
           EXPECT_EQ(response, nullptr);
           EXPECT_EQ(rig.card.apduCount(command.getIns()), 0u);
         }
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         expectChuid(rig, response);
         // The logout and the status query carry no PIN: they reach the card.
         for (const std::uint8_t p1 : {0xFF, 0x00}) {
           SCOPED_TRACE(static_cast<int>(p1));
           const std::uint64_t before = rig.card.apduCount(0x20);
           EXPECT_EQ(rig.send(makeCommand(0x20, p1, 0x80, {}, 0), response), 0u);
           EXPECT_EQ(rig.card.apduCount(0x20), before + 1);
         }
       }},

      // The card loses the session under a signature and refuses every establishment after it.
      {"after a lost session on the contactless interface no private-key command goes plain", "pace-ecdh",
       [](vcard::CardState& s) { onContactless(s); }, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         ASSERT_EQ(rig.stack.establish(), 0);
         rig.card.addFault({"lost", vcard::fromHex("0C 87"), {}, 0, 1, vcard::FaultRule::Action::Status, 0x6988});
         rig.card.addFault({"no session", vcard::fromHex("00 22"), {}, 0, -1, vcard::FaultRule::Action::Status, 0x6A80});
         using Held = iso7816::testing::WithoutSessionRow;
         using iso7816::testing::chainedPiece;
         const auto join = [](StackBytes head, const StackBytes& tail) {
           head.insert(head.end(), tail.begin(), tail.end());
           return head;
         };
         const StackBytes hash(32, 0x5A);
         const Held rows[] = {
             {"signature with 9A", makeCommand(0x87, 0x11, 0x9A, join({0x7C, 0x24, 0x82, 0x00, 0x81, 0x20}, hash), 256), false},
             {"the even form of GENERAL AUTHENTICATE", makeCommand(0x86, 0x00, 0x00, vcard::fromHex("7C 02 82 00"), 256), false},
             {"PSO: COMPUTE DIGITAL SIGNATURE", makeCommand(0x2A, 0x9E, 0x9A, hash, 256), false},
             {"PSO: DECIPHER", makeCommand(0x2A, 0x80, 0x86, join({0x00}, StackBytes(128, 0x02)), 256), false},
             {"a piece of a chained PSO", chainedPiece(makeCommand(0x2A, 0x9E, 0x9A, hash, 0)), false},
             {"INTERNAL AUTHENTICATE", makeCommand(0x88, 0x00, 0x00, StackBytes(8, 0x33), 256), false},
             {"the card authentication key", makeCommand(0x87, 0x14, 0x9E, join({0x7C, 0x24, 0x82, 0x00, 0x81, 0x20}, hash), 256), true},
             {"a data object", getChuid(), true},
         };
         std::unique_ptr<ResponseApdu> response;
         // The session breaks under the signature; no new one can be opened.
         EXPECT_EQ(rig.send(rows[0].command, response), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
         EXPECT_FALSE(rig.stack.isSecureMessagingActive());
         for (const Held& row : rows) {
           SCOPED_TRACE(row.name);
           const std::vector<StackBytes> before = rig.recorder.sent;
           response.reset();
           const DWORD result = rig.send(row.command, response);
           std::vector<StackBytes> plain;
           for (std::size_t i = before.size(); i < rig.recorder.sent.size(); ++i)
             if (rig.recorder.sent[i][1] == row.command.getIns()) plain.push_back(rig.recorder.sent[i]);
           if (row.plain) {
             EXPECT_EQ(result, 0u);
             ASSERT_EQ(plain.size(), 1u);
             EXPECT_EQ(plain[0][0] & 0x0C, 0);
             continue;
           }
           EXPECT_EQ(result, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
           EXPECT_EQ(response, nullptr);
           EXPECT_TRUE(plain.empty()) << vcard::toHex(plain.front());
         }
       }},

      // SP 800-73-4 lets the PIN go plain on the contact interface.
      {"after a failed establishment on the contact interface the PIN goes plain", "pace-ecdh",
       [](vcard::CardState& s) { s.knobs.noCardAccess = true; }, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(verifyPin(), response), 0u);
         ASSERT_NE(response, nullptr);
         EXPECT_EQ(response->getSw(), 0x9000);
         EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(verifyPin()).toVector()) << "sent plain";
         EXPECT_FALSE(rig.stack.isSecureMessagingActive());
       }},

      {"6988: one reset, one establishment, one resend", "pace-ecdh", {},
       [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         ASSERT_EQ(rig.stack.establish(), 0);
         rig.card.addFault({"lost", vcard::fromHex("0C CB"), {}, 0, 1, vcard::FaultRule::Action::Status, 0x6988});
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         expectChuid(rig, response);
         EXPECT_EQ(rig.establishments(), 2u);
         EXPECT_EQ(rig.card.apduCount(0xCB), 2u);
         EXPECT_TRUE(rig.stack.isSecureMessagingActive());
       }},

      {"6988 twice: the second is returned", "pace-dh", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         ASSERT_EQ(rig.stack.establish(), 0);
         rig.card.addFault({"lost", vcard::fromHex("0C CB"), {}, 0, 2, vcard::FaultRule::Action::Status, 0x6988});
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         ASSERT_TRUE(response);
         EXPECT_EQ(response->getSw(), 0x6988);
         EXPECT_EQ(rig.establishments(), 2u);
         EXPECT_EQ(rig.card.apduCount(0xCB), 2u);
       }},

      // A plain status other than the secure-messaging errors is never the command's answer,
      // and the card may have run the command: 6988, not sent again; the next command goes
      // under a new session.
      {"plain 6E00: refused, not sent again", "pace-im", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         ASSERT_EQ(rig.stack.establish(), 0);
         rig.card.addFault({"class", vcard::fromHex("0C CB"), {}, 0, 1, vcard::FaultRule::Action::Status, 0x6E00});
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         ASSERT_TRUE(response);
         EXPECT_EQ(response->getSw(), 0x6988);
         EXPECT_FALSE(response->hasData());
         EXPECT_EQ(rig.card.apduCount(0xCB), 1u);
         EXPECT_EQ(rig.establishments(), 1u);
         EXPECT_FALSE(rig.stack.isSecureMessagingActive());
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         expectChuid(rig, response);
         EXPECT_EQ(rig.establishments(), 2u);
       }},

      {"no shared secret four times: 3, each run a complete new establishment", "pace-ecdh",
       [](vcard::CardState& s) { s.knobs.paceKeyFault = vcard::PaceKeyFault::Echo; },
       [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         EXPECT_EQ(rig.stack.establish(), pace::kPaceProtocolFailure);
         EXPECT_EQ(rig.establishments(), 4u);
         EXPECT_EQ(rig.card.apduCount(0x86), 12u);  // steps 1 to 3 of each run
         // The password is looked for again by every run.
         EXPECT_EQ(rig.binding.fetches, std::vector<std::int32_t>(4, 2));
         EXPECT_TRUE(rig.binding.prompts.empty());
         EXPECT_EQ(rig.stack.keyAgreementFailures(), 4);
         // Past the bound a further empty secret ends the next establishment at once, and the
         // command goes plain.
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         expectChuid(rig, response);
         EXPECT_EQ(rig.establishments(), 5u);
         EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(getChuid()).toVector());
       }},

      {"another process takes the session over", "pace-ecdh", {}, [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, kelvane::minidriver::testing::ProcessCaches& caches) {
         std::unique_ptr<ResponseApdu> response;
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         expectChuid(rig, response);
         const StackBytes chuid = rig.chuid();
         const pid_t child = fork();
         if (child == 0) {
           // Nothing of the parent's stack or manager: its own over the shared section.
           auto own = caches.makeManager();
           own->addReader(rig.binding.reader);
           Recorder recorder(&rig.reader);
           pace::PaceStack second(&recorder);
           pace::PaceStackConfiguration configuration;
           configuration.passwordType = 2;
           second.setSmConfiguration(&configuration);
           CacheBinding binding(*own, rig.binding.reader);
           binding.bind(second);
           const std::uint64_t before = rig.card.apduCount();
           std::unique_ptr<ResponseApdu> answer;
           const DWORD result = second.transmit(getChuid(), answer, false);
           int code = 0;
           if (result != 0 || !answer) code = 10;
           else if (answer->getSw() != 0x9000 || answer->getData().toVector() != chuid) code = 11;
           else if (rig.card.apduCount() != before + 1 || recorder.sent.size() != 1) code = 12;
           else if (recorder.sent[0][0] != 0x0C) code = 13;
           else if (!binding.fetches.empty() || !binding.prompts.empty()) code = 14;
           _exit(code);
         }
         int status = 0;
         ASSERT_EQ(waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status));
         EXPECT_EQ(WEXITSTATUS(status), 0) << "10 failed, 11 wrong answer, 12 other commands, 13 plain, 14 password";
       }},

      {"cached keys the crypto classes refuse", "pace-ecdh", {},
       // An AES-128 key of five bytes makes no cipher key.
       refusedKeys(3, vcard::fromHex("01 02 03 04 05"), vcard::fromHex("01 02 03 04 05")), newSessionAfterRefusedKeys},
      {"cached cipher key of another kind's length", "pace-ecdh", {},
       // Sixteen bytes for AES-192 build a key that fails at its first use.
       refusedKeys(4, StackBytes(16, 0x11), StackBytes(16, 0x22)), newSessionAfterRefusedKeys},

      {"a refused configured PIN is not tried again", "pace-ecdh", {},
       [](Rig& r, CacheManager&) {
         r.configuration.passwordType = 3;
         r.configuration.password = vcard::fromHex("36 35 34 33 32 31");
       },
       [](Rig& rig, auto&) {
         std::unique_ptr<ResponseApdu> response;
         EXPECT_EQ(rig.send(getChuid(), response), static_cast<DWORD>(SCARD_W_WRONG_CHV));
         EXPECT_EQ(rig.card.state().pace.passwords.at(3).triesLeft, 2u);
         EXPECT_TRUE(rig.configuration.password.empty());
         EXPECT_TRUE(rig.binding.prompts.empty());
         // The next command asks the user (who cancels) and sends no PACE command.
         EXPECT_EQ(rig.send(getChuid(), response), static_cast<DWORD>(SCARD_W_WRONG_CHV));
         EXPECT_EQ(rig.binding.prompts, std::vector<std::int32_t>{3});
         EXPECT_EQ(rig.establishments(), 1u);
         EXPECT_EQ(rig.card.state().pace.passwords.at(3).triesLeft, 2u);
       }},

      {"a cancelled prompt ends the search", "pace-ecdh", {}, {},
       [](Rig& rig, auto&) {
         std::unique_ptr<ResponseApdu> response;
         EXPECT_EQ(rig.send(getChuid(), response), static_cast<DWORD>(SCARD_W_WRONG_CHV));
         EXPECT_EQ(rig.binding.prompts, std::vector<std::int32_t>{2});
         EXPECT_EQ(rig.establishments(), 0u);
         EXPECT_TRUE(rig.binding.stores.empty());
       }},

      {"an MRZ that does not parse", "pace-ecdh", {},
       [](Rig& r, CacheManager& c) {
         r.configuration.passwordType = 1;
         ASSERT_TRUE(c.addCredential(r.binding.reader, "MRZ", vcard::fromHex("41 42 43"), false));
       },
       [](Rig& rig, auto&) {
         EXPECT_EQ(rig.stack.establish(), pace::kPacePasswordRefused);
         EXPECT_EQ(rig.binding.fetches, std::vector<std::int32_t>{1});
         EXPECT_EQ(rig.establishments(), 0u);
       }},

      {"a nonce of no whole cipher block: a protocol failure, the command plain", "pace-ecdh",
       [](vcard::CardState& s) { answerOnce(s, "10 86 00 00 02 7C 00", 0x9000, 2, vcard::fromHex("7C 03 80 01 AA")); },
       [](Rig& r, CacheManager& c) { cacheCan(r, c); },
       [](Rig& rig, auto&) {
         EXPECT_NO_THROW(EXPECT_EQ(rig.stack.establish(), pace::kPaceProtocolFailure));
         EXPECT_EQ(rig.establishments(), 1u);
         std::unique_ptr<ResponseApdu> response;
         EXPECT_NO_THROW(EXPECT_EQ(rig.send(getChuid(), response), 0u));
         EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(getChuid()).toVector()) << "sent plain";
         EXPECT_FALSE(rig.stack.isSecureMessagingActive());
         // The fault is spent: the next command establishes.
         ASSERT_EQ(rig.send(getChuid(), response), 0u);
         expectChuid(rig, response);
         EXPECT_EQ(rig.establishments(), 3u);
       }},

      {"a 300-byte EF.CardAccess on T=1: read to its end, established, the command protected", "pace-long", {},
       [](Rig& r, CacheManager& c) { cacheCan(r, c); }, establishedOverTheLongCardAccess},
      {"a 300-byte EF.CardAccess on T=0: 80 bytes and 6282 end it", "pace-long-t0", {},
       [](Rig& r, CacheManager& c) { cacheCan(r, c); }, establishedOverTheLongCardAccess},
  };
  int index = 0;
  for (const EdgeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string readerKey = "PACE edge " + std::to_string(index++);
    ASSERT_TRUE(cache->addReader(readerKey));
    vcard::CardState state = vcard::preset(row.preset);
    if (row.change) row.change(state);
    Rig rig(std::move(state), *cache, readerKey);
    ASSERT_TRUE(rig.connection.connected());
    if (row.arrange) row.arrange(rig, *cache);
    row.actAndCheck(rig, caches);
  }
}

// --- a session shared through the reader's store that fails -----------------------------------------

enum class StoreFault {
  SavesFailDuringCommand,  // every save of the reader's record fails during one command
  OlderCounterStored,      // after one command the store holds the state from before it again
};
enum class Hosts { One, TwoTakingTurns };

struct StoreRow {
  const char* name;
  StoreFault fault;
};

using StoreCase = std::tuple<StoreRow, Hosts, const char*>;

class PaceStoreFailure : public PaceStackEdges, public ::testing::WithParamInterface<StoreCase> {
 protected:
  void TearDown() override {
    platform::clearMappingFailures();
    PaceStackEdges::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Rows, PaceStoreFailure,
    ::testing::Combine(::testing::Values(StoreRow{"every_save_fails_in_2nd_command", StoreFault::SavesFailDuringCommand},
                                         StoreRow{"older_counter_stored_after_2nd_command", StoreFault::OlderCounterStored}),
                       ::testing::Values(Hosts::One, Hosts::TwoTakingTurns), ::testing::Values("pace-ecdh", "pace-im")),
    [](const auto& info) {
      std::string preset = std::get<2>(info.param);
      std::replace(preset.begin(), preset.end(), '-', '_');
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Hosts::One ? "_one_stack_" : "_two_stacks_") + preset;
    });

// A command goes out only under a counter the store took, and no stored counter behind the
// layer's own is taken: the card sees no counter twice, and each command gets the card's answer,
// under a session of the stack's own when the shared one cannot go on.
TEST_P(PaceStoreFailure, NoCounterUsedTwice) {
  const StoreRow& row = std::get<0>(GetParam());
  const Hosts hosts = std::get<1>(GetParam());
  const std::string readerKey = "PACE store";
  ASSERT_TRUE(cache->addReader(readerKey));
  Rig rig(vcard::preset(std::get<2>(GetParam())), *cache, readerKey);
  cacheCan(rig, *cache);
  pace::PaceStack second(&rig.recorder);
  pace::PaceStackConfiguration configuration;
  configuration.passwordType = 2;
  configuration.applicationId = vcard::kPivAid;
  second.setSmConfiguration(&configuration);
  CacheBinding binding(*cache, readerKey);
  binding.bind(second);

  constexpr std::size_t kFailing = 1;
  scframework::cache::SmSessionValues before;
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Only the stack that moved past an older stored state can tell it from the current one: it
    // sends the command after the store went back.
    const std::size_t turn = row.fault == StoreFault::OlderCounterStored && i == kFailing + 1 ? kFailing : i;
    pace::PaceStack& host = hosts == Hosts::TwoTakingTurns && turn % 2 == 1 ? second : rig.stack;
    if (i == kFailing && row.fault == StoreFault::SavesFailDuringCommand) kelvane::minidriver::testing::failSectionCommits();
    if (i == kFailing && row.fault == StoreFault::OlderCounterStored) {
      ASSERT_TRUE(cache->getSMSession(readerKey, before));
    }
    std::unique_ptr<ResponseApdu> response;
    EXPECT_NO_THROW(EXPECT_EQ(host.transmit(getChuid(), response, false), 0u));
    platform::clearMappingFailures();
    if (i == kFailing && row.fault == StoreFault::OlderCounterStored) {
      ASSERT_EQ(cache->replaceSMSession(readerKey, nullptr, before), scframework::cache::kCacheSuccess);
    }
    expectChuid(rig, response);
  }
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  // Recovered: both stacks go on.
  for (pace::PaceStack* host : {&rig.stack, &second}) {
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(host->transmit(getChuid(), response, false), 0u);
    expectChuid(rig, response);
  }
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  EXPECT_TRUE(rig.binding.prompts.empty());
}

// --- stale records handed back by the store ------------------------------------------------------

CommandApduBuffer getDiscovery() { return makeCommand(0xCB, 0x3F, 0xFF, vcard::fromHex("5C 01 7E"), 256); }

// Two stacks of the reader's cache over a relay that can hand the host a recorded answer.
struct StaleRig {
  StaleRig(CacheManager& cache, const std::string& readerKey)
      : rig(vcard::preset("pace-ecdh"), cache, readerKey),
        relay(&rig.recorder),
        first(&relay),
        second(&relay),
        firstBinding(cache, readerKey),
        secondBinding(cache, readerKey) {
    cacheCan(rig, cache);
    for (pace::PaceStackConfiguration* configuration : {&firstConfiguration, &secondConfiguration}) {
      configuration->passwordType = 2;
      configuration->applicationId = vcard::kPivAid;
    }
    first.setSmConfiguration(&firstConfiguration);
    second.setSmConfiguration(&secondConfiguration);
    firstBinding.bind(first);
    secondBinding.bind(second);
  }
  // GET DATA of the CHUID or the discovery object; any 9000 must carry the object asked for.
  void read(pace::PaceStack& host, bool chuid) {
    std::unique_ptr<ResponseApdu> response;
    EXPECT_NO_THROW(host.transmit(chuid ? getChuid() : getDiscovery(), response, false));
    if (!response || response->getSw() != 0x9000) return;
    ++answered;
    EXPECT_EQ(response->getData().toVector(), rig.card.object(chuid ? kChuidTag : StackBytes{0x7E}).value())
        << "the answer to another command";
  }
  Rig rig;
  iso7816::testing::ReplayingLayer relay;
  pace::PaceStack first;
  pace::PaceStack second;
  pace::PaceStackConfiguration firstConfiguration, secondConfiguration;
  CacheBinding firstBinding, secondBinding;
  unsigned answered = 0;
};

struct StaleRow {
  const char* name;
  // The first stack's first command and what follows it; gives the record the store hands back
  // (older) and the relay's number of the command sent under that record's next counter (next).
  std::function<void(StaleRig&, CacheManager&, const std::string&, scframework::cache::SmSessionValues& older,
                     std::size_t& next)>
      sessions;
  std::size_t replayAt;  // the command after the hand-back that gets the recorded answer (0, 1 or 2)
};

void PrintTo(const StaleRow& row, std::ostream* os) { *os << row.name; }

// The first command of a shared session, the store's record after it, then the next command.
void sharedThenNext(StaleRig& s, CacheManager& cache, const std::string& readerKey,
                    scframework::cache::SmSessionValues& older, std::size_t& next) {
  s.read(s.first, true);
  ASSERT_TRUE(cache.getSMSession(readerKey, older));
  ASSERT_TRUE(older.active);
  next = s.relay.next();
  s.read(s.first, false);
}

class PaceStaleRecord : public PaceStackEdges, public ::testing::WithParamInterface<StaleRow> {
 protected:
  void TearDown() override {
    platform::clearMappingFailures();
    PaceStackEdges::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Rows, PaceStaleRecord,
    ::testing::Values(
        // No save takes while the session opens: it goes on privately. The record of its keys
        // at its start (a tear of a save that was reported lost) is no state any stack may go on
        // from once this one sent under it; the other stack comes after this one's next command.
        StaleRow{"after_going_private",
                 [](StaleRig& s, CacheManager&, const std::string&, scframework::cache::SmSessionValues& older,
                    std::size_t& next) {
                   next = s.relay.next();
                   kelvane::minidriver::testing::failSectionCommits();
                   s.read(s.first, true);
                   platform::clearMappingFailures();
                   ASSERT_FALSE(s.first.encapsulation().sharedSession().isShared());
                   s.read(s.first, false);
                   const iso7816::SmSessionRecord& start = s.first.encapsulation().sharedSession().record();
                   older.active = 1;
                   older.encKeyKind = start.cipherKind;
                   older.encKey = start.cipherKey.toVector();
                   older.macKeyKind = start.macKind;
                   older.macKey = start.macKey.toVector();
                   older.sendSequenceCounter = start.counter.toVector();
                 },
                 1},
        // Another stack opens a session; the first takes it over at its next command.
        StaleRow{"after_a_take_over",
                 [](StaleRig& s, CacheManager& cache, const std::string& readerKey,
                    scframework::cache::SmSessionValues& older, std::size_t& next) {
                   sharedThenNext(s, cache, readerKey, older, next);
                   ASSERT_EQ(s.second.establish(), pace::kPaceEstablished);
                   s.read(s.first, true);
                   ASSERT_TRUE(s.first.encapsulation().sharedSession().isShared());
                 },
                 0},
        // Five more sessions of the first stack end after the one of the record.
        StaleRow{"after_five_more_ended_sessions",
                 [](StaleRig& s, CacheManager& cache, const std::string& readerKey,
                    scframework::cache::SmSessionValues& older, std::size_t& next) {
                   sharedThenNext(s, cache, readerKey, older, next);
                   for (int i = 0; i < 5; ++i) {
                     s.first.resetSecureMessaging();
                     s.read(s.first, true);
                   }
                 },
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The store hands back an older complete record of a session the first stack ran (an outside
// writer of the account, or a tear), and a relay hands the host the card's recorded answer to
// the command that went under that record's next counter: the card sees no counter twice, and
// no answer is taken but the card's own to that very command.
TEST_P(PaceStaleRecord, NeverContinuedNoRecordedAnswerTaken) {
  const std::string readerKey = "PACE stale record";
  ASSERT_TRUE(cache->addReader(readerKey));
  StaleRig s(*cache, readerKey);
  scframework::cache::SmSessionValues older;
  std::size_t next = 0;
  GetParam().sessions(s, *cache, readerKey, older, next);
  ASSERT_EQ(cache->replaceSMSession(readerKey, nullptr, older), scframework::cache::kCacheSuccess);
  const std::pair<pace::PaceStack*, bool> after[] = {{&s.first, true}, {&s.second, false}, {&s.first, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i == GetParam().replayAt) s.relay.replayAtNext(next);
    s.read(*after[i].first, after[i].second);
  }
  EXPECT_EQ(s.relay.replayed, 1u);
  EXPECT_EQ(s.rig.card.secureMessagingReuses(), std::vector<std::string>());
  // Each stack has a session again and goes on under it.
  s.read(s.second, true);
  s.read(s.first, false);
  EXPECT_GE(s.answered, 4u);
  EXPECT_EQ(s.rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// --- plain answers to protected commands ------------------------------------------------------------

// A relay hands the host a plain status, or nothing, in place of the card's protected answer to
// the second protected command (the card ran it): no success, the session ended, no counter used
// twice; the next command goes under a new session. Shared: the session lives in the reader's
// store; private: the stack has no store.
struct PlainAnswerRow {
  const char* name;
  vcard::RelayFault::Mode mode;
  std::uint16_t sw;
  bool verify;  // the command that gets it: VERIFY, else GET DATA
};

class PacePlainAnswer : public PaceStackEdges,
                        public ::testing::WithParamInterface<std::tuple<PlainAnswerRow, bool>> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, PacePlainAnswer,
    ::testing::Combine(
        ::testing::Values(PlainAnswerRow{"bare_9000_to_verify", vcard::RelayFault::Mode::Plain, 0x9000, true},
                          PlainAnswerRow{"bare_63c2_to_verify", vcard::RelayFault::Mode::Plain, 0x63C2, true},
                          PlainAnswerRow{"bare_9000_to_get_data", vcard::RelayFault::Mode::Plain, 0x9000, false},
                          PlainAnswerRow{"bare_63c2_to_get_data", vcard::RelayFault::Mode::Plain, 0x63C2, false},
                          PlainAnswerRow{"plain_6a82_to_get_data", vcard::RelayFault::Mode::Plain, 0x6A82, false},
                          PlainAnswerRow{"plain_6a82_to_verify", vcard::RelayFault::Mode::Plain, 0x6A82, true},
                          PlainAnswerRow{"answer_lost_to_get_data", vcard::RelayFault::Mode::Lose, 0, false},
                          PlainAnswerRow{"answer_lost_to_verify", vcard::RelayFault::Mode::Lose, 0, true}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_private" : "_shared");
    });

TEST_P(PacePlainAnswer, NoSuccessSessionEndedNoCounterTwice) {
  const PlainAnswerRow& row = std::get<0>(GetParam());
  const bool privateSession = std::get<1>(GetParam());
  const std::string readerKey = "PACE plain answer";
  ASSERT_TRUE(cache->addReader(readerKey));
  vcard::CardState state = vcard::preset("pace-ecdh");
  state.knobs.relay = {row.mode, 2, 1, row.sw};
  Rig rig(std::move(state), *cache, readerKey);
  cacheCan(rig, *cache);
  if (privateSession) rig.stack.setSmSessionStore({});

  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(rig.send(getChuid(), response), 0u);
  expectChuid(rig, response);
  const std::size_t establishments = rig.establishments();

  DWORD result = 0;
  EXPECT_NO_THROW(result = rig.send(row.verify ? verifyPin() : getChuid(), response));
  if (result == 0) {
    ASSERT_TRUE(response);
    const std::uint16_t sw = response->getSw();
    EXPECT_NE(sw, 0x9000);
    EXPECT_NE(sw & 0xFFF0, 0x63C0) << "no tries count the card did not give";
    EXPECT_FALSE(response->hasData());
  }
  EXPECT_FALSE(rig.stack.isSecureMessagingActive()) << "the session ended";
  EXPECT_EQ(rig.establishments(), establishments) << "not sent again";
  // The reader keeps a transport failure until the card object's next call clears it.
  rig.reader.clearTransportFailure();

  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(rig.send(getChuid(), response), 0u) << ::testing::PrintToString(rig.card.trace());
    expectChuid(rig, response);
  }
  EXPECT_EQ(rig.establishments(), establishments + 1);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// The content load asks through the session whether a credential it counts is verified before
// a value the card gave goes into the data cache: only a protected answer tells. A relay's plain
// status to the status query of the on-card comparison 96 (counted: discovery policy 5010) is no
// "96 cannot be verified", nor a count: the retired certificate that the card gave with 96
// verified stays out of the cache. Plain 6982 (a secure-messaging error: the query goes again
// under a new session, where the card says 96 is verified) and 6A82 are the controls.
TEST_F(PaceStackEdges, APlainStatusToTheDoorsQuestionIsNoAnswer) {
  const std::uint16_t rows[] = {0x6A88, 0x63C0, 0x6982, 0x6A82};
  const std::uint32_t retired = 0x5FC10D;
  for (const std::uint16_t plain : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << plain);
    const std::string readerKey = "PACE door " + std::to_string(plain);
    ASSERT_TRUE(cache->addReader(readerKey));
    vcard::CardState state = vcard::preset("pace-ecdh");
    vcard::Application& piv = state.applications.at(0);
    piv.objects[{0x7E}] = vcard::discoveryObject(0x5010);
    piv.references[0x96] = {vcard::Bytes(8, 0x05), 5, 5, {}, false};
    piv.objects[{0x5F, 0xC1, 0x0D}] = vcard::fromHex("53 06 70 02 01 02 FE 00");
    state.knobs.retiredCertificatesNeedPin = true;
    Rig rig(std::move(state), *cache, readerKey);
    cacheCan(rig, *cache);
    rig.card.setVerified(0x96, true);
    vcard::RelayFault relay;
    relay.mode = vcard::RelayFault::Mode::Plain;
    relay.sw = plain;
    relay.command = {0x20, 0x00, 0x96};
    relay.dataLength = 0;
    rig.card.setRelay(relay);

    scframework::card::testing::RecordingCache recorded;
    scframework::piv::PivService service(&rig.stack, iso7816::Aid(vcard::kPivAid.data(), vcard::kPivAid.size()),
                                         iso7816::Aid(), 0);
    service.setDataCacheCallbacks(recorded.callbacks());
    ASSERT_EQ(service.selectApplication(false), scframework::card::ServiceResult::Success);
    ASSERT_EQ(service.readDiscoveryObject(), scframework::card::ServiceResult::Success);
    std::vector<std::uint8_t> value;
    ASSERT_EQ(service.readDataObject(retired, value, false, false), scframework::card::ServiceResult::Success);
    EXPECT_EQ(value, rig.card.object({0x5F, 0xC1, 0x0D}).value());
    const auto cached = [&](const std::string& tagKey) {
      return std::any_of(recorded.entries.begin(), recorded.entries.end(), [&](const auto& entry) {
        return entry.first.size() >= tagKey.size() && entry.first.compare(entry.first.size() - tagKey.size(), tagKey.size(), tagKey) == 0;
      });
    };
    EXPECT_TRUE(cached("!DO!0000007E")) << "what the card gives anyone is cached";
    EXPECT_FALSE(cached("!DO!005FC10D")) << ::testing::PrintToString(recorded.calls);
    // The relay answered the query of 96.
    const std::vector<std::string> trace = rig.card.trace();
    char shown[8];
    std::snprintf(shown, sizeof shown, "%02X %02X", plain >> 8, plain & 0xFF);
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [&](const std::string& line) { return line == std::string("<- ") + shown; }))
        << ::testing::PrintToString(trace);
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
}

// An encrypted nonce that is not whole cipher blocks (AES: 16 bytes): a protocol failure, no
// exception out of the stack, no session; no PIN goes plain after it.
TEST_F(PaceStackEdges, NonceOfNoWholeBlocks) {
  for (const std::size_t length : {15u, 8u, 17u}) {
    SCOPED_TRACE(length);
    const std::string readerKey = "PACE nonce " + std::to_string(length);
    ASSERT_TRUE(cache->addReader(readerKey));
    vcard::CardState state = vcard::preset("pace-ecdh");
    onContactless(state);
    StackBytes answer = {0x7C, static_cast<std::uint8_t>(length + 2), 0x80, static_cast<std::uint8_t>(length)};
    answer.insert(answer.end(), length, 0xA5);
    answerOnce(state, "10 86 00 00 02 7C 00", 0x9000, -1, answer);
    Rig rig(std::move(state), *cache, readerKey);
    cacheCan(rig, *cache);
    std::unique_ptr<ResponseApdu> response;
    DWORD result = 0;
    EXPECT_NO_THROW(result = rig.send(verifyPin(), response));
    EXPECT_EQ(result, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_FALSE(rig.stack.isSecureMessagingActive());
    EXPECT_NO_THROW(EXPECT_EQ(rig.stack.establish(), pace::kPaceProtocolFailure));
    EXPECT_EQ(rig.card.apduCount(0x20), 0u) << "no VERIFY reached the card";
  }
}

}  // namespace

namespace {

// Every save of the reader's record fails from the answer to the last GENERAL AUTHENTICATE of
// an establishment on (the keys are agreed, nothing of the session is stored yet).
class SavesFailAfterKeyAgreement : public iso7816::ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                 bool inTransaction) override {
    const DWORD result = m_next->transmit(command, response, inTransaction);
    if (armed && command.getCla() == 0x00 && command.getIns() == 0x86) {
      armed = false;
      kelvane::minidriver::testing::failSectionCommits();
    }
    return result;
  }
  bool armed = false;
};

class PaceSessionRecord : public PaceStackEdges {
 protected:
  void TearDown() override {
    platform::clearMappingFailures();
    PaceStackEdges::TearDown();
  }
};

// A second stack opens a session of its own while the store holds the first one's, and none of
// its saves after the key agreement takes: a third stack never finds the second session's keys
// beside the first one's counter, so the card sees no counter of a session twice.
TEST_F(PaceSessionRecord, NewSessionThatIsNotStoredLeavesNoKeysBesideAnotherCounter) {
  for (const char* preset : {"pace-ecdh", "pace-im"}) {
    SCOPED_TRACE(preset);
    const std::string readerKey = std::string("PACE record ") + preset;
    ASSERT_TRUE(cache->addReader(readerKey));
    Rig rig(vcard::preset(preset), *cache, readerKey);
    cacheCan(rig, *cache);
    SavesFailAfterKeyAgreement tap(&rig.recorder);
    pace::PaceStackConfiguration configurations[2];
    std::vector<std::unique_ptr<pace::PaceStack>> others;
    std::vector<std::unique_ptr<CacheBinding>> bindings;
    for (pace::PaceStackConfiguration& configuration : configurations) {
      configuration.passwordType = 2;
      configuration.applicationId = vcard::kPivAid;
      others.push_back(std::make_unique<pace::PaceStack>(&tap));
      others.back()->setSmConfiguration(&configuration);
      bindings.push_back(std::make_unique<CacheBinding>(*cache, readerKey));
      bindings.back()->bind(*others.back());
    }
    pace::PaceStack& second = *others[0];
    pace::PaceStack& third = *others[1];
    std::unique_ptr<ResponseApdu> response;
    // The first session, stored at the counter after one command.
    ASSERT_EQ(rig.send(getChuid(), response), 0u);
    expectChuid(rig, response);
    // The second opens its own; the store keeps the first.
    tap.armed = true;
    EXPECT_NO_THROW(EXPECT_EQ(second.establish(), pace::kPaceEstablished));
    platform::clearMappingFailures();
    for (int i = 0; i < 2; ++i) {
      EXPECT_NO_THROW(EXPECT_EQ(second.transmit(getChuid(), response, false), 0u));
      expectChuid(rig, response);
    }
    EXPECT_NO_THROW(third.transmit(getChuid(), response, false));
    if (response && response->getSw() == 0x9000) expectChuid(rig, response);
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
}

}  // namespace
