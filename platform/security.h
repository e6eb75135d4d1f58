// Security descriptors, as far as named objects need them. The layer keeps of a descriptor only
// whether its DACL lets every logged-on account in (then named objects are opened to all users of
// the machine) and whether it carries a mandatory label; an object without that grant is owner-only.
#pragma once

#include "platform/wintypes.h"

struct SECURITY_DESCRIPTOR;
using PSECURITY_DESCRIPTOR = SECURITY_DESCRIPTOR*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define SDDL_REVISION_1 1
#define SYNCHRONIZE 0x00100000L
#define MUTEX_ALL_ACCESS 0x001F0001L
#define MUTEX_MODIFY_STATE 0x0001L

// The supported SDDL: "D:" with (A;;rights;;;SID) entries and "S:" with a (ML;;NW;;;LW|ME|HI) label.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size);
void* LocalFree(void* memory);

namespace platform {

// True when the descriptor lets all users of the machine open the object.
bool grantsAllUsers(const void* descriptor);
bool hasLowIntegrityLabel(const void* descriptor);

}  // namespace platform
