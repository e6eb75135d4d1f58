/*
 * Checks named shared memory and named mutexes, called the Windows way, by their results, their
 * error codes and the segment files in /dev/shm. Names carry the process id, so a test that forks
 * builds its name first and the child uses the captured copy. A child reports its outcome as an
 * exit code, where a nonzero number tells which check failed, and single bytes on two pipes order
 * the steps of both processes. GetLastError is read straight after the call it belongs to, on
 * success too, because a create call that finds an existing object still returns a handle.
 */
#include "platform/filemapping.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/testing/smallshm.h"
#include "platform/winerror.h"

namespace {

// "Local\<base>-<pid>" in the narrow and the wide form.
std::string objectName(const char* base) { return std::string("Local\\") + base + "-" + std::to_string(getpid()); }
// Each char becomes one char16_t without decoding, which is right for ASCII names only.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The segment of a name made of "Local\" and characters that stay as they are: "Local\" is the
// namespace of the process's own session.
std::string segmentPath(const std::string& name) {
  // The backslashes of the full name appear as %5C in the file name: in session 1,
  // "Local\map-mode-42" gives "/dev/shm/md.obj.Session%5C1%5Cmap-mode-42". The first six
  // characters are dropped unseen, so the name has to start with "Local\".
  return "/dev/shm/md.obj.Session%5C" + std::to_string(*platform::processFacts().processSessionId) + "%5C" +
         name.substr(std::strlen("Local\\"));
}

// INVALID_HANDLE_VALUE asks for plain memory instead of a file. The upper half of the size is
// fixed at 0, so sizes stay below 4 GiB. The caller closes the handle.
HANDLE create(const std::string& name, DWORD size, LPSECURITY_ATTRIBUTES attributes = nullptr) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, name.c_str());
}

// SEC_RESERVE makes a section of the given size without committing its memory; commit() then does
// that range by range.
HANDLE createReserved(const std::string& name, DWORD size) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, size, name.c_str());
}

bool commit(void* address, SIZE_T bytes) { return VirtualAlloc(address, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr; }

// A length of 0 maps everything from the start to the end of the section. A failure comes back as
// null with the error still set, so callers can test both.
uint8_t* view(HANDLE mapping, SIZE_T bytes = 0) {
  return static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes));
}

