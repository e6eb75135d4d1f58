// The virtual card through the WinSCard functions over the scripted backend (no daemon).
#include <gtest/gtest.h>

#include "platform/pcsc/winscard.h"
#include "tests/card/exchanges.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace vcard {
namespace {

// Runs WinSCard calls against a virtual card living in the same process. A test builds a
// VirtualCard from a preset, adds it to an InProcessCards backend under this one reader name and
// installs the backend for a scope, so that the SCard functions reach the card. Resets, removals
// and status words are then checked from both sides: by the return code and bytes the caller gets,
// and by the state of the card object.
const char16_t* const kReader = u"Virtual PCD 00 00";

class InProcess : public ::testing::Test {
protected:
    // A test calls this before connect, since the handle is opened from the context made here. The
    // ASSERT leaves only this helper, not the calling test.
    void insert(const std::string& presetName) {
        m_card = std::make_unique<VirtualCard>(preset(presetName));
        m_reader = m_pcsc.addCard(*m_card, kReader);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx), SCARD_S_SUCCESS);
    }
    // Runs also when a fatal assertion cut the test short; a zero context means that none was
    // established.
    void TearDown() override {
        if (m_ctx) SCardReleaseContext(m_ctx);
    }

    // Both protocols are offered and the chosen one comes back in protocol, which transmit needs
    // later. EXPECT is used because the ASSERT macros cannot stand in a function that returns a
    // value.
    SCARDHANDLE connect(DWORD& protocol) {
        SCARDHANDLE h = 0;
        EXPECT_EQ(SCardConnectW(m_ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
                  SCARD_S_SUCCESS);
        return h;
    }

    static LONG transmit(SCARDHANDLE h, DWORD protocol, const Bytes& command, Bytes& response) {
        // Room for the longest extended answer: 65536 data bytes and the two of the status word.
        response.assign(65538, 0);
        DWORD n = static_cast<DWORD>(response.size());
        // The header passed has to match the protocol agreed at connect.
        LONG r = SCardTransmit(h, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command.data(),
                               static_cast<DWORD>(command.size()), nullptr, response.data(), &n);
        // After a failure the buffer is emptied, so a test cannot mistake its zero filling for an
        // answer.
        response.resize(r == SCARD_S_SUCCESS ? n : 0);
        return r;
    }

    InProcessCards m_pcsc;
    // Declared after m_pcsc, so the backend exists before it is installed and outlives the
    // installation on the way down.
    platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
    std::unique_ptr<VirtualCard> m_card;
    std::size_t m_reader = 0;
    SCARDCONTEXT m_ctx = 0;
};

