"""The module _power_law_es and its classes as Python users and C callers meet them.

Loading (its namespace, its one module object, its failures with traceback
entries naming its own init and file), the class C_PowerLawESOpacity (argument
binding, conversion, the record, the refusal to pickle), the public class
PowerLawESOpacity (checks, repr, equality, pickling by parameters), and its
objects taken unchanged by the evaluator, the bulk call's fast path and the C
and C++ consumers of the header.
"""

import builtins
import copy
import ctypes
import math
import pickle
import subprocess
import sys
import textwrap

import law_oracle
import pytest
from argument_messages import multiple_values, needs_an_argument, positional_count, unexpected_keyword
from consumer_support import C_COMPILER, CXX_COMPILER, EXAMPLES, REPOSITORY, build, evaluator_values
from kramers_names import REFUSAL, SIBLING_NAME, STRINGSOURCE
from power_law_names import (
    CINIT_ENTRY,
    CLASS_NAME,
    INIT_ENTRY,
    INIT_NAME,
    MODULE_NAME,
    PARAMETERS,
    REDUCE_ENTRY,
    SETSTATE_ARGUMENT_ENTRY,
    SETSTATE_REFUSAL_ENTRY,
    SHORT_NAME,
)

import sorvanith
import sorvanith.radiation.opacity.grey_opacity.rosseland._power_law_es as power_law_es
from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith.radiation.opacity.grey_opacity import rosseland
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersESOpacity, PowerLawESOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._power_law_es import C_PowerLawESOpacity
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase

C = C_PowerLawESOpacity
HEADER = object.__basicsize__
POINTER = ctypes.sizeof(ctypes.c_void_p)


