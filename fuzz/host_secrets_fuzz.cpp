// The entry points over the host's secrets and key material: on a context of the in-process
// virtual card, CardCreateContainerEx importing an RSA PRIVATEKEYBLOB or an EC private blob (good
// blobs of the process, damaged from the input, in a buffer as long as the interface lets the
// minidriver read), CardChangeAuthenticator(Ex), CardUnblockPin, CardGetChallenge with
// CardAuthenticateChallenge (the right 3DES answer, a damaged one or the input's), CardConstructDHAgreement
// with a public blob, CardGet/SetContainerProperty, CardRSADecrypt of a block the host unpads, and
// CardAuthenticateEx with a packed PIN (framed with a right checksum, or as given); then the
// release and a second context unless the first byte leaves it out. The first byte picks the
// card, the fourth being one with an RSA key-exchange key.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/entrybench.h"
#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/context/cardsigning.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/tests/opensslkeys.h"
#include "minidriver/settings/packedpin.h"
#include "tests/host/hostpadding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace md = kelvane::minidriver;

// A card with an RSA key-exchange key (9D), which CardRSADecrypt needs, as a fourth preset.
constexpr char kRsaExchangePreset[] = "nist-legacy";

// Takes up to four input bytes; a spent reader makes the result 0.
DWORD dword(fuzz::Reader& input) { return static_cast<DWORD>(input.word()) << 16 | input.word(); }

// Lets the callers pass on optional pointers, such as the public keys of a CONTAINER_INFO, without
// testing them first.
void freeHostBlock(CARD_DATA& cardData, void* block) {
  if (block != nullptr) cardData.pfnCspFree(block);
}

// The key material the host hands in, made once.
struct Blobs {
  // Written by OpenSSL from the shared RSA key, so undamaged it is a well-formed PRIVATEKEYBLOB.
  Bytes rsa2048;
  // The ECDSA and ECDH blobs of a curve hold the same key and differ in the magic number at their
  // start.
  Bytes ecdsaP256;
  Bytes ecdsaP384;
  Bytes ecdhP256;
  Bytes ecdhP384;
  // The public halves of the same keys, under the ECDH magic numbers, serve as the other party's
  // key in dhAgreement.
  Bytes publicP256;
  Bytes publicP384;
};

// The first call makes the keys and later calls return the same object. It is never freed, so
// references to its blobs hold for the whole process.
const Blobs& blobs() {
  static const Blobs* const made = [] {
    auto* b = new Blobs();
    static md::testing::Pkey p256 = md::testing::generateKey("EC", "prime256v1");
    static md::testing::Pkey p384 = md::testing::generateKey("EC", "secp384r1");
    b->rsa2048 = md::testing::bioBytes(&i2b_PrivateKey_bio, md::testing::sharedRsaKey());
    // The last argument is the length of a coordinate in bytes: 256 / 8 = 32 for P-256 and 384 / 8
    // = 48 for P-384.
    b->ecdsaP256 = md::testing::eccPrivateBlob(p256.get(), BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32);
    b->ecdsaP384 = md::testing::eccPrivateBlob(p384.get(), BCRYPT_ECDSA_PRIVATE_P384_MAGIC, 48);
    b->ecdhP256 = md::testing::eccPrivateBlob(p256.get(), BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32);
    b->ecdhP384 = md::testing::eccPrivateBlob(p384.get(), BCRYPT_ECDH_PRIVATE_P384_MAGIC, 48);
    b->publicP256 = md::testing::eccPublicBlob(p256.get(), BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32);
    b->publicP384 = md::testing::eccPublicBlob(p384.get(), BCRYPT_ECDH_PUBLIC_P384_MAGIC, 48);
    return b;
  }();
  return *made;
}

// Mostly a good piece, sometimes damaged.
Bytes maybeDamaged(fuzz::Reader& input, Bytes value) {
  // An odd byte damages the value. It was passed by copy, so the shared blobs stay intact for
  // later runs.
  if (input.byte() & 1) fuzz::damage(input, value);
  return value;
}

