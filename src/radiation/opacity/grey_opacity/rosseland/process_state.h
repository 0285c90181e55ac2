// The process-wide state of the module _kramers_es.
//
// All of it lives in static storage: zero at load (but for the interpreter
// ID), filled by the create step, the exec step and the class linkage, never
// freed.  It is not the module object's own state, whose size is 0: the
// module admits one interpreter and one module object per process.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kramers_names.h"
#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/error_location.h"

namespace sorvanith {

// The strings the module uses as names, keys and messages, made once by the
// exec step from the table in module_init.cpp (texts from kramers_names.h).
// Names are interned and every hash is computed in advance.
struct module_constants {
    PyObject *str_refusal_message = nullptr;
    PyObject *str_stringsource = nullptr;
    PyObject *str_class_name = nullptr;
    PyObject *str_reduce_qualname = nullptr;
    PyObject *str_setstate_qualname = nullptr;
    PyObject *str_kappa0 = nullptr;
    PyObject *str_kappa_es = nullptr;
    PyObject *str_pyx_state = nullptr;
    PyObject *str_self = nullptr;
    PyObject *str_pyx_vtable = nullptr;
    PyObject *str_getstate = nullptr;
    PyObject *str_reduce_ex = nullptr;
    PyObject *str_reduce = nullptr;
    PyObject *str_setstate = nullptr;
    PyObject *str_set_name = nullptr;
    PyObject *str_name = nullptr;
    PyObject *str_reduce_cython = nullptr;
    PyObject *str_setstate_cython = nullptr;
    PyObject *str_test = nullptr;
    PyObject *str_module_name = nullptr;
};

// Every field is written by the create step, the exec step or the class
// linkage, and read afterwards.
struct kramers_process_state {
    std::int64_t main_interpreter_id = -1;
    PyObject *module = nullptr;  // the module being or having been initialised
    // The recorded module's state block as the create step last saw it
    // handed out again; the exec step frees it once the interpreter has
    // replaced it (see module_init.cpp).
    void *handed_out_state_block = nullptr;
    // Whether this exec attempt stored the module in sys.modules under its
    // full name, so that a failed attempt takes that entry out again.
    bool registered_full_name = false;
    PyObject *namespace_dict = nullptr;  // its namespace: globals of traceback frames
    PyObject *builtins = nullptr;
    PyObject *empty_tuple = nullptr;  // these two fill the code objects below
    PyObject *empty_bytes = nullptr;
    module_constants constants = {};
    PyObject *reduce_code = nullptr;  // code objects of the module-level functions
    PyObject *setstate_code = nullptr;
    // Class linkage: the base types whose allocation and deallocation the
    // class inherits (the root is held to keep it alive with its table).
    PyTypeObject *grey_opacity_base = nullptr;
    PyTypeObject *opacity_base = nullptr;
    line_code_cache line_codes = {};
};

extern kramers_process_state process_state;

// Error location reporting with the module's own cache and namespace.
inline void report_error_location(const char *qualified_name, std::int32_t line,
                                  const char *file_name) noexcept {
    report_error_location(process_state.line_codes, process_state.namespace_dict, qualified_name,
                          line, file_name);
}

// The same for one of the module's own entries (kramers_names.h).
inline void report_error_location(const traceback_site &site) noexcept {
    report_error_location(site.qualified_name, site.line, site.file_name);
}

}  // namespace sorvanith
