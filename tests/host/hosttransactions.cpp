/*
 * Puts a card transaction around calls that go through a CARD_DATA's function table. A
 * process-wide map, keyed by the CARD_DATA's address and guarded by one mutex, keeps the
 * minidriver's own functions, the hold setting and the failed begins. acquireAsHost swaps the
 * table entries for wrappers, and each wrapper looks its record up, opens a HeldCall and forwards.
 * The HostTransactions object must exist before the acquisition and outlive the calls made through
 * the table.
 */
#include "tests/host/hosttransactions.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/pcsc/winscard.h"

namespace kelvane::testing {

namespace {

struct Record {
  bool hold = true;
  CARD_DATA minidriver{};  // the table as the minidriver filled it
  std::vector<TransactionFailure> failures;
};

std::mutex& recordsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<const CARD_DATA*, Record>& records() {
  static std::map<const CARD_DATA*, Record> map;
  return map;
}

// The transaction around one call; nothing without a card handle or when the host holds none.
class HeldCall {
 public:
  HeldCall(PCARD_DATA data, bool hold, const char* call) {
    if (!hold || data == nullptr || data->hScard == 0) return;
    // The handle is kept here so that the destructor ends the transaction on the same card even if
    // the call changes hScard. Zero means there is nothing to end.
    m_hCard = data->hScard;
    const LONG begun = SCardBeginTransaction(m_hCard);
    if (begun == SCARD_S_SUCCESS) return;
    m_hCard = 0;
    // Locked after the begin, which can wait on another process, so other records stay reachable
    // meanwhile. The mutex is not recursive, so a HeldCall must not be built by code that already
    // holds it.
    std::lock_guard lock(recordsMutex());
    auto it = records().find(data);
    if (it != records().end()) it->second.failures.push_back({call, begun});
  }
  ~HeldCall() {
    if (m_hCard != 0) SCardEndTransaction(m_hCard, SCARD_LEAVE_CARD);
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

 private:
  SCARDHANDLE m_hCard = 0;
};

template <typename Member>
struct MemberOf;
// Takes the function pointer type out of a member pointer, so that Wrapper's specialisation can
// deduce the argument list of each table entry.
template <typename T>
struct MemberOf<T CARD_DATA::*> {
  using type = T;
};

// The wrapper of one table entry: the minidriver's function for this CARD_DATA inside the
// transaction.
template <auto Field, const char* Name, typename Function = typename MemberOf<decltype(Field)>::type>
struct Wrapper;
template <auto Field, const char* Name, typename... Args>
struct Wrapper<Field, Name, DWORD (*)(PCARD_DATA, Args...)> {
  static DWORD call(PCARD_DATA data, Args... args) {
    DWORD (*minidriver)(PCARD_DATA, Args...) = nullptr;
    bool hold = false;
    {
      // The function and the setting are copied out and the lock dropped before the call. Held any
      // longer, it would deadlock on a failed begin or when the minidriver calls back through the
      // table.
      std::lock_guard lock(recordsMutex());
      auto it = records().find(data);
      if (it != records().end()) {
        minidriver = it->second.minidriver.*Field;
        hold = it->second.hold;
      }
    }
    if (minidriver == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
    HeldCall held(data, hold, Name);
    // The result is computed before held is destroyed, so the transaction covers the whole call.
    return minidriver(data, args...);
  }
};

// Every Card* entry of the table.
#define MD_HOST_CARD_FUNCTIONS(X)                                                                                  \
  X(CardDeleteContext) X(CardQueryCapabilities) X(CardDeleteContainer) X(CardCreateContainer)                      \
  X(CardGetContainerInfo) X(CardAuthenticatePin) X(CardGetChallenge) X(CardAuthenticateChallenge)                  \
  X(CardUnblockPin) X(CardChangeAuthenticator) X(CardDeauthenticate) X(CardCreateDirectory)                        \
  X(CardDeleteDirectory) X(CardCreateFile) X(CardReadFile) X(CardWriteFile) X(CardDeleteFile) X(CardEnumFiles)     \
  X(CardGetFileInfo) X(CardQueryFreeSpace) X(CardQueryKeySizes) X(CardSignData) X(CardRSADecrypt)                  \
  X(CardConstructDHAgreement) X(CardDeriveKey) X(CardDestroyDHAgreement) X(CardGetChallengeEx)                     \
  X(CardAuthenticateEx) X(CardChangeAuthenticatorEx) X(CardDeauthenticateEx) X(CardGetContainerProperty)           \
  X(CardSetContainerProperty) X(CardGetProperty) X(CardSetProperty) X(CardImportSessionKey)                        \
  X(CardGetSharedKeyHandle) X(CardGetAlgorithmProperty) X(CardGetKeyProperty) X(CardSetKeyProperty)               \
  X(CardDestroyKey) X(CardProcessEncryptedData) X(CardCreateContainerEx)

// A string literal cannot be a template argument, so each name gets an array of its own:
// CardSignData yields kCardSignData, holding "CardSignData".
#define MD_HOST_CALL_NAME(name) constexpr char k##name[] = #name;
MD_HOST_CARD_FUNCTIONS(MD_HOST_CALL_NAME)
#undef MD_HOST_CALL_NAME

// Keeps what the minidriver put in the table and puts the wrappers in its place; an entry that
// is a wrapper already (an acquisition that left the table alone) keeps the function kept before.
void wrapTable(CARD_DATA& table, CARD_DATA& minidriver) {
// Storing a wrapper as the minidriver's function would make it call itself without end, hence the
// first test. A null entry stays null, so a function the minidriver does not offer still shows as
// absent.
#define MD_HOST_WRAP(name)                                                              \
  {                                                                                     \
    constexpr auto wrapper = &Wrapper<&CARD_DATA::pfn##name, k##name>::call;            \
    if (table.pfn##name != wrapper) minidriver.pfn##name = table.pfn##name;             \
    if (table.pfn##name != nullptr) table.pfn##name = wrapper;                          \
  }
  MD_HOST_CARD_FUNCTIONS(MD_HOST_WRAP)
#undef MD_HOST_WRAP
}

}  // namespace

bool hostTransactionsByDefault() {
  const char* off = std::getenv("MD_HOST_NO_TRANSACTION");
  // Unset, empty and exactly "0" keep transactions on; any other text, "00" included, turns them
  // off.
  return off == nullptr || *off == '\0' || std::strcmp(off, "0") == 0;
}

HostTransactions::HostTransactions(CARD_DATA& cardData) : m_pCardData(&cardData) {
  std::lock_guard lock(recordsMutex());
  records()[m_pCardData].hold = hostTransactionsByDefault();
}

HostTransactions::~HostTransactions() {
  std::lock_guard lock(recordsMutex());
  // Wrappers may still sit in the table after this; they find no record and answer
  // SCARD_E_UNEXPECTED.
  records().erase(m_pCardData);
}

void HostTransactions::setHold(bool hold) {
  std::lock_guard lock(recordsMutex());
  // Applies from the next call on, since a wrapper already running has read its own copy.
  records()[m_pCardData].hold = hold;
}

bool HostTransactions::hold() const {
  std::lock_guard lock(recordsMutex());
  return records()[m_pCardData].hold;
}

std::vector<TransactionFailure> HostTransactions::failures() const {
  std::lock_guard lock(recordsMutex());
  return records()[m_pCardData].failures;
}

DWORD acquireAsHost(PFN_CARD_ACQUIRE_CONTEXT acquire, CARD_DATA& cardData, DWORD dwFlags) {
  if (acquire == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  bool registered = false;
  bool hold = false;
  {
    std::lock_guard lock(recordsMutex());
    auto it = records().find(&cardData);
    registered = it != records().end();
    hold = registered && it->second.hold;
  }
  if (!registered) return acquire(&cardData, dwFlags);
  DWORD result = 0;
  {
    // The inner scope ends the transaction before the table is wrapped and the mutex taken again.
    HeldCall held(&cardData, hold, "CardAcquireContext");
    result = acquire(&cardData, dwFlags);
  }
  if (result == 0) {
    std::lock_guard lock(recordsMutex());
    // Looked up afresh because the mutex was free during the acquisition, so the earlier iterator
    // may no longer be valid.
    auto it = records().find(&cardData);
    if (it != records().end()) wrapTable(cardData, it->second.minidriver);
  }
  return result;
}

}  // namespace kelvane::testing
