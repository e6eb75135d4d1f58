/*
 * Answers each table-driven setting from its row in rules(): the registry keys that the row's
 * source names are tried first, then the XML configuration held since construction. The getters
 * look up the row, apply its coupling to other settings, and call readNumber or readText. Those
 * keep one registry answer per row, found or not, until the registry generation changes or
 * setCardName switches to another key, with m_registryMutex guarding what is kept. The language
 * and the service list have their own lookup order and read the registry on every call.
 */
#include "minidriver/settings/minidriversettings.h"

#include <map>
#include <stdexcept>

#include "minidriver/ui/localizedtexts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/uilanguage.h"
#include "scframework/core/registryutils.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

using scframework::core::readRegistryDword;
using scframework::core::readRegistryMultiString;
using scframework::core::readRegistryString;

namespace {

using S = Setting;
using Src = SettingSource;
using Cpl = SettingCoupling;

// getCode compares these texts exactly, case included: "CPLC" as a format gives 2, while "cplc"
// gives 0, the same as an absent value.
const std::vector<SettingCode> kSerialNumberFormats = {{"PAN", 1}, {"CPLC", 2}, {"Binary", 3}};
const std::vector<SettingCode> kSerialNumberOrigins = {{"CPLC", 1}, {"EFSN", 2}, {"CIAInfo", 3}};
const std::vector<SettingCode> kSmModes = {{"ISO", 1}, {"OPACITY", 2}, {"PACE", 3}, {"CHIP_AUTH", 4}, {"SCP07", 5}};

// Gives the same empty result for a variable that is unset and for one that is set to nothing, so
// getLanguage treats both as no choice.
std::string environmentText(const char* name) {
  std::string buffer(256, '\0');
  DWORD n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  // On success the call returns the length without the terminator; when the buffer is too small it
  // returns the size needed with it. A value of 300 characters first gives 301, so the buffer
  // grows to 302 and the second call returns 300.
  if (n >= buffer.size()) {
    buffer.assign(n + 1, '\0');
    n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The value can grow between the two calls; it is then dropped rather than returned cut off.
    if (n >= buffer.size()) return {};
  }
  buffer.resize(n);
  return buffer;
}

}  // namespace

