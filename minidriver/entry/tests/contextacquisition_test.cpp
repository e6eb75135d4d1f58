// Context acquisition and release: the argument and ATR checks, the version, the reset card, the
// card database's name, no-card mode, the filled table, failures after the context exists, and
// the capability record.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/contextacquisition.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::minidriver::testing {
namespace {

using platform::pcsc::ScardFunction;

// The two codes are the PC/SC values SCARD_E_INVALID_HANDLE and SCARD_E_UNKNOWN_CARD. A zero
// handle and an unrecognised first ATR byte are told apart from kInvalidParameter through them.
constexpr DWORD kInvalidHandle = 0x80100003u;
constexpr DWORD kUnknownCard = 0x8010000Du;

// ISO/IEC 7816-3 answers-to-reset, built by hand.
struct AtrCase {
  // Becomes the suffix of the generated test's name. GoogleTest wants such suffixes unique and
  // free of spaces and punctuation, so a new row needs a name in the same style.
  const char* name;
  std::vector<BYTE> atr;
  DWORD expected;
};

// The byte after the convention byte drives most rows: its high four bits announce TA1, TB1, TC1
// and TD1, and its low four bits count the historical bytes. In VirtualPivCard 0x8D announces TD1
// and 13 historical bytes, and TD1 = 0x01 offers T=1, which adds a check byte: 2 + 1 + 13 + 1 = 17
// bytes, the length of the row. One byte more or less than announced gives kInvalidParameter.
const AtrCase kAtrCases[] = {
    {"NoInterfaceOrHistoricalBytes", {0x3B, 0x00}, 0},
    {"InverseConvention", {0x3F, 0x00}, 0},
    {"HistoricalByteAnnouncedNotPresent", {0x3B, 0x01}, kInvalidParameter},
    {"OneHistoricalByte", {0x3B, 0x01, 0x41}, 0},
    {"HistoricalByteTooMany", {0x3B, 0x01, 0x41, 0x42}, kInvalidParameter},
    {"UnknownConvention", {0x3C, 0x00}, kUnknownCard},
    {"OneByte", {0x3B}, kInvalidParameter},
    {"TA1TB1TC1", {0x3B, 0x70, 0x11, 0x22, 0x33}, 0},
    {"TA1AnnouncedNotPresent", {0x3B, 0x10}, kInvalidParameter},
    {"TD1OffersT0NoCheckByte", {0x3B, 0x80, 0x00}, 0},
    {"TD1OffersT1NeedsCheckByte", {0x3B, 0x80, 0x01}, kInvalidParameter},
    {"TD1OffersT1WithCheckByteNotVerified", {0x3B, 0x80, 0x01, 0x00}, 0},
    {"TD1AnnouncedBeyondTheEnd", {0x3B, 0x80}, kInvalidParameter},
    {"TD2AnnouncedByTheLastByte", {0x3B, 0x80, 0x80}, kInvalidParameter},
    {"TD2OffersT1", {0x3B, 0x80, 0x80, 0x01, 0x01}, 0},
    {"VirtualPivCard",
     {0x3B, 0x8D, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x83, 0x11, 0x00, 0xC8, 0x83, 0x00, 0x90, 0x00, 0x00},
     0},
    {"ThirtyThreeBytes", std::vector<BYTE>(33, 0x3B), kInvalidParameter},
};

// No length check at the end can tell a byte read past the ATR, so each ATR is checked where it
// ends a readable page and an unreadable one follows: such a read stops the test.
class PageEndBytes {
 public:
  // Two adjacent pages are mapped in one piece, so the address right after the first page is known
  // to belong to the second, which then loses its access rights. An input longer than one page is
  // refused because it would have to start before the mapping.
  explicit PageEndBytes(const std::vector<BYTE>& bytes) : m_page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* area = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED || bytes.size() > m_page) throw std::runtime_error("no guarded page");
    m_area = static_cast<BYTE*>(area);
    mprotect(m_area + m_page, m_page, PROT_NONE);
    // Start is counted back from the page boundary. With 4096-byte pages a two-byte ATR begins at
    // offset 4094, so index 2 is already the first byte of the unreadable page.
    m_bytes = std::span<const BYTE>(m_area + m_page - bytes.size(), bytes.size());
    // The copy stays within the first page, which is still writable. The source vector is not
    // needed afterwards, as the span points into the mapping.
    std::memcpy(m_area + m_page - bytes.size(), bytes.data(), bytes.size());
  }
  ~PageEndBytes() { munmap(m_area, 2 * m_page); }
  // The destructor unmaps the area, so a copy would unmap the same pages a second time and its
  // span would point at memory already gone.
  PageEndBytes(const PageEndBytes&) = delete;
  PageEndBytes& operator=(const PageEndBytes&) = delete;
  // The span is a view into the mapping and is valid only while this object lives.
  std::span<const BYTE> bytes() const { return m_bytes; }

 private:
  std::size_t m_page;
  BYTE* m_area = nullptr;
  std::span<const BYTE> m_bytes;
};

