// Two hosts on one card at once, as two applications of a machine use it: two mdhost --demo
// processes started together on the stack's card (VCARD_PRESET), round after round. Each holds
// the card transaction around every call, so no command of the one comes between the other's
// inside a call, and both sign in every round.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string presetName() {
  const char* preset = std::getenv("VCARD_PRESET");
  return preset != nullptr && *preset != '\0' ? preset : "tavrin-0242";
}

// A demo started now; its output and exit status are read by finish.
struct RunningDemo {
  explicit RunningDemo(const std::string& preset)
      : program(popen((std::string("'") + MD_HOST_PROGRAM + "' --demo --preset '" + preset + "' 2>&1").c_str(), "r")) {}
  ~RunningDemo() {
    if (program != nullptr) pclose(program);
  }
  RunningDemo(const RunningDemo&) = delete;
  RunningDemo& operator=(const RunningDemo&) = delete;

  // True when the demo exited 0 with its verdict line.
  bool finish(std::string& output) {
    if (program == nullptr) return false;
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), program) != nullptr) output += buffer.data();
    const int status = pclose(program);
    program = nullptr;
    return status == 0 && output.find("demo: signature verified\n") != std::string::npos;
  }

  FILE* program;
};

TEST(TwoDemosOnTheStack, BothSignInEveryRound) {
  const std::string preset = presetName();
  constexpr int kRounds = 20;
  int bothSigned = 0;
  for (int round = 1; round <= kRounds; ++round) {
    RunningDemo first(preset);
    RunningDemo second(preset);
    std::string firstOutput;
    std::string secondOutput;
    const bool firstSigned = first.finish(firstOutput);
    const bool secondSigned = second.finish(secondOutput);
    EXPECT_TRUE(firstSigned) << "round " << round << ", first demo:\n" << firstOutput;
    EXPECT_TRUE(secondSigned) << "round " << round << ", second demo:\n" << secondOutput;
    if (firstSigned && secondSigned) ++bothSigned;
  }
  EXPECT_EQ(bothSigned, kRounds);
}

}  // namespace
