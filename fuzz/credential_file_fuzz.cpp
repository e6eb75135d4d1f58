// A credential file of the credential store: decoded with bounds, encoded and decoded again; its
// sealed blob opened under the target's key (a fixed one here), and sealed and opened again.
#include "platform/credentials.h"

#include "fuzz/fuzzsupport.h"

namespace {
// The key the seeds were sealed with.
const unsigned char kKey[32] = {0x6B, 0x65, 0x6C, 0x76, 0x61, 0x6E, 0x65, 0x2D, 0x66, 0x75, 0x7A, 0x7A,
                                0x2D, 0x6B, 0x65, 0x79, 0x6B, 0x65, 0x6C, 0x76, 0x61, 0x6E, 0x65, 0x2D,
                                0x66, 0x75, 0x7A, 0x7A, 0x2D, 0x6B, 0x65, 0x79};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<platform::StoredCredential> decoded = platform::decodeCredentialFile(data, size);
  if (!decoded) return 0;
  const std::vector<uint8_t> encoded = platform::encodeCredentialFile(*decoded);
  fuzz::check(encoded == std::vector<uint8_t>(data, data + size), "a decoded file encodes differently");
  const std::optional<platform::StoredCredential> again = platform::decodeCredentialFile(encoded.data(), encoded.size());
  fuzz::check(again && again->targetName == decoded->targetName && again->blob == decoded->blob,
              "an encoded file reads back differently");
  const std::optional<std::vector<uint8_t>> blob = platform::openCredentialBlob(decoded->targetName, decoded->blob, kKey);
  if (!blob) return 0;
  const std::optional<std::vector<uint8_t>> resealed = platform::sealCredentialBlob(decoded->targetName, *blob, kKey);
  fuzz::check(resealed && platform::openCredentialBlob(decoded->targetName, *resealed, kKey) == blob,
              "a sealed blob opens differently");
  fuzz::check(!platform::openCredentialBlob(decoded->targetName + "x", decoded->blob, kKey),
              "a blob opens under another target");
  return 0;
}
