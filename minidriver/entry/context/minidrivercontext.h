// The per-card context record kept in CARD_DATA::pvVendorSpecific, and its operations.
//
// Every inner allocation of the record goes through the host's pfnCspAlloc and pfnCspFree. Every
// operation takes the CARD_DATA first and tolerates a NULL one and a missing record. Operations
// that allocate answer SCARD_E_NO_MEMORY when the host gives no memory and then leave the record as
// it was.
#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "platform/sync.h"
#include "platform/wintypes.h"

namespace kelvane::minidriver {

// The allocator of every container and string of the record: the host's callbacks of CARD_DATA.
template <typename T>
class CspAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  CspAllocator(PFN_CSP_ALLOC pfnAlloc, PFN_CSP_FREE pfnFree) noexcept : m_pfnAlloc(pfnAlloc), m_pfnFree(pfnFree) {}
  explicit CspAllocator(const CARD_DATA& cardData) noexcept
      : m_pfnAlloc(cardData.pfnCspAlloc), m_pfnFree(cardData.pfnCspFree) {}
  template <typename U>
  CspAllocator(const CspAllocator<U>& other) noexcept : m_pfnAlloc(other.m_pfnAlloc), m_pfnFree(other.m_pfnFree) {}

  T* allocate(std::size_t n) {
    if (m_pfnAlloc == nullptr || n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = m_pfnAlloc(n == 0 ? 1 : n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (p != nullptr && m_pfnFree != nullptr) m_pfnFree(p);
  }

  template <typename U>
  bool operator==(const CspAllocator<U>& other) const noexcept {
    return m_pfnAlloc == other.m_pfnAlloc && m_pfnFree == other.m_pfnFree;
  }

  PFN_CSP_ALLOC m_pfnAlloc;
  PFN_CSP_FREE m_pfnFree;
};

template <typename T>
using CspVector = std::vector<T, CspAllocator<T>>;
using CspBytes = CspVector<BYTE>;
using CspString = std::basic_string<char, std::char_traits<char>, CspAllocator<char>>;
template <typename V>
using CspIndexMap = std::map<BYTE, V, std::less<BYTE>, CspAllocator<std::pair<const BYTE, V>>>;

// Longest name of a file or directory of the file table.
inline constexpr std::size_t kContextNameLength = 8;
// Longest container name (the 40-character field keeps its NUL).
inline constexpr std::size_t kContainerNameLength = 39;
// Size of the zero-filled public key of a container whose key is not known yet.
inline constexpr std::size_t kUnknownPublicKeySize = 1024;

struct ContainerRecord {
  explicit ContainerRecord(const CspAllocator<BYTE>& allocator) : keyId(allocator), publicKey(allocator) {}

  char szName[40] = {};
  DWORD dwFlags = 0;
  DWORD dwKeySize = 0;
  DWORD dwKeySpec = 0;
  CspBytes keyId;
  CspBytes publicKey;
  BYTE bPinId = 0;
  BYTE bAlternatePinId = 0xFF;
  BYTE bUserConsent = 0;
  BYTE bSecureMessaging = 0;
  DWORD dwFixedMechanism = 0;
};

// A key agreement's secret, in the protected form it was handed in, and the clear length; the
// container and public key (SubjectPublicKeyInfo, empty when not known) it was made with.
struct AgreementRecord {
  explicit AgreementRecord(const CspAllocator<BYTE>& allocator) : secret(allocator), publicKey(allocator) {}

  CspBytes secret;
  DWORD dwSecretLength = 0;
  BYTE bContainerIndex = 0xFF;
  CspBytes publicKey;
  // The container's key changed or went since (another process changed the card): the secret is
  // gone and the agreement gives none.
  bool bWithdrawn = false;
};

struct FileEntry {
  explicit FileEntry(const CspAllocator<BYTE>& allocator) : content(allocator) {}

  char szName[9] = {};
  DWORD dwAccessCondition = 0;  // a CARD_FILE_ACCESS_CONDITION
  CspBytes content;             // empty while not read or written
};

struct DirectoryEntry {
  explicit DirectoryEntry(const CspAllocator<BYTE>& allocator) : files(allocator), directories(allocator) {}

  char szName[9] = {};
  DWORD dwAccessCondition = 0;  // a CARD_DIRECTORY_ACCESS_CONDITION
  CspVector<FileEntry> files;
  CspVector<DirectoryEntry> directories;  // filled only in the root
};

// The card object the record owns. Its class lives in a group above this one, so the slot keeps
// the deleter of the type it was given; get() must name that same type.
class OwnedCardObject {
 public:
  OwnedCardObject() noexcept = default;
  OwnedCardObject(const OwnedCardObject&) = delete;
  OwnedCardObject& operator=(const OwnedCardObject&) = delete;
  ~OwnedCardObject() { reset(); }

  template <typename T>
  void reset(T* object) noexcept {
    reset();
    if (object == nullptr) return;
    m_pObject = object;
    m_pfnDelete = [](void* p) { delete static_cast<T*>(p); };
  }
  void reset() noexcept {
    void* object = m_pObject;
    void (*pfnDelete)(void*) = m_pfnDelete;
    m_pObject = nullptr;
    m_pfnDelete = nullptr;
    if (object != nullptr && pfnDelete != nullptr) pfnDelete(object);
  }
  template <typename T>
  T* get() const noexcept {
    return static_cast<T*>(m_pObject);
  }
  explicit operator bool() const noexcept { return m_pObject != nullptr; }

 private:
  void* m_pObject = nullptr;
  void (*m_pfnDelete)(void*) = nullptr;
};

struct MinidriverContext {
  // Takes the allocator from the CARD_DATA; the context lock is left uninitialised.
  explicit MinidriverContext(const CARD_DATA& cardData);
  ~MinidriverContext();
  MinidriverContext(const MinidriverContext&) = delete;
  MinidriverContext& operator=(const MinidriverContext&) = delete;

  CspAllocator<BYTE> allocator() const noexcept { return m_allocator; }

  SCARDCONTEXT m_hSCardCtx = 0;
  SCARDHANDLE m_hScard = 0;
  CspString m_strReaderName;
  BYTE m_bChallengeState = 0;
  BYTE m_abAuthenticated[8] = {};
  DWORD m_adwLinkedPin[8] = {};
  CspIndexMap<ContainerRecord> m_containers;
  CspIndexMap<AgreementRecord> m_agreements;
  DirectoryEntry m_root;
  OwnedCardObject m_pCard;
  HWND m_hParentWindow = nullptr;
  CRITICAL_SECTION m_csLock;

 private:
  CspAllocator<BYTE> m_allocator;
};

// The record of the CARD_DATA, or NULL.
MinidriverContext* contextOf(PCARD_DATA pCardData) noexcept;

// Allocates the record with the host's pfnCspAlloc and constructs it (lock not initialised, not
// stored in pvVendorSpecific); NULL without allocator callbacks or memory.
MinidriverContext* constructContextRecord(PCARD_DATA pCardData) noexcept;
// Destroys the record (lock not deleted) and gives its memory back through pfnCspFree.
void destroyContextRecord(PCARD_DATA pCardData, MinidriverContext* pContext) noexcept;

// Lock and state.
bool enterContext(PCARD_DATA pCardData);
void leaveContext(PCARD_DATA pCardData);
void setContextState(PCARD_DATA pCardData, BYTE bState);
BYTE getContextState(PCARD_DATA pCardData);
void setContextParentWindow(PCARD_DATA pCardData, HWND hWindow);
HWND getContextParentWindow(PCARD_DATA pCardData);

// PIN roles: ids 1 to 7; 0xFF or 0xFFFFFFFF means all.
inline constexpr DWORD kAllPinIds = 0xFFFFFFFFu;
inline constexpr DWORD kNoPinId = 0xFFFFFFFEu;  // "none" for the second id of isPinAuthenticated
void setPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, BYTE value);
void setPinPairAuthenticated(PCARD_DATA pCardData, DWORD pinId, DWORD otherPinId, BYTE value);
bool isPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, DWORD otherPinId = kNoPinId);
bool isAnyPinAuthenticated(PCARD_DATA pCardData);
bool isUserOrAdminAuthenticated(PCARD_DATA pCardData);
bool getLinkedPin(PCARD_DATA pCardData, DWORD pinId, DWORD& linkedPinId);

