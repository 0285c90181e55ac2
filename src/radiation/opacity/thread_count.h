// The thread count every evaluation takes, by one rule in one wording: 0 is
// the default count, a positive count the most threads the call may use.
// The ufuncs, the C layer, the bulk call and the public functions (through
// _evaluator._thread_count) all check it here.
#pragma once

#include <Python.h>

#include <climits>

#include "runtime/py_ref.h"

namespace sorvanith {

inline constexpr char thread_count_rule[] = "threads must be 0 (the default count) or positive";

// 0 when `threads` keeps the rule; -1 with ValueError.
inline int check_thread_count(long threads) noexcept {
    if (threads < 0) {
        PyErr_Format(PyExc_ValueError, "%s, got %ld", thread_count_rule, threads);
        return -1;
    }
    return 0;
}

// The count given from Python: None (or nothing: `object` NULL) for the
// default count, else an int by __index__, never a bool.  Counts beyond
// INT_MAX are INT_MAX, beyond any machine's cores: the bulk call uses what
// it can.  0 with `threads` set, or -1 with TypeError or ValueError.
inline int read_thread_count(PyObject *object, int &threads) noexcept {
    if (object == nullptr || object == Py_None) {
        threads = 0;
        return 0;
    }
    if (PyBool_Check(object) || !PyIndex_Check(object)) {
        const py_ref type_name(PyType_GetName(Py_TYPE(object)));
        if (type_name) {
            PyErr_Format(PyExc_TypeError, "threads must be an int or None, not %U",
                         type_name.get());
        }
        return -1;
    }
    const py_ref index(PyNumber_Index(object));
    if (!index) {
        return -1;
    }
    int overflow = 0;
    const long count = PyLong_AsLongAndOverflow(index.get(), &overflow);
    if (count == -1 && overflow == 0 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow < 0) {
        PyErr_Format(PyExc_ValueError, "%s, got %S", thread_count_rule, index.get());
        return -1;
    }
    if (overflow == 0 && check_thread_count(count) < 0) {
        return -1;
    }
    threads = overflow > 0 || count > INT_MAX ? INT_MAX : static_cast<int>(count);
    return 0;
}

}  // namespace sorvanith
