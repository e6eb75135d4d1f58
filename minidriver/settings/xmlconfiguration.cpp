/*
 * Builds the settings object for kelvane.cfg from one table of element names, kinds and default
 * texts, and finds that file on disk. The constructor makes one typed member per table row;
 * registerMembers ties each to its element name and then gives it its default text.
 * ConfigurationLoader creates such an object and loads into it the first file its folder list
 * yields. The members hold text, which getBool and getInt parse at each call after a lookup by
 * name. Table and member list are paired by index, so they must keep the same order and length.
 */
#include "minidriver/settings/xmlconfiguration.h"

#include <stdexcept>

#include "minidriver/settings/globals.h"
#include "platform/process.h"
#include "scframework/core/systeminfo.h"

namespace kelvane::minidriver {

Service::Service() {
  m_className = "Service";
  m_version = "1.0";
  registerMember("FileName", m_fileName, "");
  registerMember("SHA", m_sha, "");
}

namespace {
using K = MinidriverXmlConfiguration::Kind;
constexpr const char* kServiceCollection = "ServiceAsUserApp";
constexpr const char* kFileName = "kelvane.cfg";
}  // namespace

// The table is built once, on the first call, and drives construction, registration and defaults
// alike, so a new setting needs only its row here. Defaults are texts read by the same parser as
// file values: with no file, getInt("PinPadTimeoutDelay") parses "30".
const std::vector<MinidriverXmlConfiguration::Element>& MinidriverXmlConfiguration::elements() {
  // "ServiceAsUserApp" is registered after "EnableSSO" (see registerMembers).
  static const std::vector<Element> table = {
      {"LogPath", K::Text, ""},
      {"LogLevel", K::Number, "0"},
      {"DisableSM", K::Boolean, "false"},
      {"EnableSMContactlessOnly", K::Boolean, "true"},  // nothing reads it
      {"EnableForceSM", K::Boolean, "false"},
      {"EnableBiometric", K::Boolean, "false"},
      {"EnablePinPad", K::Boolean, "false"},
      {"AllowUI", K::Boolean, "true"},
      {"EnableCache", K::Boolean, "true"},
      {"EnableDataCache", K::Boolean, "true"},
      {"EnableCredentialCache", K::Boolean, "true"},
      {"EnableCredentialSMCache", K::Boolean, "true"},
      {"EnableSSO", K::Boolean, "false"},
      {"PinPadTimeoutDelay", K::Number, "30"},
      {"PinTimeout", K::Number, "0"},
      {"PinPolicy", K::Number, "0"},
      {"Language", K::Text, ""},
      {"LanguageFile", K::Text, ""},
      {"CredentialDisplayMode", K::Number, "1"},
      {"PinPadReauthenticationAfterChangePin", K::Boolean, "true"},
      {"DisableSignatureOnCardHash", K::Boolean, "false"},
      {"SMMode", K::Text, ""},
      {"VirtualFileEnabled", K::Boolean, "true"},
      {"MinidriverCacheMode", K::Number, "3"},
      {"UseGuidAsContainerName", K::Boolean, "false"},
      {"CheckCardModification", K::Boolean, "false"},
      {"IgnoreFullSignatureKey", K::Boolean, "false"},
      {"IgnoreCardAuthenticationKey", K::Boolean, "false"},
      {"IgnoreKeySpareContainer", K::Boolean, "false"},
      {"IgnoreAttestationKey", K::Boolean, "true"},
      {"DisableOffCardCertificate", K::Boolean, "false"},
      {"DisableKeyHistoryCreation", K::Boolean, "false"},
      {"DisableKeyHistoryUpdate", K::Boolean, "false"},
      {"BioDeviceCaptureTimeout", K::Number, "0"},
      {"SubstitutePinWithBio", K::Boolean, "false"},
      {"DisableDeprecatedCryptographicAlgorithms", K::Boolean, "false"},
      {"DisableKeyTypeConstraint", K::Boolean, "false"},
      {"UseNistDefaultKeyType", K::Boolean, "false"},
      {"CertificationMode", K::Boolean, "false"},
      {"CardReconnectAllowed", K::Boolean, "false"},
      {"TurnOffRootCertificatePropagation", K::Boolean, "false"},
      {"DisableMSRootManagement", K::Boolean, "false"},
      {"PinCachePolicy", K::Number, "3"},
      {"SerialNumberFormat", K::Text, "Unknown"},
      {"SerialNumberOrigin", K::Text, "Default"},
      {"CredentialSMEntryTimeout", K::Number, "60"},
      {"CredentialSMRequestInterval", K::Number, "10"},
      {"PaceDomainParameter", K::Number, "255"},
      {"OpacityTrustedRootsFile", K::Text, ""},
      {"DisableGetUIDForContactlessDetection", K::Boolean, "false"},
  };
  return table;
}

MinidriverXmlConfiguration::MinidriverXmlConfiguration() {
  for (const auto& element : elements()) {
    std::unique_ptr<xmls::MemberBase> member;
    switch (element.kind) {
      case K::Text:
        member = std::make_unique<xmls::xString>();
        break;
      case K::Number:
        member = std::make_unique<xmls::xInt>();
        break;
      case K::Boolean:
        member = std::make_unique<xmls::xBool>();
        break;
    }
    // The map borrows the pointer before ownership moves into m_members. The member itself sits on
    // the heap, so the pointer stays valid when the vector grows.
    m_byName[element.name] = member.get();
    m_members.push_back(std::move(member));
  }
  // Comes last because registerMembers walks m_members, which must be complete by now. The
  // qualified name makes plain that this class's version runs, as a constructor cannot reach an
  // override in a derived class.
  MinidriverXmlConfiguration::registerMembers();
}

void MinidriverXmlConfiguration::registerMembers() {
  // Registration stores an empty default; the real defaults are set afterwards.
  for (std::size_t i = 0; i < m_members.size(); ++i) {
    registerMember(elements()[i].name, *m_members[i], "");
    // The collection takes its place right behind "EnableSSO" in the registration order. The
    // std::string makes this a comparison of characters; two bare const char pointers would be
    // compared by address.
    if (std::string(elements()[i].name) == "EnableSSO") registerCollection(kServiceCollection, m_serviceAsUserApp);
  }
  for (std::size_t i = 0; i < m_members.size(); ++i) m_members[i]->textRef() = elements()[i].defaultText;
}

// The lookup behind all three getters. An unknown name throws instead of giving a default, and the
// row's kind is not checked, so the caller must pick the getter that suits it.
const xmls::MemberBase& MinidriverXmlConfiguration::member(std::string_view element) const {
  const auto found = m_byName.find(element);
  if (found == m_byName.end()) throw std::out_of_range("no such configuration element");
  return *found->second;
}

bool MinidriverXmlConfiguration::getBool(std::string_view element) const {
  return xmls::xBool::parse(member(element).text());
}

int32_t MinidriverXmlConfiguration::getInt(std::string_view element) const {
  return xmls::xInt::parse(member(element).text());
}

// The reference points into the member, so it must not outlive this configuration object.
const std::string& MinidriverXmlConfiguration::getText(std::string_view element) const {
  return member(element).text();
}

ConfigurationLoader& ConfigurationLoader::getInstance() {
  static std::unique_ptr<ConfigurationLoader> instance(new ConfigurationLoader);
  return *instance;
}

// The order is the precedence: load stops at the first folder holding the file, so a copy beside
// the host program hides the other two.
std::vector<std::string> ConfigurationLoader::searchFolders() {
  return {scframework::core::getProcessFolder(), scframework::core::getModuleFolder(g_moduleHandle.load()),
          scframework::core::getSystemFolder(11) + "\\Corvath\\KelvaneTamber"};
}

std::unique_ptr<MinidriverXmlConfiguration> ConfigurationLoader::load() const { return load(searchFolders()); }

// Does not return null: when no folder has the file, the object comes back with the table's
// defaults. Files from several folders are not merged.
std::unique_ptr<MinidriverXmlConfiguration> ConfigurationLoader::load(const std::vector<std::string>& folders) const {
  auto configuration = std::make_unique<MinidriverXmlConfiguration>();
  for (const auto& folder : folders) {
    std::string candidate = folder + "\\" + kFileName;
    if (!scframework::core::fileExists(candidate)) continue;
    // Whatever the outcome, the search ends at the first name that exists.
    configuration->load(candidate);
    break;
  }
  return configuration;
}

}  // namespace kelvane::minidriver
