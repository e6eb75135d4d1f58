/*
 * Checks the scripted stack that other tests use in place of a card reader. Expected commands and
 * their answers are queued in hexadecimal, transmit answers from that queue, and the trail keeps
 * commands, secure messaging switches and reconnects in one ordered list. An exchange outside a
 * transaction is marked in the trail.
 */
#include "scframework/iso7816/testing/scriptedapdustack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scframework/iso7816/commands.h"

namespace {

using scframework::iso7816::GetChallengeCApdu;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::ResponseApduBuffer;
using scframework::iso7816::testing::ScriptedApduStack;

TEST(ScriptedApduStack, RecordsSecureMessagingSwitchesAndReconnects) {
  ScriptedApduStack stack;
  EXPECT_FALSE(stack.isSecureMessagingActive());
  stack.setSecureMessagingActive(true);
  EXPECT_TRUE(stack.isSecureMessagingActive());
  stack.disableSecureMessaging();
  stack.expect("00 84 00 00 08", "0102030405060708 9000");
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(stack.transmit(GetChallengeCApdu(8), response, true), 0u);
  stack.enableSecureMessaging();
  EXPECT_EQ(stack.reconnect(1u), 0u);
  EXPECT_EQ(stack.trail(), (std::vector<std::string>{"disable sm", "tx 0084000008", "enable sm", "reconnect 1"}));
  EXPECT_TRUE(stack.isSecureMessagingActive());
}

TEST(ScriptedApduStack, AnswersWithoutAResponseObject) {
  ScriptedApduStack stack;
  stack.expectNoResponse("0084000008");
  // The pointer starts out filled, so the null check below proves that transmit clears an old
  // response and does not merely leave an empty pointer alone.
  std::unique_ptr<ResponseApdu> response = std::make_unique<ResponseApduBuffer>(0x9000, false);
  EXPECT_EQ(stack.transmit(GetChallengeCApdu(8), response, false), 0u);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(stack.trail(), (std::vector<std::string>{"tx 0084000008 (outside)"}));
  EXPECT_TRUE(stack.mismatches().empty());
}

}  // namespace
