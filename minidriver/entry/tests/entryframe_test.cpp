// The entry-point frame over every Card* function of the table: common checks, cleared outputs,
// entry and exit lines, the trace block, the challenge reset, exceptions and the locks.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"
#include "platform/sync.h"

namespace kelvane::minidriver::testing {
namespace {

using platform::pcsc::ScardFunction;

// Differs from both cleared values, 0 and 0xFFFFFFFF, so an output that was left alone can be told
// from one that was cleared either way.
constexpr DWORD kSentinel = 0xA5A5A5A5u;

// The pointer is only compared, never read through. The value goes through ULONG_PTR first so that
// the 32-bit pattern is widened to pointer size before the cast.
template <typename T>
T* sentinelPointer() {
  return reinterpret_cast<T*>(static_cast<ULONG_PTR>(0xA5A5A5A5));
}

// Every kind of output an entry point clears in the frame, preset to a sentinel.
struct Outputs {
  PBYTE pb = sentinelPointer<BYTE>();
  DWORD cb = kSentinel;
  CARD_KEY_HANDLE key = kSentinel;
  PCARD_ENCRYPTED_DATA encrypted = sentinelPointer<CARD_ENCRYPTED_DATA>();
  LPSTR names = sentinelPointer<char>();
  DWORD attempts = kSentinel;
};

// Which outputs a row clears: pointers to NULL, lengths and handles to 0, attempts to -1.
enum Clears : unsigned {
  // The values are single bits so that a row can combine them: kPb | kCb | kAttempts is 1 + 2 + 32
  // = 35.
  kNone = 0,
  kPb = 1,
  kCb = 2,
  kKey = 4,
  kEncrypted = 8,
  kNames = 16,
  kAttempts = 32,
};

// One row of the table. The name must be the one the function writes to the log, and it also
// becomes the test's name, so it must be unique and made of letters, digits or underscores. The
// module flag says that a missing module handle is refused; the reset flag says that the challenge
// state is back at 0 after the call.
struct EntryCase {
  const char* name;
  bool module;
  bool reset;
  unsigned clears;
  std::function<DWORD(PCARD_DATA, Outputs&)> call;
  // With a valid CARD_DATA and these arguments; the key-handle functions answer "unsupported".
  DWORD answer = kUnsupported;
};

// GoogleTest finds this by argument-dependent lookup and prints the function's name for a failing
// row instead of the bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

// Every function of the CARD_DATA table (CardAcquireContext is the export, not a member).
const std::vector<EntryCase>& entryCases() {
  // Rows that leave out the last value expect kUnsupported. The arguments are mostly null or zero,
  // so a row checks the frame and the first refusal of the body, not a completed card operation.
  static const std::vector<EntryCase> cases = {
      {"CardDeleteContext", false, false, kNone, [](PCARD_DATA p, Outputs&) { return CardDeleteContext(p); }, 0},
      {"CardQueryCapabilities", false, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardQueryCapabilities(p, nullptr); }, kInvalidParameter},
      {"CardDeleteContainer", true, true, kNone, [](PCARD_DATA p, Outputs&) { return CardDeleteContainer(p, 0, 0); }},
      {"CardCreateContainer", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardCreateContainer(p, 0, 1, AT_KEYEXCHANGE, 2048, nullptr); }},
      {"CardCreateContainerEx", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardCreateContainerEx(p, 0, 1, AT_KEYEXCHANGE, 2048, nullptr, 1); }},
      {"CardGetContainerInfo", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardGetContainerInfo(p, 0, 0, nullptr); }, kInvalidParameter},
      {"CardAuthenticatePin", true, true, kAttempts,
       [](PCARD_DATA p, Outputs& o) { return CardAuthenticatePin(p, nullptr, nullptr, 0, &o.attempts); },
       kInvalidParameter},
      {"CardAuthenticateEx", true, true, kPb | kCb | kAttempts,
       [](PCARD_DATA p, Outputs& o) { return CardAuthenticateEx(p, 1, 0, nullptr, 0, &o.pb, &o.cb, &o.attempts); },
       kInvalidParameter},
      {"CardDeauthenticate", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardDeauthenticate(p, nullptr, 0); }, kInvalidParameter},
      {"CardDeauthenticateEx", true, true, kNone, [](PCARD_DATA p, Outputs&) { return CardDeauthenticateEx(p, 2, 0); },
       0},
      {"CardUnblockPin", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardUnblockPin(p, nullptr, nullptr, 0, nullptr, 0, 0, 0); },
       kInvalidParameter},
      {"CardChangeAuthenticator", true, true, kAttempts,
       [](PCARD_DATA p, Outputs& o) {
         // The only real output here is the attempts counter; the missing user and PIN arguments
         // make the body refuse the call after the frame has set the counter to -1.
         return CardChangeAuthenticator(p, nullptr, nullptr, 0, nullptr, 0, 0, 0, &o.attempts);
       },
       kInvalidParameter},
      {"CardChangeAuthenticatorEx", true, true, kAttempts,
       [](PCARD_DATA p, Outputs& o) {
         // The two 1s are PIN ids, but both PIN buffers are null, so the expected answer is still
         // an invalid parameter.
         return CardChangeAuthenticatorEx(p, 0, 1, nullptr, 0, 1, nullptr, 0, 0, &o.attempts);
       },
       kInvalidParameter},
      {"CardGetChallenge", true, false, kPb | kCb,
       [](PCARD_DATA p, Outputs& o) { return CardGetChallenge(p, &o.pb, &o.cb); }},
      {"CardGetChallengeEx", true, false, kPb | kCb,
       [](PCARD_DATA p, Outputs& o) { return CardGetChallengeEx(p, 2, &o.pb, &o.cb, 0); }},
      {"CardAuthenticateChallenge", true, true, kAttempts,
       [](PCARD_DATA p, Outputs& o) { return CardAuthenticateChallenge(p, nullptr, 0, &o.attempts); },
       kInvalidParameter},
      {"CardCreateDirectory", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardCreateDirectory(p, nullptr, UserCreateDeleteDirAc); },
       kInvalidParameter},
      {"CardDeleteDirectory", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardDeleteDirectory(p, nullptr); }, kInvalidParameter},
      {"CardCreateFile", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardCreateFile(p, nullptr, nullptr, 0, EveryoneReadUserWriteAc); },
       kInvalidParameter},
      {"CardReadFile", true, true, kPb | kCb,
       [](PCARD_DATA p, Outputs& o) { return CardReadFile(p, nullptr, nullptr, 0, &o.pb, &o.cb); }, kInvalidParameter},
      {"CardWriteFile", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardWriteFile(p, nullptr, nullptr, 0, nullptr, 0); }, kInvalidParameter},
      {"CardDeleteFile", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardDeleteFile(p, nullptr, nullptr, 0); }, kInvalidParameter},
      {"CardEnumFiles", true, true, kNames | kCb,
       [](PCARD_DATA p, Outputs& o) { return CardEnumFiles(p, nullptr, &o.names, &o.cb, 0); }, 0x80100024u},
      {"CardGetFileInfo", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardGetFileInfo(p, nullptr, nullptr, nullptr); }, kInvalidParameter},
      {"CardQueryFreeSpace", false, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardQueryFreeSpace(p, 0, nullptr); }, kInvalidParameter},
      {"CardQueryKeySizes", false, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardQueryKeySizes(p, AT_KEYEXCHANGE, 0, nullptr); }, kInvalidParameter},
      {"CardSignData", true, true, kNone, [](PCARD_DATA p, Outputs&) { return CardSignData(p, nullptr); },
       kInvalidParameter},
      {"CardRSADecrypt", true, true, kNone, [](PCARD_DATA p, Outputs&) { return CardRSADecrypt(p, nullptr); },
       kInvalidParameter},
      {"CardConstructDHAgreement", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardConstructDHAgreement(p, nullptr); }, kInvalidParameter},
      {"CardDeriveKey", true, true, kNone, [](PCARD_DATA p, Outputs&) { return CardDeriveKey(p, nullptr); },
       kInvalidParameter},
      {"CardDestroyDHAgreement", true, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardDestroyDHAgreement(p, 1, 0); }, 0x8010006Au},
      {"CardGetContainerProperty", false, true, kCb,
       [](PCARD_DATA p, Outputs& o) { return CardGetContainerProperty(p, 0, nullptr, nullptr, 0, &o.cb, 0); },
       kInvalidParameter},
      {"CardSetContainerProperty", false, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardSetContainerProperty(p, 0, nullptr, nullptr, 0, 0); },
       kInvalidParameter},
      {"CardGetProperty", false, true, kCb,
       [](PCARD_DATA p, Outputs& o) { return CardGetProperty(p, nullptr, nullptr, 0, &o.cb, 0); }, kInvalidParameter},
      {"CardSetProperty", false, true, kNone,
       [](PCARD_DATA p, Outputs&) { return CardSetProperty(p, nullptr, nullptr, 0, 0); }, kInvalidParameter},
      {"MDImportSessionKey", false, false, kKey,
       [](PCARD_DATA p, Outputs& o) { return MDImportSessionKey(p, nullptr, nullptr, &o.key, nullptr, 0); }},
      {"MDEncryptData", false, false, kEncrypted | kCb,
       [](PCARD_DATA p, Outputs& o) { return MDEncryptData(p, 0, nullptr, nullptr, 0, 0, &o.encrypted, &o.cb); }},
      {"CardImportSessionKey", false, false, kKey,
       [](PCARD_DATA p, Outputs& o) {
         // The key handle has to come back as 0 even though the function is unsupported, so a host
         // that ignores the result does not go on with a stale handle.
         return CardImportSessionKey(p, 0, nullptr, nullptr, nullptr, &o.key, nullptr, 0, 0);
       }},
      {"CardGetSharedKeyHandle", false, false, kPb | kCb | kKey,
       [](PCARD_DATA p, Outputs& o) { return CardGetSharedKeyHandle(p, nullptr, 0, &o.pb, &o.cb, &o.key); }},
      {"CardGetAlgorithmProperty", false, false, kCb,
       [](PCARD_DATA p, Outputs& o) { return CardGetAlgorithmProperty(p, nullptr, nullptr, nullptr, 0, &o.cb, 0); }},
      {"CardGetKeyProperty", false, false, kCb,
       [](PCARD_DATA p, Outputs& o) { return CardGetKeyProperty(p, 0, nullptr, nullptr, 0, &o.cb, 0); }},
      {"CardSetKeyProperty", false, false, kNone,
       [](PCARD_DATA p, Outputs&) { return CardSetKeyProperty(p, 0, nullptr, nullptr, 0, 0); }},
      {"CardDestroyKey", false, false, kNone, [](PCARD_DATA p, Outputs&) { return CardDestroyKey(p, 0); }},
      {"CardProcessEncryptedData", false, false, kCb,
       [](PCARD_DATA p, Outputs& o) {
         return CardProcessEncryptedData(p, 0, nullptr, nullptr, 0, nullptr, 0, &o.cb, 0);
       }},
  };
  return cases;
}

