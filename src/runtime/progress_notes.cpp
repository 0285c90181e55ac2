// The notes of a failed evaluation over many points.  Each is made and added
// in C, without running Python code in between, so that no signal handler
// can raise before the note is on the exception it describes.
#include "progress_notes.h"

#include "exception_set_aside.h"
#include "py_ref.h"

namespace sorvanith {

namespace {

// Adds `note` (a new reference or null) to `exception`; whatever fails is
// dropped, and what was pending before stays pending.
void add_note(PyObject *exception, PyObject *note) noexcept {
    exception_set_aside pending;
    py_ref owned(note);
    if (owned) {
        py_ref added(PyObject_CallMethod(exception, "add_note", "O", owned.get()));
    }
}

}  // namespace

void add_interrupted_note(PyObject *exception, Py_ssize_t index, Py_ssize_t count) noexcept {
    add_note(exception, PyUnicode_FromFormat("interrupted before point %zd of %zd: points 0 to "
                                             "%zd (C order) are written",
                                             index, count, index - 1));
}

void add_failing_point_note(PyObject *exception, Py_ssize_t index, const char *first_name,
                            double first, const char *second_name, double second) noexcept {
    exception_set_aside pending;
    py_ref first_value(PyFloat_FromDouble(first));
    py_ref second_value(PyFloat_FromDouble(second));
    if (first_value && second_value) {
        add_note(exception, PyUnicode_FromFormat("while evaluating point %zd (%s=%R, %s=%R)", index,
                                                 first_name, first_value.get(), second_name,
                                                 second_value.get()));
    }
}

}  // namespace sorvanith
