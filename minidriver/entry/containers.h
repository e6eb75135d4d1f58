// What CardGetContainerInfo and the "Container Info" container property share.
#pragma once

#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "minidriver/entry/entryframe.h"

namespace kelvane::minidriver {

// Fills the host's record with the container's public key as a host blob, asking the card object
// when the context does not hold the key yet (context entered). CardGetContainerInfo goes on past
// a failed card read and allocates nothing for an empty blob; the property (asProperty) returns
// the card object's failure and always allocates the chosen pair's block.
DWORD fillContainerInfo(EntryFrame& call, BYTE index, CONTAINER_INFO& info, bool asProperty);

// A container's certificate file about to be read (the context's file of that name in "mscp",
// with its content) must name the container's key: the card ties a certificate to a key by its
// slot alone, and one left in the slot of a key the card replaced names another key. The key's
// public key is asked of the card object when the context does not hold it yet (and kept). A
// certificate of another key leaves the file table and answers SCARD_E_FILE_NOT_FOUND; 0 otherwise.
DWORD withholdForeignCertificate(EntryFrame& call, const std::string& directory, const std::string& file,
                                 const std::vector<BYTE>& content);

}  // namespace kelvane::minidriver
