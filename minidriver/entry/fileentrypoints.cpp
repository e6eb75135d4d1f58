// The file functions of CARD_DATA: names, roles and access conditions are decided against the
// context's tables; the card object only changes the card and produces content the table lacks.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/capabilityqueries.h"
#include "minidriver/entry/containers.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/filenames.h"
#include "minidriver/settings/globals.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

// A null name becomes the empty string, which the callers below use for the root directory. CardCF
// becomes cardcf, so names differing only in case meet the same table entry. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which a plain char above
// 0x7F can have.
std::string lowerCaseName(const char* name) {
  std::string lowered;
  if (name == nullptr) return lowered;
  for (const char* p = name; *p != '\0'; ++p) {
    lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  }
  return lowered;
}

// Refuses control bytes and nine characters that paths and wildcards use; bytes from 0x80 up pass.
// Null passes too, so a caller that needs a name has to test for it, as isValidNewFileName does.
bool isValidFileName(const char* name) {
  if (name == nullptr) return true;
  static constexpr char kRefused[] = "\"*/:<>?\\|";
  for (std::size_t i = 0; i < 255 && name[i] != '\0'; ++i) {
    const unsigned char byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || std::strchr(kRefused, static_cast<char>(byte)) != nullptr) return false;
  }
  return true;
}

bool isValidNewFileName(const char* name) {
  if (name == nullptr) return false;
  // Counting one past the limit tells a name that just fits from one too long without walking the
  // rest of it.
  const std::size_t length = strnlen(name, kMaxFileNameLength + 1);
  return length >= 1 && length <= kMaxFileNameLength && isValidFileName(name);
}

}  // namespace kelvane::minidriver

using namespace kelvane::minidriver;

