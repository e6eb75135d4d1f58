#include "minidriver/entry/contextbinding.h"

#include <exception>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entryframe.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/sync.h"
#include "platform/winerror.h"
#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/iso7816/scardreader.h"

namespace kelvane::minidriver {

namespace {

// The contexts made by acquireContext and not yet deleted; only read and changed under the
// entry mutex.
std::set<const void*>& liveContexts() {
  static std::set<const void*> contexts;
  return contexts;
}

SmartcardFactory& factorySlot() {
  static SmartcardFactory factory;
  return factory;
}

std::unique_ptr<SmartcardInterface> makeSmartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) {
  const SmartcardFactory& factory = factorySlot();
  if (factory) return factory(hSCardCtx, hScard);
  return createTavrinSmartcard(hSCardCtx, hScard);
}

// The reader name over the given handles, through a reader wrapper that leaves them open.
std::unique_ptr<scframework::iso7816::SCardReader> temporaryReader(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) {
  return std::make_unique<scframework::iso7816::SCardReader>(hSCardCtx, hScard, nullptr, 1, false);
}

void storeReaderName(MinidriverContext& context, const std::string& name) {
  context.m_strReaderName.assign(name.data(), name.size());
}

// Everything the record holds for one binding to the card: handles, challenge state, PIN roles,
// containers, agreements, the file table and the card object. The parent window and the lock stay.
void releaseCardBinding(MinidriverContext& context) {
  context.m_hSCardCtx = 0;
  context.m_hScard = 0;
  context.m_bChallengeState = 0;
  std::memset(context.m_abAuthenticated, 0, sizeof(context.m_abAuthenticated));
  std::memset(context.m_adwLinkedPin, 0, sizeof(context.m_adwLinkedPin));
  context.m_containers.clear();
  context.m_pCard.reset();
  context.m_root.files.clear();
  context.m_root.files.shrink_to_fit();
  context.m_root.directories.clear();
  context.m_root.directories.shrink_to_fit();
  for (auto& [index, agreement] : context.m_agreements) {
    scframework::core::secureZero(agreement.secret.data(), agreement.secret.size());
  }
  context.m_agreements.clear();
}

// The text of a 40-character name field, up to its NUL.
std::string_view nameText(const char* field, std::size_t size) {
  const void* end = std::memchr(field, '\0', size);
  return std::string_view(field, end == nullptr ? size : static_cast<const char*>(end) - field);
}

std::string_view nameField(const ContainerMapEntry& description) {
  return nameText(description.name, sizeof(description.name));
}

std::string_view storedName(const ContainerRecord& record) {
  const std::string_view name = nameText(record.szName, sizeof(record.szName));
  return name.substr(0, std::min(name.size(), kContainerNameLength));
}

bool nameInUse(const MinidriverContext& context, std::string_view name) {
  for (const auto& [index, record] : context.m_containers) {
    if (storedName(record) == name.substr(0, kContainerNameLength)) return true;
  }
  return false;
}

// The name itself when no stored container has it, else the name followed by " 1", " 2", ...;
// the name is shortened where the counter would not fit in the 39 characters.
std::string uniqueContainerName(const MinidriverContext& context, std::string_view name) {
  name = name.substr(0, std::min(name.size(), kContainerNameLength));
  if (!nameInUse(context, name)) return std::string(name);
  for (unsigned counter = 1;; ++counter) {
    const std::string suffix = " " + std::to_string(counter);
    const std::string candidate =
        std::string(name.substr(0, std::min(name.size(), kContainerNameLength - suffix.size()))) + suffix;
    if (!nameInUse(context, candidate)) return candidate;
  }
}

// Whether a container of the record holds the key.
bool holdsKey(const MinidriverContext& context, const std::vector<BYTE>& keyId) {
  if (keyId.empty()) return false;
  for (const auto& [index, record] : context.m_containers)
    if (std::equal(record.keyId.begin(), record.keyId.end(), keyId.begin(), keyId.end())) return true;
  return false;
}

ContainerRecord makeRecord(const MinidriverContext& context, const ContainerMapEntry& description,
                           const std::string& name) {
  ContainerRecord record(context.allocator());
  std::memcpy(record.szName, name.data(), std::min(name.size(), kContainerNameLength));
  record.dwFlags = description.flags;
  record.dwKeySize = description.keySize;
  record.dwKeySpec = description.keySpec;
  record.keyId.assign(description.keyId.begin(), description.keyId.end());
  record.publicKey.assign(kUnknownPublicKeySize, 0);
  record.bPinId = description.pinId;
  record.bAlternatePinId = description.altPinId;
  record.bUserConsent = description.userConsent;
  record.bSecureMessaging = description.conditionFlag;
  record.dwFixedMechanism = description.mechanism;
  return record;
}

// The described containers that the record does not hold yet, named as the settings say; with
// newKeysOnly, only those of keys that no container of the record holds.
void addContainerRecords(MinidriverContext& context, SmartcardInterface& card,
                         const std::vector<ContainerMapEntry>& descriptions, bool newKeysOnly = false);

// The record's container map from the card object's descriptions.
void fillContainerMap(MinidriverContext& context, SmartcardInterface& card);
// After a reload: an agreement whose container no longer holds the key it was made with (its
// public key differs, or it is not known) gives no secret any more.
void withdrawChangedAgreements(MinidriverContext& context, SmartcardInterface& card);

}  // namespace