// Checks both directions: a marked output must have its cleared value, and an unmarked one must
// still hold the sentinel. A row that forgets a flag therefore fails just as one with a flag too
// many does.
void expectOutputs(const EntryCase& c, const Outputs& o) {
  EXPECT_EQ(o.pb, (c.clears & kPb) ? nullptr : sentinelPointer<BYTE>());
  EXPECT_EQ(o.cb, (c.clears & kCb) ? 0u : kSentinel);
  EXPECT_EQ(o.key, (c.clears & kKey) ? 0u : kSentinel);
  EXPECT_EQ(o.encrypted, (c.clears & kEncrypted) ? nullptr : sentinelPointer<CARD_ENCRYPTED_DATA>());
  EXPECT_EQ(o.names, (c.clears & kNames) ? nullptr : sentinelPointer<char>());
  EXPECT_EQ(o.attempts, (c.clears & kAttempts) ? 0xFFFFFFFFu : kSentinel);
}

// Builds the line the frame is expected to log. CardSignData with 0x80100004 gives "<===
// CardSignData(0x80100004 ERROR)", while a result of 0 gives "(0x00000000)" without the word
// ERROR.
std::string exitLine(const char* name, DWORD result) {
  char text[96];
  std::snprintf(text, sizeof(text), "<=== %s(0x%08X%s)", name, result, result != 0 ? " ERROR" : "");
  return text;
}

