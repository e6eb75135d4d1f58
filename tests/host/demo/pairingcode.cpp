/*
 * Gets the identifier of the card in a reader and stores a pairing code under such an identifier
 * in the Windows credential store. To find the identifier it selects the PIV application, takes a
 * cipher suite from the FCI, sends a key establishment command with an ephemeral key, cuts the
 * certificate out of the answer and hashes it. Each step needs the one before, and a failure ends
 * the chain with an empty result and a text in error.
 */
#include "tests/host/demo/pairingcode.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

#include "platform/credentials.h"
#include "platform/winerror.h"
#include "platform/pcsc/winscard.h"
#include "tests/card/bytes.h"
#include "tests/card/cvc.h"
#include "tests/card/pivkeys.h"
#include "tests/card/presets.h"

namespace kelvane::testing {

namespace {

using vcard::Bytes;

// The OPACITY suites: the PIV algorithm of the ephemeral key's curve and the card nonce's length.
struct Suite {
  std::uint8_t id;
  std::uint8_t curve;
  std::size_t nonceBytes;
};
// The nonce length decides where the certificate starts in the card's answer.
constexpr Suite kSuites[] = {{0x27, 0x11, 16}, {0x2E, 0x14, 24}, {0x2D, 0x15, 32}};
constexpr std::size_t kCryptogramBytes = 16;

// One command with its whole answer: 6Cxx sent again with that Le, 61xx collected with GET RESPONSE.
std::optional<Bytes> exchange(SCARDHANDLE card, DWORD protocol, Bytes command) {
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  Bytes whole;
  // The bound keeps a card that goes on answering 61xx or 6Cxx from holding the loop forever;
  // after 64 rounds the exchange counts as failed.
  for (int round = 0; round < 64; ++round) {
    Bytes answer(65538);
    DWORD length = static_cast<DWORD>(answer.size());
    if (SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, answer.data(), &length) !=
            SCARD_S_SUCCESS ||
        length < 2)
      return std::nullopt;
    answer.resize(length);
    const std::uint8_t sw1 = answer[length - 2], sw2 = answer[length - 1];
    // A four-byte command has no length byte to correct, so its 6Cxx is returned as the final
    // status.
    if (sw1 == 0x6C && command.size() >= 5) {
      command.back() = sw2;
      continue;
    }
    whole.insert(whole.end(), answer.begin(), answer.end() - 2);
    if (sw1 != 0x61) {
      whole.push_back(sw1);
      whole.push_back(sw2);
      return whole;
    }
    // Only data gathers in whole; the 61xx itself is dropped. For example, 256 bytes with 61 20
    // lead to 00 C0 00 00 20, and 32 more bytes with 90 00 make a result of 290 bytes, status
    // included.
    command = {0x00, 0xC0, 0x00, 0x00, sw2};
  }
  return std::nullopt;
}

// The value of the first element with the tag directly inside the element at offset.
std::optional<Bytes> child(const Bytes& buffer, const Bytes& tag, std::size_t offset = 0) {
  const std::optional<vcard::Tlv> outer = vcard::readTlv(buffer, offset);
  if (!outer) return std::nullopt;
  const std::size_t end = outer->valueOffset + outer->valueSize;
  for (std::size_t at = outer->valueOffset; at < end;) {
    const std::optional<vcard::Tlv> t = vcard::readTlv(buffer, at);
    // An inner element must end within the outer one, not merely within the buffer. Comparing with
    // end - at avoids an addition that could overflow.
    if (!t || t->totalSize > end - at) return std::nullopt;
    if (t->tag == tag)
      return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                   buffer.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
    at += t->totalSize;
  }
  return std::nullopt;
}

// Callers strip the last two bytes only after this holds, which also proves that they exist.
bool succeeded(const Bytes& answer) {
  return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
}

// The first OPACITY suite that the FCI's cryptographic algorithms (AC { 80 01 <suite> ... }) name.
const Suite* suiteOf(const Bytes& fci) {
  const std::optional<Bytes> algorithms = child(fci, {0xAC});
  // The outer loop follows the card's list, so the card's order decides, not that of kSuites. Each
  // step skips tag, one length byte and value: in 06 01 00 80 01 2E the first element moves at
  // from 0 to 3, where suite 2E matches.
  for (std::size_t at = 0; algorithms && at + 3 <= algorithms->size(); at += 2 + (*algorithms)[at + 1])
    for (const Suite& known : kSuites)
      if ((*algorithms)[at] == 0x80 && (*algorithms)[at + 1] == 1 && (*algorithms)[at + 2] == known.id) return &known;
  return nullptr;
}

// The card's certificate from its answer to the key establishment, or why not.
std::optional<Bytes> cardCertificate(SCARDHANDLE card, DWORD protocol, std::string& error) {
  const std::optional<Bytes> fci =
      exchange(card, protocol, vcard::concat({{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(vcard::kPivAid.size())},
                                              vcard::kPivAid, {0x00}}));
  if (!fci || !succeeded(*fci)) {
    error = "the PIV application cannot be selected";
    return std::nullopt;
  }
  const Suite* suite = suiteOf(Bytes(fci->begin(), fci->end() - 2));
  if (suite == nullptr) {
    error = "the card names no OPACITY cipher suite";
    return std::nullopt;
  }
  // Only the public point is used, since the aim is the certificate and no session keys are
  // derived here.
  const std::optional<Bytes> ephemeral = vcard::generateKeyPair(suite->curve);
  Bytes hostId(8);
  if (!ephemeral || RAND_bytes(hostId.data(), static_cast<int>(hostId.size())) != 1) {
    error = "no ephemeral key";
    return std::nullopt;
  }
  // The empty 82 element asks for the card's response. With a 65-byte point, 81 holds 1 + 8 + 65 =
  // 74 bytes, 7C holds 76 + 2 = 78, and the whole data field is 80 bytes.
  const Bytes data = vcard::tlv(
      {0x7C}, vcard::concat({vcard::tlv({0x81}, vcard::concat({{0x00}, hostId, vcard::uncompressedPoint(*ephemeral)})),
                             {0x82, 0x00}}));
  Bytes command = vcard::concat({{0x00, 0x87, suite->id, 0x04, static_cast<std::uint8_t>(data.size())}, data});
  // Under T=0 a command that carries data has no room for Le; the card announces its answer with
  // 61xx and exchange collects it.
  if (protocol != SCARD_PROTOCOL_T0) command.push_back(0x00);
  const std::optional<Bytes> answer = exchange(card, protocol, command);
  if (!answer || !succeeded(*answer)) {
    error = "the card refused the key establishment";
    return std::nullopt;
  }
  std::optional<Bytes> certificate = establishmentCertificate(Bytes(answer->begin(), answer->end() - 2), suite->id);
  if (!certificate) error = "the card's answer holds no certificate";
  return certificate;
}

}  // namespace

