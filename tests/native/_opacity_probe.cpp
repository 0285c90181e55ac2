// _opacity_probe: lets the tests reach what Python cannot by itself.
//
//  * The four fast operations of any opacity object, called through its
//    vtable_ptr over arrays of inputs: holding the interpreter lock, with the
//    lock released around the loop, and from many native threads at once.
//  * One call with an exception already pending, or with its allocations
//    counted.
//  * ReplacedLogOpacity, an extension-type subclass of C_KramersESOpacity whose
//    own table replaces _log_opacity.
//  * report_error_location and line_code_cache of the runtime, with a cache
//    and globals of this module's own, and allocation made to fail on demand.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "radiation/opacity/grey_opacity/rosseland/kramers_es/kramers_es_names.h"
#include "radiation/opacity/grey_opacity/rosseland/kramers_es/kramers_es_object.h"
#include "radiation/opacity/sorvanith_opacity.h"
#include "runtime/error_location.h"
#include "runtime/held_buffer.h"
#include "runtime/interpreter_lock.h"
#include "runtime/py_ref.h"

namespace {

using sorvanith::interpreter_lock;
using sorvanith::py_ref;
using fast_entry = double (*)(PyObject *, double, double);

// ---------------------------------------------------------------------------
// Calling the fast operations.

// Entry `index` (0 _opacity, 1 _log_opacity, 2 _dlogkappa_dlogrho,
// 3 _dlogkappa_dlogT) of the object's own table, or null with ValueError.
fast_entry entry_of(PyObject *opacity, int index) noexcept {
    const sorvanith_opacity_vtable *table = sorvanith_opacity_vtable_of(opacity);
    switch (index) {
        case 0:
            return table->_opacity;
        case 1:
            return table->_log_opacity;
        case 2:
            return table->_dlogkappa_dlogrho;
        case 3:
            return table->_dlogkappa_dlogT;
        default:
            PyErr_Format(PyExc_ValueError, "no vtable entry %d", index);
            return nullptr;
    }
}

// Only an opacity object may be called through its vtable_ptr.
bool check_opacity_object(PyObject *candidate) noexcept {
    PyTypeObject *root = sorvanith_opacity_import_root_type();
    if (root == nullptr) {
        return false;
    }
    const bool ok = PyObject_TypeCheck(candidate, root);
    Py_DECREF(root);
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "expected an opacity object, got %T", candidate);
    }
    return ok;
}

using sorvanith::held_buffer;

// Exports a C-contiguous buffer of `itemsize`-byte items into `buffer`; false
// with an exception naming `what` otherwise.
bool acquire_items(held_buffer &buffer, PyObject *exporter, bool writable, Py_ssize_t itemsize,
                   const char *what) noexcept {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (buffer.acquire(exporter, flags) < 0) {
        return false;
    }
    if (buffer.view().itemsize != itemsize) {
        PyErr_Format(PyExc_TypeError, "%s: items of %zd bytes expected, got %zd", what, itemsize,
                     buffer.view().itemsize);
        return false;
    }
    return true;
}

