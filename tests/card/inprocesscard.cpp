/*
 * Puts virtual cards behind the scripted PC/SC backend: a transmitted command reaches the card
 * through a handler set for its reader, and the card's answer or fault comes back as response
 * bytes or a PC/SC error code. Connecting records which reader a handle belongs to, so that a
 * later reconnect or disconnect can find the card and reset or power-cycle it. One mutex guards
 * the maps used for these lookups.
 */
#include "tests/card/inprocesscard.h"

#include <chrono>
#include <thread>

#include "platform/pcsc/winscard.h"

namespace vcard {

std::size_t InProcessCards::addCard(VirtualCard& card, std::u16string readerName) {
    platform::pcsc::ScriptedReader reader(std::move(readerName));
    reader.protocol = card.protocol() == Protocol::T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    reader.atr = card.atr();
    std::size_t index = addReader(reader);  // copies the setup; reader.name stays ours
    {
        std::lock_guard lock(m_cardsMutex);
        m_cards[index] = &card;
        m_names[index] = reader.name;
    }
    card.powerOn();
    // Runs without holding m_cardsMutex, because removeCard locks it on a drop and would deadlock
    // if it were already held. The card is captured by reference and must outlive the handler.
    setTransmitHandler(index, [this, index, &card](DWORD, const std::vector<BYTE>& command,
                                                   std::vector<BYTE>& response) -> LONG {
        Answer a = card.exchange(command);
        if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
        // Faults are checked before the response, so that a drop or reset without response bytes
        // is not reported as a mute card. The delay above applies to them too.
        if (a.drop) {
            removeCard(index);
            return a.absent ? SCARD_E_NO_SMARTCARD : SCARD_W_REMOVED_CARD;
        }
        if (a.reset) {
            // Every handle on the card, this one too, sees the reset until it reconnects.
            resetCard(index);
            return SCARD_W_RESET_CARD;
        }
        // A card that does not answer is a mute card to the reader.
        if (a.response.empty()) return SCARD_W_UNRESPONSIVE_CARD;
        response = std::move(a.response);
        return SCARD_S_SUCCESS;
    });
    return index;
}

void InProcessCards::removeCard(std::size_t reader) {
    ScriptedScardBackend::removeCard(reader);
    std::lock_guard lock(m_cardsMutex);
    auto it = m_cards.find(reader);
    if (it != m_cards.end()) it->second->powerOff();
}

void InProcessCards::insertCard(std::size_t reader) {
    {
        std::lock_guard lock(m_cardsMutex);
        auto it = m_cards.find(reader);
        // Powered before the backend shows the card, so a client that connects at once finds it
        // running; removeCard works in the opposite order.
        if (it != m_cards.end()) it->second->powerOn();
    }
    ScriptedScardBackend::insertCard(reader);
}

// Goes from handle to reader index to card and gives null when either step finds nothing;
// applyDisposition accepts that null.
VirtualCard* InProcessCards::cardOf(SCARDHANDLE handle) {
    std::lock_guard lock(m_cardsMutex);
    auto h = m_handleReader.find(handle);
    if (h == m_handleReader.end()) return nullptr;
    auto c = m_cards.find(h->second);
    return c == m_cards.end() ? nullptr : c->second;
}

// Reset and unpower as the backend counts them (it marks the other handles reset for both).
void InProcessCards::applyDisposition(VirtualCard* card, DWORD disposition) {
    if (!card) return;
    if (disposition == SCARD_RESET_CARD) {
        card->reset();
    } else if (disposition == SCARD_UNPOWER_CARD) {
        card->powerOff();
        card->powerOn();  // the reader powers it again for the next command
    }
}

LONG InProcessCards::connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode,
                             DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) {
    LONG r = ScriptedScardBackend::connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    if (r != SCARD_S_SUCCESS) return r;
    std::lock_guard lock(m_cardsMutex);
    // The reader index is found by name; if two readers shared a name, the higher index would be
    // recorded.
    for (const auto& [index, name] : m_names)
        if (name == reader) m_handleReader[*card] = index;
    return r;
}

LONG InProcessCards::reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                               DWORD* activeProtocol) {
    LONG r = ScriptedScardBackend::reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
    if (r == SCARD_S_SUCCESS) applyDisposition(cardOf(card), initialization);
    return r;
}

LONG InProcessCards::disconnect(SCARDHANDLE card, DWORD disposition) {
    // Looked up before the mapping is erased below. If the backend refuses the disconnect, the
    // mapping stays and the handle can still be resolved.
    VirtualCard* target = cardOf(card);
    LONG r = ScriptedScardBackend::disconnect(card, disposition);
    if (r == SCARD_S_SUCCESS) {
        applyDisposition(target, disposition);
        std::lock_guard lock(m_cardsMutex);
        m_handleReader.erase(card);
    }
    return r;
}

// The backend is installed before this body runs and stays so until the destructor's body has
// ended, so the SCard calls in both reach it. A failed step leaves handle at 0, which connected()
// reports; a context already obtained is still released.
InProcessConnection::InProcessConnection(VirtualCard& card) : m_installed(pcsc) {
    pcsc.addCard(card, u"Virtual PCD 00 00");
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return;
    if (SCardConnectW(context, u"Virtual PCD 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &handle, &protocol) != SCARD_S_SUCCESS)
        handle = 0;
}

InProcessConnection::~InProcessConnection() {
    if (handle != 0) SCardDisconnect(handle, SCARD_LEAVE_CARD);
    if (context != 0) SCardReleaseContext(context);
}

}  // namespace vcard
