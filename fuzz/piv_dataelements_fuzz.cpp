// The decoders of the PIV card-description objects; the first byte picks the decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/smallelements.h"
#include "scframework/piv/pivdataelements.h"

using namespace scframework::piv;

namespace {

// Aborting, unlike assert, also works in builds with NDEBUG, and the fuzzer records the abort as a
// crash with its input.
void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::uint8_t> encode(const scframework::iso7816::DataElement& element) {
  return scframework::iso7816::dataElementToBytes(element).toVector();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An input of one byte gives n = 0 with p one past the end, so the decoders must not read
  // through p before checking n.
  const std::uint8_t* p = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 7) {
    case 0:
      if (auto element = parseChvManagementInfo(p, n)) {
        const std::vector<std::uint8_t> bytes = encode(*element);
        require(bytes.size() == 26);
        // Of a 26-byte input, the first 25 bytes must come back unchanged and the last may lose
        // only bit 0x20: FF returns as DF.
        if (n == 26) require(std::memcmp(bytes.data(), p, 25) == 0 && bytes[25] == (p[25] & 0xDF));
        // The record can be taken once; the left-to-right order of && makes the second call the
        // one that must return null.
        require(element->takeRecord() != nullptr && element->takeRecord() == nullptr);
      }
      break;
    case 1:
      // Whatever the decoder accepts must encode to exactly the input, length included.
      if (auto element = parseContainerInfo(p, n)) require(encode(*element) == std::vector<std::uint8_t>(p, p + n));
      break;
    case 2:
      if (auto element = parseDiscoveryObject(p, n)) {
        auto holder = element->makeIntBufferHolder();
        require(holder->aid.size() == element->getAid().size() && element->size() == 0);
      }
      break;
    case 3:
      if (auto element = parseKeyContainerInfo(p, n)) {
        const std::vector<std::uint8_t> bytes = encode(*element);
        auto again = parseKeyContainerInfo(bytes.data(), bytes.size());
        // Records are compared instead of bytes, so an accepted input may encode differently as
        // long as its records survive.
        require(again && again->getRecords() == element->getRecords());
      }
      break;
    case 4:
      if (auto element = parseKeyHistory(p, n)) {
        const std::vector<std::uint8_t> content = encode(*element);
        // The element encodes to the content alone, so it is wrapped in the discretionary object
        // before it is decoded again.
        const scframework::iso7816::DiscretionaryDo object(content.data(), content.size());
        const std::vector<std::uint8_t> bytes = encode(object);
        auto again = parseKeyHistory(bytes.data(), bytes.size());
        require(again && again->getKeysWithOnCardCerts() == element->getKeysWithOnCardCerts() &&
                again->getKeysWithOffCardCerts() == element->getKeysWithOffCardCerts() &&
                again->getOffCardCertURL() == element->getOffCardCertURL());
      }
      break;
    case 5:
      if (auto element = parseCredentialPinStatus(p, n)) require(element->size() == 0);
      break;
    default:
      if (auto element = parseCredentialBioStatus(p, n)) require(element->size() == 0);
      break;
  }
  return 0;
}
