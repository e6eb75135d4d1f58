#include "minidriver/cache/hostmodes.h"

#include <gtest/gtest.h>

#include "minidriver/cache/cachemanagerex.h"
#include "platform/process.h"

namespace {

// The answers are kept for the life of the process, so one test asks every question once.
TEST(HostModes, PathQuestionsOnTheLowerCasedPath) {
  platform::ProcessFacts facts;
  facts.exePath = "C:\\WINDOWS\\SYSTEM32\\LSASS.EXE";
  facts.processSessionId = 0;
  platform::setProcessFacts(facts);
  EXPECT_TRUE(kelvane::minidriver::isLsassProcess());
  EXPECT_FALSE(kelvane::minidriver::isSvchostProcess());
  EXPECT_FALSE(kelvane::minidriver::isKelvaneUIProcess());
  EXPECT_FALSE(kelvane::minidriver::isLogonUIProcess());
  EXPECT_FALSE(kelvane::minidriver::isConsentProcess());
  EXPECT_FALSE(kelvane::minidriver::isServiceAsUserApp());  // the Local Security Authority never is

  // Answered once: a later change of the path is not seen.
  facts.exePath = "D:\\tools\\svchost.exe.bak\\app.exe";
  platform::setProcessFacts(facts);
  EXPECT_TRUE(kelvane::minidriver::isLsassProcess());

  kelvane::minidriver::CacheManagerEx service(false, true);
  EXPECT_TRUE(service.m_bModeLsass);
  EXPECT_FALSE(service.m_bModeSvchost);
  EXPECT_FALSE(service.m_bModeServiceAsUserApp);
  kelvane::minidriver::CacheManagerEx user(true, true);
  EXPECT_FALSE(user.m_bModeLsass);
  EXPECT_EQ(user.getCacheManager("", false), nullptr);
  platform::resetProcessFacts();
}

}  // namespace
