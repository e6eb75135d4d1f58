// A credential file of the credential store: decoded with bounds, encoded and decoded again.
#include "platform/credentials.h"

#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<platform::StoredCredential> decoded = platform::decodeCredentialFile(data, size);
  if (!decoded) return 0;
  const std::vector<uint8_t> encoded = platform::encodeCredentialFile(*decoded);
  fuzz::check(encoded == std::vector<uint8_t>(data, data + size), "a decoded file encodes differently");
  const std::optional<platform::StoredCredential> again = platform::decodeCredentialFile(encoded.data(), encoded.size());
  fuzz::check(again && again->targetName == decoded->targetName && again->blob == decoded->blob,
              "an encoded file reads back differently");
  return 0;
}
