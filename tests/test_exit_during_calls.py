"""The interpreter exits while other threads are inside the package's calls.

CPython ends a thread that takes the interpreter lock while it finalises with
pthread_exit, whose unwinding runs through every frame of that thread.  A
thread inside a bulk call, a ufunc loop or an entry must end as quietly as a
thread in plain Python code: the process exits with status 0, and nothing
aborts it ("terminate called without an active exception").

Each case runs in a child interpreter whose main thread returns as soon as
the other thread is seen inside its calls; those calls take the lock back
every millisecond or so, so the exit meets one of them there.
"""

import subprocess
import sys
import textwrap

import pytest
from consumer_support import C_COMPILER, REPOSITORY, compile_module


@pytest.fixture(scope="module")
def consumers(tmp_path_factory):
    """The directory of the C consumers: the bulk call's and the raw threads'."""
    directory = tmp_path_factory.mktemp("exit")
    for name, source in (
        ("bulk_consumer", "tests/bulk_call/bulk_consumer.c"),
        ("raw_thread_calls", "tests/raw_threads/raw_thread_calls.c"),
    ):
        compile_module(name, REPOSITORY / source, C_COMPILER, directory, flags=["-pthread"])
    return directory


PRELUDE = """
import sys, threading
import numpy as np
from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
sys.path.insert(0, {directory!r})
import bulk_consumer, raw_thread_calls
obj = C_KramersESOpacity(3.68e22)
started = threading.Event()
rho = np.geomspace(1e-12, 1e-2, {points})
out = tuple(np.full({points}, -7.25) for _ in range(3))

def calls():
    while True:
        {call}
        started.set()

threading.Thread(target=calls, daemon=True).start()
started.wait()
"""

# name: (points, the call the other thread repeats)
CASES = {
    # A C thread without the lock: the direct path gives the lock up and
    # takes it back around each call's slices.
    "bulk call from a C thread": (
        40_000,
        "bulk_consumer.evaluate_many(obj, rho, 1e4, (out[0], None, None, None), mode='thread', threads=1)",
    ),
    "bulk call from a C thread, worker threads": (
        200_000,
        "bulk_consumer.evaluate_many(obj, rho, 1e4, (out[0], None, None, None), mode='thread', threads=3)",
    ),
    # A Python thread: the lock is taken back between slices to look at signals.
    "the C layer's evaluate": (3_000_000, "_evaluator.evaluate(obj, rho, 1e4, out=out, threads=1)"),
    "the C layer's evaluate, worker threads": (
        3_000_000,
        "_evaluator.evaluate(obj, rho, 1e4, out=out, threads=3)",
    ),
    "the ufuncs": (3_000_000, "evaluator.evaluate(obj, rho, 1e4, out=out, threads=2)"),
    # The entries from a thread without a thread state take the lock to look
    # at the error indicator.
    "entries from a raw thread": (1, "raw_thread_calls.call_four(obj, 1e-9, 1e4, False)"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_thread_inside_a_call_ends_quietly_when_the_interpreter_exits(consumers, case):
    points, call = CASES[case]
    script = textwrap.dedent(PRELUDE).format(directory=str(consumers), points=points, call=call)
    completed = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=False
    )
    assert (completed.returncode, "terminate called" in completed.stderr) == (0, False), completed.stderr
