// Placeholder until the registry store lands: every key is missing.
#include "platform/registry.h"

#include "platform/winerror.h"

LONG RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY result) {
  if (result != nullptr) *result = nullptr;
  return ERROR_FILE_NOT_FOUND;
}
LONG RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_INVALID_HANDLE; }
LONG RegCloseKey(HKEY) { return ERROR_INVALID_HANDLE; }
LONG RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY result, LPDWORD) {
  if (result != nullptr) *result = nullptr;
  return ERROR_ACCESS_DENIED;
}
LONG RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_INVALID_HANDLE; }
LONG RegDeleteKeyW(HKEY, LPCWSTR) { return ERROR_FILE_NOT_FOUND; }
LONG RegDeleteValueW(HKEY, LPCWSTR) { return ERROR_FILE_NOT_FOUND; }
