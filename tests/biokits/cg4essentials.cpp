// The Cogent capture-library stand-in "CG4EssentialsApi.dll": the fourteen kit functions over a
// scripted scanner whose kit thread streams preview images of a scripted darkness, with a control
// interface (CgTest_*) for the tests. Not a kit: our own library, written from what the Cogent
// service calls. A build may rename one export (a variant without it).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scframework/biometric/cogentkit.h"
#include "tests/biokits/callscript.h"

// C linkage keeps the function names unmangled, so they can be looked up by name in the loaded
// library, and default visibility exports them even when the build hides symbols.
#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace cg = scframework::biometric::cogent;

namespace {

// Shared by the kit functions, the control interface and the kit thread. The condition variable
// serves two waits: for streamDone, by a test, and for aborting, by the kit thread. Callbacks are
// called with the mutex released.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::int32_t present = 1;
  std::int32_t connected = 1;
  std::int32_t width = 4;
  std::int32_t height = 3;
  std::vector<double> previews;
  // Previews streamed since the last successful Start, counted even when no callback is
  // registered.
  int delivered = 0;
  bool streamDone = false;
  // Stays true after a stop until the next successful Start clears it.
  bool aborting = false;
  // When set, the kit thread delivers the result image itself after the last preview, without
  // TakeResultImage.
  bool automatic = false;
  // Has to be joined before another thread is assigned to it; assigning over a joinable
  // std::thread ends the process.
  std::thread kitThread;
  cg::DeviceCallback device = nullptr;
  void* deviceContext = nullptr;
  cg::PreviewCallback preview = nullptr;
  void* previewContext = nullptr;
  cg::ResultCallback result = nullptr;
  void* resultContext = nullptr;
  biokits::CallScript<cg::Status> calls;
};

State& state() {
  static State s;
  return s;
}

// An image of the darkness: the sum of 255 - pixel is the darkness times the pixel count.
std::vector<unsigned char> imageOf(double darkness, std::int32_t width, std::int32_t height) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<unsigned char> pixels(count, 255);
  // Adding 0.5 rounds to the nearest whole sum. The darkness must lie between 0 and 255, or a
  // share would not fit a pixel.
  long total = static_cast<long>(darkness * static_cast<double>(count) + 0.5);
  for (std::size_t i = 0; i < count; ++i) {
    // Dividing what is left by the pixels left spreads the remainder, so the sum comes out exact.
    // With 4 x 3 pixels and darkness 10.5 the total is 126: six pixels take 10 (value 245), then
    // 66 is left for six, which take 11 (value 244). Without pixels the loop doesn't run and
    // nothing is divided by zero.
    const long share = total / static_cast<long>(count - i);
    pixels[i] = static_cast<unsigned char>(255 - share);
    total -= share;
  }
  return pixels;
}

// Row r holds the value r + 1.
std::vector<unsigned char> resultImage(std::int32_t width, std::int32_t height) {
  // At 4 x 3 the rows are 1111, 2222, 3333, so a flipped or shifted image shows. Values are stored
  // as bytes, so they wrap from row 255 on.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::int32_t r = 0; r < height; ++r)
    std::memset(pixels.data() + static_cast<std::size_t>(r) * width, r + 1, static_cast<std::size_t>(width));
  return pixels;
}

// The caller holds the lock and holds it again on return. The image lives only for the duration of
// the callback, which must copy what it wants to keep.
void deliverResult(std::unique_lock<std::mutex>& lock, State& s) {
  std::vector<unsigned char> pixels = resultImage(s.width, s.height);
  cg::ImageDescriptor image{pixels.data(), s.width, s.height, {}};
  const cg::ResultCallback callback = s.result;
  void* context = s.resultContext;
  // The mutex is not recursive: a callback that called a kit function such as CG4_Controls_SetLEDs
  // would deadlock if it were still held.
  lock.unlock();
  if (callback != nullptr) callback(context, 0, &image);
  lock.lock();
}

