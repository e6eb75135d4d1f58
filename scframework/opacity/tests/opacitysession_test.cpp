// The OPACITY stack against cards and relays that misbehave, over the in-process transport: a
// session that ends stays ended (its keys out of the layer and out of the shared cache, no
// command under a counter or chaining value used before), a plain status or a cut exchange ends
// it, a pairing code is forgotten only on the card's verified refusal, the card certificate is
// bound to its signer and suite, cards without extended length, and the bound on failed sessions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "platform/filemapping.h"
#include "scframework/opacity/tests/opacityrig.h"
#include "tests/card/cvc.h"

namespace {

using namespace opacitytest;
using Action = vcard::FaultRule::Action;
using Relay = vcard::RelayFault::Mode;

vcard::FaultRule faultRule(const Bytes& pattern, Action action, std::uint16_t sw = 0x6F00) {
  vcard::FaultRule rule;
  rule.name = vcard::toHex(pattern);
  rule.pattern = pattern;
  rule.action = action;
  rule.sw = sw;
  return rule;
}

const Bytes kCertificateList = vcard::fromHex("5C 03 5F C1 05");

// The status word of an answer, 0 for none.
std::uint16_t swOf(const std::unique_ptr<ResponseApdu>& response) { return response ? response->getSw() : 0; }

// GENERAL AUTHENTICATE commands of the key establishment (P2 04) the stack sent.
std::size_t keyEstablishments(const Rig& rig) {
  return static_cast<std::size_t>(std::count_if(rig.recorder.sent.begin(), rig.recorder.sent.end(), [](const Bytes& c) {
    return c.size() > 3 && c[0] == 0x00 && c[1] == 0x87 && c[3] == 0x04;
  }));
}

// --- a session that ends -------------------------------------------------------------------------

enum class Step { Chuid, Certificate, VerifyPin, ChangePin };

CommandApduBuffer commandOf(Step step) {
  switch (step) {
    case Step::Chuid: return getChuid();
    case Step::Certificate: return makeCommand(0xCB, 0x3F, 0xFF, kCertificateList, 65536);
    case Step::VerifyPin: return makeCommand(0x20, 0x00, 0x80, kPin, 0);
    case Step::ChangePin: return makeCommand(0x24, 0x00, 0x80, vcard::concat({kPin, kNewPin}), 0);
  }
  return getChuid();
}

// What the card holds after a step: the host takes a 9000 only when it is the card's answer to
// that very command.
void expectOwnAnswer(const Rig& rig, Step step, const ResponseApdu* response) {
  if (response == nullptr || response->getSw() != 0x9000) return;
  switch (step) {
    case Step::Chuid:
      EXPECT_EQ(response->getData().toVector(), rig.card.object({0x5F, 0xC1, 0x02}).value());
      break;
    case Step::Certificate:
      EXPECT_EQ(response->getData().toVector(), rig.card.object({0x5F, 0xC1, 0x05}).value());
      break;
    case Step::VerifyPin:
      EXPECT_TRUE(rig.card.verified(0x80));
      break;
    case Step::ChangePin:
      EXPECT_EQ(rig.card.referenceData(0x80)->value, kNewPin);
      break;
  }
}

const std::vector<Step> kSteps = {Step::Chuid,     Step::Certificate, Step::Chuid, Step::VerifyPin,
                                  Step::ChangePin, Step::Chuid,       Step::Chuid, Step::Chuid};

struct SessionRow {
  const char* name;
  std::function<void(vcard::CardState&)> change;
  std::size_t keyEstablishments;          // GENERAL AUTHENTICATE 04 over the eight steps, one stack
  std::size_t keyEstablishmentsTwoStacks;  // the same with two stacks taking turns over the cache
  std::size_t plainFrom = kSteps.size();  // one stack: the step from which commands go plain (blocked)
};

void PrintTo(const SessionRow& row, std::ostream* os) { *os << row.name; }

std::function<void(vcard::CardState&)> wrongResponseMac(unsigned at, unsigned sessions) {
  return [=](vcard::CardState& s) {
    s.knobs.sm.wrongResponseMacAt = at;
    s.knobs.sm.wrongResponseMacSessions = sessions;
  };
}

std::function<void(vcard::CardState&)> relay(Relay mode, unsigned at, unsigned of = 1) {
  return [=](vcard::CardState& s) { s.knobs.relay = {mode, at, of}; };
}

// Who sends the steps: one stack on its own, one bound to the shared cache, or two bound to it
// taking turns (two processes of the session on one card).
enum class Hosts { One, OneShared, TwoShared };

const char* hostsName(Hosts hosts) {
  switch (hosts) {
    case Hosts::One: return "";
    case Hosts::OneShared: return "_shared_cache";
    case Hosts::TwoShared: return "_two_stacks";
  }
  return "";
}

class OpacitySessionEnd : public OpacitySharedCache,
                          public ::testing::WithParamInterface<std::tuple<SessionRow, Hosts>> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacitySessionEnd,
    ::testing::Combine(
        ::testing::Values(
            SessionRow{"well_behaved", {}, 1, 1},
            // A refused answer ends the session; the next command opens a new one.
            SessionRow{"wrong_rmac_2nd_answer", wrongResponseMac(2, 1), 2, 2},
            SessionRow{"wrong_rmac_3rd_answer", wrongResponseMac(3, 1), 2, 2},
            SessionRow{"wrong_rmac_5th_answer", wrongResponseMac(5, 1), 2, 2},
            // The card's first answer of the session handed to the host again for its third command.
            SessionRow{"replayed_1st_answer_at_3rd", relay(Relay::Replay, 3, 1), 2, 2},
            // After a refused answer the next session's first answer is handed over again at its
            // third: the chains of the new session refuse it too. With one stack that is the
            // second session of the connection that ended in failure.
            SessionRow{"wrong_rmac_2nd_then_replayed_1st", [](vcard::CardState& s) {
                         wrongResponseMac(2, 1)(s);
                         relay(Relay::Replay, 3, 1)(s);
                       }, 2, 3, 5},
            // A relay keeps the VERIFY's answer back behind a plain 6A82 and hands it to the next
            // command, so that the CHANGE REFERENCE DATA would never reach the card. The session
            // has ended: the next command is the new session's SELECT, which takes the kept answer.
            SessionRow{"verify_answer_swallowed_behind_6a82", relay(Relay::Swallow, 4), 2, 2},
            // The certificate's answer cut in its GET RESPONSE, then handed to the next command.
            SessionRow{"get_response_cut", relay(Relay::CutGetResponse, 2), 2, 2},
            // Every session fails at its third answer: two sessions per connection, then none
            // until a reset.
            SessionRow{"wrong_rmac_3rd_answer_of_every_session", wrongResponseMac(3, 0), 2, 3, 6}),
        ::testing::Values(Hosts::One, Hosts::OneShared, Hosts::TwoShared)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + hostsName(std::get<1>(info.param)); });

