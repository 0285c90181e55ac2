"""Leak hunt: every entry point of _kramers_es, ten thousand times each.

After a warm-up (which fills the caches the module is meant to keep: the
per-line code objects of its traceback entries, the interned constants, the
interpreter's own free lists and method caches), ten thousand more calls must
leave sys.getallocatedblocks() and the reference count of every argument
object where they were.  A leak of one block or one reference per call would
show as ten thousand.
"""

import gc
import importlib
import json
import pickle
import sys

import pytest
from doubles import CollidingRaisingStr, DoubleError, FloatLike, FloatSub, IndexLike, RaisingFloat, StrSub
from kramers_names import MODULE_NAME, SIBLING_NAME
from reliability_support import (
    SANITIZED,
    record_figures,
    run_python,
)

kramers = importlib.import_module(MODULE_NAME)
from _sorvanith_testing import _stress_probe as probe  # noqa: E402

C = kramers.C_KramersESOpacity

ITERATIONS = 10_000
WARMUP = 1_000
# Blocks that may differ between the two counts without any leak: the int
# objects of the counts themselves.  A leak of one block per call would show
# as ITERATIONS.
BLOCK_ALLOWANCE = 2
# A failed load leaves, on purpose, the namespace of its module object (with
# the module's spec and loader) in the module state until the next attempt
# replaces it, and the import system's own caches wander by a few dozen
# blocks; neither grows with the number of attempts.
LOAD_ALLOWANCE = 200
LOAD_SECOND_HALF_ALLOWANCE = 32

figures = {}


def fresh_float(value):
    # A float object of its own, never shared with a constant.
    return float(repr(value))


