#include "platform/testing/keptthreads.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/threads.h"
#include "platform/winerror.h"

namespace platform::testing {
namespace {

// One routine on a worker, shared by its handle and the worker until both are done with it.
struct Job {
  void* (*routine)(void*);
  void* argument;
  bool done = false;  // under the pool's mutex
};

struct Worker {
  std::shared_ptr<Job> job;  // under the pool's mutex
  std::condition_variable assigned;
};

// The workers live until the process ends: they are never torn down, as a host would unload
// nothing while they wait.
struct Pool {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<Worker*> idle;
  std::size_t started = 0;
};

Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

thread_local const Job* t_running = nullptr;

void* workerLoop(void* parameter) {
  auto* worker = static_cast<Worker*>(parameter);
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    worker->assigned.wait(lock, [&] { return worker->job != nullptr; });
    std::shared_ptr<Job> job = worker->job;
    lock.unlock();
    // As on a new thread: no error of the routine before, no token it left.
    SetLastError(ERROR_SUCCESS);
    clearThreadTokenSession();
    t_running = job.get();
    job->routine(job->argument);
    t_running = nullptr;
    lock.lock();
    job->done = true;
    worker->job.reset();
    p.idle.push_back(worker);
    p.finished.notify_all();
  }
}

// Under the pool's mutex.
bool startWorker(Pool& p) {
  auto* worker = new Worker;
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, workerLoop, worker) != 0) {
    delete worker;
    return false;
  }
  pthread_detach(thread);
  p.idle.push_back(worker);
  ++p.started;
  return true;
}

class KeptThread final : public SystemThread {
 public:
  explicit KeptThread(std::shared_ptr<Job> job) : m_job(std::move(job)) {}
  int join(DWORD milliseconds) override {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    const auto done = [&] { return m_job->done; };
    if (milliseconds == INFINITE) {
      p.finished.wait(lock, done);
      return 0;
    }
    return p.finished.wait_for(lock, std::chrono::milliseconds(milliseconds), done) ? 0 : ETIMEDOUT;
  }
  void detach() override {}
  bool isCaller() const override { return t_running == m_job.get(); }

 private:
  std::shared_ptr<Job> m_job;
};

std::unique_ptr<SystemThread> startKept(void* (*routine)(void*), void* argument) {
  Pool& p = pool();
  auto job = std::make_shared<Job>(Job{routine, argument});
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.idle.empty() && !startWorker(p)) return nullptr;
  Worker* worker = p.idle.back();
  p.idle.pop_back();
  worker->job = job;
  worker->assigned.notify_one();
  return std::make_unique<KeptThread>(std::move(job));
}

}  // namespace

void keepThreads(std::size_t workers) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    while (p.started < workers && startWorker(p)) {
    }
  }
  setSystemThreadStart(&startKept);
}

std::size_t keptWorkers() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.started;
}

}  // namespace platform::testing
