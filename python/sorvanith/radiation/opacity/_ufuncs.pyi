"""The evaluator's functions as NumPy ufuncs over (obj, x, y, threads).

sorvanith.radiation.opacity.evaluator calls them; use its functions.
"""

import numpy as np
from numpy.typing import NDArray

evaluate: np.ufunc
opacity: np.ufunc
log_opacity: np.ufunc
dlogkappa_dlogrho: np.ufunc
dlogkappa_dlogT: np.ufunc

def _object_operand(obj: object, /) -> NDArray[np.object_]:
    """A 0-d object array holding obj, the ufuncs' first operand."""

def _takes_kernel(obj: object, /) -> bool:
    """True when obj's points are computed by its law's kernel, which tells
    where the law has no value."""

def _begin() -> None:
    """Starts counting the points this thread writes, for the next call."""

def _progress() -> tuple[int, bool, bool]:
    """(points written since _begin(), stopped by a signal, a loop started)."""

def _end_call(
    error: BaseException | None,
    first: object,
    second: object,
    outputs: tuple[NDArray[np.float64], ...],
    staged: tuple[NDArray[np.float64], ...],
    /,
) -> bool:
    """Copies the points written into staged arrays over to their outputs and
    notes an interrupt on error; True when it noted one."""

def _check_outputs(
    outputs: tuple[NDArray[np.float64], ...],
    output_names: tuple[str, ...],
    inputs: tuple[object, object],
    input_names: tuple[str, str],
    /,
) -> None:
    """Refuses, before anything is written, outputs that are not aligned,
    writable float64 arrays of the inputs' broadcast shape sharing no memory
    with the inputs or each other."""

def _small_call(index: int, obj: object, first: object, second: object, out: object = None, /) -> object:
    """The results of the index-th ufunc for small plain float64 inputs, or
    NotImplemented where the ufunc must run; a failing entry raises, noted."""

def _array_call(
    index: int, obj: object, first: object, second: object, out: object, threads: object, /
) -> object:
    """The results of the index-th ufunc for a whole broadcast grid in one
    request, or NotImplemented where the ufunc must run."""
