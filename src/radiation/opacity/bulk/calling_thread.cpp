// The main thread's identity, learnt once and kept across fork, and the count
// of our busy threads (calling_thread.h).
#include "radiation/opacity/bulk/calling_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "runtime/py_ref.h"

namespace sorvanith::bulk {

namespace {

// The process-wide state is held in atomics, so the main-thread test and the busy count can be
// used without the interpreter's lock. remember_main_thread fills in the identity that
// calling_thread_is_main compares against, and the functions after them move the count, where each
// thread added must later be taken off once.
std::atomic<unsigned long> main_thread_ident{0};
std::atomic<bool> known{false};
std::atomic<int> busy_threads{0};

// In a forked child the forking thread is the only one, and CPython makes it
// the main thread; none of the parent's computing threads came along.
void follow_fork_into_child() noexcept {
    main_thread_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    busy_threads.store(0, std::memory_order_relaxed);
}

}  // namespace

// Asks the threading module because the first caller may itself be another thread. `known` is set
// last, so a failed call is tried afresh next time and a successful one registers the fork handler
// just once.
int remember_main_thread() noexcept {
    if (known.load(std::memory_order_relaxed)) {
        return 0;
    }
    const py_ref threading(PyImport_ImportModule("threading"));
    if (!threading) {
        return -1;
    }
    const py_ref main_thread(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main_thread) {
        return -1;
    }
    const py_ref ident(PyObject_GetAttrString(main_thread.get(), "ident"));
    if (!ident) {
        return -1;
    }
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    // The all-ones value is also a valid unsigned long, so only a pending exception marks it as a
    // failure.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return -1;
    }
    if (pthread_atfork(nullptr, nullptr, follow_fork_into_child) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot follow the main thread across fork");
        return -1;
    }
    main_thread_ident.store(value, std::memory_order_relaxed);
    known.store(true, std::memory_order_relaxed);
    return 0;
}

// False on every thread until remember_main_thread has succeeded.
bool calling_thread_is_main() noexcept {
    return known.load(std::memory_order_relaxed) &&
           PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed);
}

int busy_thread_count() noexcept {
    return busy_threads.load(std::memory_order_relaxed);
}

void count_busy_threads(int count) noexcept {
    busy_threads.fetch_add(count, std::memory_order_relaxed);
}

void count_idle_threads(int count) noexcept {
    busy_threads.fetch_sub(count, std::memory_order_relaxed);
}

int reserve_busy_threads(int wanted, int cores) noexcept {
    int busy = busy_threads.load(std::memory_order_relaxed);
    while (true) {
        // With 8 cores, 6 busy and 4 wanted, this grants 2; with 9 busy the difference is negative
        // and the answer is 0.
        const int counted = std::min(wanted, cores - busy);
        if (counted <= 0) {
            return 0;
        }
        // A failed exchange reloads `busy`, so the next round works out the share from the current
        // count.
        if (busy_threads.compare_exchange_weak(busy, busy + counted, std::memory_order_relaxed)) {
            return counted;
        }
    }
}

// With 4 cores and 6 busy, two askers leave and a third stays. The decrement happens here, so a
// thread told true must not be counted idle again.
bool leave_if_busy_above(int cores) noexcept {
    int busy = busy_threads.load(std::memory_order_relaxed);
    while (busy > cores) {
        if (busy_threads.compare_exchange_weak(busy, busy - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace sorvanith::bulk