// The entry numbered `index` of an opacity object, or null with an exception.
fast_entry opacity_entry(PyObject *opacity, PyObject *index) noexcept {
    if (!check_opacity_object(opacity)) {
        return nullptr;
    }
    const int position = PyLong_AsInt(index);
    if (position == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    return entry_of(opacity, position);
}

// A double argument; false with an exception set.
bool read_double(PyObject *argument, double *value) noexcept {
    *value = PyFloat_AsDouble(argument);
    return !(*value == -1.0 && PyErr_Occurred());
}

// The arguments (obj, entry, first, second) of one call of an entry.
struct single_call {
    PyObject *opacity = nullptr;  // borrowed from the caller's arguments
    fast_entry entry = nullptr;
    double first = 0.0;
    double second = 0.0;
    double run() const noexcept { return entry(opacity, first, second); }
};

bool read_single_call(PyObject *const *args, single_call *call) noexcept {
    call->opacity = args[0];
    call->entry = opacity_entry(call->opacity, args[1]);
    return call->entry != nullptr && read_double(args[2], &call->first) &&
           read_double(args[3], &call->second);
}

// Takes the lock, tells whether an error is pending, clears it.
bool take_pending_error() noexcept {
    interpreter_lock lock;
    const bool pending = PyErr_Occurred() != nullptr;
    PyErr_Clear();
    return pending;
}

// call_many(obj, entry, first, second, out, errors, release_gil)
// out[i] = entry(obj, first[i], second[i]); errors[i] = 1 when the error
// indicator was set after that call (it is then cleared).
PyObject *call_many(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "call_many(obj, entry, first, second, out, errors, "
                        "release_gil)");
        return nullptr;
    }
    PyObject *opacity = args[0];
    const fast_entry entry = opacity_entry(opacity, args[1]);
    const int release_gil = PyObject_IsTrue(args[6]);
    if (entry == nullptr || release_gil < 0) {
        return nullptr;
    }
    held_buffer first, second, out, errors;
    if (!acquire_items(first, args[2], false, sizeof(double), "first") ||
        !acquire_items(second, args[3], false, sizeof(double), "second") ||
        !acquire_items(out, args[4], true, sizeof(double), "out") ||
        !acquire_items(errors, args[5], true, 1, "errors")) {
        return nullptr;
    }
    const Py_ssize_t n = first.length();
    if (second.length() != n || out.length() != n || errors.length() != n) {
        PyErr_SetString(PyExc_ValueError, "all four arrays must have the same length");
        return nullptr;
    }
    const double *a = first.items<double>();
    const double *b = second.items<double>();
    double *results = out.items<double>();
    unsigned char *flags = errors.items<unsigned char>();
    if (release_gil) {
        Py_BEGIN_ALLOW_THREADS;
        for (Py_ssize_t i = 0; i < n; ++i) {
            results[i] = entry(opacity, a[i], b[i]);
            flags[i] = take_pending_error() ? 1 : 0;
        }
        Py_END_ALLOW_THREADS;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            results[i] = entry(opacity, a[i], b[i]);
            flags[i] = PyErr_Occurred() != nullptr ? 1 : 0;
            PyErr_Clear();
        }
    }
    Py_RETURN_NONE;
}

