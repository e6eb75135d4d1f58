// Every setting of the minidriver, read afresh from the policy key, the card's key, the XML
// configuration file and the built-in defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/settings/xmlconfiguration.h"
#include "platform/wintypes.h"
#include "scframework/core/registryutils.h"

namespace kelvane::minidriver {

inline constexpr const char16_t* kDefaultCardName = u"Corvath PIV/Tavrin Device";
inline constexpr const char16_t* kPolicyKeyPath = scframework::core::kPolicyKeyPath;
inline constexpr const char16_t* kCardKeyPrefix = u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

// Where a setting comes from.
enum class SettingSource {
  Card,            // the card key if readable (0 included), else the XML element
  Policy,          // the policy key if readable, else the XML element
  PolicyThenCard,  // the policy key, else the card key, else the XML element
  NonZeroChain,    // as PolicyThenCard, a registry value of 0 counting as absent
  NonEmptyChain,   // as PolicyThenCard, an empty registry text counting as absent
  XmlOnly,
};

// What another setting does to one.
enum class SettingCoupling {
  None,
  TrueInCertificationMode,   // true without reading when getCertificationMode is true
  ZeroInCertificationMode,   // 0 without reading when getCertificationMode is true
  OffWithoutCache,           // false without reading when getEnableCache is false
  NeedsBiometric,            // and-ed with getEnableBiometric
};

enum class Setting {
  AllowUI, BioDeviceCaptureTimeout, CardReconnectAllowed, CertificationMode, CheckCardModification,
  CredentialDisplayMode, CredentialSMEntryTimeout, CredentialSMRequestInterval,
  DisableDeprecatedCryptographicAlgorithms, DisableGetUIDForContactlessDetection, DisableKeyHistoryCreation,
  DisableKeyHistoryUpdate, DisableKeyTypeConstraint, DisableMSRootManagement, DisableOffCardCertificate,
  DisableSignatureOnCardHash, DisableSM, EnableBiometric, EnableCache, EnableCredentialCache,
  EnableCredentialSMCache, EnableDataCache, EnableForceSM, EnablePinPad, EnableSSO, EnableVirtualFileSystem,
  IgnoreAttestationKey, IgnoreCardAuthenticationKey, IgnoreFullSignatureKey, IgnoreKeySpareContainer,
  LanguageFile, LogLevel, LogPath, MinidriverCacheMode, OpacityTrustedRootsFile, PaceDomainParameter, PinCachePolicy,
  PinPadReauthenticationAfterChangePin, PinPadTimeoutDelay, PinPolicy, PinTimeout, SerialNumberFormat,
  SerialNumberOrigin, SMMode, SubstitutePinWithBio, TurnOffRootCertificatePropagation, UseGuidAsContainerName,
  UseNistDefaultKeyType,
};

struct SettingCode {
  const char* text;
  int code;
};

struct SettingRule {
  Setting setting;
  const char16_t* registryName;  // null: the file only
  const char* xmlName;
  SettingSource source;
  SettingCoupling coupling = SettingCoupling::None;
  const std::vector<SettingCode>* codes = nullptr;  // texts mapped exactly to codes, else 0
};

class MinidriverSettings {
 public:
  explicit MinidriverSettings(const std::u16string& cardName);
  MinidriverSettings(const std::u16string& cardName, std::unique_ptr<MinidriverXmlConfiguration> configuration);
  virtual ~MinidriverSettings();
  MinidriverSettings(const MinidriverSettings&) = delete;
  MinidriverSettings& operator=(const MinidriverSettings&) = delete;

  // Only CardAcquireContext re-keys the object, under the process-wide entry mutex.
  void setCardName(const std::u16string& cardName);
  const std::u16string& cardKeyPath() const { return m_cardKeyPath; }

  static const std::vector<SettingRule>& rules();
  static const SettingRule& rule(Setting setting);

  bool getBool(Setting setting) const;
  DWORD getNumber(Setting setting) const;
  int getCode(Setting setting) const;

