"""The module _power_law_es and its classes as Python users and C callers meet them.

The class C_PowerLawESOpacity (conversion, the record; its loading, binding
and pickling refusals are those of every law module, tests/law_module/), the public class
PowerLawESOpacity (checks, repr, equality, pickling by parameters), and its
objects taken unchanged by the evaluator, the bulk call's fast path and the C
and C++ consumers of the header.
"""

import copy
import ctypes
import math
import pickle
import subprocess
import sys

import law_oracle
import pytest
from consumer_support import C_COMPILER, CXX_COMPILER, EXAMPLES, REPOSITORY, build, evaluator_values
from power_law_names import MODULE_NAME, PARAMETERS

import sorvanith
from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith.radiation.opacity.grey_opacity import rosseland
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersESOpacity, PowerLawESOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._power_law_es import C_PowerLawESOpacity

C = C_PowerLawESOpacity
HEADER = object.__basicsize__
POINTER = ctypes.sizeof(ctypes.c_void_p)


def stored(obj):
    """(ln kappa0, ln kappa_es, a, b) as the record holds them."""
    first = id(obj) + HEADER + POINTER
    return tuple(ctypes.c_double.from_address(first + 8 * i).value for i in range(4))


# --- the class (loading, binding and the pickling refusals: tests/law_module/) ---


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((2.0, 1.5, -2.0), {}),
        ((2.0, 1.5, -2.0, 0.2), {}),
        ((), {"T_exponent": -2.0, "kappa_es": 0.2, "kappa0": 2.0, "rho_exponent": 1.5}),
        ((2, 1.5), {"T_exponent": -2}),
        ((law_oracle.log(1.0) + 2.0, 1.5, -2.0), {"kappa_es": 0.2}),
    ],
)
def test_construction_stores_the_logarithms_and_the_exponents(args, kwargs):
    values = dict(zip(PARAMETERS, args)) | kwargs
    expected = (
        law_oracle.log(values["kappa0"]),
        law_oracle.log(values.get("kappa_es", 0.34)),
        float(values["rho_exponent"]),
        float(values["T_exponent"]),
    )
    assert stored(C(*args, **kwargs)) == expected


# --- the public class ------------------------------------------------------------


def test_the_public_class_keeps_shows_compares_and_pickles_its_parameters():
    obj = PowerLawESOpacity(2.5e-31, 0.5, 9, kappa_es=0.2)
    assert isinstance(obj, C) and type(obj).__module__ == "sorvanith.radiation.opacity.grey_opacity.rosseland"
    assert (obj.kappa0, obj.rho_exponent, obj.T_exponent, obj.kappa_es) == (2.5e-31, 0.5, 9.0, 0.2)
    assert repr(obj) == "PowerLawESOpacity(kappa0=2.5e-31, rho_exponent=0.5, T_exponent=9.0, kappa_es=0.2)"
    assert eval(repr(obj), {"PowerLawESOpacity": PowerLawESOpacity}) == obj
    assert hash(obj) == hash(PowerLawESOpacity(2.5e-31, 0.5, 9.0, 0.2)) and obj != PowerLawESOpacity(
        1.0, 0.5, 9.0
    )
    for back in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
        assert back == obj and back is not obj and stored(back) == stored(obj)
    assert stored(obj) == stored(C(2.5e-31, 0.5, 9.0, 0.2))
    with pytest.raises(AttributeError):
        obj.kappa0 = 1.0
    with pytest.raises(AttributeError):
        obj.anything = 1.0
    assert sorvanith.PowerLawESOpacity is PowerLawESOpacity is rosseland.PowerLawESOpacity
    assert "PowerLawESOpacity" in dir(rosseland) and "PowerLawESOpacity" in sorvanith.__all__


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("1.0", 1.0, 1.0), TypeError, "kappa0 must be a real number, not str"),
        ((1.0, True, 1.0), TypeError, "rho_exponent must be a real number, not bool"),
        ((1.0, 1.0, math.nan), ValueError, "T_exponent must be finite, got nan"),
        ((0.0, 1.0, 1.0), ValueError, "kappa0 must be positive, got 0.0"),
        ((1.0, 1.0, 1.0, -0.34), ValueError, "kappa_es must be positive, got -0.34"),
        ((1.0, math.inf, 1.0), ValueError, "rho_exponent must be finite, got inf"),
    ],
)
def test_the_public_class_checks_its_parameters(args, error, message):
    with pytest.raises(error, match=message):
        PowerLawESOpacity(*args)


