/*
 * Answers which program hosts the library by searching the executable's normalised path for a file
 * name. The plain questions share pathQuestion, while the service question also reads the settings
 * and compares a hash of the executable. Both routes end in keptAnswer, which guards each
 * function's static Answer with one mutex. A setting changed after the first question therefore
 * doesn't alter the answer.
 */
#include "minidriver/cache/hostmodes.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/process.h"
#include "platform/files.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace kelvane::minidriver {
namespace {

using scframework::core::toLower;

std::string readHostPath() {
  char path[MAX_PATH] = {};
  // The zeroed buffer and the size of MAX_PATH - 1 keep the last byte zero, so a path that was cut
  // short is still terminated.
  GetModuleFileNameA(nullptr, path, MAX_PATH - 1);
  logTrace(g_logger, u"GetModuleFileName return : '%hs'", path);
  // Linux paths separate folders with "/": read them as Windows paths.
  std::string text = toLower(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

// Each answer is computed on first use and kept; the generation lets tests forget them all.
std::mutex g_answerMutex;
// Starts above the 0 of a fresh Answer, so the first question always computes. A reset moves it
// from 1 to 2, and answers kept under 1 are computed again.
unsigned g_generation = 1;

struct Answer {
  unsigned generation = 0;
  bool value = false;
};

// Compute runs under the lock, so simultaneous first callers get one shared result. It must not
// ask another kept question: calling isLsassProcess from computeServiceAsUserApp would lock this
// non-recursive mutex twice.
template <typename Compute>
bool keptAnswer(Answer& answer, Compute compute) {
  std::lock_guard<std::mutex> lock(g_answerMutex);
  if (answer.generation != g_generation) {
    answer.value = compute();
    answer.generation = g_generation;
  }
  return answer.value;
}

// Patterns start with a backslash so that a name matches from its beginning: "\lsass.exe" is not
// found in "c:\tools\mylsass.exe".
bool pathQuestion(Answer& answer, const char* pattern, const char16_t* trace) {
  const bool value = keptAnswer(answer, [pattern] { return readHostPath().find(pattern) != std::string::npos; });
  logTrace(g_logger, trace, value ? 1 : 0);
  return value;
}

// The cheap tests come first, and the executable is read and hashed only once a listed name fits.
// The two system hosts get false even when they are listed.
bool computeServiceAsUserApp() {
  const std::string host = readHostPath();
  if (host.find("\\lsass.exe") != std::string::npos || host.find("\\svchost.exe") != std::string::npos) return false;
  if (g_settings == nullptr || !g_settings->getEnableSSO()) return false;
  const auto list = g_settings->getServiceAsUserApp();
  for (const auto& [file, sha] : list)
    logTrace(g_logger, u"listServiceAsUserApp : FileName : '%hs' ; SHA : '%hs'", file.c_str(), sha.c_str());
  // An entry lacking its name or hash never matches. An empty name would otherwise search for a
  // lone backslash, which a full path contains.
  auto matches = [&host](const std::pair<std::string, std::string>& entry) {
    return !entry.first.empty() && !entry.second.empty() && host.find("\\" + toLower(entry.first)) != std::string::npos;
  };
  bool any = false;
  for (const auto& entry : list) any = any || matches(entry);
  if (!any) return false;
  // The path is fetched again because readHostPath changed its case and separators, and a
  // case-sensitive file system might not open that form.
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH - 1);
  std::ifstream file(platform::nativePath(std::string(path)), std::ios::binary);
  // This false is kept like any other answer, so the file is not tried again at the next question.
  if (!file) {
    logTrace(g_logger, u"listServiceAsUserApp => Error to read file");
    return false;
  }
  std::vector<uint8_t> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto hash = scframework::crypto::createHash(2);
  if (!hash) return false;
  const std::vector<uint8_t> digest = hash->digest(content.data(), content.size());
  // Several entries may name the same file with different hashes. A mismatch moves on to the next
  // one, and a single equal digest is enough.
  for (const auto& entry : list) {
    if (!matches(entry)) continue;
    const std::vector<uint8_t> expected = scframework::core::hexToBytes(entry.second);
    logTrace(g_logger, u"listServiceAsUserApp : FileName : '%hs' match OK => checking SHA '%hs'", entry.first.c_str(),
             scframework::core::bytesToHex(expected).c_str());
    if (expected == digest) return true;
  }
  return false;
}

}  // namespace

bool isConsentProcess() {
  static Answer answer;
  return pathQuestion(answer, "\\consent.exe", u"isConsentProcess return : %d");
}

bool isKelvaneUIProcess() {
  static Answer answer;
  return pathQuestion(answer, "\\kelvane-ui.exe", u"isKelvaneUIProcess return : %d");
}

bool isLogonUIProcess() {
  static Answer answer;
  return pathQuestion(answer, "\\logonui.exe", u"isLogonUIProcess return : %d");
}

bool isLsassProcess() {
  static Answer answer;
  return pathQuestion(answer, "\\lsass.exe", u"isLsassProcess return : %d");
}

bool isSvchostProcess() {
  static Answer answer;
  return pathQuestion(answer, "\\svchost.exe", u"isSvchostProcess return : %d");
}

bool isServiceAsUserApp() {
  static Answer answer;
  const bool value = keptAnswer(answer, computeServiceAsUserApp);
  logTrace(g_logger, u"isServiceAsUserApp return : %d", value ? 1 : 0);
  return value;
}

void resetHostModesForTesting() {
  std::lock_guard<std::mutex> lock(g_answerMutex);
  ++g_generation;
}

}  // namespace kelvane::minidriver
