// A PIN verified on the PIN pad of our own test reader driver, through our own pcscd.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/pinpad.h"
#include "scframework/iso7816/tests/pcscdfixture.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;

// pcscd builds this name from the FRIENDLYNAME written below, followed by two two-digit numbers,
// so the two strings must change together.
constexpr const char16_t* kPinPadReader = u"Test PIN Pad 00 00";

class PinPadPcscdTest : public pcscdtest::PcscdTest {
 protected:
  void writeReaderConfig(const std::string& confDir) override {
    // pcscd, started after this, takes the PINs from its environment.
    setenv("MD_PINPAD_CARD_PIN", "123456", 1);
    setenv("MD_PINPAD_TYPED_FILE", (m_dir + "/typed").c_str(), 1);
    typePin("123456");
    std::ofstream(confDir + "/pinpad") << "FRIENDLYNAME \"Test PIN Pad\"\n"
                                       << "DEVICENAME   /dev/null\n"
                                       << "LIBPATH      " << MD_PINPAD_IFD << "\n";
  }
  // The stream truncates the file and closes it at the end of the statement, so it holds just the
  // newest PIN by the time the next VERIFY starts.
  void typePin(const std::string& pin) { std::ofstream(m_dir + "/typed") << pin << "\n"; }
  SCARDHANDLE connectPinPad() {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // pcscd may still be loading the driver, so the connection is tried up to 200 times, 20 ms
    // apart: about 4 seconds before the caller gets 0.
    for (int i = 0; i < 200; ++i) {
      if (SCardConnectW(m_context, kPinPadReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol) ==
          SCARD_S_SUCCESS)
        return card;
      usleep(20000);
    }
    return 0;
  }
};

TEST_F(PinPadPcscdTest, VerifyOnTheReadersPinPad) {
  SCARDHANDLE card = connectPinPad();
  ASSERT_NE(card, 0u) << "the PIN-pad reader did not come up";
  const PinPadFeatures features = getPinPadFeatures(card);
  ASSERT_EQ(features.count(FEATURE_VERIFY_PIN_DIRECT), 1u);
  // The value is 0x31 << 16 | 3506 << 2, and 3506 times 4 is 0x36C8.
  EXPECT_EQ(features.at(FEATURE_VERIFY_PIN_DIRECT), 0x003136C8u) << "the Windows form of SCARD_CTL_CODE(3506)";
  EXPECT_TRUE(pinPadIsPresent(card));

  const PinEntryParameters parameters{6, 8, 8, 1};
  ByteBuffer response;
  WORD sw = 0;
  // VERIFY of the PIV application PIN with an 8-byte field the pad fills in.
  ASSERT_EQ(pinPadVerifyPin(card, ByteBuffer(std::string("0020008008FFFFFFFFFFFFFFFF")), parameters, response, sw,
                            nullptr),
            0u);
  EXPECT_EQ(sw, 0x9000);
  BYTE tries = 0xFF;
  EXPECT_EQ(pinPadStatusToError(sw, tries), 0u);


  typePin("999999");
  // The card's PIN is 123456, so the entry is refused by the card while the transport works: the
  // function still returns 0 and the refusal is only in sw.
  ASSERT_EQ(pinPadVerifyPin(card, ByteBuffer(std::string("0020008008FFFFFFFFFFFFFFFF")), parameters, response, sw,
                            nullptr),
            0u)
      << "the reader answered";
  EXPECT_EQ(sw, 0x63C2);
  // The success above left tries at 0xFF, so the count is taken from the low digit of 63C2, which
  // gives 2.
  EXPECT_EQ(pinPadStatusToError(sw, tries), DWORD(SCARD_W_WRONG_CHV));
  EXPECT_EQ(tries, 2);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
}

}  // namespace
