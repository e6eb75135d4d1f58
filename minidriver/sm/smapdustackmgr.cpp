#include "minidriver/sm/smapdustackmgr.h"

namespace kelvane::minidriver {

SmApduStackMgr::SmApduStackMgr(const std::string& readerName, CacheManager* cacheManager,
                               std::unique_ptr<ApduLoggingLayer> loggingLayer, std::int32_t stackKind,
                               bool secureMessaging, const std::vector<std::uint8_t>& applicationId)
    : m_readerName(readerName),
      m_pCacheManager(cacheManager),
      m_iStackKind(stackKind),
      m_bSecureMessaging(secureMessaging),
      m_applicationId(applicationId),
      m_pLoggingLayer(std::move(loggingLayer)) {}

SmApduStackMgr::~SmApduStackMgr() = default;

scframework::iso7816::ApduStack* SmApduStackMgr::getApduStack() { return m_pLoggingLayer.get(); }

}  // namespace kelvane::minidriver
