// CreateThread's threads on kept workers, for test hosts that start thousands of short threads:
// under the sanitizers a new system thread costs more than the routines run on it (its allocator
// cache and stacks are mapped, touched and unmapped each time).
//
// While installed, a thread handle is signalled once its routine has returned and its worker has
// let go of it; the worker then waits for the next routine instead of ending. Each routine starts
// as on a new thread of this layer (no last error, no thread token); other thread-local values and
// the thread id stay with the worker. Not for hosts that unload a library while it runs.
#pragma once

#include <cstddef>

namespace platform::testing {

// Installs the kept workers as CreateThread's start (platform::setSystemThreadStart(nullptr) gives
// back the default), with at least `workers` of them started at once; more are started when more
// routines run at the same time. The workers stay until the process ends.
void keepThreads(std::size_t workers);
// The workers started so far (idle or busy).
std::size_t keptWorkers();

}  // namespace platform::testing