TEST_P(OpacitySessionEnd, NeverTakesAnotherAnswerNorReusesAValue) {
  const SessionRow& row = std::get<0>(GetParam());
  const Hosts hosts = std::get<1>(GetParam());
  Rig rig(stateOf("piv-opacity-27-contact", row.change));
  opacity::OpacityStack second(&rig.recorder);
  if (hosts != Hosts::One) bindCache(rig.stack, *cache, reader);
  if (hosts == Hosts::TwoShared) bindCache(second, *cache, reader);
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    SCOPED_TRACE(i);
    opacity::OpacityStack& host = hosts == Hosts::TwoShared && i % 2 == 1 ? second : rig.stack;
    std::unique_ptr<ResponseApdu> response;
    const std::size_t sentBefore = rig.recorder.sent.size();
    const DWORD result = host.transmit(commandOf(kSteps[i]), response, false);
    if (result == 0) expectOwnAnswer(rig, kSteps[i], response.get());
    // From the blocked step on, nothing goes protected.
    if (hosts != Hosts::TwoShared && i >= row.plainFrom) {
      for (std::size_t k = sentBefore; k < rig.recorder.sent.size(); ++k) EXPECT_EQ(rig.recorder.sent[k][0] & 0x0C, 0);
    }
  }
  EXPECT_EQ(keyEstablishments(rig), hosts == Hosts::TwoShared ? row.keyEstablishmentsTwoStacks : row.keyEstablishments);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  // A session that ended left nothing of itself in the cache.
  if (hosts != Hosts::One && !rig.stack.isSecureMessagingActive() && !second.isSecureMessagingActive()) {
    const scframework::cache::SmSessionValues left = stored();
    EXPECT_FALSE(left.active);
    EXPECT_TRUE(left.sendSequenceCounter.empty());
    EXPECT_TRUE(left.macChainingValue.empty());
    EXPECT_NE(left.encKey.size(), 16u);
    EXPECT_NE(left.macKey.size(), 32u);
  }
}

// Under a session any plain status but 9000 and 61xx is an error in secure messaging, never the
// command's status: 6988 goes up, and the session has ended (the card ends its own).
TEST(OpacityPlainStatus, EndsTheSession) {
  for (const std::uint16_t sw : {0x6A82, 0x6A80, 0x6D00, 0x6400, 0x6985, 0x6E00}) {
    SCOPED_TRACE(sw);
    Rig rig(vcard::preset("piv-opacity-27-contact"));
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    rig.card.addFault(faultRule({0x0C, 0xCB}, Action::Status, sw));
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x6988);
    EXPECT_FALSE(rig.stack.isSecureMessagingActive());
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    EXPECT_EQ(keyEstablishments(rig), 2u);
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
}

// The card's session is reset under a live session: the host's next command is refused by the
// card, and whatever follows runs under a new session, never under the old keys.
TEST_F(OpacitySharedCache, ResetCardEndsTheSession) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  bindCache(rig.stack, *cache, reader);
  rig.send(getChuid());
  rig.card.addFault(faultRule({0x0C, 0xCB}, Action::Reset));
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(rig.stack.transmit(getChuid(), response, false), static_cast<DWORD>(SCARD_W_RESET_CARD));
  EXPECT_FALSE(rig.stack.isSecureMessagingActive());
  // The card object's next call starts without the reader's failure.
  rig.reader.clearTransportFailure();
  DWORD protocol = 0;
  ASSERT_EQ(rig.stack.reconnect(&protocol, SCARD_LEAVE_CARD), 0u);
  response = rig.send(getChuid());
  EXPECT_EQ(swOf(response), 0x9000);
  EXPECT_EQ(keyEstablishments(rig), 2u);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// Two processes share the session through the cache: when one of them ends it, the other does
// not go on with its own copy of the counter and chaining values.
TEST_F(OpacitySharedCache, SessionEndedByAnotherStackIsNotContinued) {
  Rig rig(stateOf("piv-opacity-27-contact", wrongResponseMac(3, 1)));
  opacity::OpacityStack second(&rig.recorder);
  bindCache(rig.stack, *cache, reader);
  bindCache(second, *cache, reader);
  EXPECT_EQ(swOf(rig.send(rig.stack, getChuid())), 0x9000);
  EXPECT_EQ(swOf(rig.send(second, getChuid())), 0x9000);
  EXPECT_EQ(swOf(rig.send(second, getChuid())), 0x6988);  // the third answer's R-MAC is wrong
  auto response = rig.send(rig.stack, getChuid());
  EXPECT_EQ(swOf(response), 0x9000);
  expectOwnAnswer(rig, Step::Chuid, response.get());
  EXPECT_EQ(keyEstablishments(rig), 2u);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  rig.expectInStep(rig.stack);
}