// call_threads(obj, entry, first, second, out, n_threads, attach) -> list of bool
// Each of n_threads native threads fills its own row of out (n_threads * n
// doubles) with entry(obj, first[i], second[i]), all starting together and
// none holding the lock.  With attach false a thread has no thread state at
// all (the operations make a transient one each time they take the lock);
// with attach true it keeps one, released, for its whole run, and the result
// tells per thread whether an error was pending at the end.
PyObject *call_threads(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "call_threads(obj, entry, first, second, out, n_threads, attach)");
        return nullptr;
    }
    PyObject *opacity = args[0];
    const fast_entry entry = opacity_entry(opacity, args[1]);
    const Py_ssize_t n_threads = PyLong_AsSsize_t(args[5]);
    const int attach = PyObject_IsTrue(args[6]);
    if (entry == nullptr || (n_threads == -1 && PyErr_Occurred()) || attach < 0) {
        return nullptr;
    }
    if (n_threads < 1 || n_threads > 256) {
        PyErr_SetString(PyExc_ValueError, "n_threads must lie in [1, 256]");
        return nullptr;
    }
    held_buffer first, second, out;
    if (!acquire_items(first, args[2], false, sizeof(double), "first") ||
        !acquire_items(second, args[3], false, sizeof(double), "second") ||
        !acquire_items(out, args[4], true, sizeof(double), "out")) {
        return nullptr;
    }
    const Py_ssize_t n = first.length();
    if (second.length() != n || out.length() != n * n_threads) {
        PyErr_SetString(PyExc_ValueError, "out must hold n_threads rows of len(first) doubles");
        return nullptr;
    }
    const double *a = first.items<double>();
    const double *b = second.items<double>();
    double *results = out.items<double>();
    std::vector<char> pending_at_end(static_cast<std::size_t>(n_threads), 0);
    std::latch start(n_threads);
    bool spawn_failed = false;

    auto run = [&](Py_ssize_t row) noexcept {
        std::optional<interpreter_lock> lock;
        PyThreadState *saved = nullptr;
        if (attach) {
            lock.emplace();
            saved = PyEval_SaveThread();
        }
        start.arrive_and_wait();
        double *row_results = results + row * n;
        for (Py_ssize_t i = 0; i < n; ++i) {
            row_results[i] = entry(opacity, a[i], b[i]);
        }
        if (attach) {
            PyEval_RestoreThread(saved);
            pending_at_end[static_cast<std::size_t>(row)] = PyErr_Occurred() != nullptr;
            PyErr_Clear();
        }
    };

    Py_BEGIN_ALLOW_THREADS;
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(n_threads));
        for (Py_ssize_t row = 0; row < n_threads; ++row) {
            threads.emplace_back(run, row);
        }
    } catch (...) {
        spawn_failed = true;
        // Let the threads already started through the latch.
        start.count_down(n_threads - static_cast<Py_ssize_t>(threads.size()));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    Py_END_ALLOW_THREADS;

    if (spawn_failed) {
        PyErr_SetString(PyExc_RuntimeError, "could not start the threads");
        return nullptr;
    }
    py_ref flags(PyList_New(n_threads));
    if (!flags) {
        return nullptr;
    }
    for (Py_ssize_t row = 0; row < n_threads; ++row) {
        PyList_SET_ITEM(flags.get(), row,
                        PyBool_FromLong(pending_at_end[static_cast<std::size_t>(row)]));
    }
    return flags.release();
}

// call_one(obj, entry, first, second, pending=None) -> (result, exception or None)
// Holding the lock, makes `pending` (an exception instance) the pending
// exception, calls the entry once, and hands back what is pending afterwards.
PyObject *call_one(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 4 && nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "call_one(obj, entry, first, second, pending=None)");
        return nullptr;
    }
    single_call call;
    if (!read_single_call(args, &call)) {
        return nullptr;
    }
    PyObject *pending = nargs == 5 ? args[4] : Py_None;
    if (pending != Py_None && !PyExceptionInstance_Check(pending)) {
        PyErr_SetString(PyExc_TypeError, "pending must be an exception instance or None");
        return nullptr;
    }
    if (pending != Py_None) {
        PyErr_SetRaisedException(Py_NewRef(pending));
    }
    const double result = call.run();
    py_ref after(PyErr_GetRaisedException());
    return Py_BuildValue("(dO)", result, after ? after.get() : Py_None);
}

// log_opacity_from_foreign_thread(obj, log_T, log_rho) -> float
// While the caller holds the lock, a native thread without any thread state
// calls _log_opacity, which must need neither.  A deadlock shows up as a
// RuntimeError after a minute instead of a hung test run.
PyObject *log_opacity_from_foreign_thread(PyObject *, PyObject *const *args,
                                          Py_ssize_t nargs) noexcept {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "log_opacity_from_foreign_thread(obj, log_T, log_rho)");
        return nullptr;
    }
    PyObject *opacity = args[0];
    if (!check_opacity_object(opacity)) {
        return nullptr;
    }
    double log_T = 0.0;
    double log_rho = 0.0;
    if (!read_double(args[1], &log_T) || !read_double(args[2], &log_rho)) {
        return nullptr;
    }
    const fast_entry entry = sorvanith_opacity_vtable_of(opacity)->_log_opacity;
    try {
        auto result = std::make_shared<std::promise<double>>();
        std::future<double> answer = result->get_future();
        std::thread worker([=]() noexcept { result->set_value(entry(opacity, log_T, log_rho)); });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // The caller's reference ends with this call; the hung thread
            // keeps using the object, so it must live on.
            Py_INCREF(opacity);
            worker.detach();
            PyErr_SetString(PyExc_RuntimeError, "_log_opacity did not return");
            return nullptr;
        }
        worker.join();
        return PyFloat_FromDouble(answer.get());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "could not start the thread");
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// ReplacedLogOpacity: a subclass of C_KramersESOpacity whose table is a copy
// of the class's own with _log_opacity replaced.  The replacement returns the
// attribute `replacement`, or raises ValueError when `raises` is true (or,
// with `refuses_negative_density`, when ln rho is NaN: rho < 0); it
// counts its calls and keeps its last arguments.  At the call numbered
// `interrupt_at` it makes SIGINT pending, as Ctrl-C does, so that a test can
// count how many calls a caller makes before it answers.  With `callback`
// set it first calls that callable, with no argument, under the lock: an
// entry that runs Python code (an error the callable raises is the entry's).

