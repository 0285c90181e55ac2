"""Leak hunt: every entry point of _kramers_es, and the module's loading paths.

Each operation runs, after a warm-up, equal rounds of calls (leak_rounds):
a leak is growth of the allocated blocks in every round at the rate of the
smallest leak the hunt must catch, or any change in the reference count of an
object the hunt made.  Every criterion is shown to catch a planted leak of one
block (and one reference) per 100 calls on each path it judges.
"""

import concurrent.futures
import importlib
import json
import pickle
import sys

import leak_rounds
import pytest
from doubles import CollidingRaisingStr, DoubleError, FloatLike, FloatSub, IndexLike, RaisingFloat, StrSub
from kramers_names import MODULE_NAME, SIBLING_NAME
from leak_rounds import PLANTED_LEAK_INTERVAL, leaks_blocks, leaks_references, measure_rounds
from reliability_support import (
    SANITIZED,
    record_figures,
    run_python,
)

kramers = importlib.import_module(MODULE_NAME)
from _sorvanith_testing import _check_probe  # noqa: E402
from _sorvanith_testing import _stress_probe as probe  # noqa: E402

C = kramers.C_KramersESOpacity

# Under the sanitizer run sys.getallocatedblocks() is always 0: LeakSanitizer
# judges the blocks there, and a planted block leak cannot show.
blocks_counted = pytest.mark.skipif(SANITIZED, reason="no block counts under PYTHONMALLOC=malloc")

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


def planted(run, watched):
    """`run` with a leak of one block, and one reference to the first watched
    object, every PLANTED_LEAK_INTERVAL calls."""
    target = watched[0] if watched else None

    def leaky():
        run()
        _check_probe.planted_leak(PLANTED_LEAK_INTERVAL)
        if target is not None:
            _check_probe.planted_leak(PLANTED_LEAK_INTERVAL, target)

    return leaky


CASE_IDS = [f"{group}: {name}" for group, name, _, _ in CASES]


@pytest.mark.parametrize("group, name, run, watched", CASES, ids=CASE_IDS)
def test_entry_point_leaks_nothing(group, name, run, watched):
    measured = measure_rounds(run, watched)
    figures[f"{group}: {name}"] = measured
    assert not leaks_references(measured), measured
    if not SANITIZED:
        assert not leaks_blocks(measured), measured


@blocks_counted
@pytest.mark.parametrize("group, name, run, watched", CASES, ids=CASE_IDS)
def test_entry_point_criterion_catches_a_planted_leak(group, name, run, watched):
    measured = measure_rounds(planted(run, watched), watched)
    assert leaks_blocks(measured), measured
    assert leaks_references(measured) == bool(watched), measured


# Loading paths, each in a process of its own (the module keeps process-wide
# state).  The child runs one iteration of the path per call of `step`, and
# prints what measure_rounds found; "planted" adds the planted leak to every
# iteration.
CHILD_PRELUDE = r"""
import importlib, importlib.util, json, sys, types
from leak_rounds import PLANTED_LEAK_INTERVAL, measure_rounds
from _sorvanith_testing import _check_probe
NAME, SIBLING, path, planted = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
warmup, rounds = int(sys.argv[5]), int(sys.argv[6])
real_sibling = importlib.import_module(SIBLING)
# The base types' vtable capsules: each load reads them, and none may keep a
# reference to them (the base types themselves are static types, immortal on
# this interpreter, so their counts never move).
capsules = [base.__dict__["__pyx_vtable__"] for base in (real_sibling.C_GreyOpacityBase,
                                                         real_sibling.C_OpacityBase)]


def capsule_references():
    return [sys.getrefcount(capsule) for capsule in capsules]


references_before = capsule_references()


def report(step, watched):
    def iteration():
        step()
        if planted:
            _check_probe.planted_leak(PLANTED_LEAK_INTERVAL)
            _check_probe.planted_leak(PLANTED_LEAK_INTERVAL, watched[0])
    measured = measure_rounds(iteration, watched, warmup=warmup, rounds=rounds)
    module = importlib.import_module(NAME)
    measured["afterwards"] = type(module.C_KramersESOpacity(2.0)).__name__
    measured["capsule references kept"] = [
        after - before for after, before in zip(capsule_references(), references_before)]
    print(json.dumps(measured))
"""

