// Functions of a reader-kit library, resolved on the handle of its verified load.
#pragma once

#include "platform/wintypes.h"

namespace platform {

// The function by name; raises std::runtime_error naming the file when the kit lacks it.
void* kitSymbol(HMODULE kit, const char* fileName, const char* name);
template <typename Fn>
Fn kitFunction(HMODULE kit, const char* fileName, const char* name) {
  return reinterpret_cast<Fn>(kitSymbol(kit, fileName, name));
}

// ELF has no export ordinals: a kit's ordinal n is its export "UFS_ORD_<n>". Null when missing.
void* symbolByOrdinal(HMODULE kit, unsigned ordinal);

}  // namespace platform
