/*
 * Keeps one context record per CARD_DATA, reached through pvVendorSpecific, with the container
 * map, key agreements, file table and PIN flags of a card session. The record is built in memory
 * from the host's pfnCspAlloc and its containers draw on the same allocator, so
 * destroyContextRecord has to take it down. The functions fetch the record afresh and answer a
 * missing one with an error code or an empty result. Only enterContext and leaveContext touch the
 * lock; callers that share a card between threads must hold it around the other calls and while
 * using returned pointers.
 */
#include "minidriver/entry/context/minidrivercontext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "minidriver/settings/filelogger.h"
#include "platform/winerror.h"
#include "scframework/core/intbuffer.h"

namespace kelvane::minidriver {

namespace {

// The SCARD codes are negative as LONG; the cast keeps their bits, so SCARD_E_UNEXPECTED is
// returned as 0x8010001F.
constexpr DWORD code(LONG value) { return static_cast<DWORD>(value); }

constexpr DWORD kSuccess = code(SCARD_S_SUCCESS);
constexpr DWORD kUnexpected = code(SCARD_E_UNEXPECTED);
constexpr DWORD kInvalidParameter = code(SCARD_E_INVALID_PARAMETER);
constexpr DWORD kNoMemory = code(SCARD_E_NO_MEMORY);
constexpr DWORD kNoKeyContainer = code(SCARD_E_NO_KEY_CONTAINER);
constexpr DWORD kDirNotFound = code(SCARD_E_DIR_NOT_FOUND);
constexpr DWORD kFileNotFound = code(SCARD_E_FILE_NOT_FOUND);
// A Win32 code among SCARD codes, so callers cannot recognise failures by the high bit alone.
constexpr DWORD kFileExists = code(ERROR_FILE_EXISTS);

// Guards the indexing of the two PIN arrays. Since 0 is outside the range, a link value of 0 reads
// as "not linked".
bool isPinIdInRange(DWORD pinId) { return pinId >= 1 && pinId <= 7; }
// Accepts the "all PINs" value both as a full DWORD and as a single byte widened to one.
bool isAllPins(DWORD pinId) { return pinId == 0xFFFFFFFFu || pinId == 0xFFu; }

// Flags and links go together: a link left behind would let a later change to one PIN spread to
// its former partner.
void clearPinState(MinidriverContext& context) {
  std::memset(context.m_abAuthenticated, 0, sizeof(context.m_abAuthenticated));
  std::memset(context.m_adwLinkedPin, 0, sizeof(context.m_adwLinkedPin));
}

// The name as the table keeps it: up to a NUL, at most 8 characters.
std::string_view tableName(std::string_view name) {
  std::size_t end = name.find('\0');
  if (end != std::string_view::npos) name = name.substr(0, end);
  return name.substr(0, std::min(name.size(), kContextNameLength));
}

void storeName(char (&target)[9], std::string_view name) {
  std::string_view stored = tableName(name);
  // Clearing all nine bytes first supplies the terminator, as the copy below writes at most eight
  // characters and no NUL.
  std::memset(target, 0, sizeof(target));
  std::memcpy(target, stored.data(), stored.size());
}

CspBytes copyBytes(std::span<const BYTE> bytes, const CspAllocator<BYTE>& allocator) {
  // One block copy: the container builds the elements of a host allocator's vector one by one.
  CspBytes copy(allocator);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (bytes.empty()) return copy;
  copy.resize(bytes.size());
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  return copy;
}

// Must run before the bytes are erased or replaced, because a vector hands back its memory without
// clearing it.
void wipeBytes(CspBytes& bytes) { scframework::core::secureZero(bytes.data(), bytes.size()); }

// The pointer leads into the vector, so adding or erasing an entry can make it invalid.
template <typename Entry>
Entry* findByName(CspVector<Entry>& entries, std::string_view name) {
  for (Entry& entry : entries) {
    if (contextNameMatches(entry.szName, name)) return &entry;
  }
  return nullptr;
}

// The directory of a file request: the root for an empty name.
DirectoryEntry* directoryOf(MinidriverContext& context, std::string_view directoryName) {
  // Tests the name as the table would store it, so a name that begins with a NUL also means the
  // root.
  if (tableName(directoryName).empty()) return &context.m_root;
  return findByName(context.m_root.directories, directoryName);
}

// Common look-up of the file operations; a failure code or 0 with the entry.
DWORD lookUpFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                 FileEntry** ppEntry) {
  MinidriverContext* context = contextOf(pCardData);
  // The checks run from the outside in: bad request, then missing directory, then missing file.
  // The caller can tell from the code which part of the path failed, and ppEntry is written only
  // on success.
  if (context == nullptr || tableName(fileName).empty()) return kInvalidParameter;
  DirectoryEntry* directory = directoryOf(*context, directoryName);
  if (directory == nullptr) return kDirNotFound;
  FileEntry* entry = findByName(directory->files, fileName);
  if (entry == nullptr) return kFileNotFound;
  *ppEntry = entry;
  return kSuccess;
}

ContainerRecord* containerAt(PCARD_DATA pCardData, BYTE index) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return nullptr;
  auto it = context->m_containers.find(index);
  return it == context->m_containers.end() ? nullptr : &it->second;
}

