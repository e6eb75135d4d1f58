// The file functions over the context's tables and the scripted card object: names, the role each
// access condition asks for, the card calls made, and the buffers handed to the host.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/filenames.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/globals.h"

namespace kelvane::minidriver::testing {
namespace {

constexpr DWORD kWriteTooMany = 0x80100028u;
constexpr DWORD kUnknownError = 0x80100014u;

// Linked means that the user PIN itself is not authenticated, but another PIN linked to it is; the
// access table treats this like User.
enum class Role { None, User, Admin, Linked };

// CardReadFile with the host's buffer taken and freed.
DWORD readFile(PCARD_DATA pCardData, LPSTR directory, LPSTR file, std::vector<BYTE>* out = nullptr) {
  // Both outputs start out empty, so a call that fails without touching them gives an empty vector
  // and nothing to free.
  PBYTE data = nullptr;
  DWORD size = 0;
  const DWORD result = CardReadFile(pCardData, directory, file, 0, &data, &size);
  // This relies on size being 0 whenever data is null, which is what a read of an empty file must
  // return.
  if (out != nullptr) out->assign(data, data + size);
  if (data != nullptr) pCardData->pfnCspFree(data);
  return result;
}

class FileEntryTest : public EntryFixture {
 protected:
  void SetUp() override {
    EntryFixture::SetUp();
    // Writable capabilities are the default here; with the read-only set, the changing calls would
    // answer kUnsupported before any role could be tested.
    g_capabilities.reset(new WritableCapabilities);
    bindContext();
    // The table entries are added directly, without card calls. cardid already has sixteen bytes
    // of content, while cardcf and cmapfile start empty.
    ASSERT_EQ(addContextFile(&m_cardData, "", "cardid", EveryoneReadAdminWriteAc, std::vector<BYTE>(16, 7)), 0u);
    ASSERT_EQ(addContextFile(&m_cardData, "", "cardcf", EveryoneReadUserWriteAc, {}), 0u);
    ASSERT_EQ(addContextDirectory(&m_cardData, "mscp", UserCreateDeleteDirAc), 0u);
    ASSERT_EQ(addContextFile(&m_cardData, "mscp", "cmapfile", EveryoneReadUserWriteAc, {}), 0u);
    // The card holds three bytes where the table holds none, so a result of 1, 2, 3 or a length of
    // 3 can only have come from the card.
    m_script.files["mscp/cmapfile"] = {1, 2, 3};
  }
  void TearDown() override {
    // A test may already have deleted the context, as the last one does. Otherwise it is deleted
    // here, while the capabilities and the base fixture's objects still exist.
    if (m_cardData.pvVendorSpecific != nullptr) {
      EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
    }
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // Flags and links are cleared first, so a role never adds to the one before it. This matters
  // where one test changes roles or runs many cases on the same context.
  void become(Role role) {
    MinidriverContext* context = contextOf(&m_cardData);
    for (BYTE& flag : context->m_abAuthenticated) flag = 0;
    for (DWORD& linked : context->m_adwLinkedPin) linked = 0;
    if (role == Role::User) setPinAuthenticated(&m_cardData, ROLE_USER, 1);
    if (role == Role::Admin) setPinAuthenticated(&m_cardData, ROLE_ADMIN, 1);
    if (role == Role::Linked) {
      // Only PIN 3 is marked as authenticated and the flag of ROLE_USER stays 0, so user access is
      // granted only if the access check follows the link.
      context->m_adwLinkedPin[ROLE_USER] = 3;
      setPinAuthenticated(&m_cardData, 3, 1);
    }
  }

  // Reads the context's table without going through CardReadFile, so a card call cannot refill the
  // content and hide a wrong table state. A missing entry fails the test; an entry with no content
  // gives an empty vector.
  std::vector<BYTE> tableContent(const char* directory, const char* file) {
    CspBytes* content = nullptr;
    EXPECT_EQ(findContextFile(&m_cardData, directory, file, &content, nullptr), 0u);
    return content != nullptr ? std::vector<BYTE>(content->begin(), content->end()) : std::vector<BYTE>{};
  }

  DWORD read(LPSTR directory, LPSTR file, std::vector<BYTE>* out = nullptr) {
    return readFile(&m_cardData, directory, file, out);
  }
};

// The entry points take non-const strings, but the tests pass literals. A callee must therefore
// lower-case a copy: writing into the argument would be undefined behaviour.
LPSTR name(const char* text) { return const_cast<LPSTR>(text); }

// The role each operation asks for, by access condition 0 to 6 of the file (or of the directory
// for the directory-bound ones): F free, U user or administrator, A administrator, X refused.
struct AccessRow {
  // Selects the branch in runOperation and becomes part of the test name. A name that matches no
  // branch there would run the enumeration.
  const char* operation;
  // Indexed directly by the condition, so it needs seven characters, for 0 to 6.
  const char* byCondition;
};
// Example: the CardWriteFile row has A at index 3, so under condition 3 a user gets
// kSecurityViolation and an administrator succeeds. At index 4 it has U, and the user succeeds as
// well.
const AccessRow kAccessTable[] = {
    {"CardReadFile", "FFXFFUA"},      {"CardGetFileInfo", "XFXFFUA"},   {"CardWriteFile", "UUUAUUA"},
    {"CardDeleteFile", "UUUAUUA"},    {"CardCreateFile", "UUAUUUU"},    {"CardCreateDirectory", "UUUUUUU"},
    {"CardDeleteDirectory", "UUAUUUU"}, {"CardEnumFiles", "FFFFFFF"},
};

bool allowed(char rule, Role role) {
  switch (rule) {
    case 'F':
      return true;
    case 'U':
      // User, Admin and Linked all pass; only a session without any authentication is refused.
      return role != Role::None;
    case 'A':
      // A linked PIN stands in for the user only, so Linked is refused here.
      return role == Role::Admin;
    default:
      return false;
  }
}

const char* roleName(Role role) {
  switch (role) {
    case Role::None:
      return "none";
    case Role::User:
      return "user";
    case Role::Admin:
      return "admin";
    default:
      return "linked";
  }
}

struct AccessCase {
  // Points into kAccessTable, which lives as long as the program, so the stored cases can share
  // its rows.
  const AccessRow* row;
  DWORD condition;
  Role role;
};

class FileAccessTest : public FileEntryTest, public ::testing::WithParamInterface<AccessCase> {
 protected:
  // Builds directory d and file f under the tested condition straight in the table, so the setup
  // is not itself subject to access checks. Then it makes the one call named by the operation and
  // returns its result.
  DWORD runOperation(const std::string& operation, DWORD condition) {
    addContextDirectory(&m_cardData, "d", condition);
    addContextFile(&m_cardData, "d", "f", condition, {});
    // The table entry is empty, so a permitted read or file info call has to go to the card and
    // finds two bytes there.
    m_script.files["d/f"] = {9, 9};
    BYTE data[2] = {4, 5};
    if (operation == "CardReadFile") return read(name("d"), name("f"));
    if (operation == "CardGetFileInfo") {
      CARD_FILE_INFO info{CARD_FILE_INFO_CURRENT_VERSION, 0, InvalidAc};
      return CardGetFileInfo(&m_cardData, name("d"), name("f"), &info);
    }
    if (operation == "CardWriteFile") return CardWriteFile(&m_cardData, name("d"), name("f"), 0, data, 2);
    if (operation == "CardDeleteFile") return CardDeleteFile(&m_cardData, name("d"), name("f"), 0);
    if (operation == "CardCreateFile") {
      // Uses the new name g because f is already present and would give ERROR_FILE_EXISTS. The
      // condition that decides access is that of directory d.
      return CardCreateFile(&m_cardData, name("d"), name("g"), 0, static_cast<CARD_FILE_ACCESS_CONDITION>(condition));
    }
    if (operation == "CardCreateDirectory") {
      return CardCreateDirectory(&m_cardData, name("e"), static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(condition));
    }
    if (operation == "CardDeleteDirectory") {
      // A second directory without files is needed: d contains f, so deleting it would be refused
      // as not empty whatever the role.
      addContextDirectory(&m_cardData, "e", condition);
      return CardDeleteDirectory(&m_cardData, name("e"));
    }
    // Every operation not matched above ends here, which is CardEnumFiles for the rows of the
    // table.
    LPSTR names = nullptr;
    DWORD size = 0;
    const DWORD result = CardEnumFiles(&m_cardData, name("d"), &names, &size, 0);
    if (names != nullptr) m_cardData.pfnCspFree(names);
    return result;
  }
};

TEST_P(FileAccessTest, FollowsTheAccessTable) {
  const AccessCase& c = GetParam();
  become(c.role);
  const DWORD result = runOperation(c.row->operation, c.condition);
  // Conditions 3 to 6 are valid for files but not for directories. They are refused as a bad
  // parameter for every role, even None, so the last four characters of the CardCreateDirectory
  // row are never consulted.
  if (std::string(c.row->operation) == "CardCreateDirectory" && c.condition > AdminCreateDeleteDirAc) {
    // Not a directory condition at all.
    EXPECT_EQ(result, kInvalidParameter);
    EXPECT_EQ(m_script.count("createDirectory"), 0u);
  } else if (allowed(c.row->byCondition[c.condition], c.role)) {
    EXPECT_EQ(result, 0u);
  } else {
    EXPECT_EQ(result, kSecurityViolation);
    // A refusal has to come before the card is changed, not just be reported afterwards. Reads are
    // not in this list.
    for (const char* change : {"createFile", "createDirectory", "deleteFile", "deleteDirectory", "writeFile"}) {
      EXPECT_EQ(m_script.count(change), 0u) << change;
    }
  }
}

// Crosses 8 operations with 7 conditions and 4 roles, giving 224 cases.
std::vector<AccessCase> allAccessCases() {
  std::vector<AccessCase> cases;
  // The loop variable must be a reference: its address is stored in the case, and the address of a
  // copy would dangle after the iteration.
  for (const AccessRow& row : kAccessTable) {
    for (DWORD condition = 0; condition <= 6; ++condition) {
      for (Role role : {Role::None, Role::User, Role::Admin, Role::Linked}) cases.push_back({&row, condition, role});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCondition, FileAccessTest, ::testing::ValuesIn(allAccessCases()),
                         [](const ::testing::TestParamInfo<AccessCase>& info) {
                           // Gives names such as CardReadFile_2_user. Test names must be unique
                           // and limited to letters, digits and underscores, which all three parts
                           // respect.
                           return std::string(info.param.row->operation) + "_" +
                                  std::to_string(info.param.condition) + "_" + roleName(info.param.role);
                         });

// The edge cases, run as a user unless the row says otherwise.
struct EdgeCase {
  const char* name;
  // Receives the card data as an argument, so the lambdas need no captures.
  std::function<DWORD(PCARD_DATA)> call;
  DWORD expected;
};

// All cases share one context, so their order matters. The NULL-directory case creates newfile;
// the later case with an initial size of 0x10000 uses that name again and still expects
// kInvalidParameter, which shows that the size is checked before existence.
TEST_F(FileEntryTest, EdgeCases) {
  // One byte more than the largest accepted write of 0xFFFF, so the same buffer serves both sides
  // of the limit. Being static, it can be used in the lambdas without a capture.
  static BYTE big[0x10000] = {};
  const std::vector<EdgeCase> cases = {
      {"capital names find the lower-case entries",
       [](PCARD_DATA d) { return readFile(d, name("MSCP"), name("CMAPFILE")); }, 0},
      {"nine-byte directory name",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name("abcdefghi"), UserCreateDeleteDirAc); },
       kInvalidParameter},
      {"eight-byte directory name",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name("ABCDEFGH"), UserCreateDeleteDirAc); }, 0},
      {"colon in a directory name",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name("a:b"), UserCreateDeleteDirAc); },
       kInvalidParameter},
      {"empty directory name",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name(""), UserCreateDeleteDirAc); },
       kInvalidParameter},
      {"existing directory",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name("Mscp"), UserCreateDeleteDirAc); },
       static_cast<DWORD>(ERROR_FILE_EXISTS)},
      {"directory named like a root file",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name("cardid"), UserCreateDeleteDirAc); },
       static_cast<DWORD>(ERROR_FILE_EXISTS)},
      {"file in the empty, non-NULL directory",
       [](PCARD_DATA d) { return CardCreateFile(d, name(""), name("newfile"), 0, EveryoneReadUserWriteAc); },
       kInvalidParameter},
      {"file in the NULL directory is a root file",
       [](PCARD_DATA d) { return CardCreateFile(d, nullptr, name("newfile"), 0, EveryoneReadUserWriteAc); },
       0},
      {"root file named like a directory",
       [](PCARD_DATA d) { return CardCreateFile(d, nullptr, name("MSCP"), 0, EveryoneReadUserWriteAc); },
       static_cast<DWORD>(ERROR_FILE_EXISTS)},
      {"existing file",
       [](PCARD_DATA d) { return CardCreateFile(d, name("mscp"), name("cmapFile"), 0, EveryoneReadUserWriteAc); },
       static_cast<DWORD>(ERROR_FILE_EXISTS)},
      {"directory access condition outside the enumeration",
       [](PCARD_DATA d) {
         return CardCreateDirectory(d, name("newdir"), static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(77));
       },
       kInvalidParameter},
      {"last directory access condition",
       [](PCARD_DATA d) { return CardCreateDirectory(d, name("newdir"), AdminCreateDeleteDirAc); }, 0},
      {"file access condition outside the enumeration",
       [](PCARD_DATA d) {
         return CardCreateFile(d, nullptr, name("other"), 0, static_cast<CARD_FILE_ACCESS_CONDITION>(99));
       },
       kInvalidParameter},
      {"file access condition one past the last",
       [](PCARD_DATA d) {
         // Conditions 0 to 6 are accepted, so 7 is the first refused value and catches an
         // off-by-one in the range check.
         return CardCreateFile(d, nullptr, name("other"), 0, static_cast<CARD_FILE_ACCESS_CONDITION>(7));
       },
       kInvalidParameter},
      {"initial size above the maximum",
       [](PCARD_DATA d) { return CardCreateFile(d, nullptr, name("newfile"), 0x10000, EveryoneReadUserWriteAc); },
       kInvalidParameter},
      {"write of 0x10000 bytes",
       [](PCARD_DATA d) { return CardWriteFile(d, name("mscp"), name("cmapfile"), 0, big, 0x10000); },
       kWriteTooMany},
      {"write of 0xFFFF bytes",
       [](PCARD_DATA d) { return CardWriteFile(d, name("mscp"), name("cmapfile"), 0, big, 0xFFFF); }, 0},
      {"write never creates a file",
       [](PCARD_DATA d) { return CardWriteFile(d, name("mscp"), name("nofile"), 0, big, 1); },
       kFileNotFound},
      {"enumeration of a directory without files",
       [](PCARD_DATA d) {
         // Added to the table only. A directory that exists but holds no files is reported as
         // kFileNotFound, not as a successful empty list.
         addContextDirectory(d, "empty", UserCreateDeleteDirAc);
         LPSTR names = nullptr;
         DWORD size = 0;
         return CardEnumFiles(d, name("empty"), &names, &size, 0);
       },
       kFileNotFound},
      {"read with flags", [](PCARD_DATA d) {
         PBYTE data = nullptr;
         DWORD size = 0;
         // cardid exists and is readable by everyone, so the flag value 1 is the only reason for
         // the refusal.
         return CardReadFile(d, nullptr, name("cardid"), 1, &data, &size);
       },
       kInvalidParameter},
  };
  for (const EdgeCase& edge : cases) {
    SCOPED_TRACE(edge.name);
    // The role is set again for each case, so a case that changed it could not affect the next.
    become(Role::User);
    EXPECT_EQ(edge.call(&m_cardData), edge.expected);
  }
}

