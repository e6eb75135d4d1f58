/*
 * Drives a card minidriver through its function table as a Windows host would, and checks the
 * resulting signature with OpenSSL. run() acquires the context, lists and reads files, finds the
 * container's key through the cmapfile, presents the PIN, signs the hash of a fixed text, verifies
 * it against the card's certificate and deletes the context. Each step yields a DemoCall built by
 * finish(), with the result code and the number of APDUs it cost. Failures are collected along the
 * way, so a single run shows as many problems as it can.
 */
#include "tests/host/demo/demosequence.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "minidriver/entry/context/cardsigning.h"
#include "tests/card/presets.h"
#include "tests/host/hostpadding.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hosttransactions.h"

namespace kelvane::testing {

namespace {

// finish() marks a call with this result as missing, which run() words as not built yet rather
// than failed.
constexpr DWORD kUnsupportedFeature = 0x80100022u;
// Counts as missing only for a certificate file that the mscp listing does not name either.
constexpr DWORD kFileNotFound = 0x80100024u;

std::string hexCode(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", code);
  return text;
}

// The host frees what the minidriver allocated for it.
struct HostFree {
  PFN_CSP_FREE pfnFree;
  void operator()(void* block) const {
    if (block != nullptr) pfnFree(block);
  }
};

// Splits a multi-string, where each name ends in a NUL and an empty name ends the list. For
// "ksc00\0kxc00\0\0" with 13 bytes, names start at 0 and 6, and the NUL at 12 stops the loop.
// strnlen keeps a list without its final NUL inside the given bytes.
std::vector<std::string> splitNames(const char* multi, DWORD bytes) {
  std::vector<std::string> names;
  for (DWORD at = 0; multi != nullptr && at < bytes && multi[at] != '\0';) {
    const std::size_t length = strnlen(multi + at, bytes - at);
    names.emplace_back(multi + at, length);
    at += static_cast<DWORD>(length) + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names, const std::string& prefix) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + prefix + name;
  return text;
}

// NULL stays without quotes, so the root directory, passed as a null pointer, can be told from an
// empty name.
std::string quoted(const char* text) { return text == nullptr ? "NULL" : "\"" + std::string(text) + "\""; }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// r || s as the DER ECDSA-Sig-Value OpenSSL checks.
std::vector<BYTE> derOfRawEcdsa(const std::vector<BYTE>& raw) {
  // Both halves must have the same width: 64 bytes give a 32-byte r and a 32-byte s. An empty
  // result tells the caller that the input had the wrong shape.
  if (raw.empty() || raw.size() % 2 != 0) return {};
  const int half = static_cast<int>(raw.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return {};
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  std::vector<BYTE> der;
  if (r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    // ECDSA_SIG_set0 took ownership of both numbers. Clearing the pointers turns the BN_free calls
    // below into no-ops; otherwise ECDSA_SIG_free would free the numbers a second time.
    r = s = nullptr;
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so it goes back through
    // OPENSSL_free.
    const int length = i2d_ECDSA_SIG(sig, &out);
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

// Signs a ready-made hash through the card's table and copies the result into the caller's vector.
// The signature is empty after a failure and otherwise keeps the minidriver's byte order;
// checkableSignature() converts it for OpenSSL.
DWORD signHashWithTable(CARD_DATA& cardData, BYTE container, const std::vector<BYTE>& hash,
                        std::vector<BYTE>& signature, ALG_ID hashAlgorithm) {
  signature.clear();
  // The host pads RSA blocks for cards that do not: PKCS #1 v1.5 over the hash's DigestInfo.
  if (cardData.pfnCspPadData == nullptr) usePaddingCallbacks(cardData);
  // pbData is a pointer to non-const bytes, so the call gets a copy and the caller's hash stays as
  // it was.
  std::vector<BYTE> data = hash;
  CARD_SIGNING_INFO info{};
  info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  info.bContainerIndex = container;
  // The key used is the container's; the key spec only has to be a valid one.
  info.dwKeySpec = AT_SIGNATURE;
  info.aiHashAlg = hashAlgorithm;
  info.pbData = data.data();
  info.cbData = static_cast<DWORD>(data.size());
  const DWORD result = cardData.pfnCardSignData(&cardData, &info);
  // Takes ownership before the result is looked at, so a block returned along with an error is
  // freed too. The zeroed info leaves a null pointer if the call sets nothing.
  std::unique_ptr<BYTE, HostFree> owned(info.pbSignedData, HostFree{cardData.pfnCspFree});
  if (result == 0 && info.pbSignedData != nullptr)
    signature.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
  return result;
}

DemoSequence::DemoSequence(CARD_DATA& cardData, PFN_CARD_ACQUIRE_CONTEXT acquire, ApduCounter counter)
    : m_cardData(cardData), m_pfnAcquire(acquire), m_counter(std::move(counter)) {}

// Reads the counter a second time, so it has to run right after the table call, before anything
// else talks to the card. A count of 12 before and 15 after gives 3 APDUs. The count stays unset
// when there is no counter, when either reading is absent, or when the counter went backwards.
DemoCall DemoSequence::finish(std::string name, DWORD result, std::optional<std::uint64_t> before) {
  DemoCall call;
  call.name = std::move(name);
  call.result = result;
  const std::optional<std::uint64_t> after = m_counter ? m_counter() : std::nullopt;
  if (before && after && *after >= *before) call.apdus = *after - *before;
  call.missing = result == kUnsupportedFeature;
  return call;
}

// The entry point is handed in by the caller, because the table the other methods use is filled by
// this very call.
DemoCall DemoSequence::acquireContext() {
  const auto before = m_counter ? m_counter() : std::nullopt;
  const DWORD result = acquireAsHost(m_pfnAcquire, m_cardData, 0);
  return finish("CardAcquireContext", result, before);
}

DemoCall DemoSequence::enumFiles(const char* directory, std::vector<std::string>* names) {
  const std::string name = "CardEnumFiles(" + quoted(directory) + ")";
  // An empty table entry becomes a failed call with no APDU count instead of a jump through a null
  // pointer. The other methods that use the table do the same.
  if (m_cardData.pfnCardEnumFiles == nullptr) return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  const auto before = m_counter ? m_counter() : std::nullopt;
  LPSTR multi = nullptr;
  DWORD bytes = 0;
  const DWORD result =
      m_cardData.pfnCardEnumFiles(&m_cardData, const_cast<LPSTR>(directory), &multi, &bytes, 0);
  // The list belongs to the host once the call returns, and is released with the host's own free
  // function on both success and failure.
  std::unique_ptr<char, HostFree> owned(multi, HostFree{m_cardData.pfnCspFree});
  DemoCall call = finish(name, result, before);
  if (result == 0) {
    const std::vector<std::string> found = splitNames(multi, bytes);
    call.detail = "files: " + joined(found, directory != nullptr ? std::string(directory) + "/" : "");
    // Written on success only, so after a failure the caller's list keeps what it held before.
    if (names != nullptr) *names = found;
  }
  return call;
}

// Reads one file; a null directory means the root. The content is copied out because the
// minidriver's block is freed when this method returns. On failure the caller's vector is left
// untouched, and run() relies on that to see an empty file.
DemoCall DemoSequence::readFile(const char* directory, const char* file, std::vector<BYTE>* content) {
  const std::string name = "CardReadFile(" + quoted(directory) + ", " + quoted(file) + ")";
  if (m_cardData.pfnCardReadFile == nullptr) return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  const auto before = m_counter ? m_counter() : std::nullopt;
  PBYTE data = nullptr;
  DWORD size = 0;
  const DWORD result = m_cardData.pfnCardReadFile(&m_cardData, const_cast<LPSTR>(directory), const_cast<LPSTR>(file),
                                                  0, &data, &size);
  std::unique_ptr<BYTE, HostFree> owned(data, HostFree{m_cardData.pfnCspFree});
  DemoCall call = finish(name, result, before);
  if (result == 0) {
    call.detail = std::to_string(size) + " bytes";
    if (content != nullptr) content->assign(data, data + size);
  }
  return call;
}

DemoCall DemoSequence::authenticatePin(const std::string& pin) {
  const std::string name = "CardAuthenticatePin(u\"user\")";
  if (m_cardData.pfnCardAuthenticatePin == nullptr) return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  std::u16string user = u"user";
  // The table wants writable PIN bytes, so they are copied here, and the copy is zeroed as soon as
  // the call is over.
  std::vector<BYTE> pinBytes(pin.begin(), pin.end());
  DWORD attempts = 0;
  const auto before = m_counter ? m_counter() : std::nullopt;
  const DWORD result = m_cardData.pfnCardAuthenticatePin(&m_cardData, user.data(), pinBytes.data(),
                                                         static_cast<DWORD>(pinBytes.size()), &attempts);
  std::fill(pinBytes.begin(), pinBytes.end(), 0);
  DemoCall call = finish(name, result, before);
  // 0xFFFFFFFF is the minidriver's way of saying that it does not know how many attempts are left,
  // so no number is shown.
  if (result != 0 && attempts != 0xFFFFFFFFu) call.detail = "attempts left: " + std::to_string(attempts);
  return call;
}

DemoCall DemoSequence::getContainerInfo(BYTE container) {
  const std::string name = "CardGetContainerInfo(" + std::to_string(container) + ")";
  if (m_cardData.pfnCardGetContainerInfo == nullptr) return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  CONTAINER_INFO info{};
  // The version has to be set before the call, since it tells the minidriver which layout of the
  // structure the host uses.
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  const auto before = m_counter ? m_counter() : std::nullopt;
  const DWORD result = m_cardData.pfnCardGetContainerInfo(&m_cardData, container, 0, &info);
  // The two key blobs are separate allocations, so each gets its own owner; a container with a
  // single key leaves the other pointer null.
  std::unique_ptr<BYTE, HostFree> signatureKey(info.pbSigPublicKey, HostFree{m_cardData.pfnCspFree});
  std::unique_ptr<BYTE, HostFree> exchangeKey(info.pbKeyExPublicKey, HostFree{m_cardData.pfnCspFree});
  DemoCall call = finish(name, result, before);
  if (result == 0)
    call.detail = "public keys: signature " + std::to_string(info.cbSigPublicKey) + " bytes, exchange " +
                  std::to_string(info.cbKeyExPublicKey) + " bytes";
  return call;
}

DemoCall DemoSequence::signData(BYTE container, const std::vector<BYTE>& hash, std::vector<BYTE>* signature) {
  const std::string name = "CardSignData(" + std::to_string(container) + ", SHA-256)";
  if (m_cardData.pfnCardSignData == nullptr) return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  const auto before = m_counter ? m_counter() : std::nullopt;
  std::vector<BYTE> produced;
  const DWORD result = signHashWithTable(m_cardData, container, hash, produced);
  DemoCall call = finish(name, result, before);
  if (result == 0) {
    call.detail = std::to_string(produced.size()) + "-byte signature";
    if (signature != nullptr) *signature = produced;
  }
  return call;
}

DemoCall DemoSequence::deleteContext() {
  if (m_cardData.pfnCardDeleteContext == nullptr)
    return finish("CardDeleteContext", static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  const auto before = m_counter ? m_counter() : std::nullopt;
  // The old count is read first, and the delete call runs while finish()'s arguments are
  // evaluated. finish() therefore takes its second reading after the context is gone.
  return finish("CardDeleteContext", m_cardData.pfnCardDeleteContext(&m_cardData), before);
}

DemoCall DemoSequence::containerPinId(BYTE container, DWORD* pinId) {
  const std::string name = "CardGetContainerProperty(" + std::to_string(container) + ", \"PIN Identifier\")";
  // The user's PIN is the default, so a missing table entry or a failed query still leaves run()
  // with an id it can use.
  if (pinId != nullptr) *pinId = ROLE_USER;
  if (m_cardData.pfnCardGetContainerProperty == nullptr)
    return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  DWORD value = 0;
  DWORD length = 0;
  const auto before = m_counter ? m_counter() : std::nullopt;
  const DWORD result = m_cardData.pfnCardGetContainerProperty(&m_cardData, container, CCP_PIN_IDENTIFIER,
                                                              reinterpret_cast<PBYTE>(&value), sizeof(value), &length, 0);
  DemoCall call = finish(name, result, before);
  if (result == 0) {
    call.detail = "PIN id " + std::to_string(value);
    if (pinId != nullptr) *pinId = value;
  }
  return call;
}

// Presents the PIN by its numeric id, for keys bound to a PIN other than the user's. The two null
// pointers mean that no session PIN is asked for.
DemoCall DemoSequence::authenticatePinId(const std::string& pin, DWORD pinId) {
  const std::string name = "CardAuthenticateEx(" + std::to_string(pinId) + ")";
  if (m_cardData.pfnCardAuthenticateEx == nullptr) return finish(name, static_cast<DWORD>(SCARD_E_UNEXPECTED), {});
  std::vector<BYTE> pinBytes(pin.begin(), pin.end());
  DWORD attempts = 0;
  const auto before = m_counter ? m_counter() : std::nullopt;
  const DWORD result = m_cardData.pfnCardAuthenticateEx(&m_cardData, pinId, 0, pinBytes.data(),
                                                        static_cast<DWORD>(pinBytes.size()), nullptr, nullptr,
                                                        &attempts);
  std::fill(pinBytes.begin(), pinBytes.end(), 0);
  DemoCall call = finish(name, result, before);
  if (result != 0 && attempts != 0xFFFFFFFFu) call.detail = "attempts left: " + std::to_string(attempts);
  return call;
}

// Returns true only if no failure was recorded and the signature verified. Only a failed acquire
// ends the run early, since nothing else works without a context. Later steps go on after a
// failure, each reported as it happens, and the collected failures are sent as messages at the
// end.
bool DemoSequence::run(const std::string& pin, const std::function<void(const DemoCall&)>& report,
                       const std::function<void(const std::string&)>& message, BYTE container,
                       DemoRecord* record) {
  std::vector<std::string> failures;
  // A file read goes into the record as it came.
  auto kept = [record](DemoCall call, const std::string& path, const std::vector<BYTE>& content) {
    // content is a reference, so it is looked at only here, after the readFile call in the same
    // argument list has filled it.
    if (record != nullptr && call.result == 0) record->files.emplace_back(path, content);
    return call;
  };
  auto step = [&](DemoCall call) {
    report(call);
    if (call.result != 0) {
      failures.push_back(call.missing ? call.name + " is not built yet (" + hexCode(call.result) + ")"
                                      : call.name + " failed (" + hexCode(call.result) + ")");
    }
    return call.result == 0;
  };
  // Reports a step that was not tried. It adds no failure, because the step that caused the skip
  // has already added its own.
  auto skip = [&](const std::string& name, const std::string& why) {
    DemoCall call;
    call.name = name;
    call.skipped = true;
    call.detail = "skipped: " + why;
    report(call);
  };

  if (!step(acquireContext())) {
    for (const std::string& failure : failures) message("demo: " + failure);
    return false;
  }
  std::vector<std::string> rootFiles;
  std::vector<std::string> mscpFiles;
  step(enumFiles(nullptr, &rootFiles));
  step(enumFiles("mscp", &mscpFiles));
  std::vector<BYTE> cardid;
  step(kept(readFile(nullptr, "cardid", &cardid), "cardid", cardid));
  std::vector<BYTE> cmapfile;
  step(kept(readFile("mscp", "cmapfile", &cmapfile), "mscp/cmapfile", cmapfile));
  // The certificate file of the container, as its cmapfile record names the key.
  const ContainerKey key = containerKey(cmapfile, container);
  std::vector<BYTE> certificateFile;
  // Also the case when the cmapfile could not be read: containerKey() finds no record in an empty
  // vector.
  if (key.fileName.empty()) {
    failures.push_back("the cmapfile names no key in container " + std::to_string(container));
  } else {
    const bool listed = std::find(mscpFiles.begin(), mscpFiles.end(), key.fileName) != mscpFiles.end();
    DemoCall read = readFile("mscp", key.fileName.c_str(), &certificateFile);
    kept(read, "mscp/" + key.fileName, certificateFile);
    // A file that is neither listed nor found is not there yet. One that is listed but not found
    // remains an ordinary failure, because the card contradicts itself. This is decided after
    // finish(), which is why the call is reported directly and not through step().
    if (!listed && read.result == kFileNotFound) read.missing = true;
    report(read);
    if (read.result != 0)
      failures.push_back(read.missing ? "mscp/" + key.fileName + " is not in the card's file table yet (" +
                                            hexCode(read.result) + ")"
                                      : read.name + " failed (" + hexCode(read.result) + ")");
  }
  // The PIN the container's key needs, as a host asks for it: the user's PIN also for a key that
  // needs none (PIN id 0).
  DWORD pinId = ROLE_USER;
  step(containerPinId(container, &pinId));
  // These two ids go through CardAuthenticatePin with the user's name; another id, such as 3, goes
  // through CardAuthenticateEx.
  const bool userPin = pinId == ROLE_USER || pinId == ROLE_EVERYONE;
  const bool pinDone = step(userPin ? authenticatePin(pin) : authenticatePinId(pin, pinId));

  const std::vector<BYTE> hash = sha256(kDemoText);
  std::vector<BYTE> signature;
  bool signedHash = false;
  // Signing is tried only after the PIN was accepted; a refusal for lack of a PIN would say
  // nothing about the signing code.
  if (pinDone) {
    signedHash = step(signData(container, hash, &signature));
  } else {
    skip("CardSignData(" + std::to_string(container) + ", SHA-256)", "no PIN");
  }
  bool verified = false;
  if (signedHash && !certificateFile.empty()) {
    const std::vector<BYTE> certificate = certificateOfFile(certificateFile);
    // An empty string means the signature verified; otherwise it holds the reason.
    const std::string why = certificate.empty() ? "mscp/" + key.fileName + " holds no certificate"
                                                : verifyDemoSignature(certificate, hash, signature);
    verified = why.empty();
    if (!verified) failures.push_back("the signature does not verify: " + why);
  }
  if (record != nullptr) {
    // The certificate is recorded even when signing failed, while digest and signature are kept
    // only as a matching pair.
    record->certificate = certificateOfFile(certificateFile);
    if (signedHash) {
      record->digest = hash;
      record->signature = signature;
    }
  }
  // Runs after failed steps too, and has to come before the block count below: blocks the context
  // still holds would otherwise count as left over.
  step(deleteContext());

  // Every block the minidriver took from the host is given back with the context.
  if (const HostAllocator* allocator = HostAllocator::current()) {
    const std::string blocks = std::to_string(allocator->liveBlocks()) + " blocks left, " +
                               std::to_string(allocator->badFrees()) + " bad frees";
    message("host memory after CardDeleteContext: " + blocks);
    if (allocator->liveBlocks() != 0 || allocator->badFrees() != 0)
      failures.push_back("the host's blocks are not all given back (" + blocks + ")");
  }
  for (const std::string& failure : failures) message("demo: " + failure);
  if (failures.empty() && verified) message("demo: signature verified");
  return failures.empty() && verified;
}

// Derives the key's file name and size from the container's cmapfile record. The name stays empty
// if the file is too short, the record is not marked valid or both key sizes are zero.
ContainerKey containerKey(const std::vector<BYTE>& cmapfile, BYTE container) {
  // CONTAINER_MAP_RECORD: the name (40 UTF-16 units), flags, a reserved byte, the signature and
  // the key-exchange key sizes in bits (16 bits little-endian each).
  constexpr std::size_t kRecord = 86;
  constexpr std::size_t kFlags = 80;
  ContainerKey key;
  // Container 1 starts at byte 86, so its flags are at 166 and the file needs at least 172 bytes.
  const std::size_t at = std::size_t{container} * kRecord;
  if (cmapfile.size() < at + kRecord || (cmapfile[at + kFlags] & CONTAINER_MAP_VALID_CONTAINER) == 0) return key;
  // The low byte comes first: 00 08 is 0x0800, a 2048-bit key.
  const unsigned signatureBits = cmapfile[at + 82] | (cmapfile[at + 83] << 8);
  const unsigned exchangeBits = cmapfile[at + 84] | (cmapfile[at + 85] << 8);
  char name[8];
  // A key-exchange key wins when the record has both. The index is written as two hex digits, so
  // container 10 gives "kxc0a"; five characters and the NUL fit the buffer for every BYTE value.
  if (exchangeBits != 0) {
    std::snprintf(name, sizeof(name), "kxc%02x", container);
    key.bits = exchangeBits;
  } else if (signatureBits != 0) {
    std::snprintf(name, sizeof(name), "ksc%02x", container);
    key.signature = true;
    key.bits = signatureBits;
  } else {
    return key;
  }
  key.fileName = name;
  return key;
}

// Gives the preset's user PIN as typed, without its trailing FF padding: 31 32 33 34 FF FF FF FF
// becomes "1234". An FF before the last digit would stay.
std::string demoUserPin(const std::string& preset) {
  const vcard::Bytes pin = vcard::presetUserPin(preset);
  std::string text(pin.begin(), pin.end());
  while (!text.empty() && static_cast<unsigned char>(text.back()) == 0xFF) text.pop_back();
  return text;
}

std::vector<BYTE> sha256(const std::string& text) {
  std::vector<BYTE> digest(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  digest.resize(length);
  return digest;
}

// Accepts a certificate file in two forms and returns the DER certificate, or nothing if it is
// neither. A first byte of 0x30, the DER SEQUENCE tag, means the file is the certificate itself.
// Otherwise it has to start with 01 00, then the unpacked length in two bytes, then zlib data.
std::vector<BYTE> certificateOfFile(const std::vector<BYTE>& file) {
  if (!file.empty() && file[0] == 0x30) return file;
  if (file.size() < 5 || file[0] != 0x01 || file[1] != 0x00) return {};
  // Little-endian: DC 05 stands for 0x05DC, or 1500 bytes. uncompress takes this as the room it
  // has and replaces it with the size it wrote, so data that unpacks to more than announced is
  // refused.
  uLongf length = static_cast<uLongf>(file[2] | (file[3] << 8));
  std::vector<BYTE> certificate(length);
  if (uncompress(certificate.data(), &length, file.data() + 4, static_cast<uLong>(file.size() - 4)) != Z_OK) return {};
  certificate.resize(length);
  return certificate;
}

namespace {

std::unique_ptr<X509, X509Free> parseCertificate(const std::vector<BYTE>& certificate) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local one. The result
  // is null if the bytes do not parse.
  const unsigned char* at = certificate.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &at, static_cast<long>(certificate.size())));
}

std::vector<BYTE> checkableSignature(EVP_PKEY* key, const std::vector<BYTE>& signature) {
  // The minidriver gives RSA signatures with the lowest byte first and OpenSSL wants the highest
  // first, so 01 02 03 becomes 03 02 01. EC signatures change from r || s to DER instead.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return std::vector<BYTE>(signature.rbegin(), signature.rend());
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) return derOfRawEcdsa(signature);
  return {};
}

}  // namespace

std::vector<BYTE> opensslSignature(const std::vector<BYTE>& certificate, const std::vector<BYTE>& signature) {
  const std::unique_ptr<X509, X509Free> x509 = parseCertificate(certificate);
  // The key is borrowed from the certificate and must not be freed; x509 has to outlive its use.
  EVP_PKEY* key = x509 != nullptr ? X509_get0_pubkey(x509.get()) : nullptr;
  return key != nullptr ? checkableSignature(key, signature) : std::vector<BYTE>{};
}

// Returns an empty string if the signature is good and otherwise a reason that run() puts into its
// message. The hash is the finished SHA-256 digest: EVP_PKEY_verify does not hash again.
std::string verifyDemoSignature(const std::vector<BYTE>& certificate, const std::vector<BYTE>& hash,
                                const std::vector<BYTE>& signature) {
  const std::unique_ptr<X509, X509Free> x509 = parseCertificate(certificate);
  if (x509 == nullptr) return "the certificate does not parse";
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (key == nullptr) return "the certificate has no public key";
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) return "no verification context";
  const std::vector<BYTE> checked = checkableSignature(key, signature);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    // With the digest type set, OpenSSL expects the SHA-256 DigestInfo inside the PKCS #1 v1.5
    // block, and a block padded around the bare hash does not verify.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
      return "no RSA verification context";
  } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    if (checked.empty()) return "not an r || s signature";
  } else {
    return "the certificate's key is neither RSA nor EC";
  }
  const int verified = EVP_PKEY_verify(ctx.get(), checked.data(), checked.size(), hash.data(), hash.size());
  // Zero means a wrong signature and a negative value an error; both count as not confirmed.
  return verified == 1 ? std::string() : "the public key does not confirm it";
}

// Formats one call as a line of aligned columns. A skipped call shows "-" for result and APDUs,
// and "?" means the count is unknown.
std::string formatDemoCall(const DemoCall& call) {
  char line[512];
  const std::string result = call.skipped ? "-" : hexCode(call.result);
  const std::string apdus = call.skipped ? "-" : call.apdus ? std::to_string(*call.apdus) : "?";
  // Ten columns are just the width of a code from hexCode(). Longer names push the columns to the
  // right, and snprintf cuts the line after 511 characters.
  std::snprintf(line, sizeof(line), "%-34s %-10s APDUs %-3s %s", call.name.c_str(), result.c_str(), apdus.c_str(),
                call.detail.c_str());
  std::string text = line;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace kelvane::testing