// Takes the FCI without its status word and hands out the id alone, as the Suite type is private
// to this source.
std::optional<std::uint8_t> opacitySuiteOf(const std::vector<std::uint8_t>& fci) {
  const Suite* suite = suiteOf(fci);
  if (suite == nullptr) return std::nullopt;
  return suite->id;
}

// The 82 value holds one leading byte, the card nonce, the cryptogram and then the certificate.
// For suite 27 the certificate starts at 1 + 16 + 16 = 33, for 2D at 1 + 32 + 16 = 49. A value
// that ends there holds no certificate and gives an empty result, as does an unknown suite, whose
// nonce length is not known.
std::optional<std::vector<std::uint8_t>> establishmentCertificate(const std::vector<std::uint8_t>& answer,
                                                                  std::uint8_t suite) {
  const Suite* known = nullptr;
  for (const Suite& s : kSuites)
    if (s.id == suite) known = &s;
  if (known == nullptr) return std::nullopt;
  const std::optional<Bytes> value = child(answer, {0x82});
  const std::size_t fixed = 1 + known->nonceBytes + kCryptogramBytes;
  if (!value || value->size() <= fixed) return std::nullopt;
  return Bytes(value->begin() + static_cast<std::ptrdiff_t>(fixed), value->end());
}

// The code's bytes become characters one for one; empty for a preset without a code.
std::optional<std::string> demoPairingCode(const std::string& preset) {
  const std::optional<vcard::Bytes> code = vcard::presetPairingCode(preset);
  if (!code) return std::nullopt;
  return std::string(code->begin(), code->end());
}

std::optional<std::string> readCardIdentifier(const std::u16string& reader, std::string& error) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    error = "no PC/SC context";
    return std::nullopt;
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  std::optional<Bytes> certificate;
  if (SCardConnectW(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                    &protocol) != SCARD_S_SUCCESS) {
    error = "no card in the reader";
  } else {
    // Keeps other applications' commands from coming between the selection and the key
    // establishment. If no transaction can be had, the exchange still goes ahead and there is none
    // to end.
    const bool held = SCardBeginTransaction(card) == SCARD_S_SUCCESS;
    certificate = cardCertificate(card, protocol, error);
    if (held) SCardEndTransaction(card, SCARD_LEAVE_CARD);
    // The session the establishment opened on the card is of no use to anyone.
    SCardDisconnect(card, SCARD_RESET_CARD);
  }
  SCardReleaseContext(context);
  if (!certificate) return std::nullopt;
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_Digest(certificate->data(), certificate->size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    error = "no SHA-256";
    return std::nullopt;
  }
  std::string identifier;
  // The first 8 of the 32 digest bytes give 16 upper-case digits. The padding keeps that length
  // fixed: 0A F3 becomes "0AF3", not "AF3".
  for (int i = 0; i < 8; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    identifier += hex;
  }
  return identifier;
}

bool storePairingCode(const std::string& cardIdentifier, const std::string& code, std::string& error) {
  // CREDENTIALA takes pointers to non-const data, hence the local copies, which must outlive the
  // CredWriteA call.
  std::string target = cardIdentifier;
  std::vector<BYTE> blob(code.begin(), code.end());
  CREDENTIALA credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  // The blob is counted in bytes and carries no terminating zero.
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const bool written = CredWriteA(&credential, 0) != FALSE;
  // Clears the local copy of the code whether or not the write succeeded.
  std::fill(blob.begin(), blob.end(), 0);
  if (!written) {
    char why[64];
    std::snprintf(why, sizeof why, "the credential store refused the code (0x%08X)", static_cast<unsigned>(GetLastError()));
    error = why;
  }
  return written;
}

}  // namespace kelvane::testing