namespace {

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Without the capability object the card counts as read-only.
DWORD maxFileSize() { return g_capabilities != nullptr ? g_capabilities->getMaxFileSize() : 0xFFFFu; }

bool isAdmin(PCARD_DATA pCardData) { return isPinAuthenticated(pCardData, ROLE_ADMIN); }

std::string hexOf(const BYTE* bytes, std::size_t length) {
  return scframework::core::bytesToHex(Bytes(bytes, bytes + length));
}

// The role a file access condition asks of a read or an info request; condition 0 reads free
// (the card's own rules still apply), and the info request refuses it.
bool mayRead(PCARD_DATA pCardData, DWORD condition, bool info) {
  switch (condition) {
    case AdminReadWriteAc:
      return isAdmin(pCardData);
    case UserReadWriteAc:
      return isUserOrAdminAuthenticated(pCardData);
    case UserWriteExecuteAc:
      // Execute without read: nobody gets the content back, not even the administrator.
      return false;
    case InvalidAc:
      return !info;
    default:
      return true;
  }
}

bool mayWrite(PCARD_DATA pCardData, DWORD condition) {
  // Condition 0 and unlisted values land in the default. CardWriteFile has already made that test
  // in enterForChange, so there only the administrator cases can still refuse.
  switch (condition) {
    case EveryoneReadAdminWriteAc:
    case AdminReadWriteAc:
      return isAdmin(pCardData);
    default:
      return isUserOrAdminAuthenticated(pCardData);
  }
}

bool mayDelete(PCARD_DATA pCardData, DWORD condition) {
  // Files that only the administrator may write are also deleted only by that role. The true for
  // the rest does not open them to everyone, since enterForChange has asked for a user or the
  // administrator before.
  return condition == EveryoneReadAdminWriteAc || condition == AdminReadWriteAc ? isAdmin(pCardData) : true;
}

bool mayChangeDirectory(PCARD_DATA pCardData, DWORD condition) {
  return condition == AdminCreateDeleteDirAc ? isAdmin(pCardData) : true;
}

// The steps every changing call shares: writable card, the context, a user or the administrator.
DWORD enterForChange(EntryFrame& frame) {
  // The read-only test needs no context and comes first; the authentication state is asked with
  // the context lock held, which the frame keeps until finish.
  if (isCardReadOnly()) return code(SCARD_E_UNSUPPORTED_FEATURE);
  if (!frame.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
  if (!isUserOrAdminAuthenticated(frame.cardData())) return code(SCARD_W_SECURITY_VIOLATION);
  return 0;
}

// The card object at the step that asks for it.
DWORD takeCard(EntryFrame& frame, SmartcardInterface*& card) {
  card = frame.smartcard();
  return card != nullptr ? 0 : code(SCARD_E_UNEXPECTED);
}

// An entry without content is asked from the card; non-empty bytes go into the table.
DWORD fillContent(EntryFrame& frame, SmartcardInterface* card, const std::string& directory, const std::string& file,
                  CspBytes*& content) {
  // content points at the bytes inside the context's table, and callers go on with that pointer.
  // It is handed over by reference so that storing new bytes can point it at the stored ones.
  if (!content->empty()) return 0;
  Bytes bytes;
  if (DWORD result = card->readFile(frame.cardData(), directory, file, bytes)) return result;
  // An empty answer is not stored, so a file that is empty on the card is asked for again at each
  // read.
  if (bytes.empty()) return 0;
  return setContextFileContent(frame.cardData(), directory, file, bytes, &content);
}

constexpr char kCardCfFile[] = "cardcf";
constexpr std::size_t kCardCfLength = 6;

// "cardcf" answers the card's freshness record as the card holds it now (one record read); when
// it shows that another process changed the card since the context loaded it, the context loads
// the card again first. A card that does not tell leaves the table's answer.
DWORD followCardFreshness(EntryFrame& frame, SmartcardInterface* card, CspBytes*& content) {
  PCARD_DATA pCardData = frame.cardData();
  Bytes record;
  bool changed = false;
  if (card->readCardFreshness(record, changed) != 0) return 0;
  if (changed) {
    if (DWORD result = reloadContextCard(pCardData)) return result;
    DWORD condition = 0;
    // The reload may replace the table's entries, so content must not be used again before this
    // new lookup.
    if (DWORD result = findContextFile(pCardData, "", kCardCfFile, &content, &condition)) return result;
  }
  // The record's first bytes over the table's, as the card object builds the file.
  Bytes answer(content->begin(), content->end());
  // A shorter entry is filled up with zeros to six bytes; a longer one keeps its tail. With a
  // record of 4 bytes over an entry of 6, bytes 0 to 3 come from the record and bytes 4 and 5 from
  // the table.
  if (answer.size() < kCardCfLength) answer.resize(kCardCfLength, 0);
  std::copy_n(record.begin(), std::min(record.size(), kCardCfLength), answer.begin());
  if (std::equal(answer.begin(), answer.end(), content->begin(), content->end())) return 0;
  return setContextFileContent(pCardData, "", kCardCfFile, answer, &content);
}

}  // namespace

// Checks the table first, changes the card next and the table last, so a refusal by the card
// leaves the table as it was. The other changing calls keep the same order.
DWORD CardCreateDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                          CARD_DIRECTORY_ACCESS_CONDITION AccessCondition) {
  EntryFrame frame(kCardCreateDirectory, pCardData);
  frame.entryLine(u"===> CardCreateDirectory(pCardData = 0x%p, pszDirectoryName = %S, AccessCondition = %d)",
                  pCardData, textOrNull(pszDirectoryName), static_cast<int>(AccessCondition));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (!isValidNewFileName(pszDirectoryName)) return code(SCARD_E_INVALID_PARAMETER);
    // A condition outside the interface's values would be stored and never match a rule.
    if (static_cast<DWORD>(AccessCondition) > AdminCreateDeleteDirAc) return code(SCARD_E_INVALID_PARAMETER);
    if (DWORD result = enterForChange(call)) return result;
    const std::string name = lowerCaseName(pszDirectoryName);
    DirectoryEntry* entry = nullptr;
    DWORD found = findContextDirectory(pCardData, name, &entry);
    // Here finding the entry is the failure, and SCARD_E_DIR_NOT_FOUND is the one answer that lets
    // the call go on; other errors are passed to the caller.
    if (found == 0) return ERROR_FILE_EXISTS;
    if (found != code(SCARD_E_DIR_NOT_FOUND)) return found;
    // Root files and directories share one set of names, so a directory may not take the name of a
    // root file; CardCreateFile makes the reverse test.
    if (findContextFile(pCardData, "", name, nullptr, nullptr) == 0) return ERROR_FILE_EXISTS;
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    if (DWORD result = card->createDirectory(pCardData, name, AccessCondition)) return result;
    return addContextDirectory(pCardData, name, static_cast<DWORD>(AccessCondition));
  });
}

