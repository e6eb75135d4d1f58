// The vcard tool's card of the maker's preset through the real stack (libpcsclite, pcscd, vpcd).
//
// Runs inside tests/pcsc-stack.sh with VCARD_PRESET=tavrin-0242: the tool serves "Virtual PCD 00 00".
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/card/bytes.h"
#include "tests/card/presets.h"

namespace vcard {
namespace {

class ToolCard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx), SCARD_S_SUCCESS);
        ASSERT_EQ(SCardConnect(m_ctx, "Virtual PCD 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &m_card, &m_protocol),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (m_card) SCardDisconnect(m_card, SCARD_RESET_CARD);
        SCardReleaseContext(m_ctx);
    }
    std::string tx(const std::string& hex) {
        Bytes command = fromHex(hex);
        Bytes response(65538);
        DWORD n = static_cast<DWORD>(response.size());
        LONG r = SCardTransmit(m_card, m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command.data(),
                               static_cast<DWORD>(command.size()), nullptr, response.data(), &n);
        EXPECT_EQ(r, SCARD_S_SUCCESS) << hex;
        response.resize(r == SCARD_S_SUCCESS ? n : 0);
        return toHex(response);
    }
    bool administrator() {
        return authenticateAdministrator([&](const Bytes& command) { return fromHex(tx(toHex(command))); });
    }

    SCARDCONTEXT m_ctx = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

TEST_F(ToolCard, SelectDataObjectsAndRecords) {
    EXPECT_EQ(tx("00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00"), "90 00");
    EXPECT_EQ(tx("00 CB 3F FF 05 5C 03 5F C1 99 00"), "6A 82");
    EXPECT_EQ(tx("00 B0 82 00 00"), "01 00 00 00 00 00 90 00");
    EXPECT_EQ(tx("00 D6 83 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), "90 00");
    EXPECT_EQ(tx("00 B0 83 00 00"), "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 90 00");
    // The maker's objects are there: 3FF0 and a 3FF7 of 39 records.
    EXPECT_EQ(tx("00 CB 3F FF 04 5C 02 3F F0 00"), "53 02 02 42 90 00");
    std::string keys = tx("00 CB 3F FF 00 00 04 5C 02 3F F7 00 00");
    EXPECT_EQ(keys.substr(0, 12), "53 82 01 D4 ");
}

TEST_F(ToolCard, PinCountersFollowLive) {
    const std::string status = "00 CB 3F FF 04 5C 02 7F 72 00";
    const std::string wrong = "00 20 00 80 08 31 32 33 34 35 37 FF FF";
    EXPECT_EQ(tx("00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00"), "90 00");
    EXPECT_EQ(tx(wrong), "63 C2");
    EXPECT_EQ(tx(wrong), "63 C1");
    EXPECT_EQ(tx(status), "7F 72 0B 5F 01 01 01 9F 17 01 01 93 01 01 90 00");
    // CHANGE REFERENCE DATA with the right PIN gives the tries back (and sets the PIN back).
    EXPECT_EQ(tx("00 24 00 80 10 31 32 33 34 35 36 FF FF 37 37 37 37 37 37 FF FF"), "90 00");
    EXPECT_EQ(tx(status), "7F 72 0B 5F 01 01 01 9F 17 01 03 93 01 01 90 00");
    EXPECT_EQ(tx("00 24 00 80 10 37 37 37 37 37 37 FF FF 31 32 33 34 35 36 FF FF"), "90 00");
    // RESET RETRY COUNTER with the PUK unblocks.
    for (int i = 0; i < 3; ++i) tx(wrong);
    EXPECT_EQ(tx("00 20 00 80"), "69 83");
    EXPECT_EQ(tx(status), "7F 72 0B 5F 01 01 01 9F 17 01 00 93 01 01 90 00");
    EXPECT_EQ(tx("00 2C 00 80 10 31 32 33 34 35 36 37 38 31 32 33 34 35 36 FF FF"), "90 00");
    EXPECT_EQ(tx(status), "7F 72 0B 5F 01 01 01 9F 17 01 03 93 01 01 90 00");
    EXPECT_EQ(tx("00 20 00 80 08 31 32 33 34 35 36 FF FF"), "90 00");
}

// The tool's card keeps the administration key's session as the in-process card does: until a
// reset of the card through pcscd.
TEST_F(ToolCard, ChangesNeedTheAdministrationKey) {
    const std::string selectPiv = "00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00";
    const std::string write = "00 DB 3F FF 0A 5C 03 5F C1 0E 53 03 01 02 03";  // the empty container of 83
    const std::string remove = "00 DB 3F FF 07 5C 03 5F C1 0E 53 00";
    EXPECT_EQ(tx(selectPiv), "90 00");
    EXPECT_EQ(tx(write), "69 82");
    ASSERT_TRUE(administrator());
    EXPECT_EQ(tx(write), "90 00");
    EXPECT_EQ(tx(remove), "90 00");
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                             &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(tx(selectPiv), "90 00");
    EXPECT_EQ(tx(write), "69 82");
}

}  // namespace
}  // namespace vcard
