// The virtual card through the real stack: libpcsclite, pcscd and vpcd.
//
// Runs inside tests/pcsc-stack.sh (started by the CTest test that owns the stack): the vcard tool
// serves "Virtual PCD 00 00"; each test here puts its own card into "Virtual PCD 00 01".
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/card/exchanges.h"
#include "tests/card/presets.h"
#include "tests/card/vpcdcard.h"

namespace vcard {
namespace {

// Sends commands through the PC/SC API and compares what a client sees with the state of the
// virtual card behind vpcd. The fixture opens a context for each test; insert builds a card and
// the link that serves it, connect records the handles, and TearDown closes them, removes the card
// and waits until the reader is empty. Tests that insert a card share slot 1, so that wait keeps
// one test's card from being taken for the next one's. The card lives in the test process, which
// lets a test add faults or objects and read counters directly.
const char* const kReader0 = "Virtual PCD 00 00";
// Belongs to the port of slot 1 used in insert; the two must change together.
const char* const kReader1 = "Virtual PCD 00 01";

// Asks for the size first and then for the names, which come as one buffer of NUL-terminated
// strings closed by an empty one. Any failure, including having no readers, gives an empty list.
std::vector<std::string> listReaders(SCARDCONTEXT ctx) {
    DWORD size = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &size) != SCARD_S_SUCCESS) return {};
    std::vector<char> buf(size);
    if (SCardListReaders(ctx, nullptr, buf.data(), &size) != SCARD_S_SUCCESS) return {};
    std::vector<std::string> out;
    for (const char* p = buf.data(); p < buf.data() + size && *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

// Waits (through SCardGetStatusChange, not sleeps) until the reader shows a card or none.
bool waitForCard(SCARDCONTEXT ctx, const char* reader, bool present, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    SCARD_READERSTATE rs{};
    rs.szReader = reader;
    // UNAWARE makes the first call return at once with the current state, so a card that is
    // already there is not missed.
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 200 ms so that the deadline is looked at again even when nothing
        // changes; a timeout is therefore not an error.
        LONG r = SCardGetStatusChange(ctx, 200, &rs, 1);
        if (r == SCARD_S_SUCCESS || r == SCARD_E_TIMEOUT) {
            // A mute card counts as absent, since it cannot be used yet.
            bool isPresent = (rs.dwEventState & SCARD_STATE_PRESENT) && !(rs.dwEventState & SCARD_STATE_MUTE);
            if (isPresent == present) return true;
            // Hands the seen state back so that the next call blocks until something differs from
            // it; otherwise the loop would spin.
            rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;
        } else {
            return false;
        }
    }
    return false;
}

LONG transmit(SCARDHANDLE h, DWORD protocol, const Bytes& command, Bytes& response) {
    // Room for the largest extended answer, 65536 data bytes and the status word.
    response.assign(65538, 0);
    DWORD n = static_cast<DWORD>(response.size());
    LONG r = SCardTransmit(h, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command.data(),
                           static_cast<DWORD>(command.size()), nullptr, response.data(), &n);
    // Trims to the received length, and to nothing on an error, so that no filler zeros are taken
    // for an answer.
    response.resize(r == SCARD_S_SUCCESS ? n : 0);
    return r;
}

class PcscStack : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx), SCARD_S_SUCCESS); }

    void TearDown() override {
        // Results are ignored because a handle may belong to a card that a test has already
        // removed.
        for (SCARDHANDLE h : m_handles) SCardDisconnect(h, SCARD_LEAVE_CARD);
        // Null when the test inserted no card. A test may also have called remove itself, so it
        // can run twice on one link.
        if (m_vpcd) {
            m_vpcd->remove();
            EXPECT_TRUE(waitForCard(m_ctx, kReader1, false));
        }
        SCardReleaseContext(m_ctx);
    }

    // Puts a card of the preset into slot 1 and waits until pcscd sees it.
    VirtualCard& insert(const std::string& presetName) {
        // Replaces the previous card, so an earlier m_vpcd must be gone by then. The returned
        // reference is valid until the next insert.
        m_card = std::make_unique<VirtualCard>(preset(presetName));
        m_vpcd = std::make_unique<VpcdCard>(*m_card, VpcdCard::portForSlot(1));
        m_vpcd->insert();
        // Two stages: first the link to vpcd stands, then pcscd reports the card. Connecting
        // before the second could find an empty reader.
        EXPECT_TRUE(m_vpcd->waitConnected(std::chrono::seconds(10)));
        EXPECT_TRUE(waitForCard(m_ctx, kReader1, true));
        return *m_card;
    }

    SCARDHANDLE connect(const char* reader, DWORD& protocol) {
        SCARDHANDLE h = 0;
        LONG r = SCardConnect(m_ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol);
        EXPECT_EQ(r, SCARD_S_SUCCESS);
        // Only handles that were really opened are kept for TearDown; on failure the caller gets 0
        // and a recorded test failure.
        if (r == SCARD_S_SUCCESS) m_handles.push_back(h);
        return h;
    }

    SCARDCONTEXT m_ctx = 0;
    std::unique_ptr<VirtualCard> m_card;
    // Declared after m_card so that it is destroyed first, before the card it was built on.
    std::unique_ptr<VpcdCard> m_vpcd;
    // TearDown does not empty this list; a test that calls it midway must do so.
    std::vector<SCARDHANDLE> m_handles;
};

