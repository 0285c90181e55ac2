// _fake_sibling: stand-ins for the base types of opacity_base, for load tests.
//
//  * make_type: an extension type of any basic and item size, optionally
//    derived from another one made here.  Its allocation and deallocation are
//    what C_KramersESOpacity inherits from a real base: tp_alloc, vtable_ptr
//    set when the instance has room for it, and Py_TYPE(o)->tp_free.
//  * vtable_capsule: a capsule, unnamed or named, pointing at a valid
//    four-slot table whose slots return 101.0 to 104.0.
//  * Reading tables: the pointer of a capsule, an object's vtable_ptr, the
//    four slots of a table, the shared library a slot lives in, and calling a
//    slot on an object.
//  * check_runtime_version, this module's own copy of the load-time version
//    check, so that a runtime other than the running one can be fed to it.
#include <Python.h>

#include <dlfcn.h>

#include "radiation/opacity/grey_opacity/rosseland/kramers_es/kramers_es_names.h"
#include "radiation/opacity/law_module/law_module.h"
#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/py_ref.h"

namespace {

using sorvanith::py_ref;
using fast_entry = double (*)(PyObject *, double, double);

// ---------------------------------------------------------------------------
// The fake table: recognisable results, no error.

double fake_opacity(PyObject *, double, double) noexcept {
    return 101.0;
}
double fake_log_opacity(PyObject *, double, double) noexcept {
    return 102.0;
}
double fake_dlogkappa_dlogrho(PyObject *, double, double) noexcept {
    return 103.0;
}
double fake_dlogkappa_dlogT(PyObject *, double, double) noexcept {
    return 104.0;
}

sorvanith_opacity_vtable fake_vtable = {fake_opacity, fake_log_opacity, fake_dlogkappa_dlogrho,
                                        fake_dlogkappa_dlogT};

constexpr const char fake_capsule_name[] = "_sorvanith_testing._fake_sibling.vtable";

PyObject *vtable_capsule(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"named", nullptr};
    int named = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:vtable_capsule",
                                     const_cast<char **>(keywords), &named)) {
        return nullptr;
    }
    return PyCapsule_New(&fake_vtable, named ? fake_capsule_name : nullptr, nullptr);
}

PyObject *fake_table(PyObject *, PyObject *) noexcept {
    return PyLong_FromVoidPtr(&fake_vtable);
}

// ---------------------------------------------------------------------------
// Fake base types.

constexpr Py_ssize_t base_record_size = sizeof(sorvanith_opacity_base);

PyObject *fake_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr && type->tp_basicsize >= base_record_size) {
        reinterpret_cast<sorvanith_opacity_base *>(self)->vtable_ptr = &fake_vtable;
    }
    return self;
}

// Not subtype_dealloc: C_KramersESOpacity is a static type deriving from
// these, and its instances must not release a reference to their type.
void fake_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        Py_DECREF(type);
    }
}

PyObject *make_type(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"name", "basicsize", "itemsize", "base", nullptr};
    const char *name = nullptr;
    int basicsize = 0;
    int itemsize = 0;
    PyObject *base = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "si|iO:make_type", const_cast<char **>(keywords),
                                     &name, &basicsize, &itemsize, &base)) {
        return nullptr;
    }
    if (basicsize <= 0 || itemsize < 0) {
        PyErr_SetString(PyExc_ValueError, "sizes must be positive");
        return nullptr;
    }
    if (base != Py_None && !PyType_Check(base)) {
        PyErr_SetString(PyExc_TypeError, "base must be a type or None");
        return nullptr;
    }
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void *>(fake_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(fake_dealloc)},
        {0, nullptr},
    };
    // A basic size below the object header cannot be created; such a type is
    // made at header size and then shrunk.  It only serves imports that must
    // refuse it: never instantiate one.
    constexpr int header_size = sizeof(PyObject);
    PyType_Spec spec = {name, basicsize < header_size ? header_size : basicsize, itemsize,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    // The interpreter copies the name and the slots.
    PyObject *type = PyType_FromSpecWithBases(&spec, base == Py_None ? nullptr : base);
    if (type != nullptr) {
        reinterpret_cast<PyTypeObject *>(type)->tp_basicsize = basicsize;
    }
    return type;
}

// ---------------------------------------------------------------------------
// Reading tables.

PyObject *capsule_name(PyObject *, PyObject *capsule) noexcept {
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_TypeError, "not a capsule");
        return nullptr;
    }
    const char *name = PyCapsule_GetName(capsule);
    if (name == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(name);
}

PyObject *capsule_pointer(PyObject *, PyObject *capsule) noexcept {
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_TypeError, "not a capsule");
        return nullptr;
    }
    void *pointer = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
    if (pointer == nullptr) {
        return nullptr;
    }
    return PyLong_FromVoidPtr(pointer);
}

