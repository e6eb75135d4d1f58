// The interface every object of an APDU chain implements, from the card's layers down to the
// PC/SC reader at the bottom.
#pragma once

#include <memory>
#include <string>

#include "platform/wintypes.h"
#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/iso7816/responseapdu.h"

namespace scframework::iso7816 {

// The interface the reader reaches the card through, as far as the reader's answers tell.
enum class CardInterface {
  kUnknown,      // nothing read tells it (no ATR, an ATR that does not hold, no answer)
  kContact,      // known to be the contact interface
  kContactless,  // known to be the contactless one
};

class ApduStack {
 public:
  virtual ~ApduStack();

  // Nested PC/SC transaction; result codes are those of PC/SC, 0 is success.
  virtual DWORD beginTransaction() = 0;
  virtual DWORD endTransaction() = 0;
  virtual SCARDCONTEXT getContext() = 0;
  virtual SCARDHANDLE getCardHandle() = 0;
  // Replaces both handles; nothing else changes.
  virtual void setHandles(SCARDCONTEXT context, SCARDHANDLE card) = 0;
  // cached: the stored protocol; otherwise the protocol PC/SC reports now (0 when unknown).
  virtual DWORD getProtocol(bool cached) = 0;
  virtual DWORD getProtocol() = 0;
  virtual DWORD getActiveStatus() = 0;
  virtual core::IntBuffer<unsigned char> getAtr() = 0;
  virtual DWORD reconnect(DWORD* activeProtocol, DWORD initialization) = 0;
  virtual DWORD reconnect2(DWORD* activeProtocol, DWORD lastProtocol, DWORD initialization,
                           DWORD preferredProtocols, bool reenterTransaction) = 0;
  virtual DWORD reconnect(DWORD initialization) = 0;
  // Hooks of the secure-messaging stacks; plain layers keep these defaults.
  virtual void setSecureMessagingContext(void* context);
  virtual bool isSecureMessagingActive();
  virtual void disableSecureMessaging();
  virtual void enableSecureMessaging();
  // Ends the secure-messaging session of a stack, so that its next protected command opens a new one.
  virtual void resetSecureMessaging();
  // The one judgement of the interface; every question about it asks this.
  virtual CardInterface cardInterface() = 0;
  bool checkContactless() { return cardInterface() == CardInterface::kContactless; }
  // Replaces response with the card's answer whenever the card answered.
  virtual DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                         bool inTransaction) = 0;
  virtual std::string getReaderDeviceInstanceId() = 0;
  virtual std::string getReaderSerialNumber() = 0;
};

}  // namespace scframework::iso7816
