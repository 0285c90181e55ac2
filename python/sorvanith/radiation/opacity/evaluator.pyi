"""Evaluate any opacity object through its C-level vtable, as solvers do.

The array types below are those of the NumPy layer (NumPy ufuncs); without
NumPy the functions take numbers, and evaluate also buffers of C doubles
(results as memoryviews).  Quantities, DataArrays, masked and Dask arrays
come back as their own kinds.
"""

from collections.abc import Buffer, Sequence
from decimal import Decimal
from fractions import Fraction
from typing import Any, Protocol, SupportsFloat, TypeAlias, TypeVar, overload

import numpy as np
import xarray
from numpy.typing import NDArray

from sorvanith.radiation.opacity.opacity_base import C_OpacityBase

__all__ = ["dlogkappa_dlogT", "dlogkappa_dlogrho", "evaluate", "log_opacity", "opacity"]

# One real value (NumPy's float64 is a float; other NumPy scalars and 0-d
# arrays are taken too, and give floats).
_Number: TypeAlias = float | int | Fraction | Decimal
# What the functions convert to an array of real numbers: arrays, buffers and
# nested sequences of real numbers.  A number alone is a point, not an array.
_Array: TypeAlias = Buffer | Sequence[SupportsFloat] | Sequence[Sequence[SupportsFloat]]
_Doubles: TypeAlias = NDArray[np.float64]
_Threads: TypeAlias = int | None
# The array types that come back as their own kind (DataArrays named and
# labelled; kappa a Quantity in cm^2 g^-1, the derivatives plain arrays).
_Given: TypeAlias = _Array | _Number
_DataArrays: TypeAlias = tuple[xarray.DataArray, xarray.DataArray, xarray.DataArray]

class _QuantityLike(Protocol):
    """What an astropy Quantity offers the evaluator: its unit and a conversion."""

    @property
    def unit(self) -> Any: ...
    def to_value(self, unit: Any = ..., equivalencies: Any = ...) -> Any: ...

# kappa comes back as a Quantity of the input's class, in cm^2 g^-1.
_Quantity = TypeVar("_Quantity", bound=_QuantityLike)

# out=: writable aligned float64 arrays (or buffers of C doubles).
_Out = TypeVar("_Out", bound=Buffer)
_Kappa = TypeVar("_Kappa", bound=Buffer)
_DlnkDlnrho = TypeVar("_DlnkDlnrho", bound=Buffer)
_DlnkDlnT = TypeVar("_DlnkDlnT", bound=Buffer)

@overload
def opacity(
    obj: C_OpacityBase,
    rho: xarray.DataArray,
    T: _Given | xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Given, T: xarray.DataArray, *, out: None = None, threads: _Threads = None
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Quantity, T: _Given, *, out: None = None, threads: _Threads = None
) -> _Quantity:
    """kappa as a Quantity in cm^2 g^-1."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Number, T: _Quantity, *, out: None = None, threads: _Threads = None
) -> _Quantity:
    """kappa as a Quantity in cm^2 g^-1."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Number, T: _Number, *, out: None = None, threads: _Threads = None
) -> float:
    """kappa at one point."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Array, T: _Array | _Number, *, out: None = None, threads: _Threads = None
) -> _Doubles:
    """kappa as a new array of the broadcast shape."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Number, T: _Array, *, out: None = None, threads: _Threads = None
) -> _Doubles:
    """kappa as a new array of the broadcast shape."""

@overload
def opacity(
    obj: C_OpacityBase, rho: _Array | _Number, T: _Array | _Number, *, out: _Out, threads: _Threads = None
) -> _Out:
    """kappa written into and returned as out."""