class CheckAtrTest : public ::testing::TestWithParam<AtrCase> {};

TEST_P(CheckAtrTest, StructureDecides) {
  // Kept in a named variable so that the mapping outlives the call; the span passed to checkAtr
  // does not own the bytes.
  const PageEndBytes atr(GetParam().atr);
  EXPECT_EQ(checkAtr(atr.bytes()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Atrs, CheckAtrTest, ::testing::ValuesIn(kAtrCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the upper end of what the interface bytes can announce here: 0xFF asks for TA1 to TD1 and
// 15 historical bytes, and TD1 = 0xF1 asks for TA2 to TD2. TD2 = 0x01 announces nothing further.
TEST(CheckAtrLimits, LongestValidAtr) {
  // TA1 TB1 TC1 TD1(T=1) TA2 TB2 TC2 TD2(T=1), 15 historical bytes, TCK: 32 bytes.
  std::vector<BYTE> atr = {0x3B, 0xFF, 0x11, 0x22, 0x33, 0xF1, 0x11, 0x22, 0x33, 0x01};
  // The ten bytes written out grow by 15 historical bytes and one check byte, which gives the 26
  // asserted below.
  atr.resize(atr.size() + 15, 0x20);
  atr.push_back(0x00);
  ASSERT_EQ(atr.size(), 26u);
  EXPECT_EQ(checkAtr(atr), 0u);
  // Six surplus bytes bring the length to 32, so the structure still ends after byte 26 and the
  // ATR is refused for what follows it.
  atr.resize(32, 0x20);
  EXPECT_EQ(checkAtr(atr), kInvalidParameter);
}

// The process-wide capability object with the answers a test sets.
class ScriptedCapabilities : public TavrinCapabilities {
 public:
  // The defaults describe a writable card family with decryption, key agreement and key generation
  // but no certificate compression. A test changes a field before the call it examines.
  bool readOnly = false;
  bool rsaDecrypt = true;
  bool dhAgreement = true;
  bool compression = false;
  bool keyGeneration = true;
  // Each answer is read from its field at the time of the call, so a change made after SetUp still
  // takes effect.
  bool isReadOnly() override { return readOnly; }
  bool supportsRsaDecrypt() override { return rsaDecrypt; }
  bool supportsDhAgreement() override { return dhAgreement; }
  bool supportsCertificateCompression() override { return compression; }
  bool supportsKeyGeneration() override { return keyGeneration; }
};

class ContextAcquisitionTest : public EntryFixture {
 protected:
  // The scripted object goes in after the base fixture has finished, so nothing the base sets up
  // can replace it.
  void SetUp() override {
    EntryFixture::SetUp();
    m_capabilities = new ScriptedCapabilities;
    // g_capabilities takes the object over; m_capabilities is kept beside it only to reach the
    // scripted fields.
    g_capabilities.reset(m_capabilities);
  }
  void TearDown() override {
    // Ends the life of the scripted object before the base fixture is taken down. From here on
    // m_capabilities must not be used.
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // Writes the card database's entry of a card.
  void registerCard(const std::u16string& name, const std::vector<BYTE>& atr) {
    const std::u16string path = std::u16string(kCardKeyPrefix) + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size())), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Compares destroyed with constructed instead of asking for zero, so it serves both for refusals
  // before a card object exists and for failures that must destroy one. The live block count shows
  // that the memory taken from the host's allocator was given back.
  void expectNoContext() {
    EXPECT_EQ(m_cardData.pvVendorSpecific, nullptr);
    EXPECT_EQ(m_allocator.liveBlocks(), 0u);
    EXPECT_EQ(m_script.destroyed, m_script.constructed);
  }

  // Borrowed from g_capabilities; valid between SetUp and TearDown.
  ScriptedCapabilities* m_capabilities = nullptr;
};

// Each row changes the host's record (or the process) before the call; none makes a context.
struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Whatever they
  // need must come through the two parameters or have static storage.
  void (*prepare)(CARD_DATA& cardData, ScriptedCapabilities& capabilities);
  DWORD flags;
  DWORD expected;
};

// These buffers have static storage because a prepare function only stores their address in the
// record, and CardAcquireContext reads the bytes after prepare has returned.
BYTE g_shortAtr[] = {0x3B, 0x01};
BYTE g_unknownAtr[] = {0x3C, 0x00};
BYTE g_t1WithoutCheckByte[] = {0x3B, 0x80, 0x01};
// The host's length is that of its buffer: a long ATR needs a buffer of that length.
BYTE g_atrOf33Bytes[33] = {0x3B, 0x00};

// Each row spoils one thing in an otherwise usable setup, so the code returned can be traced to
// that one check. Flags of 1 select no-card mode, which a read-only family answers with
// kUnsupported; 2 is no accepted flag. Version 6 is just below the 7 that the entry point works
// with, while a later version is lowered instead of refused.
const RefusalCase kRefusals[] = {
    {"FlagsTwo", [](CARD_DATA&, ScriptedCapabilities&) {}, 2, kInvalidParameter},
    {"NoAlloc", [](CARD_DATA& d, ScriptedCapabilities&) { d.pfnCspAlloc = nullptr; }, 0, kInvalidParameter},
    {"NoReAlloc", [](CARD_DATA& d, ScriptedCapabilities&) { d.pfnCspReAlloc = nullptr; }, 0, kInvalidParameter},
    {"NoFree", [](CARD_DATA& d, ScriptedCapabilities&) { d.pfnCspFree = nullptr; }, 0, kInvalidParameter},
    {"NoCardModeOnReadOnlyFamily", [](CARD_DATA&, ScriptedCapabilities& c) { c.readOnly = true; }, 1, kUnsupported},
    {"NoCardHandle", [](CARD_DATA& d, ScriptedCapabilities&) { d.hScard = 0; }, 0, kInvalidHandle},
    {"NoContextHandle", [](CARD_DATA& d, ScriptedCapabilities&) { d.hSCardCtx = 0; }, 0, kInvalidHandle},
    {"NoAtr", [](CARD_DATA& d, ScriptedCapabilities&) { d.pbAtr = nullptr; }, 0, kInvalidParameter},
    {"AtrOfOneByte", [](CARD_DATA& d, ScriptedCapabilities&) { d.cbAtr = 1; }, 0, kInvalidParameter},
    {"AtrOf33Bytes",
     [](CARD_DATA& d, ScriptedCapabilities&) {
       d.pbAtr = g_atrOf33Bytes;
       // Taken from the array itself, so the length is 33 although the structure in it ends after
       // two bytes.
       d.cbAtr = sizeof(g_atrOf33Bytes);
     },
     0, kInvalidParameter},
    {"AtrStructureWrong",
     [](CARD_DATA& d, ScriptedCapabilities&) {
       d.pbAtr = g_shortAtr;
       // The second byte, 0x01, announces one historical byte, but the buffer ends there.
       d.cbAtr = sizeof(g_shortAtr);
     },
     0, kInvalidParameter},
    {"AtrOfAnUnknownCard",
     [](CARD_DATA& d, ScriptedCapabilities&) {
       d.pbAtr = g_unknownAtr;
       // 0x3C is neither of the two convention bytes, 0x3B and 0x3F, so the answer is kUnknownCard
       // and not kInvalidParameter.
       d.cbAtr = sizeof(g_unknownAtr);
     },
     0, kUnknownCard},
    {"AtrOfferingT1WithoutCheckByte",
     [](CARD_DATA& d, ScriptedCapabilities&) {
       d.pbAtr = g_t1WithoutCheckByte;
       d.cbAtr = sizeof(g_t1WithoutCheckByte);
     },
     0, kInvalidParameter},
    {"NoCardName", [](CARD_DATA& d, ScriptedCapabilities&) { d.pwszCardName = nullptr; }, 0, kInvalidParameter},
    {"VersionSix", [](CARD_DATA& d, ScriptedCapabilities&) { d.dwVersion = 6; }, 0, kRevisionMismatch},
};

// Adds the parameter through WithParamInterface because the fixture already derives from the
// GoogleTest base class; TestWithParam would bring in that base a second time.
class AcquisitionRefusal : public ContextAcquisitionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AcquisitionRefusal, AnswersItsCodeWithoutAContext) {
  const RefusalCase& c = GetParam();
  // Must come before the call, as it changes the record and the capability answers that the entry
  // point is about to check.
  c.prepare(m_cardData, *m_capabilities);
  EXPECT_EQ(CardAcquireContext(&m_cardData, c.flags), c.expected);
  expectNoContext();
  // Stricter than expectNoContext, which would also accept a card object that was made and
  // destroyed again.
  EXPECT_EQ(m_script.constructed, 0u);
  EXPECT_EQ(m_cardData.pfnCardDeleteContext, nullptr);
  // The version lines come only after every check has passed.
  EXPECT_FALSE(hasLineContaining("Request version"));
  char exit[64];
  // A failing call logs its code with the word ERROR after it; on success the exit line carries
  // the bare code, as in 0x00000000.
  std::snprintf(exit, sizeof(exit), "<=== CardAcquireContext(0x%08X ERROR)", c.expected);
  EXPECT_NE(findLine(exit), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, AcquisitionRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContextAcquisitionTest, NullRecordAndMissingModuleAreRefused) {
  // Even with a null record the entry line is written, with zeros in place of the handles that
  // cannot be read from it.
  EXPECT_EQ(CardAcquireContext(nullptr, 0), kInvalidParameter);
  EXPECT_NE(findLine("===> CardAcquireContext(pCardData = 0x0000000000000000, dwFlags = 0x00000000, hSCard = "
                     "0x0000000000000000, hSCardCtx = 0x0000000000000000)"),
            -1);
  // The record is a usable one here, so the refusal comes from the cleared module handle.
  g_moduleHandle.store(nullptr);
  EXPECT_EQ(CardAcquireContext(&m_cardData, 0), kInvalidParameter);
  expectNoContext();
}

TEST_F(ContextAcquisitionTest, SuccessFillsTheTableAndLeavesTheLock) {
  // Both members start out non-null, so finding them null after the call proves that the entry
  // point cleared them.
  m_cardData.pvUnused3 = &m_cardData;
  m_cardData.pvUnused4 = &m_cardData;
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  ASSERT_NE(m_cardData.pvVendorSpecific, nullptr);
  EXPECT_EQ(m_script.count("initializeFileSystem"), 1u);
  EXPECT_NE(findLine("<=== CardAcquireContext(0x00000000)"), -1);
  // Every member of versions 4 to 7 is set, the unused ones cleared.
  const CARD_DATA& d = m_cardData;
  // The functions have different signatures, so their addresses are cast to one pointer type to be
  // checked in a single loop. A failure reports the index in this array.
  const void* members[] = {
      reinterpret_cast<const void*>(d.pfnCardDeleteContext), reinterpret_cast<const void*>(d.pfnCardQueryCapabilities),
      reinterpret_cast<const void*>(d.pfnCardDeleteContainer), reinterpret_cast<const void*>(d.pfnCardCreateContainer),
      reinterpret_cast<const void*>(d.pfnCardGetContainerInfo), reinterpret_cast<const void*>(d.pfnCardAuthenticatePin),
      reinterpret_cast<const void*>(d.pfnCardGetChallenge), reinterpret_cast<const void*>(d.pfnCardAuthenticateChallenge),
      reinterpret_cast<const void*>(d.pfnCardUnblockPin), reinterpret_cast<const void*>(d.pfnCardChangeAuthenticator),
      reinterpret_cast<const void*>(d.pfnCardDeauthenticate), reinterpret_cast<const void*>(d.pfnCardCreateDirectory),
      reinterpret_cast<const void*>(d.pfnCardDeleteDirectory), reinterpret_cast<const void*>(d.pfnCardCreateFile),
      reinterpret_cast<const void*>(d.pfnCardReadFile), reinterpret_cast<const void*>(d.pfnCardWriteFile),
      reinterpret_cast<const void*>(d.pfnCardDeleteFile), reinterpret_cast<const void*>(d.pfnCardEnumFiles),
      reinterpret_cast<const void*>(d.pfnCardGetFileInfo), reinterpret_cast<const void*>(d.pfnCardQueryFreeSpace),
      reinterpret_cast<const void*>(d.pfnCardQueryKeySizes), reinterpret_cast<const void*>(d.pfnCardSignData),
      reinterpret_cast<const void*>(d.pfnCardRSADecrypt), reinterpret_cast<const void*>(d.pfnCardConstructDHAgreement),
      reinterpret_cast<const void*>(d.pfnCardDeriveKey), reinterpret_cast<const void*>(d.pfnCardDestroyDHAgreement),
      reinterpret_cast<const void*>(d.pfnCardGetChallengeEx), reinterpret_cast<const void*>(d.pfnCardAuthenticateEx),
      reinterpret_cast<const void*>(d.pfnCardChangeAuthenticatorEx),
      reinterpret_cast<const void*>(d.pfnCardDeauthenticateEx),
      reinterpret_cast<const void*>(d.pfnCardGetContainerProperty),
      reinterpret_cast<const void*>(d.pfnCardSetContainerProperty), reinterpret_cast<const void*>(d.pfnCardGetProperty),
      reinterpret_cast<const void*>(d.pfnCardSetProperty), reinterpret_cast<const void*>(d.pfnMDImportSessionKey),
      reinterpret_cast<const void*>(d.pfnMDEncryptData), reinterpret_cast<const void*>(d.pfnCardImportSessionKey),
      reinterpret_cast<const void*>(d.pfnCardGetSharedKeyHandle),
      reinterpret_cast<const void*>(d.pfnCardGetAlgorithmProperty),
      reinterpret_cast<const void*>(d.pfnCardGetKeyProperty), reinterpret_cast<const void*>(d.pfnCardSetKeyProperty),
      reinterpret_cast<const void*>(d.pfnCardDestroyKey), reinterpret_cast<const void*>(d.pfnCardProcessEncryptedData),
      reinterpret_cast<const void*>(d.pfnCardCreateContainerEx)};
  for (std::size_t i = 0; i < std::size(members); ++i) EXPECT_NE(members[i], nullptr) << "member " << i;
  // A non-null member could still hold the wrong function, so two of them are compared with the
  // entry points they should name.
  EXPECT_EQ(d.pfnCardRSADecrypt, &CardRSADecrypt);
  EXPECT_EQ(d.pfnCardDeleteContext, &CardDeleteContext);
  EXPECT_EQ(d.pvUnused3, nullptr);
  EXPECT_EQ(d.pvUnused4, nullptr);
  // The host's own callbacks are left alone.
  EXPECT_EQ(d.pfnCspAlloc, &kelvane::testing::HostAllocator::cspAlloc);
  // The lock taken for the construction is free again: another thread can enter it.
  bool entered = false;
  // The attempt is made from a second thread because a lock that permits re-entry would let the
  // acquiring thread in even if it had never been released. The join makes the result ready to
  // read.
  std::thread([&] {
    entered = enterContext(&m_cardData);
    if (entered) leaveContext(&m_cardData);
  }).join();
  EXPECT_TRUE(entered);
}

TEST_F(ContextAcquisitionTest, OptionalOperationsFollowTheCapabilities) {
  // An operation the card family lacks is shown to the host as a null table member, while the call
  // itself succeeds. CardSignData serves as the control: it stays in the table with both switches
  // off.
  m_capabilities->rsaDecrypt = false;
  m_capabilities->dhAgreement = false;
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_EQ(m_cardData.pfnCardRSADecrypt, nullptr);
  EXPECT_EQ(m_cardData.pfnCardConstructDHAgreement, nullptr);
  EXPECT_NE(m_cardData.pfnCardSignData, nullptr);
}

TEST_F(ContextAcquisitionTest, LaterVersionIsLoweredToSeven) {
  m_cardData.dwVersion = 8;
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_EQ(m_cardData.dwVersion, 7u);
  // findLine gives the index of the line or -1, which lets the next check ask for the line
  // directly after it: the requested version 8 is followed by the version in use, 7.
  const int request = findLine("\tRequest version = 8");
  ASSERT_GE(request, 0);
  EXPECT_EQ(logLines().at(request + 1), "\tCurrent version = 7");
}

TEST_F(ContextAcquisitionTest, ResetCardIsReconnectedOnce) {
  // The status query reports a card that was reset since the connection was made; its code,
  // 0x80100068, appears in the log line checked below. This is answered with a reconnect and is no
  // failure of the acquisition.
  m_pcsc.scriptResult(ScardFunction::Status, SCARD_W_RESET_CARD);
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  const auto reconnects = m_pcsc.calls(ScardFunction::Reconnect);
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0].card, m_hCard);
  EXPECT_EQ(reconnects[0].shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED));
  EXPECT_EQ(reconnects[0].protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  // SCARD_LEAVE_CARD keeps the reconnect from resetting the card once more, and shared mode leaves
  // it open to other applications.
  EXPECT_EQ(reconnects[0].disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
  EXPECT_NE(findLine("CardAcquireContext::SCardStatus (Return = 0x80100068)"), -1);
  EXPECT_TRUE(hasLineContaining("CardAcquireContext::SCardReconnect (ActiveProtocol = "));
}

TEST_F(ContextAcquisitionTest, CardStatusOfAPresentCardReconnectsNothing) {
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Reconnect), 0u);
  EXPECT_NE(findLine("CardAcquireContext::SCardStatus (Return = 0x00000000)"), -1);
}