// Picks a key kind, damages its blob perhaps, then pads the buffer to the length its header and
// the key size announce before the call.
void importKey(fuzz::Reader& input, CARD_DATA& cardData) {
  if (cardData.pfnCardCreateContainerEx == nullptr) return;
  struct Kind {
    DWORD keySpec;
    // A pointer to member lets the static table name a blob without holding the key material
    // itself; it is resolved against blobs() at use.
    const Bytes Blobs::*blob;
  };
  // The last two rows are deliberate mismatches: a P-384 blob is announced once as P-521 and once
  // as P-256.
  static const Kind kKinds[] = {{AT_KEYEXCHANGE, &Blobs::rsa2048},   {AT_SIGNATURE, &Blobs::rsa2048},
                                {AT_ECDSA_P256, &Blobs::ecdsaP256},  {AT_ECDSA_P384, &Blobs::ecdsaP384},
                                {AT_ECDHE_P256, &Blobs::ecdhP256},   {AT_ECDHE_P384, &Blobs::ecdhP384},
                                {AT_ECDSA_P521, &Blobs::ecdsaP384},  {AT_ECDSA_P256, &Blobs::ecdsaP384}};
  static const DWORD kRsaSizes[] = {2048, 1024, 3072, 4096, 512, 0};
  const Kind& kind = kKinds[input.byte() % std::size(kKinds)];
  const BYTE index = input.byte() % 8;
  // The RSA blob has 2048 bits, so the other sizes contradict its header.
  const DWORD keySize = kRsaSizes[input.byte() % std::size(kRsaSizes)];
  const PIN_ID pinId = input.byte() & 1 ? ROLE_USER : input.byte() % 10;
  Bytes blob = maybeDamaged(input, blobs().*kind.blob);
  // The interface gives the blob no length: the host's buffer is as long as its header says.
  std::size_t readable = md::rsaPrivateKeyBlobLength(keySize);
  // The magic number is read after the damage, so the padding follows what the entry point will
  // see. It is little-endian: 01 02 03 04 gives 0x04030201. A blob cut below four bytes has none.
  if (blob.size() >= 4) {
    const DWORD magic = static_cast<DWORD>(blob[0]) | static_cast<DWORD>(blob[1]) << 8 |
                        static_cast<DWORD>(blob[2]) << 16 | static_cast<DWORD>(blob[3]) << 24;
    readable = std::max(readable, md::eccPrivateKeyBlobLength(magic));
  }
  // The buffer only grows here, with zeros, and never ends below 12 bytes: a blob cut to 3 bytes
  // gets at least 9 more.
  blob.resize(std::max({blob.size(), readable, std::size_t{12}}), 0);
  // Key generation gets the blob as well, though it needs none. The comparison with AT_SIGNATURE
  // separates the RSA specifications from the elliptic-curve ones, which are passed with size 0
  // because the specification already names the curve.
  cardData.pfnCardCreateContainerEx(&cardData, index, input.byte() & 0x40 ? CARD_CREATE_CONTAINER_KEY_GEN : CARD_CREATE_CONTAINER_KEY_IMPORT,
                                    kind.keySpec, kind.keySpec <= AT_SIGNATURE ? keySize : 0, blob.data(), pinId);
}

// A PIN of the preset, another, or the input's.
Bytes pinBytes(fuzz::Reader& input, const std::string& pin) {
  // Each result is a fresh copy, so an entry point may write to it without touching the preset's
  // PIN. The last choice gives 0 to 23 bytes.
  switch (input.byte() % 4) {
    case 0: return Bytes(pin.begin(), pin.end());
    case 1: return {'8', '7', '6', '5', '4', '3', '2', '1'};  // the SO PIN
    case 2: return {'1', '2', '3', '4', '5', '6', '7', '8'};  // the PUK
    default: return input.take(input.byte() % 24);
  }
}

