/*
 * Checks the data object classes by setting values and reading them back through their getters.
 * The certificate's object type is computed from its category, so those tests change one and read
 * the other. Path comparison and rule replacement run on an OpaqueDataObject. No test shares state
 * with another.
 */
#include "scframework/datamodel/dataobject.h"

#include <gtest/gtest.h>

namespace scframework::datamodel {
namespace {

TEST(X509CertificateObjectTest, DefaultsAndObjectTypeByCategory) {
  X509CertificateObject certificate;
  EXPECT_EQ(certificate.getLabel(), "");
  EXPECT_FALSE(certificate.isPrivate());
  EXPECT_TRUE(certificate.isModifiable());
  EXPECT_TRUE(certificate.isCopyable());
  EXPECT_TRUE(certificate.isDestroyable());
  EXPECT_EQ(certificate.getLifeCycleState(), 6);
  EXPECT_EQ(certificate.getSize(), 0u);
  EXPECT_EQ(certificate.getCategory(), 0);
  EXPECT_FALSE(certificate.isTrusted());
  EXPECT_TRUE(certificate.isStoredInCard());
  EXPECT_EQ(certificate.getObjectType(), 1);

  // Categories 2 and 3 have object types of their own, 3 and 4. The rows with 7, 1 and -1 pin the
  // fallback: any of these, negative included, gives 1. One certificate serves all rows, so the
  // type must follow the latest category.
  const struct {
    int32_t category;
    int32_t objectType;
  } rows[] = {{2, 3}, {3, 4}, {7, 1}, {1, 1}, {-1, 1}};
  for (const auto& row : rows) {
    certificate.setCategory(row.category);
    EXPECT_EQ(certificate.getObjectType(), row.objectType) << "category " << row.category;
  }
}

TEST(DataObjectTest, ObjectTypesOfTheOtherClasses) {
  EXPECT_EQ(OpaqueDataObject().getObjectType(), 0);
  EXPECT_EQ(CertificateAttributObject().getObjectType(), 2);
  CertificateAttributObject attribute;
  EXPECT_TRUE(attribute.isModifiable());
  EXPECT_FALSE(attribute.isPrivate());
}

TEST(DataObjectTest, HasPathComparesIdAndEveryAid) {
  const Bytes aid = {0xA0, 0x00, 0x00, 0x03, 0x08};
  // A true prefix of the AID above. A comparison that stops at the end of the shorter value would
  // call the two equal, so lengths must count as well as bytes.
  const Bytes shorter = {0xA0, 0x00, 0x00, 0x03};
  const struct {
    const char* name;
    ObjectPath objectPath;
    ObjectPath given;
    bool equal;
  } rows[] = {
      {"same id and AIDs", {{aid}, 0x5FC1}, {{aid}, 0x5FC1}, true},
      {"one AID a byte shorter", {{aid}, 0x5FC1}, {{shorter}, 0x5FC1}, false},
      {"another id", {{aid}, 0x5FC1}, {{aid}, 0x5FC2}, false},
      {"two empty lists, same id", {{}, 7}, {{}, 7}, true},
      {"another AID count", {{aid}, 7}, {{aid, aid}, 7}, false},
      {"same length, other byte", {{aid}, 7}, {{Bytes{0xA0, 0x00, 0x00, 0x03, 0x09}}, 7}, false},
  };
  for (const auto& row : rows) {
    OpaqueDataObject object;
    object.setPath(row.objectPath);
    EXPECT_EQ(object.hasPath(row.given), row.equal) << row.name;
  }
}

TEST(DataObjectTest, SetAccessConditionRulesReplacesTheList) {
  OpaqueDataObject object;
  const AccessConditionRules three = {{AccessModes(1), {2, 1, 0}}, {AccessModes(2), {2, 2, 0}},
                                      {AccessModes(8), {0, 0, 0}}};
  object.setAccessConditionRules(three);
  const AccessConditionRules got = object.getAccessConditionRules();
  // Asserted rather than expected, because the loop below indexes three elements.
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].getOperations(), three[i].getOperations()) << i;
    EXPECT_EQ(got[i].getAccessCondition(), three[i].getAccessCondition()) << i;
  }
  // An empty list clears the earlier rules, which would survive if the setter appended.
  object.setAccessConditionRules({});
  EXPECT_TRUE(object.getAccessConditionRules().empty());
}

}  // namespace
}  // namespace scframework::datamodel