// A row's position is also its slot in the kept registry values, so the table must stay fixed once
// built. A new Setting needs a row here, or rule() throws std::out_of_range for it.
const std::vector<SettingRule>& MinidriverSettings::rules() {
  // The registry and XML names are separate columns because they can differ:
  // EnableVirtualFileSystem is "VirtualFileEnabled" in the XML, and UseNistDefaultKeyType starts
  // with a small letter in the registry.
  static const std::vector<SettingRule> table = {
      {S::AllowUI, u"AllowUI", "AllowUI", Src::Card},
      {S::BioDeviceCaptureTimeout, u"BioDeviceCaptureTimeout", "BioDeviceCaptureTimeout", Src::Card},
      {S::CardReconnectAllowed, u"CardReconnectAllowed", "CardReconnectAllowed", Src::Card},
      {S::CertificationMode, u"CertificationMode", "CertificationMode", Src::Card},
      {S::CheckCardModification, u"CheckCardModification", "CheckCardModification", Src::Card},
      {S::CredentialDisplayMode, u"CredentialDisplayMode", "CredentialDisplayMode", Src::Card},
      {S::CredentialSMEntryTimeout, u"CredentialSMEntryTimeout", "CredentialSMEntryTimeout", Src::Card},
      {S::CredentialSMRequestInterval, u"CredentialSMRequestInterval", "CredentialSMRequestInterval", Src::Card},
      {S::DisableDeprecatedCryptographicAlgorithms, u"DisableDeprecatedCryptographicAlgorithms",
       "DisableDeprecatedCryptographicAlgorithms", Src::Card},
      {S::DisableGetUIDForContactlessDetection, u"DisableGetUIDForContactlessDetection",
       "DisableGetUIDForContactlessDetection", Src::Policy},
      {S::DisableKeyHistoryCreation, u"DisableKeyHistoryCreation", "DisableKeyHistoryCreation", Src::Card},
      {S::DisableKeyHistoryUpdate, u"DisableKeyHistoryUpdate", "DisableKeyHistoryUpdate", Src::Card},
      {S::DisableKeyTypeConstraint, u"DisableKeyTypeConstraint", "DisableKeyTypeConstraint", Src::Card},
      {S::DisableMSRootManagement, u"DisableMSRootManagement", "DisableMSRootManagement", Src::Card,
       Cpl::TrueInCertificationMode},
      {S::DisableOffCardCertificate, u"DisableOffCardCertificate", "DisableOffCardCertificate", Src::Card},
      {S::DisableSignatureOnCardHash, u"DisableSignatureOnCardHash", "DisableSignatureOnCardHash", Src::Card},
      {S::DisableSM, u"DisableSM", "DisableSM", Src::Card},
      {S::EnableBiometric, u"EnableBiometric", "EnableBiometric", Src::PolicyThenCard},
      {S::EnableCache, u"EnableCache", "EnableCache", Src::Card},
      {S::EnableCredentialCache, u"EnableCredentialCache", "EnableCredentialCache", Src::Card, Cpl::OffWithoutCache},
      {S::EnableCredentialSMCache, u"EnableCredentialSMCache", "EnableCredentialSMCache", Src::Card,
       Cpl::OffWithoutCache},
      {S::EnableDataCache, u"EnableDataCache", "EnableDataCache", Src::Card, Cpl::OffWithoutCache},
      {S::EnableForceSM, u"EnableForceSM", "EnableForceSM", Src::Card},
      {S::EnablePinPad, u"EnablePinPad", "EnablePinPad", Src::Card},
      {S::EnableSSO, u"EnableSSO", "EnableSSO", Src::Policy},
      {S::EnableVirtualFileSystem, u"EnableVirtualFileSystem", "VirtualFileEnabled", Src::Card},
      {S::IgnoreAttestationKey, u"IgnoreAttestationKey", "IgnoreAttestationKey", Src::Card},
      {S::IgnoreCardAuthenticationKey, u"IgnoreCardAuthenticationKey", "IgnoreCardAuthenticationKey", Src::Card},
      {S::IgnoreFullSignatureKey, u"IgnoreFullSignatureKey", "IgnoreFullSignatureKey", Src::Card},
      {S::IgnoreKeySpareContainer, u"IgnoreKeySpareContainer", "IgnoreKeySpareContainer", Src::Card},
      {S::LanguageFile, u"LanguageFile", "LanguageFile", Src::Card},
      {S::LogLevel, u"LogLevel", "LogLevel", Src::NonZeroChain},
      {S::LogPath, u"LogPath", "LogPath", Src::NonEmptyChain},
      {S::MinidriverCacheMode, u"MinidriverCacheMode", "MinidriverCacheMode", Src::Card},
      {S::OpacityTrustedRootsFile, u"OpacityTrustedRootsFile", "OpacityTrustedRootsFile", Src::Card},
      {S::PaceDomainParameter, nullptr, "PaceDomainParameter", Src::XmlOnly},
      {S::PinCachePolicy, u"PinCachePolicy", "PinCachePolicy", Src::Policy},
      {S::PinPadReauthenticationAfterChangePin, u"PinPadReauthenticationAfterChangePin",
       "PinPadReauthenticationAfterChangePin", Src::Card},
      {S::PinPadTimeoutDelay, u"PinPadTimeoutDelay", "PinPadTimeoutDelay", Src::Card},
      {S::PinPolicy, u"PinPolicy", "PinPolicy", Src::Card, Cpl::ZeroInCertificationMode},
      {S::PinTimeout, u"PinTimeout", "PinTimeout", Src::Card},
      {S::SerialNumberFormat, nullptr, "SerialNumberFormat", Src::XmlOnly, Cpl::None, &kSerialNumberFormats},
      {S::SerialNumberOrigin, nullptr, "SerialNumberOrigin", Src::XmlOnly, Cpl::None, &kSerialNumberOrigins},
      {S::SMMode, u"SMMode", "SMMode", Src::Card, Cpl::None, &kSmModes},
      {S::SubstitutePinWithBio, u"SubstitutePinWithBio", "SubstitutePinWithBio", Src::Card, Cpl::NeedsBiometric},
      {S::TurnOffRootCertificatePropagation, u"TurnOffRootCertificatePropagation",
       "TurnOffRootCertificatePropagation", Src::Card, Cpl::TrueInCertificationMode},
      {S::UseGuidAsContainerName, u"UseGuidAsContainerName", "UseGuidAsContainerName", Src::Card},
      {S::UseNistDefaultKeyType, u"useNistDefaultKeyType", "UseNistDefaultKeyType", Src::Card},
  };
  return table;
}

