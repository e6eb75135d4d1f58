// The OPACITY stack against the virtual card's OPACITY presets over the in-process transport:
// the establishment and what travels plain or wrapped, the pairing code, the recovery of a lost
// session, the take-over of a session from the shared cache, and the reset.
#include <gtest/gtest.h>

#include <cstdio>

#include "scframework/opacity/tests/opacityrig.h"

namespace {

using namespace opacitytest;

// --- establishment -----------------------------------------------------------------------------

struct StackSuiteRow {
  const char* preset;
  std::uint8_t suite;
  std::size_t pointBytes;
  bool t1;
};

class OpacityStackSuites : public ::testing::TestWithParam<StackSuiteRow> {};

INSTANTIATE_TEST_SUITE_P(Presets, OpacityStackSuites,
                         ::testing::Values(StackSuiteRow{"piv-opacity-27", 0x27, 65, true},
                                           StackSuiteRow{"piv-opacity-2e-t0", 0x2E, 97, false},
                                           StackSuiteRow{"piv-opacity-2d-contact", 0x2D, 133, true},
                                           StackSuiteRow{"piv-opacity-27-contact-t0", 0x27, 65, false}),
                         [](const auto& info) {
                           std::string name = info.param.preset;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST_P(OpacityStackSuites, EstablishesThenWrapsAllButSelectByAid) {
  const StackSuiteRow& row = GetParam();
  Rig rig(vcard::preset(row.preset));
  rig.givePairingCode();

  auto response = rig.send(getChuid());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(response->getData().toVector(), rig.card.object(kChuidTag).value());
  EXPECT_EQ(rig.authentications(), 1u);
  ASSERT_TRUE(rig.stack.isSecureMessagingActive());
  rig.expectInStep(rig.stack);

  // The GENERAL AUTHENTICATE as sent: 7C { 81 00 ‖ ID_sH ‖ Q_eH, 82 (empty) }, Ne by protocol.
  const Bytes& hostId = rig.stack.context().hostId();
  ASSERT_EQ(hostId.size(), 8u);
  const Bytes* authenticate = nullptr;
  for (const Bytes& sent : rig.recorder.sent)
    if (sent.size() > 4 && sent[1] == 0x87) authenticate = &sent;
  ASSERT_NE(authenticate, nullptr);
  const auto at = std::search(authenticate->begin(), authenticate->end(), hostId.begin(), hostId.end());
  ASSERT_NE(at, authenticate->end());
  const Bytes hostKey(at + 8, at + 8 + static_cast<std::ptrdiff_t>(row.pointBytes));
  EXPECT_EQ(hostKey[0], 0x04);
  const Bytes data = vcard::tlv({0x7C}, vcard::concat({vcard::tlv({0x81}, vcard::concat({{0x00}, hostId, hostKey})),
                                                      {0x82, 0x00}}));
  EXPECT_EQ(*authenticate,
            iso7816::encodeCommand(makeCommand(0x87, row.suite, 0x04, data, row.t1 ? 65536 : 256)).toVector());
  if (row.suite == 0x27) EXPECT_EQ(Bytes(data.begin(), data.begin() + 5), vcard::fromHex("7C 4E 81 4A 00"));

  // The discovery object is read with Ne 65536 on T=1 and 255 otherwise.
  const Bytes discovery =
      iso7816::encodeCommand(makeCommand(0xCB, 0x3F, 0xFF, vcard::fromHex("5C 01 7E"), row.t1 ? 65536 : 255))
          .toVector();
  EXPECT_NE(std::find(rig.recorder.sent.begin(), rig.recorder.sent.end(), discovery), rig.recorder.sent.end());

  // The command after the establishment went wrapped.
  EXPECT_EQ(rig.recorder.sent.back()[0], 0x0C);

  // SELECT by AID stays plain with a session; SELECT by file identifier is wrapped.
  const CommandApduBuffer selectAid = makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256);
  rig.send(selectAid);
  EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(selectAid).toVector());
  rig.send(makeCommand(0xA4, 0x02, 0x0C, vcard::fromHex("3F 00"), 0));
  EXPECT_EQ(rig.recorder.sent.back()[0], 0x0C);
  EXPECT_EQ(rig.recorder.sent.back()[1], 0xA4);
  rig.expectInStep(rig.stack);

  response = rig.send(getChuid());
  EXPECT_EQ(response->getSw(), 0x9000);
  rig.expectInStep(rig.stack);
  EXPECT_EQ(rig.authentications(), 1u);
}

// --- the 82 value --------------------------------------------------------------------------------

TEST(OpacityCardAuthentication, SplitsTheAnswerAfterCheckingItsLength) {
  struct Case {
    std::size_t valueBytes;
    bool parses;
    std::size_t certificateBytes;
  };
  const std::size_t nonce = 16;
  for (const Case& c : {Case{nonce + 19, false, 0}, Case{nonce + 20, true, 3}, Case{nonce + 17, false, 0},
                        Case{0, false, 0}, Case{nonce + 120, true, 103}}) {
    SCOPED_TRACE(c.valueBytes);
    Bytes value(c.valueBytes);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    const Bytes answer = vcard::tlv({0x7C}, vcard::tlv({0x82}, value));
    opacity::CardAuthentication out;
    const bool parsed = opacity::parseCardAuthentication(SmBytes(answer), nonce, out);
    ASSERT_EQ(parsed, c.parses);
    if (!parsed) continue;
    EXPECT_EQ(out.cardControl, 0x00);
    EXPECT_EQ(out.nonce, Bytes(value.begin() + 1, value.begin() + 17));
    EXPECT_EQ(out.cryptogram, Bytes(value.begin() + 17, value.begin() + 33));
    EXPECT_EQ(out.certificate.size(), c.certificateBytes);
  }
  opacity::CardAuthentication out;
  EXPECT_FALSE(opacity::parseCardAuthentication(SmBytes(vcard::fromHex("7C 02 81 00")), nonce, out));
  EXPECT_FALSE(opacity::parseCardAuthentication(SmBytes(vcard::fromHex("82 24 00")), nonce, out));
}

// --- results of the establishment ----------------------------------------------------------------

struct ResultRow {
  const char* name;
  const char* preset;
  std::function<void(vcard::CardState&)> change;
  int result;
  bool certificateRead;
  std::size_t authentications;
};

// The PIV application's property template with the given AC content.
std::function<void(vcard::CardState&)> algorithms(const Bytes& content) {
  return [content](vcard::CardState& s) {
    s.applications[0].propertyTemplate =
        vcard::tlv({0x61}, vcard::concat({vcard::tlv({0x4F}, vcard::kPivPix), vcard::tlv({0xAC}, content)}));
  };
}

class OpacityEstablishResults : public ::testing::TestWithParam<ResultRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacityEstablishResults,
    ::testing::Values(
        ResultRow{"established", "piv-opacity-27-contact", {}, 0, true, 1},
        ResultRow{"first_algorithm_03", "piv-opacity-27-contact",
                  algorithms(vcard::fromHex("80 01 03 06 01 00")), 9, false, 0},
        // The suite stands anywhere among the algorithms; the first OPACITY suite counts.
        ResultRow{"suite_after_another_algorithm", "piv-opacity-27-contact",
                  algorithms(vcard::fromHex("80 01 07 80 01 27 06 01 00")), 0, true, 1},
        ResultRow{"first_of_two_suites", "piv-opacity-2e-contact",
                  algorithms(vcard::fromHex("80 01 11 80 01 2E 80 01 27")), 0, true, 1},
        ResultRow{"no_suite_among_algorithms", "piv-opacity-27-contact",
                  algorithms(vcard::fromHex("80 01 07 80 01 11 80 00")), 9, false, 0},
        ResultRow{"card_control_01", "piv-opacity-27-contact",
                  [](vcard::CardState& s) { s.knobs.opacity.cardControl = 0x01; }, 1, false, 1},
        ResultRow{"answer_nonce_plus_19", "piv-opacity-2e-contact",
                  [](vcard::CardState& s) { s.knobs.opacity.shortAnswer = true; }, 1, false, 1},
        ResultRow{"cryptogram_8_bytes", "piv-opacity-27-contact",
                  [](vcard::CardState& s) { s.knobs.opacity.cryptogramBytes = 8; }, 1, false, 1},
        ResultRow{"wrong_cryptogram", "piv-opacity-2d-contact",
                  [](vcard::CardState& s) { s.knobs.opacity.wrongCryptogram = true; }, 1, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OpacityEstablishResults, Result) {
  const ResultRow& row = GetParam();
  Rig rig(stateOf(row.preset, row.change));
  EXPECT_EQ(rig.stack.establish(), row.result);
  EXPECT_EQ(rig.stack.isSecureMessagingActive(), row.result == 0);
  bool signerRead = false;
  for (const Bytes& sent : rig.recorder.sent) {
    const Bytes signer = vcard::fromHex("5C 03 5F C1 22");
    if (sent.size() > 4 && sent[1] == 0xCB && std::search(sent.begin(), sent.end(), signer.begin(), signer.end()) != sent.end())
      signerRead = true;
  }
  EXPECT_EQ(signerRead, row.certificateRead);
  EXPECT_EQ(rig.authentications(), row.authentications);
  if (row.result != 0) {
    // Commands then travel plain.
    auto response = rig.send(getChuid());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), 0x9000);
    EXPECT_EQ(rig.recorder.sent.back(), iso7816::encodeCommand(getChuid()).toVector());
  }
}