struct replaced_record {
    sorvanith::kramers_es::opacity_object kramers;
    double replacement;
    double last_log_T;
    double last_log_rho;
    Py_ssize_t calls;
    Py_ssize_t interrupt_at;
    PyObject *callback;  // strong, or null
    char raises;
    char refuses_negative_density;
};

sorvanith_opacity_vtable replaced_vtable;
PyTypeObject *kramers_class = nullptr;  // strong, for the life of the process

double replaced_log_opacity(PyObject *self, double log_T, double log_rho) noexcept {
    auto *record = reinterpret_cast<replaced_record *>(self);
    if (++record->calls == record->interrupt_at) {
        PyErr_SetInterruptEx(SIGINT);
    }
    if (record->callback != nullptr) {
        interpreter_lock lock;
        py_ref callback = py_ref::borrow(record->callback);  // it may replace itself
        py_ref returned(PyObject_CallNoArgs(callback.get()));
        if (!returned) {
            return 0.0;
        }
    }
    record->last_log_T = log_T;
    record->last_log_rho = log_rho;
    if (record->raises || (record->refuses_negative_density && std::isnan(log_rho))) {
        interpreter_lock lock;
        PyErr_SetString(PyExc_ValueError, "replaced _log_opacity refuses");
        return 0.0;
    }
    return record->replacement;
}

PyObject *replaced_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *self = kramers_class->tp_new(type, args, kwargs);
    if (self == nullptr) {
        return nullptr;
    }
    auto *record = reinterpret_cast<replaced_record *>(self);
    record->kramers.base.vtable_ptr = &replaced_vtable;
    record->replacement = 0.0;
    record->last_log_T = 0.0;
    record->last_log_rho = 0.0;
    record->calls = 0;
    record->interrupt_at = 0;
    record->callback = nullptr;
    record->raises = 0;
    record->refuses_negative_density = 0;
    return self;
}

void replaced_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);  // a heap type: each instance holds it
    Py_CLEAR(reinterpret_cast<replaced_record *>(self)->callback);
    kramers_class->tp_dealloc(self);
    Py_DECREF(type);
}

