// File access with Windows path conventions: "\" separates folders as "/" does.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// The path with every "\" turned into "/".
std::string nativePath(const std::string& path);
std::string nativePath(const std::u16string& path);

// Reads a provisioned secret: a regular file, not a link at its final name, owned by the process
// user or root, with no group or other permission bits, of at most capacity bytes. On false the
// buffer holds nothing of the file.
bool readOwnerOnlyFile(const std::string& path, unsigned char* buffer, std::size_t capacity, std::size_t& length);

}  // namespace platform

#define _SH_DENYNO 0x40

// As _wfsopen with a C mode ("r", "w", "a", "a+", ...). Never follows a symbolic link at the
// final name, and a file it creates is readable and writable by its owner only.
FILE* md_wfsopen(const char16_t* fileName, const char16_t* mode, int shareFlag);
FILE* md_fsopen(const char* fileName, const char* mode, int shareFlag);

// True when the open file is a regular file owned by the process's user (or by root) that
// neither its group nor others may read or write.
bool md_isPrivateFile(FILE* file);

// As _stat: 0 when the path exists (isDirectory tells what it is), -1 otherwise.
int md_stat(const char* path, bool* isDirectory);
