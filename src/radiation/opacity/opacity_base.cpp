// sorvanith.radiation.opacity.opacity_base: our own small stand-in for the
// sibling module of that name, which lies outside the module _kramers_es.  It
// offers only what _kramers_es and the C interface rely on (listed in
// docs/architecture.md), so that the package builds, loads and is tested on
// its own; a real sibling replaces it without a change to _kramers_es.
//
// C_OpacityBase's instances are the base record (object header, vtable_ptr);
// C_GreyOpacityBase derives from it and adds no field.  Each publishes its own
// four-slot table as an unnamed capsule under "__pyx_vtable__" in its own type
// dictionary.  Their operations are abstract: each raises NotImplementedError
// and returns 0.0, taking the interpreter lock to raise when its caller does
// not hold it.  The module also publishes the header's versions:
// C_ABI_VERSION, C_FEATURE_VERSION and, for modules built against older
// headers, C_API_VERSION.
#include <Python.h>

#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/interpreter_lock.h"
#include "runtime/py_ref.h"

namespace {

// Not noexcept, as every entry that takes the lock (interpreter_lock.h).
double raise_not_implemented(const char *operation) {
    sorvanith::interpreter_lock lock;
    PyErr_Format(PyExc_NotImplementedError, "%s() is abstract in the opacity base types",
                 operation);
    return 0.0;
}

double abstract_opacity(PyObject *, double, double) {
    return raise_not_implemented("_opacity");
}
double abstract_log_opacity(PyObject *, double, double) {
    return raise_not_implemented("_log_opacity");
}
double abstract_dlogkappa_dlogrho(PyObject *, double, double) {
    return raise_not_implemented("_dlogkappa_dlogrho");
}
double abstract_dlogkappa_dlogT(PyObject *, double, double) {
    return raise_not_implemented("_dlogkappa_dlogT");
}

// Both types share the abstract operations, each in a table of its own.
sorvanith_opacity_vtable opacity_base_vtable = {
    abstract_opacity, abstract_log_opacity, abstract_dlogkappa_dlogrho, abstract_dlogkappa_dlogT};
sorvanith_opacity_vtable grey_opacity_base_vtable = opacity_base_vtable;

// Accepts and ignores any arguments: subclasses bind their own.
PyObject *opacity_base_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    reinterpret_cast<sorvanith_opacity_base *>(self)->vtable_ptr = &opacity_base_vtable;
    return self;
}

PyObject *grey_opacity_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *self = opacity_base_new(type, args, kwargs);
    if (self != nullptr) {
        reinterpret_cast<sorvanith_opacity_base *>(self)->vtable_ptr = &grey_opacity_base_vtable;
    }
    return self;
}

// Releases the object completely, whatever subclass it belongs to.
void opacity_base_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
}

PyTypeObject opacity_base_type = [] {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "sorvanith.radiation.opacity.opacity_base.C_OpacityBase";
    type.tp_basicsize = sizeof(sorvanith_opacity_base);
    type.tp_dealloc = opacity_base_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc =
        PyDoc_STR("Root of every opacity object: the record prefix and the C-level vtable.");
    type.tp_new = opacity_base_new;
    return type;
}();

PyTypeObject grey_opacity_base_type = [] {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "sorvanith.radiation.opacity.opacity_base.C_GreyOpacityBase";
    type.tp_basicsize = sizeof(sorvanith_opacity_base);
    type.tp_dealloc = opacity_base_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = PyDoc_STR("Base of the grey (frequency-averaged) opacities.");
    type.tp_base = &opacity_base_type;
    type.tp_new = grey_opacity_base_new;
    return type;
}();

// Readies `type`, publishes its table under "__pyx_vtable__" in its own
// dictionary and adds it to `module`.  tp_dict is written directly, as
// generated extension types publish their tables: a plain store into the
// type's own dictionary, then the type told.
int add_opacity_type(PyObject *module, PyTypeObject *type,
                     sorvanith_opacity_vtable *table) noexcept {
    if (PyType_Ready(type) < 0) {
        return -1;
    }
    sorvanith::py_ref capsule(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule ||
        PyDict_SetItemString(type->tp_dict, SORVANITH_OPACITY_VTABLE_KEY, capsule.get()) < 0) {
        return -1;
    }
    PyType_Modified(type);
    return PyModule_AddType(module, type);
}

int opacity_base_exec(PyObject *module) noexcept {
    // The versions of the header these types were built against, which
    // sorvanith_opacity_import_root_type() compares with its own; and the one
    // number that headers before the feature version compared.
    if (PyModule_AddIntConstant(module, SORVANITH_OPACITY_ABI_VERSION_ATTRIBUTE,
                                SORVANITH_OPACITY_ABI_VERSION) < 0 ||
        PyModule_AddIntConstant(module, SORVANITH_OPACITY_FEATURE_VERSION_ATTRIBUTE,
                                SORVANITH_OPACITY_FEATURE_VERSION) < 0 ||
        PyModule_AddIntConstant(module, SORVANITH_OPACITY_API_VERSION_ATTRIBUTE,
                                SORVANITH_OPACITY_API_VERSION) < 0) {
        return -1;
    }
    if (add_opacity_type(module, &opacity_base_type, &opacity_base_vtable) < 0) {
        return -1;
    }
    return add_opacity_type(module, &grey_opacity_base_type, &grey_opacity_base_vtable);
}

PyModuleDef_Slot opacity_base_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(opacity_base_exec)},
    {0, nullptr},
};

PyModuleDef opacity_base_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "opacity_base",
    .m_doc = PyDoc_STR("Base types of every opacity object: C_OpacityBase and C_GreyOpacityBase."),
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = opacity_base_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_opacity_base(void) {
    return PyModuleDef_Init(&opacity_base_module);
}
