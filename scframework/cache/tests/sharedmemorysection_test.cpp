/*
 * Checks the named shared memory section: how names are formed, which result each outcome gives,
 * what reads and writes do at the edges, what creation logs and who may open it. Most cases are
 * rows of one table, each building its own section and returning an outcome that a common loop
 * compares. Failures of the system calls are scripted through the platform layer just before the
 * call that should meet them. Names carry the process id, and a section lasts only while a handle
 * is open, so rows do not see each other's bytes.
 */
#include "scframework/cache/sharedmemorysection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "minidriver/settings/filelogger.h"
#include "platform/filemapping.h"
#include "platform/security.h"
#include "platform/winerror.h"

namespace scframework::cache {
namespace {

using Section = SharedMemorySection;

// A name of this test process: "<base> <pid>", whose blank becomes "_".
std::string own(const std::string& base) { return base + " " + std::to_string(getpid()); }
// What the end of an own() name looks like once the section has replaced the blank: in process 42,
// own("write") is "write 42" and the section's name ends in "write_42".
std::string pidSuffix() { return "_" + std::to_string(getpid()); }

// Runs body in a forked child and gives its exit code.
int inChild(const std::function<int()>& body) {
  // _exit keeps the child from running the parent's remaining tests and cleanup. Only the exit
  // code comes back, so a child has to return its verdict as a small non-negative number; -1 means
  // it did not exit normally.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outcome {
  std::string name;
  // Depending on the row, the constructor's result, that of a later call, or a child's exit code.
  int result;
  bool valid;
};

TEST(SharedMemorySection, NamesResultsAndContent) {
  constexpr std::size_t kSmall = 65536;
  const struct {
    const char* row;
    std::function<Outcome()> run;
    Outcome want;  // an empty name is not compared
  } rows[] = {
      {"session 3",
       [] {
         Section s(own("Kelvane_GlobalData"), 3, kSmall);
         return Outcome{s.name(), s.result(), s.isValid()};
       },
       {"Session\\3\\Kelvane_GlobalData" + pidSuffix(), Section::kSuccess, true}},
      {"session -1 is the local namespace",
       [] {
         // 0xFFFFFFFF is -1 as an unsigned number, and it selects "Local\" in place of a numbered
         // session.
         Section s(own("Kelvane_GlobalData"), 0xFFFFFFFFu, kSmall);
         return Outcome{s.name(), s.result(), s.isValid()};
       },
       {"Local\\Kelvane_GlobalData" + pidSuffix(), Section::kSuccess, true}},
      {"a blank anywhere becomes _",
       [] {
         Section s(own("Kelvane_ReaderData_Smart Reader 0"), 0xFFFFFFFFu, kSmall);
         return Outcome{s.name(), s.result(), s.isValid()};
       },
       {"Local\\Kelvane_ReaderData_Smart_Reader_0" + pidSuffix(), Section::kSuccess, true}},
      {"global form",
       [] {
         Section s(false, own("Kelvane_GlobalSSOData"), kSmall, nullptr);
         return Outcome{s.name(), s.result(), s.isValid()};
       },
       {"Global\\Kelvane_GlobalSSOData" + pidSuffix(), Section::kSuccess, true}},
      {"a second creator in another process gets 1 and sees the first one's bytes",
       [] {
         const std::string name = own("second creator");  // the child has another pid
         Section first(false, name, kSmall, nullptr);
         const uint8_t bytes[] = {'f', 'i', 'r', 's', 't'};
         EXPECT_EQ(first.write(bytes, sizeof bytes), Section::kSuccess);
         // The first section stays open meanwhile, so the child finds an existing one. It reads 6
         // bytes to see the 5 written and a zero after them, and returns 100 when they differ,
         // which cannot pass for kAlreadyExisted.
         const int child = inChild([&] {
           Section second(false, name, kSmall, nullptr);
           const std::vector<uint8_t> seen = second.read(6, 0);
           const bool same = seen == std::vector<uint8_t>{'f', 'i', 'r', 's', 't', 0};
           return second.isValid() && same ? second.result() : 100;
         });
         return Outcome{"", child, first.isValid()};
       },
       {"", Section::kAlreadyExisted, true}},
      {"opening an absent mapping",
       [] {
         Section s(true, own("never created"), kSmall, nullptr);
         return Outcome{"", s.result(), s.isValid()};
       },
       {"", Section::kOpenFailed, false}},
      {"creation fails",
       [] {
         // Meets the CreateFileMapping call made by the constructor below. The object stays usable
         // afterwards: its calls report the lack of a view.
         platform::scriptMappingFailure(platform::MappingCall::CreateFileMapping, ERROR_ACCESS_DENIED);
         Section s(own("refused"), 0xFFFFFFFFu, kSmall);
         const uint8_t byte = 1;
         EXPECT_EQ(s.write(&byte, 1), Section::kNoView);
         EXPECT_EQ(s.zero(), Section::kNoView);
         EXPECT_TRUE(s.read(1, 0).empty());
         return Outcome{"", s.result(), s.isValid()};
       },
       {"", Section::kCreateFailed, false}},
      {"no view",
       [] {
         platform::scriptMappingFailure(platform::MappingCall::MapViewOfFile, ERROR_NOT_ENOUGH_MEMORY);
         Section s(false, own("no view"), kSmall, nullptr);
         return Outcome{"", s.result(), s.isValid()};
       },
       {"", Section::kMapFailed, false}},
      {"a write of 10 bytes into 100,000 zeroes the rest",
       [] {
         Section s(own("write"), 0xFFFFFFFFu, 100000);
         const std::vector<uint8_t> full(100000, 0xEE);
         EXPECT_EQ(s.write(full.data(), full.size()), Section::kSuccess);
         const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         const int result = s.write(ten, sizeof ten);
         std::vector<uint8_t> want(100000, 0);
         std::memcpy(want.data(), ten, sizeof ten);
         EXPECT_EQ(s.read(100000, 0), want);
         return Outcome{"", result, s.isValid()};
       },
       {"", Section::kSuccess, true}},
      {"a shorter record over a longer one zeroes the longer one's tail and leaves the zero rest",
       [] {
         Section s(own("write over"), 0xFFFFFFFFu, 1000);
         const std::vector<uint8_t> longer(300, 0xEE);
         EXPECT_EQ(s.write(longer.data(), longer.size()), Section::kSuccess);
         const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         // The third argument is the length of the record being replaced. Bytes 0 to 9 are copied
         // and 10 to 299 zeroed; 300 to 999 were zero already, so the whole view matches want.
         const int result = s.writeOver(ten, sizeof ten, longer.size());
         std::vector<uint8_t> want(1000, 0);
         std::memcpy(want.data(), ten, sizeof ten);
         EXPECT_EQ(s.read(1000, 0), want);
         // 5000 is more than the 1000 bytes of the view, so the old length has to be limited to
         // the view before the tail is zeroed.
         EXPECT_EQ(s.writeOver(longer.data(), longer.size(), 5000), Section::kSuccess) << "a length past the view";
         EXPECT_EQ(s.writeOver(nullptr, 0, 10), Section::kNoBytes);
         return Outcome{"", result, s.isValid()};
       },
       {"", Section::kSuccess, true}},
      {"no bytes, length 0, or more than the view: refused and the view kept",
       [] {
         Section s(own("refused write"), 0xFFFFFFFFu, kSmall);
         const std::vector<uint8_t> kept(16, 0x42);
         EXPECT_EQ(s.write(kept.data(), kept.size()), Section::kSuccess);
         const std::vector<uint8_t> longer(kSmall + 1, 0x99);
         EXPECT_EQ(s.write(nullptr, 4), Section::kNoBytes);
         EXPECT_EQ(s.write(longer.data(), 0), Section::kNoBytes);
         const int result = s.write(longer.data(), longer.size());
         EXPECT_EQ(s.read(16, 0), kept);
         // The byte after the kept 16 is still zero, so the refused write did not copy a part.
         EXPECT_EQ(s.read(1, 16), std::vector<uint8_t>{0});
         return Outcome{"", result, s.isValid()};
       },
       {"", Section::kNoBytes, true}},
      {"reads beyond the view are empty",
       [] {
         Section s(own("read"), 0xFFFFFFFFu, kSmall);
         EXPECT_EQ(s.read(1, kSmall - 1).size(), 1u);
         EXPECT_TRUE(s.read(2, kSmall - 1).empty());
         EXPECT_TRUE(s.read(1, kSmall).empty());
         // SIZE_MAX + 1 wraps to 0, so a bounds check that simply added length and offset would
         // let this read through.
         EXPECT_TRUE(s.read(SIZE_MAX, 1).empty());
         EXPECT_TRUE(s.read(0, 0).empty());
         return Outcome{"", s.zero(), s.isValid()};
       },
       {"", Section::kSuccess, true}},
      {"after the last handle closes a new creator finds all zeros",
       [] {
         {
           Section s(own("last handle"), 0xFFFFFFFFu, kSmall);
           const std::vector<uint8_t> full(kSmall, 0x5A);
           EXPECT_EQ(s.write(full.data(), full.size()), Section::kSuccess);
         }
         // The result is kSuccess and not kAlreadyExisted: closing the only handle ended the old
         // section, and its 0x5A bytes went with it.
         Section again(own("last handle"), 0xFFFFFFFFu, kSmall);
         EXPECT_EQ(again.read(kSmall, 0), std::vector<uint8_t>(kSmall, 0));
         return Outcome{"", again.result(), again.isValid()};
       },
       {"", Section::kSuccess, true}},
      {"only the written pages are committed, and a write the system has no memory for is refused and "
       "keeps the view",
       [] {
         Section s(own("committed"), 0xFFFFFFFFu, 10000000);
         EXPECT_GE(s.readable(), 1u) << "the first page, for a record that decodes from zeros";
         EXPECT_LE(s.readable(), 65536u);
         const std::vector<uint8_t> record(100000, 0x33);
         EXPECT_EQ(s.write(record.data(), record.size()), Section::kSuccess);
         // Committed memory grows with what is written: at least the record's 100,000 bytes, yet
         // far below the 10,000,000 the section was made for.
         EXPECT_GE(s.readable(), record.size());
         EXPECT_LT(s.readable(), 1000000u);
         const std::vector<uint8_t> larger(2000000, 0x44);
         platform::scriptMappingFailure(platform::MappingCall::VirtualAlloc, ERROR_NOT_ENOUGH_MEMORY);
         EXPECT_EQ(s.write(larger.data(), larger.size()), Section::kNoMemory);
         // Scripted again for writeOver, which also needs more committed pages. After both
         // refusals the read must give the old record and a zero behind it, so the commit has to
         // come before any copying.
         platform::scriptMappingFailure(platform::MappingCall::VirtualAlloc, ERROR_NOT_ENOUGH_MEMORY);
         const int result = s.writeOver(larger.data(), larger.size(), record.size());
         EXPECT_EQ(s.read(record.size() + 1, 0), [&] {
           std::vector<uint8_t> want = record;
           want.push_back(0);
           return want;
         }());
         // These last 4 bytes lie far beyond the committed pages. The read has to supply zeros
         // there, as touching uncommitted memory would fault.
         const std::vector<uint8_t> tail = s.read(4, 10000000 - 4);
         EXPECT_EQ(tail, std::vector<uint8_t>(4, 0)) << "past the written pages: zeros";
         EXPECT_EQ(s.zero(), Section::kSuccess);
         EXPECT_EQ(s.read(record.size(), 0), std::vector<uint8_t>(record.size(), 0));
         return Outcome{"", result, s.isValid()};
       },
       {"", Section::kNoMemory, true}},
      {"the first page cannot be committed: no view",
       [] {
         // The constructor commits the first page itself, so this failure ends like a failed
         // mapping: the same result and no view to use.
         platform::scriptMappingFailure(platform::MappingCall::VirtualAlloc, ERROR_NOT_ENOUGH_MEMORY);
         Section s(own("no first page"), 0xFFFFFFFFu, kSmall);
         EXPECT_EQ(s.view(), nullptr);
         return Outcome{"", s.result(), s.isValid()};
       },
       {"", Section::kMapFailed, false}},
      {"close makes it invalid and empties the name",
       [] {
         Section s(own("closed"), 0xFFFFFFFFu, kSmall);
         s.close();
         const uint8_t byte = 1;
         return Outcome{s.name(), s.write(&byte, 1), s.isValid()};
       },
       {"", Section::kNoView, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    const Outcome got = row.run();
    // Drops a scripted failure the row did not use up, so that it cannot hit a section of the next
    // row.
    platform::clearMappingFailures();
    if (!row.want.name.empty()) {
      EXPECT_EQ(got.name, row.want.name);
    }
    EXPECT_EQ(got.result, row.want.result);
    EXPECT_EQ(got.valid, row.want.valid);
  }
}

TEST(SharedMemorySection, GlobalCreationIsTraced) {
  char folder[] = "/tmp/sectionlogXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::u16string wideFolder(folder, folder + std::strlen(folder));
  {
    // Declared before the sections that hold its address, so it is destroyed after them. The block
    // ends before the folder is read, which closes the logger first.
    FileLogger logger(wideFolder.c_str(), u"s", 6);
    Section first(false, own("traced"), 4096, &logger);
    Section second(false, own("traced"), 4096, &logger);
    Section opened(true, own("traced"), 4096, &logger);  // opening traces nothing
    EXPECT_EQ(second.result(), Section::kAlreadyExisted);
    EXPECT_TRUE(opened.isValid());
  }
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    log += text.str();
  }
  // Removed before the checks, so a failed ASSERT leaves no folder behind.
  std::filesystem::remove_all(folder);
  const std::size_t first = log.find("CreateFileMapping return 0x");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("(Error : 0x00000000)"), std::string::npos) << log;
  // 0xB7 is 183, ERROR_ALREADY_EXISTS, which the second creator meets although its section is
  // usable.
  EXPECT_NE(log.find("(Error : 0x000000B7)"), std::string::npos) << log;
  // Looks for a third line after the first two. Were the second missing, npos + 1 would wrap to 0,
  // the outer search would find the first line again, and the check would fail as well.
  EXPECT_EQ(log.find("CreateFileMapping", log.find("CreateFileMapping", first + 1) + 1), std::string::npos)
      << "one line per creation: " << log;
  EXPECT_EQ(log.find("0x0x"), std::string::npos) << log;
}

// The descriptor opens the section to every interactive user; the section is owner-only anyway.
TEST(SharedMemorySection, OwnerOnlyThoughTheDescriptorGrantsInteractiveUsers) {
  const std::string name = own("owner only");
  // Stays open while the child tries, because an absent section would give the same kOpenFailed
  // and the refusal would prove nothing.
  Section mine(false, name, 4096, nullptr);
  ASSERT_TRUE(mine.isValid());
  ASSERT_NE(mine.securityDescriptor(), nullptr);
  EXPECT_TRUE(platform::grantsAllUsers(mine.securityDescriptor()));
  EXPECT_TRUE(platform::hasLowIntegrityLabel(mine.securityDescriptor()));
  // Only root can switch to another account, so other users stop here with the descriptor checks
  // done.
  if (geteuid() != 0) GTEST_SKIP() << "another account is needed to try";
  const int other = inChild([&] {
    // The group goes first, since the right to change it is lost with the user id. 10 marks a
    // failed switch, so it is not taken for the expected refusal.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    Section theirs(true, name, 4096, nullptr);
    return theirs.result();
  });
  EXPECT_EQ(other, Section::kOpenFailed);
}

}  // namespace
}  // namespace scframework::cache