// A session stored without its counter and both chains (the form of a session just opened, or a
// damaged section) is never continued.
TEST_F(OpacitySharedCache, IncompleteStoredSessionIsNotContinued) {
  struct Case {
    const char* name;
    bool keepCounter;
    std::size_t chaining;
  };
  for (const Case& c : {Case{"nothing stored", false, 0}, Case{"no counter", false, 32}, Case{"no chains", true, 0},
                        Case{"one chain", true, 16}}) {
    SCOPED_TRACE(c.name);
    Rig rig(vcard::preset("piv-opacity-27-contact"));
    bindCache(rig.stack, *cache, reader);
    rig.send(getChuid());
    scframework::cache::SmSessionValues session = stored();
    ASSERT_TRUE(session.active);
    ASSERT_EQ(session.sendSequenceCounter.size(), 16u);
    ASSERT_EQ(session.macChainingValue.size(), 32u);
    if (!c.keepCounter) session.sendSequenceCounter.clear();
    session.macChainingValue.resize(c.chaining);
    ASSERT_TRUE(store(session));
    opacity::OpacityStack second(&rig.recorder);
    bindCache(second, *cache, reader);
    EXPECT_EQ(swOf(rig.send(second, getChuid())), 0x9000);
    EXPECT_EQ(keyEstablishments(rig), 2u);
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
}

// The card object empties the reader's entry when the card looks changed (removeReader): the open
// flag goes, the session's keys, counter and chains stay. The process that holds the session goes
// on with it as long as nothing else moved it; another process opens a session of its own, and the
// first, whose stored state that moved, does not go on with its own copy.
TEST_F(OpacitySharedCache, EmptiedReaderEntry) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  opacity::OpacityStack second(&rig.recorder);
  bindCache(rig.stack, *cache, reader);
  bindCache(second, *cache, reader);
  EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
  ASSERT_TRUE(cache->removeReader(reader));
  EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
  EXPECT_EQ(keyEstablishments(rig), 1u);
  ASSERT_TRUE(cache->removeReader(reader));
  EXPECT_EQ(swOf(rig.send(second, getChuid())), 0x9000);
  EXPECT_EQ(keyEstablishments(rig), 2u);
  ASSERT_TRUE(cache->removeReader(reader));
  EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
  EXPECT_EQ(keyEstablishments(rig), 3u);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  rig.expectInStep(rig.stack);
}

// A new session is stored at once with its counter and both chains at their start.
TEST_F(OpacitySharedCache, NewSessionStoredComplete) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  bindCache(rig.stack, *cache, reader);
  ASSERT_EQ(rig.stack.establish(), 0);
  const scframework::cache::SmSessionValues session = stored();
  EXPECT_TRUE(session.active);
  EXPECT_EQ(session.sendSequenceCounter, Bytes(16, 0x00));  // the first command goes under 00 .. 01
  EXPECT_EQ(session.macChainingValue, Bytes(32, 0x00));
  opacity::OpacityStack second(&rig.recorder);
  bindCache(second, *cache, reader);
  EXPECT_EQ(swOf(rig.send(second, getChuid())), 0x9000);
  EXPECT_EQ(keyEstablishments(rig), 1u);
  rig.expectInStep(second);
}

// --- the reader's store failing -------------------------------------------------------------------

using kelvane::minidriver::testing::failSectionCommits;

// Armed, makes the commits fail once the next protected answer has come back: the saves after
// that answer fail, those before it did not.
class FailAfterAnswer : public iso7816::ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                 bool inTransaction) override {
    const DWORD result = m_next->transmit(command, response, inTransaction);
    if (armed && (command.getCla() & 0x0C) == 0x0C) {
      armed = false;
      failSectionCommits();
    }
    return result;
  }
  bool armed = false;
};

enum class StoreFault { SavesFailDuringCommand, SavesFailAfterAnswer };

struct StoreRow {
  const char* name;
  StoreFault fault;
  std::function<void(vcard::CardState&)> change;
  std::size_t failing = 1;  // the command during or after which the saves fail
};

void PrintTo(const StoreRow& row, std::ostream* os) { *os << row.name; }