# Removing the module from sys.modules and importing it again hands back the
# same module object, each time with a new __spec__; before it, the create
# slot may have been called directly, or the import system's create step run
# without an exec (see test_loading_faults).
REIMPORT = r"""
from loading_support import call_create_slot, module_definition
module = importlib.import_module(NAME)
definition, spec = module_definition(), module.__spec__
by_name = types.SimpleNamespace(name=NAME)
before = {
    "import system": lambda: None,
    "create slot called directly": lambda: call_create_slot(definition, by_name),
    "create step without exec": lambda: importlib.util.module_from_spec(spec),
}[path]


def step():
    before()
    del sys.modules[NAME]
    if importlib.import_module(NAME) is not module:
        raise AssertionError("a new module object")


report(step, [module])
"""

# A load that fails, again and again, in one process, then one that succeeds.
# Each failed exec step builds the constants, code objects and class linkage
# again; what the previous attempt stored must not pile up, and no attempt
# may keep a reference to a vtable capsule.
RETRIED_LOAD = r"""
from loading_support import module_path
origin = module_path()
if path == "root type missing":  # the class links, the root check fails
    blocker = types.ModuleType(SIBLING)
    blocker.C_GreyOpacityBase = real_sibling.C_GreyOpacityBase
else:
    blocker = None


def load():
    if path == "sibling missing, under another name":
        spec = importlib.util.spec_from_file_location("_kramers_es", origin)
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    else:
        importlib.import_module(NAME)


def step():
    sys.modules[SIBLING] = blocker
    try:
        load()
    except (ImportError, AttributeError):
        pass
    else:
        raise AssertionError("load did not fail")
    finally:
        sys.modules[SIBLING] = real_sibling
    if NAME in sys.modules:
        raise AssertionError("a failed load left its module behind")


report(step, capsules)
"""

LOAD_PATHS = {
    "re-import after removal from sys.modules": (REIMPORT, "import system"),
    "re-import after a direct create-slot call": (REIMPORT, "create slot called directly"),
    "re-import after a create step without exec": (REIMPORT, "create step without exec"),
    "failed (sibling missing), then retried": (RETRIED_LOAD, "sibling missing"),
    "failed (root type missing), then retried": (RETRIED_LOAD, "root type missing"),
    "failed under another name (sibling missing), then retried": (
        RETRIED_LOAD,
        "sibling missing, under another name",
    ),
}


# A load's caches (the import system's, the interpreter's type and method
# caches, dictionaries sized by addresses that differ from one process to the
# next) settle for several thousand loads and may still move by a hundred
# blocks in a single round afterwards: a longer warm-up and more rounds.
LOAD_WARMUP = 5_000
LOAD_ROUNDS = 8


@pytest.fixture(scope="module")
def load_measurements():
    """What each loading path measured, clean and with the planted leak: all
    children run at once (block counts do not depend on timing)."""

    def measure(key):
        (script, path), plant = LOAD_PATHS[key[0]], key[1]
        done = run_python(
            CHILD_PRELUDE + script,
            MODULE_NAME,
            SIBLING_NAME,
            path,
            int(plant),
            LOAD_WARMUP,
            LOAD_ROUNDS,
            hash_seed=0,
        )
        assert done.returncode == 0, done.stderr[-3000:]
        measured = json.loads(done.stdout.strip().splitlines()[-1])
        assert measured.pop("afterwards") == "C_KramersESOpacity"
        return measured

    keys = [(name, plant) for name in LOAD_PATHS for plant in ((False,) if SANITIZED else (False, True))]
    with concurrent.futures.ThreadPoolExecutor(len(keys)) as pool:
        return dict(zip(keys, pool.map(measure, keys)))


@pytest.mark.parametrize("name", LOAD_PATHS)
def test_loading_path_leaks_nothing(name, load_measurements):
    measured = dict(load_measurements[name, False])
    figures[f"module load: {LOAD_PATHS[name][1]}"] = measured
    assert measured.pop("capsule references kept") == [0, 0]
    assert not leaks_references(measured), measured
    if not SANITIZED:
        assert not leaks_blocks(measured), measured


@blocks_counted
@pytest.mark.parametrize("name", LOAD_PATHS)
def test_loading_path_criterion_catches_a_planted_leak(name, load_measurements):
    measured = load_measurements[name, True]
    assert leaks_blocks(measured), measured
    assert leaks_references(measured), measured


def teardown_module():
    record_figures(
        "leak_hunt",
        {
            "criterion": "growth in every round",
            "warmup": leak_rounds.WARMUP,
            "rounds": leak_rounds.ROUNDS,
            "load warmup": LOAD_WARMUP,
            "load rounds": LOAD_ROUNDS,
            "round length": leak_rounds.ROUND_LENGTH,
            "leak rate": leak_rounds.LEAK_RATE,
            "planted interval": PLANTED_LEAK_INTERVAL,
            "entry_points": figures,
        },
    )
