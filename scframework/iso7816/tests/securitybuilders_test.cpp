/*
 * Builds security commands through their builders and compares the encoded bytes with strings
 * written out by hand, then parses file control parameters in the other direction. A table row
 * holds a function that configures a fresh builder and the expected bytes, or null where the
 * builder must refuse; one loop builds, encodes and compares. The expected strings contain blanks
 * to set off the fields, and these are removed before use. A builder is meant for one command,
 * since its data leave it with the first build.
 */
#include "scframework/iso7816/securitybuilders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/filecontrol.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;
using scframework::core::bytesToHex;

ByteBuffer builderHex(const char* text) { return ByteBuffer(std::string(text)); }
const ByteBuffer kChallenge = builderHex("01020304");

struct WireRow {
  const char* name;
  std::function<std::unique_ptr<CommandApdu>()> make;
  const char* expected;  // nullptr: no command
  bool hidesData;
};

// Sets the references and Ne shared by the general authenticate rows. It returns the builder it
// was given, so calls can be chained; the builder has to be a named variable that lives until
// build, as a temporary does not bind to this parameter.
GeneralAuthenticateCApduBuilder& piv(GeneralAuthenticateCApduBuilder& b) {
  return b.setAlgorithmReference(AlgorithmReference(0x07)).setKeyReference(ReferenceDataQualifier(0x9A)).setNe(256);
}

TEST(SecurityCommandBuilders, WireBytes) {
  // Lengths can be followed in the first row: 81 04 with four bytes is 6 and 82 00 is 2, so the
  // template is 7C 08 and Lc is 0A. The closing 00 is Ne 256.
  const std::vector<WireRow> rows = {
      {"general authenticate odd, challenge and response request",
       [] {
         GeneralAuthenticateCApduBuilder b;
         return piv(b).setOddIns(true).setChallengeRequestResponse(kChallenge.data(), 4).build();
       },
       "0087079A0A 7C08 810401020304 8200 00", false},
      {"general authenticate even",
       [] {
         GeneralAuthenticateCApduBuilder b;
         return piv(b).setChallengeRequestResponse(kChallenge.data(), 4).build();
       },
       "0086079A0A 7C08 810401020304 8200 00", false},
      {"general authenticate chained",
       [] {
         GeneralAuthenticateCApduBuilder b;
         return piv(b).setCommandChaining(true).setChallengeRequestResponse(kChallenge.data(), 4).build();
       },
       "1086079A0A 7C08 810401020304 8200 00", false},
      {"challenge buffer: still 81 before 82",
       [] {
         GeneralAuthenticateCApduBuilder b;
         return piv(b).setChallengeBufferRequestResponse(ByteBuffer(kChallenge)).build();
       },
       "0086079A0A 7C08 810401020304 8200 00", false},
      {"raw data wins over the template",
       [] {
         GeneralAuthenticateCApduBuilder b;
         // The challenge request is dropped once raw data are set. The result holds AA BB alone,
         // without a 7C template around it.
         return piv(b).requestChallenge().setRawData(builderHex("AABB")).build();
       },
       "0086079A02AABB00", false},
      {"neither raw data nor objects", [] {
         GeneralAuthenticateCApduBuilder b;
         return piv(b).build();
       },
       "0086079A00", false},
      {"request a challenge", [] {
         GeneralAuthenticateCApduBuilder b;
         return piv(b).requestChallenge().build();
       },
       "0086079A04 7C028100 00", false},
      {"key agreement", [] {
         const ByteBuffer point = builderHex("04AABB");
         GeneralAuthenticateCApduBuilder b;
         // The empty 82 asks the card for its result and stands before the point in 85. 2 bytes
         // and 5 bytes give the template length 07.
         return piv(b).requestResponse().setExponentiation(point.data(), point.size()).build();
       },
       "0086079A09 7C07 8200 850304AABB 00", false},
      {"response with data and 83", [] {
         const ByteBuffer data = builderHex("11");
         GeneralAuthenticateCApduBuilder b;
         // The objects are set in the order 82, 83, 81 but come out as 81, 82, 83, so the order of
         // the calls does not reach the card.
         return piv(b).setResponse(builderHex("22")).set83(data.data(), 1).setChallenge(data.data(), 1).build();
       },
       "0086079A0B 7C09 810111 820122 830111 00", false},
      {"an object set twice gives no command", [] {
         GeneralAuthenticateCApduBuilder b;
         // Both calls fill object 81, once empty and once with data. The builder does not choose
         // between them; build returns null, which a caller must check for.
         return piv(b).requestChallenge().setChallenge(kChallenge.data(), 4).build();
       },
       nullptr, false},
      {"change reference data with old and new", [] {
         // Old and new data are joined without a separator, and P1 is 00. With new data alone, as
         // in the following row, P1 becomes 01.
         return ChangeReferenceDataCApduBuilder()
             .setKeyReference(ReferenceDataQualifier(0x80))
             .setOldData(builderHex("3132"))
             .setNewData(builderHex("3334"))
             .build();
       },
       "0024008004 31323334", true},
      {"change reference data with new only", [] {
         return ChangeReferenceDataCApduBuilder().setKeyReference(ReferenceDataQualifier(0x80)).setNewData(builderHex("3334")).build();
       },
       "0024018002 3334", true},
      {"change reference data without new data", [] {
         return ChangeReferenceDataCApduBuilder().setOldData(builderHex("3132")).build();
       },
       nullptr, true},
      {"reset retry counter P1 3, nothing set", [] {
         // Without data and without Ne the command is its four header bytes; neither Lc nor Le is
         // written.
         return ResetRetryCounterCApduBuilder().setP1(3).setKeyReference(ReferenceDataQualifier(0x80)).build();
       },
       "002C0380", true},
      {"reset retry counter P1 0, code and new", [] {
         const ByteBuffer code = builderHex("3132333435363738"), pin = builderHex("31323334FFFFFFFF");
         // The resetting code comes first and the new PIN after it, whatever their lengths: 8 + 8
         // bytes give Lc 10.
         return ResetRetryCounterCApduBuilder()
             .setKeyReference(ReferenceDataQualifier(0x80))
             .setResettingCode(code.data(), code.size())
             .setNewDataBytes(pin.data(), pin.size())
             .build();
       },
       "002C008010 3132333435363738 31323334FFFFFFFF", true},
      {"reset retry counter whole data, odd", [] {
         return ResetRetryCounterCApduBuilder().setP1(3).setData(builderHex("AABB")).setOddIns(true).build();
       },
       "002D0300 02AABB", true},
      {"create file with empty FCP", [] { return CreateFileCApduBuilder(ByteBuffer()).build(); }, "00E00000", false},
      {"create file with FCP", [] { return CreateFileCApduBuilder(builderHex("62028000")).build(); }, "00E0000004 62028000",
       false},
      {"get challenge 8", [] { return makeGetChallengeCApdu(8); }, "0084000008", false},
      {"external authenticate", [] { return ExternalAuthenticateCApduBuilder().setData(builderHex("0102")).build(); },
       "0082000002 0102 00", false},
      {"generate key pair as PIV does", [] {
         // The control reference template is AC 03 80 01 11, five bytes, hence Lc 05.
         return GenerateAsymmetricKeyPairCApduBuilder()
             .setOddIns(false)
             .setP1(0)
             .setP2(0x9A)
             .setData(dataElementToBytes(AsymmetricGenerationParameterElement(0x11)))
             .build();
       },
       "0046009A05 AC03800111 00", false},
      {"generate key pair odd, long Ne", [] {
         // 1024 does not fit a one-byte Le, so the extended form is used. As there are no data, Le
         // takes three bytes: a leading 00 and then 04 00.
         return GenerateAsymmetricKeyPairCApduBuilder().setOddIns(true).setP2(0x9C).setNe(1024).build();
       },
       "0047009C 000400", false},
  };
  for (const WireRow& row : rows) {
    const std::unique_ptr<CommandApdu> command = row.make();
    // Refusal is tested before the command is touched, because there is no object to encode or to
    // ask for its masking flag.
    if (row.expected == nullptr) {
      EXPECT_FALSE(command) << row.name;
      continue;
    }
    ASSERT_TRUE(command) << row.name;
    std::string expected = row.expected;
    std::erase(expected, ' ');
    EXPECT_EQ(bytesToHex(encodeCommand(*command).toVector()), expected) << row.name;
    EXPECT_EQ(command->hidesData(), row.hidesData) << row.name;
  }
}

