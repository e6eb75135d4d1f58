#include "minidriver/sm/smapdustackmgr.h"

#include <gtest/gtest.h>

#include "scframework/iso7816/commandbuilders.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace kelvane::minidriver {
namespace {

using scframework::iso7816::testing::ScriptedApduStack;

// No secure channel is built yet: whatever was asked for, commands go plain through the logging
// layer to the stack below it.
TEST(SmApduStackMgr, CurrentStackIsTheLoggingLayerWithOrWithoutSecureMessaging) {
  for (bool secureMessaging : {false, true}) {
    SCOPED_TRACE(secureMessaging ? "wanted" : "not wanted");
    ScriptedApduStack card;
    auto layer = std::make_unique<ApduLoggingLayer>(&card, nullptr);
    ApduLoggingLayer* logging = layer.get();
    SmApduStackMgr manager("Reader 0", nullptr, std::move(layer), 4, secureMessaging, {0xA0, 0x00, 0x00, 0x03, 0x08});
    ASSERT_EQ(manager.getApduStack(), logging);
    EXPECT_EQ(manager.isSecureMessagingWanted(), secureMessaging);
    EXPECT_FALSE(manager.getApduStack()->isSecureMessagingActive());

    card.expect("00A4040C05A000000308", "9000");
    scframework::iso7816::SelectCApduBuilder builder;
    builder.selectByName(scframework::iso7816::OctetString(std::vector<std::uint8_t>{0xA0, 0x00, 0x00, 0x03, 0x08}));
    auto command = builder.build();
    std::unique_ptr<scframework::iso7816::ResponseApdu> response;
    EXPECT_EQ(manager.getApduStack()->transmit(*command, response, false), 0u);
    EXPECT_EQ(card.pending(), 0u);
    EXPECT_TRUE(card.mismatches().empty());
  }
}

}  // namespace
}  // namespace kelvane::minidriver