// --- the pairing code ----------------------------------------------------------------------------

struct PairingRow {
  std::uint8_t policy;
  bool contactless;
  bool discoveryUnreadable;
  bool forceSm;  // the card object leaves secure messaging on for a contact reader
  bool asked;    // the code is fetched and sent
};

class OpacityPairingCode : public ::testing::TestWithParam<PairingRow> {};

std::vector<PairingRow> pairingRows() {
  std::vector<PairingRow> rows;
  for (std::uint8_t policy : {0x48, 0x4C, 0x40})
    for (bool contactless : {true, false})
      for (bool unreadable : {false, true})
        for (bool force : {false, true}) {
          if (contactless && force) continue;  // contactless readers always keep it on
          const bool smOn = contactless || force;
          const bool asked = smOn && (unreadable || (policy == 0x48 && contactless));
          rows.push_back({policy, contactless, unreadable, force, asked});
        }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Matrix, OpacityPairingCode, ::testing::ValuesIn(pairingRows()), [](const auto& info) {
  const PairingRow& r = info.param;
  char name[64];
  std::snprintf(name, sizeof name, "policy%02X_%s%s%s", r.policy, r.contactless ? "contactless" : "contact",
                r.discoveryUnreadable ? "_unreadable" : "", r.forceSm ? "_forced" : "");
  return std::string(name);
});

