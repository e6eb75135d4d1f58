/*
 * Checks the parser of card verifiable certificates on hand-written hex. The macros each spell one
 * element of the 7F21 template, and the tests join them in different orders, leave some out or add
 * others, then put the outer tag and length in front. Accepted input must give every field its
 * value whatever the order of the elements; refused input must give a null pointer.
 */
#include "scframework/piv/smcardverifiablecertificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/card/bytes.h"

namespace {

using scframework::core::IntBuffer;
using scframework::piv::parseSMCardVerifiableCertificate;

IntBuffer<unsigned char> hex(const std::string& text) { return IntBuffer<unsigned char>(vcard::fromHex(text)); }

// Six elements; 7F21 with its length is put around them per row.
#define PROFILE "5F29 01 80 "
// Each piece ends in a space so that neighbouring literals join into one hex string. The six take
// 4 + 4 + 5 + 10 + 4 + 4 = 31 bytes, hence the outer length 1F.
#define ISSUER "42 02 0102 "
#define SUBJECT "5F20 02 0304 "
#define KEY "7F49 07 06 02 2A03 86 01 04 "
#define ROLE "5F4C 01 07 "
#define SIGNATURE "5F37 01 55 "

// The elements come in the reverse of the order in which the macros are defined, so a parser that
// relied on position would fail here.
TEST(SMCardVerifiableCertificate, ReadsEveryField) {
  const auto cvc = parseSMCardVerifiableCertificate(hex("7F21 1F " ROLE SIGNATURE KEY SUBJECT ISSUER PROFILE));
  // Stops the test on null, since the lines below dereference the pointer.
  ASSERT_NE(cvc, nullptr);
  EXPECT_EQ(cvc->m_profileIdentifier, 0x80);
  EXPECT_EQ(cvc->m_issuerIdentificationNumber.toVector(), hex("0102").toVector());
  EXPECT_EQ(cvc->m_subjectIdentifier.toVector(), hex("0304").toVector());
  EXPECT_EQ(cvc->m_roleIdentifier, 0x07);
  EXPECT_EQ(cvc->m_signature.toVector(), hex("55").toVector());
  EXPECT_EQ(cvc->m_curveIdentifier.toVector(), hex("2A03").toVector());
  EXPECT_EQ(cvc->m_publicPoint.toVector(), hex("04").toVector());
  EXPECT_EQ(cvc->size(), 0u);
}

// Where a row adds or drops an element, the outer length follows: three more bytes make 1F into
// 22, and leaving out the four of the signature makes it 1B. The refusal then comes from the
// template's rules and not from a wrong length.
TEST(SMCardVerifiableCertificate, RefusesWhatBreaksTheTemplate) {
  struct Row {
    const char* name;
    const char* bytes;
  };
  const Row rows[] = {
      {"seventh_element", "7F21 22 " PROFILE ISSUER SUBJECT KEY ROLE SIGNATURE "53 01 00"},
      {"two_byte_profile", "7F21 20 5F29 02 8000 " ISSUER SUBJECT KEY ROLE SIGNATURE},
      {"second_issuer", "7F21 23 " PROFILE ISSUER ISSUER SUBJECT KEY ROLE SIGNATURE},
      {"extra_in_key", "7F21 22 " PROFILE ISSUER SUBJECT "7F49 0A 06 02 2A03 86 01 04 87 01 00 " ROLE SIGNATURE},
      {"curve_twice", "7F21 23 " PROFILE ISSUER SUBJECT "7F49 0B 06 02 2A03 06 02 2A03 86 01 04 " ROLE SIGNATURE},
      {"no_point", "7F21 1C " PROFILE ISSUER SUBJECT "7F49 04 06 02 2A03 " ROLE SIGNATURE},
      {"empty_key", "7F21 18 " PROFILE ISSUER SUBJECT "7F49 00 " ROLE SIGNATURE},
      {"no_signature", "7F21 1B " PROFILE ISSUER SUBJECT KEY ROLE},
      {"no_key", "7F21 15 " PROFILE ISSUER SUBJECT ROLE SIGNATURE},
      {"other_outer_tag", "7F4E 1F " PROFILE ISSUER SUBJECT KEY ROLE SIGNATURE},
      {"value_past_the_end", "7F21 1F " PROFILE ISSUER SUBJECT KEY ROLE "5F37 05 55"},
      {"long_form_84", "7F21 1F " PROFILE ISSUER SUBJECT KEY ROLE "5F37 84 00 00 00 01 55"},
      {"empty", ""},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's name tells which one failed.
  for (const Row& row : rows) EXPECT_EQ(parseSMCardVerifiableCertificate(hex(row.bytes)), nullptr) << row.name;
}

// In the key template any order is the template's; the curve still comes out as the curve.
TEST(SMCardVerifiableCertificate, PointBeforeCurve) {
  const auto cvc =
      parseSMCardVerifiableCertificate(hex("7F21 1F " PROFILE ISSUER SUBJECT "7F49 07 86 01 04 06 02 2A03 " ROLE SIGNATURE));
  ASSERT_NE(cvc, nullptr);
  EXPECT_EQ(cvc->m_curveIdentifier.toVector(), hex("2A03").toVector());
  EXPECT_EQ(cvc->m_publicPoint.toVector(), hex("04").toVector());
}

}  // namespace
