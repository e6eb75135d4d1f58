// A credential file of the credential store: decoded with bounds, encoded and decoded again; its
// sealed blob opened for its header under the store's key (a fixed one here), and sealed and
// opened again; a changed header does not open it.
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
  const std::optional<std::vector<uint8_t>> blob = platform::openCredentialBlob(*decoded, kKey);
  if (!blob) return 0;
  platform::StoredCredential resealed = *decoded;
  const std::optional<std::vector<uint8_t>> sealed = platform::sealCredentialBlob(*decoded, *blob, kKey);
  fuzz::check(sealed.has_value(), "an opened blob seals again");
  resealed.blob = *sealed;
  fuzz::check(platform::openCredentialBlob(resealed, kKey) == blob, "a sealed blob opens differently");
  platform::StoredCredential changed = *decoded;
  changed.targetName += "x";
  fuzz::check(!platform::openCredentialBlob(changed, kKey), "a blob opens under another target");
  changed = *decoded;
  changed.comment += "x";
  fuzz::check(!platform::openCredentialBlob(changed, kKey), "a blob opens under another header");
  return 0;
}
