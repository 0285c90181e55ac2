"""Thread stress: 16 native threads calling the fast operations at once.

Half of the threads hold the interpreter lock for their calls (given back
between batches), a quarter keep a thread state but release the lock, and a
quarter have no thread state at all, so that every check of the error
indicator makes and drops one.  Meanwhile Python threads construct and drop
objects, provoke construction errors, refusals and fast-operation failures
(which add traceback entries through the shared line cache).  Every thread's
results, folded into a checksum of their bit patterns, must equal those of
the same calls made by one thread alone.  The run has a process of its own,
so that a hang ends in the timeout rather than in a stuck suite.
"""

import json

from kramers_names import MODULE_NAME
from reliability_support import CAMPAIGN, SANITIZED, record_figures, run_python

THREADS = 16
# make check: a million calls per thread; under the sanitizers, and in the
# everyday suite, a short run of the same shape.
CALLS = 1_000_000 if CAMPAIGN and not SANITIZED else 5_000
SEED = 20240613
TIME_LIMIT = 900  # seconds: a hang guard only; the campaign takes about 25 s on two cores

STRESS = r"""
import importlib, itertools, json, sys, threading
from _sorvanith_testing import _stress_probe as probe
C = importlib.import_module(sys.argv[1]).C_KramersESOpacity
threads, calls, seed = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


def churn(stop, counts, working):
    # Constructs, drops and provokes failures until told to stop; the native
    # threads start once every helper has done one round, however busy the
    # machine is.
    pending = RuntimeError("left pending")
    for i in itertools.count():
        if i == 1:
            working.wait()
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
            probe.call_with_pending(obj, (0, 2, 3)[i % 3], 9.0, -20.0, pending)
        except RuntimeError:
            counts["fast-operation failures"] += 1
        del obj


objects = (C(4e25), C(1.0, 0.34), C(0.0), C(-1.0, 0.2), C(1e30, 0.0))
counts = {"constructed": 0, "failures provoked": 0, "fast-operation failures": 0}
stop = threading.Event()
helper_count = 3
working = threading.Barrier(helper_count + 1)
helpers = [threading.Thread(target=churn, args=(stop, counts, working)) for _ in range(helper_count)]
sys.setswitchinterval(1e-5)
for helper in helpers:
    helper.start()
working.wait()
try:
    results = probe.stress(objects, threads, calls, seed)
finally:
    stop.set()
    for helper in helpers:
        helper.join()
for t, result in enumerate(results):
    result["reference"] = list(probe.checksum(objects[t % len(objects)], calls, result["seed"]))
print(json.dumps({"results": results, "counts": counts, "python threads": len(helpers)}))
"""


def test_sixteen_threads_match_one_thread():
    done = run_python(STRESS, MODULE_NAME, THREADS, CALLS, SEED, timeout=TIME_LIMIT)
    assert done.returncode == 0, done.stderr[-3000:]
    run = json.loads(done.stdout.strip().splitlines()[-1])
    results = run["results"]
    mismatches = [
        (t, r)
        for t, r in enumerate(results)
        if [r["checksum"], r["calls"]] != r["reference"] or r["errors_seen"]
    ]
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
            "python threads": run["python threads"],
            "python-side work": run["counts"],
            "mismatches": len(mismatches),
            "seconds": results[0]["seconds"],
            "sanitized": SANITIZED,
        },
    )
    assert len(results) == THREADS
    assert not mismatches
    assert all(result["calls"] == CALLS for result in results)
    assert run["counts"]["constructed"] > 0