def entries(exc):
    """(name, file, line) of the traceback entries this module added."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(MODULE_NAME) or code.co_name == INIT_NAME:
            found.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return found


def stored(obj):
    """(ln kappa0, ln kappa_es, a, b) as the record holds them."""
    first = id(obj) + HEADER + POINTER
    return tuple(ctypes.c_double.from_address(first + 8 * i).value for i in range(4))


def run_fresh(script):
    """`script` in a new interpreter; its last line of output."""
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()[-1]


# --- loading -------------------------------------------------------------------


def test_the_namespace_after_a_load():
    namespace = vars(power_law_es)
    assert {"__builtins__", "__loader__", "__file__", "__package__", CLASS_NAME} <= set(namespace)
    assert namespace["__builtins__"] is builtins and namespace["__test__"] == {}
    assert power_law_es.__doc__.startswith("\nPower law plus electron-scattering opacity.")
    for name, first_line, parameters in (
        ("__reduce_cython__", 1, ("self",)),
        ("__setstate_cython__", 3, ("self", "__pyx_state")),
    ):
        function = namespace[name]
        assert (function.__name__, function.__qualname__, function.__module__) == (
            name,
            f"{CLASS_NAME}.{name}",
            MODULE_NAME,
        )
        code = function.__code__
        assert (code.co_filename, code.co_firstlineno, code.co_varnames) == (
            STRINGSOURCE,
            first_line,
            parameters,
        )
        assert type(function).__module__ == SHORT_NAME


def test_a_re_import_gives_the_same_module_and_kramers_loads_beside_it():
    assert (
        run_fresh(f"""
        import importlib, sys
        first = importlib.import_module({MODULE_NAME!r})
        del sys.modules[{MODULE_NAME!r}]
        again = importlib.import_module({MODULE_NAME!r})
        kramers = importlib.import_module({MODULE_NAME.replace("_power_law_es", "_kramers_es")!r})
        print(again is first, importlib.reload(again) is first, kramers.C_KramersESOpacity(1.0) is not None)
    """)
        == "True True True"
    )


@pytest.mark.parametrize(
    "sibling, error",
    [
        ("None", "ModuleNotFoundError"),
        ("types.SimpleNamespace(C_GreyOpacityBase=len, C_OpacityBase=len)", "TypeError"),
    ],
    ids=["sibling unimportable", "base not a type"],
)
def test_a_failed_load_names_its_own_init_and_a_second_attempt_succeeds(sibling, error):
    found = run_fresh(f"""
        import importlib, sys, types, traceback
        real = importlib.import_module({SIBLING_NAME!r})
        sys.modules[{SIBLING_NAME!r}] = {sibling}
        try:
            importlib.import_module({MODULE_NAME!r})
        except Exception as exc:
            failed = [type(exc).__name__, [(e.name, e.filename, e.lineno)
                      for e in traceback.extract_tb(exc.__traceback__) if e.name.startswith("init ")]]
        sys.modules[{SIBLING_NAME!r}] = real
        module = importlib.import_module({MODULE_NAME!r})
        print(repr([failed, type(module.C_PowerLawESOpacity(1.0, 1.0, -3.5)).__name__]))
    """)
    assert eval(found) == [[error, [tuple(INIT_ENTRY)]], CLASS_NAME]


def test_another_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    # A legacy subinterpreter shares the lock, so its import reaches the
    # module's own create step; it prints the refusal on the shared stdout.
    message = run_fresh(f"""
        import {MODULE_NAME}, _testcapi
        _testcapi.run_in_subinterp("try:\\n import {MODULE_NAME}\\nexcept ImportError as e:\\n print(e)")
    """)
    assert (
        message
        == "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_a_second_module_object_is_refused():
    definition_of = ctypes.PyDLL(power_law_es.__file__).PyInit__power_law_es
    definition_of.restype = ctypes.c_void_p
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.restype, execute.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    other = type(power_law_es)("other")
    with pytest.raises(RuntimeError) as raised:
        execute(other, definition_of())
    assert (
        str(raised.value)
        == f"Module '{SHORT_NAME}' has already been imported. Re-initialisation is not supported."
    )
    assert execute(power_law_es, definition_of()) == 0


# --- the class -------------------------------------------------------------------


def test_the_class_after_linkage():
    assert C.__base__ is C_GreyOpacityBase and C.__module__ == MODULE_NAME
    assert not C.__flags__ & (1 << 9) and C.__flags__ & (1 << 8)  # not a heap type; immutable
    assert type(C.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert (C.__reduce__.__name__, C.__setstate__.__name__) == ("__reduce_cython__", "__setstate_cython__")
    assert "__reduce_cython__" not in C.__dict__ and "__setstate_cython__" not in C.__dict__
    with pytest.raises(TypeError):
        C.extra = 1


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


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, positional_count("__cinit__", "at least", 3, 0)),
        ((1.0,), {"T_exponent": 2.0}, TypeError, positional_count("__cinit__", "at least", 3, 1)),
        ((1.0, 2.0, 3.0, 4.0, 5.0), {}, TypeError, positional_count("__cinit__", "at most", 4, 5)),
        ((1.0, 2.0), {"kappa0": 1.0}, TypeError, multiple_values("__cinit__", "kappa0")),
        ((1.0, 2.0, 3.0), {"other": 1.0}, TypeError, unexpected_keyword("__cinit__", "other")),
        ((1.0, "a", 3.0), {}, TypeError, "must be real number, not str"),
        ((1.0, 2.0, None), {}, TypeError, "must be real number, not NoneType"),
    ],
)
def test_construction_errors_add_the_cinit_entry(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        C(*args, **kwargs)
    assert message in str(raised.value)
    assert entries(raised.value) == [tuple(CINIT_ENTRY)]


def test_pickling_is_refused_with_its_entries():
    obj = C(1.0, 1.0, -3.5)
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        pickle.dumps(obj)
    assert entries(raised.value) == [tuple(REDUCE_ENTRY)]
    with pytest.raises(TypeError) as raised:
        obj.__setstate__()
    assert str(raised.value) == positional_count("__setstate_cython__", "exactly", 1, 0)
    assert entries(raised.value) == [tuple(SETSTATE_ARGUMENT_ENTRY)]
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        obj.__setstate__(__pyx_state={})
    assert entries(raised.value) == [tuple(SETSTATE_REFUSAL_ENTRY)]
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        power_law_es.__reduce_cython__("not even an opacity")
    assert entries(raised.value) == [tuple(REDUCE_ENTRY)]
    with pytest.raises(TypeError) as raised:
        power_law_es.__setstate_cython__()
    assert str(raised.value) == needs_an_argument("__setstate_cython__")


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