PyMemberDef replaced_members[] = {
    {"replacement", Py_T_DOUBLE, offsetof(replaced_record, replacement), 0,
     "what the replaced _log_opacity returns"},
    {"raises", Py_T_BOOL, offsetof(replaced_record, raises), 0,
     "whether the replaced _log_opacity raises ValueError"},
    {"refuses_negative_density", Py_T_BOOL, offsetof(replaced_record, refuses_negative_density), 0,
     "whether the replaced _log_opacity raises ValueError where ln rho is NaN"},
    {"calls", Py_T_PYSSIZET, offsetof(replaced_record, calls), Py_READONLY,
     "calls of the replaced _log_opacity"},
    {"interrupt_at", Py_T_PYSSIZET, offsetof(replaced_record, interrupt_at), 0,
     "the call at which the replaced _log_opacity makes SIGINT pending (0: none)"},
    {"callback", Py_T_OBJECT_EX, offsetof(replaced_record, callback), 0,
     "a callable the replaced _log_opacity calls first, with no argument"},
    {"last_log_T", Py_T_DOUBLE, offsetof(replaced_record, last_log_T), Py_READONLY,
     "log_T of its last call"},
    {"last_log_rho", Py_T_DOUBLE, offsetof(replaced_record, last_log_rho), Py_READONLY,
     "log_rho of its last call"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot replaced_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(replaced_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(replaced_dealloc)},
    {Py_tp_members, replaced_members},
    {Py_tp_doc, const_cast<char *>("C_KramersESOpacity with its own _log_opacity.")},
    {0, nullptr},
};

PyType_Spec replaced_spec = {"_sorvanith_testing._opacity_probe.ReplacedLogOpacity",
                             static_cast<int>(sizeof(replaced_record)), 0, Py_TPFLAGS_DEFAULT,
                             replaced_slots};

// Imports the class, copies its published table and makes the subclass.
int add_replaced_type(PyObject *module) noexcept {
    py_ref kramers_module(PyImport_ImportModule(sorvanith::kramers_es::names::full_name.text));
    if (!kramers_module) {
        return -1;
    }
    py_ref cls(PyObject_GetAttrString(kramers_module.get(),
                                      sorvanith::kramers_es::names::class_name.text));
    if (!cls) {
        return -1;
    }
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_TypeError, "C_KramersESOpacity is not a type");
        return -1;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.get());
    if (type->tp_basicsize !=
        static_cast<Py_ssize_t>(sizeof(sorvanith::kramers_es::opacity_object))) {
        PyErr_SetString(PyExc_TypeError, "C_KramersESOpacity has an unexpected record size");
        return -1;
    }
    const sorvanith_opacity_vtable *table = sorvanith_opacity_type_vtable(type);
    if (table == nullptr) {
        return -1;
    }
    replaced_vtable = *table;
    replaced_vtable._log_opacity = replaced_log_opacity;
    if (kramers_class == nullptr) {
        kramers_class = reinterpret_cast<PyTypeObject *>(Py_NewRef(cls.get()));
    }
    py_ref subclass(PyType_FromModuleAndSpec(module, &replaced_spec, cls.get()));
    if (!subclass) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "ReplacedLogOpacity", subclass.get());
}

// ---------------------------------------------------------------------------
// Error location reporting, with this module's own cache and globals.

sorvanith::line_code_cache probe_line_codes;
PyObject *probe_globals = nullptr;  // strong, for the life of the process

sorvanith::line_code_cache &cache() noexcept {
    return probe_line_codes;
}

// Allocation watched, or made to fail, while a call runs: count refuses
// nothing and only counts.
enum class refusal_mode { none, count, cache, all };

refusal_mode refusing = refusal_mode::none;
Py_ssize_t refusals = 0;
Py_ssize_t allocations = 0;
PyMemAllocatorEx original_mem{};
PyMemAllocatorEx original_obj{};

// The first allocation of the cache's array and its growth are the only
// PyMem calls for exactly these: a null array of the first size, or the
// array itself.
bool refuse_malloc(void *ctx, std::size_t size) noexcept {
    if (refusing == refusal_mode::all) {
        return true;
    }
    return refusing == refusal_mode::cache && ctx == &original_mem && cache().entries == nullptr &&
           size == sizeof(sorvanith::line_code_entry) * 64;
}

bool refuse_realloc(void *ctx, void *pointer) noexcept {
    if (refusing == refusal_mode::all) {
        return true;
    }
    return refusing == refusal_mode::cache && ctx == &original_mem && pointer != nullptr &&
           pointer == cache().entries;
}

void *hooked_malloc(void *ctx, std::size_t size) noexcept {
    ++allocations;
    if (refuse_malloc(ctx, size)) {
        ++refusals;
        return nullptr;
    }
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    return original->malloc(original->ctx, size);
}