std::string containerName(const ContainerRecord& record) {
  const char* end = static_cast<const char*>(std::memchr(record.szName, '\0', sizeof(record.szName)));
  // Without a terminator in the array the name counts as empty, so the read never runs past its
  // end.
  if (end == nullptr) return std::string();
  return std::string(record.szName, end);
}

}  // namespace

MinidriverContext::MinidriverContext(const CARD_DATA& cardData)
    : m_strReaderName(CspAllocator<char>(cardData)),
      m_containers(CspAllocator<std::pair<const BYTE, ContainerRecord>>(cardData)),
      m_agreements(CspAllocator<std::pair<const BYTE, AgreementRecord>>(cardData)),
      m_root(CspAllocator<BYTE>(cardData)),
      m_allocator(cardData) {
  // This only zeroes the lock. It must still be initialised before the first enterContext, since
  // EnterCriticalSection needs an initialised section.
  std::memset(&m_csLock, 0, sizeof(m_csLock));
}

MinidriverContext::~MinidriverContext() {
  m_containers.clear();
  m_pCard.reset();
  m_root.files.clear();
  m_root.files.shrink_to_fit();
  m_root.directories.clear();
  m_root.directories.shrink_to_fit();
  // The agreed secrets are overwritten while the map still owns them; after clear() their memory
  // is back with the host.
  for (auto& [index, agreement] : m_agreements) wipeBytes(agreement.secret);
  m_agreements.clear();
  m_strReaderName.clear();
  m_strReaderName.shrink_to_fit();
}

MinidriverContext* contextOf(PCARD_DATA pCardData) noexcept {
  return pCardData == nullptr ? nullptr : static_cast<MinidriverContext*>(pCardData->pvVendorSpecific);
}

// Gives null when the host's allocator functions are absent or the allocation fails. The result is
// not stored in pvVendorSpecific: the caller must do that before contextOf can find the record.
MinidriverContext* constructContextRecord(PCARD_DATA pCardData) noexcept {
  if (pCardData == nullptr || pCardData->pfnCspAlloc == nullptr || pCardData->pfnCspFree == nullptr) {
    return nullptr;
  }
  void* memory = pCardData->pfnCspAlloc(sizeof(MinidriverContext));
  if (memory == nullptr) return nullptr;
  // The constructor allocates nothing: empty maps, vectors and a short string.
  return new (memory) MinidriverContext(*pCardData);
}

void destroyContextRecord(PCARD_DATA pCardData, MinidriverContext* pContext) noexcept {
  if (pContext == nullptr) return;
  // The free function lives inside the record, so it has to be read out before the destructor
  // runs.
  PFN_CSP_FREE pfnFree = pContext->allocator().m_pfnFree;
  // The memory came from the host and not from operator new, so destruction and release are two
  // separate steps. A pointer to the record left in pvVendorSpecific is not cleared here.
  pContext->~MinidriverContext();
  if (pfnFree == nullptr && pCardData != nullptr) pfnFree = pCardData->pfnCspFree;
  if (pfnFree != nullptr) pfnFree(pContext);
}

// Lock and state.

