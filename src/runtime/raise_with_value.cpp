// Raising an exception from a type and a value, as the raise statement does
// with `raise type(value)`, `raise type` or `raise instance`.
#include "raise_with_value.h"

#include "py_ref.h"

namespace sorvanith {

// Settles which object to raise in order: an instance given as the type, a value that already is
// an instance of the class, or else the result of calling the class. A failed check, subclass
// test, allocation or call leaves its own error pending instead.
void raise_with_value(PyObject *type, PyObject *value) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(type)), type);
        return;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError,
                        "raise: exception class must be a subclass of BaseException");
        return;
    }
    // With OSError and a FileNotFoundError instance, that instance is raised under its own class;
    // an unrelated instance falls through and becomes the constructor's argument.
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        PyObject *value_type = reinterpret_cast<PyObject *>(Py_TYPE(value));
        if (value_type == type) {
            PyErr_SetObject(type, value);
            return;
        }
        const int is_subclass = PyObject_IsSubclass(value_type, type);
        if (is_subclass < 0) {
            return;
        }
        if (is_subclass == 1) {
            PyErr_SetObject(value_type, value);
            return;
        }
    }
    py_ref arguments;
    // A tuple is spread: (1, 2) calls type(1, 2), while 5 calls type(5) and no value calls type().
    if (value == nullptr) {
        arguments.reset(PyTuple_New(0));
    } else if (PyTuple_Check(value)) {
        arguments = py_ref::borrow(value);
    } else {
        arguments.reset(PyTuple_Pack(1, value));
    }
    if (!arguments) {
        return;
    }
    py_ref instance(PyObject_Call(type, arguments.get(), nullptr));
    arguments.reset();
    if (!instance) {
        return;
    }
    // A class's __new__ can return any object, so the result is checked before it is raised.
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %R", type,
                     Py_TYPE(instance.get()));
    } else {
        PyErr_SetObject(type, instance.get());
    }
}

}  // namespace sorvanith
