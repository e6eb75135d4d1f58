#include "scframework/piv/cosesign1.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scframework/piv/pinhistory.h"
#include "scframework/piv/tests/piv_test_keys.h"

namespace {

using namespace piv_test;  // NOLINT: test file
using scframework::piv::coseSign1Sign;
using scframework::piv::coseSign1Verify;

const std::string kKid = hexOfText("Rbl_HYV4");
const std::string kPayload = R"({"phd":{"lu":"","ph":[]}})";

TEST(CoseSign1, ResetDocumentWireForm) {
  const std::vector<std::uint8_t> message = scframework::piv::resetPinHistory(historyKey());
  ASSERT_EQ(message.size(), 143u);
  const std::string hex = hexOf(message);
  EXPECT_EQ(hex.substr(0, 2 * 47), "D28444A1013822A10448" + kKid + "5819" + hexOfText(kPayload) + "5860");
  // The 45-byte ToBeSigned, written out.
  const std::vector<std::uint8_t> toBeSigned =
      bytesOf("846A" + hexOfText("Signature1") + "44A1013822" "40" "5819" + hexOfText(kPayload));
  ASSERT_EQ(toBeSigned.size(), 45u);
  EXPECT_TRUE(es384Verifies(historyKey(), toBeSigned, std::vector<std::uint8_t>(message.end() - 96, message.end())));
  std::vector<std::uint8_t> payload;
  ASSERT_TRUE(coseSign1Verify(historyKey(), message, payload));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), kPayload);
}

TEST(CoseSign1, OpensslCommandVerifiesTheSignature) {
  // A folder of its own: other runs of this test may share the machine.
  std::string pattern = (std::filesystem::temp_directory_path() / "cose_sign1_openssl_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const std::vector<std::uint8_t> message = scframework::piv::resetPinHistory(historyKey());
  std::ofstream(folder / "message", std::ios::binary)
      .write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
  FILE* pem = std::fopen((folder / "public.pem").c_str(), "w");
  ASSERT_NE(pem, nullptr);
  PEM_write_PUBKEY(pem, historyKey().getEvpPkey());
  std::fclose(pem);
  const std::string command = std::string("python3 ") + MD_VERIFY_COSE_SCRIPT + " " + (folder / "message").string() +
                              " " + (folder / "public.pem").string() + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // The same check fails for a message signed by another key.
  const std::vector<std::uint8_t> other = scframework::piv::resetPinHistory(*newP384Key());
  std::ofstream(folder / "message", std::ios::binary)
      .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  EXPECT_NE(std::system(command.c_str()), 0);
  std::filesystem::remove_all(folder);
}

TEST(CoseSign1, VerificationCases) {
  const auto& key = historyKey();
  const auto otherKey = newP384Key();
  const std::string payload = hexOfText(kPayload);
  const std::string unprotected = "A10448" + kKid;
  const std::string goodSignature = es384Hex(key, bytesOf(toBeSignedHex("A1013822", payload)));
  std::vector<std::uint8_t> flipped = coseSign1Sign("Rbl_HYV4", key, kPayload);
  flipped[25] ^= 0x01;  // inside the payload
  std::vector<std::uint8_t> trailing = coseSign1Sign("Rbl_HYV4", key, kPayload);
  trailing.push_back(0x00);

  struct Row {
    const char* name;
    std::vector<std::uint8_t> message;
    const scframework::crypto::ECKey* verifier;
    bool verifies;
  };
  const Row rows[] = {
      {"round trip", coseSign1Sign("Rbl_HYV4", key, kPayload), &key, true},
      {"untagged", signedMessage(key, kPayload, ""), &key, true},
      {"another key identifier", signedMessage(key, kPayload, "D2", "A1013822", "A10442" "4B31"), &key, true},
      {"flipped payload byte", flipped, &key, false},
      {"another P-384 key", coseSign1Sign("Rbl_HYV4", key, kPayload), otherKey.get(), false},
      {"alg -7", signedMessage(key, kPayload, "D2", "A10126"), &key, false},
      {"tag 17", signedMessage(key, kPayload, "D1"), &key, false},
      {"tag 17 with a one-byte argument", signedMessage(key, kPayload, "D811"), &key, false},
      {"tag 18 with a one-byte argument", signedMessage(key, kPayload, "D812"), &key, true},
      {"tag 18 twice", signedMessage(key, kPayload, "D2D2"), &key, false},
      {"95-byte signature", bytesOf("D284" + bstr("A1013822") + unprotected + bstr(payload) + "585F" +
                                    goodSignature.substr(0, 190)),
       &key, false},
      {"97-byte signature", bytesOf("D284" + bstr("A1013822") + unprotected + bstr(payload) + "5861" +
                                    goodSignature + "00"),
       &key, false},
      {"indefinite payload", bytesOf("D284" + bstr("A1013822") + unprotected + "5F" + bstr(payload) + "FF" "5860" +
                                     goodSignature),
       &key, false},
      {"payload null", bytesOf("D284" + bstr("A1013822") + unprotected + "F6" "5860" + goodSignature), &key, false},
      {"empty protected header", signedMessage(key, kPayload, "D2", ""), &key, false},
      {"crit present", signedMessage(key, kPayload, "D2", "A20138220281" "01"), &key, false},
      {"alg in both headers", signedMessage(key, kPayload, "D2", "A1013822", "A201382204 48" + kKid), &key, false},
      {"trailing 00", trailing, &key, false},
      {"array of three", bytesOf("D283" + bstr("A1013822") + unprotected + bstr(payload)), &key, false},
      {"empty payload", signedMessage(key, "", "D2"), &key, false},
      {"not CBOR", bytesOf("FF"), &key, false},
      {"empty", {}, &key, false},
      {"huge announced array", bytesOf("D29BFFFFFFFFFFFFFFFF"), &key, false},
  };
  for (const Row& row : rows) {
    std::vector<std::uint8_t> out = {0x55};
    EXPECT_EQ(coseSign1Verify(*row.verifier, row.message, out), row.verifies) << row.name;
    if (row.verifies) {
      EXPECT_EQ(std::string(out.begin(), out.end()), kPayload) << row.name;
    }
  }
}

TEST(CoseSign1, SigningLimits) {
  const auto& key = historyKey();
  // Shortest-form heads: a payload of 293 bytes takes 59 01 25.
  const std::string payload(293, 'a');
  const std::vector<std::uint8_t> message = coseSign1Sign("Rbl_HYV4", key, payload);
  EXPECT_NE(hexOf(message).find("590125" + hexOfText(payload)), std::string::npos);
  EXPECT_TRUE(coseSign1Sign("Rbl_HYV4", key, std::string(2048, 'a')).empty());
  // The payload ends at its first zero byte.
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(coseSign1Verify(key, coseSign1Sign("Rbl_HYV4", key, std::string("ab\0cd", 5)), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "ab");
  // Only P-384 private keys sign.
  const auto p256 = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("prime256v1"));
  EXPECT_TRUE(coseSign1Sign("Rbl_HYV4", *p256, kPayload).empty());
}

}  // namespace
