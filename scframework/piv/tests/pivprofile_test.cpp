// The PIV card model: rule tests, PIN attributes, algorithm tables, the decipherment test, the
// off-card key history file, and the profile's credentials, certificates, data objects, keys and
// mechanisms over described cards.
#include "scframework/piv/pivprofile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/tests/profiletest.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using card::testing::hexOf;
using datamodel::AccessCondition;
using testing::CardInputs;
using testing::ProfileService;

TEST(PivProfile, RuleTests) {
  datamodel::CredentialMap credentials;
  // The ids are what the last column of the table refers to: 1 for the PIN, 4 for the PUK, 6 for
  // the signature PIN and 8 for the biometric credential.
  credentials.emplace(1, std::make_unique<datamodel::PasswordCredential>(0, 1, 0x80, "PIN"));
  credentials.emplace(4, std::make_unique<datamodel::PasswordCredential>(4, 4, 0x81, "PUK"));
  credentials.emplace(6, std::make_unique<datamodel::PasswordCredential>(1, 6, 0x80, "Signature PIN"));
  credentials.emplace(8, std::make_unique<datamodel::BiometricCredential>(1, 0, 8, 0x96, "Biometric"));
  datamodel::CredentialMap adminOnly;
  adminOnly.emplace(2, std::make_unique<datamodel::ChallengeResponseCredential>(3, 2, 0x9B, "Admin SOKEY"));
  struct Row {
    std::uint8_t rule;
    bool needsCredential;
    bool update;
    std::uint8_t credential;  // over the PIN, PUK, signature PIN and biometric credentials
  };
  // The low nibble selects the credential: 01, 11, 21 and 31 all lead to credential 1, and 00, 10
  // and 20 to 0. The high nibble matters for updates: 01 and 11 allow them, 21 and 31 do not. FF
  // stands for no credential. Rule 06 resolves to the PUK although it does not count as needing a
  // credential.
  const Row rows[] = {
      {0x00, false, true, 0},    {0xFF, false, false, 0xFF}, {0x01, true, true, 1},     {0x02, true, true, 1},
      {0x03, true, true, 1},     {0x04, true, true, 6},      {0x05, true, true, 6},     {0x06, false, false, 4},
      {0x07, false, false, 0xFF}, {0x08, true, true, 1},     {0x09, true, true, 1},     {0x0A, true, true, 8},
      {0x0B, false, false, 0xFF}, {0x11, true, true, 1},     {0x21, true, false, 1},    {0x31, true, false, 1},
      {0x10, false, false, 0},   {0x20, false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(hexOf(Bytes{row.rule}));
    EXPECT_EQ(requiresCredential(row.rule), row.needsCredential);
    EXPECT_EQ(updateAllowed(row.rule), row.update);
    EXPECT_EQ(defaultCredentialFor(row.rule, credentials), row.credential);
  }
  EXPECT_EQ(defaultCredentialFor(0x06, adminOnly), 2) << "the challenge-response credential after the PINs";
  EXPECT_EQ(defaultCredentialFor(0x01, adminOnly), 0xFF) << "no user PIN";
}

// What a rule lets the holder of the credentials update, as the maker's cards enforce it (the
// virtual card's rows of PivAccessRules.UpdatesFollowThePublishedRules), and which credentials the
// card is asked about for it.
TEST(PivProfile, UpdatePermittedByTheHeldCredentials) {
  // The trace prints these as numbers: 0 for none, 1 for the PIN, 2 for the finger and 3 for the
  // administrator.
  enum Held { None, Pin, Finger, Administrator };
  struct Row {
    std::uint8_t rule;
    Held held;
    bool permitted;
    bool asksPin;
    bool asksFinger;
  };
  // An administrator is let through without a question to the card, even for FF. Otherwise the
  // rule decides which credential is asked about: 01 with a finger held asks for the PIN, gets no
  // and is refused, while 0A asks for the finger only. Rule 00 permits without asking.
  const Row rows[] = {
      {0x06, None, false, false, false},         {0x06, Pin, false, false, false},
      {0x06, Administrator, true, false, false}, {0x01, None, false, true, false},
      {0x01, Pin, true, true, false},            {0x01, Finger, false, true, false},
      {0x01, Administrator, true, false, false}, {0x04, Pin, true, true, false},
      {0x05, Pin, true, true, false},            {0x08, Pin, true, true, false},
      {0x0A, Finger, true, false, true},         {0x0A, Pin, false, false, true},
      {0x00, None, true, false, false},          {0xFF, Pin, false, false, false},
      {0xFF, Administrator, true, false, false}, {0x11, Pin, true, true, false},
      {0x11, None, false, true, false},
      // Left to the card: a combination of credentials, a nibble without a credential here.
      {0x21, None, true, false, false},          {0x31, None, true, false, false},
      {0x07, None, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(hexOf(Bytes{row.rule}) + " held " + std::to_string(row.held));
    int pinAsked = 0;
    int fingerAsked = 0;
    HeldCredentials held;
    held.administrator = row.held == Administrator;
    // The comma expression counts the call first and then gives the answer, so both the result and
    // the number of questions can be checked.
    held.pin = [&] { return ++pinAsked, row.held == Pin; };
    held.fingerprint = [&] { return ++fingerAsked, row.held == Finger; };
    EXPECT_EQ(updatePermitted(row.rule, held), row.permitted);
    // The exact count makes an unneeded question fail, and a repeated one as well.
    EXPECT_EQ(pinAsked, row.asksPin ? 1 : 0);
    EXPECT_EQ(fingerAsked, row.asksFinger ? 1 : 0);
  }
}

TEST(PivProfile, PinAttributes) {
  struct Row {
    std::uint8_t policy;
    std::uint8_t minSize;
    std::uint8_t maxSize;
    std::int32_t format;
  };
  // In these rows the low nibble is the minimum length, and the top bit raises the maximum from 8
  // to 16: D4 gives 4 and 16. The three bits between decide the format. With none of them set it
  // is 5, as for 86 and 00; with all three set it is 1, as for 74.
  const Row rows[] = {
      {0x86, 6, 16, 5}, {0x28, 8, 8, 0}, {0x16, 6, 8, 1}, {0x36, 6, 8, 1}, {0x44, 4, 8, 2},
      {0xD4, 4, 16, 2}, {0x64, 4, 8, 2}, {0x74, 4, 8, 1}, {0x00, 0, 8, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(hexOf(Bytes{row.policy}));
    const datamodel::PinAttribute attribute = pinAttributeFromPolicy(row.policy);
    EXPECT_EQ(attribute.minSize, row.minSize);
    EXPECT_EQ(attribute.maxSize, row.maxSize);
    // The field reserved for the PIN always has the maximum length here, so a change of the
    // maximum also changes the padded length.
    EXPECT_EQ(attribute.reservedSize, row.maxSize);
    EXPECT_EQ(attribute.format, row.format);
    EXPECT_TRUE(attribute.padded);
    EXPECT_EQ(attribute.paddingChar, 0xFF);
    // The policy byte carries no date, yet the attribute must come with a change date that is not
    // zero.
    EXPECT_FALSE(attribute.lastChange.isZero());
  }
  const datamodel::PinAttribute user = defaultUserPinAttribute();
  // Comparing the four numbers as vectors prints all of them when one differs. These are the
  // values used when no policy byte is available.
  EXPECT_EQ(std::vector<int>({user.minSize, user.maxSize, user.reservedSize, user.format}),
            std::vector<int>({4, 8, 8, 1}));
  const datamodel::PinAttribute unblock = defaultUnblockPinAttribute();
  EXPECT_EQ(std::vector<int>({unblock.minSize, unblock.maxSize, unblock.reservedSize, unblock.format}),
            std::vector<int>({8, 8, 8, 5}));
}

TEST(PivProfile, AlgorithmTables) {
  struct Row {
    std::uint32_t algorithm;
    std::uint32_t bits;
    std::int32_t mechanism;
    const char* ecParams;
  };
  // Curve identifiers: RFC 5480 section 2.1.1.1 (secp224r1, secp256r1, secp384r1, secp521r1).
  const Row rows[] = {
      {0x01, 112, 23, ""},        {0x03, 192, 23, ""},
      {0x05, 3072, 23, ""},       {0x06, 1024, 23, ""},
      {0x07, 2048, 23, ""},       {0x08, 128, 23, ""},
      {0x0C, 256, 23, ""},        {0x0E, 224, 35, "06052B81040021"},
      {0x11, 256, 36, "06082A8648CE3D030107"}, {0x14, 384, 37, "06052B81040022"},
      {0x15, 521, 38, "06052B81040023"},       {0x16, 4096, 23, ""},
      {0xFF, 0, 23, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.algorithm);
    EXPECT_EQ(keySizeForAlgorithm(row.algorithm), row.bits);
    EXPECT_EQ(signatureMechanismsForAlgorithm(row.algorithm), std::vector<std::int32_t>{row.mechanism});
    // The parameters are a DER object identifier with tag and length: 06 05 2B81040022 is
    // 1.3.132.0.34, where 2B stands for 1.3 and 81 04 for 132.
    EXPECT_EQ(hexOf(ecParamsForAlgorithm(row.algorithm)), row.ecParams);
  }
  // An unknown or empty curve name gives an empty result instead of an error.
  EXPECT_TRUE(ecParamsForCurveName("no-such-curve").empty());
  EXPECT_TRUE(ecParamsForCurveName("").empty());
}

TEST(PivProfile, CertificateAllowsDecipherment) {
  struct Row {
    const char* name;
    std::string keyUsage;
    bool allows;
  };
  // One usage that fits, encipherment of keys or data or key agreement, is enough. A certificate
  // without the extension restricts nothing and so allows decipherment.
  const Row rows[] = {
      {"no key usage", "", true},
      {"digital signature", "critical,digitalSignature", false},
      {"signature and non-repudiation", "critical,digitalSignature,nonRepudiation", false},
      {"key encipherment", "critical,keyEncipherment", true},
      {"data encipherment", "critical,dataEncipherment", true},
      {"key agreement", "critical,keyAgreement", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes der = testing::fixtureCertificate("rsa2048-b", row.keyUsage);
    EXPECT_EQ(certificateAllowsDecipherment(crypto::CertificateHandle(der)), row.allows);
    // The same certificate is tried again through the second overload, which finds it in the
    // application by key id 9D.
    datamodel::Application application("PIV");
    auto object = std::make_unique<datamodel::X509CertificateObject>("c");
    object->setId({0x9D});
    object->setValue(der);
    application.addCertificate(std::move(object));
    EXPECT_EQ(certificateAllowsDecipherment(Bytes{0x9D}, &application), row.allows);
    EXPECT_TRUE(certificateAllowsDecipherment(Bytes{0x9A}, &application)) << "no certificate of that key";
  }
  // Without an application, a certificate or a value there is nothing that forbids decipherment,
  // so the answer is true. Only a certificate that can be read and states other usages gives
  // false.
  EXPECT_TRUE(certificateAllowsDecipherment(Bytes{0x9D}, nullptr));
  datamodel::Application application("PIV");
  auto empty = std::make_unique<datamodel::X509CertificateObject>("c");
  empty->setId({0x9D});
  application.addCertificate(std::move(empty));
  EXPECT_TRUE(certificateAllowsDecipherment(Bytes{0x9D}, &application)) << "no value";
}

// Builds one sequence of an integer with the key reference followed by the certificate bytes as
// given: 83 with 308201 becomes 30 06 02 01 83 30 82 01. The certificate part need not be complete
// for these tests.
std::string entry(std::uint8_t reference, const std::string& certificate) {
  const Bytes value = bytes("0201" + hexOf(Bytes{reference}) + certificate);
  return hexOf(vcard::tlv({0x30}, value));
}
std::string file(const std::string& entries) { return hexOf(vcard::tlv({0x30}, bytes(entries))); }

TEST(PivProfile, OffCardKeyHistoryFile) {
  std::string twentyOne;
  // The references run from 82 to 96, one entry more than the parser keeps.
  for (int i = 0; i < 21; ++i) twentyOne += entry(static_cast<std::uint8_t>(0x82 + i), "AA");
  struct Row {
    const char* name;
    std::string bytes;
    bool parses;
    std::vector<std::string> entries;  // key reference and certificate
  };
  // Two kinds of faulty input are told apart. An entry too short to hold a reference is skipped
  // and the rest still counts. A wrong tag, or a length that runs past the end, rejects the whole
  // file. In the row "entry past the end" the inner length claims 5 bytes while 3 are left. A
  // valid file without entries parses to an empty list.
  const Row rows[] = {
      {"two entries", file(entry(0x83, "308201") + entry(0x84, "3003")), true, {"83308201", "843003"}},
      {"entry of two bytes skipped", file("30020201" + entry(0x85, "30")), true, {"8530"}},
      {"empty entry skipped", file("3000" + entry(0x85, "30")), true, {"8530"}},
      {"entry without certificate", file(entry(0x86, "")), true, {"86"}},
      {"no entries", "3000", true, {}},
      {"long-form lengths", "3081053003020187", true, {"87"}},
      {"the first 20 of 21", file(twentyOne), true, {}},
      {"outer not a sequence", "3100", false, {}},
      {"entry not a sequence", file("0403020183"), false, {}},
      {"entry past the end", "30053005020183", false, {}},
      {"empty", "", false, {}},
      {"one byte", "30", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parseOffCardCertificates(bytes(row.bytes));
    ASSERT_EQ(parsed.has_value(), row.parses);
    if (!parsed) continue;
    std::vector<std::string> got;
    for (const auto& e : *parsed) got.push_back(hexOf(Bytes{e.keyReference}) + hexOf(e.certificate));
    // This row leaves its expected list empty and is checked here instead, so its name must match
    // the table. The twentieth reference is 82 + 13 hex = 95; the entry for 96 is dropped.
    if (std::string(row.name) == "the first 20 of 21") {
      ASSERT_EQ(got.size(), 20u);
      EXPECT_EQ(got.front(), "82AA");
      EXPECT_EQ(got.back(), "95AA");
    } else {
      EXPECT_EQ(got, row.entries);
    }
  }
}

std::unique_ptr<datamodel::CardContent> build(const CardInputs& inputs, card::Settings settings = {},
                                              bool contactless = false, const Bytes& offCard = {},
                                              ProfileService* use = nullptr) {
  // The local service is used when the caller passes none, and it ends with this function while
  // the returned content lives on. A caller that wants to look at the recorded reads afterwards
  // passes its own, made from the same inputs.
  ProfileService own(inputs);
  ProfileService& service = use ? *use : own;
  // The settings go to the service and to the builder, so both work with the same values.
  service.setSettings(settings);
  return buildPivCardContent(service, settings, contactless, offCard);
}

// One expected credential. The id is its number within the content and cardId the reference on the
// card. They are separate because several credentials can share a reference: the PIN is 1 and the
// signature PIN 6, both over 80.
struct Expect {
  std::string label;
  std::int32_t purpose;
  std::uint8_t id;
  std::uint8_t cardId;
  bool local;
};

void expectCredentials(datamodel::Application& application, const std::vector<Expect>& expected) {
  // The size is asserted first because the loop indexes both lists together. The order is part of
  // the expectation, and the labels are printed when the number is off.
  ASSERT_EQ(application.localCredentials().size(), expected.size()) << ::testing::PrintToString(
      testing::credentialLabels(application));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const datamodel::Credential& c = *application.localCredentials()[i];
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(c.getLabel(), expected[i].label);
    EXPECT_EQ(c.getSecretPurpose(), expected[i].purpose);
    EXPECT_EQ(c.getCredentialId(), expected[i].id);
    EXPECT_EQ(c.getCardCredentialId(), expected[i].cardId);
    EXPECT_EQ(c.isLocal(), expected[i].local);
  }
}

// Throws instead of returning null when the label is absent or belongs to another kind of
// credential, so callers can use the reference directly and the test fails with the label in its
// message.
const datamodel::PasswordCredential& pin(datamodel::Application& application, const std::string& label) {
  const auto* found = dynamic_cast<const datamodel::PasswordCredential*>(testing::credentialByLabel(application, label));
  if (!found) throw std::runtime_error("no credential " + label);
  return *found;
}

// The order is use, change, reset; the expected triples in the rows below rely on it.
std::vector<bool> smFlags(const datamodel::Credential& credential) {
  return {credential.isUseRequiredSM(), credential.isChangeRequiredSM(), credential.isResetRequiredSM()};
}

TEST(PivProfile, Credentials) {
  struct Row {
    const char* name;
    std::function<void(CardInputs&, card::Settings&)> describe;
    std::function<void(datamodel::Application&, ProfileService&)> check;
  };
  // Each row starts from the default card description, changes a few fields in the first function
  // and checks the built application in the second. The first row changes nothing and is the
  // baseline for the others.
  const Row rows[] = {
      {"applet 0242, PIV PIN primary", [](CardInputs&, card::Settings&) {},
       [](datamodel::Application& a, ProfileService&) {
         expectCredentials(a, {{"PIN", 0, 1, 0x80, true},
                               {"Signature PIN", 1, 6, 0x80, true},
                               {"Admin SOKEY", 3, 2, 0x9B, false},
                               {"SO PIN", 3, 4, 0x82, true},
                               {"PUK", 4, 5, 0x81, true}});
         EXPECT_EQ(pin(a, "PIN").getMinSize(), 6);
         // Credential 2 is the administration key, which unblocks both the PIN and the SO PIN on
         // this card.
         EXPECT_EQ(pin(a, "PIN").getUnblockCredentialIds(), Bytes{2});
         EXPECT_EQ(pin(a, "SO PIN").getMinSize(), 8);
         EXPECT_EQ(pin(a, "SO PIN").getFormat(), 1);
         EXPECT_EQ(pin(a, "SO PIN").getUnblockCredentialIds(), Bytes{2});
         EXPECT_EQ(pin(a, "PUK").getMinSize(), 8);
         EXPECT_TRUE(pin(a, "PUK").getUnblockCredentialIds().empty());
         const auto* admin = dynamic_cast<const datamodel::ChallengeResponseCredential*>(
             testing::credentialByLabel(a, "Admin SOKEY"));
         ASSERT_NE(admin, nullptr);
         EXPECT_EQ(admin->getKeyAlgoId(), 4);
         // The administration key is changed under itself, and its unblock list holds the single
         // entry FF, whereas that of the PUK above is empty.
         EXPECT_EQ(admin->getChangeCredentialId(), 2);
         EXPECT_EQ(admin->getUnblockCredentialIds(), Bytes{0xFF});
       }},
      {"policy 2020: global PIN primary",
       [](CardInputs& c, card::Settings&) {
         c.policy = 0x2020;
         (*c.chv)[3] = 0x87;
         (*c.chv)[4] = 0x0A;
       },
       [](datamodel::Application& a, ProfileService&) {
         // With the global PIN as primary, both PIN credentials move to reference 00 and are no
         // longer local, the PUK moves to 01, and the SO PIN disappears.
         expectCredentials(a, {{"PIN", 0, 1, 0x00, false},
                               {"Signature PIN", 1, 6, 0x00, false},
                               {"Admin SOKEY", 3, 2, 0x9B, false},
                               {"PUK", 4, 5, 0x01, true}});
         // Policy byte 87 gives these limits: low nibble 7 for the minimum, top bit for a maximum
         // of 16. The signature PIN follows the same byte, while the PUK takes its minimum of 10
         // from 0A.
         EXPECT_EQ(pin(a, "PIN").getMinSize(), 7);
         EXPECT_EQ(pin(a, "PIN").getMaxSize(), 16);
         EXPECT_EQ(pin(a, "Signature PIN").getMinSize(), 7);
         EXPECT_EQ(pin(a, "PUK").getMinSize(), 10);
       }},
      {"policy 2010: the PIV PIN stays primary",
       [](CardInputs& c, card::Settings&) { c.policy = 0x2010; },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(pin(a, "PIN").getCardCredentialId(), 0x80);
         EXPECT_NE(testing::credentialByLabel(a, "SO PIN"), nullptr);
       }},
      {"policy 2020 on card kind 2",
       [](CardInputs& c, card::Settings&) {
         c.policy = 0x2020;
         c.cardType = 11;
       },
       [](datamodel::Application& a, ProfileService&) {
         // On this card type the administration key and the SO PIN are left out, and the PUK takes
         // id 4, which belongs to the SO PIN on the default card. An id therefore does not
         // identify a role across card types, and the unblock lists must follow the move from 2 to
         // 4.
         expectCredentials(a, {{"PIN", 0, 1, 0x00, false}, {"Signature PIN", 1, 6, 0x00, false},
                               {"PUK", 4, 4, 0x01, true}});
         EXPECT_EQ(pin(a, "PIN").getUnblockCredentialIds(), Bytes{4});
         EXPECT_EQ(pin(a, "Signature PIN").getUnblockCredentialIds(), Bytes{4});
       }},
      {"card kind 2: PUK is credential 4, the unblock credential",
       [](CardInputs& c, card::Settings&) { c.cardType = 11; },
       [](datamodel::Application& a, ProfileService&) {
         expectCredentials(a, {{"PIN", 0, 1, 0x80, true}, {"Signature PIN", 1, 6, 0x80, true},
                               {"PUK", 4, 4, 0x81, true}});
         EXPECT_EQ(pin(a, "PIN").getUnblockCredentialIds(), Bytes{4});
       }},
      {"policy byte 86", [](CardInputs& c, card::Settings&) { (*c.chv)[0] = 0x86; },
       [](datamodel::Application& a, ProfileService&) {
         // The first byte of 3FF3 governs the PIN here and is decoded as in the PinAttributes
         // test: 86 gives 6 to 16 characters.
         const auto& p = pin(a, "PIN");
         EXPECT_EQ(std::vector<int>({p.getMinSize(), p.getMaxSize(), p.getReservedSize(), p.getFormat()}),
                   std::vector<int>({6, 16, 16, 5}));
       }},
      {"policy byte 28", [](CardInputs& c, card::Settings&) { (*c.chv)[0] = 0x28; },
       [](datamodel::Application& a, ProfileService&) {
         const auto& p = pin(a, "PIN");
         EXPECT_EQ(std::vector<int>({p.getMinSize(), p.getMaxSize(), p.getReservedSize(), p.getFormat()}),
                   std::vector<int>({8, 8, 8, 0}));
       }},
      {"no 3FF3 and card type 5: all three SM flags",
       [](CardInputs& c, card::Settings&) {
         // Without 3FF3 there is no policy byte and no flag byte, so the limits come from the
         // fixed attributes and the secure messaging flags from the card type.
         c.chv.reset();
         c.cardType = 5;
       },
       [](datamodel::Application& a, ProfileService&) {
         // The card type sets the flags on the PIN and on the signature PIN, which share one card
         // reference, but not on the SO PIN.
         EXPECT_EQ(smFlags(pin(a, "PIN")), std::vector<bool>({true, true, true}));
         EXPECT_EQ(smFlags(pin(a, "Signature PIN")), std::vector<bool>({true, true, true}));
         EXPECT_EQ(smFlags(pin(a, "SO PIN")), std::vector<bool>({false, false, false}));
         EXPECT_EQ(pin(a, "PIN").getMinSize(), 4) << "the fixed user attribute";
         EXPECT_EQ(pin(a, "SO PIN").getFormat(), 5) << "the fixed unblock attribute";
         EXPECT_EQ(pin(a, "PUK").getMinSize(), 8);
       }},
      {"no 3FF3 and card type 7: no SM flags", [](CardInputs& c, card::Settings&) { c.chv.reset(); },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(smFlags(pin(a, "PIN")), std::vector<bool>({false, false, false}));
       }},
      {"SM flags from 3FF3, contact bytes",
       [](CardInputs& c, card::Settings&) {
         (*c.chv)[7] = 0x15;
         (*c.chv)[8] = 0x04;
         (*c.chv)[11] = 0x10;
       },
       [](datamodel::Application& a, ProfileService&) {
         // Once 3FF3 is present, its bytes decide the flags one by one, so the SO PIN can require
         // secure messaging for a reset alone.
         EXPECT_EQ(smFlags(pin(a, "PIN")), std::vector<bool>({true, true, true}));
         EXPECT_EQ(smFlags(pin(a, "SO PIN")), std::vector<bool>({false, false, true}));
         EXPECT_EQ(smFlags(pin(a, "PUK")), std::vector<bool>({false, false, false}));
       }},
      {"no key names the signature PIN",
       [](CardInputs& c, card::Settings&) { c.keys[1].contactUseRule.rule = 0x01; },
       [](datamodel::Application& a, ProfileService&) {
         // Rule 01 leads to the user PIN, so no key asks for credential 6 any more and the
         // credential is not listed.
         EXPECT_EQ(testing::credentialByLabel(a, "Signature PIN"), nullptr);
       }},
      {"the signature key is not present",
       [](CardInputs& c, card::Settings&) { c.keys[1] = testing::keyRecord(0x9C, 0, 3, 0x04, 0, false); },
       [](datamodel::Application& a, ProfileService&) {
         // The replaced record still carries rule 04 but is marked as not present, and such a key
         // does not bring in the signature PIN.
         EXPECT_EQ(testing::credentialByLabel(a, "Signature PIN"), nullptr);
       }},
      {"hideSignaturePin", [](CardInputs&, card::Settings& s) { s.reservedFlag = true; },
       [](datamodel::Application& a, ProfileService&) {
         // The setting wins although the signature key still has the rule that would call for this
         // credential.
         EXPECT_EQ(testing::credentialByLabel(a, "Signature PIN"), nullptr);
       }},
      {"certification mode: no second PUK", [](CardInputs&, card::Settings& s) { s.certificationMode = true; },
       [](datamodel::Application& a, ProfileService&) {
         // Compared with the first row only the PUK is gone; the order of the others stays.
         EXPECT_EQ(testing::credentialLabels(a),
                   std::vector<std::string>({"PIN", "Signature PIN", "Admin SOKEY", "SO PIN"}));
       }},
      {"AES administration key", [](CardInputs& c, card::Settings&) { c.keys[4].algorithm = 0x08; },
       [](datamodel::Application& a, ProfileService&) {
         const auto* admin = dynamic_cast<const datamodel::ChallengeResponseCredential*>(
             testing::credentialByLabel(a, "Admin SOKEY"));
         ASSERT_NE(admin, nullptr);
         // Algorithm 08 gives 3 here, where the default administration key gave 4.
         EXPECT_EQ(admin->getKeyAlgoId(), 3);
       }},
      {"administration key of another role", [](CardInputs& c, card::Settings&) { c.keys[4].role = 3; },
       [](datamodel::Application& a, ProfileService&) {
         // The key record is still there; it is the role that makes it a credential.
         EXPECT_EQ(testing::credentialByLabel(a, "Admin SOKEY"), nullptr);
       }},
      {"no discovery object: PIN 80, no biometric",
       [](CardInputs& c, card::Settings&) { c.policy.reset(); },
       [](datamodel::Application& a, ProfileService& s) {
         EXPECT_EQ(pin(a, "PIN").getCardCredentialId(), 0x80);
         EXPECT_EQ(testing::credentialByLabel(a, "Biometric"), nullptr);
         // The count shows that without a discovery object the biometric data is not even
         // requested from the card.
         EXPECT_EQ(std::count(s.reads.begin(), s.reads.end(), 0x7F61u), 0);
       }},
      {"on-card comparison with local references",
       [](CardInputs& c, card::Settings&) {
         c.policy = 0x5010;
         // Each entry is a reference, a type and a subtype. The two references 96 and 97 are the
         // local ones in this list.
         c.biometrics = {{0x96, 8, 0x05}, {0x97, 8, 0x06}, {0x20, 8, 0x01}};
         (*c.chv)[15] = 0x01;
       },
       [](datamodel::Application& a, ProfileService&) {
         const auto* bio = dynamic_cast<const datamodel::BiometricCredential*>(testing::credentialByLabel(a, "Biometric"));
         ASSERT_NE(bio, nullptr);
         EXPECT_EQ(bio->getCredentialId(), 8);
         // With local references the credential itself has card reference 00, and the real
         // references are found in its list.
         EXPECT_EQ(bio->getCardCredentialId(), 0x00);
         EXPECT_TRUE(bio->isLocal());
         EXPECT_EQ(bio->getChangeCredentialId(), 0xFF);
         EXPECT_EQ(bio->getUnblockCredentialIds(), Bytes{2});
         EXPECT_EQ(smFlags(*bio), std::vector<bool>({true, false, false}));
         const auto list = bio->getBioInfoList();
         // Reference 20 is left out, so two of the three entries remain, in their original order.
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(std::vector<int>({list[0].referenceQualifier, list[0].bioType, list[0].bioSubType,
                                     list[1].referenceQualifier, list[1].bioSubType}),
                   std::vector<int>({0x96, 8, 5, 0x97, 6}));
         EXPECT_EQ(testing::credentialLabels(a)[2], "Biometric");
       }},
      {"on-card comparison with the global reference",
       [](CardInputs& c, card::Settings&) {
         c.policy = 0x5010;
         c.biometrics = {{0x96, 8, 0x05}, {0x16, 8, 0x07}};
       },
       [](datamodel::Application& a, ProfileService&) {
         const auto* bio = dynamic_cast<const datamodel::BiometricCredential*>(testing::credentialByLabel(a, "Biometric"));
         ASSERT_NE(bio, nullptr);
         // With 16 in the list the credential takes that reference itself and is not local. The
         // local entry 96 is then left out, although it comes first.
         EXPECT_EQ(bio->getCardCredentialId(), 0x16);
         EXPECT_FALSE(bio->isLocal());
         const auto list = bio->getBioInfoList();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(std::vector<int>({list[0].referenceQualifier, list[0].bioType, list[0].bioSubType}),
                   std::vector<int>({0x16, 8, 7}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Inputs and settings are made anew for each row, because the row's first function changes
    // them.
    CardInputs inputs;
    card::Settings settings;
    row.describe(inputs, settings);
    ProfileService service(inputs);
    // The service is passed in so that the row's check can look at what was read while the content
    // was built.
    const auto content = build(inputs, settings, false, {}, &service);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->getLabel(), "PIV");
    ASSERT_EQ(content->applications().size(), 1u);
    row.check(testing::firstApplication(*content), service);
  }
}

// Its key usage allows key encipherment, so a key that gets this certificate keeps its decipher
// operation.
const datamodel::Bytes kOffCardSigner = testing::fixtureCertificate("rsa2048-c", "critical,keyEncipherment");

TEST(PivProfile, CertificatesDataObjectsAndKeys) {
  struct Row {
    const char* name;
    std::function<void(CardInputs&, card::Settings&, Bytes&)> describe;
    std::function<void(datamodel::Application&, ProfileService&)> check;
  };
  const Row rows[] = {
      {"applet 0242", [](CardInputs&, card::Settings&, Bytes&) {},
       [](datamodel::Application& a, ProfileService& s) {
         EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500}));
         // The list of reads is compared in full, so a needless read or a different order fails
         // too.
         EXPECT_EQ(s.fileReads, std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500}))
             << "only certificates of a size are read, in 3FF6 order";
         const auto* c = testing::certificate(a, 0x0101);
         EXPECT_EQ(c->getLabel(), "X.509 Certificate for PIV Authentication");
         EXPECT_EQ(c->getId(), Bytes{0x9A});
         EXPECT_EQ(c->getSize(), 1100u);
         EXPECT_FALSE(c->isPrivate());
         EXPECT_FALSE(c->isCopyable());
         // Rule 06 does not count as updatable in the RuleTests table, and the certificate takes
         // this flag from its container's update rule.
         EXPECT_FALSE(c->isModifiable()) << "update rule 06";
         EXPECT_TRUE(c->isStoredInCard());
         EXPECT_TRUE(a.opaqueDataObjects().empty()) << "data objects only when asked";
         EXPECT_TRUE(a.secretKeys().empty()) << "secret keys only when asked";
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D, 0x9E}));
       }},
      {"a size-0 certificate container is skipped",
       [](CardInputs& c, card::Settings&, Bytes&) { c.containers[2].size = 0; },
       [](datamodel::Application& a, ProfileService& s) {
         // Container 0100 has size 0 and is passed over without a read, which the count below
         // confirms.
         EXPECT_EQ(testing::certificate(a, 0x0100), nullptr);
         EXPECT_EQ(std::count(s.fileReads.begin(), s.fileReads.end(), 0x0100), 0);
       }},
      {"a 0xA0020006 read is kept with an empty value",
       [](CardInputs& c, card::Settings&, Bytes&) { c.files[0x0100] = {ServiceResult::SecurityIssue, {}}; },
       [](datamodel::Application& a, ProfileService&) {
         const auto* c = testing::certificate(a, 0x0100);
         // A read refused with this code still shows that a certificate exists, so the object
         // stays in the list without a value. Callers must expect a certificate whose value is
         // empty.
         ASSERT_NE(c, nullptr);
         EXPECT_TRUE(c->getValue().empty());
       }},
      {"other failed or empty reads drop the certificate",
       [](CardInputs& c, card::Settings&, Bytes&) {
         c.files[0x0100] = {ServiceResult::AccessDenied, {}};
         c.files[0x0102] = {ServiceResult::Success, {}};
       },
       [](datamodel::Application& a, ProfileService&) {
         // AccessDenied drops 0100, and a successful read without bytes drops 0102. Only the code
         // in the row above keeps an empty certificate.
         EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0500}));
       }},
      {"private and updatable by the rules",
       [](CardInputs& c, card::Settings&, Bytes&) {
         c.containers[1].contactReadRule.rule = 0x01;
         c.containers[1].contactUpdateRule.rule = 0x11;
       },
       [](datamodel::Application& a, ProfileService&) {
         const auto* c = testing::certificate(a, 0x0101);
         // Read rule 01 needs a credential, which makes the object private. Update rule 11 allows
         // updates, and that sets both the modifiable and the destroyable flag.
         EXPECT_TRUE(c->isPrivate());
         EXPECT_TRUE(c->isModifiable());
         EXPECT_TRUE(c->isDestroyable());
       }},
      {"contactless read rule", [](CardInputs& c, card::Settings&, Bytes&) { c.containers[1].contactlessReadRule.rule = 0x01; },
       [](datamodel::Application& a, ProfileService&) { EXPECT_FALSE(testing::certificate(a, 0x0101)->isPrivate()); }},
      {"data objects when asked",
       [](CardInputs& c, card::Settings& s, Bytes&) {
         s.exposeDataObjects = true;
         // Read rule 01 and update rule FF: this object ends up private and not modifiable. The
         // record after it has size 0 and is skipped like an empty certificate.
         c.containers.push_back(testing::containerRecord(0x5FC103, 800, 0x01, 0xFF));
         c.containers.push_back(testing::containerRecord(0x7F61, 0));
         c.containers.push_back(testing::containerRecord(0x123456, 50));  // unknown tag
       },
       [](datamodel::Application& a, ProfileService& s) {
         // The two are the object already described by the default card and the fingerprints added
         // above. The object of size 0 and the unknown tag give nothing.
         ASSERT_EQ(a.opaqueDataObjects().size(), 2u);
         const auto& chuid = *a.opaqueDataObjects()[0];
         EXPECT_EQ(chuid.getLabel(), "Card Holder Unique Identifier");
         EXPECT_EQ(chuid.getPath().id, 0x3000);
         EXPECT_EQ(chuid.getSize(), 120u);
         EXPECT_EQ(chuid.getApplication(), "PIV");
         EXPECT_FALSE(chuid.getApplicationOid().empty());
         // The last two parts of the identifier are the two bytes of container 3000 in decimal: 30
         // hex is 48, and 00 is 0.
         EXPECT_EQ(chuid.getApplicationOid(), oidToDer("2.16.840.1.101.3.7.2.48.0"));
         EXPECT_TRUE(chuid.getValue().empty()) << "not read";
         const auto& fingerprints = *a.opaqueDataObjects()[1];
         EXPECT_EQ(fingerprints.getLabel(), "Cardholder Fingerprints");
         EXPECT_TRUE(fingerprints.isPrivate());
         EXPECT_FALSE(fingerprints.isModifiable());
         EXPECT_EQ(std::count(s.fileReads.begin(), s.fileReads.end(), 0x3000), 0);
       }},
      {"IgnoreFullSignatureKey",
       [](CardInputs& c, card::Settings& s, Bytes&) {
         s.ignoreFullSignatureKey = true;
         c.keys.push_back(testing::keyRecord(0x10, 0x11, 4, 0x05));
         c.keys.push_back(testing::keyRecord(0x11, 0x11, 4, 0x05));
         c.keys.push_back(testing::keyRecord(0x12, 0x07, 4, 0x05));
         c.containers.push_back(testing::containerRecord(0x5F4E, 900));
         c.containers.push_back(testing::containerRecord(0xC1, 900));
         c.containers.push_back(testing::containerRecord(0xC2, 900));
         // The files exist and would read successfully, so the certificates are left out because
         // of the setting and not because of a failed read.
         c.files[0x5F4E] = {ServiceResult::Success, testing::fixtureCertificate("p256-a", "")};
         c.files[0xC1] = {ServiceResult::Success, testing::fixtureCertificate("p256-b", "")};
         c.files[0xC2] = {ServiceResult::Success, testing::fixtureCertificate("rsa2048-b", "")};
       },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500}));
         // Keys 10, 11 and 12 and their certificates are hidden together, and what remains equals
         // the first row.
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D, 0x9E}));
       }},
      {"full-signature keys shown",
       [](CardInputs& c, card::Settings&, Bytes&) {
         // Key 10 goes to the front and key 11 to the end, so the expected order below can show
         // that key 10 is moved behind all the others.
         c.keys.insert(c.keys.begin(), testing::keyRecord(0x10, 0x11, 4, 0x05));
         c.keys.push_back(testing::keyRecord(0x11, 0x14, 4, 0x15));
         c.containers.push_back(testing::containerRecord(0x5F4E, 900));
         c.files[0x5F4E] = {ServiceResult::Success, testing::fixtureCertificate("p256-a", "")};
       },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(testing::certificate(a, 0x5F4E)->getLabel(), "X.509 Certificate for Full Signature");
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D, 0x9E, 0x11, 0x10}))
             << "key 10 moved last";
         const auto* full = testing::privateKey(a, 0x10);
         EXPECT_EQ(full->getLabel(), "Full Signature Key");
         EXPECT_EQ(full->getAllowedMechanisms(), std::vector<std::int32_t>{36});
         // Hex 204 sets bits 2 and 9, and the access map is looked up by these same numbers.
         EXPECT_EQ(full->getKeyOperations().to_ulong(), 0x204u);
         EXPECT_EQ(full->getUserConsent(), 1);
         EXPECT_EQ(full->getDefaultCredentialId(), 6);
         // Credential 6 is what rule 05 resolves to in RuleTests. The first field differs by rule:
         // 1 for rule 04, 2 for rule 05, and 12 hex for rule 15, where the high nibble of the rule
         // is carried along.
         EXPECT_EQ(full->getKeyOperationAccess().at(2), (AccessCondition{2, 6, 0})) << "rule 05: alternative";
         const auto* spare = testing::privateKey(a, 0x11);
         EXPECT_EQ(spare->getLabel(), "Spare Key for Full Signature Key");
         EXPECT_EQ(spare->getAllowedMechanisms(), std::vector<std::int32_t>{37});
         EXPECT_EQ(spare->getKeyOperationAccess().at(9), (AccessCondition{0x12, 6, 0})) << "rule 15: combined";
       }},
      {"key 10 first of two stays first",
       [](CardInputs& c, card::Settings&, Bytes&) {
         c.keys = {testing::keyRecord(0x10, 0x11, 18, 0x01), testing::keyRecord(0x9A, 0x11, 6, 0x01)};
       },
       [](datamodel::Application& a, ProfileService&) {
         // Here key 10 keeps its place, unlike in the row above. Its label follows the role in the
         // record: 18 makes it the attestation key, 4 the full signature key.
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x10, 0x9A}));
         EXPECT_EQ(testing::privateKey(a, 0x10)->getLabel(), "Attestation Key");
       }},
      {"attestation certificate and key hidden by IgnoreAttestationKey",
       [](CardInputs& c, card::Settings& s, Bytes&) {
         s.ignoreAttestationKey = true;
         c.keys.push_back(testing::keyRecord(0x10, 0x11, 18, 0x01));
         c.containers.push_back(testing::containerRecord(0x5F4E, 900));
         c.files[0x5F4E] = {ServiceResult::Success, testing::fixtureCertificate("p256-a", "")};
       },
       [](datamodel::Application& a, ProfileService&) {
         // Certificate and key disappear together; a certificate left without its key would still
         // be offered to callers.
         EXPECT_EQ(testing::certificate(a, 0x5F4E), nullptr);
         EXPECT_EQ(testing::privateKey(a, 0x10), nullptr);
       }},
      {"card authentication and spare keys hidden",
       [](CardInputs& c, card::Settings& s, Bytes&) {
         s.ignoreCardAuthenticationKey = true;
         s.ignoreKeySpareContainer = true;
         c.keys.push_back(testing::keyRecord(0x1A, 0x11, 6, 0x01));
         c.containers.push_back(testing::containerRecord(0xCA, 900));
         c.files[0xCA] = {ServiceResult::Success, testing::fixtureCertificate("p256-a", "")};
       },
       [](datamodel::Application& a, ProfileService&) {
         // Two settings act here: one removes container 0500 with key 9E, the other container CA
         // with key 1A.
         EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102}));
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D}));
       }},
      {"key attributes",
       [](CardInputs& c, card::Settings&, Bytes&) {
         c.keys.push_back(testing::keyRecord(0x83, 0x07, 5, 0x01));
         // The record is given the tag 5FC10E, while the file and the later lookups use the
         // container id 1002.
         c.containers.push_back(testing::containerRecord(0x5FC10E, 900));
         c.files[0x1002] = {ServiceResult::Success, testing::fixtureCertificate("rsa2048-b", "")};
       },
       [](datamodel::Application& a, ProfileService&) {
         const auto* auth = testing::privateKey(a, 0x9A);
         EXPECT_EQ(auth->getKeyType(), datamodel::kKeyTypeEc);
         EXPECT_EQ(auth->getLabel(), "PIV Authentication Key");
         EXPECT_EQ(auth->getKeySize(), 256u);
         // Bit 2 alone, although this is a curve key; only role 5 adds derivation.
         EXPECT_EQ(auth->getKeyOperations().to_ulong(), 0x004u) << "role 6: no derive";
         EXPECT_EQ(auth->getKeyProperties().to_ulong(), 0x10u);
         EXPECT_EQ(auth->getKeyGen(), 2);
         EXPECT_TRUE(auth->isPrivate());
         EXPECT_FALSE(auth->isModifiable());
         EXPECT_FALSE(auth->isDestroyable()) << "admin rule 06";
         EXPECT_EQ(auth->getDefaultCredentialId(), 1);
         // Rule 01 gives access kind 1 with credential 1, the user PIN.
         EXPECT_EQ(auth->getKeyOperationAccess().at(2), (AccessCondition{1, 1, 0}));
         // The static_cast holds only because this key is a curve key, as its type checked above
         // shows.
         EXPECT_EQ(hexOf(static_cast<const datamodel::EcPrivateKeyObject*>(auth)->getEcParams()),
                   "06082A8648CE3D030107");
         const auto* signature = testing::privateKey(a, 0x9C);
         EXPECT_EQ(signature->getKeyType(), datamodel::kKeyTypeRsa);
         EXPECT_EQ(signature->getKeyOperations().to_ulong(), 0x204u);
         EXPECT_EQ(signature->getUserConsent(), 1);
         EXPECT_EQ(signature->getDefaultCredentialId(), 6);
         EXPECT_EQ(signature->getKeyOperationAccess().at(9), (AccessCondition{1, 6, 0}));
         EXPECT_EQ(signature->getKeyProperties().to_ulong(), 0x0Bu);
         EXPECT_EQ(signature->getKeyGen(), 0);
         const auto* keyManagement = testing::privateKey(a, 0x9D);
         // Bit 8 alone: a curve key of this role does not sign, so its access differs from that of
         // 9A.
         EXPECT_EQ(keyManagement->getKeyOperations().to_ulong(), 0x100u) << "EC role 5: derive only";
         const auto* cardAuth = testing::privateKey(a, 0x9E);
         // Use rule 00 asks for no credential, so the key is not private, its default credential
         // is 0 and its access entry is all zero.
         EXPECT_FALSE(cardAuth->isPrivate());
         EXPECT_EQ(cardAuth->getDefaultCredentialId(), 0);
         EXPECT_EQ(cardAuth->getKeyOperationAccess().at(2), (AccessCondition{0, 0, 0}));
         EXPECT_EQ(cardAuth->getKeySize(), 384u);
         const auto* retired = testing::privateKey(a, 0x83);
         // Hex 026 is 02 + 04 + 20, bits 1, 2 and 5. The certificate in 1002 has no key usage,
         // which counts as allowing decipherment.
         EXPECT_EQ(retired->getKeyOperations().to_ulong(), 0x026u) << "RSA without key usage deciphers";
         EXPECT_EQ(retired->getLabel(), "Retired Key Management Key 2");
       }},
      {"secret keys when asked", [](CardInputs&, card::Settings& s, Bytes&) { s.loadOtherKeys = true; },
       [](datamodel::Application& a, ProfileService&) {
         // The administration key is the one symmetric key on the default card. It shows up here
         // as an object beside the credential of the same name, with the same type number 4.
         ASSERT_EQ(a.secretKeys().size(), 1u);
         const auto& admin = *a.secretKeys()[0];
         EXPECT_EQ(admin.getId(), Bytes{0x9B});
         EXPECT_EQ(admin.getKeyType(), 4);
         EXPECT_EQ(admin.getKeySize(), 192u);
         EXPECT_FALSE(admin.isPrivate());
         EXPECT_EQ(admin.getDefaultCredentialId(), 0);
         EXPECT_FALSE(admin.isDestroyable());
       }},
      {"contactless rules", [](CardInputs& c, card::Settings&, Bytes&) { c.keys[1].contactlessUseRule.rule = 0xFF; },
       [](datamodel::Application& a, ProfileService&) {
         const auto* signature = testing::privateKey(a, 0x9C);
         // Rule FF has no credential, so the default is FF. The key is then not private, although
         // nobody can use it this way, so the private flag alone does not tell whether a key is
         // usable.
         EXPECT_EQ(signature->getDefaultCredentialId(), 0xFF);
         EXPECT_FALSE(signature->isPrivate());
         EXPECT_EQ(signature->getKeyOperationAccess().at(2), (AccessCondition{0xFF, 0, 0}));
       }},
      {"off-card certificates",
       [](CardInputs& c, card::Settings&, Bytes& offCard) {
         c.keys.push_back(testing::keyRecord(0x83, 0x07, 5, 0x01));
         // Four entries test the merge: 9A already has a certificate on the card, the next is too
         // short to hold a reference, 85 has no key record here, and 83 has a key but no
         // certificate on the card.
         offCard = bytes(file(entry(0x9A, "3003020101") + "30020201" + entry(0x85, "3003020102") +
                              entry(0x83, hexOf(kOffCardSigner))));
       },
       [](datamodel::Application& a, ProfileService&) {
         // Only the entry for 83 adds a certificate, and it comes after those read from the card.
         EXPECT_EQ(testing::certificateContainers(a),
                   std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500, 0x1002}));
         EXPECT_NE(testing::certificate(a, 0x0101)->getValue(), bytes("3003020101"))
             << "the on-card certificate stays";
         const auto* offCard = testing::certificate(a, 0x1002);
         EXPECT_EQ(offCard->getValue(), kOffCardSigner);
         EXPECT_EQ(offCard->getId(), Bytes{0x83});
         // Marked as not stored in the card, so it can be told apart from the certificates that
         // were read.
         EXPECT_FALSE(offCard->isStoredInCard());
         EXPECT_EQ(offCard->getLabel(), "Retired X.509 Certificate for Key Management 2");
         // The off-card certificate also counts for the key's operations: its key encipherment
         // usage keeps the same 026 as a certificate on the card would.
         EXPECT_EQ(testing::privateKey(a, 0x83)->getKeyOperations().to_ulong(), 0x026u);
       }},
      {"off-card certificates disabled",
       [](CardInputs& c, card::Settings& s, Bytes& offCard) {
         s.disableOffCardCertificate = true;
         c.keys.push_back(testing::keyRecord(0x83, 0x07, 5, 0x01));
         offCard = bytes(file(entry(0x83, hexOf(kOffCardSigner))));
       },
       [](datamodel::Application& a, ProfileService&) { EXPECT_EQ(testing::certificate(a, 0x1002), nullptr); }},
      {"no 3FF6 and no 3FF7",
       [](CardInputs& c, card::Settings&, Bytes&) {
         c.keys.clear();
         c.containers.clear();
       },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_TRUE(a.certificates().empty());
         EXPECT_TRUE(a.privateKeys().empty());
         // The signature PIN and the administration key depend on the key records, so they go with
         // them. The other three do not need a key.
         EXPECT_EQ(testing::credentialLabels(a), std::vector<std::string>({"PIN", "SO PIN", "PUK"}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInputs inputs;
    card::Settings settings;
    Bytes offCard;
    row.describe(inputs, settings, offCard);
    ProfileService service(inputs);
    // The row's name decides that the content is built for the contactless interface, so renaming
    // that row would silently test the contact rules instead.
    const auto content = build(inputs, settings, std::string(row.name) == "contactless rules", offCard, &service);
    ASSERT_NE(content, nullptr);
    row.check(testing::firstApplication(*content), service);
  }
}

TEST(PivProfile, MechanismsByAppletVersion) {
  struct Row {
    std::uint16_t version;
    std::uint32_t rsaMaximum;
    std::uint32_t ecMaximum;
    bool p521Signature;
  };
  // The limits change between 0241 and 0242, and 0300 shows that they stay raised in a later
  // version.
  for (const Row& row : {Row{0x0241, 2048, 384, false}, Row{0x0242, 4096, 521, true}, Row{0x0300, 4096, 521, true}}) {
    SCOPED_TRACE(row.version);
    CardInputs inputs;
    inputs.version = row.version;
    const auto content = build(inputs);
    auto& mechanisms = testing::firstApplication(*content).cryptoMechanisms();
    // The one extra mechanism is 38, the one AlgorithmTables gives for the 521-bit curve; its
    // presence is checked by itself further down.
    EXPECT_EQ(mechanisms.size(), row.p521Signature ? 35u : 34u);
    // at() throws for an absent number, so these lines also check that the mechanism is there.
    EXPECT_EQ(mechanisms.at(1).maxKeySize, row.rsaMaximum);
    // The capability sets are compared as a whole, so an additional capability fails as well.
    EXPECT_EQ(mechanisms.at(1).mechanismCapabilities, (std::set<std::int32_t>{1, 3}));
    EXPECT_EQ(mechanisms.at(7).mechanismCapabilities, (std::set<std::int32_t>{1}));
    EXPECT_EQ(mechanisms.at(29).minKeySize, 1024u);
    EXPECT_EQ(mechanisms.at(32).mechanismCapabilities, (std::set<std::int32_t>{11}));
    EXPECT_EQ(mechanisms.at(33).maxKeySize, row.ecMaximum);
    EXPECT_EQ(mechanisms.at(36).minKeySize, 256u);
    EXPECT_EQ(mechanisms.at(41).minKeySize, 384u);
    EXPECT_EQ(mechanisms.count(38), row.p521Signature ? 1u : 0u);
    // Mechanism 31 must not appear with any of the three versions.
    EXPECT_EQ(mechanisms.count(31), 0u);
  }
}

}  // namespace
}  // namespace scframework::piv
