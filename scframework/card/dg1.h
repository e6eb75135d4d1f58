// Data group 1 of a travel document: the machine-readable zone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scframework/pace/datagroup.h"

namespace scframework::icao {

class DG1 : public DataGroup {
 public:
  explicit DG1(std::string mrz = {}) : m_mrz(std::move(mrz)) {}
  const std::string& getMrz() const { return m_mrz; }

 private:
  std::string m_mrz;
};

// Template 61 with the data object 5F1F, whose value is the MRZ text; the text is empty when the
// bytes do not parse or lack 5F1F. Never null.
std::unique_ptr<DG1> parseDG1(const std::vector<unsigned char>& bytes);

}  // namespace scframework::icao
