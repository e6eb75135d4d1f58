// PIN-pad command templates: header and FF places by the credential.
#include "minidriver/card/pinpadtemplates.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "scframework/core/textutils.h"

namespace kelvane::minidriver {
namespace {

using namespace scframework::datamodel;  // NOLINT: test file

// Two hex digits for each of the n bytes.
std::string ff(std::size_t n) { return std::string(2 * n, 'F'); }

// With isPadded false the reserved size is still set, so a row can show that the flag decides
// about the FF bytes and not the size.
std::unique_ptr<Credential> padded(std::uint8_t reference, std::uint8_t reserved, bool isPadded = true) {
  PinAttribute attribute;
  attribute.reservedSize = reserved;
  attribute.padded = isPadded;
  return std::make_unique<PasswordCredential>(kPurposeUser, 1, reference, "PIN", false, attribute);
}

TEST(PinPadTemplates, ByCredential) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Credential>()> credential;
    std::string verify, change, reset;
  };
  // A padded credential gives the four header bytes, Lc and as many FF bytes as Lc says. VERIFY
  // and RESET RETRY COUNTER reserve one PIN, CHANGE REFERENCE DATA the old and the new one:
  // reserved 8 gives Lc 08, 10 and 08. Lc is one byte, so twice 200 is 400 - 256 = 144, or 90, and
  // the FF bytes follow the wrapped value. Without padding there is no Lc either.
  const Row rows[] = {
      {"PIN 80, reserved 8", [] { return padded(0x80, 8); }, "0020008008" + ff(8), "0024008010" + ff(16),
       "002C028008" + ff(8)},
      // 0xE3 AND 9F is 83: only VERIFY drops the bits outside 9F.
      {"reference with bits outside 9F", [] { return padded(0xE3, 4); }, "0020008304" + ff(4),
       "002400E308" + ff(8), "002C02E304" + ff(4)},
      {"not padded: header only", [] { return padded(0x80, 8, false); }, "00200080", "00240080", "002C0280"},
      {"reserved 200: Lc of the change wraps", [] { return padded(0x00, 200); }, "00200000C8" + ff(200),
       "0024000090" + ff(144), "002C0200C8" + ff(200)},
      {"biometric: header only",
       [] { return std::make_unique<BiometricCredential>(kSecretBiometric, kPurposeUser, 8, 0x96, "Bio", true); },
       "00200096", "00240096", "002C0296"},
      {"challenge-response: header only",
       [] { return std::make_unique<ChallengeResponseCredential>(kPurposeAdministration, 2, 0x9B); }, "0020009B",
       "0024009B", "002C029B"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built here, within the row's trace; the three builders then take the same object, so none
    // may depend on another having run.
    const auto credential = row.credential();
    EXPECT_EQ(scframework::core::bytesToHex(buildVerifyTemplate(*credential)), row.verify);
    EXPECT_EQ(scframework::core::bytesToHex(buildChangeReferenceDataTemplate(*credential)), row.change);
    EXPECT_EQ(scframework::core::bytesToHex(buildResetRetryCounterTemplate(*credential)), row.reset);
  }
}

}  // namespace
}  // namespace kelvane::minidriver
