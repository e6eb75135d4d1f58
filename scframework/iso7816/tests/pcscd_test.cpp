// The reader over the real pcsc-lite: our own pcscd with a vpcd reader and a small vpcd card.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/tests/pcscdfixture.h"

namespace {

using scframework::iso7816::CardInterface;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::SCardReader;

class PcscdTest : public pcscdtest::PcscdTest {
 protected:
  static CommandApduBuffer select() {
    CommandApduBuffer c;
    c.setIns(0xA4);
    c.setP1(0x04);
    c.setData(scframework::core::IntBuffer<unsigned char>(std::string("A000000308000010000100")));
    c.setNe(256);
    return c;
  }
};

TEST_F(PcscdTest, ReaderOverRealHandlesSelects) {
  SCARDHANDLE card = connectCard();
  SCardReader reader(m_context, card, nullptr, 1, true);
  EXPECT_EQ(reader.getReaderName(), "Virtual PCD 00 00");
  EXPECT_NE(reader.getProtocol(), 0u);
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(reader.transmit(select(), response, true), 0u);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  // vpcd's driver knows no ATR attribute: the ATR is the one pcscd keeps for the card.
  EXPECT_EQ(reader.getAtr().toVector(), (std::vector<unsigned char>{0x3B, 0x02, 0x14, 0x50}));
  EXPECT_EQ(reader.cardInterface(), CardInterface::kContact) << "a contact ATR, and the card answers FF CA with 6D 00";
  EXPECT_EQ(reader.getReaderDeviceInstanceId(), "");
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// Cards that answer FF CA with 6D 00, with the ATR that a contactless reader builds for an
// ISO/IEC 14443-4 card (PC/SC Part 3, 3B 8n 80 01, the historical bytes, TCK): contactless all the
// same; with that form's check byte wrong the interface is not known (a contactless reader
// computes the check byte itself; no contact card gives that form).
struct AtrRow {
  const char* name;
  std::vector<uint8_t> atr;
  CardInterface judged;
};
void PrintTo(const AtrRow& row, std::ostream* out) { *out << row.name; }

class AtrPcscdTest : public PcscdTest, public ::testing::WithParamInterface<AtrRow> {
 protected:
  std::vector<uint8_t> cardAtr() const override { return GetParam().atr; }
};

TEST_P(AtrPcscdTest, TheAtrTellsWithoutTheUid) {
  SCARDHANDLE card = connectCard();
  SCardReader reader(m_context, card, nullptr, 1, true);
  EXPECT_EQ(reader.getAtr().toVector(), cardAtr());
  EXPECT_EQ(reader.cardInterface(), GetParam().judged);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AtrPcscdTest,
    ::testing::Values(AtrRow{"ContactlessForm",
                             {0x3B, 0x87, 0x80, 0x01, 0x80, 0x31, 0xC0, 0x63, 0xAA, 0x10, 0x00, 0xAE},
                             CardInterface::kContactless},
                      AtrRow{"ContactlessFormWithAWrongCheckByte",
                             {0x3B, 0x87, 0x80, 0x01, 0x80, 0x31, 0xC0, 0x63, 0xAA, 0x10, 0x00, 0xAF},
                             CardInterface::kUnknown}),
    [](const ::testing::TestParamInfo<AtrRow>& info) { return std::string(info.param.name); });

TEST_F(PcscdTest, ResetByAnotherHandleIsRecoveredInBeginTransaction) {
  SCARDHANDLE card = connectCard();
  SCARDHANDLE other = connectCard();
  FileLogger logger(scframework::core::toWide(m_dir).c_str(), u"trace", 6);
  SCardReader reader(m_context, card, &logger, 0, true);
  DWORD protocol = 0;
  ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_RESET_CARD, &protocol),
            SCARD_S_SUCCESS);

  EXPECT_EQ(reader.beginTransaction(), 0u);
  EXPECT_EQ(reader.getTransactionDepth(), 1u);
  // The card came back reset: the call's commands stop with that code, the next call's go out.
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(reader.transmit(select(), response, true), static_cast<DWORD>(SCARD_W_RESET_CARD));
  EXPECT_TRUE(reader.takeCardReset());
  reader.clearTransportFailure();
  ASSERT_EQ(reader.transmit(select(), response, true), 0u);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(reader.endTransaction(), 0u);
  logger.close();

  const std::vector<std::string> lines = traceLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "SCardReader::beginTransaction::SCardBeginTransaction (Return = 0x80100068)");
  bool reconnected = false, retaken = false;
  for (const auto& line : lines) {
    reconnected |= line.rfind("SCardReader::reconnect2::SCardReconnect (Return = 0x00000000", 0) == 0;
    retaken |= line == "SCardReader::beginTransaction::SCardBeginTransaction after reconnect (Return = 0x00000000)";
  }
  EXPECT_TRUE(reconnected);
  EXPECT_TRUE(retaken);
  EXPECT_GE(m_card->resets(), 1);
  SCardDisconnect(other, SCARD_LEAVE_CARD);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
}

}  // namespace
