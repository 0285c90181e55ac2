// _opacity_bench: C-level timing loops for the four fast operations of an
// opacity object, each beside an inline baseline that does the least work the
// operation's contract asks for.
//
// The loops call through the object's vtable_ptr, as any extension module
// that includes sorvanith_opacity.h does.  The baselines repeat the law's
// arithmetic (and, where the contract asks for it, the lock check) inline, in
// this binary, which is compiled with the module's own flags.  Python drives
// the trials, so each function here runs one trial and returns its time.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "sorvanith_opacity.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#define BENCH_HAVE_CALLGRIND 0
#endif

namespace {

// ---------------------------------------------------------------------------
// Inputs: a fixed table of densities and temperatures (and their logarithms)
// spread so that both branches of the log-sum-exp are taken, read cyclically
// by every loop so that no loop can hoist its work.

constexpr std::size_t input_count = 4096;  // a power of two
constexpr std::size_t input_mask = input_count - 1;

struct input_table {
    double rho[input_count];
    double T[input_count];
    double log_rho[input_count];
    double log_T[input_count];
    double exp_argument[input_count];     // the log-sum-exp's exp argument
    double sum_argument[input_count];     // the log-sum-exp's log argument, 1 + exp(...)
    double log_kappa[input_count];        // kappa = exp(ln kappa)
    double weight_argument[input_count];  // w = exp(ln kappa_KR - ln kappa)
};

input_table inputs;

// The law's two parameters, for the baselines.
double log_kappa0 = 0.0;
double log_kappa_es = 0.0;

PyObject *opacity_object = nullptr;  // owned

// Keeps a loop's result alive.
volatile double result_sink = 0.0;

// ---------------------------------------------------------------------------
// Baselines: the same expressions, in the same order, inline.  Every
// per-call function takes the object, as the vtable's entries do; the inline
// ones ignore it.

using per_call_function = double (*)(PyObject *self, double first, double second);

constexpr double kramers_temperature_exponent = 3.5;
constexpr double dlogT_per_dlogrho = -3.5;

inline double inline_log_kramers(double log_T, double log_rho) {
    return (log_rho + log_kappa0) - (log_T * kramers_temperature_exponent);
}

inline double inline_log_opacity(PyObject *, double log_T, double log_rho) {
    const double log_kramers = inline_log_kramers(log_T, log_rho);
    const double a = log_kappa_es;
    if (a >= log_kramers) {
        return std::log(std::exp(log_kramers - a) + 1.0) + a;
    }
    return std::log(std::exp(a - log_kramers) + 1.0) + log_kramers;
}

// ln kappa through the object's vtable, as the operations must take it (to
// honour a subclass's _log_opacity): a baseline that does so shows what the
// operation adds beyond its contract.
inline double vtable_log_opacity(PyObject *self, double log_T, double log_rho) {
    return sorvanith_log_opacity(self, log_T, log_rho);
}

// The lock check that the contract asks for on every call.
inline bool inline_error_pending() {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool pending = PyErr_Occurred() != nullptr;
    PyGILState_Release(gil);
    return pending;
}

template <per_call_function log_opacity>
inline double baseline_opacity(PyObject *self, double rho, double T) {
    const double log_rho = std::log(rho);
    const double log_T = std::log(T);
    const double log_kappa = log_opacity(self, log_T, log_rho);
    if (inline_error_pending()) {
        return 0.0;
    }
    return std::exp(log_kappa);
}

// w = kappa_KR / kappa times `factor`: 1 for d ln kappa / d ln rho, -3.5 for
// d ln kappa / d ln T.
template <per_call_function log_opacity, double factor>
inline double baseline_dlogkappa(PyObject *self, double log_T, double log_rho) {
    const double log_kramers = inline_log_kramers(log_T, log_rho);
    const double log_kappa = log_opacity(self, log_T, log_rho);
    if (inline_error_pending()) {
        return 0.0;
    }
    const double w = std::exp(log_kramers - log_kappa);
    if constexpr (factor == 1.0) {
        return w;
    } else {
        return w * factor;
    }
}

// The platform's log and exp alone, and the look at the error indicator that
// a caller makes after each call.
inline double libm_log(PyObject *, double x, double) {
    return std::log(x);
}
inline double libm_exp(PyObject *, double x, double) {
    return std::exp(x);
}
inline double error_check(PyObject *, double x, double) {
    return PyErr_Occurred() != nullptr ? 0.0 : x;
}
// The six libm calls of one point of the bulk kernel (three outputs from
// rho and T), on the arguments the law gives them, and nothing else.
inline double libm_six(std::size_t j) {
    return std::log(inputs.rho[j]) + std::log(inputs.T[j]) + std::exp(inputs.exp_argument[j]) +
           std::log(inputs.sum_argument[j]) + std::exp(inputs.log_kappa[j]) +
           std::exp(inputs.weight_argument[j]);
}

// What every loop costs besides the call: reading the inputs and summing.
inline double nothing(PyObject *, double x, double) {
    return x;
}

// ---------------------------------------------------------------------------
// Loops.  Each instance is its own function, never inlined into the
// dispatcher, so that every one is compiled alike and shows by name in a
// profile.  They read the input table cyclically.

enum class argument_pair {
    rho_T,          // (rho, T), as _opacity takes them
    log_T_log_rho,  // (ln T, ln rho), as the other three take them
    exp_argument,   // the log-sum-exp's exp argument, alone
};

using loop_function = double (*)(std::size_t calls, std::size_t offset);

template <per_call_function evaluate, argument_pair pair>
__attribute__((noinline)) double run_loop(std::size_t calls, std::size_t offset) {
    PyObject *const self = opacity_object;
    double sum = 0.0;
    for (std::size_t i = 0; i < calls; ++i) {
        const std::size_t j = (i + offset) & input_mask;
        if constexpr (pair == argument_pair::rho_T) {
            sum += evaluate(self, inputs.rho[j], inputs.T[j]);
        } else if constexpr (pair == argument_pair::log_T_log_rho) {
            sum += evaluate(self, inputs.log_T[j], inputs.log_rho[j]);
        } else {
            sum += evaluate(self, inputs.exp_argument[j], 0.0);
        }
    }
    return sum;
}

__attribute__((noinline)) double run_libm_six(std::size_t calls, std::size_t offset) {
    double sum = 0.0;
    for (std::size_t i = 0; i < calls; ++i) {
        sum += libm_six((i + offset) & input_mask);
    }
    return sum;
}

constexpr auto linear = argument_pair::rho_T;
constexpr auto logarithmic = argument_pair::log_T_log_rho;

struct named_loop {
    const char *name;
    loop_function run;
};

const named_loop loops[] = {
    {"log_opacity", run_loop<sorvanith_log_opacity, logarithmic>},
    {"log_opacity_inline", run_loop<inline_log_opacity, logarithmic>},
    {"opacity", run_loop<sorvanith_opacity, linear>},
    {"opacity_inline", run_loop<baseline_opacity<inline_log_opacity>, linear>},
    {"opacity_inner_call", run_loop<baseline_opacity<vtable_log_opacity>, linear>},
    {"dlogkappa_dlogrho", run_loop<sorvanith_dlogkappa_dlogrho, logarithmic>},
    {"dlogkappa_dlogrho_inline",
     run_loop<baseline_dlogkappa<inline_log_opacity, 1.0>, logarithmic>},
    {"dlogkappa_dlogrho_inner_call",
     run_loop<baseline_dlogkappa<vtable_log_opacity, 1.0>, logarithmic>},
    {"dlogkappa_dlogT", run_loop<sorvanith_dlogkappa_dlogT, logarithmic>},
    {"dlogkappa_dlogT_inline",
     run_loop<baseline_dlogkappa<inline_log_opacity, dlogT_per_dlogrho>, logarithmic>},
    {"dlogkappa_dlogT_inner_call",
     run_loop<baseline_dlogkappa<vtable_log_opacity, dlogT_per_dlogrho>, logarithmic>},
    {"libm_log", run_loop<libm_log, linear>},
    {"libm_exp", run_loop<libm_exp, argument_pair::exp_argument>},
    {"error_check", run_loop<error_check, logarithmic>},
    {"empty", run_loop<nothing, logarithmic>},
    {"libm_six", run_libm_six},
    {nullptr, nullptr},
};

loop_function find_loop(const char *name) {
    for (const named_loop *entry = loops; entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, name) == 0) {
            return entry->run;
        }
    }
    PyErr_Format(PyExc_ValueError, "no loop named '%s'", name);
    return nullptr;
}

