// _check_probe: for the checks of the suite itself, which must catch these:
// a planted leak and a C-level subclass that shows a finaliser run twice.
//
//  * planted_leak(interval[, obj]): every interval-th call keeps one block of
//    the interpreter's allocator (or, given obj, one reference to obj) for
//    ever: the smallest leak the leak hunt must catch.  The blocks stay
//    reachable from a static table, so LeakSanitizer does not report them.
//  * finalizing_subclass(base): a C-level subclass of `base`, as another
//    extension module may define one: its own tp_finalize, which counts its
//    calls, and its own tp_dealloc, which runs the finaliser and then the
//    base's deallocation.  Not a collected type, so no finalised flag hides
//    a second run of the finaliser.
#include <Python.h>

#include <cstddef>

namespace {

constexpr std::size_t planted_capacity = 1 << 16;
void *planted_blocks[planted_capacity];
std::size_t planted_count = 0;
unsigned long long block_leak_calls = 0;  // a count of its own for each kind of leak
unsigned long long reference_leak_calls = 0;

PyObject *planted_leak(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    const long long interval = nargs >= 1 ? PyLong_AsLongLong(args[0]) : -1;
    if (nargs < 1 || nargs > 2 || interval < 1) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "planted_leak(interval >= 1[, obj])");
        }
        return nullptr;
    }
    unsigned long long &calls = nargs == 2 ? reference_leak_calls : block_leak_calls;
    if (++calls % static_cast<unsigned long long>(interval) != 0) {
        Py_RETURN_NONE;
    }
    if (nargs == 2) {
        Py_INCREF(args[1]);
        Py_RETURN_NONE;
    }
    if (planted_count == planted_capacity) {
        PyErr_SetString(PyExc_RuntimeError, "planted_leak: table full");
        return nullptr;
    }
    void *block = PyMem_Malloc(16);
    if (block == nullptr) {
        return PyErr_NoMemory();
    }
    planted_blocks[planted_count++] = block;
    Py_RETURN_NONE;
}

// The subclass: one static type, readied on first request with the base it
// is given (once per process: later requests must name the same base).
Py_ssize_t finalizer_calls = 0;

void count_finalization(PyObject *) noexcept {
    ++finalizer_calls;
}

void finalizing_dealloc(PyObject *self) noexcept;

PyTypeObject finalizing_type = [] {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "_sorvanith_testing._check_probe.Finalizing";
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "A C-level subclass with its own finaliser and deallocation.";
    type.tp_dealloc = finalizing_dealloc;
    type.tp_finalize = count_finalization;
    return type;
}();

void finalizing_dealloc(PyObject *self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) != 0) {
        return;  // resurrected
    }
    finalizing_type.tp_base->tp_dealloc(self);
}

PyObject *finalizing_subclass(PyObject *, PyObject *base) noexcept {
    if (!PyType_Check(base)) {
        PyErr_SetString(PyExc_TypeError, "finalizing_subclass(base type)");
        return nullptr;
    }
    auto *base_type = reinterpret_cast<PyTypeObject *>(base);
    if (finalizing_type.tp_base == nullptr) {
        finalizing_type.tp_base = base_type;
        if (PyType_Ready(&finalizing_type) < 0) {
            return nullptr;
        }
    } else if (finalizing_type.tp_base != base_type) {
        PyErr_SetString(PyExc_ValueError, "finalizing_subclass: made from another base already");
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject *>(&finalizing_type));
}

PyObject *finalizations(PyObject *, PyObject *) noexcept {
    return PyLong_FromSsize_t(finalizer_calls);
}

PyMethodDef probe_methods[] = {
    {"planted_leak", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(planted_leak)),
     METH_FASTCALL,
     "planted_leak(interval[, obj]): keeps a block (or a reference) every interval calls."},
    {"finalizing_subclass", finalizing_subclass, METH_O,
     "finalizing_subclass(base): a C subclass with its own tp_finalize and tp_dealloc."},
    {"finalizations", finalizations, METH_NOARGS, "How often the subclass's finaliser ran."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_check_probe",
    .m_doc = "Faults planted on purpose, for the checks of the suite.",
    .m_size = 0,
    .m_methods = probe_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__check_probe(void) {
    return PyModule_Create(&probe_module);
}
