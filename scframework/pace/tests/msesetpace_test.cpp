/*
 * Checks the command that opens PACE, MSE:Set AT, as the bytes sent to the card. Each case sets
 * some data objects on a builder, and wire() encodes the result for comparison. The data field
 * follows a fixed order of tags 80, 83 and 84, whatever the order of the setter calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "scframework/core/textutils.h"
#include "scframework/pace/msesetpace.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::IntBuffer;
using scframework::iso7816::MseSetPaceCApduBuilder;

const char* const kEcdhGmAes128 = "04007F00070202040202";

// Ne is 0 because no response data is asked for, so the encoded command ends after its data field.
std::string wire(MseSetPaceCApduBuilder& builder) {
  const auto command = builder.build();
  EXPECT_EQ(command->getNe(), 0u);
  const IntBuffer<unsigned char> bytes = scframework::iso7816::encodeCommand(*command);
  return bytesToHex(bytes.data(), bytes.size(), true);
}

// The setters are kept in a function so that a row can fix their order and leave some out.
struct MseCase {
  const char* name;
  std::function<void(MseSetPaceCApduBuilder&)> set;
  const char* expected;
};

// The last row is the MSE:Set AT of ICAO Doc 9303-11 Appendix G.1 (ECDH generic mapping, MRZ).
const MseCase kMseCases[] = {
    {"mechanism_password_domain",
     [](MseSetPaceCApduBuilder& b) {
       // 12 is hex for 18 data bytes: 2 + 10 for the mechanism, 3 for the password reference and 3
       // for the parameter id.
       b.setMechanism(IntBuffer<unsigned char>(std::string(kEcdhGmAes128))).setPasswordReference(2).setDomainParameterId(0x0D);
     },
     "0022C1A412800A04007F0007020204020283010284010D"},
    {"setters_in_reverse_order",
     [](MseSetPaceCApduBuilder& b) {
       b.setDomainParameterId(0x0D).setPasswordReference(2).setMechanism(IntBuffer<unsigned char>(std::string(kEcdhGmAes128)));
     },
     "0022C1A412800A04007F0007020204020283010284010D"},
    {"nothing_set", [](MseSetPaceCApduBuilder&) {}, "0022C1A4"},
    {"icao_appendix_g_mrz",
     [](MseSetPaceCApduBuilder& b) {
       b.setMechanism(IntBuffer<unsigned char>(std::string(kEcdhGmAes128))).setPasswordReference(1);
     },
     "0022C1A40F800A04007F00070202040202830101"},
    {"object_set_twice_gives_no_data",
     [](MseSetPaceCApduBuilder& b) { b.setPasswordReference(1).setPasswordReference(2); }, "0022C1A4"},
};

TEST(MseSetPace, Commands) {
  for (const MseCase& c : kMseCases) {
    MseSetPaceCApduBuilder builder;
    c.set(builder);
    EXPECT_EQ(wire(builder), c.expected) << c.name;
  }
}

TEST(MseSetPace, HeaderAndFlags) {
  MseSetPaceCApduBuilder builder;
  builder.setPasswordReference(3);
  const auto command = builder.build();
  EXPECT_EQ(command->getCla(), 0x00);
  EXPECT_EQ(command->getIns(), 0x22);
  EXPECT_EQ(command->getP1(), 0xC1);
  EXPECT_EQ(command->getP2(), 0xA4);
  // One password reference is three bytes, 83 01 03.
  EXPECT_EQ(command->getNc(), 3u);
  EXPECT_FALSE(command->hidesData());
}

}  // namespace
