// _stress_probe: a C-level caller of the four fast operations for the
// reliability campaigns.  It calls through an object's vtable_ptr, as any
// other extension module would, from the calling thread or from native
// threads that hold the interpreter lock, keep a thread state but release the
// lock, or have no thread state at all.
#include <Python.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/interpreter_lock.h"

namespace {

constexpr int operation_count = 4;

// Entry `index` of the object's own table, in the table's order.
double call_entry(PyObject *opacity, int index, double a, double b) noexcept {
    const sorvanith_opacity_vtable *table = sorvanith_opacity_vtable_of(opacity);
    switch (index) {
        case 0:
            return table->_opacity(opacity, a, b);
        case 1:
            return table->_log_opacity(opacity, a, b);
        case 2:
            return table->_dlogkappa_dlogrho(opacity, a, b);
        default:
            return table->_dlogkappa_dlogT(opacity, a, b);
    }
}

// The root type, imported at the first check and kept, so that the checks of
// a leak hunt do not run the import machinery on every call.
PyTypeObject *opacity_root_type = nullptr;

// 0 when `opacity` is an opacity object, -1 with TypeError otherwise.
int check_opacity(PyObject *opacity) noexcept {
    if (opacity_root_type == nullptr) {
        opacity_root_type = sorvanith_opacity_import_root_type();
        if (opacity_root_type == nullptr) {
            return -1;
        }
    }
    if (!PyObject_TypeCheck(opacity, opacity_root_type)) {
        PyErr_Format(PyExc_TypeError, "not an opacity object: %R", Py_TYPE(opacity));
        return -1;
    }
    return 0;
}

int parse_index(PyObject *arg, int *index) noexcept {
    const long value = PyLong_AsLong(arg);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < 0 || value >= operation_count) {
        PyErr_SetString(PyExc_ValueError, "operation index must be 0 to 3");
        return -1;
    }
    *index = static_cast<int>(value);
    return 0;
}

int parse_call(PyObject *const *args, Py_ssize_t nargs, Py_ssize_t expected, int *index, double *a,
               double *b) noexcept {
    if (nargs != expected) {
        PyErr_Format(PyExc_TypeError, "expected %zd arguments, got %zd", expected, nargs);
        return -1;
    }
    if (check_opacity(args[0]) < 0 || parse_index(args[1], index) < 0) {
        return -1;
    }
    *a = PyFloat_AsDouble(args[2]);
    if (*a == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    *b = PyFloat_AsDouble(args[3]);
    if (*b == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    return 0;
}

// call(obj, index, a, b) -> float: one entry, with the lock held; an error
// left pending by the entry is raised.
PyObject *probe_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    int index = 0;
    double a = 0.0;
    double b = 0.0;
    if (parse_call(args, nargs, 4, &index, &a, &b) < 0) {
        return nullptr;
    }
    const double result = call_entry(args[0], index, a, b);
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return PyFloat_FromDouble(result);
}

// call_with_pending(obj, index, a, b, exc): makes `exc` the pending exception
// and calls the entry, allocating nothing of its own around the call, so that
// it can run under injected allocation failures.  Keeping the contract (0.0
// with an exception still set) raises that exception; breaking it returns a
// singleton: None when the exception was lost, False when the result was not
// 0.0.
PyObject *probe_call_with_pending(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    int index = 0;
    double a = 0.0;
    double b = 0.0;
    if (parse_call(args, nargs, 5, &index, &a, &b) < 0) {
        return nullptr;
    }
    if (!PyExceptionInstance_Check(args[4])) {
        PyErr_SetString(PyExc_TypeError, "exc must be an exception instance");
        return nullptr;
    }
    PyErr_SetRaisedException(Py_NewRef(args[4]));
    const double result = call_entry(args[0], index, a, b);
    if (PyErr_Occurred() == nullptr) {
        return Py_NewRef(Py_None);
    }
    if (std::bit_cast<std::uint64_t>(result) != 0) {
        PyErr_Clear();
        return Py_NewRef(Py_False);
    }
    return nullptr;
}

// call_dict(callable, args, kwargs): PyObject_Call with the dictionary as
// given, so that keys that are not strings reach the callee.  The outcome is
// checked as the interpreter checks a C function's: a result with an
// exception set, or no result without one, becomes the SystemError the
// interpreter would raise (PyObject_Call does not always check).
PyObject *probe_call_dict(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 3 || !PyTuple_Check(args[1]) || !PyDict_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "call_dict(callable, tuple, dict)");
        return nullptr;
    }
    PyObject *result = PyObject_Call(args[0], args[1], args[2]);
    if (result == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", args[0]);
    } else if (result != nullptr && PyErr_Occurred() != nullptr) {
        Py_CLEAR(result);
        PyObject *exception = PyErr_GetRaisedException();
        PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", args[0]);
        PyObject *system_error = PyErr_GetRaisedException();
        PyException_SetCause(system_error, exception);  // steals
        PyErr_SetRaisedException(system_error);
    }
    return result;
}