// Gives null for an empty piece, since data() of an empty vector may or may not be null. The
// pointer holds only while the vector lives and is not resized.
PBYTE pointer(Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

// The current and the new PIN are drawn independently, so a change to the same PIN or from a wrong
// one occurs too.
void changePin(fuzz::Reader& input, CARD_DATA& cardData, const std::string& pin) {
  Bytes current = pinBytes(input, pin);
  Bytes next = pinBytes(input, pin);
  DWORD attempts = 0;
  const char16_t* user = input.byte() & 1 ? u"user" : u"admin";
  const DWORD flags = input.byte() & 1 ? CARD_AUTHENTICATE_PIN_PIN : dword(input);
  // The cast only drops const for the LPWSTR parameter. The retry count runs from 0 to 3.
  cardData.pfnCardChangeAuthenticator(&cardData, const_cast<LPWSTR>(user), pointer(current),
                                      static_cast<DWORD>(current.size()), pointer(next), static_cast<DWORD>(next.size()),
                                      input.byte() % 4, flags, &attempts);
}

void changePinEx(fuzz::Reader& input, CARD_DATA& cardData, const std::string& pin) {
  if (cardData.pfnCardChangeAuthenticatorEx == nullptr) return;
  static const DWORD kFlags[] = {PIN_CHANGE_FLAG_CHANGEPIN, PIN_CHANGE_FLAG_UNBLOCK, 0, 3};
  // The table value 0 names neither a change nor an unblock. The silent flag is added
  // independently of the operation.
  const DWORD flags = kFlags[input.byte() % std::size(kFlags)] | (input.byte() & 1 ? CARD_PIN_SILENT_CONTEXT : 0);
  // Both identifiers run from 0 to 9 and are drawn separately, so a PIN may authenticate its own
  // change or that of another.
  const PIN_ID authenticating = input.byte() % 10;
  const PIN_ID target = input.byte() % 10;
  Bytes authentication = pinBytes(input, pin);
  Bytes next = pinBytes(input, pin);
  DWORD attempts = 0;
  cardData.pfnCardChangeAuthenticatorEx(&cardData, flags, authenticating, pointer(authentication),
                                        static_cast<DWORD>(authentication.size()), target, pointer(next),
                                        static_cast<DWORD>(next.size()), input.byte() % 4, &attempts);
}

void unblockPin(fuzz::Reader& input, CARD_DATA& cardData, const std::string& pin) {
  Bytes authentication = pinBytes(input, pin);
  Bytes next = pinBytes(input, pin);
  // Under the challenge-response flag the authentication bytes still come from pinBytes; the
  // computed answer to a challenge is the business of challenge().
  const DWORD flags = input.byte() & 1 ? CARD_AUTHENTICATE_PIN_PIN : CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE;
  cardData.pfnCardUnblockPin(&cardData, const_cast<LPWSTR>(u"user"), pointer(authentication),
                             static_cast<DWORD>(authentication.size()), pointer(next), static_cast<DWORD>(next.size()),
                             input.byte() % 4, flags);
}

// 3DES of the challenge under the presets' administration key 0102..08 three times.
Bytes adminAnswer(const Bytes& challenge) {
  static const std::uint8_t kKey[24] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  // The spare 16 bytes leave room for a final block; the buffer is cut to the written length at
  // the end.
  Bytes out(challenge.size() + 16);
  int length = 0;
  int tail = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, kKey, nullptr);
  // Without padding the answer is as long as the challenge: 8 bytes give length 8 and tail 0. With
  // padding OpenSSL would append a further block.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, out.data(), &length, challenge.data(), static_cast<int>(challenge.size()));
  EVP_EncryptFinal_ex(context, out.data() + length, &tail);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<std::size_t>(length + tail));
  return out;
}

// The challenge has to be fetched before the answer, which is computed from it. When fetching
// fails the computed answer is empty and goes in as null with length 0.
void challenge(fuzz::Reader& input, CARD_DATA& cardData) {
  PBYTE data = nullptr;
  DWORD size = 0;
  Bytes challengeBytes;
  if (cardData.pfnCardGetChallenge(&cardData, &data, &size) == 0 && data != nullptr) {
    // Copied first, because the block belongs to the host's allocator and is given back at once.
    challengeBytes.assign(data, data + size);
    cardData.pfnCspFree(data);
  }
  Bytes response;
  switch (input.byte() % 3) {
    case 0: response = adminAnswer(challengeBytes); break;
    case 1: response = maybeDamaged(input, adminAnswer(challengeBytes)); break;
    default: response = input.take(input.byte() % 40); break;
  }
  DWORD attempts = 0;
  cardData.pfnCardAuthenticateChallenge(&cardData, pointer(response), static_cast<DWORD>(response.size()), &attempts);
}

