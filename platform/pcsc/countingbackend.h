// A PC/SC backend for tests and benchmarks that hands every call to another backend (pcsc-lite
// unless told otherwise) and counts the calls, the card-status ones apart. Counts may be read
// while other threads (a keep-alive) call through it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pcsc/backend.h"

namespace platform::pcsc {

class CountingScardBackend final : public ScardBackend {
 public:
  explicit CountingScardBackend(ScardBackend& next = pcscLiteBackend()) : m_next(next) {}

  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> statusCalls{0};

  LONG establishContext(DWORD scope, SCARDCONTEXT* context) override;
  LONG releaseContext(SCARDCONTEXT context) override;
  LONG isValidContext(SCARDCONTEXT context) override;
  LONG listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) override;
  LONG connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override;
  LONG reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override;
  LONG disconnect(SCARDHANDLE card, DWORD disposition) override;
  LONG beginTransaction(SCARDHANDLE card) override;
  LONG endTransaction(SCARDHANDLE card, DWORD disposition) override;
  LONG status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
              std::vector<BYTE>* atr) override;
  LONG transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                DWORD* receiveLength) override;
  LONG getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) override;
  LONG control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out, DWORD outSize,
               DWORD* returned) override;
  LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) override;
  LONG cancel(SCARDCONTEXT context) override;

 private:
  ScardBackend& counted() {
    ++calls;
    return m_next;
  }
  ScardBackend& m_next;
};

}  // namespace platform::pcsc
