// Command templates for a PIN-pad reader: the header of VERIFY, CHANGE REFERENCE DATA or RESET
// RETRY COUNTER for a credential and, for a padded PIN, Lc and FF filler that the reader
// overwrites with the PIN it reads.
#pragma once

#include <cstdint>
#include <vector>

#include "scframework/datamodel/credential.h"

namespace kelvane::minidriver {

// 00 20 00 <reference AND 9F> [R FF...R].
std::vector<std::uint8_t> buildVerifyTemplate(const scframework::datamodel::Credential& credential);
// 00 24 00 <reference> [2R FF...2R]: the old and the new PIN.
std::vector<std::uint8_t> buildChangeReferenceDataTemplate(const scframework::datamodel::Credential& credential);
// 00 2C 02 <reference> [R FF...R]: the new PIN.
std::vector<std::uint8_t> buildResetRetryCounterTemplate(const scframework::datamodel::Credential& credential);

}  // namespace kelvane::minidriver
