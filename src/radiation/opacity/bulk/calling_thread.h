// Which thread calls, and how many of our threads compute in the process.
// The interpreter's main thread is the one that handles signals, and the
// one whose calls get the machine's cores by default.  Any other thread
// (Dask's and xarray's chunk threads, a thread pool, a C solver's own
// threads) is part of a caller that is itself parallel: by default it gets
// the cores that the process's other calls leave (slices.h), which is why
// every thread that computes slices is counted here.
#pragma once

#include <Python.h>

namespace sorvanith::bulk {

// Learns the main thread (threading.main_thread()), and follows it into
// forked children.  The lock is held.  0, or -1 with an error set.
int remember_main_thread() noexcept;

// True on the interpreter's main thread; any thread, lock or not.
bool calling_thread_is_main() noexcept;

// Threads of ours computing slices now, process-wide: calling threads that
// compute and every call's workers.  A forked child starts again from 0 (no
// thread survives fork but the forking one, which is in fork(), not in a
// call).
int busy_thread_count() noexcept;
void count_busy_threads(int count) noexcept;
void count_idle_threads(int count) noexcept;

// Counts up to `wanted` more busy threads as long as the count stays at most
// `cores`; answers how many it counted (0 when the cores are taken).
int reserve_busy_threads(int wanted, int cores) noexcept;

// Counts one busy thread fewer if the count is above `cores`: true when it
// did, and the thread asking leaves.
bool leave_if_busy_above(int cores) noexcept;

}  // namespace sorvanith::bulk
