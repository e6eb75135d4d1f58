// The XML configuration file "kelvane.cfg": the file values of every setting and their defaults.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scframework/core/applicationsettings.h"

namespace kelvane::minidriver {

// One item of the "ServiceAsUserApp" collection.
class Service : public xmls::Serializable {
 public:
  Service();
  xmls::xString m_fileName;
  xmls::xString m_sha;
};

class MinidriverXmlConfiguration : public scframework::settings::ApplicationSettings {
 public:
  enum class Kind { Text, Number, Boolean };
  struct Element {
    const char* name;
    Kind kind;
    const char* defaultText;
  };
  // Every element of the file, in registration order.
  static const std::vector<Element>& elements();

  MinidriverXmlConfiguration();
  void registerMembers() override;

  // The element's value as its kind reads it; the name must be one of elements().
  bool getBool(std::string_view element) const;
  int32_t getInt(std::string_view element) const;
  const std::string& getText(std::string_view element) const;
  const xmls::Collection<Service>& serviceAsUserApp() const { return m_serviceAsUserApp; }

 private:
  const xmls::MemberBase& member(std::string_view element) const;

  std::vector<std::unique_ptr<xmls::MemberBase>> m_members;
  std::map<std::string, xmls::MemberBase*, std::less<>> m_byName;
  xmls::Collection<Service> m_serviceAsUserApp;
};

// Finds "kelvane.cfg" and loads it.
class ConfigurationLoader {
 public:
  virtual ~ConfigurationLoader() = default;
  static ConfigurationLoader& getInstance();

  // A new configuration with the defaults and, when a file was found, its values.
  std::unique_ptr<MinidriverXmlConfiguration> load() const;
  // The same over the given folders, searched in order.
  std::unique_ptr<MinidriverXmlConfiguration> load(const std::vector<std::string>& folders) const;
  // The folders searched: the host program's, this library's, and the common application data.
  static std::vector<std::string> searchFolders();
};

}  // namespace kelvane::minidriver
