// Module definition and initialisation of _kramers_es.
//
// All state is process-wide, so the module admits one interpreter per process
// and one module object per process: the create step refuses a second
// interpreter and hands out the module it made before, and the exec step
// refuses to initialise a second module object.
#include "module_init.h"

#include <cstdio>
#include <cstring>

#include "base_linkage.h"
#include "kramers_object.h"
#include "method_function.h"
#include "process_state.h"
#include "runtime/exception_set_aside.h"
#include "runtime/py_ref.h"

namespace sorvanith {

namespace {

// One constant string: where it is kept, its text, and whether it is a name
// (interned) rather than a message.
struct constant_definition {
    PyObject **slot;
    const char *text;
    bool interned;
};

module_constants &constants = process_state.constants;

const constant_definition constant_definitions[] = {
    {&constants.str_refusal_message, refusal_message, false},
    {&constants.str_stringsource, stringsource_file, false},
    {&constants.str_class_name, class_name, true},
    {&constants.str_reduce_qualname, reduce_function_qualname, true},
    {&constants.str_setstate_qualname, setstate_function_qualname, true},
    {&constants.str_kappa0, "kappa0", true},
    {&constants.str_kappa_es, "kappa_es", true},
    {&constants.str_pyx_state, "__pyx_state", true},
    {&constants.str_self, "self", true},
    {&constants.str_pyx_vtable, SORVANITH_OPACITY_VTABLE_KEY, true},
    {&constants.str_getstate, "__getstate__", true},
    {&constants.str_reduce_ex, "__reduce_ex__", true},
    {&constants.str_reduce, "__reduce__", true},
    {&constants.str_setstate, "__setstate__", true},
    {&constants.str_set_name, "__set_name__", true},
    {&constants.str_name, "__name__", true},
    {&constants.str_reduce_cython, reduce_cython_name, true},
    {&constants.str_setstate_cython, setstate_cython_name, true},
    {&constants.str_test, "__test__", true},
    {&constants.str_module_name, module_full_name, true},
    {nullptr, nullptr, false},
};

// Decodes, interns and then hashes every constant, in one pass each.
int create_constants() noexcept {
    for (const constant_definition *c = constant_definitions; c->slot != nullptr; ++c) {
        PyObject *text =
            PyUnicode_DecodeUTF8(c->text, static_cast<Py_ssize_t>(strlen(c->text)), nullptr);
        if (text == nullptr) {
            return -1;
        }
        if (c->interned) {
            PyUnicode_InternInPlace(&text);
        }
        Py_XSETREF(*c->slot, text);
    }
    for (const constant_definition *c = constant_definitions; c->slot != nullptr; ++c) {
        if (PyObject_Hash(*c->slot) == -1) {
            return -1;
        }
    }
    return 0;
}

// The empty tuple and bytes of the code objects, in this order.  (The empty
// string is the interpreter's own singleton: making it can neither fail nor
// allocate, and nothing here reads it.)
int create_empty_constants() noexcept {
    Py_XSETREF(process_state.empty_tuple, PyTuple_New(0));
    if (process_state.empty_tuple == nullptr) {
        return -1;
    }
    Py_XSETREF(process_state.empty_bytes, PyBytes_FromStringAndSize("", 0));
    return process_state.empty_bytes == nullptr ? -1 : 0;
}

// The code object of a module-level function: only its file name, name,
// first line and positional parameters matter.  The interpreter offers code
// objects with parameters only as unstable API (PyCode_NewEmpty has none);
// the call is checked against each release by the 3.13-only build.
PyObject *new_function_code(PyObject *name, int first_line, PyObject *parameter_names) noexcept {
    const int parameter_count = static_cast<int>(PyTuple_GET_SIZE(parameter_names));
    return reinterpret_cast<PyObject *>(PyUnstable_Code_NewWithPosOnlyArgs(
        parameter_count, 0, 0, parameter_count, 0, CO_OPTIMIZED | CO_NEWLOCALS,
        process_state.empty_bytes, process_state.empty_tuple, process_state.empty_tuple,
        parameter_names, process_state.empty_tuple, process_state.empty_tuple,
        constants.str_stringsource, name, name, first_line, process_state.empty_bytes,
        process_state.empty_bytes));
}

int create_function_codes() noexcept {
    py_ref reduce_parameters(PyTuple_Pack(1, constants.str_self));
    if (!reduce_parameters) {
        return -1;
    }
    Py_XSETREF(process_state.reduce_code,
               new_function_code(constants.str_reduce_cython, 1, reduce_parameters.get()));
    if (process_state.reduce_code == nullptr) {
        return -1;
    }
    py_ref setstate_parameters(PyTuple_Pack(2, constants.str_self, constants.str_pyx_state));
    if (!setstate_parameters) {
        return -1;
    }
    Py_XSETREF(process_state.setstate_code,
               new_function_code(constants.str_setstate_cython, 3, setstate_parameters.get()));
    return process_state.setstate_code == nullptr ? -1 : 0;
}

// Stores the module in sys.modules under its full dotted name when that key
// is free; an existing entry is left alone, whatever it holds.
int register_full_name(PyObject *module) noexcept {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    const int present = PyDict_Contains(modules, constants.str_module_name);
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    if (PyDict_SetItem(modules, constants.str_module_name, module) < 0) {
        return -1;
    }
    process_state.registered_full_name = true;
    return 0;
}

// A failed load takes out the full-name entry that it stored itself, so that
// the next import of the full name loads afresh instead of handing out this
// half-built module.  An entry that now maps to another object is someone
// else's and stays.  The load's own error stays the one raised.
void unregister_full_name(PyObject *module) noexcept {
    if (!process_state.registered_full_name) {
        return;
    }
    process_state.registered_full_name = false;
    exception_set_aside load_error;                // pending again on return, whatever happens here
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *entry = PyDict_GetItemWithError(modules, constants.str_module_name);  // borrowed
    if ((entry == nullptr && PyErr_Occurred()) ||
        (entry == module && PyDict_DelItem(modules, constants.str_module_name) < 0)) {
        PyErr_WriteUnraisable(module);
    }
}

// The module's own state block.  The definition asks for a state of size 0,
// yet the interpreter gives every module object of it a block (PyModule_ExecDef
// allocates one whenever the module holds none) and frees it only when the
// module object dies.  When the import system's create call
// (PyModule_FromDefAndSpec2) gets the recorded module back from the create
// step, it sets that module's block pointer to null without freeing the block,
// and the exec that follows allocates a new one: every re-import after removal
// from sys.modules would orphan one block.  A create step called directly
// (a custom loader, a harness, an embedding application) leaves the pointer in
// place, so the create step must not free the block itself.
//
// Instead the create step only notes the block that the recorded module holds,
// and the exec step, given the recorded module, frees the noted block when the
// module now holds another one (or none).  That is sound: only the recorded
// module ever pointed at the noted block, each block comes from a fresh
// allocation, and the module no longer points at it, so nothing does.  A block
// pointer found null by a create step keeps the earlier note, whose block is
// then orphaned.  The note is dropped whenever the recorded module is set or
// cleared, so it never outlives the module it was taken from (a module that
// dies frees its own block).
void note_handed_out_state_block(PyObject *recorded) noexcept {
    if (void *block = PyModule_GetState(recorded); block != nullptr) {
        process_state.handed_out_state_block = block;
    }
}

void free_replaced_state_block(PyObject *recorded) noexcept {
    void *noted = process_state.handed_out_state_block;
    process_state.handed_out_state_block = nullptr;
    if (noted != nullptr && noted != PyModule_GetState(recorded)) {
        PyMem_Free(noted);
    }
}

// Binds a module-level function into the namespace under `key`.
int add_module_function(fastcall_method body, PyObject *key, PyObject *qualified_name,
                        PyObject *code) noexcept {
    py_ref function(new_method_function(body, key, qualified_name, constants.str_module_name,
                                        process_state.namespace_dict, code));
    if (!function) {
        return -1;
    }
    return PyDict_SetItem(process_state.namespace_dict, key, function.get());
}

int add_test_dictionary() noexcept {
    py_ref test(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyDict_SetItem(process_state.namespace_dict, constants.str_test, test.get());
}

// Steps that run once the constants exist; each failure names its location.
struct located_step {
    int (*run)() noexcept;
    const traceback_site *site;
};

int ready_function_type() noexcept {
    return PyType_Ready(&method_function_type);
}
int register_recorded_module() noexcept {
    return register_full_name(process_state.module);
}
int add_reduce_function() noexcept {
    return add_module_function(kramers_reduce_cython, constants.str_reduce_cython,
                               constants.str_reduce_qualname, process_state.reduce_code);
}
int add_setstate_function() noexcept {
    return add_module_function(kramers_setstate_cython, constants.str_setstate_cython,
                               constants.str_setstate_qualname, process_state.setstate_code);
}

const located_step located_steps[] = {
    {ready_function_type, &init_site},
    {register_recorded_module, &init_site},
    {create_function_codes, &init_site},
    {link_kramers_class, &init_site},
    {import_root_base, &init_site},
    {add_reduce_function, &init_reduce_function_site},
    {add_setstate_function, &init_setstate_function_site},
    {add_test_dictionary, &init_site},
    {nullptr, nullptr},
};

// The steps before any traceback entry can be made: record the module, its
// namespace and builtins, check the version, make the constants.
int prepare_module(PyObject *module) noexcept {
    Py_XSETREF(process_state.module, Py_NewRef(module));
    process_state.handed_out_state_block = nullptr;
    process_state.registered_full_name = false;
    Py_XSETREF(process_state.namespace_dict, Py_XNewRef(PyModule_GetDict(module)));
    if (process_state.namespace_dict == nullptr) {
        return -1;
    }
    Py_XSETREF(process_state.builtins, PyImport_AddModuleRef("builtins"));
    if (process_state.builtins == nullptr ||
        PyObject_SetAttrString(module, "__builtins__", process_state.builtins) < 0 ||
        check_runtime_version(Py_Version) < 0 || create_empty_constants() < 0) {
        return -1;
    }
    return create_constants();
}

int module_exec(PyObject *module) noexcept {
    if (process_state.module != nullptr) {
        if (process_state.module == module) {
            free_replaced_state_block(module);
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, reinitialisation_message);
        return -1;
    }
    int failed = prepare_module(module);
    for (const located_step *step = located_steps; failed == 0 && step->run != nullptr; ++step) {
        if (step->run() < 0) {
            report_error_location(*step->site);
            failed = -1;
        }
    }
    if (failed < 0) {
        unregister_full_name(module);
        process_state.handed_out_state_block = nullptr;
        Py_CLEAR(process_state.module);
        return -1;
    }
    return 0;
}

// Copies one spec attribute into the namespace; a missing attribute is
// skipped, and so is None where `none_allowed` is false.
int copy_spec_attribute(PyObject *spec, PyObject *namespace_dict, const char *attribute,
                        const char *key, bool none_allowed) noexcept {
    PyObject *value = PyObject_GetAttrString(spec, attribute);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    py_ref owned(value);
    if (!none_allowed && value == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(namespace_dict, key, value);
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        return nullptr;
    }
    if (process_state.main_interpreter_id == -1) {
        process_state.main_interpreter_id = interpreter_id;
    } else if (process_state.main_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError, interpreter_change_message);
        return nullptr;
    }
    if (process_state.module != nullptr) {
        note_handed_out_state_block(process_state.module);
        return Py_NewRef(process_state.module);
    }
    py_ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    py_ref module(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *namespace_dict = PyModule_GetDict(module.get());  // borrowed
    if (namespace_dict == nullptr ||
        copy_spec_attribute(spec, namespace_dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, namespace_dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, namespace_dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, namespace_dict, "submodule_search_locations", "__path__", false) <
            0) {
        return nullptr;
    }
    return module.release();
}

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

constexpr const char module_doc[] = R"doc(
Combined Kramers plus electron-scattering opacity.

One class, :class:`C_KramersESOpacity`, implements the total grey opacity

.. math::

    \kappa(\rho, T) = \kappa_{\rm es} + \kappa_0\,\rho\,T^{-3.5}

The first term is the constant Thomson (electron-scattering) contribution, the
second the Kramers power law.  The Python wrapper classes
:class:`KramersFFESOpacity`, :class:`KramersBFESOpacity` and
:class:`KramersESOpacity` instantiate this class with the standard physical
defaults for ``kappa0``.

Implementation notes
--------------------
``_log_opacity`` evaluates the sum with the log-sum-exp identity, with
:math:`\kappa_>` whichever term is larger, to avoid numerical overflow and
catastrophic cancellation:

.. math::

    \ln(\kappa_{\rm es} + \kappa_{\rm KR})
        = \ln\kappa_> + \ln\left(1 + e^{\ln\kappa_< - \ln\kappa_>}\right)

The partial derivatives follow from the chain rule, with
:math:`w = \kappa_{\rm KR} / \kappa`:

.. math::

    \frac{\partial\ln\kappa}{\partial\ln\rho} = w, \qquad
    \frac{\partial\ln\kappa}{\partial\ln T} = -3.5\,w

Both need one evaluation of ``_log_opacity`` to obtain
:math:`\ln\kappa_{\rm KR}` and :math:`\ln\kappa`.
)doc";

}  // namespace

// Every release of the major and minor version built against passes, whatever
// its micro version and release level (the low 16 bits).
constexpr unsigned long release_bits = 0xFFFFUL;

int check_runtime_version(unsigned long runtime_version) noexcept {
    if ((runtime_version & ~release_bits) == (PY_VERSION_HEX & ~release_bits)) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message, version_mismatch_format, PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, module_full_name, "does not match",
                  static_cast<int>((runtime_version >> 24) & 0xFF),
                  static_cast<int>((runtime_version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

PyModuleDef kramers_module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = module_short_name,
    .m_doc = module_doc,
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace sorvanith
