"""The bulk call of sorvanith_opacity.h, as a C solver makes it.

The fast path (the package's own law, its class's table untouched) must give
every output the bits of the per-point entries, for every thread count and
input form; every other object takes the entries point by point, with their
errors and traceback entries.
"""

import ctypes
import math
import os
import subprocess
import sys
import types

import numpy as np
import pytest
from bulk_support import Watcher, beside_a_busy_call, off_the_main_thread, per_point, points, same_bits
from consumer_support import C_COMPILER, REPOSITORY, build, load
from kramers_class_support import module_entries
from kramers_names import OPACITY_ENTRY
from law_oracle import parameters
from loading_support import run_in_fresh_interpreter

from sorvanith.radiation.opacity import _evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import (
    KramersBFESOpacity,
    KramersESOpacity,
    KramersFFESOpacity,
)
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_OpacityBase

probe = pytest.importorskip("_sorvanith_testing._opacity_probe")

# Beyond ten slices of points, so that eight threads all take some.
RANDOM_POINTS = 340_000
FREE_FREE = 3.68e22


class PlainSubclass(C_KramersESOpacity):
    pass


# (name, object, kappa0, kappa_es): the public classes, a plain subclass, and
# parameters whose logarithms are -inf or NaN.
OBJECTS = [
    ("class", C_KramersESOpacity(FREE_FREE), FREE_FREE, 0.34),
    ("no scattering", C_KramersESOpacity(FREE_FREE, 0.0), FREE_FREE, 0.0),
    ("no Kramers term", C_KramersESOpacity(0.0), 0.0, 0.34),
    ("negative kappa0", C_KramersESOpacity(-1.0), -1.0, 0.34),
    ("NaN kappa0", C_KramersESOpacity(math.nan), math.nan, 0.34),
    ("NaN scattering", C_KramersESOpacity(FREE_FREE, math.nan), FREE_FREE, math.nan),
    ("KramersESOpacity", KramersESOpacity(4.34e25), 4.34e25, 0.34),
    ("KramersFFESOpacity", KramersFFESOpacity(0.7, 0.02), None, None),
    ("KramersBFESOpacity", KramersBFESOpacity(0.7, 0.02), None, None),
    ("plain subclass", PlainSubclass(FREE_FREE), FREE_FREE, 0.34),
]


@pytest.fixture(scope="module")
def consumer(tmp_path_factory):
    source = REPOSITORY / "tests" / "bulk_call" / "bulk_consumer.c"
    return build("bulk_consumer", source, C_COMPILER, tmp_path_factory.mktemp("bulk"), flags=["-pthread"])


def log_parameters(obj, kappa0, kappa_es):
    if kappa0 is None:
        return parameters(obj.kappa0, obj.kappa_es)
    return parameters(kappa0, kappa_es)


@pytest.fixture(scope="module", params=OBJECTS, ids=[name for name, *_ in OBJECTS])
def case(request):
    """(object, inputs, the per-point reference of the four outputs)."""
    _, obj, kappa0, kappa_es = request.param
    inputs = points(*log_parameters(obj, kappa0, kappa_es), RANDOM_POINTS)
    return obj, inputs, per_point(probe, obj, *inputs)


def fresh_outputs(count, asked=(True, True, True, True)):
    return tuple(np.full(count, 7.25) if wanted else None for wanted in asked)


def fast_path_calls():
    return _evaluator._fast_path_calls()


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_the_fast_path_gives_the_bits_of_the_entries(consumer, case, threads):
    obj, (rho, T, _, _), reference = case
    outputs = fresh_outputs(len(rho))
    before = fast_path_calls()
    assert consumer.evaluate_many(obj, rho, T, outputs, threads=threads) == (0, len(rho), None)
    assert fast_path_calls() == before + 1
    for got, expected in zip(outputs, reference):
        assert same_bits(got, expected)


@pytest.mark.parametrize("threads", [1, 3])
def test_logarithmic_inputs_give_the_bits_of_the_entries(consumer, case, threads):
    obj, (_, _, log_rho, log_T), reference = case
    outputs = fresh_outputs(len(log_rho), (False, True, True, True))
    assert consumer.evaluate_many(obj, log_rho, log_T, outputs, logarithmic=True, threads=threads) == (
        0,
        len(log_rho),
        None,
    )
    for got, expected in zip(outputs[1:], reference[1:]):
        assert same_bits(got, expected)


