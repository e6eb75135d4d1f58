/*
 * Checks the Win32-style thread, event and wait calls by running small thread routines and
 * comparing wait results, exit codes and last errors. A routine gets its input through a pointer
 * to a struct on the test's stack, so each test waits for its threads' last use of that struct
 * before returning. Events hold routines back while a test checks the state before their end. The
 * parameterised cases run over the default thread start and over kept workers, and the fixtures
 * put the default back afterwards. The tests on thread end share g_lastWordsDone and clear it
 * before each start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/testing/keptthreads.h"
#include "platform/threads.h"
#include "platform/winerror.h"

namespace {

TEST(Events, ManualStaysSignalledAutoResetsOnWait) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  // A wait with timeout 0 polls without blocking, so each result shows the state the calls before
  // it left.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "manual reset: still signalled";
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);

  // This event was created signalled, so the first poll succeeds without a SetEvent and consumes
  // that state.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "auto reset: the wait took the signal";
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
  // The value of a closed handle must be refused. No handle is created in between, so the old
  // value cannot name a newer object.
  EXPECT_FALSE(SetEvent(manual));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Events, NamedEventsAreNotOffered) {
  // A name makes the call fail as a whole; it does not fall back to an unnamed event.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Local\\x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// Shared by a test and its gatedThread. The counter is atomic because one test polls it while the
// thread may be writing it.
struct Gate {
  HANDLE go;
  std::atomic<int> runs{0};
};

DWORD gatedThread(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  WaitForSingleObject(gate->go, INFINITE);
  // This is the last use of the gate. A test that sees the count may close the event and let the
  // struct go.
  gate->runs++;
  return 42;
}

// The handles behave alike over new system threads and over kept workers.
class ThreadStarts : public ::testing::TestWithParam<bool> {
 protected:
  // Only the true parameter installs kept workers; false leaves the default start in place.
  void SetUp() override {
    if (GetParam()) platform::testing::keepThreads(0);
  }
  void TearDown() override { platform::setSystemThreadStart(nullptr); }
};

// Bool() yields false and true, so each TEST_P runs twice, with names ending in System and Kept.
INSTANTIATE_TEST_SUITE_P(SystemAndKept, ThreadStarts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kept" : "System"; });

TEST_P(ThreadStarts, ExitCodeAndHandleSignalledAtTheEnd) {
  Gate gate;
  gate.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, gatedThread, &gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  // The routine cannot return while the gate is shut, so STILL_ACTIVE is certain here however the
  // threads are scheduled.
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(gate.runs, 1);
  CloseHandle(thread);
  CloseHandle(gate.go);
  // Without a start routine there is nothing to run, and the result is a null handle.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

// What a thread does after its routine returned (here a thread-local destructor) is over when a
// wait on its handle succeeds, or when its last handle is closed after its end.
std::atomic<bool> g_lastWordsDone{false};
// The pause makes an early signal visible: a wait that succeeded as soon as the routine returned
// would find the flag still false about 100 ms too soon.
struct LastWords {
  ~LastWords() {
    Sleep(100);
    g_lastWordsDone = true;
  }
};
DWORD threadWithLastWords(LPVOID) {
  // Constructed when control gets here, so its destructor runs on this same thread after the
  // routine has returned 7.
  thread_local LastWords words;
  (void)&words;
  return 7;
}

TEST(Threads, HandleSignalledOnlyOnceTheThreadIsGone) {
  g_lastWordsDone = false;
  HANDLE thread = CreateThread(nullptr, 0, threadWithLastWords, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(g_lastWordsDone);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  CloseHandle(thread);

  g_lastWordsDone = false;
  thread = CreateThread(nullptr, 0, threadWithLastWords, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The second half polls the exit code and never waits on the handle, which leaves CloseHandle as
  // the call that must outlast the destructor. The loop can end because 7 differs from
  // STILL_ACTIVE.
  DWORD code = STILL_ACTIVE;
  while (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) Sleep(1);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(g_lastWordsDone);
}

// The same for a wait on several handles, any or all: a library may be unloaded after it.
TEST(WaitForMultiple, ThreadHandlesSignalledOnlyOnceTheThreadsAreGone) {
  for (BOOL waitAll : {FALSE, TRUE}) {
    g_lastWordsDone = false;
    // The event is set up so that the thread decides the wait in both rounds. For "any" it stays
    // unsignalled, so only index 0 can satisfy the wait; for "all" it is signalled from the start,
    // so only the thread is outstanding.
    HANDLE threads[2] = {CreateThread(nullptr, 0, threadWithLastWords, nullptr, 0, nullptr),
                         CreateEventW(nullptr, TRUE, waitAll ? TRUE : FALSE, nullptr)};
    ASSERT_NE(threads[0], nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, waitAll, INFINITE), WAIT_OBJECT_0) << "waitAll " << waitAll;
    EXPECT_TRUE(g_lastWordsDone) << "waitAll " << waitAll;
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
  }
}

// Waits on one thread handle from several threads at once, with and without a time limit, and from
// the thread itself: each waiter gets its own answer, and every one that sees the end sees it gone.
struct SharedWait {
  HANDLE go = nullptr;
  HANDLE target = nullptr;
  DWORD milliseconds = INFINITE;
  // Starts as WAIT_FAILED, which no test expects, so a result that was never stored shows up as a
  // failure.
  std::atomic<DWORD> result{WAIT_FAILED};
};

DWORD waitingThread(LPVOID parameter) {
  auto* wait = static_cast<SharedWait*>(parameter);
  wait->result = WaitForSingleObject(wait->target, wait->milliseconds);
  return 0;
}

DWORD selfWaitingThread(LPVOID parameter) {
  auto* wait = static_cast<SharedWait*>(parameter);
  // The test stores the handle in target only after CreateThread returns, when this thread may
  // already be running. Waiting for go first ensures that target is set before it is read.
  WaitForSingleObject(wait->go, INFINITE);
  wait->result = WaitForSingleObject(wait->target, wait->milliseconds);
  return 0;
}

TEST_P(ThreadStarts, SeveralWaitersOnOneThreadEachGetTheirAnswer) {
  Gate gate;
  gate.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE target = CreateThread(nullptr, 0, gatedThread, &gate, 0, nullptr);
  ASSERT_NE(target, nullptr);
  // The waiters write into this array, so both must have ended before it goes out of scope; the
  // last loop waits for them.
  SharedWait waits[2];
  HANDLE waiters[2] = {};
  for (int i = 0; i < 2; ++i) {
    waits[i].target = target;
    waiters[i] = CreateThread(nullptr, 0, waitingThread, &waits[i], 0, nullptr);
    ASSERT_NE(waiters[i], nullptr);
  }
  Sleep(20);  // the waiters block on the target meanwhile
  EXPECT_EQ(WaitForSingleObject(target, 20), WAIT_TIMEOUT) << "a timed wait beside blocked waiters";
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(target, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 2; ++i) {
    // Each waiter stores its result before it returns, so the result is final once its own handle
    // is signalled.
    EXPECT_EQ(WaitForSingleObject(waiters[i], INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(waits[i].result.load(), WAIT_OBJECT_0) << "waiter " << i;
    CloseHandle(waiters[i]);
  }
  EXPECT_EQ(gate.runs, 1);
  CloseHandle(target);
  CloseHandle(gate.go);
}

TEST_P(ThreadStarts, AThreadWaitingOnItsOwnHandleTimesOut) {
  SharedWait wait;
  wait.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The limit is essential: the thread cannot end while it waits for its own end, so the default
  // INFINITE would hang the test.
  wait.milliseconds = 20;
  wait.target = CreateThread(nullptr, 0, selfWaitingThread, &wait, 0, nullptr);
  ASSERT_NE(wait.target, nullptr);
  SetEvent(wait.go);
  EXPECT_EQ(WaitForSingleObject(wait.target, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(wait.result.load(), WAIT_TIMEOUT);
  CloseHandle(wait.target);
  CloseHandle(wait.go);
}

TEST_P(ThreadStarts, ClosingTheHandleLeavesTheThreadRunning) {
  Gate gate;
  gate.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, gatedThread, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  // With the handle closed there is nothing left to wait on, so the counter is the only sign that
  // the routine ran.
  SetEvent(gate.go);
  while (gate.runs == 0) Sleep(1);
  CloseHandle(gate.go);
}

// A kept worker runs one routine after another, each as on a new thread; routines at the same time
// get workers of their own.
struct Probe {
  HANDLE go = nullptr;
  DWORD id = 0;
  // Starts at a value other than ERROR_SUCCESS, so a probe that never ran cannot pass the check.
  DWORD lastErrorAtStart = 0xFFFFFFFF;
  std::optional<DWORD> tokenAtStart;
};

DWORD probeThread(LPVOID parameter) {
  auto* probe = static_cast<Probe*>(parameter);
  // The starting state is recorded before the routine changes it; the other order would record its
  // own changes.
  probe->id = GetCurrentThreadId();
  probe->lastErrorAtStart = GetLastError();
  probe->tokenAtStart = platform::processFacts().threadTokenSessionId;
  SetLastError(ERROR_ACCESS_DENIED);
  platform::setThreadTokenSession(7);  // left behind on purpose
  if (probe->go != nullptr) WaitForSingleObject(probe->go, INFINITE);
  return 0;
}

// The default start comes back after each case, also when an assertion ends it early.
class KeptThreads : public ::testing::Test {
 protected:
  void TearDown() override { platform::setSystemThreadStart(nullptr); }
};

TEST_F(KeptThreads, WorkersAreReusedAndEachRoutineStartsAfresh) {
  platform::testing::keepThreads(1);
  // Read on the test's own thread as the value that every routine should find at its start.
  const std::optional<DWORD> ownToken = platform::processFacts().threadTokenSessionId;
  Probe one[3];
  // Each wait ends one routine before the next starts, so a single worker can serve all three. The
  // second and third would find ERROR_ACCESS_DENIED and session 7 if the worker kept what its
  // predecessor left.
  for (Probe& probe : one) {
    HANDLE thread = CreateThread(nullptr, 0, probeThread, &probe, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  const std::size_t workers = platform::testing::keptWorkers();
  for (const Probe& probe : one) {
    EXPECT_EQ(probe.id, one[0].id) << "one after another on one worker";
    EXPECT_EQ(probe.lastErrorAtStart, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(probe.tokenAtStart, ownToken);
  }

  // Two at once: the second cannot wait for the first's worker.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Probe both[2];
  HANDLE threads[2] = {};
  for (int i = 0; i < 2; ++i) {
    both[i].go = go;
    threads[i] = CreateThread(nullptr, 0, probeThread, &both[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  // Both routines block on go, so neither handle may be signalled yet.
  EXPECT_EQ(WaitForMultipleObjects(2, threads, FALSE, 20), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  // Both threads were alive at the same time, so their ids must differ.
  EXPECT_NE(both[0].id, both[1].id);
  // The pair may reuse earlier workers but not reduce their number: with 1 counted before, at
  // least 2 are expected now.
  EXPECT_GE(platform::testing::keptWorkers(), std::max<std::size_t>(workers, 2));
  for (HANDLE thread : threads) CloseHandle(thread);
  CloseHandle(go);
}

TEST(WaitForMultiple, AnyGivesTheFirstSignalledAllNeedsEvery) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(b);
  // An "all" wait that times out must take nothing: the next call still finds b signalled and
  // returns its index, 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT) << "a is not set";
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the multiple wait took b's signal";
  SetEvent(a);
  SetEvent(b);
  // Success here consumes b but leaves a set, so the following "any" wait returns index 0.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0) << "a is manual-reset";

  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE mixed[] = {a, mutex};
  // The mutex makes the whole call fail, even though a is signalled and would satisfy an "any"
  // wait.
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(mutex);
  CloseHandle(a);
  // The array still holds the closed handle, and one invalid entry fails the call.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED) << "a closed";
  CloseHandle(b);
}

}  // namespace
