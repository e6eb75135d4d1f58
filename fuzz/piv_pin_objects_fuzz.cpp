// The PIV service's reads of the PIN history object (D1), the card flag object (D2) and the PIN
// and biometric status objects, with every card answer taken from the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace {

namespace datamodel = scframework::datamodel;

void install(scframework::piv::PivService& service) {
  auto application = std::make_unique<datamodel::Application>("PIV");
  application->addLocalCredential(std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, 1, 0x00));
  application->addLocalCredential(std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, 2, 0x80));
  application->addLocalCredential(std::make_unique<datamodel::BiometricCredential>(
      datamodel::kSecretBiometric, datamodel::kPurposeUser, 3, 0x96, "Bio", true));
  auto content = std::make_unique<datamodel::CardContent>("fuzz");
  content->addApplication(std::move(application), false);
  service.setCardContent(std::move(content));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::AnsweringStack stack(data, size);
  const auto& aid = scframework::piv::kPivAid;
  scframework::piv::PivService service(&stack, scframework::iso7816::Aid(aid.data(), aid.size()),
                                       scframework::iso7816::Aid(), 9);
  install(service);

  scframework::card::Bytes history;
  service.readPinHistoryObject(history);
  // The value of one TLV of the answers: never longer than the input.
  fuzz::check(history.size() <= size, "history longer than the input");

  bool neverChanged = false;
  service.readCardFlag(neverChanged);

  for (std::uint8_t id = 1; id <= 3; ++id) {
    scframework::card::CredentialStatus status;
    service.getCredentialInfo(id, status);
    const std::int32_t state = status.getState();
    fuzz::check(state >= 1 && state <= 3, "state outside 1..3");
    fuzz::check(status.verified <= 1, "verified flag not a flag");
  }
  return 0;
}
