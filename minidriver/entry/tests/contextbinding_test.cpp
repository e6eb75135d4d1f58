// The context's lifetime and its binding to the card object: acquisition, deletion, the
// container map built from the card object's descriptions and the rebind on new host handles.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "platform/pcsc/scriptedbackend.h"

namespace kelvane::minidriver::testing {
namespace {

using kelvane::testing::makeContainer;

// Takes a context through acquisition, building, deletion and rebinding with a scripted card
// object, then reads the context record, the script's counters and the host allocator to see what
// happened. Validity, containers and the card identifier are put into m_script before the step
// that builds the card object, because they are read there. A changed handle in m_cardData has no
// effect by itself: the next entry point or getContextSmartcard notices it and rebinds. A
// successful direct acquireContext returns with the context's lock held, so such a test pairs it
// with leaveContext.
class ContextBindingTest : public EntryFixture {
 protected:
  MinidriverContext* context() { return contextOf(&m_cardData); }
  std::vector<std::string> containerNames() {
    std::vector<std::string> names;
    for (const auto& [index, record] : context()->m_containers) names.emplace_back(record.szName);
    return names;
  }
};

TEST_F(ContextBindingTest, AcquireLeavesTheLockHeldAndTakesTheReaderName) {
  ASSERT_EQ(acquireContext(&m_cardData), 0u);
  MinidriverContext* record = context();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->m_hScard, m_hCard);
  EXPECT_EQ(record->m_hSCardCtx, m_hContext);
  EXPECT_EQ(std::string(record->m_strReaderName.c_str()), "Reader A");
  bool freeForOthers = true;
  // A critical section lets its owner enter again, so trying it on this thread would succeed even
  // while it is held. Only a second thread can show that acquireContext kept it.
  std::thread other([&] { freeForOthers = TryEnterCriticalSection(&record->m_csLock) != 0; });
  other.join();
  EXPECT_FALSE(freeForOthers);
  leaveContext(&m_cardData);
}

TEST_F(ContextBindingTest, AcquireWithoutHostMemoryStoresNothing) {
  // Makes the first host allocation fail, the one for the context record, so pvVendorSpecific must
  // stay null.
  m_allocator.failCall(1);
  EXPECT_EQ(acquireContext(&m_cardData), kNoMemory);
  EXPECT_EQ(m_cardData.pvVendorSpecific, nullptr);
  EXPECT_EQ(acquireContext(nullptr), kInvalidParameter);
}

TEST_F(ContextBindingTest, DeleteTwiceAnswersZeroThenInvalidParameter) {
  bindContext();
  // Gives the context a file with content, so the count of live blocks below also proves that
  // deletion frees what the record owns and not just the record.
  addContextFile(&m_cardData, "", "cardid", EveryoneReadAdminWriteAc, std::vector<BYTE>(16, 1));
  EXPECT_EQ(deleteContext(&m_cardData), 0u);
  EXPECT_EQ(m_cardData.pvVendorSpecific, nullptr);
  EXPECT_EQ(m_script.destroyed, 1u);
  EXPECT_EQ(m_allocator.liveBlocks(), 0u);
  // The first deletion cleared pvVendorSpecific, so the second finds no context and answers an
  // error instead of freeing the same record again.
  EXPECT_EQ(deleteContext(&m_cardData), kInvalidParameter);
  EXPECT_EQ(deleteContext(nullptr), kInvalidParameter);
}

TEST_F(ContextBindingTest, ContainerMapTakesEveryFieldOfTheDescription) {
  // Index 4 for the only container shows that the map is keyed by the container's own index and
  // not by its position in the list. The two PIN numbers, 2 and 5, differ so that swapped fields
  // would be noticed.
  ContainerMapEntry description = makeContainer(4, "the name", {0x9A, 0x01}, AT_ECDSA_P256, 256);
  description.flags = 3;
  description.pinId = 2;
  description.altPinId = 5;
  description.auxiliaryId = {7, 7};
  description.userConsent = 1;
  description.conditionFlag = 1;
  description.mechanism = 36;
  m_script.containers = {description};
  bindContext();
  ASSERT_EQ(context()->m_containers.size(), 1u);
  const ContainerRecord& record = context()->m_containers.at(4);
  EXPECT_STREQ(record.szName, "the name");
  EXPECT_EQ(record.dwFlags, 3u);
  EXPECT_EQ(record.dwKeySpec, static_cast<DWORD>(AT_ECDSA_P256));
  EXPECT_EQ(record.dwKeySize, 256u);
  EXPECT_EQ(std::vector<BYTE>(record.keyId.begin(), record.keyId.end()), (std::vector<BYTE>{0x9A, 0x01}));
  // The key buffer has its full 1024 bytes even though the description brought no key, so its size
  // does not tell whether a key is present. hasContainerPublicKey is the question to ask.
  EXPECT_EQ(record.publicKey.size(), 1024u);
  EXPECT_FALSE(hasContainerPublicKey(&m_cardData, 4));
  EXPECT_EQ(record.bPinId, 2);
  EXPECT_EQ(record.bAlternatePinId, 5);
  EXPECT_EQ(record.bUserConsent, 1);
  EXPECT_EQ(record.bSecureMessaging, 1);
  EXPECT_EQ(record.dwFixedMechanism, 36u);
  // Without the setting the card identifier is not asked for.
  EXPECT_EQ(m_script.count("getCardId"), 0u);
  // A first binding leaves the file system alone; the rebind test below expects exactly one such
  // call.
  EXPECT_EQ(m_script.count("initializeFileSystem"), 0u);
}

TEST_F(ContextBindingTest, DuplicateNamesGetACounterAndDuplicateIndexesKeepTheFirst) {
  // 39 characters is the longest name. The second one cannot simply grow by a counter, so it is
  // cut to 37 characters and " 1" brings it back to 39.
  const std::string longName(39, 'x');
  m_script.containers = {
      makeContainer(0, "n", {1}),       makeContainer(1, "n", {2}),      makeContainer(2, "n", {3}),
      makeContainer(3, "m", {4}),       makeContainer(1, "dropped", {5}), makeContainer(5, longName, {6}),
      makeContainer(6, longName, {7}),
  };
  bindContext();
  EXPECT_EQ(containerNames(),
            (std::vector<std::string>{"n", "n 1", "n 2", "m", longName, std::string(37, 'x') + " 1"}));
  // Index 1 was described twice, with key identifiers 2 and 5. The first description wins, and
  // "dropped" uses up no name or counter.
  EXPECT_EQ(context()->m_containers.at(1).keyId[0], 2);
}

// MD5 of key identifier, the 39-byte zero-padded name field and the card identifier, through
// OpenSSL directly, as a braced GUID text.
std::string expectedGuidName(const std::vector<BYTE>& keyId, const std::string& name, const std::vector<BYTE>& cardId) {
  std::vector<BYTE> input(keyId);
  std::vector<BYTE> field(39, 0);
  // The name must not exceed 39 bytes, the size of the field; a shorter one leaves zeros behind
  // it, and these are part of the digest input.
  std::memcpy(field.data(), name.data(), name.size());
  input.insert(input.end(), field.begin(), field.end());
  input.insert(input.end(), cardId.begin(), cardId.end());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), d, &length, EVP_md5(), nullptr), 1);
  // The text is 32 hex digits, four hyphens and two braces, 38 characters, so 40 bytes hold it
  // with its terminator.
  char text[40];
  // The digest bytes are printed in their own order. A GUID structure printed on Windows would
  // show its first three fields byte-swapped, which is not what the container names use.
  std::snprintf(text, sizeof(text), "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", d[0],
                d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return text;
}

