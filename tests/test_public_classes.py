"""The public Kramers classes: coefficients, checks, attributes, repr, equality,
signature, pickling, and results bit-identical to C_KramersESOpacity."""

import concurrent.futures
import copy
import inspect
import math
import multiprocessing
import pickle
import pydoc
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from kramers_class_support import stored_logs
from kramers_names import REFUSAL
from law_oracle import bit_list as bits

import sorvanith
from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity import rosseland
from sorvanith.radiation.opacity.grey_opacity.rosseland import (
    KramersBFESOpacity,
    KramersESOpacity,
    KramersFFBFESOpacity,
    KramersFFESOpacity,
)
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

PUBLIC = [KramersESOpacity, KramersFFESOpacity, KramersBFESOpacity, KramersFFBFESOpacity]

# id: (object, kappa0, kappa_es, attributes, repr); the coefficients written
# out as the formulas read, multiplied left to right.
CASES = {
    "es-default": (KramersESOpacity(3.68e22), 3.68e22, 0.34, {}, "KramersESOpacity(kappa0=3.68e+22, kappa_es=0.34)"),
    "es-keywords": (KramersESOpacity(kappa_es=0.2, kappa0=1), 1.0, 0.2, {}, "KramersESOpacity(kappa0=1.0, kappa_es=0.2)"),
    "es-fraction": (KramersESOpacity(Fraction(1, 4), 0.4), 0.25, 0.4, {}, "KramersESOpacity(kappa0=0.25, kappa_es=0.4)"),
    "ff-pop-I": (KramersFFESOpacity(0.7, 0.02), 3.68e22 * (1 - 0.02) * (1 + 0.7), 0.2 * (1 + 0.7), {"X": 0.7, "Z": 0.02}, "KramersFFESOpacity(X=0.7, Z=0.02)"),
    "ff-keywords": (KramersFFESOpacity(Z=0.0, X=1), 3.68e22 * 1.0 * 2.0, 0.4, {"X": 1.0, "Z": 0.0}, "KramersFFESOpacity(X=1.0, Z=0.0)"),
    "ff-pure-metal": (KramersFFESOpacity(0, 1), 0.0, 0.2, {"X": 0.0, "Z": 1.0}, "KramersFFESOpacity(X=0.0, Z=1.0)"),
    "bf-pop-I": (KramersBFESOpacity(0.7, 0.02), 4.34e25 * 0.02 * (1 + 0.7), 0.2 * (1 + 0.7), {"X": 0.7, "Z": 0.02}, "KramersBFESOpacity(X=0.7, Z=0.02)"),
    "bf-metal-poor": (KramersBFESOpacity(0.75, 0.001), 4.34e25 * 0.001 * 1.75, 0.2 * 1.75, {"X": 0.75, "Z": 0.001}, "KramersBFESOpacity(X=0.75, Z=0.001)"),
    "bf-no-metals": (KramersBFESOpacity(0.75, 0.0), 0.0, 0.2 * 1.75, {"X": 0.75, "Z": 0.0}, "KramersBFESOpacity(X=0.75, Z=0.0)"),
    "es-decimal": (KramersESOpacity(Decimal("0.5"), kappa_es=Decimal("0.25")), 0.5, 0.25, {}, "KramersESOpacity(kappa0=0.5, kappa_es=0.25)"),
    "ff-negative-zero": (KramersFFESOpacity(-0.0, 0), 3.68e22, 0.2, {"X": 0.0, "Z": 0.0}, "KramersFFESOpacity(X=0.0, Z=0.0)"),
    "ff-gaunt": (KramersFFESOpacity(0.7, 0.02, gaunt_factor=0.9), 3.68e22 * 0.9 * (1 - 0.02) * (1 + 0.7), 0.2 * 1.7, {"X": 0.7, "Z": 0.02, "gaunt_factor": 0.9}, "KramersFFESOpacity(X=0.7, Z=0.02, gaunt_factor=0.9)"),
    "bf-factors": (KramersBFESOpacity(0.7, 0.02, 0.8, 10), 4.34e25 * (0.8 / 10) * 0.02 * 1.7, 0.2 * 1.7, {"gaunt_factor": 0.8, "guillotine_factor": 10.0}, "KramersBFESOpacity(X=0.7, Z=0.02, gaunt_factor=0.8, guillotine_factor=10.0)"),
    "bf-guillotine": (KramersBFESOpacity(0.7, 0.02, guillotine_factor=Fraction(5, 2)), 4.34e25 * (1 / 2.5) * 0.02 * 1.7, 0.2 * 1.7, {"gaunt_factor": 1.0, "guillotine_factor": 2.5}, "KramersBFESOpacity(X=0.7, Z=0.02, guillotine_factor=2.5)"),
    "ffbf-pop-I": (KramersFFBFESOpacity(0.7, 0.02), 3.68e22 * (1 - 0.02) * 1.7 + 4.34e25 * 0.02 * 1.7, 0.2 * 1.7, {"X": 0.7, "Z": 0.02, "gaunt_factor_ff": 1.0, "gaunt_factor_bf": 1.0, "guillotine_factor": 1.0}, "KramersFFBFESOpacity(X=0.7, Z=0.02)"),
    "ffbf-factors": (KramersFFBFESOpacity(0.75, 0.001, gaunt_factor_ff=1.1, gaunt_factor_bf=0.9, guillotine_factor=3), 3.68e22 * 1.1 * (1 - 0.001) * 1.75 + 4.34e25 * (0.9 / 3) * 0.001 * 1.75, 0.2 * 1.75, {"gaunt_factor_ff": 1.1, "gaunt_factor_bf": 0.9, "guillotine_factor": 3.0}, "KramersFFBFESOpacity(X=0.75, Z=0.001, gaunt_factor_ff=1.1, gaunt_factor_bf=0.9, guillotine_factor=3.0)"),
}  # fmt: skip


