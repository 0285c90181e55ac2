// The notes that say how far a failed evaluation over many points got, one
// text for every caller that adds them (the evaluator's C layer, the ufuncs'
// small call and the public functions' interrupt note).
#pragma once

#include <Python.h>

namespace sorvanith {

// Adds to `exception` the note of an interrupted evaluation: points 0 to
// index - 1 of `count`, in C order, are written.  The exception is kept
// whatever happens to the note, and nothing is left pending.
void add_interrupted_note(PyObject *exception, Py_ssize_t index, Py_ssize_t count) noexcept;

// Adds to `exception` the note naming the point `index` at which an entry
// failed, with its two inputs by name.  Kept and left as above.
void add_failing_point_note(PyObject *exception, Py_ssize_t index, const char *first_name,
                            double first, const char *second_name, double second) noexcept;

}  // namespace sorvanith
