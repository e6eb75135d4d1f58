// The SecuGen kit stand-in "sgfplib.dll": the sixteen kit functions over scripted sensors, with a
// control interface (SgTest_*) for the tests. Not a kit: our own library, written from what the
// SecuGen service calls.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scframework/biometric/secugenkit.h"
#include "tests/biokits/callscript.h"

// C linkage keeps the names unmangled, so they can be looked up as plain strings such as
// "SgTest_Reset". Default visibility exports them even when the library is built with hidden
// symbols.
#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace sg = scframework::biometric::secugen;

namespace {

// One script and one record shared by all handles: the kit functions ignore the handle they are
// given. The mutex lets a test thread read the trail while another thread is inside GetImageEx.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // Raised by each successful Create and lowered by Terminate, so 0 means that all handles were
  // given back.
  int liveHandles = 0;
  // Starts at 1 so that the first handle is not a zero value, and only counts up, so a new handle
  // differs from earlier ones.
  int nextHandle = 1;
  bool createFails = false;
  std::vector<sg::SensorEntry> sensors;
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  std::uint32_t maxTemplate = 64;
  std::uint32_t quality = 77;
  std::vector<unsigned char> templ;
  std::uint32_t templateSize = 0;
  std::uint32_t minutiae = 0;
  sg::CaptureCallback callback = nullptr;
  void* context = nullptr;
  bool blocking = false;
  bool capturing = false;
  biokits::CallScript<sg::Status> calls;
};

// Built on first use, so it is ready no matter which exported function is called first.
State& state() {
  static State s;
  return s;
}

}  // namespace

// Control interface.
BIOKIT_EXPORT void SgTest_Reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.createFails = false;
  s.sensors.clear();
  s.width = 4;
  s.height = 3;
  s.maxTemplate = 64;
    s.quality = 77;
  s.templ.clear();
  s.templateSize = 0;
  s.minutiae = 0;
  s.callback = nullptr;
  s.context = nullptr;
  s.blocking = false;
  s.calls.clear();
}
BIOKIT_EXPORT int SgTest_LiveHandles() { return state().liveHandles; }
BIOKIT_EXPORT void SgTest_SetCreateFails(int fails) { state().createFails = fails != 0; }
// Pairs of (name, device id).
BIOKIT_EXPORT void SgTest_SetSensors(const std::uint32_t* fields, int count) {
  State& s = state();
  s.sensors.clear();
  for (int i = 0; i < count; ++i) s.sensors.push_back({fields[2 * i], fields[2 * i + 1]});
}
// Width and height are what GetDeviceInfo reports; maxTemplate also limits what CreateTemplate
// will write.
BIOKIT_EXPORT void SgTest_SetSize(std::uint32_t width, std::uint32_t height, std::uint32_t maxTemplate) {
  state().width = width;
  state().height = height;
  state().maxTemplate = maxTemplate;
}
// The function is named without its SGFPM_ prefix, as in "OpenDevice"; 0 stands for success.
BIOKIT_EXPORT void SgTest_SetStatus(const char* function, sg::Status status) { state().calls.statuses[function] = status; }
BIOKIT_EXPORT void SgTest_SetQuality(std::uint32_t quality) { state().quality = quality; }
// The template CreateTemplate writes, the size GetTemplateSize reports and the minutiae count.
BIOKIT_EXPORT void SgTest_SetTemplate(const unsigned char* bytes, std::uint32_t length, std::uint32_t size,
                                      std::uint32_t minutiae) {
  state().templ.assign(bytes, bytes + length);
  state().templateSize = size;
  state().minutiae = minutiae;
}
// GetImageEx polls the callback until it answers 2 instead of capturing at once.
BIOKIT_EXPORT void SgTest_SetBlocking(int blocking) { state().blocking = blocking != 0; }
// Returns at once if a capture is already running. The flag drops when GetImageEx ends, so
// blocking mode should be switched on first: a capture that returns immediately could be over
// before this call looks, and the wait would go on.
BIOKIT_EXPORT void SgTest_WaitCapturing() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.capturing; });
}
// Hands over the calls recorded since the last read and starts a new trail. The text stays valid
// only until the next call, which overwrites the static copy.
BIOKIT_EXPORT const char* SgTest_Trail() {
  static std::string copy;
  std::lock_guard<std::mutex> lock(state().mutex);
  copy = state().calls.trail;
  state().calls.trail.clear();
  return copy.c_str();
}

