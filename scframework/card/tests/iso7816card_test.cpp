/*
 * Checks what the plain ISO 7816 command class answers by itself: its length limits, the
 * operations it refuses and its behaviour without a connection. The general limits are derived
 * through virtual methods, so a small subclass shows how overriding these changes the result.
 * Tests that need a connection use a bench that pairs a card with a scripted stack and can count
 * the commands sent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;

// One length byte allows 255 bytes of command data, and an expected length of 00 stands for 256
// response bytes. Without extended lengths the extended limits equal the short ones.
TEST(Iso7816Card, LimitsOfThePlainClass) {
  Iso7816Card card(nullptr);
  EXPECT_EQ(card.maxResponseLength(), 256u);
  EXPECT_EQ(card.maxShortResponseLength(), 256u);
  EXPECT_EQ(card.maxExtendedResponseLength(), 256u);
  EXPECT_EQ(card.maxCommandDataLength(), 255u);
  EXPECT_EQ(card.maxShortCommandDataLength(), 255u);
  EXPECT_EQ(card.maxExtendedCommandDataLength(), 255u);
  EXPECT_EQ(card.maxChallengeLength(), 16u);
  EXPECT_FALSE(card.extendedLengthSupported());
  EXPECT_FALSE(card.fileResizeSupported());
  EXPECT_FALSE(card.pathSelectionSupported());
}

// Overrides the extended limits and the flag that enables them, but not maxResponseLength or
// maxCommandDataLength, which must pick the new values up.
class ExtendedIsoCard : public Iso7816Card {
 public:
  ExtendedIsoCard() : Iso7816Card(nullptr) {}
  bool extendedLengthSupported() override { return true; }
  std::size_t maxExtendedResponseLength() override { return 65536; }
  std::size_t maxExtendedCommandDataLength() override { return 4096; }
};

TEST(Iso7816Card, LimitsFollowTheExtendedLengthsOfASubclass) {
  ExtendedIsoCard card;
  EXPECT_EQ(card.maxResponseLength(), 65536u);
  EXPECT_EQ(card.maxCommandDataLength(), 4096u);
  EXPECT_EQ(card.maxShortResponseLength(), 256u);
}

TEST(Iso7816Card, OperationsNotOffered) {
  Bench bench;
  Iso7816Card& card = bench.card;
  ByteBuffer out = buffer("0102");
  EXPECT_EQ(card.generateKeyPair(0x9A, out), CardResult::NotImplemented);
  EXPECT_TRUE(out.empty());
  // Refilled so that the second call has something to clear.
  out = buffer("0102");
  EXPECT_EQ(card.generateKeyPairRaw(0x9A, out), CardResult::NotImplemented);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(card.readPublicKey(0x9A, 1, out), CardResult::NotImplemented);
  EXPECT_EQ(card.readPublicKeyData(0x9A, 2, out), CardResult::NotImplemented);
  EXPECT_EQ(card.resizeFile(0x0101, 100), CardResult::NotSupported);
  EXPECT_EQ(card.setObjectState(0x9A, 2, false, true), CardResult::NotSupported);
  EXPECT_EQ(card.setObjectStateData(0x9A, 7, out), CardResult::NotSupported);
  EXPECT_EQ(card.reservedOperationA(), CardResult::NotSupported);
  EXPECT_EQ(card.reservedOperationB(), CardResult::NotSupported);
  EXPECT_EQ(card.reservedOperationC(), CardResult::NotSupported);
  EXPECT_EQ(sentCount(bench.stack), 0u);
}

TEST(Iso7816Card, ConnectionQueries) {
  Iso7816Card detached(nullptr);
  EXPECT_TRUE(detached.getAtr().empty());
  EXPECT_FALSE(detached.isContactless());
  EXPECT_EQ(detached.getConnection(), nullptr);

  Bench bench;
  bench.stack.m_atr = buffer("3B8880010000000000000000");
  bench.stack.m_interface = scframework::iso7816::CardInterface::kContactless;
  EXPECT_EQ(hexOf(bench.card.getAtr()), "3B8880010000000000000000");
  EXPECT_TRUE(bench.card.isContactless());
  EXPECT_EQ(bench.card.getConnection(), &bench.stack);
}

TEST(Iso7816Card, WithoutAConnectionNothingIsSent) {
  Iso7816Card card(nullptr);
  // A preset count that verify must leave alone when no card has answered.
  std::uint8_t tries = 0x55;
  EXPECT_EQ(card.verify(0x80, secret("31"), tries), CardResult::GeneralError);
  EXPECT_EQ(card.resetSecurityStatus(0x80), CardResult::GeneralError);
  EXPECT_EQ(tries, 0x55);
}

}  // namespace