// Where the calling thread stands towards the interpreter lock during a trial.
enum class lock_mode {
    held,      // the caller holds the lock
    released,  // the caller has a thread state but has given the lock up
    foreign,   // a thread the interpreter has never seen, lock not held
};

bool parse_lock_mode(const char *text, lock_mode *mode) {
    const std::string_view name(text);
    if (name == "held") {
        *mode = lock_mode::held;
    } else if (name == "released") {
        *mode = lock_mode::released;
    } else if (name == "foreign") {
        *mode = lock_mode::foreign;
    } else {
        PyErr_Format(PyExc_ValueError, "lock mode must be held, released or foreign, not '%s'",
                     text);
        return false;
    }
    return true;
}

using bench_clock = std::chrono::steady_clock;

bool report_thread_failure() {
    PyErr_SetString(PyExc_RuntimeError, "could not start a benchmark thread");
    return false;
}

// Runs `body` in the given lock mode; the interpreter lock is held on entry
// and on return.  False with an exception set when no thread could be made.
template <class Body>
bool run_in_mode(lock_mode mode, Body body) noexcept {
    if (mode == lock_mode::held) {
        body();
        return true;
    }
    PyThreadState *saved = PyEval_SaveThread();
    bool started = true;
    if (mode == lock_mode::released) {
        body();
    } else {
        try {
            std::thread worker(body);
            worker.join();
        } catch (const std::system_error &) {
            started = false;
        }
    }
    PyEval_RestoreThread(saved);
    return started || report_thread_failure();
}

