/* load_probe: how long one dlopen takes in a fresh process.
 *
 *   load_probe [--preload LIB]... LIBRARY...
 *
 * Prints the wall time of dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL) (of each LIBRARY one after the
 * other, together, when several are named), as the host of a card library
 * loads it (the libraries it needs, their relocations and every start-up routine included), in
 * microseconds, and exits without unloading it. A C program: nothing is loaded before the
 * library but the C library and the libraries named with --preload (loaded first, not timed: a
 * host that has them already, such as a C++ program and libstdc++). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double microseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  int at = 1;
  for (; at + 2 < argc + 1 && strcmp(argv[at], "--preload") == 0; at += 2) {
    if (dlopen(argv[at + 1], RTLD_NOW | RTLD_LOCAL) == NULL) {
      fprintf(stderr, "load_probe: %s\n", dlerror());
      return 1;
    }
  }
  if (at >= argc) {
    fprintf(stderr, "usage: load_probe [--preload LIB]... LIBRARY...\n");
    return 2;
  }
  const double start = microseconds();
  for (; at < argc; ++at)
    if (dlopen(argv[at], RTLD_NOW | RTLD_LOCAL) == NULL) {
      fprintf(stderr, "load_probe: %s\n", dlerror());
      return 1;
    }
  printf("%.0f\n", microseconds() - start);
  return 0;
}