// The vtable_ptr of an object whose type has room for the base record.
PyObject *object_vtable(PyObject *, PyObject *object) noexcept {
    if (Py_TYPE(object)->tp_basicsize < base_record_size) {
        PyErr_SetString(PyExc_TypeError, "the object has no vtable_ptr");
        return nullptr;
    }
    return PyLong_FromVoidPtr(const_cast<sorvanith_opacity_vtable *>(
        reinterpret_cast<sorvanith_opacity_base *>(object)->vtable_ptr));
}

const sorvanith_opacity_vtable *table_at(PyObject *address) noexcept {
    auto *table = static_cast<const sorvanith_opacity_vtable *>(PyLong_AsVoidPtr(address));
    if (table == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_ValueError, "null table");
    }
    return table;
}

// The four slots in their order: _opacity, _log_opacity, _dlogkappa_dlogrho,
// _dlogkappa_dlogT.
constexpr fast_entry sorvanith_opacity_vtable::*const slot_members[] = {
    &sorvanith_opacity_vtable::_opacity, &sorvanith_opacity_vtable::_log_opacity,
    &sorvanith_opacity_vtable::_dlogkappa_dlogrho, &sorvanith_opacity_vtable::_dlogkappa_dlogT};
constexpr int slot_count = 4;

// The four slots of the table at `address`, as addresses.
PyObject *table_slots(PyObject *, PyObject *address) noexcept {
    const sorvanith_opacity_vtable *table = table_at(address);
    if (table == nullptr) {
        return nullptr;
    }
    py_ref slots(PyTuple_New(slot_count));
    if (!slots) {
        return nullptr;
    }
    for (int i = 0; i < slot_count; ++i) {
        PyObject *slot = PyLong_FromVoidPtr(reinterpret_cast<void *>(table->*slot_members[i]));
        if (slot == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(slots.get(), i, slot);  // steals the reference
    }
    return slots.release();
}

// The path of the shared object that holds the code at `address`.
PyObject *library_of(PyObject *, PyObject *address) noexcept {
    void *code = PyLong_AsVoidPtr(address);
    if (code == nullptr && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    Dl_info info{};
    if (dladdr(code, &info) == 0 || info.dli_fname == nullptr) {
        Py_RETURN_NONE;
    }
    return PyUnicode_DecodeFSDefault(info.dli_fname);
}

// call_slot(table_address, index, object, a, b): slot `index` of the table
// called on `object`; an error the slot leaves pending is raised.
PyObject *call_slot(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "call_slot(table_address, index, object, a, b)");
        return nullptr;
    }
    const sorvanith_opacity_vtable *table = table_at(args[0]);
    if (table == nullptr) {
        return nullptr;
    }
    const int index = PyLong_AsInt(args[1]);
    if (index == -1 && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    if (index < 0 || index >= slot_count) {
        PyErr_Format(PyExc_ValueError, "no vtable slot %d", index);
        return nullptr;
    }
    const fast_entry entry = table->*slot_members[index];
    const double a = PyFloat_AsDouble(args[3]);
    if (a == -1.0 && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    const double b = PyFloat_AsDouble(args[4]);
    if (b == -1.0 && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    const double result = entry(args[2], a, b);
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return PyFloat_FromDouble(result);
}

// ---------------------------------------------------------------------------
// The version check, fed any runtime version: (status, pending exception or
// None).  It never raises itself, so that both results can be inspected.

PyObject *check_runtime_version(PyObject *, PyObject *version) noexcept {
    const unsigned long runtime_version = PyLong_AsUnsignedLong(version);
    if (runtime_version == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    const int status = sorvanith::check_python_version(sorvanith::kramers_es::names::full_name.text,
                                                       runtime_version);
    py_ref exception(PyErr_GetRaisedException());
    return Py_BuildValue("(iO)", status, exception ? exception.get() : Py_None);
}

PyMethodDef fake_sibling_methods[] = {
    {"make_type", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_type)),
     METH_VARARGS | METH_KEYWORDS,
     "make_type(name, basicsize, itemsize=0, base=None): a fake opacity base type."},
    {"vtable_capsule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vtable_capsule)),
     METH_VARARGS | METH_KEYWORDS,
     "vtable_capsule(named=False): a capsule of the fake four-slot table."},
    {"capsule_name", capsule_name, METH_O, "The capsule's name, or None."},
    {"capsule_pointer", capsule_pointer, METH_O, "The capsule's pointer as an address."},
    {"object_vtable", object_vtable, METH_O, "The object's vtable_ptr as an address."},
    {"table_slots", table_slots, METH_O, "The four slot addresses of a table."},
    {"library_of", library_of, METH_O, "The shared object holding an address, or None."},
    {"call_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_slot)),
     METH_FASTCALL, "call_slot(table_address, index, object, a, b)."},
    {"fake_table", fake_table, METH_NOARGS, "The address of the fake table."},
    {"check_runtime_version", check_runtime_version, METH_O,
     "check_runtime_version(version) -> (status, exception or None)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef fake_sibling_module = {
    PyModuleDef_HEAD_INIT,
    "_fake_sibling",
    "Test-only stand-ins for the opacity base types, and table probes.",
    0,
    fake_sibling_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__fake_sibling(void) {
    return PyModuleDef_Init(&fake_sibling_module);
}