class EveryEntryPoint : public EntryFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EveryEntryPoint, NullCardDataIsRefusedWithOutputsClearedAndBothLines) {
  const EntryCase& c = GetParam();
  Outputs outputs;
  // No context is bound here. The null check comes before the body's own answer, so rows that
  // otherwise expect kUnsupported or 0 also get kInvalidParameter.
  EXPECT_EQ(c.call(nullptr, outputs), kInvalidParameter);
  expectOutputs(c, outputs);
  EXPECT_TRUE(hasLineContaining(std::string("===> ") + c.name));
  const int exit = findLine(exitLine(c.name, kInvalidParameter));
  ASSERT_GE(exit, 0);
  // The exit line is followed by an empty one that separates calls in the log. If nothing follows,
  // at() throws and the test fails instead of reading past the end.
  EXPECT_EQ(logLines().at(exit + 1), "");
}

// Calls the same function twice over one CARD_DATA, first with the module handle and then without
// it. For CardDeleteContext the second call finds the context already deleted and must still
// answer 0.
TEST_P(EveryEntryPoint, ModuleHandleIsNeededExactlyWhereMarked) {
  const EntryCase& c = GetParam();
  bindContext();
  Outputs withModule;
  EXPECT_EQ(c.call(&m_cardData, withModule), c.answer);
  expectOutputs(c, withModule);

  // Only the global is emptied; TearDown stores the handle saved by SetUp, so later tests are not
  // affected.
  g_moduleHandle.store(nullptr);
  Outputs withoutModule;
  EXPECT_EQ(c.call(&m_cardData, withoutModule), c.module ? kInvalidParameter : c.answer);
  // The outputs are cleared even when the module check refuses the call, so clearing must not
  // depend on that check passing.
  expectOutputs(c, withoutModule);
  EXPECT_NE(findLine(exitLine(c.name, c.module ? kInvalidParameter : c.answer)), -1);
}