bool enterContext(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return false;
  EnterCriticalSection(&context->m_csLock);
  return true;
}

void leaveContext(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context != nullptr) LeaveCriticalSection(&context->m_csLock);
}

void setContextState(PCARD_DATA pCardData, BYTE bState) {
  if (MinidriverContext* context = contextOf(pCardData)) context->m_bChallengeState = bState;
}

BYTE getContextState(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  return context == nullptr ? 0 : context->m_bChallengeState;
}

void setContextParentWindow(PCARD_DATA pCardData, HWND hWindow) {
  if (MinidriverContext* context = contextOf(pCardData)) context->m_hParentWindow = hWindow;
}

HWND getContextParentWindow(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  return context == nullptr ? nullptr : context->m_hParentWindow;
}

// PIN roles.

void setPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, BYTE value) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return;
  // For "all PINs" the value is not looked at: flags and links are always cleared.
  if (isAllPins(pinId)) {
    clearPinState(*context);
    return;
  }
  if (!isPinIdInRange(pinId)) return;
  context->m_abAuthenticated[pinId] = value;
  // A change to one PIN of a linked pair carries over to the other. With 1 and 3 linked, setting
  // PIN 1 to 0 clears both flags and then both links.
  DWORD linked = context->m_adwLinkedPin[pinId];
  if (!isPinIdInRange(linked)) return;
  context->m_abAuthenticated[linked] = value;
  if (value == 0) {
    context->m_adwLinkedPin[pinId] = 0;
    // The partner may have been linked to a third PIN since. Its link is dropped only if it still
    // points back here.
    if (context->m_adwLinkedPin[linked] == pinId) context->m_adwLinkedPin[linked] = 0;
  }
}

void setPinPairAuthenticated(PCARD_DATA pCardData, DWORD pinId, DWORD otherPinId, BYTE value) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return;
  if (isAllPins(pinId)) {
    clearPinState(*context);
    return;
  }
  if (!isPinIdInRange(pinId) || !isPinIdInRange(otherPinId)) return;
  context->m_abAuthenticated[pinId] = value;
  context->m_abAuthenticated[otherPinId] = value;
  // Links are written only when the pair is set. A value of 0 clears the two flags and leaves the
  // links as they are.
  if (value != 0) {
    context->m_adwLinkedPin[pinId] = otherPinId;
    context->m_adwLinkedPin[otherPinId] = pinId;
  }
}

namespace {
// The caller must have checked pinId, as it indexes the arrays directly. Follows one link only,
// never a chain.
bool pinOrLinkedSet(const MinidriverContext& context, DWORD pinId) {
  if (context.m_abAuthenticated[pinId] != 0) return true;
  DWORD linked = context.m_adwLinkedPin[pinId];
  return isPinIdInRange(linked) && context.m_abAuthenticated[linked] != 0;
}
}  // namespace

// Either PIN is enough. An id outside 1 to 7 is passed over, so a caller with one PIN can give 0
// for the other.
bool isPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, DWORD otherPinId) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return false;
  if (isPinIdInRange(pinId) && pinOrLinkedSet(*context, pinId)) return true;
  return isPinIdInRange(otherPinId) && pinOrLinkedSet(*context, otherPinId);
}

bool isAnyPinAuthenticated(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return false;
  // Links need no look here, because a linked PIN's own flag lies in the same range.
  for (DWORD pinId = 1; pinId <= 7; ++pinId) {
    if (context->m_abAuthenticated[pinId] != 0) return true;
  }
  return false;
}

bool isUserOrAdminAuthenticated(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return false;
  if (context->m_abAuthenticated[ROLE_USER] != 0 || context->m_abAuthenticated[ROLE_ADMIN] != 0) return true;
  // Only the user's link is followed; a PIN linked to the administrator alone does not count.
  DWORD linked = context->m_adwLinkedPin[ROLE_USER];
  return isPinIdInRange(linked) && context->m_abAuthenticated[linked] != 0;
}

bool getLinkedPin(PCARD_DATA pCardData, DWORD pinId, DWORD& linkedPinId) {
  // Set before any check, so the caller reads 0 whenever the result is false.
  linkedPinId = 0;
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || !isPinIdInRange(pinId) || context->m_adwLinkedPin[pinId] == 0) return false;
  linkedPinId = context->m_adwLinkedPin[pinId];
  return true;
}

