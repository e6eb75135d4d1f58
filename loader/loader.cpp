// The loader library registered for the card: it loads the main library from its own folder at
// process attach and forwards CardAcquireContext to it; it frees the library at process detach.
#include <atomic>

#include "loader/mainlibrarypath.h"
#include "minidriver/entry/context/cardmod.h"
#include "platform/dllmain.h"
#include "platform/export.h"
#include "platform/process.h"

namespace {

// Constant-initialised: the ELF constructor may run before this file's dynamic initialisers.
constinit std::atomic<HMODULE> g_loaderModule{nullptr};
constinit std::atomic<HMODULE> g_mainLibrary{nullptr};
constinit std::atomic<PFN_CARD_ACQUIRE_CONTEXT> g_mainAcquireContext{nullptr};

BOOL DllMain(HMODULE module, DWORD reason, void*) {
  g_loaderModule.store(module);
  WCHAR path[kelvane::loader::kPathChars] = {};
  GetModuleFileNameW(module, path, kelvane::loader::kPathChars);
  const bool hasFolder = kelvane::loader::makeMainLibraryPath(path);
  if (reason == DLL_PROCESS_ATTACH) {
    // Without a folder nothing is loaded, so that every call answers SCARD_E_UNEXPECTED.
    HMODULE main = hasFolder ? LoadLibraryW(path) : nullptr;
    g_mainLibrary.store(main);
    if (main != nullptr)
      g_mainAcquireContext.store(reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(GetProcAddress(main, "CardAcquireContext")));
  } else if (reason == DLL_PROCESS_DETACH) {
    if (HMODULE main = g_mainLibrary.load()) {
      g_mainAcquireContext.store(nullptr);
      FreeLibrary(main);
      g_mainLibrary.store(nullptr);
    }
  }
  return TRUE;
}

}  // namespace

MD_DLL_ENTRY_ROUTINE(DllMain)

MD_EXPORT DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags) {
  const PFN_CARD_ACQUIRE_CONTEXT acquire = g_mainAcquireContext.load();
  if (g_mainLibrary.load() == nullptr || acquire == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  return acquire(pCardData, dwFlags);
}
