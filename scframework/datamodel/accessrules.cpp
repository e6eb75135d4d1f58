/*
 * Builds the access rules of objects and keys, and works out which condition applies to each key
 * usage. One helper turns the protection arguments into a condition for both rule makers.
 * makeKeyOperationAccess builds the key rules again from the same arguments and searches them in
 * order, so callers should pass both functions the same values to keep rules and usage conditions
 * in step.
 */
#include "scframework/datamodel/accessrules.h"

namespace scframework::datamodel {
namespace {

// With protection on, ids 3 and 3 give {2, 3, 0}, while 3 and 4 give {2, 3, 4}.
AccessCondition conditionOf(bool isProtected, uint8_t credentialId, uint8_t alternativeId) {
  if (!isProtected) return g_defaultAccessCondition;
  const uint8_t alternative = alternativeId != credentialId ? alternativeId : 0;
  return {2, credentialId, alternative};
}

// The access-mode bit that governs a usage bit; -1 for verify and verify-recover.
int governingAccessMode(int usageBit) {
  switch (usageBit) {
    case 0:
    case 4:
    case 8:
      return 8;  // pso-encrypt
    case 1:
    case 5:
      return 7;  // pso-decrypt
    case 2:
    case 3:
      return 9;  // int-auth
    case 9:
      return 5;  // pso-cds
    default:
      return -1;
  }
}

}  // namespace

AccessConditionRules makeObjectAccessRules(bool isProtected, uint8_t credentialId, uint8_t alternativeId) {
  return {AccessConditionRule(AccessModes(kAccessModeRead | kAccessModeUpdate | kAccessModeDelete),
                              conditionOf(isProtected, credentialId, alternativeId))};
}

AccessConditionRules makeKeyAccessRules(bool isProtected, bool updateAndDelete, AccessModes extraModes,
                                        uint8_t credentialId, uint8_t alternativeId) {
  const AccessCondition condition = conditionOf(isProtected, credentialId, alternativeId);
  // Reading stays under the default condition even when the key is protected.
  AccessConditionRules rules{AccessConditionRule(AccessModes(kAccessModeRead), g_defaultAccessCondition)};
  if (updateAndDelete) rules.emplace_back(AccessModes(kAccessModeUpdate | kAccessModeDelete), condition);
  if (extraModes.any()) rules.emplace_back(extraModes, condition);
  return rules;
}

KeyOperationAccess makeKeyOperationAccess(bool isProtected, bool updateAndDelete, KeyUsages usages,
                                          AccessModes extraModes, uint8_t credentialId, uint8_t alternativeId) {
  const AccessConditionRules rules =
      makeKeyAccessRules(isProtected, updateAndDelete, extraModes, credentialId, alternativeId);
  KeyOperationAccess access;
  for (int bit = 0; bit < 10; ++bit) {
    const int mode = governingAccessMode(bit);
    if (!usages.test(bit) || mode < 0) continue;
    // Stays in place when no rule contains the governing mode, whether or not the key is
    // protected.
    AccessCondition condition = kUngovernedKeyUsage;
    for (const AccessConditionRule& rule : rules) {
      if (rule.getOperations().test(mode)) {
        condition = rule.getAccessCondition();
        // The first match wins, so the order in which makeKeyAccessRules adds its rules decides
        // between overlapping ones.
        break;
      }
    }
    access.emplace(bit, condition);
  }
  return access;
}

}  // namespace scframework::datamodel