TEST_F(ContextAcquisitionTest, NoCardModeNeedsNoHandlesNorAtrAndSkipsTheFileSystem) {
  // Without an ATR the card database is not asked: it would list every card it knows.
  registerCard(u"Listed Test Card", std::vector<BYTE>(kelvane::testing::g_testAtr, kelvane::testing::g_testAtr + 5));
  const std::u16string before = g_settings->cardKeyPath();
  m_cardData.hScard = 0;
  m_cardData.hSCardCtx = 0;
  m_cardData.pbAtr = nullptr;
  m_cardData.cbAtr = 0;
  ASSERT_EQ(CardAcquireContext(&m_cardData, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), 0u);
  EXPECT_NE(m_cardData.pvVendorSpecific, nullptr);
  // A card object is still made in this mode; it is the file system step that is left out.
  EXPECT_EQ(m_script.constructed, 1u);
  EXPECT_EQ(m_script.count("initializeFileSystem"), 0u);
  EXPECT_NE(m_cardData.pfnCardDeleteContext, nullptr);
  EXPECT_EQ(g_settings->cardKeyPath(), before);
  EXPECT_FALSE(hasLineContaining("SCardListCards"));
}

// The card database names the card; the settings are read under that name from then on, for
// every context of the process (two card types in one process share the name found last).
TEST_F(ContextAcquisitionTest, CardDatabaseNameReKeysTheSettings) {
  const std::vector<BYTE> atr(kelvane::testing::g_testAtr, kelvane::testing::g_testAtr + 5);
  // The database entry must exist before the acquisition, since the name is looked up during that
  // call.
  registerCard(u"Listed Test Card", atr);
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_EQ(g_settings->cardKeyPath(), std::u16string(kCardKeyPrefix) + u"Listed Test Card");
  EXPECT_NE(findLine("CardAcquireContext::SCardListCards (Return = 0x00000000)"), -1);
  EXPECT_NE(findLine("\t=> CertificationMode : 0"), -1);

  // A different valid ATR, with one historical byte as its second byte announces, so that the
  // database yields the second name.
  BYTE otherAtr[] = {0x3B, 0x01, 0x42};
  registerCard(u"Other Test Card", std::vector<BYTE>(otherAtr, otherAtr + 3));
  // The second record has its own card handle, on another reader, and is acquired while the first
  // context is still alive. The settings path moving to the second name shows that it is shared
  // between them.
  CARD_DATA other = kelvane::testing::makeCardData(m_hContext, m_pcsc.connectHandle(m_readerB));
  other.pbAtr = otherAtr;
  other.cbAtr = sizeof(otherAtr);
  ASSERT_EQ(CardAcquireContext(&other, 0), 0u);
  EXPECT_EQ(g_settings->cardKeyPath(), std::u16string(kCardKeyPrefix) + u"Other Test Card");
  // The record and its ATR buffer are local to this test, so the context is released before they
  // go out of scope.
  EXPECT_EQ(CardDeleteContext(&other), 0u);
}

