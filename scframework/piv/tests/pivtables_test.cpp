/*
 * Checks the constant PIV tables and the lookup functions over them. Data objects link a container
 * id to a tag, a name, an OID and a PIN flag, and key references link to containers, so a key
 * reaches its tag through its container. The tests compare the tables with each other as well as
 * with fixed rows, because an entry added to one table usually needs a partner in another. Unknown
 * input does not fail: lookups answer with 0, nullptr, an empty string or an "Unknown" name.
 */
#include "scframework/piv/pivtables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

using namespace scframework::piv;  // NOLINT: test file

// Two more keys have a name than have a container. 04 and 9B are such keys, as the rows of
// KeyLookups show. Adding an entry to a table means changing its count here.
TEST(PivTables, EntryCounts) {
  EXPECT_EQ(pivDataObjects().size(), 52u);
  EXPECT_EQ(keyReferenceNames().size(), 40u);
  EXPECT_EQ(keyReferenceContainers().size(), 38u);
  EXPECT_EQ(keyReferenceList().size(), 38u);
  EXPECT_EQ(nistCertificateContainers().size(), 24u);
  EXPECT_EQ(nistDataObjectContainers().size(), 12u);
  EXPECT_EQ(containerLabelNames().size(), 39u);
  EXPECT_EQ(cardProfiles().size(), 11u);
}

TEST(PivTables, IdentifiersAndTagsAreUnique) {
  std::set<std::uint16_t> ids;
  std::set<std::uint32_t> tags;
  for (const PivDataObject& entry : pivDataObjects()) {
    // insert reports false in second when the value is already in the set, so a duplicate fails
    // here and its id is printed in hex.
    EXPECT_TRUE(ids.insert(entry.containerId).second) << std::hex << entry.containerId;
    EXPECT_TRUE(tags.insert(entry.tag).second) << std::hex << entry.tag;
  }
  std::set<std::uint16_t> containers;
  for (const KeyReferenceContainer& entry : keyReferenceContainers()) {
    EXPECT_TRUE(containers.insert(entry.containerId).second) << std::hex << entry.containerId;
    // The container of a key must also exist as a data object, or the way from key to tag breaks
    // off.
    EXPECT_NE(findDataObject(entry.containerId), nullptr) << std::hex << entry.containerId;
    EXPECT_TRUE(isCertificateContainer(entry.containerId)) << std::hex << entry.containerId;
  }
  // The search list holds exactly the keys that have a container.
  std::set<std::uint8_t> listed(keyReferenceList().begin(), keyReferenceList().end());
  // A key listed twice would shrink the set below 38, although the list itself still had 38
  // entries.
  EXPECT_EQ(listed.size(), 38u);
  for (std::uint8_t key : listed) EXPECT_NE(keyReferenceToContainerId(key), 0) << std::hex << int(key);
}

