/*
 * Binds a feature's members to XML element names with default texts, names the settings document
 * and its version, and loads a file by handing the document itself to the XML reader.
 */
#include "scframework/core/applicationsettings.h"

namespace scframework::settings {

ApplicationSettings::Feature::Feature() {
  m_className = "Feature";
  registerMember("Name", m_name, "");
  registerMember("Activated", m_activated, "false");
  registerMember("Value", m_value, "");
}

ApplicationSettings::ApplicationSettings() : m_settingsName("Settings"), m_settingsVersion("1.0") {}

ApplicationSettings::~ApplicationSettings() { m_features.clear(); }

bool ApplicationSettings::load(const std::string& path) { return xmls::loadXmlFile(path, *this); }

}  // namespace scframework::settings
