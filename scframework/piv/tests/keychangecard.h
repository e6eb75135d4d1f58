// What the key import, generation and deletion tests share: the virtual card with the card
// content loaded by the service, the commands it received, key objects made from the fixture
// key pairs, and the marks every change of the card leaves (state record, key history, cache).
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/datamodel/keyobject.h"
#include "scframework/piv/tests/virtualpivcard.h"
#include "tests/card/pivobjects.h"

namespace scframework::piv::testing {

using card::Bytes;

inline const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline const Bytes kP384Params = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
inline const Bytes kP521Params = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// One command the card received.
struct SentCommand {
  std::uint8_t ins = 0, p1 = 0, p2 = 0;
  Bytes data;
};

// PUT DATA 5C 02 <reference> <algorithm> 53 L <component>: the parts; none for other commands.
struct KeyPut {
  std::uint8_t reference = 0;
  std::uint8_t algorithm = 0;
  Bytes content;  // the value of 53
};
inline std::optional<KeyPut> keyPutOf(const SentCommand& command) {
  const Bytes& d = command.data;
  if (command.ins != 0xDB || d.size() < 6 || d[0] != 0x5C || d[1] != 0x02 || d[4] != 0x53) return std::nullopt;
  std::size_t at = 5;
  std::size_t length = d[at++];
  if (length > 0x80) {
    const std::size_t n = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < n && at < d.size(); ++i) length = (length << 8) | d[at++];
  }
  if (at + length != d.size()) return std::nullopt;
  return KeyPut{d[2], d[3], Bytes(d.begin() + static_cast<std::ptrdiff_t>(at), d.end())};
}

// The card with the content its service loaded and the administration key authenticated (as
// the card object does before it changes keys and objects), the PIN verified when asked.
class KeyChangeCard {
 public:
  explicit KeyChangeCard(const std::string& preset, bool withCache = true, card::Settings settings = {})
      : m_piv(preset, withCache) {
    EXPECT_EQ(loadContentAsTheCardObject(m_piv.service(), settings), card::ServiceResult::Success);
    EXPECT_EQ(authenticateAdministrator(), card::ServiceResult::Success);
    forget();
  }
  // Again after the card lost its security status (a reset, a new card state).
  card::ServiceResult authenticateAdministrator() { return testing::authenticateAdministrator(service()); }
  InspectablePivService& service() { return m_piv.service(); }
  vcard::VirtualCard& card() { return m_piv.card(); }
  card::testing::RecordingCache& cache() { return m_piv.cache; }
  datamodel::Application& application() { return *service().getCardContent()->applications().front(); }

  // Drops what was sent and recorded so far.
  void forget() {
    m_piv.card().clearTrace();
    m_piv.card().resetCounters();
    m_piv.cache.calls.clear();
  }
  std::uint64_t commands() const { return m_piv.commands(); }
  // The card's state as it is now.
  const vcard::CardState& state() {
    m_state = m_piv.card().state();
    return m_state;
  }
  const vcard::KeySlot& slot(std::uint8_t reference) { return state().applications.at(0).keys.at(reference); }
  std::optional<Bytes> object(const Bytes& tag) { return m_piv.card().object(tag); }