// The index is built on the first call and points into the static table, so the returned reference
// stays valid and readKept can work out the row's slot from its address.
const SettingRule& MinidriverSettings::rule(Setting setting) {
  static const std::map<Setting, const SettingRule*> index = [] {
    std::map<Setting, const SettingRule*> m;
    for (const auto& r : rules()) m[r.setting] = &r;
    return m;
  }();
  return *index.at(setting);
}

MinidriverSettings::MinidriverSettings(const std::u16string& cardName)
    : MinidriverSettings(cardName, ConfigurationLoader::getInstance().load()) {}

MinidriverSettings::MinidriverSettings(const std::u16string& cardName,
                                       std::unique_ptr<MinidriverXmlConfiguration> configuration)
    : m_xmlConfiguration(std::move(configuration)), m_cardKeyPath(std::u16string(kCardKeyPrefix) + cardName) {
  // The member is tested because the parameter has already been moved from. The test must come
  // before the services are read through the pointer.
  if (!m_xmlConfiguration) throw std::invalid_argument("no XML configuration");
  // The XML service pairs are copied once here; getServiceAsUserApp returns them when the policy
  // key has no list of its own.
  const auto& services = m_xmlConfiguration->serviceAsUserApp();
  for (std::size_t i = 0; i < services.size(); ++i)
    m_xmlServices.emplace_back(services.getItem(i)->m_fileName.value(), services.getItem(i)->m_sha.value());
}

MinidriverSettings::~MinidriverSettings() = default;

// Points the card-key reads at another card name. The comparison and the change happen under the
// same lock as readKept, so no kept answer is filled from one key and filed under another.
void MinidriverSettings::setCardName(const std::u16string& cardName) {
  std::u16string path = std::u16string(kCardKeyPrefix) + cardName;
  std::lock_guard<std::mutex> lock(m_registryMutex);
  // Every acquisition re-keys: the same name keeps what was read under it.
  if (path == m_cardKeyPath) return;
  m_cardKeyPath = std::move(path);
  // Emptying the vectors drops the policy answers too, since both kinds share a slot. The next
  // readKept sees the wrong size and allots unread entries again.
  m_registryNumbers.clear();
  m_registryTexts.clear();
}

// Returns the kept registry answer for a row, or calls afresh to get it. The mutex is held during
// that call and is not recursive, so afresh must not come back through readNumber or readText.
template <typename T>
bool MinidriverSettings::readKept(std::vector<RegistryValue<T>>& kept, const SettingRule& rule, T& value,
                                  bool (MinidriverSettings::*afresh)(const SettingRule&, T&) const) const {
  if (rule.registryName == nullptr) return false;
  const std::vector<SettingRule>& all = rules();
  // A rule that is not an element of the table, such as a caller's copy, has no slot; it is read
  // directly and nothing is kept.
  if (&rule < all.data() || &rule >= all.data() + all.size()) return (this->*afresh)(rule, value);
  const std::size_t index = static_cast<std::size_t>(&rule - all.data());
  // The generation is taken before the read. If it moves on while the read is under way, the entry
  // carries the older number and the next call reads again.
  const std::uint64_t generation = platform::registryGeneration();
  std::lock_guard<std::mutex> lock(m_registryMutex);
  if (kept.size() != all.size()) kept.assign(all.size(), RegistryValue<T>{});
  RegistryValue<T>& entry = kept[index];
  // Entries start at generation 0, so the current generation must differ from 0 for a first read
  // to happen. A failed read is kept as well, which spares repeated lookups of values that do not
  // exist.
  if (entry.generation != generation) {
    entry.value = T{};
    entry.found = (this->*afresh)(rule, entry.value);
    // Set last, so that an exception from the read leaves the entry stale and the next call tries
    // again.
    entry.generation = generation;
  }
  // The value is copied out even when nothing was found, so callers must go by the returned flag.
  value = entry.value;
  return entry.found;
}

bool MinidriverSettings::readNumber(const SettingRule& rule, DWORD& value) const {
  return readKept(m_registryNumbers, rule, value, &MinidriverSettings::readNumberAfresh);
}

bool MinidriverSettings::readText(const SettingRule& rule, std::u16string& value) const {
  return readKept(m_registryTexts, rule, value, &MinidriverSettings::readTextAfresh);
}

