// The card transaction a host holds around each minidriver call, as the Windows smart-card stack
// (Base CSP and KSP) takes it around every call into a minidriver: SCardBeginTransaction on the
// CARD_DATA's card handle before the call, SCardEndTransaction(SCARD_LEAVE_CARD) after it. The
// card object builds its reader as running inside that transaction (initial depth 1) and takes
// none of its own, so without it two processes' commands can interleave inside one call.
//
//   HostTransactions held(cardData);                    // the host's record, before the acquisition
//   acquireAsHost(&CardAcquireContext, cardData, 0);     // in a transaction; wraps the table
//   cardData.pfnCardSignData(&cardData, &info);          // begin, the minidriver's call, end
//
// A host that takes none: MD_HOST_NO_TRANSACTION=1 in the environment (read when the record is
// made), or setHold(false); the table's wrappers then call the minidriver plainly.
//
// A begin that fails (a card reset or removed since the last call, a handle gone) is recorded and
// the call still goes to the minidriver, without the transaction: the minidriver meets the card's
// state itself (its reader reconnects a reset card when that is allowed, taking the transaction
// again for the rest of the call, and forgets what the card knew) and answers with its own code.
// The host ends only a transaction it got, and never reconnects behind the minidriver's back.
#pragma once

#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"

namespace kelvane::testing {

// The environment's choice for new records: false when MD_HOST_NO_TRANSACTION is set and not "0".
bool hostTransactionsByDefault();

struct TransactionFailure {
  std::string call;  // "CardSignData"
  LONG code = 0;     // what SCardBeginTransaction returned
};

// Registers a host's CARD_DATA for the transaction wrappers while it lives. Neither copied nor
// moved: the wrappers find the record by the CARD_DATA's address.
class HostTransactions {
 public:
  explicit HostTransactions(CARD_DATA& cardData);
  ~HostTransactions();
  HostTransactions(const HostTransactions&) = delete;
  HostTransactions& operator=(const HostTransactions&) = delete;

  void setHold(bool hold);
  bool hold() const;
  // The begins that failed, in call order.
  std::vector<TransactionFailure> failures() const;

 private:
  CARD_DATA* m_pCardData;
};

// CardAcquireContext as the host calls it: inside the card transaction when the CARD_DATA's
// record holds them; on success the Card* entries of the table are replaced by wrappers that
// hold it around each call. A CARD_DATA without a record is handed on plainly.
DWORD acquireAsHost(PFN_CARD_ACQUIRE_CONTEXT acquire, CARD_DATA& cardData, DWORD dwFlags);

}  // namespace kelvane::testing