TEST_P(OpacityPairingCode, AskedOnlyWhereNeeded) {
  const PairingRow& row = GetParam();
  Rig rig(stateOf(row.contactless ? "piv-opacity-27" : "piv-opacity-27-contact", [&](vcard::CardState& s) {
    s.applications[0].objects[{0x7E}] = vcard::discoveryObject(static_cast<std::uint16_t>(row.policy << 8 | 0x10));
  }));
  if (row.discoveryUnreadable) alwaysAnswer(rig.card, "00 CB 3F FF 00 00 03 5C 01 7E", 0x6A82);  // T=1: extended
  rig.givePairingCode();
  const bool smOn = row.contactless || row.forceSm;
  if (!smOn) {
    rig.stack.disableSecureMessaging();
    rig.send(makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256));
  }

  auto response = rig.send(getChuid());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(rig.authentications(), smOn ? 1u : 0u);
  EXPECT_EQ(rig.stack.isSecureMessagingActive(), smOn);
  EXPECT_EQ(rig.fetched.size(), row.asked ? 1u : 0u);
  EXPECT_EQ(rig.card.verified(0x98), row.asked);
  if (row.asked) {
    // The code went under secure messaging and is kept for the card.
    EXPECT_EQ(rig.card.apduCount(0x20), 1u);
    ASSERT_EQ(rig.stored.size(), 1u);
    EXPECT_EQ(rig.stored.begin()->first, rig.fetched.front());
    EXPECT_EQ(rig.stored.begin()->second, vcard::kPairingCode);
    EXPECT_EQ(rig.fetched.front().size(), 16u);
  }
}