TEST_F(ContextBindingTest, GuidNamesAreTheDigestOfKeyNameAndCardAndStayUnique) {
  useSettings({{u"LogLevel", 4}, {u"UseGuidAsContainerName", 1}});
  m_script.cardId = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Containers 0 and 2 agree in name and key identifier and so have the same digest; container 1
  // differs in both.
  m_script.containers = {makeContainer(0, "alpha", {0x9A}), makeContainer(1, "beta", {0x9C}),
                         makeContainer(2, "alpha", {0x9A})};
  bindContext();
  const std::vector<std::string> names = containerNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], expectedGuidName({0x9A}, "alpha", m_script.cardId));
  EXPECT_EQ(names[1], expectedGuidName({0x9C}, "beta", m_script.cardId));
  const std::regex guid("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
  // Only the first two names are matched. The third loses its closing brace to the counter: 37 of
  // 38 characters are kept and " 1" follows.
  EXPECT_TRUE(std::regex_match(names[0], guid));
  EXPECT_TRUE(std::regex_match(names[1], guid));
  // Same inputs, same digest: the second one gets the counter within the 39 characters.
  EXPECT_EQ(names[2], names[0].substr(0, 37) + " 1");
  // One question to the card serves all three containers.
  EXPECT_EQ(m_script.count("getCardId"), 1u);
}

TEST_F(ContextBindingTest, InvalidCardObjectLeavesTheContextWithoutOne) {
  m_script.valid = false;
  // Acquires and builds in separate steps, because here the build is expected to fail while the
  // context itself stays.
  ASSERT_EQ(acquireContext(&m_cardData), 0u);
  leaveContext(&m_cardData);
  EXPECT_EQ(buildContextSmartcard(&m_cardData), kUnexpected);
  // The object that reported itself invalid is destroyed at once, and its containers are never
  // read.
  EXPECT_EQ(m_script.destroyed, 1u);
  EXPECT_EQ(getContextSmartcard(&m_cardData), nullptr);
  EXPECT_EQ(m_script.count("enumerateContainers"), 0u);
  EXPECT_EQ(buildContextSmartcard(nullptr), kInvalidParameter);
  EXPECT_EQ(getContextSmartcard(nullptr), nullptr);
}