// A forked child that runs `body` and reports its result as the exit code; the pipes let the
// two processes take turns.
class Child {
 public:
  // The body runs inside the constructor, in the child only, and its int result becomes the exit
  // code. Test assertions made there would not reach the parent's results, which is why bodies
  // return numbers.
  template <typename F>
  explicit Child(F body) {
    // Both pipes have to exist before the fork, so that each process inherits the ends it reads
    // and writes.
    EXPECT_EQ(pipe(m_toParent), 0);
    EXPECT_EQ(pipe(m_toChild), 0);
    m_pid = fork();
    // _exit ends the child here without destructors or exit handlers, so it never runs on into the
    // parent's part of the test, and handles the body left open are not closed by the child's own
    // code.
    if (m_pid == 0) _exit(body(*this));
  }
  // One byte is one turn and its value is ignored. It stays in the pipe until read, so telling
  // before the other side waits loses nothing.
  void tellParent() { (void)!write(m_toParent[1], "x", 1); }
  void waitForParent() {
    char c;
    (void)!read(m_toChild[0], &c, 1);
  }
  bool waitForChild() {
    char c;
    return read(m_toParent[0], &c, 1) == 1;
  }
  void tellChild() { (void)!write(m_toChild[1], "x", 1); }
  // The :: is needed because this member hides the system call of the same name. SIGKILL cannot be
  // caught, so the child gets no chance to clean up; join() must still follow to reap it.
  void kill() { ::kill(m_pid, SIGKILL); }
  // Gives the body's result after a normal exit and -1 after a death by signal: a body returning 3
  // gives 3, a killed child gives -1.
  int join() {
    int status = 0;
    waitpid(m_pid, &status, 0);  // reaped: a zombie would still count as alive
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  // In both arrays, index 0 is the read end and index 1 the write end, as pipe() fills them.
  int m_toParent[2];
  int m_toChild[2];
};

TEST(FileMapping, CreatedZeroedThenOpenedWithItsOwnSize) {
  const std::string name = objectName("map-create");
  // 70000 is chosen to exceed 65536, so that a second view offset that is a multiple of 64 KiB
  // still lies inside the section.
  HANDLE first = create(name, 70000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  uint8_t* bytes = view(first);
  ASSERT_NE(bytes, nullptr);
  for (DWORD i = 0; i < 70000; ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;
  std::memcpy(bytes, "shared", 6);

  // The larger size asked for here has no effect: the handle refers to the existing 70000 bytes,
  // so a view of 70001, one byte more, is refused below.
  HANDLE second = create(name, 200000);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(MapViewOfFile(second, FILE_MAP_ALL_ACCESS, 0, 0, 70001), nullptr) << "the first creator's size holds";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE opened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  uint8_t* again = view(opened);
  ASSERT_NE(again, nullptr);
  // Each view gets an address range of its own, even in one process, while the bytes behind both
  // are the same.
  EXPECT_NE(again, bytes);
  EXPECT_EQ(std::memcmp(again, "shared", 6), 0);
  // A view at 65536 sees the same bytes as the first view there.
  bytes[65536] = 0x5A;
  // Length 0 from offset 65536 leaves a view of 70000 - 65536 = 4464 bytes, whose first byte is
  // bytes[65536].
  auto* tail = static_cast<uint8_t*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail[0], 0x5A);
  for (void* v : {static_cast<void*>(bytes), static_cast<void*>(again), static_cast<void*>(tail)})
    EXPECT_TRUE(UnmapViewOfFile(v));
  for (HANDLE h : {first, second, opened}) EXPECT_TRUE(CloseHandle(h));
}

// A view keeps the object alive just as a handle does, so the name may vanish only after the last
// of both is gone, and the next create must start from zeroed memory.
TEST(FileMapping, GoneWithTheLastHandleAndViewThenCreatedAfreshAllZero) {
  const std::string name = objectName("map-last-handle");
  HANDLE mapping = create(name, 4096);
  ASSERT_NE(mapping, nullptr);
  uint8_t* bytes = view(mapping);
  ASSERT_NE(bytes, nullptr);
  // The nonzero fill makes reused memory show up: a fresh section has to read 0 where this one
  // held 0xEE.
  std::memset(bytes, 0xEE, 4096);
  ASSERT_TRUE(CloseHandle(mapping));
  // The view still holds the mapping: its name and bytes live on.
  EXPECT_EQ(bytes[4095], 0xEE);
  HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  // This handle has to be closed as well, so that the unmap below drops the last reference.
  ASSERT_TRUE(CloseHandle(opened));
  ASSERT_TRUE(UnmapViewOfFile(bytes));

  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Looks at the file system directly, since a failed open alone would not show whether the
  // segment file was left behind.
  struct stat st{};
  EXPECT_NE(stat(segmentPath(name).c_str(), &st), 0) << "the segment was not unlinked";
  HANDLE fresh = create(name, 4096);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  bytes = view(fresh);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[4095], 0);
  EXPECT_TRUE(UnmapViewOfFile(bytes));
  EXPECT_TRUE(CloseHandle(fresh));
}

TEST(FileMapping, BytesAreSharedBetweenProcesses) {
  const std::string name = objectName("map-two-processes");
  HANDLE mapping = create(name, 4096);
  ASSERT_NE(mapping, nullptr);
  uint8_t* bytes = view(mapping);
  ASSERT_NE(bytes, nullptr);
  std::memcpy(bytes, "parent", 6);
  // The child opens the object by name and maps its own view instead of using the one inherited
  // through fork, so the test covers the lookup too. The three messages sit at offsets 0, 100 and
  // 200 and never overlap.
  Child child([&](Child& self) {
    HANDLE theirs = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    auto* seen = theirs != nullptr ? view(theirs) : nullptr;
    if (seen == nullptr) return 2;
    if (std::memcmp(seen, "parent", 6) != 0) return 3;
    std::memcpy(seen + 100, "child", 5);
    self.tellParent();
    self.waitForParent();
    return std::memcmp(seen + 200, "again", 5) == 0 ? 0 : 4;
  });
  // The parent may look at offset 100 only after this turn, and the child looks at offset 200 only
  // after tellChild(); without the turns both comparisons would race with the writes.
  ASSERT_TRUE(child.waitForChild());
  EXPECT_EQ(std::memcmp(bytes + 100, "child", 5), 0);
  std::memcpy(bytes + 200, "again", 5);
  child.tellChild();
  EXPECT_EQ(child.join(), 0);
  EXPECT_TRUE(UnmapViewOfFile(bytes));
  EXPECT_TRUE(CloseHandle(mapping));
}

TEST(FileMapping, AKilledHolderDoesNotKeepTheMappingAlive) {
  const std::string name = objectName("map-killed-holder");
  HANDLE mapping = create(name, 4096);
  ASSERT_NE(mapping, nullptr);
  Child child([&](Child& self) {
    HANDLE theirs = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    // The view's address is dropped on purpose, because nothing in the child will ever unmap it.
    if (theirs == nullptr || view(theirs) == nullptr) return 2;
    self.tellParent();
    self.waitForParent();  // killed here, holding its handle and view
    return 0;
  });
  ASSERT_TRUE(child.waitForChild());
  child.kill();
  // -1 confirms the death by signal. The join has to come before the CloseHandle below, since an
  // unreaped child would still count as a holder and the mapping would rightly stay.
  EXPECT_EQ(child.join(), -1);
  ASSERT_TRUE(CloseHandle(mapping));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  struct stat st{};
  EXPECT_NE(stat(segmentPath(name).c_str(), &st), 0) << "the segment outlived its users";
}

TEST(FileMapping, AMappingWhoseHoldersAllEndedIsGoneForTheNextOpener) {
  const std::string name = objectName("map-holders-ended");
  // The only holder ends without closing anything, as a process that never tears down its caches.
  Child child([&](Child&) {
    HANDLE theirs = create(name, 4096);
    uint8_t* bytes = theirs == nullptr ? nullptr : view(theirs);
    if (bytes == nullptr) return 2;
    bytes[0] = 0x5A;
    return 0;
  });
  // The parent holds no handle of its own at this point, so once the child is reaped nobody living
  // refers to the object.
  ASSERT_EQ(child.join(), 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE mapping = create(name, 4096);
  ASSERT_NE(mapping, nullptr);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  uint8_t* bytes = view(mapping);
  ASSERT_NE(bytes, nullptr);
  // The child wrote 0x5A to this byte, so a 0 shows that its segment was not taken over.
  EXPECT_EQ(bytes[0], 0) << "the new mapping holds what the ended process wrote";
  UnmapViewOfFile(bytes);
  ASSERT_TRUE(CloseHandle(mapping));
}

// The descriptor's effect is read back as the permission bits of the segment file. Entries for the
// system and the administrators leave it at 0600, as having no descriptor does, while an entry for
// interactive users (IU) opens it to 0666.
TEST(FileMapping, OwnerOnlyUnlessTheDescriptorGrantsEveryone) {
  const struct {
    const char* row;
    const char* sddl;  // null: no descriptor
    mode_t mode;
  } rows[] = {
      {"no descriptor", nullptr, 0600},
      {"system and administrators", "D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
      {"interactive users", "D:(A;;GA;;;SY)(A;;GA;;;IU)S:(ML;;NW;;;LW)", 0666},
  };
  for (const auto& row : rows) {
    // All rows use the same name, which works because closing the handle at the end of a row
    // removes the object. If it stayed, the next row would see the earlier row's mode.
    const std::string name = objectName("map-mode");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (row.sddl != nullptr) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.sddl, SDDL_REVISION_1, &descriptor, nullptr));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
    // A mask of 022 would cut a requested 0666 down to 0644, so the last row passes only if the
    // mode is set regardless of the mask. The old mask is put back before any assertion can leave
    // the test.
    const mode_t mask = umask(022);
    HANDLE mapping = create(name, 4096, &attributes);
    umask(mask);
    ASSERT_NE(mapping, nullptr) << row.row;
    struct stat st{};
    ASSERT_EQ(stat(segmentPath(name).c_str(), &st), 0) << row.row;
    EXPECT_EQ(st.st_mode & 0777, row.mode) << row.row;
    EXPECT_TRUE(CloseHandle(mapping));
    LocalFree(descriptor);
  }
}

// The caches' calls take objects of the caller's own account only, root's included; the Windows
// calls open any object the caller may open.
TEST(FileMapping, OwnAccountCallsRefuseAnotherAccountsObjectByItsOwner) {
  // Two different names are needed because mutexes and mappings share one namespace.
  const std::string mappingName = objectName("own-mapping");
  const std::string mutexName = objectName("own-mutex");
  // The call under test is evaluated as the argument, before this body, so GetLastError still
  // holds its error.
  auto refused = [](HANDLE handle) { return handle == nullptr && GetLastError() == ERROR_ACCESS_DENIED; };
  {
    HANDLE mine = platform::createOwnAccountFileMapping(nullptr, PAGE_READWRITE, 0, 4096, wide(mappingName).c_str());
    ASSERT_NE(mine, nullptr);
    HANDLE again = platform::createOwnAccountFileMapping(nullptr, PAGE_READWRITE, 0, 4096, wide(mappingName).c_str());
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE opened = platform::openOwnAccountFileMapping(FILE_MAP_ALL_ACCESS, wide(mappingName).c_str());
    EXPECT_NE(opened, nullptr);
    HANDLE mutex = platform::createOwnAccountMutex(nullptr, wide(mutexName).c_str());
    ASSERT_NE(mutex, nullptr);
    HANDLE openedMutex = platform::openOwnAccountMutex(wide(mutexName).c_str());
    EXPECT_NE(openedMutex, nullptr);
    // Closing all five handles frees both names, which the other account's child must be able to
    // create itself below.
    for (HANDLE h : {mine, again, opened, mutex, openedMutex}) CloseHandle(h);
  }
  // Only root can switch to another account. The part above has already run for everyone.
  if (geteuid() != 0) GTEST_SKIP() << "another account is needed to try";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The grant to all authenticated users (AU) takes permissions out of the question, so the
  // refusals below come from the object's owner alone.
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;AU)", SDDL_REVISION_1, &descriptor, nullptr));
  Child other([&](Child& self) {
    // The group goes first, because after setuid the process would no longer have the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE mapping = create(mappingName, 4096, &attributes);
    HANDLE mutex = CreateMutexW(&attributes, FALSE, wide(mutexName).c_str());
    // The turn is passed even if a create failed, so the parent is not left waiting; the failure
    // then shows as exit code 11 in join(). The child keeps both handles open until told, so the
    // objects exist during all of the parent's calls.
    self.tellParent();
    self.waitForParent();
    return mapping != nullptr && mutex != nullptr ? 0 : 11;
  });
  ASSERT_TRUE(other.waitForChild());
  EXPECT_TRUE(refused(platform::openOwnAccountFileMapping(FILE_MAP_ALL_ACCESS, wide(mappingName).c_str())));
  EXPECT_TRUE(
      refused(platform::createOwnAccountFileMapping(nullptr, PAGE_READWRITE, 0, 4096, wide(mappingName).c_str())));
  EXPECT_TRUE(refused(platform::openOwnAccountMutex(wide(mutexName).c_str())));
  EXPECT_TRUE(refused(platform::createOwnAccountMutex(nullptr, wide(mutexName).c_str())));
  HANDLE windowsMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mappingName.c_str());
  HANDLE windowsMutex = OpenMutexW(SYNCHRONIZE, FALSE, wide(mutexName).c_str());
  EXPECT_NE(windowsMapping, nullptr) << "the Windows call opens what the account may open";
  EXPECT_NE(windowsMutex, nullptr);
  CloseHandle(windowsMapping);
  CloseHandle(windowsMutex);
  other.tellChild();
  EXPECT_EQ(other.join(), 0);
  LocalFree(descriptor);
}

