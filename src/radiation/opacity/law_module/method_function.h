// method_function: the type of module-level function objects that run a
// method of a law module's class with their first positional argument as the
// object.
#pragma once

#include <Python.h>

#include "law_module.h"

namespace sorvanith {

// Readies the type of those function objects under `type_name` (kept by the
// caller): 0, or -1 with an exception set.  Each extension module links its
// own copy of this type, so each names it after itself.
int ready_method_function_type(const char *type_name) noexcept;

// A new function object with the given name, qualified name, module name,
// globals and code object; null with an exception set.
PyObject *new_method_function(fastcall_method body, PyObject *name, PyObject *qualified_name,
                              PyObject *module_name, PyObject *globals, PyObject *code) noexcept;

}  // namespace sorvanith
