// What CardGetContainerInfo and the "Container Info" container property share.
#pragma once

#include "minidriver/entry/context/cardmod.h"
#include "minidriver/entry/entryframe.h"

namespace kelvane::minidriver {

// Fills the host's record with the container's public key as a host blob, asking the card object
// when the context does not hold the key yet (context entered). CardGetContainerInfo goes on past
// a failed card read and allocates nothing for an empty blob; the property (asProperty) returns
// the card object's failure and always allocates the chosen pair's block.
DWORD fillContainerInfo(EntryFrame& call, BYTE index, CONTAINER_INFO& info, bool asProperty);

}  // namespace kelvane::minidriver
