// The module definition of _kramers_es and its two steps.
#pragma once

#include <Python.h>

namespace sorvanith {

// The definition that PyInit__kramers_es hands to the interpreter.
extern PyModuleDef &kramers_module_definition;

// Warns when `runtime_version` (in the layout of Py_Version) is not a 3.13
// release: 0, or -1 when the warning filters turned the warning into an error.
int check_runtime_version(unsigned long runtime_version) noexcept;

}  // namespace sorvanith
