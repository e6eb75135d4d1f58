/*
 * Reads a module's version resource once, in the constructor, and answers later queries from that
 * buffer. If a step of the loading fails, the members stay unset and the queries return empty
 * strings.
 */
#include "scframework/core/fileversioninfo.h"

#include "platform/process.h"
#include "platform/version.h"
#include "platform/winprintf.h"

namespace scframework::core {

FileVersionInfo::FileVersionInfo(HMODULE module) {
  // Zero-filled and one longer than the size passed on, so the path stays terminated.
  char16_t path[MAX_PATH + 1] = {};
  if (GetModuleFileNameW(module, path, MAX_PATH) == 0) return;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return;
  std::unique_ptr<BYTE[]> data(new BYTE[size]);
  if (!GetFileVersionInfoW(path, handle, size, data.get())) return;
  void* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.get(), u"\\VarFileInfo\\Translation", &translation, &length) || length < 4) return;
  // The translation pointer points into this buffer, so both must live together; moving the owner
  // does not move the bytes.
  m_pData = std::move(data);
  m_pTranslation = static_cast<const WORD*>(translation);
}

FileVersionInfo::~FileVersionInfo() = default;

std::u16string FileVersionInfo::queryValue(const char16_t* name) const {
  if (!m_pData || m_pTranslation == nullptr || name == nullptr) return {};
  char16_t subBlock[256];
  // The language and code page form the block name: 0x0409 and 0x04B0 give 040904b0.
  if (md_snwprintf(subBlock, 256, u"\\StringFileInfo\\%04x%04x\\%s", m_pTranslation[0], m_pTranslation[1], name) < 0)
    return {};
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(m_pData.get(), subBlock, &value, &length) || value == nullptr) return {};
  return std::u16string(static_cast<const char16_t*>(value));
}

std::u16string FileVersionInfo::getProductVersion() const { return queryValue(u"ProductVersion"); }
std::u16string FileVersionInfo::getFileVersion() const { return queryValue(u"FileVersion"); }
std::u16string FileVersionInfo::getProductName() const { return queryValue(u"ProductName"); }

}  // namespace scframework::core