void *hooked_calloc(void *ctx, std::size_t count, std::size_t size) noexcept {
    ++allocations;
    if (refusing == refusal_mode::all) {
        ++refusals;
        return nullptr;
    }
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    return original->calloc(original->ctx, count, size);
}

void *hooked_realloc(void *ctx, void *pointer, std::size_t size) noexcept {
    ++allocations;
    if (refuse_realloc(ctx, pointer)) {
        ++refusals;
        return nullptr;
    }
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    return original->realloc(original->ctx, pointer, size);
}

void hooked_free(void *ctx, void *pointer) noexcept {
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    original->free(original->ctx, pointer);
}

// Installs the refusing allocators for its lifetime; the lock is held
// throughout, so nothing else allocates meanwhile.
class refusing_allocators {
  public:
    explicit refusing_allocators(refusal_mode mode) noexcept : active_(mode != refusal_mode::none) {
        refusals = 0;
        allocations = 0;
        if (!active_) {
            return;
        }
        PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &original_mem);
        PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &original_obj);
        PyMemAllocatorEx mem = {&original_mem, hooked_malloc, hooked_calloc, hooked_realloc,
                                hooked_free};
        PyMemAllocatorEx obj = {&original_obj, hooked_malloc, hooked_calloc, hooked_realloc,
                                hooked_free};
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mem);
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &obj);
        refusing = mode;
    }
    refusing_allocators(const refusing_allocators &) = delete;
    refusing_allocators &operator=(const refusing_allocators &) = delete;
    ~refusing_allocators() {
        refusing = refusal_mode::none;
        if (active_) {
            PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &original_mem);
            PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &original_obj);
        }
    }

  private:
    bool active_;
};

// set_globals(d): the namespace dictionary that frames get as globals.
PyObject *set_globals(PyObject *, PyObject *globals) noexcept {
    if (!PyDict_Check(globals)) {
        PyErr_SetString(PyExc_TypeError, "set_globals expects a dict");
        return nullptr;
    }
    Py_XSETREF(probe_globals, Py_NewRef(globals));
    Py_RETURN_NONE;
}

// report(exception, name, line, file, refuse=None) -> (pending, refusals)
// Makes `exception` pending, calls report_error_location, and hands back what
// is pending afterwards and how many allocations were refused.  refuse is
// None, "cache" (the cache's array cannot be allocated or grown) or "all"
// (no allocation succeeds).
PyObject *report(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 4 && nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "report(exception, name, line, file, refuse=None)");
        return nullptr;
    }
    if (!PyExceptionInstance_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "report needs an exception instance");
        return nullptr;
    }
    const char *name = PyUnicode_AsUTF8(args[1]);
    if (name == nullptr) {
        return nullptr;
    }
    const int line = PyLong_AsInt(args[2]);
    if (line == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    const char *file = PyUnicode_AsUTF8(args[3]);
    if (file == nullptr) {
        return nullptr;
    }
    refusal_mode mode = refusal_mode::none;
    if (nargs == 5 && args[4] != Py_None) {
        if (PyUnicode_Check(args[4]) && PyUnicode_EqualToUTF8(args[4], "cache")) {
            mode = refusal_mode::cache;
        } else if (PyUnicode_Check(args[4]) && PyUnicode_EqualToUTF8(args[4], "all")) {
            mode = refusal_mode::all;
        } else {
            PyErr_SetString(PyExc_ValueError, "refuse must be None, 'cache' or 'all'");
            return nullptr;
        }
    }
    PyErr_SetRaisedException(Py_NewRef(args[0]));
    {
        refusing_allocators hook(mode);
        sorvanith::report_error_location(cache(), probe_globals, name, line, file);
    }
    py_ref pending(PyErr_GetRaisedException());
    return Py_BuildValue("(On)", pending ? pending.get() : Py_None, refusals);
}

