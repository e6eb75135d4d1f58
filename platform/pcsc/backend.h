// The process-wide PC/SC backend under the WinSCard functions.
//
// The WinSCard functions (winscard.h) check their arguments, apply the Windows buffer rules
// (size queries, SCARD_AUTOALLOCATE, multi-strings) and hand the call to the current backend.
// The default backend is pcsc-lite; tests install their own (scriptedbackend.h) with
// setScardBackend or ScopedScardBackend. Backends return Windows result codes and values.
#pragma once

#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"

namespace platform::pcsc {

class ScardBackend {
 public:
  virtual ~ScardBackend() = default;

  virtual LONG establishContext(DWORD scope, SCARDCONTEXT* context) = 0;
  virtual LONG releaseContext(SCARDCONTEXT context) = 0;
  virtual LONG isValidContext(SCARDCONTEXT context) = 0;
  virtual LONG listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) = 0;
  virtual LONG connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode, DWORD preferredProtocols,
                       SCARDHANDLE* card, DWORD* activeProtocol) = 0;
  virtual LONG reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                         DWORD* activeProtocol) = 0;
  virtual LONG disconnect(SCARDHANDLE card, DWORD disposition) = 0;
  virtual LONG beginTransaction(SCARDHANDLE card) = 0;
  virtual LONG endTransaction(SCARDHANDLE card, DWORD disposition) = 0;
  // state is a Windows card state (SCARD_ABSENT .. SCARD_SPECIFIC).
  virtual LONG status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
                      std::vector<BYTE>* atr) = 0;
  // *receiveLength is the receive buffer's size on entry and the answer's length on return.
  virtual LONG transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                        DWORD* receiveLength) = 0;
  virtual LONG getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) = 0;
  virtual LONG control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out,
                       DWORD outSize, DWORD* returned) = 0;
  // The states' szReader stay the caller's; the backend writes dwEventState, cbAtr and rgbAtr.
  virtual LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) = 0;
  virtual LONG cancel(SCARDCONTEXT context) = 0;
  // Whether the smart-card service runs now (SCardAccessStartedEvent's watcher asks). The default
  // establishes and releases a context.
  virtual bool serviceRunning();
};

// Hands a wide multi-string to a Windows out buffer with the rules of the WinSCard functions
// (null buffer: size query; SCARD_AUTOALLOCATE; short buffer: SCARD_E_INSUFFICIENT_BUFFER).
LONG deliverText(const std::u16string& text, WCHAR* out, DWORD* length);

// The backend in use; never null (the pcsc-lite one unless a test installed another).
ScardBackend& scardBackend();
// Installs a backend for the whole process (null: back to pcsc-lite). The caller keeps ownership
// and must not destroy it while installed.
void setScardBackend(ScardBackend* backend);
ScardBackend& pcscLiteBackend();

class ScopedScardBackend {
 public:
  explicit ScopedScardBackend(ScardBackend& backend) { setScardBackend(&backend); }
  ~ScopedScardBackend() { setScardBackend(nullptr); }
  ScopedScardBackend(const ScopedScardBackend&) = delete;
  ScopedScardBackend& operator=(const ScopedScardBackend&) = delete;
};

}  // namespace platform::pcsc