TEST(SecurityCommandBuilders, GeneralAuthenticateSecondBuildHasNoData) {
  GeneralAuthenticateCApduBuilder b;
  // The returned reference is not needed; piv works on b itself, so both build calls below see the
  // same builder.
  piv(b).setChallengeRequestResponse(kChallenge.data(), 4);
  ASSERT_TRUE(b.build());
  const auto second = b.build();
  ASSERT_TRUE(second);
  // The data have moved into the first command, so the second one is built without them and
  // without an error. Settings such as the masking of the response remain.
  EXPECT_EQ(second->getNc(), 0u);
  EXPECT_TRUE(second->hidesResponse());
}

TEST(FileControl, Parameters) {
  struct Row {
    const char* name;
    const char* bytes;
    bool parses;
    std::uint16_t fileSize;
    std::uint8_t descriptor;
  };
  // A value of 0 stands for an absent object in the rows that parse. The long row is 13 hex, or 19
  // bytes: 4 + 4 + 3 + 4 + 2 + 2. The truncated row announces four bytes and has three. Size and
  // descriptor have fixed lengths, so a longer value is refused and not cut.
  const Row rows[] = {
      {"file size 256", "620480020100", true, 256, 0},
      {"descriptor only", "6203820101", true, 0, 1},
      {"empty", "6200", true, 0, 0},
      {"all kept objects and accepted others", "621380020010810200208201018302011584008800", true, 16, 1},
      {"four-byte size", "62068004000001 00", false, 0, 0},
      {"two-byte descriptor", "620482020121", false, 0, 0},
      {"tag without a rule", "62028C00", false, 0, 0},
      {"repeated size", "6208800200108002 0020", false, 0, 0},
      {"not an FCP", "6F00", false, 0, 0},
      {"truncated", "6204800201", false, 0, 0},
  };
  for (const Row& row : rows) {
    std::string text = row.bytes;
    std::erase(text, ' ');
    const auto fcp = parseFcp(ByteBuffer(text));
    EXPECT_EQ(static_cast<bool>(fcp), row.parses) << row.name;
    if (!fcp) continue;
    EXPECT_EQ(fcp->getFileSize(), row.fileSize) << row.name;
    EXPECT_EQ(fcp->getFileDescriptor(), row.descriptor) << row.name;
  }
  // The long row is parsed again for the two fields the table has no column for: 81 holds the
  // total size 0020 and 83 the identifier 0115.
  const auto full = parseFcp(builderHex("621380020010810200208201018302011584008800"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->getTotalSize(), 0x20);
  EXPECT_EQ(full->getFileIdentifier(), 0x0115);
}

TEST(FileControl, KeyGenerationTemplate) {
  const AsymmetricGenerationParameterElement element(0x11);
  // The size counts the whole encoding, tag and length included: 2 bytes for AC 03 and 3 for 80 01
  // 11.
  EXPECT_EQ(element.size(), 5u);
  EXPECT_EQ(bytesToHex(dataElementToBytes(element).toVector()), "AC03800111");
}

}  // namespace