TEST_P(EveryEntryPoint, ChallengeStateIsClearedAtTheExitOnlyWhereMarked) {
  const EntryCase& c = GetParam();
  bindContext();
  // Also after a failed check: the module handle is missing.
  g_moduleHandle.store(nullptr);
  // A non-zero start value is needed, since a new context could hold 0 already and a missing reset
  // would then go unnoticed.
  setContextState(&m_cardData, 1);
  Outputs outputs;
  c.call(&m_cardData, outputs);
  // The CardDeleteContext row leaves no context whose state could be read, so it ends here.
  if (m_cardData.pvVendorSpecific == nullptr) return;
  EXPECT_EQ(getContextState(&m_cardData), c.reset ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryEntryPoint, ::testing::ValuesIn(entryCases()),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

using EntryFrameTest = EntryFixture;

TEST_F(EntryFrameTest, KeyHandleFunctionEndsWithUnsupportedAndAnEmptyLine) {
  bindContext();
  setContextState(&m_cardData, 1);
  EXPECT_EQ(CardDestroyKey(&m_cardData, 7), kUnsupported);
  char entry[64];
  // The entry line shows the address of the CARD_DATA as 16 hex digits with leading zeros. The
  // cast to unsigned long relies on that type being as wide as a pointer.
  std::snprintf(entry, sizeof(entry), "===> CardDestroyKey (0x%016lX)", reinterpret_cast<unsigned long>(&m_cardData));
  EXPECT_NE(findLine(entry), -1);
  const int exit = findLine("<=== CardDestroyKey(0x80100022 ERROR)");
  ASSERT_GE(exit, 0);
  EXPECT_EQ(logLines().at(exit + 1), "");
  // No context work: the challenge state stays and the lock was never taken.
  EXPECT_EQ(getContextState(&m_cardData), 1);
  // These two counts must add up to every card call recorded, so any other kind of call made by
  // the key-handle function would make the total larger and fail the test.
  EXPECT_EQ(m_script.calls.size(), m_script.count("isValid") + m_script.count("enumerateContainers"));
}

TEST_F(EntryFrameTest, TraceBlockShowsTheCardDataAndTheReaderName) {
  bindContext();
  EXPECT_EQ(CardDestroyKey(&m_cardData, 0), kUnsupported);
  EXPECT_NE(findLine("\t--------------------------------------------------------------------------"), -1);
  EXPECT_TRUE(hasLineContaining("\tpCardData->dwVersion = 0x00000007, pCardData->hScard = 0x"));
  EXPECT_NE(findLine("\tpCardData->pwszCardName = Corvath PIV/Tavrin Device, pCardData->cbAtr = 5, "
                     "pCardData->pbAtr = 3B80800101"),
            -1);
  EXPECT_NE(findLine("\tReader Name = Friendly Reader A"), -1);
  const auto attributes = m_pcsc.calls(ScardFunction::GetAttrib);
  // One traced call asks for the reader name exactly once, through the card handle held in the
  // CARD_DATA.
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].code, 0x7FFF0005u);
  EXPECT_EQ(attributes[0].card, m_hCard);
  // The key-handle functions dump the context too.
  EXPECT_NE(findLine("\tContainer Map:"), -1);
}

