// The stand-in of the Lumidigm kit library: the V100 functions the service uses, over a scripted
// sensor, and a control interface with which tests set results and read back what was passed.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/lumidigmvcom.h"

// Plays a sensor from a script held in one State object that the kit functions and the test's
// control functions share under one mutex. A test resets the state, sets device counts, statuses,
// events and a template, and lets the service run. The V100 functions check the device record,
// answer what was set and log what they were given, which the test then reads back.
// V100_Capture_Cb releases the lock while it calls back, and in blocking mode it advances one
// event per tick.
#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A successful open writes this into the record. It contains the release number, so a release of 2
// gives 0x5A5A0002, and a record opened by a build of another release does not pass isOpen.
constexpr std::uint32_t kSession = 0x5A5A0000u + BIOKIT_RELEASE;
// Also the answer to wrong arguments: a record not cleared before the open, a command structure
// not zeroed, an option length other than 4 or an unknown option.
constexpr std::int32_t kNotOpen = 99;
constexpr std::int32_t kIgnoredEvent = 3;

// The scripted values stay in force from call to call until a test changes or resets them. The
// logs of answers, lights and options grow across captures, so a test that wants the new entries
// must remember how many there were before.
struct State {
  std::mutex mutex;
  // Signals both ways: the capture announces that it waits, and the test announces a tick.
  std::condition_variable changed;
  std::int32_t devices = 0, enumStatus = 0;
  std::int32_t openStatus = 0, getCmdStatus = 0, option1001Status = 0, option4Status = 0, setCmdStatus = 0;
  std::int32_t captureStatus = 0, templateStatus = 0;
  std::vector<std::uint8_t> templ;
  std::int64_t reportedLength = -1;  // -1: the template's own length
  std::vector<std::int32_t> events, answers, leds;
  std::vector<std::pair<std::int32_t, std::uint32_t>> options;
  std::uint8_t settings[kV100CommandSize] = {};
  std::uint8_t command[kV100CommandSize] = {};
  std::uint32_t sizeAsked = 0;
  std::string captureArgs;
  // blocking is the test's wish; waiting is raised by the capture when it is about to wait for a
  // tick and lowered by LumidigmTest_WaitCapturing, so each round can be awaited separately.
  bool blocking = false, waiting = false;
  // A count and not a flag, so that a tick given before the capture waits is kept for it.
  int ticks = 0;
  // Stays set after a throw: the named step goes on throwing until another name or an empty one is
  // set.
  std::string throwAt;
  int opens = 0, closes = 0, captures = 0, enums = 0;
};

State& state() {
  static State s;
  return s;
}

// Under the lock.
void maybeThrow(const State& s, const char* where) {
  // The caller's lock_guard frees the mutex as the exception leaves, so the control functions
  // still work afterwards.
  if (s.throwAt == where) throw std::runtime_error(std::string("stand-in kit fault in ") + where);
}

bool isOpen(const V100_DEVICE_RECORD* device) { return device != nullptr && device->session == kSession; }

}  // namespace

BIOKIT_EXPORT int BioKit_Release() { return BIOKIT_RELEASE; }

