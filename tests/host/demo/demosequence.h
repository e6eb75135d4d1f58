// The demo sequence: the calls a host makes to sign with the card's first key, through the
// function table of a CARD_DATA that the caller has filled (handles, ATR, card name, the counting
// host allocator). Each call is reported with its result and the APDUs it cost, as the card's
// own counter tells them. A LibraryHost's CARD_DATA gets every call, the acquisition included,
// inside the card transaction unless that host takes none (hosttransactions.h).
//
//   DemoSequence demo(cardData, &CardAcquireContext, [&] { return card.apduCount(); });
//   demo.run(pin, [](const DemoCall& call) { print(call); });
//
// The same sequence runs over the delivered libraries (mdhost --demo), over the linked groups on
// the in-process card (tests) and in the benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "minidriver/entry/context/cardsigning.h"

namespace kelvane::testing {

// One call: what the line shows. apdus is empty when the card's counter could not be read.
struct DemoCall {
  std::string name;
  DWORD result = 0;
  std::optional<std::uint64_t> apdus;
  std::string detail;
  // A step of the demo that the libraries do not offer yet, or that could not run because an
  // earlier one failed.
  bool missing = false;
  bool skipped = false;
};

// The fixed text whose SHA-256 the demo signs.
inline constexpr char kDemoText[] = "Kelvane Tavrin minidriver demo";

// What a run read and signed, for a host that keeps the evidence: every file as CardReadFile gave
// it ("cardid", "mscp/cmapfile", "mscp/ksc00", ...), the certificate of the container's file in
// DER, the signed SHA-256 and the signature as CardSignData gave it (empty when not made).
struct DemoRecord {
  std::vector<std::pair<std::string, std::vector<BYTE>>> files;
  std::vector<BYTE> certificate;
  std::vector<BYTE> digest;
  std::vector<BYTE> signature;
};

class DemoSequence {
 public:
  using ApduCounter = std::function<std::optional<std::uint64_t>()>;

  DemoSequence(CARD_DATA& cardData, PFN_CARD_ACQUIRE_CONTEXT acquire, ApduCounter counter);

  // The single calls, usable one by one (the benchmark times them). Each one needs the table
  // that acquireContext filled, except acquireContext itself.
  DemoCall acquireContext();
  DemoCall enumFiles(const char* directory, std::vector<std::string>* names = nullptr);
  DemoCall readFile(const char* directory, const char* file, std::vector<BYTE>* content = nullptr);
  // The PIN is never part of the line.
  DemoCall authenticatePin(const std::string& pin);
  // The container's "PIN Identifier" property (1 when the call fails).
  DemoCall containerPinId(BYTE container, DWORD* pinId);
  // The PIN for another PIN id than the user's, as a host presents the PIN a container names.
  DemoCall authenticatePinId(const std::string& pin, DWORD pinId);
  DemoCall getContainerInfo(BYTE container);
  // SHA-256 of the text with the container's key; the signature as the host gets it.
  DemoCall signData(BYTE container, const std::vector<BYTE>& hash, std::vector<BYTE>* signature = nullptr);
  DemoCall deleteContext();

  // The whole sequence: context, files, the PIN the container names (CardAuthenticatePin for the
  // user's, CardAuthenticateEx for another), signature with the key of the container (0 unless
  // given), its check against the container's certificate (kxc<nn>, or ksc<nn> for a signature
  // key, as cmapfile says), release. Every call goes to report; the last line is "demo: signature
  // verified" when every step passed, else what failed. True only when everything passed. With a
  // record, what was read and signed goes into it.
  bool run(const std::string& pin, const std::function<void(const DemoCall&)>& report,
           const std::function<void(const std::string&)>& message, BYTE container = 0,
           DemoRecord* record = nullptr);

 private:
  DemoCall finish(std::string name, DWORD result, std::optional<std::uint64_t> before);

  CARD_DATA& m_cardData;
  PFN_CARD_ACQUIRE_CONTEXT m_pfnAcquire;
  ApduCounter m_counter;
};

// What the cmapfile record of a container tells of its key: the certificate file in "mscp"
// ("kxc<nn>" for a key-exchange key, "ksc<nn>" for a signature key; empty when the container is
// not valid or has no key), and the key size.
struct ContainerKey {
  std::string fileName;
  bool signature = false;
  unsigned bits = 0;
};
ContainerKey containerKey(const std::vector<BYTE>& cmapfile, BYTE container);

// The user PIN (key reference 80) of the virtual-card preset's PIV application, as typed.
// Throws std::invalid_argument for a preset without one.
std::string demoUserPin(const std::string& preset);

// Signs the hash through pfnCardSignData with the container's key (host padding for RSA); the
// signature as the host gets it.
DWORD signHashWithTable(CARD_DATA& cardData, BYTE container, const std::vector<BYTE>& hash,
                        std::vector<BYTE>& signature, ALG_ID hashAlgorithm = CALG_SHA_256);

// SHA-256 of the bytes.
std::vector<BYTE> sha256(const std::string& text);

// The certificate of a minidriver certificate file: DER as it is, or the compressed form (01 00,
// the length as 16 bits little-endian, zlib data). Empty when neither.
std::vector<BYTE> certificateOfFile(const std::vector<BYTE>& file);

// Checks a signature as CardSignData gives it (RSA: byte order reversed, PKCS #1 v1.5 over
// SHA-256; ECDSA: r || s) over the hash against the certificate's public key: empty when it
// holds, else why not.
std::string verifyDemoSignature(const std::vector<BYTE>& certificate, const std::vector<BYTE>& hash,
                                const std::vector<BYTE>& signature);

// The signature in the form OpenSSL checks against the certificate's key: the RSA block in big-endian
// order, the ECDSA r || s as a DER ECDSA-Sig-Value. Empty for another key or a malformed value.
std::vector<BYTE> opensslSignature(const std::vector<BYTE>& certificate, const std::vector<BYTE>& signature);

// The line of a call: name, result, APDUs and the detail, in columns.
std::string formatDemoCall(const DemoCall& call);

}  // namespace kelvane::testing