// A name taken by one kind of object is refused to the other kind with ERROR_INVALID_HANDLE, for
// creating and for opening alike, and a mutex handle cannot be mapped.
TEST(FileMapping, MutexesAndMappingsShareOneNamespace) {
  const std::string mutexName = objectName("named-mutex");
  const std::string mappingName = objectName("named-mapping");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(mutexName).c_str());
  ASSERT_NE(mutex, nullptr);
  HANDLE mapping = create(mappingName, 4096);
  ASSERT_NE(mapping, nullptr);

  EXPECT_EQ(create(mutexName, 4096), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, mutexName.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, wide(mappingName).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(MapViewOfFile(mutex, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // This wait also takes ownership, which the ReleaseMutex after it needs to succeed.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the mutex still works";
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_TRUE(CloseHandle(mapping));
}

// A forked child owns a mutex under its own ids, also when the forking thread used the mutex
// before: the parent closing its last handle meanwhile lets its mapping go, and the name is gone
// with the child's handle.
TEST(FileMapping, AMutexAForkedChildOwnsIsNotTheParents) {
  const std::string name = objectName("forked-owner");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name).c_str());
  ASSERT_NE(mutex, nullptr);
  // Taking and releasing the mutex before the fork gives this thread a history with it, which the
  // child inherits and must not mistake for its own identity.
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(mutex));
  Child child([&](Child& self) {
    if (WaitForSingleObject(mutex, 1000) != WAIT_OBJECT_0) return 3;
    self.tellParent();
    self.waitForParent();
    if (!ReleaseMutex(mutex)) return 4;
    // The second release has to fail. If it succeeded, the child would have held a count above the
    // single wait it made.
    return ReleaseMutex(mutex) ? 5 : 0;  // owned once only
  });
  ASSERT_TRUE(child.waitForChild());
  // A timeout of 0 only probes: the child owns the mutex now, so the parent gets WAIT_TIMEOUT at
  // once and may not release it either.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  // The parent lets go while the child still owns the mutex, so the child's release has to work
  // without the parent's handle.
  EXPECT_TRUE(CloseHandle(mutex));
  child.tellChild();
  EXPECT_EQ(child.join(), 0);
  HANDLE again = CreateMutexW(nullptr, FALSE, wide(name).c_str());
  ASSERT_NE(again, nullptr);
  // Had any reference outlived the child, this would be ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "made afresh";
  EXPECT_TRUE(CloseHandle(again));
}

