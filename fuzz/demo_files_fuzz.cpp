// The demo host's readers of minidriver files: a cmapfile record's key (the certificate file it
// names), a certificate file (DER or the compressed form), and the signature check over it.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/host/demo/demosequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BYTE container = data[0];
  const std::vector<BYTE> file(data + 1, data + size);

  const kelvane::testing::ContainerKey key = kelvane::testing::containerKey(file, container);
  if (!key.fileName.empty()) {
    // A named key has a size, and the name is the key kind and the container index.
    if (key.bits == 0 || key.fileName.size() != 5) std::abort();
    char expected[8];
    std::snprintf(expected, sizeof(expected), key.signature ? "ksc%02x" : "kxc%02x", container);
    if (key.fileName != expected) std::abort();
  }

  const std::vector<BYTE> certificate = kelvane::testing::certificateOfFile(file);
  if (!certificate.empty()) {
    if (file[0] == 0x30) {
      if (certificate != file) std::abort();
    } else {
      // The compressed form: compressing the result again gives a file that reads back the same.
      uLongf bound = compressBound(static_cast<uLong>(certificate.size()));
      std::vector<BYTE> again(4 + bound);
      again[0] = 0x01;
      again[1] = 0x00;
      again[2] = static_cast<BYTE>(certificate.size());
      again[3] = static_cast<BYTE>(certificate.size() >> 8);
      if (certificate.size() <= 0xFFFF &&
          compress(again.data() + 4, &bound, certificate.data(), static_cast<uLong>(certificate.size())) == Z_OK) {
        again.resize(4 + bound);
        if (kelvane::testing::certificateOfFile(again) != certificate) std::abort();
      }
    }
    const std::vector<BYTE> hash(32, 0x5A);
    const std::vector<BYTE> signature(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), 64)));
    (void)kelvane::testing::verifyDemoSignature(certificate, hash, signature);
  }
  return 0;
}
