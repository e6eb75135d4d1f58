// Challenge-response, PIN change and unblock through the delivered libraries on the real PC/SC
// stack: pcscd, vpcd and a virtual PIV card of the test's own in the second slot, with a 3DES
// and an AES-128 administration key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/secondslotcard.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint8_t kPinReference = 0x80;

// The administration keys of the presets (tests/card/presets.cpp).
const Bytes k3desKey = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kAes128Key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const Bytes kNew3desKey = {8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1};
const Bytes kNewAes128Key = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                             0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

struct AdminKeyCase {
  const char* preset;
  const EVP_CIPHER* (*cipher)();
  const Bytes* key;
  const Bytes* newKey;
  DWORD challengeLength;
  const char* algorithmInTrace;  // the GENERAL AUTHENTICATE's P1 P2 as the card traces them
  const char* keyWriteInTrace;   // the PUT DATA of a new key: 5C 02 9B and its algorithm
};

const AdminKeyCase kCases[] = {
    {"tavrin-0242", EVP_des_ede3_ecb, &k3desKey, &kNew3desKey, 8, "-> 00 87 03 9B", "5C 02 9B 03 53 18"},
    {"tavrin-0242-aes9b", EVP_aes_128_ecb, &kAes128Key, &kNewAes128Key, 16, "-> 00 87 08 9B", "5C 02 9B 08 53 10"},
};

// The host's response: the challenge enciphered under the key in ECB mode without padding.
Bytes ecbEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& challenge) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes out(challenge.size() + 32);
  int length = 0;
  int last = 0;
  EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, out.data(), &length, challenge.data(), static_cast<int>(challenge.size()));
  EVP_EncryptFinal_ex(context, out.data() + length, &last);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<std::size_t>(length + last));
  return out;
}

class PinChangeOnTheStack : public kelvane::testing::SecondSlotCardTest<::testing::TestWithParam<AdminKeyCase>> {
 protected:
  void SetUp() override { insertCard(vcard::preset(GetParam().preset)); }

  CARD_DATA& d() { return m_host->cardData(); }
  Bytes challenge() {
    PBYTE data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(d().pfnCardGetChallenge(&d(), &data, &size), 0u);
    if (data == nullptr) return {};  // a refused challenge leaves only the length
    Bytes out(data, data + size);
    d().pfnCspFree(data);
    return out;
  }
  bool tracedSomewhere(const std::string& text) const {
    for (const auto& line : m_card->trace())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  DWORD respond(const Bytes& challengeBytes, const Bytes* key = nullptr) {
    Bytes response = ecbEncrypt(GetParam().cipher(), key != nullptr ? *key : *GetParam().key, challengeBytes);
    DWORD attempts = 0;
    return d().pfnCardAuthenticateChallenge(&d(), response.data(), static_cast<DWORD>(response.size()), &attempts);
  }
  // VERIFY of the PIV PIN, padded with FF to 8 bytes, sent past the minidriver: the status word.
  unsigned verifyPin(const std::string& pin) {
    Bytes command = {0x00, 0x20, 0x00, kPinReference, 0x08};
    for (std::size_t i = 0; i < 8; ++i) command.push_back(i < pin.size() ? static_cast<unsigned char>(pin[i]) : 0xFF);
    BYTE response[258] = {};
    DWORD length = sizeof(response);
    if (SCardTransmit(d().hScard, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()), nullptr, response,
                      &length) != SCARD_S_SUCCESS ||
        length < 2)
      return 0;
    return (static_cast<unsigned>(response[length - 2]) << 8) | response[length - 1];
  }
};

TEST_P(PinChangeOnTheStack, ChallengeResponse) {
  m_card->clearTrace();
  const Bytes first = challenge();
  ASSERT_EQ(first.size(), GetParam().challengeLength);
  EXPECT_TRUE(traced(GetParam().algorithmInTrace));
  EXPECT_EQ(respond(first), 0u);

  // Two challenges in a row: the card checks the second.
  const Bytes older = challenge();
  const Bytes newer = challenge();
  EXPECT_EQ(respond(older), 0x8010006Bu);
  challenge();
  const Bytes again = challenge();
  EXPECT_EQ(respond(again), 0u);
  (void)newer;
}

// A new administration key: the old key's response, the key written under its own algorithm,
// and the re-authentication with a fresh challenge answered under the new key.
TEST_P(PinChangeOnTheStack, ChangeTheAdministrationKey) {
  const Bytes first = challenge();
  Bytes response = ecbEncrypt(GetParam().cipher(), *GetParam().key, first);
  Bytes newKey = *GetParam().newKey;
  m_card->clearTrace();
  DWORD attempts = 0;
  ASSERT_EQ(d().pfnCardChangeAuthenticatorEx(&d(), PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, response.data(),
                                             static_cast<DWORD>(response.size()), ROLE_ADMIN, newKey.data(),
                                             static_cast<DWORD>(newKey.size()), 0, &attempts),
            0u);
  EXPECT_TRUE(tracedSomewhere(GetParam().keyWriteInTrace));
  EXPECT_TRUE(m_card->verified(0x9B));
  // The card takes the new key from now on.
  EXPECT_EQ(respond(challenge(), &newKey), 0u);
  EXPECT_EQ(respond(challenge()), 0x8010006Bu);
}

TEST_P(PinChangeOnTheStack, ChangeAndUnblockThePin) {
  std::string current = "123456";
  std::string next = "24681357";
  DWORD attempts = 0;
  ASSERT_EQ(d().pfnCardChangeAuthenticator(&d(), const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(current.data()),
                                           static_cast<DWORD>(current.size()), reinterpret_cast<PBYTE>(next.data()),
                                           static_cast<DWORD>(next.size()), 0, CARD_AUTHENTICATE_PIN_PIN, &attempts),
            0u);
  EXPECT_EQ(verifyPin(next), 0x9000u);
  EXPECT_NE(verifyPin(current), 0x9000u);

  // The unblocking credential of CARD_AUTHENTICATE_PIN_PIN is the administrator's password (the
  // SO PIN 82 of these cards).
  std::string soPin = "87654321";
  std::string unblocked = "11223344";
  ASSERT_EQ(d().pfnCardUnblockPin(&d(), const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(soPin.data()),
                                  static_cast<DWORD>(soPin.size()), reinterpret_cast<PBYTE>(unblocked.data()),
                                  static_cast<DWORD>(unblocked.size()), 0, CARD_AUTHENTICATE_PIN_PIN),
            0u);
  EXPECT_FALSE(m_card->verified(0x82)) << "the unblocking PIN stays logged in";
  EXPECT_EQ(verifyPin(unblocked), 0x9000u);
}

INSTANTIATE_TEST_SUITE_P(Presets, PinChangeOnTheStack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AdminKeyCase>& info) {
                           std::string name = info.param.preset;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
