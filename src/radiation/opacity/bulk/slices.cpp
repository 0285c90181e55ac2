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
    std::atomic<int> computing{0};     // the call's threads in slices, when it takes the cores left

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

    // A worker's slices, counted busy (calling_thread.h) until it finishes.
    void work_counted() noexcept {
        work();
        count_idle_threads(1);
    }

    // A worker of a call that takes the cores left: it leaves at a slice
    // boundary once more of our threads are busy than `cores`.
    void work_while_cores_left(int cores) noexcept {
        while (compute_next()) {
            if (leave_if_busy_above(cores)) {
                computing.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
        }
        count_idle_threads(1);
        computing.fetch_sub(1, std::memory_order_relaxed);
    }

    Py_ssize_t slices_left() const noexcept {
        return std::max<Py_ssize_t>(0, slice_count - next_slice.load(std::memory_order_relaxed));
    }

    Py_ssize_t written() const noexcept {
        return std::min(grid.points.count, next_slice.load() * slice_points);
    }
};

// Workers of one call: started for it, joined before it returns.
class worker_team {
  public:
    worker_team() noexcept = default;
    worker_team(const worker_team &) = delete;
    worker_team &operator=(const worker_team &) = delete;
    ~worker_team() {
        for (std::thread &worker : workers_) {
            worker.join();
        }
    }

    // Starts up to `count` more workers running `job`; returns how many
    // could be started.
    template <class Job>
    int start(int count, Job job) noexcept {
        int started = 0;
        try {
            workers_.reserve(workers_.size() + static_cast<std::size_t>(count));
            for (; started < count; ++started) {
                workers_.emplace_back([this, job]() noexcept {
                    job();
                    finish();
                });
            }
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
        return started;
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
    void finish() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        finished_changed_.notify_one();
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    std::size_t finished_ = 0;
};

// Starts `count` workers of fixed-count slices, counted busy from before
// they start (so that a call taking the cores left sees them at once);
// returns how many started.
int start_counted(worker_team &team, progress &shared, int count) noexcept {
    count_busy_threads(count);
    const int started = team.start(count, [&shared]() noexcept { shared.work_counted(); });
    count_idle_threads(count - started);
    return started;
}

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
// exception when it stopped them.  `threads_used` is how many computed.
int compute_watched(progress &shared, int thread_count, interpreter_lock_released &released,
                    std::chrono::microseconds lock_wait, int &threads_used) {
    worker_team team;
    threads_used = start_counted(team, shared, thread_count);
    if (threads_used == 0) {  // no thread to be had: slice after slice, looking between
        threads_used = 1;
        count_busy_threads(1);
        int status = 0;
        while (status == 0 && shared.compute_next()) {
            status = look_at_signals(released);
        }
        count_idle_threads(1);
        return status;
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

// The calling thread computes beside thread_count - 1 workers; answers how
// many threads computed.
int compute_shared(progress &shared, int thread_count) {
    worker_team team;
    count_busy_threads(1);
    const int started = thread_count > 1 ? start_counted(team, shared, thread_count - 1) : 0;
    shared.work();
    count_idle_threads(1);
    return 1 + started;
}

// The cores left: the calling thread computes, and after each of its slices
// starts workers while fewer of our threads are busy in the process than
// `cores` (the call itself never more than `cores`, nor more workers than
// slices are left); each worker leaves at a slice boundary once more are
// busy (work_while_cores_left).  So chunks of a parallel caller that start
// together each keep about one core, and the last of them takes the cores
// the others give back.  Answers how many threads took part.
int compute_with_cores_left(progress &shared, int cores) {
    worker_team team;
    count_busy_threads(1);
    shared.computing.store(1, std::memory_order_relaxed);
    int took_part = 1;
    int starts_left = thread_limit;
    while (shared.compute_next()) {
        const Py_ssize_t room =
            std::min<Py_ssize_t>({cores - shared.computing.load(std::memory_order_relaxed),
                                  shared.slices_left(), starts_left});
        const int counted = room > 0 ? reserve_busy_threads(static_cast<int>(room), cores) : 0;
        if (counted == 0) {
            continue;
        }
        shared.computing.fetch_add(counted, std::memory_order_relaxed);
        const int started = team.start(
            counted, [&shared, cores]() noexcept { shared.work_while_cores_left(cores); });
        if (started < counted) {  // no more threads to be had: none asked for again
            count_idle_threads(counted - started);
            shared.computing.fetch_sub(counted - started, std::memory_order_relaxed);
            starts_left = 0;
        } else {
            starts_left -= started;
        }
        took_part += started;
    }
    count_idle_threads(1);
    return took_part;
}

// How many threads took part in the calling thread's last call.
thread_local int last_call_threads = 0;

// The process's CPU affinity, capped by OMP_NUM_THREADS where that is a
// positive number.
int core_count() noexcept {
    const int affinity = affinity_count();
    const int cap = omp_thread_cap();
    return std::min(cap > 0 ? std::min(affinity, cap) : affinity, thread_limit);
}

}  // namespace

int default_thread_count() noexcept {
    const int cores = core_count();
    return calling_thread_is_main() ? cores : std::max(1, cores - busy_thread_count());
}

int threads_of_last_call() noexcept {
    return last_call_threads;
}

slices_outcome run_slices(const bound_kernel &kernel, const point_grid &grid, int threads,
                          bool signals_allowed) {
    const Py_ssize_t count = grid.points.count;
    const Py_ssize_t slice_count = (count + slice_points - 1) / slice_points;
    progress shared{kernel, grid, slice_count};
    if (count < lock_release_points) {  // small: computed with the lock kept
        shared.work();
        last_call_threads = 1;
        return {shared.written(), false, shared.outside.load()};
    }
    const bool main = calling_thread_is_main();
    const bool watched = signals_allowed && count > slice_points && main;
    const bool cores_left = threads == 0 && !main;
    const int wanted = std::min(threads == 0 ? core_count() : threads, thread_limit);
    const int thread_count = static_cast<int>(std::min<Py_ssize_t>(wanted, slice_count));
    const std::chrono::microseconds lock_wait =
        watched ? switch_interval() : std::chrono::microseconds{0};
    int status = 0;
    {
        interpreter_lock_released released;
        if (watched) {
            status = compute_watched(shared, thread_count, released, lock_wait, last_call_threads);
        } else if (cores_left) {
            last_call_threads = compute_with_cores_left(shared, wanted);
        } else {
            last_call_threads = compute_shared(shared, thread_count);
        }
    }
    return {shared.written(), status < 0, shared.outside.load()};
}

}  // namespace sorvanith::bulk
