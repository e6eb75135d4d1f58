// The process logger at trace level, writing into a folder of its own for the test's life.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "minidriver/settings/filelogger.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

class TraceCapture {
 public:
  TraceCapture() {
    char folder[] = "/tmp/mdtraceXXXXXX";
    if (mkdtemp(folder) != nullptr) m_folder = folder;
    g_logger.reset(new FileLogger(scframework::core::toWide(m_folder).c_str(), u"trace", 6));
  }
  ~TraceCapture() {
    g_logger.reset();
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string all;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ignored)) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      all += content.str();
    }
    return all;
  }

 private:
  std::string m_folder;
};

}  // namespace kelvane::minidriver
