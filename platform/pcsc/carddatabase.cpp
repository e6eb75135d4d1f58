// SCardListCardsW over the card database kept in the registry, as Windows keeps it.
#include <cstring>
#include <string>
#include <vector>

#include "platform/pcsc/backend.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"

namespace platform::pcsc {

// Works out an ATR's length from its own bytes, since SCardListCardsW is given none; the buffer
// must hold the whole ATR. Gives 0 for null or for more than 33 bytes. For 3B 80 80 01 01, T0
// announces only TD1 (80), which announces only TD2 (01): pos ends at 3, there are no historical
// bytes and T=1 adds a check byte, so the length is 3 + 1 + 0 + 1 = 5.
DWORD atrLengthOf(const BYTE* atr) {
  if (atr == nullptr) return 0;
  constexpr DWORD kMax = 33;
  DWORD pos = 1;  // T0
  BYTE y = atr[pos] >> 4;
  const DWORD historical = atr[pos] & 0x0F;
  bool checkByte = false;
  for (;;) {
    DWORD td = 0;
    for (BYTE bit = 1; bit <= 8; bit <<= 1)
      if (y & bit) {
        ++pos;
        // Keeps the read of atr[td] inside 33 bytes and ends a chain of TD bytes that keep
        // announcing another.
        if (pos >= kMax) return 0;
        // TD has the highest bit and is counted last, so td is left on it whenever y & 8 is set.
        td = pos;
      }
    if ((y & 8) == 0) break;
    if ((atr[td] & 0x0F) != 0) checkByte = true;  // TCK follows unless only T=0 is offered
    y = atr[td] >> 4;
  }
  const DWORD length = pos + 1 + historical + (checkByte ? 1 : 0);
  return length <= kMax ? length : 0;
}

namespace {

// Walks path one name at a time and gives null once a name is missing. The result points into
// key's own tree.
const RegistryKey* subKey(const RegistryKey& key, const std::u16string& path) {
  const RegistryKey* at = &key;
  std::size_t start = 0;
  while (at != nullptr && start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    auto it = at->subKeys.find(path.substr(start, end - start));
    at = it == at->subKeys.end() ? nullptr : it->second.get();
    start = end + 1;
  }
  return at;
}

// Bits cleared in the mask are ignored on both sides: under mask F0 a stored 65 matches 6A.
// Without a mask all bits count.
bool matches(const RegistryKey& card, const BYTE* atr, DWORD length) {
  auto value = card.values.find(u"ATR");
  if (value == card.values.end() || value->second.type != REG_BINARY) return false;
  const std::vector<BYTE>& known = value->second.data;
  if (known.size() != length) return false;
  auto maskValue = card.values.find(u"ATRMask");
  std::vector<BYTE> mask(length, 0xFF);
  if (maskValue != card.values.end()) {
    // A mask of another length or type cannot be applied: the card does not match.
    if (maskValue->second.type != REG_BINARY || maskValue->second.data.size() != length) return false;
    mask = maskValue->second.data;
  }
  for (DWORD i = 0; i < length; ++i)
    if ((atr[i] & mask[i]) != (known[i] & mask[i])) return false;
  return true;
}

}  // namespace
}  // namespace platform::pcsc

LONG SCardListCardsW(SCARDCONTEXT, LPCBYTE pbAtr, LPCVOID rgguidInterfaces, DWORD cguidInterfaceCount,
                     LPWSTR mszCards, LPDWORD pcchCards) {
  if (pcchCards == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (cguidInterfaceCount != 0 || rgguidInterfaces != nullptr) return SCARD_E_INVALID_PARAMETER;
  DWORD atrLength = 0;
  if (pbAtr != nullptr) {
    atrLength = platform::pcsc::atrLengthOf(pbAtr);
    if (atrLength == 0) return SCARD_E_INVALID_PARAMETER;
  }
  std::u16string multi;
  const std::shared_ptr<platform::RegistryStore> store = platform::registryStore();
  if (store) {
    store->read([&](const platform::RegistryKey& root) -> LONG {
      const platform::RegistryKey* cards = platform::pcsc::subKey(root, SCARD_CALAIS_SMARTCARDS_KEY);
      // A missing key gives an empty list rather than an error, as does a missing store.
      if (cards == nullptr) return ERROR_SUCCESS;
      for (const auto& [name, card] : cards->subKeys) {
        if (pbAtr != nullptr && !platform::pcsc::matches(*card, pbAtr, atrLength)) continue;
        multi += name;
        multi.push_back(u'\0');
      }
      return ERROR_SUCCESS;
    });
  }
  // An empty list still ends in two NULs; the single name A becomes A, NUL, NUL.
  if (multi.empty()) multi.push_back(u'\0');
  multi.push_back(u'\0');
  return platform::pcsc::deliverText(multi, mszCards, pcchCards);
}