TEST(OpacityPairingCodeFailures, RejectedOrMissingCodeGivesTwo) {
  struct Case {
    const char* name;
    Bytes fetched;       // what the credential store holds
    bool promptAnswers;  // the prompt gives a code
    bool forgedSuccess = false;  // the VERIFY is answered with a bare 9000
    Bytes typed = vcard::kPairingCode;  // what the prompt gives when it answers
  };
  for (const Case& c : {Case{"stored code rejected", vcard::fromHex("39 39 39 39 39 39 39 39"), false},
                        Case{"stored code answered by a bare 9000", vcard::fromHex("39 39 39 39 39 39 39 39"), false,
                             true},
                        Case{"nothing stored, prompt cancelled", {}, false},
                        Case{"nothing stored, prompt answers", {}, true},
                        Case{"nothing read, the typed code rejected", {}, true, false,
                             vcard::fromHex("39 39 39 39 39 39 39 39")}}) {
    SCOPED_TRACE(c.name);
    Rig rig(vcard::preset("piv-opacity-27"));
    if (c.forgedSuccess) alwaysAnswer(rig.card, "0C 20 00 98", 0x9000, 1);
    std::vector<Bytes> stores;
    std::vector<bool> parameters;
    rig.stack.setCredentialCacheCallbacks([&](const std::string&, Bytes& code) { code = c.fetched; },
                                          [&](const std::string&, const Bytes& code) { stores.push_back(code); });
    int prompts = 0;
    rig.stack.setPromptCallback([&](Bytes& code, iso7816::ApduStack* lower) {
      ++prompts;
      EXPECT_EQ(lower, &rig.recorder);
      if (!c.promptAnswers) return false;
      code = c.typed;
      return true;
    });
    rig.stack.setSmSessionStore({[](iso7816::SmSessionRecord&) { return true; },
                                 [&](const iso7816::SmSessionRecord*, const iso7816::SmSessionRecord& next) {
                                   parameters.push_back(next.open);
                                   return iso7816::SmReplace::kReplaced;
                                 }});
    const int result = rig.stack.establish();
    EXPECT_EQ(prompts, c.fetched.empty() ? 1 : 0);
    if (c.promptAnswers && c.typed == vcard::kPairingCode) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(stores, std::vector<Bytes>{vcard::kPairingCode});
      continue;
    }
    EXPECT_EQ(result, 2);
    // Only the card's refusal of a stored code forgets it: a bare 9000 is no answer of the card,
    // and a code this process did not read (none there or unreadable, the prompt cancelled or its
    // code rejected) may still be stored.
    EXPECT_EQ(stores, c.fetched.empty() || c.forgedSuccess ? std::vector<Bytes>() : std::vector<Bytes>{Bytes()});
    ASSERT_FALSE(parameters.empty());
    EXPECT_FALSE(parameters.back());
    // The keys stay active in the layer, unless the answer failed the host's check.
    EXPECT_EQ(rig.stack.isSecureMessagingActive(), !c.forgedSuccess);
    EXPECT_EQ(rig.card.apduCount(0x20), c.fetched.empty() && !c.promptAnswers ? 0u : 1u);
  }
}

TEST(OpacityPairingCodeFailures, PresetCodeIsSentAndTakenOut) {
  Rig rig(vcard::preset("piv-opacity-27"));
  opacity::OpacityStackConfiguration configuration;
  configuration.pairingCode = std::make_unique<scframework::core::ProtectedBuffer>(vcard::kPairingCode);
  rig.stack.setSecureMessagingContext(&configuration);
  EXPECT_EQ(rig.stack.establish(), 0);
  EXPECT_TRUE(rig.card.verified(0x98));
  EXPECT_EQ(configuration.pairingCode, nullptr);
  // The discovery object was not needed.
  EXPECT_EQ(rig.card.apduCount(0xCB), 1u);  // the signer object only
}

TEST(OpacityConfiguration, SuiteDiscoveryAndEvaluationFromTheRecord) {
  struct Case {
    const char* name;
    std::function<void(opacity::OpacityStackConfiguration&)> set;
    std::uint64_t selects;    // SELECT commands the card saw
    std::uint64_t getData;    // GET DATA commands (the signer object is one)
    std::size_t fetched;      // pairing code asked
  };
  const Case cases[] = {
      {"suite given: no SELECT", [](auto& c) { c.suiteNumber = 0x27; }, 0, 2, 1},
      {"discovery object given: not read",
       [](auto& c) { c.discoveryObject = vcard::discoveryObject(0x4810); }, 1, 1, 1},
      {"waived discovery object given", [](auto& c) { c.discoveryObject = vcard::discoveryObject(0x4C10); }, 1, 1, 0},
      {"no evaluation: no code", [](auto& c) { c.evaluateDiscovery = 0; }, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(vcard::preset("piv-opacity-27"));  // contactless, policy 48: a code is needed
    rig.givePairingCode();
    rig.send(makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256));  // plain, and it opens the session
    rig.card.resetCounters();
    rig.stack.resetSecureMessaging();
    rig.fetched.clear();
    opacity::OpacityStackConfiguration configuration;
    c.set(configuration);
    rig.stack.setSecureMessagingContext(&configuration);
    EXPECT_EQ(rig.stack.establish(), 0);
    EXPECT_EQ(rig.card.apduCount(0xA4), c.selects);
    EXPECT_EQ(rig.card.apduCount(0xCB), c.getData);
    EXPECT_EQ(rig.fetched.size(), c.fetched);
  }
}

