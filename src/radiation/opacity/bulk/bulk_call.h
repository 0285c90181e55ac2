// The bulk evaluation behind the evaluator's evaluate() and the public bulk
// call of sorvanith_opacity.h: validation, the fast path for a known law and
// the per-point path for every other object.
#pragma once

#include <Python.h>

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
};

// Evaluates `points` on `opacity`; the calling thread holds the lock.  With
// `look_at_signals` the lock is given up while the fast path computes and
// signals are looked at between slices (and every few thousand points on the
// per-point path); without, the lock is still given up for the fast path
// but no signal is looked at.  An error is set unless the status is done.
bulk_outcome evaluate_points(PyObject *opacity, const sorvanith_opacity_points &points,
                             bool look_at_signals) noexcept;

// Makes the bulk call reachable: keeps `root` (C_OpacityBase, what counts as
// an opacity object) and adds the capsule to `module`.  0, or -1 with an
// error set.
int publish_bulk_api(PyObject *module, PyTypeObject *root) noexcept;

// How many bulk evaluations have taken the fast path in this process.
Py_ssize_t fast_path_count() noexcept;

}  // namespace sorvanith::bulk