# Which outputs are asked for: kappa alone, ln kappa alone, the derivatives.
SUBSETS = [(True, False, False, False), (False, True, False, False), (False, False, True, True)]


@pytest.mark.parametrize("asked", SUBSETS)
def test_only_the_outputs_asked_for_are_computed(consumer, case, asked):
    obj, (rho, T, _, _), reference = case
    outputs = fresh_outputs(len(rho), asked)
    assert consumer.evaluate_many(obj, rho, T, outputs)[0] == 0
    for got, expected in zip(outputs, reference):
        assert got is None or same_bits(got, expected)


def test_byte_strides_negative_strides_and_one_value_for_every_point(consumer):
    obj = OBJECTS[0][1]
    rho = np.geomspace(1e-12, 1e-2, 2 * 70_000)
    outputs = (np.full((70_000, 2), 7.25)[:, 1], None, np.full(70_000, 7.25)[::-1], None)
    assert consumer.evaluate_many(obj, rho[::-2], 1e4, outputs, threads=4)[0] == 0
    dense = fresh_outputs(70_000)
    consumer.evaluate_many(obj, np.ascontiguousarray(rho[::-2]), np.full(70_000, 1e4), dense, threads=1)
    assert same_bits(outputs[0], dense[0]) and same_bits(outputs[2], dense[2])


@pytest.mark.parametrize("mode", ["held", "released", "thread", "thread_held"])
def test_from_c_threads_with_and_without_the_lock(consumer, mode):
    obj = OBJECTS[0][1]
    rho, T, _, _ = points(*parameters(FREE_FREE, 0.34), RANDOM_POINTS)
    outputs = fresh_outputs(len(rho))
    expected = fresh_outputs(len(rho))
    consumer.evaluate_many(obj, rho, T, expected, threads=1)
    assert consumer.evaluate_many(obj, rho, T, outputs, mode=mode, c_threads=4, threads=2) == (
        0,
        len(rho),
        None,
    )
    for got, want in zip(outputs, expected):
        assert same_bits(got, want)


def test_an_extension_subclass_with_its_own_table_takes_the_entries(consumer):
    replaced = probe.ReplacedLogOpacity(FREE_FREE)
    replaced.replacement = 2.5
    outputs = fresh_outputs(5000, (True, True, False, False))
    before = fast_path_calls()
    assert consumer.evaluate_many(replaced, 1e-9, np.full(5000, 1e4), outputs) == (0, 5000, None)
    assert fast_path_calls() == before and replaced.calls == 2 * 5000
    assert np.all(outputs[1] == 2.5)


# The fast path is taken by what the objects are, whatever else the process
# does: each scenario runs in a child interpreter of its own, since it changes
# process-wide state (sys.modules, a class's table) before the first call.
RECOGNITION_PRELUDE = """
import ctypes, sys, types
import numpy as np
from sorvanith.radiation.opacity import _evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import _kramers_es, _power_law_es
from sorvanith.radiation.opacity.opacity_base import C_OpacityBase

kramers = _kramers_es.C_KramersESOpacity(3.68e22)
power = _power_law_es.C_PowerLawESOpacity(1e20, 1.0, -2.5)
rho = np.geomspace(1e-12, 1e-2, 1000)

def bulk(obj):
    # (kappa's bits by the bulk call, by the scalar entry, fast-path calls made)
    before = _evaluator._fast_path_calls()
    kappa = _evaluator.evaluate(obj, rho, 1e4)[0]
    made = _evaluator._fast_path_calls() - before
    return [v.hex() for v in kappa], [_evaluator.opacity(obj, r, 1e4).hex() for r in rho], made

def table_of(cls):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return (ctypes.c_void_p * 4).from_address(get(cls.__dict__["__pyx_vtable__"], None))
"""

