// On-card key generation over card answers from the input: GENERATE ASYMMETRIC KEY PAIR, the
// public key read back, the slot deletions and the state record and key history writes. A
// generation that succeeds leaves both objects with the key reference as id and one public key;
// so does one the card took before it refused a later write; any other outcome adds nothing to the
// content. The prepared algorithm is always consumed.
// Input: the first byte picks EC (bit 0) and a data cache (bit 1); then the answers of
// fuzz/answeringstack.h.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "scframework/datamodel/cardcontent.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace {

using namespace scframework;

const std::vector<std::uint8_t> kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ec = (data[0] & 1) != 0;
  const bool withCache = (data[0] & 2) != 0;
  fuzzing::AnsweringStack stack(data + 1, size - 1);
  piv::PivService service(&stack, iso7816::Aid(piv::kPivAid.data(), piv::kPivAid.size()), iso7816::Aid(), 7);
  std::map<std::string, std::vector<std::uint8_t>> cache;
  if (withCache) {
    card::DataCacheCallbacks callbacks;
    callbacks.getData = [&cache](const std::string& key, std::vector<std::uint8_t>& value) {
      const auto found = cache.find(key);
      if (found == cache.end()) return false;
      value = found->second;
      return true;
    };
    callbacks.addData = [&cache](const scframework::card::CacheAdmission&, const std::string& key, const std::vector<std::uint8_t>& value) {
      cache[key] = value;
      return true;
    };
    callbacks.removeData = [&cache](const std::string& key) { return cache.erase(key) != 0; };
    service.setDataCacheCallbacks(callbacks);
  }
  auto content = std::make_unique<datamodel::CardContent>("fuzz");
  content->addApplication(std::make_unique<datamodel::Application>("PIV"), false);
  service.setCardContent(std::move(content));

  std::unique_ptr<datamodel::PrivateKeyObject> privateKey;
  std::unique_ptr<datamodel::PublicKeyObject> publicKey;
  if (ec) {
    auto ecPublic = std::make_unique<datamodel::EcPublicKeyObject>("k");
    ecPublic->setEcParams(kP256Params);
    publicKey = std::move(ecPublic);
    privateKey = std::make_unique<datamodel::EcPrivateKeyObject>("k");
  } else {
    publicKey = std::make_unique<datamodel::RsaPublicKeyObject>("k");
    publicKey->setKeySize(2048);
    privateKey = std::make_unique<datamodel::RsaPrivateKeyObject>("k");
  }
  // The slot on the path, as the card object hands it: the key gets it as identifier once the card took it.
  datamodel::ObjectPath slot = privateKey->getPath();
  slot.id = 0x9A;
  privateKey->setPath(slot);

  const card::ServiceResult result = service.generateKeyPair(privateKey.get(), publicKey.get());
  fuzz::check(service.getPendingAlgorithmId() == 255, "prepared algorithm left");
  datamodel::Application& application = *service.getCardContent()->applications().front();
  // A refusal after the card took the key (its public key read back, then a later write refused)
  // leaves the key in the content, as on the card; any other failure adds nothing.
  if (result != card::ServiceResult::Success && privateKey->getId().empty()) {
    fuzz::check(application.privateKeys().empty() && application.publicKeys().empty(), "added after a failure");
    return 0;
  }
  fuzz::check(application.privateKeys().size() == 1 && application.publicKeys().size() == 1, "one pair added");
  fuzz::check(privateKey->getId() == std::vector<std::uint8_t>{0x9A} && publicKey->getId() == privateKey->getId(),
              "key reference as id");
  fuzz::check(!publicKey->getPublicKeyInfo().empty() && publicKey->getPublicKeyInfo() == privateKey->getPublicKeyInfo(),
              "one public key");
  return 0;
}
