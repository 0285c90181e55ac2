"""Thread stress: 16 native threads calling the fast operations at once.

Half of the threads hold the interpreter lock for their calls (given back
between batches), a quarter keep a thread state but release the lock, and a
quarter have no thread state at all, so that every check of the error
indicator makes and drops one.  Meanwhile Python threads construct and drop
objects, provoke construction errors, refusals and fast-operation failures
(which add traceback entries through the shared line cache).  Every thread's
results, folded into a checksum of their bit patterns, must equal those of
the same calls made by one thread alone.
"""

import importlib
import itertools
import sys
import threading

from reliability_support import CAMPAIGN, MODULE_NAME, SANITIZED, record_figures

kramers = importlib.import_module(MODULE_NAME)
from _sorvanith_testing import _stress_probe as probe  # noqa: E402

C = kramers.C_KramersESOpacity

THREADS = 16
# make check: a million calls per thread; under the sanitizers, and in the
# everyday suite, a short run of the same shape.
CALLS = 1_000_000 if CAMPAIGN and not SANITIZED else 5_000
SEED = 20240613


def churn(stop, counts):
    """Constructs, drops and provokes failures until told to stop."""
    pending = RuntimeError("left pending")
    for i in itertools.count():
        if stop.is_set():
            return
        obj = C(float(i % 97) + 0.5, kappa_es=0.2 + (i % 5))
        counts["constructed"] += 1
        for bad_call in (lambda: C(), lambda: C(1.0, other=2.0), lambda: C("x"),
                         obj.__reduce__, lambda: obj.__setstate__(None)):
            try:
                bad_call()
            except TypeError:
                counts["failures provoked"] += 1
        pending.__traceback__ = None
        try:
            probe.call_with_pending(obj, i % 4 if i % 4 != 1 else 0, 9.0, -20.0, pending)
        except RuntimeError:
            counts["fast-operation failures"] += 1
        del obj


def test_sixteen_threads_match_one_thread():
    objects = (C(4e25), C(1.0, 0.34), C(0.0), C(-1.0, 0.2), C(1e30, 0.0))
    counts = {"constructed": 0, "failures provoked": 0, "fast-operation failures": 0}
    stop = threading.Event()
    helpers = [threading.Thread(target=churn, args=(stop, counts)) for _ in range(3)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for helper in helpers:
            helper.start()
        results = probe.stress(objects, THREADS, CALLS, SEED)
    finally:
        stop.set()
        for helper in helpers:
            helper.join()
        sys.setswitchinterval(interval)

    mismatches = []
    for t, result in enumerate(results):
        reference = probe.checksum(objects[t % len(objects)], CALLS, result["seed"])
        if (result["checksum"], result["calls"]) != reference or result["errors_seen"]:
            mismatches.append((t, result, reference))
    modes = {}
    for result in results:
        modes[result["mode"]] = modes.get(result["mode"], 0) + 1
    record_figures(
        "thread_stress",
        {
            "threads": THREADS,
            "calls per thread": CALLS,
            "total calls": THREADS * CALLS,
            "modes": modes,
            "python threads": len(helpers),
            "python-side work": counts,
            "mismatches": len(mismatches),
            "sanitized": SANITIZED,
        },
    )
    assert not mismatches
    assert all(result["calls"] == CALLS for result in results)
    assert counts["constructed"] > 0