// The root has no name and cannot be deleted here: NULL and an empty string are refused. The name
// is not checked for its characters, since one that is not in the table ends at the lookup.
DWORD CardDeleteDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName) {
  EntryFrame frame(kCardDeleteDirectory, pCardData);
  frame.entryLine(u"===> CardDeleteDirectory(pCardData = 0x%p, pszDirectoryName = %S)", pCardData,
                  textOrNull(pszDirectoryName));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (isEmpty(pszDirectoryName)) return code(SCARD_E_INVALID_PARAMETER);
    if (DWORD result = enterForChange(call)) return result;
    const std::string name = lowerCaseName(pszDirectoryName);
    DirectoryEntry* entry = nullptr;
    if (DWORD result = findContextDirectory(pCardData, name, &entry)) return result;
    if (!entry->files.empty()) return ERROR_DIR_NOT_EMPTY;
    if (!mayChangeDirectory(pCardData, entry->dwAccessCondition)) return code(SCARD_W_SECURITY_VIOLATION);
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    if (DWORD result = card->deleteDirectory(pCardData, name)) return result;
    return removeContextDirectory(pCardData, name);
  });
}

// The directory's condition decides whether a file may be added; the new file's own condition is
// only checked for its range, handed to the card and stored.
DWORD CardCreateFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD cbInitialCreationSize,
                     CARD_FILE_ACCESS_CONDITION AccessCondition) {
  EntryFrame frame(kCardCreateFile, pCardData);
  frame.entryLine(
      u"===> CardCreateFile(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S, AccessCondition = %d)",
      pCardData, textOrNull(pszDirectoryName), textOrNull(pszFileName), static_cast<int>(AccessCondition));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (!isValidNewFileName(pszFileName)) return code(SCARD_E_INVALID_PARAMETER);
    // Without the capability object the limit is 0xFFFF, so 65535 bytes pass and 65536 are
    // refused.
    if (cbInitialCreationSize > maxFileSize()) return code(SCARD_E_INVALID_PARAMETER);
    if (static_cast<DWORD>(AccessCondition) > AdminReadWriteAc) return code(SCARD_E_INVALID_PARAMETER);
    if (DWORD result = enterForChange(call)) return result;
    const std::string directory = lowerCaseName(pszDirectoryName);
    const std::string file = lowerCaseName(pszFileName);
    DWORD found = findContextFile(pCardData, directory, file, nullptr, nullptr);
    if (found == 0) return ERROR_FILE_EXISTS;
    if (found != code(SCARD_E_FILE_NOT_FOUND)) return found;
    // NULL skips the directory's rule. Any other value, the empty string included, has to be found
    // in the table.
    if (pszDirectoryName != nullptr) {
      DirectoryEntry* entry = nullptr;
      if (DWORD result = findContextDirectory(pCardData, directory, &entry)) return result;
      if (!mayChangeDirectory(pCardData, entry->dwAccessCondition)) return code(SCARD_W_SECURITY_VIOLATION);
    }
    if (directory.empty()) {
      DirectoryEntry* entry = nullptr;
      if (findContextDirectory(pCardData, file, &entry) == 0) return ERROR_FILE_EXISTS;
    }
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    if (DWORD result = card->createFile(pCardData, directory, file, cbInitialCreationSize, AccessCondition)) {
      return result;
    }
    // The table's entry starts with no bytes whatever cbInitialCreationSize says; the first read
    // then asks the card through fillContent.
    return addContextFile(pCardData, directory, file, static_cast<DWORD>(AccessCondition), {});
  });
}

// Serves from the context's table and goes to the card for what the table lacks. The order
// matters: lookup, access condition, freshness of cardcf, missing content,
// withholdForeignCertificate, and only then the buffer, so a refused call has allocated nothing
// for the caller.
DWORD CardReadFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE* ppbData,
                   PDWORD pcbData) {
  EntryFrame frame(kCardReadFile, pCardData);
  frame.entryLine(
      u"===> CardReadFile(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S, dwFlags = 0x%.8X, hCard = "
      u"0x%p)",
      pCardData, textOrNull(pszDirectoryName), textOrNull(pszFileName), dwFlags, cardHandle(pCardData));
  clearOutput(ppbData);
  clearOutput(pcbData);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (ppbData == nullptr || pcbData == nullptr || dwFlags != 0 || isEmpty(pszFileName) || !call.enterContext()) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    const std::string directory = lowerCaseName(pszDirectoryName);
    const std::string file = lowerCaseName(pszFileName);
    CspBytes* content = nullptr;
    DWORD condition = 0;
    if (DWORD result = findContextFile(pCardData, directory, file, &content, &condition)) return result;
    if (!mayRead(pCardData, condition, false)) return code(SCARD_W_SECURITY_VIOLATION);
    // Only the cardcf of the root is matched; the same name inside a directory is read like any
    // other file. This step may move content to another entry, so it comes before the bytes are
    // used.
    if (directory.empty() && file == kCardCfFile) {
      if (DWORD result = followCardFreshness(call, card, content)) return result;
    }
    if (DWORD result = fillContent(call, card, directory, file, content)) return result;
    if (DWORD result =
            withholdForeignCertificate(call, directory, file, std::vector<BYTE>(content->begin(), content->end())))
      return result;
    if (content->size() > 0xFFFFFFFFu) return code(SCARD_E_INVALID_PARAMETER);
    const DWORD size = static_cast<DWORD>(content->size());
    // Both outputs were cleared before run, so the caller sees a null pointer and a size of 0
    // along with success.
    if (size == 0) {
      logInfo(g_logger, u"\t{Empty file}");
      return 0;
    }
    // The outputs are set only after the copy, so a failed allocation leaves them cleared. The
    // buffer passes to the caller.
    auto* buffer = static_cast<PBYTE>(pCardData->pfnCspAlloc(size));
    if (buffer == nullptr) return code(SCARD_E_NO_MEMORY);
    std::memcpy(buffer, content->data(), size);
    *ppbData = buffer;
    *pcbData = size;
    if (writesInfo(g_logger))
      logInfo(g_logger, u"\tDATA READ (size : %lu): %hs", size, hexOf(content->data(), size).c_str());
    return 0;
  });
}

