"""Points and per-point references for the tests of the bulk evaluation.

The reference of every output is the object's own entry called point by
point through its vtable (the test probe's call_many), with ln rho and ln T
taken by the platform's log, as the bulk call's contract states.
"""

import functools
import math
import threading

import numpy as np
from law_oracle import log as libm_log

SPECIALS = [0.0, -0.0, 5e-324, 1e-310, 2.2250738585072014e-308, 1e-300, 1e-9, 1.0, 1e4, 1e300,
            1.7976931348623157e308, math.inf, -math.inf, math.nan, -1.0]  # fmt: skip


def nudged(value, steps=3):
    """`value` and its neighbours, `steps` representable doubles either side."""
    out, lower, upper = [value], value, value
    for _ in range(steps):
        lower, upper = math.nextafter(lower, -math.inf), math.nextafter(upper, math.inf)
        out += [lower, upper]
    return out


def boundary_log_rho(log_kappa0, log_kappa_es, log_T, margin):
    """ln rho at which ln kappa_KR - ln kappa_es is `margin` at ln T."""
    return (log_kappa_es + margin) - log_kappa0 + log_T * 3.5


@functools.cache
def random_points(count, seed=20261224):
    """(rho, T, ln rho, ln T) at `count` random points over the range of stars."""
    generator = np.random.default_rng(seed)
    rho = np.exp(generator.uniform(math.log(1e-14), math.log(1e2), count))
    T = np.exp(generator.uniform(math.log(1e2), math.log(1e9), count))
    return rho, T, logs(rho), logs(T)


def points(log_kappa0, log_kappa_es, random_count):
    """(rho, T, ln rho, ln T): every pair of specials, densities next to the
    branch boundary (equal terms) and next to the margin where the smaller
    term stops counting (2^-53), then random points."""
    rho = [r for r in SPECIALS for _ in SPECIALS]
    T = [t for _ in SPECIALS for t in SPECIALS]
    for temperature in (1e3, 3.3e4, 1e6):
        for margin in (0.0, 36.7368005696771, -36.7368005696771):
            log_rho = boundary_log_rho(log_kappa0, log_kappa_es, libm_log(temperature), margin)
            for density in nudged(math.exp(log_rho)):
                rho.append(density)
                T.append(temperature)
    random_rho, random_T, random_log_rho, random_log_T = random_points(random_count)
    return (
        np.concatenate([rho, random_rho]),
        np.concatenate([T, random_T]),
        np.concatenate([logs(rho), random_log_rho]),
        np.concatenate([logs(T), random_log_T]),
    )


def logs(values):
    return np.array([libm_log(v) for v in values])


def per_point(probe, obj, rho, T, log_rho, log_T):
    """The four entries at every point, through the object's table: kappa from
    (rho, T), the others from (ln T, ln rho)."""
    results = []
    for entry, first, second in ((0, rho, T), (1, log_T, log_rho), (2, log_T, log_rho), (3, log_T, log_rho)):
        out = np.empty(len(rho))
        errors = np.zeros(len(rho), np.uint8)
        probe.call_many(obj, entry, first, second, out, errors, False)
        assert not errors.any()
        results.append(out)
    return results


def same_bits(a, b):
    """Bit for bit, a NaN's sign and payload too: the bulk call promises the
    per-point bits."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and bool(np.all(a.view(np.uint64) == b.view(np.uint64)))


class Spinner:
    """A Python thread that spins beside a call, counting its iterations."""

    def __init__(self):
        self.count = 0
        self.done = False
        self.thread = threading.Thread(target=self.spin)

    def spin(self):
        while not self.done:
            self.count += 1

    def during(self, call):
        """The iterations made while `call` runs."""
        before = self.count
        call()
        return self.count - before

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done = True
        self.thread.join()


class Watcher(Spinner):
    """A spinner that counts the iterations in which the call's output was
    partly written: its first point done and its last not yet.  A call that
    kept the interpreter lock would leave it none.
    """

    def __init__(self, output, untouched):
        super().__init__()
        self.flat = output.reshape(-1)
        self.untouched = untouched
        self.partway = 0

    def spin(self):
        flat, untouched = self.flat, self.untouched
        while not self.done:
            if flat[0] != untouched and flat[-1] == untouched:
                self.partway += 1


SLICE_POINTS = 1 << 15  # points per slice of the fast path


class BusyCall:
    """A fast-path call on `threads` threads from a Python thread of its own,
    seen computing with all its threads: `busy()` holds while none of its
    threads can have finished (slices are taken in order, and a thread
    finishes only once every slice is taken, which leaves at most `threads`
    slices unwritten; so an unwritten point in more slices than that shows
    one not taken yet).  Counted in points, never timed.
    """

    def __init__(self, evaluate, obj, threads, count=8_000_000, untouched=-7.25):
        self.out = tuple(np.full(count, untouched) for _ in range(3))
        self.untouched = untouched
        self.threads = threads
        rho = np.geomspace(1e-12, 1e-2, count)
        self.thread = threading.Thread(target=lambda: evaluate(obj, rho, 1e4, out=self.out, threads=threads))

    def busy(self):
        kappa = self.out[0]
        starts = range(len(kappa) - SLICE_POINTS * (self.threads + 1), len(kappa), SLICE_POINTS)
        return all(kappa[start] == self.untouched for start in starts)

    def __enter__(self):
        self.thread.start()
        while self.out[0][0] == self.untouched:  # its threads are counted before they start
            pass
        return self

    def __exit__(self, *exc):
        self.thread.join()


def off_the_main_thread(look):
    """What `look()` answers on a Python thread of its own."""
    seen = []
    worker = threading.Thread(target=lambda: seen.append(look()))
    worker.start()
    worker.join()
    return seen[0]


def beside_a_busy_call(evaluate, obj, threads, look, here=False, attempts=30):
    """What `look()` answers while a call on `threads` threads is seen busy
    throughout; on a Python thread of its own (started before, so that its
    start is not in the window), or `here`.  Whether the call was still busy
    is judged right after the look, on the looking thread, so that the
    window holds the look alone.  Tried again when the call finished too
    soon (a look may wait for a core the busy call holds)."""
    for _ in range(attempts):
        go, seen, calls = threading.Event(), [], []

        def look_while_busy():
            answer = look()
            seen.append((answer, calls[0].busy()))

        looker = threading.Thread(target=lambda: go.wait() and look_while_busy())
        if not here:
            looker.start()
        with BusyCall(evaluate, obj, threads) as call:
            calls.append(call)
            if here:
                look_while_busy()
            else:
                go.set()
                looker.join()
        answer, busy = seen[0]
        if busy:
            return answer
    raise AssertionError("the busy call always finished before the look")
