// Base of a settings document read from an XML file.
#pragma once

#include <string>

#include "scframework/core/xmls.h"

namespace scframework::settings {

class ApplicationSettings : public xmls::Serializable {
 public:
  // One feature switch.
  class Feature : public xmls::Serializable {
   public:
    Feature();
    xmls::xString m_name;
    xmls::xBool m_activated;
    xmls::xString m_value;
  };

  ApplicationSettings();
  ~ApplicationSettings() override;

  // Derived documents register their elements here (from their own constructor).
  virtual void registerMembers() {}
  // True when the file's "Settings" element was read.
  bool load(const std::string& path);

  const std::string& settingsName() const { return m_settingsName; }
  const std::string& settingsVersion() const { return m_settingsVersion; }
  // Not registered under any element name: no file fills it.
  const xmls::Collection<Feature>& features() const { return m_features; }

 private:
  std::string m_settingsName;
  std::string m_settingsVersion;
  xmls::Collection<Feature> m_features;
};

}  // namespace scframework::settings