// A container id may equal its tag, as 5F4E does, or differ from it, as 1016 does with 7F61, so
// the two cannot be swapped. Key 0 means that no key belongs to the container.
TEST(PivTables, ContainerLookups) {
  struct Row {
    std::uint16_t containerId;
    std::uint32_t tag;
    bool certificate;
    const char* name;
    std::uint8_t key;
  };
  const Row rows[] = {
      {0x5F4E, 0x5F4E, true, "X.509 Certificate for Attestation Key", 0x10},
      {0x6050, 0x7E, false, "Discovery Object", 0},
      {0x00CF, 0xCF, false, "Keys Diversification Data", 0},
      {0x1016, 0x7F61, false, "Biometric Information Templates Group Template", 0},
      {0x7F63, 0x7F63, false, "ISO/IEC 24727 ACD", 0},
      {0x0101, 0x5FC105, true, "X.509 Certificate for PIV Authentication", 0x9A},
      {0x1014, 0x5FC120, true, "Retired X.509 Certificate for Key Management 20", 0x95},
      {0x00C9, 0xC9, true, "X.509 Certificate for Full Signature 9", 0x19},
      {0x0000, 0, false, "Unknown Container", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(containerIdToTag(row.containerId), row.tag);
    EXPECT_EQ(isCertificateContainer(row.containerId), row.certificate);
    EXPECT_EQ(dataObjectName(row.containerId), row.name);
    EXPECT_EQ(keyReferenceForContainer(row.containerId), row.key);
  }
  EXPECT_EQ(dataObjectOid(0x0101), "2.16.840.1.101.3.7.2.1.1");
  EXPECT_EQ(dataObjectOid(0x5F4E), "1.3.6.1.4.1.32473.7.2.16.1");
  EXPECT_EQ(dataObjectOid(0x0000), "");
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(findDataObjectByTag(0x5FC10C), nullptr);
  EXPECT_EQ(findDataObjectByTag(0x5FC10C)->containerId, 0x6060);
  EXPECT_EQ(findDataObjectByTag(0x5FC1FF), nullptr);
}

TEST(PivTables, PinProtectedEntries) {
  std::set<std::uint16_t> isProtected;
  for (const PivDataObject& entry : pivDataObjects())
    if (entry.pinProtected) isProtected.insert(entry.containerId);
  EXPECT_EQ(isProtected, (std::set<std::uint16_t>{0x6010, 0x6030, 0x3001, 0x1015, 0x1018}));
}

// A name does not imply a container: 04 and 9B are known keys with container and tag 0. 1B lies
// between used references but is unknown.
TEST(PivTables, KeyLookups) {
  struct Row {
    std::uint8_t key;
    const char* name;
    std::uint16_t containerId;
    std::uint32_t tag;
  };
  const Row rows[] = {
      {0x11, "Full Signature Key 1", 0x00C1, 0xC1},  // not the algorithm id 0x11 (P-256)
      {0x19, "Full Signature Key 9", 0x00C9, 0xC9},
      {0x82, "Retired Key Management Key 1", 0x1001, 0x5FC10D},
      {0x95, "Retired Key Management Key 20", 0x1014, 0x5FC120},
      {0x10, "Attestation Key", 0x5F4E, 0x5F4E},
      {0x9A, "PIV Authentication Key", 0x0101, 0x5FC105},
      {0x1E, "Spare Key for Card Authentication Key", 0x00CE, 0xCE},
      {0x04, "PIV Secure Messaging Key", 0, 0},
      {0x9B, "PIV Card Application Administration Key", 0, 0},
      {0x00, "Unknown Key", 0, 0},
      {0x1B, "Unknown Key", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keyName(row.key), row.name);
    EXPECT_EQ(keyReferenceToContainerId(row.key), row.containerId);
    EXPECT_EQ(keyReferenceToTag(row.key), row.tag);
    const auto list = keyReferenceList();
    // A key must be in the search list exactly when it has a container, so 9A is expected there
    // and 9B is not.
    EXPECT_EQ(std::find(list.begin(), list.end(), row.key) != list.end(), row.containerId != 0);
  }
}

// The positions matter, not just the members. The 20 retired keys 82 to 95 fit between index 4 and
// index 24, and the nine keys 11 to 19 fill 29 to 37, the end of the list.
TEST(PivTables, OrderedLists) {
  const auto list = keyReferenceList();
  EXPECT_EQ(list.front(), 0x9A);
  EXPECT_EQ(list[4], 0x82);
  EXPECT_EQ(list[24], 0x10);
  EXPECT_EQ(list[29], 0x11);
  EXPECT_EQ(list.back(), 0x19);
  EXPECT_EQ(nistCertificateContainers()[3], 0x0500);
  EXPECT_EQ(nistCertificateContainers().back(), 0x1014);
  EXPECT_EQ(nistDataObjectContainers().front(), 0xDB00);
  EXPECT_EQ(nistDataObjectContainers().back(), 0x1018);
}

TEST(PivTables, ContainerLabels) {
  const auto& labels = containerLabelNames();
  EXPECT_EQ(labels.at("Retired Key Management Key 7"), "Retired Key Management 7");
  EXPECT_EQ(labels.at("Full Signature Key"), "Full Signature");
  EXPECT_EQ(labels.at("Spare Key for Full Signature Key"), "Spare Full Signature");
  // The lookup is case-sensitive, so the name must be spelled as keyName returns it.
  EXPECT_EQ(labels.count("full signature key"), 0u);
  EXPECT_EQ(labels.count("Unknown Key"), 0u);
  // Every named key with a container but the attestation key has a label.
  for (const KeyReferenceContainer& entry : keyReferenceContainers())
    EXPECT_EQ(labels.count(keyName(entry.keyReference)), entry.keyReference == 0x10 ? 0u : 1u)
        << keyName(entry.keyReference);
}

// Letter case is ignored, as the lower and mixed case rows show, but braces are not: the
// identifier that gives 5 without them gives 0 with them. 0 stands for no profile.
TEST(PivTables, CardProfiles) {
  EXPECT_EQ(cardProfileNumber("5800F6C2-FBF1-49F9-8B5B-570F323B814E"), 1);
  EXPECT_EQ(cardProfileNumber("ac4e1282-c03a-49c2-96ce-36187333ed02"), 5);
  EXPECT_EQ(cardProfileNumber("669ee171-6398-4D5D-86d5-BC273E8F8F7E"), 11);
  EXPECT_EQ(cardProfileNumber("{AC4E1282-C03A-49C2-96CE-36187333ED02}"), 0);
  EXPECT_EQ(cardProfileNumber(""), 0);
}

}  // namespace
