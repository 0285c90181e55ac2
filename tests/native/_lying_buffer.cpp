// _lying_buffer: a buffer exporter whose byte length need not agree with its
// shape, as a faulty C extension may export, so that the tests can show that
// a consumer refuses it before it reads or writes a single item.
//
// LyingBuffer(items, shape) owns `items` doubles, zeroed, and exports them
// writable as format "d" with the given shape and C-contiguous strides, but
// with the byte length of its `items` doubles, whatever the shape says.
// values() gives the doubles it owns, so a test can see that none was written.
#include <Python.h>

#include <cstddef>
#include <new>

#include "runtime/py_ref.h"

namespace {

using sorvanith::py_ref;

constexpr int max_axes = 8;

struct lying_buffer {
    PyObject_HEAD double *items;
    Py_ssize_t item_count;
    int ndim;
    Py_ssize_t shape[max_axes];
    Py_ssize_t strides[max_axes];
};

lying_buffer *as_lying(PyObject *self) noexcept {
    return reinterpret_cast<lying_buffer *>(self);
}

// Reads `shape` (a tuple of non-negative ints) into the record.
bool read_shape(lying_buffer *record, PyObject *shape) noexcept {
    if (!PyTuple_Check(shape) || PyTuple_GET_SIZE(shape) > max_axes) {
        PyErr_Format(PyExc_TypeError, "shape must be a tuple of at most %d ints", max_axes);
        return false;
    }
    record->ndim = static_cast<int>(PyTuple_GET_SIZE(shape));
    for (int axis = 0; axis < record->ndim; ++axis) {
        record->shape[axis] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, axis));
        if (record->shape[axis] == -1 && PyErr_Occurred()) {
            return false;
        }
        if (record->shape[axis] < 0) {
            PyErr_SetString(PyExc_ValueError, "extents must not be negative");
            return false;
        }
    }
    Py_ssize_t stride = Py_ssize_t{sizeof(double)};
    for (int axis = record->ndim - 1; axis >= 0; --axis) {
        record->strides[axis] = stride;
        stride *= record->shape[axis];
    }
    return true;
}

PyObject *lying_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    static const char *const keywords[] = {"items", "shape", nullptr};
    Py_ssize_t item_count = 0;
    PyObject *shape = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "nO:LyingBuffer", const_cast<char **>(keywords),
                                     &item_count, &shape)) {
        return nullptr;
    }
    if (item_count < 0 || item_count > (1 << 20)) {
        PyErr_SetString(PyExc_ValueError, "items must lie in [0, 2**20]");
        return nullptr;
    }
    py_ref self(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    lying_buffer *record = as_lying(self.get());
    if (!read_shape(record, shape)) {
        return nullptr;
    }
    // One more than asked, so that an empty buffer still has an address.
    record->items = new (std::nothrow) double[static_cast<std::size_t>(item_count) + 1]();
    if (record->items == nullptr) {
        return PyErr_NoMemory();
    }
    record->item_count = item_count;
    return self.release();
}

void lying_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    delete[] as_lying(self)->items;
    type->tp_free(self);
    Py_DECREF(type);
}

int lying_getbuffer(PyObject *self, Py_buffer *view, int flags) noexcept {
    lying_buffer *record = as_lying(self);
    if ((flags & PyBUF_ND) != PyBUF_ND) {
        PyErr_SetString(PyExc_BufferError, "LyingBuffer exports only with its shape");
        view->obj = nullptr;
        return -1;
    }
    view->buf = record->items;
    view->obj = Py_NewRef(self);
    view->len = record->item_count * Py_ssize_t{sizeof(double)};
    view->itemsize = sizeof(double);
    view->readonly = 0;
    view->ndim = record->ndim;
    view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char *>("d") : nullptr;
    view->shape = record->shape;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? record->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// values() -> list of the doubles the buffer owns.
PyObject *lying_values(PyObject *self, PyObject *) noexcept {
    lying_buffer *record = as_lying(self);
    py_ref values(PyList_New(record->item_count));
    if (!values) {
        return nullptr;
    }
    for (Py_ssize_t index = 0; index < record->item_count; ++index) {
        PyObject *value = PyFloat_FromDouble(record->items[index]);
        if (value == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(values.get(), index, value);
    }
    return values.release();
}

PyMethodDef lying_methods[] = {
    {"values", lying_values, METH_NOARGS, PyDoc_STR("The doubles the buffer owns, as a list.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lying_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(lying_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(lying_dealloc)},
    {Py_tp_methods, lying_methods},
    {Py_bf_getbuffer, reinterpret_cast<void *>(lying_getbuffer)},
    {Py_tp_doc, const_cast<char *>("Doubles exported with a byte length that may disagree "
                                   "with the shape.")},
    {0, nullptr},
};

PyType_Spec lying_spec = {"_sorvanith_testing._lying_buffer.LyingBuffer",
                          static_cast<int>(sizeof(lying_buffer)), 0, Py_TPFLAGS_DEFAULT,
                          lying_slots};

int lying_exec(PyObject *module) noexcept {
    py_ref type(PyType_FromModuleAndSpec(module, &lying_spec, nullptr));
    if (!type) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "LyingBuffer", type.get());
}

PyModuleDef_Slot lying_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(lying_exec)},
    {0, nullptr},
};

PyModuleDef lying_module = {PyModuleDef_HEAD_INIT,
                            "_lying_buffer",
                            "Test-only buffer exporter whose length may disagree with its shape.",
                            0,
                            nullptr,
                            lying_module_slots,
                            nullptr,
                            nullptr,
                            nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__lying_buffer(void) {
    return PyModuleDef_Init(&lying_module);
}
