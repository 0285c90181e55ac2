// method_function: the type of module-level function objects that run a
// method of the class with their first positional argument as the object.
#pragma once

#include <Python.h>

namespace sorvanith {

// The body of a method with METH_FASTCALL | METH_KEYWORDS.
using fastcall_method = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) noexcept;

// The type of those function objects; readied by the exec step.
extern PyTypeObject method_function_type;

// A new function object with the given name, qualified name, module name,
// globals and code object; null with an exception set.
PyObject *new_method_function(fastcall_method body, PyObject *name, PyObject *qualified_name,
                              PyObject *module_name, PyObject *globals, PyObject *code) noexcept;

}  // namespace sorvanith
