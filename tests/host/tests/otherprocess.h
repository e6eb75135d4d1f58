// The other processes of a stack test: the test program itself run again as
// `<program> --other ARGUMENTS`, optionally as another account, and what it printed, "name value"
// a line.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The program with --other and the arguments (words separated by spaces), its standard output and
// error read; as the account uid unless it is 0 (root only).
inline Printed runOther(const std::string& arguments, uid_t uid = 0) {
  Printed printed;
  const std::string program = selfProgram();
  std::vector<std::string> command{program, "--other"};
  std::istringstream split(arguments);
  for (std::string word; split >> word;) command.push_back(word);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return printed;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
    execv(program.c_str(), argv.data());
    _exit(4);
  }
  close(out[1]);
  if (child < 0) {
    close(out[0]);
    return printed;
  }
  FILE* stream = fdopen(out[0], "r");
  char line[16384];
  while (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
    printed.text += line;
    std::istringstream words(line);
    std::string name, value;
    if (words >> name >> value) printed.values[name] = value;
  }
  if (stream != nullptr) fclose(stream);
  int status = 0;
  waitpid(child, &status, 0);
  printed.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return printed;
}

// Whether this process may run a process as the account.
inline bool canRunAs(uid_t uid) {
  const pid_t child = fork();
  if (child == 0) _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelvane::testing
