// Data group 1 and its machine-readable zone: the template parsed, the zone split into its fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scframework/card/dg1.h"
#include "scframework/pace/mrzrecord.h"

using namespace scframework::icao;

namespace {

void checkZone(const std::string& text) {
  MrzRecord record;
  if (!parseMrz(record, text.c_str())) return;
  if (record.documentFormat < kMrzTd1 || record.documentFormat > kMrzTd3) std::abort();
  if (record.issuingState.size() != 3 || record.dateOfBirth.size() != 6 || record.dateOfExpiry.size() != 6)
    std::abort();
  if (mrzKey(record).size() != record.documentNumber.size() + 15) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  const auto dg1 = parseDG1(bytes);
  if (!dg1) std::abort();
  const std::string& mrz = dg1->getMrz();
  // Re-encoded with a short length, the zone parses back to itself.
  if (!mrz.empty() && mrz.size() < 0x7D) {
    std::vector<unsigned char> again = {0x61, static_cast<unsigned char>(mrz.size() + 3), 0x5F, 0x1F,
                                        static_cast<unsigned char>(mrz.size())};
    again.insert(again.end(), mrz.begin(), mrz.end());
    if (parseDG1(again)->getMrz() != mrz) std::abort();
  }
  checkZone(mrz);
  checkZone(std::string(bytes.begin(), bytes.end()));
  return 0;
}