// --- recovery ------------------------------------------------------------------------------------

struct RecoveryRow {
  const char* name;
  std::uint8_t ins;
  std::uint8_t p1, p2;
  Bytes data;
  vcard::FaultRule::Action action;  // Status: the card answers sw in plain; Truncate: it runs the
                                    // command and its answer is cut (the host's check fails)
  std::uint16_t sw;
  int times;                    // how often the card answers so
  std::size_t authentications;  // GENERAL AUTHENTICATE after the command
  std::size_t resends;          // the command sent again under a new session
  std::uint16_t answered;       // what the caller gets
  bool activeAfter;             // the session still open after the command
  bool blockedAfter = false;    // no new session until a reconnection (the fresh one failed too)
};

using Action = vcard::FaultRule::Action;

class OpacityRecovery : public ::testing::TestWithParam<RecoveryRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, OpacityRecovery,
    ::testing::Values(
        // The card's secure-messaging errors: it did not run the command, so one resend.
        RecoveryRow{"sm_objects_6988", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6988, 1, 2, 1, 0x9000, true},
        RecoveryRow{"sm_not_supported_6882", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6882, 1, 2, 1, 0x9000,
                    true},
        RecoveryRow{"sm_missing_6987", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6987, 1, 2, 1, 0x9000, true},
        RecoveryRow{"get_data_6982", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6982, 1, 2, 1, 0x9000, true},
        RecoveryRow{"put_data_6982", 0xDB, 0x3F, 0xFF, vcard::fromHex("5C 03 5F C1 02 53 00"), Action::Status,
                    0x6982, 1, 2, 1, 0x6982, true},  // the resend: no administrator
        RecoveryRow{"verify_6982", 0x20, 0x00, 0x80, kPin, Action::Status, 0x6982, 1, 2, 1, 0x9000, true},
        RecoveryRow{"second_6988_returned", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6988, 2, 2, 1, 0x6988,
                    false, true},
        // Any other plain status: the session ends, nothing is resent, and the status is not the
        // command's (6988).
        RecoveryRow{"conditions_6985", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6985, 1, 1, 0, 0x6988, false},
        RecoveryRow{"class_6E00", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6E00, 1, 1, 0, 0x6988, false},
        RecoveryRow{"get_data_6700", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6700, 1, 1, 0, 0x6988, false},
        RecoveryRow{"generate_6700", 0x47, 0x00, 0x9A, vcard::fromHex("AC 03 80 01 11"), Action::Status, 0x6700, 1,
                    1, 0, 0x6988, false},
        // A PIN try is never spent twice on a forged answer.
        RecoveryRow{"verify_bare_63c0", 0x20, 0x00, 0x80, kPin, Action::Status, 0x63C0, 1, 1, 0, 0x6988, false},
        RecoveryRow{"verify_bare_63c2", 0x20, 0x00, 0x80, kPin, Action::Status, 0x63C2, 1, 1, 0, 0x6988, false},
        RecoveryRow{"verify_bare_6983", 0x20, 0x00, 0x80, kPin, Action::Status, 0x6983, 1, 1, 0, 0x6988, false},
        RecoveryRow{"get_data_plain_6a82", 0xCB, 0x3F, 0xFF, kChuidList, Action::Status, 0x6A82, 1, 1, 0, 0x6988,
                    false},
        // The PIN history refused in plain 6982: not sent again, and not the command's status either.
        RecoveryRow{"get_data_d1_6982_kept", 0xCB, 0x3F, 0xFF, vcard::fromHex("5C 01 D1"), Action::Status, 0x6982, 1,
                    1, 0, 0x6988, false},
        // A bare success proves nothing, and the card may have run the command: never resent.
        RecoveryRow{"verify_bare_9000", 0x20, 0x00, 0x80, vcard::fromHex("31 31 31 31 31 31 FF FF"), Action::Status,
                    0x9000, 1, 1, 0, 0x6988, false},
        RecoveryRow{"change_reference_answer_cut", 0x24, 0x00, 0x80, vcard::concat({kPin, kNewPin}), Action::Truncate,
                    0x9000, 1, 1, 0, 0x6988, false},
        RecoveryRow{"get_data_answer_cut", 0xCB, 0x3F, 0xFF, kChuidList, Action::Truncate, 0x9000, 1, 1, 0, 0x6988,
                    false},
        // A protected error is the card's answer.
        RecoveryRow{"verify_63c2_kept", 0x20, 0x00, 0x80, vcard::fromHex("31 31 31 31 31 31 FF FF"), Action::Status,
                    0x63C2, 0, 1, 0, 0x63C2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OpacityRecovery, ResendOnlyWhatTheCardDidNotRun) {
  const RecoveryRow& row = GetParam();
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  ASSERT_EQ(rig.stack.establish(), 0);
  char pattern[16];
  std::snprintf(pattern, sizeof pattern, "0C %02X", row.ins);
  if (row.times > 0) {
    vcard::FaultRule rule;
    rule.name = pattern;
    rule.pattern = vcard::fromHex(pattern);
    rule.action = row.action;
    rule.sw = row.sw;
    rule.times = row.times;
    rig.card.addFault(rule);
  }

  auto response = rig.send(makeCommand(row.ins, row.p1, row.p2, row.data, row.ins == 0x20 || row.ins == 0x24 ? 0 : 256));
  ASSERT_TRUE(response);
  EXPECT_EQ(rig.authentications(), row.authentications);
  EXPECT_EQ(rig.wrapped(row.ins), 1 + row.resends);
  EXPECT_EQ(response->getSw(), row.answered);
  EXPECT_EQ(rig.stack.isSecureMessagingActive(), row.activeAfter);
  if (row.ins == 0x24) {
    // The card changed the PIN once; the old PIN was not sent again to cost a try.
    const auto pin = rig.card.referenceData(0x80);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->value, kNewPin);
    EXPECT_EQ(pin->triesLeft, pin->retryLimit);
  }
  // The next command goes on in the session, or in a new one, or plain without another attempt.
  response = rig.send(getChuid());
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(rig.authentications(), row.authentications + (row.activeAfter || row.blockedAfter ? 0 : 1));
  EXPECT_EQ(rig.recorder.sent.back()[0], row.blockedAfter ? 0x00 : 0x0C);
  if (!row.blockedAfter) rig.expectInStep(rig.stack);
}

