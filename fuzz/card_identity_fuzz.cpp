// Cached values and card answers of any shape to the card-identity operations of the generic
// card service: applet, commercial and internal versions, the card manager's platform version
// and the identification data.
//
// Input: one flag byte (bit i: cache entry i present), for every present entry a length byte
// and its bytes, then the card's answers in the answering connection's form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/answeringstack.h"
#include "scframework/card/cardservice.h"

namespace {

using scframework::card::Bytes;
using scframework::card::CardService;
using scframework::card::ServiceResult;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool empty() const { return m_at >= m_size; }
  const std::uint8_t* rest() const { return m_data + m_at; }
  std::size_t restSize() const { return m_size - m_at; }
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

  fuzzing::AnsweringStack stack(input.rest(), input.restSize());
  Service service(&stack, scframework::iso7816::Aid("A000000308000010000100"), scframework::iso7816::Aid(), 0);
  scframework::card::DataCacheCallbacks callbacks;
  callbacks.getData = [&](const std::string& key, Bytes& value) {
    auto found = cache.find(key);
    if (found == cache.end()) return false;
    value = found->second;
    return true;
  };
  callbacks.addData = [&](const scframework::card::CacheAdmission&, const std::string& key, const Bytes& value) {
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
