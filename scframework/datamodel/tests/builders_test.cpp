/*
 * Checks that the fluent builders carry their settings into new certificate and key objects, and
 * that the access rule functions turn credential ids and access modes into conditions. A builder
 * keeps its settings after build(), so it can make several separate objects. The rule tests are
 * tables whose rows already hold the result of the call, so their loops only compare.
 */
#include "scframework/datamodel/builders.h"

#include <gtest/gtest.h>

#include "scframework/datamodel/accessrules.h"

namespace scframework::datamodel {
namespace {

// Condition byte, credential id and alternative id. This is the result for a protected object with
// credential 0x80 and no alternative.
constexpr AccessCondition kPin{2, 0x80, 0};
// Expected when protection is off, and for operation value 1 of a key in either case.
constexpr AccessCondition kZero{0, 0, 0};
// Expected for a requested key usage that none of the given access modes covers.
constexpr AccessCondition kFallback{1, 0, 0};

const ObjectPath kPath{{{0xA0, 0x00, 0x00, 0x03, 0x08}}, 0x9A};

// The builder is a temporary and gone after the first line, so the certificate must own all its
// data. The values pin what callers get from setters they leave out.
TEST(X509CertificateObjectBuilderTest, DefaultBuilderBuildsAPlainCertificate) {
  const std::unique_ptr<X509CertificateObject> certificate = X509CertificateObjectBuilder().build();
  EXPECT_FALSE(certificate->isPrivate());
  EXPECT_TRUE(certificate->isModifiable());
  EXPECT_TRUE(certificate->isCopyable());
  EXPECT_TRUE(certificate->isDestroyable());
  EXPECT_EQ(certificate->getCategory(), 0);
  EXPECT_FALSE(certificate->isTrusted());
  EXPECT_TRUE(certificate->isStoredInCard());
  EXPECT_EQ(certificate->getLifeCycleState(), 6);
}

// build() must copy the settings and not move them out: the second certificate has to equal the
// first, and a third one still has the value {0x30, 0x82} after the first was emptied.
TEST(X509CertificateObjectBuilderTest, TwoBuildsAreIndependentAndEqual) {
  X509CertificateObjectBuilder builder;
  builder.setLabel("Certificate for PIV Authentication")
      .setPrivate(true)
      .setDefaultCredentialId(0x80)
      .setUserConsent(1)
      .setAccessConditionRules(makeObjectAccessRules(true, 0x80, 0))
      .setPath(kPath)
      .setValue({0x30, 0x82})
      .setId({0x01})
      .setTrusted(true)
      .setCategory(2);
  const auto first = builder.build();
  const auto second = builder.build();
  ASSERT_NE(first.get(), second.get());
  for (const X509CertificateObject* certificate : {first.get(), second.get()}) {
    EXPECT_EQ(certificate->getLabel(), "Certificate for PIV Authentication");
    EXPECT_TRUE(certificate->isPrivate());
    EXPECT_EQ(certificate->getDefaultCredentialId(), 0x80);
    EXPECT_EQ(certificate->getUserConsent(), 1);
    ASSERT_EQ(certificate->getAccessConditionRules().size(), 1u);
    EXPECT_EQ(certificate->getAccessConditionRules()[0].getAccessCondition(), kPin);
    EXPECT_TRUE(certificate->hasPath(kPath));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(certificate->getValue(), (Bytes{0x30, 0x82}));
    EXPECT_EQ(certificate->getId(), Bytes{0x01});
    EXPECT_TRUE(certificate->isTrusted());
    EXPECT_EQ(certificate->getObjectType(), 3);
  }
  first->setLabel("changed");
  first->setValue({});
  EXPECT_EQ(second->getLabel(), "Certificate for PIV Authentication");
  EXPECT_EQ(builder.build()->getValue(), (Bytes{0x30, 0x82}));
}

// Rules and usage map are separate inputs, and neither fills the other. The first row sets three
// rules and still expects an empty map; the second sets usage 2 in the map and expects no rules.
TEST(KeyObjectBuilderTest, UsageConditionsAreExactlyTheBuildersMap) {
  const KeyUsages signDecrypt(kKeyUsageSign | kKeyUsageDecrypt);
  const struct {
    const char* name;
    AccessConditionRules rules;
    KeyOperationAccess map;
  } rows[] = {
      {"rules, empty map", makeKeyAccessRules(true, true, AccessModes(0x280), 0x80, 0), {}},
      {"no rules, map {2}", {}, {{2, kPin}}},
  };
  for (const auto& row : rows) {
    RsaPrivateKeyObjectBuilder builder;
    builder.setKeyOperations(signDecrypt).setAccessConditionRules(row.rules).setKeyOperationAccess(row.map);
    const auto key = builder.build();
    EXPECT_EQ(key->getKeyOperationAccess(), row.map) << row.name;
    EXPECT_EQ(key->getKeyOperations(), signDecrypt) << row.name;
    EXPECT_EQ(key->getAccessConditionRules().size(), row.rules.size()) << row.name;
  }
}

TEST(KeyObjectBuilderTest, FieldsArriveInTheKeys) {
  RsaPublicKeyObjectBuilder rsa;
  // 0x100000800 is 2^32 + 2048, a size too large for 32 bits, to show that the excess is dropped
  // and 2048 is kept.
  rsa.setId({0x9A}).setKeySize(0x100000800ull).setKeyProperties(KeyAccessFlags(0x11)).setKeyGen(1)
      .setAllowedMechanisms({3, 4}).setStartDate({0x20}).setEndDate({0x30}).setNative(0)
      .setPublicModulus({0xC0}).setPublicExponent({0x01, 0x00, 0x01}).setKeySpec(2);
  const auto rsaKey = rsa.build();
  EXPECT_EQ(rsaKey->getKeySize(), 0x800u);  // low 32 bits
  EXPECT_EQ(rsaKey->getId(), Bytes{0x9A});
  EXPECT_EQ(rsaKey->getKeyProperties().to_ulong(), 0x11u);
  EXPECT_EQ(rsaKey->getKeyGen(), 1);
  EXPECT_EQ(rsaKey->getAllowedMechanisms(), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(rsaKey->getStartDate(), Bytes{0x20});
  EXPECT_EQ(rsaKey->getEndDate(), Bytes{0x30});
  EXPECT_EQ(rsaKey->getNative(), 0);
  EXPECT_EQ(rsaKey->getPublicExponent(), (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(rsaKey->getKeySpec(), 2);
  // Not set through the builder: the type comes from the class of key.
  EXPECT_EQ(rsaKey->getKeyType(), 1);
  EXPECT_FALSE(rsaKey->isPrivate());

  const auto ecPublic = EcPublicKeyObjectBuilder().setEcParams({0x06}).setEcPoint({0x04, 0x01}).build();
  EXPECT_EQ(ecPublic->getEcPoint(), (Bytes{0x04, 0x01}));
  EXPECT_EQ(ecPublic->getNative(), 2);

  const auto ecPrivate = EcPrivateKeyObjectBuilder().setEcParams({0x06}).setValue({0x55}).setPublicKeyInfo({0x30})
                             .setPrivate(true).build();
  EXPECT_EQ(ecPrivate->getValue(), Bytes{0x55});
  EXPECT_EQ(ecPrivate->getPublicKeyInfo(), Bytes{0x30});
  EXPECT_EQ(ecPrivate->getKeySpec(), 0xFF);  // the container fields keep their class defaults
  EXPECT_EQ(ecPrivate->getContainerIndex(), 0xFF);

  const auto rsaPrivate = RsaPrivateKeyObjectBuilder().setPrimeP({1}).setPrimeQ({2}).setExponentP({3})
                              .setExponentQ({4}).setCoefficient({5}).build();
  EXPECT_EQ(rsaPrivate->getPrimeQ(), Bytes{2});
  EXPECT_EQ(rsaPrivate->getCoefficient(), Bytes{5});
}

// An alternative id counts only when it is not 0 and differs from the main id: 0x80 with 0x80
// gives {2, 0x80, 0}, while 0x80 with 0x81 gives {2, 0x80, 0x81}. An object gets a single rule for
// operations 11, which is 1 + 10. A key gets 1 and 10 as separate rules, so that 1 can stay free
// of a credential while 10 needs one.
TEST(AccessRuleBuildersTest, ObjectAndKeyRules) {
  const struct {
    const char* name;
    AccessConditionRules got;
    std::vector<std::pair<uint32_t, AccessCondition>> expected;
  } rows[] = {
      {"object, not protected", makeObjectAccessRules(false, 0x80, 0x81), {{11, kZero}}},
      {"object, alternative equal", makeObjectAccessRules(true, 0x80, 0x80), {{11, kPin}}},
      {"object, no alternative", makeObjectAccessRules(true, 0x80, 0), {{11, kPin}}},
      {"object, alternative", makeObjectAccessRules(true, 0x80, 0x81), {{11, {2, 0x80, 0x81}}}},
      {"key, read only", makeKeyAccessRules(true, false, AccessModes(), 0x80, 0), {{1, kZero}}},
      {"key, all three",
       makeKeyAccessRules(true, true, AccessModes(0x280), 0x80, 0),
       {{1, kZero}, {10, kPin}, {0x280, kPin}}},
      {"key, not protected", makeKeyAccessRules(false, true, AccessModes(0x20), 0x80, 0x81),
       {{1, kZero}, {10, kZero}, {0x20, kZero}}},
  };
  for (const auto& row : rows) {
    // Fatal, because the loop below indexes both lists by the same i. Comparing by position makes
    // the order of the rules count too.
    ASSERT_EQ(row.got.size(), row.expected.size()) << row.name;
    for (std::size_t i = 0; i < row.got.size(); ++i) {
      EXPECT_EQ(row.got[i].getOperations().to_ulong(), row.expected[i].first) << row.name << " rule " << i;
      EXPECT_EQ(row.got[i].getAccessCondition(), row.expected[i].second) << row.name << " rule " << i;
    }
  }
}

// A usage gets the credential when an access mode covers it and kFallback when none does. Mode
// 0x200 covers usage 2 but not 1, so the unprotected row gives kZero for 2 and kFallback for 1.
// Verify alone gives an empty map even with mode bits 0x3FF set, and of the ten usages in 0x3FF, 6
// and 7 get no entry.
TEST(AccessRuleBuildersTest, KeyOperationAccess) {
  const KeyUsages decryptSign(kKeyUsageDecrypt | kKeyUsageSign);
  const struct {
    const char* name;
    KeyOperationAccess got;
    KeyOperationAccess expected;
  } rows[] = {
      {"extra pso-decrypt and int-auth",
       makeKeyOperationAccess(true, true, decryptSign, AccessModes(0x280), 0x80, 0), {{1, kPin}, {2, kPin}}},
      {"no extra modes", makeKeyOperationAccess(true, true, decryptSign, AccessModes(), 0x80, 0),
       {{1, kFallback}, {2, kFallback}}},
      {"verify only", makeKeyOperationAccess(true, true, KeyUsages(kKeyUsageVerify), AccessModes(0x3FF), 0x80, 0),
       {}},
      {"every usage, pso-encrypt and pso-cds",
       makeKeyOperationAccess(true, false, KeyUsages(0x3FF), AccessModes(0x120), 0x80, 0x81),
       {{0, {2, 0x80, 0x81}}, {1, kFallback}, {2, kFallback}, {3, kFallback}, {4, {2, 0x80, 0x81}},
        {5, kFallback}, {8, {2, 0x80, 0x81}}, {9, {2, 0x80, 0x81}}}},
      {"not protected", makeKeyOperationAccess(false, true, decryptSign, AccessModes(0x200), 0x80, 0),
       {{1, kFallback}, {2, kZero}}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

}  // namespace
}  // namespace scframework::datamodel
