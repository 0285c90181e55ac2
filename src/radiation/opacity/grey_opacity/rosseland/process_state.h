// The process-wide state of the module _kramers_es.
//
// All of it lives in static storage: zero at load (but for the interpreter
// ID), filled by the create step, the exec step and the class linkage, never
// freed.  It is not the module object's own state, whose size is 0: the
// module admits one interpreter and one module object per process.  The
// shared part is a law_module_state, which the shared loading fills; the
// constructor's keyword names are this module's own constants.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kramers_names.h"
#include "radiation/opacity/law_module/law_module.h"
#include "runtime/error_location.h"

namespace sorvanith {

extern law_module_state process_state;

// The constructor's keyword names, made by the exec step with the other
// constants (table in module_init.cpp).
struct kramers_keyword_names {
    PyObject *str_kappa0 = nullptr;
    PyObject *str_kappa_es = nullptr;
};
extern kramers_keyword_names keyword_names;

// Error location reporting with the module's own cache and namespace.
inline void report_error_location(const char *qualified_name, std::int32_t line,
                                  const char *file_name) noexcept {
    report_error_location(process_state.line_codes, process_state.namespace_dict, qualified_name,
                          line, file_name);
}

// The same for one of the module's own entries (kramers_names.h).
inline void report_error_location(const traceback_site &site) noexcept {
    report_error_location(process_state, site);
}

}  // namespace sorvanith