void dhAgreement(fuzz::Reader& input, CARD_DATA& cardData) {
  if (cardData.pfnCardConstructDHAgreement == nullptr) return;
  // An odd byte picks the P-256 key, an even one P-384, whatever key the container chosen below
  // holds.
  Bytes key = maybeDamaged(input, input.byte() & 1 ? blobs().publicP256 : blobs().publicP384);
  CARD_DH_AGREEMENT_INFO info{};
  info.dwVersion = input.byte() & 1 ? CARD_DH_AGREEMENT_INFO_VERSION : input.byte() % 4;
  info.bContainerIndex = input.byte() % 8;
  info.dwFlags = input.byte() & 1 ? 0 : dword(input);
  info.pbPublicKey = pointer(key);
  // The announced length is the true one or any from 0 up to it, never past the buffer. The + 1
  // also keeps the modulo from being zero for an empty key.
  info.dwPublicKey = input.byte() & 1 ? static_cast<DWORD>(key.size()) : static_cast<DWORD>(input.word() % (key.size() + 1));
  // The agreement is released by the index the call filled in, so that successful agreements do
  // not pile up in the context.
  if (cardData.pfnCardConstructDHAgreement(&cardData, &info) == 0 && cardData.pfnCardDestroyDHAgreement != nullptr)
    cardData.pfnCardDestroyDHAgreement(&cardData, info.bSecretAgreementIndex, 0);
}

// The last two names match no property: one differs from the container information's name in
// letter case, the other is empty.
const char16_t* containerProperty(std::uint8_t choice) {
  static const char16_t* const kNames[] = {CCP_CONTAINER_INFO, CCP_PIN_IDENTIFIER, CCP_ASSOCIATED_ECDH_KEY,
                                           CCP_KELVANE_PIN_IDENTIFIER_ALT, u"Container info", u""};
  return kNames[choice % std::size(kNames)];
}

void containerProperties(fuzz::Reader& input, CARD_DATA& cardData) {
  if (cardData.pfnCardGetContainerProperty == nullptr || cardData.pfnCardSetContainerProperty == nullptr) return;
  const BYTE index = input.byte() % 8;
  const char16_t* name = containerProperty(input.byte());
  const DWORD flags = input.byte() & 1 ? 0 : dword(input);
  // One call reads or writes a single property, under the index, name and flags drawn above.
  if (input.byte() & 1) {
    // Sizes from 0 to 1023 cover the size query with a null buffer, buffers too short and ample
    // ones.
    Bytes buffer(input.word() % 1024);
    DWORD length = 0;
    const DWORD got = cardData.pfnCardGetContainerProperty(&cardData, index, name, pointer(buffer),
                                                           static_cast<DWORD>(buffer.size()), &length, flags);
    // The container's public-key blobs are the host's to free.
    if (got == 0 && name == CCP_CONTAINER_INFO && buffer.size() >= sizeof(CONTAINER_INFO)) {
      // The record is copied out because the buffer is plain bytes. The pointers inside it refer
      // to blocks of their own, which outlive the buffer unless freed here.
      CONTAINER_INFO info;
      std::memcpy(&info, buffer.data(), sizeof info);
      freeHostBlock(cardData, info.pbSigPublicKey);
      freeHostBlock(cardData, info.pbKeyExPublicKey);
    }
  } else {
    Bytes value = input.take(input.byte() % 64);
    cardData.pfnCardSetContainerProperty(&cardData, index, name, pointer(value), static_cast<DWORD>(value.size()), flags);
  }
}

// A block below the 2048-bit modulus, so that the card decrypts it and the host unpads it.
void decryptUnpadded(fuzz::Reader& input, CARD_DATA& cardData) {
  if (cardData.pfnCardRSADecrypt == nullptr) return;
  Bytes block = input.take(256);
  // A short input is filled up to the full 256 bytes, since the raw RSA operation takes a block as
  // long as the modulus.
  block.resize(256, 0x5A);
  // With the top byte zero the number is below 2^2040, while a 2048-bit modulus is at least
  // 2^2047, so the block is in range whatever the other bytes are.
  block[255] = 0x00;  // little-endian: the most significant byte
  Bytes label = input.take(input.byte() % 8);
  BCRYPT_OAEP_PADDING_INFO oaep{input.byte() & 1 ? u"SHA1" : u"SHA256", pointer(label), static_cast<ULONG>(label.size())};
  CARD_RSA_DECRYPT_INFO info{};
  info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
  info.bContainerIndex = input.byte() % 4;
  info.dwKeySpec = AT_KEYEXCHANGE;
  info.pbData = block.data();
  info.cbData = static_cast<DWORD>(block.size());
  // PKCS #1 needs no record and leaves the pointer null; OAEP brings the hash name and the label.
  if (input.byte() & 1) {
    info.dwPaddingType = CARD_PADDING_PKCS1;
  } else {
    info.dwPaddingType = CARD_PADDING_OAEP;
    info.pPaddingInfo = &oaep;
  }
  cardData.pfnCardRSADecrypt(&cardData, &info);
  // cbData goes in as 256 and comes back as the length of the plain text. The check runs whatever
  // the call returned, so a failing call must not enlarge it either.
  fuzz::check(info.cbData <= block.size(), "the plain text within the host's buffer");
}

