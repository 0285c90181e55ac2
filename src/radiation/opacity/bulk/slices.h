// Running a bound kernel over a grid of points: in slices handed out in
// order, without the interpreter lock above a small size, on the calling
// thread or on worker threads started for the call and joined before it
// returns.
#pragma once

#include <Python.h>

#include "radiation/opacity/bulk/bulk_kernel.h"
#include "radiation/opacity/bulk/point_grid.h"

namespace sorvanith::bulk {

// Points per slice: about a millisecond of one thread's work, so that a
// signal is looked at within a few milliseconds and the last slice of a
// thread leaves the others little to wait for.
inline constexpr Py_ssize_t slice_points = Py_ssize_t{1} << 15;

// Calls of fewer points keep the lock, as NumPy's own loops do below 500
// elements: giving it up and taking it back costs more than they compute.
inline constexpr Py_ssize_t lock_release_points = 500;

// The thread count that threads = 0 stands for on the calling thread: on the
// main thread the process's CPU affinity, capped by OMP_NUM_THREADS where
// that is a positive number (the cores); on any other thread the cores left,
// those less our threads computing in the process now, at least 1.  A call
// off the main thread grows towards the cores left as others finish and
// gives them back as others start (run_slices).
int default_thread_count() noexcept;

// How many threads took part in the calling thread's last call: the
// calling thread where it computed, and every worker started for the call.
// For the tests.
int threads_of_last_call() noexcept;

struct slices_outcome {
    Py_ssize_t written;  // points 0 to written - 1 (C order) are filled
    bool interrupted;    // a signal handler raised: its exception is set
    unsigned outside;    // the kernel's outside bits over the written points (bulk_kernel.h)
};

// Runs `kernel` over all of `grid` with at most `threads` threads (0: the
// default count).  The calling thread holds the lock on entry and on return.
// From lock_release_points on, it gives the lock up meanwhile.  When
// `signals_allowed` (its own caller held the lock) and it is the main thread,
// a call longer than a slice is computed by workers (one for threads = 1)
// while the calling thread waits and looks at signals every few
// milliseconds, so that neither the computation nor another Python thread
// waits for the lock meanwhile; on an exception from a signal handler the
// workers stop after their slices, so the written points are a prefix.
// Otherwise nobody looks at signals (only the main thread handles them) and
// the calling thread computes beside its workers.  With threads = 0 off the
// main thread it starts with none, and after each of its slices starts
// workers while fewer of our threads compute in the process than the cores;
// a worker leaves after a slice once more do.  If no worker can be started
// the calling thread computes alone.  Every thread that computes is counted
// busy while it does (calling_thread.h).  Not noexcept: CPython ends a
// thread that takes the lock back while the interpreter finalises
// (pthread_exit), and its unwinding passes through here.
slices_outcome run_slices(const bound_kernel &kernel, const point_grid &grid, int threads,
                          bool signals_allowed);

}  // namespace sorvanith::bulk
