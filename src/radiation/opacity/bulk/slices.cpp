// Slices of points over threads.  A worker is started per large call and
// joined before the call returns: nothing outlives the call, so a process
// forked afterwards (or meanwhile, from another thread) inherits no thread
// and no lock of ours, and the interpreter's exit finds none.
#include "radiation/opacity/bulk/slices.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "radiation/opacity/bulk/calling_thread.h"
#include "radiation/opacity/bulk/grid_rows.h"
#include "runtime/interpreter_lock.h"

namespace sorvanith::bulk {

namespace {

// More threads than this are never started, whatever is asked.
constexpr int thread_limit = 256;

// The value of OMP_NUM_THREADS as a positive count, or 0 where it is unset
// or not a number.  Its first entry counts where it is a list ("4,2").
int omp_thread_cap() noexcept {
    const char *text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) {
        return 0;
    }
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || value < 1 || (*end != '\0' && *end != ',')) {
        return 0;
    }
    return static_cast<int>(std::min<long>(value, thread_limit));
}

int affinity_count() noexcept {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&cpus));
}

// The state the threads of one call share.
struct progress {
    const bound_kernel &kernel;
    const point_grid &grid;
    Py_ssize_t slice_count;
    std::atomic<Py_ssize_t> next_slice{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> outside{0};  // the kernel's outside bits

    // Takes the next slice and computes it, row by row of the grid; false
    // once none is left.  A slice taken is always computed, and slices are
    // taken in order, so the computed points are always those below
    // next_slice.
    bool compute_next() noexcept {
        const Py_ssize_t slice = next_slice.fetch_add(1, std::memory_order_relaxed);
        if (slice >= slice_count) {
            return false;
        }
        const Py_ssize_t begin = slice * slice_points;
        unsigned found = 0;
        for_each_row(
            grid, begin, std::min(grid.points.count, begin + slice_points),
            [&](const sorvanith_opacity_points &row, Py_ssize_t first, Py_ssize_t last) noexcept {
                found |= kernel(row, first, last);
                return true;
            });
        if (found != 0) {
            outside.fetch_or(found, std::memory_order_relaxed);
        }
        return true;
    }

    void work() noexcept {
        while (!stop.load(std::memory_order_relaxed) && compute_next()) {
        }
    }

    Py_ssize_t written() const noexcept {
        return std::min(grid.points.count, next_slice.load() * slice_points);
    }
};

// Workers of one call: started for it, joined before it returns.
class worker_team {
  public:
    explicit worker_team(progress &shared) noexcept : shared_(shared) {}
    worker_team(const worker_team &) = delete;
    worker_team &operator=(const worker_team &) = delete;
    ~worker_team() {
        for (std::thread &worker : workers_) {
            worker.join();
        }
    }

    // Starts up to `count` workers; returns how many could be started.
    int start(int count) noexcept {
        try {
            workers_.reserve(static_cast<std::size_t>(count));
            for (int index = 0; index < count; ++index) {
                workers_.emplace_back([this]() noexcept { run(); });
            }
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
        return static_cast<int>(workers_.size());
    }

    // Waits at most `timeout` for every worker to finish; true once they have.
    // The deadline is on the system clock: a wait on the steady clock needs
    // pthread_cond_clockwait, which would raise the wheel's glibc floor to
    // 2.34, and a clock step only makes one look at signals early or late.
    bool wait_for(std::chrono::milliseconds timeout) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        return finished_changed_.wait_until(lock, std::chrono::system_clock::now() + timeout,
                                            [this] { return finished_ == workers_.size(); });
    }

  private:
    void run() noexcept {
        shared_.work();
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        finished_changed_.notify_one();
    }

