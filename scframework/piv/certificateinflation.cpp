// Compressed PIV certificates (CertInfo 01): zlib or gzip streams.
#include <zlib.h>

#include <limits>

#include "scframework/piv/offcardcertificates.h"

namespace scframework::piv {

namespace {

// One less than 4 MiB: what a compressed certificate may inflate to.
constexpr std::size_t kMaxInflatedSize = 0x3FFFFF;
// 15 window bits, plus 32: the zlib or gzip header is detected.
constexpr int kAutoHeaderWindowBits = 32 + 15;

}  // namespace

bool inflateBuffer(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output) {
  output.assign(kMaxInflatedSize, 0);
  if (input.size() > std::numeric_limits<uInt>::max() || output.size() > std::numeric_limits<uInt>::max()) {
    output.clear();
    return false;
  }
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  if (inflateInit2(&stream, kAutoHeaderWindowBits) != Z_OK) {
    output.clear();
    return false;
  }
  if (inflate(&stream, Z_FINISH) == Z_STREAM_END) {
    output.resize(stream.total_out);
    if (inflateEnd(&stream) == Z_OK) return true;
    output.clear();
    return false;
  }
  inflateEnd(&stream);
  output.clear();
  return false;
}

std::vector<std::uint8_t> inflateCertificate(const std::vector<std::uint8_t>& compressed) {
  std::vector<std::uint8_t> inflated;
  if (!inflateBuffer(compressed, inflated)) inflated.clear();
  return inflated;
}

}  // namespace scframework::piv