// Container map.

DWORD createContainer(PCARD_DATA pCardData, BYTE index, DWORD keySpec, DWORD keySize, BYTE pinId,
                      std::string_view name, std::span<const BYTE> keyId, std::span<const BYTE> publicKey) {
  MinidriverContext* context = contextOf(pCardData);
  // The container functions answer a missing context with SCARD_E_UNEXPECTED or, where they go
  // straight to the record, with SCARD_E_NO_KEY_CONTAINER.
  if (context == nullptr) return kUnexpected;
  try {
    // The new record is complete before the map changes, so a failing allocation changes nothing.
    ContainerRecord record(context->allocator());
    std::string_view storedName = name.substr(0, std::min(name.size(), kContainerNameLength));
    // The copy writes no terminator; the name ends where the fresh record's own zero bytes follow.
    std::memcpy(record.szName, storedName.data(), storedName.size());
    // The index being written is left out, so replacing the only container keeps it the default.
    // With container 0 stored, writing 0 again sets both flags, while writing 1 sets just the
    // valid flag.
    bool hasOther = std::any_of(context->m_containers.begin(), context->m_containers.end(),
                                [index](const auto& entry) { return entry.first != index; });
    record.dwFlags = hasOther ? CONTAINER_MAP_VALID_CONTAINER
                              : (CONTAINER_MAP_VALID_CONTAINER | CONTAINER_MAP_DEFAULT_CONTAINER);
    record.dwKeySize = keySize;
    record.dwKeySpec = keySpec;
    record.keyId.assign(keyId.begin(), keyId.end());
    if (publicKey.empty()) {
      // An all-zero placeholder stands for a key not known yet; hasContainerPublicKey reports such
      // a key as absent.
      record.publicKey.assign(kUnknownPublicKeySize, 0);
    } else {
      record.publicKey.assign(publicKey.begin(), publicKey.end());
    }
    record.bPinId = pinId;
    // An existing record is replaced as a whole, so nothing from its earlier state is carried
    // over.
    auto it = context->m_containers.find(index);
    if (it != context->m_containers.end()) {
      it->second = std::move(record);
    } else {
      context->m_containers.emplace(index, std::move(record));
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

DWORD removeContainer(PCARD_DATA pCardData, BYTE index) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  return context->m_containers.erase(index) == 0 ? kNoKeyContainer : kSuccess;
}

DWORD findContainerByKeyId(PCARD_DATA pCardData, std::span<const BYTE> keyId, BYTE* pIndex,
                           ContainerRecord** ppRecord) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || ppRecord == nullptr) return kUnexpected;
  for (auto& [index, record] : context->m_containers) {
    if ((record.dwFlags & CONTAINER_MAP_VALID_CONTAINER) == 0) continue;
    // The four-iterator form compares lengths too, so an identifier that is merely the beginning
    // of another does not match.
    if (!std::equal(record.keyId.begin(), record.keyId.end(), keyId.begin(), keyId.end())) continue;
    if (pIndex != nullptr) *pIndex = index;
    *ppRecord = &record;
    return kSuccess;
  }
  return kNoKeyContainer;
}

// Hands out a pointer into the map. It stays good until the container is removed, and changes made
// through it are changes to the stored record.
DWORD getContainerRecord(PCARD_DATA pCardData, BYTE index, ContainerRecord** ppRecord) {
  if (contextOf(pCardData) == nullptr || ppRecord == nullptr) return kUnexpected;
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) return kNoKeyContainer;
  *ppRecord = record;
  return kSuccess;
}

DWORD getContainerKeyId(PCARD_DATA pCardData, BYTE index, std::vector<BYTE>& keyId) {
  keyId.clear();
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) return kNoKeyContainer;
  keyId.assign(record->keyId.begin(), record->keyId.end());
  return kSuccess;
}

