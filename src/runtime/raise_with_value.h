// Raising an exception from a type and a value.
#pragma once

#include <Python.h>

namespace sorvanith {

// Makes the exception described by `type` and `value` (None: no value) the
// pending one.
void raise_with_value(PyObject *type, PyObject *value) noexcept;

}  // namespace sorvanith
