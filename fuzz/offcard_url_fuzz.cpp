// The off-card certificate URL of the key history, as the download's log takes its host from
// it: the host ends before any path, query or fragment.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "scframework/piv/offcardcertificates.h"
#include "scframework/piv/offcardhttp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scframework::piv::setOffCardHttpForTesting(MdOffCardHttp());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url = fuzz::text(data, size);
  const std::string host = scframework::piv::certificateUrlHost(url);
  fuzz::check(host.size() <= url.size(), "host longer than the URL");
  fuzz::check(host.find_first_of("/?#") == std::string::npos, "host reaches into the path");
  return 0;
}