bool have_object() {
    if (opacity_object == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "call setup() first");
        return false;
    }
    return true;
}

// The arguments (name, calls, mode) of the functions that run one loop.
struct loop_call {
    const char *name = nullptr;
    loop_function run = nullptr;
    std::size_t calls = 0;
    const char *mode_name = nullptr;
    lock_mode mode{};
};

bool parse_loop_call(PyObject *args, loop_call &call) {
    Py_ssize_t calls = 0;
    if (!PyArg_ParseTuple(args, "sns", &call.name, &calls, &call.mode_name) ||
        !parse_lock_mode(call.mode_name, &call.mode) || !have_object()) {
        return false;
    }
    if (calls < 0) {
        PyErr_SetString(PyExc_ValueError, "calls must not be negative");
        return false;
    }
    call.calls = static_cast<std::size_t>(calls);
    call.run = find_loop(call.name);
    return call.run != nullptr;
}

// ---------------------------------------------------------------------------
// Python-callable functions.

// setup(obj, kappa0, kappa_es): the opacity object to call, and the two
// parameters it was built with, for the baselines.  Checks that the object's
// vtable_ptr is the table its class publishes.
PyObject *bench_setup(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    double kappa0 = 0.0;
    double kappa_es = 0.0;
    if (!PyArg_ParseTuple(args, "Odd", &obj, &kappa0, &kappa_es)) {
        return nullptr;
    }
    PyTypeObject *root = sorvanith_opacity_import_root_type();
    if (root == nullptr) {
        return nullptr;
    }
    const int is_opacity = PyObject_TypeCheck(obj, root);
    Py_DECREF(root);
    if (!is_opacity) {
        PyErr_SetString(PyExc_TypeError, "not an opacity object");
        return nullptr;
    }
    const sorvanith_opacity_vtable *published = sorvanith_opacity_type_vtable(Py_TYPE(obj));
    if (published == nullptr) {
        return nullptr;
    }
    if (published != sorvanith_opacity_vtable_of(obj)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the object's vtable_ptr is not the table its class publishes");
        return nullptr;
    }
    Py_XSETREF(opacity_object, Py_NewRef(obj));
    log_kappa0 = std::log(kappa0);
    log_kappa_es = std::log(kappa_es);

    // rho from 1e-12 to 1e-2 g/cm^3, T from 1e3 to 1e7 K, log-uniform.
    std::mt19937_64 generator(20240601);
    std::uniform_real_distribution<double> log_rho(std::log(1e-12), std::log(1e-2));
    std::uniform_real_distribution<double> log_T(std::log(1e3), std::log(1e7));
    for (std::size_t i = 0; i < input_count; ++i) {
        inputs.rho[i] = std::exp(log_rho(generator));
        inputs.T[i] = std::exp(log_T(generator));
        inputs.log_rho[i] = std::log(inputs.rho[i]);
        inputs.log_T[i] = std::log(inputs.T[i]);
        const double log_kramers = inline_log_kramers(inputs.log_T[i], inputs.log_rho[i]);
        inputs.exp_argument[i] = -std::fabs(log_kramers - log_kappa_es);
        inputs.sum_argument[i] = std::exp(inputs.exp_argument[i]) + 1.0;
        inputs.log_kappa[i] = inline_log_opacity(nullptr, inputs.log_T[i], inputs.log_rho[i]);
        inputs.weight_argument[i] = log_kramers - inputs.log_kappa[i];
    }
    Py_RETURN_NONE;
}

