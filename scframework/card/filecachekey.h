// The data-cache key of a card file.
#pragma once

#include <string>

#include "scframework/datamodel/dataobject.h"

namespace scframework::card {

// "!EF!" then ":" and the upper-case hexadecimal of each adfList element, then ":" and the id
// in four hexadecimal digits: "!EF!:A000000308:0101", or "!EF!:0101" without elements.
std::string fileCacheKey(const datamodel::ObjectPath& path);

}  // namespace scframework::card
