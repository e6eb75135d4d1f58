// The off-card certificate download against the virtual card's local server and counting
// proxy: what is delivered, the time-out, the proxy choice, the body cap and what is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "minidriver/settings/filelogger.h"
#include "scframework/core/textutils.h"
#include "scframework/piv/offcardhttp.h"
#include "scframework/piv/pivservice.h"
#include "tests/card/offcardserver.h"

namespace scframework::piv {
namespace {

// Sets the environment variable for the scope and puts the earlier value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old) setenv(m_name.c_str(), m_old->c_str(), 1);
    else unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

struct Outcome {
  bool failed = false;
  Bytes target;
};

Outcome download(const std::string& url) {
  Outcome outcome;
  CertificateDownload handle = PivService::startCertificateDownload(url, outcome.target);
  try {
    handle.wait();
  } catch (...) {
    outcome.failed = true;
  }
  return outcome;
}

TEST(OffCardDownload, Answers) {
  struct Row {
    const char* name;
    vcard::OffCardMode mode;
    bool failed;
    bool delivered;
  };
  const Row rows[] = {
      {"200 delivers the file", vcard::OffCardMode::Ok, false, true},
      {"404 with a body delivers nothing", vcard::OffCardMode::NotFound, false, false},
      // Its body is read and dropped: left unread, the client's reading context stays for good.
      {"201 with a body delivers nothing", vcard::OffCardMode::Created, false, false},
      {"500 delivers nothing", vcard::OffCardMode::ServerError, false, false},
      // The server answers after 5 s; the request gives up after 2.
      {"slow server: time-out", vcard::OffCardMode::Slow, true, false},
      {"body shorter than announced", vcard::OffCardMode::Truncated, true, false},
  };
  ScopedEnv noProxy("http_proxy", nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vcard::OffCardServer server(row.mode, vcard::offCardEntries("history-kind3"));
    const Outcome outcome = download(server.url());
    EXPECT_EQ(outcome.failed, row.failed);
    EXPECT_EQ(outcome.target, row.delivered ? server.body() : Bytes());
    EXPECT_EQ(server.requests(), 1u);
  }
}

TEST(OffCardDownload, ProxyFromHttpProxyOnly) {
  struct Row {
    const char* name;
    const char* httpProxy;  // "proxy": the counting proxy's URL
    unsigned proxied;
    unsigned served;
    bool delivered;
  };
  const Row rows[] = {
      {"unset: direct", nullptr, 0, 1, true},
      {"empty: direct", "", 0, 1, true},
      {"the proxy's URL", "proxy", 1, 1, true},
      {"auto: no proxy of the client's own choosing", "auto", 0, 1, true},
      // Only the exact text "auto" is auto-discovery; "AUTO" is taken as a proxy's URI, which
      // leads nowhere.
      {"AUTO is a proxy URI", "AUTO", 0, 0, false},
  };
  vcard::CountingProxy proxy;
  // Variables a client might look at on its own.
  ScopedEnv upper("HTTP_PROXY", proxy.url().c_str());
  ScopedEnv all("all_proxy", proxy.url().c_str());
  ScopedEnv https("https_proxy", proxy.url().c_str());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vcard::OffCardServer server(vcard::OffCardMode::Ok, vcard::offCardEntries("history-kind3"));
    const unsigned before = proxy.requests();
    const std::string value = row.httpProxy && std::string(row.httpProxy) == "proxy" ? proxy.url()
                                                                                      : std::string(row.httpProxy ? row.httpProxy : "");
    ScopedEnv httpProxy("http_proxy", row.httpProxy ? value.c_str() : nullptr);
    const Outcome outcome = download(server.url());
    EXPECT_EQ(proxy.requests() - before, row.proxied);
    EXPECT_EQ(server.requests(), row.served);
    EXPECT_EQ(outcome.target, row.delivered ? server.body() : Bytes());
  }
}

TEST(OffCardDownload, BodyOverOneMebibyteIsNotKept) {
  ScopedEnv noProxy("http_proxy", nullptr);
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "over the cap" : "under it");
    // One entry whose certificate brings the file just under or over 1 MiB.
    vcard::OffCardEntry entry{0x83, Bytes(kMaxDownloadSize - 16 + (over ? 32 : 0), 0x30)};
    vcard::OffCardServer server(vcard::OffCardMode::Ok, {entry});
    ASSERT_EQ(server.body().size() > kMaxDownloadSize, over);
    const Outcome outcome = download(server.url());
    EXPECT_EQ(outcome.failed, over);
    EXPECT_EQ(outcome.target, over ? Bytes() : server.body());
  }
}