// verify(): the number of inputs on which an operation and its baseline
// differ in any bit, summed over the four operations; also the share of
// inputs on which the scattering term is the larger.
PyObject *bench_verify(PyObject *, PyObject *) noexcept {
    if (!have_object()) {
        return nullptr;
    }
    auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    Py_ssize_t mismatches = 0;
    std::size_t scattering_larger = 0;
    for (std::size_t i = 0; i < input_count; ++i) {
        const double lT = inputs.log_T[i];
        const double lr = inputs.log_rho[i];
        mismatches += !same_bits(sorvanith_log_opacity(opacity_object, lT, lr),
                                 inline_log_opacity(nullptr, lT, lr));
        mismatches +=
            !same_bits(sorvanith_opacity(opacity_object, inputs.rho[i], inputs.T[i]),
                       baseline_opacity<inline_log_opacity>(nullptr, inputs.rho[i], inputs.T[i]));
        mismatches += !same_bits(sorvanith_dlogkappa_dlogrho(opacity_object, lT, lr),
                                 baseline_dlogkappa<inline_log_opacity, 1.0>(nullptr, lT, lr));
        mismatches +=
            !same_bits(sorvanith_dlogkappa_dlogT(opacity_object, lT, lr),
                       baseline_dlogkappa<inline_log_opacity, dlogT_per_dlogrho>(nullptr, lT, lr));
        scattering_larger += log_kappa_es >= inline_log_kramers(lT, lr);
        if (PyErr_Occurred() != nullptr) {
            return nullptr;
        }
    }
    return Py_BuildValue("(nd)", mismatches,
                         static_cast<double>(scattering_larger) / static_cast<double>(input_count));
}

