// Certificate objects and compressed certificates from the card: the certificate taken from a
// 53 value, the inflation of zlib and gzip streams, and a certificate container read through the
// PIV service from a card answer. What inflates is deflated again and must inflate to the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

using namespace scframework;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> input(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      const std::vector<std::uint8_t> certificate = piv::PivService::extractCertificate(input);
      fuzz::check(certificate.size() <= 0x3FFFFF, "certificate within the inflation limit");
      break;
    }
    case 1: {
      std::vector<std::uint8_t> inflated;
      if (!piv::inflateBuffer(input, inflated)) {
        fuzz::check(inflated.empty(), "a failed inflation leaves nothing");
        break;
      }
      fuzz::check(inflated.size() <= 0x3FFFFF, "inflated within the limit");
      uLongf length = compressBound(static_cast<uLong>(inflated.size()));
      std::vector<std::uint8_t> deflated(length);
      fuzz::check(compress2(deflated.data(), &length, inflated.data(), static_cast<uLong>(inflated.size()), 6) == Z_OK,
                  "deflate");
      deflated.resize(length);
      fuzz::check(piv::inflateCertificate(deflated) == inflated, "inflates to the same bytes");
      break;
    }
    default: {
      // The answer to GET DATA of the PIV authentication certificate, then nothing.
      fuzzing::AnsweringStack stack(data + 1, size - 1);
      piv::PivService service(&stack, iso7816::Aid(piv::kPivAid.data(), piv::kPivAid.size()), iso7816::Aid(), 7);
      datamodel::ObjectPath path;
      path.id = 0x0101;
      std::vector<std::uint8_t> content;
      if (service.readFile(path, content, true, true) == card::ServiceResult::Success)
        fuzz::check(content.size() <= 0x3FFFFF, "certificate within the inflation limit");
    }
  }
  return 0;
}
