// The entry points over the host's records: on a context of the in-process virtual card with the
// user PIN presented, CardSignData with a CARD_SIGNING_INFO (PKCS #1 and PSS padding records),
// CardRSADecrypt with a CARD_RSA_DECRYPT_INFO (OAEP), CardAuthenticateEx with a changed
// session-PIN token, and CardWriteFile of "cmapfile", "msroots", "cardid", "cardcf" and the
// certificate files, all from the input; then the release and a second context unless the first
// byte leaves it out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/entrybench.h"
#include "minidriver/entry/context/cardsigning.h"
#include "tests/host/hostpadding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Besides known names the table holds a lower-case one, an empty one and null. The strings are
// static, so a padding record may keep the pointer. Choice 8 gives null and 9 wraps round to
// SHA256.
const char16_t* hashName(std::uint8_t choice) {
  static const char16_t* const kNames[] = {u"SHA256", u"SHA1", u"SHA384", u"SHA512", u"MD5", u"SHA224", u"sha256", u"", nullptr};
  return kNames[choice % std::size(kNames)];
}

// With eight entries only the low three bits of the choice count: 9 gives CALG_SHA_256 just as 1
// does.
ALG_ID hashAlgorithm(std::uint8_t choice) {
  static const ALG_ID kHashes[] = {0, CALG_SHA_256, CALG_SHA1, CALG_SHA_384, CALG_SHA_512, CALG_MD5, CALG_SSL3_SHAMD5, 0x1234};
  return kHashes[choice % std::size(kHashes)];
}

// The cast comes before the shift because a 16-bit word would be promoted to a signed int, which
// 0x8000 << 16 overflows.
DWORD dword(fuzz::Reader& input) { return static_cast<DWORD>(input.word()) << 16 | input.word(); }

// Blocks the entry points hand out go back through the host's own callback; null means nothing was
// handed out.
void freeHostBlock(CARD_DATA& cardData, void* block) {
  if (block != nullptr) cardData.pfnCspFree(block);
}

void signData(fuzz::Reader& input, CARD_DATA& cardData) {
  CARD_SIGNING_INFO info{};
  // The small moduli keep the values near the valid ones while still reaching some outside:
  // version and container 0 to 3, key specification 0 to 11.
  info.dwVersion = input.byte() % 4;
  info.bContainerIndex = input.byte() % 4;
  info.dwKeySpec = input.byte() % 12;
  const std::uint8_t flags = input.byte();
  // Bits combine, so 0x03 asks for padding information and for the size only. Bit 8 mixes in a
  // whole input word and can set any flag, the named ones included.
  info.dwSigningFlags = (flags & 1 ? CARD_PADDING_INFO_PRESENT : 0) | (flags & 2 ? CARD_BUFFER_SIZE_ONLY : 0) |
                        (flags & 4 ? CRYPT_NOHASHOID : 0) | (flags & 8 ? dword(input) : 0);
  info.aiHashAlg = hashAlgorithm(input.byte());
  Bytes data = input.take(input.byte() % 80);
  // An empty piece is passed as null with length 0. The record only borrows the bytes, so data has
  // to live until the call returns.
  info.pbData = data.empty() ? nullptr : data.data();
  info.cbData = static_cast<DWORD>(data.size());
  // Both padding records are built before the choice, so the same input bytes are read whichever
  // is used, and both outlive the call.
  BCRYPT_PKCS1_PADDING_INFO pkcs1{hashName(input.byte())};
  BCRYPT_PSS_PADDING_INFO pss{hashName(input.byte()), input.byte()};
  switch (input.byte() % 4) {
    case 0: info.dwPaddingType = CARD_PADDING_PKCS1; info.pPaddingInfo = &pkcs1; break;
    case 1: info.dwPaddingType = CARD_PADDING_PSS; info.pPaddingInfo = &pss; break;
    case 2: info.dwPaddingType = CARD_PADDING_NONE; break;
    case 3: info.dwPaddingType = dword(input); info.pPaddingInfo = input.byte() & 1 ? &pkcs1 : nullptr; break;
  }
  // The flags are tested in the record and not in the input byte, since the mixed-in word may have
  // set CARD_BUFFER_SIZE_ONLY too. With that flag no block is expected back.
  if (cardData.pfnCardSignData(&cardData, &info) == 0 && (info.dwSigningFlags & CARD_BUFFER_SIZE_ONLY) == 0)
    freeHostBlock(cardData, info.pbSignedData);
}

