// A key change on a card whose published rules (3FF7 administration rules, 3FF6 update rules) let
// the user PIN make some of its writes and not others, on the in-process virtual card with the
// minidriver's groups linked in, contact and contactless under secure messaging: a change the rules
// would stop half way is refused before the card changes, one they let finish ends with every
// write on the card, and a key in a retired slot is announced by the key history.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/entry/tests/opensslkeys.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/tests/cardobjects.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/userhost.h"

namespace kelvane::testing {
namespace {

constexpr DWORD kRefused = 0x8010006Au;  // SCARD_W_SECURITY_VIOLATION

// With the user PIN alone (and, contactless, the pairing code typed): a renewal of container 0
// (9A, the container's own slot) or 3 (9E, whose role takes no key made on the card: the new key
// goes to a spare slot and 9E's key is deleted), an RSA import into a new container. A change the
// rules would stop half way is refused with nothing sent that changes the card (before: 9A's key
// was replaced, then the deletion of its certificate refused; the new key went to 1A, then 9E's
// deletion refused; both SCARD_W_SECURITY_VIOLATION with the card changed). Controls: the rules
// that let every write through (0, the old key and its certificate gone), and the ones that refuse
// the first write (the card's refusal, nothing changed). The RSA import takes the first slot whose
// key history the rules let it write: a spare slot when 5FC10C takes only the administrator (before:
// 82, with the key history's refusal dropped and 0, the key unannounced), 82 with the key history
// announcing it when 5FC10C takes the user PIN, and no key at all when only retired slots are left.
TEST(PublishedRules, AKeyChangeTheRulesCannotFinishChangesNothing) {
  struct Row {
    const char* name;
    const char* preset;
    std::function<void(vcard::CardState&)> rules;
    BYTE container;
    DWORD flags;
    DWORD keySpec;
    DWORD expected;
    std::uint8_t oldSlot;  // 0: a new container
    std::optional<std::uint8_t> newSlot;  // where the key goes when the change stands
    bool cardAsked;  // a refused change: the card refused its first write
  };
  const auto rule = [](std::uint8_t slot, std::uint8_t slotRule, const char* object, std::uint8_t objectRule) {
    return [=](vcard::CardState& state) {
      if (slot != 0) vcard::setKeyAdministrationRule(state, slot, slotRule);
      if (object != nullptr) vcard::setObjectUpdateRule(state, vcard::fromHex(object), objectRule);
    };
  };
  const auto noRule = [](vcard::CardState&) {};
  const DWORD gen = CARD_CREATE_CONTAINER_KEY_GEN;
  const DWORD import = CARD_CREATE_CONTAINER_KEY_IMPORT;
  const Row rows[] = {
      {"9A renewal, 5FC105 06", "tavrin-0242-user", rule(0, 0, "5FC105", 0x06), 0, gen, AT_ECDSA_P256,
       kRefused, 0x9A, {}, false},
      {"9A renewal, 5FC105 06, contactless", "piv-opacity-27-user", rule(0, 0, "5FC105", 0x06), 0, gen,
       AT_ECDSA_P256, kRefused, 0x9A, {}, false},
      {"9A renewal, 9A and 5FC105 01", "tavrin-0242-user", noRule, 0, gen, AT_ECDSA_P256, 0, 0x9A, 0x9A, false},
      {"9A renewal, 9A and 5FC105 01, contactless", "piv-opacity-27-user", noRule, 0, gen, AT_ECDSA_P256, 0, 0x9A,
       0x9A, false},
      // The rules of the interface the card is on count, and only those.
      {"9A renewal, 5FC105 06 over contactless only, contact", "tavrin-0242-user",
       [](vcard::CardState& state) { vcard::setObjectUpdateRule(state, vcard::fromHex("5FC105"), 0x01, 0x06); }, 0,
       gen, AT_ECDSA_P256, 0, 0x9A, 0x9A, false},
      {"9A renewal, 5FC105 06 over contact only, contactless", "piv-opacity-27-user",
       [](vcard::CardState& state) { vcard::setObjectUpdateRule(state, vcard::fromHex("5FC105"), 0x06, 0x01); }, 0,
       gen, AT_ECDSA_P256, 0, 0x9A, 0x9A, false},
      {"9A renewal, no key history object", "tavrin-0242-user",
       [](vcard::CardState& state) {
         state.applications.at(0).objects.erase({0x5F, 0xC1, 0x0C});
         vcard::updateMakerObjects(state.applications.at(0));
       },
       0, gen, AT_ECDSA_P256, 0, 0x9A, 0x9A, false},
      {"9A renewal, 9A and 5FC105 06", "tavrin-0242-user", rule(0x9A, 0x06, "5FC105", 0x06), 0, gen, AT_ECDSA_P256,
       kRefused, 0x9A, {}, true},
      {"9E renewal, 9E 06", "tavrin-0242-user", rule(0x9E, 0x06, nullptr, 0), 3, gen, AT_ECDSA_P384,
       kRefused, 0x9E, {}, false},
      {"9E renewal, 9E and 5FC101 01", "tavrin-0242-user", noRule, 3, gen, AT_ECDSA_P384, 0, 0x9E, 0x1A, false},
      {"9E renewal, 9E and 5FC101 06", "tavrin-0242-user", rule(0x9E, 0x06, "5FC101", 0x06), 3, gen, AT_ECDSA_P384,
       kRefused, 0x9E, {}, false},
      {"RSA import, 5FC10C 06", "tavrin-0242-user", noRule, 4, import, AT_KEYEXCHANGE, 0, 0, 0x1A, false},
      {"RSA import, 5FC10C 01", "tavrin-0242-user", rule(0, 0, "5FC10C", 0x01), 4, import, AT_KEYEXCHANGE, 0, 0,
       0x82, false},
      {"RSA import, 5FC10C 06, no spare slot", "tavrin-0242-user",
       [](vcard::CardState& state) {
         for (std::uint8_t slot : {0x1A, 0x1C, 0x1D, 0x1E}) vcard::removeKeySlot(state, slot);
       },
       4, import, AT_KEYEXCHANGE, kRefused, 0, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vcard::CardState state = vcard::preset(row.preset);
    row.rules(state);
    UserHost user(std::move(state));
    ASSERT_NO_FATAL_FAILURE(user.logIn());
    vcard::VirtualCard& card = user.card;
    CARD_DATA& d = user.d();
    const Bytes oldBlob = row.oldSlot != 0 ? containerPublicBlob(d, row.container) : Bytes();
    const CardObjects before = cardObjects(card);
    card.resetCounters();

    Bytes blob = row.flags == import ? minidriver::testing::bioBytes(&i2b_PrivateKey_bio,
                                                                      minidriver::testing::sharedRsaKey())
                                     : Bytes();
    EXPECT_EQ(d.pfnCardCreateContainerEx(&d, row.container, row.flags, row.keySpec, row.flags == import ? 2048 : 0,
                                         blob.empty() ? nullptr : blob.data(), ROLE_USER),
              row.expected);
    if (row.expected != 0) {
      EXPECT_TRUE(cardObjects(card) == before) << "every key and object, 3FF6, 3FF7 and 5FC10C with them";
      EXPECT_EQ(card.apduCount(0x47) + card.apduCount(0xDB), row.cardAsked ? 1u : 0u) << "changes asked of the card";
      if (row.oldSlot != 0) {
        EXPECT_EQ(containerPublicBlob(d, row.container), oldBlob) << "the container keeps its key";
      }
    } else {
      ASSERT_TRUE(row.newSlot);
      const CardObjects after = cardObjects(card);
      ASSERT_TRUE(after.keys.count(*row.newSlot));
      EXPECT_FALSE(after.keys.at(*row.newSlot).empty()) << "the new key's slot";
      if (row.oldSlot != 0) {
        EXPECT_NE(after.keys.at(*row.newSlot), before.keys.at(row.oldSlot));
        if (*row.newSlot != row.oldSlot) {
          EXPECT_TRUE(after.keys.at(row.oldSlot).empty()) << "the old key";
        }
        EXPECT_FALSE(card.object(vcard::certificateTag(row.oldSlot))) << "the old key's certificate";
        EXPECT_NE(containerPublicBlob(d, row.container), oldBlob);
      }
    }
    // The key history announces every key of a retired slot the card holds, and how many of them
    // have their certificate on the card.
    const std::optional<std::pair<int, int>> history = keyHistoryCounts(card);
    if (!history) {
      EXPECT_FALSE(before.objects.count({0x5F, 0xC1, 0x0C})) << "the card had a key history";
      EXPECT_EQ(user.host.deleteContext(), 0u);
      continue;
    }
    const std::pair<int, int> held = retiredKeys(card);
    EXPECT_EQ(history->first + history->second, held.first) << "keys of retired slots";
    EXPECT_EQ(history->first, held.second) << "with their certificate on the card";
    EXPECT_EQ(user.host.deleteContext(), 0u);
  }
}

// An RSA import into 82 whose key history update the rules let through and the card refuses all
// the same, once the key is in: the call answers the card's reason (6A84 SCARD_E_WRITE_TOO_MANY,
// 6982 SCARD_W_SECURITY_VIOLATION) and the container holds the key the card holds (before: the
// refusal was dropped and the call returned 0, with the key unannounced).
TEST(PublishedRules, AKeyHistoryTheCardRefusesAfterTheImportIsReported) {
  const struct {
    const char* name;
    std::uint16_t sw;
    DWORD expected;
  } rows[] = {
      {"6A84", 0x6A84, 0x80100028u},
      {"6982", 0x6982, kRefused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vcard::CardState state = vcard::preset("tavrin-0242-user");
    vcard::setObjectUpdateRule(state, {0x5F, 0xC1, 0x0C}, 0x01);
    UserHost user(std::move(state));
    ASSERT_NO_FATAL_FAILURE(user.logIn());
    const std::optional<vcard::Bytes> history = user.card.object({0x5F, 0xC1, 0x0C});
    vcard::FaultRule refusal;
    refusal.name = "key history refused";
    refusal.pattern = {0x00, 0xDB, 0x3F, 0xFF, 0x00, 0x5C, 0x03, 0x5F, 0xC1, 0x0C};
    refusal.mask = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    refusal.sw = row.sw;
    user.card.addFault(refusal);
    Bytes blob = minidriver::testing::bioBytes(&i2b_PrivateKey_bio, minidriver::testing::sharedRsaKey());
    EXPECT_EQ(user.d().pfnCardCreateContainerEx(&user.d(), 4, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 2048,
                                                blob.data(), ROLE_USER),
              row.expected);
    user.card.clearFaults();
    EXPECT_TRUE(user.card.state().applications.at(0).keys.at(0x82).present()) << "the card took the key";
    EXPECT_EQ(user.card.object({0x5F, 0xC1, 0x0C}), history);
    Pkey inContainer = keyOfBlob(containerPublicBlob(user.d(), 4));
    ASSERT_TRUE(inContainer) << "the container holds the key";
    EXPECT_EQ(EVP_PKEY_eq(inContainer.get(), minidriver::testing::sharedRsaKey()), 1);
    EXPECT_EQ(user.host.deleteContext(), 0u);
  }
}

}  // namespace
}  // namespace kelvane::testing
