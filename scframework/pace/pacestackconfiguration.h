// The configuration a PACE stack is given by its owner, and the password callbacks it calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace scframework::iso7816 {
class ApduStack;
}

namespace scframework::pace {

using PaceBytes = std::vector<std::uint8_t>;

// Owned by the stack's owner; read and written by the stack.
struct PaceStackConfiguration {
  PaceBytes efCardAccess;               // EF.CardAccess as cached, or as the stack parsed it
  std::int32_t passwordType = 0;        // 1 MRZ, 2 CAN, 3 PIN, 4 PUK, 5 MRZ_INFO, 6 MRZ_DIGEST
  PaceBytes password;                   // empty until an establishment succeeded
  PaceBytes applicationId;              // the card application selected again after 6E00
  std::uint32_t domainParameterId = 255;  // preferred standardized domain parameters; 255: none
};

// Asks the user for a password of the type; the result is not used.
using PaceCredentialPrompt =
    std::function<bool(std::int32_t passwordType, PaceBytes& password, iso7816::ApduStack* channel)>;
// Fills the password from the credential cache, or leaves it empty.
using PaceCredentialFetch = std::function<void(std::int32_t passwordType, PaceBytes& password)>;
// Caches the password; an empty password asks the receiver to forget it.
using PaceCredentialStore = std::function<void(std::int32_t passwordType, const PaceBytes& password)>;

}  // namespace scframework::pace
