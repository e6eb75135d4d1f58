// Loads the loader library as the smart-card stack does and calls its CardAcquireContext:
//   loader_host [--mapped NAME] <library> local|global <calls> [library that must be gone after unloading]
// Call i passes a record that starts with "TADM" and the flags i (the first call: no record) and
// prints each answer as 0x%08X, one line each; with --mapped, then "mapped NAME" or "not mapped
// NAME" for whether a file whose path holds NAME is mapped into the process; the library is
// unloaded at the end.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* mapped = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--mapped") == 0) {
    mapped = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc != 4 && argc != 5) return 2;
  const int mode = RTLD_NOW | (std::strcmp(argv[2], "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL);
  void* library = dlopen(argv[1], mode);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  using Acquire = uint32_t (*)(void*, uint32_t);
  auto acquire = reinterpret_cast<Acquire>(dlsym(library, "CardAcquireContext"));
  if (acquire == nullptr) return 4;
  uint32_t record[64] = {0x4D444154u};
  const int calls = std::atoi(argv[3]);
  for (int i = 0; i < calls; ++i)
    std::printf("0x%08X\n", acquire(i == 0 ? nullptr : record, static_cast<uint32_t>(i)));
  if (mapped != nullptr) {
    bool found = false;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; !found && std::getline(maps, line);) found = line.find(mapped) != std::string::npos;
    std::printf("%s %s\n", found ? "mapped" : "not mapped", mapped);
  }
  std::fflush(stdout);
  if (dlclose(library) != 0) return 5;
  if (argc == 5 && dlopen(argv[4], RTLD_NOW | RTLD_NOLOAD) != nullptr) return 6;
  return 0;
}