// Inputs of the stress runs: a reproducible mix of physical values, special
// values and arbitrary bit patterns.
struct input_stream {
    std::uint64_t state;

    std::uint64_t next_bits() noexcept {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }

    double next() noexcept {
        static constexpr double specials[] = {0.0,       -0.0, 1.0,    -1.0,  HUGE_VAL,
                                              -HUGE_VAL, NAN,  1e-300, 1e300, 5e-324};
        const std::uint64_t bits = next_bits();
        switch (bits & 7) {
            case 0:
                return specials[(bits >> 3) % (sizeof specials / sizeof specials[0])];
            case 1:
                return std::bit_cast<double>(next_bits());
            default:
                // Uniform in the exponent between 2^-64 and 2^64.
                return std::ldexp(1.0 + static_cast<double>(bits >> 11) * 0x1p-53,
                                  static_cast<int>((bits >> 3) % 129) - 64);
        }
    }
};

// The work of one thread: `calls` calls, cycling through the four entries,
// folded into a checksum of the results' bit patterns.
struct work_result {
    std::uint64_t checksum = 14695981039346656037ULL;
    std::uint64_t calls = 0;
};

void fold(work_result &work, double value) noexcept {
    work.checksum = (work.checksum ^ std::bit_cast<std::uint64_t>(value)) * 1099511628211ULL;
    ++work.calls;
}

// Calls [first, last) of the sequence; the stream carries the inputs across.
void run_calls(PyObject *opacity, input_stream &inputs, std::uint64_t first, std::uint64_t last,
               work_result &work) noexcept {
    for (std::uint64_t i = first; i < last; ++i) {
        const double a = inputs.next();
        const double b = inputs.next();
        fold(work, call_entry(opacity, static_cast<int>(i % operation_count), a, b));
    }
}

constexpr std::uint64_t holder_batch = 256;

enum class thread_mode { holds_lock, released_lock, no_thread_state };

const char *mode_name(thread_mode mode) noexcept {
    switch (mode) {
        case thread_mode::holds_lock:
            return "holds_lock";
        case thread_mode::released_lock:
            return "released_lock";
        default:
            return "no_thread_state";
    }
}

struct thread_task {
    PyObject *opacity;  // borrowed: the caller's tuple keeps it alive
    std::uint64_t seed;
    std::uint64_t calls;
    thread_mode mode;
    work_result work;
    std::uint64_t errors_seen = 0;  // error indicator found set in this thread
};

void run_task(thread_task &task, std::atomic<int> &ready, int total) noexcept {
    ready.fetch_add(1);
    while (ready.load() < total) {
        std::this_thread::yield();
    }
    input_stream inputs{task.seed};
    switch (task.mode) {
        case thread_mode::holds_lock:
            // The lock is held for every call; it is given back between
            // batches so that the other threads progress.
            for (std::uint64_t first = 0; first < task.calls; first += holder_batch) {
                const std::uint64_t last = std::min(task.calls, first + holder_batch);
                sorvanith::interpreter_lock lock;
                run_calls(task.opacity, inputs, first, last, task.work);
                if (PyErr_Occurred() != nullptr) {
                    ++task.errors_seen;
                    PyErr_Clear();
                }
            }
            break;
        case thread_mode::released_lock: {
            // A long-lived thread state, its lock given back for the calls.
            sorvanith::interpreter_lock lock;
            PyThreadState *saved = PyEval_SaveThread();
            run_calls(task.opacity, inputs, 0, task.calls, task.work);
            PyEval_RestoreThread(saved);
            if (PyErr_Occurred() != nullptr) {
                ++task.errors_seen;
                PyErr_Clear();
            }
            break;
        }
        case thread_mode::no_thread_state:
            // Each checking call makes and drops a thread state of its own.
            run_calls(task.opacity, inputs, 0, task.calls, task.work);
            break;
    }
}

