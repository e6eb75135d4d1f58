// The encapsulation layer of the PACE stack: ISO/IEC 7816-4 secure messaging as it is.
#pragma once

#include "scframework/iso7816/smisoencapsulationlayer.h"

namespace scframework::pace {

class PaceEncapsulationLayer : public iso7816::SmIsoEncapsulationLayer {
 public:
  using SmIsoEncapsulationLayer::SmIsoEncapsulationLayer;
};

}  // namespace scframework::pace