    progress &shared_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    std::size_t finished_ = 0;
};

// How often the waiting main thread looks at signals.
constexpr std::chrono::milliseconds signal_look_interval{2};

// Looks at signals with the lock taken back: 0, or -1 with the exception of
// a handler that raised.
int look_at_signals(interpreter_lock_released &released) {
    return released.with_lock([] { return PyErr_CheckSignals(); }) < 0 ? -1 : 0;
}

// The interpreter's switch interval (sys.getswitchinterval()): how long
// taking the lock back may wait for a busy Python thread.  The lock is held.
std::chrono::microseconds switch_interval() noexcept {
    constexpr std::chrono::microseconds fallback{5000};
    PyObject *function = PySys_GetObject("getswitchinterval");  // borrowed
    PyObject *seconds = function != nullptr ? PyObject_CallNoArgs(function) : nullptr;
    const double value = seconds != nullptr ? PyFloat_AsDouble(seconds) : -1.0;
    Py_XDECREF(seconds);
    if (!(value > 0.0 && value < 1.0)) {
        PyErr_Clear();
        return fallback;
    }
    return std::chrono::microseconds{static_cast<long>(value * 1e6)};
}

// True when the slices not yet handed out look like less work than
// `budget`, at the pace of those handed out so far.
bool nearly_done(const progress &shared, std::chrono::steady_clock::time_point started,
                 std::chrono::microseconds budget) noexcept {
    const Py_ssize_t handed = std::min(shared.next_slice.load(), shared.slice_count);
    if (handed == 0) {
        return false;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return elapsed * (shared.slice_count - handed) / handed < budget;
}

// Workers compute; the calling (main) thread waits and looks at signals, so
// that a wait for the lock (another Python thread may hold it for a switch
// interval) delays no point.  Once what is left looks shorter than a switch
// interval, the thread keeps the lock from a look on while the workers
// finish: taking it back after them would make the call wait that long
// again.  0 when every slice is computed, -1 with a signal handler's
// exception when it stopped them.
int compute_watched(progress &shared, int thread_count, interpreter_lock_released &released,
                    std::chrono::microseconds lock_wait) {
    worker_team team(shared);
    if (team.start(thread_count) == 0) {  // no thread to be had: slice after slice, looking between
        while (shared.compute_next()) {
            if (look_at_signals(released) < 0) {
                return -1;
            }
        }
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();
    while (!team.wait_for(signal_look_interval)) {
        released.take_back();
        if (PyErr_CheckSignals() < 0) {
            shared.stop.store(true, std::memory_order_relaxed);
            return -1;  // the team joins its workers, each after its slice
        }
        if (nearly_done(shared, started, lock_wait)) {
            return 0;  // the team joins its workers; the lock stays held
        }
        released.give_up();
    }
    return 0;
}

// The calling thread computes beside thread_count - 1 workers.
void compute_shared(progress &shared, int thread_count) {
    worker_team team(shared);
    if (thread_count > 1) {
        team.start(thread_count - 1);
    }
    shared.work();
}

}  // namespace

int default_thread_count() noexcept {
    if (!calling_thread_is_main()) {
        return 1;
    }
    const int affinity = affinity_count();
    const int cap = omp_thread_cap();
    return std::min(cap > 0 ? std::min(affinity, cap) : affinity, thread_limit);
}

slices_outcome run_slices(const bound_kernel &kernel, const point_grid &grid, int threads,
                          bool signals_allowed) {
    const Py_ssize_t count = grid.points.count;
    const Py_ssize_t slice_count = (count + slice_points - 1) / slice_points;
    progress shared{kernel, grid, slice_count};
    if (count < lock_release_points) {  // small: computed with the lock kept
        shared.work();
        return {shared.written(), false, shared.outside.load()};
    }
    const bool watched = signals_allowed && count > slice_points && calling_thread_is_main();
    const int wanted = std::min(threads == 0 ? default_thread_count() : threads, thread_limit);
    const int thread_count = static_cast<int>(std::min<Py_ssize_t>(wanted, slice_count));
    const std::chrono::microseconds lock_wait =
        watched ? switch_interval() : std::chrono::microseconds{0};
    int status = 0;
    {
        interpreter_lock_released released;
        if (watched) {
            status = compute_watched(shared, thread_count, released, lock_wait);
        } else {
            compute_shared(shared, thread_count);
        }
    }
    return {shared.written(), status < 0, shared.outside.load()};
}

}  // namespace sorvanith::bulk
