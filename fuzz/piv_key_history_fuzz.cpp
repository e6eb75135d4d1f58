// The key-history read and rewrite over card answers from the input: 5FC10C, then 3FF7 and
// 3FF6, then the PUT DATA. The written object must decode again, with counts the retired slots
// allow and the URL of the object read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace {

using namespace scframework;

// The answering connection that keeps the data field of the last PUT DATA.
class RecordingStack : public fuzzing::AnsweringStack {
 public:
  using AnsweringStack::AnsweringStack;
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction) override {
    const std::vector<std::uint8_t> encoded = iso7816::encodeCommand(command).toVector();
    if (encoded.size() > 5 && encoded[1] == 0xDB) written = encoded;
    return AnsweringStack::transmit(command, response, inTransaction);
  }
  std::vector<std::uint8_t> written;
};

class Service : public piv::PivService {
 public:
  using PivService::PivService;
  const piv::KeyHistorySummary* summary() const { return m_pKeyHistorySummary.get(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  RecordingStack stack(data + 1, size - 1);
  Service service(&stack, iso7816::Aid(piv::kPivAid.data(), piv::kPivAid.size()), iso7816::Aid(), 7);
  card::Settings settings;
  settings.disableKeyHistoryCreation = (data[0] & 1) != 0;
  service.setSettings(settings);
  service.updateKeyHistory();
  if (stack.written.empty()) return 0;
  fuzz::check(service.summary() || !settings.disableKeyHistoryCreation, "written without a history");

  // 00 DB 3F FF Lc (or 00 Lc Lc) 5C 03 5F C1 0C 53 ...
  const std::vector<std::uint8_t>& apdu = stack.written;
  const std::size_t header = apdu[4] == 0 && apdu.size() > 7 ? 7 : 5;
  fuzz::check(apdu.size() > header + 5 && apdu[header] == 0x5C && apdu[header + 4] == 0x0C, "tag list");
  const auto history = piv::parseKeyHistory(apdu.data() + header + 5, apdu.size() - header - 5);
  fuzz::check(history != nullptr, "the written object decodes");
  const int onCard = history->getKeysWithOnCardCerts();
  const int offCard = history->getKeysWithOffCardCerts();
  fuzz::check(onCard + offCard <= 20, "more keys than retired slots");
  if (!service.summary()) fuzz::check(offCard == 0 && history->getOffCardCertURL().empty(), "no history");
  else fuzz::check(history->getOffCardCertURL() == service.summary()->offCardCertURL, "URL kept");
  return 0;
}
