// Card-profile GUIDs of the card content and their profile numbers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace scframework::card {

// Upper-case GUID text to profile number, 1 to 11.
extern const std::unordered_map<std::string, std::int32_t> kCardProfileGuids;

// The profile number of the GUID text, compared upper-cased and exactly; 0 when unknown.
std::int32_t findCardProfileNumber(const std::string& guid);

}  // namespace scframework::card