void rsaDecrypt(fuzz::Reader& input, CARD_DATA& cardData) {
  if (cardData.pfnCardRSADecrypt == nullptr) return;
  CARD_RSA_DECRYPT_INFO info{};
  info.dwVersion = input.byte() % 4;
  info.bContainerIndex = input.byte() % 4;
  info.dwKeySpec = input.byte() % 12;
  // Up to 599 bytes, so lengths below, at and above a 2048-bit block of 256 bytes occur.
  Bytes data = input.take(input.word() % 600);
  info.pbData = data.empty() ? nullptr : data.data();
  info.cbData = static_cast<DWORD>(data.size());
  Bytes label = input.take(input.byte() % 40);
  BCRYPT_OAEP_PADDING_INFO oaep{hashName(input.byte()), label.empty() ? nullptr : label.data(),
                                static_cast<ULONG>(label.size())};
  // PKCS #1 leaves pPaddingInfo null from the initialisation above; the last case pairs an
  // arbitrary type with the OAEP record or with null.
  switch (input.byte() % 3) {
    case 0: info.dwPaddingType = CARD_PADDING_OAEP; info.pPaddingInfo = &oaep; break;
    case 1: info.dwPaddingType = CARD_PADDING_PKCS1; break;
    case 2: info.dwPaddingType = dword(input); info.pPaddingInfo = input.byte() & 1 ? &oaep : nullptr; break;
  }
  // The plain text goes back in pbData: the host's buffer is as long as the cipher text.
  cardData.pfnCardRSADecrypt(&cardData, &info);
}

// Two calls build on each other: the first presents the right PIN to obtain a token, the second
// presents an altered copy of that token as a session PIN.
void sessionPin(fuzz::Reader& input, CARD_DATA& cardData, const std::string& pin) {
  if (cardData.pfnCardAuthenticateEx == nullptr) return;
  Bytes pinBytes(pin.begin(), pin.end());
  PBYTE token = nullptr;
  DWORD tokenLength = 0;
  DWORD attempts = 0;
  const DWORD made = cardData.pfnCardAuthenticateEx(&cardData, ROLE_USER, CARD_AUTHENTICATE_GENERATE_SESSION_PIN,
                                                    pinBytes.data(), static_cast<DWORD>(pinBytes.size()), &token,
                                                    &tokenLength, &attempts);
  Bytes changed;
  // The token is copied before its block is freed. If the first call fails, changed stays empty
  // and the second call still runs.
  if (made == 0 && token != nullptr) changed.assign(token, token + tokenLength);
  if (made == 0) freeHostBlock(cardData, token);
  switch (input.byte() % 4) {
    case 0: changed = input.take(input.byte() % 128); break;
    case 1:
      // The mask's lowest bit is set, so a single step does change its byte: a mask of 0 becomes
      // 1. An empty token skips the loop and with it a modulo by zero.
      for (int n = 1 + input.byte() % 3; n > 0 && !changed.empty(); --n) changed[input.byte() % changed.size()] ^= input.byte() | 1;
      break;
    // The new length runs from 0 to seven more than the old one; added bytes are zero. A 20-byte
    // token ends up with 0 to 27 bytes.
    case 2: changed.resize(input.byte() % (changed.size() + 8)); break;
    case 3: {
      // Nothing is appended when the length drawn is 0 or the input is spent, which presents the
      // token unchanged.
      const Bytes extra = input.take(input.byte() % 32);
      changed.insert(changed.end(), extra.begin(), extra.end());
      break;
    }
  }
  const PIN_ID pinId = input.byte() & 1 ? ROLE_USER : input.byte() % 10;
  cardData.pfnCardAuthenticateEx(&cardData, pinId, CARD_AUTHENTICATE_SESSION_PIN, changed.empty() ? nullptr : changed.data(),
                                 static_cast<DWORD>(changed.size()), nullptr, nullptr, &attempts);
}

void writeFile(fuzz::Reader& input, CARD_DATA& cardData) {
  struct Target {
    const char* directory;
    const char* file;
  };
  static const Target kFiles[] = {{"mscp", "cmapfile"}, {"mscp", "msroots"}, {nullptr, "cardid"}, {nullptr, "cardcf"},
                                  {"mscp", "kxc00"},    {"mscp", "ksc00"},   {"mscp", "ksc01"},   {"mscp", "kxc02"},
                                  {"mscp", "ksc03"}};
  const Target& target = kFiles[input.byte() % std::size(kFiles)];
  // The names are copied because the entry point takes writable strings, while the table points to
  // literals. A null directory stays null in the call below and is not turned into an empty name.
  std::string directory = target.directory != nullptr ? target.directory : "";
  std::string file = target.file;
  Bytes content = input.take(input.word() % 3000);
  cardData.pfnCardWriteFile(&cardData, target.directory != nullptr ? directory.data() : nullptr, file.data(), 0,
                            content.empty() ? nullptr : content.data(), static_cast<DWORD>(content.size()));
}

}  // namespace

// libFuzzer calls this before it reads its flags, which is why preferFlags can still add to them
// here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::preferFlags(argc, argv);
  fuzz::keepForTheProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::onBench(data, size, [](fuzz::Reader& input, fuzz::EntryBench& bench) {
    bench.hostCalls([&](kelvane::testing::DemoSequence& demo, CARD_DATA& cardData, const std::string& pin) {
      demo.authenticatePin(pin);
      // The test for empty input matters: a spent reader gives zeros, and zero would select
      // signData for the remaining rounds.
      for (int count = 0; count < 6 && !input.empty(); ++count) {
        switch (input.byte() % 4) {
          case 0: signData(input, cardData); break;
          case 1: rsaDecrypt(input, cardData); break;
          case 2: sessionPin(input, cardData, pin); break;
          case 3: writeFile(input, cardData); break;
        }
      }
    });
  });
}
