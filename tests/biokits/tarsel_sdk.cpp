// The stand-in of the Skarn kit's device SDK: the C interface the service uses, and a control
// interface with which tests set up sensors and results and read back what the service passed.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tarselsdk.h"

// The C linkage keeps the plain function names and the default visibility keeps them exported even
// in a build that hides symbols, so the library can be bound by name.
#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

struct TarselDeviceObject {
  bool opened = false;
};
// Filled by a successful capture and read by TarselTemplateList_GetTemplate. The flag is kept
// apart from the data, so an empty template still counts as a result.
struct TarselTemplateListObject {
  std::vector<std::uint8_t> data;
  bool filled = false;
};

namespace {

// Shared by the SDK calls and the control interface, with the mutex guarding every field. One
// condition variable serves the pause, the start of a capture and its cancellation, so changes are
// announced with notify_all and each waiter checks its own flag.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sensors;
  std::int32_t openError = 0, captureError = 0, templateError = 0;
  std::vector<std::uint8_t> templ;
  std::vector<std::int32_t> liveStates;
  bool blocking = false, capturing = false, cancelled = false;
  std::string throwAt;
  std::string pauseAt;  // the call that waits for TarselTest_Release, once, after pauseSkips others
  int pauseSkips = 0;
  bool paused = false, released = false;
  int enums = 0;
  std::uint64_t args[20] = {};
  int bufferZeros = 0;
  std::string opened;
  int cancels = 0, devices = 0, lists = 0, captures = 0;
};

// The local static is built on first use, and the language makes that initialisation thread-safe.
State& state() {
  static State s;
  return s;
}

// Takes the mutex itself, so callers must not hold it: the mutex is not recursive. The name stays
// set after a throw, so each later call of that name throws too until TarselTest_SetThrow or
// TarselTest_Reset changes it.
void maybeThrow(const char* where) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.throwAt == where) throw std::runtime_error(std::string("stand-in SDK fault in ") + where);
}

std::uint64_t bits(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Waits at the call the test named until it releases it.
void maybePause(const char* where) {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.pauseAt != where) return;
  // With TarselTest_PauseAt("open", 2) the first two opens count this down to 0 and go on, and the
  // third one waits.
  if (s.pauseSkips > 0) {
    --s.pauseSkips;
    return;
  }
  // Cleared before the wait, so other threads that make the same call meanwhile pass instead of
  // pausing as well.
  s.pauseAt.clear();
  s.paused = true;
  s.changed.notify_all();
  // The wait gives up the mutex, which lets TarselTest_WaitPaused and TarselTest_Release take it
  // while this call stands still.
  s.changed.wait(lock, [&] { return s.released; });
  // Both flags go back to false so that the next pause needs a release of its own.
  s.paused = s.released = false;
}

}  // namespace

BIOKIT_EXPORT int BioKit_Release() { return BIOKIT_RELEASE; }

