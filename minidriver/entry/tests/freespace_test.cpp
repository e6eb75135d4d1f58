// CardQueryFreeSpace and CardQueryKeySizes over the scripted card object.
#include <gtest/gtest.h>

#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"

namespace kelvane::minidriver::testing {
namespace {

// Value the free-space figures hold when no number can be given: the byte count in the successful
// query, and the container counts too once a card call has failed.
constexpr DWORD kUnknown = 0xFFFFFFFFu;

// Three containers are on the scripted card, so the expected container figures below are worked
// out from 3.
class FreeSpaceTest : public EntryFixture {
 protected:
  void SetUp() override {
    EntryFixture::SetUp();
    bindContext();
    for (BYTE i = 0; i < 3; ++i) m_script.containers.push_back(kelvane::testing::makeContainer(i, "c", {i}));
  }
  // The context is deleted while the capabilities and the base fixture still exist. A non-null
  // vendor pointer marks a context that is still bound.
  void TearDown() override {
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    // g_capabilities is a global, so an object left here would carry over into the next test.
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // The other fields start at zero, so a later 0xFFFFFFFF or count must have been written by the
  // call.
  static CARD_FREE_SPACE_INFO freeSpaceRecord(DWORD version) {
    CARD_FREE_SPACE_INFO info{};
    info.dwVersion = version;
    return info;
  }
};

TEST_F(FreeSpaceTest, ContainersLeftOfTheMaximum) {
  g_capabilities.reset(new WritableCapabilities);
  CARD_FREE_SPACE_INFO info = freeSpaceRecord(1);
  ASSERT_EQ(CardQueryFreeSpace(&m_cardData, 0, &info), 0u);
  EXPECT_EQ(info.dwVersion, 1u);
  EXPECT_EQ(info.dwBytesAvailable, kUnknown);
  // 32 at most minus the 3 scripted containers leaves 29, logged below as 0x1D.
  EXPECT_EQ(info.dwKeyContainersAvailable, 29u);
  EXPECT_EQ(info.dwMaxKeyContainers, 32u);
  EXPECT_GE(findLine("\tFree space (in byte): 0xFFFFFFFF"), 0);
  EXPECT_GE(findLine("\tNumber of key containers available: 0x1D"), 0);
  EXPECT_GE(findLine("\tNumber max of key containers: 0x20"), 0);
}

TEST_F(FreeSpaceTest, ReadOnlyFamilyHasNoneLeft) {
  g_capabilities.reset(new TavrinCapabilities);  // no card service: read-only
  CARD_FREE_SPACE_INFO info = freeSpaceRecord(0);
  ASSERT_EQ(CardQueryFreeSpace(&m_cardData, 0, &info), 0u);
  EXPECT_EQ(info.dwVersion, 0u);
  EXPECT_EQ(info.dwKeyContainersAvailable, 0u);
  // With no writing possible the maximum is the 3 containers present, and the card is not asked
  // for its own maximum.
  EXPECT_EQ(info.dwMaxKeyContainers, 3u);
  EXPECT_EQ(m_script.count("getMaxContainerCount"), 0u);
}

TEST_F(FreeSpaceTest, RefusalsAndCardFailures) {
  g_capabilities.reset(new WritableCapabilities);
  CARD_FREE_SPACE_INFO info = freeSpaceRecord(2);
  EXPECT_EQ(CardQueryFreeSpace(&m_cardData, 0, &info), kRevisionMismatch);
  // The refused version 2 is overwritten with 1, so the next call fails on its flags argument and
  // not on the version.
  EXPECT_EQ(info.dwVersion, 1u);
  EXPECT_EQ(CardQueryFreeSpace(&m_cardData, 1, &info), kInvalidParameter);
  EXPECT_EQ(CardQueryFreeSpace(&m_cardData, 0, nullptr), kInvalidParameter);
  EXPECT_EQ(m_script.count("getFreeSpace"), 0u);

  m_script.results["getContainerCount"] = kCardFailure;
  info = freeSpaceRecord(1);
  EXPECT_EQ(CardQueryFreeSpace(&m_cardData, 0, &info), kCardFailure);
  EXPECT_EQ(info.dwBytesAvailable, kUnknown);
  EXPECT_EQ(info.dwKeyContainersAvailable, kUnknown);
  EXPECT_EQ(info.dwMaxKeyContainers, kUnknown);

  // The container count has to succeed again so that the query gets as far as asking for the
  // maximum.
  m_script.results.erase("getContainerCount");
  m_script.results["getMaxContainerCount"] = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(CardQueryFreeSpace(&m_cardData, 0, &info), kUnsupported);
  EXPECT_EQ(info.dwMaxKeyContainers, kUnknown);
}

TEST_F(FreeSpaceTest, KeySizesFromTheCardObject) {
  m_script.keySizes = {0, 1024, 2048, 4096, 1024};
  CARD_KEY_SIZES sizes{};
  sizes.dwVersion = 1;
  ASSERT_EQ(CardQueryKeySizes(&m_cardData, AT_KEYEXCHANGE, 0, &sizes), 0u);
  // The scripted sizes begin with 0, yet the caller's record keeps version 1.
  EXPECT_EQ(sizes.dwVersion, 1u);
  EXPECT_EQ(sizes.dwMinimumBitlen, 1024u);
  EXPECT_EQ(sizes.dwDefaultBitlen, 2048u);
  EXPECT_EQ(sizes.dwMaximumBitlen, 4096u);
  EXPECT_EQ(sizes.dwIncrementalBitlen, 1024u);
  EXPECT_GE(findLine("\tDefaultBitlen : 0x800"), 0);
  EXPECT_GE(findLine("\tkeySpec :  0x01"), 0);

  m_script.results["getKeySizes"] = kCardFailure;
  EXPECT_EQ(CardQueryKeySizes(&m_cardData, AT_ECDHE_P256, 0, &sizes), kCardFailure);
}

TEST_F(FreeSpaceTest, KeySizesRefusals) {
  CARD_KEY_SIZES sizes{};
  sizes.dwVersion = 1;
  // The key specs run from 1 (AT_KEYEXCHANGE) to 8 (AT_ECDHE_P521), so 0 and 9 are the nearest
  // values outside.
  for (DWORD keySpec : {0u, 9u}) {
    SCOPED_TRACE(keySpec);
    EXPECT_EQ(CardQueryKeySizes(&m_cardData, keySpec, 0, &sizes), kInvalidParameter);
  }
  EXPECT_EQ(CardQueryKeySizes(&m_cardData, AT_SIGNATURE, 1, &sizes), kInvalidParameter);
  EXPECT_EQ(CardQueryKeySizes(&m_cardData, AT_SIGNATURE, 0, nullptr), kInvalidParameter);

  // Unlike the free-space query, this refusal leaves the record alone: the version stays 2 and the
  // 7s survive.
  CARD_KEY_SIZES later{2, 7, 7, 7, 7};
  EXPECT_EQ(CardQueryKeySizes(&m_cardData, AT_SIGNATURE, 0, &later), kRevisionMismatch);
  EXPECT_EQ(later.dwVersion, 2u);
  EXPECT_EQ(later.dwMinimumBitlen, 7u);
  EXPECT_GE(findLine("<=== CardQueryKeySizes(0x0000051A ERROR)"), 0);
  EXPECT_EQ(m_script.count("getKeySizes"), 0u);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
