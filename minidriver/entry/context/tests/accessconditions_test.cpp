// The host's access conditions to data-model records and back, curve identifiers of key specs and
// the key spec of a card key.
#include "minidriver/entry/context/accessconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/framework-openssl-asn1/asn1tools.h"

namespace kelvane::minidriver {
namespace {

using scframework::datamodel::AccessCondition;
using scframework::datamodel::DirectoryAccessCondition;
using scframework::datamodel::FileAccessCondition;

// The rows expect this value both for open access and for every field of a host condition that has
// no mapping, so a read field of E alone does not tell the two apart. The update field does: U or
// A with a valid condition, E with an invalid one.
constexpr AccessCondition E{0, 0, 0};
// The last two bytes stay 0 even though the tests pass PIN ids 1 and 3, because only user
// conditions carry the ids.
constexpr AccessCondition A{6, 0, 0};
constexpr AccessCondition N{0xFF, 0, 0};
// Must agree with the arguments 1 and 3 that the both-ways tests pass; change them together.
constexpr AccessCondition U{2, 1, 3};  // user PIN 1, alternative 3

struct FileRow {
  const char* name;
  CARD_FILE_ACCESS_CONDITION condition;
  AccessCondition read, update, deletion, copyable;
  // Kept apart from condition because the trip is not one to one: UnknownAc and the out-of-range 9
  // both come back as InvalidAc.
  CARD_FILE_ACCESS_CONDITION back;
};

TEST(AccessConditions, FileConditionsBothWays) {
  const FileRow rows[] = {
      {"everyone read, user write", EveryoneReadUserWriteAc, E, U, U, E, EveryoneReadUserWriteAc},
      {"user write, execute", UserWriteExecuteAc, N, U, U, N, UserWriteExecuteAc},
      {"everyone read, admin write", EveryoneReadAdminWriteAc, E, A, A, E, EveryoneReadAdminWriteAc},
      {"user read and write", UserReadWriteAc, U, U, U, U, UserReadWriteAc},
      {"admin read and write", AdminReadWriteAc, A, A, A, A, AdminReadWriteAc},
      {"unknown", UnknownAc, E, E, E, E, InvalidAc},
      {"invalid", InvalidAc, E, E, E, E, InvalidAc},
      {"out of range", static_cast<CARD_FILE_ACCESS_CONDITION>(9), E, E, E, E, InvalidAc},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const FileAccessCondition made = makeFileAccessCondition(row.condition, 1, 3);
    EXPECT_EQ(made.read, row.read);
    EXPECT_EQ(made.update, row.update);
    EXPECT_EQ(made.deletion, row.deletion);
    EXPECT_EQ(made.copyable, row.copyable);
    // Reads back the record just made, not the row's expected fields, so this checks the real
    // round trip.
    EXPECT_EQ(toFileAccessCondition(made), row.back);
  }
}

// The third byte is filled only by an alternative that is neither 0 nor the credential itself:
// with credential 1, alternatives 1 and 0 both give {2, 1, 0}, while 3 gives {2, 1, 3}.
TEST(AccessConditions, AlternativeCredentialOnlyWhenItDiffers) {
  const struct {
    const char* name;
    BYTE alt;
    AccessCondition expected;
  } rows[] = {
      {"same as the credential", 1, {2, 1, 0}},
      {"none", 0, {2, 1, 0}},
      {"another", 3, {2, 1, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // UserReadWriteAc puts the user condition in all four fields, so one expected value serves
    // them all.
    const FileAccessCondition file = makeFileAccessCondition(UserReadWriteAc, 1, row.alt);
    for (const AccessCondition& each : {file.read, file.update, file.deletion, file.copyable})
      EXPECT_EQ(each, row.expected);
    const DirectoryAccessCondition dir = makeDirectoryAccessCondition(UserCreateDeleteDirAc, 1, row.alt);
    for (const AccessCondition& each : {dir.deletion, dir.createEF, dir.createDF}) EXPECT_EQ(each, row.expected);
  }
}

TEST(AccessConditions, DirectoryConditionsBothWays) {
  const struct {
    const char* name;
    CARD_DIRECTORY_ACCESS_CONDITION condition;
    // One value is enough, since a directory condition applies alike to deletion, createEF and
    // createDF.
    AccessCondition each;
    CARD_DIRECTORY_ACCESS_CONDITION back;
  } rows[] = {
      {"user", UserCreateDeleteDirAc, U, UserCreateDeleteDirAc},
      {"admin", AdminCreateDeleteDirAc, A, AdminCreateDeleteDirAc},
      {"invalid", InvalidDirAc, E, InvalidDirAc},
      {"out of range", static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(7), E, InvalidDirAc},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DirectoryAccessCondition made = makeDirectoryAccessCondition(row.condition, 1, 3);
    EXPECT_EQ(made.deletion, row.each);
    EXPECT_EQ(made.createEF, row.each);
    EXPECT_EQ(made.createDF, row.each);
    EXPECT_EQ(toDirectoryAccessCondition(made), row.back);
  }
}

TEST(AccessConditions, ReadBackLooksOnlyAtTheDecidingBytes) {
  FileAccessCondition file = makeFileAccessCondition(EveryoneReadAdminWriteAc, 1, 0);
  file.deletion = N;  // deletion and copyable do not count
  file.copyable = U;
  EXPECT_EQ(toFileAccessCondition(file), EveryoneReadAdminWriteAc);
  // Read is still E, but no host condition pairs it with an update of N, so the answer falls to
  // InvalidAc.
  file.update = N;
  EXPECT_EQ(toFileAccessCondition(file), InvalidAc);

  // Starts with E in all three fields, so the admin answer below can come only from createEF.
  DirectoryAccessCondition dir = makeDirectoryAccessCondition(InvalidDirAc, 0, 0);
  dir.createEF = A;  // createEF alone decides
  EXPECT_EQ(toDirectoryAccessCondition(dir), AdminCreateDeleteDirAc);
}

// Curve identifiers: SEC 2 (P-384 1.3.132.0.34, P-521 1.3.132.0.35) and ANSI X9.62 (P-256 1.2.840.10045.3.1.7).
TEST(CurveOidForKeySpec, EachSpec) {
  // Each expected value is the whole DER element: tag 06, the length, then the identifier. In the
  // two SEC 2 curves the arc 132 exceeds 127 and takes two bytes, 1 * 128 + 4, written 81 04.
  const std::vector<std::uint8_t> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const std::vector<std::uint8_t> p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
  const std::vector<std::uint8_t> p521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
  // The signature and agreement specs of a curve share one identifier. RSA specs and values
  // outside the known specs, such as 0 and 9, give an empty vector.
  const struct {
    DWORD keySpec;
    std::vector<std::uint8_t> oid;
  } rows[] = {
      {AT_KEYEXCHANGE, {}}, {AT_SIGNATURE, {}}, {AT_ECDSA_P256, p256}, {AT_ECDSA_P384, p384}, {AT_ECDSA_P521, p521},
      {AT_ECDHE_P256, p256}, {AT_ECDHE_P384, p384}, {AT_ECDHE_P521, p521}, {0, {}}, {9, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keySpec);
    EXPECT_EQ(curveOidForKeySpec(row.keySpec), row.oid);
  }
}

// The size is both input and output. A nonzero EC size decides by itself, even against the key's
// curve: 256 with the P-384 key gives AT_ECDSA_P256. Size 0 is looked up from the curve, so the
// same key then gives AT_ECDSA_P384 and the size becomes 384.
TEST(KeySpecOfKey, Cases) {
  using scframework::datamodel::EcPrivateKeyObject;
  using scframework::datamodel::RsaPrivateKeyObject;
  RsaPrivateKeyObject rsa;
  EcPrivateKeyObject p384;
  p384.setEcParams(scframework::encodeOid("1.3.132.0.34"));
  // A real curve that no key spec covers, so it fails both with its size given and with size 0.
  EcPrivateKeyObject p224;
  p224.setEcParams(scframework::encodeOid("1.3.132.0.33"));
  EcPrivateKeyObject noParams;
  EcPrivateKeyObject unknownCurve;
  unknownCurve.setEcParams(scframework::encodeOid("1.2.3.4"));

  const struct {
    const char* name;
    DWORD size;
    bool isRsa;
    bool isSignature;
    // May be null, which matters only for an EC key of size 0. An RSA object passed as EC has no
    // curve to offer and gives no spec either.
    const scframework::datamodel::KeyObject* key;
    // 0xFFFFFFFF means that no key spec fits.
    DWORD keySpec;
    DWORD sizeAfter;
  } rows[] = {
      {"RSA signature, any size", 0, true, true, &rsa, AT_SIGNATURE, 0},
      {"RSA exchange", 2048, true, false, &rsa, AT_KEYEXCHANGE, 2048},
      {"RSA without a key object", 1024, true, false, nullptr, AT_KEYEXCHANGE, 1024},
      {"EC 256 signature", 256, false, true, &p384, AT_ECDSA_P256, 256},
      {"EC 384 agreement", 384, false, false, nullptr, AT_ECDHE_P384, 384},
      {"EC 521 signature", 521, false, true, nullptr, AT_ECDSA_P521, 521},
      {"EC 521 agreement", 521, false, false, nullptr, AT_ECDHE_P521, 521},
      {"EC size from the curve, signature", 0, false, true, &p384, AT_ECDSA_P384, 384},
      {"EC size from the curve, agreement", 0, false, false, &p384, AT_ECDHE_P384, 384},
      {"EC 224 bits", 224, false, true, &p224, 0xFFFFFFFF, 224},
      {"EC size 0 on P-224", 0, false, true, &p224, 0xFFFFFFFF, 0},
      {"EC size 0 without parameters", 0, false, true, &noParams, 0xFFFFFFFF, 0},
      {"EC size 0 on an unknown curve", 0, false, false, &unknownCurve, 0xFFFFFFFF, 0},
      {"EC size 0 without a key", 0, false, true, nullptr, 0xFFFFFFFF, 0},
      {"EC size 0 on an RSA key object", 0, false, true, &rsa, 0xFFFFFFFF, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, because keySpecOfKey may write the size it found into its
    // argument.
    DWORD size = row.size;
    EXPECT_EQ(keySpecOfKey(size, row.isRsa, row.isSignature, row.key), row.keySpec);
    // Checked after failures too: a size that could not be resolved stays 0, and 224 stays 224.
    EXPECT_EQ(size, row.sizeAfter);
  }
}

}  // namespace
}  // namespace kelvane::minidriver
