/*
 * Turns SDDL text into a small heap record of two flags and answers questions about that record.
 * The narrow entry point converts its text and calls the wide one, which walks the string section
 * by section, folds matching parenthesised entries into the flags and allocates only once the
 * whole text has parsed. The caller owns the result and gives it back through LocalFree.
 */
#include "platform/security.h"

#include <cstdlib>
#include <new>
#include <string>

#include "platform/textconv.h"
#include "platform/winerror.h"

struct SECURITY_DESCRIPTOR {
  DWORD magic;
  bool allUsers;
  bool lowIntegrity;
};

namespace {
constexpr DWORD kMagic = 0x53444D44;  // "DMDS"
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string sddl = platform::utf16ToUtf8(text);
  bool allUsers = false, lowIntegrity = false;
  char section = 0;
  std::size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 < sddl.size() && sddl[i + 1] == ':' && (sddl[i] == 'D' || sddl[i] == 'S' || sddl[i] == 'O' || sddl[i] == 'G')) {
      // The section letter stays in force for the entries after it. Text up to the next '(' or the
      // next character followed by a colon is skipped unread: in "D:PAI(A;;GA;;;AU)" the scan
      // moves from index 2 to 5, and in "O:BAG:SY" it stops at the G.
      section = sddl[i];
      i += 2;
      while (i < sddl.size() && sddl[i] != '(' && !(i + 1 < sddl.size() && sddl[i + 1] == ':')) ++i;
      continue;
    }
    if (sddl[i] != '(') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::size_t end = sddl.find(')', i);
    if (end == std::string::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string ace = sddl.substr(i + 1, end - i - 1);
    std::string fields[6];
    std::size_t f = 0, start = 0;
    // Running k up to ace.size() closes the last field, which has no semicolon after it:
    // "A;;GA;;;AU" gives "A", "", "GA", "", "", "AU". Text past the sixth field is ignored.
    for (std::size_t k = 0; k <= ace.size() && f < 6; ++k) {
      if (k == ace.size() || ace[k] == ';') {
        fields[f++] = ace.substr(start, k - start);
        start = k + 1;
      }
    }
    if (f != 6) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (section == 'D' && fields[0] == "A" && (fields[5] == "AU" || fields[5] == "WD" || fields[5] == "IU"))
      allUsers = true;
    if (section == 'S' && fields[0] == "ML" && fields[5] == "LW") lowIntegrity = true;
    i = end + 1;
  }
  // Must come from malloc, because LocalFree releases it with free.
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(std::malloc(sizeof(SECURITY_DESCRIPTOR)));
  if (sd == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *sd = SECURITY_DESCRIPTOR{kMagic, allUsers, lowIntegrity};
  *descriptor = sd;
  if (size != nullptr) *size = sizeof(SECURITY_DESCRIPTOR);
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string wide = platform::utf8ToUtf16(text);
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), revision, descriptor, size);
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

namespace platform {

// The pointer arrives untyped, so the magic is compared before the flag is read; null gives false.
bool grantsAllUsers(const void* descriptor) {
  auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  return sd != nullptr && sd->magic == kMagic && sd->allUsers;
}

bool hasLowIntegrityLabel(const void* descriptor) {
  auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  return sd != nullptr && sd->magic == kMagic && sd->lowIntegrity;
}

}  // namespace platform
