// law_module: what every opacity-law module of the package shares in
// loading, written once and run on each module's own state and tables.
//
// An opacity-law module (such as _kramers_es) defines one extension class
// derived from C_GreyOpacityBase.  Its state is process-wide, in static
// storage: a static class cannot belong to one module object, so neither can
// what it uses.  Each module keeps one record that begins with
// law_module_state, fills a law_module_description with its tables, names
// and traceback sites, and hands that description to the create and exec
// steps here, as report_error_location takes a module's cache and globals.
#pragma once

#include <Python.h>

#include <cstdint>

#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/error_location.h"

namespace sorvanith {

// The strings every law module uses as names, keys and messages, made once by
// the exec step (module_loading.cpp holds their table) before and after the
// module's own constants.  Names are interned and every hash is computed in
// advance.
struct law_module_constants {
    PyObject *str_refusal_message = nullptr;
    PyObject *str_stringsource = nullptr;
    PyObject *str_class_name = nullptr;
    PyObject *str_reduce_qualname = nullptr;
    PyObject *str_setstate_qualname = nullptr;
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

// The process-wide state of one law module: zero at load but for the
// interpreter ID, filled by the create step, the exec step and the class
// linkage, never freed.  Each module's own record derives from it and adds
// the constants only it uses.
struct law_module_state {
    std::int64_t main_interpreter_id = -1;
    PyObject *module = nullptr;  // the module being or having been initialised
    // The recorded module's state block as the create step last saw it
    // handed out again; the exec step frees it once the interpreter has
    // replaced it (see module_loading.cpp).
    void *handed_out_state_block = nullptr;
    // Whether this exec attempt stored the module in sys.modules under its
    // full name, so that a failed attempt takes that entry out again.
    bool registered_full_name = false;
    PyObject *namespace_dict = nullptr;  // its namespace: globals of traceback frames
    PyObject *builtins = nullptr;
    PyObject *empty_tuple = nullptr;  // these two fill the code objects below
    PyObject *empty_bytes = nullptr;
    law_module_constants constants = {};
    PyObject *reduce_code = nullptr;  // code objects of the module-level functions
    PyObject *setstate_code = nullptr;
    // Class linkage: the base types whose allocation and deallocation the
    // class inherits (the root is held to keep it alive with its table).
    PyTypeObject *grey_opacity_base = nullptr;
    PyTypeObject *opacity_base = nullptr;
    line_code_cache line_codes = {};
};

// Error location reporting with a module's own cache and namespace.
inline void report_error_location(law_module_state &state, const traceback_site &site) noexcept {
    report_error_location(state.line_codes, state.namespace_dict, site);
}

// One constant string: where it is kept, its text, and whether it is a name
// (interned) rather than a message.  Tables end with a null slot.
struct constant_definition {
    PyObject **slot;
    const char *text;
    bool interned;
};

// The body of a method with METH_FASTCALL | METH_KEYWORDS.
using fastcall_method = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) noexcept;

// The fixed texts of one module that loading shows its users.
struct law_module_texts {
    const char *short_name;  // the last component: the definition's name
    const char *full_name;   // the dotted name, in the version warning
    const char *doc;         // the module docstring
    const char *reinitialisation_message;
    const char *function_type_name;  // the type of its module-level functions
    const char *class_name;
    const char *reduce_function_qualname;  // relative to the module
    const char *setstate_function_qualname;
};

// Everything the shared loading needs to know of one module.
struct law_module_description {
    law_module_state &state;
    // The module's own constants (its constructor's keyword names), made
    // with the shared ones; ends with a null slot.
    const constant_definition *constants;
    law_module_texts texts;
    // The class, its own table and the law's four operations that fill it.
    PyTypeObject &class_type;
    sorvanith_opacity_vtable &class_vtable;
    const sorvanith_opacity_vtable &operations;
    // The pickling refusals: the class's methods and the bodies of the
    // module-level functions of the same names.
    fastcall_method reduce_body;
    fastcall_method setstate_body;
    // The exec step's traceback entries: any failure once the constants
    // exist, and the two module-level functions.
    traceback_site init_site;
    traceback_site init_reduce_function_site;
    traceback_site init_setstate_function_site;
};

// The create step: a new reference to the module object (or the recorded
// one), or null with an exception set.
PyObject *create_law_module(const law_module_description &module, PyObject *spec) noexcept;

// The exec step: 0, or -1 with an exception set.
int exec_law_module(const law_module_description &module, PyObject *module_object) noexcept;

// Warns when `runtime_version` (in the layout of Py_Version) is not a release
// of the Python version built against, naming the module by `full_name`: 0,
// or -1 when the warning filters turned the warning into an error.
int check_python_version(const char *full_name, unsigned long runtime_version) noexcept;

// The module definition of a law module, made from its description: no
// methods, the create and exec steps above, no per-module state.
template <const law_module_description &module>
struct law_module_definition {
    static PyObject *create(PyObject *spec, PyModuleDef *) noexcept {
        return create_law_module(module, spec);
    }
    static int exec(PyObject *module_object) noexcept {
        return exec_law_module(module, module_object);
    }
    static inline PyMethodDef methods[] = {
        {nullptr, nullptr, 0, nullptr},
    };
    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void *>(create)},
        {Py_mod_exec, reinterpret_cast<void *>(exec)},
        {0, nullptr},
    };
    static inline PyModuleDef definition = {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = module.texts.short_name,
        .m_doc = module.texts.doc,
        .m_size = 0,
        .m_methods = methods,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
};

}  // namespace sorvanith
