// CardDeriveKey over host data: the CARD_DERIVE_KEY record (version, flags, KDF name, agreement
// index, key length) and its NCryptBufferDesc parameter list with the buffers' bytes, against a
// context holding two agreements (32 and 48 bytes) with the user PIN verified.
//
// Input: version, flags selector, KDF selector [, name length, name], agreement index, key length
// in bytes, list selector (0xFF: no list; else buffer count in the low 5 bits, list version in
// bit 5), then per buffer its type, its length and that many bytes (fewer at the end of the input).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzcontext.h"
#include "fuzz/fuzzsupport.h"
#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "platform/sync.h"
#include "scframework/core/protectedbuffer.h"

namespace mdr = kelvane::minidriver;

namespace {

std::size_t g_liveBlocks = 0;
CARD_DATA g_cardData{};

LPVOID countingAlloc(SIZE_T size) {
  ++g_liveBlocks;
  return std::malloc(size == 0 ? 1 : size);
}
void countingFree(LPVOID memory) {
  if (memory == nullptr) return;
  --g_liveBlocks;
  std::free(memory);
}

void addAgreement(std::size_t length, BYTE fill) {
  const scframework::core::ProtectedBuffer secret(std::vector<uint8_t>(length, fill));
  BYTE index = 0;
  fuzz::check(mdr::addDhAgreement(&g_cardData, index, secret.protectedBytes(),
                                  static_cast<DWORD>(secret.clearLength())) == 0,
              "agreement not stored");
}

void makeContext() {
  fuzz::makeContext(g_cardData, countingAlloc, countingFree);
  addAgreement(32, 0x5A);  // index 1
  addAgreement(48, 0xA5);  // index 2
  mdr::setPinAuthenticated(&g_cardData, ROLE_USER, 1);
}

std::u16string kdfName(fuzz::Reader& in) {
  static const char16_t* const kNames[] = {u"HASH", u"HMAC", u"TLS_PRF", u"SP800_56A_CONCAT", u"tls_prf"};
  const BYTE choice = in.byte();
  if (choice < 5) return kNames[choice];
  std::u16string name;
  for (const BYTE b : in.take(in.byte() % 24)) name.push_back(static_cast<char16_t>(b));
  return name;
}

bool isKnownResult(DWORD result) {
  switch (result) {
    case 0:
    case ERROR_REVISION_MISMATCH:
    case static_cast<DWORD>(SCARD_E_INVALID_PARAMETER):
    case static_cast<DWORD>(SCARD_E_UNEXPECTED):
    case static_cast<DWORD>(SCARD_E_NO_MEMORY):
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  CARD_DERIVE_KEY info{};
  info.dwVersion = in.byte() % 4;
  const BYTE flags = in.byte();
  info.dwFlags = ((flags & 1) != 0 ? KDF_USE_SECRET_AS_HMAC_KEY_FLAG : 0) |
                 ((flags & 2) != 0 ? CARD_BUFFER_SIZE_ONLY : 0) | ((flags & 4) != 0 ? CARD_RETURN_KEY_HANDLE : 0) |
                 ((flags & 0x80) != 0 ? 0x2u : 0);
  std::u16string name = kdfName(in);
  info.pwszKDF = name.data();
  info.bSecretAgreementIndex = in.byte() % 4;
  info.dwKeyLen = static_cast<DWORD>(in.byte()) * 8;

  const BYTE listChoice = in.byte();
  std::vector<std::vector<BYTE>> storage;
  std::vector<NCryptBuffer> buffers;
  const std::size_t count = listChoice & 0x1F;
  storage.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ULONG type = in.byte() % 16;
    storage.push_back(in.take(in.byte()));
    std::vector<BYTE>& bytes = storage.back();
    buffers.push_back({static_cast<ULONG>(bytes.size()), type, bytes.empty() ? nullptr : bytes.data()});
  }
  NCryptBufferDesc list{static_cast<ULONG>((listChoice >> 5) & 1), static_cast<ULONG>(buffers.size()),
                        buffers.empty() ? nullptr : buffers.data()};
  info.pParameterList = listChoice == 0xFF ? nullptr : &list;

  const std::size_t before = g_liveBlocks;
  const DWORD result = CardDeriveKey(&g_cardData, &info);
  fuzz::check(isKnownResult(result), "unexpected result");
  const bool sizeOnly = (info.dwFlags & CARD_BUFFER_SIZE_ONLY) != 0;
  if (result == 0) {
    fuzz::check(info.cbDerivedKey != 0, "no derived length");
    fuzz::check(sizeOnly == (info.pbDerivedKey == nullptr), "result buffer against the size-only flag");
    // A version-1 record has no key length.
    if (info.dwVersion == CARD_DERIVE_KEY_VERSION_TWO && name == u"SP800_56A_CONCAT") {
      fuzz::check(info.cbDerivedKey >= info.dwKeyLen / 8, "concatenation shorter than asked");
    }
  } else {
    fuzz::check(info.pbDerivedKey == nullptr, "a buffer on failure");
  }
  countingFree(info.pbDerivedKey);
  fuzz::check(g_liveBlocks == before, "host blocks left");
  fuzz::check(mdr::contextOf(&g_cardData)->m_agreements.size() == 2, "the agreement table changed");
  return 0;
}