TEST_F(EntryFrameTest, RefusedReaderNameDropsOnlyThatLine) {
  bindContext();
  // The handle now belongs to reader B, which SetUp gives no friendly name, so the attribute
  // request is made but fails. The lines after it in the trace block must still appear.
  m_cardData.hScard = m_pcsc.connectHandle(m_readerB);  // no friendly name there
  EXPECT_EQ(CardDestroyKey(&m_cardData, 0), kUnsupported);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::GetAttrib), 1u);
  EXPECT_FALSE(hasLineContaining("Reader Name"));
  EXPECT_NE(findLine("\tContainer Map:"), -1);
  EXPECT_TRUE(hasLineContaining("pCardData->pvVendorSpecific = 0x"));
}

TEST_F(EntryFrameTest, LogLevelZeroSkipsTheTraceBlockAndTheReader) {
  // Changes the settings but not the logger, which stays at level 4. That is why the exit line is
  // still found while the trace block and its reader request are gone.
  useSettings({{u"LogLevel", 0}});
  bindContext();
  // All three output pointers are null here, so the frame must skip outputs the caller did not ask
  // for when it clears them.
  EXPECT_EQ(CardGetSharedKeyHandle(&m_cardData, nullptr, 0, nullptr, nullptr, nullptr), kUnsupported);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::GetAttrib), 0u);
  EXPECT_FALSE(hasLineContaining("pCardData->dwVersion"));
  EXPECT_FALSE(hasLineContaining("-----"));
  EXPECT_NE(findLine("<=== CardGetSharedKeyHandle(0x80100022 ERROR)"), -1);
}

