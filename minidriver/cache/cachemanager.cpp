#include "minidriver/cache/cachemanager.h"

namespace kelvane::minidriver {

bool CacheManager::addCredential(const std::string&, const std::string&,
                                 std::unique_ptr<scframework::core::ProtectedBuffer>, bool) {
  return false;
}
bool CacheManager::getCredential(const std::string&, const std::string&, Bytes&) { return false; }
bool CacheManager::isCredentialSet(const std::string&, const std::string&) { return false; }
bool CacheManager::removeCredential(const std::string&, const std::string&) { return false; }

bool CacheManager::addData(const std::string&, const std::string&, const Bytes&) { return false; }
bool CacheManager::updateData(const std::string&, const std::string&, const Bytes&) { return false; }
bool CacheManager::getData(const std::string&, const std::string&, Bytes&) { return false; }
bool CacheManager::removeData(const std::string&, const std::string&) { return false; }

bool CacheManager::addSsoCardId(const std::string&, const std::string&, const std::string&) { return false; }

std::uint32_t CacheManager::getCardType(const std::string&) { return 0; }
bool CacheManager::setCardInfo(const std::string&, std::uint32_t, std::uint32_t, const Bytes&) { return false; }

bool CacheManager::getLastUpdate(const std::string&, Bytes&) { return false; }
bool CacheManager::updateLastUpdate(const std::string&, const Bytes&) { return false; }

bool CacheManager::getSMParameters(const std::string&, bool&, Bytes&, Bytes&) { return false; }
bool CacheManager::setSMParameters(const std::string&, bool, const Bytes&, const Bytes&) { return false; }

bool CacheManager::isSsoValid() { return false; }
bool CacheManager::addSsoCredential(const std::string&, const std::string&, const std::string&,
                                    std::unique_ptr<scframework::core::ProtectedBuffer>) {
  return false;
}
bool CacheManager::getSsoCredential(const std::string&, const std::string&, const std::string&, Bytes&) {
  return false;
}
bool CacheManager::isSsoCredentialSet(const std::string&, const std::string&, const std::string&) { return false; }
bool CacheManager::removeSsoCredential(const std::string&, const std::string&, const std::string&) { return false; }

bool CacheManager::removeReader(const std::string&) { return false; }

bool CacheManager::addReader(const std::string&) { return false; }
bool CacheManager::isValid() { return false; }
bool CacheManager::removeAllSsoCardIds() { return false; }

}  // namespace kelvane::minidriver
