// A secure-messaging stack for tests: while secure messaging is switched on, commands go through
// its encapsulation layer; while it is off, straight to the next object. The channel is opened by
// the test (activate, setSessionKeys on the layer), so establish does nothing.
#pragma once

#include "scframework/iso7816/smstacklayer.h"

namespace scframework::iso7816::testing {

class LayeredSmStack : public SmStackLayer {
 public:
  // Both objects are borrowed; the layer normally sits over the same next object.
  LayeredSmStack(ApduStack* next, SmEncapsulationLayer* layer) : SmStackLayer(next), m_layer(layer) {}

  bool isSecureMessagingActive() override { return m_layer->isSecureMessagingActive(); }
  void resetSecureMessaging() override { m_layer->resetSession(); }
  int establish() override { return 0; }
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override {
    return m_bSmEnabled ? m_layer->transmit(command, response, inTransaction)
                        : m_next->transmit(command, response, inTransaction);
  }

 private:
  SmEncapsulationLayer* m_layer;
};

}  // namespace scframework::iso7816::testing
