// The HTTP side of the off-card certificate download (scframework/piv/offcardhttp.h): one GET with
// the HTTP client of cpprestsdk, running on the client's own threads.
#include <cpprest/http_client.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/export.h"
#include "scframework/piv/offcardhttp.h"

struct OffCardHttpRequest {
  pplx::task<void> task;
  std::vector<std::uint8_t> body;  // the kept body, written by the task
  bool kept = false;               // written by the task
  std::string failure;
};

namespace {

constexpr std::chrono::microseconds kRequestTimeout(2000000);
constexpr std::size_t kReadChunk = 64 * 1024;

// The body read so far and the chunk the next read fills.
struct BodySink {
  explicit BodySink(std::size_t cap) : cap(cap) {}
  std::size_t cap;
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

// Reads the body into the sink; more than the cap ends the download unkept.
pplx::task<void> readCapped(Concurrency::streams::streambuf<std::uint8_t> body, std::shared_ptr<BodySink> sink) {
  return body.getn(sink->chunk.data(), sink->chunk.size()).then([body, sink](std::size_t read) -> pplx::task<void> {
    if (read == 0) return pplx::task_from_result();
    if (read > sink->cap - sink->data.size()) throw std::length_error("off-card certificate file too large");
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

OffCardHttpRequest* start(const char* url, std::size_t urlLength, std::size_t maxBody, void (*status)(void*, unsigned),
                          void* context) {
  try {
    auto request = std::make_unique<OffCardHttpRequest>();
    try {
      // The URL's bytes pass unchanged: the narrow string type of the client takes them as they are.
      web::uri address(utility::conversions::to_string_t(url != nullptr ? std::string(url, urlLength) : std::string()));
      web::http::client::http_client_config config;
      config.set_timeout(kRequestTimeout);
      config.set_proxy(proxyFromEnvironment());
      auto client = std::make_shared<web::http::client::http_client>(address, config);
      OffCardHttpRequest* destination = request.get();
      request->task =
          client->request(web::http::methods::GET)
              .then([client, destination, maxBody, status, context](web::http::http_response response) -> pplx::task<void> {
                if (status != nullptr) status(context, static_cast<unsigned>(response.status_code()));
                auto sink = std::make_shared<BodySink>(maxBody);
                if (response.status_code() != web::http::status_codes::OK)
                  return dropBody(response.body().streambuf(), sink);
                return readCapped(response.body().streambuf(), sink).then([client, sink, destination]() {
                  destination->body = std::move(sink->data);
                  destination->kept = true;
                });
              });
    } catch (...) {
      request->task = pplx::task_from_exception<void>(std::current_exception());
    }
    return request.release();
  } catch (...) {
    return nullptr;
  }
}

int wait(OffCardHttpRequest* request, const std::uint8_t** body, std::size_t* length, const char** failure) {
  try {
    request->task.get();
    if (!request->kept) return scframework::piv::kOffCardHttpNotKept;
    *body = request->body.data();
    *length = request->body.size();
    return scframework::piv::kOffCardHttpKept;
  } catch (const std::exception& e) {
    request->failure = e.what();
  } catch (...) {
    request->failure = "off-card certificate download failed";
  }
  *failure = request->failure.c_str();
  return scframework::piv::kOffCardHttpFailed;
}

void release(OffCardHttpRequest* request) {
  if (request == nullptr) return;
  try {
    request->task.wait();
  } catch (...) {
    // The failure was the waiter's to see.
  }
  delete request;
}

std::size_t urlHost(const char* url, std::size_t urlLength, char* host, std::size_t capacity) {
  if (host == nullptr || capacity == 0) return 0;
  host[0] = '\0';
  if (url == nullptr) return 0;
  try {
    const std::string text =
        utility::conversions::to_utf8string(web::uri(utility::conversions::to_string_t(std::string(url, urlLength))).host());
    const std::size_t kept = std::min(text.size(), capacity - 1);
    std::memcpy(host, text.data(), kept);
    host[kept] = '\0';
    return kept;
  } catch (...) {
    return 0;
  }
}

constexpr OffCardHttp kTable = {scframework::piv::kOffCardHttpVersion, &start, &wait, &release, &urlHost};

}  // namespace

MD_EXPORT const OffCardHttp* MdOffCardHttp() { return &kTable; }
