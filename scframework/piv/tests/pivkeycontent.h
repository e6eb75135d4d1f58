// A hand-built card content of PIV keys: private (and, when asked, public-only) key objects of
// one application, each with the key reference as its identifier and a path whose id ends in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"
#include "scframework/datamodel/keyobject.h"

namespace scframework::piv::testing {

struct KeyEntry {
  std::uint8_t reference;
  std::int32_t keyType;  // 1 RSA, 2 EC
  std::uint32_t bits;
  std::vector<std::vector<std::uint8_t>> adfList;  // the key's path: these DFs, then 01 <reference>
  bool publicOnly = false;
};

// Credential 1 of the content: the PIV PIN (key reference 80), 4 to 8 digits padded with FF.
inline constexpr std::uint8_t kPinCredential = 1;

inline std::unique_ptr<datamodel::CardContent> keyContent(const std::vector<KeyEntry>& keys) {
  auto application = std::make_unique<datamodel::Application>("PIV");
  datamodel::PinAttribute pin;
  pin.minSize = 4;
  pin.maxSize = 8;
  pin.reservedSize = 8;
  application->addLocalCredential(
      std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, kPinCredential, 0x80, "PIN", false, pin));
  for (const KeyEntry& entry : keys) {
    datamodel::ObjectPath path;
    path.adfList = entry.adfList;
    path.id = static_cast<std::uint16_t>(0x0100 | entry.reference);
    auto configure = [&](datamodel::KeyObject& key) {
      key.setId({entry.reference});
      key.setKeyType(entry.keyType);
      key.setKeySize(entry.bits);
      key.setPath(path);
    };
    if (entry.publicOnly) {
      std::unique_ptr<datamodel::PublicKeyObject> key;
      if (entry.keyType == 1) key = std::make_unique<datamodel::RsaPublicKeyObject>("public");
      else key = std::make_unique<datamodel::EcPublicKeyObject>("public");
      configure(*key);
      application->addPublicKey(std::move(key));
      continue;
    }
    std::unique_ptr<datamodel::PrivateKeyObject> key;
    if (entry.keyType == 1) key = std::make_unique<datamodel::RsaPrivateKeyObject>("private");
    else key = std::make_unique<datamodel::EcPrivateKeyObject>("private");
    configure(*key);
    application->addPrivateKey(std::move(key));
  }
  auto content = std::make_unique<datamodel::CardContent>("Tavrin SmartCard");
  content->addApplication(std::move(application), false);
  return content;
}

// The keys of the tavrin-0242 card: 9A P-256, 9C RSA-2048, 9D P-256, 9E P-384.
inline std::vector<KeyEntry> tavrinKeys(const std::vector<std::vector<std::uint8_t>>& adfList = {}) {
  return {{0x9A, 2, 256, adfList}, {0x9C, 1, 2048, adfList}, {0x9D, 2, 256, adfList}, {0x9E, 2, 384, adfList}};
}

}  // namespace scframework::piv::testing
