/*
 * Builds a GUID from kernel random bytes, then overwrites the version and variant bits; the
 * caller's output is written only once everything has succeeded.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/winerror.h"

namespace {

// All bytes from the kernel's random source, or false.
bool fillFromSystem(BYTE* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop asks for the
    // rest.
    const ssize_t got = getrandom(bytes + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

HRESULT CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return E_POINTER;
  BYTE random[sizeof(GUID)];
  if (!fillFromSystem(random, sizeof(random))) return E_FAIL;
  GUID guid{};
  std::memcpy(&guid, random, sizeof(guid));
  std::memset(random, 0, sizeof(random));
  guid.Data3 = static_cast<WORD>((guid.Data3 & 0x0FFF) | 0x4000);        // version 4
  // For example 0xFF becomes 0xBF: the low six bits stay random.
  guid.Data4[0] = static_cast<BYTE>((guid.Data4[0] & 0x3F) | 0x80);     // variant 10xx
  *pguid = guid;
  return S_OK;
}
