// The per-card context's lifetime and its binding to a card object: made by CardAcquireContext,
// freed by CardDeleteContext, rebound whenever the host hands the CARD_DATA new PC/SC handles.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/containermap.h"
#include "minidriver/entry/context/cardmod.h"
#include "platform/wintypes.h"

namespace kelvane::minidriver {

class SmartcardInterface;

// Makes the card object for the host's handles. Tests put their own in place; the default builds
// the PIV card object (createTavrinSmartcard).
using SmartcardFactory = std::function<std::unique_ptr<SmartcardInterface>(SCARDCONTEXT, SCARDHANDLE)>;
// An empty factory restores the default.
void setSmartcardFactory(SmartcardFactory factory);

// Allocates the record with the host's allocator and stores it in pvVendorSpecific, with its
// context lock held by the caller: 0, SCARD_E_INVALID_PARAMETER or SCARD_E_NO_MEMORY.
DWORD acquireContext(PCARD_DATA pCardData);
// Frees the record (and its card object); pvVendorSpecific NULL afterwards. 0, or
// SCARD_E_INVALID_PARAMETER without a record. The caller must not hold the context lock.
DWORD deleteContext(PCARD_DATA pCardData);
// Whether the record names a context that this process acquired and has not deleted.
bool holdsLiveContext(PCARD_DATA pCardData);
// A new card object for the host's handles, and the container map filled from it: 0,
// SCARD_E_INVALID_PARAMETER without a record, SCARD_E_UNEXPECTED when the card object is not
// valid (the record then has none). With fromCache, whether a card object that was not valid had
// worked from entries of the reader's cache that it did not write (`workedFromCache`).
DWORD buildContextSmartcard(PCARD_DATA pCardData, bool* fromCache = nullptr);
// Drops everything of the record's binding to the card (handles, roles, containers, the file
// table, the card object); the record itself stays.
void unbindContext(PCARD_DATA pCardData);
// The record's card object, rebuilt first when the host's handles changed; NULL when there is none.
SmartcardInterface* getContextSmartcard(PCARD_DATA pCardData);
// After another process changed the card (SmartcardInterface::readCardFreshness): the card
// object loads the card's content again and the record's container map and file table are built
// from it as a new binding builds them. What is not card content stays: the handles, the PIN
// roles (the card keeps its security status), the challenge state, the parent window and the
// agreements, of which those over a container whose key changed or went are withdrawn. 0, or the
// failure, after which the record is unbound (the next call binds it anew).
DWORD reloadContextCard(PCARD_DATA pCardData);
// When the card object read content that the user PIN released (readContentAfterPin): the new
// containers join the record's map and "cmapfile" and the certificate files follow.
void takeContentReleasedByPin(PCARD_DATA pCardData, SmartcardInterface& card);

// The container name that "UseGuidAsContainerName" gives a description: the MD5 digest of its key
// identifier, the first 39 bytes of its zero-padded name field and the card identifier, as a
// braced lower-case GUID text.
std::string containerGuidName(const ContainerMapEntry& description, const std::vector<BYTE>& cardId);

}  // namespace kelvane::minidriver
