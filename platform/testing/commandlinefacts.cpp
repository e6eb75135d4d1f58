// Test seam, linked only into the test build of the minidriver library: process facts taken from
// the command line of the process that loads it, before the library's entry routine runs.
//   --md-process-session=N|none   --md-thread-session=N   --md-exe=PATH
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace {

std::optional<DWORD> sessionValue(std::string_view value) {
  if (value == "none") return std::nullopt;
  return static_cast<DWORD>(std::strtoul(std::string(value).c_str(), nullptr, 0));
}

// Before every initialiser of default priority, so before the entry routine.
__attribute__((constructor(101))) void factsFromCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::ProcessFacts facts = platform::processFacts();
  bool given = false;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t end = std::min(line.find('\0', start), line.size());
    const std::string_view argument(line.data() + start, end - start);
    start = end + 1;
    auto take = [&](std::string_view prefix, std::string_view& value) {
      if (argument.substr(0, prefix.size()) != prefix) return false;
      value = argument.substr(prefix.size());
      given = true;
      return true;
    };
    std::string_view value;
    if (take("--md-process-session=", value)) facts.processSessionId = sessionValue(value);
    else if (take("--md-thread-session=", value)) facts.threadTokenSessionId = sessionValue(value);
    else if (take("--md-exe=", value)) facts.exePath = std::string(value);
  }
  if (given) platform::setProcessFacts(facts);
}

}  // namespace
