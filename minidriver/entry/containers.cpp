// The key-container functions: CardCreateContainer(Ex) generating a key on the card or importing
// the host's private-key blob, CardDeleteContainer, CardGetContainerInfo with the container's
// public key as a host blob; and the "Container Info" property, which shares its filling.
#include "minidriver/entry/containers.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/filesystem.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/containerdetails.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/settings/globals.h"
#include "scframework/card/keymaterial.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"

namespace kelvane::minidriver {

namespace {

bool isRsaSpec(DWORD keySpec) { return keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE; }
bool isEcdsaSpec(DWORD keySpec) { return keySpec >= AT_ECDSA_P256 && keySpec <= AT_ECDSA_P521; }
bool isEcdhSpec(DWORD keySpec) { return keySpec >= AT_ECDHE_P256 && keySpec <= AT_ECDHE_P521; }
bool isSignatureSpec(DWORD keySpec) { return keySpec >= AT_SIGNATURE && keySpec <= AT_ECDSA_P521; }

DWORD readDword(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
         static_cast<DWORD>(bytes[3]) << 24;
}

// The size in bits of the curve of an EC key spec.
DWORD curveBitsOfKeySpec(DWORD keySpec) {
  switch (eccKeyLengthOfKeySpec(keySpec)) {
    case 32: return 256;
    case 48: return 384;
    case 66: return 521;
    default: return 0;
  }
}

// The host's private key, read within the length the host's own arguments give.
struct ImportedKey {
  std::unique_ptr<scframework::crypto::Key> key;
  std::vector<BYTE> publicKey;  // DER SubjectPublicKeyInfo
  DWORD bits = 0;
};

DWORD readRsaImport(const BYTE* data, DWORD keySize, ImportedKey& out) {
  // PUBLICKEYSTRUC, then RSAPUBKEY; the interface gives no length, the key size does.
  const BYTE blobType = data[0];
  const DWORD algorithm = readDword(data + 4);
  const DWORD magic = readDword(data + 8);
  if (blobType != PRIVATEKEYBLOB || (algorithm != CALG_RSA_SIGN && algorithm != CALG_RSA_KEYX) ||
      magic != RSA2_MAGIC)
    return code(SCARD_E_INVALID_PARAMETER);
  std::unique_ptr<scframework::crypto::RSAPrivateKey> key =
      rsaPrivateKeyFromBlob(std::span<const BYTE>(data, rsaPrivateKeyBlobLength(keySize)));
  if (!key) return code(SCARD_E_INVALID_PARAMETER);
  const auto spki = key->getSubjectPublicKeyInfo();
  out.publicKey.assign(spki.begin(), spki.end());
  out.bits = static_cast<DWORD>(key->getBits());
  out.key = std::move(key);
  return out.publicKey.empty() ? code(SCARD_E_INVALID_PARAMETER) : 0;
}

DWORD readEcImport(const BYTE* data, DWORD keySpec, ImportedKey& out) {
  const DWORD magic = readDword(data);
  const bool ecdsaLetters = (magic & 0x534345u) == 0x534345u;  // "ECS"
  const bool ecdhLetters = (magic & 0x4B4345u) == 0x4B4345u;   // "ECK"
  if (!ecdsaLetters && !ecdhLetters) return code(SCARD_E_INVALID_PARAMETER);
  // The layout of a private magic is fixed: its curve's cbKey, then X, Y and d.
  const std::size_t length = eccPrivateKeyBlobLength(magic);
  if (length == 0) return code(SCARD_E_INVALID_PARAMETER);
  std::unique_ptr<scframework::crypto::ECPrivateKey> key =
      ecPrivateKeyFromBlob(std::span<const BYTE>(data, length));
  if (!key) return code(SCARD_E_INVALID_PARAMETER);
  // The card takes the curve from the key spec: a key of another curve would be stored under it.
  if (static_cast<DWORD>(key->getKeySize()) != eccKeyLengthOfKeySpec(keySpec)) return code(SCARD_E_INVALID_PARAMETER);
  const auto spki = key->getSubjectPublicKeyInfo();
  out.publicKey.assign(spki.begin(), spki.end());
  out.bits = curveBitsOfKeySpec(keySpec);
  out.key = std::move(key);
  return out.publicKey.empty() ? code(SCARD_E_INVALID_PARAMETER) : 0;
}

// A "cmapfile" the context already serves is built again from the container map, and stored as a
// host's write would store it: otherwise the host keeps reading the containers as they were. The
// container change itself stands on the card, so a failure here changes nothing of the call's result.
void refreshContainerMapFile(PCARD_DATA pCardData, SmartcardInterface& card) {
  CspBytes* served = nullptr;
  if (findContextFile(pCardData, "mscp", "cmapfile", &served, nullptr) != 0 || served == nullptr || served->empty())
    return;
  Bytes content;
  if (card.getCMapFile(pCardData, content) != 0 || content.empty()) return;
  if (setContextFileContent(pCardData, "mscp", "cmapfile", content) != 0) return;
  card.writeFile(pCardData, "mscp", "cmapfile", content);
}

// The certificate files of a container whose key went or was replaced: the card no longer holds
// that certificate, or it belongs to another key. The context's copies go, and the card object
// lists again what the card holds now (an old certificate left without its key under its label,
// as a new context lists it). The container change itself stands on the card: nothing here
// changes the call's result.
void forgetContainerFiles(PCARD_DATA pCardData, SmartcardInterface& card, BYTE index) {
  if (!hasContextFileTable(pCardData)) return;
  for (DWORD keySpec : {static_cast<DWORD>(AT_SIGNATURE), static_cast<DWORD>(AT_KEYEXCHANGE)})
    removeContextFile(pCardData, "mscp", containerCertificateFileName(keySpec, index));
  card.createKeyFiles(pCardData);
}

// The old key of a replacement the card did not finish, where the card kept it (its deletion
// refused): the card object lists it at an index of its own, and the context's record of it goes
// there, whole, so that the host still finds it and may delete it. Nothing when the card object
// lists it nowhere else or the context uses that index.
void keepRetainedKey(PCARD_DATA pCardData, SmartcardInterface& card, BYTE index, const ContainerRecord& old) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return;
  try {
    std::vector<ContainerMapEntry> descriptions;
    card.enumerateContainers(descriptions, false);
    for (const ContainerMapEntry& description : descriptions) {
      if (description.index == index ||
          !std::equal(old.keyId.begin(), old.keyId.end(), description.keyId.begin(), description.keyId.end()))
        continue;
      if (context->m_containers.count(description.index) != 0) return;
      ContainerRecord moved(old);
      moved.dwFlags &= ~static_cast<DWORD>(CONTAINER_MAP_DEFAULT_CONTAINER);
      context->m_containers.emplace(description.index, std::move(moved));
      return;
    }
  } catch (const std::exception&) {
    // The old key stays on the card, listed by the next context; the call reports the refusal.
  }
}

// The container's public key: the context's, else the card object's (then kept in the context).
Bytes containerPublicKey(EntryFrame& call, BYTE index) {
  PCARD_DATA pCardData = call.cardData();
  if (!hasContainerPublicKey(pCardData, index)) {
    SmartcardInterface* card = call.smartcard();
    if (card == nullptr) return {};
    std::vector<BYTE> keyId;
    getContainerKeyId(pCardData, index, keyId);
    Bytes publicKey;
    if (card->getContainerInfo(keyId, publicKey) != 0 || setContainerPublicKey(pCardData, index, publicKey) != 0)
      return {};
  }
  ContainerRecord* record = nullptr;
  if (getContainerRecord(pCardData, index, &record) != 0 || record == nullptr) return {};
  return Bytes(record->publicKey.begin(), record->publicKey.end());
}

// The container whose certificate file in "mscp" has the name.
std::optional<BYTE> containerOfCertificateFile(PCARD_DATA pCardData, const std::string& file) {
  for (DWORD i = 0; i < maxContainerCount(); ++i) {
    const auto index = static_cast<BYTE>(i);
    ContainerRecord* record = nullptr;
    if (getContainerRecord(pCardData, index, &record) != 0 || record == nullptr || record->dwKeySize == 0) continue;
    if (containerCertificateFileName(record->dwKeySpec, index) == file) return index;
  }
  return std::nullopt;
}

struct CreateRequest {
  BYTE index;
  DWORD flags;
  DWORD keySpec;
  DWORD keySize;
  PBYTE keyData;
  DWORD pinId;
  bool ex;
};

DWORD checkCreateArguments(const CreateRequest& request) {
  if (request.flags != CARD_CREATE_CONTAINER_KEY_GEN && request.flags != CARD_CREATE_CONTAINER_KEY_IMPORT)
    return code(SCARD_E_INVALID_PARAMETER);
  if (request.keySpec < AT_KEYEXCHANGE || request.keySpec > AT_ECDHE_P521) return code(SCARD_E_INVALID_PARAMETER);
  if (isRsaSpec(request.keySpec) && request.keySize == 0) return code(SCARD_E_INVALID_PARAMETER);
  if (request.flags == CARD_CREATE_CONTAINER_KEY_IMPORT && request.keyData == nullptr)
    return code(SCARD_E_INVALID_PARAMETER);
  if (request.ex && request.pinId > 8) return code(SCARD_E_INVALID_PARAMETER);
  // A key beyond the container map would take a key slot that no container lists.
  if (request.index >= maxContainerCount()) return code(SCARD_E_INVALID_PARAMETER);

  Capabilities* capabilities = g_capabilities.get();
  if (capabilities == nullptr || capabilities->isReadOnly()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  if (request.ex && request.pinId != ROLE_USER && !capabilities->supportsContainerPinId(request.pinId))
    return code(SCARD_E_UNSUPPORTED_FEATURE);
  if (!isRsaSpec(request.keySpec) && !capabilities->supportsEcKeys()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  if (isEcdsaSpec(request.keySpec) && !capabilities->supportsEcdsa()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  if (isEcdhSpec(request.keySpec) && !capabilities->supportsEcdh()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  const bool import = request.flags == CARD_CREATE_CONTAINER_KEY_IMPORT;
  if (import && !capabilities->supportsKeyImport()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  if (!import && !capabilities->supportsKeyGeneration()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  return 0;
}

DWORD createContainerBody(EntryFrame& call, const CreateRequest& request) {
  if (DWORD result = checkCreateArguments(request)) return result;
  PCARD_DATA pCardData = call.cardData();
  if (!call.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
  // The user makes keys; the administrator does not.
  if (!isPinAuthenticated(pCardData, ROLE_USER) || isPinAuthenticated(pCardData, ROLE_ADMIN))
    return code(SCARD_W_SECURITY_VIOLATION);
  SmartcardInterface* card = call.smartcard();
  if (card == nullptr) return code(SCARD_E_UNEXPECTED);

  // The host's blob is read before anything changes: an unusable one leaves the container as it was.
  const bool import = request.flags == CARD_CREATE_CONTAINER_KEY_IMPORT;
  ImportedKey imported;
  if (import) {
    const DWORD read = isRsaSpec(request.keySpec) ? readRsaImport(request.keyData, request.keySize, imported)
                                                  : readEcImport(request.keyData, request.keySpec, imported);
    if (read != 0) return read;
  }

  std::vector<BYTE> keyId;
  std::string name;
  bool empty = true;
  bool replaced = false;
  // The key the new one replaces: it goes only once the card took the new one.
  std::optional<std::vector<BYTE>> oldKeyId;
  std::optional<ContainerRecord> oldRecord;
  DWORD oldKeySpec = 0;
  if (getContainerSummary(pCardData, request.index, keyId, name, empty) == 0) {
    if (!empty) {
      ContainerRecord* record = nullptr;
      if (getContainerRecord(pCardData, request.index, &record) == 0 && record != nullptr) oldRecord.emplace(*record);
      // The new key gets a name and a place of its own.
      getContainerKeySpec(pCardData, request.index, oldKeySpec);
      oldKeyId = keyId;
      keyId.clear();
      name.clear();
    }
  } else {
    keyId.clear();
    name.clear();
  }

  const BYTE pinId = static_cast<BYTE>(request.pinId);
  // An EC key's size is its curve's, whatever the host put in dwKeySize (0 is allowed); an
  // imported key has its own.
  const DWORD size = import ? imported.bits
                      : isRsaSpec(request.keySpec) ? request.keySize : curveBitsOfKeySpec(request.keySpec);
  DWORD result = 0;
  if (oldKeyId) {
    result = card->replaceKey(request.index, request.keySpec, size, pinId, oldKeySpec, *oldKeyId, imported.key.get(),
                              name, keyId);
  } else if (import) {
    result = card->importKey(request.index, request.keySpec, size, pinId, imported.key.get(), name, keyId);
  } else {
    result = card->generateKey(request.index, request.keySpec, size, pinId, name, keyId);
  }
  imported.key.reset();
  // The card object gives the new key's identifier exactly when the card holds the new key. A
  // change the card refused to finish after that (the old key or its certificate left on the
  // card, the key history) still leaves the new key in the container: the context records it as
  // the card holds it, and the call answers the card's reason.
  const bool taken = result == 0 || !keyId.empty();
  const bool keyReplaced = oldKeyId.has_value() && taken;
  if (keyReplaced) replaced = removeContainer(pCardData, request.index) == 0;
  if (taken) {
    const DWORD created =
        createContainer(pCardData, request.index, request.keySpec, size, pinId, name, keyId, imported.publicKey);
    if (result == 0) result = created;
  }
  if (keyReplaced && result != 0 && oldRecord) keepRetainedKey(pCardData, *card, request.index, *oldRecord);
  if (keyReplaced) forgetContainerFiles(pCardData, *card, request.index);
  if (result == 0 || replaced || (taken && !oldKeyId)) refreshContainerMapFile(pCardData, *card);
  return result;
}

}  // namespace

DWORD withholdForeignCertificate(EntryFrame& call, const std::string& directory, const std::string& file,
                                 const std::vector<BYTE>& content) {
  if (directory != "mscp" || content.empty()) return 0;
  PCARD_DATA pCardData = call.cardData();
  const std::optional<BYTE> index = containerOfCertificateFile(pCardData, file);
  if (!index) return 0;
  if (scframework::card::keymaterial::certifiesKey(content, containerPublicKey(call, *index))) return 0;
  logInfoRaw(g_logger, u"\t%hs names another key than container %d's: not served", file.c_str(),
             static_cast<int>(*index));
  removeContextFile(pCardData, "mscp", file);
  return code(SCARD_E_FILE_NOT_FOUND);
}

DWORD findContainer(PCARD_DATA pCardData, SmartcardInterface* card, BYTE index) {
  ContainerRecord* record = nullptr;
  const DWORD found = getContainerRecord(pCardData, index, &record);
  if (found == code(SCARD_E_NO_KEY_CONTAINER) && card != nullptr && card->withholdsContainers())
    return code(SCARD_W_SECURITY_VIOLATION);
  return found;
}

DWORD fillContainerInfo(EntryFrame& call, BYTE index, CONTAINER_INFO& info, bool asProperty) {
  PCARD_DATA pCardData = call.cardData();
  if (!hasContainerPublicKey(pCardData, index)) {
    SmartcardInterface* card = call.smartcard();
    if (card == nullptr) return code(SCARD_E_UNEXPECTED);
    std::vector<BYTE> keyId;
    getContainerKeyId(pCardData, index, keyId);
    Bytes publicKey;
    const DWORD read = card->getContainerInfo(keyId, publicKey);
    if (read == 0) {
      if (DWORD stored = setContainerPublicKey(pCardData, index, publicKey)) return stored;
      // Now that the key is known, a certificate file of another key goes before it is read.
      DWORD keySpec = 0;
      CspBytes* served = nullptr;
      const std::string file =
          getContainerKeySpec(pCardData, index, keySpec) == 0 ? containerCertificateFileName(keySpec, index) : "";
      if (!file.empty() && findContextFile(pCardData, "mscp", file, &served, nullptr) == 0 && served != nullptr)
        withholdForeignCertificate(call, "mscp", file, std::vector<BYTE>(served->begin(), served->end()));
    } else if (asProperty) {
      return read;
    }
  }

  ContainerDetails details;
  if (DWORD result = readContainerDetails(pCardData, index, details)) return result;
  std::vector<BYTE> blob;
  if (details.isRsa) {
    blob = makeRsaPublicKeyBlob(details.keySpec, scframework::crypto::createRsaPublicKeyFromSpki(details.publicKey));
  } else {
    blob = makeEccPublicKeyBlob(details.keySpec, scframework::crypto::createEcPublicKeyFromSpki(details.publicKey));
  }

  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  info.cbSigPublicKey = 0;
  info.pbSigPublicKey = nullptr;
  info.cbKeyExPublicKey = 0;
  info.pbKeyExPublicKey = nullptr;
  const bool signature = isSignatureSpec(details.keySpec);
  if (blob.empty() && !asProperty) {
    logInfoRaw(g_logger, signature ? u"\tpContainerInfo->pbSigPublicKey = %d" : u"\tpContainerInfo->cbKeyExPublicKey = %d",
               0);
    return 0;
  }
  // The property hands the host a block of its own even for an empty blob.
  auto* copy = static_cast<PBYTE>(pCardData->pfnCspAlloc(blob.empty() ? 1 : blob.size()));
  if (copy == nullptr) return code(SCARD_E_NO_MEMORY);
  if (!blob.empty()) std::memcpy(copy, blob.data(), blob.size());
  const DWORD size = static_cast<DWORD>(blob.size());
  if (signature) {
    info.pbSigPublicKey = copy;
    info.cbSigPublicKey = size;
    logInfoRaw(g_logger, u"\tpContainerInfo->pbSigPublicKey = 0x%p, pContainerInfo->pbSigPublicKey = %d", copy,
               static_cast<int>(size));
  } else {
    info.pbKeyExPublicKey = copy;
    info.cbKeyExPublicKey = size;
    logInfoRaw(g_logger, u"\tpContainerInfo->pbKeyExPublicKey = 0x%p, pContainerInfo->cbKeyExPublicKey = %d", copy,
               static_cast<int>(size));
  }
  if (!blob.empty()) logInfoRaw(g_logger, u"\tKEY BLOB : %hs", scframework::core::bytesToHex(blob).c_str());
  return 0;
}

}  // namespace kelvane::minidriver

using namespace kelvane::minidriver;

DWORD CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec, DWORD dwKeySize,
                          PBYTE pbKeyData) {
  EntryFrame frame(kCardCreateContainer, pCardData);
  frame.entryLine(
      u"===> CardCreateContainer(pCardData = 0x%p, bContainerIndex = %d, dwFlags = 0x%.8X, dwKeySpec = %d, "
      u"dwKeySize = %d)",
      pCardData, static_cast<int>(bContainerIndex), dwFlags, static_cast<int>(dwKeySpec), static_cast<int>(dwKeySize));
  return frame.run([&](EntryFrame& call) {
    return createContainerBody(call, {bContainerIndex, dwFlags, dwKeySpec, dwKeySize, pbKeyData, ROLE_USER, false});
  });
}

DWORD CardCreateContainerEx(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                            DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId) {
  EntryFrame frame(kCardCreateContainerEx, pCardData);
  frame.entryLine(
      u"===> CardCreateContainerEx pCardData = 0x%p, bContainerIndex = %d, dwKeySpec = %d, dwKeySize = %d, "
      u"pinId = %d)",
      pCardData, static_cast<int>(bContainerIndex), static_cast<int>(dwKeySpec), static_cast<int>(dwKeySize),
      static_cast<int>(PinId));
  return frame.run([&](EntryFrame& call) {
    return createContainerBody(call, {bContainerIndex, dwFlags, dwKeySpec, dwKeySize, pbKeyData, PinId, true});
  });
}

DWORD CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved) {
  EntryFrame frame(kCardDeleteContainer, pCardData);
  frame.entryLine(u"===> CardDeleteContainer(pCardData = 0x%p, bContainerIndex = %d)", pCardData,
                  static_cast<int>(bContainerIndex));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (dwReserved != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (g_capabilities == nullptr || g_capabilities->isReadOnly()) return code(SCARD_E_UNSUPPORTED_FEATURE);
    if (!call.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
    // Any PIN of the card may delete; the card's own access rules still decide.
    if (!isAnyPinAuthenticated(pCardData)) return code(SCARD_W_SECURITY_VIOLATION);
    SmartcardInterface* card = call.smartcard();
    if (card == nullptr) return code(SCARD_E_UNEXPECTED);
    std::vector<BYTE> keyId;
    const DWORD found = getContainerKeyId(pCardData, bContainerIndex, keyId);
    if (found == code(SCARD_E_NO_KEY_CONTAINER)) return 0;  // nothing there to delete
    if (found != 0) return found;
    DWORD keySpec = 0;
    getContainerKeySpec(pCardData, bContainerIndex, keySpec);
    if (DWORD deleted = card->deleteContainer(bContainerIndex, keySpec, keyId)) return deleted;
    const DWORD removed = removeContainer(pCardData, bContainerIndex);
    if (removed == 0) {
      forgetContainerFiles(pCardData, *card, bContainerIndex);
      refreshContainerMapFile(pCardData, *card);
    }
    return removed;
  });
}

DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, PCONTAINER_INFO pContainerInfo) {
  EntryFrame frame(kCardGetContainerInfo, pCardData);
  frame.entryLine(
      u"===> CardGetContainerInfo(pCardData = 0x%p, bContainerIndex = %d, dwFlags = 0x%.8X, cbSigPublicKey=%lu, "
      u"cbKeyExPublicKey=%lu)",
      pCardData, static_cast<int>(bContainerIndex), dwFlags,
      pContainerInfo != nullptr ? pContainerInfo->cbSigPublicKey : 0u,
      pContainerInfo != nullptr ? pContainerInfo->cbKeyExPublicKey : 0u);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pContainerInfo == nullptr || dwFlags != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (pContainerInfo->dwVersion > CONTAINER_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
    if (bContainerIndex >= maxContainerCount()) return code(SCARD_E_NO_KEY_CONTAINER);
    if (!call.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
    if (DWORD result = findContainer(pCardData, call.smartcard(), bContainerIndex)) return result;
    return fillContainerInfo(call, bContainerIndex, *pContainerInfo, false);
  });
}
