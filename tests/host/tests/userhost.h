// The card's user at the minidriver of the in-process PC/SC: a virtual card in the first reader,
// the minidriver's groups linked in, the pairing code of an OPACITY card typed whenever it is
// asked for, and a host context on the card with the user PIN verified.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "minidriver/entry/entrypoints.h"
#include "platform/testing/scriptedui.h"
#include "tests/card/inprocesscard.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/pairingcode.h"

namespace kelvane::testing {

struct UserHost {
  explicit UserHost(vcard::CardState state) : card(std::move(state)) {}
  // The context acquired and the user PIN verified; test failures otherwise.
  void logIn(const std::string& pin = "123456") {
    ASSERT_EQ(host.connect(u"Virtual PCD 00 00"), SCARD_S_SUCCESS) << host.error();
    ASSERT_EQ(host.acquireContext(), 0u);
    ASSERT_EQ(authenticateUser(host.cardData(), pin), 0u);
  }
  CARD_DATA& d() { return host.cardData(); }

  vcard::VirtualCard card;
  vcard::InProcessCards pcsc;
  platform::pcsc::ScopedScardBackend installed{pcsc};
  bool inReader = (pcsc.addCard(card, u"Virtual PCD 00 00"), true);
  LinkedMinidriver minidriver{card.atr()};
  platform::testing::ScriptedUi ui;
  bool codeTyped = (typePairingCode(ui), true);
  LibraryHost host{&CardAcquireContext};
};

}  // namespace kelvane::testing
