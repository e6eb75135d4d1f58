// The credential store (CredWriteA, CredReadA, CredDeleteA, CredFree), generic credentials only.
//
// One file per credential in a folder that only its owner can enter (0700), each file 0600. A
// file is named by the SHA-256 of the credential type and target name, in hexadecimal: no path
// is ever built from the target itself. Two roots:
//   local machine   <data home>/kelvane/credentials ($XDG_DATA_HOME, else ~/.local/share)
//   session         <runtime folder>/kelvane-credentials/<logon session id> ($XDG_RUNTIME_DIR,
//                   else /tmp/kelvane-credentials-<uid>), so that session entries vanish with
//                   their session's folder; the logon session is that of the process facts.
// A read looks in the session root first, then the local machine root. Every folder on the way to
// a store folder is checked before anything is read, written, renamed or removed there: not a
// link, root's or the caller's, and writable by no one else unless root's and sticky (as /tmp);
// the store folder and its files are the caller's own with no group or other rights. Anything
// else is refused (fail closed): CredWriteA fails with ERROR_ACCESS_DENIED, and the entries there
// are none of the caller's.
//
// The blob is enciphered at rest (AES-256-GCM under a fresh nonce, the file's whole header with
// the target name as associated data) with the account's at-rest key (memprotect.h: derived from
// its cross-process key, which lives in memory only); no blob is ever written in the clear, and
// without a key CredWriteA fails with ERROR_ACCESS_DENIED. An entry that does not decipher
// (damaged, its header changed, or written under a key that is gone, as after a reboot) reads as
// absent and is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#define CRED_TYPE_GENERIC 1
#define CRED_PERSIST_NONE 0
#define CRED_PERSIST_SESSION 1
#define CRED_PERSIST_LOCAL_MACHINE 2
#define CRED_PERSIST_ENTERPRISE 3
#define CRED_MAX_CREDENTIAL_BLOB_SIZE (5 * 512)
#define CRED_MAX_GENERIC_TARGET_NAME_LENGTH 32767

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct CREDENTIAL_ATTRIBUTEA {
  LPSTR Keyword;
  DWORD Flags;
  DWORD ValueSize;
  LPBYTE Value;
};

struct CREDENTIALA {
  DWORD Flags;
  DWORD Type;
  LPSTR TargetName;
  LPSTR Comment;
  FILETIME LastWritten;
  DWORD CredentialBlobSize;
  LPBYTE CredentialBlob;
  DWORD Persist;
  DWORD AttributeCount;
  CREDENTIAL_ATTRIBUTEA* Attributes;
  LPSTR TargetAlias;
  LPSTR UserName;
};
using PCREDENTIALA = CREDENTIALA*;

// Generic credentials with session or local-machine persistence; attributes are refused
// (ERROR_NOT_SUPPORTED, nothing here uses them). ERROR_INVALID_PARAMETER for a missing target, a
// blob above CRED_MAX_CREDENTIAL_BLOB_SIZE or a null blob of non-zero size; ERROR_INVALID_FLAGS
// for flags; ERROR_NO_SUCH_LOGON_SESSION for session persistence without a logon session.
BOOL CredWriteA(const CREDENTIALA* credential, DWORD flags);
// ERROR_NOT_FOUND when there is none. The record comes in one block, released with CredFree.
BOOL CredReadA(LPCSTR targetName, DWORD type, DWORD flags, PCREDENTIALA* credential);
BOOL CredDeleteA(LPCSTR targetName, DWORD type, DWORD flags);
// Wipes the blob and frees the block.
void CredFree(void* buffer);

namespace platform {

// What a credential file holds; its encoding is the file's content.
struct StoredCredential {
  DWORD type = 0;
  DWORD persist = 0;
  DWORD flags = 0;
  uint64_t lastWritten = 0;  // FILETIME ticks
  std::string targetName;
  std::string comment;
  std::string userName;
  std::vector<uint8_t> blob;
};

// The file's blob is the sealed one: nonce, ciphertext, tag. The file is its header (the magic
// "KCR3", type, persistence, flags, time, target, comment and user name) followed by the blob.
std::vector<uint8_t> encodeCredentialFile(const StoredCredential& credential);
std::vector<uint8_t> credentialFileHeader(const StoredCredential& credential);
// Bounded: nullopt for anything that is not one whole record of the encoding.
std::optional<StoredCredential> decodeCredentialFile(const uint8_t* data, std::size_t size);

// The sealed form of a blob, the whole header of its file (the target with it) as associated
// data; and the blob of a file back, nullopt when it does not open for that file's header.
std::optional<std::vector<uint8_t>> sealCredentialBlob(const StoredCredential& header, const std::vector<uint8_t>& blob,
                                                       const unsigned char (&key)[32]);
std::optional<std::vector<uint8_t>> openCredentialBlob(const StoredCredential& file, const unsigned char (&key)[32]);

// Seam for tests: the two roots (an empty string restores the default), the file a target
// would take, a count of the calls and scripted failures (the next call of the kind fails with
// the error, without effect; in the order scripted). Process-wide.
enum class CredentialCall { Write, Read, Delete };
void setCredentialStoreRoots(const std::string& localMachineRoot, const std::string& sessionsRoot);
// The folder of the persistence kind (the session one for the current logon session); empty
// without a logon session.
std::string credentialFolder(DWORD persist);
std::string credentialFileName(const std::string& targetName, DWORD type);
unsigned credentialCallCount(CredentialCall call);
void scriptCredentialFailure(CredentialCall call, DWORD error);
void clearCredentialFailures();

}  // namespace platform
