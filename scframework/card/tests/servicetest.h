// Card-service tests over the scripted ApduStack: a service with the recording cache, and
// scripts written as the trail they must leave ("<command> -> <reply>" for an exchange,
// "disable sm", "enable sm", "reconnect 1" for the stack's other events).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/tests/cardtest.h"
#include "scframework/card/tests/recordingcache.h"

namespace scframework::card::testing {

constexpr char kServiceAid[] = "A000000308";
constexpr char kSecondAid[] = "A0000001510000";

// The service with its protected members opened for the tests.
class OpenService : public CardService {
 public:
  OpenService(iso7816::ApduStack* connection, const std::string& aid, const std::string& secondAid)
      : CardService(connection, iso7816::Aid(bytes(aid)), iso7816::Aid(bytes(secondAid)), 0) {}
  using CardService::card;
  using CardService::installCard;
};

struct ServiceBench {
  explicit ServiceBench(const std::string& aid = kServiceAid, const std::string& secondAid = kSecondAid)
      : service(&stack, aid, secondAid) {
    service.setDataCacheCallbacks(cache.callbacks());
  }
  iso7816::testing::ScriptedApduStack stack;
  RecordingCache cache;
  OpenService service;
};

inline std::string spaceless(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// One exchange of a trail.
inline std::string to(const std::string& command, const std::string& reply) { return command + " -> " + reply; }

// Scripts the exchanges of the trail.
inline void play(iso7816::testing::ScriptedApduStack& stack, const std::vector<std::string>& trail) {
  for (const auto& entry : trail) {
    const auto arrow = entry.find("->");
    if (arrow == std::string::npos) continue;
    stack.expect(entry.substr(0, arrow), entry.substr(arrow + 2));
  }
}

// The stack's trail as the script wrote it.
inline std::vector<std::string> expectedTrail(const std::vector<std::string>& trail) {
  std::vector<std::string> out;
  for (const auto& entry : trail) {
    const auto arrow = entry.find("->");
    out.push_back(arrow == std::string::npos ? entry : "tx " + spaceless(entry.substr(0, arrow)));
  }
  return out;
}

inline void expectTrail(const iso7816::testing::ScriptedApduStack& stack, const std::vector<std::string>& trail,
                        const std::string& name) {
  EXPECT_EQ(stack.trail(), expectedTrail(trail)) << name;
  expectScriptFollowed(stack, name);
}

}  // namespace scframework::card::testing