// Body of the kit thread: streams the previews, delivers the result in automatic mode, then waits
// to be stopped.
void stream() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (std::size_t i = 0; i < s.previews.size() && !s.aborting; ++i) {
    const double darkness = s.previews[i];
    // A negative darkness gives width 0 and no pixel data, while the height stays.
    const std::int32_t width = darkness < 0 ? 0 : s.width;
    std::vector<unsigned char> pixels = imageOf(darkness < 0 ? 0 : darkness, width, s.height);
    cg::ImageDescriptor image{pixels.data(), width, s.height, {}};
    const cg::PreviewCallback callback = s.preview;
    void* context = s.previewContext;
    lock.unlock();
    if (callback != nullptr) callback(context, &image);
    lock.lock();
    ++s.delivered;
    // A pause of about 2 ms between previews that a stop cuts short. The wait also releases the
    // mutex, so other kit functions can get in.
    s.changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return s.aborting; });
  }
  if (s.automatic && !s.aborting) deliverResult(lock, s);
  // Set only after an automatic result has been delivered, so CgTest_WaitStreamed returns after
  // that callback as well. An aborted stream sets it too.
  s.streamDone = true;
  s.changed.notify_all();
  // The thread stays until stopStream, even with nothing left to stream.
  s.changed.wait(lock, [&] { return s.aborting; });
}

// Call with the lock held; it is released while joining and held again on return. Not for the kit
// thread itself, which cannot join itself.
void stopStream(std::unique_lock<std::mutex>& lock, State& s) {
  s.aborting = true;
  s.changed.notify_all();
  if (s.kitThread.joinable()) {
    // Moved out under the lock, so another caller finds no joinable thread and doesn't join it a
    // second time.
    std::thread thread = std::move(s.kitThread);
    // The kit thread needs the mutex to see aborting and finish; joining with it held would
    // deadlock.
    lock.unlock();
    thread.join();
    lock.lock();
  }
}

}  // namespace

// Control interface.
BIOKIT_EXPORT void CgTest_Reset() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // The stream ends first, so the kit thread no longer reads the values reset below. Registered
  // callbacks are kept.
  stopStream(lock, s);
  s.present = 1;
  s.connected = 1;
    s.width = 4;
  s.height = 3;
  s.previews.clear();
  s.calls.clear();
}
BIOKIT_EXPORT void CgTest_SetScanner(std::int32_t present, std::int32_t connected) {
  state().present = present;
  state().connected = connected;
}
// The name is the short one used in the trail, such as "Start" or "LED", not the exported one.
// DeInitialize and Abort don't consult the script and return 0.
BIOKIT_EXPORT void CgTest_SetStatus(const char* function, cg::Status status) { state().calls.statuses[function] = status; }
BIOKIT_EXPORT void CgTest_SetSize(std::int32_t width, std::int32_t height) {
  state().width = width;
  state().height = height;
}
// Negative: a preview without pixels.
BIOKIT_EXPORT void CgTest_SetPreviews(const double* darkness, int count) {
  state().previews.assign(darkness, darkness + count);
}
// Waits until the kit thread has streamed every preview.
BIOKIT_EXPORT int CgTest_WaitStreamed() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Needs a successful Start before it: streamDone is false at first, and only the kit thread sets
  // it.
  s.changed.wait(lock, [&] { return s.streamDone; });
  return s.delivered;
}
// The scanner goes away: the device callback on a kit thread.
BIOKIT_EXPORT void CgTest_Unplug() {
  State& s = state();
  cg::DeviceCallback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.record("unplugged");
    callback = s.device;
    context = s.deviceContext;
  }
  // Capturing by reference works because the thread is joined before the locals go away. The
  // callback has therefore finished when this returns.
  std::thread([&] {
    if (callback != nullptr) callback(context, 0);
  }).join();
}
BIOKIT_EXPORT const char* CgTest_Trail() {
  static std::string copy;
  std::lock_guard<std::mutex> lock(state().mutex);
  // The static copy keeps the returned pointer valid until the next call. The trail is emptied, so
  // each call returns just what was recorded since the one before.
  copy = state().calls.trail;
  state().calls.trail.clear();
  return copy.c_str();
}

