// The version resource of a module.
#pragma once

#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace scframework::core {

class FileVersionInfo {
 public:
  explicit FileVersionInfo(HMODULE module);
  virtual ~FileVersionInfo();
  virtual std::u16string getProductVersion() const;
  virtual std::u16string getFileVersion() const;
  virtual std::u16string getProductName() const;

  std::u16string queryValue(const char16_t* name) const;

 private:
  std::unique_ptr<BYTE[]> m_pData;
  const WORD* m_pTranslation = nullptr;  // language, code page
};

}  // namespace scframework::core
