#pragma once
// Dotted object identifiers to and from their DER encoding.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scframework {

// DER encoding (06, length, content) of a dotted OID; run-time errors reach the caller, and
// text that is not two or more decimal arcs of at most 32 bits throws SNACC::ParameterException.
std::vector<uint8_t> encodeOid(const std::string& dotted);

// encodeOid in a newly allocated vector.
std::unique_ptr<std::vector<uint8_t>> makeEncodedOid(const std::string& dotted);

// Dotted text of a DER-encoded OID, or "" when the input is not one or has an arc beyond
// 63 bits. Never throws.
std::string decodeOid(const std::vector<uint8_t>& der);

} // namespace scframework
