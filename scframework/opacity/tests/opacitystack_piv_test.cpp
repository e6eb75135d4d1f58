// The PIV service over an OPACITY stack that the card object switched off (a contact reader
// without forced secure messaging): the service's own SELECT without secure messaging, around
// the retry of a signature, leaves the switch off, so every command stays plain.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/opacity/opacitystack.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/pivkeytesting.h"
#include "scframework/piv/tests/virtualpivcard.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace piv = scframework::piv;
using Bytes = std::vector<std::uint8_t>;

TEST(OpacityStackUnderPiv, SwitchedOffStaysOffAcrossTheRetrySelect) {
  vcard::VirtualCard card(vcard::preset("piv-opacity-27-contact"));
  vcard::InProcessConnection connection(card);
  ASSERT_TRUE(connection.connected());
  scframework::iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
  scframework::opacity::OpacityStack stack(&reader);
  stack.disableSecureMessaging();  // what the card object does on a contact reader

  piv::PivService service(&stack, piv::testing::pivAid(), scframework::iso7816::Aid(), 0);
  service.setCardContent(piv::testing::keyContent(piv::testing::tavrinKeys()));
  ASSERT_EQ(service.selectApplication(false), scframework::card::ServiceResult::Success);

  vcard::FaultRule once;
  once.name = "key not found once";
  once.pattern = vcard::fromHex("00 87 14 9E");
  once.sw = 0x6A86;
  card.addFault(once);

  // 9E needs no PIN.
  scframework::core::ByteBuffer signature;
  EXPECT_EQ(service.sign(0x9E, 36, scframework::core::ByteBuffer(piv::testing::sha256({1})), signature),
            scframework::card::ServiceResult::Success);
  EXPECT_EQ(service.sign(0x9E, 36, scframework::core::ByteBuffer(piv::testing::sha256({2})), signature),
            scframework::card::ServiceResult::Success);
  Bytes read;
  service.readDataObject(0x5FC102, read, false, true);

  EXPECT_FALSE(stack.isSecureMessagingEnabled());
  EXPECT_EQ(card.apduCount(0x87), 3u);  // the signatures only: no key establishment
  EXPECT_FALSE(card.secureMessagingActive());
  for (const std::string& line : card.trace())
    if (line.rfind("-> ", 0) == 0) EXPECT_NE(line.substr(3, 2), "0C") << line;
}

}  // namespace