DWORD getContainerSummary(PCARD_DATA pCardData, BYTE index, std::vector<BYTE>& keyId, std::string& name,
                          bool& empty) {
  // Only keyId and empty are given a value when the container is missing; name keeps what the
  // caller had in it.
  keyId.clear();
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) {
    empty = true;
    return kNoKeyContainer;
  }
  keyId.assign(record->keyId.begin(), record->keyId.end());
  name = containerName(*record);
  // A key size of 0 marks a container that exists but holds no key.
  empty = record->dwKeySize == 0;
  return kSuccess;
}

DWORD getContainerDetails(PCARD_DATA pCardData, BYTE index, DWORD& keySize, bool& isRsa, bool& isExchange,
                          DWORD& keySpec, BYTE& pinId, BYTE& alternatePinId, BYTE& userConsent,
                          BYTE& secureMessaging, DWORD& fixedMechanism, std::vector<BYTE>& publicKey) {
  // Both failures return before any output is written.
  if (contextOf(pCardData) == nullptr) return kUnexpected;
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) return kNoKeyContainer;
  keySize = record->dwKeySize;
  keySpec = record->dwKeySpec;
  // Key specs 1 and 2 are the RSA ones; the elliptic-curve specs start at 3.
  isRsa = record->dwKeySpec < 3;
  // Signature specs run from AT_SIGNATURE (2) to AT_ECDSA_P521 (5), and everything outside is
  // exchange. So 1 is RSA exchange, 2 RSA signature, 4 ECDSA signature and 6 ECDH exchange.
  isExchange = record->dwKeySpec < AT_SIGNATURE || record->dwKeySpec > AT_ECDSA_P521;
  pinId = record->bPinId;
  alternatePinId = record->bAlternatePinId;
  userConsent = record->bUserConsent;
  secureMessaging = record->bSecureMessaging;
  fixedMechanism = record->dwFixedMechanism;
  // An empty stored key leaves the caller's publicKey untouched, so it should be passed in empty.
  if (!record->publicKey.empty()) publicKey.assign(record->publicKey.begin(), record->publicKey.end());
  return kSuccess;
}

DWORD getContainerKeySpec(PCARD_DATA pCardData, BYTE index, DWORD& keySpec) {
  keySpec = 0;
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) return kNoKeyContainer;
  keySpec = record->dwKeySpec;
  return kSuccess;
}

bool hasContainerPublicKey(PCARD_DATA pCardData, BYTE index) {
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr || record->dwKeySize == 0) return false;
  // One non-zero byte is enough, which tells a real key from the zero placeholder that
  // createContainer stores.
  return std::any_of(record->publicKey.begin(), record->publicKey.end(), [](BYTE b) { return b != 0; });
}

