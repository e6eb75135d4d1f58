// Loads the loader library as the smart-card stack does and calls its CardAcquireContext:
//   loader_host <library> local|global <calls> [library that must be gone after unloading]
// Call i passes a record that starts with "TADM" and the flags i (the first call: no record) and
// prints each answer as 0x%08X, one line each; the library is unloaded at the end.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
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
  std::fflush(stdout);
  if (dlclose(library) != 0) return 5;
  if (argc == 5 && dlopen(argv[4], RTLD_NOW | RTLD_NOLOAD) != nullptr) return 6;
  return 0;
}