TEST_F(EntryFrameTest, AtrOutsideOneToThirtySixBytesIsTracedInvalid) {
  struct Row {
    const char* name;
    DWORD length;
    bool present;
    std::string expected;
  };
  // The limits are tested from both sides. 36 bytes are still printed in full, as 3B and 35 zero
  // bytes, which makes 72 hex digits; 37 and 0 are refused, and so is a null buffer with a
  // plausible length of 5.
  const Row rows[] = {
      {"37 bytes", 37, true, "Invalid ATR"},
      {"36 bytes", 36, true, "3B" + std::string(70, '0')},
      {"no bytes", 0, true, "Invalid ATR"},
      {"no buffer", 5, false, "Invalid ATR"},
  };
  BYTE atr[37] = {0x3B};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row works on a copy, so the fixture's ATR stays as it was. No context is bound, which
    // the key-handle function does not need for its answer.
    CARD_DATA cardData = m_cardData;
    cardData.pbAtr = row.present ? atr : nullptr;
    cardData.cbAtr = row.length;
    EXPECT_EQ(CardDestroyKey(&cardData, 0), kUnsupported);
    char line[200];
    std::snprintf(line, sizeof(line),
                  "\tpCardData->pwszCardName = Corvath PIV/Tavrin Device, pCardData->cbAtr = %u, pCardData->pbAtr = %s",
                  static_cast<unsigned>(row.length), row.expected.c_str());
    // The expected line contains the length, and each row has a different one, so a line logged by
    // an earlier row cannot satisfy a later one.
    EXPECT_NE(findLine(line), -1);
  }
}

// A frame of its own over the scripted card object, for what the bodies to come will do.
constexpr EntryPointSpec kTestEntry{u"TestEntry", true, true, true, true};

// Runs a piece of work the way an entry point does: frame, entry line, then the body inside run,
// where exceptions become result codes. If the context or the card object cannot be had, that code
// is returned and the work is not called.
DWORD callTestEntry(PCARD_DATA pCardData, const std::function<DWORD(SmartcardInterface&)>& work) {
  EntryFrame frame(kTestEntry, pCardData);
  frame.entryLine(u"===> TestEntry(pCardData = 0x%p)", pCardData);
  return frame.run([&](EntryFrame& call) -> DWORD {
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    return work(*card);
  });
}

// An entry point that enters the context and gets the card object: container 0's PIN id.
DWORD otherEntryPoint(PCARD_DATA pCardData) {
  // The answer tells whether the container is there: 0 when container 0 exists, 0x80100030 when
  // the card has none. Callers of expectLocksFree pass the one that fits their script.
  BYTE value[4] = {};
  DWORD length = 0;
  return CardGetContainerProperty(pCardData, 0, CCP_PIN_IDENTIFIER, value, sizeof(value), &length, 0);
}

// Both locks are free for another thread: it takes them without waiting and runs an entry point.
void expectLocksFree(PCARD_DATA pCardData, DWORD expectedResult = 0x80100030u) {
  bool entryFree = false;
  bool contextFree = false;
  DWORD otherResult = 0;
  // The check needs a second thread because a critical section lets its owner enter again, so the
  // calling thread would not notice a lock it had failed to leave. The CARD_DATA must have a
  // context, as its lock is read from there.
  std::thread other([&] {
    entryFree = g_entryMutex.try_lock();
    // Each lock is given back at once, since the entry point called below has to take them itself.
    if (entryFree) g_entryMutex.unlock();
    auto* context = static_cast<MinidriverContext*>(pCardData->pvVendorSpecific);
    contextFree = TryEnterCriticalSection(&context->m_csLock) != 0;
    if (contextFree) LeaveCriticalSection(&context->m_csLock);
    // Skipped when either lock is taken, because the call would then wait forever and the join
    // with it. The test fails on the flags instead of hanging.
    if (entryFree && contextFree) otherResult = otherEntryPoint(pCardData);
  });
  other.join();
  EXPECT_TRUE(entryFree);
  EXPECT_TRUE(contextFree);
  EXPECT_EQ(otherResult, expectedResult);
}