TEST_F(ContextAcquisitionTest, UnlistedCardKeepsTheSettingsName) {
  // No entry is registered in this test, so the lookup finds no name. That is not an error: the
  // acquisition succeeds and the path stays as it was.
  const std::u16string before = g_settings->cardKeyPath();
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_EQ(g_settings->cardKeyPath(), before);
}

// Failures once the context exists: the lock is left, the context deleted, nothing of the host's
// memory is kept and the table stays empty.
TEST_F(ContextAcquisitionTest, FailureAfterTheContextExistsDeletesIt) {
  struct Row {
    const char* name;
    void (*prepare)(kelvane::testing::FakeSmartcardScript&);
    DWORD expected;
  };
  // A code returned by the file system step reaches the host unchanged, whereas a thrown exception
  // is turned into a code: kNoMemory when memory ran out, kUnexpected otherwise. A card object
  // that reports itself invalid also gives kUnexpected.
  const Row rows[] = {
      {"CardObjectInvalid", [](kelvane::testing::FakeSmartcardScript& s) { s.valid = false; }, kUnexpected},
      {"FileSystemFails",
       [](kelvane::testing::FakeSmartcardScript& s) { s.results["initializeFileSystem"] = 0x80100024u; }, 0x80100024u},
      {"FileSystemThrows",
       [](kelvane::testing::FakeSmartcardScript& s) { s.throwing.insert("initializeFileSystem"); }, kUnexpected},
      {"FileSystemOutOfMemory",
       [](kelvane::testing::FakeSmartcardScript& s) { s.outOfMemory.insert("initializeFileSystem"); }, kNoMemory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh script clears the counters and the failures of the row before, which would otherwise
    // carry over into this one.
    m_script = kelvane::testing::FakeSmartcardScript{};
    row.prepare(m_script);
    // Cleared by hand so that the check at the end of the loop speaks for this row alone.
    m_cardData.pfnCardDeleteContext = nullptr;
    EXPECT_EQ(CardAcquireContext(&m_cardData, 0), row.expected);
    expectNoContext();
    EXPECT_EQ(m_cardData.pfnCardDeleteContext, nullptr);
  }
}

// A failure of a card object that worked from the reader's cache: the cache goes and the card is
// bound once more, and only once; the second answer stands. Without the cache, no second try.
TEST_F(ContextAcquisitionTest, AFailureFromCachedEntriesBindsTheCardOnceMore) {
  struct Row {
    const char* name;
    bool fromCache;
    bool secondSucceeds;
    DWORD expected;
    // Expected number of initializeFileSystem calls, one for each time the card is bound.
    std::size_t constructions;
  };
  const Row rows[] = {
      {"cached entries, second binding sound", true, true, 0u, 2},
      {"cached entries, the card fails again", true, false, 0x80100024u, 2},
      {"nothing from the cache", false, true, 0x80100024u, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_script = kelvane::testing::FakeSmartcardScript{};
    m_script.workedFromCache = row.fromCache;
    m_script.results["initializeFileSystem"] = 0x80100024u;
    if (row.secondSucceeds) {
      // The hook removes the scripted failure during the first call, which still fails, so a
      // second binding would succeed. In the last row this makes the check sharper: the failure
      // code can only stand if no second try was made.
      m_script.duringInitializeFileSystem = [this](PCARD_DATA) {
        m_script.results.erase("initializeFileSystem");
      };
    }
    EXPECT_EQ(CardAcquireContext(&m_cardData, 0), row.expected);
    EXPECT_EQ(m_script.count("initializeFileSystem"), row.constructions);
    // The cache is dropped once for each failed binding. The first row fails once and then
    // succeeds, giving 1; the second fails twice, giving 2; the third fails once, giving 1, even
    // though nothing came from the cache.
    EXPECT_EQ(m_script.count("forgetCachedCard"), row.expected == 0 ? 1u : row.constructions);
    // The successful row must release its context, both for the check that follows and because the
    // next row would be refused with a record that still holds one.
    if (row.expected == 0) EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    expectNoContext();
  }
}

// A record that holds a context is refused; one with any other pointer there gets a new context.
TEST_F(ContextAcquisitionTest, ARecordThatHoldsAContextIsRefused) {
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  // The pointer and the block count are noted so that the refused call can be shown to have
  // neither replaced the context nor taken memory.
  void* const first = m_cardData.pvVendorSpecific;
  const std::size_t blocks = m_allocator.liveBlocks();
  EXPECT_EQ(CardAcquireContext(&m_cardData, 0), kInvalidParameter);
  EXPECT_EQ(m_cardData.pvVendorSpecific, first);
  EXPECT_EQ(m_allocator.liveBlocks(), blocks);
  EXPECT_EQ(m_script.count("initializeFileSystem"), 1u);
  EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
  EXPECT_EQ(m_allocator.liveBlocks(), 0u);

  int notAContext = 0;
  // Points at an ordinary local integer, so the entry point has to find out that this is no
  // context of its own instead of refusing every non-null pointer.
  m_cardData.pvVendorSpecific = &notAContext;
  EXPECT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_NE(m_cardData.pvVendorSpecific, &notAContext);
  EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
  expectNoContext();
}

TEST_F(ContextAcquisitionTest, NoMemoryForTheContext) {
  // Makes an allocation through the host's callbacks fail, which the entry point must report as
  // kNoMemory with nothing left behind.
  m_allocator.failCall(1);
  EXPECT_EQ(CardAcquireContext(&m_cardData, 0), kNoMemory);
  expectNoContext();
}

TEST_F(ContextAcquisitionTest, DeleteContextWithAndWithoutAContext) {
  // Deleting when the record holds no context counts as success, so the host may call it before
  // any acquisition or twice in a row. Only the null record is refused.
  EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
  ASSERT_EQ(CardAcquireContext(&m_cardData, 0), 0u);
  EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
  expectNoContext();
  EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
  EXPECT_EQ(CardDeleteContext(nullptr), kInvalidParameter);
}

TEST_F(ContextAcquisitionTest, CapabilityRecord) {
  m_capabilities->compression = true;
  m_capabilities->keyGeneration = false;
  // The starting values are the opposite of what is expected, so a field the call failed to write
  // would show. Version 0 is accepted and comes back as 1. No context has been acquired: the query
  // is answered without one.
  CARD_CAPABILITIES caps{0, FALSE, TRUE};
  EXPECT_EQ(CardQueryCapabilities(&m_cardData, &caps), 0u);
  EXPECT_EQ(caps.dwVersion, 1u);
  EXPECT_EQ(caps.fCertificateCompression, TRUE);
  EXPECT_EQ(caps.fKeyGen, FALSE);
  EXPECT_NE(findLine("\tCard Capabilities Version: 1"), -1);
  EXPECT_NE(findLine("\tCertificate Compression: true"), -1);
  EXPECT_NE(findLine("\tKey Generation: false"), -1);
  EXPECT_NE(findLine("<=== CardQueryCapabilities(0x00000000)"), -1);

  // Version 2 is later than the supported 1. The values 7 and 9 are neither TRUE nor FALSE, so
  // finding them again proves that a refused record is left untouched.
  CARD_CAPABILITIES later{2, 7, 9};
  EXPECT_EQ(CardQueryCapabilities(&m_cardData, &later), kRevisionMismatch);
  EXPECT_EQ(later.dwVersion, 2u);
  EXPECT_EQ(later.fCertificateCompression, 7);
  EXPECT_EQ(later.fKeyGen, 9);
  EXPECT_EQ(CardQueryCapabilities(&m_cardData, nullptr), kInvalidParameter);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