TEST_F(ContextBindingTest, UnchangedHandlesReuseTheCardObject) {
  bindContext();
  SmartcardInterface* first = getContextSmartcard(&m_cardData);
  ASSERT_NE(first, nullptr);
  // Calls through the frame (no container 0 in this context).
  BYTE pinId[4] = {};
  DWORD length = 0;
  // 0x80100030 is SCARD_E_NO_KEY_CONTAINER. The call passes the handle comparison before it fails
  // on the index, so it still exercises the reuse.
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_PIN_IDENTIFIER, pinId, sizeof(pinId), &length, 0),
            0x80100030u);
  DWORD readOnly = 0;
  DWORD size = 0;
  EXPECT_EQ(CardGetProperty(&m_cardData, CP_CARD_READ_ONLY, reinterpret_cast<PBYTE>(&readOnly), sizeof(readOnly),
                            &size, 0),
            0u);
  EXPECT_EQ(getContextSmartcard(&m_cardData), first);
  EXPECT_EQ(m_script.constructed, 1u);
  EXPECT_EQ(m_script.destroyed, 0u);
}

TEST_F(ContextBindingTest, NewCardHandleRebuildsEverythingBeforeTheWork) {
  m_script.containers = {makeContainer(0, "old one", {1}), makeContainer(1, "old two", {2})};
  bindContext();
  // From here the context is filled with state that belongs to the old card: a directory, a file,
  // an agreement and an authenticated PIN. The rebind has to drop all of it.
  ASSERT_EQ(addContextDirectory(&m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
  ASSERT_EQ(addContextFile(&m_cardData, "", "cardid", EveryoneReadAdminWriteAc, std::vector<BYTE>(16, 1)), 0u);
  BYTE agreement = 0;
  ASSERT_EQ(addDhAgreement(&m_cardData, agreement, std::vector<BYTE>(32, 9), 32), 0u);
  setPinAuthenticated(&m_cardData, 1, 1);
  // The window belongs to the host and not to the card, so it must survive the rebind. The value
  // is only compared, never used as a window.
  setContextParentWindow(&m_cardData, reinterpret_cast<HWND>(0x1234));

  // The host reconnected: a new card handle, on the other reader.
  const SCARDHANDLE newCard = m_pcsc.connectHandle(m_readerB);
  m_cardData.hScard = newCard;
  m_script.containers = {makeContainer(3, "new one", {3})};
  // Container 0 is gone with the old card: the call worked on the new binding.
  BYTE pinId[4] = {};
  DWORD length = 0;
  EXPECT_EQ(CardGetContainerProperty(&m_cardData, 0, CCP_PIN_IDENTIFIER, pinId, sizeof(pinId), &length, 0),
            0x80100030u);

  EXPECT_EQ(m_script.constructed, 2u);
  EXPECT_EQ(m_script.destroyed, 1u);
  ASSERT_EQ(m_script.handles.size(), 2u);
  // The second card object was built on the new card handle and the unchanged context handle.
  EXPECT_EQ(m_script.handles[1], std::make_pair(m_hContext, newCard));
  EXPECT_EQ(containerNames(), std::vector<std::string>{"new one"});
  EXPECT_TRUE(context()->m_root.files.empty());
  EXPECT_TRUE(context()->m_root.directories.empty());
  EXPECT_TRUE(context()->m_agreements.empty());
  EXPECT_FALSE(isAnyPinAuthenticated(&m_cardData));
  EXPECT_EQ(context()->m_hScard, newCard);
  EXPECT_EQ(std::string(context()->m_strReaderName.c_str()), "Reader B");
  EXPECT_EQ(getContextParentWindow(&m_cardData), reinterpret_cast<HWND>(0x1234));
  // The new card object's file system is initialised, once, after its containers were read.
  EXPECT_EQ(m_script.count("initializeFileSystem"), 1u);
  ASSERT_FALSE(m_script.calls.empty());
  EXPECT_EQ(m_script.calls.back(), "initializeFileSystem");

  // A new context handle alone also counts as a change.
  m_cardData.hSCardCtx = m_pcsc.openContext();
  // No entry point is needed for a rebind: asking for the card object compares the handles too.
  EXPECT_NE(getContextSmartcard(&m_cardData), nullptr);
  EXPECT_EQ(m_script.constructed, 3u);
}

TEST_F(ContextBindingTest, RebindToAnInvalidCardObjectLeavesNone) {
  bindContext();
  m_script.valid = false;
  // The reader is the same, but the handle value is new, and that alone forces the rebind.
  m_cardData.hScard = m_pcsc.connectHandle(m_readerA);
  EXPECT_EQ(getContextSmartcard(&m_cardData), nullptr);
  // Two objects are gone: the one from bindContext and the invalid one built to replace it.
  EXPECT_EQ(m_script.destroyed, 2u);
  EXPECT_EQ(m_script.count("initializeFileSystem"), 0u);
  BYTE hash[32] = {};
  // The signing request is filled in completely, so that the refusal comes from the absent card
  // object and not from a malformed request.
  CARD_SIGNING_INFO info{};
  info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  info.dwKeySpec = AT_KEYEXCHANGE;
  info.aiHashAlg = CALG_SHA_256;
  info.pbData = hash;
  info.cbData = sizeof(hash);
  EXPECT_EQ(CardSignData(&m_cardData, &info), kUnexpected);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
