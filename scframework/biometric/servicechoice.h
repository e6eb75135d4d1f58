// The choice of a fingerprint reader service: the reader kits in the order they are tried, and
// the device-tree queries with which a kit ties its sensor to a card reader.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scframework/biometric/biometricservice.h"

namespace scframework::biometric {

// One reader kit: its check (loads the kit once, then answers whether it is usable) and the
// service it makes for a caller's logger.
struct BioKit {
  const char* name;
  std::function<bool()> isUsable;
  std::function<std::unique_ptr<BiometricService>(FileLogger* logger)> makeService;
};

// Skarn, SecuGen, Suprema, Lumidigm, Cogent: the order of both factories. A kit whose service is
// not part of the library answers "not usable".
std::span<const BioKit> bioKits();

// The factories over a given kit order; the ones without it use bioKits(). A service that is
// made but not chosen is released at once.
std::unique_ptr<BiometricService> getAnyBioInterface(std::span<const BioKit> kits, FileLogger* logger);
std::unique_ptr<BiometricService> getBioInterface(std::span<const BioKit> kits, const std::string& deviceInstanceId,
                                                  const std::string& serialNumber, bool fallbackToAny,
                                                  FileLogger* logger);

// The device's parent and the other children of that parent in the device tree, upper case, in
// the tree's order; empty when the device or the property cannot be found.
std::string getParentDeviceId(const std::string& deviceInstanceId);
std::vector<std::string> getSiblingDeviceIds(const std::string& deviceInstanceId);

}  // namespace scframework::biometric