// A failed establishment is not repeated for every command: the card is asked again only after a
// reconnection. A GET RESPONSE never starts one and follows its command.
struct BoundRow {
  const char* name;
  const char* preset;
  std::function<void(vcard::CardState&)> change;
  std::size_t authentications;  // over five commands, and again after a reconnection
  std::size_t selects;
};

TEST(OpacityBoundedEstablishment, OneAttemptUntilReconnected) {
  const std::vector<BoundRow> rows = {
      {"wrong cryptogram", "piv-opacity-27-contact",
       [](vcard::CardState& s) { s.knobs.opacity.wrongCryptogram = true; }, 1, 1},
      {"certificate of another signer", "piv-opacity-27-contact",
       [](vcard::CardState& s) {
         // 5FC122 of the P-384 card: its signer did not sign this card's C_ICC.
         s.applications[0].objects[{0x5F, 0xC1, 0x22}] =
             vcard::preset("piv-opacity-2e-contact").applications[0].objects.at({0x5F, 0xC1, 0x22});
       },
       1, 1},
      {"no suite", "piv-opacity-27-contact", algorithms(vcard::fromHex("80 01 07")), 0, 1},
  };
  for (const BoundRow& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(stateOf(row.preset, row.change));
    for (int i = 0; i < 5; ++i) {
      auto response = rig.send(getChuid());
      ASSERT_TRUE(response);
      EXPECT_EQ(response->getSw(), 0x9000);
    }
    EXPECT_FALSE(rig.stack.isSecureMessagingActive());
    EXPECT_EQ(rig.authentications(), row.authentications);
    EXPECT_EQ(rig.card.apduCount(0xA4), row.selects);
    DWORD protocol = 0;
    ASSERT_EQ(rig.stack.reconnect(&protocol, SCARD_LEAVE_CARD), 0u);
    rig.send(getChuid());
    rig.send(getChuid());
    EXPECT_EQ(rig.authentications(), 2 * row.authentications);
    EXPECT_EQ(rig.card.apduCount(0xA4), 2 * row.selects);
  }
}

