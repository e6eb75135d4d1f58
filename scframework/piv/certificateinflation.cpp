// Compressed PIV certificates (CertInfo 01): zlib or gzip streams.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "scframework/piv/offcardcertificates.h"

namespace scframework::piv {

namespace {

// One less than 4 MiB: what a compressed certificate may inflate to.
constexpr std::size_t kMaxInflatedSize = 0x3FFFFF;
// 15 window bits, plus 32: the zlib or gzip header is detected.
constexpr int kAutoHeaderWindowBits = 32 + 15;
// The output's first size when the input is short.
constexpr std::size_t kFirstOutputSize = 0x4000;

}  // namespace

bool inflateBuffer(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output) {
  output.clear();
  if (input.size() > std::numeric_limits<uInt>::max()) return false;
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  if (inflateInit2(&stream, kAutoHeaderWindowBits) != Z_OK) return false;
  // The output grows as the stream needs it, never past the bound.
  std::size_t room = std::min(kMaxInflatedSize, std::max(kFirstOutputSize, 4 * input.size()));
  int status = Z_BUF_ERROR;
  for (;;) {
    output.resize(room);
    stream.next_out = output.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(room - stream.total_out);
    status = inflate(&stream, Z_FINISH);
    // Only a stream that ran out of room goes on; a cut or bad one, or one at the bound, ends.
    if (status != Z_BUF_ERROR || stream.avail_out != 0 || room == kMaxInflatedSize) break;
    room = std::min(kMaxInflatedSize, 2 * room);
  }
  if (status == Z_STREAM_END) {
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