DWORD CardWriteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE pbData,
                    DWORD cbData) {
  EntryFrame frame(kCardWriteFile, pCardData);
  frame.entryLine(
      u"===> CardWriteFile(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S, dwFlags = 0x%.8X, hCard = "
      u"0x%p)",
      pCardData, textOrNull(pszDirectoryName), textOrNull(pszFileName), dwFlags, cardHandle(pCardData));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pbData == nullptr || dwFlags != 0 || isEmpty(pszFileName)) return code(SCARD_E_INVALID_PARAMETER);
    // A size above the limit has its own answer, SCARD_E_WRITE_TOO_MANY, and is refused before the
    // context lock is taken or the card is asked.
    if (cbData > maxFileSize()) return code(SCARD_E_WRITE_TOO_MANY);
    if (DWORD result = enterForChange(call)) return result;
    const std::string directory = lowerCaseName(pszDirectoryName);
    const std::string file = lowerCaseName(pszFileName);
    DWORD condition = 0;
    // The file must be in the table already; writing does not create it. No content pointer is
    // asked for, since the old bytes are replaced whole.
    if (DWORD result = findContextFile(pCardData, directory, file, nullptr, &condition)) return result;
    if (!mayWrite(pCardData, condition)) return code(SCARD_W_SECURITY_VIOLATION);
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    // One copy goes to both the card and the table, so the two are given the same bytes.
    const Bytes bytes(pbData, pbData + cbData);
    // The hex of the content only for a log that writes it.
    const std::string hex = writesInfo(g_logger) ? hexOf(bytes.data(), bytes.size()) : std::string();
    if (bytes.empty()) {
      logInfo(g_logger, u"\tNO DATA");
    } else {
      logInfo(g_logger, u"\tDATA TO WRITE : %hs", hex.c_str());
    }
    if (DWORD result = card->writeFile(pCardData, directory, file, bytes)) return result;
    // Reached only when the card took the write. Storing no bytes leaves an empty entry, so the
    // next read asks the card again.
    if (DWORD result = setContextFileContent(pCardData, directory, file, bytes)) return result;
    if (bytes.empty()) {
      logInfo(g_logger, u"\t{Empty file}");
    } else {
      logInfo(g_logger, u"\tDATA WRITTEN : %hs", hex.c_str());
    }
    return 0;
  });
}

DWORD CardDeleteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags) {
  EntryFrame frame(kCardDeleteFile, pCardData);
  frame.entryLine(u"===> CardDeleteFile(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S)", pCardData,
                  textOrNull(pszDirectoryName), textOrNull(pszFileName));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (dwFlags != 0 || isEmpty(pszFileName)) return code(SCARD_E_INVALID_PARAMETER);
    if (DWORD result = enterForChange(call)) return result;
    const std::string directory = lowerCaseName(pszDirectoryName);
    const std::string file = lowerCaseName(pszFileName);
    DWORD condition = 0;
    if (DWORD result = findContextFile(pCardData, directory, file, nullptr, &condition)) return result;
    if (!mayDelete(pCardData, condition)) return code(SCARD_W_SECURITY_VIOLATION);
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    if (DWORD result = card->deleteFile(pCardData, directory, file)) return result;
    return removeContextFile(pCardData, directory, file);
  });
}

