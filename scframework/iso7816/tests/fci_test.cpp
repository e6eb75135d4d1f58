/*
 * Runs parseFci on hand-built application templates, well formed and broken, and checks which of
 * them yield an Fci and what that object then returns. The main table pairs a template's hex text
 * with the expected outcome and feeds one parameterised test; separate tests cover the application
 * label, truncated input and the full list of algorithm identifiers. The templates are glued
 * together from the text macros AID and AUTHORITY, so an outer length byte has to be recounted
 * whenever a piece is added or changed.
 */
#include "scframework/iso7816/fci.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/iso7816/tests/smtest.h"

namespace {

using scframework::iso7816::parseFci;
using Bytes = std::vector<std::uint8_t>;
using scframework::iso7816::smtest::hex;

std::unique_ptr<scframework::iso7816::Fci> parse(const Bytes& bytes) { return parseFci(bytes.data(), bytes.size()); }

// The PIV application identifier (SP 800-73-4) and its coexistent tag allocation authority.
#define AID "4F 0B A0 00 00 03 08 00 00 10 00 01 00 "
// The 0D (13) bytes under 79 are the whole AID element once more: 4F, 0B and 11 bytes. The row
// no_aid shows that this inner 4F does not stand in for the one that the outer template needs.
#define AUTHORITY "79 0D 4F 0B A0 00 00 03 08 00 00 10 00 01 00 "

struct Row {
  const char* name;
  const char* bytes;
  bool parses;
  std::uint8_t algorithm;  // of getFirstCryptoAlgorithm when it parses
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FciCases : public ::testing::TestWithParam<Row> {};

// In suite_27 the outer length is 23 (35): 13 bytes of AID, 15 of AUTHORITY and 7 of AC. A broken
// AC, as in malformed_ac where 80 claims five bytes and one is left, does not reject the template:
// it parses and the algorithm is 0.
INSTANTIATE_TEST_SUITE_P(
    Templates, FciCases,
    ::testing::Values(
        Row{"suite_27", "61 23 " AID AUTHORITY "AC 05 80 01 27 06 00", true, 0x27},
        Row{"first_80_counts", "61 24 " AID AUTHORITY "AC 06 80 01 03 80 01 27", true, 0x03},
        Row{"nested_template", "61 23 " AID "61 14 " AUTHORITY "AC 03 80 01 2E", true, 0x2E},
        Row{"outer_ac_before_nested", "61 1D " AID "AC 03 80 01 27 61 09 79 02 4F 00 AC 03 80 01 2E", true, 0x27},
        Row{"nested_without_authority_still_read", "61 14 " AID "61 05 AC 03 80 01 2E", true, 0x2E},
        Row{"label_url_and_length_info",
            "61 23 " AID "50 03 50 49 56 5F50 03 61 62 63 7F66 08 02 02 7F FF 02 02 7F FF", true, 0x00},
        Row{"no_ac", "61 1C " AID AUTHORITY, true, 0x00},
        Row{"only_oid", "61 20 " AID AUTHORITY "AC 02 06 00", true, 0x00},
        Row{"empty_80", "61 22 " AID AUTHORITY "AC 04 80 00 06 00", true, 0x00},
        Row{"empty_ac", "61 1E " AID AUTHORITY "AC 00", true, 0x00},
        Row{"malformed_ac", "61 21 " AID AUTHORITY "AC 03 80 05 27", true, 0x00},
        Row{"second_byte_ignored", "61 22 " AID AUTHORITY "AC 04 80 02 2D 27", true, 0x2D},
        Row{"no_aid", "61 14 " AUTHORITY "AC 03 80 01 27", false, 0},
        Row{"second_label", "61 13 " AID "50 01 41 50 01 42", false, 0},
        Row{"language_element", "61 12 " AID "5F2D 02 65 6E", false, 0},
        Row{"other_outer_tag", "6F 0D " AID, false, 0},
        Row{"value_past_the_end", "61 10 " AID "50 05 41", false, 0},
        Row{"long_form_84", "61 13 " AID "50 84 00 00 00 01 41", false, 0},
        Row{"long_form_85", "61 14 " AID "50 85 00 00 00 00 01 41", false, 0},
        Row{"empty", "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FciCases, ParseAndFirstAlgorithm) {
  // The input is a temporary that is gone after this statement, so the checks below also need the
  // Fci to hold its own copy of the identifier.
  const auto fci = parse(hex(GetParam().bytes));
  ASSERT_EQ(fci != nullptr, GetParam().parses);
  if (!fci) return;
  EXPECT_EQ(fci->getFirstCryptoAlgorithm(), GetParam().algorithm);
  EXPECT_EQ(fci->getApplicationIdentifier().toVector(), hex("A0 00 00 03 08 00 00 10 00 01 00"));
  EXPECT_EQ(fci->size(), 0u);
}

TEST(Fci, KeepsTheLabel) {
  const auto fci = parse(hex("61 12 " AID "50 03 50 49 56"));
  ASSERT_NE(fci, nullptr);
  ASSERT_NE(fci->getApplicationLabel(), nullptr);
  EXPECT_EQ(fci->getApplicationLabel()->toVector(), hex("50 49 56"));
  EXPECT_EQ(fci->getCryptographicAlgorithms(), nullptr);
}

// Every prefix, in a buffer of exactly its size, parses without a read past its end.
TEST(Fci, EveryPrefixStaysInside) {
  const Bytes whole = hex("61 2A " AID "50 03 50 49 56 61 16 " AUTHORITY "AC 05 80 01 27 06 00");
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // A fresh vector per prefix puts the end of the buffer right at byte n, where a memory checker
    // can notice a read beyond it. Prefix 0 is the empty input.
    const auto fci = parse(Bytes(whole.begin(), whole.begin() + n));
    if (fci) (void)fci->getFirstCryptoAlgorithm();
  }
}

// Every algorithm identifier the card lists, so that a suite anywhere among them can be found.
TEST(FciAlgorithms, AllIdentifiersInOrder) {
  struct Case {
    const char* ac;  // content of AC
    Bytes identifiers;
  };
  for (const Case& c : {Case{"80 01 27 06 00", {0x27}}, Case{"80 01 07 80 01 27 06 01 00", {0x07, 0x27}},
                        Case{"80 01 03 80 01 2E 80 01 27", {0x03, 0x2E, 0x27}},
                        Case{"80 00 80 01 2E 06 00", {0x2E}}, Case{"80 02 2D 27", {0x2D}}, Case{"06 00", {}},
                        Case{"80 05 27", {}}, Case{"", {}}}) {
    SCOPED_TRACE(c.ac);
    const Bytes ac = hex(c.ac);
    // Builds the template from the inside out so that both lengths follow from the content: five
    // bytes of AC give 13 + 2 + 5 = 20, hence 61 14. One length byte is enough only while the
    // content stays below 128 bytes.
    Bytes inner = hex(AID);
    inner.push_back(0xAC);
    inner.push_back(static_cast<std::uint8_t>(ac.size()));
    inner.insert(inner.end(), ac.begin(), ac.end());
    Bytes whole = {0x61, static_cast<std::uint8_t>(inner.size())};
    whole.insert(whole.end(), inner.begin(), inner.end());
    const auto fci = parse(whole);
    ASSERT_NE(fci, nullptr);
    EXPECT_EQ(fci->getCryptoAlgorithms(), c.identifiers);
  }
}

}  // namespace
