// The library entry routine of Windows over ELF start-up and tear-down.
//
//   BOOL DllMain(HMODULE module, DWORD reason, void* reserved);
//   MD_DLL_ENTRY_ROUTINE(DllMain)
//
// calls the routine with DLL_PROCESS_ATTACH from the library's ELF constructor and with
// DLL_PROCESS_DETACH from its destructor, each time with the library's own module handle. ELF
// objects get no thread notifications. A constructor may run before the static initialisers of
// its own file: what the routine touches must be constant-initialised or built on first use.
#pragma once

#include "platform/process.h"
#include "platform/wintypes.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

namespace platform {

using DllEntryRoutine = BOOL (*)(HMODULE module, DWORD reason, void* reserved);

// Keeps OpenSSL's global state until the process is gone: its own exit handler would free it
// while threads of the library (card monitors, keep-alives) may still use it during exit. Called
// before the library's static initialisers, so that it is OpenSSL's first initialisation.
void keepCryptoUntilExit();

// Calls the routine with the module that contains it.
inline BOOL callEntryRoutine(DllEntryRoutine routine, DWORD reason) {
  return routine(moduleFromAddress(reinterpret_cast<const void*>(routine)), reason, nullptr);
}

}  // namespace platform

#define MD_DLL_ENTRY_ROUTINE(routine)                                                   \
  namespace {                                                                           \
  __attribute__((constructor(101))) void mdElfKeepCrypto() {                            \
    ::platform::keepCryptoUntilExit();                                                  \
  }                                                                                     \
  __attribute__((constructor)) void mdElfProcessAttach() {                              \
    ::platform::callEntryRoutine(&(routine), DLL_PROCESS_ATTACH);                       \
  }                                                                                     \
  __attribute__((destructor)) void mdElfProcessDetach() {                               \
    ::platform::callEntryRoutine(&(routine), DLL_PROCESS_DETACH);                       \
  }                                                                                     \
  }
