// Running a bound kernel over many points: in slices handed out in order,
// on the calling thread or, for large calls, on worker threads started for
// the call and joined before it returns.
#pragma once

#include <Python.h>

#include "radiation/opacity/bulk/bulk_kernel.h"

namespace sorvanith::bulk {

// Points per slice: about a millisecond of one thread's work, so that a
// signal is looked at within a few milliseconds and the last slice of a
// thread leaves the others little to wait for.
inline constexpr Py_ssize_t slice_points = Py_ssize_t{1} << 15;

// The thread count that threads = 0 stands for: the process's CPU affinity,
// capped by OMP_NUM_THREADS where that is a positive number.  At least 1.
int default_thread_count() noexcept;

struct slices_outcome {
    Py_ssize_t written;  // points 0 to written - 1 are filled
    bool interrupted;    // a signal handler raised: its exception is set
};

// Runs `kernel` over all of `points` with at most `threads` threads (0: the
// default count).  One thread: the calling thread computes, slice after
// slice.  More: that many workers compute while the calling thread waits.
// With `lock_held` the calling thread holds the lock on entry and on return,
// gives it up meanwhile and takes it back every slice (or every few
// milliseconds while it waits) to look at signals; on an exception from a
// signal handler the workers stop after their slices, so the written points
// are a prefix, in order.  Without `lock_held` no signals are looked at and
// the lock is not touched.  If no worker can be started the calling thread
// computes alone.
slices_outcome run_slices(const bound_kernel &kernel, const sorvanith_opacity_points &points,
                          int threads, bool lock_held) noexcept;

}  // namespace sorvanith::bulk
