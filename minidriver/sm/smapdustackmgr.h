// Builds and holds the card object's APDU stack. Until the secure-messaging stacks exist no
// secure channel is ever established: the current stack is the logging layer itself, whatever
// secure messaging was asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/iso7816/apdulogginglayer.h"

namespace kelvane::minidriver {

class CacheManager;

class SmApduStackMgr {
 public:
  // Stack kind 4 is OPACITY. The manager takes the logging layer over.
  SmApduStackMgr(const std::string& readerName, CacheManager* cacheManager,
                 std::unique_ptr<ApduLoggingLayer> loggingLayer, std::int32_t stackKind, bool secureMessaging,
                 const std::vector<std::uint8_t>& applicationId);
  ~SmApduStackMgr();
  SmApduStackMgr(const SmApduStackMgr&) = delete;
  SmApduStackMgr& operator=(const SmApduStackMgr&) = delete;

  // The secure-messaging stack when one was built, else the logging layer.
  scframework::iso7816::ApduStack* getApduStack();

  bool isSecureMessagingWanted() const { return m_bSecureMessaging; }
  std::int32_t getStackKind() const { return m_iStackKind; }

 private:
  std::string m_readerName;
  CacheManager* m_pCacheManager;
  std::int32_t m_iStackKind;
  bool m_bSecureMessaging;
  std::vector<std::uint8_t> m_applicationId;
  std::unique_ptr<ApduLoggingLayer> m_pLoggingLayer;
};

}  // namespace kelvane::minidriver