// The kit functions.
BIOKIT_EXPORT cg::Status CG4_Main_GetConnectedScanner(unsigned char* info) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A buffer the caller did not clear is recorded as "GetConnectedScanner dirty", so a test can
  // see it.
  bool zeroed = true;
  for (std::size_t i = 0; i < cg::kScannerInfoSize; ++i) zeroed = zeroed && info[i] == 0;
  s.calls.record(std::string("GetConnectedScanner") + (zeroed ? "" : " dirty"));
  std::memcpy(info + cg::kScannerPresentOffset, &s.present, 4);
  std::memcpy(info + cg::kScannerConnectedOffset, &s.connected, 4);
  // The status at loading comes from the environment: the probe runs before a test can script it.
  const char* atLoad = std::getenv("CGTEST_SCANNER_STATUS");
  // A scripted status beats the environment. count() is used because a scripted 0 must win as
  // well, and scripted() returns 0 for a missing entry too.
  if (atLoad != nullptr && s.calls.statuses.count("GetConnectedScanner") == 0) return std::atoi(atLoad);
  return s.calls.scripted("GetConnectedScanner");
}
BIOKIT_EXPORT cg::Status CG4_Main_Initialize(std::int32_t version) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("Initialize " + std::to_string(version));
  return s.calls.scripted("Initialize");
}
BIOKIT_EXPORT cg::Status CG4_Main_DeInitialize() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("DeInitialize");
  return 0;
}
BIOKIT_EXPORT cg::Status CG4_Capture_RegisterCallbackDeviceIsConnected(cg::DeviceCallback callback, void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("RegisterDevice");
  // Stored even when the scripted status reports a failure; the preview and result registrations
  // do the same.
  s.device = callback;
  s.deviceContext = context;
  return s.calls.scripted("RegisterDevice");
}
BIOKIT_EXPORT cg::Status CG4_Capture_RegisterCallbackPreviewImage(cg::PreviewCallback callback, void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("RegisterPreview");
  s.preview = callback;
  s.previewContext = context;
  return s.calls.scripted("RegisterPreview");
}
BIOKIT_EXPORT cg::Status CG4_Capture_RegisterCallbackResultImage(cg::ResultCallback callback, void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("RegisterResult");
  s.result = callback;
  s.resultContext = context;
  return s.calls.scripted("RegisterResult");
}
BIOKIT_EXPORT cg::Status CG4_Capture_SetMode(std::int32_t mode, std::int32_t resolution, std::int32_t automatic,
                                             std::int32_t option, std::int32_t* width, std::int32_t* height,
                                             std::int32_t* third, std::int32_t* fourth) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The arguments follow the name, joined by commas: 1, 2, 0 and 3 are recorded as "SetMode
  // 1,2,0,3".
  s.calls.record("SetMode " + std::to_string(mode) + "," + std::to_string(resolution) + "," + std::to_string(automatic) +
                "," + std::to_string(option));
  *width = s.width;
  *height = s.height;
  *third = 0;
  *fourth = 0;
  return s.calls.scripted("SetMode");
}
BIOKIT_EXPORT cg::Status CG4_Capture_Start(std::int32_t mode, std::int32_t automatic) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.calls.record("Start " + std::to_string(mode) + "," + std::to_string(automatic));
  const cg::Status status = s.calls.scripted("Start");
  // A scripted failure returns before the stop, so a stream already running goes on.
  if (status != 0) return status;
  // Ends an earlier stream before the flags are reset, because stopStream itself sets aborting.
  stopStream(lock, s);
  s.aborting = false;
  s.streamDone = false;
  s.delivered = 0;
  s.automatic = automatic != 0;
  // The lock is still held, so the new thread waits at its first lock until this function returns.
  s.kitThread = std::thread(stream);
  return 0;
}
BIOKIT_EXPORT cg::Status CG4_Capture_TakeResultImage() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.calls.record("TakeResultImage");
  const cg::Status status = s.calls.scripted("TakeResultImage");
  // The result callback runs on the caller's thread and has returned before this function does.
  if (status == 0) deliverResult(lock, s);
  return status;
}
BIOKIT_EXPORT cg::Status CG4_Capture_Abort() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.calls.record("Abort");
  // Once this returns the kit thread has been joined, so no preview callback is running or still
  // to come from it.
  stopStream(lock, s);
  return 0;
}
BIOKIT_EXPORT cg::Status CG4_Controls_SetLEDs(std::int32_t group, std::int32_t on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.record("LED " + std::to_string(group) + "," + std::to_string(on));
  // Only switching on can be made to fail; switching off returns 0 whatever is scripted.
  return on != 0 ? s.calls.scripted("LED") : 0;
}
// This and the two below leave no entry in the trail and cannot be scripted.
BIOKIT_EXPORT cg::Status CG4_Capture_Calibration() { return 0; }
BIOKIT_EXPORT cg::Status CG4_Capture_AcquireResultImage() { return 0; }
BIOKIT_EXPORT cg::Status CG4_Controls_Beeper(std::int32_t) { return 0; }