DWORD setContainerKeyId(PCARD_DATA pCardData, BYTE index, std::span<const BYTE> keyId) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) return kNoKeyContainer;
  // An empty identifier is accepted but changes nothing, so this call cannot erase a stored one.
  if (keyId.empty()) return kSuccess;
  try {
    record->keyId = copyBytes(keyId, context->allocator());
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

DWORD setContainerPublicKey(PCARD_DATA pCardData, BYTE index, std::span<const BYTE> publicKey) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  ContainerRecord* record = containerAt(pCardData, index);
  if (record == nullptr) return kNoKeyContainer;
  try {
    // The copy is made before the assignment, so a failed allocation keeps the old key. Unlike
    // setContainerKeyId, an empty input does replace the stored value.
    record->publicKey = copyBytes(publicKey, context->allocator());
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

// Key agreements.

DWORD addDhAgreement(PCARD_DATA pCardData, BYTE& index, std::span<const BYTE> secret, DWORD secretLength) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  try {
    AgreementRecord record(context->allocator());
    record.secret = copyBytes(secret, context->allocator());
    record.dwSecretLength = secretLength;
    auto existing = context->m_agreements.find(index);
    if (existing != context->m_agreements.end()) {
      // The old secret is wiped first, because the assignment may release its buffer as it is.
      wipeBytes(existing->second.secret);
      existing->second = std::move(record);
      return kSuccess;
    }
    // One more than the number stored; when that is taken, the first free index from 1 up.
    std::size_t candidate = context->m_agreements.size() + 1;
    // Removals leave gaps, so the guess can be taken: with 1 and 3 stored it is 3, and the scan
    // then finds 2. The size is compared before the cast, as 256 would turn into 0.
    if (candidate > 0xFF || context->m_agreements.count(static_cast<BYTE>(candidate)) != 0) {
      candidate = 0;
      for (std::size_t i = 1; i <= 0xFF; ++i) {
        if (context->m_agreements.count(static_cast<BYTE>(i)) == 0) {
          candidate = i;
          break;
        }
      }
      if (candidate == 0) {
        // All 255 numbers are in use, so the local copy of the secret is wiped before it goes out
        // of scope.
        wipeBytes(record.secret);
        return kNoMemory;
      }
    }
    auto inserted = context->m_agreements.emplace(static_cast<BYTE>(candidate), std::move(record));
    (void)inserted;
    index = static_cast<BYTE>(candidate);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

DWORD getDhAgreement(PCARD_DATA pCardData, BYTE index, std::vector<BYTE>& secret, DWORD& secretLength) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  auto it = context->m_agreements.find(index);
  if (it == context->m_agreements.end()) return kInvalidParameter;
  // A withdrawn agreement still holds its index but no longer gives out its secret; its code
  // differs from that of an unknown index.
  if (it->second.bWithdrawn) return kNoKeyContainer;
  secret.assign(it->second.secret.begin(), it->second.secret.end());
  secretLength = it->second.dwSecretLength;
  return kSuccess;
}

DWORD setDhAgreementKey(PCARD_DATA pCardData, BYTE index, BYTE containerIndex, std::span<const BYTE> publicKey) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  auto it = context->m_agreements.find(index);
  if (it == context->m_agreements.end()) return kInvalidParameter;
  try {
    it->second.publicKey = copyBytes(publicKey, context->allocator());
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  // Set after the copy has succeeded, so a failed allocation leaves the old key and container
  // index together.
  it->second.bContainerIndex = containerIndex;
  return kSuccess;
}

DWORD removeDhAgreement(PCARD_DATA pCardData, BYTE index) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return kUnexpected;
  auto it = context->m_agreements.find(index);
  if (it == context->m_agreements.end()) return kInvalidParameter;
  wipeBytes(it->second.secret);
  context->m_agreements.erase(it);
  return kSuccess;
}

// File table.

// Whole names: a prefix compare would let "c" find "cardid" and delete it in its place.
bool contextNameMatches(const char* storedName, std::string_view requestedName) {
  if (storedName == nullptr) return false;
  // Both sides are cut to the stored length, so names that differ only after the eighth character
  // are the same: "abcdefghij" finds "abcdefgh". strnlen allows a stored name without a
  // terminator.
  return std::string_view(storedName, strnlen(storedName, kContextNameLength)) == tableName(requestedName);
}

bool hasContextFileTable(PCARD_DATA pCardData) { return contextOf(pCardData) != nullptr; }

DWORD addContextDirectory(PCARD_DATA pCardData, std::string_view name, DWORD accessCondition) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || tableName(name).empty()) return kInvalidParameter;
  // Adding a directory twice succeeds, and the existing one keeps its files and its access
  // condition. addContextFile, by contrast, refuses a name that is taken.
  if (findByName(context->m_root.directories, name) != nullptr) return kSuccess;
  try {
    DirectoryEntry directory(context->allocator());
    storeName(directory.szName, name);
    directory.dwAccessCondition = accessCondition;
    context->m_root.directories.push_back(std::move(directory));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

DWORD addContextFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                     DWORD accessCondition, std::span<const BYTE> content) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || tableName(fileName).empty()) return kInvalidParameter;
  DirectoryEntry* directory = directoryOf(*context, directoryName);
  if (directory == nullptr) return kDirNotFound;
  if (findByName(directory->files, fileName) != nullptr) return kFileExists;
  try {
    FileEntry file(context->allocator());
    storeName(file.szName, fileName);
    file.dwAccessCondition = accessCondition;
    // The entry is filled before it joins the table, so a failed copy leaves no file without its
    // content.
    file.content = copyBytes(content, context->allocator());
    directory->files.push_back(std::move(file));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

DWORD removeContextDirectory(PCARD_DATA pCardData, std::string_view name) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || tableName(name).empty()) return kInvalidParameter;
  auto& directories = context->m_root.directories;
  auto it = std::find_if(directories.begin(), directories.end(),
                         [name](const DirectoryEntry& entry) { return contextNameMatches(entry.szName, name); });
  if (it == directories.end()) return kDirNotFound;
  // The directory's files go with it, and pointers handed out for directories or their contents
  // may no longer be used.
  directories.erase(it);
  return kSuccess;
}

