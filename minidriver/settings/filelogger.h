// The optional diagnostic log file of the library.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "scframework/core/globalptr.h"

class FileLogger {
 public:
  // folder and prefix are wide texts; prefix may be null. Level 0 opens nothing.
  FileLogger(const char16_t* folder, const char16_t* prefix, int32_t level);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void close();
  void writeLine(const char16_t* levelTag, const char16_t* format, va_list args);
  void writeRaw(const char16_t* levelTag, const char16_t* format, va_list args);

  int32_t level() const { return m_level; }
  bool isOpen() const { return m_file != nullptr; }

 private:
  void writeText(const std::u16string& text);

  FILE* m_file = nullptr;
  int32_t m_level = 0;
  std::mutex m_mutex;
};

// The process-wide logger; null when logging is off.
extern scframework::core::GlobalPtr<FileLogger> g_logger;

void logInfo(FileLogger* logger, const char16_t* format, ...);
void logInfoRaw(FileLogger* logger, const char16_t* format, ...);
void logDebug(FileLogger* logger, const char16_t* format, ...);
void logTrace(FileLogger* logger, const char16_t* format, ...);

// Whether logInfo and logTrace write: texts made only for their lines are made only then.
inline bool writesInfo(const FileLogger* logger) { return logger != nullptr && logger->level() >= 4; }
inline bool writesTrace(const FileLogger* logger) { return logger != nullptr && logger->level() >= 6; }
