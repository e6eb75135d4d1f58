/*
 * Exercises the WinSCard functions against a scripted backend, and the value conversions, card
 * database lookup and ATR length rule on their own. Tests built on the fixture add scripted
 * readers, take a context or card handle from the backend, call the public functions, and then
 * check the out parameters and sometimes the backend's record of calls. The card database tests
 * also swap in an in-memory registry store, so the cards they list are the ones they wrote.
 * Waiting calls are tested with real threads, which are joined before their results are read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pcsc/litecalls.h"
#include "platform/pcsc/scriptedbackend.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include <thread>

namespace {

using platform::pcsc::ScardAnswer;
using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
namespace lite = platform::pcsc::lite;

// The rows fix two rules: the most advanced state bit decides the answer, and the counter never
// does. 0x4 | 0x10 | 0x40 is 0x54 and gives SCARD_SPECIFIC although 0x8 and 0x20 are clear;
// 0x00070054 must give the same.
TEST(PcscLiteConversion, CardStates) {
  // pcsc-lite bit masks, with an event counter in the high 16 bits, to Windows values.
  struct Row {
    const char* name;
    unsigned long lite;
    DWORD windows;
  } rows[] = {
      {"nothing", 0x0, SCARD_UNKNOWN},
      {"unknown bit", 0x1, SCARD_UNKNOWN},
      {"absent", 0x2, SCARD_ABSENT},
      {"present", 0x4, SCARD_PRESENT},
      {"swallowed", 0x4 | 0x8, SCARD_SWALLOWED},
      {"powered", 0x4 | 0x8 | 0x10, SCARD_POWERED},
      {"negotiable", 0x4 | 0x10 | 0x20, SCARD_NEGOTIABLE},
      {"specific", 0x4 | 0x10 | 0x40, SCARD_SPECIFIC},
      {"specific with event count", 0x00070000 | 0x4 | 0x10 | 0x40, SCARD_SPECIFIC},
      {"absent with event count", 0x00FF0002, SCARD_ABSENT},
  };
  for (const auto& row : rows) EXPECT_EQ(lite::stateFromLite(row.lite), row.windows) << row.name;
}

// Worked through for 3400: shifted left by two it is 0x3520, so the Windows code is 0x00313520,
// while pcsc-lite's is 0x42000D48. Both directions are checked, because features reported by a
// reader come back as pcsc-lite codes.
TEST(PcscLiteConversion, ControlCodesProtocolsAndResults) {
  // Windows SCARD_CTL_CODE(n) = 0x310000 | n << 2; pcsc-lite's is 0x42000000 + n.
  EXPECT_EQ(SCARD_CTL_CODE(3400), 0x00313520u);
  EXPECT_EQ(lite::controlCodeToLite(SCARD_CTL_CODE(3400)), 0x42000000ul + 3400);
  EXPECT_EQ(lite::controlCodeToLite(SCARD_CTL_CODE(1)), 0x42000001ul);
  EXPECT_EQ(lite::controlCodeFromLite(0x42000000ul + 3400), SCARD_CTL_CODE(3400));
  // The upper half is 0x1234 and not 0x31, so the code has to come through unchanged instead of
  // being shifted into a wrong number.
  EXPECT_EQ(lite::controlCodeToLite(0x12345678u), 0x12345678ul) << "not a smart-card code";
  EXPECT_EQ(lite::protocolToLite(SCARD_PROTOCOL_Tx), 3ul);
  EXPECT_EQ(lite::protocolFromLite(3), SCARD_PROTOCOL_Tx);
  // T0 and T1 have the same bits on both sides, but raw is 4 in pcsc-lite and 0x10000 on Windows,
  // so a plain copy would be wrong here.
  EXPECT_EQ(lite::protocolFromLite(4), SCARD_PROTOCOL_RAW);
  EXPECT_EQ(lite::resultFromLite(0x80100068L), SCARD_W_RESET_CARD);
  // This number cannot be passed on as it is: on Windows 0x8010001F means SCARD_E_UNEXPECTED, and
  // the unsupported feature is 0x80100022.
  EXPECT_EQ(lite::resultFromLite(0x8010001FL), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(lite::resultFromLite(0), SCARD_S_SUCCESS);
}

// Gives each test its own backend with no readers, installed for as long as the test object lives.
class WinscardTest : public ::testing::Test {
 protected:
  WinscardTest() : m_installed(m_pcsc) {}
  // The order of these two members matters: the backend is built before it is installed, and the
  // installer is destroyed first, while the backend it refers to still exists.
  ScriptedScardBackend m_pcsc;
  ScopedScardBackend m_installed;
};

// Takes one reader list through the four ways of asking for it: size query, short buffer, exact
// buffer and allocated block. The accented name shows that lengths count UTF-16 units and not
// bytes.
TEST_F(WinscardTest, ListReadersFollowsTheWindowsBufferRules) {
  m_pcsc.addReader(ScriptedReader{u"Reader A"});
  m_pcsc.addReader(ScriptedReader{u"Lecteur \u00e9 B"});
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  // The multi-string is 8 + 1 units for the first name, 11 + 1 for the second and 1 for the end of
  // the list, 22 in all.
  std::u16string expected = u"Reader A";
  expected += u'\0';
  expected += u"Lecteur \u00e9 B";
  expected += std::u16string(2, u'\0');

  DWORD length = 0;
  ASSERT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(length, expected.size()) << "size query";

  std::vector<WCHAR> small(5);
  length = static_cast<DWORD>(small.size());
  // Five units are offered and 22 needed. The refusal writes 22 into length, which the call with
  // the exact buffer then relies on, since length is not set again in between.
  EXPECT_EQ(SCardListReadersW(context, nullptr, small.data(), &length), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, expected.size());

  std::vector<WCHAR> exact(expected.size());
  ASSERT_EQ(SCardListReadersW(context, nullptr, exact.data(), &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::u16string(exact.data(), length), expected);

  LPWSTR allocated = nullptr;
  length = SCARD_AUTOALLOCATE;
  // With SCARD_AUTOALLOCATE the buffer argument is really the address of a pointer, hence the
  // cast; the length comes back as the true count.
  ASSERT_EQ(SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&allocated), &length), SCARD_S_SUCCESS);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated, length), expected);
  EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_S_SUCCESS);
  // The pointer is only looked up among the blocks handed out, not dereferenced, so a second free
  // can be refused without touching the heap.
  EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_E_INVALID_PARAMETER) << "freed twice";

  EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_E_INVALID_HANDLE);
}

// Having no readers is an error even for a size query; a caller never sees a list that consists of
// a terminator alone.
TEST_F(WinscardTest, NoReadersIsAnError) {
  SCARDCONTEXT context = m_pcsc.openContext();
  DWORD length = 0;
  EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(WinscardTest, StatusGivesAMultiStringNameStateProtocolAndAtr) {
  ScriptedReader reader{u"Reader A"};
  reader.atr = {0x3B, 0x02, 0x14, 0x50};
  reader.protocol = SCARD_PROTOCOL_T0;
  SCARDHANDLE card = m_pcsc.connectHandle(m_pcsc.addReader(reader));

  WCHAR name[256];
  // 99 is neither a card state nor a protocol, so the checks below can pass only if the call wrote
  // both values.
  DWORD nameLength = 256, state = 99, protocol = 99;
  BYTE atr[36];
  DWORD atrLength = sizeof(atr);
  ASSERT_EQ(SCardStatusW(card, name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
  // The length is given explicitly because the literal contains nulls: 8 units of name and 2
  // terminators make 10.
  EXPECT_EQ(std::u16string(name, nameLength), std::u16string(u"Reader A\0\0", 10));
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));
  EXPECT_EQ(protocol, SCARD_PROTOCOL_T0);
  EXPECT_EQ(std::vector<BYTE>(atr, atr + atrLength), reader.atr);

  // Every out pointer may be null.
  EXPECT_EQ(SCardStatusW(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
  // Two bytes are too few for the four-byte ATR, and the refusal must still report the 4 that are
  // needed.
  atrLength = 2;
  EXPECT_EQ(SCardStatusW(card, nullptr, nullptr, nullptr, nullptr, atr, &atrLength), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(atrLength, 4u);
  EXPECT_EQ(SCardStatusW(card + 1000, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
}

// A reset made through one handle is reported to the other handle on the same card until that one
// reconnects, so its owner learns that the card's state is gone.
TEST_F(WinscardTest, ResetByAnotherHandleUntilReconnect) {
  SCARDHANDLE first = m_pcsc.connectHandle(m_pcsc.addReader(ScriptedReader{u"Reader A"}));
  SCARDHANDLE second = m_pcsc.connectHandle(0);
  DWORD protocol = 0;
  ASSERT_EQ(SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_RESET_CARD, &protocol),
            SCARD_S_SUCCESS);
  // Both protocols were offered, and a scripted reader with no protocol set settles on T=1.
  EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
  EXPECT_EQ(SCardBeginTransaction(second), SCARD_S_SUCCESS) << "the resetting handle is not affected";
  EXPECT_EQ(SCardEndTransaction(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

  // The warning is not used up by being reported: the transmit after it gets the same answer.
  EXPECT_EQ(SCardBeginTransaction(first), SCARD_W_RESET_CARD);
  BYTE command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  BYTE reply[258];
  DWORD replyLength = sizeof(reply);
  EXPECT_EQ(SCardTransmit(first, SCARD_PCI_T1, command, sizeof(command), nullptr, reply, &replyLength),
            SCARD_W_RESET_CARD);
  // Reconnecting with SCARD_LEAVE_CARD is enough to acknowledge the reset; the card is not reset
  // again.
  ASSERT_EQ(SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(SCardBeginTransaction(first), SCARD_S_SUCCESS);
  // A depth of 1 shows that the refused begin above was not counted as an open transaction.
  EXPECT_EQ(m_pcsc.transactionDepth(first), 1);
}

// Answers come from the script while it has any and from the reader's handler otherwise. The test
// moves between the two and compares the backend's record with the calls made.
TEST_F(WinscardTest, TransmitGoesToTheCardsHandlerUnlessScripted) {
  ScriptedReader reader{u"Reader A"};
  reader.transmit = [](DWORD protocol, const std::vector<BYTE>& command, std::vector<BYTE>& response) -> LONG {
    // Echoes what reached the handler: a five-byte command sent over T=0 comes back as 01 05 90
    // 00, and over T=1 as 02 05 90 00.
    response = {static_cast<BYTE>(protocol), static_cast<BYTE>(command.size()), 0x90, 0x00};
    return SCARD_S_SUCCESS;
  };
  SCARDHANDLE card = m_pcsc.connectHandle(m_pcsc.addReader(reader));
  BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
  BYTE reply[16];
  DWORD length = sizeof(reply);
  SCARD_IO_REQUEST received{};
  ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T0, command, sizeof(command), &received, reply, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(reply, reply + length), (std::vector<BYTE>{0x01, 0x05, 0x90, 0x00}));
  EXPECT_EQ(received.dwProtocol, SCARD_PROTOCOL_T0);

  length = 3;
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, command, sizeof(command), nullptr, reply, &length), SCARD_E_INSUFFICIENT_BUFFER)
      << "the handler's 4 bytes do not fit 3";
  // Scripted answers are used up in order, one per call: the next transmit fails with the error,
  // and the one after it gets 6A 82 without reaching the handler.
  m_pcsc.scriptResult(ScardFunction::Transmit, ERROR_IO_DEVICE);
  m_pcsc.scriptReply({0x6A, 0x82});
  // Transmit overwrites the length, so it is set back to the full buffer size before each call.
  length = sizeof(reply);
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, command, sizeof(command), nullptr, reply, &length), ERROR_IO_DEVICE);
  length = sizeof(reply);
  ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, command, sizeof(command), nullptr, reply, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(reply, reply + length), (std::vector<BYTE>{0x6A, 0x82}));

  const auto calls = m_pcsc.calls(ScardFunction::Transmit);
  // The four are the T=0 success, the short buffer, the scripted error and the scripted reply;
  // refused calls are recorded too.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].protocol, SCARD_PROTOCOL_T0);
  EXPECT_EQ(calls[0].sent, std::vector<BYTE>(command, command + sizeof(command)));
  // The record keeps the size the caller offered, not the length that came back.
  EXPECT_EQ(calls[1].offeredLength, 3u);
  EXPECT_EQ(calls[2].result, ERROR_IO_DEVICE);
  EXPECT_EQ(m_pcsc.pendingAnswers(), 0u);

  // Unrecorded calls answer as before and leave the record as it was.
  const std::size_t recorded = m_pcsc.calls().size();
  m_pcsc.setRecording(false);
  m_pcsc.scriptResult(ScardFunction::Transmit, ERROR_IO_DEVICE);
  length = sizeof(reply);
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, command, sizeof(command), nullptr, reply, &length), ERROR_IO_DEVICE);
  length = sizeof(reply);
  ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, command, sizeof(command), nullptr, reply, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::vector<BYTE>(reply, reply + length), (std::vector<BYTE>{0x02, 0x05, 0x90, 0x00}));
  EXPECT_EQ(m_pcsc.calls().size(), recorded);
  m_pcsc.setRecording(true);

  // A null send header is refused by the argument check, before the backend is asked.
  EXPECT_EQ(SCardTransmit(card, nullptr, command, sizeof(command), nullptr, reply, &length), SCARD_E_INVALID_PARAMETER);
}

// The ATR is served as an attribute from the reader's atr field, while other attributes must be
// present in its map.
TEST_F(WinscardTest, GetAttribSizeQueryAndShortBuffer) {
  ScriptedReader reader{u"Reader A"};
  // 33 bytes is the longest ATR there can be, which makes 32 the buffer that is short by exactly
  // one.
  reader.atr.assign(33, 0x3B);
  reader.attributes[SCARD_ATTR_VENDOR_IFD_SERIAL_NO] = {'S', 'N', '1'};
  SCARDHANDLE card = m_pcsc.connectHandle(m_pcsc.addReader(reader));
  DWORD length = 0;
  ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, nullptr, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(length, 33u);
  BYTE buffer[33];
  length = 32;
  EXPECT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, buffer, &length), SCARD_E_INSUFFICIENT_BUFFER);
  length = 33;
  EXPECT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, buffer, &length), SCARD_S_SUCCESS);
  length = sizeof(buffer);
  ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, buffer, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(length, 3u);
  // This attribute was not put in the map, so it is unsupported and not merely empty.
  EXPECT_EQ(SCardGetAttrib(card, SCARD_ATTR_VENDOR_NAME, buffer, &length), SCARD_E_UNSUPPORTED_FEATURE);
}

// In its default mode the scripted backend does not wait: when nothing has changed, even INFINITE
// comes back as a timeout, so a test cannot hang.
TEST_F(WinscardTest, StatusChangeAnswersAtOnce) {
  std::size_t index = m_pcsc.addReader(ScriptedReader{u"Reader A"});
  SCARDCONTEXT context = m_pcsc.openContext();
  SCARD_READERSTATEW state{};
  state.szReader = u"Reader A";
  // The current state is still zero, meaning the caller knows nothing yet, so the card's presence
  // counts as a change.
  ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, &state, 1), SCARD_S_SUCCESS);
  EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);
  EXPECT_TRUE(state.dwEventState & SCARD_STATE_CHANGED);
  // Feeds the reported state back as the known one, as a monitoring loop does; with nothing new,
  // the next call has no change to report.
  state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  EXPECT_EQ(SCardGetStatusChangeW(context, INFINITE, &state, 1), SCARD_E_TIMEOUT);
  m_pcsc.removeCard(index);
  ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, &state, 1), SCARD_S_SUCCESS);
  EXPECT_TRUE(state.dwEventState & SCARD_STATE_EMPTY);
  // The high 16 bits count card events, and the removal is the first.
  EXPECT_EQ(state.dwEventState >> 16, 1u) << "one event counted";
}

TEST_F(WinscardTest, BlockingStatusChangeWaitsForAChangeOrCancel) {
  std::size_t index = m_pcsc.addReader(ScriptedReader{u"Reader A"});
  m_pcsc.setBlockingStatusChange(true);
  SCARDCONTEXT context = m_pcsc.openContext();
  SCARD_READERSTATEW state{};
  state.szReader = u"Reader A";
  ASSERT_EQ(SCardGetStatusChangeW(context, INFINITE, &state, 1), SCARD_S_SUCCESS);
  // SCARD_STATE_CHANGED is left set this time; the timeout below shows that the bit in the known
  // state does not count as a difference.
  state.dwCurrentState = state.dwEventState;
  EXPECT_EQ(SCardGetStatusChangeW(context, 20, &state, 1), SCARD_E_TIMEOUT);

  LONG result = 0;
  // The removal must come after the wait has begun, hence the loop on blockedWaits; otherwise the
  // call could return at once and the wake-up would go untested. result and state are read only
  // after the join.
  std::thread waiter([&] { result = SCardGetStatusChangeW(context, INFINITE, &state, 1); });
  while (m_pcsc.blockedWaits() == 0) std::this_thread::yield();
  m_pcsc.removeCard(index);
  waiter.join();
  EXPECT_EQ(result, SCARD_S_SUCCESS);
  EXPECT_TRUE(state.dwEventState & SCARD_STATE_EMPTY);

  // A cancel with nobody waiting must not be remembered, or the next wait would end immediately
  // instead of blocking.
  EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS) << "no wait in progress: nothing to cancel";
  state.dwCurrentState = state.dwEventState;
  std::thread cancelled([&] { result = SCardGetStatusChangeW(context, INFINITE, &state, 1); });
  while (m_pcsc.blockedWaits() == 0) std::this_thread::yield();
  EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);
  cancelled.join();
  EXPECT_EQ(result, SCARD_E_CANCELLED);
}

// The special reader name stands for the set of readers itself, so attaching or detaching one is
// reported as its state change.
TEST_F(WinscardTest, PlugAndPlayReaderCountsReadersComingAndGoing) {
  std::size_t index = m_pcsc.addReader(ScriptedReader{u"Reader A"});
  SCARDCONTEXT context = m_pcsc.openContext();
  SCARD_READERSTATEW pnp{};
  pnp.szReader = u"\\\\?PNP?\\NOTIFICATION";  // any case
  ASSERT_EQ(SCardGetStatusChangeW(context, 0, &pnp, 1), SCARD_S_SUCCESS);
  // Once the caller hands back the reported state, an unchanged set of readers gives a timeout;
  // detaching the only reader then makes the same call succeed.
  pnp.dwCurrentState = pnp.dwEventState;
  EXPECT_EQ(SCardGetStatusChangeW(context, 0, &pnp, 1), SCARD_E_TIMEOUT);
  m_pcsc.detachReader(index);
  EXPECT_EQ(SCardGetStatusChangeW(context, 0, &pnp, 1), SCARD_S_SUCCESS);
  DWORD length = 0;
  EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // The name was valid until the reader was detached, so it must now be unknown and not answered
  // from older data.
  EXPECT_EQ(SCardConnectW(context, u"Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
            SCARD_E_UNKNOWN_READER);
}

// Takes the event through a full cycle: service down, service up, released, and taken again after
// the service stopped.
TEST_F(WinscardTest, StartedEventIsSignalledOnceTheServiceRuns) {
  m_pcsc.setServiceRunning(false);
  HANDLE started = SCardAccessStartedEvent();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_TIMEOUT);
  m_pcsc.setServiceRunning(true);
  // Returns when the watcher thread next polls the backend and finds the service running.
  EXPECT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
  SCardReleaseStartedEvent();
  m_pcsc.setServiceRunning(false);
  // The event outlives its release and is still set from the first round, so this call has to
  // reset it before returning it.
  started = SCardAccessStartedEvent();
  EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_TIMEOUT) << "the service stopped again";
  // Also ends and joins the watcher, which must not poll the scripted backend after the fixture
  // has destroyed it.
  SCardReleaseStartedEvent();
}

// The card database in the registry, as Windows keeps it.
class CardDatabaseTest : public WinscardTest {
 protected:
  void SetUp() override {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    // The mask F0 drops the low half of the last byte, so 50 to 5F all match.
    addCard(u"Card Masked", {0x3B, 0x02, 0x14, 0x50}, {0xFF, 0xFF, 0xFF, 0xF0});
    addCard(u"Card Exact", {0x3B, 0x02, 0x14, 0x51}, {});
    // A one-byte mask does not fit a four-byte ATR, so this card must match no ATR; comparing only
    // the first byte would make it match every 3B card.
    addCard(u"Card Bad Mask", {0x3B, 0x02, 0x14, 0x50}, {0xFF});
  }
  // Drops the in-memory store, so cards written by one test are not seen by the next.
  void TearDown() override { platform::setRegistryStore(nullptr); }
  static void addCard(const std::u16string& name, const std::vector<BYTE>& atr, const std::vector<BYTE>& mask) {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(SCARD_CALAIS_SMARTCARDS_KEY) + u"\\" + name;
    // A failed ASSERT leaves only this helper, not SetUp, so the remaining cards are still added.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size()));
    // An empty mask writes no value at all, which means that every bit of the ATR must match.
    if (!mask.empty()) RegSetValueExW(key, u"ATRMask", 0, REG_BINARY, mask.data(), static_cast<DWORD>(mask.size()));
    RegCloseKey(key);
  }
  // The result goes out through a pointer because ASSERT macros cannot be used in a function that
  // returns a value. An empty ATR is passed as null, which asks for every card.
  static std::u16string list(const std::vector<BYTE>& atr, LONG* result) {
    WCHAR* names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    *result = SCardListCardsW(0, atr.empty() ? nullptr : atr.data(), nullptr, 0, reinterpret_cast<WCHAR*>(&names),
                              &length);
    if (*result != SCARD_S_SUCCESS) return u"";
    // Copies all length units, nulls included, before the block is freed.
    std::u16string out(names, length);
    SCardFreeMemory(0, names);
    return out;
  }
};

// The expected lists are sorted by name, not by the order in which the cards were added. No match
// is still a success and gives an empty multi-string of two nulls.
TEST_F(CardDatabaseTest, CardsMatchTheirAtrUnderTheirMask) {
  struct Row {
    const char* name;
    std::vector<BYTE> atr;
    std::u16string cards;
  } rows[] = {
      {"masked match", {0x3B, 0x02, 0x14, 0x5F}, std::u16string(u"Card Masked\0\0", 13)},
      {"exact and masked", {0x3B, 0x02, 0x14, 0x51}, std::u16string(u"Card Exact\0Card Masked\0\0", 24)},
      {"no card", {0x3B, 0x02, 0x15, 0x50}, std::u16string(u"\0\0", 2)},
      {"every card", {}, std::u16string(u"Card Bad Mask\0Card Exact\0Card Masked\0\0", 38)},
  };
  for (const auto& row : rows) {
    LONG result = 0;
    EXPECT_EQ(list(row.atr, &result), row.cards) << row.name;
    EXPECT_EQ(result, SCARD_S_SUCCESS) << row.name;
  }
}

// In 3B 98 the 9 announces TA1 and TD1 and the 8 counts historical bytes. TD1 81 announces TD2,
// and TD2 31 announces TA3 and TB3. That makes 2 + 2 + 1 + 2 + 8 bytes and a check byte, 16. The
// check byte is absent only when T=0 is the sole protocol, as in the first row.
TEST(AtrLength, FromTheAtrsOwnStructure) {
  struct Row {
    const char* name;
    std::vector<BYTE> atr;
    DWORD length;
  } rows[] = {
      {"T=0, two historical bytes", {0x3B, 0x02, 0x14, 0x50}, 4},
      {"TA1 TD1 for T=1, TD2 TA3 TB3: TCK", {0x3B, 0x98, 0x11, 0x81, 0x31, 0xFE, 0x45, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA}, 16},
      {"TD1 for T=15: TCK", {0x3B, 0x80, 0x0F, 0x00}, 4},
  };
  // Only a pointer is passed, so the function reads as far as the ATR's own structure leads and
  // the caller must supply a complete one.
  for (const auto& row : rows) EXPECT_EQ(platform::pcsc::atrLengthOf(row.atr.data()), row.length) << row.name;
  EXPECT_EQ(platform::pcsc::atrLengthOf(nullptr), 0u);
}

}  // namespace
