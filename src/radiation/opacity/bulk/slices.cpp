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
    const sorvanith_opacity_points &points;
    Py_ssize_t slice_count;
    std::atomic<Py_ssize_t> next_slice{0};
    std::atomic<bool> stop{false};

    // Takes the next slice and computes it; false once none is left.  A
    // slice taken is always computed, and slices are taken in order, so the
    // computed points are always those below next_slice.
    bool compute_next() noexcept {
        const Py_ssize_t slice = next_slice.fetch_add(1, std::memory_order_relaxed);
        if (slice >= slice_count) {
            return false;
        }
        const Py_ssize_t begin = slice * slice_points;
        kernel(points, begin, std::min(points.count, begin + slice_points));
        return true;
    }

    void work() noexcept {
        while (!stop.load(std::memory_order_relaxed) && compute_next()) {
        }
    }

    Py_ssize_t written() const noexcept {
        return std::min(points.count, next_slice.load() * slice_points);
    }
};

// Workers of one call: started for it, joined before it returns.  The
// calling thread waits for them, waking every few milliseconds to look at
// signals: it never computes meanwhile, so a wait for the lock (another
// Python thread may hold it for a switch interval) delays no point.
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

// How often the waiting caller looks at signals.
constexpr std::chrono::milliseconds signal_look_interval{2};

// Looks at signals, taking the lock back for it: 0, or -1 with the
// exception of a handler that raised.
int check_signals(PyThreadState *&saved) noexcept {
    PyEval_RestoreThread(saved);
    const int status = PyErr_CheckSignals();
    saved = PyEval_SaveThread();
    return status < 0 ? -1 : 0;
}

// The calling thread alone, slice after slice: 0 when every slice is
// computed, -1 with a signal handler's exception when it stopped them.
int compute_alone(progress &shared, bool lock_held, PyThreadState *&saved) noexcept {
    for (;;) {
        if (lock_held && check_signals(saved) < 0) {
            return -1;
        }
        if (!shared.compute_next()) {
            return 0;
        }
    }
}

// Workers compute; the calling thread waits and looks at signals.  0 or -1
// as compute_alone.
int compute_in_team(progress &shared, int thread_count, bool lock_held,
                    PyThreadState *&saved) noexcept {
    worker_team team(shared);
    if (team.start(thread_count) == 0) {
        return compute_alone(shared, lock_held, saved);
    }
    while (!team.wait_for(signal_look_interval)) {
        if (lock_held && check_signals(saved) < 0) {
            shared.stop.store(true, std::memory_order_relaxed);
            return -1;  // the team joins its workers, each after its slice
        }
    }
    return 0;
}

}  // namespace

int default_thread_count() noexcept {
    const int affinity = affinity_count();
    const int cap = omp_thread_cap();
    return std::min(cap > 0 ? std::min(affinity, cap) : affinity, thread_limit);
}

slices_outcome run_slices(const bound_kernel &kernel, const sorvanith_opacity_points &points,
                          int threads, bool lock_held) noexcept {
    if (points.count <= slice_points) {
        kernel(points, 0, points.count);  // small: the calling thread alone
        return {points.count, false};
    }
    const Py_ssize_t slice_count = (points.count + slice_points - 1) / slice_points;
    const int wanted = std::min(threads == 0 ? default_thread_count() : threads, thread_limit);
    const int thread_count = static_cast<int>(std::min<Py_ssize_t>(wanted, slice_count));
    progress shared{kernel, points, slice_count};
    PyThreadState *saved = lock_held ? PyEval_SaveThread() : nullptr;
    const int status = thread_count == 1 ? compute_alone(shared, lock_held, saved)
                                         : compute_in_team(shared, thread_count, lock_held, saved);
    if (lock_held) {
        PyEval_RestoreThread(saved);
    }
    return {shared.written(), status < 0};
}

}  // namespace sorvanith::bulk
