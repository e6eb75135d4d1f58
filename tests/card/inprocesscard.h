// The in-process transport: virtual cards in the readers of the scripted PC/SC backend, so a
// test drives the WinSCard functions against the card without a daemon.
//
//   vcard::VirtualCard card(vcard::preset("piv"));
//   vcard::InProcessCards pcsc;
//   platform::pcsc::ScopedScardBackend installed(pcsc);
//   std::size_t reader = pcsc.addCard(card, u"Virtual PCD 00 00");
//   ... SCardConnectW / SCardTransmit ...
//
// The card is powered while it is in the reader; a reset or unpower from any handle
// (SCardReconnect, SCardDisconnect) resets it, and a fault rule that drops the connection
// removes it from the reader (SCARD_W_REMOVED_CARD, or SCARD_E_NO_SMARTCARD for an absent card);
// a reset rule marks every handle on it reset (SCARD_W_RESET_CARD until SCardReconnect). The backend's scripting and call records stay available.
#pragma once

#include <map>
#include <string>

#include "platform/pcsc/scriptedbackend.h"
#include "tests/card/virtualcard.h"

namespace vcard {

class InProcessCards : public platform::pcsc::ScriptedScardBackend {
public:
    // Adds a reader holding the card (not owned; it must outlive the backend's use).
    std::size_t addCard(VirtualCard& card, std::u16string readerName);
    // Takes the card out of the reader (powering it off) and puts it back (powering it on).
    void removeCard(std::size_t reader);
    void insertCard(std::size_t reader);

    LONG reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                   DWORD* activeProtocol) override;
    LONG disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;

private:
    VirtualCard* cardOf(SCARDHANDLE handle);
    void applyDisposition(VirtualCard* card, DWORD disposition);

    std::mutex m_cardsMutex;
    std::map<std::size_t, VirtualCard*> m_cards;       // reader index -> card
    std::map<std::size_t, std::u16string> m_names;      // reader index -> name
    std::map<SCARDHANDLE, std::size_t> m_handleReader;  // connected handles
};

// A test's connection to one card: the backend installed with the card in "Virtual PCD 00 00",
// a context and a shared handle (T=0 or T=1), disconnected and released at the end.
class InProcessConnection {
public:
    explicit InProcessConnection(VirtualCard& card);
    ~InProcessConnection();
    InProcessConnection(const InProcessConnection&) = delete;
    InProcessConnection& operator=(const InProcessConnection&) = delete;

    bool connected() const { return handle != 0; }

    InProcessCards pcsc;
    SCARDCONTEXT context = 0;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;

private:
    platform::pcsc::ScopedScardBackend m_installed;
};

}  // namespace vcard
