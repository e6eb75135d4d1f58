// Queries about the process, its modules, sessions, desktop and folders.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace scframework::core {

std::string getModuleFileName(HMODULE module);
std::string getModuleFolder(HMODULE module);
std::string getProcessFileName();
std::string getProcessExeName();
std::string getProcessFolder();
std::string getSystemFolder(int kind);
std::string getSpecialFolderPath(int csidl);
bool isDirectory(const std::string& path);
bool fileExists(const std::string& path);
void* getProcedureAddress(HMODULE module, const char* name);

// The path up to, not including, its last "\" or "/"; a path without either is returned whole.
std::string folderOfPath(const std::string& path);
// The file name with its extension.
std::string fileNameOfPath(const std::string& path);

std::string currentDateText();
DWORD getProcessSessionId();
DWORD getThreadSessionId();
bool isSessionZero();

bool isInteractiveWindowStation();
bool isSecureDesktopActive();
bool isWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor);
bool isWindows8OrGreater();

}  // namespace scframework::core
