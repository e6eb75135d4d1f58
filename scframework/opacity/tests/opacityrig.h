// The rig of the OPACITY stack tests: one virtual card over the in-process transport, its reader,
// a recorder and the stack; the stack bound to the process's shared caches as the stack manager
// binds it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/cache/smsessionstore.h"
#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/testing/recordinglayer.h"
#include "scframework/opacity/opacitystack.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"

namespace opacitytest {

namespace iso7816 = scframework::iso7816;
namespace opacity = scframework::opacity;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::SmBytes;
using Bytes = std::vector<std::uint8_t>;

const Bytes kChuidList = vcard::fromHex("5C 03 5F C1 02");
const Bytes kChuidTag = vcard::fromHex("5F C1 02");

using Recorder = iso7816::testing::RecordingLayer;
using iso7816::testing::makeCommand;

const Bytes kPin = vcard::fromHex("31 32 33 34 35 36 FF FF");
const Bytes kNewPin = vcard::fromHex("39 38 37 36 35 34 FF FF");

inline CommandApduBuffer getChuid() { return makeCommand(0xCB, 0x3F, 0xFF, kChuidList, 256); }

inline vcard::CardState stateOf(const std::string& preset, const std::function<void(vcard::CardState&)>& change = {}) {
  vcard::CardState state = vcard::preset(preset);
  if (change) change(state);
  return state;
}

inline void alwaysAnswer(vcard::VirtualCard& card, const std::string& pattern, std::uint16_t sw, int times = -1) {
  vcard::FaultRule rule;
  rule.name = pattern;
  rule.pattern = vcard::fromHex(pattern);
  rule.sw = sw;
  rule.times = times;
  card.addFault(rule);
}

// One card, its reader and an OPACITY stack over a recorder.
struct Rig {
  explicit Rig(vcard::CardState state)
      : card(std::move(state)),
        connection(card),
        reader(connection.context, connection.handle, nullptr, 1, false),
        recorder(&reader),
        stack(&recorder) {}

  std::unique_ptr<ResponseApdu> send(iso7816::ApduStack& through, const iso7816::CommandApdu& command,
                                     DWORD expected = 0) {
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(through.transmit(command, response, false), expected);
    return response;
  }
  std::unique_ptr<ResponseApdu> send(const iso7816::CommandApdu& command, DWORD expected = 0) {
    return send(stack, command, expected);
  }
  void givePairingCode() {
    stack.setCredentialCacheCallbacks(
        [this](const std::string& id, Bytes& code) {
          fetched.push_back(id);
          code = vcard::kPairingCode;
        },
        [this](const std::string& id, const Bytes& code) { stored[id] = code; });
  }
  // The card's counter and both chaining values are the host's.
  void expectInStep(opacity::OpacityStack& host) {
    EXPECT_EQ(card.secureMessagingCounter(), host.encapsulation().getSendSequenceCounter().toVector());
    EXPECT_EQ(card.secureMessagingChainingValue(), host.encapsulation().getMacChainingValue().toVector());
    EXPECT_EQ(card.secureMessagingResponseChainingValue(),
              host.encapsulation().getResponseMacChainingValue().toVector());
  }
  std::size_t authentications() const { return static_cast<std::size_t>(card.apduCount(0x87)); }
  // Protected commands of the INS the stack sent.
  std::size_t wrapped(std::uint8_t ins) const {
    return static_cast<std::size_t>(std::count_if(recorder.sent.begin(), recorder.sent.end(), [ins](const Bytes& c) {
      return c.size() > 1 && (c[0] & 0x0C) == 0x0C && c[1] == ins;
    }));
  }

  vcard::VirtualCard card;
  vcard::InProcessConnection connection;
  iso7816::SCardReader reader;
  Recorder recorder;
  opacity::OpacityStack stack;
  std::vector<std::string> fetched;
  std::map<std::string, Bytes> stored;
};

// The session record over the reader's entry of the cache manager, as the stack manager binds it.
inline void bindCache(opacity::OpacityStack& stack, kelvane::minidriver::CacheManager& cache, const std::string& reader) {
  stack.setSmSessionStore(kelvane::minidriver::smSessionStore(cache, reader, true));
}

// The process's shared caches with the cache switched on by the default settings.
class OpacitySharedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    g_settings.reset(new kelvane::minidriver::MinidriverSettings(
        u"Kelvane OPACITY test", kelvane::minidriver::ConfigurationLoader::getInstance().load({})));
    cache = caches.makeManager();
    ASSERT_TRUE(cache->addReader(reader));
  }
  void TearDown() override {
    cache.reset();
    g_settings.reset();
    platform::setRegistryStore(nullptr);
  }
  // The reader's session record as the cache holds it (empty when it could not be read).
  scframework::cache::SmSessionValues stored() {
    scframework::cache::SmSessionValues session;
    if (!cache->getSMSession(reader, session)) session = scframework::cache::SmSessionValues();
    return session;
  }
  // Puts the record in place of whatever the cache holds; false when it was not taken.
  bool store(const scframework::cache::SmSessionValues& session) {
    return cache->replaceSMSession(reader, nullptr, session) == scframework::cache::kCacheSuccess;
  }
  // Two GET DATA of the CHUID by the rig's stack, then the record stored after the first put back
  // in the store, as a lost save leaves it; false when a step failed.
  bool putFirstStateBackAfterTwoCommands(Rig& rig) {
    const auto chuid = [&rig] {
      const auto response = rig.send(getChuid());
      return response && response->getSw() == 0x9000;
    };
    if (!chuid()) return false;
    const scframework::cache::SmSessionValues first = stored();
    return first.active != 0 && chuid() && store(first);
  }
  kelvane::minidriver::testing::ProcessCaches caches;
  std::unique_ptr<kelvane::minidriver::CacheManager> cache;
  const std::string reader = "Virtual PCD 00 00";
};

}  // namespace opacitytest