class OpacityStoreFailure : public OpacitySharedCache,
                            public ::testing::WithParamInterface<std::tuple<StoreRow, Hosts>> {
 protected:
  void TearDown() override {
    platform::clearMappingFailures();
    OpacitySharedCache::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacityStoreFailure,
    ::testing::Combine(
        ::testing::Values(
            // The second command's saves of the reader's record all fail, then the store recovers.
            StoreRow{"every_save_fails_in_2nd_command", StoreFault::SavesFailDuringCommand, {}},
            // The first command's saves all fail: the new session, its read-back, its counter
            // claims and its removal from the store.
            StoreRow{"every_save_fails_in_the_establishing_command", StoreFault::SavesFailDuringCommand, {}, 0},
            StoreRow{"rmac_chain_not_stored_after_the_establishment", StoreFault::SavesFailAfterAnswer, {}, 0},
            // The second answer's R-MAC chain does not reach the store; a relay then hands that
            // answer again to the third command.
            StoreRow{"rmac_chain_not_stored_then_2nd_answer_replayed", StoreFault::SavesFailAfterAnswer,
                     relay(Relay::Replay, 3, 2)},
            StoreRow{"rmac_chain_not_stored", StoreFault::SavesFailAfterAnswer, {}}),
        ::testing::Values(Hosts::OneShared, Hosts::TwoShared)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + hostsName(std::get<1>(info.param)); });

// A command goes out only under a counter and C-MAC chain the store took, and a session whose
// answer's R-MAC chain the store did not take is continued by no one else: the card never sees a
// counter or chaining value twice, and the host takes no answer but the card's to that command.
TEST_P(OpacityStoreFailure, NoValueUsedTwiceNoAnswerTakenTwice) {
  const StoreRow& row = std::get<0>(GetParam());
  const Hosts hosts = std::get<1>(GetParam());
  Rig rig(stateOf("piv-opacity-27-contact", row.change));
  FailAfterAnswer tap(&rig.recorder);
  opacity::OpacityStack first(&tap);
  opacity::OpacityStack second(&tap);
  bindCache(first, *cache, reader);
  bindCache(second, *cache, reader);
  const std::size_t failing = row.failing;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    opacity::OpacityStack& host = hosts == Hosts::TwoShared && i % 2 == 1 ? second : first;
    if (i == failing && row.fault == StoreFault::SavesFailDuringCommand) failSectionCommits();
    if (i == failing && row.fault == StoreFault::SavesFailAfterAnswer) tap.armed = true;
    std::unique_ptr<ResponseApdu> response;
    EXPECT_NO_THROW(EXPECT_EQ(host.transmit(getChuid(), response, false), 0u));
    platform::clearMappingFailures();
    expectOwnAnswer(rig, Step::Chuid, response.get());
    // Only the relayed answer is refused; every other command gets the card's own answer.
    if (swOf(response) != 0x9000) {
      EXPECT_EQ(swOf(response), 0x6988);
      ++refused;
    }
  }
  EXPECT_EQ(refused, row.change ? 1u : 0u);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  // Recovered: the sessions that live go on under the store again.
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(first.transmit(getChuid(), response, false), 0u);
  EXPECT_EQ(swOf(response), 0x9000);
  EXPECT_EQ(second.transmit(getChuid(), response, false), 0u);
  EXPECT_EQ(swOf(response), 0x9000);
  expectOwnAnswer(rig, Step::Chuid, response.get());
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// A stored state of the session older than the layer's own (a save that the store lost) is
// never taken, and taken out of the store: the next command goes under a new session.
TEST_F(OpacitySharedCache, OlderStoredStateIsNotTaken) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  opacity::OpacityStack second(&rig.recorder);
  bindCache(rig.stack, *cache, reader);
  bindCache(second, *cache, reader);
  ASSERT_TRUE(putFirstStateBackAfterTwoCommands(rig));
  for (opacity::OpacityStack* host : {&rig.stack, &second}) {
    auto response = rig.send(*host, getChuid());
    EXPECT_EQ(swOf(response), 0x9000);
    expectOwnAnswer(rig, Step::Chuid, response.get());
  }
  EXPECT_EQ(keyEstablishments(rig), 2u);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// Another stack of the reader's cache sends a command while the establisher is still getting its
// pairing code (a user typing it, say): the new session is not there to take before the
// establisher's own commands went under it, so no counter of it goes out twice.
TEST_F(OpacitySharedCache, SessionIsNotTakenBeforeItsPairingCode) {
  Rig rig(vcard::preset("piv-opacity-27"));
  opacity::OpacityStack second(&rig.recorder);
  std::unique_ptr<ResponseApdu> taken;
  bool asked = false;
  rig.stack.setCredentialCacheCallbacks(
      [&](const std::string&, Bytes& out) {
        if (!asked) {
          asked = true;
          EXPECT_NO_THROW(second.transmit(getChuid(), taken, false));
          // The second went under a session of its own, not under the one still to get its code.
          EXPECT_FALSE(iso7816::SmSharedSession::sameKeys(rig.stack.encapsulation().sharedSession().record(),
                                                          second.encapsulation().sharedSession().record()));
        }
        out = vcard::kPairingCode;
      },
      [](const std::string&, const Bytes&) {});
  second.setCredentialCacheCallbacks([](const std::string&, Bytes& out) { out = vcard::kPairingCode; },
                                     [](const std::string&, const Bytes&) {});
  bindCache(rig.stack, *cache, reader);
  bindCache(second, *cache, reader);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_NO_THROW(rig.stack.transmit(getChuid(), response, false));
  EXPECT_TRUE(asked);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  // Whatever each got as a success is the card's own answer.
  for (const std::unique_ptr<ResponseApdu>* got : {&taken, &response})
    if (swOf(*got) == 0x9000) expectOwnAnswer(rig, Step::Chuid, got->get());
  EXPECT_EQ(swOf(taken), 0x9000);
}

// An older complete state of the session put back in the store while no save reaches it (so
// the layer's clear of it fails too): the stack never continues that state, neither at the
// command that found it nor later; no counter goes out twice and no answer but the card's own
// is taken, a replay of an earlier answer included.
TEST_F(OpacitySharedCache, OlderStateThatCannotBeClearedIsNeverContinued) {
  for (const bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "a relay replays the 2nd answer to the 4th command" : "no relay");
    Rig rig(replayed ? stateOf("piv-opacity-27-contact", relay(Relay::Replay, 4, 2))
                     : vcard::preset("piv-opacity-27-contact"));
    ASSERT_TRUE(store(scframework::cache::SmSessionValues()));
    bindCache(rig.stack, *cache, reader);
    // The state after the first command back in the store, and from now on no save takes.
    ASSERT_TRUE(putFirstStateBackAfterTwoCommands(rig));
    failSectionCommits();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      std::unique_ptr<ResponseApdu> response;
      EXPECT_NO_THROW(rig.stack.transmit(getChuid(), response, false));
      if (swOf(response) == 0x9000) expectOwnAnswer(rig, Step::Chuid, response.get());
      if (i == 0) platform::clearMappingFailures();
    }
    platform::clearMappingFailures();
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
}

// --- stale records handed back by the store ------------------------------------------------------

CommandApduBuffer getDiscovery() { return makeCommand(0xCB, 0x3F, 0xFF, vcard::fromHex("5C 01 7E"), 256); }

// Two stacks of the reader's cache over a relay that can hand the host a recorded answer; the
// first also behind the tap that makes saves fail after an answer.
struct StaleRig {
  StaleRig(kelvane::minidriver::CacheManager& cache, const std::string& reader)
      : rig(vcard::preset("piv-opacity-27-contact")), relay(&rig.recorder), tap(&relay), first(&tap), second(&relay) {
    bindCache(first, cache, reader);
    bindCache(second, cache, reader);
  }
  // GET DATA of the CHUID or the discovery object; any 9000 must carry the object asked for.
  void read(opacity::OpacityStack& host, bool chuid) {
    std::unique_ptr<ResponseApdu> response;
    EXPECT_NO_THROW(host.transmit(chuid ? getChuid() : getDiscovery(), response, false));
    if (swOf(response) != 0x9000) return;
    ++answered;
    EXPECT_EQ(response->getData().toVector(), rig.card.object(chuid ? kChuidTag : Bytes{0x7E}).value())
        << "the answer to another command";
  }
  Rig rig;
  iso7816::testing::ReplayingLayer relay;
  FailAfterAnswer tap;
  opacity::OpacityStack first;
  opacity::OpacityStack second;
  unsigned answered = 0;
};

struct StaleRow {
  const char* name;
  // Runs the first stack's sessions: takes the store's record after its first command (older)
  // and the relay's number of the command sent under the counter after it (next); the row then
  // runs on until the store should hand that record back.
  std::function<void(StaleRig&)> sessionsSince;
};

void PrintTo(const StaleRow& row, std::ostream* os) { *os << row.name; }