TEST_F(EntryFrameTest, ThrowingCardOperationGivesACodeAndReleasesBothLocks) {
  struct Row {
    const char* name;
    bool outOfMemory;
    DWORD expected;
  };
  for (const Row& row : {Row{"runtime error", false, kUnexpected}, Row{"out of memory", true, kNoMemory}}) {
    SCOPED_TRACE(row.name);
    // Each round binds a new context because the round before it ends by deleting its own.
    bindContext();
    m_script.throwing.clear();
    m_script.outOfMemory.clear();
    (row.outOfMemory ? m_script.outOfMemory : m_script.throwing).insert("getCardId");
    // Preset to 1 so that the later check for 0 proves the exit steps also run after an exception.
    setContextState(&m_cardData, 1);
    const DWORD result = callTestEntry(&m_cardData, [](SmartcardInterface& card) {
      Bytes cardId;
      return card.getCardId(cardId);
    });
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(getContextState(&m_cardData), 0);
    char line[64];
    std::snprintf(line, sizeof(line), "<=== TestEntry(0x%08X ERROR)", row.expected);
    EXPECT_NE(findLine(line), -1);
    // No containers are scripted in this test, so the other thread's call gets through both locks
    // and ends with the default 0x80100030.
    expectLocksFree(&m_cardData);
    EXPECT_EQ(deleteContext(&m_cardData), 0u);
  }
}

TEST_F(EntryFrameTest, HostAllocatorFailureDuringRebindGivesNoMemoryAndReleasesBothLocks) {
  // Where the host's memory runs out: in the container map, or while the file system fills the
  // file table.
  struct Row {
    const char* name;
    bool inFileSystem;
  };
  for (const Row& row : {Row{"containers", false}, Row{"file system", true}}) {
    SCOPED_TRACE(row.name);
    bindContext();
    // Scripted only after the binding, so the first context has no containers and the new one must
    // come from the rebind.
    m_script.containers = {kelvane::testing::makeContainer(0, "first", {1})};
    const std::vector<BYTE> cardId(16, 7);
    // The callback holds cardId by reference, and cardId lives only for this round, so the
    // callback is removed at the end of the loop body.
    m_script.duringInitializeFileSystem = [&cardId](PCARD_DATA p) {
      addContextFile(p, "", "cardid", EveryoneReadAdminWriteAc, cardId);
    };
    const std::size_t fileSystems = m_script.count("initializeFileSystem");
    const SCARDHANDLE newCard = m_pcsc.connectHandle(m_readerA);
    // A card handle that differs from the bound one is what makes the next call bind again.
    m_cardData.hScard = newCard;
    if (row.inFileSystem) m_script.outOfMemory.insert("initializeFileSystem");
    else m_allocator.failAbove(0);  // every host allocation from now on answers NULL
    // The work would answer 0, so kNoMemory shows that the rebind failed before the work was
    // reached.
    EXPECT_EQ(callTestEntry(&m_cardData, [](SmartcardInterface&) { return DWORD{0}; }), kNoMemory);
    m_allocator.failNothing();
    m_script.outOfMemory.clear();
    // Nothing of the half-built binding is kept for the new handles.
    MinidriverContext* context = contextOf(&m_cardData);
    // If the new handle were already stored, the next call would take the binding as current and
    // work with no card object and no containers.
    EXPECT_NE(context->m_hScard, newCard);
    EXPECT_FALSE(context->m_pCard);
    EXPECT_TRUE(context->m_containers.empty());

    // The next call binds again and serves the card's files.
    PBYTE data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(CardReadFile(&m_cardData, nullptr, const_cast<LPSTR>("cardid"), 0, &data, &size), 0u);
    EXPECT_EQ(std::vector<BYTE>(data, data + size), cardId);
    // The data was allocated for the host, so it goes back through the host's free function;
    // otherwise TearDown would count it as a live block.
    if (data != nullptr) m_cardData.pfnCspFree(data);
    EXPECT_EQ(context->m_hScard, newCard);
    EXPECT_EQ(context->m_containers.size(), 1u);
    // In the file system row the failed attempt counts as well, so the count rises by 2. In the
    // containers row the failure comes before the file system is reached, and only the retry adds
    // 1.
    EXPECT_EQ(m_script.count("initializeFileSystem"), fileSystems + (row.inFileSystem ? 2u : 1u));
    expectLocksFree(&m_cardData, 0);  // container 0 is there
    EXPECT_EQ(deleteContext(&m_cardData), 0u);
    m_script.duringInitializeFileSystem = nullptr;
  }
}

