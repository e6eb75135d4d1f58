// Discretionary data objects (0x53) around the card's data objects, and the BCD card number
// read from them.
#include "scframework/iso7816/smallelements.h"

#include <algorithm>

#include "fuzz/fuzzsupport.h"

namespace iso = scframework::iso7816;

// Puts the same input through two separate checks: as an encoded object that, if it parses, must
// keep its value when written and parsed again, and as raw bytes for a card number whose results
// must agree with each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto object = iso::parseDiscretionaryDo(scframework::core::ByteBuffer(data, size));
  if (object) {
    const iso::OctetString value = object->getValue();
    fuzz::check(value.size() < size, "the value is not shorter than the object");
    const auto written = iso::dataElementToBytes(*object);
    const auto again = iso::parseDiscretionaryDo(written);
    fuzz::check(again != nullptr, "a written object does not parse");
    const iso::OctetString reread = again->getValue();
    // Sizes are compared first, since this std::equal takes its length from reread alone and would
    // run past a shorter value.
    fuzz::check(reread.size() == value.size() && std::equal(reread.begin(), reread.end(), value.begin()),
                "a written object reads back differently");
  }
  iso::BcdCardNumber number;
  const bool valid = number.assign(fuzz::bytes(data, size));
  fuzz::check(valid == number.isValid(), "assign and isValid disagree");
  const std::vector<uint8_t> digits = number.getDigits();
  // A valid number may still have no digits; only a refused one must.
  fuzz::check(valid || digits.empty(), "an invalid number has digits");
  fuzz::check(digits.size() <= size, "more digits than bytes");
  return 0;
}
