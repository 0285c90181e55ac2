"""The one input rule (sorvanith.radiation.opacity._inputs): what counts as a
real number or an array of them, and how messages show values."""

import array
import decimal
import fractions
import subprocess
import sys

import pytest
from doubles import FloatLike, IndexLike, IntSub, RaisingFloat

from sorvanith.radiation.opacity import _inputs

np = pytest.importorskip("numpy")


class WithUnit:
    """Any object that carries a unit, as astropy's and pint's quantities do."""

    unit = "kg"

    def __float__(self):
        return 1.0


class RaisingRepr(float):
    def __repr__(self):
        raise RuntimeError("no repr")


class RefusingBuffer:
    def __buffer__(self, flags):
        raise BufferError("this exporter's own refusal")


# value, the float it is, or the error and the message's pattern
NUMBERS = {
    "float": (0.7, 0.7),
    "int": (3, 3.0),
    "int subclass": (IntSub(5), 5.0),
    "Fraction": (fractions.Fraction(7, 10), 0.7),
    "Decimal": (decimal.Decimal("0.7"), 0.7),
    "__float__": (FloatLike(2.5), 2.5),
    "__index__": (IndexLike(4), 4.0),
    "float64": (np.float64(0.7), 0.7),
    "float32": (np.float32(0.5), 0.5),
    "float16": (np.float16(0.25), 0.25),
    "int8": (np.int8(-3), -3.0),
    "uint64": (np.uint64(2**63), 2.0**63),
    "0-d float64": (np.array(0.7), 0.7),
    "0-d int32": (np.array(7, np.int32), 7.0),
    "0-d object of a Fraction": (np.array(fractions.Fraction(1, 4), dtype=object), 0.25),
    "nan": (float("nan"), float("nan")),
    "huge int": (10**400, (OverflowError, r"^x is too large to convert to a float: 1000")),
    "bool": (True, (TypeError, "^x must be a real number, not bool$")),
    "numpy bool": (np.bool_(True), (TypeError, "^x must be a real number, not bool")),
    "str": ("0.7", (TypeError, "^x must be a real number, not str$")),
    "bytes": (b"1", (TypeError, "not bytes$")),
    "complex": (1j, (TypeError, "not complex$")),
    "numpy complex": (np.complex128(1), (TypeError, "not complex128$")),
    "0-d complex": (np.array(1j), (TypeError, "not a 0-d array of complex128$")),
    "1-d array": (np.zeros(2), (TypeError, r"not an array of shape \(2,\)$")),
    "None": (None, (TypeError, "not NoneType$")),
    "list": ([1.0], (TypeError, "not list$")),
    "with a unit": (WithUnit(), (TypeError, "^x must be a real number without a unit, not a WithUnit with unit kg$")),
    "raising __float__": (RaisingFloat(), (Exception, "__float__")),
}  # fmt: skip


@pytest.mark.parametrize("case", NUMBERS)
def test_real_number(case):
    value, outcome = NUMBERS[case]
    if isinstance(outcome, tuple):
        error, pattern = outcome
        with pytest.raises(error, match=pattern):
            _inputs.real_number("x", value)
    else:
        result = _inputs.real_number("x", value)
        assert type(result) is float
        assert repr(result) == repr(outcome)


ARRAYS = {
    "float64": (lambda: np.arange(3.0), "float64"),
    "int16, kept uncast": (lambda: np.arange(3, dtype=np.int16), "int16"),
    "list": (lambda: [1, 2.5], "float64"),
    "array.array": (lambda: array.array("f", [1.0]), "float32"),
    "Decimals": (lambda: [decimal.Decimal(1), fractions.Fraction(1, 2)], "float64"),
    "a list with None": (lambda: [1.0, None], (TypeError, r"^x must be .* not list \(its items include NoneType\)$")),
    "bool array": (lambda: np.ones(2, bool), (TypeError, "not an array of bool$")),
    "complex array": (lambda: np.ones(2, complex), (TypeError, "not an array of complex128$")),
    "str": (lambda: "1", (TypeError, "not str$")),
    "unit": (lambda: WithUnit(), (TypeError, "without a unit, not a WithUnit")),
    "refusing buffer": (lambda: RefusingBuffer(), (BufferError, "^this exporter's own refusal$")),
}  # fmt: skip


@pytest.mark.parametrize("case", ARRAYS)
def test_real_array(case):
    make, outcome = ARRAYS[case]
    value = make()
    if isinstance(outcome, tuple):
        error, pattern = outcome
        with pytest.raises(error, match=pattern):
            _inputs.real_array("x", value)
    else:
        result = _inputs.real_array("x", value)
        assert result.dtype == outcome
        if isinstance(value, np.ndarray):
            assert result is value


@pytest.mark.parametrize(
    "value, shown",
    [
        (np.float64(0.7), "0.7"),
        (np.array(0.25), "0.25"),
        (np.int64(3), "3"),
        (IntSub(3), "3"),
        (-0.0, "-0.0"),
        (decimal.Decimal("0.5"), "Decimal('0.5')"),
        (RaisingRepr(1.0), "1.0"),
        (type("Odd", (), {"__repr__": lambda self: 1 / 0})(), "<Odd object>"),
    ],
    ids=[
        "float64",
        "0-d",
        "int64",
        "int subclass",
        "negative zero",
        "Decimal",
        "raising repr",
        "raising repr, no number",
    ],
)
def test_plain_shows_values_plainly_and_never_fails(value, shown):
    assert _inputs.plain(value) == shown


def test_the_scalar_rule_needs_no_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "from sorvanith.radiation.opacity import _inputs\n"
        "print(_inputs.real_number('x', 2), _inputs.plain(0.5))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert result.stdout.split() == ["2.0", "0.5"], result.stderr