// Container map.
DWORD createContainer(PCARD_DATA pCardData, BYTE index, DWORD keySpec, DWORD keySize, BYTE pinId,
                      std::string_view name, std::span<const BYTE> keyId, std::span<const BYTE> publicKey);
DWORD removeContainer(PCARD_DATA pCardData, BYTE index);
// pIndex may be NULL; ppRecord may not.
DWORD findContainerByKeyId(PCARD_DATA pCardData, std::span<const BYTE> keyId, BYTE* pIndex,
                           ContainerRecord** ppRecord);
DWORD getContainerRecord(PCARD_DATA pCardData, BYTE index, ContainerRecord** ppRecord);
DWORD getContainerKeyId(PCARD_DATA pCardData, BYTE index, std::vector<BYTE>& keyId);
DWORD getContainerSummary(PCARD_DATA pCardData, BYTE index, std::vector<BYTE>& keyId, std::string& name,
                          bool& empty);
DWORD getContainerDetails(PCARD_DATA pCardData, BYTE index, DWORD& keySize, bool& isRsa, bool& isExchange,
                          DWORD& keySpec, BYTE& pinId, BYTE& alternatePinId, BYTE& userConsent,
                          BYTE& secureMessaging, DWORD& fixedMechanism, std::vector<BYTE>& publicKey);
