// The off-card certificate download of the key history and the inflation of compressed PIV
// certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scframework::piv {

// A running off-card certificate download. wait() returns when the request and the handling of
// its answer have ended and re-raises their failure; the destructor waits without raising.
class CertificateDownload {
 public:
  struct State;
  explicit CertificateDownload(std::shared_ptr<State> state = nullptr) : m_state(std::move(state)) {}
  CertificateDownload(CertificateDownload&&) noexcept = default;
  CertificateDownload& operator=(CertificateDownload&& other) noexcept;
  ~CertificateDownload();
  bool started() const { return m_state != nullptr; }
  void wait();

 private:
  std::shared_ptr<State> m_state;
};

// Inflates a zlib or gzip stream (detected from its header) into at most 0x3FFFFF bytes, the
// output growing with the stream; false, with the output emptied, when it does not end within them.
bool inflateBuffer(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output);
// The inflated certificate; empty when it does not inflate.
std::vector<std::uint8_t> inflateCertificate(const std::vector<std::uint8_t>& compressed);
// The host of a download URL, the only part of it that is logged; empty when it does not parse.
std::string certificateUrlHost(const std::string& url);

// What the download keeps at most of a response body.
constexpr std::size_t kMaxDownloadSize = 1024 * 1024;

}  // namespace scframework::piv
