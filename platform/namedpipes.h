// The client side of message-mode named pipes (CallNamedPipeW) over Unix sockets.
//
// A pipe "\\.\pipe\<name>" is the SOCK_SEQPACKET socket <pipe folder>/<name>: one packet is one
// message, as in a message-mode pipe. The pipe folder is /run/kelvane/pipe; it must be a real
// folder (no link) owned by root (or by the caller's own account) that nobody else may write to,
// so that no other account can put a socket at a pipe's name. Names are plain: letters, digits,
// ".", "_" and "-"; no path is built from anything else. Pipes of other machines are not offered.
//
// Before anything is written the server is checked: its account (SO_PEERCRED) must be root or
// the caller's own; any other server gets nothing and its answer is not read.
#pragma once

#include <string>

#include "platform/wintypes.h"

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000UL
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFUL

// Connects, writes one message, reads one message and disconnects. timeout bounds the whole
// exchange (connection, request and answer; NMPWAIT_USE_DEFAULT_WAIT: 50 ms, NMPWAIT_WAIT_FOREVER:
// no bound), where Windows bounds only the wait for a free instance: a server that never answers
// does not hold the caller. FALSE with:
//   ERROR_INVALID_PARAMETER  a missing buffer or byte count
//   ERROR_INVALID_NAME       a name that is not "\\.\pipe\" and a plain name
//   ERROR_FILE_NOT_FOUND     no such pipe, or nobody serves it
//   ERROR_ACCESS_DENIED      an unsafe pipe folder, or a server of another account
//   ERROR_SEM_TIMEOUT        the time ran out
//   ERROR_BROKEN_PIPE        the server went without answering; an empty message counts as none
//                            (on a socket the two read alike)
//   ERROR_MORE_DATA          the answer was longer than the buffer: its first outSize bytes are in
//                            it and *bytesRead is outSize
BOOL CallNamedPipeW(LPCWSTR pipeName, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                    LPDWORD bytesRead, DWORD timeout);

namespace platform {

// Seam for tests: the pipe folder of the process (empty: the default again).
void setPipeFolder(const std::string& folder);
std::string pipeFolder();
// The socket of a pipe name; empty for a name that is not "\\.\pipe\" and a plain name.
std::string pipeSocketPath(const std::u16string& pipeName);

}  // namespace platform
