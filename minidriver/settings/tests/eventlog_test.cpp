/*
 * Checks EventLog against a substitute event sink and an in-memory registry. Entries reported
 * through an EventLog arrive in the fixture's sink, which appends them to m_records, where the
 * tests read type, source, text and user identity back. The sink, the refusal switch and the
 * process facts are process-wide, so the fixture resets them after each test; the one test that
 * swaps the registry store puts it back itself.
 */
#include "minidriver/settings/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  // The sink captures this, so it has to be removed before the fixture goes, which TearDown does.
  void SetUp() override {
    platform::setEventSink([this](const platform::EventRecord& r) { m_records.push_back(r); });
  }
  void TearDown() override {
    platform::setEventSink(nullptr);
    platform::setEventSourceRefused(false);
    platform::resetProcessFacts();
  }
  std::vector<platform::EventRecord> m_records;
};

TEST_F(EventLogTest, TypesMapToEntryKinds) {
  EventLog log(u"Kelvane Tavrin Minidriver");
  ASSERT_TRUE(log.isRegistered());
  struct Row {
    int type;
    WORD want;
  };
  // 0, 1 and 2 have kinds of their own; a value outside them, such as 7 or -1, is reported as
  // information.
  const Row rows[] = {{0, EVENTLOG_ERROR_TYPE}, {1, EVENTLOG_WARNING_TYPE}, {2, EVENTLOG_INFORMATION_TYPE},
                      {7, EVENTLOG_INFORMATION_TYPE}, {-1, EVENTLOG_INFORMATION_TYPE}};
  for (const auto& row : rows) {
    m_records.clear();
    ASSERT_TRUE(log.report(row.type, u"text"));
    ASSERT_EQ(m_records.size(), 1u);
    EXPECT_EQ(m_records[0].type, row.want) << row.type;
    EXPECT_EQ(m_records[0].source, u"Kelvane Tavrin Minidriver");
    EXPECT_EQ(m_records[0].strings, std::vector<std::u16string>{u"text"});
  }
  EXPECT_FALSE(log.report(1, nullptr));
}

TEST_F(EventLogTest, WarningIsFormatted) {
  EventLog log(u"Kelvane Tavrin Minidriver");
  EXPECT_TRUE(log.reportWarning(u"The PIN %d is blocked.", 2));
  ASSERT_EQ(m_records.size(), 1u);
  EXPECT_EQ(m_records[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(m_records[0].strings[0], u"The PIN 2 is blocked.");
}

TEST_F(EventLogTest, CallerIsNamed) {
  EventLog log(u"src");
  log.report(2, u"process user");
  // A thread token stands for impersonation: the second record must carry uid 4242, while the
  // first, made before the facts are set, carries the process's own uid.
  platform::ProcessFacts facts;
  facts.threadTokenSessionId = 1;
  facts.threadTokenUid = 4242;
  platform::setProcessFacts(facts);
  log.report(2, u"impersonated");
  ASSERT_EQ(m_records.size(), 2u);
  EXPECT_EQ(m_records[0].userSid, "S-1-22-1-" + std::to_string(getuid()));
  EXPECT_EQ(m_records[1].userSid, "S-1-22-1-4242");
}

TEST_F(EventLogTest, SourceValuesAreWrittenWhereTheRegistryAllowsIt) {
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  platform::ProcessFacts facts;
  // The message file path is derived from the host's folder: host.exe is dropped and the DLLs
  // subfolder and file name are added.
  facts.exePath = "C:\\Program Files\\Host\\host.exe";
  platform::setProcessFacts(facts);
  {
    EventLog log(u"Kelvane Tavrin Minidriver");
    EXPECT_TRUE(log.isRegistered());
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Kelvane Tavrin Minidriver", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  char16_t file[600] = {};
  DWORD size = sizeof(file), type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::u16string(file), u"C:\\Program Files\\Host\\DLLs\\WexoEventMessage.dll");
  DWORD types = 0;
  // The earlier query left the byte length of the path in size, so it is set to the four bytes of
  // a DWORD again.
  size = sizeof(types);
  ASSERT_EQ(RegQueryValueExW(key, u"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size), ERROR_SUCCESS);
  // 7 is 1 + 2 + 4, the bits for error, warning and information.
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);
  platform::setRegistryStore(nullptr);
}

// An empty name, a null name and a refused registration are alike: calls on the log return false
// and nothing reaches the sink.
TEST_F(EventLogTest, MissingSourceReportsNothing) {
  EventLog empty(u"");
  EXPECT_FALSE(empty.isRegistered());
  EXPECT_FALSE(empty.report(1, u"x"));
  EventLog null(nullptr);
  EXPECT_FALSE(null.reportWarning(u"x %d", 1));
  platform::setEventSourceRefused(true);
  EventLog refused(u"Kelvane Tavrin Minidriver");
  EXPECT_FALSE(refused.isRegistered());
  EXPECT_FALSE(refused.reportWarning(u"The PIN %d is blocked.", 2));
  EXPECT_TRUE(m_records.empty());
}

}  // namespace