TEST(OpacityBoundedEstablishment, GetResponseFollowsItsCommand) {
  // A contactless card without OPACITY that answers short APDUs only; the card authentication
  // certificate is read over contactless without the virtual contact interface.
  Rig rig(stateOf("contactless-vci", [](vcard::CardState& s) { s.knobs.noExtendedLength = true; }));
  iso7816::ResponseAggregationLayer above(&rig.stack);
  const Bytes certificateTag = vcard::fromHex("5F C1 01");
  auto response = rig.send(above, makeCommand(0xCB, 0x3F, 0xFF, vcard::fromHex("5C 03 5F C1 01"), 256));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  const Bytes object = rig.card.object(certificateTag).value();
  ASSERT_GT(object.size(), 256u);
  EXPECT_EQ(response->getData().toVector(), object);
  EXPECT_GE(rig.card.apduCount(0xC0), 1u);
  EXPECT_EQ(rig.card.apduCount(0xA4), 1u);
  EXPECT_EQ(rig.authentications(), 0u);
}

// --- a failed establishment where secure messaging is wanted --------------------------------------

TEST(OpacityFailedEstablishment, ReferenceDataNeverTravelsPlain) {
  Rig rig(stateOf("piv-opacity-27", [](vcard::CardState& s) { s.knobs.opacity.cardControl = 0x01; }));
  struct Case {
    std::uint8_t ins;
    std::uint8_t p2;
    Bytes data;
  };
  for (const Case& c : {Case{0x20, 0x80, vcard::fromHex("31 32 33 34 35 36 FF FF")},
                        Case{0x24, 0x80, vcard::fromHex("31 32 33 34 35 36 FF FF 31 32 33 34 35 36 FF FF")},
                        Case{0x2C, 0x80, vcard::fromHex("31 32 33 34 35 36 37 38 31 32 33 34 35 36 FF FF")}}) {
    SCOPED_TRACE(c.ins);
    auto response = rig.send(makeCommand(c.ins, 0x00, c.p2, c.data, 0), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(rig.card.apduCount(c.ins), 0u);
  }
  // Other commands go plain, and so do those of the three without data: the logout and the PIN
  // status query carry no PIN, and a refused logout would leave the PIN verified.
  auto response = rig.send(getChuid());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  for (const std::uint8_t p1 : {0xFF, 0x00}) {
    SCOPED_TRACE(p1);
    const std::uint64_t before = rig.card.apduCount(0x20);
    response = rig.send(makeCommand(0x20, p1, 0x80, {}, 0));
    ASSERT_TRUE(response);
    EXPECT_EQ(rig.card.apduCount(0x20), before + 1);
  }
  EXPECT_FALSE(rig.stack.isSecureMessagingActive());
}

// A layer over the reader that cannot tell the interface.
class InterfaceUnknown : public iso7816::ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  iso7816::CardInterface cardInterface() override { return iso7816::CardInterface::kUnknown; }
};

// SP 800-73-4 lets the PIN go plain on the contact interface: after a failed establishment it does
// there, and only there; where the stack cannot tell the interface it stays held back.
TEST(OpacityFailedEstablishment, PinGoesPlainOnlyOnAKnownContactInterface) {
  struct Row {
    const char* name;
    const char* preset;
    bool unknownInterface;
    bool plain;
  };
  const Row rows[] = {
      {"contact", "piv-opacity-27-contact", false, true},
      {"contactless", "piv-opacity-27", false, false},
      {"interface unknown", "piv-opacity-27-contact", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(stateOf(row.preset, [](vcard::CardState& s) { s.knobs.opacity.cardControl = 0x01; }));
    InterfaceUnknown unknown(&rig.recorder);
    opacity::OpacityStack unknownStack(&unknown);
    opacity::OpacityStack& stack = row.unknownInterface ? unknownStack : rig.stack;
    auto response = rig.send(stack, makeCommand(0x20, 0x00, 0x80, kPin, 0),
                             row.plain ? 0u : static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    EXPECT_EQ(rig.card.apduCount(0x20), row.plain ? 1u : 0u);
    if (row.plain) {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->getSw(), 0x9000);
      EXPECT_TRUE(rig.card.verified(0x80));
    }
    EXPECT_FALSE(stack.isSecureMessagingActive());
  }
}

TEST(OpacityFailedEstablishment, SwitchedOffStackSendsEverythingPlain) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  rig.stack.disableSecureMessaging();
  rig.send(makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256));
  auto response = rig.send(makeCommand(0x20, 0x00, 0x80, vcard::fromHex("31 32 33 34 35 36 FF FF"), 0));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(rig.authentications(), 0u);
}