// Tries the keys in the order of the rule's source. The policy key is opened in the 64-bit
// registry view even from a 32-bit process, while the card key uses the process's default view.
bool MinidriverSettings::readNumberAfresh(const SettingRule& rule, DWORD& value) const {
  auto policy = [&] {
    value = 0;
    return readRegistryDword(HKEY_LOCAL_MACHINE, kPolicyKeyPath, rule.registryName, value, KEY_WOW64_64KEY);
  };
  auto card = [&] {
    value = 0;
    return readRegistryDword(HKEY_LOCAL_MACHINE, m_cardKeyPath, rule.registryName, value, 0);
  };
  switch (rule.source) {
    case Src::Card:
      return card();
    case Src::Policy:
      return policy();
    case Src::PolicyThenCard:
      // A readable policy value ends the search even when it is 0: policy 0 with card 1 gives 0
      // for EnableBiometric.
      return policy() || card();
    case Src::NonZeroChain:
    case Src::NonEmptyChain:
      // Here 0 does not end the search: for LogLevel, policy 0 with card 3 gives 3, and 0 in both
      // keys gives false, so the XML decides.
      return (policy() && value != 0) || (card() && value != 0);
    case Src::XmlOnly:
      return false;
  }
  return false;
}

bool MinidriverSettings::readTextAfresh(const SettingRule& rule, std::u16string& value) const {
  auto policy = [&] { return readRegistryString(HKEY_LOCAL_MACHINE, kPolicyKeyPath, rule.registryName, value, KEY_WOW64_64KEY); };
  auto card = [&] { return readRegistryString(HKEY_LOCAL_MACHINE, m_cardKeyPath, rule.registryName, value, 0); };
  switch (rule.source) {
    case Src::Card:
      return card();
    case Src::Policy:
      return policy();
    case Src::PolicyThenCard:
      return policy() || card();
    case Src::NonZeroChain:
    case Src::NonEmptyChain:
      // An empty policy text lets the card key answer, and two empty texts let the XML answer.
      // Under the other sources an empty text that was read successfully counts as found.
      return (policy() && !value.empty()) || (card() && !value.empty());
    case Src::XmlOnly:
      return false;
  }
  return false;
}

// The couplings call other getters, which come back into this method. This ends because the rows
// for CertificationMode, EnableCache and EnableBiometric have no coupling; giving them one that
// leads back to themselves would recurse without end.
bool MinidriverSettings::getBool(Setting setting) const {
  const SettingRule& r = rule(setting);
  if (r.coupling == Cpl::TrueInCertificationMode && getCertificationMode()) return true;
  if (r.coupling == Cpl::OffWithoutCache && !getEnableCache()) return false;
  DWORD number = 0;
  // A registry 0 is an answer and gives false; the XML is asked only when the registry has no
  // value.
  bool value = readNumber(r, number) ? number != 0 : m_xmlConfiguration->getBool(r.xmlName);
  // The dependency can only switch the setting off: SubstitutePinWithBio 1 with EnableBiometric 0
  // gives false. EnableBiometric is read only when the value is true so far.
  if (r.coupling == Cpl::NeedsBiometric) value = value && getEnableBiometric();
  return value;
}

DWORD MinidriverSettings::getNumber(Setting setting) const {
  const SettingRule& r = rule(setting);
  if (r.coupling == Cpl::ZeroInCertificationMode && getCertificationMode()) return 0;
  DWORD number = 0;
  if (readNumber(r, number)) return number;
  // The cast wraps a negative number, so an XML value of -1 would come out as 4294967295.
  return static_cast<DWORD>(m_xmlConfiguration->getInt(r.xmlName));
}

// A registry text that is found wins even when empty, so for LanguageFile an empty card value
// hides the path in the XML.
std::string MinidriverSettings::text(const SettingRule& rule) const {
  std::u16string wide;
  if (readText(rule, wide)) return scframework::core::toNarrow(wide);
  return m_xmlConfiguration->getText(rule.xmlName);
}

// Resolves the text as for any other setting, then maps it: "PACE" for SMMode gives 3. An unknown
// text, or a rule without a code table, gives 0.
int MinidriverSettings::getCode(Setting setting) const {
  const SettingRule& r = rule(setting);
  std::string value = text(r);
  if (r.codes != nullptr)
    for (const auto& code : *r.codes)
      if (value == code.text) return code.code;
  return 0;
}

std::string MinidriverSettings::getLanguageFile() const { return text(rule(Setting::LanguageFile)); }

std::string MinidriverSettings::getOpacityTrustedRootsFile() const {
  return text(rule(Setting::OpacityTrustedRootsFile));
}

