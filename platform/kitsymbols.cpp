/*
 * Looks up a loaded library's exports through GetProcAddress, where a missing name throws and a
 * missing ordinal gives null.
 */
#include "platform/kitsymbols.h"

#include <stdexcept>
#include <string>

#include "platform/process.h"

namespace platform {

void* kitSymbol(HMODULE kit, const char* fileName, const char* name) {
  void* symbol = kit != nullptr ? GetProcAddress(kit, name) : nullptr;
  if (symbol == nullptr) throw std::runtime_error(std::string(fileName) + " lacks " + name);
  return symbol;
}

void* symbolByOrdinal(HMODULE kit, unsigned ordinal) {
  if (kit == nullptr) return nullptr;
  // Ordinal 7 is looked up as "UFS_ORD_7".
  return GetProcAddress(kit, ("UFS_ORD_" + std::to_string(ordinal)).c_str());
}

}  // namespace platform
