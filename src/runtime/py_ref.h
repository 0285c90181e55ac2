// py_ref: a tiny owning handle for a strong reference, so that every
// reference taken is released on every path by construction.
//
// A thread that CPython ends while the interpreter finalises (pthread_exit
// where it takes the lock) unwinds without a thread state: its handles then
// keep their references, as the interpreter's own C frames do.
#pragma once

#include <Python.h>

#include <utility>

namespace sorvanith {

class py_ref {
  public:
    py_ref() noexcept = default;
    // Takes over a new reference (or null).
    explicit py_ref(PyObject *owned) noexcept : object_(owned) {}
    py_ref(const py_ref &) = delete;
    py_ref &operator=(const py_ref &) = delete;
    py_ref(py_ref &&other) noexcept : object_(other.release()) {}
    py_ref &operator=(py_ref &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~py_ref() {
        if (object_ != nullptr && PyThreadState_GetUnchecked() != nullptr) {
            Py_DECREF(object_);
        }
    }

    // A new reference to a borrowed object.
    static py_ref borrow(PyObject *borrowed) noexcept { return py_ref(Py_XNewRef(borrowed)); }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference over to the caller.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(object_, nullptr); }
    void reset(PyObject *owned = nullptr) noexcept {
        PyObject *old = std::exchange(object_, owned);
        Py_XDECREF(old);
    }

  private:
    PyObject *object_ = nullptr;
};

}  // namespace sorvanith
