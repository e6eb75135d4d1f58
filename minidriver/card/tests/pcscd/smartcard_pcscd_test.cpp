// The card object over the real PC/SC stack: pcscd with the vpcd reader "Virtual PCD 00 00",
// whose card (tavrin-0242) the stack script serves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/settings/globals.h"
#include "platform/pcsc/backend.h"

namespace kelvane::minidriver::testing {
namespace {

const char16_t kReader[] = u"Virtual PCD 00 00";

// pcsc-lite, with the card-status calls counted.
class CountingBackend : public platform::pcsc::ScardBackend {
 public:
  LONG establishContext(DWORD scope, SCARDCONTEXT* context) override { return lite().establishContext(scope, context); }
  LONG releaseContext(SCARDCONTEXT context) override { return lite().releaseContext(context); }
  LONG isValidContext(SCARDCONTEXT context) override { return lite().isValidContext(context); }
  LONG listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) override {
    return lite().listReaders(context, readers);
  }
  LONG connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override {
    return lite().connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
  }
  LONG reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override {
    return lite().reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
  }
  LONG disconnect(SCARDHANDLE card, DWORD disposition) override { return lite().disconnect(card, disposition); }
  LONG beginTransaction(SCARDHANDLE card) override { return lite().beginTransaction(card); }
  LONG endTransaction(SCARDHANDLE card, DWORD disposition) override { return lite().endTransaction(card, disposition); }
  LONG status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
              std::vector<BYTE>* atr) override {
    ++statusCalls;
    return lite().status(card, reader, state, protocol, atr);
  }
  LONG transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                DWORD* receiveLength) override {
    return lite().transmit(card, protocol, send, sendLength, receive, receiveLength);
  }
  LONG getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) override {
    return lite().getAttrib(card, attribute, value);
  }
  LONG control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out, DWORD outSize,
               DWORD* returned) override {
    return lite().control(card, controlCode, in, inLength, out, outSize, returned);
  }
  LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) override {
    return lite().getStatusChange(context, timeout, states, count);
  }
  LONG cancel(SCARDCONTEXT context) override { return lite().cancel(context); }

  std::atomic<int> statusCalls{0};

 private:
  static platform::pcsc::ScardBackend& lite() { return platform::pcsc::pcscLiteBackend(); }
};

class CardObjectOverPcscd : public CardObjectFixture {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    connect(kReader);
  }

  CountingBackend m_backend;
  platform::pcsc::ScopedScardBackend m_installed{m_backend};
};

TEST_F(CardObjectOverPcscd, ConstructionSendsTheSameCommandsAndStopsTheKeepAlive) {
  useSettings({{u"DisableSM", 1}, {u"CheckCardModification", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  EXPECT_TRUE(card->isValid());
  EXPECT_EQ(trace(), (std::vector<std::string>{kSelectPivTrace, kReadStateRecordTrace, kSelectPivTrace}));
  EXPECT_EQ(m_cache.reader("Virtual PCD 00 00").cardType, 4u);
  EXPECT_FALSE(m_cache.reader("Virtual PCD 00 00").lastUpdate.empty());

  const int polls = m_backend.statusCalls;
  // Longer than two polling periods of a running keep-alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(m_backend.statusCalls, polls);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
