// The interpreter lock for a scope, either way round.
//
// interpreter_lock holds it for its lifetime, taken with PyGILState_Ensure
// and given back with PyGILState_Release.  The two nest, so it serves a
// thread that holds the lock already as well as one that does not (a thread
// the interpreter has never seen gets a temporary thread state for the
// guard's lifetime).
//
// interpreter_lock_released gives it up for its lifetime (PyEval_SaveThread)
// and takes it back on every path out (PyEval_RestoreThread); the thread
// holds it on entry.  Taking the lock back may end the thread (CPython's
// pthread_exit while the interpreter finalises), so what takes it is not
// noexcept: that unwinding must pass through.
#pragma once

#include <Python.h>

namespace sorvanith {

class interpreter_lock {
  public:
    interpreter_lock() : state_(PyGILState_Ensure()) {}
    interpreter_lock(const interpreter_lock &) = delete;
    interpreter_lock &operator=(const interpreter_lock &) = delete;
    ~interpreter_lock() { PyGILState_Release(state_); }

  private:
    PyGILState_STATE state_;
};

class interpreter_lock_released {
  public:
    interpreter_lock_released() noexcept : saved_(PyEval_SaveThread()) {}
    interpreter_lock_released(const interpreter_lock_released &) = delete;
    interpreter_lock_released &operator=(const interpreter_lock_released &) = delete;
    ~interpreter_lock_released() noexcept(false) {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
        }
    }

    // Takes the lock back before the scope ends (the destructor then leaves
    // it held), and gives it up again.  A thread ended while it takes the
    // lock leaves nothing for the destructor.
    void take_back() {
        PyThreadState *state = saved_;
        saved_ = nullptr;
        PyEval_RestoreThread(state);
    }
    void give_up() noexcept { saved_ = PyEval_SaveThread(); }

    // Runs `work` (which must not fail by exception) with the lock taken
    // back for it, then gives it up again; answers what `work` answers.
    template <class Work>
    auto with_lock(Work &&work) {
        take_back();
        const auto answer = work();
        give_up();
        return answer;
    }

  private:
    PyThreadState *saved_;  // null while the lock is held
};

}  // namespace sorvanith
