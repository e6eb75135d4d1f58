/*
 * Checks how a key's usages and access condition rules combine into one condition per usage, along
 * with class defaults and property flags. The entries in KeyOperationAccess are numbered by usage
 * bit. They are filled in when rules are set, from the usages the key holds at that moment, so
 * setKeyOperations has to come before setAccessConditionRules. Usages no rule covers get the
 * default condition {1, 0, 0}. The two-argument setKeyOperations and the rebuild constructor fill
 * entries without rules.
 */
#include "scframework/datamodel/keyobject.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace scframework::datamodel {
namespace {

constexpr AccessCondition kUser{2, 1, 0};
constexpr AccessCondition kAdmin{2, 3, 0};
constexpr AccessCondition kDefault{1, 0, 0};

TEST(KeyObjectTest, UsageConditionsFromUsagesAndRules) {
  // The same access mode governs different usages by key type: 0x80 reaches usage 1 on an RSA key
  // but usage 8 on an EC key. Mode 0x4 covers several usages only when it stands alone. With 0x200
  // beside it, as in 0x204, only usage 2 takes the rule's condition and the others keep the
  // default.
  const struct {
    const char* name;
    int32_t keyType;
    // Bit n set here calls for entry n in the result: 0x226 has bits 1, 2, 5 and 9, and 0x304 has
    // bits 2, 8 and 9.
    uint32_t usages;
    // Rules apply in list order, so a later one overwrites the condition an earlier one gave the
    // same usage. A rule never adds a usage the key lacks.
    AccessConditionRules rules;
    bool usagesAfterRules;
    KeyOperationAccess expected;
  } rows[] = {
      {"rsa decrypt+sign, pso-decrypt rule",
       kKeyTypeRsa, kKeyUsageDecrypt | kKeyUsageSign, {{AccessModes(0x80), kUser}}, false,
       {{1, kUser}, {2, kDefault}}},
      {"ec derive with an entry", kKeyTypeEc, kKeyUsageDerive, {{AccessModes(0x80), kUser}}, false, {{8, kUser}}},
      {"ec without a derive entry", kKeyTypeEc, kKeyUsageSign, {{AccessModes(0x80), kUser}}, false,
       {{2, kDefault}}},
      {"rsa execute alone",
       kKeyTypeRsa, 0x226, {{AccessModes(0x4), kUser}}, false,
       {{1, kUser}, {2, kUser}, {5, kUser}, {9, kUser}}},
      {"rsa execute with int-auth",
       kKeyTypeRsa, 0x226, {{AccessModes(0x204), kUser}}, false,
       {{1, kDefault}, {2, kUser}, {5, kDefault}, {9, kDefault}}},
      {"ec execute alone",
       kKeyTypeEc, 0x304, {{AccessModes(0x4), kUser}}, false, {{2, kUser}, {8, kUser}, {9, kUser}}},
      {"rsa pso-encrypt and pso-cds",
       kKeyTypeRsa, 0x3FF, {{AccessModes(0x120), kUser}}, false,
       {{0, kUser}, {1, kDefault}, {2, kDefault}, {3, kDefault}, {4, kUser}, {5, kDefault}, {6, kDefault},
        {7, kDefault}, {8, kDefault}, {9, kUser}}},
      {"two rules on sign, the second wins",
       kKeyTypeRsa, kKeyUsageSign, {{AccessModes(0x200), kUser}, {AccessModes(0x200), kAdmin}}, false,
       {{2, kAdmin}}},
      {"read/update/delete govern no usage",
       kKeyTypeRsa, kKeyUsageSign, {{AccessModes(0x00B), kUser}}, false, {{2, kDefault}}},
      {"usages after rules add no entries",
       kKeyTypeRsa, kKeyUsageDecrypt | kKeyUsageSign, {{AccessModes(0x80), kUser}}, true, {}},
  };
  for (const auto& row : rows) {
    std::unique_ptr<KeyObject> key;
    if (row.keyType == kKeyTypeRsa)
      key = std::make_unique<RsaPrivateKeyObject>();
    else
      key = std::make_unique<EcPrivateKeyObject>();
    // With rules first, the key has no usages to make entries for, and setting the usages later
    // does not go back to the rules. The result stays empty although the usages themselves are
    // stored.
    if (row.usagesAfterRules) {
      key->setAccessConditionRules(row.rules);
      key->setKeyOperations(KeyUsages(row.usages));
    } else {
      key->setKeyOperations(KeyUsages(row.usages));
      key->setAccessConditionRules(row.rules);
    }
    EXPECT_EQ(key->getKeyOperationAccess(), row.expected) << row.name;
    EXPECT_EQ(key->getKeyOperations().to_ulong(), row.usages) << row.name;
  }
}

TEST(KeyObjectTest, TwoArgumentSetKeyOperationsKeepsExistingEntries) {
  RsaPublicKeyObject key;
  key.setAccessConditionRules({{AccessModes(0x200), kUser}});
  // Usage 2 gets its own condition beforehand. The call below then adds only the missing usage 1
  // with kUser and leaves kAdmin in place.
  key.setKeyOperationAccess({{2, kAdmin}});
  key.setKeyOperations(KeyUsages(kKeyUsageSign | kKeyUsageDecrypt), kUser);
  EXPECT_EQ(key.getKeyOperationAccess(), (KeyOperationAccess{{1, kUser}, {2, kAdmin}}));
}

TEST(KeyObjectTest, SetKeyPropertyChecksThePosition) {
  SecretKeyObject key;
  // Positions run from 0 to 4, so 5 is the first one refused. Both refused calls must leave the
  // flags untouched.
  EXPECT_THROW(key.setKeyProperty(5, true), std::out_of_range);
  EXPECT_THROW(key.setKeyProperty(-1, true), std::out_of_range);
  EXPECT_EQ(key.getKeyProperties().to_ulong(), 0u);
  key.setKeyProperty(kKeyPropertyLocal, true);
  // The local property is position 4, hence 1 << 4 = 0x10.
  EXPECT_EQ(key.getKeyProperties().to_ulong(), 0x10u);
  key.setKeyProperty(kKeyPropertyLocal, false);
  EXPECT_EQ(key.getKeyProperties().to_ulong(), 0u);
}

TEST(KeyObjectTest, ClassDefaults) {
  EcPrivateKeyObject ec;
  EXPECT_TRUE(ec.isPrivate());
  EXPECT_EQ(ec.getKeyType(), 2);
  EXPECT_EQ(ec.getNative(), 2);
  EXPECT_EQ(ec.getKeySpec(), 0xFF);
  EXPECT_EQ(ec.getContainerIndex(), 0xFF);
  EXPECT_EQ(ec.getObjectType(), 6);

  SecretKeyObject secret;
  EXPECT_FALSE(secret.isPrivate());
  EXPECT_EQ(secret.getKeyType(), 0);
  EXPECT_EQ(secret.getObjectType(), 7);

  // A plain array builds its rows in place. A container filled from an initializer list would have
  // to copy them, which unique_ptr forbids.
  const struct {
    const char* name;
    std::unique_ptr<KeyObject> key;
    int32_t keyType;
    int32_t objectType;
    bool priv;
  } rows[] = {
      {"public", std::make_unique<PublicKeyObject>(), 0, 5, false},
      {"rsa public", std::make_unique<RsaPublicKeyObject>(), 1, 5, false},
      {"ec public", std::make_unique<EcPublicKeyObject>(), 2, 5, false},
      {"private", std::make_unique<PrivateKeyObject>(), 0, 6, true},
      {"rsa private", std::make_unique<RsaPrivateKeyObject>(), 1, 6, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.key->getKeyType(), row.keyType) << row.name;
    EXPECT_EQ(row.key->getObjectType(), row.objectType) << row.name;
    EXPECT_EQ(row.key->isPrivate(), row.priv) << row.name;
    EXPECT_EQ(row.key->getLifeCycleState(), 6) << row.name;
  }
}

TEST(KeyObjectTest, RebuildFormGivesEveryUsageTheDefaultCondition) {
  const ObjectPath path{{{0xA0, 0x00}}, 0x9A};
  // No rules are passed to this constructor, yet both usages have an entry afterwards: bit 2 for
  // sign and bit 8 for derive. The can... queries follow the same usage bits.
  EcPrivateKeyObject key({0x01}, path, KeyAccessFlags(0x10), KeyUsages(kKeyUsageSign | kKeyUsageDerive), {0x06, 0x08});
  EXPECT_EQ(key.getId(), Bytes{0x01});
  EXPECT_TRUE(key.hasPath(path));
  EXPECT_EQ(key.getKeyProperties().to_ulong(), 0x10u);
  EXPECT_EQ(key.getEcParams(), (Bytes{0x06, 0x08}));
  EXPECT_EQ(key.getKeyOperationAccess(), (KeyOperationAccess{{2, kDefault}, {8, kDefault}}));
  EXPECT_EQ(key.getKeyType(), 2);
  EXPECT_TRUE(key.canSign());
  EXPECT_TRUE(key.canDerive());
  EXPECT_FALSE(key.canDecrypt());
}

}  // namespace
}  // namespace scframework::datamodel
