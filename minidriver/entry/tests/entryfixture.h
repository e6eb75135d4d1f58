// What the entry-point tests share: settings over an in-memory registry, a log file read back
// line by line, a scripted PC/SC backend with two readers, the counting host allocator, a
// CARD_DATA over the first reader, the module handle set, and the scripted card object in place
// of the real one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/cardmod.h"
#include "platform/pcsc/scriptedbackend.h"
#include "scframework/datamodel/credential.h"
#include "tests/host/fakesmartcard.h"
#include "tests/host/hostallocator.h"

namespace kelvane::minidriver::testing {

// The results the entry points answer, as the host sees them.
inline constexpr DWORD kInvalidParameter = 0x80100004u;
inline constexpr DWORD kNoMemory = 0x80100006u;
inline constexpr DWORD kUnexpected = 0x8010001Fu;
inline constexpr DWORD kUnsupported = 0x80100022u;
inline constexpr DWORD kWrongChv = 0x8010006Bu;
inline constexpr DWORD kBlocked = 0x8010006Cu;
inline constexpr DWORD kNoAttempts = 0xFFFFFFFFu;
inline constexpr DWORD kCardFailure = 0x80100014u;
inline constexpr DWORD kFileNotFound = 0x80100024u;
inline constexpr DWORD kNoKeyContainer = 0x80100030u;
inline constexpr DWORD kSecurityViolation = 0x8010006Au;
inline constexpr DWORD kInsufficientBuffer = 122u;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr DWORD kRevisionMismatch = 0x51Au;  // ERROR_REVISION_MISMATCH

// The capabilities of a card that takes writes.
class WritableCapabilities : public TavrinCapabilities {
 public:
  bool isReadOnly() override { return false; }
};

// A DWORD as its four bytes, least significant first.
inline std::vector<BYTE> dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// A PIN credential's length limits.
inline scframework::datamodel::PinAttribute lengths(uint8_t minSize, uint8_t maxSize) {
  scframework::datamodel::PinAttribute attribute;
  attribute.minSize = minSize;
  attribute.maxSize = maxSize;
  return attribute;
}

// Text of the event log's wide strings, byte by byte.
inline std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

struct RegistrySetting {
  const char16_t* name;
  DWORD value;
};

class EntryFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the values under the card's key and makes the settings object over them.
  void useSettings(const std::vector<RegistrySetting>& values);
  // A new log file in the folder, written from this level on (4 info, 5 debug).
  void useLogLevel(DWORD level);
  // Warning events of the minidriver's source go to m_events (undone at the tear-down).
  void captureWarningEvents();
  // Reader A offers a PIN pad (FEATURE_VERIFY_PIN_DIRECT) while m_pinPad is set.
  void offerPinPadWhileSet();
  // acquireContext (lock left again) and buildContextSmartcard.
  void bindContext();
  // The log's lines so far, each without its time and thread prefix.
  std::vector<std::string> logLines() const;
  // Index of the first line equal to text, or -1.
  int findLine(const std::string& text) const;
  bool hasLineContaining(const std::string& text) const;

  kelvane::testing::HostAllocator m_allocator;
  platform::pcsc::ScriptedScardBackend m_pcsc;
  kelvane::testing::FakeSmartcardScript m_script;
  std::size_t m_readerA = 0;
  std::size_t m_readerB = 0;
  SCARDCONTEXT m_hContext = 0;
  SCARDHANDLE m_hCard = 0;
  CARD_DATA m_cardData{};
  std::vector<std::string> m_events;
  bool m_pinPad = false;

 private:
  std::string m_folder;
  HMODULE m_previousModule = nullptr;
  int m_moduleToken = 0;
};

}  // namespace kelvane::minidriver::testing