  bool getAllowUI() const { return getBool(Setting::AllowUI); }
  DWORD getBioDeviceCaptureTimeout() const { return getNumber(Setting::BioDeviceCaptureTimeout); }
  bool getCardReconnectAllowed() const { return getBool(Setting::CardReconnectAllowed); }
  bool getCertificationMode() const { return getBool(Setting::CertificationMode); }
  bool getCheckCardModification() const { return getBool(Setting::CheckCardModification); }
  DWORD getCredentialDisplayMode() const { return getNumber(Setting::CredentialDisplayMode); }
  DWORD getCredentialSMEntryTimeout() const { return getNumber(Setting::CredentialSMEntryTimeout); }
  DWORD getCredentialSMRequestInterval() const { return getNumber(Setting::CredentialSMRequestInterval); }
  bool getDisableDeprecatedCryptographicAlgorithms() const {
    return getBool(Setting::DisableDeprecatedCryptographicAlgorithms);
  }
  bool getDisableGetUIDForContactlessDetection() const { return getBool(Setting::DisableGetUIDForContactlessDetection); }
  bool getDisableKeyHistoryCreation() const { return getBool(Setting::DisableKeyHistoryCreation); }
  bool getDisableKeyHistoryUpdate() const { return getBool(Setting::DisableKeyHistoryUpdate); }
  bool getDisableKeyTypeConstraint() const { return getBool(Setting::DisableKeyTypeConstraint); }
  bool getDisableMSRootManagement() const { return getBool(Setting::DisableMSRootManagement); }
  bool getDisableOffCardCertificate() const { return getBool(Setting::DisableOffCardCertificate); }
  bool getDisableSignatureOnCardHash() const { return getBool(Setting::DisableSignatureOnCardHash); }
  bool getDisableSM() const { return getBool(Setting::DisableSM); }
  bool getEnableBiometric() const { return getBool(Setting::EnableBiometric); }
  bool getEnableCache() const { return getBool(Setting::EnableCache); }
  bool getEnableCredentialCache() const { return getBool(Setting::EnableCredentialCache); }
  bool getEnableCredentialSMCache() const { return getBool(Setting::EnableCredentialSMCache); }
  bool getEnableDataCache() const { return getBool(Setting::EnableDataCache); }
  bool getEnableForceSM() const { return getBool(Setting::EnableForceSM); }
  bool getEnablePinPad() const { return getBool(Setting::EnablePinPad); }
  bool getEnableSSO() const { return getBool(Setting::EnableSSO); }
  bool getEnableVirtualFileSystem() const { return getBool(Setting::EnableVirtualFileSystem); }
  bool getIgnoreAttestationKey() const { return getBool(Setting::IgnoreAttestationKey); }
  bool getIgnoreCardAuthenticationKey() const { return getBool(Setting::IgnoreCardAuthenticationKey); }
  bool getIgnoreFullSignatureKey() const { return getBool(Setting::IgnoreFullSignatureKey); }
  bool getIgnoreKeySpareContainer() const { return getBool(Setting::IgnoreKeySpareContainer); }
  int getLanguage() const;
  std::string getLanguageFile() const;
  DWORD getLogLevel() const { return getNumber(Setting::LogLevel); }
  std::u16string getLogPath() const;
  DWORD getMinidriverCacheMode() const { return getNumber(Setting::MinidriverCacheMode); }
  // A PEM file of the roots an OPACITY card's signer certificate must chain to; empty: none.
  std::string getOpacityTrustedRootsFile() const;
  DWORD getPaceDomainParameter() const { return getNumber(Setting::PaceDomainParameter); }
  DWORD getPinCachePolicy() const { return getNumber(Setting::PinCachePolicy); }
  bool getPinPadReauthenticationAfterChangePin() const { return getBool(Setting::PinPadReauthenticationAfterChangePin); }
  DWORD getPinPadTimeoutDelay() const { return getNumber(Setting::PinPadTimeoutDelay); }
  DWORD getPinPolicy() const { return getNumber(Setting::PinPolicy); }
  DWORD getPinTimeout() const { return getNumber(Setting::PinTimeout); }
  int getSerialNumberFormat() const { return getCode(Setting::SerialNumberFormat); }
  int getSerialNumberOrigin() const { return getCode(Setting::SerialNumberOrigin); }
  std::vector<std::pair<std::string, std::string>> getServiceAsUserApp() const;
  int getSMMode() const { return getCode(Setting::SMMode); }
  bool getSubstitutePinWithBio() const { return getBool(Setting::SubstitutePinWithBio); }
  bool getTurnOffRootCertificatePropagation() const { return getBool(Setting::TurnOffRootCertificatePropagation); }
  bool getUseGuidAsContainerName() const { return getBool(Setting::UseGuidAsContainerName); }
  bool getUseNistDefaultKeyType() const { return getBool(Setting::UseNistDefaultKeyType); }

  // "EN_US", "FR_FR", ... for a Windows language identifier; empty for one that has no name.
  static std::string languageNameFromLangId(LANGID langId);

 private:
  // The registry's answer for each rule, kept while the registry's generation and the card key
  // stay the same.
  template <typename T>
  struct RegistryValue {
    std::uint64_t generation = 0;  // 0: not read
    bool found = false;
    T value{};
  };
  template <typename T>
  bool readKept(std::vector<RegistryValue<T>>& kept, const SettingRule& rule, T& value,
                bool (MinidriverSettings::*afresh)(const SettingRule&, T&) const) const;

  bool readNumber(const SettingRule& rule, DWORD& value) const;
  bool readNumberAfresh(const SettingRule& rule, DWORD& value) const;
  bool readText(const SettingRule& rule, std::u16string& value) const;
  bool readTextAfresh(const SettingRule& rule, std::u16string& value) const;
  std::string text(const SettingRule& rule) const;

  std::unique_ptr<MinidriverXmlConfiguration> m_xmlConfiguration;
  std::u16string m_cardKeyPath;
  std::vector<std::pair<std::string, std::string>> m_xmlServices;

  mutable std::mutex m_registryMutex;
  mutable std::vector<RegistryValue<DWORD>> m_registryNumbers;
  mutable std::vector<RegistryValue<std::u16string>> m_registryTexts;
};

}  // namespace kelvane::minidriver
