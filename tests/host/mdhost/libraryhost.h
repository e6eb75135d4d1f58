// The library host: plays the Windows smart-card stack towards the delivered libraries. It loads
// the loader library as the stack does, connects to a reader with the WinSCard functions, fills
// CARD_DATA (the counting host allocator, the card's ATR from SCardStatusW and its name from the
// card database with SCardListCardsW) and calls CardAcquireContext and then the table, each call
// inside the card transaction as the stack holds it (hosttransactions.h; setCardTransactions(false)
// or MD_HOST_NO_TRANSACTION=1 for a host that takes none).
//
//   LibraryHost host(shimPath);
//   host.connect(u"Virtual PCD 00 00");
//   host.acquireContext();  host.queryCapabilities(caps);  host.deleteContext();
//   host.allocator().liveBlocks() == 0
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "tests/host/hostallocator.h"
#include "tests/host/hosttransactions.h"

namespace kelvane::testing {

// The readers of a fresh PC/SC context (empty when there is none).
std::vector<std::u16string> listReaders();

class LibraryHost {
 public:
  // Loads the library (immediate binding, local scope) and resolves its CardAcquireContext.
  explicit LibraryHost(const std::string& libraryPath);
  // The CardAcquireContext of groups linked into the process, in place of a library.
  explicit LibraryHost(PFN_CARD_ACQUIRE_CONTEXT acquire);
  // Deletes a context still held, disconnects, releases the PC/SC context, unloads the library.
  ~LibraryHost();
  LibraryHost(const LibraryHost&) = delete;
  LibraryHost& operator=(const LibraryHost&) = delete;

  bool loaded() const { return m_pfnAcquire != nullptr; }
  // Why loading or the last step failed.
  const std::string& error() const { return m_error; }

  // Whether each call of the table, CardAcquireContext included, runs inside the card transaction
  // (the environment's choice, hostTransactionsByDefault, until set).
  void setCardTransactions(bool hold) { m_transactions.setHold(hold); }
  bool cardTransactions() const { return m_transactions.hold(); }
  // The calls whose SCardBeginTransaction failed (each went to the minidriver without it).
  std::vector<TransactionFailure> transactionFailures() const { return m_transactions.failures(); }

  // A PC/SC context, a shared connection (T=0 or T=1), the ATR and the card database's first
  // name for it: SCARD_E_UNKNOWN_CARD when the database has none.
  LONG connect(const std::u16string& reader);
  DWORD acquireContext(DWORD dwFlags = 0);
  // The library's CardAcquireContext (null when it did not load), as it is: acquireAsHost holds the
  // transaction around it.
  PFN_CARD_ACQUIRE_CONTEXT acquireFunction() const { return m_pfnAcquire; }
  // Through the table; SCARD_E_UNEXPECTED without a filled table.
  DWORD queryCapabilities(CARD_CAPABILITIES& capabilities);
  DWORD deleteContext();

  CARD_DATA& cardData() { return m_cardData; }
  HostAllocator& allocator() { return *m_allocator; }
  const std::u16string& cardName() const { return m_cardName; }
  const std::vector<BYTE>& atr() const { return m_atr; }

 private:
  void* m_library = nullptr;
  PFN_CARD_ACQUIRE_CONTEXT m_pfnAcquire = nullptr;
  std::unique_ptr<HostAllocator> m_allocator;
  SCARDCONTEXT m_hContext = 0;
  SCARDHANDLE m_hCard = 0;
  std::vector<BYTE> m_atr;
  std::u16string m_cardName;
  CARD_DATA m_cardData{};
  HostTransactions m_transactions{m_cardData};
  std::string m_error;
};

// A host of the library connected to the reader, loaded again until the card is there or the time
// is up (pcscd sees a card some time after vpcd connected it). Null when it did not load or
// connect, with the reason in `error`.
std::unique_ptr<LibraryHost> connectWhenPresent(const std::string& libraryPath, const std::u16string& reader,
                                                std::chrono::milliseconds timeout, std::string& error);

// Waits until pcscd reports the reader empty; false on timeout. A card taken out of vpcd and the
// next one put in before pcscd polled the reader look like one card that is never powered up.
bool waitCardAbsent(const std::u16string& reader, std::chrono::milliseconds timeout);

// Runs "<program> --library <library> --reader <reader>" (the mdhost of another process of the
// session) and waits for it: its exit code, or -1 when it could not run or did not exit.
int runHostReader(const std::string& program, const std::string& libraryPath, const std::string& reader);
// The same with --demo and the preset's PIN.
int runHostDemo(const std::string& program, const std::string& libraryPath, const std::string& reader,
                const std::string& preset);
// "<program> --pairing-code --reader <reader> --preset <preset>": the preset's pairing code stored
// for the card in the reader, as its user sets it up.
int runHostPairingCode(const std::string& program, const std::string& reader, const std::string& preset);

}  // namespace kelvane::testing
