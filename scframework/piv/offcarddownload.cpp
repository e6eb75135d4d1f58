// The download of the off-card certificates named by the Key History Object. The HTTP side
// (offcardhttp.h) is a library of its own beside this one, loaded at the first download.
#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "minidriver/settings/filelogger.h"
#include "platform/process.h"
#include "scframework/piv/offcardhttp.h"
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

namespace {

constexpr DWORD kPathChars = 4096;

std::atomic<const OffCardHttp*> g_tableForTesting{nullptr};

// The folder of the module that holds this code, with its last separator; empty when unknown.
std::u16string ownFolder() {
  WCHAR path[kPathChars] = {};
  const DWORD length =
      GetModuleFileNameW(platform::moduleFromAddress(reinterpret_cast<const void*>(&ownFolder)), path, kPathChars);
  if (length == 0 || length >= kPathChars) return {};
  const std::u16string file(path, length);
  const std::size_t cut = file.find_last_of(u'/');
  return cut == std::u16string::npos ? std::u16string() : file.substr(0, cut + 1);
}

void logStatus(void*, unsigned code) { logDebug(g_logger, u"PivService::startCertificateDownload status %u", code); }

}  // namespace

const OffCardHttp* loadOffCardHttp(const std::u16string& path) {
  HMODULE library = LoadLibraryW(path.c_str());
  if (library == nullptr) return nullptr;
  const auto get = reinterpret_cast<PFN_MD_OFFCARD_HTTP>(GetProcAddress(library, kOffCardHttpExport));
  const OffCardHttp* table = get != nullptr ? get() : nullptr;
  // Left loaded whatever it gives: the threads of its client outlive any one download.
  if (table == nullptr || table->version != kOffCardHttpVersion || table->start == nullptr ||
      table->wait == nullptr || table->release == nullptr || table->urlHost == nullptr)
    return nullptr;
  return table;
}

const OffCardHttp* offCardHttp() {
  if (const OffCardHttp* table = g_tableForTesting.load()) return table;
  static const OffCardHttp* const library = [] {
    const std::u16string folder = ownFolder();
    return folder.empty() ? nullptr : loadOffCardHttp(folder + kOffCardHttpLibrary);
  }();
  return library;
}

void setOffCardHttpForTesting(const OffCardHttp* table) { g_tableForTesting.store(table); }

struct CertificateDownload::State {
  const OffCardHttp* http = nullptr;
  OffCardHttpRequest* request = nullptr;  // null once ended
  Bytes* destination = nullptr;
  std::exception_ptr failure;

  ~State() {
    if (request != nullptr) http->release(request);
  }
  // Waits for the request, delivers a kept body and frees the request; once.
  void end() {
    if (request == nullptr) return;
    const std::uint8_t* body = nullptr;
    std::size_t length = 0;
    const char* text = nullptr;
    const int outcome = http->wait(request, &body, &length, &text);
    try {
      if (outcome == kOffCardHttpKept) destination->assign(body, body + length);
      else if (outcome != kOffCardHttpNotKept)
        failure = std::make_exception_ptr(std::runtime_error(text != nullptr ? text : "off-card download failed"));
    } catch (...) {
      failure = std::current_exception();
    }
    http->release(std::exchange(request, nullptr));
  }
};

CertificateDownload& CertificateDownload::operator=(CertificateDownload&& other) noexcept {
  if (this != &other) {
    CertificateDownload previous(std::move(*this));
    m_state = std::move(other.m_state);
  }
  return *this;
}

CertificateDownload::~CertificateDownload() {
  // The failure was the waiter's to see; the target is written before it goes.
  if (m_state) m_state->end();
}

void CertificateDownload::wait() {
  if (!m_state) return;
  m_state->end();
  if (m_state->failure) std::rethrow_exception(m_state->failure);
}

std::string certificateUrlHost(const std::string& url) {
  const OffCardHttp* http = offCardHttp();
  if (http == nullptr) return {};
  char host[1024] = {};
  http->urlHost(url.data(), url.size(), host, sizeof host);
  return host;
}

CertificateDownload PivService::startCertificateDownload(const std::string& url, Bytes& target) {
  auto state = std::make_shared<CertificateDownload::State>();
  state->destination = &target;
  state->http = offCardHttp();
  logDebug(g_logger, u"PivService::startCertificateDownload host %hs", certificateUrlHost(url).c_str());
  if (state->http == nullptr) {
    // As a download that found no server: the off-card certificates are left out.
    logDebug(g_logger, u"PivService::startCertificateDownload no download library");
    state->failure = std::make_exception_ptr(std::runtime_error("the off-card download library is missing"));
  } else {
    state->request = state->http->start(url.data(), url.size(), kMaxDownloadSize, &logStatus, nullptr);
    if (state->request == nullptr) state->failure = std::make_exception_ptr(std::bad_alloc());
  }
  return CertificateDownload(std::move(state));
}

}  // namespace scframework::piv
