// Our converter of an ISO/IEC 19794-2:2005 finger minutiae record into the compact-size card
// format of the same standard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/core/intbuffer.h"

namespace scframework::biometric {

// The record: a 24-byte header ("FMR\0", " 20\0", the record length, capture device, image size,
// resolutions in pixels per centimetre, the number of finger views, a reserved byte), then each
// finger view: a 4-byte header (position, view and impression, quality, number of minutiae), six
// bytes a minutia (type in the top two bits over a 14-bit x; 14-bit y; angle in 256ths of a turn;
// quality) and a 2-byte extended-data length with that many bytes. The buffer may run past the
// record length; the finger views must fill the record exactly.
//
// The compact card format takes three bytes a minutia: x and y in tenths of a millimetre, then
// the type in the top two bits over the angle in 64ths of a turn (both rounded to the nearest).
// The minutiae of the first finger view are converted in record order; one whose position does
// not fit in a byte is left out, and a reserved type (11) becomes "other" (00).
//
// False for a record that does not parse; compact is then empty. A record whose first view has
// no minutia that fits gives true and an empty template. The options are reserved.
bool convertFingerMinutiaeRecord(const unsigned char* record, std::size_t size, std::int32_t option1,
                                 std::int32_t option2, core::IntBuffer<unsigned char>& compact);

}  // namespace scframework::biometric