RECOGNITION_SCENARIOS = {
    # A law module's name made to stand for another law's class before the
    # first call: the objects are still computed by their own law.
    "sys.modules": """
name = _kramers_es.__name__
real = sys.modules[name]
sys.modules[name] = types.SimpleNamespace(C_KramersESOpacity=_power_law_es.C_PowerLawESOpacity)
first = bulk(power)
sys.modules[name] = real
report(calls=[first, bulk(power), bulk(kramers)])
""",
    # An entry of another module put into the class's table before the class
    # is first seen: the entries run, point by point.
    "an entry from elsewhere": """
table, base = table_of(_kramers_es.C_KramersESOpacity), table_of(C_OpacityBase)
table[0], saved = base[0], table[0]
try:
    bulk(kramers)
except NotImplementedError as error:
    refused = str(error)
table[0] = saved
report(refused=refused, calls=[bulk(kramers)])
""",
    # The class's entries swapped after it was first seen: point by point
    # while they differ, the fast path again once they are back.
    "entries changed later": """
calls = [bulk(kramers)]
table = table_of(_kramers_es.C_KramersESOpacity)
table[2], table[3] = table[3], table[2]
by_rho = _evaluator.evaluate(kramers, rho, 1e4)[1]
swapped = [v.hex() for v in by_rho] == [_evaluator.dlogkappa_dlogrho(kramers, np.log(1e4), np.log(r)).hex() for r in rho]
table[2], table[3] = table[3], table[2]
report(swapped=swapped, calls=calls + [bulk(kramers)])
""",
}


@pytest.mark.parametrize("scenario", RECOGNITION_SCENARIOS)
def test_the_fast_path_follows_what_the_objects_are(scenario):
    found = run_in_fresh_interpreter(RECOGNITION_PRELUDE + RECOGNITION_SCENARIOS[scenario])
    for bulk_bits, entry_bits, _ in found["calls"]:
        assert bulk_bits == entry_bits
    made = [fast for _, _, fast in found["calls"]]
    if scenario == "sys.modules":
        assert made == [1, 1, 1]
    elif scenario == "an entry from elsewhere":
        assert found["refused"] == "_opacity() is abstract in the opacity base types" and made == [1]
    else:
        assert found["swapped"] and made == [1, 1]


@pytest.mark.parametrize("mode", ["held", "thread"])
def test_an_entrys_error_keeps_its_traceback_entry(consumer, mode):
    refusing = probe.ReplacedLogOpacity(FREE_FREE)
    refusing.raises = True
    outputs = fresh_outputs(100)
    status, written, error = consumer.evaluate_many(refusing, 1e-9, np.full(100, 1e4), outputs, mode=mode)
    assert (status, written, type(error)) == (-1, 0, ValueError)
    assert str(error) == "replaced _log_opacity refuses"
    assert module_entries(error) == [OPACITY_ENTRY]
    assert all(np.all(out == 7.25) for out in outputs)


def test_the_base_types_entries_fail_at_the_first_point(consumer):
    status, written, error = consumer.evaluate_many(C_OpacityBase(), np.ones(10), 1e4, fresh_outputs(10))
    assert (status, written, type(error)) == (-1, 0, NotImplementedError)


@pytest.mark.parametrize("count", [0, 5])
@pytest.mark.parametrize("mode", ["held", "thread"])
def test_an_error_left_pending_by_the_caller_fails_the_call(consumer, mode, count):
    left = ValueError("left pending by the caller")
    outputs = fresh_outputs(count)
    status, written, error = consumer.evaluate_many(
        OBJECTS[0][1], np.ones(count), 1e4, outputs, mode=mode, pending=left
    )
    assert (status, written, error) == (-1, 0, left)
    assert all(np.all(out == 7.25) for out in outputs)


REFUSALS = [
    ("not an opacity object", dict(obj=1.5), TypeError, "expected an opacity object"),
    ("kappa from logarithms", dict(logarithmic=True), ValueError, "kappa needs rho and T"),
    ("negative threads", dict(threads=-1), ValueError, "threads must be 0 (the default count) or positive"),
]


@pytest.mark.parametrize("changes, error, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_requests_that_make_no_sense_are_refused(consumer, changes, error, message):
    call = dict(obj=OBJECTS[0][1], rho=np.ones(4), T=np.ones(4), outputs=fresh_outputs(4)) | changes
    status, written, raised = consumer.evaluate_many(**call)
    assert (status, written, type(raised)) == (-1, 0, error)
    assert message in str(raised)


# --- the consumer's import of the bulk call ----------------------------------------

BULK_CAPSULE = _evaluator.__name__ + "._C_BULK_API"


def capsule_pointer(capsule, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name)


class BulkHead(ctypes.Structure):
    """The start of sorvanith_opacity_bulk_api: its version and its size."""

    _fields_ = [("version", ctypes.c_int), ("size", ctypes.c_ssize_t)]


def published_copy(**changes):
    """A capsule of the bulk call's name holding a copy of the package's
    struct with `changes` made to its head, and what keeps it alive."""
    real = capsule_pointer(_evaluator._C_BULK_API, BULK_CAPSULE.encode())
    size = BulkHead.from_address(real).size
    copy = ctypes.create_string_buffer(ctypes.string_at(real, size), size)
    head = BulkHead.from_buffer(copy)
    for field, value in changes.items():
        setattr(head, field, value(getattr(head, field)))
    name = ctypes.create_string_buffer(BULK_CAPSULE.encode())
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(copy), name, None), (copy, name)