TEST_F(PcscStack, ReadersAppearAndTheToolsCardAnswers) {
    std::vector<std::string> readers = listReaders(m_ctx);
    EXPECT_NE(std::find(readers.begin(), readers.end(), kReader0), readers.end());
    EXPECT_NE(std::find(readers.begin(), readers.end(), kReader1), readers.end());

    DWORD protocol = 0;
    SCARDHANDLE h = connect(kReader0, protocol);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    Bytes response;
    ASSERT_EQ(transmit(h, protocol, fromHex("00 A4 04 00 05 A0 00 00 03 08 00"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(response), toHex(concat({applicationPropertyTemplate(kPivPix, kNistRid, ""), {0x90, 0x00}})));
}

TEST_F(PcscStack, ExchangesCarryTheSameBytes) {
    for (const auto& scenario : exchangeScenarios()) {
        SCOPED_TRACE(scenario.name);
        VirtualCard& card = insert(scenario.preset);
        for (const auto& [tag, object] : scenario.objects) card.putObject(tag, object);
        DWORD protocol = 0;
        SCARDHANDLE h = connect(kReader1, protocol);
        EXPECT_EQ(protocol, scenario.preset == "piv-t0" ? static_cast<DWORD>(SCARD_PROTOCOL_T0)
                                                        : static_cast<DWORD>(SCARD_PROTOCOL_T1));
        // Done after connecting, so that only the commands of the steps are counted.
        card.resetCounters();
        for (const auto& step : scenario.steps) {
            Bytes response;
            ASSERT_EQ(transmit(h, protocol, step.command, response), SCARD_S_SUCCESS) << toHex(step.command);
            EXPECT_EQ(toHex(response), toHex(step.expected)) << toHex(step.command);
        }
        // An equal count shows that the stack neither added, repeated nor swallowed a command on
        // the way to the card.
        EXPECT_EQ(card.apduCount(), scenario.steps.size());
        // Gives the next scenario a clean fixture by hand. TearDown still needs m_vpcd to remove
        // the card, and m_vpcd must go before insert replaces the card. After the last round the
        // framework's own TearDown finds no link and just releases the new context.
        TearDown();
        m_handles.clear();
        m_vpcd.reset();
        SetUp();
    }
}

TEST_F(PcscStack, RemovedCardIsReportedAsRemoved) {
    insert("piv");
    DWORD protocol = 0;
    SCARDHANDLE h = connect(kReader1, protocol);
    Bytes response;
    // The same command succeeds first, so the later error can only come from the removal.
    ASSERT_EQ(transmit(h, protocol, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);

    m_vpcd->remove();
    ASSERT_TRUE(waitForCard(m_ctx, kReader1, false));
    EXPECT_EQ(transmit(h, protocol, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_W_REMOVED_CARD);
    DWORD state = 0, proto = 0, atrLen = 0;
    EXPECT_EQ(SCardStatus(h, nullptr, nullptr, &state, &proto, nullptr, &atrLen), SCARD_W_REMOVED_CARD);
}

TEST_F(PcscStack, DroppedConnectionIsARemovedCard) {
    VirtualCard& card = insert("piv");
    FaultRule drop;
    drop.name = "pulled";
    // The first two bytes of the GET DATA sent below, which makes that command the one that loses
    // the connection.
    drop.pattern = fromHex("00 CB");
    drop.action = FaultRule::Action::Drop;
    card.addFault(drop);
    DWORD protocol = 0;
    SCARDHANDLE h = connect(kReader1, protocol);
    Bytes response;
    LONG r = transmit(h, protocol, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response);
    // vpcd reports the lost card as an empty answer (pcscd passes it on as success); the
    // reader above turns an answer without a status word into an error.
    EXPECT_TRUE(r != SCARD_S_SUCCESS || response.size() < 2) << toHex(response);
    ASSERT_TRUE(waitForCard(m_ctx, kReader1, false));
    // Tells a link cut by the fault from one ended by remove, and is read before TearDown calls
    // remove.
    EXPECT_EQ(m_vpcd->lastEnd(), VpcdCard::End::Dropped);
}

TEST_F(PcscStack, ResetFromAnotherHandleShowsAsResetCard) {
    VirtualCard& card = insert("piv");
    DWORD p1 = 0, p2 = 0;
    SCARDHANDLE first = connect(kReader1, p1);
    // Both handles are shared connections to one card, which is what allows one to reset it under
    // the other.
    SCARDHANDLE second = connect(kReader1, p2);
    Bytes response;
    ASSERT_EQ(transmit(first, p1, fromHex("00 A4 04 0C 05 A0 00 00 03 08"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(card.selectedApplication(), 0);

    DWORD active = 0;
    ASSERT_EQ(SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active),
              SCARD_S_SUCCESS);
    // pcscd answers the first handle with this error until it reconnects, so a client cannot go on
    // unaware that its selection is lost.
    EXPECT_EQ(transmit(first, p1, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response), SCARD_W_RESET_CARD);

    // LEAVE_CARD accepts the reset without causing another, so the lost selection below is due to
    // the second handle's reset.
    ASSERT_EQ(SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &p1),
              SCARD_S_SUCCESS);
    // The reset cleared the selection.
    ASSERT_EQ(transmit(first, p1, fromHex("00 CB 3F FF 03 5C 01 7E 00"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(response), "6D 00");
}

TEST_F(PcscStack, ContactlessCardAnswersItsUid) {
    insert("piv-cl");
    DWORD protocol = 0;
    SCARDHANDLE h = connect(kReader1, protocol);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    Bytes response;
    // The PC/SC pseudo-command for a contactless card's UID; the answer is seven bytes of UID and
    // the status word.
    ASSERT_EQ(transmit(h, protocol, fromHex("FF CA 00 00 00"), response), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(response), "04 4B 56 43 41 52 44 90 00");
}

}  // namespace
}  // namespace vcard