BIOKIT_EXPORT std::int32_t V100_Get_Num_USB_Devices(std::int32_t* count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted before the throw and the status check, so failed calls count too.
  ++s.enums;
  maybeThrow(s, "enum");
  // A failure leaves the caller's count untouched.
  if (s.enumStatus != 0) return s.enumStatus;
  *count = s.devices;
  return 0;
}
BIOKIT_EXPORT std::int32_t V100_Open(V100_DEVICE_RECORD* device) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.opens;
  maybeThrow(s, "open");
  // A scripted failure leaves the record as it was, with no session, so the same record can be
  // opened later.
  if (s.openStatus != 0) return s.openStatus;
  if (device->session != 0) return kNotOpen;  // the service clears the record first
  device->deviceIndex = 0;
  device->session = kSession;
  return 0;
}
BIOKIT_EXPORT std::int32_t V100_Get_Cmd(const V100_DEVICE_RECORD* device, V100_CMD* command) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  maybeThrow(s, "getcmd");
  if (!isOpen(device)) return kNotOpen;
  if (std::any_of(command->bytes, command->bytes + kV100CommandSize, [](std::uint8_t b) { return b != 0; }))
    return kNotOpen;  // the service passes a cleared structure
  if (s.getCmdStatus != 0) return s.getCmdStatus;
  std::memcpy(command->bytes, s.settings, kV100CommandSize);
  return 0;
}
BIOKIT_EXPORT std::int32_t V100_Set_Option(const V100_DEVICE_RECORD* device, std::int32_t option, void* value,
                                           std::uint32_t length) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!isOpen(device) || length != 4) return kNotOpen;
  std::uint32_t v = 0;
  // Copied bytewise, because a void pointer promises neither alignment nor type.
  std::memcpy(&v, value, 4);
  // Logged before the status is chosen, so an option that is answered with a failure still shows
  // in the log.
  s.options.emplace_back(option, v);
  return option == 0x1001 ? s.option1001Status : option == 4 ? s.option4Status : kNotOpen;
}
BIOKIT_EXPORT std::int32_t V100_Set_Cmd(const V100_DEVICE_RECORD* device, const V100_CMD* command) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!isOpen(device)) return kNotOpen;
  std::memcpy(s.command, command->bytes, kV100CommandSize);
  return s.setCmdStatus;
}
BIOKIT_EXPORT std::int32_t V100_Capture_Cb(const V100_DEVICE_RECORD* device, std::int32_t mode, std::uint32_t* out1,
                                           std::uint32_t* out2, void* image, std::uint32_t* out3,
                                           std::uint32_t* out4, std::int32_t a8, std::int32_t a9,
                                           V100_PROGRESS_CALLBACK callback) {
  auto& s = state();
  std::vector<std::int32_t> events;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.captures;
    // Mode, image given, a8, a9, all four outputs given. Mode 0 without an image, two zeros and
    // four output pointers read "0 0 0 0 1".
    s.captureArgs = std::to_string(mode) + " " + std::to_string(image != nullptr) + " " + std::to_string(a8) + " " +
                    std::to_string(a9) + " " +
                    std::to_string(out1 != nullptr && out2 != nullptr && out3 != nullptr && out4 != nullptr);
    maybeThrow(s, "capture");
    if (!isOpen(device)) return kNotOpen;
    // Copied so that the events can be replayed without the lock, even if a test sets new ones
    // meanwhile.
    events = s.events;
  }
  // The callback runs unlocked: it may reach test code that uses the control functions, and these
  // take the same non-recursive mutex. The lock is taken afterwards just to log the answer.
  auto call = [&](std::int32_t event) {
    const std::int32_t answer = callback(event);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answers.push_back(answer);
    return answer;
  };
  // With events 5, 6, 7 and answers 0 and -2, the log holds both answers and 7 is not sent.
  for (std::int32_t event : events)
    if (call(event) == -2) return 1;  // stopped by the service
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.blocking) {
    // Until the callback answers -2: one ignored event for every tick of the test.
    s.waiting = true;
    s.changed.notify_all();
    // The condition covers ticks that came before the wait as well as spurious wake-ups.
    s.changed.wait(lock, [&] { return s.ticks > 0; });
    --s.ticks;
    // call locks the mutex itself, so holding it here would deadlock.
    lock.unlock();
    const bool stopped = call(kIgnoredEvent) == -2;
    lock.lock();
    if (stopped) {
      s.waiting = false;
      return 1;
    }
  }
  // Reached without blocking, or once blocking was switched off. A capture already waiting notices
  // the switch after its next tick, since the loop condition is read again only then.
  return s.captureStatus;
}
BIOKIT_EXPORT std::int32_t V100_Get_Template(const V100_DEVICE_RECORD* device, std::uint8_t* buffer,
                                             std::uint32_t* size) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  maybeThrow(s, "template");
  if (!isOpen(device)) return kNotOpen;
  s.sizeAsked = *size;
  if (s.templateStatus != 0) return s.templateStatus;
  // Copies no more than the template has or the buffer holds, whatever length is reported. With a
  // reported length of 2049 the buffer still receives just the template's own bytes.
  std::memcpy(buffer, s.templ.data(), std::min<std::size_t>(s.templ.size(), *size));
  *size = s.reportedLength >= 0 ? static_cast<std::uint32_t>(s.reportedLength)
                                : static_cast<std::uint32_t>(s.templ.size());
  return 0;
}
BIOKIT_EXPORT std::int32_t V100_Set_LED(const V100_DEVICE_RECORD* device, std::int32_t light) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  maybeThrow(s, "led");
  if (!isOpen(device)) return kNotOpen;
  s.leds.push_back(light);
  return 0;
}
BIOKIT_EXPORT std::int32_t V100_Close(V100_DEVICE_RECORD* device) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counts attempts, including a close of a record that is not open.
  ++s.closes;
  if (!isOpen(device)) return kNotOpen;
  // V100_Open accepts a record with session 0 alone, so this makes it ready for a new open.
  device->session = 0;
  return 0;
}