# name: the change to the package's struct, or None for an exact copy
BULK_IMPORTS = {
    "an exact copy": None,
    "another bulk version": {"version": lambda version: version + 1},
    "an older bulk version": {"version": lambda version: version - 1},
    "a struct shorter than the header's": {"size": lambda size: size - ctypes.sizeof(ctypes.c_void_p)},
}


@pytest.mark.parametrize("case", BULK_IMPORTS)
def test_a_consumer_imports_only_the_bulk_call_it_was_built_for(consumer, monkeypatch, case):
    capsule, alive = published_copy(**(BULK_IMPORTS[case] or {}))
    stand_in = types.ModuleType(_evaluator.__name__)
    stand_in._C_BULK_API = capsule
    monkeypatch.setitem(sys.modules, _evaluator.__name__, stand_in)
    if BULK_IMPORTS[case] is None:
        assert load("bulk_consumer", consumer.__file__).default_threads() >= 1
    else:
        with pytest.raises(ImportError, match="^sorvanith_opacity.h bulk version mismatch"):
            load("bulk_consumer", consumer.__file__)
    del alive


@pytest.mark.parametrize(
    "omp, pinned, expected",
    [(None, True, 1), ("1", False, 1), ("3", False, 3), ("junk", True, 1), ("64", True, 1)],
)
def test_the_default_thread_count_is_the_affinity_capped_by_omp_num_threads(consumer, omp, pinned, expected):
    available = sorted(os.sched_getaffinity(0))
    if expected > len(available):
        pytest.skip("fewer cores than the case needs")
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if omp is not None:
        environment["OMP_NUM_THREADS"] = omp
    pin = f"os.sched_setaffinity(0, {[available[0]]!r}); " if pinned else ""
    code = f"import os, sys; {pin}sys.path.insert(0, {os.path.dirname(consumer.__file__)!r}); "
    code += "import bulk_consumer; print(bulk_consumer.default_threads())"
    result = subprocess.run(
        [sys.executable, "-c", code], env=environment, capture_output=True, text=True, check=True
    )
    assert int(result.stdout) == expected


def test_the_default_thread_count_follows_the_affinity(consumer):
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    code = f"import sys; sys.path.insert(0, {os.path.dirname(consumer.__file__)!r}); "
    code += "import bulk_consumer; print(bulk_consumer.default_threads())"
    result = subprocess.run(
        [sys.executable, "-c", code], env=environment, capture_output=True, text=True, check=True
    )
    assert int(result.stdout) == len(os.sched_getaffinity(0))


def test_off_the_main_thread_the_default_thread_count_is_the_cores_left(consumer):
    cores = consumer.default_threads()  # on the main thread: every core

    def look():
        return off_the_main_thread(consumer.default_threads)

    assert look() == cores  # none of ours computing
    for busy in sorted({min(2, cores), max(1, cores - 1)}):
        seen = beside_a_busy_call(_evaluator.evaluate, OBJECTS[0][1], busy, consumer.default_threads)
        assert seen == max(1, cores - busy)


def test_inside_a_dask_chunk_the_default_thread_count_is_the_cores_left(consumer):
    dask_array = pytest.importorskip("dask.array")
    counts = dask_array.zeros(8, chunks=2).map_blocks(
        lambda block: np.full(block.shape, consumer.default_threads()), dtype=int
    )
    assert counts.compute(scheduler="threads").tolist() == [consumer.default_threads()] * 8


@pytest.mark.parametrize("mode, c_threads", [("held", 1), ("released", 1), ("thread", 1), ("thread", 3)])
def test_another_python_thread_runs_while_the_bulk_call_computes(consumer, mode, c_threads):
    rho = np.geomspace(1e-12, 1e-2, 3_000_000)
    outputs = fresh_outputs(len(rho), (True, False, False, True))
    with Watcher(outputs[0], 7.25) as watcher:
        assert (
            consumer.evaluate_many(
                OBJECTS[0][1], rho, 1e4, outputs, mode=mode, c_threads=c_threads, threads=1
            )[0]
            == 0
        )
    assert watcher.partway > 100
