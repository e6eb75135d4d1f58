// Loads the minidriver library into a fresh process and unloads it, or ends the process with it
// still loaded: startup_host <library> dlclose|exit|exit-crypto [arguments for the library's test
// build...]. exit-crypto ends the process with an exit handler, registered before anything used
// OpenSSL, that still draws random bytes: as a thread of the library may while the process ends.
#include <dlfcn.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void drawAtExit() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) _Exit(6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[2], "exit-crypto") == 0) std::atexit(drawAtExit);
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
  unsigned char bytes[16];
  if (std::strcmp(argv[2], "exit-crypto") == 0 && RAND_bytes(bytes, sizeof bytes) != 1) return 7;
  return 0;
}
