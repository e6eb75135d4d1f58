// The other processes of a stack test: the test program run again with `--other ARGUMENTS`, and
// what it printed, "name value" a line.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <sstream>
#include <string>

namespace kelvane::testing {

struct Printed {
  int exit = -1;
  std::map<std::string, std::string> values;
  std::string text;
  std::string value(const std::string& name) const {
    const auto found = values.find(name);
    return found != values.end() ? found->second : std::string();
  }
};

inline std::string selfProgram() {
  std::array<char, 4096> path{};
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// This program with `--other` and the arguments (words separated by spaces), its output
// (standard error with it) read to its end.
inline Printed runOther(const std::string& arguments) {
  Printed printed;
  const std::string command = selfProgram() + " --other " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return printed;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    printed.text += line;
    std::istringstream words(line);
    std::string name, value;
    if (words >> name >> value) printed.values[name] = value;
  }
  const int status = pclose(pipe);
  printed.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return printed;
}

}  // namespace kelvane::testing
