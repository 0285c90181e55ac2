"""The evaluator's C layer: any opacity object through its C-level vtable, as solvers do.

sorvanith.radiation.opacity.evaluator re-exports it, with an array layer where
NumPy is importable.
"""

from collections.abc import Buffer
from types import CapsuleType
from typing import SupportsFloat, SupportsIndex, TypeAlias, TypeVar, overload

from sorvanith.radiation.opacity.opacity_base import C_OpacityBase

# What the scalar functions convert to a double.
_ToDouble: TypeAlias = SupportsFloat | SupportsIndex

# Buffers of C doubles (format 'd'): NumPy float64 arrays, array.array('d'),
# memoryview.
_Kappa = TypeVar("_Kappa", bound=Buffer)
_DlnkDlnrho = TypeVar("_DlnkDlnrho", bound=Buffer)
_DlnkDlnT = TypeVar("_DlnkDlnT", bound=Buffer)

# The bulk call of sorvanith_opacity.h (sorvanith_opacity_import_bulk_api()).
_C_BULK_API: CapsuleType

# The evaluator's functions, one row each, in the order the ufuncs and
# _ufuncs._small_call number them: (name, (first input, second input),
# whether the inputs are logarithms, (output names...)).
_FUNCTIONS: tuple[tuple[str, tuple[str, str], bool, tuple[str, ...]], ...]

def _check_opacity(obj: object, /) -> None:
    """None, or TypeError when obj is not an opacity object."""

def _thread_count(threads: SupportsIndex | None, /) -> int:
    """The count a call may use: 0 (the default count) for None or 0, else the count given."""

def _fast_path_calls() -> int:
    """How many bulk evaluations have computed a known law directly."""

def opacity(obj: C_OpacityBase, rho: _ToDouble, T: _ToDouble) -> float:
    """kappa at density rho and temperature T, through the _opacity entry."""

def log_opacity(obj: C_OpacityBase, log_T: _ToDouble, log_rho: _ToDouble) -> float:
    """ln kappa from ln T and ln rho, through the _log_opacity entry."""

def dlogkappa_dlogrho(obj: C_OpacityBase, log_T: _ToDouble, log_rho: _ToDouble) -> float:
    """d ln kappa / d ln rho from ln T and ln rho, through its entry."""

def dlogkappa_dlogT(obj: C_OpacityBase, log_T: _ToDouble, log_rho: _ToDouble) -> float:
    """d ln kappa / d ln T from ln T and ln rho, through its entry."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: float, T: float, *, out: None = None, threads: int | None = 0
) -> tuple[float, float, float]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) at one point."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: Buffer, T: Buffer | float, *, out: None = None, threads: int | None = 0
) -> tuple[memoryview[float], memoryview[float], memoryview[float]]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) as new memoryviews shaped like the input."""

@overload
def evaluate(
    obj: C_OpacityBase, rho: float, T: Buffer, *, out: None = None, threads: int | None = 0
) -> tuple[memoryview[float], memoryview[float], memoryview[float]]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) as new memoryviews shaped like the input."""

@overload
def evaluate(
    obj: C_OpacityBase,
    rho: Buffer | float,
    T: Buffer | float,
    *,
    out: tuple[_Kappa, _DlnkDlnrho, _DlnkDlnT],
    threads: int | None = 0,
) -> tuple[_Kappa, _DlnkDlnrho, _DlnkDlnT]:
    """(kappa, dlnk/dlnrho, dlnk/dlnT) written into and returned as out."""
