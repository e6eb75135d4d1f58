// A temporary directory for the log files of one test, and the messages written into it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace scframework::iso7816::testing {

class LogDirectory {
 public:
  LogDirectory() {
    char tmpl[] = "/tmp/apdulogXXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
  }
  ~LogDirectory() { std::filesystem::remove_all(m_path); }
  LogDirectory(const LogDirectory&) = delete;
  LogDirectory& operator=(const LogDirectory&) = delete;

  const std::string& path() const { return m_path; }
  // The messages after "(Thread = xxxxxxxx) " of every file; the files are removed.
  std::vector<std::string> takeLines() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
      {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
          const auto at = line.find(") ");
          out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
      }
      std::filesystem::remove(entry.path());
    }
    return out;
  }

 private:
  std::string m_path;
};

}  // namespace scframework::iso7816::testing