void setSmartcardFactory(SmartcardFactory factory) { factorySlot() = std::move(factory); }

std::string containerGuidName(const ContainerMapEntry& description, const std::vector<BYTE>& cardId) {
  // The name field as the card object lays it out: the name up to its NUL, zeros after it.
  BYTE field[kContainerNameLength] = {};
  const std::string_view name = nameField(description);
  std::memcpy(field, name.data(), std::min(name.size(), sizeof(field)));

  std::unique_ptr<scframework::crypto::Hash> md5 = scframework::crypto::createHash(scframework::crypto::HASH_MD5);
  md5->update(description.keyId);
  md5->update(field, sizeof(field));
  md5->update(cardId);
  BYTE d[16] = {};
  md5->final(d);
  char text[39] = {};
  std::snprintf(text, sizeof(text), "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", d[0],
                d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return std::string(text);
}

DWORD acquireContext(PCARD_DATA pCardData) {
  if (pCardData == nullptr) return kInvalidParameter;
  MinidriverContext* context = constructContextRecord(pCardData);
  if (context == nullptr) return kNoMemory;
  InitializeCriticalSection(&context->m_csLock);
  EnterCriticalSection(&context->m_csLock);
  context->m_hSCardCtx = pCardData->hSCardCtx;
  context->m_hScard = pCardData->hScard;
  try {
    storeReaderName(*context, temporaryReader(pCardData->hSCardCtx, pCardData->hScard)->getReaderName());
  } catch (...) {
    LeaveCriticalSection(&context->m_csLock);
    DeleteCriticalSection(&context->m_csLock);
    destroyContextRecord(pCardData, context);
    throw;
  }
  liveContexts().insert(context);
  pCardData->pvVendorSpecific = context;
  return 0;
}

bool holdsLiveContext(PCARD_DATA pCardData) {
  return pCardData != nullptr && pCardData->pvVendorSpecific != nullptr &&
         liveContexts().count(pCardData->pvVendorSpecific) != 0;
}

DWORD deleteContext(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kInvalidParameter;
  EnterCriticalSection(&context->m_csLock);
  releaseCardBinding(*context);
  context->m_strReaderName.clear();
  context->m_strReaderName.shrink_to_fit();
  LeaveCriticalSection(&context->m_csLock);
  DeleteCriticalSection(&context->m_csLock);
  pCardData->pvVendorSpecific = nullptr;
  liveContexts().erase(context);
  destroyContextRecord(pCardData, context);
  return 0;
}

void unbindContext(PCARD_DATA pCardData) {
  if (MinidriverContext* context = contextOf(pCardData)) releaseCardBinding(*context);
}

DWORD buildContextSmartcard(PCARD_DATA pCardData, bool* fromCache) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kInvalidParameter;
  const SCARDCONTEXT hSCardCtx = pCardData->hSCardCtx;
  const SCARDHANDLE hScard = pCardData->hScard;

  // The previous card object goes first; the new binding is stored only once it is whole, so a
  // failure on the way (the host's memory) leaves the record unbound, not bound half.
  context->m_pCard.reset();
  context->m_containers.clear();
  context->m_hSCardCtx = 0;
  context->m_hScard = 0;
  std::unique_ptr<SmartcardInterface> card = makeSmartcard(hSCardCtx, hScard);
  if (card == nullptr || !card->isValid()) {
    // Bound to these handles without a card object: later calls get none.
    context->m_hSCardCtx = hSCardCtx;
    context->m_hScard = hScard;
    if (card == nullptr) return kUnexpected;
    const DWORD result = card->constructionResult();
    if (fromCache != nullptr) *fromCache = card->workedFromCache();
    return result;
  }

  fillContainerMap(*context, *card);
  context->m_pCard.reset<SmartcardInterface>(card.release());
  context->m_hSCardCtx = hSCardCtx;
  context->m_hScard = hScard;
  return 0;
}

