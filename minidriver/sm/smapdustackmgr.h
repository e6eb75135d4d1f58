// Builds and holds the card object's APDU stack: below the card-level layers either a
// secure-messaging stack (OPACITY for stack kind 4, PACE for every other kind) over the logging
// layer, or the logging layer itself when secure messaging is not wanted. Connects the stack to
// the reader's entry of the cache manager (session keys and parameters, the card identifier,
// cached pairing codes and passwords) and to the prompts of the credential request.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scframework/core/ipcmutex.h"
#include "scframework/iso7816/apdulogginglayer.h"
#include "scframework/iso7816/smcallbacks.h"
#include "scframework/pace/pacestackconfiguration.h"

namespace kelvane::minidriver {

class CacheManager;

// The callbacks the manager gives a PACE stack; each keeps a pointer to the manager.
struct PaceStackCallbacks {
  scframework::pace::PaceCredentialPrompt prompt;   // empty in the logon and consent UI
  scframework::pace::PaceCredentialFetch fetch;     // empty unless the credential cache is on
  scframework::pace::PaceCredentialStore store;
  scframework::iso7816::SmSessionStore session;     // empty unless the SM cache is on
};

// Makes the PACE stack over the lower stack with the manager's configuration (borrowed, it outlives
// the stack) and installs the callbacks. Null: commands go straight to the lower stack.
using PaceStackFactory = std::function<std::unique_ptr<scframework::iso7816::ApduStack>(
    scframework::iso7816::ApduStack* lower, scframework::pace::PaceStackConfiguration* configuration,
    PaceStackCallbacks callbacks)>;

// The factory the manager uses (pacestackfactory.cpp).
std::unique_ptr<scframework::iso7816::ApduStack> makePaceStack(scframework::iso7816::ApduStack* lower,
                                                               scframework::pace::PaceStackConfiguration* configuration,
                                                               PaceStackCallbacks callbacks);
// Tests: replaces makePaceStack for the managers built from now on; an empty one restores it.
void setPaceStackFactoryForTesting(PaceStackFactory factory);

class SmApduStackMgr {
 public:
  static constexpr std::int32_t kStackKindOpacity = 4;

  // The manager takes the logging layer over; the cache manager is borrowed and may be null.
  SmApduStackMgr(const std::string& readerName, CacheManager* cacheManager,
                 std::unique_ptr<ApduLoggingLayer> loggingLayer, std::int32_t stackKind, bool secureMessaging,
                 const std::vector<std::uint8_t>& applicationId);
  ~SmApduStackMgr();
  SmApduStackMgr(const SmApduStackMgr&) = delete;
  SmApduStackMgr& operator=(const SmApduStackMgr&) = delete;

  // The secure-messaging stack when one was built, else the logging layer.
  scframework::iso7816::ApduStack* getApduStack();

  // True when out holds the secret; cardStack is the stack below the secure-messaging stack.
  bool promptPairingCode(std::vector<std::uint8_t>& out, scframework::iso7816::ApduStack* cardStack);
  bool promptPaceCredential(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                            scframework::iso7816::ApduStack* cardStack);

  // The OPACITY card-identifier callbacks: idHex is the card identifier in upper-case hex.
  void fetchCardCredential(const std::string& idHex, std::vector<std::uint8_t>& out);
  void storeCardCredential(const std::string& idHex, const std::vector<std::uint8_t>& value);

  // The PACE password callbacks.
  bool promptPacePassword(std::int32_t passwordType, std::vector<std::uint8_t>& out,
                          scframework::iso7816::ApduStack* cardStack);
  void fetchPacePassword(std::int32_t passwordType, std::vector<std::uint8_t>& out);
  void storePacePassword(std::int32_t passwordType, const std::vector<std::uint8_t>& value);

  bool isSecureMessagingWanted() const { return m_bSecureMessaging; }
  std::int32_t getStackKind() const { return m_iStackKind; }
  // Null when secure messaging is not wanted; opened by the first call (the first prompt), as a
  // card object that never prompts needs no named mutex.
  scframework::core::IPCMutex* promptMutex() const;
  const scframework::pace::PaceStackConfiguration& paceConfiguration() const { return m_paceConfiguration; }
  std::time_t lastRequestTime() const { return m_lastRequestTime; }

 private:
  void buildOpacitySMStack();
  void buildPaceSMStack();
  // Over the reader's session record: OPACITY keeps its response-MAC key behind the MAC key; a
  // new PACE session's record brings EF.CardAccess into the data cache beside it, once.
  scframework::iso7816::SmSessionStore sessionStore(bool withResponseMac);

  CacheManager* m_pCacheManager;
  std::unique_ptr<ApduLoggingLayer> m_pLoggingLayer;
  std::unique_ptr<scframework::iso7816::ApduStack> m_pSmStack;
  mutable std::once_flag m_promptMutexOpened;
  mutable std::unique_ptr<scframework::core::IPCMutex> m_pPromptMutex;
  std::string m_readerName;
  scframework::pace::PaceStackConfiguration m_paceConfiguration;
  std::time_t m_lastRequestTime = 0;
  std::vector<std::uint8_t> m_applicationId;
  std::int32_t m_iStackKind;
  bool m_bSecureMessaging;
};

}  // namespace kelvane::minidriver
