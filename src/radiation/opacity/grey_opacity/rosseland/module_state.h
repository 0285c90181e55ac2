// The process-wide state of the module _kramers_es.
//
// All of it lives in static storage: zero at load (but for the interpreter
// ID), filled by the exec step and the class linkage, never freed.  It is not
// the module object's own state, whose size is 0.
#pragma once

#include <Python.h>

#include <cstdint>

#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/error_location.h"

namespace sorvanith {

// The strings the module uses as names, keys and messages, made once by the
// exec step.  Names are interned and every hash is computed in advance.
struct module_constants {
    PyObject *refusal_message = nullptr;    // "no default __reduce__ due to non-trivial __cinit__"
    PyObject *stringsource = nullptr;       // "<stringsource>"
    PyObject *class_name = nullptr;         // "C_KramersESOpacity"
    PyObject *reduce_qualname = nullptr;    // "C_KramersESOpacity.__reduce_cython__"
    PyObject *setstate_qualname = nullptr;  // "C_KramersESOpacity.__setstate_cython__"
    PyObject *kappa0 = nullptr;
    PyObject *kappa_es = nullptr;
    PyObject *pyx_state = nullptr;
    PyObject *self = nullptr;
    PyObject *pyx_vtable = nullptr;
    PyObject *getstate = nullptr;
    PyObject *reduce_ex = nullptr;
    PyObject *reduce = nullptr;
    PyObject *setstate = nullptr;
    PyObject *set_name = nullptr;
    PyObject *name = nullptr;
    PyObject *reduce_cython = nullptr;
    PyObject *setstate_cython = nullptr;
    PyObject *test = nullptr;
    PyObject *module_name = nullptr;  // the module's full dotted name
};

struct kramers_module_state {
    std::int64_t main_interpreter_id = -1;
    PyObject *module = nullptr;          // the module being or having been initialised
    PyObject *namespace_dict = nullptr;  // its namespace: globals of traceback frames
    PyObject *builtins = nullptr;
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyObject *empty_unicode = nullptr;
    module_constants constants = {};
    PyObject *reduce_code = nullptr;  // code objects of the module-level functions
    PyObject *setstate_code = nullptr;
    // Class linkage.
    PyTypeObject *grey_opacity_base = nullptr;
    const sorvanith_opacity_vtable *grey_opacity_base_vtable = nullptr;
    PyTypeObject *opacity_base = nullptr;
    const sorvanith_opacity_vtable *opacity_base_vtable = nullptr;
    const sorvanith_opacity_vtable *kramers_vtable_address = nullptr;
    line_code_cache line_codes = {};
};

extern kramers_module_state module_state;

// The module's full dotted name and its source file, as tracebacks show them.
inline constexpr const char module_full_name[] =
    "sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es";
inline constexpr const char module_source_file[] =
    "sorvanith/radiation/opacity/grey_opacity/rosseland/_kramers_es";
inline constexpr const char stringsource_file[] = "<stringsource>";

}  // namespace sorvanith