def make_cases():
    k0 = fresh_float(4e25)
    kes = fresh_float(0.2)
    big = 10**40
    flike = FloatLike(fresh_float(3.5))
    ilike = IndexLike(12345678901234567890)
    fsub = FloatSub(2.5)
    bad = RaisingFloat()
    text = "not a number" + str(len(sys.argv))
    runtime_kappa0 = "".join(["kap", "pa0"])
    strsub_key = StrSub("kappa_es")
    raising_key = CollidingRaisingStr("kappa0")
    obj = C(k0)
    state = fresh_float(1.5)
    exc = RuntimeError("left pending by the caller")
    log_T, log_rho = fresh_float(9.2), fresh_float(-20.7)

    def expect(error, call):
        def run():
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("no " + error.__name__)

        return run

    def pending(index):
        def run():
            exc.__traceback__ = None
            try:
                probe.call_with_pending(obj, index, log_T, log_rho, exc)
            except RuntimeError:
                pass

        return run

    construction = [
        ("positional", lambda: C(k0), [k0]),
        ("two positional", lambda: C(k0, kes), [k0, kes]),
        ("keyword kappa0", lambda: C(kappa0=k0), [k0]),
        ("positional and kappa_es", lambda: C(k0, kappa_es=kes), [k0, kes]),
        ("both keywords", lambda: C(kappa_es=kes, kappa0=k0), [k0, kes]),
        ("run-time keyword name", lambda: C(**{runtime_kappa0: k0}), [k0, runtime_kappa0]),
        ("str subclass keyword", lambda: C(k0, **{strsub_key: kes}), [k0, kes, strsub_key]),
        ("int, float-like, index-like", lambda: C(big, flike), [big, flike]),
        ("index-like, float subclass", lambda: C(ilike, fsub), [ilike, fsub]),
        ("subclass instance", lambda: FloatSubclassOpacity(k0, kes), [k0, kes]),
    ]
    construction_failures = [
        ("no arguments", expect(TypeError, lambda: C()), []),
        ("three positional", expect(TypeError, lambda: C(k0, kes, k0)), [k0, kes]),
        ("three positional and keyword", expect(TypeError, lambda: C(k0, kes, k0, kappa0=k0)), [k0, kes]),
        ("kappa_es only", expect(TypeError, lambda: C(kappa_es=kes)), [kes]),
        ("multiple values", expect(TypeError, lambda: C(k0, kappa0=kes)), [k0, kes]),
        ("unexpected keyword", expect(TypeError, lambda: C(k0, other=kes)), [k0, kes]),
        (
            "key not a string",
            expect(TypeError, lambda: probe.call_dict(C, (k0,), {big: kes})),
            [k0, kes, big],
        ),
        ("comparison raises", expect(DoubleError, lambda: C(**{raising_key: k0})), [k0, raising_key]),
        ("kappa0 a string", expect(TypeError, lambda: C(text, kes)), [text, kes]),
        ("kappa0 None", expect(TypeError, lambda: C(None)), []),
        ("kappa_es fails after kappa0", expect(TypeError, lambda: C(k0, text)), [k0, text]),
        ("__float__ raises", expect(DoubleError, lambda: C(bad)), [bad]),
        ("__new__ without arguments", expect(TypeError, lambda: C.__new__(C)), []),
    ]
    refusals = [
        ("__reduce__", expect(TypeError, lambda: obj.__reduce__()), [obj]),
        ("__reduce__ positional", expect(TypeError, lambda: obj.__reduce__(state)), [obj, state]),
        ("__reduce__ keyword", expect(TypeError, lambda: obj.__reduce__(x=state)), [obj, state]),
        ("__setstate__", expect(TypeError, lambda: obj.__setstate__(state)), [obj, state]),
        (
            "__setstate__ keyword",
            expect(TypeError, lambda: obj.__setstate__(__pyx_state=state)),
            [obj, state],
        ),
        ("__setstate__ none", expect(TypeError, lambda: obj.__setstate__()), [obj]),
        ("__setstate__ two", expect(TypeError, lambda: obj.__setstate__(state, state)), [obj, state]),
        (
            "__setstate__ duplicate",
            expect(TypeError, lambda: obj.__setstate__(state, __pyx_state=kes)),
            [obj, state, kes],
        ),
        ("__setstate__ other keyword", expect(TypeError, lambda: obj.__setstate__(x=state)), [obj, state]),
        ("pickle.dumps", expect(TypeError, lambda: pickle.dumps(obj)), [obj]),
        ("module __reduce_cython__", expect(TypeError, lambda: kramers.__reduce_cython__(state)), [state]),
        ("module __reduce_cython__ bare", expect(TypeError, lambda: kramers.__reduce_cython__()), []),
        (
            "module __setstate_cython__",
            expect(TypeError, lambda: kramers.__setstate_cython__(obj, state)),
            [obj, state],
        ),
    ]
    fast_operations = [
        ("_opacity", lambda: probe.call(obj, 0, fresh_float(1e-9), fresh_float(1e4)), [obj]),
        ("_log_opacity", lambda: probe.call(obj, 1, log_T, log_rho), [obj, log_T, log_rho]),
        ("_dlogkappa_dlogrho", lambda: probe.call(obj, 2, log_T, log_rho), [obj]),
        ("_dlogkappa_dlogT", lambda: probe.call(obj, 3, log_T, log_rho), [obj]),
        ("_opacity failure", pending(0), [obj, exc]),
        ("_dlogkappa_dlogrho failure", pending(2), [obj, exc]),
        ("_dlogkappa_dlogT failure", pending(3), [obj, exc]),
    ]
    groups = {
        "construction": construction,
        "construction failure": construction_failures,
        "refusal": refusals,
        "fast operation": fast_operations,
    }
    return [(group, name, run, watched) for group, cases in groups.items() for name, run, watched in cases]


class FloatSubclassOpacity(C):
    pass


CASES = make_cases()


def hunt(run, watched):
    """(block delta, [reference deltas]) over ITERATIONS calls after a warm-up."""
    for _ in range(WARMUP):
        run()
    before = [0] * len(watched)
    after = [0] * len(watched)
    gc.collect()
    for i, obj in enumerate(watched):
        before[i] = sys.getrefcount(obj)
    blocks_before = sys.getallocatedblocks()
    for _ in range(ITERATIONS):
        run()
    gc.collect()
    blocks_after = sys.getallocatedblocks()
    for i, obj in enumerate(watched):
        after[i] = sys.getrefcount(obj)
    return blocks_after - blocks_before, [a - b for a, b in zip(after, before)]


@pytest.mark.parametrize(
    "group, name, run, watched", CASES, ids=[f"{group}: {name}" for group, name, _, _ in CASES]
)
def test_entry_point_leaks_nothing(group, name, run, watched):
    blocks, references = hunt(run, watched)
    figures[f"{group}: {name}"] = {"iterations": ITERATIONS, "blocks": blocks, "references": references}
    assert references == [0] * len(watched)
    if not SANITIZED:
        assert abs(blocks) <= BLOCK_ALLOWANCE


