// Small builders shared by the tests of this group.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/commandapdu.h"

namespace scframework::iso7816::apdutest {

using Bytes = std::vector<std::uint8_t>;

// Header as 8 hexadecimal digits (spaces allowed), data and Ne.
inline CommandApduBuffer command(const std::string& header, const Bytes& data, std::uint64_t ne) {
  std::string digits;
  for (char c : header)
    if (c != ' ') digits.push_back(c);
  const Bytes h = core::hexToBytes(digits);
  CommandApduBuffer c;
  c.setCla(h[0]);
  c.setIns(h[1]);
  c.setP1(h[2]);
  c.setP2(h[3]);
  c.setData(core::IntBuffer<unsigned char>(data));
  c.setNe(ne);
  return c;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace scframework::iso7816::apdutest
