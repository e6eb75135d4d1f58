// The stand-in of the Suprema kit library: the ordinals the service binds (exported as
// "UFS_ORD_<n>"), over scripted scanners, and a control interface with which tests set results
// and read back what was passed.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ufscanner.h"

#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// What a capture answers after ordinal 19 ended it, in place of its scripted status.
constexpr std::int32_t kAborted = -99;
int g_scanner = 0;  // the one scanner's handle points here

// Shared by the ordinals and the control interface, with the mutex guarding every field. The
// thread ids are kept so that UfsTest_CancelledFromHere can tell which thread captured, queried
// and aborted.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::int32_t> statuses;  // by ordinal; 0 when not set
  std::int32_t scanners = 0;
  std::vector<std::uint8_t> templ;
  std::int64_t reportedLength = -1;  // -1: the template's own length
  std::vector<int> calls;
  std::int32_t templateType = 0, parameter = 0, parameterValue = 0;
  bool blocking = false, capturing = false, aborted = false;
  std::thread::id captureThread, queryThread, abortThread;
  int throwAt = 0;
  bool initialised = false;
};

State& state() {
  static State s;
  return s;
}

// Under the lock: records the call, raises when asked, and answers the scripted status.
std::int32_t enter(State& s, int ordinal) {
  // Logged before the throw and before the callers check the handle, so failed calls appear in
  // UfsTest_TakeCalls as well. The fault stays set and repeats on each call of that ordinal.
  s.calls.push_back(ordinal);
  if (s.throwAt == ordinal) throw std::runtime_error("stand-in kit fault in ordinal " + std::to_string(ordinal));
  const auto found = s.statuses.find(ordinal);
  return found != s.statuses.end() ? found->second : 0;
}

// Handles are compared by address, so only the one that ordinal 7 hands out is accepted; null is
// refused.
bool known(UfsHandle handle) { return handle == &g_scanner; }

// Shared by ordinals 68 and 16. The scripted status is read on entry, so a change made while the
// capture waits has no effect on it, and an abort replaces it.
std::int32_t captureOn(int ordinal, UfsHandle handle) {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, ordinal);
  if (!known(handle)) return -1;
  s.captureThread = std::this_thread::get_id();
  s.capturing = true;
  // Wakes UfsTest_WaitCapturing. That thread can go on when the wait below gives up the mutex, so
  // it sees a capture only in blocking mode.
  s.changed.notify_all();
  if (s.blocking) s.changed.wait(lock, [&] { return s.aborted; });
  s.capturing = false;
  if (s.aborted) {
    // Reset here so that the next capture does not end on an old abort.
    s.aborted = false;
    return kAborted;
  }
  return status;
}

// Shared by ordinals 78 and 20. The caller must set the length to 0 first, or the answer is -1.
// With a null buffer the length and quality are still reported and nothing is copied.
std::int32_t extractOn(int ordinal, UfsHandle handle, std::uint8_t* buffer, std::int32_t* length,
                       std::int32_t* quality) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, ordinal);
  if (!known(handle) || *length != 0) return -1;
  // The outputs stay untouched on a scripted failure. On success the copied and the reported
  // length may differ: a 3-byte template with 5000 as its reported length copies 3 bytes and
  // answers 5000.
  if (status != 0) return status;
  // Not told the buffer's size, as the real kit: the tests keep their templates small.
  if (buffer != nullptr) std::memcpy(buffer, s.templ.data(), s.templ.size());
  *length = s.reportedLength >= 0 ? static_cast<std::int32_t>(s.reportedLength)
                                  : static_cast<std::int32_t>(s.templ.size());
  *quality = 80;
  return 0;
}

}  // namespace

BIOKIT_EXPORT int BioKit_Release() { return BIOKIT_RELEASE; }

BIOKIT_EXPORT std::int32_t UFS_ORD_1() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 1);
  // A scripted failure leaves the flag as it was, so ordinal 2 goes on answering -1 if no earlier
  // call succeeded.
  if (status == 0) s.initialised = true;
  return status;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_2() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 2);
  // Without a successful ordinal 1 the answer is -1, whatever status is scripted.
  return s.initialised ? status : -1;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_3() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 3);
  // Cleared even when the scripted status is an error; ordinal 1 has to succeed again before
  // ordinal 2 does.
  s.initialised = false;
  return status;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_6(std::int32_t* count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 6);
  // On an error the caller's count keeps its old value.
  if (status == 0) *count = s.scanners;
  return status;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_7(std::int32_t index, UfsHandle* handle) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 7);
  if (status != 0) return status;
  // There is a single handle, so index 0 is the only one that works, and only with a scanner count
  // above 0. With a count of 3, index 1 still answers -1.
  if (index != 0 || index >= s.scanners) return -1;
  *handle = &g_scanner;
  return 0;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_38(UfsHandle handle, std::int32_t type) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 38);
  if (!known(handle)) return -1;
  // Stored even when the scripted status is an error, so UfsTest_Settings shows what was passed,
  // not what was accepted.
  s.templateType = type;
  return status;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_13(UfsHandle handle, std::int32_t parameter, void* value) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 13);
  if (!known(handle)) return -1;
  s.parameter = parameter;
  // Reads four bytes through the untyped pointer; copying them avoids any demand on its alignment.
  std::memcpy(&s.parameterValue, value, sizeof s.parameterValue);
  return status;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_68(UfsHandle handle) { return captureOn(68, handle); }
