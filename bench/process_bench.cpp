// process_bench: whole programs side by side, each run in a fresh process.
//
//   process_bench [--rounds N] [--printed] -- NAME PROGRAM ARGS... [-- NAME PROGRAM ARGS...]...
//
// Every round runs each side once, in swapped order every other round, after one round that is
// not counted. A side's figure is the wall time from the start of its process to its end or,
// with --printed, the number the program printed on its standard output (load_probe's dlopen
// time, say). The last side is the baseline: the table gives each side's median, minimum and
// maximum, its runs that failed (an exit code other than 0, or no number printed) and the ratio of
// its median to the baseline's. Compare figures of one run only. Nothing here asserts a time.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Side {
  std::string name;
  std::vector<std::string> command;
  std::vector<double> figures;  // microseconds
  int failures = 0;
};

double microseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// One run: the figure, or a negative value when it failed.
double runOnce(const Side& side, bool printed) {
  int out[2] = {-1, -1};
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv;
  for (const std::string& word : side.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const double start = microseconds();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child) return -1;
  const double wall = microseconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (!printed) return wall;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end != text.c_str() ? value : -1;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int usage() {
  std::fprintf(stderr, "usage: process_bench [--rounds N] [--printed] -- NAME PROGRAM ARGS... [-- NAME PROGRAM ARGS...]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  bool printed = false;
  std::vector<Side> sides;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!sides.empty() && a != "--") {
      if (sides.back().name.empty()) sides.back().name = a;
      else sides.back().command.push_back(a);
    } else if (a == "--") {
      sides.emplace_back();
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--printed") {
      printed = true;
    } else {
      return usage();
    }
  }
  if (sides.empty() || rounds < 1) return usage();
  for (const Side& side : sides)
    if (side.name.empty() || side.command.empty()) return usage();

  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[round % 2 == 0 ? k : sides.size() - 1 - k];
      const double figure = runOnce(side, printed);
      if (round == 0) continue;  // the warm-up round
      if (figure < 0) ++side.failures;
      else side.figures.push_back(figure);
    }
  }

  const double baseline = median(sides.back().figures);
  std::printf("%-28s %12s %12s %12s %8s %8s\n", printed ? "side (printed us)" : "side (wall us)", "median", "min",
              "max", "failed", "ratio");
  for (const Side& side : sides) {
    const double m = median(side.figures);
    const auto [low, high] = std::minmax_element(side.figures.begin(), side.figures.end());
    std::printf("%-28s %12.0f %12.0f %12.0f %8d %8.2f\n", side.name.c_str(), m,
                side.figures.empty() ? 0.0 : *low, side.figures.empty() ? 0.0 : *high, side.failures,
                baseline > 0 ? m / baseline : 0.0);
  }
  int failures = 0;
  for (const Side& side : sides) failures += side.failures;
  return failures == 0 ? 0 : 1;
}