class RaisingRepr(float):
    """A real number whose repr fails: messages must not."""

    def __repr__(self):
        raise RuntimeError("no repr")


class WithUnit(float):
    unit = "kg"


POINTS = [
    (rho, T)
    for rho in (0.0, 1e-12, 1e-9, 1e-3, 1.0, 1e3, math.inf, -1.0, math.nan)
    for T in (0.0, 1e3, 1e4, 1e6, 1e9, math.inf)
]


def results(obj):
    """kappa, ln kappa and both derivatives at every point, as bit patterns."""
    values = []
    for rho, T in POINTS:
        log_T, log_rho = math.log(T) if T > 0 else -math.inf, math.log(rho) if rho > 0 else -math.inf
        values += evaluator.evaluate(obj, rho, T)
        values.append(evaluator.log_opacity(obj, log_T, log_rho))
    return bits(values)


@pytest.mark.parametrize("case", CASES)
def test_coefficients_attributes_and_repr(case):
    obj, kappa0, kappa_es, attributes, text = CASES[case]
    assert isinstance(obj, C_KramersESOpacity)
    assert bits([obj.kappa0, obj.kappa_es]) == bits([kappa0, kappa_es])
    assert {name: getattr(obj, name) for name in attributes} == attributes
    assert all(type(getattr(obj, name)) is float for name in ["kappa0", "kappa_es", *attributes])
    assert repr(obj) == text
    rebuilt = eval(text, {name: getattr(rosseland, name) for name in rosseland.__all__})
    assert rebuilt == obj and hash(rebuilt) == hash(obj) and rebuilt is not obj


@pytest.mark.parametrize("case", CASES)
def test_results_are_bit_identical_to_the_extension_type(case):
    obj, kappa0, kappa_es, _, _ = CASES[case]
    plain = C_KramersESOpacity(kappa0, kappa_es)
    assert bits(stored_logs(obj)) == bits(stored_logs(plain))
    assert results(obj) == results(plain)