BIOKIT_EXPORT TarselDeviceObject* TarselDevice_New() {
  // Comes before the count, so a creation that throws leaves the number of devices as it was.
  maybeThrow("new");
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.devices;
  return new TarselDeviceObject();
}
BIOKIT_EXPORT void TarselDevice_Delete(TarselDeviceObject* device) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (device != nullptr) --s.devices;
  delete device;
}
BIOKIT_EXPORT std::int32_t TarselDevice_InitUsbDevicesNameEnum(TarselDeviceObject*, std::int32_t* count) {
  // Both helpers lock the mutex on their own and so must run before the lock below. A fault set
  // for this call is raised before any pause.
  maybeThrow("enum");
  maybePause("enum");
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted after the pause: an enumeration that is still held does not show in
  // TarselTest_Enumerations.
  ++s.enums;
  if (count != nullptr) *count = static_cast<std::int32_t>(s.sensors.size());
  return 0;
}
// The name points into the stored sensor list and holds until TarselTest_SetSensors or
// TarselTest_Reset changes that list. An index past the end yields a null name and -1.
BIOKIT_EXPORT std::int32_t TarselDevice_GetUsbDevicesNameEnum(TarselDeviceObject*, std::uint32_t index,
                                                              const char** name, const char** properties) {
  maybeThrow("name");
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *name = index < s.sensors.size() ? s.sensors[index].c_str() : nullptr;
  *properties = "stand-in";
  return index < s.sensors.size() ? 0 : -1;
}
BIOKIT_EXPORT std::int32_t TarselDevice_OpenUsbDevice(TarselDeviceObject* device, const char* name,
                                                      std::uint32_t wait, void*) {
  maybeThrow("open");
  maybePause("open");
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Recorded whatever the result, so a refused open can be read back too. Name "A" with wait 5
  // gives "A 5", and a null name gives "(null) 5".
  s.opened = name != nullptr ? name : "(null)";
  s.opened += " " + std::to_string(wait);
  device->opened = s.openError == 0;
  return s.openError;
}
// Runs in three stages: it records the arguments under the lock, reports the live states through
// the callback without it, then takes the lock again to wait if blocking and to deliver the
// result. A cancellation outranks a scripted error, and the list is written on success alone.
BIOKIT_EXPORT std::int32_t TarselDevice_Capture(TarselDeviceObject*, std::uint16_t a1, std::uint8_t a2,
                                                T_TARSEL_TYPE_TEMPLATE a3, T_TARSEL_ZELT_TYPE_TEMPLATE a4,
                                                std::uint16_t a5, std::uint8_t a6, std::uint32_t a7,
                                                T_TARSEL_CALLBACK callback, void* argument,
                                                TarselTemplateListObject* list, T_TARSEL_TEMPLATE_ENVELOP a11,
                                                std::int32_t a12, std::uint8_t* buffer, std::uint8_t a14,
                                                std::int32_t a15, std::uint32_t a16, std::uint8_t a17,
                                                _T_TARSEL_MOC_PARAMETERS* moc, T_TARSEL_COMPRESS_ALGO a19,
                                                std::uint8_t a20) {
  auto& s = state();
  std::vector<std::int32_t> live;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Keeps the parameters after the device in their declared order, so a1 is slot 0 and a20 is
    // slot 19. Pointers are stored as addresses, and negative signed values are sign-extended: -1
    // in a12 becomes 0xFFFFFFFFFFFFFFFF.
    const std::uint64_t args[20] = {a1, a2, static_cast<std::uint64_t>(a3), static_cast<std::uint64_t>(a4), a5, a6,
                                    a7, bits(reinterpret_cast<const void*>(callback)), bits(argument), bits(list),
                                    static_cast<std::uint64_t>(a11), static_cast<std::uint64_t>(a12), bits(buffer),
                                    a14, static_cast<std::uint64_t>(a15), a16, a17, bits(moc),
                                    static_cast<std::uint64_t>(a19), a20};
    std::memcpy(s.args, args, sizeof args);
    s.bufferZeros = 0;
    // A buffer that is not null must have at least 1024 readable bytes. One that is all zero gives
    // 1024, a null one gives 0.
    for (int i = 0; buffer != nullptr && i < 1024; ++i) s.bufferZeros += buffer[i] == 0 ? 1 : 0;
    // Counted before the possible throw below, so captures that fail are included.
    ++s.captures;
    // Copied so that the callbacks can run without the mutex; a callback that calls back into this
    // library would otherwise deadlock.
    live = s.liveStates;
  }
  maybeThrow("capture");
  for (std::int32_t one : live) callback(argument, kTarselCallbackLiveState, &one);
  std::int32_t other = 8;
  callback(argument, 2, &other);  // not a live state: ignored
  std::unique_lock<std::mutex> lock(s.mutex);
  // The lock is held from here to the return except during the wait. Without blocking, no other
  // thread therefore sees this flag as true.
  s.capturing = true;
  s.changed.notify_all();
  if (s.blocking) s.changed.wait(lock, [&] { return s.cancelled; });
  s.capturing = false;
  // Used up here, so that one cancellation ends one capture and the next starts clean.
  if (s.cancelled) {
    s.cancelled = false;
    return -26;
  }
  // The list stays unfilled on this path, and a fresh list then answers -1 to
  // TarselTemplateList_GetTemplate.
  if (s.captureError != 0) return s.captureError;
  list->data = s.templ;
  list->filled = true;
  return 0;
}
BIOKIT_EXPORT std::int32_t TarselDevice_CancelLiveAcquisition(TarselDeviceObject*) {
  auto& s = state();
  {
    // Counted in a lock scope of its own, since maybeThrow needs the mutex free; a cancellation
    // that throws is still counted.
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.cancels;
  }
  maybeThrow("cancel");
  std::lock_guard<std::mutex> lock(s.mutex);
  // A cancellation with no capture waiting is counted but not remembered, so it cannot end a later
  // capture.
  if (s.capturing) s.cancelled = true;
  s.changed.notify_all();
  return 0;
}
BIOKIT_EXPORT TarselTemplateListObject* TarselTemplateList_New() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.lists;
  return new TarselTemplateListObject();
}
BIOKIT_EXPORT void TarselTemplateList_Delete(TarselTemplateListObject* list) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (list != nullptr) --s.lists;
  delete list;
}
// The scripted error comes first, even for an unfilled list. On success the data points into the
// list itself, so it holds until the list is deleted or filled again.
BIOKIT_EXPORT std::int32_t TarselTemplateList_GetTemplate(TarselTemplateListObject* list, std::int32_t index,
                                                          T_TARSEL_TYPE_TEMPLATE* type, std::uint32_t* length,
                                                          std::uint8_t** data, std::uint8_t* quality) {
  maybeThrow("template");
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.templateError != 0) return s.templateError;
  if (index != 0 || !list->filled) return -1;
  *type = 8;
  *length = static_cast<std::uint32_t>(list->data.size());
  *data = list->data.data();
  *quality = 80;
  return 0;
}