TEST_F(FileEntryTest, NamesAreLowerCasedAndCheckedByte) {
  // Only ASCII letters are folded; the byte 0xC9 must stay as it is.
  EXPECT_EQ(lowerCaseName("MsCP\xC9"), std::string("mscp\xC9"));
  EXPECT_EQ(lowerCaseName(nullptr), "");
  // A null name is valid for lookups, where a null directory stands for the root, but not for
  // something new, as the last check shows.
  EXPECT_TRUE(isValidFileName(nullptr));
  // 0xE9 is negative where char is signed, so a plain comparison against the control character
  // range would wrongly refuse it.
  EXPECT_TRUE(isValidFileName("caf\xE9"));
  for (const char* refused : {"a\"", "a*", "a/", "a<", "a>", "a?", "a\\", "a|", "a\x1f", "a\x01"}) {
    EXPECT_FALSE(isValidFileName(refused)) << refused;
  }
  // Eight bytes is the longest new name; nine is refused.
  EXPECT_TRUE(isValidNewFileName("12345678"));
  EXPECT_FALSE(isValidNewFileName("123456789"));
  EXPECT_FALSE(isValidNewFileName(nullptr));
}

TEST_F(FileEntryTest, EnumerationListsRootFilesWithEveryNulAndNoDirectory) {
  ASSERT_EQ(addContextFile(&m_cardData, "", "cardapps", EveryoneReadAdminWriteAc, {}), 0u);
  // New host handles would rebuild the card object if the call asked for it.
  m_cardData.hScard = m_pcsc.connectHandle(m_readerB);
  // Drops the calls made during setup, so that the check for an empty list covers the enumeration
  // alone.
  m_script.calls.clear();
  LPSTR names = nullptr;
  DWORD size = 0;
  ASSERT_EQ(CardEnumFiles(&m_cardData, nullptr, &names, &size, 0), 0u);
  // The names take 7, 7 and 9 bytes with their terminators, and one more NUL ends the list: 24.
  // The length is passed explicitly because the string would otherwise stop at the first NUL.
  const std::string expected("cardid\0cardcf\0cardapps\0\0", 24);
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(std::string(names, size), expected);
  m_cardData.pfnCspFree(names);
  EXPECT_TRUE(m_script.calls.empty());
  // The single construction is the one from setup; the changed handle alone must not cause
  // another.
  EXPECT_EQ(m_script.constructed, 1u);
}

