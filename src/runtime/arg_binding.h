// Argument binding for the Python-callable entry points of a module.
//
// Parameter names are given as a null-terminated array of pointers to the
// module's constant strings (interned, hashed at load).  `values` has one slot
// per parameter; a slot is null or owns a reference, and the entry point
// releases every slot that is not null, whatever the outcome.
#pragma once

#include <Python.h>

namespace sorvanith {

// Binds keywords to the parameters from position n_pos on.  `keywords` is a
// tuple of names whose values are keyword_values[0..n_kw-1] (fast-call form)
// or a dict (keyword_values null).  0 when every keyword is bound; -1 with an
// exception set.
Py_ssize_t bind_keywords(PyObject *keywords, PyObject *const *keyword_values,
                         PyObject **const *parameter_names, PyObject **values, Py_ssize_t n_pos,
                         Py_ssize_t n_kw, const char *function_name) noexcept;

// TypeError for a wrong number of positional arguments.
void report_positional_count(const char *function_name, bool exact, Py_ssize_t min, Py_ssize_t max,
                             Py_ssize_t given) noexcept;

// TypeError naming the first keyword of a non-empty tuple of keyword names.
void refuse_keywords(const char *function_name, PyObject *keywords) noexcept;

}  // namespace sorvanith