# --- C callers ---------------------------------------------------------------


OBJECTS = {
    "class": C(1e12, 0.5, -2.0),
    "public": PowerLawESOpacity(2.5e-31, 0.5, 9.0, 0.2),
    "kramers exponents": C(3.68e22, 1.0, -3.5),
    "no scattering": C(1.0, 2.0, -1.0, 0.0),
    # NaNs of the law meet NaNs of the inputs: the entries' NaNs, sign and all.
    "NaN exponent": C(3.68e22, 1.0, math.nan),
    "NaN scattering": C(1.0, 0.5, 0.5, math.nan),
}
POINTS = [
    (rho, T) for rho in (0.0, 1e-12, 1e-9, 1e-3, 1.0, math.inf, -1.0) for T in (0.0, 1e3, 1e6, math.inf)
]
CONSUMERS = {
    "c": ("opacity_consumer_c", EXAMPLES / "consumer_c" / "opacity_consumer_c.c", C_COMPILER),
    "c++": ("opacity_consumer_cpp", EXAMPLES / "consumer_cpp" / "opacity_consumer_cpp.cpp", CXX_COMPILER),
}


@pytest.fixture(scope="module", params=CONSUMERS)
def consumer(request, tmp_path_factory):
    return build(*CONSUMERS[request.param], tmp_path_factory.mktemp(request.param))


@pytest.mark.parametrize("name", OBJECTS)
def test_the_consumers_take_it_unchanged(consumer, name):
    obj = OBJECTS[name]
    for rho, T in POINTS:
        expected = law_oracle.bit_list(evaluator_values(obj, rho, T))
        assert law_oracle.bit_list(consumer.call_all(obj, rho, T)) == expected, (rho, T)
        assert law_oracle.bit_list(consumer.call_with_type_table(C, obj, rho, T)) == expected


@pytest.mark.parametrize("name", OBJECTS)
def test_the_evaluator_gives_the_per_point_bits(name):
    np = pytest.importorskip("numpy")
    obj = OBJECTS[name]
    rho = np.array([rho for rho, _ in POINTS])
    T = np.array([T for _, T in POINTS])
    expected = law_oracle.per_point(obj, rho.tolist(), T.tolist())
    for got, want in zip(evaluator.evaluate(obj, rho, T), expected, strict=True):
        assert law_oracle.bit_list(got.tolist()) == law_oracle.bit_list(want)


@pytest.fixture(scope="module")
def bulk_consumer(tmp_path_factory):
    source = REPOSITORY / "tests" / "bulk_call" / "bulk_consumer.c"
    return build("bulk_consumer", source, C_COMPILER, tmp_path_factory.mktemp("bulk"), flags=["-pthread"])


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name", OBJECTS)
def test_the_bulk_call_takes_the_fast_path_with_the_entries_bits(bulk_consumer, name, threads):
    np = pytest.importorskip("numpy")
    from bulk_support import per_point, points, same_bits

    from _sorvanith_testing import _opacity_probe

    obj = OBJECTS[name]
    log_kappa0, log_kappa_es = stored(obj)[:2]
    rho, T, log_rho, log_T = points(log_kappa0, log_kappa_es, 50_000)
    outputs = tuple(np.full(len(rho), 7.25) for _ in range(4))
    before = _evaluator._fast_path_calls()
    assert bulk_consumer.evaluate_many(obj, rho, T, outputs, threads=threads) == (0, len(rho), None)
    assert _evaluator._fast_path_calls() == before + 1
    for got, expected in zip(outputs, per_point(_opacity_probe, obj, rho, T, log_rho, log_T), strict=True):
        assert same_bits(got, expected)


def test_the_bulk_call_takes_a_kramers_law_as_a_power_law_bit_for_bit():
    np = pytest.importorskip("numpy")
    rho = np.geomspace(1e-14, 1e4, 999)
    T = np.geomspace(1e2, 1e9, 999)
    power = evaluator.evaluate(C(3.68e22, 1.0, -3.5, 0.2), rho, T)
    kramers = evaluator.evaluate(KramersESOpacity(3.68e22, 0.2), rho, T)
    for a, b in zip(power, kramers, strict=True):
        assert np.array_equal(law_oracle.bit_array(a), law_oracle.bit_array(b))


def test_the_stub_matches_the_module(tmp_path):
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", MODULE_NAME],
        cwd=tmp_path,  # away from the checkout: the installed package only
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