DWORD getContainerKeySpec(PCARD_DATA pCardData, BYTE index, DWORD& keySpec);
bool hasContainerPublicKey(PCARD_DATA pCardData, BYTE index);
DWORD setContainerKeyId(PCARD_DATA pCardData, BYTE index, std::span<const BYTE> keyId);
DWORD setContainerPublicKey(PCARD_DATA pCardData, BYTE index, std::span<const BYTE> publicKey);

// Key agreements.
DWORD addDhAgreement(PCARD_DATA pCardData, BYTE& index, std::span<const BYTE> secret, DWORD secretLength);
// SCARD_E_NO_KEY_CONTAINER for a withdrawn agreement.
DWORD getDhAgreement(PCARD_DATA pCardData, BYTE index, std::vector<BYTE>& secret, DWORD& secretLength);
// The container and its public key the agreement was made with.
DWORD setDhAgreementKey(PCARD_DATA pCardData, BYTE index, BYTE containerIndex, std::span<const BYTE> publicKey);
DWORD removeDhAgreement(PCARD_DATA pCardData, BYTE index);

// File table; an empty directory name is the root. A name is cut to its first 8 characters (and at
// a NUL) and then compared whole with the stored name.
bool hasContextFileTable(PCARD_DATA pCardData);
DWORD addContextDirectory(PCARD_DATA pCardData, std::string_view name, DWORD accessCondition);
DWORD addContextFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                     DWORD accessCondition, std::span<const BYTE> content);
DWORD removeContextDirectory(PCARD_DATA pCardData, std::string_view name);
DWORD removeContextFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName);
DWORD findContextDirectory(PCARD_DATA pCardData, std::string_view name, DirectoryEntry** ppEntry);
// Both outputs optional; ppContent gives the stored content.
DWORD findContextFile(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                      CspBytes** ppContent, DWORD* pdwAccessCondition);
DWORD setContextFileContent(PCARD_DATA pCardData, std::string_view directoryName, std::string_view fileName,
                            std::span<const BYTE> content, CspBytes** ppContent = nullptr);

// Whether a stored name answers a requested one.
bool contextNameMatches(const char* storedName, std::string_view requestedName);

// Dump and text.
void dumpContext(PCARD_DATA pCardData);
std::string guidToString(const GUID& guid, bool bSet);
inline std::string guidToString(const std::optional<GUID>& guid) {
  return guid ? guidToString(*guid, true) : std::string();
}

}  // namespace kelvane::minidriver
