/*
 * Returns valid UTF-8 unchanged and re-encodes any other text, using the decoder's range error as
 * the test for validity.
 */
#include "scframework/datamodel/serialization.h"

#include <stdexcept>

#include "scframework/core/textutils.h"

namespace scframework::datamodel::serialization {

std::string validUtf8(const std::string& text) {
  try {
    core::fromUtf8(text);
    return text;
  } catch (const std::range_error&) {
    return core::wideToUtf8(core::toWide(text));
  }
}

}  // namespace scframework::datamodel::serialization
