// interpreter_lock: holds the interpreter lock for its lifetime, taken with
// PyGILState_Ensure and given back with PyGILState_Release.  The two nest,
// so it serves a thread that holds the lock already as well as one that does
// not (a thread the interpreter has never seen gets a temporary thread state
// for the guard's lifetime).
#pragma once

#include <Python.h>

namespace sorvanith {

class interpreter_lock {
  public:
    interpreter_lock() noexcept : state_(PyGILState_Ensure()) {}
    interpreter_lock(const interpreter_lock &) = delete;
    interpreter_lock &operator=(const interpreter_lock &) = delete;
    ~interpreter_lock() { PyGILState_Release(state_); }

  private:
    PyGILState_STATE state_;
};

}  // namespace sorvanith
