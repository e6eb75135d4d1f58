// Named file mappings backed by the paging file, with Windows semantics. A mapping is a named
// segment (platform/namedobjects.h) shared with the named mutexes: created read-write and zeroed
// at its full size, reached by its name from every process that may open it, and gone, name and
// content, once the last handle and the last view are closed. Creating an existing mapping opens it with its
// own size and sets ERROR_ALREADY_EXISTS; a name held by a mutex fails with ERROR_INVALID_HANDLE.
//
// A mapping is open to every account of the machine only when its security descriptor grants all
// logged-on accounts access; otherwise only to its owner. Mappings of files and unnamed mappings
// are not supported (nothing here needs them): ERROR_NOT_SUPPORTED. Linux has no handle
// inheritance between processes started this way, so bInheritHandle has no effect.
#pragma once

#include "platform/handles.h"
#include "platform/security.h"
#include "platform/wintypes.h"

#define PAGE_READWRITE 0x04
#define SEC_RESERVE 0x04000000
#define MEM_COMMIT 0x00001000
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// The offset is a multiple of 65536 (ERROR_MAPPED_ALIGNMENT); 0 bytes maps the rest of the mapping;
// a view beyond its end, or writable through a read-only handle, is ERROR_ACCESS_DENIED.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// The address MapViewOfFile returned; any other is ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID address);
// Only MEM_COMMIT of bytes inside one writable view (else ERROR_INVALID_ADDRESS or
// ERROR_INVALID_PARAMETER): commits the memory of the section's pages under them, for every view
// and process, and returns the first page's address. A section made with
// PAGE_READWRITE | SEC_RESERVE is only reserved at creation, and a view of it may be written only
// where it was committed; when the system has no memory left for them: null and
// ERROR_NOT_ENOUGH_MEMORY, and the section stays as it was.
LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD allocationType, DWORD protect);

namespace platform {

// How many bytes from `view` (an address MapViewOfFile returned) are committed: the whole view
// unless its section was made with SEC_RESERVE. A reserved section's pages read as zero but may
// be read through the view only where committed (a read of another page can raise SIGBUS when
// the system has no memory left). 0 for any other address.
SIZE_T committedViewBytes(LPCVOID view);

// CreateFileMappingW (of the paging file) and OpenFileMappingW for a mapping of the caller's own
// account only, as the caches keep theirs: a name that another account made first is refused by
// its owner with ERROR_ACCESS_DENIED before anything in the object is waited for. Root is no
// exception (on Windows an account cannot make the objects a service takes for its own).
HANDLE createOwnAccountFileMapping(LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                                   DWORD maximumSizeLow, LPCWSTR name);
HANDLE openOwnAccountFileMapping(DWORD desiredAccess, LPCWSTR name);

enum class MappingCall { CreateFileMapping, OpenFileMapping, MapViewOfFile, UnmapViewOfFile, VirtualAlloc };

// Seam for tests: each scripted failure makes the next call of its kind fail with that error,
// without any effect, in the order scripted. Process-wide.
void scriptMappingFailure(MappingCall call, DWORD error);
void clearMappingFailures();

}  // namespace platform
