"""The module _tabulated as Python users and C callers meet it: the table's
checks with the __cinit__ entry, construction from any buffer, the stub, and
its objects taken unchanged by the C and C++ consumers of the header.  Its
namespace, class, binding and pickling refusals are those of every law
module (tests/law_module/)."""

import array
import subprocess
import sys

import law_oracle
import numpy as np
import pytest
from argument_messages import multiple_values, positional_count, unexpected_keyword
from consumer_support import C_COMPILER, CXX_COMPILER, EXAMPLES, build, evaluator_values
from law_modules import LAW_MODULES
from tabulated_names import (
    CINIT_ENTRY,
    MODULE_NAME,
)
from tabulated_support import OPAL_LOG10_R, OPAL_LOG10_T, rough_table

import sorvanith.radiation.opacity.grey_opacity.rosseland._tabulated as tabulated
from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity

C = tabulated.C_TabulatedOpacity
TABLE = (OPAL_LOG10_T, OPAL_LOG10_R, rough_table(OPAL_LOG10_T, OPAL_LOG10_R))


entries = LAW_MODULES["tabulated"].entries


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
