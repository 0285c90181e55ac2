"""evaluate() on the fast path with the lock released and worker threads:
Ctrl-C, other Python threads, fork, and the thread count (off the main thread
by default the cores that the process's other calls leave).

No test here passes or fails on time: the interrupt is sent once the call is
seen to have written its first points, progress is counted in iterations.
"""

import multiprocessing
import os
import re
import signal
import sys
import threading

import numpy as np
import pytest
from bulk_support import SLICE_POINTS as SLICE
from bulk_support import BusyCall, beside_a_busy_call, off_the_main_thread, same_bits

from sorvanith.radiation.opacity import _evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersESOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

SENTINEL = -7.25
OBJ = KramersESOpacity(3.68e22)


def densities(count):
    return np.geomspace(1e-12, 1e-2, count)


def sentinels(count):
    return tuple(np.full(count, SENTINEL) for _ in range(3))


@pytest.fixture
def default_sigint():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_once_started(kappa):
    """A thread that sends SIGINT once the call has written kappa's first point."""

    def press():
        while kappa[0] == SENTINEL:
            pass
        signal.raise_signal(signal.SIGINT)

    helper = threading.Thread(target=press, daemon=True)
    helper.start()
    return helper


NOTE = re.compile(r"^interrupted before point (\d+) of (\d+): points 0 to (-?\d+) \(C order\) are written$")


@pytest.mark.parametrize("threads", [1, 3])
def test_an_interrupt_leaves_a_prefix_of_whole_slices_and_the_rest_untouched(default_sigint, threads):
    count = 3_000_000
    rho = densities(count)
    for _ in range(5):  # a call that ends before the signal arrives is tried again
        out = sentinels(count)
        helper = interrupt_once_started(out[0])
        try:
            _evaluator.evaluate(OBJ, rho, 1e4, out=out, threads=threads)
        except KeyboardInterrupt as raised:
            interrupt = raised
            break
        finally:
            helper.join()
    else:
        pytest.fail("no call was interrupted")
    (note,) = interrupt.__notes__
    written, of, last = map(int, NOTE.match(note).groups())
    assert (of, last) == (count, written - 1)
    assert 0 < written < count and written % SLICE == 0
    expected = sentinels(written)
    _evaluator.evaluate(OBJ, rho[:written], 1e4, out=expected, threads=1)
    for got, want in zip(out, expected):
        assert same_bits(got[:written], want)
        assert np.all(got[written:] == SENTINEL)


def test_another_python_thread_runs_during_a_long_call():
    count = 3_000_000
    rho, out = densities(count), sentinels(count)
    iterations, running, stop = [0], threading.Event(), threading.Event()

    def count_iterations():
        running.set()
        while not stop.is_set():
            iterations[0] += 1

    helper = threading.Thread(target=count_iterations)
    helper.start()
    running.wait()
    before = iterations[0]
    _evaluator.evaluate(OBJ, rho, 1e4, out=out, threads=1)
    during = iterations[0] - before
    stop.set()
    helper.join()
    assert during > 100