thread_mode mode_of_thread(Py_ssize_t index) noexcept {
    if (index % 2 == 0) {
        return thread_mode::holds_lock;
    }
    return index % 4 == 1 ? thread_mode::released_lock : thread_mode::no_thread_state;
}

int parse_u64(PyObject *arg, std::uint64_t *value) noexcept {
    *value = PyLong_AsUnsignedLongLong(arg);
    return (*value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) ? -1 : 0;
}

// checksum(obj, calls, seed) -> (checksum, calls): the single-thread reference,
// computed in the calling thread with the lock held.
PyObject *probe_checksum(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    std::uint64_t calls = 0;
    std::uint64_t seed = 0;
    if (nargs != 3 || check_opacity(args[0]) < 0 || parse_u64(args[1], &calls) < 0 ||
        parse_u64(args[2], &seed) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "checksum(obj, calls, seed)");
        }
        return nullptr;
    }
    input_stream inputs{seed};
    work_result work;
    run_calls(args[0], inputs, 0, calls, work);
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(work.checksum),
                         static_cast<unsigned long long>(work.calls));
}

// stress(objects, threads, calls, seed) -> list of dicts, one per thread:
// thread t calls objects[t % len(objects)] with the inputs of seed + t.
// The lock is given back while the threads run, so Python threads run too.
PyObject *probe_stress(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    std::uint64_t thread_count = 0;
    std::uint64_t calls = 0;
    std::uint64_t seed = 0;
    if (nargs != 4 || !PyTuple_Check(args[0]) || PyTuple_GET_SIZE(args[0]) == 0 ||
        parse_u64(args[1], &thread_count) < 0 || parse_u64(args[2], &calls) < 0 ||
        parse_u64(args[3], &seed) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "stress(tuple of objects, threads, calls, seed)");
        }
        return nullptr;
    }
    PyObject *objects = args[0];
    const Py_ssize_t object_count = PyTuple_GET_SIZE(objects);
    for (Py_ssize_t i = 0; i < object_count; ++i) {
        if (check_opacity(PyTuple_GET_ITEM(objects, i)) < 0) {
            return nullptr;
        }
    }
    std::vector<thread_task> tasks;
    tasks.reserve(thread_count);
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        tasks.push_back({PyTuple_GET_ITEM(objects, static_cast<Py_ssize_t>(t) % object_count),
                         seed + t,
                         calls,
                         mode_of_thread(static_cast<Py_ssize_t>(t)),
                         {}});
    }
    std::atomic<int> ready{0};
    const auto start = std::chrono::steady_clock::now();
    Py_BEGIN_ALLOW_THREADS;
    {
        std::vector<std::jthread> threads;
        threads.reserve(thread_count);
        for (thread_task &task : tasks) {
            threads.emplace_back([&task, &ready, thread_count]() noexcept {
                run_task(task, ready, static_cast<int>(thread_count));
            });
        }
    }  // joined here
    Py_END_ALLOW_THREADS;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PyObject *results = PyList_New(0);
    if (results == nullptr) {
        return nullptr;
    }
    for (const thread_task &task : tasks) {
        PyObject *entry = Py_BuildValue(
            "{sKsKsKsKsssd}", "checksum", static_cast<unsigned long long>(task.work.checksum),
            "calls", static_cast<unsigned long long>(task.work.calls), "seed",
            static_cast<unsigned long long>(task.seed), "errors_seen",
            static_cast<unsigned long long>(task.errors_seen), "mode", mode_name(task.mode),
            "seconds", seconds);
        if (entry == nullptr || PyList_Append(results, entry) < 0) {
            Py_XDECREF(entry);
            Py_DECREF(results);
            return nullptr;
        }
        Py_DECREF(entry);
    }
    return results;
}

// Allocation counting, and failing one chosen allocation: wrappers around
// the three allocator domains that count every malloc, calloc and realloc,
// as _testcapi.set_nomemory counts them.
struct counted_domain {
    PyMemAllocatorDomain domain;
    PyMemAllocatorEx original;
};
counted_domain counted_domains[] = {
    {PYMEM_DOMAIN_RAW, {}}, {PYMEM_DOMAIN_MEM, {}}, {PYMEM_DOMAIN_OBJ, {}}};
std::uint64_t allocations_counted = 0;
std::uint64_t allocation_to_fail = 0;  // 0: fail none
constexpr int failed_stack_depth = 40;
void *failed_stack[failed_stack_depth];