@pytest.mark.parametrize("case", CASES)
def test_parameters_are_read_only(case):
    obj = CASES[case][0]
    for name in ["kappa0", "kappa_es", *CASES[case][3]]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1.0)
    with pytest.raises(AttributeError):
        obj.other = 1.0


BAD = {
    "kappa0 negative": (lambda: KramersESOpacity(-1.0), ValueError, "kappa0 must be positive, got -1.0"),
    "kappa0 zero": (lambda: KramersESOpacity(0), ValueError, "kappa0 must be positive, got 0"),
    "kappa0 nan": (lambda: KramersESOpacity(math.nan), ValueError, "kappa0 must be finite, got nan"),
    "kappa0 inf": (lambda: KramersESOpacity(math.inf), ValueError, "kappa0 must be finite, got inf"),
    "kappa_es negative": (lambda: KramersESOpacity(1e22, -0.34), ValueError, "kappa_es must be positive, got -0.34"),
    "kappa_es -inf": (lambda: KramersESOpacity(1e22, kappa_es=-math.inf), ValueError, "kappa_es must be finite, got -inf"),
    "kappa0 a str": (lambda: KramersESOpacity("1e22"), TypeError, "kappa0 must be a real number, not str"),
    "kappa_es None": (lambda: KramersESOpacity(1e22, None), TypeError, "kappa_es must be a real number, not NoneType"),
    "kappa0 complex": (lambda: KramersESOpacity(1e22j), TypeError, "kappa0 must be a real number, not complex"),
    "kappa0 a bool": (lambda: KramersESOpacity(True), TypeError, "kappa0 must be a real number, not bool"),
    "kappa0 missing": (lambda: KramersESOpacity(), TypeError, r"KramersESOpacity.__new__\(\) missing 1 required positional argument: 'kappa0'"),
    "three arguments": (lambda: KramersESOpacity(1, 2, 3), TypeError, r"KramersESOpacity.__new__\(\) takes from 2 to 3 positional arguments"),
    "X above one": (lambda: KramersFFESOpacity(1.5, 0.0), ValueError, r"X must lie in \[0, 1\], got 1.5"),
    "X negative": (lambda: KramersBFESOpacity(-0.1, 0.0), ValueError, r"X must lie in \[0, 1\], got -0.1"),
    "Z above one": (lambda: KramersBFESOpacity(0.0, 2), ValueError, r"Z must lie in \[0, 1\], got 2"),
    "Z nan": (lambda: KramersFFESOpacity(0.7, math.nan), ValueError, "Z must be finite, got nan"),
    "X + Z above one": (lambda: KramersFFESOpacity(0.7, 0.31), ValueError, "X \\+ Z must not exceed 1, got X=0.7, Z=0.31"),
    "X a str": (lambda: KramersBFESOpacity("0.7", 0.02), TypeError, "X must be a real number, not str"),
    "Z a list": (lambda: KramersFFESOpacity(0.7, [0.02]), TypeError, "Z must be a real number, not list"),
    "Z missing": (lambda: KramersBFESOpacity(0.7), TypeError, r"KramersBFESOpacity.__new__\(\) missing 1 required positional argument: 'Z'"),
    "kappa0 keyword to FF": (lambda: KramersFFESOpacity(kappa0=1.0), TypeError, r"KramersFFESOpacity.__new__\(\) got an unexpected keyword argument 'kappa0'"),
    "kappa0 beyond floats": (lambda: KramersESOpacity(10**400), OverflowError, "kappa0 is too large to convert to a float: 1000"),
    "kappa_es repr raises": (lambda: KramersESOpacity(1.0, RaisingRepr(-2.0)), ValueError, "kappa_es must be positive, got -2.0$"),
    "kappa0 with a unit": (lambda: KramersESOpacity(WithUnit(1.0)), TypeError, "kappa0 must be a real number without a unit, not a WithUnit with unit kg$"),
    "X + Z in NumPy": (lambda: KramersFFESOpacity(_np().float64(0.7), _np().array(0.31)), ValueError, "X \\+ Z must not exceed 1, got X=0.7, Z=0.31$"),
    "ff gaunt zero": (lambda: KramersFFESOpacity(0.7, 0.02, gaunt_factor=0), ValueError, "gaunt_factor must be positive, got 0$"),
    "bf guillotine nan": (lambda: KramersBFESOpacity(0.7, 0.02, guillotine_factor=math.nan), ValueError, "guillotine_factor must be finite, got nan"),
    "bf gaunt a str": (lambda: KramersBFESOpacity(0.7, 0.02, "1"), TypeError, "gaunt_factor must be a real number, not str"),
    "ffbf gaunt_bf negative": (lambda: KramersFFBFESOpacity(0.7, 0.02, gaunt_factor_bf=-1.0), ValueError, "gaunt_factor_bf must be positive, got -1.0"),
    "ffbf X + Z": (lambda: KramersFFBFESOpacity(0.7, 0.31), ValueError, "X \\+ Z must not exceed 1, got X=0.7, Z=0.31"),
    "ffbf six arguments": (lambda: KramersFFBFESOpacity(0.7, 0.02, 1, 1, 1, 1), TypeError, r"KramersFFBFESOpacity.__new__\(\) takes from 3 to 6 positional arguments"),
}  # fmt: skip


