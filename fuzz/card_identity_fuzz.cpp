// Cached values and card answers of any shape to the card-identity operations of the generic
// card service: applet, commercial and internal versions, the card manager's platform version
// and the identification data.
//
// Input: one flag byte (bit i: cache entry i present), for every present entry a length byte
// and its bytes, then the card's answers, each a length byte, the data and the status word.
// When the input runs out every further command fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "scframework/card/cardservice.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace {

using scframework::card::Bytes;
using scframework::card::CardService;
using scframework::card::ServiceResult;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool empty() const { return m_at >= m_size; }
  std::uint8_t byte() { return empty() ? 0 : m_data[m_at++]; }
  Bytes take(std::size_t n) {
    if (n > m_size - m_at) n = m_size - m_at;
    Bytes out(m_data + m_at, m_data + m_at + n);
    m_at += n;
    return out;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

class AnswerStream : public scframework::iso7816::testing::ScriptedApduStack {
 public:
  explicit AnswerStream(Input& input) : m_input(input) {}
  DWORD transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& response,
                 bool) override {
    if (m_input.empty()) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
    Bytes data = m_input.take(m_input.byte());
    const Bytes sw = m_input.take(2);
    const std::uint16_t status = sw.size() == 2 ? static_cast<std::uint16_t>((sw[0] << 8) | sw[1]) : 0x9000;
    response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(std::move(data), status, false);
    return 0;
  }

 private:
  Input& m_input;
};

// Selections succeed without a command, so every answer reaches a read.
class Service : public CardService {
 public:
  using CardService::CardService;
  ServiceResult selectApplication(bool) override { return ServiceResult::Success; }
  ServiceResult selectAid(Bytes, bool) override { return ServiceResult::Success; }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const char* const keys[] = {"!A000000308000010000100!AppletVersion", "!A000000308000010000100!CommencialVersion",
                              "!A000000308000010000100!InternalVersion", "CPLC", "CardIdentificationData",
                              "PlatformCommercialVersion"};
  std::map<std::string, Bytes> cache;
  const std::uint8_t present = input.byte();
  for (int i = 0; i < 6; ++i)
    if (present & (1u << i)) cache[keys[i]] = input.take(input.byte());
  const Bytes cachedApplet = cache.count(keys[0]) ? cache[keys[0]] : Bytes();

  AnswerStream stack(input);
  Service service(&stack, scframework::iso7816::Aid("A000000308000010000100"), scframework::iso7816::Aid(), 0);
  scframework::card::DataCacheCallbacks callbacks;
  callbacks.getData = [&](const std::string& key, Bytes& value) {
    auto found = cache.find(key);
    if (found == cache.end()) return false;
    value = found->second;
    return true;
  };
  callbacks.addData = [&](const std::string& key, const Bytes& value) {
    cache[key] = value;
    return true;
  };
  service.setDataCacheCallbacks(callbacks);

  std::uint32_t applet = 0;
  const ServiceResult appletResult = service.getAppletVersion(applet);
  if (cachedApplet.size() >= 4) {
    check(appletResult == ServiceResult::Success);
    check(applet == (cachedApplet[0] | (cachedApplet[1] << 8) | (cachedApplet[2] << 16) |
                     (static_cast<std::uint32_t>(cachedApplet[3]) << 24)));
  } else if (appletResult == ServiceResult::Success) {
    check(cache[keys[0]].size() == 4);
  }

  Bytes version;
  service.getCommercialVersion(version);
  service.getInternalVersion(version);

  std::int32_t platform = -1;
  service.getPlatformVersion(platform);
  check(platform == -1 || (platform >= 0 && platform <= 0xFFFFFF));

  Bytes cplc, identification, commercial;
  check(service.getCardIdentification(cplc, identification, commercial) == ServiceResult::Success);
  return 0;
}