// --- reset ---------------------------------------------------------------------------------------

TEST(OpacityReset, NextWrappedCommandOpensANewSession) {
  Rig rig(vcard::preset("piv-opacity-2e-contact"));
  rig.send(getChuid());
  EXPECT_EQ(rig.authentications(), 1u);
  rig.stack.resetSecureMessaging();
  EXPECT_FALSE(rig.stack.isSecureMessagingActive());
  auto response = rig.send(getChuid());
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(rig.authentications(), 2u);
  rig.expectInStep(rig.stack);
}

// --- the shared cache ------------------------------------------------------------------------------

TEST_F(OpacitySharedCache, SecondStackContinuesTheSession) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  opacity::OpacityStack second(&rig.recorder);
  bindCache(rig.stack, *cache, reader);
  bindCache(second, *cache, reader);

  for (opacity::OpacityStack* stack : {&rig.stack, &second, &second, &rig.stack, &second}) {
    auto response = rig.send(*stack, getChuid());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), 0x9000);
    EXPECT_EQ(rig.recorder.sent.back()[0], 0x0C);
    rig.expectInStep(*stack);
  }
  EXPECT_EQ(rig.authentications(), 1u);
}

// A cached entry whose chaining value lacks the response chain (or has another length) is not
// continued: the taker opens a session of its own.
TEST_F(OpacitySharedCache, StoredChainingOfAnotherLengthOpensANewSession) {
  for (const std::size_t length : {std::size_t{16}, std::size_t{31}, std::size_t{48}}) {
    SCOPED_TRACE(length);
    Rig rig(vcard::preset("piv-opacity-27-contact"));
    bindCache(rig.stack, *cache, reader);
    rig.send(getChuid());
    EXPECT_EQ(rig.authentications(), 1u);
    scframework::cache::SmSessionValues session = stored();
    ASSERT_TRUE(session.active);
    ASSERT_EQ(session.macChainingValue.size(), 32u);
    session.macChainingValue.resize(length);
    ASSERT_TRUE(store(session));

    auto response = rig.send(getChuid());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), 0x9000);
    EXPECT_EQ(rig.authentications(), 2u);
    rig.expectInStep(rig.stack);
  }
}

TEST_F(OpacitySharedCache, WithoutParameterCallbacksEachStackEstablishes) {
  Rig rig(vcard::preset("piv-opacity-27-contact"));
  opacity::OpacityStack second(&rig.recorder);
  rig.send(rig.stack, getChuid());
  rig.send(second, getChuid());
  EXPECT_EQ(rig.authentications(), 2u);
  rig.expectInStep(second);
}

TEST_F(OpacitySharedCache, BadCachedKeysAreClearedAndASessionOpened) {
  struct Row {
    const char* name;
    std::int32_t cipherKind;
    const char* cipherKey;
    const char* macKey;
  };
  const Row rows[] = {
      // Five bytes make no AES-128 cipher key.
      {"short AES-128 key", 3, "01 02 03 04 05", "01 02 03 04 05"},
      // Sixteen bytes for AES-192 build a key that fails only at its first use.
      {"AES-192 kind, 16 bytes", 4, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(vcard::preset("piv-opacity-27-contact"));
    scframework::cache::SmSessionValues bad;
    bad.active = 1;
    bad.encKeyKind = row.cipherKind;
    bad.encKey = vcard::fromHex(row.cipherKey);
    bad.macKeyKind = 15;
    bad.macKey = vcard::fromHex(row.macKey);
    ASSERT_TRUE(store(bad));
    bindCache(rig.stack, *cache, reader);

    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<ResponseApdu> response;
      ASSERT_NO_THROW(response = rig.send(getChuid()));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->getSw(), 0x9000);
    }
    EXPECT_EQ(rig.authentications(), 1u);
    const scframework::cache::SmSessionValues session = stored();
    EXPECT_EQ(session.encKeyKind, 3);
    EXPECT_EQ(session.encKey.size(), 16u);
    EXPECT_EQ(session.macKey.size(), 32u);
  }
}

}  // namespace