namespace {

void fillContainerMap(MinidriverContext& context, SmartcardInterface& card) {
  std::vector<ContainerMapEntry> descriptions;
  try {
    card.enumerateContainers(descriptions, false);
  } catch (const std::exception&) {
    // A saved map that does not read is dropped by the load itself; anything else the numbering
    // throws may still come from what other processes cached for the reader: that goes, and the
    // card's own numbering is saved in its place.
    card.forgetCachedCard();
    card.enumerateContainers(descriptions, false);
  }
  try {
    addContainerRecords(context, card, descriptions);
  } catch (...) {
    context.m_containers.clear();
    throw;
  }
}

void withdrawChangedAgreements(MinidriverContext& context, SmartcardInterface& card) {
  for (auto& [index, agreement] : context.m_agreements) {
    if (agreement.bWithdrawn) continue;
    bool sameKey = false;
    const auto container = context.m_containers.find(agreement.bContainerIndex);
    if (container != context.m_containers.end() && container->second.dwKeySize != 0 && !agreement.publicKey.empty()) {
      Bytes publicKey;
      if (card.getContainerInfo(Bytes(container->second.keyId.begin(), container->second.keyId.end()), publicKey) ==
              0 &&
          !publicKey.empty()) {
        sameKey = std::equal(publicKey.begin(), publicKey.end(), agreement.publicKey.begin(), agreement.publicKey.end());
        container->second.publicKey.assign(publicKey.begin(), publicKey.end());
      }
    }
    if (sameKey) continue;
    logInfoRaw(g_logger, u"\tAgreement %d withdrawn: the key of container %d changed", static_cast<int>(index),
               static_cast<int>(agreement.bContainerIndex));
    scframework::core::secureZero(agreement.secret.data(), agreement.secret.size());
    agreement.secret.clear();
    agreement.dwSecretLength = 0;
    agreement.bWithdrawn = true;
  }
}

void addContainerRecords(MinidriverContext& context, SmartcardInterface& card,
                         const std::vector<ContainerMapEntry>& descriptions, bool newKeysOnly) {
  MinidriverSettings* settings = g_settings;
  const bool guidNames = settings != nullptr && settings->getUseGuidAsContainerName();
  std::vector<BYTE> cardId;
  if (guidNames) card.getCardId(cardId);
  for (const ContainerMapEntry& description : descriptions) {
    if (context.m_containers.count(description.index) != 0) continue;  // the first one stays
    if (newKeysOnly && holdsKey(context, description.keyId)) continue;
    const std::string name = uniqueContainerName(
        context, guidNames ? std::string_view(containerGuidName(description, cardId)) : nameField(description));
    context.m_containers.emplace(description.index, makeRecord(context, description, name));
  }
}

}  // namespace

DWORD reloadContextCard(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  SmartcardInterface* card = context != nullptr ? context->m_pCard.get<SmartcardInterface>() : nullptr;
  if (card == nullptr) return kUnexpected;
  const auto clearContent = [context] {
    context->m_containers.clear();
    context->m_root.files.clear();
    context->m_root.directories.clear();
  };
  // A reload that did not complete leaves a record the next call binds anew; the card object
  // stays until then, as the running call still ends on it.
  const auto unbindForNextCall = [context, &clearContent] {
    clearContent();
    context->m_hSCardCtx = 0;
    context->m_hScard = 0;
  };
  clearContent();
  try {
    DWORD result = card->reloadCardContent(isPinAuthenticated(pCardData, ROLE_USER));
    if (result == 0) {
      fillContainerMap(*context, *card);
      result = card->initializeFileSystem(pCardData);
    }
    if (result != 0) {
      unbindForNextCall();
      return result;
    }
    takeContentReleasedByPin(pCardData, *card);
    withdrawChangedAgreements(*context, *card);
  } catch (...) {
    unbindForNextCall();
    throw;
  }
  return 0;
}

void takeContentReleasedByPin(PCARD_DATA pCardData, SmartcardInterface& card) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || !card.readContentAfterPin()) return;
  std::vector<ContainerMapEntry> descriptions;
  card.enumerateContainers(descriptions, false);
  // A key that has its container already keeps it: one container per key.
  addContainerRecords(*context, card, descriptions, true);
  if (hasContextFileTable(pCardData)) card.refreshContainerFiles(pCardData);
}

SmartcardInterface* getContextSmartcard(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return nullptr;
  const bool unbound = !context->m_pCard && context->m_hScard == 0 && context->m_hSCardCtx == 0;
  if (!context->m_pCard && !unbound) return nullptr;  // these handles gave no valid card object
  if (pCardData->hScard == context->m_hScard && pCardData->hSCardCtx == context->m_hSCardCtx) {
    return context->m_pCard.get<SmartcardInterface>();
  }
  // The host reconnected or gave other handles, or the last binding did not complete:
  // everything of the old binding goes.
  std::unique_ptr<scframework::iso7816::SCardReader> reader = temporaryReader(pCardData->hSCardCtx, pCardData->hScard);
  releaseCardBinding(*context);
  try {
    buildContextSmartcard(pCardData);
    storeReaderName(*context, reader->getReaderName());
    if (SmartcardInterface* card = context->m_pCard.get<SmartcardInterface>()) card->initializeFileSystem(pCardData);
  } catch (...) {
    // A binding whose containers, name or files are not all there is not kept: the next call
    // builds it again.
    releaseCardBinding(*context);
    throw;
  }
  return context->m_pCard.get<SmartcardInterface>();
}

}  // namespace kelvane::minidriver
