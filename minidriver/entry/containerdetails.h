// What the key-operation entry points read of a container record, in one go; and the byte string
// they keep secrets in.
#pragma once

#include <vector>

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "scframework/core/intbuffer.h"

namespace kelvane::minidriver {

struct ContainerDetails {
  DWORD keySize = 0;
  bool isRsa = false;
  bool isExchange = false;
  DWORD keySpec = 0;
  BYTE pinId = 0;
  BYTE alternatePinId = 0;
  BYTE userConsent = 0;
  BYTE secureMessaging = 0;
  DWORD fixedMechanism = 0;
  std::vector<BYTE> publicKey;
};

// getContainerDetails into one record.
inline DWORD readContainerDetails(PCARD_DATA pCardData, BYTE index, ContainerDetails& details) {
  return getContainerDetails(pCardData, index, details.keySize, details.isRsa, details.isExchange, details.keySpec,
                             details.pinId, details.alternatePinId, details.userConsent, details.secureMessaging,
                             details.fixedMechanism, details.publicKey);
}

// Whether the context's map holds a container at the index: 0, else SCARD_E_NO_KEY_CONTAINER, or
// SCARD_W_SECURITY_VIOLATION where the card withholds containers for want of its secure channel
// (the code the PIN calls give on that interface).
DWORD findContainer(PCARD_DATA pCardData, SmartcardInterface* card, BYTE index);

// The size in bits of the record's public key (RSA modulus or EC curve, as the record's key spec
// names the kind); 0 when the record holds no such key.
DWORD publicKeyBits(const ContainerDetails& details);

// Byte strings that held plain text or secrets are cleared when they go.
struct WipedBytes {
  std::vector<BYTE> bytes;
  ~WipedBytes() { scframework::core::secureZero(bytes.data(), bytes.size()); }
};

}  // namespace kelvane::minidriver
