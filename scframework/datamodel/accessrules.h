// Access-condition rules and usage conditions for the objects the minidriver creates.
#pragma once

#include <cstdint>

#include "scframework/datamodel/dataobject.h"
#include "scframework/datamodel/keyobject.h"

namespace scframework::datamodel {

// One rule: read, update and delete under the condition of the arguments ({2, id, alt} when protected,
// the alternative dropped when 0 or equal to id; {0, 0, 0} otherwise).
AccessConditionRules makeObjectAccessRules(bool isProtected, uint8_t credentialId, uint8_t alternativeId);

// Read under {0, 0, 0}; then update and delete when asked; then the extra access modes when any.
AccessConditionRules makeKeyAccessRules(bool isProtected, bool updateAndDelete, AccessModes extraModes,
                                        uint8_t credentialId, uint8_t alternativeId);

// For each usage but verify and verify-recover, the condition of the first of those rules that governs
// it, or {1, 0, 0}.
KeyOperationAccess makeKeyOperationAccess(bool isProtected, bool updateAndDelete, KeyUsages usages,
                                          AccessModes extraModes, uint8_t credentialId, uint8_t alternativeId);

}  // namespace scframework::datamodel