TEST(OffCardDownload, UrlsThatLeadNowhere) {
  ScopedEnv noProxy("http_proxy", nullptr);
  for (const char* url : {"not a url", "", "http://127.0.0.1:9/offcard.der"}) {
    SCOPED_TRACE(url);
    const Outcome outcome = download(url);
    EXPECT_TRUE(outcome.failed);
    EXPECT_TRUE(outcome.target.empty());
  }
  // A handle never waited for still waits before the target goes.
  vcard::OffCardServer server(vcard::OffCardMode::Ok, vcard::offCardEntries("history-kind3"));
  Bytes target;
  { CertificateDownload unwaited = PivService::startCertificateDownload(server.url(), target); }
  EXPECT_EQ(target, server.body());
}

// The HTTP side comes from its library by the library's full path; where the library is missing
// (this program's folder has none) or is no library, a download fails as one that found no
// server: nothing is asked, the target stays empty, the URL has no host to log.
TEST(OffCardDownload, HttpSideFromItsLibraryOrNone) {
  ScopedEnv noProxy("http_proxy", nullptr);
  const OffCardHttp* linked = offCardHttp();
  char folder[] = "/tmp/offcardlibXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string notElf = std::string(folder) + "/libmdoffcard64.so";
  std::ofstream(notElf) << "not an ELF object\n";
  EXPECT_EQ(loadOffCardHttp(core::toWide(notElf)), nullptr);
  EXPECT_EQ(loadOffCardHttp(core::toWide(std::string(folder) + "/absent.so")), nullptr);
  std::filesystem::remove_all(folder);

  setOffCardHttpForTesting(nullptr);
  EXPECT_EQ(offCardHttp(), nullptr) << "no library beside this program";
  {
    vcard::OffCardServer server(vcard::OffCardMode::Ok, vcard::offCardEntries("history-kind3"));
    const Outcome outcome = download(server.url());
    EXPECT_TRUE(outcome.failed);
    EXPECT_TRUE(outcome.target.empty());
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_EQ(certificateUrlHost(server.url()), "");
  }

  const OffCardHttp* library = loadOffCardHttp(core::toWide(MD_OFFCARD_LIBRARY));
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library, linked);
  setOffCardHttpForTesting(library);
  {
    vcard::OffCardServer server(vcard::OffCardMode::Ok, vcard::offCardEntries("history-kind3"));
    const Outcome outcome = download(server.url());
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.target, server.body());
  }
  setOffCardHttpForTesting(linked);
}

TEST(OffCardDownload, OnlyTheHostIsLogged) {
  EXPECT_EQ(certificateUrlHost("http://user:secret@127.0.0.1:8080/path/offcard.der?token=abc"), "127.0.0.1");
  EXPECT_EQ(certificateUrlHost("not a url"), "");

  char folder[] = "/tmp/offcardlogXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  g_logger.reset(new FileLogger(core::toWide(folder).c_str(), u"offcard", 5));
  ScopedEnv noProxy("http_proxy", nullptr);
  vcard::OffCardServer server(vcard::OffCardMode::Ok, vcard::offCardEntries("history-kind3"));
  download(server.url() + "?token=secret-token");
  g_logger.reset();

  std::string log;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(folder);
  EXPECT_NE(log.find("host 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
  EXPECT_EQ(log.find("offcard.der"), std::string::npos) << log;
}

}  // namespace
}  // namespace scframework::piv