def _np():
    return pytest.importorskip("numpy")


@pytest.mark.parametrize("case", BAD)
def test_bad_parameters_get_a_clear_error(case):
    call, error, message = BAD[case]
    with pytest.raises(error, match=f"^{message}") as raised:
        call()
    assert type(raised.value) is error


def test_equality_and_hashing_go_by_class_and_parameters():
    equal = [
        (KramersFFESOpacity(0.7, 0.02), KramersFFESOpacity(X=0.7, Z=0.02)),
        (KramersESOpacity(1e22), KramersESOpacity(1e22, 0.34)),
        (KramersESOpacity(2, 1), KramersESOpacity(2.0, 1.0)),
        (KramersBFESOpacity(0.0, 0.5), KramersBFESOpacity(-0.0, 0.5)),
    ]
    for a, b in equal:
        assert a == b and hash(a) == hash(b) and not a != b
    ff, bf = KramersFFESOpacity(0.7, 0.02), KramersBFESOpacity(0.7, 0.02)
    same_numbers = KramersESOpacity(ff.kappa0, ff.kappa_es)
    unequal = [
        (ff, bf),
        (ff, same_numbers),
        (ff, KramersFFESOpacity(0.7, 0.03)),
        (same_numbers, C_KramersESOpacity(ff.kappa0, ff.kappa_es)),
        (ff, (0.7, 0.02)),
    ]
    for a, b in unequal:
        assert a != b and b != a
    assert len({ff, bf, same_numbers, KramersFFESOpacity(0.7, 0.02)}) == 3


SIGNATURES = {
    KramersESOpacity: "(kappa0: float, kappa_es: float = 0.34)",
    KramersFFESOpacity: "(X: float, Z: float, gaunt_factor: float = 1.0)",
    KramersBFESOpacity: "(X: float, Z: float, gaunt_factor: float = 1.0, guillotine_factor: float = 1.0)",
    KramersFFBFESOpacity: "(X: float, Z: float, gaunt_factor_ff: float = 1.0, gaunt_factor_bf: float = 1.0, guillotine_factor: float = 1.0)",
}


