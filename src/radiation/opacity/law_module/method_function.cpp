// method_function: module-level function objects for methods of a law class.
//
// Each carries the name, qualified name, module name, globals and code object
// that introspection expects of a function, and is called with the vectorcall
// protocol: its first positional argument becomes the object, unchecked, and
// the rest go to the method as they came.
#include "method_function.h"

#include <cstddef>

#include "law_names.h"

namespace sorvanith {

namespace {

// Holds what one call needs beside what introspection reads: the vectorcall entry and the body run
// a call, while the five object fields are owned references that the collector visits and clears.
// The type is readied first, since new_method_function allocates from it, and each object is
// filled completely before the collector may see it. `name` is not owned separately: it points
// into the text of `name_object` and is valid only as long as that string lives.
struct method_function {
    PyObject_HEAD vectorcallfunc vectorcall;
    fastcall_method body;
    const char *name;
    PyObject *name_object;
    PyObject *qualified_name;
    PyObject *module_name;
    PyObject *globals;
    PyObject *code;
};

method_function *as_function(PyObject *self) noexcept {
    return reinterpret_cast<method_function *>(self);
}

// Called with (obj, state), nargs is 2 and the body receives obj, a pointer to state and a count
// of 1. Keyword values lie after the positional ones, so moving the pointer by one keeps them
// where `kwnames` expects them. An object passed by keyword doesn't count: nargs is then 0 and the
// call raises TypeError.
PyObject *call_method_function(PyObject *callable, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) noexcept {
    method_function *function = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", function->name, needs_an_argument_message);
        return nullptr;
    }
    return function->body(args[0], args + 1, nargs - 1, kwnames);
}

// The module namespace holds the function and the function holds that namespace as its globals, a
// cycle that only the collector can break. A new object field must be added both here and in
// clear_method_function.
int traverse_method_function(PyObject *self, visitproc visit, void *arg) noexcept {
    method_function *function = as_function(self);
    Py_VISIT(function->name_object);
    Py_VISIT(function->qualified_name);
    Py_VISIT(function->module_name);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    return 0;
}

int clear_method_function(PyObject *self) noexcept {
    method_function *function = as_function(self);
    Py_CLEAR(function->name_object);
    Py_CLEAR(function->qualified_name);
    Py_CLEAR(function->module_name);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    return 0;
}

void dealloc_method_function(PyObject *self) noexcept {
    // Untracking comes first, so that a collection started by the releases below can't traverse an
    // object being torn down.
    PyObject_GC_UnTrack(self);
    clear_method_function(self);
    PyObject_GC_Del(self);
}

PyObject *repr_method_function(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<method function %U at %p>", as_function(self)->qualified_name,
                                self);
}

PyMemberDef method_function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(method_function, name_object), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(method_function, qualified_name), Py_READONLY,
     nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(method_function, module_name), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(method_function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(method_function, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `tp_name` stays null here because ready_method_function_type supplies it.
PyTypeObject method_function_type = [] {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    type.tp_basicsize = sizeof(method_function);
    type.tp_dealloc = dealloc_method_function;
    type.tp_vectorcall_offset = offsetof(method_function, vectorcall);
    type.tp_repr = repr_method_function;
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_doc = PyDoc_STR("A module-level function that runs a method of the module's class.");
    type.tp_traverse = traverse_method_function;
    type.tp_clear = clear_method_function;
    type.tp_members = method_function_members;
    return type;
}();

}  // namespace

int ready_method_function_type(const char *type_name) noexcept {
    // Only the first name is taken, so a load retried after a failure leaves the type as it was.
    if (method_function_type.tp_name == nullptr) {
        method_function_type.tp_name = type_name;
    }
    return PyType_Ready(&method_function_type);
}

PyObject *new_method_function(fastcall_method body, PyObject *name, PyObject *qualified_name,
                              PyObject *module_name, PyObject *globals, PyObject *code) noexcept {
    // Fetched before the allocation, so a failure here leaves no half-filled object to release.
    const char *name_text = PyUnicode_AsUTF8(name);  // kept by the string
    if (name_text == nullptr) {
        return nullptr;
    }
    method_function *function = PyObject_GC_New(method_function, &method_function_type);
    if (function == nullptr) {
        return nullptr;
    }
    function->vectorcall = call_method_function;
    function->body = body;
    function->name = name_text;
    function->name_object = Py_NewRef(name);
    function->qualified_name = Py_NewRef(qualified_name);
    function->module_name = Py_NewRef(module_name);
    function->globals = Py_NewRef(globals);
    function->code = Py_NewRef(code);
    // PyObject_GC_New leaves the fields uninitialised, so tracking has to wait until all of them
    // are set.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject *>(function);
}

}  // namespace sorvanith
