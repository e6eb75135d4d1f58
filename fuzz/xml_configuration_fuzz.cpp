// The XML configuration file "kelvane.cfg", read into the configuration with every element.
#include "minidriver/settings/xmlconfiguration.h"

#include "fuzz/fuzzsupport.h"

using kelvane::minidriver::MinidriverXmlConfiguration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  MinidriverXmlConfiguration configuration;
  xmls::loadXmlText(text, configuration);
  // The getters run whether or not the text filled the configuration, so elements left unset are
  // read too.
  for (const auto& element : MinidriverXmlConfiguration::elements()) {
    switch (element.kind) {
      case MinidriverXmlConfiguration::Kind::Text:
        configuration.getText(element.name);
        break;
      case MinidriverXmlConfiguration::Kind::Number: {
        const int32_t number = configuration.getInt(element.name);
        // Written in decimal and parsed again, the number must be unchanged, for example -5
        // through "-5" back to -5.
        fuzz::check(xmls::xInt::parse(std::to_string(number)) == number, "a number does not read back");
        break;
      }
      case MinidriverXmlConfiguration::Kind::Boolean:
        configuration.getBool(element.name);
        break;
    }
  }
  const auto& services = configuration.serviceAsUserApp();
  for (size_t i = 0; i < services.size(); ++i) {
    services.getItem(i)->m_fileName.value();
    services.getItem(i)->m_sha.value();
  }
  // The raw input also goes straight to the value parsers, so they meet text that need not be
  // well-formed XML.
  xmls::xInt::parse(text);
  xmls::xBool::parse(text);
  return 0;
}