TEST_F(EntryFrameTest, MissingContextOrCardObjectEndsInTheFrame) {
  // No context: the lock cannot be entered.
  EXPECT_EQ(callTestEntry(&m_cardData, [](SmartcardInterface&) { return DWORD{0}; }), kInvalidParameter);
  // A context whose card object was not valid.
  m_script.valid = false;
  // Acquiring succeeds even with an invalid card; it is building the card object that fails. The
  // context stays in place, so later calls find a context without a card.
  ASSERT_EQ(acquireContext(&m_cardData), 0u);
  leaveContext(&m_cardData);
  EXPECT_EQ(buildContextSmartcard(&m_cardData), kUnexpected);
  EXPECT_EQ(otherEntryPoint(&m_cardData), kUnexpected);
  // Repeats the call from another thread to show that the failing path through the frame has left
  // both locks.
  expectLocksFree(&m_cardData, kUnexpected);
}

TEST_F(EntryFrameTest, ExitLineCanCarryTheAttemptsRemaining) {
  bindContext();
  // With all flags off and no context bound, the result and the exit line come from the frame
  // alone.
  EntryPointSpec spec{u"TestAttempts", false, false, false, false};
  {
    EntryFrame frame(spec, &m_cardData);
    frame.run([](EntryFrame& call) -> DWORD {
      call.showAttemptsRemaining(2);
      return 0x8010006Bu;
    });
  }
  // Looked up after the frame's scope has closed, so its exit steps are done. The attempts follow
  // the ERROR mark inside the same brackets.
  EXPECT_NE(findLine("<=== TestAttempts(0x8010006B ERROR : AttemptsRemaining 2)"), -1);
}

}  // namespace
}  // namespace kelvane::minidriver::testing

namespace kelvane::minidriver::testing {
namespace {

// The context acquisition's path through the frame: acquireContext takes the lock for the call,
// a failure after it leaves the lock and deletes the context before the exit steps.
constexpr EntryPointSpec kTestAcquire{u"TestAcquire", true, false, false, false, false};

DWORD callTestAcquire(PCARD_DATA pCardData, bool failAfterAcquire) {
  EntryFrame frame(kTestAcquire, pCardData);
  return frame.run([&](EntryFrame& call) -> DWORD {
    // On failure there is no lock to hand over, so the frame must not be told to adopt one.
    if (DWORD result = acquireContext(call.cardData())) return result;
    // From here on the frame knows of the lock that acquireContext took and leaves it at the exit,
    // also if building the card object throws.
    call.adoptContextLock();
    DWORD result = buildContextSmartcard(call.cardData());
    if (result == 0 && failAfterAcquire) result = kUnexpected;
    if (result != 0) {
      // The lock is part of the context, so it must be left before the context is deleted. Done
      // the other way round, the frame would later leave a lock in freed memory.
      call.leaveContextNow();
      deleteContext(call.cardData());
    }
    return result;
  });
}

TEST_F(EntryFrameTest, AcquiredLockIsLeftAtTheExitAndAFailedContextIsGone) {
  EXPECT_EQ(callTestAcquire(&m_cardData, false), 0u);
  ASSERT_NE(m_cardData.pvVendorSpecific, nullptr);
  expectLocksFree(&m_cardData);
  // Makes the CARD_DATA free for the second acquisition, which starts without a context.
  EXPECT_EQ(deleteContext(&m_cardData), 0u);

  EXPECT_EQ(callTestAcquire(&m_cardData, true), kUnexpected);
  EXPECT_EQ(m_cardData.pvVendorSpecific, nullptr);
  // Checked inside the test, before TearDown, to show that the failing call itself gave back the
  // host's memory. Equal counts of constructed and destroyed card objects show the same for those.
  EXPECT_EQ(m_allocator.liveBlocks(), 0u);
  EXPECT_EQ(m_script.destroyed, m_script.constructed);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