// count_allocations(obj, entry, first, second) -> (result, allocations)
// Holding the lock, calls the entry once and counts the interpreter's
// allocations (object and memory domains) made meanwhile.
PyObject *count_allocations(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "count_allocations(obj, entry, first, second)");
        return nullptr;
    }
    single_call call;
    if (!read_single_call(args, &call)) {
        return nullptr;
    }
    double result = 0.0;
    Py_ssize_t counted = 0;
    {
        refusing_allocators hook(refusal_mode::count);
        result = call.run();
        counted = allocations;
    }
    return Py_BuildValue("(dn)", result, counted);
}

// cache_state() -> (count, capacity, [(line, code), ...]), entries in order.
PyObject *cache_state(PyObject *, PyObject *) noexcept {
    const sorvanith::line_code_cache &lines = cache();
    const Py_ssize_t used = lines.entries != nullptr ? lines.count : 0;
    py_ref entries(PyList_New(used));
    if (!entries) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < used; ++i) {
        PyObject *pair = Py_BuildValue("(iO)", lines.entries[i].line, lines.entries[i].code);
        if (pair == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(entries.get(), i, pair);
    }
    return Py_BuildValue("(iiO)", lines.count, lines.capacity, entries.get());
}

// reset_cache(): empties this module's cache, as at load.
PyObject *reset_cache(PyObject *, PyObject *) noexcept {
    sorvanith::line_code_cache &lines = cache();
    if (lines.entries != nullptr) {
        for (std::int32_t i = 0; i < lines.count; ++i) {
            Py_DECREF(lines.entries[i].code);
        }
        PyMem_Free(lines.entries);
    }
    lines = sorvanith::line_code_cache{};
    Py_RETURN_NONE;
}

// find_line_slot(lines, line) -> index, on a table of the given lines.
PyObject *find_line_slot(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "find_line_slot(lines, line)");
        return nullptr;
    }
    py_ref lines(PySequence_Fast(args[0], "lines must be a sequence"));
    if (!lines) {
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(lines.get());
    if (count < 1 || count > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "the table needs at least one line");
        return nullptr;
    }
    const int line = PyLong_AsInt(args[1]);
    if (line == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    std::vector<sorvanith::line_code_entry> entries;
    try {
        entries.resize(static_cast<std::size_t>(count));
    } catch (...) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int value = PyLong_AsInt(PySequence_Fast_GET_ITEM(lines.get(), i));
        if (value == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        entries[static_cast<std::size_t>(i)] = {nullptr, value};
    }
    return PyLong_FromLong(
        sorvanith::find_line_slot(entries.data(), static_cast<std::int32_t>(count), line));
}

// ---------------------------------------------------------------------------

PyMethodDef probe_methods[] = {
    {"call_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_many)),
     METH_FASTCALL, nullptr},
    {"call_threads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_threads)),
     METH_FASTCALL, nullptr},
    {"call_one", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_one)),
     METH_FASTCALL, nullptr},
    {"log_opacity_from_foreign_thread",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_opacity_from_foreign_thread)),
     METH_FASTCALL, nullptr},
    {"count_allocations",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(count_allocations)), METH_FASTCALL,
     nullptr},
    {"set_globals", set_globals, METH_O, nullptr},
    {"report", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(report)), METH_FASTCALL,
     nullptr},
    {"cache_state", cache_state, METH_NOARGS, nullptr},
    {"reset_cache", reset_cache, METH_NOARGS, nullptr},
    {"find_line_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_line_slot)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject *module) noexcept {
    return add_replaced_type(module);
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(probe_exec)},
    {0, nullptr},
};

PyModuleDef probe_module = {PyModuleDef_HEAD_INIT,
                            "_opacity_probe",
                            "Test-only access to the fast operations and error locations.",
                            0,
                            probe_methods,
                            probe_slots,
                            nullptr,
                            nullptr,
                            nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__opacity_probe(void) {
    return PyModuleDef_Init(&probe_module);
}
