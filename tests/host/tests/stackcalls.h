// What the stack tests' host processes print and write: bytes and results as text, the next
// "cardcf" a host writes after a change, the connection to the second slot's card.
#pragma once

#include <cstdio>
#include <string>

#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/secondslotcard.h"

namespace kelvane::testing {

// Hex digits, "-" for none.
inline std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (BYTE b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text.empty() ? "-" : text;
}

inline std::string hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

// The next "cardcf" as Base CSP writes it after a change: containers and files freshness counted up.
inline DWORD writeNextCardCf(CARD_DATA& d) {
  Bytes cardCf;
  if (DWORD result = readCardFile(d, nullptr, "cardcf", cardCf)) return result;
  if (cardCf.size() < 6) return 0xFFFFFFFFu;
  for (std::size_t at : {2u, 4u}) {
    const unsigned counter = (cardCf[at] | cardCf[at + 1] << 8) + 1;
    cardCf[at] = static_cast<BYTE>(counter);
    cardCf[at + 1] = static_cast<BYTE>(counter >> 8);
  }
  return d.pfnCardWriteFile(&d, nullptr, const_cast<LPSTR>("cardcf"), 0, cardCf.data(),
                            static_cast<DWORD>(cardCf.size()));
}

// The host connected to the card in vpcd's second slot and its context acquired, the result
// printed as "acquire"; false, with "connect failed", when it does not connect.
inline bool connectAndAcquire(LibraryHost& host) {
  if (!host.loaded() || host.connect(kSecondSlotReader) != SCARD_S_SUCCESS) {
    std::printf("connect failed %s\n", host.error().c_str());
    return false;
  }
  std::printf("acquire %s\n", hex32(host.acquireContext()).c_str());
  return true;
}

}  // namespace kelvane::testing