// "II{<id><alt>|xxxx|<payload>}<crc16>" with the checksum the frame needs, or the input as it is.
void packedPin(fuzz::Reader& input, CARD_DATA& cardData, const std::string& pin) {
  if (cardData.pfnCardAuthenticateEx == nullptr) return;
  std::string text;
  if (input.byte() & 1) {
    // The table mixes digits, letters in both cases and a question mark. The - 1 leaves out the
    // terminating zero, which would otherwise be drawn as a character.
    static const char kIds[] = "0123456789ABab?";
    text = "II{";
    text += kIds[input.byte() % (sizeof kIds - 1)];
    text += kIds[input.byte() % (sizeof kIds - 1)];
    text += "|";
    const Bytes filler = input.take(4);
    // The filler keeps its width of four even when the input runs out: two bytes left give those
    // two and then xx.
    for (std::size_t i = 0; i < 4; ++i) text += i < filler.size() ? static_cast<char>(filler[i]) : 'x';
    text += "|";
    // The payload is the preset's right PIN or up to 47 input bytes, which may themselves contain
    // the frame's separators.
    if (input.byte() & 1) {
      text += pin;
    } else {
      const Bytes payload = input.take(input.byte() % 48);
      text.append(payload.begin(), payload.end());
    }
    text += "}";
    char crc[8];
    // The checksum starts at the opening brace, past the two letters, and runs through the closing
    // one, so it can only be computed once the brace is added. For II{01|xxxx|1234} it covers 14
    // of 16 characters. The format pads with zeros: 0x2F becomes 002F.
    std::snprintf(crc, sizeof crc, "%04X", md::packedPinChecksum(text.data() + 2, text.size() - 2));
    text += crc;
  } else {
    // Unframed input of up to 63 bytes also reaches the handling of text that is no packed PIN.
    const Bytes raw = input.take(input.byte() % 64);
    text.assign(raw.begin(), raw.end());
  }
  Bytes bytes(text.begin(), text.end());
  DWORD attempts = 0;
  // Flags of 0 ask for no session PIN, so the two token outputs are null.
  cardData.pfnCardAuthenticateEx(&cardData, input.byte() & 1 ? ROLE_USER : input.byte() % 10, 0, pointer(bytes),
                                 static_cast<DWORD>(bytes.size()), nullptr, nullptr, &attempts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::preferFlags(argc, argv);
  // The callback makes the key blobs and asks for the state and PIN of the fourth preset. As
  // blobs() keeps its result, importKey and dhAgreement then find the keys ready and do not
  // generate them in the middle of a run.
  fuzz::keepForTheProcess([] {
    (void)blobs();
    fuzz::presetState(kRsaExchangePreset);
    fuzz::presetUserPin(kRsaExchangePreset);
  });
  return 0;
}

// The calls of one run share a context and a card, so earlier ones shape later ones: after a
// successful changePin, pin still holds the preset's old value and is then a wrong PIN.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::onBench(data, size, [](fuzz::Reader& input, fuzz::EntryBench& bench) {
    bench.hostCalls([&](kelvane::testing::DemoSequence& demo, CARD_DATA& cardData, const std::string& pin) {
      // Without the PIN presented, the same calls run against a card that has not authenticated
      // the user.
      if (input.byte() & 1) demo.authenticatePin(pin);
      // Ends with the input, as a spent reader would select importKey for each remaining round.
      for (int count = 0; count < 6 && !input.empty(); ++count) {
        switch (input.byte() % 9) {
          case 0: importKey(input, cardData); break;
          case 1: changePin(input, cardData, pin); break;
          case 2: changePinEx(input, cardData, pin); break;
          case 3: unblockPin(input, cardData, pin); break;
          case 4: challenge(input, cardData); break;
          case 5: dhAgreement(input, cardData); break;
          case 6: containerProperties(input, cardData); break;
          case 7: decryptUnpadded(input, cardData); break;
          case 8: packedPin(input, cardData, pin); break;
        }
      }
    });
  }, kRsaExchangePreset);
}
