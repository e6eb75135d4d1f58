// The HTTP side of the off-card certificate download. It lives in a library of its own,
// "libmdoffcard64.so" beside the main library, with the HTTP client it needs, so that a process
// pays for that client only once it downloads: the main library loads it by its full path at the
// first download and keeps it loaded. Its one export, "MdOffCardHttp", gives the table below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

struct OffCardHttpRequest;

struct OffCardHttp {
  // kOffCardHttpVersion: a library of another version is not used.
  std::uint32_t version;
  // Starts one GET of the URL (its length bytes, passed unchanged; 2 s time-out, proxy from
  // "http_proxy") on the client's threads and keeps a 200 body of at most maxBody bytes;
  // status(context, code) is called once, on a thread of the client, when the answer's status is
  // known. Null only when nothing could be started.
  OffCardHttpRequest* (*start)(const char* url, std::size_t urlLength, std::size_t maxBody,
                               void (*status)(void* context, unsigned code), void* context);
  // Waits for the end of the request and of the handling of its answer (kOffCardHttp* below):
  // Kept with the 200 body, valid until release; NotKept for another status; Failed with the
  // failure's text (no answer, a time-out, a body cut short or over maxBody).
  int (*wait)(OffCardHttpRequest* request, const std::uint8_t** body, std::size_t* length, const char** failure);
  // Waits for the end as well, then frees the request; no call of its status comes afterwards.
  void (*release)(OffCardHttpRequest* request);
  // The host of the URL into host (capacity bytes, terminated, truncated); 0 when it does not parse.
  std::size_t (*urlHost)(const char* url, std::size_t urlLength, char* host, std::size_t capacity);
};

// The export of the library, found by name; called directly only where the HTTP side is linked
// in (tests and fuzz targets, with setOffCardHttpForTesting).
using PFN_MD_OFFCARD_HTTP = const OffCardHttp* (*)();
const OffCardHttp* MdOffCardHttp();
}

namespace scframework::piv {

inline constexpr std::uint32_t kOffCardHttpVersion = 1;
inline constexpr int kOffCardHttpKept = 0;
inline constexpr int kOffCardHttpFailed = 1;
inline constexpr int kOffCardHttpNotKept = 2;
inline constexpr char16_t kOffCardHttpLibrary[] = u"libmdoffcard64.so";
inline constexpr char kOffCardHttpExport[] = "MdOffCardHttp";

// The table of the library file at the path, loaded with its full path (no search path) and never
// unloaded; null when the file, its export or its version is missing.
const OffCardHttp* loadOffCardHttp(const std::u16string& path);
// The table the downloads use: the library beside the module that holds this code, loaded at the
// first call; null when it cannot be had, and the downloads then fail.
const OffCardHttp* offCardHttp();
// Tests and fuzz targets, which link the HTTP side in: the table the downloads use from now on in
// place of the library's; null gives the library's back.
void setOffCardHttpForTesting(const OffCardHttp* table);

}  // namespace scframework::piv
