// Module creation and initialisation of a law module.
//
// All state is process-wide, so a law module admits one interpreter per
// process and one module object per process: the create step refuses a
// second interpreter and hands out the module it made before, and the exec
// step refuses to initialise a second module object.
#include <cstdio>
#include <cstring>

#include "base_linkage.h"
#include "law_module.h"
#include "law_names.h"
#include "method_function.h"
#include "runtime/exception_set_aside.h"
#include "runtime/py_ref.h"

namespace sorvanith {

namespace {

// Decodes, interns and then hashes every constant, in one pass each.
int create_constants(const constant_definition *definitions) noexcept {
    for (const constant_definition *c = definitions; c->slot != nullptr; ++c) {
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
    for (const constant_definition *c = definitions; c->slot != nullptr; ++c) {
        if (PyObject_Hash(*c->slot) == -1) {
            return -1;
        }
    }
    return 0;
}

// The constants every law module has, around the module's own (its
// keyword names), in the order they are made.
int create_shared_constants(const law_module_description &module) noexcept {
    law_module_constants &constants = module.state.constants;
    const law_module_texts &texts = module.texts;
    const constant_definition before_own[] = {
        {&constants.str_refusal_message, refusal_message, false},
        {&constants.str_stringsource, stringsource_file, false},
        {&constants.str_class_name, texts.class_name, true},
        {&constants.str_reduce_qualname, texts.reduce_function_qualname, true},
        {&constants.str_setstate_qualname, texts.setstate_function_qualname, true},
        {nullptr, nullptr, false},
    };
    const constant_definition after_own[] = {
        {&constants.str_pyx_state, pyx_state_name, true},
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
        {&constants.str_module_name, texts.full_name, true},
        {nullptr, nullptr, false},
    };
    if (create_constants(before_own) < 0 || create_constants(module.constants) < 0) {
        return -1;
    }
    return create_constants(after_own);
}

// The empty tuple and bytes of the code objects, in this order.  (The empty
// string is the interpreter's own singleton: making it can neither fail nor
// allocate, and nothing here reads it.)
int create_empty_constants(law_module_state &state) noexcept {
    Py_XSETREF(state.empty_tuple, PyTuple_New(0));
    if (state.empty_tuple == nullptr) {
        return -1;
    }
    Py_XSETREF(state.empty_bytes, PyBytes_FromStringAndSize("", 0));
    return state.empty_bytes == nullptr ? -1 : 0;
}

// The code object of a module-level function: only its file name, name,
// first line and positional parameters matter.  The interpreter offers code
// objects with parameters only as unstable API (PyCode_NewEmpty has none);
// the call is checked against each release by the 3.13-only build.
PyObject *new_function_code(const law_module_state &state, PyObject *name, int first_line,
                            PyObject *parameter_names) noexcept {
    const int parameter_count = static_cast<int>(PyTuple_GET_SIZE(parameter_names));
    return reinterpret_cast<PyObject *>(PyUnstable_Code_NewWithPosOnlyArgs(
        parameter_count, 0, 0, parameter_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, state.empty_bytes,
        state.empty_tuple, state.empty_tuple, parameter_names, state.empty_tuple, state.empty_tuple,
        state.constants.str_stringsource, name, name, first_line, state.empty_bytes,
        state.empty_bytes));
}

int create_function_codes(const law_module_description &module) noexcept {
    law_module_state &state = module.state;
    const law_module_constants &constants = state.constants;
    py_ref reduce_parameters(PyTuple_Pack(1, constants.str_self));
    if (!reduce_parameters) {
        return -1;
    }
    Py_XSETREF(state.reduce_code,
               new_function_code(state, constants.str_reduce_cython, 1, reduce_parameters.get()));
    if (state.reduce_code == nullptr) {
        return -1;
    }
    py_ref setstate_parameters(PyTuple_Pack(2, constants.str_self, constants.str_pyx_state));
    if (!setstate_parameters) {
        return -1;
    }
    Py_XSETREF(state.setstate_code, new_function_code(state, constants.str_setstate_cython, 3,
                                                      setstate_parameters.get()));
    return state.setstate_code == nullptr ? -1 : 0;
}

// Stores the module in sys.modules under its full dotted name when that key
// is free; an existing entry is left alone, whatever it holds.
int register_full_name(const law_module_description &module) noexcept {
    law_module_state &state = module.state;
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    const int present = PyDict_Contains(modules, state.constants.str_module_name);
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    if (PyDict_SetItem(modules, state.constants.str_module_name, state.module) < 0) {
        return -1;
    }
    state.registered_full_name = true;
    return 0;
}

// A failed load takes out the full-name entry that it stored itself, so that
// the next import of the full name loads afresh instead of handing out this
// half-built module.  An entry that now maps to another object is someone
// else's and stays.  The load's own error stays the one raised.
void unregister_full_name(law_module_state &state, PyObject *module) noexcept {
    if (!state.registered_full_name) {
        return;
    }
    state.registered_full_name = false;
    exception_set_aside load_error;                // pending again on return, whatever happens here
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *entry =
        PyDict_GetItemWithError(modules, state.constants.str_module_name);  // borrowed
    if ((entry == nullptr && PyErr_Occurred()) ||
        (entry == module && PyDict_DelItem(modules, state.constants.str_module_name) < 0)) {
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
void note_handed_out_state_block(law_module_state &state) noexcept {
    if (void *block = PyModule_GetState(state.module); block != nullptr) {
        state.handed_out_state_block = block;
    }
}

void free_replaced_state_block(law_module_state &state) noexcept {
    void *noted = state.handed_out_state_block;
    state.handed_out_state_block = nullptr;
    if (noted != nullptr && noted != PyModule_GetState(state.module)) {
        PyMem_Free(noted);
    }
}

// Binds a module-level function into the namespace under `key`.
int add_module_function(const law_module_state &state, fastcall_method body, PyObject *key,
                        PyObject *qualified_name, PyObject *code) noexcept {
    py_ref function(new_method_function(body, key, qualified_name, state.constants.str_module_name,
                                        state.namespace_dict, code));
    if (!function) {
        return -1;
    }
    return PyDict_SetItem(state.namespace_dict, key, function.get());
}

int ready_function_type(const law_module_description &module) noexcept {
    return ready_method_function_type(module.texts.function_type_name);
}
int add_reduce_function(const law_module_description &module) noexcept {
    const law_module_state &state = module.state;
    return add_module_function(state, module.reduce_body, state.constants.str_reduce_cython,
                               state.constants.str_reduce_qualname, state.reduce_code);
}
int add_setstate_function(const law_module_description &module) noexcept {
    const law_module_state &state = module.state;
    return add_module_function(state, module.setstate_body, state.constants.str_setstate_cython,
                               state.constants.str_setstate_qualname, state.setstate_code);
}
int add_test_dictionary(const law_module_description &module) noexcept {
    py_ref test(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyDict_SetItem(module.state.namespace_dict, module.state.constants.str_test, test.get());
}
int import_module_root_base(const law_module_description &module) noexcept {
    return import_root_base(module.state);
}

// Steps that run once the constants exist; each failure names its location.
struct located_step {
    int (*run)(const law_module_description &) noexcept;
    traceback_site law_module_description::*site;
};

const located_step located_steps[] = {
    {ready_function_type, &law_module_description::init_site},
    {register_full_name, &law_module_description::init_site},
    {create_function_codes, &law_module_description::init_site},
    {link_law_class, &law_module_description::init_site},
    {import_module_root_base, &law_module_description::init_site},
    {add_reduce_function, &law_module_description::init_reduce_function_site},
    {add_setstate_function, &law_module_description::init_setstate_function_site},
    {add_test_dictionary, &law_module_description::init_site},
    {nullptr, nullptr},
};

// The steps before any traceback entry can be made: record the module, its
// namespace and builtins, check the version, make the constants.
int prepare_module(const law_module_description &module, PyObject *module_object) noexcept {
    law_module_state &state = module.state;
    Py_XSETREF(state.module, Py_NewRef(module_object));
    state.handed_out_state_block = nullptr;
    state.registered_full_name = false;
    Py_XSETREF(state.namespace_dict, Py_XNewRef(PyModule_GetDict(module_object)));
    if (state.namespace_dict == nullptr) {
        return -1;
    }
    Py_XSETREF(state.builtins, PyImport_AddModuleRef("builtins"));
    if (state.builtins == nullptr ||
        PyObject_SetAttrString(module_object, "__builtins__", state.builtins) < 0 ||
        check_python_version(module.texts.full_name, Py_Version) < 0 ||
        create_empty_constants(state) < 0) {
        return -1;
    }
    return create_shared_constants(module);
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

// Every release of the major and minor version built against passes, whatever
// its micro version and release level (the low 16 bits).
constexpr unsigned long release_bits = 0xFFFFUL;

}  // namespace

int exec_law_module(const law_module_description &module, PyObject *module_object) noexcept {
    law_module_state &state = module.state;
    if (state.module != nullptr) {
        if (state.module == module_object) {
            free_replaced_state_block(state);
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, module.texts.reinitialisation_message);
        return -1;
    }
    int failed = prepare_module(module, module_object);
    for (const located_step *step = located_steps; failed == 0 && step->run != nullptr; ++step) {
        if (step->run(module) < 0) {
            report_error_location(state, module.*(step->site));
            failed = -1;
        }
    }
    if (failed < 0) {
        unregister_full_name(state, module_object);
        state.handed_out_state_block = nullptr;
        Py_CLEAR(state.module);
        return -1;
    }
    return 0;
}

PyObject *create_law_module(const law_module_description &module, PyObject *spec) noexcept {
    law_module_state &state = module.state;
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        return nullptr;
    }
    if (state.main_interpreter_id == -1) {
        state.main_interpreter_id = interpreter_id;
    } else if (state.main_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError, interpreter_change_message);
        return nullptr;
    }
    if (state.module != nullptr) {
        note_handed_out_state_block(state);
        return Py_NewRef(state.module);
    }
    py_ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    py_ref module_object(PyModule_NewObject(name.get()));
    if (!module_object) {
        return nullptr;
    }
    PyObject *namespace_dict = PyModule_GetDict(module_object.get());  // borrowed
    if (namespace_dict == nullptr ||
        copy_spec_attribute(spec, namespace_dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, namespace_dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, namespace_dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, namespace_dict, "submodule_search_locations", "__path__", false) <
            0) {
        return nullptr;
    }
    return module_object.release();
}

int check_python_version(const char *full_name, unsigned long runtime_version) noexcept {
    if ((runtime_version & ~release_bits) == (PY_VERSION_HEX & ~release_bits)) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message, version_mismatch_format, PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, full_name, "does not match",
                  static_cast<int>((runtime_version >> 24) & 0xFF),
                  static_cast<int>((runtime_version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace sorvanith
