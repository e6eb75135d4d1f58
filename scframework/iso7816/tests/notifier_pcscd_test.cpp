// The reader monitor over the real pcsc-lite: our own pcscd, a vpcd reader and a vpcd card that
// comes and goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "scframework/iso7816/smartcardconnectionnotifier.h"
#include "scframework/iso7816/tests/pcscdfixture.h"

namespace {

using namespace scframework::iso7816;

// Records the notifier's events for the test thread, which blocks in waitFor while they arrive on
// another thread; m_mutex guards the list on both sides.
class Sink : public ISmartCardConnectionNotifierRef {
 public:
  void onEvent(unsigned code, std::string reader, std::string card, int count) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({code, reader, card, count});
    m_changed.notify_all();
  }
  struct Event {
    unsigned code;
    std::string reader, card;
    int count;
  };
  // Waits (with a long guard against a hang) for an event of the code on the reader.
  bool waitFor(unsigned code, const std::string& reader, Event* found = nullptr) {
    // Events stay in the list, so one that came before the call is found too, and a second wait
    // for the same code and reader would return the first event again.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : m_events)
        if (e.code == code && e.reader == reader) {
          if (found != nullptr) *found = e;
          return true;
        }
      return false;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

class NotifierPcscdTest : public pcscdtest::PcscdTest {
 protected:
  // Keeps SetUp from inserting a card, so that the insertion below happens while the notifier is
  // already watching.
  bool startsWithCard() const override { return false; }
};

TEST_F(NotifierPcscdTest, InsertGivesTheDatabaseNameRemovalTheRemovalEvent) {
  // An in-memory registry keeps the test's card entry out of the real one; the last line of the
  // test takes it away again.
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  HKEY key = nullptr;
  const std::u16string path = std::u16string(SCARD_CALAIS_SMARTCARDS_KEY) + u"\\Test PIV Card";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const BYTE atr[] = {0x3B, 0x02, 0x14, 0x50};  // the vpcd card's
  RegSetValueExW(key, u"ATR", 0, REG_BINARY, atr, sizeof(atr));
  RegCloseKey(key);

  // Declared before the notifier, so it is destroyed after it and the notifier's pointer stays
  // valid.
  Sink sink;
  SmartCardConnectionNotifier notifier(&sink, nullptr);
  ASSERT_EQ(notifier.start(), S_OK);
  ASSERT_TRUE(sink.waitFor(kReaderAdded, "Virtual PCD 00 00"));

  m_card = std::make_unique<pcscdtest::VpcdCard>(m_port);
  Sink::Event inserted{};
  ASSERT_TRUE(sink.waitFor(kCardInserted, "Virtual PCD 00 00", &inserted));
  EXPECT_EQ(inserted.card, "Test PIV Card");
  EXPECT_NE(inserted.count, 0) << "pcscd counts the reader's events";

  // Ending the virtual card closes its connection to vpcd, which the reader reports as a removal.
  m_card.reset();
  EXPECT_TRUE(sink.waitFor(kCardRemoved, "Virtual PCD 00 00"));
  EXPECT_EQ(notifier.stop(false), S_OK);
  platform::setRegistryStore(nullptr);
}

}  // namespace
