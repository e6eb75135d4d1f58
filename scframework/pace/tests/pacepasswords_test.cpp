/*
 * Checks how PACE passwords are ordered, matched to the card's announced protocols and turned into
 * octets. Most cases build a CardAccessInfo by hand and compare results as hex. Encoding is tested
 * in two stages, first with explicit type and length values and then through the entries of a
 * card, where absent bounds and missing entries count too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/pace/pacepasswords.h"

namespace {

using scframework::core::bytesToHex;
using scframework::pace::CardAccessInfo;
using scframework::pace::PasswordEntry;
namespace pace = scframework::pace;
using Bytes = scframework::core::IntBuffer<unsigned char>;

// Takes the characters themselves; building Bytes straight from a string would parse it as hex.
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
std::string passwordHex(const Bytes& b) { return bytesToHex(b.data(), b.size(), true); }

CardAccessInfo withPasswords(std::vector<int32_t> types) {
  CardAccessInfo info;
  for (int32_t type : types) info.passwords[type] = PasswordEntry{};
  return info;
}

// The result has its own order, 2 before 1 before 3, whatever the card lists. Password 4 is
// dropped when others are present and offered when it stands alone.
TEST(PacePasswords, OrderOfTheCardsPasswords) {
  const std::pair<std::vector<int32_t>, std::vector<int32_t>> cases[] = {
      {{3, 2}, {2, 3}},       {{4}, {4}},       {{}, {}},   {{1, 2, 3, 4}, {2, 1, 3}},
      {{3, 4}, {3}},          {{1}, {1}},
  };
  for (const auto& [present, order] : cases) EXPECT_EQ(pace::passwordOrder(withPasswords(present)), order);
}

TEST(PacePasswords, ChoiceOfThePaceInfo) {
  CardAccessInfo info;
  EXPECT_FALSE(pace::choosePaceInfo(info, 13));
  info.paceProtocols = {{"0.4.0.127.0.7.2.2.4.2.2", 2, 12}, {"0.4.0.127.0.7.2.2.4.2.4", 2, 13}};
  // An exact match on the parameter id wins. The ids 255 and 14 are not on the card, so the first
  // entry, 12, is taken.
  const std::pair<int32_t, int32_t> cases[] = {{13, 13}, {12, 12}, {255, 12}, {14, 12}};
  for (const auto& [wanted, chosen] : cases) {
    const auto record = pace::choosePaceInfo(info, wanted);
    ASSERT_TRUE(record) << wanted;
    EXPECT_EQ(record->parameterId, chosen) << wanted;
    EXPECT_FALSE(record->domainParameters) << wanted;
  }
  EXPECT_EQ(pace::choosePaceInfo(info, 13)->protocol, "0.4.0.127.0.7.2.2.4.2.4");
  // Unlike the choice above, the plain search does not fall back to another entry.
  EXPECT_FALSE(pace::findPaceInfoById(info, 14));
}

struct EncodingCase {
  const char* name;
  std::string password;
  int pwdType;
  uint8_t minLength, maxLength, storedLength, padChar;
  const char* encoded;
};

// Text outside its length bounds comes back unpadded, and for the digit types 1 and 4 so does text
// with a non-digit. Padding fills up to a multiple of the stored length, so eight octets stay
// eight. Packed digits 12345 become 12 34 5F and then FF up to eight octets. The length form
// starts with the digit count, 04, and fills with FF even though the pad value given is 00.
TEST(PacePasswords, EncodingByType) {
  const EncodingCase cases[] = {
      {"ASCII digits padded", "123456", 1, 4, 8, 8, 0xFF, "313233343536FFFF"},
      {"longer than the maximum", "123456", 1, 4, 5, 8, 0xFF, "313233343536"},
      {"shorter than the minimum", "123", 1, 4, 8, 8, 0xFF, "313233"},
      {"ASCII with a non-digit", "12A4", 1, 4, 8, 8, 0xFF, "31324134"},
      {"BCD, odd digit count", "12345", 0, 4, 8, 8, 0xFF, "12345FFFFFFFFFFF"},
      {"BCD with a non-digit: a padded copy", "12A4", 0, 4, 8, 8, 0x00, "3132413400000000"},
      {"as is", "abc", 2, 0, 8, 4, 0x00, "61626300"},
      {"digit values", "1234", 3, 4, 8, 8, 0x00, "0102030400000000"},
      {"length and digit values", "1234", 4, 4, 8, 8, 0x00, "0401020304FFFFFF"},
      {"length form with a non-digit", "12A4", 4, 4, 8, 8, 0x00, "31324134"},
      {"unknown type", "1234", 9, 4, 8, 8, 0xFF, "31323334"},
      {"stored length 0: no padding", "1234", 1, 4, 8, 0, 0xFF, "31323334"},
      {"already a multiple", "12345678", 1, 4, 8, 8, 0xFF, "3132333435363738"},
  };
  for (const EncodingCase& c : cases)
    EXPECT_EQ(passwordHex(pace::encodePasswordByType(text(c.password), c.pwdType, c.minLength, c.maxLength, c.storedLength,
                                               c.padChar)),
              c.encoded)
        << c.name;
  // With false, two digits share an octet and an odd count is filled with F. With true, each digit
  // has its own octet.
  EXPECT_EQ(passwordHex(pace::packDigits(text("12345"), false)), "12345F");
  EXPECT_EQ(passwordHex(pace::packDigits(text("907"), true)), "090007");
}

TEST(PacePasswords, EncodingFromTheCardAccessEntry) {
  CardAccessInfo info;
  PasswordEntry pin;
  pin.passwordType = 1;
  info.passwords[3] = pin;  // 4 to 8 digits, stored in 8, FF
  PasswordEntry puk;
  puk.passwordType = 1;
  puk.minLength = -1;  // absent bounds
  puk.maxLength = -1;
  puk.storedLength = -1;
  info.passwords[4] = puk;
  EXPECT_EQ(passwordHex(pace::encodePacePassword(3, text("123456"), info)), "313233343536FFFF");
  EXPECT_EQ(passwordHex(pace::encodePacePassword(4, text("12"), info)), "3132");
  // The card has no entry for password 2, so its text passes unchanged.
  EXPECT_EQ(passwordHex(pace::encodePacePassword(2, text("123456"), info)), "313233343536");
}

TEST(PacePasswords, MrzPassword) {
  // The ICAO Doc 9303-4 TD3 specimen.
  const std::string zone =
      "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
      "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
  Bytes password;
  ASSERT_TRUE(pace::mrzPassword(text(zone), password));
  // Joins number, birth date and expiry date, each with its check digit: L898902C36, 7408122 and
  // 1204159. Nationality and sex between them are skipped.
  EXPECT_EQ(std::string(password.data(), password.data() + password.size()), "L898902C3674081221204159");
  // On failure the output must keep its old content, here the letter x, which is 78.
  Bytes untouched = text("x");
  EXPECT_FALSE(pace::mrzPassword(text("NOT A ZONE"), untouched));
  EXPECT_EQ(passwordHex(untouched), "78");
}

}  // namespace
