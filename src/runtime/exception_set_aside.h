// exception_set_aside: takes the pending exception out of the thread state for
// its lifetime and makes it pending again at its end, replacing whatever is
// pending then.  For the places that report or note something about a
// failure while that failure must stay the one raised.  Needs the
// interpreter lock for its whole lifetime.
#pragma once

#include <Python.h>

#include "py_ref.h"

namespace sorvanith {

class exception_set_aside {
  public:
    exception_set_aside() noexcept : exception_(PyErr_GetRaisedException()) {}
    exception_set_aside(const exception_set_aside &) = delete;
    exception_set_aside &operator=(const exception_set_aside &) = delete;
    // With nothing set aside, this clears whatever is pending at the end.
    ~exception_set_aside() {
        if (!dropped_) {
            PyErr_SetRaisedException(exception_.release());
        }
    }

    // The exception set aside (borrowed), or null when none was pending.
    PyObject *get() const noexcept { return exception_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(exception_); }
    // Gives the exception up: at the end, whatever is pending then stays.
    void drop() noexcept {
        exception_.reset();
        dropped_ = true;
    }

  private:
    py_ref exception_;
    bool dropped_ = false;
};

}  // namespace sorvanith
