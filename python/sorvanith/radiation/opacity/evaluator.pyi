"""Evaluate any opacity object through its C-level vtable, as solvers do.

The array types below are those of the NumPy layer; without NumPy, evaluate
is the C layer's own (sorvanith.radiation.opacity._evaluator), which takes
floats and buffers of C doubles and returns memoryviews.
"""

from collections.abc import Buffer, Sequence
from typing import SupportsFloat, TypeAlias, TypeVar, overload

import numpy as np
from numpy.typing import NDArray

from sorvanith.radiation.opacity._evaluator import dlogkappa_dlogrho as dlogkappa_dlogrho
from sorvanith.radiation.opacity._evaluator import dlogkappa_dlogT as dlogkappa_dlogT
from sorvanith.radiation.opacity._evaluator import log_opacity as log_opacity
from sorvanith.radiation.opacity._evaluator import opacity as opacity
from sorvanith.radiation.opacity.opacity_base import C_OpacityBase

__all__ = ["dlogkappa_dlogT", "dlogkappa_dlogrho", "evaluate", "log_opacity", "opacity"]

# What evaluate converts to a float64 array: arrays, buffers and nested
# sequences of real numbers.  A float alone is a point, not an array.
_Array: TypeAlias = Buffer | Sequence[SupportsFloat] | Sequence[Sequence[SupportsFloat]]
_Doubles: TypeAlias = NDArray[np.float64]

# out=: writable C-contiguous float64 arrays or buffers of C doubles.
_Kappa = TypeVar("_Kappa", bound=Buffer)
_DlnkDlnrho = TypeVar("_DlnkDlnrho", bound=Buffer)
_DlnkDlnT = TypeVar("_DlnkDlnT", bound=Buffer)

@overload
def evaluate(obj: C_OpacityBase, rho: float, T: float, *, out: None = None) -> tuple[float, float, float]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) at one point."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: _Array, T: _Array | float, *, out: None = None
) -> tuple[_Doubles, _Doubles, _Doubles]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) as new arrays of the broadcast shape."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: float, T: _Array, *, out: None = None
) -> tuple[_Doubles, _Doubles, _Doubles]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) as new arrays of the broadcast shape."""

@overload
def evaluate(
    obj: C_OpacityBase,
    rho: _Array | float,
    T: _Array | float,
    *,
    out: tuple[_Kappa, _DlnkDlnrho, _DlnkDlnT],
) -> tuple[_Kappa, _DlnkDlnrho, _DlnkDlnT]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) written into and returned as out."""
