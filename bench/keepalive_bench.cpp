// The card keep-alive's start and stop (a thread that waits on its stop event in 250 ms polls,
// stopped before its first poll, as in a PIN entry point) against the same done with a plain
// pthread, a mutex and a condition variable: the CPU time of the whole process per start and
// stop (the new thread's own work included). The handle is never asked for its status: the stop
// comes before the first poll ends.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include "scframework/iso7816/cardkeepalive.h"

namespace {

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A status-free stand-in for the keep-alive's loop: wait 250 ms for the stop, then end.
struct PlainKeepAlive {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t stopped = PTHREAD_COND_INITIALIZER;
  bool stop = false;
  pthread_t thread{};
  static void* loop(void* self) {
    auto* k = static_cast<PlainKeepAlive*>(self);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 250000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&k->mutex);
    while (!k->stop && pthread_cond_timedwait(&k->stopped, &k->mutex, &until) == 0) {
    }
    pthread_mutex_unlock(&k->mutex);
    return nullptr;
  }
  PlainKeepAlive() { pthread_create(&thread, nullptr, loop, this); }
  ~PlainKeepAlive() {
    pthread_mutex_lock(&mutex);
    stop = true;
    pthread_cond_broadcast(&stopped);
    pthread_mutex_unlock(&mutex);
    pthread_join(thread, nullptr);
  }
};

template <typename KeepAlive>
void startAndStop(benchmark::State& state) {
  for (auto _ : state) {
    const double start = cpuSeconds();
    { KeepAlive keepAlive; }
    state.SetIterationTime(cpuSeconds() - start);
  }
}

struct CardKeepAliveOnAHandle : scframework::iso7816::CardKeepAlive {
  CardKeepAliveOnAHandle() : CardKeepAlive(1) {}
};

}  // namespace

BENCHMARK(startAndStop<CardKeepAliveOnAHandle>)->Name("CardKeepAlive")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(startAndStop<PlainKeepAlive>)->Name("pthread")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
