/*
 * Provides the fallback service that fails every capture, filters capture status codes on their
 * way to a callback, and turns finger minutiae records into lists. The capture timeout is one
 * value shared by the whole process.
 */
#include "scframework/biometric/biometricservice.h"

#include <algorithm>
#include <atomic>

#include "scframework/biometric/minutiaeconverter.h"

namespace scframework::biometric {

namespace {
std::atomic<std::uint32_t> g_bioCaptureTimeout{10};

bool isRelayedStatus(std::int32_t code) { return code == 0 || code == 10 || code == 11 || (code >= 20 && code <= 26); }
}  // namespace

std::uint32_t NoBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t, std::uint8_t,
                                              std::int32_t, std::int32_t, void*, BioStatusCallback statusCallback) {
  // Drops an earlier list, so a failed capture leaves no old minutiae behind.
  minutiae.reset();
  statusCallback = nullptr;
  return kBioCaptureFailed;
}

std::unique_ptr<BiometricService> makeNoBiometricService() { return std::make_unique<NoBiometricService>(); }

bool reportBioStatus(BioStatusAdapter* adapter, std::int32_t code) {
  if (adapter == nullptr || code == adapter->m_iLastStatus) return false;
  // Stored before the filter, so a code that is not relayed still separates two equal ones: 20, 5,
  // 20 relays 20 twice.
  adapter->m_iLastStatus = code;
  if (!isRelayedStatus(code)) return false;
  if (adapter->m_statusCallback) adapter->m_statusCallback(code);
  return true;
}

void startBioCapture(BioStatusAdapter& adapter) {
  // Replaces the remembered status first, so a capturing status left by the previous capture does
  // not suppress the new one.
  reportBioStatus(&adapter, kBioStatusReset);
  reportBioStatus(&adapter, kBioStatusCapturing);
}

std::unique_ptr<MinutiaeList> makeCompactMinutiaeList(const unsigned char* compact, std::size_t size) {
  auto list = std::make_unique<MinutiaeList>();
  if (compact == nullptr) return list;
  // Three bytes make one minutia and a remainder is ignored: 8 bytes give 2 entries.
  const std::size_t count = std::min(size / 3, kMaxCompactMinutiae);
  list->reserve(count);
  for (std::size_t i = 0; i < count; ++i) list->push_back({compact[3 * i], compact[3 * i + 1], compact[3 * i + 2]});
  return list;
}

bool convertToCompactMinutiae(std::unique_ptr<MinutiaeList>& minutiae, core::IntBuffer<unsigned char> record,
                              std::int32_t option1, std::int32_t option2) {
  if (record.empty()) return false;
  core::IntBuffer<unsigned char> compact;
  const bool converted = convertFingerMinutiaeRecord(record.data(), record.size(), option1, option2, compact);
  record.resize(0, false);
  // Fewer than 3 bytes hold no minutia; on failure the caller's list stays as it was.
  if (!converted || compact.size() < 3) return false;
  minutiae = makeCompactMinutiaeList(compact.data(), compact.size());
  return true;
}

void setBioCaptureTimeout(std::uint32_t seconds) { g_bioCaptureTimeout = seconds; }
std::uint32_t getBioCaptureTimeout() { return g_bioCaptureTimeout; }

}  // namespace scframework::biometric
