/*
 * Feeds byte strings to parseCertificateSignerElement and checks how much of each object survives.
 * The outer 53 object holds a 70 object with the certificate, a 71 object with one information
 * byte and then, optionally, 7F21 with the intermediate. Once the certificate has been read, a
 * fault further on only costs what follows it; without a certificate the result is null. The later
 * tests check that the getters hand out separate copies and that cut-off input is tolerated.
 */
#include "scframework/iso7816/certificatesigner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/iso7816/tests/smtest.h"

namespace {

using scframework::iso7816::parseCertificateSignerElement;
using Bytes = std::vector<std::uint8_t>;
using scframework::iso7816::smtest::hex;

struct Row {
  const char* name;
  const char* bytes;
  const char* certificate;   // null: no element
  const char* intermediate;  // null: none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SignerCases : public ::testing::TestWithParam<Row> {};

// The names also become test names, so they must be unique and hold only letters, digits and
// underscores. In with_intermediate the outer length 0E is 14: four bytes for the 70 object, three
// for 71 and seven for 7F21.
INSTANTIATE_TEST_SUITE_P(
    Objects, SignerCases,
    ::testing::Values(
        Row{"error_detection_code_at_the_end", "53 09 70 02 30 00 71 01 00 FE 00", "30 00", nullptr},
        Row{"with_intermediate", "53 0E 70 02 30 00 71 01 01 7F21 04 5F29 01 80", "30 00", "5F29 01 80"},
        Row{"empty_intermediate", "53 0A 70 02 30 00 71 01 00 7F21 00", "30 00", ""},
        Row{"two_byte_information_loses_what_follows", "53 0F 70 02 30 00 71 02 01 00 7F21 04 5F29 01 80", "30 00",
            nullptr},
        Row{"other_element_ends_the_walk", "53 0D 70 02 30 00 FE 00 7F21 04 5F29 01 80", "30 00", nullptr},
        Row{"information_missing", "53 04 70 02 30 00", "30 00", nullptr},
        Row{"cut_after_certificate", "53 10 70 02 30 00 71 01", "30 00", nullptr},
        Row{"certificate_past_the_end", "53 06 70 05 30 00", nullptr, nullptr},
        Row{"long_form_84", "53 07 70 84 00 00 00 02 30 00", nullptr, nullptr},
        Row{"no_certificate", "53 03 71 01 00", nullptr, nullptr},
        Row{"other_outer_tag", "54 09 70 02 30 00 71 01 00 FE 00", nullptr, nullptr},
        Row{"empty", "", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SignerCases, KeepsWhatWasReadBeforeABrokenRule) {
  const Bytes object = hex(GetParam().bytes);
  const auto signer = parseCertificateSignerElement(object.data(), object.size());
  ASSERT_EQ(signer != nullptr, GetParam().certificate != nullptr);
  if (!signer) return;
  const auto certificate = signer->getCertificate();
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(certificate->toVector(), hex(GetParam().certificate));
  const auto intermediate = signer->getIntermediateCvc();
  // An empty string in the row means an object that is present with no bytes, as in
  // empty_intermediate; null means no object. Comparing the pointers first keeps the two apart.
  ASSERT_EQ(intermediate != nullptr, GetParam().intermediate != nullptr);
  if (intermediate) {
    EXPECT_EQ(intermediate->toVector(), hex(GetParam().intermediate));
  }
  // size() is 0 even though a certificate is held, so it can't be used to ask whether the signer
  // has content.
  EXPECT_EQ(signer->size(), 0u);
}

TEST(CertificateSigner, EachCopyIsItsOwn) {
  const Bytes object = hex("53 0E 70 02 30 00 71 01 00 7F21 04 5F29 01 80");
  const auto signer = parseCertificateSignerElement(object.data(), object.size());
  ASSERT_NE(signer, nullptr);
  auto first = signer->getCertificate();
  auto second = signer->getCertificate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  (*first)[0] = 0xFF;
  EXPECT_EQ(second->toVector(), hex("30 00"));
  EXPECT_EQ(signer->getCertificate()->toVector(), hex("30 00"));
  auto cvc = signer->getIntermediateCvc();
  // Wiping one copy must not reach the bytes the signer keeps, which the next call hands out
  // again.
  cvc->wipe();
  EXPECT_EQ(signer->getIntermediateCvc()->toVector(), hex("5F29 01 80"));
}

// Every prefix, in a buffer of exactly its size, parses without a read past its end.
TEST(CertificateSigner, EveryPrefixStaysInside) {
  const Bytes whole = hex("53 10 70 02 30 00 71 01 01 7F21 04 5F29 01 80 FE 00");
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // Nothing is asserted on the result: an overread shows only as a crash or in a tool such as
    // AddressSanitizer. For n = 0, data() may be null, so the parser has to cope with that.
    const Bytes prefix(whole.begin(), whole.begin() + n);
    (void)parseCertificateSignerElement(prefix.data(), prefix.size());
  }
}

}  // namespace