// Stays apart from text() so that a registry path keeps its UTF-16 form and does not pass through
// a narrow string.
std::u16string MinidriverSettings::getLogPath() const {
  const SettingRule& r = rule(Setting::LogPath);
  std::u16string value;
  if (readText(r, value)) return value;
  return scframework::core::toWide(m_xmlConfiguration->getText(r.xmlName));
}

// Takes the first source that gives a known language: the environment, the configured value, the
// user's display language, the system's, and at last US English. A name that is not recognised is
// passed over without an error.
int MinidriverSettings::getLanguage() const {
  std::string fromEnvironment = environmentText("PKCS11_LANG");
  if (!fromEnvironment.empty()) {
    int id = languageIdFromName(fromEnvironment);
    if (id != kLanguageNone) return id;
  }
  std::u16string cardLanguage;
  // The XML is asked only when the card key has no readable value. An empty or unknown card value
  // goes straight on to the Windows display language.
  std::string configured = readRegistryString(HKEY_LOCAL_MACHINE, m_cardKeyPath, u"Language", cardLanguage, 0)
                               ? scframework::core::toNarrow(cardLanguage)
                               : m_xmlConfiguration->getText("Language");
  if (!configured.empty()) {
    int id = languageIdFromName(configured);
    if (id != kLanguageNone) return id;
  }
  std::string name = languageNameFromLangId(GetUserDefaultUILanguage());
  // The system language is tried only when the user's has no name in the table; a user language of
  // 0x041D, for instance, has no row.
  if (name.empty()) name = languageNameFromLangId(GetSystemDefaultUILanguage());
  if (name.empty()) return kLanguageEnUs;
  int id = languageIdFromName(name);
  return id == kLanguageNone ? kLanguageEnUs : id;
}

// A LANGID holds the primary language in its low 10 bits and the sublanguage above them. 0x0416
// splits into 0x16 and 1 and gives "PT_BR"; 0x0816 has sublanguage 2 and reaches "PT_PT". Arabic
// has no catch-all row, so 0x1801 gives "AR_MA" but 0x0401 gives an empty name.
std::string MinidriverSettings::languageNameFromLangId(LANGID langId) {
  struct Row {
    WORD primary;
    int sublanguage;  // -1: any
    const char* name;
  };
  // A row with a sublanguage comes before the same language's catch-all row.
  static const Row table[] = {
      {0x09, -1, "EN_US"}, {0x0C, -1, "FR_FR"}, {0x07, -1, "DE_DE"}, {0x10, -1, "IT_IT"}, {0x0A, -1, "ES_ES"},
      {0x16, 1, "PT_BR"},  {0x16, -1, "PT_PT"}, {0x13, -1, "NL_NL"}, {0x37, -1, "KA_GE"}, {0x18, -1, "RO_RO"},
      {0x19, -1, "RU_RU"}, {0x25, -1, "ET_EE"}, {0x15, -1, "PL_PL"}, {0x11, -1, "JA_JP"}, {0x01, 6, "AR_MA"},
      {0x56, 1, "GL_ES"},  {0x03, 1, "CA_ES"},
  };
  WORD primary = PRIMARYLANGID(langId);
  int sublanguage = SUBLANGID(langId);
  for (const auto& row : table)
    if (row.primary == primary && (row.sublanguage < 0 || row.sublanguage == sublanguage)) return row.name;
  return {};
}

// A readable policy list replaces the XML list as a whole; the two are not merged. If none of its
// entries is well formed, the result is an empty list, not the XML one.
std::vector<std::pair<std::string, std::string>> MinidriverSettings::getServiceAsUserApp() const {
  std::vector<std::u16string> strings;
  if (!readRegistryMultiString(HKEY_LOCAL_MACHINE, kPolicyKeyPath, u"ServiceAsUserApp", strings, KEY_WOW64_64KEY))
    return m_xmlServices;
  std::vector<std::pair<std::string, std::string>> services;
  for (const auto& entry : strings) {
    if (entry.empty()) continue;
    auto pieces = scframework::core::splitString(entry, u';');
    // An entry must split at ';' into exactly two pieces: "a.exe;12ab" becomes a pair, while
    // "a.exe" alone is skipped and the remaining entries still count.
    if (pieces.size() != 2) continue;
    services.emplace_back(scframework::core::wideToUtf8(pieces[0]), scframework::core::toNarrow(pieces[1]));
  }
  return services;
}

}  // namespace kelvane::minidriver
