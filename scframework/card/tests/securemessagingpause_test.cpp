// Operations that suspend secure messaging around a block and call selections that suspend and
// resume it again: the whole outer block goes plain, and the channel is back only after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/servicetest.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/smisoencapsulationlayer.h"
#include "scframework/iso7816/testing/smteststack.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
namespace crypto = scframework::crypto;
namespace iso7816 = scframework::iso7816;

const std::string kSelectApp = "00 A4 04 0C 05 A000000308";
// This is also the AID that selecting the second application uses, so the same command appears for
// both purposes in the rows below.
const std::string kPauseSelectGp = "00 A4 04 0C 07 A0000001510000";
const std::string kPauseSelectOp = "00 A4 04 0C 07 A0000000030000";
const std::string kGetPlatformVersion = "00 CA DF 64 00";

// The service over a secure-messaging stack whose ISO layer holds an open AES channel; both sit
// over the scripted stack, which sees every command as sent.
struct SecureBench {
  SecureBench() : layer(&scripted), stack(&scripted, &layer), service(&stack, kServiceAid, kSecondAid) {
    const iso7816::SmBytes key(bytes("000102030405060708090A0B0C0D0E0F"));
    layer.activate();
    layer.setSessionKeys(
        crypto::createSymmetricCipher(crypto::createCipherKey(crypto::CIPHER_KEY_AES128, crypto::CIPHER_MODE_CBC, key), 0),
        crypto::createMac(crypto::MAC_AES128_CMAC, key));
  }
  // The layer and the stack keep working on the scripted stack, and the service on the stack, so
  // the declaration order matters: members are built from top to bottom and destroyed in reverse.
  iso7816::testing::ScriptedApduStack scripted;
  iso7816::SmIsoEncapsulationLayer layer;
  iso7816::testing::LayeredSmStack stack;
  OpenService service;
};

TEST(SecureMessagingPause, NestedSuspensionsKeepTheOuterBlockPlain) {
  struct Row {
    const char* name;
    std::function<ServiceResult(CardService&)> call;
    std::vector<std::string> exchanges;
  };
  // In the second row the first card manager is not found (6A82), the other one answers, and then
  // the application's selection fails once with 6A86 and is repeated. That repeat suspends and
  // resumes messaging inside the outer block, which is the nesting under test.
  const std::vector<Row> rows = {
      {"platform version from the GlobalPlatform card manager",
       [](CardService& s) {
         std::int32_t version = 0;
         return s.getPlatformVersion(version);
       },
       {to(kPauseSelectGp, "9000"), to(kGetPlatformVersion, "010203 9000"), to(kSelectApp, "9000")}},
      {"platform version from the OpenPlatform card manager, application selected twice",
       [](CardService& s) {
         std::int32_t version = 0;
         return s.getPlatformVersion(version);
       },
       {to(kPauseSelectGp, "6A82"), to(kPauseSelectOp, "9000"), to(kGetPlatformVersion, "0102 9000"), to(kSelectApp, "6A86"),
        to(kSelectApp, "9000")}},
      {"second application forced, found after the application's own suspended retry",
       [](CardService& s) { return s.selectSecondApplication(true); },
       {to(kPauseSelectGp, "6A82"), to(kSelectApp, "6A86"), to(kSelectApp, "9000"), to(kPauseSelectGp, "9000")}},
  };
  for (const Row& row : rows) {
    // A new bench per row, since the script and the counter are used up by a run.
    SecureBench bench;
    play(bench.scripted, row.exchanges);
    EXPECT_EQ(row.call(bench.service), ServiceResult::Success) << row.name;
    // A protected command would show a different class byte and longer data, so equality with the
    // plain script proves that none was wrapped.
    EXPECT_EQ(bench.scripted.trail(), expectedTrail(row.exchanges)) << row.name << ": every command plain";
    expectScriptFollowed(bench.scripted, row.name);
    EXPECT_TRUE(bench.stack.isSecureMessagingEnabled()) << row.name;
    // The counter must still be sixteen zero bytes: nothing may advance it during the pause, or
    // card and host would disagree on it afterwards.
    EXPECT_EQ(bench.layer.getSendSequenceCounter().toVector(), std::vector<std::uint8_t>(16, 0)) << row.name;

    // The next command goes protected again.
    std::unique_ptr<iso7816::ResponseApdu> response;
    // Only the command as sent matters here; the outcome of the exchange is not checked.
    bench.stack.transmit(iso7816::GetResponseCApdu(16, false), response, false);
    ASSERT_FALSE(bench.scripted.trail().empty());
    // rfind with position 0 tests for a prefix. The plain command would begin 00C00000; class byte
    // 0C marks secure messaging.
    EXPECT_EQ(bench.scripted.trail().back().rfind("tx 0CC00000", 0), 0u) << row.name;
  }
}

}  // namespace
