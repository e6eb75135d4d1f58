/*
 * Checks the credential classes: defaults, PIN length and change delay, the packing of PIN
 * attributes into one 64-bit value, lookups in a credential map, and cloning. Change times are
 * held as local calendar time, so the delay test first fixes the time zone and then makes its
 * times relative to now. The lookup tests hand raw pointers to a helper that puts them into a map,
 * which owns them from then on. Most rules are laid out as tables with one row per case.
 */
#include "scframework/datamodel/credential.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "scframework/core/pinencoding.h"

namespace scframework::datamodel {
namespace {

// Pins the local time zone for the test's conversions and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // getenv() points into the environment, which setenv() may change, so the old text is copied
    // first.
    if (const char* old = std::getenv("TZ")) m_old = old;
    setenv("TZ", zone, 1);
    // localtime_r() need not look at TZ by itself, so the new zone is made to apply here.
    tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set must be removed again, as an empty TZ is not the same as none.
    if (m_old)
      setenv("TZ", m_old->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_old;
};

// The values must follow the member order of CalendarTime and keep the bases of struct tm: months
// count from 0 and years from 1900.
CalendarTime localTimeAgo(int64_t seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  std::tm local{};
  localtime_r(&then, &local);
  return {local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
          local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
}

PinAttribute pinAttribute(uint8_t minSize, uint8_t maxSize) {
  PinAttribute pin;
  pin.minSize = minSize;
  pin.maxSize = maxSize;
  return pin;
}

TEST(PasswordCredentialTest, Defaults) {
  PasswordCredential credential;
  EXPECT_EQ(credential.getSecretType(), 0);
  EXPECT_EQ(credential.getSecretPurpose(), 0);
  EXPECT_TRUE(credential.isLocal());
  EXPECT_EQ(credential.getLifeCycleState(), 6);
  const PinAttribute pin = credential.getPinAttribute();
  EXPECT_EQ(pin.minSize, 4);
  EXPECT_EQ(pin.maxSize, 12);
  EXPECT_EQ(pin.reservedSize, 12);
  EXPECT_EQ(pin.format, 1);
  EXPECT_TRUE(pin.caseSensitive);
  EXPECT_TRUE(pin.padded);
  EXPECT_EQ(pin.paddingChar, 0xFF);
  EXPECT_TRUE(pin.initialized);
  EXPECT_FALSE(pin.contextDependent);
  EXPECT_FALSE(pin.lastChange.isZero());  // the time of construction
  EXPECT_EQ(pin.changeDelay, 0u);

  // Ties the defaults to the packed form: format 1 padded with 0xFF gives kind 16, next to the
  // sizes 4, 12 and 12 and the case flag.
  const uint64_t encoding = makePinEncoding(credential);
  EXPECT_EQ(core::pinEncodingKind(encoding), 16u);
  EXPECT_EQ(core::pinEncodingReservedLength(encoding), 12);
  EXPECT_TRUE(core::pinEncodingCaseSensitive(encoding));
  EXPECT_EQ(encoding, core::packPinEncoding(16, 4, 12, 12, true));
}

// Both limits are inclusive: with 4 to 8, the lengths 4 and 8 pass and 3 and 9 fail. A maximum of
// 0 means no upper limit, so 200 passes.
TEST(PasswordCredentialTest, IsLengthValid) {
  const struct {
    uint8_t minSize, maxSize;
    uint32_t length;
    bool valid;
  } rows[] = {{4, 8, 3, false}, {4, 8, 4, true}, {4, 8, 8, true}, {4, 8, 9, false}, {4, 0, 200, true}};
  for (const auto& row : rows) {
    PasswordCredential credential(0, 1, 0x80, "PIN", true, pinAttribute(row.minSize, row.maxSize));
    EXPECT_EQ(credential.isLengthValid(row.length), row.valid)
        << int(row.minSize) << "-" << int(row.maxSize) << " length " << row.length;
  }
}

// The delay counts in days: with a delay of 1, a change 23 hours ago is within it and one 25 hours
// ago is not. An all-zero time counts as within, even with delay 0 or a PIN that is not
// initialised. Once a time is recorded, a PIN that is not initialised is never within.
TEST(PasswordCredentialTest, IsWithinChangeDelay) {
  // Central European rules: one hour ahead of UTC, and two from the last Sunday in March to the
  // last Sunday in October. The guard must be in place before localTimeAgo() runs and outlive the
  // checks, so that times are made and read in the same zone.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* name;
    std::optional<int64_t> changedAgo;  // none: the all-zero time
    uint32_t delayDays;
    bool initialized;
    bool within;
  } rows[] = {
      {"no change recorded", std::nullopt, 0, true, true},
      {"no change recorded, not initialised", std::nullopt, 5, false, true},
      {"delay 0", 3600, 0, true, false},
      {"delay 1, 23 hours ago", 23 * 3600, 1, true, true},
      {"delay 1, 25 hours ago", 25 * 3600, 1, true, false},
      {"not initialised", 3600, 1, false, false},
  };
  for (const auto& row : rows) {
    PinAttribute pin;
    pin.changeDelay = row.delayDays;
    pin.initialized = row.initialized;
    PasswordCredential credential(0, 1, 0x80, "PIN", true, pin);
    // Set for the all-zero rows too, since the defaults test above shows that a fresh credential
    // does not start at zero.
    credential.setLastChangeTime(row.changedAgo ? localTimeAgo(*row.changedAgo) : CalendarTime{});
    EXPECT_EQ(credential.isWithinChangeDelay(), row.within) << row.name;
  }
}

// Format, padding flag and padding character decide together. Formats 1 and 2 give kind 16 only
// when padded with 0xFF, format 0 gives 32 when padded, and the other rows give 0.
TEST(PasswordCredentialTest, PinEncodingKindByFormatAndPadding) {
  const struct {
    const char* name;
    int32_t format;
    bool padded;
    uint8_t paddingChar;
    uint32_t kind;
  } rows[] = {
      {"ascii padded 0xFF", 1, true, 0xFF, 16}, {"utf-8 padded 0xFF", 2, true, 0xFF, 16},
      {"ascii padded 0x00", 1, true, 0x00, 0},  {"ascii not padded", 1, false, 0xFF, 0},
      {"bcd padded", 0, true, 0x00, 32},        {"bcd not padded", 0, false, 0xFF, 0},
      {"format 5", 5, true, 0xFF, 0},
  };
  for (const auto& row : rows) {
    PinAttribute pin;
    pin.format = row.format;
    pin.padded = row.padded;
    pin.paddingChar = row.paddingChar;
    // The sizes are the same in every row, so a difference between the packed values comes from
    // the kind alone.
    pin.minSize = 6;
    pin.maxSize = 8;
    pin.reservedSize = 8;
    pin.caseSensitive = false;
    const uint64_t encoding = makePinEncoding(PasswordCredential(0, 1, 0x80, "PIN", true, pin));
    EXPECT_EQ(encoding, core::packPinEncoding(row.kind, 6, 8, 8, false)) << row.name;
  }
}

// The attribute holds more than 8 bits, but the getter returns the low byte: 0x102 becomes 0x02.
TEST(PasswordCredentialTest, GetFormatGivesEightBits) {
  PinAttribute pin;
  pin.format = 0x102;
  EXPECT_EQ(PasswordCredential(0, 1, 0, {}, true, pin).getFormat(), 0x02);
}

// Takes over the pointers. They are passed raw because the elements of an initializer_list are
// const, so a unique_ptr could not be moved out of it.
CredentialMap mapOf(std::initializer_list<std::pair<uint8_t, Credential*>> entries) {
  CredentialMap map;
  for (const auto& [id, credential] : entries) map.emplace(id, std::unique_ptr<Credential>(credential));
  return map;
}

// The constructor takes the purpose first and then the id. Purpose 4 serves only when no password
// has purpose 3, even if it comes first in the map. A challenge-response credential with purpose 3
// does not count, as it is not a password.
TEST(CredentialLookupTest, AdminPasswordPrefersPurposeThree) {
  CredentialMap userAndUnblock = mapOf({{1, new PasswordCredential(0, 1)}, {2, new PasswordCredential(4, 2)}});
  EXPECT_EQ(findAdminPasswordCredential(userAndUnblock), userAndUnblock.at(2).get());

  CredentialMap adminAfterUnblock = mapOf({{1, new PasswordCredential(4, 1)}, {5, new PasswordCredential(3, 5)}});
  EXPECT_EQ(findAdminPasswordCredential(adminAfterUnblock), adminAfterUnblock.at(5).get());

  CredentialMap none = mapOf({{1, new PasswordCredential(0, 1)}, {2, new ChallengeResponseCredential(3, 2)}});
  EXPECT_EQ(findAdminPasswordCredential(none), nullptr);
}

TEST(CredentialLookupTest, FirstInMapOrderOfTypeAndPurpose) {
  CredentialMap map = mapOf({
      {0x10, new BiometricCredential(3, 0, 0x10)},
      {0x11, new BiometricCredential(4, 0, 0x11)},
      {0x12, new BiometricCredential(1, 0, 0x12)},
      {0x20, new PasswordCredential(1, 0x20)},
      {0x21, new PasswordCredential(0, 0x21)},
      {0x22, new PasswordCredential(0, 0x22)},
      {0x81, new ChallengeResponseCredential(3, 0x81)},
      {0x90, new Credential(0, 0, 0x90)},  // type 0 but no password class
  });
  // The entry of type 1 is found, although types 3 and 4 stand before it in the map.
  EXPECT_EQ(findBiometricCredential(map), map.at(0x12).get());
  EXPECT_EQ(findSignaturePasswordCredential(map), map.at(0x20).get());
  // 0x21 and 0x22 both have purpose 0, and the lower id comes first.
  EXPECT_EQ(findUserPasswordCredential(map), map.at(0x21).get());
  EXPECT_EQ(findChallengeResponseCredential(map), map.at(0x81).get());

  CredentialMap plainOnly = mapOf({{1, new Credential(0, 0, 1)}});
  EXPECT_EQ(findUserPasswordCredential(plainOnly), nullptr);
  EXPECT_EQ(findBiometricCredential(CredentialMap{}), nullptr);

  // Wider than the search above: types 3 and 4 count as biometric here, though
  // findBiometricCredential() passed over them.
  for (int32_t type : {1, 3, 4}) EXPECT_TRUE(isBiometricSecretType(type)) << type;
  for (int32_t type : {0, 2, 5, -1}) EXPECT_FALSE(isBiometricSecretType(type)) << type;
}

// clone() returns a pointer to the base, so the casts prove that the copy has the derived class. A
// copy cut down to Credential would make them give null.
TEST(CredentialCloneTest, KeepsClassAndFields) {
  ChallengeResponseCredential original(3, 0x81, 0x9B, "Admin key", false);
  original.setKeyAlgoId(7);
  original.setKeyId({0x9B});
  original.setKeySize(24);
  original.setPath({{{0xA0, 0x00, 0x00, 0x03, 0x08}}, 0x9B});
  original.setRequiredSM(true, false, true);
  original.addUnblockCredentialId(0x82);
  const std::unique_ptr<Credential> copy = original.clone();
  const auto* clone = dynamic_cast<const ChallengeResponseCredential*>(copy.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->getKeyAlgoId(), 7);
  EXPECT_EQ(clone->getKeyId(), Bytes{0x9B});
  EXPECT_EQ(clone->getKeySize(), 24u);
  EXPECT_EQ(clone->getPath(), original.getPath());
  EXPECT_EQ(clone->getSecretPurpose(), 3);
  EXPECT_EQ(clone->getLabel(), "Admin key");
  EXPECT_FALSE(clone->isLocal());
  EXPECT_TRUE(clone->isUseRequiredSM());
  EXPECT_TRUE(clone->isResetRequiredSM());
  EXPECT_EQ(clone->getUnblockCredentialIds(), Bytes{0x82});

  PasswordCredential password(0, 1, 0x80);
  // Year 106 is 2006 and month 5 is June. The 4th of June would be day 154 counted from 0, so
  // getting 150 back shows that the fields are copied and not worked out again.
  password.setLastChangeTime(CalendarTime{1, 2, 3, 4, 5, 106, 0, 150, 0});
  const std::unique_ptr<Credential> passwordCopy = password.clone();
  const auto* pin = dynamic_cast<const PasswordCredential*>(passwordCopy.get());
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->getPinAttribute().lastChange.years, 106);
  EXPECT_EQ(pin->getPinAttribute().lastChange.dayOfYear, 150);

  BiometricCredential finger(3, 0, 0x10);
  finger.setBioInfoList({{1, 2, 3}});
  const std::unique_ptr<Credential> fingerCopy = finger.clone();
  const auto* bio = dynamic_cast<const BiometricCredential*>(fingerCopy.get());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(bio->getSecretType(), 3);
  ASSERT_EQ(bio->getBioInfoList().size(), 1u);
  EXPECT_EQ(bio->getBioInfoList()[0].bioSubType, 3);
}

}  // namespace
}  // namespace scframework::datamodel
