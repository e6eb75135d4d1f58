// In-memory protection (CryptProtectMemory/CryptUnprotectMemory): AES-256 in place over whole
// 16-byte blocks; the length never changes.
//   same process:  a random key made once per process; only this process can undo it.
//   cross process: a key of the caller's account, so that its processes share what they protect
//                  (the caches are owner-only, so a key per account serves them): for root the
//                  machine key of this boot in a root-only file, read once per process; for any
//                  other account its own random key in memory-backed storage only it reads
//                  (accountkey.h). Without such storage the call is refused (fail closed).
//   same logon:    Linux has no logon session to bind a key to; refused with ERROR_NOT_SUPPORTED.
#pragma once

#include <cstddef>
#include <string>

#include "platform/wintypes.h"

#define CRYPTPROTECTMEMORY_BLOCK_SIZE 16
#define CRYPTPROTECTMEMORY_SAME_PROCESS 0x00
#define CRYPTPROTECTMEMORY_CROSS_PROCESS 0x01
#define CRYPTPROTECTMEMORY_SAME_LOGON 0x02

// FALSE with ERROR_INVALID_PARAMETER for a length that is not a multiple of 16, a null pointer
// with a non-zero length or unknown flags.
BOOL CryptProtectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags);
BOOL CryptUnprotectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags);

// Whether ucb bytes at lp may not be written. Linux gives no cheap answer for a block the process
// was handed, so every non-null block answers writable (FALSE); NULL with a length answers TRUE.
// Tests install a check of their own.
BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb);

namespace platform {

// Seam for tests: a backend installed here answers every call instead of the built-in one.
constexpr std::size_t kAtRestKeyBytes = 32;

class MemoryProtection {
 public:
  virtual ~MemoryProtection() = default;
  virtual BOOL protect(void* data, DWORD length, DWORD flags) = 0;
  virtual BOOL unprotect(void* data, DWORD length, DWORD flags) = 0;
  // A key for data the account keeps beyond one process (the credential store at rest, the check
  // of the caches' protected values), derived for `purpose` from the cross-process key; FALSE,
  // with the last error set, when there is none.
  virtual BOOL atRestKey(const char* purpose, unsigned char (&key)[kAtRestKeyBytes]) = 0;
};

// The installed backend's atRestKey.
BOOL atRestKey(const char* purpose, unsigned char (&key)[kAtRestKeyBytes]);

// The built-in AES backend.
MemoryProtection& defaultMemoryProtection();
// Null restores the built-in backend. Returns the previous one (null when it was the built-in).
MemoryProtection* setMemoryProtection(MemoryProtection* backend);

// The per-boot key file of the cross-process mode ("/run/kelvane/memprotect.key"), which a root
// process reads once, at its first protection; tests point it elsewhere (and the key is read
// again). The file must be a regular file owned by root with no group or other rights.
void setCrossProcessKeyFile(const std::string& path);

// Seam of IsBadWritePtr: a check installed here answers instead; null restores the built-in one.
using WritePointerCheck = BOOL (*)(LPVOID lp, UINT_PTR ucb);
WritePointerCheck setWritePointerCheck(WritePointerCheck check);

}  // namespace platform