TEST(FileMapping, RefusedCalls) {
  const std::string name = objectName("map-refused");
  HANDLE mapping = create(name, 4096);
  ASSERT_NE(mapping, nullptr);
  HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(readOnly, nullptr);
  int local = 0;
  // The address of a local is merely a value that is neither null nor INVALID_HANDLE_VALUE, so the
  // call takes it for a file; nothing reads through it.
  const HANDLE file = reinterpret_cast<HANDLE>(&local);
  // The offsets separate two checks on the 4096-byte section: 4096 is no multiple of 65536 and
  // fails on alignment, while 65536 is aligned but lies past the end and fails on access. A length
  // of 4097 is one byte too many.
  const struct {
    const char* row;
    std::function<bool()> refused;  // the call, true when it failed
    DWORD error;
  } rows[] = {
      {"file-backed",
       [&] { return CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 16, name.c_str()) == nullptr; },
       ERROR_NOT_SUPPORTED},
      {"unnamed",
       [&] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, nullptr) == nullptr; },
       ERROR_NOT_SUPPORTED},
      {"size 0", [&] { return create(name + "-0", 0) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"read-only pages",
       [&] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x02, 0, 16, name.c_str()) == nullptr; },
       ERROR_INVALID_PARAMETER},
      {"open unnamed", [&] { return OpenFileMappingA(FILE_MAP_READ, FALSE, "") == nullptr; }, ERROR_INVALID_PARAMETER},
      {"offset not aligned", [&] { return MapViewOfFile(mapping, FILE_MAP_READ, 0, 4096, 0) == nullptr; },
       ERROR_MAPPED_ALIGNMENT},
      {"offset at the end", [&] { return MapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 0) == nullptr; },
       ERROR_ACCESS_DENIED},
      {"beyond the end", [&] { return MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4097) == nullptr; },
       ERROR_ACCESS_DENIED},
      {"writable through a read handle", [&] { return MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0) == nullptr; },
       ERROR_ACCESS_DENIED},
      {"no handle", [&] { return MapViewOfFile(nullptr, FILE_MAP_READ, 0, 0, 0) == nullptr; }, ERROR_INVALID_HANDLE},
      {"unmap an unknown address", [&] { return UnmapViewOfFile(&local) == FALSE; }, ERROR_INVALID_ADDRESS},
  };
  for (const auto& row : rows) {
    // Clears the error left by the row before, which could otherwise pass for this row's own.
    SetLastError(0);
    EXPECT_TRUE(row.refused()) << row.row;
    EXPECT_EQ(GetLastError(), row.error) << row.row;
  }
  auto* bytes = static_cast<uint8_t*>(MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(bytes, nullptr) << "a read view through the read handle";
  EXPECT_TRUE(UnmapViewOfFile(bytes));
  EXPECT_TRUE(CloseHandle(readOnly));
  EXPECT_TRUE(CloseHandle(mapping));
}

