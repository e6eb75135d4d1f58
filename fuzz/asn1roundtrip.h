// Decode, re-encode, decode the encoding again: the generated ASN.1 types under fuzzing.
#pragma once

#include "asn-incl.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzzsupport.h"

namespace fuzz {

inline std::string asn1Encode(const SNACC::AsnType& value) {
  SNACC::AsnBuf buffer;
  const SNACC::AsnLen length = value.BEnc(buffer);
  buffer.ResetMode();
  std::string out;
  if (length) buffer.GetSeg(out, static_cast<long>(length));
  return out;
}

template <typename T>
void asn1Decode(T& value, const std::string& input) {
  SNACC::AsnBuf buffer(input.data(), input.size());
  SNACC::AsnLen consumed = 0;
  value.BDec(buffer, consumed);
}

// Refused input ends quietly with the run time's exception. Accepted input that encodes: its
// encoding must decode to the same encoding, and a clone must encode the same. The input is
// also decoded a second time into the same object, as callers that reuse a value do.
template <typename T>
void asn1RoundTrip(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  {
    T value;
    try {
      asn1Decode(value, input);
    } catch (const SNACC::SnaccException&) {
      return;
    }
    try {
      encoded = asn1Encode(value);
    } catch (const SNACC::SnaccException&) {
      return;  // the run time's encoder checks alphabets that its decoder lets through
    }
    std::unique_ptr<SNACC::AsnType> clone(value.Clone());
    check(asn1Encode(*clone) == encoded, "a clone encodes differently");
    asn1Decode(value, input);
    check(asn1Encode(value) == encoded, "a second decode into the same value differs");
  }
  T again;
  asn1Decode(again, encoded);
  check(asn1Encode(again) == encoded, "the re-encoding does not decode to itself");
}

}  // namespace fuzz