class OpacityStaleRecord : public OpacitySharedCache, public ::testing::WithParamInterface<StaleRow> {
 protected:
  void TearDown() override {
    platform::clearMappingFailures();
    OpacitySharedCache::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacityStaleRecord,
    ::testing::Values(
        // The store does not take the second answer's chains: the session goes on privately.
        StaleRow{"after_going_private",
                 [](StaleRig& s) {
                   s.tap.armed = true;
                   s.read(s.first, false);
                   platform::clearMappingFailures();
                   ASSERT_FALSE(s.first.encapsulation().isShared());
                 }},
        // Another stack opens a session; the first takes it over at its next command.
        StaleRow{"after_a_take_over",
                 [](StaleRig& s) {
                   s.read(s.first, false);
                   ASSERT_EQ(s.second.establish(), 0);
                   s.read(s.first, true);
                   ASSERT_TRUE(s.first.encapsulation().isShared());
                 }},
        // Five more sessions of the first stack end after the one of the record.
        StaleRow{"after_five_more_ended_sessions",
                 [](StaleRig& s) {
                   s.read(s.first, false);
                   for (int i = 0; i < 5; ++i) {
                     s.first.resetSecureMessaging();
                     s.read(s.first, true);
                   }
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The store hands back an older complete record of a session the first stack ran (an outside
// writer of the account, or a tear), and a relay hands the host the card's recorded answer to
// the command that went under that record's next counter: the card sees no counter or chaining
// value twice, and no answer is taken but the card's own to that very command.
TEST_P(OpacityStaleRecord, NeverContinuedNoRecordedAnswerTaken) {
  StaleRig s(*cache, reader);
  s.read(s.first, true);
  const scframework::cache::SmSessionValues older = stored();
  ASSERT_TRUE(older.active);
  const std::size_t next = s.relay.next();
  GetParam().sessionsSince(s);
  ASSERT_TRUE(store(older));
  s.relay.replayAtNext(next);
  s.read(s.first, true);
  s.read(s.second, false);
  s.read(s.first, true);
  EXPECT_EQ(s.relay.replayed, 1u);
  EXPECT_EQ(s.rig.card.secureMessagingReuses(), std::vector<std::string>());
  // Each stack has a session again and goes on under it.
  s.read(s.second, true);
  s.read(s.first, false);
  EXPECT_GE(s.answered, 4u);
  EXPECT_EQ(s.rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// A cryptogram of whole DES blocks that are no whole AES blocks, under a valid R-MAC: refused
// without an exception, the session ended in the layer and in the store.
TEST_F(OpacitySharedCache, CryptogramOfDesBlocksUnderAesEndsTheSession) {
  Rig rig(stateOf("piv-opacity-27-contact", [](vcard::CardState& s) { s.knobs.sm.desBlockCryptogramAt = 2; }));
  bindCache(rig.stack, *cache, reader);
  EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_NO_THROW(EXPECT_EQ(rig.stack.transmit(getChuid(), response, false), 0u));
  EXPECT_EQ(swOf(response), 0x6988);
  EXPECT_EQ(rig.stack.encapsulation().lastAnswer(), opacity::SmPivEncapsulationLayer::Answer::kRefused);
  EXPECT_FALSE(rig.stack.isSecureMessagingActive());
  const scframework::cache::SmSessionValues left = stored();
  EXPECT_FALSE(left.active);
  EXPECT_TRUE(left.macChainingValue.empty());
  response = rig.send(getChuid());
  EXPECT_EQ(swOf(response), 0x9000);
  expectOwnAnswer(rig, Step::Chuid, response.get());
  EXPECT_EQ(keyEstablishments(rig), 2u);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// --- the pairing code ------------------------------------------------------------------------------

struct PairingAnswerRow {
  const char* name;
  std::function<void(vcard::CardState&)> change;
  Bytes code;        // what the credential store holds
  bool forgotten;    // the store is asked to forget it
  bool activeAfter;  // the session goes on (only under an answer the host verified)
};

void PrintTo(const PairingAnswerRow& row, std::ostream* os) { *os << row.name; }

std::function<void(vcard::CardState&)> verify98(Action action, std::uint16_t sw) {
  return [=](vcard::CardState& s) { s.faults.push_back(faultRule({0x0C, 0x20, 0x00, 0x98}, action, sw)); };
}

std::function<void(vcard::CardState&)> countedPairingCode(unsigned triesLeft) {
  return [=](vcard::CardState& s) {
    vcard::ReferenceData& code = s.applications[0].references[0x98];
    code.retryLimit = 5;
    code.triesLeft = triesLeft;
  };
}

class OpacityPairingAnswers : public ::testing::TestWithParam<PairingAnswerRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacityPairingAnswers,
    ::testing::Values(
        // Only the card's verified refusal forgets the code: a wrong one (63 00, no retry
        // counter), a malformed one (6A 80), and any other verified answer but 90 00.
        PairingAnswerRow{"verified_6300", {}, vcard::fromHex("39 39 39 39 39 39 39 39"), true, true},
        PairingAnswerRow{"verified_6a80_malformed", {}, vcard::fromHex("31 32 33 34 35 36 37"), true, true},
        PairingAnswerRow{"verified_6a88_no_reference",
                         [](vcard::CardState& s) { s.applications[0].references.erase(0x98); }, vcard::kPairingCode,
                         true, true},
        // A card that counts tries of its pairing code.
        PairingAnswerRow{"verified_63c4_counted", countedPairingCode(5), vcard::fromHex("39 39 39 39 39 39 39 39"),
                         true, true},
        PairingAnswerRow{"verified_6983_blocked", countedPairingCode(0), vcard::kPairingCode, true, true},
        // Answers that cannot be verified end the session and keep the code (the card accepted it,
        // or never saw it).
        PairingAnswerRow{"bare_9000", verify98(Action::Status, 0x9000), vcard::kPairingCode, false, false},
        PairingAnswerRow{"wrong_rmac", wrongResponseMac(1, 1), vcard::kPairingCode, false, false},
        PairingAnswerRow{"rmac_on_the_command_chain",
                         [](vcard::CardState& s) { s.knobs.sm.responseMacOnCommandChain = true; }, vcard::kPairingCode,
                         false, false},
        PairingAnswerRow{"unprotected_63c4", verify98(Action::Status, 0x63C4), vcard::kPairingCode, false, false},
        PairingAnswerRow{"plain_6988", verify98(Action::Status, 0x6988), vcard::kPairingCode, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OpacityPairingAnswers, ForgottenOnlyOnTheVerifiedRefusal) {
  const PairingAnswerRow& row = GetParam();
  Rig rig(stateOf("piv-opacity-27", row.change));
  std::vector<Bytes> stores;
  rig.stack.setCredentialCacheCallbacks([&](const std::string&, Bytes& code) { code = row.code; },
                                        [&](const std::string&, const Bytes& code) { stores.push_back(code); });
  EXPECT_EQ(rig.stack.establish(), 2);
  EXPECT_EQ(stores, row.forgotten ? std::vector<Bytes>{Bytes()} : std::vector<Bytes>());
  EXPECT_EQ(rig.stack.isSecureMessagingActive(), row.activeAfter);
  EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
}

// --- the card certificate ------------------------------------------------------------------------

struct CertificateRow {
  const char* name;
  const char* preset;
  vcard::OpacityCertificates certificates;
  int result;
};

void PrintTo(const CertificateRow& row, std::ostream* os) { *os << row.name; }

class OpacityCardCertificate : public ::testing::TestWithParam<std::tuple<CertificateRow, bool>> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacityCardCertificate,
    ::testing::Combine(
        ::testing::Values(
            CertificateRow{"as_issued_27", "piv-opacity-27-contact", {}, 0},
            CertificateRow{"as_issued_2e", "piv-opacity-2e-contact", {}, 0},
            // The IIN names another key than the signer certificate's.
            CertificateRow{"another_iin", "piv-opacity-27-contact", {"", "", "", Bytes(8, 0x11)}, 1},
            // C_ICC names a signature algorithm of another suite (the signature itself verifies).
            CertificateRow{"suite_27_names_ecdsa_sha384", "piv-opacity-27-contact", {"", "", "1.2.840.10045.4.3.3", {}},
                           1},
            CertificateRow{"suite_2e_names_ecdsa_sha256", "piv-opacity-2e-contact", {"", "", "1.2.840.10045.4.3.2", {}},
                           1},
            // The signer's key is not on the suite's curve.
            CertificateRow{"suite_27_p384_signer", "piv-opacity-27-contact", {"sm-signer-p384", "SHA256", "", {}}, 1},
            CertificateRow{"suite_2e_p256_signer", "piv-opacity-2e-contact", {"sm-signer-p256", "SHA384", "", {}}, 1}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_trusted_roots" : "");
    });

TEST_P(OpacityCardCertificate, BoundToItsSignerAndSuite) {
  const CertificateRow& row = std::get<0>(GetParam());
  vcard::CardState state = vcard::preset(row.preset);
  vcard::setOpacityCertificates(state, row.certificates);
  Rig rig(state);
  std::string roots;
  if (std::get<1>(GetParam())) {
    // The signer certificate itself is the trusted root: the chain holds, the binding must not.
    char path[] = "/tmp/opacityrootsXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    roots = path;
    const Bytes object = state.applications[0].objects.at({0x5F, 0xC1, 0x22});
    const std::optional<vcard::Tlv> outer = vcard::readTlv(object);
    ASSERT_TRUE(outer);
    const std::optional<vcard::Tlv> certificate = vcard::readTlv(object, outer->valueOffset);
    ASSERT_TRUE(certificate);
    const Bytes signer(object.begin() + static_cast<std::ptrdiff_t>(certificate->valueOffset),
                       object.begin() + static_cast<std::ptrdiff_t>(certificate->valueOffset + certificate->valueSize));
    std::ofstream(roots, std::ios::binary | std::ios::trunc) << vcard::pemOf({signer});
    rig.stack.setTrustedRootsFile(roots);
  }
  EXPECT_EQ(rig.stack.establish(), row.result);
  if (!roots.empty()) std::remove(roots.c_str());
}

// --- cards without extended length ----------------------------------------------------------------

struct ShortRow {
  const char* preset;
  std::size_t extendedCommands;  // sent before the card's 6700 taught the stack (the ATR did not)
  bool paired;                   // the pairing code is asked (not waived)
};

class OpacityShortApdus : public ::testing::TestWithParam<ShortRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, OpacityShortApdus,
                         ::testing::Values(ShortRow{"piv-opacity-27-short", 1, true},
                                           ShortRow{"piv-opacity-27-short-atr", 0, true},
                                           ShortRow{"piv-opacity-2e-short", 1, false},
                                           ShortRow{"piv-opacity-2e-short-atr", 0, false}),
                         [](const auto& info) {
                           std::string name = info.param.preset;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Lc or Le in the extended form: 00 after the header, in a command longer than a bare Le.
bool extendedForm(const Bytes& apdu) { return apdu.size() >= 7 && apdu[4] == 0x00; }

TEST_P(OpacityShortApdus, KeyEstablishmentAndProtectedAnswersInTheShortForm) {
  Rig rig(vcard::preset(GetParam().preset));
  rig.givePairingCode();
  iso7816::ResponseAggregationLayer above(&rig.stack);
  auto response = rig.send(above, getChuid());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_TRUE(rig.stack.isSecureMessagingActive());
  EXPECT_EQ(rig.card.verified(0x98), GetParam().paired);
  // The certificate of 9A, reserved for the virtual contact interface over contactless.
  response = rig.send(above, makeCommand(0xCB, 0x3F, 0xFF, kCertificateList, 256));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(response->getData().toVector(), rig.card.object({0x5F, 0xC1, 0x05}).value());
  EXPECT_EQ(keyEstablishments(rig), 1u);
  EXPECT_EQ(std::count_if(rig.recorder.sent.begin(), rig.recorder.sent.end(), extendedForm),
            static_cast<std::ptrdiff_t>(GetParam().extendedCommands));
}

// A card that answers under secure messaging in the short form only: the rest of a long answer
// is fetched with GET RESPONSE 00 C0 00 00 xx.
TEST(OpacityShortAnswers, RestOfALongAnswerFetchedShort) {
  Rig rig(stateOf("piv-opacity-27-contact", [](vcard::CardState& s) { s.knobs.smShortAnswersOnly = true; }));
  auto response = rig.send(makeCommand(0xCB, 0x3F, 0xFF, kCertificateList, 65536));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(response->getData().toVector(), rig.card.object({0x5F, 0xC1, 0x05}).value());
  EXPECT_EQ(keyEstablishments(rig), 1u);
  for (const Bytes& sent : rig.recorder.sent) {
    if (sent[1] == 0xC0) {
      EXPECT_EQ(sent.size(), 5u) << vcard::toHex(sent);
    }
  }
}

}  // namespace

namespace {

// Over contactless the 9A certificate is read only under the virtual contact interface: without
// the pairing code the card refuses it, under secure messaging or not.
TEST(OpacityVirtualContactInterface, TheCertificateOf9AOnlyUnderIt) {
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    Rig rig(vcard::preset("piv-opacity-27"));
    if (paired) rig.givePairingCode();
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    EXPECT_EQ(swOf(rig.send(makeCommand(0xCB, 0x3F, 0xFF, kCertificateList, 256))), paired ? 0x9000 : 0x6982);
  }
}

// The virtual card's contactless OPACITY presets keep the PIN and the keys that need it to the
// virtual contact interface (SP 800-73-4): secure messaging with the pairing code verified, or
// waived by the discovery object. The OPACITY stack is the host; without the code it still has
// the session's keys, so its commands go protected, only without that interface.
TEST(OpacityVirtualContactInterface, PinAndPrivateKeysOnlyThere) {
  enum class Channel {
    Plain,          // no secure messaging at all
    SmWithoutCode,  // a session, the pairing code not sent
    SmWithCode,     // a session with the pairing code verified (or waived)
  };
  struct Row {
    const char* name;
    const char* preset;
    Channel channel;
    CommandApduBuffer command;
    bool pinVerifiedBefore;  // the PIN's status set on the card before the command
    std::uint16_t sw;
  };
  const Bytes puk = vcard::fromHex("31 32 33 34 35 36 37 38");
  const auto signWith = [](std::uint8_t algorithm, std::uint8_t key, std::size_t hashBytes) {
    return makeCommand(0x87, algorithm, key,
                       vcard::tlv({0x7C}, vcard::concat({vcard::tlv({0x81}, Bytes(hashBytes, 0x5A)), {0x82, 0x00}})),
                       256);
  };
  const CommandApduBuffer pin = makeCommand(0x20, 0x00, 0x80, kPin, 0);
  const CommandApduBuffer status = makeCommand(0x20, 0x00, 0x80, {}, 0);
  const CommandApduBuffer change = makeCommand(0x24, 0x00, 0x80, vcard::concat({kPin, kNewPin}), 0);
  const CommandApduBuffer changePuk = makeCommand(0x24, 0x00, 0x81, vcard::concat({puk, puk}), 0);
  const CommandApduBuffer unblock = makeCommand(0x2C, 0x00, 0x80, vcard::concat({puk, kNewPin}), 0);
  const CommandApduBuffer sign9a = signWith(vcard::kAlgP256, 0x9A, 32);
  const CommandApduBuffer sign9e = signWith(vcard::kAlgP384, 0x9E, 48);
  const Row rows[] = {
      // Plain over contactless: refused, whatever the PIN's status.
      {"plain PIN", "piv-opacity-27", Channel::Plain, pin, false, 0x6982},
      {"plain PIN status", "piv-opacity-27", Channel::Plain, status, false, 0x6982},
      {"plain signature with 9A", "piv-opacity-27", Channel::Plain, sign9a, true, 0x6982},
      {"plain card authentication with 9E", "piv-opacity-27", Channel::Plain, sign9e, false, 0x9000},
      // Secure messaging without the pairing code: no virtual contact interface.
      {"PIN under a session without the code", "piv-opacity-27", Channel::SmWithoutCode, pin, false, 0x6982},
      {"PIN status under it", "piv-opacity-27", Channel::SmWithoutCode, status, false, 0x6982},
      {"PIN change under it", "piv-opacity-27", Channel::SmWithoutCode, change, false, 0x6982},
      {"9A under it", "piv-opacity-27", Channel::SmWithoutCode, sign9a, true, 0x6982},
      {"9E under it", "piv-opacity-27", Channel::SmWithoutCode, sign9e, false, 0x9000},
      {"P-521 suite, PIN without the code", "piv-opacity-2d", Channel::SmWithoutCode, pin, false, 0x6982},
      // The interface open: the pairing code verified, or waived (2E).
      {"PIN with the code", "piv-opacity-27", Channel::SmWithCode, pin, false, 0x9000},
      {"PIN change with the code", "piv-opacity-27", Channel::SmWithCode, change, false, 0x9000},
      {"9A with the code and the PIN", "piv-opacity-27", Channel::SmWithCode, sign9a, true, 0x9000},
      {"9A with the code, no PIN", "piv-opacity-27", Channel::SmWithCode, sign9a, false, 0x6982},
      {"PIN, code waived", "piv-opacity-2e", Channel::SmWithCode, pin, false, 0x9000},
      {"P-521 suite, PIN with the code", "piv-opacity-2d", Channel::SmWithCode, pin, false, 0x9000},
      // Never over contactless: the PUK's change and RESET RETRY COUNTER (6A81), also there.
      {"PUK change with the code", "piv-opacity-27", Channel::SmWithCode, changePuk, false, 0x6982},
      {"unblock with the code", "piv-opacity-27", Channel::SmWithCode, unblock, false, 0x6A81},
      {"unblock plain", "piv-opacity-27", Channel::Plain, unblock, false, 0x6A81},
      // The contact interface takes them plain.
      {"contact: plain PIN", "piv-opacity-27-contact", Channel::Plain, pin, false, 0x9000},
      {"contact: plain signature with 9A", "piv-opacity-27-contact", Channel::Plain, sign9a, true, 0x9000},
      {"contact: plain unblock", "piv-opacity-27-contact", Channel::Plain, unblock, false, 0x9000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(vcard::preset(row.preset));
    if (row.channel == Channel::SmWithCode) rig.givePairingCode();
    if (row.channel == Channel::Plain) {
      rig.stack.disableSecureMessaging();
      rig.send(makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256));
    } else {
      // Without a code the establishment ends with the keys active and no interface.
      EXPECT_EQ(rig.stack.establish(), row.channel == Channel::SmWithCode ? 0 : 2);
      ASSERT_TRUE(rig.stack.isSecureMessagingActive());
    }
    if (row.pinVerifiedBefore) rig.card.setVerified(0x80, true);
    const auto tries = [&rig](std::uint8_t reference) { return rig.card.referenceData(reference)->triesLeft; };
    const unsigned pinTries = tries(0x80), pukTries = tries(0x81);
    const Bytes pinValue = rig.card.referenceData(0x80)->value;

    const auto response = rig.send(row.command);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), row.sw);
    if (row.channel != Channel::Plain) EXPECT_EQ(rig.recorder.sent.back()[0] & 0x0C, 0x0C) << "sent protected";
    if (row.sw != 0x9000) {
      // A refusal compares nothing and changes nothing.
      EXPECT_EQ(tries(0x80), pinTries);
      EXPECT_EQ(tries(0x81), pukTries);
      EXPECT_EQ(rig.card.referenceData(0x80)->value, pinValue);
      EXPECT_EQ(rig.card.verified(0x80), row.pinVerifiedBefore);
    }
  }
}

// A contactless card whose relay breaks the session after the PIN (the next protected command
// answered with a plain 6988) and refuses every key establishment after the first: no command that
// uses a private key other than the card authentication key, nor key material, goes out plain;
// each fails at once with a security violation. The card authentication key may be used plain.
TEST(OpacityWithoutSession, NoPrivateKeyCommandPlain) {
  const Bytes hash(32, 0x5A);
  const auto authenticate = [](std::uint8_t algorithm, std::uint8_t key, std::uint8_t tag, const Bytes& value) {
    Bytes data = {0x82, 0x00, tag, static_cast<std::uint8_t>(value.size())};
    data.insert(data.end(), value.begin(), value.end());
    data.insert(data.begin(), {0x7C, static_cast<std::uint8_t>(data.size())});
    return makeCommand(0x87, algorithm, key, data, 256);
  };
  Bytes point = {0x04};
  point.insert(point.end(), 64, 0x11);
  Bytes decipherInput = {0x00};  // the padding indicator, then the cryptogram
  decipherInput.insert(decipherInput.end(), 128, 0x02);
  using Row = iso7816::testing::WithoutSessionRow;
  using iso7816::testing::chainedPiece;
  const Row rows[] = {
      {"signature with 9A", authenticate(0x11, 0x9A, 0x81, hash), false},
      {"signature with 9C", authenticate(0x07, 0x9C, 0x81, Bytes(128, 0x01)), false},
      {"decryption with 9D", authenticate(0x07, 0x9D, 0x81, Bytes(128, 0x02)), false},
      {"key agreement with 9D", authenticate(0x11, 0x9D, 0x85, point), false},
      {"a retired key, 82", authenticate(0x11, 0x82, 0x81, hash), false},
      {"challenge of the administration key", authenticate(0x03, 0x9B, 0x81, {}), false},
      {"key import", makeCommand(0xDB, 0x3F, 0xFF, vcard::fromHex("5C 02 9A 11 53 03 06 01 AA"), 0), false},
      {"PSO: COMPUTE DIGITAL SIGNATURE", makeCommand(0x2A, 0x9E, 0x9A, hash, 256), false},
      {"PSO: DECIPHER", makeCommand(0x2A, 0x80, 0x86, decipherInput, 256), false},
      {"a piece of a chained PSO", chainedPiece(makeCommand(0x2A, 0x9E, 0x9A, hash, 0)), false},
      {"INTERNAL AUTHENTICATE", makeCommand(0x88, 0x00, 0x00, Bytes(8, 0x33), 256), false},
      {"a piece of a chained signature", chainedPiece(authenticate(0x11, 0x9A, 0x81, hash)), false},
      {"PIN", makeCommand(0x20, 0x00, 0x80, kPin, 0), false},
      {"the card authentication key", authenticate(0x14, 0x9E, 0x81, hash), true},
      {"a data object", getChuid(), true},
  };
  Rig rig(vcard::preset("piv-opacity-27"));
  rig.givePairingCode();
  ASSERT_EQ(swOf(rig.send(getChuid())), 0x9000);
  ASSERT_EQ(swOf(rig.send(makeCommand(0x20, 0x00, 0x80, kPin, 0))), 0x9000);
  ASSERT_TRUE(rig.card.verified(0x80));
  rig.card.addFault(faultRule({0x0C, 0x87}, Action::Status, 0x6988));
  vcard::FaultRule refused = faultRule({0x00, 0x87, 0x27, 0x04}, Action::Status, 0x6A80);
  refused.times = -1;
  rig.card.addFault(refused);

  // The session breaks under the signature; the new establishment is refused.
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(rig.stack.transmit(rows[0].command, response, false), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
  EXPECT_FALSE(rig.stack.isSecureMessagingActive());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = rig.recorder.sent.size();
    response.reset();
    const DWORD result = rig.stack.transmit(row.command, response, false);
    if (row.plain) {
      EXPECT_EQ(result, 0u);
      ASSERT_GT(rig.recorder.sent.size(), before);
      EXPECT_EQ(rig.recorder.sent[before][0] & 0x0C, 0);
      continue;
    }
    EXPECT_EQ(result, static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(rig.recorder.sent.size(), before) << "nothing sent";
  }
  for (const Bytes& sent : rig.recorder.sent) {
    const bool privateKey = sent.size() > 3 && ((sent[1] == 0x87 && sent[3] != 0x9E && sent[3] != 0x04) ||
                                                sent[1] == 0x2A || sent[1] == 0x88);
    EXPECT_FALSE((sent[0] & 0x0C) == 0 && (privateKey || sent[1] == 0xDB)) << vcard::toHex(sent);
  }
}

// One answer of the first session fails its R-MAC: the session ends, the second one carries the
// rest of the call; the card object's plain SELECT of the application between its commands ends
// no session.
TEST_F(OpacitySharedCache, SecondSessionCarriesTheRest) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    Rig rig(stateOf("piv-opacity-27", wrongResponseMac(2, 1)));
    rig.givePairingCode();
    if (shared) bindCache(rig.stack, *cache, reader);
    // The first session's second answer (after the pairing code's) is forged.
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x6988);
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    EXPECT_EQ(swOf(rig.send(makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256))), 0x9000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    EXPECT_EQ(keyEstablishments(rig), 2u);
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
}

}  // namespace
