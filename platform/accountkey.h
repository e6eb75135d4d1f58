// The cross-process key of an account that is not root (memprotect.h): random, made on first use
// and kept only in memory-backed storage that the account alone reads, never on disk:
//   1. the kernel user keyring of the account (a "user" key "kelvane:memprotect", made read-only
//      before its first use, so that no later writer can replace it), where the system allows it;
//   2. else the file "kelvane-memprotect.key" (0600) in the account's runtime folder
//      ($XDG_RUNTIME_DIR, else /run/user/<uid>), only when that folder is the account's own
//      (owner, no group or other rights) on tmpfs.
// A key already kept in either place is used first. Without either storage there is no key and
// the callers fail closed.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

namespace platform {

constexpr std::size_t kAccountKeyBytes = 48;  // 32 key bytes, 16 IV bytes

// FALSE, with the error in `error`, when the account has no key and none can be made.
bool accountKey(unsigned char (&key)[kAccountKeyBytes], DWORD& error);

// Tests: whether the keyring may be used (it is by default), so that the runtime folder is tried.
void setAccountKeyringAllowed(bool allowed);

}  // namespace platform
