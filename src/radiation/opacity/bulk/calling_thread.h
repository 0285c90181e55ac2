// Which thread calls: the interpreter's main thread is the one that handles
// signals, and the one whose calls get the machine's cores by default.  Any
// other thread (Dask's and xarray's chunk threads, a thread pool, a C
// solver's own threads) is part of a caller that is itself parallel, and
// computes alone by default, so that the caller's threads share the cores.
#pragma once

#include <Python.h>

namespace sorvanith::bulk {

// Learns the main thread (threading.main_thread()), and follows it into
// forked children.  The lock is held.  0, or -1 with an error set.
int remember_main_thread() noexcept;

// True on the interpreter's main thread; any thread, lock or not.
bool calling_thread_is_main() noexcept;

}  // namespace sorvanith::bulk