  std::vector<SentCommand> sent() {
    std::vector<SentCommand> out;
    for (const std::string& line : m_piv.card().trace()) {
      if (line.rfind("-> ", 0) != 0) continue;
      std::string hex;
      for (char c : line.substr(3))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
      const auto command = vcard::parseCommand(card::testing::bytes(hex));
      if (command) out.push_back({command->ins, command->p1, command->p2, command->data});
    }
    return out;
  }
  std::vector<KeyPut> keyPuts() {
    std::vector<KeyPut> out;
    for (const SentCommand& command : sent())
      if (auto put = keyPutOf(command)) out.push_back(*put);
    return out;
  }
  // PUT DATA commands of data objects: tag and 53 content.
  std::vector<std::pair<Bytes, Bytes>> objectPuts() {
    std::vector<std::pair<Bytes, Bytes>> out;
    for (const SentCommand& command : sent()) {
      const Bytes& d = command.data;
      if (command.ins != 0xDB || d.size() < 2 || d[0] != 0x5C || d[1] != 0x03 || d.size() < 5) continue;
      out.emplace_back(Bytes(d.begin() + 2, d.begin() + 5), Bytes(d.begin() + 5, d.end()));
    }
    return out;
  }
  std::size_t count(std::uint8_t ins, std::optional<std::uint8_t> p1 = std::nullopt) {
    const auto all = sent();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const SentCommand& c) {
      return c.ins == ins && (!p1 || c.p1 == *p1);
    }));
  }
  bool cacheCalled(const std::string& call) const {
    const auto& calls = m_piv.cache.calls;
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // What other processes see of a change: record 2 newly scrambled (8 bytes, byte 0 01) and the
  // key history object written again.
  void expectChangeSignalled(bool signalled) {
    const auto records = state().records;
    const auto record = records.find(2);
    const bool scrambled = count(0xD6) > 0;
    EXPECT_EQ(scrambled, signalled) << "record 2";
    if (signalled) {
      ASSERT_NE(record, records.end());
      EXPECT_EQ(record->second.size(), 8u);
      EXPECT_EQ(record->second.at(0), 0x01);
    }
    const auto puts = objectPuts();
    const bool history = std::any_of(puts.begin(), puts.end(), [](const auto& put) {
      return put.first == Bytes{0x5F, 0xC1, 0x0C};
    });
    EXPECT_EQ(history, signalled) << "5FC10C";
  }

  bool verifyPin() {
    auto* pin = dynamic_cast<datamodel::PasswordCredential*>(service().getCredentials().at(1).get());
    std::uint8_t tries = 0;
    return pin != nullptr &&
           service().verifyPin(pin, card::testing::secret(card::testing::hexOf(Bytes{'1', '2', '3', '4', '5', '6'})),
                               tries) == card::ServiceResult::Success;
  }

 private:
  VirtualPivCard m_piv;
  vcard::CardState m_state;
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyHandle = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline PkeyHandle pkcs8Key(const Bytes& pkcs8) {
  const unsigned char* p = pkcs8.data();
  return PkeyHandle(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
}

inline Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

// A private-key object of a fixture key pair with every component, id as given.
inline std::unique_ptr<datamodel::RsaPrivateKeyObject> rsaPrivateKey(const std::string& fixture, const Bytes& id) {
  const PkeyHandle key = pkcs8Key(vcard::fixtureKey(fixture));
  auto object = std::make_unique<datamodel::RsaPrivateKeyObject>("imported");
  object->setId(id);
  object->setKeySize(static_cast<std::uint32_t>(EVP_PKEY_get_bits(key.get())));
  object->setPublicModulus(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
  object->setPublicExponent(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E));
  object->setPrimeP(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
  object->setPrimeQ(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
  object->setExponentP(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1));
  object->setExponentQ(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2));
  object->setCoefficient(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  return object;
}

// The uncompressed public point of an EC fixture key pair.
inline Bytes ecPoint(EVP_PKEY* key) {
  Bytes point(133);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &length) != 1)
    return {};
  point.resize(length);
  return point;
}

inline std::unique_ptr<datamodel::EcPrivateKeyObject> ecPrivateKey(const std::string& fixture, const Bytes& id,
                                                                   const Bytes& params, std::uint32_t bits) {
  const PkeyHandle key = pkcs8Key(vcard::fixtureKey(fixture));
  auto object = std::make_unique<datamodel::EcPrivateKeyObject>("imported");
  object->setId(id);
  object->setKeySize(bits);
  object->setEcParams(params);
  object->setValue(bnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
  return object;
}

// DER SubjectPublicKeyInfo of the key in a slot of the virtual card.
inline Bytes slotPublicKeyInfo(const vcard::KeySlot& slot) { return vcard::publicKeyInfo(slot.key); }

}  // namespace scframework::piv::testing
