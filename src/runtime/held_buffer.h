// held_buffer: a buffer export that is released when its holder goes, on
// every path, so that no early return can leak an export.  A thread that
// CPython ends at exit unwinds without a thread state and keeps the export,
// as py_ref keeps its reference.
#pragma once

#include <Python.h>

namespace sorvanith {

class held_buffer {
  public:
    held_buffer() noexcept = default;
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;
    ~held_buffer() {
        if (PyThreadState_GetUnchecked() != nullptr) {
            release();
        }
    }

    // Exports `exporter` with the given PyBUF_ flags, releasing any earlier
    // export first: 0, or -1 with an exception set and nothing held.
    int acquire(PyObject *exporter, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(exporter, &view_, flags) < 0) {
            return -1;
        }
        held_ = true;
        return 0;
    }
    void release() noexcept {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }

    bool held() const noexcept { return held_; }
    const Py_buffer &view() const noexcept { return view_; }
    // The number of items and the items themselves, for a contiguous export.
    Py_ssize_t length() const noexcept { return view_.len / view_.itemsize; }
    template <typename T>
    T *items() const noexcept {
        return static_cast<T *>(view_.buf);
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace sorvanith