// Control interface of the tests.
BIOKIT_EXPORT void TarselTest_Reset() {
  // Call this with no thread paused or waiting in a capture, since nothing is notified here. The
  // device and list counts are kept because they follow live objects: zeroing them would make a
  // later delete count to -1.
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sensors.clear();
  s.openError = s.captureError = s.templateError = 0;
  s.templ.clear();
  s.liveStates.clear();
  s.blocking = s.capturing = s.cancelled = false;
  s.throwAt.clear();
  s.pauseAt.clear();
  s.pauseSkips = 0;
  s.paused = s.released = false;
  s.enums = 0;
  std::memset(s.args, 0, sizeof s.args);
  s.bufferZeros = 0;
  s.opened.clear();
  s.cancels = s.captures = 0;
}
BIOKIT_EXPORT void TarselTest_SetSensors(const char* const* names, int count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sensors.assign(names, names + count);
}
BIOKIT_EXPORT void TarselTest_SetResults(std::int32_t open, std::int32_t capture, std::int32_t templ) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Zero means success; another value is returned unchanged by the open, the capture or the
  // template read.
  s.openError = open;
  s.captureError = capture;
  s.templateError = templ;
}
BIOKIT_EXPORT void TarselTest_SetTemplate(const std::uint8_t* data, std::uint32_t length) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.templ.assign(data, data + length);
}
BIOKIT_EXPORT void TarselTest_SetLiveStates(const std::int32_t* states, int count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.liveStates.assign(states, states + count);
}
BIOKIT_EXPORT void TarselTest_SetBlocking(int on) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.blocking = on != 0;
}
BIOKIT_EXPORT void TarselTest_SetThrow(const char* where) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.throwAt = where != nullptr ? where : "";
}
// A call of "enum" or "open", after skips others of its kind, waits there until TarselTest_Release.
BIOKIT_EXPORT void TarselTest_PauseAt(const char* where, int skips) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pauseAt = where != nullptr ? where : "";
  s.pauseSkips = skips;
}
// The sensor enumerations so far.
BIOKIT_EXPORT int TarselTest_Enumerations() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.enums;
}
BIOKIT_EXPORT void TarselTest_WaitPaused() {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.paused; });
}
BIOKIT_EXPORT void TarselTest_Release() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Stays set until a paused call uses it up, so tests should see TarselTest_WaitPaused return
  // first; otherwise the next pause ends at once.
  s.released = true;
  s.changed.notify_all();
}
// Blocks until a capture waits for its cancellation.
BIOKIT_EXPORT void TarselTest_WaitCapturing() {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Needs TarselTest_SetBlocking(1) beforehand, as a capture that does not block cannot be
  // observed here.
  s.changed.wait(lock, [&] { return s.capturing; });
}
// Copies all 20 slots, so out must have room for them. The return value is the number of zero
// bytes found in the last capture's buffer.
BIOKIT_EXPORT int TarselTest_CaptureArgs(std::uint64_t* out) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::memcpy(out, s.args, sizeof s.args);
  return s.bufferZeros;
}
// Cancels and captures are totals since the last reset, while devices and lists are the objects
// alive now, which shows what was left undeleted.
BIOKIT_EXPORT void TarselTest_Counts(int* cancels, int* devices, int* lists, int* captures) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *cancels = s.cancels;
  *devices = s.devices;
  *lists = s.lists;
  *captures = s.captures;
}
// The sensor name and open wait of the last open; valid until the next open.
BIOKIT_EXPORT const char* TarselTest_Opened() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.opened.c_str();
}