@pytest.mark.parametrize("cls", PUBLIC, ids=lambda cls: cls.__name__)
def test_signature_and_help_show_parameters_units_and_reference(cls):
    signature = inspect.signature(cls)
    assert str(signature.replace(return_annotation=inspect.Signature.empty)) == SIGNATURES[cls]
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    # pydoc wraps long signatures over several lines.
    squeezed = "".join(text.replace("|", "").split())
    assert "".join(f"{cls.__name__}{SIGNATURES[cls]}".split()) in squeezed
    for needed in ["cm^5 g^-2 K^3.5", "cm^2 g^-1", "kappa_es + kappa0 rho T^-3.5"]:
        assert needed in text, needed
    if cls is not KramersESOpacity:
        assert "Carroll and D. A. Ostlie" in text and "ionised" in text


@pytest.mark.parametrize("cls", PUBLIC, ids=lambda cls: cls.__name__)
def test_short_path_and_module(cls):
    assert getattr(sorvanith, cls.__name__) is cls
    assert cls.__module__ == "sorvanith.radiation.opacity.grey_opacity.rosseland"
    assert (
        cls.__name__ in dir(rosseland)
        and cls.__name__ in dir(sorvanith)
        and cls.__name__ in sorvanith.__all__
    )
    with pytest.raises(AttributeError, match="has no attribute 'Kramers'"):
        sorvanith.Kramers  # noqa: B018


def test_importing_the_packages_loads_no_extension_module():
    code = (
        "import sys, sorvanith, sorvanith.radiation.opacity.grey_opacity.rosseland\n"
        "print(sorted(m for m in sys.modules if m.startswith('sorvanith')))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "_kramers_es" not in result.stdout and "opacity_base" not in result.stdout


# --- travelling ------------------------------------------------------------------

OBJECTS = [case[0] for case in CASES.values()]


def round_trips():
    trips = {f"pickle protocol {p}": lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)}  # fmt: skip
    return trips | {"copy": copy.copy, "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("trip", round_trips())
def test_a_round_trip_gives_an_equal_object_with_identical_results(trip):
    for obj in OBJECTS:
        back = round_trips()[trip](obj)
        assert type(back) is type(obj) and back == obj
        assert bits(stored_logs(back)) == bits(stored_logs(obj))
        assert results(back) == results(obj)


def test_a_pickle_names_the_public_module():
    assert b"sorvanith.radiation.opacity.grey_opacity.rosseland\x94" in pickle.dumps(OBJECTS[0], protocol=4)


def test_the_extension_type_and_its_plain_subclasses_keep_refusing():
    class Plain(C_KramersESOpacity):
        pass

    for obj in [C_KramersESOpacity(1.0), Plain(1.0)]:
        with pytest.raises(TypeError, match=f"^{REFUSAL}$"):
            pickle.dumps(obj)
        with pytest.raises(TypeError, match=f"^{REFUSAL}$"):
            copy.copy(obj)


# In fresh interpreters (spawn), so that each object is rebuilt from its
# class's name and its parameters alone.
SPAWN = multiprocessing.get_context("spawn")
HANG_GUARD = 300  # seconds; a pool starts and answers within a few


def expected_evaluations():
    return [evaluator.evaluate(obj, 1e-9, 1e4) for obj in OBJECTS]


def test_objects_travel_through_a_multiprocessing_pool():
    with SPAWN.Pool(2) as pool:
        remote = pool.starmap_async(evaluator.evaluate, [(obj, 1e-9, 1e4) for obj in OBJECTS])
        got = remote.get(timeout=HANG_GUARD)
        echoed = pool.map_async(copy.copy, OBJECTS).get(timeout=HANG_GUARD)
    assert [bits(values) for values in got] == [bits(values) for values in expected_evaluations()]
    assert echoed == OBJECTS


def test_objects_travel_through_a_process_pool_executor():
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=SPAWN) as executor:
        futures = [executor.submit(evaluator.evaluate, obj, 1e-9, 1e4) for obj in OBJECTS]
        got = [future.result(timeout=HANG_GUARD) for future in futures]
    assert [bits(values) for values in got] == [bits(values) for values in expected_evaluations()]