TEST_F(FileEntryTest, EnumerationWithoutHostMemoryLeavesTheListNull) {
  // Both outputs start with non-empty values, so the checks prove that the failing call itself
  // resets them.
  LPSTR names = name("x");
  DWORD size = 5;
  m_allocator.failCall(1);
  EXPECT_EQ(CardEnumFiles(&m_cardData, name("mscp"), &names, &size, 0), kNoMemory);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileEntryTest, ReadOfAnEmptyFileGivesNoBuffer) {
  // Any non-null pointer will do; it is never dereferenced and only shows that the call overwrites
  // it with null.
  PBYTE data = reinterpret_cast<PBYTE>(this);
  DWORD size = 9;
  EXPECT_EQ(CardReadFile(&m_cardData, nullptr, name("cardcf"), 0, &data, &size), 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileEntryTest, FileInfoOfAFutureVersionAsksForVersionOne) {
  CARD_FILE_INFO info{5, 77, InvalidAc};
  EXPECT_EQ(CardGetFileInfo(&m_cardData, name("mscp"), name("cmapfile"), &info), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
  // The refused call writes back the version it supports, so the host can retry with it.
  EXPECT_EQ(info.dwVersion, 1u);
  // Version 0 is accepted and is replaced by 1 in the answer.
  info = {0, 0, InvalidAc};
  EXPECT_EQ(CardGetFileInfo(&m_cardData, name("mscp"), name("cmapfile"), &info), 0u);
  EXPECT_EQ(info.dwVersion, 1u);
  // The table entry is still empty, so this length is that of the three bytes scripted on the
  // card.
  EXPECT_EQ(info.cbFileLength, 3u);
  EXPECT_EQ(info.AccessCondition, EveryoneReadUserWriteAc);
}

TEST_F(FileEntryTest, FileInfoAfterACardFailureStillFillsTheRecord) {
  m_script.results["readFile"] = kUnknownError;
  CARD_FILE_INFO info{1, 77, InvalidAc};
  EXPECT_EQ(CardGetFileInfo(&m_cardData, name("mscp"), name("cmapfile"), &info), kUnknownError);
  // The old 77 must not survive the error. The length becomes 0, while the access condition still
  // comes from the table, which needs no card.
  EXPECT_EQ(info.cbFileLength, 0u);
  EXPECT_EQ(info.AccessCondition, EveryoneReadUserWriteAc);
}

TEST_F(FileEntryTest, DeleteOfADirectoryWithFilesCallsNoCard) {
  // As administrator, no role check can be the cause of the refusal.
  become(Role::Admin);
  m_script.calls.clear();
  EXPECT_EQ(CardDeleteDirectory(&m_cardData, name("MSCP")), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(m_script.count("deleteDirectory"), 0u);
  DirectoryEntry* entry = nullptr;
  // The refused delete must also leave the directory in the table.
  EXPECT_EQ(findContextDirectory(&m_cardData, "mscp", &entry), 0u);
}

TEST_F(FileEntryTest, ReadOnlyCardRefusesChanges) {
  // Replaces the writable set from setup; the administrator role then rules out a refusal for lack
  // of rights.
  g_capabilities.reset(new TavrinCapabilities);
  become(Role::Admin);
  BYTE data[1] = {1};
  EXPECT_EQ(CardWriteFile(&m_cardData, name("mscp"), name("cmapfile"), 0, data, 1), kUnsupported);
  EXPECT_EQ(CardCreateDirectory(&m_cardData, name("x"), UserCreateDeleteDirAc), kUnsupported);
  EXPECT_EQ(CardDeleteFile(&m_cardData, name("mscp"), name("cmapfile"), 0), kUnsupported);
  EXPECT_EQ(m_script.count("writeFile") + m_script.count("deleteFile"), 0u);
}

TEST_F(FileEntryTest, SecondReadIsServedFromTheTable) {
  std::vector<BYTE> first, second;
  EXPECT_EQ(read(name("mscp"), name("cmapfile"), &first), 0u);
  EXPECT_EQ(read(name("mscp"), name("cmapfile"), &second), 0u);
  EXPECT_EQ(first, (std::vector<BYTE>{1, 2, 3}));
  EXPECT_EQ(second, first);
  // The first read stores the card's bytes in the table, and the second is answered from there
  // without a card call.
  EXPECT_EQ(m_script.count("readFile"), 1u);
}

TEST_F(FileEntryTest, EmptyFileIsAskedFromTheCardEachTime) {
  EXPECT_EQ(read(nullptr, name("cardcf")), 0u);
  EXPECT_EQ(read(nullptr, name("cardcf")), 0u);
  // Empty content in the table is not taken as already read, so an empty file costs one card call
  // per read.
  EXPECT_EQ(m_script.count("readFile"), 2u);
}

TEST_F(FileEntryTest, CardFailureLeavesTheTableContent) {
  become(Role::User);
  BYTE data[2] = {8, 8};
  // This successful write puts 8, 8 into the table, giving the failing calls below a known content
  // to preserve.
  ASSERT_EQ(CardWriteFile(&m_cardData, name("mscp"), name("cmapfile"), 0, data, 2), 0u);
  m_script.results["writeFile"] = kUnknownError;
  BYTE other[3] = {5, 5, 5};
  EXPECT_EQ(CardWriteFile(&m_cardData, name("mscp"), name("cmapfile"), 0, other, 3), kUnknownError);
  // The table may change only once the card has accepted the write; otherwise later reads would
  // return 5, 5, 5, which the card never stored.
  EXPECT_EQ(tableContent("mscp", "cmapfile"), (std::vector<BYTE>{8, 8}));
  m_script.results["deleteFile"] = kUnknownError;
  EXPECT_EQ(CardDeleteFile(&m_cardData, name("mscp"), name("cmapfile"), 0), kUnknownError);
  // The same rule holds for deletion: the entry and its content remain when the card refuses.
  EXPECT_EQ(tableContent("mscp", "cmapfile"), (std::vector<BYTE>{8, 8}));
}

TEST_F(FileEntryTest, HostBuffersComeFromTheHostAndNothingOutlivesTheContext) {
  // Taken after setup, so blocks the context already holds are part of the baseline.
  const std::size_t before = m_allocator.liveBlocks();
  PBYTE data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(CardReadFile(&m_cardData, nullptr, name("cardid"), 0, &data, &size), 0u);
  EXPECT_EQ(m_allocator.liveBlocks(), before + 1);
  LPSTR names = nullptr;
  DWORD namesSize = 0;
  ASSERT_EQ(CardEnumFiles(&m_cardData, name("mscp"), &names, &namesSize, 0), 0u);
  EXPECT_EQ(m_allocator.liveBlocks(), before + 2);
  m_cardData.pfnCspFree(data);
  m_cardData.pfnCspFree(names);
  m_allocator.failCall(1);
  // data still holds the address of the freed block here. The failing call must reset it to null,
  // or the host could free it twice.
  EXPECT_EQ(CardReadFile(&m_cardData, nullptr, name("cardid"), 0, &data, &size), kNoMemory);
  EXPECT_EQ(data, nullptr);
  // Equal to the baseline again, so the failed read left no block behind.
  EXPECT_EQ(m_allocator.liveBlocks(), before);
  EXPECT_EQ(CardDeleteContext(&m_cardData), 0u);
  // Zero rather than the baseline: deleting the context must also return the blocks it held
  // itself.
  EXPECT_EQ(m_allocator.liveBlocks(), 0u);
  EXPECT_EQ(m_allocator.badFrees(), 0u);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
