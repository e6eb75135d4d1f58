// The download of the off-card certificates named by the Key History Object: one GET with the
// HTTP client of cpprestsdk, running on the client's own threads.
#include <cpprest/http_client.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "minidriver/settings/filelogger.h"
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

namespace {

constexpr std::chrono::microseconds kRequestTimeout(2000000);
constexpr std::size_t kReadChunk = 64 * 1024;

// The body read so far and the chunk the next read fills.
struct BodySink {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(kReadChunk);
};

// Auto-discovery has no counterpart here and means a direct connection: the client is never
// left to pick a proxy of its own. "http_proxy" other than "auto" names the proxy.
web::web_proxy proxyFromEnvironment() {
  const char* value = std::getenv("http_proxy");
  if (value == nullptr || *value == '\0' || std::string(value) == "auto")
    return web::web_proxy(web::web_proxy::disabled);
  return web::web_proxy(web::uri(utility::conversions::to_string_t(std::string(value))));
}

// Reads the body into the sink; more than kMaxDownloadSize bytes end the download unkept.
pplx::task<void> readCapped(Concurrency::streams::streambuf<std::uint8_t> body, std::shared_ptr<BodySink> sink) {
  return body.getn(sink->chunk.data(), sink->chunk.size()).then([body, sink](std::size_t read) -> pplx::task<void> {
    if (read == 0) return pplx::task_from_result();
    if (read > kMaxDownloadSize - sink->data.size())
      throw std::length_error("off-card certificate file too large");
    sink->data.insert(sink->data.end(), sink->chunk.begin(), sink->chunk.begin() + static_cast<std::ptrdiff_t>(read));
    return readCapped(body, sink);
  });
}

// Reads the body to its end and keeps none of it: a body left unread keeps the client's reading
// context, and what it read, alive after the download.
pplx::task<void> dropBody(Concurrency::streams::streambuf<std::uint8_t> body, std::shared_ptr<BodySink> sink) {
  return body.getn(sink->chunk.data(), sink->chunk.size()).then([body, sink](std::size_t read) -> pplx::task<void> {
    if (read == 0) return pplx::task_from_result();
    return dropBody(body, sink);
  });
}

}  // namespace

struct CertificateDownload::State {
  pplx::task<void> task;
};

CertificateDownload& CertificateDownload::operator=(CertificateDownload&& other) noexcept {
  if (this != &other) {
    CertificateDownload previous(std::move(*this));
    m_state = std::move(other.m_state);
  }
  return *this;
}

CertificateDownload::~CertificateDownload() {
  if (!m_state) return;
  try {
    m_state->task.wait();
  } catch (...) {
    // The failure was the waiter's to see; the target is no longer written.
  }
}

void CertificateDownload::wait() {
  if (m_state) m_state->task.get();
}

std::string certificateUrlHost(const std::string& url) {
  try {
    return utility::conversions::to_utf8string(web::uri(utility::conversions::to_string_t(url)).host());
  } catch (...) {
    return {};
  }
}

CertificateDownload PivService::startCertificateDownload(const std::string& url, Bytes& target) {
  auto state = std::make_shared<CertificateDownload::State>();
  logDebug(g_logger, u"PivService::startCertificateDownload host %hs", certificateUrlHost(url).c_str());
  try {
    // The URL's bytes pass unchanged: the narrow string type of the client takes them as they are.
    web::uri address(utility::conversions::to_string_t(url));
    web::http::client::http_client_config config;
    config.set_timeout(kRequestTimeout);
    config.set_proxy(proxyFromEnvironment());
    auto client = std::make_shared<web::http::client::http_client>(address, config);
    Bytes* destination = &target;
    state->task =
        client->request(web::http::methods::GET)
            .then([client, destination](web::http::http_response response) -> pplx::task<void> {
              logDebug(g_logger, u"PivService::startCertificateDownload status %u",
                       static_cast<unsigned>(response.status_code()));
              auto sink = std::make_shared<BodySink>();
              if (response.status_code() != web::http::status_codes::OK)
                return dropBody(response.body().streambuf(), sink);
              return readCapped(response.body().streambuf(), sink).then([client, sink, destination]() {
                *destination = std::move(sink->data);
              });
            });
  } catch (...) {
    state->task = pplx::task_from_exception<void>(std::current_exception());
  }
  return CertificateDownload(std::move(state));
}

}  // namespace scframework::piv
