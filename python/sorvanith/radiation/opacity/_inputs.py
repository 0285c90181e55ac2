"""The one rule by which the package's public functions and classes take real values.

A real number is anything that Python's ``float()`` takes through ``__float__``
or ``__index__``: int, float, ``fractions.Fraction``, ``decimal.Decimal``,
NumPy integer and floating scalars, 0-d arrays of those, and any other type
with these conversions.  Refused, with a TypeError naming the parameter: bool
(a flag, not a number), str and bytes (text, even where it spells a number),
complex values, and any value that carries a unit (astropy's Quantity, pint's,
...), since dropping the unit would change the value's meaning: functions
that understand units convert them before applying this rule.

An array of real numbers is a NumPy array of integer or floating dtype, any
buffer or nested sequence that NumPy reads as one, or an object array whose
items are real numbers by the rule above.  A buffer whose export fails passes
its own error on.

Messages show values plainly (``0.7``, not ``np.float64(0.7)``), and never fail
themselves: a value whose ``__repr__`` raises is shown by its type.

NumPy is needed only for arrays; the scalar rule works without it.
"""

import math
import sys
from typing import Any

__all__ = [
    "carries_unit",
    "check_buffer_length",
    "check_not_table",
    "plain",
    "real_array",
    "real_number",
    "shown_unit",
    "unit_of",
]

# NumPy dtype kinds of real numbers: signed and unsigned integers, floats.
REAL_KINDS = "iuf"
_TEXT = (str, bytes, bytearray)
_ARRAY = "a number or an array of real numbers"


def _numpy() -> Any:
    """NumPy if it is imported already: a value can be a NumPy scalar or
    array only then, and the rule never imports it for a plain number."""
    return sys.modules.get("numpy")


def unit_of(value: object) -> object:
    """The unit `value` carries (astropy's ``.unit``, pint's ``.units``), or None.

    The attribute is looked up on the type, so that containers that expose
    arbitrary attributes (xarray's attrs) do not count as carrying a unit.
    """
    for attribute in ("unit", "units"):
        if hasattr(type(value), attribute):
            try:
                return getattr(value, attribute)
            except Exception:
                return attribute
    return None


def shown_unit(unit: object) -> str:
    """A unit as messages show it: its str(), or its type where that fails."""
    try:
        return str(unit)
    except Exception:
        return f"<{type(unit).__name__} object>"


def carries_unit(value: object) -> bool:
    """True when `value` carries a unit (see `unit_of`)."""
    return unit_of(value) is not None


def plain(value: object) -> str:
    """`value` as messages show it: a real number as Python shows an int or a
    float, anything else by its repr, or by its type where repr fails."""
    try:
        if type(value) in (int, float) or isinstance(value, bool):
            return repr(value)
        np = _numpy()
        if np is not None and isinstance(value, np.ndarray) and value.ndim == 0:
            value = value[()]
        if np is not None and isinstance(value, np.integer):
            return repr(int(value))
        if np is not None and isinstance(value, np.floating):
            return repr(float(value))
        if isinstance(value, int):
            return repr(int(value))
        if isinstance(value, float):
            return repr(float(value))
        return repr(value)
    except Exception:
        return f"<{type(value).__name__} object>"


def _refusal(name: str, value: object, wanted: str = "a real number") -> TypeError:
    unit = unit_of(value)
    if unit is not None:
        return TypeError(
            f"{name} must be {wanted} without a unit, not a {type(value).__name__} with unit {shown_unit(unit)}"
        )
    return TypeError(f"{name} must be {wanted}, not {type(value).__name__}")


# Tables of named columns, and what to pass instead.
_TABLES = {
    (
        "xarray",
        "Dataset",
    ): "a DataArray, not an xarray Dataset: pass its variables one by one, as in ds['rho']",
    ("pandas", "DataFrame"): "a Series, not a pandas DataFrame: pass its columns one by one, as in df['rho']",
}


def check_not_table(name: str, value: object) -> None:
    """TypeError naming `name` for an xarray Dataset or a pandas DataFrame:
    which of their columns is which argument is the caller's to say (NumPy's
    operators would otherwise apply the law to every column alike)."""
    kind = type(value)
    instead = _TABLES.get((kind.__module__.partition(".")[0], kind.__name__))
    if instead is not None:
        raise TypeError(f"{name} must be a number, an array or {instead}")