DWORD CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames, LPDWORD pdwcbFileName,
                    DWORD dwFlags) {
  EntryFrame frame(kCardEnumFiles, pCardData);
  frame.entryLine(u"===> CardEnumFiles(pCardData = 0x%p, pszDirectoryName = %S, dwFlags = 0x%.8X)", pCardData,
                  textOrNull(pszDirectoryName), dwFlags);
  clearOutput(pmszFileNames);
  clearOutput(pdwcbFileName);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (dwFlags != 0 || pdwcbFileName == nullptr || pmszFileNames == nullptr || !call.enterContext()) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    // Starts with the root's files and switches to a directory's when a name is given. Both point
    // into the context, so the lock has to be held while they are used. Subdirectories are not
    // listed.
    const CspVector<FileEntry>* files = &contextOf(pCardData)->m_root.files;
    if (!isEmpty(pszDirectoryName)) {
      DirectoryEntry* entry = nullptr;
      if (DWORD result = findContextDirectory(pCardData, lowerCaseName(pszDirectoryName), &entry)) return result;
      files = &entry->files;
    }
    if (files->empty()) return code(SCARD_E_FILE_NOT_FOUND);
    // The 1 is the null that ends the list; each name adds its length and its own null. The names
    // cardid and cardcf give 1 + 7 + 7 = 15 bytes, placed at offsets 0 and 7. strnlen stops at the
    // array's end, so a name that fills szName is still measured within it.
    std::size_t total = 1;
    for (const FileEntry& file : *files) total += strnlen(file.szName, sizeof(file.szName)) + 1;
    if (total > 0xFFFFFFFFu) return code(SCARD_E_INVALID_PARAMETER);
    const DWORD size = static_cast<DWORD>(total);
    auto* buffer = static_cast<char*>(pCardData->pfnCspAlloc(size));
    if (buffer == nullptr) return code(SCARD_E_NO_MEMORY);
    // The copies below leave out the terminators, so the zeroed buffer supplies them.
    std::memset(buffer, 0, size);
    std::size_t offset = 0;
    for (const FileEntry& file : *files) {
      const std::size_t length = strnlen(file.szName, sizeof(file.szName));
      std::memcpy(buffer + offset, file.szName, length);
      offset += length + 1;
    }
    *pmszFileNames = buffer;
    *pdwcbFileName = size;
    if (writesInfo(g_logger))
      logInfo(g_logger, u"\tFILES NAME (size : %lu): %hs", size,
              hexOf(reinterpret_cast<const BYTE*>(buffer), size).c_str());
    return 0;
  });
}

DWORD CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                      PCARD_FILE_INFO pCardFileInfo) {
  EntryFrame frame(kCardGetFileInfo, pCardData);
  frame.entryLine(u"===> CardGetFileInfo(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S)", pCardData,
                  textOrNull(pszDirectoryName), textOrNull(pszFileName));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pCardFileInfo == nullptr) return code(SCARD_E_INVALID_PARAMETER);
    // An older version is accepted; a newer one is answered with the version supported here, so
    // the caller can ask again. Neither the context nor the card is needed for that.
    if (pCardFileInfo->dwVersion > CARD_FILE_INFO_CURRENT_VERSION) {
      pCardFileInfo->dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
      return ERROR_REVISION_MISMATCH;
    }
    if (!call.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
    SmartcardInterface* card = nullptr;
    if (DWORD result = takeCard(call, card)) return result;
    if (isEmpty(pszFileName)) return code(SCARD_E_INVALID_PARAMETER);
    const std::string directory = lowerCaseName(pszDirectoryName);
    const std::string file = lowerCaseName(pszFileName);
    CspBytes* content = nullptr;
    DWORD condition = 0;
    if (DWORD result = findContextFile(pCardData, directory, file, &content, &condition)) return result;
    if (!mayRead(pCardData, condition, true)) return code(SCARD_W_SECURITY_VIOLATION);
    // Kept apart because a failed card read does not stop the call: the structure is still filled,
    // with length 0 and the condition, and the card's error is returned after it.
    DWORD cardResult = 0;
    if (content->empty()) {
      Bytes bytes;
      cardResult = card->readFile(pCardData, directory, file, bytes);
      if (cardResult == 0 && !bytes.empty()) {
        if (DWORD result = setContextFileContent(pCardData, directory, file, bytes, &content)) return result;
      }
    }
    pCardFileInfo->dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
    pCardFileInfo->cbFileLength = static_cast<DWORD>(content->size());
    pCardFileInfo->AccessCondition = static_cast<CARD_FILE_ACCESS_CONDITION>(condition);
    logInfo(g_logger, u"\tcbFileSize = 0x%.8X, AccessCondition = 0x%.8X", pCardFileInfo->cbFileLength, condition);
    return cardResult;
  });
}