# 2: a fixed count each; 0: each chunk takes the cores the others leave.
@pytest.mark.parametrize("threads", [2, 0])
def test_python_threads_evaluating_chunks_of_one_grid_agree_with_one_call(threads):
    count, chunks = 400_000, 4
    rho = densities(count)
    whole = sentinels(count)
    _evaluator.evaluate(OBJ, rho, 1e4, out=whole, threads=1)
    parts = sentinels(count)
    bounds = [(count * k // chunks, count * (k + 1) // chunks) for k in range(chunks)]
    workers = [
        threading.Thread(
            target=_evaluator.evaluate,
            args=(OBJ, rho[a:b], 1e4),
            kwargs={"out": tuple(p[a:b] for p in parts), "threads": threads},
        )
        for a, b in bounds
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for got, want in zip(parts, whole):
        assert same_bits(got, want)


def evaluate_in_child(queue, count):
    out = sentinels(count)
    _evaluator.evaluate(OBJ, densities(count), 1e4, out=out, threads=4)
    queue.put([o.tobytes() for o in out])


def test_a_process_forked_after_a_parallel_call_computes_correctly():
    count = 200_000
    parent = sentinels(count)
    threads_before = len(os.listdir("/proc/self/task"))
    _evaluator.evaluate(OBJ, densities(count), 1e4, out=parent, threads=4)
    assert len(os.listdir("/proc/self/task")) == threads_before  # no worker outlives the call
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=evaluate_in_child, args=(queue, count))
    child.start()
    results = queue.get(timeout=120)
    child.join(timeout=120)
    assert child.exitcode == 0
    assert results == [o.tobytes() for o in parent]


def busy_in_child(queue):
    queue.put(off_the_main_thread(lambda: threads_of_a_long_call(0)))


@pytest.mark.filterwarnings("ignore:This process:DeprecationWarning")
def test_a_process_forked_during_a_call_counts_none_of_its_threads_busy():
    context = multiprocessing.get_context("fork")

    def fork():
        queue = context.Queue()
        child = context.Process(target=busy_in_child, args=(queue,))
        child.start()
        return child, queue

    child, queue = beside_a_busy_call(_evaluator.evaluate, OBJ, 2, fork, here=True)
    seen = queue.get(timeout=120)
    child.join(timeout=120)
    assert seen == every_core()


# --- the thread count --------------------------------------------------------------

LONG = 64 * SLICE  # more slices than cores


def threads_of_a_long_call(threads):
    """How many threads a call of many slices computed on, made here."""
    _evaluator.evaluate(OBJ, densities(LONG), 1e4, threads=threads)
    return _evaluator._threads_of_last_call()


def every_core():
    """The default on the main thread: every core the process may use."""
    return threads_of_a_long_call(0)


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_off_the_main_thread_alone_the_default_count_is_every_core(threads):
    expected = every_core() if threads == 0 else min(threads, LONG // SLICE)
    assert off_the_main_thread(lambda: threads_of_a_long_call(threads)) == expected


def test_inside_a_dask_chunk_alone_the_default_count_is_every_core():
    dask_array = pytest.importorskip("dask.array")
    chunk = dask_array.from_array(densities(LONG), chunks=LONG)

    def threads_of_chunk(block):
        _evaluator.evaluate(OBJ, block, 1e4)
        return np.array([_evaluator._threads_of_last_call()])

    threads = chunk.map_blocks(threads_of_chunk, chunks=(1,), dtype=int).compute(scheduler="threads")
    assert threads.tolist() == [every_core()]


def test_beside_calls_on_the_other_cores_the_default_count_off_the_main_thread_is_one():
    # The busy call leaves one core: the look's own thread, which takes no more.
    cores, rho = every_core(), densities(SLICE + 1)

    def look():  # the shortest call with a slice boundary to start workers at
        _evaluator.evaluate(OBJ, rho, 1e4)
        return _evaluator._threads_of_last_call()

    assert beside_a_busy_call(_evaluator.evaluate, OBJ, max(1, cores - 1), look) == 1


def test_a_call_at_the_default_count_gives_cores_back_to_a_call_that_starts_beside_it():
    # Off the main thread a call at the default count takes every core; a call
    # on two threads starting beside it then makes more of ours compute than
    # the cores, and the first call's workers leave, one a slice, until no
    # more compute than the cores.  Seen in the count of busy threads while
    # both calls compute; tried again when a call finished before it was seen.
    cores = every_core()
    if cores < 3:
        pytest.skip("needs three cores")

    def at_the_default_count(obj, rho, T, out, threads):
        _evaluator.evaluate(obj, rho, T, out=out)

    seen, interval = [], sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # the second call's thread starts while the first computes
    try:
        for _ in range(30):
            first = BusyCall(at_the_default_count, OBJ, cores)
            second = BusyCall(_evaluator.evaluate, OBJ, 2)
            with first:
                while first.busy() and _evaluator._busy_threads() < cores:
                    pass  # until the first call computes on every core
                with second:
                    while first.busy() and second.busy():
                        seen.append(_evaluator._busy_threads())
                        if seen[-1] <= cores:
                            return
    finally:
        sys.setswitchinterval(interval)
    raise AssertionError(
        f"more of our threads computed than the {cores} cores throughout: {sorted(set(seen))}"
    )


@pytest.mark.parametrize("obj", [C_KramersESOpacity(3.68e22), OBJ], ids=["class", "public class"])
def test_evaluate_takes_the_fast_path_on_every_thread_count(obj):
    count = 5 * SLICE + 17
    rho = densities(count)
    reference = sentinels(count)
    _evaluator.evaluate(obj, rho, 1e4, out=reference, threads=1)
    for threads in (2, 3, 8, 0):
        out = sentinels(count)
        before = _evaluator._fast_path_calls()
        _evaluator.evaluate(obj, rho, 1e4, out=out, threads=threads)
        assert _evaluator._fast_path_calls() == before + 1
        for got, want in zip(out, reference):
            assert same_bits(got, want)


@pytest.mark.parametrize(
    "threads, error, message",
    [
        (-1, ValueError, r"^threads must be 0 \(the default count\) or positive, got -1$"),
        (True, TypeError, "^threads must be an int or None, not bool$"),  # as the public functions refuse it
        (1.0, TypeError, "^threads must be an int or None, not float$"),
    ],
)
def test_a_thread_count_that_is_no_count_is_refused(threads, error, message):
    with pytest.raises(error, match=message):
        _evaluator.evaluate(OBJ, densities(4), 1e4, threads=threads)
