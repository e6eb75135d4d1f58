// File control parameters (0x62) of a SELECT answer.
#include "scframework/iso7816/filecontrol.h"

#include "fuzz/fuzzsupport.h"

namespace iso = scframework::iso7816;

namespace {

// 62 L 80 02 size 81 02 total 82 01 descriptor 83 02 identifier.
scframework::core::ByteBuffer writeFcp(const iso::Fcp& fcp) {
  // The 16-bit values are split high byte first below, so a size of 0x1234 is written as 12 34.
  const uint16_t size = fcp.getFileSize(), total = fcp.getTotalSize(), id = fcp.getFileIdentifier();
  // The length 0x0F counts the four objects that follow: 4 + 4 + 3 + 4 = 15 bytes. It has to
  // change with any object added here.
  const std::vector<uint8_t> bytes = {0x62, 0x0F, 0x80, 0x02, uint8_t(size >> 8), uint8_t(size),
                                      0x81, 0x02, uint8_t(total >> 8), uint8_t(total),
                                      0x82, 0x01, fcp.getFileDescriptor(),
                                      0x83, 0x02, uint8_t(id >> 8), uint8_t(id)};
  return scframework::core::ByteBuffer(bytes);
}

}  // namespace

// Input that does not parse ends the run. Otherwise the parsed values are written in one fixed
// form and parsed again, so the comparison covers the four values and not the input's own
// encoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fcp = iso::parseFcp(scframework::core::ByteBuffer(data, size));
  if (!fcp) return 0;
  const auto again = iso::parseFcp(writeFcp(*fcp));
  fuzz::check(again != nullptr, "a written FCP does not parse");
  fuzz::check(again->getFileSize() == fcp->getFileSize() && again->getTotalSize() == fcp->getTotalSize() &&
                  again->getFileDescriptor() == fcp->getFileDescriptor() &&
                  again->getFileIdentifier() == fcp->getFileIdentifier(),
              "a written FCP reads back differently");
  return 0;
}
