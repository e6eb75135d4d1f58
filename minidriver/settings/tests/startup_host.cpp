// Loads the minidriver library into a fresh process and unloads it, or ends the process with it
// still loaded: startup_host <library> dlclose|exit [arguments for the library's test build...]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  if (std::strcmp(argv[2], "dlclose") == 0) {
    if (dlclose(library) != 0) return 4;
    // A library that really went away can no longer be found without loading it.
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) return 5;
  }
  return 0;
}