// The same table as the tests through pcscd: the bytes must be the same.
TEST(InProcessExchanges, CarryTheSameBytesAsThroughPcscd) {
    for (const auto& scenario : exchangeScenarios()) {
        SCOPED_TRACE(scenario.name);
        // A new card, backend and context for each scenario, so no selection or count carries over
        // from the one before.
        VirtualCard card(preset(scenario.preset));
        for (const auto& [tag, object] : scenario.objects) card.putObject(tag, object);
        InProcessCards pcsc;
        platform::pcsc::ScopedScardBackend installed(pcsc);
        pcsc.addCard(card, kReader);
        SCARDCONTEXT ctx = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
        SCARDHANDLE h = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnectW(ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, scenario.preset == "piv-t0" ? DWORD(SCARD_PROTOCOL_T0) : DWORD(SCARD_PROTOCOL_T1));
        for (const auto& step : scenario.steps) {
            std::vector<BYTE> response(65538);
            DWORD n = static_cast<DWORD>(response.size());
            ASSERT_EQ(SCardTransmit(h, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, step.command.data(),
                                    static_cast<DWORD>(step.command.size()), nullptr, response.data(), &n),
                      SCARD_S_SUCCESS);
            // n went in as the capacity and came back as the length of the answer.
            response.resize(n);
            EXPECT_EQ(toHex(response), toHex(step.expected)) << toHex(step.command);
        }
        // One command at the card for each step: a scenario of three steps must leave the count at
        // 3, so an extra command slipped in on the way would show.
        EXPECT_EQ(card.apduCount(), scenario.steps.size());
        SCardDisconnect(h, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
    }
}

TEST_F(InProcess, AtrAndStatusComeFromTheCard) {
    insert("piv");
    DWORD protocol = 0;
    SCARDHANDLE h = connect(protocol);
    BYTE atr[36];
    // atrLen goes in as the size of the buffer and comes out as the length of the ATR.
    DWORD atrLen = sizeof atr, state = 0, proto = 0;
    ASSERT_EQ(SCardStatusW(h, nullptr, nullptr, &state, &proto, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(Bytes(atr, atr + atrLen)), toHex(m_card->atr()));
    EXPECT_EQ(proto, DWORD(SCARD_PROTOCOL_T1));
}

TEST_F(InProcess, ResetFromAnotherHandleShowsAsResetCard) {
    insert("piv");
    DWORD p1 = 0, p2 = 0;
    // Two shared handles on one card, so that one can reset it behind the other's back.
    SCARDHANDLE first = connect(p1), second = connect(p2);
    Bytes response;
    ASSERT_EQ(transmit(first, p1, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);
    // Applications are counted from 0; -1 stands for none selected.
    EXPECT_EQ(m_card->selectedApplication(), 0);
    DWORD active = 0;
    ASSERT_EQ(SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active),
              SCARD_S_SUCCESS);
    // The handle that did not ask for the reset learns of it at its next transmit.
    EXPECT_EQ(transmit(first, p1, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response), SCARD_W_RESET_CARD);
    // Reconnecting acknowledges the reset; with SCARD_LEAVE_CARD it causes no second one.
    ASSERT_EQ(SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &p1),
              SCARD_S_SUCCESS);
    ASSERT_EQ(transmit(first, p1, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(response), "6D 00");  // the reset cleared the selection
}

TEST_F(InProcess, DisconnectWithResetResetsTheCard) {
    insert("piv");
    DWORD p1 = 0, p2 = 0;
    SCARDHANDLE first = connect(p1), second = connect(p2);
    Bytes response;
    ASSERT_EQ(transmit(first, p1, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardDisconnect(second, SCARD_RESET_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(m_card->selectedApplication(), -1);
    EXPECT_EQ(transmit(first, p1, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response), SCARD_W_RESET_CARD);
    // The same answer again: reporting the reset does not clear it, only the reconnect below does.
    ASSERT_EQ(transmit(first, p1, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_W_RESET_CARD);
    ASSERT_EQ(SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &p1), SCARD_S_SUCCESS);
    ASSERT_EQ(transmit(first, p1, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);
    // A failed disconnect leaves the card alone.
    m_pcsc.scriptResult(platform::pcsc::ScardFunction::Disconnect, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(SCardDisconnect(first, SCARD_RESET_CARD), SCARD_E_SHARING_VIOLATION);
    // Still the selection made just above; a reset would have left -1.
    EXPECT_EQ(m_card->selectedApplication(), 0);
}

TEST_F(InProcess, RemovedOrDroppedCardIsReportedAsRemoved) {
    insert("piv");
    DWORD protocol = 0;
    SCARDHANDLE h = connect(protocol);
    Bytes response;
    // Takes the card out of the reader while the handle stays open.
    m_pcsc.removeCard(m_reader);
    EXPECT_FALSE(m_card->powered());
    EXPECT_EQ(transmit(h, protocol, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_W_REMOVED_CARD);
    m_pcsc.insertCard(m_reader);
    // Putting the card back is followed by a reconnect before the old handle is used again.
    ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS);
    ASSERT_EQ(transmit(h, protocol, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(response), "90 00");

    FaultRule drop;
    drop.name = "pulled";
    // Matches the start of the command, so the GET DATA below triggers the rule and a SELECT, 00
    // A4, does not.
    drop.pattern = fromHex("00 CB");
    drop.action = FaultRule::Action::Drop;
    m_card->addFault(drop);
    EXPECT_EQ(transmit(h, protocol, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response), SCARD_W_REMOVED_CARD);
    // This command does not match the rule; it fails because the card has been gone since the
    // drop.
    EXPECT_EQ(transmit(h, protocol, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_W_REMOVED_CARD);
}

TEST_F(InProcess, FaultStatusWordReachesTheCaller) {
    insert("piv-t0");
    FaultRule f;
    f.name = "busy";
    f.pattern = fromHex("00 A4");
    f.sw = 0x6A84;
    m_card->addFault(f);
    DWORD protocol = 0;
    SCARDHANDLE h = connect(protocol);
    Bytes response;
    // The call itself succeeds, since an error status word is still an answer from the card:
    // 0x6A84 arrives as the two bytes 6A 84, high byte first.
    ASSERT_EQ(transmit(h, protocol, fromHex("00 A4 04 00 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(response), "6A 84");
}

}  // namespace
}  // namespace vcard