// Control interface of the tests.
BIOKIT_EXPORT void LumidigmTest_Reset() {
  // Does not wake a capture that waits for a tick, and discards pending ticks; let a blocked
  // capture end first.
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.devices = s.enumStatus = 0;
  s.openStatus = s.getCmdStatus = s.option1001Status = s.option4Status = s.setCmdStatus = 0;
  s.captureStatus = s.templateStatus = 0;
  s.templ.clear();
  // 0 cannot mean "not set", because a test may want a length of 0 reported.
  s.reportedLength = -1;
  s.events.clear();
  s.answers.clear();
  s.leds.clear();
  s.options.clear();
  std::memset(s.settings, 0, sizeof s.settings);
  std::memset(s.command, 0, sizeof s.command);
  s.sizeAsked = 0;
  s.captureArgs.clear();
  s.blocking = s.waiting = false;
  s.ticks = 0;
  s.throwAt.clear();
  s.opens = s.closes = s.captures = s.enums = 0;
}
// A count of sensors, or the status with which enumeration fails (count ignored).
BIOKIT_EXPORT void LumidigmTest_SetDevices(std::int32_t count, std::int32_t status) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.devices = count;
  s.enumStatus = status;
}
// The status one step answers: "open", "getcmd", "option1001", "option4", "setcmd", "capture", "template".
BIOKIT_EXPORT void LumidigmTest_SetStatus(const char* step, std::int32_t status) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // As a string, so that the comparisons below look at the text and not at pointers.
  const std::string name = step;
  std::int32_t* target = name == "open"         ? &s.openStatus
                         : name == "getcmd"     ? &s.getCmdStatus
                         : name == "option1001" ? &s.option1001Status
                         : name == "option4"    ? &s.option4Status
                         : name == "setcmd"     ? &s.setCmdStatus
                         : name == "capture"    ? &s.captureStatus
                         : name == "template"   ? &s.templateStatus
                                                : nullptr;
  // A misspelt step fails loudly. "enum" is refused too, as its status is set with
  // LumidigmTest_SetDevices.
  if (target == nullptr) throw std::invalid_argument(name);
  *target = status;
}
// The sensor's current settings, as V100_Get_Cmd gives them.
BIOKIT_EXPORT void LumidigmTest_SetSettings(const std::uint8_t* bytes) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::memcpy(s.settings, bytes, kV100CommandSize);
}
// The template and the length reported with it (-1: its own).
BIOKIT_EXPORT void LumidigmTest_SetTemplate(const std::uint8_t* data, std::uint32_t length, std::int64_t reported) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.templ.assign(data, data + length);
  s.reportedLength = reported;
}
BIOKIT_EXPORT void LumidigmTest_SetEvents(const std::int32_t* events, int count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The list is not used up: later captures replay it until it is replaced.
  s.events.assign(events, events + count);
}
// After its events the capture goes on until the callback answers -2.
BIOKIT_EXPORT void LumidigmTest_SetBlocking(int on) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.blocking = on != 0;
}
// Blocks until a blocking capture waits for a tick; the tick makes it call the callback once more.
BIOKIT_EXPORT void LumidigmTest_WaitCapturing() {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.waiting; });
  // Lowered so that the next call waits for a new round, by which time the previous tick's event
  // has been answered.
  s.waiting = false;
}
BIOKIT_EXPORT void LumidigmTest_Tick() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.ticks;
  s.changed.notify_all();
}
BIOKIT_EXPORT void LumidigmTest_SetThrow(const char* where) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.throwAt = where != nullptr ? where : "";
}
// What the service passed: option and value pairs, the command of V100_Set_Cmd, the size of the
// template buffer, the capture's arguments, the lights, the callback's answers.
BIOKIT_EXPORT int LumidigmTest_Options(std::int32_t* out, int max) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int n = 0;
  for (const auto& [option, value] : s.options) {
    // Writes whole pairs: with room for 3 values it stores one pair and returns 2.
    if (n + 2 > max) break;
    out[n++] = option;
    out[n++] = static_cast<std::int32_t>(value);
  }
  return n;
}
BIOKIT_EXPORT void LumidigmTest_Command(std::uint8_t* out) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::memcpy(out, s.command, kV100CommandSize);
}
BIOKIT_EXPORT std::uint32_t LumidigmTest_SizeAsked() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sizeAsked;
}
// Valid until the next capture.
BIOKIT_EXPORT const char* LumidigmTest_CaptureArgs() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.captureArgs.c_str();
}
BIOKIT_EXPORT int LumidigmTest_Leds(std::int32_t* out, int max) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns the number copied, not the number logged, so entries beyond max are dropped without a
  // sign.
  const int n = std::min<int>(max, static_cast<int>(s.leds.size()));
  std::copy(s.leds.begin(), s.leds.begin() + n, out);
  return n;
}
BIOKIT_EXPORT int LumidigmTest_Answers(std::int32_t* out, int max) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int n = std::min<int>(max, static_cast<int>(s.answers.size()));
  std::copy(s.answers.begin(), s.answers.begin() + n, out);
  return n;
}
BIOKIT_EXPORT void LumidigmTest_Counts(int* enums, int* opens, int* closes, int* captures) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *enums = s.enums;
  *opens = s.opens;
  *closes = s.closes;
  *captures = s.captures;
}