// A reserved section's memory is committed where its views are written, for every process; a
// section made without SEC_RESERVE is committed whole.
TEST(FileMapping, AReservedSectionIsCommittedAsItsViewsAskForIt) {
  const std::string name = objectName("map-reserved");
  HANDLE mapping = createReserved(name, 1000000);
  ASSERT_NE(mapping, nullptr);
  uint8_t* bytes = view(mapping);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(platform::committedViewBytes(bytes), 0u);
  // Byte 5000 lies in the page from 4096 to 8191, so that whole page is committed and its start is
  // returned, not the address passed in.
  EXPECT_EQ(VirtualAlloc(bytes + 5000, 10, MEM_COMMIT, PAGE_READWRITE), bytes + 4096) << "the page's start";
  // The count runs from the view's start to the first uncommitted page, so a page committed
  // further in does not show yet.
  EXPECT_EQ(platform::committedViewBytes(bytes), 0u) << "not from the start: no committed prefix";
  ASSERT_TRUE(commit(bytes, 70000));
  const SIZE_T committed = platform::committedViewBytes(bytes);
  EXPECT_GE(committed, 70000u);
  // The upper bound of 135536 leaves room for rounding up, yet is far below the section's 1000000
  // bytes.
  EXPECT_LT(committed, 70000u + 65536u) << "whole pages, not the section";
  std::memcpy(bytes, "kept", 4);
  // The temporary Child forks and is joined within this one expression, so no turns are needed:
  // the child sees the parent's commit, extends it to 200000 and has ended before the checks that
  // follow.
  EXPECT_EQ(Child([&](Child&) {
              HANDLE other = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
              uint8_t* seen = view(other);
              if (seen == nullptr || platform::committedViewBytes(seen) != committed) return 1;
              if (!commit(seen, 200000) || platform::committedViewBytes(seen) < 200000) return 2;
              return std::memcmp(seen, "kept", 4) == 0 ? 0 : 3;
            }).join(),
            0);
  EXPECT_GE(platform::committedViewBytes(bytes), 200000u) << "committed by the other process";
  // Byte 150000 lies in the range only the child committed, so reading it through the parent's
  // older view shows that the memory is usable here and zeroed.
  EXPECT_EQ(bytes[150000], 0);

  HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  auto* readView = static_cast<uint8_t*>(MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(readView, nullptr);
  int local = 0;
  // In the second row the range starts inside the view but ends at 1000010, ten bytes past the
  // section, and is refused as a whole.
  const struct {
    const char* row;
    std::function<LPVOID()> call;
    DWORD error;
  } refused[] = {
      {"not in a view", [&] { return VirtualAlloc(&local, 4, MEM_COMMIT, PAGE_READWRITE); }, ERROR_INVALID_ADDRESS},
      {"past the view", [&] { return VirtualAlloc(bytes + 999990, 20, MEM_COMMIT, PAGE_READWRITE); },
       ERROR_INVALID_ADDRESS},
      {"a read-only view", [&] { return VirtualAlloc(readView, 4, MEM_COMMIT, PAGE_READWRITE); }, ERROR_INVALID_ADDRESS},
      {"reserve only", [&] { return VirtualAlloc(bytes, 4, 0x2000, PAGE_READWRITE); }, ERROR_INVALID_PARAMETER},
      {"no bytes", [&] { return VirtualAlloc(bytes, 0, MEM_COMMIT, PAGE_READWRITE); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& row : refused) {
    SetLastError(0);
    EXPECT_EQ(row.call(), nullptr) << row.row;
    EXPECT_EQ(GetLastError(), row.error) << row.row;
  }
  EXPECT_EQ(platform::committedViewBytes(&local), 0u);
  EXPECT_TRUE(UnmapViewOfFile(readView));
  EXPECT_TRUE(CloseHandle(readOnly));

  HANDLE whole = create(name + "-whole", 70000);
  uint8_t* wholeView = view(whole);
  ASSERT_NE(wholeView, nullptr);
  // The count stops at the section's size: 70000, not the 73728 bytes of the 18 pages of 4096 that
  // hold it.
  EXPECT_EQ(platform::committedViewBytes(wholeView), 70000u);
  EXPECT_TRUE(UnmapViewOfFile(wholeView));
  EXPECT_TRUE(CloseHandle(whole));
  EXPECT_TRUE(UnmapViewOfFile(bytes));
  EXPECT_TRUE(CloseHandle(mapping));
}

// On a /dev/shm with little room, a reserved section larger than the room is made, and a commit
// beyond the room fails cleanly, leaving what was committed and written; a section committed
// whole at creation fails to be made.
TEST(FileMapping, ACommitThatFindsNoMemoryFailsAndKeepsTheSection) {
  // The lambda's result is passed back as the code, so its numbers tell which step failed. The
  // room is 524288 bytes, far less than the 10000000 of either section.
  const int code = platform::testing::withSmallShm(512 * 1024, [] {
    const std::string name = objectName("map-full");
    if (create(name + "-whole", 10000000) != nullptr || GetLastError() != ERROR_NOT_ENOUGH_MEMORY) return 1;
    HANDLE mapping = createReserved(name, 10000000);
    uint8_t* bytes = view(mapping);
    if (bytes == nullptr) return 2;
    if (!commit(bytes, 65536)) return 3;
    // The pattern would reveal a failed commit that cleared or dropped memory already in use.
    std::memset(bytes, 0x5A, 65536);
    SetLastError(0);
    // 2000000 bytes cannot fit in the room, and the range includes the 65536 bytes already
    // committed, which have to survive the failure.
    if (commit(bytes, 2000000) || GetLastError() != ERROR_NOT_ENOUGH_MEMORY) return 4;
    if (platform::committedViewBytes(bytes) != 65536) return 5;
    for (int i = 0; i < 65536; ++i)
      if (bytes[i] != 0x5A) return 6;
    return commit(bytes, 131072) ? 0 : 7;  // what the failed call had taken was given back
  });
  if (code == platform::testing::kNoSmallShm) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(code, 0);
}

TEST(FileMapping, ScriptedFailuresHaveNoEffect) {
  const std::string name = objectName("map-scripted");
  using platform::MappingCall;
  platform::scriptMappingFailure(MappingCall::CreateFileMapping, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(create(name, 4096), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr) << "nothing was created";

  HANDLE mapping = create(name, 4096);
  ASSERT_NE(mapping, nullptr);
  // One failure is set for each of four calls, and each waits for its own kind of call, so the
  // order in which they are used up below does not matter.
  platform::scriptMappingFailure(MappingCall::OpenFileMapping, ERROR_ACCESS_DENIED);
  platform::scriptMappingFailure(MappingCall::MapViewOfFile, ERROR_NOT_ENOUGH_MEMORY);
  platform::scriptMappingFailure(MappingCall::UnmapViewOfFile, ERROR_INVALID_ADDRESS);
  platform::scriptMappingFailure(MappingCall::VirtualAlloc, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(view(mapping), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  uint8_t* bytes = view(mapping);
  ASSERT_NE(bytes, nullptr) << "each failure is used once";
  // A scripted failure must not do the work behind the scenes: the view has to stay mapped, which
  // the write to bytes[0] and the second unmap rely on.
  EXPECT_FALSE(UnmapViewOfFile(bytes));
  EXPECT_EQ(VirtualAlloc(bytes, 16, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  bytes[0] = 1;  // still mapped
  EXPECT_TRUE(UnmapViewOfFile(bytes));

  // This failure is cleared before any call uses it, so the view below has to succeed.
  platform::scriptMappingFailure(MappingCall::MapViewOfFile, ERROR_NOT_ENOUGH_MEMORY);
  platform::clearMappingFailures();
  bytes = view(mapping);
  EXPECT_NE(bytes, nullptr);
  EXPECT_TRUE(UnmapViewOfFile(bytes));
  EXPECT_TRUE(CloseHandle(mapping));
}

}  // namespace
