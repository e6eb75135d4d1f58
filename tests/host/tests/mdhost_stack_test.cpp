// The delivered libraries as the smart-card stack uses them, on the real PC/SC stack: the loader
// library, the main library behind it, pcscd, vpcd and the virtual PIV card.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/pcsc/winscard.h"
#include "tests/host/mdhost/libraryhost.h"

namespace {

using kelvane::testing::LibraryHost;

// Exercises the delivered libraries by two routes. The first test loads the library into its own
// process through LibraryHost, whose allocator counts blocks, so a leak or a bad free shows once
// the context is deleted. The others run the host program as a child and judge it by its exit
// status and printed lines. Success needs a card in the reader named here, and the last test needs
// the reader 00 01 without one.
constexpr char16_t kReader[] = u"Virtual PCD 00 00";

TEST(LibraryHostOnTheStack, AcquireQueryAndDeleteLeaveNoHostMemory) {
  LibraryHost host(MD_SHIM_LIBRARY);
  ASSERT_TRUE(host.loaded()) << host.error();
  ASSERT_EQ(host.connect(kReader), SCARD_S_SUCCESS) << host.error();
  // The card database of the stack names the card.
  EXPECT_EQ(host.cardName(), u"Corvath PIV/Tavrin Device");

  ASSERT_EQ(host.acquireContext(), 0u);
  const CARD_DATA& d = host.cardData();
  EXPECT_NE(d.pvVendorSpecific, nullptr);
  EXPECT_EQ(d.dwVersion, 7u);
  EXPECT_NE(d.pfnCardReadFile, nullptr);
  EXPECT_NE(d.pfnCardCreateContainerEx, nullptr);
  // Proves that the context took memory from this host's allocator; without it, the count of zero
  // after the deletion could hold trivially.
  EXPECT_GT(host.allocator().liveBlocks(), 0u);

  CARD_CAPABILITIES capabilities{};
  EXPECT_EQ(host.queryCapabilities(capabilities), 0u);
  EXPECT_EQ(capabilities.dwVersion, 1u);

  EXPECT_EQ(host.deleteContext(), 0u);
  EXPECT_EQ(host.cardData().pvVendorSpecific, nullptr);
  EXPECT_EQ(host.allocator().liveBlocks(), 0u);
  EXPECT_EQ(host.allocator().badFrees(), 0u);
}

// The command goes through a shell, so callers may quote a reader name or add a redirection. When
// popen fails, status keeps the caller's value, which is why callers start it at -1.
std::string runHostProgram(const std::string& arguments, int& status) {
  std::string output;
  FILE* program = popen((std::string(MD_HOST_PROGRAM) + " " + arguments).c_str(), "r");
  if (program == nullptr) return output;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), program) != nullptr) output += buffer.data();
  // This is a wait status, not the bare exit code: an exit with 1 reads as 256 on Linux, so
  // callers only compare it with 0.
  status = pclose(program);
  return output;
}

TEST(HostProgramOnTheStack, ListsTheReadersAndRunsTheCard) {
  int status = -1;
  const std::string readers = runHostProgram("--list", status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(readers.find("Virtual PCD 00 00\n"), std::string::npos) << readers;

  const std::string run = runHostProgram("--reader 'Virtual PCD 00 00'", status);
  EXPECT_EQ(status, 0) << run;
  EXPECT_NE(run.find("CardAcquireContext: 0x00000000\n"), std::string::npos) << run;
  EXPECT_NE(run.find("CardQueryCapabilities: 0x00000000 (version 1,"), std::string::npos) << run;
  EXPECT_NE(run.find("CardDeleteContext: 0x00000000\n"), std::string::npos) << run;
  EXPECT_NE(run.find("live blocks: 0\n"), std::string::npos) << run;
}

TEST(HostProgramOnTheStack, ReaderWithoutACardFails) {
  int status = -1;
  const std::string run = runHostProgram("--reader 'Virtual PCD 00 01' 2>&1", status);
  EXPECT_NE(status, 0) << run;
}

}  // namespace