def check_buffer_length(name: str, view: memoryview) -> None:
    """BufferError unless the export `view` is as long as its shape and item
    size say: NumPy takes an exporter's shape on trust, and one whose byte
    length disagrees would be read or written past its end."""
    if view.nbytes != math.prod(view.shape or ()) * view.itemsize:
        raise BufferError(
            f"{name} exports {view.nbytes} bytes, which is not the size its shape and item size give"
        )


def _convert(name: str, value: object) -> float:
    """float(value), its OverflowError named; other conversion errors pass on."""
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        raise OverflowError(f"{name} is too large to convert to a float: {plain(value)}") from None


def real_number(name: str, value: object) -> float:
    """`value` as a float by the rule of this module; TypeError naming `name`
    for what the rule refuses, OverflowError naming it for an integer beyond
    the range of floats.  A conversion's own error otherwise passes on."""
    kind = type(value)
    if kind is float:
        return value  # type: ignore[return-value]
    if kind is int:
        return _convert(name, value)
    return _other_real(name, value)


def _other_real(name: str, value: object) -> float:
    np = _numpy()
    if isinstance(value, (bool, *_TEXT)) or carries_unit(value):
        raise _refusal(name, value)
    if np is not None:
        if isinstance(value, np.ndarray):
            if value.ndim != 0:
                raise TypeError(f"{name} must be a real number, not an array of shape {value.shape}")
            if value.dtype.kind == "O":
                return real_number(name, value[()])
            if value.dtype.kind not in REAL_KINDS:
                raise TypeError(f"{name} must be a real number, not a 0-d array of {value.dtype}")
            return float(value)
        if isinstance(value, np.generic) and value.dtype.kind not in REAL_KINDS:
            raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    kind = type(value)
    if getattr(kind, "__float__", None) is None and getattr(kind, "__index__", None) is None:
        raise _refusal(name, value)
    if getattr(kind, "__float__", None) is None:
        return _convert(name, value.__index__())  # type: ignore[attr-defined]
    return _convert(name, value)


def real_array(name: str, value: object) -> Any:
    """`value` as a NumPy array of real numbers, by the rule of this module.

    NumPy arrays of integer or floating dtype come back as they are (no copy,
    no cast: NumPy casts them where they are used); buffers and sequences as
    NumPy reads them; object arrays as float64 arrays of their items, each
    taken by `real_number`.  TypeError naming `name` for everything else, a
    buffer's export error as it is.  Needs NumPy.
    """
    import numpy as np

    if isinstance(value, _TEXT) or carries_unit(value):
        raise _refusal(name, value, _ARRAY)
    given = type(value).__name__
    if not isinstance(value, np.ndarray):
        if hasattr(type(value), "__buffer__"):
            with memoryview(value) as view:  # type: ignore[arg-type]  # its export error is its own
                check_buffer_length(name, view)
        value = np.asarray(value)
    kind = value.dtype.kind
    if kind in REAL_KINDS:
        return value
    if kind != "O":
        what = given if value.ndim == 0 and given != "ndarray" else f"an array of {value.dtype}"
        raise TypeError(f"{name} must be {_ARRAY}, not {what}")
    return _object_items(name, value, given, np)


def _object_items(name: str, array: Any, given: str, np: Any) -> Any:
    if array.ndim == 0 and not carries_unit(array[()]):
        # A value NumPy wraps as it is (None, an object of one's own): no items to speak of.
        item = array[()]
        try:
            return np.array(real_number(name, item))
        except TypeError:
            raise TypeError(f"{name} must be {_ARRAY}, not {type(item).__name__}") from None
    result = np.empty(array.shape, np.float64)
    flat = result.reshape(-1)
    for index, item in enumerate(array.flat):
        try:
            flat[index] = real_number(name, item)
        except TypeError:
            raise TypeError(
                f"{name} must be {_ARRAY}, not {given} (its items include {type(item).__name__})"
            ) from None
    return result
