// The OPACITY stack against cards and relays that misbehave, over the in-process transport: a
// session that ends stays ended (its keys out of the layer and out of the shared cache, no
// command under a counter or chaining value used before), a plain status or a cut exchange ends
// it, a pairing code is forgotten only on the card's verified refusal, the card certificate is
// bound to its signer and suite, cards without extended length, and the bound on failed sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "scframework/opacity/tests/opacityrig.h"

namespace {

using namespace opacitytest;
using Action = vcard::FaultRule::Action;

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

// --- plain statuses ---------------------------------------------------------------------------------

// Under a session any plain status but 9000 and 61xx is an error in secure messaging: it is handed
// up as it came, and the session has ended (the card ends its own).
TEST(OpacityPlainStatus, EndsTheSession) {
  for (const std::uint16_t sw : {0x6A82, 0x6A80, 0x6D00, 0x6400, 0x6985, 0x6E00}) {
    SCOPED_TRACE(sw);
    Rig rig(vcard::preset("piv-opacity-27-contact"));
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    rig.card.addFault(faultRule({0x0C, 0xCB}, Action::Status, sw));
    EXPECT_EQ(swOf(rig.send(getChuid())), sw);
    EXPECT_FALSE(rig.stack.isSecureMessagingActive());
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    EXPECT_EQ(keyEstablishments(rig), 2u);
    EXPECT_EQ(rig.card.secureMessagingReuses(), std::vector<std::string>());
  }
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

}  // namespace
