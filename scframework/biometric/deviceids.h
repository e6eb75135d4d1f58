// Matching device instance ids against the vendor and product ids of a composite reader.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace scframework::biometric {

// The length of "USB\VID_xxxx&PID_xxxx": what an id is compared on.
inline constexpr std::size_t kUsbIdPrefixLength = 21;

// True when the id begins with the entry's 21 characters; an id shorter than that never matches.
inline bool usbIdMatches(const std::string& id, const char* entry) {
  return id.size() >= kUsbIdPrefixLength && id.compare(0, kUsbIdPrefixLength, entry, kUsbIdPrefixLength) == 0;
}

// How many of the ids match one of the entries.
inline std::size_t countUsbIdMatches(const std::vector<std::string>& ids, std::initializer_list<const char*> entries) {
  std::size_t count = 0;
  for (const std::string& id : ids)
    for (const char* entry : entries)
      if (usbIdMatches(id, entry)) {
        ++count;
        break;
      }
  return count;
}

}  // namespace scframework::biometric