# Removing the module from sys.modules and importing it again hands back the
# same module object, ten thousand times, in a process of its own (each
# re-import gives the module a new __spec__).
REIMPORT_ALLOWANCE = 100
REIMPORT = r"""
import gc, importlib, json, sys
NAME, iterations = sys.argv[1], int(sys.argv[2])
module = importlib.import_module(NAME)

def reimport():
    del sys.modules[NAME]
    if importlib.import_module(NAME) is not module:
        raise AssertionError("a new module object")

for _ in range(1000):
    reimport()
gc.collect()
before, references = sys.getallocatedblocks(), sys.getrefcount(module)
for _ in range(iterations):
    reimport()
gc.collect()
print(json.dumps({"blocks": sys.getallocatedblocks() - before,
                  "references": sys.getrefcount(module) - references}))
"""


def test_reimport_after_removal_from_sys_modules_leaks_nothing():
    done = run_python(REIMPORT, MODULE_NAME, ITERATIONS, hash_seed=0)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    figures["module: re-import after removal from sys.modules"] = {
        "iterations": ITERATIONS,
        "blocks": result["blocks"],
        "references": [result["references"]],
    }
    assert result["references"] == 0
    if not SANITIZED:
        # The import system's own caches settle at a few dozen blocks whatever
        # the number of re-imports; a block per re-import would show here as
        # ten thousand.
        assert abs(result["blocks"]) <= REIMPORT_ALLOWANCE


# A load that fails, retried ten thousand times in one process, then one that
# succeeds.  Each failed exec step builds the constants, code objects and class
# linkage again; what the previous attempt stored must not pile up.
RETRIED_LOAD = r"""
import gc, importlib, json, sys, types
NAME, SIBLING = sys.argv[1], sys.argv[2]
iterations, warmup, how = int(sys.argv[3]), 1000, sys.argv[4]
real_sibling = importlib.import_module(SIBLING)
if how == "sibling missing":
    blocker = None
else:  # the root type missing: the class links, the root check fails
    blocker = types.ModuleType(SIBLING)
    blocker.C_GreyOpacityBase = real_sibling.C_GreyOpacityBase

def failed_load():
    sys.modules[SIBLING] = blocker
    try:
        importlib.import_module(NAME)
    except (ImportError, AttributeError):
        pass
    else:
        raise AssertionError("load did not fail")
    finally:
        sys.modules[SIBLING] = real_sibling
    assert NAME not in sys.modules

for _ in range(warmup):
    failed_load()
gc.collect()
before = sys.getallocatedblocks()
refs_before = sys.getrefcount(real_sibling.C_GreyOpacityBase)
for _ in range(iterations // 2):
    failed_load()
gc.collect()
half = sys.getallocatedblocks()
for _ in range(iterations - iterations // 2):
    failed_load()
gc.collect()
after = sys.getallocatedblocks()
refs_after = sys.getrefcount(real_sibling.C_GreyOpacityBase)
module = importlib.import_module(NAME)
obj = module.C_KramersESOpacity(2.0)
print(json.dumps({"blocks": after - before, "second_half_blocks": after - half,
                  "base_references": refs_after - refs_before, "retried": type(obj).__name__}))
"""


@pytest.mark.parametrize("how", ["sibling missing", "root type missing"])
def test_failed_then_retried_load_leaks_nothing(how):
    done = run_python(RETRIED_LOAD, MODULE_NAME, SIBLING_NAME, ITERATIONS, how, hash_seed=0)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    figures[f"module load: failed ({how}), then retried"] = {
        "iterations": ITERATIONS,
        "blocks": result["blocks"],
        "second_half_blocks": result["second_half_blocks"],
        "references": [result["base_references"]],
    }
    assert result["retried"] == "C_KramersESOpacity"
    assert result["base_references"] == 0
    if not SANITIZED:
        # Whatever one attempt leaves is there after the first half already;
        # the second half adds nothing.
        assert abs(result["blocks"]) <= LOAD_ALLOWANCE
        assert abs(result["second_half_blocks"]) <= LOAD_SECOND_HALF_ALLOWANCE


def teardown_module():
    record_figures(
        "leak_hunt",
        {"allowance": BLOCK_ALLOWANCE, "load_allowance": LOAD_ALLOWANCE, "entry_points": figures},
    )
