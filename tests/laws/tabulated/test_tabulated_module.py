"""The module _tabulated as Python users and C callers meet it: its
namespace, the class after linkage, argument binding and the table's checks
with the __cinit__ entry, the pickling refusals with their entries, the stub,
and its objects taken unchanged by the C and C++ consumers of the header."""

import array
import pickle
import subprocess
import sys

import law_oracle
import numpy as np
import pytest
from argument_messages import multiple_values, positional_count, unexpected_keyword
from consumer_support import C_COMPILER, CXX_COMPILER, EXAMPLES, build, evaluator_values
from kramers_names import REFUSAL, STRINGSOURCE
from tabulated_names import (
    CINIT_ENTRY,
    CLASS_NAME,
    INIT_NAME,
    MODULE_NAME,
    REDUCE_ENTRY,
    SETSTATE_ARGUMENT_ENTRY,
    SETSTATE_REFUSAL_ENTRY,
)
from tabulated_support import OPAL_LOG10_R, OPAL_LOG10_T, rough_table

import sorvanith.radiation.opacity.grey_opacity.rosseland._tabulated as tabulated
from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase

C = tabulated.C_TabulatedOpacity
TABLE = (OPAL_LOG10_T, OPAL_LOG10_R, rough_table(OPAL_LOG10_T, OPAL_LOG10_R))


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


def test_the_namespace_and_the_class():
    namespace = vars(tabulated)
    assert namespace["__test__"] == {} and tabulated.__doc__.startswith("\nTabulated Rosseland-mean opacity.")
    for name in ("__reduce_cython__", "__setstate_cython__"):
        function = namespace[name]
        assert (function.__qualname__, function.__module__) == (f"{CLASS_NAME}.{name}", MODULE_NAME)
        assert function.__code__.co_filename == STRINGSOURCE
    assert C.__module__ == MODULE_NAME and C.__name__ == CLASS_NAME
    assert C.__base__ is C_GreyOpacityBase and type(C.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert not C.__flags__ & (1 << 9)  # a static type, as the other laws'


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, positional_count("__cinit__", "exactly", 3, 0)),
        (TABLE[:2], {}, positional_count("__cinit__", "exactly", 3, 2)),
        (TABLE, {"log10_T": TABLE[0]}, multiple_values("__cinit__", "log10_T")),
        (TABLE, {"other": 1.0}, unexpected_keyword("__cinit__", "other")),
        ((list(TABLE[0]), *TABLE[1:]), {}, "log10_T must be a buffer of float64, not list"),
        (
            (TABLE[0].astype(np.float32), *TABLE[1:]),
            {},
            "log10_T must be a buffer of float64 with 1 dimension",
        ),
        ((*TABLE[:2], TABLE[2].ravel()), {}, "log10_kappa must be a buffer of float64 with 2 dimensions"),
        ((TABLE[0][::-1].copy(), *TABLE[1:]), {}, "log10_T must be finite and strictly increasing; node 1"),
        ((*TABLE[:2], TABLE[2][:, :-1].copy()), {}, "log10_kappa must have the shape (70, 19)"),
    ],
)
def test_construction_errors_add_the_cinit_entry(args, kwargs, message):
    with pytest.raises((TypeError, ValueError)) as raised:
        C(*args, **kwargs)
    assert message in str(raised.value)
    assert entries(raised.value) == [tuple(CINIT_ENTRY)]


def test_construction_by_keyword_from_any_buffer_of_doubles():
    by_keyword = C(log10_kappa=memoryview(TABLE[2]), log10_R=array.array("d", TABLE[1]), log10_T=TABLE[0])
    for log_T, log_rho in ((11.5, -9.0), (13.8, -2.3)):
        assert evaluator.log_opacity(by_keyword, log_T, log_rho) == evaluator.log_opacity(
            C(*TABLE), log_T, log_rho
        )


def test_pickling_is_refused_with_its_entries():
    obj = C(*TABLE)
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        pickle.dumps(obj)
    assert entries(raised.value) == [tuple(REDUCE_ENTRY)]
    with pytest.raises(TypeError) as raised:
        obj.__setstate__()
    assert entries(raised.value) == [tuple(SETSTATE_ARGUMENT_ENTRY)]
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        obj.__setstate__(__pyx_state={})
    assert entries(raised.value) == [tuple(SETSTATE_REFUSAL_ENTRY)]


CONSUMERS = {
    "c": ("opacity_consumer_c", EXAMPLES / "consumer_c" / "opacity_consumer_c.c", C_COMPILER),
    "c++": ("opacity_consumer_cpp", EXAMPLES / "consumer_cpp" / "opacity_consumer_cpp.cpp", CXX_COMPILER),
}
# In the table, beyond it, and the inputs no table takes.
POINTS = [(rho, T) for rho in (0.0, 1e-9, 1e-3, 1.0, 1e9, -1.0) for T in (0.0, 1e4, 1e6, 1e8, np.inf)]


@pytest.fixture(scope="module", params=CONSUMERS)
def consumer(request, tmp_path_factory):
    return build(*CONSUMERS[request.param], tmp_path_factory.mktemp(request.param))


@pytest.mark.parametrize("obj", [C(*TABLE), TabulatedOpacity(*TABLE)], ids=["class", "public class"])
def test_the_consumers_take_it_unchanged(consumer, obj):
    for rho, T in POINTS:
        with np.errstate(invalid="ignore"):
            expected = law_oracle.bit_list(evaluator_values(obj, rho, T))
        assert law_oracle.bit_list(consumer.call_all(obj, rho, T)) == expected, (rho, T)
        assert law_oracle.bit_list(consumer.call_with_type_table(C, obj, rho, T)) == expected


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
