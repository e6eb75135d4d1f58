// Exchanges that every transport of the virtual card must carry byte for byte.
#pragma once

#include <string>
#include <vector>

#include "tests/card/virtualcard.h"

namespace vcard {

struct ExchangeStep {
    Bytes command;
    Bytes expected;  // the whole answer: data and status word
};

struct ExchangeScenario {
    std::string name;
    std::string preset;
    std::vector<std::pair<Bytes, Bytes>> objects;  // tag, object: stored in the PIV application first
    std::vector<ExchangeStep> steps;
};

// A 2 KB object under tag 5FC105 (53 82 07 FC, then a counting pattern).
Bytes twoKilobyteObject();

// SELECT of the PIV application (full and truncated AID), GET DATA of a 2 KB object whole on
// T=1 and through 61xx and GET RESPONSE on T=0, VERIFY of the PIN (status, wrong, right, wrong
// length, reset of the status), the storage applet (no PIV objects, records readable).
std::vector<ExchangeScenario> exchangeScenarios();

}  // namespace vcard
