/*
 * Writes the diagnostic log to a file named after the host executable and its process id. The
 * constructor opens the file, and sets the level to 0 if it cannot be opened or is not private,
 * which silences the logging functions. Those functions compare the level first, then have the
 * text formatted with or without a time stamp. The finished text is converted to UTF-8, written
 * and flushed under the mutex that closing also takes.
 */
#include "minidriver/settings/filelogger.h"

#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/globals.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/winprintf.h"
#include "platform/textconv.h"

namespace {

constexpr std::size_t kNameSize = 261;

// The host executable's file name with its extension.
std::string processExeName() {
  // One element longer than the size passed and zero-filled, so the text stays terminated when the
  // path fills the buffer.
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text = path;
  // The colon covers a drive-relative path: C:app.exe gives app.exe.
  std::size_t pos = text.find_last_of("\\/:");
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

}  // namespace

FileLogger::FileLogger(const char16_t* folder, const char16_t* prefix, int32_t level) : m_level(level) {
  if (level == 0) return;
  const std::string exeName = processExeName();
  char16_t name[kNameSize] = {};
  // %S takes the narrow executable name inside the wide format. Prefix md, app.exe and process
  // 0x1a2c give md_app.exe_00001a2c.log in the folder.
  if (prefix != nullptr) {
    // A name that does not fit is not cut: no file.
    if (md_snwprintf(name, kNameSize - 1, u"%s\\%s_%S_%08x.log", folder, prefix, exeName.c_str(),
                     GetCurrentProcessId()) < 0)
      return;
  } else {
    md_snwprintf(name, kNameSize - 1, u"%s\\%S_%08x.log", folder, exeName.c_str(), GetCurrentProcessId());
    name[kNameSize - 1] = 0;
  }
  // Appended, readable by others through their own handles; never through a link planted at the
  // name, and created for the owner only since a log can hold card data.
  m_file = md_wfsopen(name, u"a+", _SH_DENYNO);
  if (m_file == nullptr) {
    m_level = 0;
    return;
  }
  // A file that someone else made, or that others may read or write, gets nothing.
  if (!md_isPrivateFile(m_file)) {
    std::fclose(m_file);
    m_file = nullptr;
    m_level = 0;
    // The event log can be null, in which case the file is refused without a warning.
    if (EventLog* events = g_eventLog)
      events->reportWarning(u"The log file %s is not private to this account; nothing is logged to it.", name);
  }
}

FileLogger::~FileLogger() { close(); }

void FileLogger::close() {
  // Taken so that the file is not closed in the middle of a write. Clearing the pointer makes a
  // second close, such as the destructor's, do nothing.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
}

void FileLogger::writeText(const std::u16string& text) {
  // The file holds UTF-8.
  const std::string bytes = platform::utf16ToUtf8(text);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked again under the lock, because close may have run since writeLine or writeRaw looked at
  // the pointer.
  if (m_file == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), m_file);
  // Flushed after each text, so lines already logged are not lost in the stream buffer if the
  // process dies.
  std::fflush(m_file);
}

// Formats a line in two passes, measuring and then writing, each on its own copy of args so that
// the caller's list is untouched. A formatting failure drops the whole line.
void FileLogger::writeLine(const char16_t* levelTag, const char16_t* format, va_list args) {
  if (m_file == nullptr || format == nullptr) return;
  va_list count;
  va_copy(count, args);
  int n = md_vscwprintf(format, count);
  va_end(count);
  if (n < 0) return;
  // Room for the message, its terminating zero and 64 characters of prefix. The prefix, such as
  // "12:34:56.007 (Thread = 0000abcd) ", takes 33, and a trace line adds a tab.
  std::vector<char16_t> line(static_cast<std::size_t>(n) + 1 + 64, 0);

  struct timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char clock[16];
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
  // Microseconds are cut to whole milliseconds: 7500 is written as 007.
  int used = md_snwprintf(line.data(), 64, u"%S.%03d (Thread = %08x) ", clock, static_cast<int>(now.tv_usec / 1000),
                          GetCurrentThreadId());
  if (used < 0) return;
  std::size_t pos = static_cast<std::size_t>(used);
  // Only the exact tag T has an effect, indenting trace lines by a tab; the tag itself is not
  // written.
  if (levelTag != nullptr && levelTag[0] == u'T' && levelTag[1] == 0) line[pos++] = u'\t';
  va_list message;
  va_copy(message, args);
  int written = md_vsnwprintf(line.data() + pos, static_cast<std::size_t>(n) + 1, format, message);
  va_end(message);
  if (written < 0) return;
  pos += static_cast<std::size_t>(written);
  // Built from the counted length, so the unused zeros at the end of the buffer do not reach the
  // file.
  std::u16string text(line.data(), pos);
  text += u"\n";
  writeText(text);
}

// Works as writeLine does but adds no time or thread, and ignores the tag.
void FileLogger::writeRaw(const char16_t*, const char16_t* format, va_list args) {
  if (m_file == nullptr || format == nullptr) return;
  va_list count;
  va_copy(count, args);
  int n = md_vscwprintf(format, count);
  va_end(count);
  if (n < 0) return;
  std::vector<char16_t> buffer(static_cast<std::size_t>(n) + 6, 0);
  va_list message;
  va_copy(message, args);
  int written = md_vsnwprintf(buffer.data(), buffer.size(), format, message);
  va_end(message);
  if (written < 0) return;
  std::u16string text(buffer.data(), static_cast<std::size_t>(written));
  text += u"\n";
  writeText(text);
}

// Contains a bare return, so it fits only void functions whose parameters are named logger and
// format. The level is tested before the arguments are touched, so a disabled call costs no
// formatting.
#define MD_LOG_AT(minimum, tag, method)                  \
  if (logger == nullptr || logger->level() < (minimum)) \
    return;                                              \
  va_list args;                                          \
  va_start(args, format);                                \
  logger->method(tag, format, args);                     \
  va_end(args)

// A level includes those below it: at 5, info and debug lines are written and trace lines are not.
// writesInfo and writesTrace repeat the limits 4 and 6 and must change with them.
void logInfo(FileLogger* logger, const char16_t* format, ...) { MD_LOG_AT(4, u"I", writeLine); }
void logInfoRaw(FileLogger* logger, const char16_t* format, ...) { MD_LOG_AT(4, u"I", writeRaw); }
void logDebug(FileLogger* logger, const char16_t* format, ...) { MD_LOG_AT(5, u"D", writeLine); }
void logTrace(FileLogger* logger, const char16_t* format, ...) { MD_LOG_AT(6, u"T", writeLine); }