BIOKIT_EXPORT std::int32_t UFS_ORD_16(UfsHandle handle) { return captureOn(16, handle); }
BIOKIT_EXPORT std::int32_t UFS_ORD_78(UfsHandle handle, std::uint8_t* buffer, std::int32_t* length,
                                      std::int32_t* quality) {
  return extractOn(78, handle, buffer, length, quality);
}
BIOKIT_EXPORT std::int32_t UFS_ORD_20(UfsHandle handle, std::uint8_t* buffer, std::int32_t* length,
                                      std::int32_t* quality) {
  return extractOn(20, handle, buffer, length, quality);
}
BIOKIT_EXPORT std::int32_t UFS_ORD_18(UfsHandle handle, std::int32_t* capturing) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 18);
  if (!known(handle)) return -1;
  // Kept only while a capture runs, so a query before or after it does not replace the thread that
  // asked during it.
  if (s.capturing) s.queryThread = std::this_thread::get_id();
  *capturing = s.capturing ? 1 : 0;
  return status;
}
BIOKIT_EXPORT std::int32_t UFS_ORD_19(UfsHandle handle) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::int32_t status = enter(s, 19);
  if (!known(handle)) return -1;
  // An abort with no capture running is logged but sets no flag, so it cannot end a capture that
  // starts later.
  if (s.capturing) {
    s.abortThread = std::this_thread::get_id();
    s.aborted = true;
  }
  s.changed.notify_all();
  return status;
}

// Control interface of the tests.
BIOKIT_EXPORT void UfsTest_Reset() {
  // Call this with no capture waiting, since nothing is notified here. The initialised flag is
  // kept, so an ordinal 1 from before the reset still counts for ordinal 2.
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.statuses.clear();
  s.scanners = 0;
  s.templ.clear();
  s.reportedLength = -1;
  s.calls.clear();
  s.templateType = s.parameter = s.parameterValue = 0;
  s.blocking = s.capturing = s.aborted = false;
  // A default id equals that of no running thread, so UfsTest_CancelledFromHere answers 0 until
  // new calls are recorded.
  s.captureThread = s.queryThread = s.abortThread = std::thread::id();
  s.throwAt = 0;
}
BIOKIT_EXPORT void UfsTest_SetScanners(std::int32_t count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scanners = count;
}
// The status an ordinal answers (0 by default).
BIOKIT_EXPORT void UfsTest_SetStatus(int ordinal, std::int32_t status) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.statuses[ordinal] = status;
}
BIOKIT_EXPORT void UfsTest_SetThrow(int ordinal) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Passing 0 turns the fault off, as no ordinal here has that number.
  s.throwAt = ordinal;
}
// The extracted template and the length reported with it (-1: its own).
BIOKIT_EXPORT void UfsTest_SetTemplate(const std::uint8_t* data, std::uint32_t length, std::int64_t reported) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.templ.assign(data, data + length);
  s.reportedLength = reported;
}
// A capture then waits for ordinal 19.
BIOKIT_EXPORT void UfsTest_SetBlocking(int on) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.blocking = on != 0;
}
BIOKIT_EXPORT void UfsTest_WaitCapturing() {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Needs UfsTest_SetBlocking(1) beforehand, or the capture ends before this thread can see it.
  s.changed.wait(lock, [&] { return s.capturing; });
}
// The ordinals called since the last reset, in order; the calls are forgotten.
BIOKIT_EXPORT int UfsTest_TakeCalls(int* out, int max) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Calls beyond max are lost: with five logged and a max of 2, two are copied and all five are
  // cleared.
  const int n = std::min<int>(max, static_cast<int>(s.calls.size()));
  std::copy(s.calls.begin(), s.calls.begin() + n, out);
  s.calls.clear();
  return n;
}
BIOKIT_EXPORT void UfsTest_Settings(std::int32_t* templateType, std::int32_t* parameter, std::int32_t* value) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *templateType = s.templateType;
  *parameter = s.parameter;
  *value = s.parameterValue;
}
// Whether the query (18) and abort (19) during the last capture ran on the calling thread, and
// the capture did not.
BIOKIT_EXPORT int UfsTest_CancelledFromHere() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto here = std::this_thread::get_id();
  // All three must hold: the capture has to block a different thread while this one both queries
  // and aborts it.
  return s.queryThread == here && s.abortThread == here && s.captureThread != here ? 1 : 0;
}
