// Data groups of an ICAO 9303 logical data structure: read from a card, never encoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/iso7816/dataelement.h"

namespace scframework::icao {

class DataGroup : public iso7816::DataElement {
 public:
  std::size_t size() const override { return 0; }
  std::size_t write(std::uint8_t*) const override { return 0; }
};

}  // namespace scframework::icao
