/*
 * Exercises CredWriteA, CredReadA and CredDeleteA against store folders in a temporary directory,
 * and the format of the file that holds one credential. The fixture points the process-wide roots,
 * key file and process facts at values of its own, so the tests share that state and rely on
 * TearDown to put it back. Tests go through the fixture's write and read helpers, then look at the
 * files directly under the name that credentialFileName gives, or alter them and read again. The
 * last test needs no fixture, because it encodes and decodes a record in memory only.
 */
#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/memprotect.h"
#include "platform/process.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Roots of this test process, removed at the end; logon session 7.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run side by side apart. Tests of one process reuse the
    // same path, hence the removal before anything is set up.
    m_root = fs::temp_directory_path() / ("md-credentials-test-" + std::to_string(getpid()));
    fs::remove_all(m_root);
    // The two folders are only named here. The first write makes them, which lets a test put a
    // link or a folder with another mode in their place beforehand.
    platform::setCredentialStoreRoots((m_root / "machine").string(), (m_root / "sessions").string());
    // Root's machine key of the test's own (another account has its own key of the account).
    fs::create_directories(m_root);
    platform::setCrossProcessKeyFile((m_root / "memprotect.key").string());
    // A copy is changed and set back, so every fact but the session number stays as it was. The
    // number 7 leads to the folder sessions/7 that the tests name.
    platform::ProcessFacts facts = platform::processFacts();
    facts.logonSessionId = 7;
    platform::setProcessFacts(facts);
  }
  void TearDown() override {
    // The test of the enciphered blobs installs an object that lives on its own stack. It is gone
    // by the time this runs, so the pointer to it has to go as well.
    platform::setMemoryProtection(nullptr);
    platform::setCrossProcessKeyFile("");
    platform::clearCredentialFailures();
    platform::setCredentialStoreRoots("", "");
    platform::resetProcessFacts();
    fs::remove_all(m_root);
  }

  // Fields not named here stay zero. The const_casts are needed because CREDENTIALA has non-const
  // pointers. A failure is left in GetLastError, so the caller has to look at it before making
  // another call.
  static BOOL write(const char* target, const Bytes& blob, DWORD persist) {
    CREDENTIALA c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<char*>(target);
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = const_cast<uint8_t*>(blob.data());
    c.Persist = persist;
    return CredWriteA(&c, 0);
  }
  // The blob of the target, or nullopt with the error.
  static std::optional<Bytes> read(const char* target, DWORD* error = nullptr) {
    PCREDENTIALA c = nullptr;
    if (!CredReadA(target, CRED_TYPE_GENERIC, 0, &c)) {
      if (error != nullptr) *error = GetLastError();
      return std::nullopt;
    }
    EXPECT_STREQ(c->TargetName, target);
    EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    // The bytes are copied before CredFree, since name and blob lie in the memory that CredReadA
    // handed out.
    Bytes blob(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize);
    CredFree(c);
    return blob;
  }
  // Uses lstat, so a link would show its own mode and not that of its target. The mask drops the
  // file type and the setuid, setgid and sticky bits.
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  // Holds the machine and sessions folders, the key file and the folders that single tests make.
  fs::path m_root;
};

