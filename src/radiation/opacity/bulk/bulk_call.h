// The bulk evaluation behind the evaluator's evaluate() and the public bulk
// call of sorvanith_opacity.h: validation, the fast path for a known law and
// the per-point path for every other object.
#pragma once

#include <Python.h>

#include "radiation/opacity/bulk/point_grid.h"
#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith::bulk {

enum class bulk_status {
    done,          // every point written
    refused,       // the object or the request was refused before any point
    entry_failed,  // an entry's error is set; `written` is the failing point
    interrupted,   // a signal handler's exception is set
};

struct bulk_outcome {
    Py_ssize_t written;  // points 0 to written - 1 are filled in every output
    bulk_status status;
    // A written point had an input outside the law's domain, or the law's
    // kernel had no value at one (bulk_kernel.h's outside bits).
    bool invalid = false;
};

// Evaluates `points` on `opacity`; the calling thread holds the lock.  The
// fast path gives the lock up from a small size on (slices.h); with
// `look_at_signals` (the caller held the lock itself) signals are looked at
// while it computes on the main thread, and every few thousand points on
// the per-point path.  An error is set unless the status is done.  Not
// noexcept: the thread may be ended where it takes the lock back
// (pthread_exit while the interpreter finalises), and must unwind.
bulk_outcome evaluate_points(PyObject *opacity, const sorvanith_opacity_points &points,
                             bool look_at_signals);

// The same over a grid: points in C order of its shape.
bulk_outcome evaluate_grid(PyObject *opacity, const point_grid &grid, bool look_at_signals);

// Makes the bulk call reachable: keeps `root` (C_OpacityBase, what counts as
// an opacity object), learns the main thread, and adds the public capsule
// and the NumPy layer's grid capsule to `module`.  0, or -1 with an error
// set.
int publish_bulk_api(PyObject *module, PyTypeObject *root) noexcept;

// How many bulk evaluations have taken the fast path in this process.
Py_ssize_t fast_path_count() noexcept;

}  // namespace sorvanith::bulk