// The kit functions.
BIOKIT_EXPORT sg::Status SGFPM_Create(sg::Handle* handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("Create");
  // A failed Create is still recorded, but it writes no handle and leaves the live count
  // unchanged.
  if (s.createFails) return 2;
  *handle = reinterpret_cast<sg::Handle>(static_cast<std::uintptr_t>(s.nextHandle++));
  ++s.liveHandles;
  return 0;
}
BIOKIT_EXPORT sg::Status SGFPM_Terminate(sg::Handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("Terminate");
  --s.liveHandles;
  return 0;
}
BIOKIT_EXPORT sg::Status SGFPM_EnumerateDevice(sg::Handle, std::uint32_t* count, sg::SensorEntry** list) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("EnumerateDevice");
  const sg::Status status = s.calls.scripted("EnumerateDevice");
  if (status != 0) return status;
  *count = static_cast<std::uint32_t>(s.sensors.size());
  *list = s.sensors.empty() ? nullptr : s.sensors.data();
  return 0;
}
BIOKIT_EXPORT sg::Status SGFPM_Init(sg::Handle, std::uint32_t name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Recorded before the status is looked up, so a step that is scripted to fail still appears in
  // the trail with its argument.
  s.calls.record("Init " + std::to_string(name));
  return s.calls.scripted("Init");
}
BIOKIT_EXPORT sg::Status SGFPM_SetTemplateFormat(sg::Handle, std::uint16_t format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("SetTemplateFormat " + std::to_string(format));
  return s.calls.scripted("SetTemplateFormat");
}
BIOKIT_EXPORT sg::Status SGFPM_OpenDevice(sg::Handle, std::uint32_t deviceId) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("OpenDevice " + std::to_string(deviceId));
  return s.calls.scripted("OpenDevice");
}
BIOKIT_EXPORT sg::Status SGFPM_GetDeviceInfo(sg::Handle, unsigned char* info) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Looks at the caller's buffer before writing to it: the trail says "dirty" if even one byte was
  // not zero.
  bool zeroed = true;
  for (std::size_t i = 0; i < sg::kSensorInfoSize; ++i) zeroed = zeroed && info[i] == 0;
  s.calls.record(std::string("GetDeviceInfo") + (zeroed ? " zeroed" : " dirty"));
  // Copied bytewise because the record is a plain byte buffer with no guaranteed alignment for
  // 32-bit values. Both sizes are written even when the scripted status is a failure.
  std::memcpy(info + sg::kSensorWidthOffset, &s.width, 4);
  std::memcpy(info + sg::kSensorHeightOffset, &s.height, 4);
  return s.calls.scripted("GetDeviceInfo");
}
BIOKIT_EXPORT sg::Status SGFPM_GetMaxTemplateSize(sg::Handle, std::uint32_t* size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("GetMaxTemplateSize");
  *size = s.maxTemplate;
  return s.calls.scripted("GetMaxTemplateSize");
}
BIOKIT_EXPORT sg::Status SGFPM_SetCallBackFunction(sg::Handle, std::uint32_t which, sg::CaptureCallback callback,
                                                   void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("SetCallBackFunction " + std::to_string(which) + (callback != nullptr ? " set" : " null"));
  s.callback = callback;
  s.context = context;
  // A scripted failure applies only to setting a callback. Clearing it returns 0, so the caller's
  // cleanup works even in the test where this function fails.
  return callback != nullptr ? s.calls.scripted("SetCallBackFunction") : 0;
}
BIOKIT_EXPORT sg::Status SGFPM_SetLedOn(sg::Handle, std::uint32_t on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("SetLedOn " + std::to_string(on));
  // As with the callback, only switching on can fail; switching off during cleanup returns 0.
  return on != 0 ? s.calls.scripted("SetLedOn") : 0;
}
BIOKIT_EXPORT sg::Status SGFPM_GetImageEx(sg::Handle, unsigned char* image, std::uint32_t timeoutMs, void* window,
                                          std::uint32_t quality) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.calls.record("GetImageEx " + std::to_string(timeoutMs) + " " + std::to_string(quality) +
                (window == nullptr ? " nowindow" : " window") + (image != nullptr ? "" : " noimage"));
  // Set under the mutex before the notification, so a thread in SgTest_WaitCapturing cannot miss
  // it.
  s.capturing = true;
  s.changed.notify_all();
  // The kit asks the callback on its own schedule while it waits for a finger.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  sg::Status status = s.calls.scripted("GetImageEx");
  for (;;) {
    const sg::CaptureCallback callback = s.callback;
    void* context = s.context;
    // The callback runs without the lock, so the control functions that take it stay usable
    // meanwhile, and a callback that called back into the kit would not deadlock. The pointer and
    // its context are copied beforehand, while the lock is held.
    lock.unlock();
    const std::uint32_t answer = callback != nullptr ? callback(context) : 0;
    lock.lock();
    // Stopping does not change the status, so an unscripted capture still returns 0. The service
    // has to know by itself that it was cancelled.
    if (answer == 2) {
      s.calls.record("stopped");
      break;
    }
    // Without blocking mode the callback is asked exactly once and the capture then ends with the
    // scripted status.
    if (!s.blocking) break;
    // Ends a blocked capture that nobody cancels, so a test cannot hang here. With a timeout of
    // 1000 ms this comes about a second after the start, and 54 replaces the scripted status.
    if (std::chrono::steady_clock::now() >= end) {
      s.calls.record("timed out");
      status = 54;
      break;
    }
    lock.unlock();
    // The pause between two polls is made with the lock released, so other threads can get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    lock.lock();
  }
  s.capturing = false;
  // Writes width times height bytes, 12 for the default 4 by 3, and does so after a stop or a
  // timeout too. The caller's buffer must therefore stay valid until this function returns.
  if (image != nullptr)
    for (std::uint32_t i = 0; i < s.width * s.height; ++i) image[i] = static_cast<unsigned char>(i);
  return status;
}
BIOKIT_EXPORT sg::Status SGFPM_GetImageQuality(sg::Handle, std::uint32_t width, std::uint32_t height,
                                               const unsigned char*, std::uint32_t* quality) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The recorded size lets a test see that the values from GetDeviceInfo were passed on.
  s.calls.record("GetImageQuality " + std::to_string(width) + "x" + std::to_string(height));
  *quality = s.quality;
  return s.calls.scripted("GetImageQuality");
}
BIOKIT_EXPORT sg::Status SGFPM_CreateTemplate(sg::Handle, const sg::FingerInfo* finger, const unsigned char*,
                                              unsigned char* templ) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The last number is the image quality the caller filled in. With the default script it must be
  // the 77 that GetImageQuality returned.
  s.calls.record("CreateTemplate " + std::to_string(finger->fingerNumber) + "," + std::to_string(finger->viewNumber) + "," +
                std::to_string(finger->impressionType) + "," + std::to_string(finger->imageQuality));
  const sg::Status status = s.calls.scripted("CreateTemplate");
  // Copies at most maxTemplate + 2 bytes, 66 by default, which matches the buffer the service
  // allocates. A longer scripted template is not written, although the status stays 0.
  if (status == 0 && templ != nullptr && s.templ.size() <= s.maxTemplate + 2)
    std::memcpy(templ, s.templ.data(), s.templ.size());
  return status;
}
BIOKIT_EXPORT sg::Status SGFPM_GetTemplateSize(sg::Handle, const unsigned char*, std::uint32_t* size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The size goes in and out: the value preset by the caller is recorded before it is overwritten,
  // so the caller must initialize it.
  s.calls.record("GetTemplateSize " + std::to_string(*size));
  *size = s.templateSize;
  return s.calls.scripted("GetTemplateSize");
}
BIOKIT_EXPORT sg::Status SGFPM_GetNumOfMinutiae(sg::Handle, std::uint16_t format, const unsigned char*,
                                                std::uint32_t* count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The count returned here is the scripted one and is not read from the template, which lets a
  // test make the two disagree.
  s.calls.record("GetNumOfMinutiae " + std::to_string(format));
  *count = s.minutiae;
  return s.calls.scripted("GetNumOfMinutiae");
}
BIOKIT_EXPORT sg::Status SGFPM_CloseDevice(sg::Handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Has no scripted status, so closing succeeds after any failed step.
  s.calls.record("CloseDevice");
  return 0;
}