DWORD removeContextFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || tableName(fileName).empty()) return kInvalidParameter;
  DirectoryEntry* directory = directoryOf(*context, directoryName);
  if (directory == nullptr) return kDirNotFound;
  auto& files = directory->files;
  auto it = std::find_if(files.begin(), files.end(),
                         [fileName](const FileEntry& entry) { return contextNameMatches(entry.szName, fileName); });
  // A file that is already gone counts as removed, while a missing directory is still an error.
  if (it != files.end()) files.erase(it);
  return kSuccess;
}

DWORD findContextDirectory(PCARD_DATA pCardData, std::string_view name, DirectoryEntry** ppEntry) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr || tableName(name).empty()) return kInvalidParameter;
  DirectoryEntry* directory = findByName(context->m_root.directories, name);
  if (directory == nullptr) return kDirNotFound;
  if (ppEntry != nullptr) *ppEntry = directory;
  return kSuccess;
}

// Both outputs are optional. The content pointer leads into the table, so it must not outlive a
// change to the directory's file list.
DWORD findContextFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                      CspBytes** ppContent, DWORD* pdwAccessCondition) {
  FileEntry* entry = nullptr;
  DWORD result = lookUpFile(pCardData, directoryName, fileName, &entry);
  if (result != kSuccess) return result;
  if (ppContent != nullptr) *ppContent = &entry->content;
  if (pdwAccessCondition != nullptr) *pdwAccessCondition = entry->dwAccessCondition;
  return kSuccess;
}

DWORD setContextFileContent(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                            std::span<const BYTE> content, CspBytes** ppContent) {
  FileEntry* entry = nullptr;
  DWORD result = lookUpFile(pCardData, directoryName, fileName, &entry);
  if (result != kSuccess) return result;
  try {
    // The context is known to exist because the look-up succeeded. The new bytes are copied before
    // the old ones are replaced, so running out of memory keeps the old content.
    entry->content = copyBytes(content, contextOf(pCardData)->allocator());
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  if (ppContent != nullptr) *ppContent = &entry->content;
  return kSuccess;
}

// Dump and text.

void dumpContext(PCARD_DATA pCardData) {
  MinidriverContext* context = contextOf(pCardData);
  if (context == nullptr) return;
  FileLogger* logger = g_logger.get();
  logInfoRaw(logger, u"\tContainer Map:");
  for (const auto& [index, record] : context->m_containers) {
    char name[41] = {};
    // Copies the whole array, so szName must never grow beyond the 41 bytes of this buffer.
    std::memcpy(name, record.szName, sizeof(record.szName));
    logInfoRaw(logger, u"\t\t%d\t%hs (flags : 0x%02X, Empty : %u)", static_cast<int>(index), name,
               static_cast<unsigned>(record.dwFlags & 0xFF), record.dwKeySize == 0 ? 1u : 0u);
  }
  logInfoRaw(logger, u"\tDir List:");
  for (const DirectoryEntry& directory : context->m_root.directories) {
    logInfoRaw(logger, u"\t\t%hs", directory.szName);
    // Directories lie one level deep, directly under the root, so two nested loops reach every
    // file in them; the root's own files follow separately.
    for (const FileEntry& file : directory.files) logInfoRaw(logger, u"\t\t\t%hs", file.szName);
  }
  logInfoRaw(logger, u"\tFiles List:");
  for (const FileEntry& file : context->m_root.files) logInfoRaw(logger, u"\t\t%hs", file.szName);
}

std::string guidToString(const GUID& guid, bool bSet) {
  if (!bSet) return std::string();
  // The text has 38 characters: 32 hex digits, four hyphens and two braces. The 39th byte is for
  // the terminator.
  char text[39] = {};
  std::snprintf(text, sizeof(text), "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::string(text);
}

}  // namespace kelvane::minidriver