// Runs one cycle for both persistences: write, overwrite, look at the files, delete. The second
// blob {9} is shorter than {1, 2, 3}, so a leftover of the old content would show in the
// comparison.
TEST_F(CredentialStore, WritesReadsAndDeletesByTargetWithPrivateModes) {
  const struct {
    const char* row;
    DWORD persist;
    const char* folder;
  } rows[] = {
      {"session", CRED_PERSIST_SESSION, "sessions/7"},
      {"local machine", CRED_PERSIST_LOCAL_MACHINE, "machine"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    const std::string target = std::string("Reader 0_") + row.row;
    ASSERT_TRUE(write(target.c_str(), {1, 2, 3}, row.persist));
    EXPECT_EQ(read(target.c_str()), Bytes({1, 2, 3}));
    ASSERT_TRUE(write(target.c_str(), {9}, row.persist));
    EXPECT_EQ(read(target.c_str()), Bytes({9}));

    const fs::path folder = m_root / row.folder;
    EXPECT_EQ(mode(folder), 0700u);
    const fs::path file = folder / platform::credentialFileName(target, CRED_TYPE_GENERIC);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(platform::credentialFolder(row.persist), folder.string());
    // Looks at every name in the folder and not just the expected one, since a target must not be
    // readable from a directory listing.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find("Reader"), std::string::npos) << "a file named by its target";

    ASSERT_TRUE(CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0));
    DWORD error = 0;
    EXPECT_FALSE(read(target.c_str(), &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_FOUND));
    // Deleting again is an error of its own: the second call reports the same ERROR_NOT_FOUND as
    // the read.
    EXPECT_FALSE(CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  }
}

// Changes the session number in the process facts to stand for another logon. Going back to 7
// finds the entry again, so it was hidden and not deleted. Only the removal of sessions/7 loses
// it, and the machine entry outlives that.
TEST_F(CredentialStore, SessionEntriesVanishWithTheirSessionRoot) {
  ASSERT_TRUE(write("A_pin", {1}, CRED_PERSIST_SESSION));
  ASSERT_TRUE(write("A_pairing", {2}, CRED_PERSIST_LOCAL_MACHINE));
  // Another logon session sees the machine entry only.
  platform::ProcessFacts facts = platform::processFacts();
  facts.logonSessionId = 8;
  platform::setProcessFacts(facts);
  EXPECT_FALSE(read("A_pin"));
  EXPECT_EQ(read("A_pairing"), Bytes({2}));
  facts.logonSessionId = 7;
  platform::setProcessFacts(facts);
  EXPECT_EQ(read("A_pin"), Bytes({1}));
  fs::remove_all(m_root / "sessions" / "7");
  EXPECT_FALSE(read("A_pin"));
  EXPECT_EQ(read("A_pairing"), Bytes({2}));
  // Without a logon session there is no session persistence.
  facts.logonSessionId = std::nullopt;
  platform::setProcessFacts(facts);
  EXPECT_FALSE(write("A_pin", {1}, CRED_PERSIST_SESSION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
}

// The session write replaces the machine entry of the same target, although the two lie in
// different folders. One delete then leaves nothing: had the machine file survived, the last read
// would give {1}.
TEST_F(CredentialStore, OneEntryPerTargetAcrossPersistence) {
  ASSERT_TRUE(write("T", {1}, CRED_PERSIST_LOCAL_MACHINE));
  ASSERT_TRUE(write("T", {2}, CRED_PERSIST_SESSION));
  EXPECT_EQ(read("T"), Bytes({2}));
  ASSERT_TRUE(CredDeleteA("T", CRED_TYPE_GENERIC, 0));
  EXPECT_FALSE(read("T"));
}

TEST_F(CredentialStore, RefusedCallsAndForeignFiles) {
  CREDENTIALA c{};
  c.Type = CRED_TYPE_GENERIC;
  c.Persist = CRED_PERSIST_SESSION;
  EXPECT_FALSE(CredWriteA(&c, 0));  // no target
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  c.TargetName = const_cast<char*>("T");
  c.CredentialBlobSize = 4;  // with a null blob
  EXPECT_FALSE(CredWriteA(&c, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // With size 0 the null blob is no longer a fault, which leaves the flags value 1 as the thing to
  // refuse.
  c.CredentialBlobSize = 0;
  EXPECT_FALSE(CredWriteA(&c, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));

  // A folder open to others is refused, and so is a file of another target placed under this name.
  ASSERT_TRUE(write("T", {1}, CRED_PERSIST_LOCAL_MACHINE));
  // Turns mode 0700 into 0750. Read access for the group is already enough for a refusal, and it
  // stops reads as well as writes.
  fs::permissions(m_root / "machine", fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_FALSE(read("T"));
  EXPECT_FALSE(write("T", {1}, CRED_PERSIST_LOCAL_MACHINE));
  // Back to 0700, or the write of U would be refused too.
  fs::permissions(m_root / "machine", fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(write("U", {5}, CRED_PERSIST_LOCAL_MACHINE));
  // The rename replaces T's file with U's. The record inside still carries the name U, so a read
  // of T must fail and not give {5}.
  fs::rename(m_root / "machine" / platform::credentialFileName("U", CRED_TYPE_GENERIC),
             m_root / "machine" / platform::credentialFileName("T", CRED_TYPE_GENERIC));
  EXPECT_FALSE(read("T"));
}

// Every folder on the way to a store file is checked before anything is written, renamed or
// removed there: a link, a folder others may write in (unless root's and sticky, as /tmp) or one
// of another account fails the write, and nothing lands where it leads.
TEST_F(CredentialStore, EveryFolderOnTheWayIsCheckedBeforeAnythingIsWrittenThere) {
  // The links lead here. It is empty when a row starts, so whatever lies in it afterwards was
  // written through a link.
  const fs::path real = m_root / "real";
  // The mode is set in a second step because the umask cuts the mode that a new folder gets.
  auto plain = [](const fs::path& folder, fs::perms perms) {
    fs::create_directories(folder);
    fs::permissions(folder, perms, fs::perm_options::replace);
  };
  const struct {
    const char* row;
    std::function<fs::path()> make;  // gives the local-machine root
    // Whether the write is to succeed. Read and delete are expected to follow the same verdict.
    bool writes;
    bool asRoot = false;
  } rows[] = {
      {"a folder on the way is a link",
       [&] {
         // The link sits above the store folder. If it were followed, the folder machine would be
         // made inside real.
         fs::create_directories(real);
         fs::create_directory_symlink(real, m_root / "link");
         return m_root / "link" / "machine";
       },
       false},
      {"the store folder is a link",
       [&] {
         // Here the last part of the path is the link itself, so no folder would have to be made
         // and the file would land directly in real.
         fs::create_directories(real);
         fs::create_directories(m_root / "up");
         fs::create_directory_symlink(real, m_root / "up" / "machine");
         return m_root / "up" / "machine";
       },
       false},
      {"a folder on the way that others may write in",
       [&] {
         // Mode 0777 without the sticky bit, so other accounts could rename or replace the folder
         // machine inside it.
         plain(m_root / "open", fs::perms::all);
         return m_root / "open" / "machine";
       },
       false},
      {"a folder on the way of another account",
       [&] {
         fs::create_directories(m_root / "theirs");
         // This row runs only as root, so an owner other than 0 makes the folder a foreign one.
         EXPECT_EQ(::chown((m_root / "theirs").c_str(), 65534, 65534), 0);
         return m_root / "theirs" / "machine";
       },
       false, true},
      {"root's sticky folder that everyone writes in, as /tmp",
       [&] {
         // Mode 01777. The folder belongs to whoever runs the test and is therefore root's only
         // under root, which is why the expected result depends on geteuid().
         plain(m_root / "sticky", fs::perms::all | fs::perms::sticky_bit);
         return m_root / "sticky" / "machine";
       },
       geteuid() == 0},
      {"the caller's own folders", [&] { return m_root / "own" / "deeper" / "machine"; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    if (row.asRoot && geteuid() != 0) continue;  // chown needs root
    // The folders are made here and not while the table is built, so those of one row exist only
    // during its own turn.
    const fs::path machine = row.make();
    platform::setCredentialStoreRoots(machine.string(), (m_root / "sessions").string());
    // BOOL is an integer type, so the result is turned into a bool before it is compared.
    EXPECT_EQ(write("T", {1, 2}, CRED_PERSIST_LOCAL_MACHINE) != FALSE, row.writes);
    if (!row.writes) {
      // Has to come before the read and the delete below, which set the last error anew.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_FALSE(read("T"));
      EXPECT_FALSE(CredDeleteA("T", CRED_TYPE_GENERIC, 0));
    } else {
      EXPECT_EQ(read("T"), Bytes({1, 2}));
    }
    EXPECT_TRUE(!fs::exists(real) || fs::is_empty(real)) << "nothing where the link leads";
    // A name that the row did not make is no error for remove_all, and a link is removed itself,
    // not what it leads to. The error_code overload keeps other failures from throwing.
    std::error_code ignored;
    for (const char* made : {"real", "link", "up", "open", "theirs", "sticky", "own"})
      fs::remove_all(m_root / made, ignored);
  }
}

// The entry of the other persistence is removed only from a folder that checks: a session folder
// that is a link to the local-machine folder does not take the entry just written there.
TEST_F(CredentialStore, TheOtherPersistenceIsRemovedOnlyFromAFolderThatChecks) {
  ASSERT_TRUE(write("T", {1}, CRED_PERSIST_LOCAL_MACHINE));
  fs::create_directories(m_root / "sessions");
  // The machine folder can now be reached under both persistences, so removing T through
  // sessions/7 would delete the machine file that was just written.
  fs::create_directory_symlink(m_root / "machine", m_root / "sessions" / "7");
  ASSERT_TRUE(write("T", {2}, CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(read("T"), Bytes({2}));
  // The refused write must not cost the existing entry either: {2} is still read afterwards.
  EXPECT_FALSE(write("T", {3}, CRED_PERSIST_SESSION)) << "through the link";
  EXPECT_EQ(read("T"), Bytes({2}));
}

// A scripted failure serves one call: the first write fails with the given error and the same
// write then succeeds. The failed one counts too, giving writes + 2. Only the difference is
// compared, because earlier tests may have left a count.
TEST_F(CredentialStore, ScriptedFailuresAndCallCounts) {
  const unsigned writes = platform::credentialCallCount(platform::CredentialCall::Write);
  platform::scriptCredentialFailure(platform::CredentialCall::Write, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(write("T", {1}, CRED_PERSIST_SESSION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(write("T", {1}, CRED_PERSIST_SESSION));
  EXPECT_EQ(platform::credentialCallCount(platform::CredentialCall::Write), writes + 2);
  platform::scriptCredentialFailure(platform::CredentialCall::Delete, ERROR_NOT_FOUND);
  EXPECT_FALSE(CredDeleteA("T", CRED_TYPE_GENERIC, 0));
  // The entry is still there, so the scripted failure answered before the store was touched.
  EXPECT_EQ(read("T"), Bytes({1}));
}

// The child inherits roots, session number and key file through fork. It reads the entry and
// deletes it, and the parent then misses it, which shows that entries live in the files and not in
// a process's memory.
TEST_F(CredentialStore, AnotherProcessReadsTheEntry) {
  ASSERT_TRUE(write("Shared_id", {4, 5}, CRED_PERSIST_SESSION));
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = read("Shared_id") == Bytes({4, 5}) && CredDeleteA("Shared_id", CRED_TYPE_GENERIC, 0);
    // Without _exit the child would run on through the rest of the test and TearDown, which
    // removes m_root while the parent still uses it.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure that the child's delete is done before the parent reads. WIFEXITED
  // rules out a child that was ended by a signal.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(read("Shared_id"));
}

// A memory protection whose at-rest key is given by the test, or refused.
class KeyedProtection : public platform::MemoryProtection {
 public:
  // Both in-memory operations are refused, so a test that installs this class shows that storing
  // needs atRestKey alone.
  BOOL protect(void*, DWORD, DWORD) override { return FALSE; }
  BOOL unprotect(void*, DWORD, DWORD) override { return FALSE; }
  BOOL atRestKey(const char*, unsigned char (&key)[platform::kAtRestKeyBytes]) override {
    if (refuse) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Repeats one byte over the whole key: the same fill gives the same key again, another fill a
    // different one. The key is a reference to an array, so sizeof gives its full length and not
    // that of a pointer.
    std::memset(key, fill, sizeof key);
    return TRUE;
  }
  unsigned char fill = 1;
  bool refuse = false;
};

// What lies on disk is enciphered and bound to its target; what does not open is gone.
TEST_F(CredentialStore, BlobsAreEncipheredAtRestAndWhatDoesNotOpenIsRemoved) {
  KeyedProtection keys;
  platform::setMemoryProtection(&keys);
  // Eight bytes, so that a chance match in the enciphered file is not to be expected.
  const Bytes pin = {'8', '4', '2', '7', '1', '9', '3', '6'};
  const fs::path file = m_root / "machine" / platform::credentialFileName("R_PIN", CRED_TYPE_GENERIC);
  auto fileBytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  // The file name is the same in both folders, so a file can change its persistence by a plain
  // move.
  const fs::path sessionFile = m_root / "sessions" / "7" / file.filename();
  auto onDisk = [&] { return fileBytes(file); };
  auto rewrite = [&](const Bytes& bytes) {
    // Truncates the existing file, which keeps its mode, so a later refusal is due to the content.
    // The temporary stream closes at the end of the statement, before anything reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // The file with its header changed and its sealed blob kept.
  auto changeHeader = [&](const std::function<void(platform::StoredCredential&)>& change) {
    // Goes through decode and encode, so the layout stays valid and a refusal cannot come from a
    // broken record. The file has to be whole when this runs, as it is right after a write.
    const Bytes bytes = onDisk();
    platform::StoredCredential record = *platform::decodeCredentialFile(bytes.data(), bytes.size());
    change(record);
    rewrite(platform::encodeCredentialFile(record));
  };
  const struct {
    const char* row;
    std::function<void()> damage;  // after a write of the PIN under key 1; null: none
    bool readable;
  } rows[] = {
      {"read back under the same key", nullptr, true},
      {"another key (the account's key is gone, as after a reboot)", [&] { keys.fill = 2; }, false},
      {"a flipped byte of the enciphered blob",
       [&] {
         Bytes bytes = onDisk();
         // XOR with 1 changes the byte whatever its value is.
         bytes.back() ^= 1;
         rewrite(bytes);
       },
       false},
      {"the blob of another target moved under this name",
       [&] {
         // Both entries hold the same PIN under the same key, so the blobs differ in their target
         // alone. The rebuilt file keeps the header of R_PIN, so its name fits and the blob is
         // what must fail to open.
         ASSERT_TRUE(write("S_PIN", pin, CRED_PERSIST_LOCAL_MACHINE));
         const Bytes mine = onDisk();
         const Bytes theirs = fileBytes(m_root / "machine" / platform::credentialFileName("S_PIN", CRED_TYPE_GENERIC));
         platform::StoredCredential record = *platform::decodeCredentialFile(mine.data(), mine.size());
         record.blob = platform::decodeCredentialFile(theirs.data(), theirs.size())->blob;
         rewrite(platform::encodeCredentialFile(record));
       },
       false},
      {"the persistence changed in the header",
       [&] { changeHeader([](auto& c) { c.persist = CRED_PERSIST_ENTERPRISE; }); }, false},
      {"the persistence changed to the session's in the header",
       [&] { changeHeader([](auto& c) { c.persist = CRED_PERSIST_SESSION; }); }, false},
      {"the file moved into the session's folder",
       [&] {
         ASSERT_TRUE(write("S_PIN", pin, CRED_PERSIST_SESSION));  // makes the folder
         // The record still says local machine while it lies in the session's folder.
         fs::rename(file, sessionFile);
       },
       false},
      {"the file of another target moved under this name",
       [&] {
         ASSERT_TRUE(write("S_PIN", pin, CRED_PERSIST_LOCAL_MACHINE));
         // Header and blob fit each other here, unlike in the row with the moved blob. What does
         // not fit is the target that is asked for.
         fs::rename(m_root / "machine" / platform::credentialFileName("S_PIN", CRED_TYPE_GENERIC), file);
       },
       false},
      {"a comment put in the header", [&] { changeHeader([](auto& c) { c.comment = "note"; }); }, false},
      {"a user name put in the header", [&] { changeHeader([](auto& c) { c.userName = "someone"; }); }, false},
      {"the time changed in the header", [&] { changeHeader([](auto& c) { c.lastWritten += 1; }); }, false},
      {"the flags changed in the header", [&] { changeHeader([](auto& c) { c.flags = 1; }); }, false},
      {"a file of the earlier format",
       [&] {
         Bytes bytes = onDisk();
         bytes[3] = '1';
         rewrite(bytes);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // Each row starts from key 1 and a fresh write, since the row before may have changed the key
    // or lost the file.
    keys.fill = 1;
    ASSERT_TRUE(write("R_PIN", pin, CRED_PERSIST_LOCAL_MACHINE));
    const Bytes bytes = onDisk();
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), pin.begin(), pin.end()), bytes.end()) << "the PIN in the clear";
    if (row.damage) row.damage();
    EXPECT_EQ(read("R_PIN").has_value(), row.readable);
    // Looks in both folders because one row moves the file into the session's.
    EXPECT_EQ(fs::exists(file) || fs::exists(sessionFile), row.readable) << "what does not open is removed";
  }

  // Without a key nothing is written, and what is there is left alone.
  keys.fill = 1;
  ASSERT_TRUE(write("R_PIN", pin, CRED_PERSIST_LOCAL_MACHINE));
  // A refused key is not the same as a wrong one. After a wrong key the file is removed, but here
  // it has to stay, because it opens again once the key is back. The failed write of {1} must not
  // have replaced it either.
  keys.refuse = true;
  EXPECT_FALSE(write("R_PIN", {1}, CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(read("R_PIN"));
  EXPECT_TRUE(fs::exists(file));
  keys.refuse = false;
  EXPECT_EQ(read("R_PIN"), pin);
}

// The size handed in must be exactly that of the record: each shorter length from 0 up is refused,
// and so is one extra byte at the end.
TEST(CredentialFile, DecodesOnlyWholeRecords) {
  platform::StoredCredential c;
  c.type = CRED_TYPE_GENERIC;
  c.persist = CRED_PERSIST_SESSION;
  c.targetName = "Reader_id";
  c.blob = {1, 2, 3};
  const Bytes bytes = platform::encodeCredentialFile(c);
  auto back = platform::decodeCredentialFile(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->targetName, c.targetName);
  EXPECT_EQ(back->blob, c.blob);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(platform::decodeCredentialFile(bytes.data(), cut)) << cut;
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(platform::decodeCredentialFile(longer.data(), longer.size()));
  Bytes huge = bytes;
  // Reader_id has 9 characters. With 0xFF in its length the record claims at least 255, which no
  // longer agrees with the bytes that follow.
  huge[24] = 0xFF;  // the target's length
  EXPECT_FALSE(platform::decodeCredentialFile(huge.data(), huge.size()));
}

}  // namespace
