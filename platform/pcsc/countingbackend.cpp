/*
 * Forwards PC/SC calls unchanged to the backend chosen at construction and hands back its result
 * as it is. The methods here reach that backend through counted(), which raises calls before the
 * call goes out, so calls that fail or are still waiting are included. A status call raises both
 * counters, which makes statusCalls a part of calls and not an addition to it. serviceRunning is
 * not overridden, so it runs the base class's version on this object.
 */
#include "platform/pcsc/countingbackend.h"

namespace platform::pcsc {

LONG CountingScardBackend::establishContext(DWORD scope, SCARDCONTEXT* context) {
  return counted().establishContext(scope, context);
}

LONG CountingScardBackend::releaseContext(SCARDCONTEXT context) { return counted().releaseContext(context); }

LONG CountingScardBackend::isValidContext(SCARDCONTEXT context) { return counted().isValidContext(context); }

LONG CountingScardBackend::listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) {
  return counted().listReaders(context, readers);
}

LONG CountingScardBackend::connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode,
                                   DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) {
  return counted().connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
}

LONG CountingScardBackend::reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                                     DWORD initialization, DWORD* activeProtocol) {
  return counted().reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
}

LONG CountingScardBackend::disconnect(SCARDHANDLE card, DWORD disposition) {
  return counted().disconnect(card, disposition);
}

LONG CountingScardBackend::beginTransaction(SCARDHANDLE card) { return counted().beginTransaction(card); }

LONG CountingScardBackend::endTransaction(SCARDHANDLE card, DWORD disposition) {
  return counted().endTransaction(card, disposition);
}

LONG CountingScardBackend::status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
                                  std::vector<BYTE>* atr) {
  // Raised before counted() raises calls, so a thread reading both counters at this moment can
  // find the status call in statusCalls but not yet in calls.
  ++statusCalls;
  return counted().status(card, reader, state, protocol, atr);
}

LONG CountingScardBackend::transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength,
                                    BYTE* receive, DWORD* receiveLength) {
  return counted().transmit(card, protocol, send, sendLength, receive, receiveLength);
}

LONG CountingScardBackend::getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) {
  return counted().getAttrib(card, attribute, value);
}

LONG CountingScardBackend::control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out,
                                   DWORD outSize, DWORD* returned) {
  return counted().control(card, controlCode, in, inLength, out, outSize, returned);
}

LONG CountingScardBackend::getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states,
                                           DWORD count) {
  return counted().getStatusChange(context, timeout, states, count);
}

// No lock is held while a call is forwarded, so a cancel from another thread gets through while
// getStatusChange still waits; a mutex around both would hold it back.
LONG CountingScardBackend::cancel(SCARDCONTEXT context) { return counted().cancel(context); }

}  // namespace platform::pcsc