// time_loop(name, calls, mode): nanoseconds for `calls` calls of the named
// loop, in the lock mode given ("held", "released", "foreign").
PyObject *bench_time_loop(PyObject *, PyObject *args) noexcept {
    loop_call call;
    if (!parse_loop_call(args, call)) {
        return nullptr;
    }
    double elapsed_ns = 0.0;
    const bool ran = run_in_mode(call.mode, [&]() noexcept {
        const auto start = bench_clock::now();
        result_sink = call.run(call.calls, 0);
        const auto stop = bench_clock::now();
        elapsed_ns = std::chrono::duration<double, std::nano>(stop - start).count();
    });
    if (!ran || PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return PyFloat_FromDouble(elapsed_ns);
}

// time_threads(name, calls, threads): wall-clock nanoseconds for `threads`
// threads, none known to the interpreter, each making `calls` calls of the
// named loop at once.  Timed from the first start to the last finish.
PyObject *bench_time_threads(PyObject *, PyObject *args) noexcept {
    const char *name = nullptr;
    Py_ssize_t calls = 0;
    int thread_count = 0;
    if (!PyArg_ParseTuple(args, "sni", &name, &calls, &thread_count) || !have_object()) {
        return nullptr;
    }
    if (thread_count < 1 || calls < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1 and calls not negative");
        return nullptr;
    }
    const loop_function run = find_loop(name);
    if (run == nullptr) {
        return nullptr;
    }
    struct alignas(64) thread_times {  // one cache line each: no false sharing
        bench_clock::time_point start, stop;
        double sum;
    };
    const auto count = static_cast<std::size_t>(thread_count);
    std::vector<thread_times> times;
    std::vector<std::thread> workers;
    try {
        times.resize(count);
        workers.reserve(count);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    bool started = true;
    PyThreadState *saved = PyEval_SaveThread();
    for (std::size_t t = 0; t < count && started; ++t) {
        try {
            workers.emplace_back([&, t]() noexcept {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                }
                times[t].start = bench_clock::now();
                times[t].sum = run(static_cast<std::size_t>(calls), t * 977);
                times[t].stop = bench_clock::now();
            });
        } catch (const std::system_error &) {
            started = false;
        }
    }
    while (ready.load() < workers.size()) {
    }
    go.store(true, std::memory_order_release);
    for (std::thread &worker : workers) {
        worker.join();
    }
    PyEval_RestoreThread(saved);
    if (!started) {
        report_thread_failure();
        return nullptr;
    }
    auto first_start = times[0].start;
    auto last_stop = times[0].stop;
    double sum = 0.0;
    for (const thread_times &t : times) {
        first_start = std::min(first_start, t.start);
        last_stop = std::max(last_stop, t.stop);
        sum += t.sum;
    }
    result_sink = sum;
    return PyFloat_FromDouble(
        std::chrono::duration<double, std::nano>(last_stop - first_start).count());
}

// count_instructions(name, calls, mode): under callgrind started with
// --collect-atstart=no, collects exactly the named loop's `calls` calls and
// dumps them as a part labelled "name/mode".  Elsewhere just runs the loop.
PyObject *bench_count_instructions(PyObject *, PyObject *args) noexcept {
    loop_call call;
    if (!parse_loop_call(args, call)) {
        return nullptr;
    }
    PyObject *label = PyUnicode_FromFormat("%s/%s", call.name, call.mode_name);
    if (label == nullptr) {
        return nullptr;
    }
    const char *label_text = PyUnicode_AsUTF8(label);
    if (label_text == nullptr) {
        Py_DECREF(label);
        return nullptr;
    }
    const bool ran = run_in_mode(call.mode, [&]() noexcept {
        result_sink = call.run(16, 0);  // resolve lazy bindings outside the count
        CALLGRIND_TOGGLE_COLLECT;
        result_sink = call.run(call.calls, 0);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(label_text);
    });
    Py_DECREF(label);
    if (!ran || PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(BENCH_HAVE_CALLGRIND);
}

// count_calls(label, callable, args, names, calls): under callgrind started
// with --collect-atstart=no, collects `calls` calls of callable(*args), the
// last len(names) arguments passed by those names as the interpreter's own
// call passes them (PyObject_Vectorcall with the names' tuple), and dumps them
// as a part labelled `label`.  The results are kept until the count ends, so that their
// deallocation is not counted.
PyObject *bench_count_calls(PyObject *, PyObject *args) noexcept {
    const char *label = nullptr;
    PyObject *callable = nullptr;
    PyObject *arguments = nullptr;
    PyObject *names = nullptr;
    Py_ssize_t calls = 0;
    if (!PyArg_ParseTuple(args, "sOO!O!n", &label, &callable, &PyTuple_Type, &arguments,
                          &PyTuple_Type, &names, &calls)) {
        return nullptr;
    }
    const Py_ssize_t positional = PyTuple_GET_SIZE(arguments) - PyTuple_GET_SIZE(names);
    if (positional < 0 || calls < 0) {
        PyErr_SetString(PyExc_ValueError, "more names than arguments, or calls negative");
        return nullptr;
    }
    PyObject *const *values = &PyTuple_GET_ITEM(arguments, 0);
    PyObject *kwnames = PyTuple_GET_SIZE(names) == 0 ? nullptr : names;
    std::vector<PyObject *> results;
    try {
        results.assign(static_cast<std::size_t>(calls) + 16, nullptr);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    bool failed = false;
    // The first 16 outside the count: lazy bindings and first-use caches.
    for (std::size_t i = 0; i < 16 && !failed; ++i) {
        results[i] =
            PyObject_Vectorcall(callable, values, static_cast<std::size_t>(positional), kwnames);
        failed = results[i] == nullptr;
    }
    if (!failed) {
        CALLGRIND_TOGGLE_COLLECT;
        for (std::size_t i = 16; i < results.size(); ++i) {
            results[i] = PyObject_Vectorcall(callable, values, static_cast<std::size_t>(positional),
                                             kwnames);
            if (results[i] == nullptr) {
                failed = true;
                break;
            }
        }
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(label);
    }
    for (PyObject *result : results) {
        Py_XDECREF(result);
    }
    if (failed) {
        return nullptr;
    }
    return PyBool_FromLong(BENCH_HAVE_CALLGRIND);
}

// ---------------------------------------------------------------------------
// Bulk: the evaluator's loop as it was before the fast path (every point
// through the object's entries, the lock held, the indicator looked at after
// each), and the package's bulk call, over NumPy arrays.

// The buffers of (rho, T, kappa, dlnk_dlnrho, dlnk_dlnT): 1-D doubles of one
// length, or None for an output that is not asked for.
struct bulk_views {
    Py_buffer views[5];
    bool held[5] = {};
    Py_ssize_t count = -1;
    ~bulk_views() {
        for (int k = 0; k < 5; ++k) {
            if (held[k]) {
                PyBuffer_Release(&views[k]);
            }
        }
    }
    double *items(int k) const { return held[k] ? static_cast<double *>(views[k].buf) : nullptr; }
};

bool take_bulk_views(PyObject *const *arrays, bulk_views &out) {
    for (int k = 0; k < 5; ++k) {
        if (arrays[k] == Py_None && k >= 2) {
            continue;
        }
        if (PyObject_GetBuffer(arrays[k], &out.views[k],
                               k < 2 ? PyBUF_C_CONTIGUOUS : PyBUF_CONTIG) < 0) {
            return false;
        }
        out.held[k] = true;
        const Py_ssize_t length = out.views[k].len / Py_ssize_t{sizeof(double)};
        if (out.count >= 0 && length != out.count) {
            PyErr_SetString(PyExc_ValueError, "arrays of one length");
            return false;
        }
        out.count = length;
    }
    return true;
}

// time_per_point_path(obj, rho, T, kappa, dlnk_dlnrho, dlnk_dlnT) -> ns
PyObject *bench_time_per_point_path(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    PyObject *arrays[5] = {};
    if (!PyArg_ParseTuple(args, "OOOOOO", &obj, &arrays[0], &arrays[1], &arrays[2], &arrays[3],
                          &arrays[4])) {
        return nullptr;
    }
    bulk_views views;
    if (!take_bulk_views(arrays, views)) {
        return nullptr;
    }
    const double *rho = views.items(0);
    const double *T = views.items(1);
    double *kappa = views.items(2);
    double *dlnk_dlnrho = views.items(3);
    double *dlnk_dlnT = views.items(4);
    const auto start = bench_clock::now();
    for (Py_ssize_t i = 0; i < views.count; ++i) {
        if (i % 4096 == 4095 && PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        const double k = sorvanith_opacity(obj, rho[i], T[i]);
        if (PyErr_Occurred()) {
            return nullptr;
        }
        const double log_T = std::log(T[i]);
        const double log_rho = std::log(rho[i]);
        const double d_rho = sorvanith_dlogkappa_dlogrho(obj, log_T, log_rho);
        if (PyErr_Occurred()) {
            return nullptr;
        }
        const double d_T = sorvanith_dlogkappa_dlogT(obj, log_T, log_rho);
        if (PyErr_Occurred()) {
            return nullptr;
        }
        kappa[i] = k;
        dlnk_dlnrho[i] = d_rho;
        dlnk_dlnT[i] = d_T;
    }
    const auto stop = bench_clock::now();
    return PyFloat_FromDouble(std::chrono::duration<double, std::nano>(stop - start).count());
}

const sorvanith_opacity_bulk_api *bulk_api = nullptr;

// time_bulk(obj, rho, T, kappa, dlnk_dlnrho, dlnk_dlnT, threads) -> ns: one
// bulk call from (rho, T) into the outputs given (None: not asked for).
PyObject *bench_time_bulk(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    PyObject *arrays[5] = {};
    int threads = 0;
    if (!PyArg_ParseTuple(args, "OOOOOOi", &obj, &arrays[0], &arrays[1], &arrays[2], &arrays[3],
                          &arrays[4], &threads)) {
        return nullptr;
    }
    if (bulk_api == nullptr && (bulk_api = sorvanith_opacity_import_bulk_api()) == nullptr) {
        return nullptr;
    }
    bulk_views views;
    if (!take_bulk_views(arrays, views)) {
        return nullptr;
    }
    sorvanith_opacity_points points{};
    points.count = views.count;
    points.threads = threads;
    points.rho = static_cast<const char *>(views.views[0].buf);
    points.rho_stride = sizeof(double);
    points.T = static_cast<const char *>(views.views[1].buf);
    points.T_stride = sizeof(double);
    points.kappa = reinterpret_cast<char *>(views.items(2));
    points.kappa_stride = sizeof(double);
    points.dlnk_dlnrho = reinterpret_cast<char *>(views.items(3));
    points.dlnk_dlnrho_stride = sizeof(double);
    points.dlnk_dlnT = reinterpret_cast<char *>(views.items(4));
    points.dlnk_dlnT_stride = sizeof(double);
    const auto start = bench_clock::now();
    const int status = sorvanith_opacity_evaluate_many(bulk_api, obj, &points, nullptr);
    const auto stop = bench_clock::now();
    if (status < 0) {
        return nullptr;
    }
    return PyFloat_FromDouble(std::chrono::duration<double, std::nano>(stop - start).count());
}

PyMethodDef bench_methods[] = {
    {"time_per_point_path", bench_time_per_point_path, METH_VARARGS,
     "time_per_point_path(obj, rho, T, kappa, dlnk_dlnrho, dlnk_dlnT) -> ns"},
    {"time_bulk", bench_time_bulk, METH_VARARGS,
     "time_bulk(obj, rho, T, kappa, dlnk_dlnrho, dlnk_dlnT, threads) -> ns"},
    {"setup", bench_setup, METH_VARARGS, "setup(obj, kappa0, kappa_es)"},
    {"verify", bench_verify, METH_NOARGS,
     "verify() -> (bits that differ from the baselines, share of scattering-dominated inputs)"},
    {"time_loop", bench_time_loop, METH_VARARGS, "time_loop(name, calls, mode) -> ns"},
    {"time_threads", bench_time_threads, METH_VARARGS,
     "time_threads(name, calls, threads) -> wall ns"},
    {"count_instructions", bench_count_instructions, METH_VARARGS,
     "count_instructions(name, calls, mode) -> whether callgrind requests were compiled in"},
    {"count_calls", bench_count_calls, METH_VARARGS,
     "count_calls(label, callable, args, names, calls) -> whether callgrind requests were "
     "compiled in"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bench_module = {
    PyModuleDef_HEAD_INIT,
    "_opacity_bench",
    "Timing loops for the fast operations of opacity objects.",
    -1,
    bench_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__opacity_bench(void) {
    return PyModule_Create(&bench_module);
}