@overload
def log_opacity(
    obj: C_OpacityBase,
    log_T: xarray.DataArray,
    log_rho: _Given | xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def log_opacity(
    obj: C_OpacityBase,
    log_T: _Given,
    log_rho: xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def log_opacity(
    obj: C_OpacityBase, log_T: _Number, log_rho: _Number, *, out: None = None, threads: _Threads = None
) -> float:
    """ln kappa at one point."""

@overload
def log_opacity(
    obj: C_OpacityBase,
    log_T: _Array,
    log_rho: _Array | _Number,
    *,
    out: None = None,
    threads: _Threads = None,
) -> _Doubles:
    """ln kappa as a new array of the broadcast shape."""

@overload
def log_opacity(
    obj: C_OpacityBase, log_T: _Number, log_rho: _Array, *, out: None = None, threads: _Threads = None
) -> _Doubles:
    """ln kappa as a new array of the broadcast shape."""

@overload
def log_opacity(
    obj: C_OpacityBase,
    log_T: _Array | _Number,
    log_rho: _Array | _Number,
    *,
    out: _Out,
    threads: _Threads = None,
) -> _Out:
    """ln kappa written into and returned as out."""

@overload
def dlogkappa_dlogrho(
    obj: C_OpacityBase,
    log_T: xarray.DataArray,
    log_rho: _Given | xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def dlogkappa_dlogrho(
    obj: C_OpacityBase,
    log_T: _Given,
    log_rho: xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def dlogkappa_dlogrho(
    obj: C_OpacityBase, log_T: _Number, log_rho: _Number, *, out: None = None, threads: _Threads = None
) -> float:
    """d ln kappa / d ln rho at one point."""

@overload
def dlogkappa_dlogrho(
    obj: C_OpacityBase,
    log_T: _Array,
    log_rho: _Array | _Number,
    *,
    out: None = None,
    threads: _Threads = None,
) -> _Doubles:
    """d ln kappa / d ln rho as a new array of the broadcast shape."""

@overload
def dlogkappa_dlogrho(
    obj: C_OpacityBase, log_T: _Number, log_rho: _Array, *, out: None = None, threads: _Threads = None
) -> _Doubles:
    """d ln kappa / d ln rho as a new array of the broadcast shape."""

@overload
def dlogkappa_dlogrho(
    obj: C_OpacityBase,
    log_T: _Array | _Number,
    log_rho: _Array | _Number,
    *,
    out: _Out,
    threads: _Threads = None,
) -> _Out:
    """d ln kappa / d ln rho written into and returned as out."""

@overload
def dlogkappa_dlogT(
    obj: C_OpacityBase,
    log_T: xarray.DataArray,
    log_rho: _Given | xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def dlogkappa_dlogT(
    obj: C_OpacityBase,
    log_T: _Given,
    log_rho: xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> xarray.DataArray:
    """DataArrays by dimension name, named and labelled."""

@overload
def dlogkappa_dlogT(
    obj: C_OpacityBase, log_T: _Number, log_rho: _Number, *, out: None = None, threads: _Threads = None
) -> float:
    """d ln kappa / d ln T at one point."""

@overload
def dlogkappa_dlogT(
    obj: C_OpacityBase,
    log_T: _Array,
    log_rho: _Array | _Number,
    *,
    out: None = None,
    threads: _Threads = None,
) -> _Doubles:
    """d ln kappa / d ln T as a new array of the broadcast shape."""

@overload
def dlogkappa_dlogT(
    obj: C_OpacityBase, log_T: _Number, log_rho: _Array, *, out: None = None, threads: _Threads = None
) -> _Doubles:
    """d ln kappa / d ln T as a new array of the broadcast shape."""

@overload
def dlogkappa_dlogT(
    obj: C_OpacityBase,
    log_T: _Array | _Number,
    log_rho: _Array | _Number,
    *,
    out: _Out,
    threads: _Threads = None,
) -> _Out:
    """d ln kappa / d ln T written into and returned as out."""

@overload
def evaluate(
    obj: C_OpacityBase,
    rho: xarray.DataArray,
    T: _Given | xarray.DataArray,
    *,
    out: None = None,
    threads: _Threads = None,
) -> _DataArrays:
    """DataArrays by dimension name, named and labelled."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Given, T: xarray.DataArray, *, out: None = None, threads: _Threads = None
) -> _DataArrays:
    """DataArrays by dimension name, named and labelled."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Quantity, T: _Given, *, out: None = None, threads: _Threads = None
) -> tuple[_Quantity, _Doubles, _Doubles]:
    """kappa as a Quantity in cm^2 g^-1."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Number, T: _Quantity, *, out: None = None, threads: _Threads = None
) -> tuple[_Quantity, _Doubles, _Doubles]:
    """kappa as a Quantity in cm^2 g^-1."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Number, T: _Number, *, out: None = None, threads: _Threads = None
) -> tuple[float, float, float]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) at one point."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Array, T: _Array | _Number, *, out: None = None, threads: _Threads = None
) -> tuple[_Doubles, _Doubles, _Doubles]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) as new arrays of the broadcast shape."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Number, T: _Array, *, out: None = None, threads: _Threads = None
) -> tuple[_Doubles, _Doubles, _Doubles]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) as new arrays of the broadcast shape."""

@overload
def evaluate(
    obj: C_OpacityBase,
    rho: _Array | _Number,
    T: _Array | _Number,
    *,
    out: tuple[_Kappa, _DlnkDlnrho, _DlnkDlnT],
    threads: _Threads = None,
) -> tuple[_Kappa, _DlnkDlnrho, _DlnkDlnT]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) written into and returned as out."""