// True when this allocation is the one to fail; it records the caller chain
// and writes it to stderr at once (without allocating), so that it survives
// a crash that the failure leads to.
bool count_and_check() noexcept {
    ++allocations_counted;
    if (allocations_counted != allocation_to_fail) {
        return false;
    }
    const int depth = backtrace(failed_stack, failed_stack_depth);
    static constexpr char marker[] = "failed allocation stack:\n";
    if (write(STDERR_FILENO, marker, sizeof marker - 1) > 0) {
        backtrace_symbols_fd(failed_stack, depth, STDERR_FILENO);
    }
    return true;
}

void *counting_malloc(void *ctx, size_t size) noexcept {
    auto *domain = static_cast<counted_domain *>(ctx);
    return count_and_check() ? nullptr : domain->original.malloc(domain->original.ctx, size);
}
void *counting_calloc(void *ctx, size_t count, size_t size) noexcept {
    auto *domain = static_cast<counted_domain *>(ctx);
    return count_and_check() ? nullptr : domain->original.calloc(domain->original.ctx, count, size);
}
void *counting_realloc(void *ctx, void *block, size_t size) noexcept {
    auto *domain = static_cast<counted_domain *>(ctx);
    return count_and_check() ? nullptr
                             : domain->original.realloc(domain->original.ctx, block, size);
}
void counting_free(void *ctx, void *block) noexcept {
    auto *domain = static_cast<counted_domain *>(ctx);
    domain->original.free(domain->original.ctx, block);
}

// Calls `callable` with the counting allocators in place; returns
// (allocations, result or exception).
PyObject *call_counted(PyObject *callable, std::uint64_t fail_at) noexcept {
    allocations_counted = 0;
    allocation_to_fail = fail_at;
    for (counted_domain &domain : counted_domains) {
        PyMem_GetAllocator(domain.domain, &domain.original);
        PyMemAllocatorEx counting = {&domain, counting_malloc, counting_calloc, counting_realloc,
                                     counting_free};
        PyMem_SetAllocator(domain.domain, &counting);
    }
    PyObject *result = PyObject_CallNoArgs(callable);
    for (counted_domain &domain : counted_domains) {
        PyMem_SetAllocator(domain.domain, &domain.original);
    }
    allocation_to_fail = 0;
    if (result == nullptr) {
        result = PyErr_GetRaisedException();
    }
    return Py_BuildValue("(KN)", static_cast<unsigned long long>(allocations_counted), result);
}

// count_allocations(callable) -> (allocations, result or exception).
PyObject *probe_count_allocations(PyObject *, PyObject *callable) noexcept {
    return call_counted(callable, 0);
}

// fail_allocation(callable, k) -> (allocations, result or exception): the
// call with its k-th allocation failing; the stack of that allocation goes to
// stderr, after the line "failed allocation stack:".
PyObject *probe_fail_allocation(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    std::uint64_t k = 0;
    if (nargs != 2 || parse_u64(args[1], &k) < 0 || k == 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "fail_allocation(callable, k >= 1)");
        }
        return nullptr;
    }
    return call_counted(args[0], k);
}

PyMethodDef probe_methods[] = {
    {"count_allocations", probe_count_allocations, METH_O,
     "count_allocations(callable): (allocations made by the call, its result or exception)."},
    {"fail_allocation",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_fail_allocation)),
     METH_FASTCALL,
     "fail_allocation(callable, k): the call with allocation k failing; its stack to stderr."},
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_call)), METH_FASTCALL,
     "call(obj, index, a, b): entry `index` (0 to 3) of obj's table."},
    {"call_with_pending",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_call_with_pending)),
     METH_FASTCALL,
     "call_with_pending(obj, index, a, b, exc): the entry with exc pending; raises it back."},
    {"call_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_call_dict)),
     METH_FASTCALL, "call_dict(callable, args, kwargs): PyObject_Call with kwargs as given."},
    {"checksum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_checksum)),
     METH_FASTCALL, "checksum(obj, calls, seed): single-thread reference of one stress thread."},
    {"stress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_stress)),
     METH_FASTCALL, "stress(objects, threads, calls, seed): native threads calling the entries."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_stress_probe",
    .m_doc = "C-level caller of the fast operations for the reliability campaigns.",
    .m_size = 0,
    .m_methods = probe_methods,
    .m_slots = probe_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__stress_probe(void) {
    // The first backtrace() loads the unwinder; never inside an allocator hook.
    void *frames[2];
    backtrace(frames, 2);
    return PyModuleDef_Init(&probe_module);
}
