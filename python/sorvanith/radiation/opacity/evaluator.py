"""Evaluate any opacity object through its C-level vtable, as solvers do.

``opacity(obj, rho, T)``, ``log_opacity(obj, log_T, log_rho)``,
``dlogkappa_dlogrho(obj, log_T, log_rho)`` and ``dlogkappa_dlogT(obj, log_T,
log_rho)`` call one entry of the object's table each, on two numbers; their
arguments have names, so that ``log_opacity(obj, log_T=..., log_rho=...)``
cannot swap temperature and density.

``evaluate(obj, rho, T, *, out=None)`` computes kappa (cm^2 g^-1) and both
logarithmic derivatives at every point of rho (g cm^-3) and T (K), in one C
loop that calls the object's own entries, bit-identical to per-point calls.

Where NumPy is importable, ``evaluate`` takes array-likes (arrays of any
shape, lists, buffers, numbers) and broadcasts rho against T.  Integer,
float32 and other real inputs, byte-swapped ones, and strided or
Fortran-ordered ones are converted to C-contiguous float64 copies first
(float64 C-contiguous arrays are used in place), so a broadcast input costs a
copy of the broadcast shape.  The results are three new float64 ndarrays of
the broadcast shape, or ``out=(kappa, dlnk_dlnrho, dlnk_dlnT)``: three
writable, aligned, C-contiguous float64 arrays (or buffers of doubles) of
that shape, sharing no memory with each other or with the inputs as passed
(converted or not), filled and returned; a refused ``out`` is left as it was.
Two plain numbers give three floats.

Without NumPy, ``evaluate`` is the C function itself: floats and buffers of C
doubles (``array.array('d')``, memoryview) of one shape, results as
memoryviews.

A long call looks at signals every 4096 points: Ctrl-C stops it within about
a millisecond with KeyboardInterrupt, and an entry's error stops it at the
failing point.  Either way the exception's note names the point, the points
before it (in C order) are written to ``out``, the rest of ``out`` is left as
it was, and nothing is held on to.
"""

import math
from typing import Any

from . import _evaluator
from ._evaluator import dlogkappa_dlogrho, dlogkappa_dlogT, log_opacity, opacity

__all__ = ["dlogkappa_dlogT", "dlogkappa_dlogrho", "evaluate", "log_opacity", "opacity"]

try:
    import numpy as _np
except ImportError:
    _np = None

# dtype kinds converted to float64: signed and unsigned integers, floats.
_REAL_KINDS = "iuf"


def _as_array(name: str, value: object) -> Any:
    """`value` as an array of real numbers, on the caller's memory where it
    has any (buffers and arrays are not copied)."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a number or an array of real numbers, not {type(value).__name__}")
    if not isinstance(value, _np.ndarray) and hasattr(value, "__buffer__"):
        # NumPy takes an exporter's shape on trust; one whose byte length
        # disagrees would be read past its end.
        with memoryview(value) as view:
            if view.nbytes != math.prod(view.shape) * view.itemsize:
                raise BufferError(
                    f"{name} exports {view.nbytes} bytes, which is not the size its shape and item size give"
                )
    array = _np.asarray(value)
    if array.dtype.kind not in _REAL_KINDS:
        plain = array.ndim == 0 or array.dtype.kind == "O"
        what = type(value).__name__ if plain else f"an array of {array.dtype}"
        raise TypeError(f"{name} must be a number or an array of real numbers, not {what}")
    return array


def _check_out(out: Any, inputs: dict[str, Any]) -> None:
    """Refuses, before anything is written, an out= array that is misaligned
    or whose memory extent meets an input as the caller passed it: the C loop
    only sees the converted copies of converted inputs, so it could not tell.
    The test is by extent (np.may_share_memory), which is cheap and also
    refuses interleaved arrays that share no element.  Anything else about
    out= is the C layer's to judge."""
    if not isinstance(out, tuple):
        return
    for index, item in enumerate(out):
        name = f"out[{index}]"
        if not hasattr(item, "__buffer__"):  # only exporters have memory to check
            continue
        array = _np.asarray(item)
        if array.dtype != _np.float64:
            continue
        if not array.flags.aligned:  # an empty array counts as aligned
            raise ValueError(
                f"{name} must be aligned to {array.dtype.alignment} bytes (the alignment of a double)"
            )
        for input_name, value in inputs.items():
            if _np.may_share_memory(array, value):
                raise ValueError(f"{name} overlaps {input_name}")


def _operand(array: Any, shape: tuple[int, ...]) -> Any:
    """What the C loop reads for one input of the broadcast `shape`: a float
    where one value applies to every point, else a C-contiguous float64 array
    of that shape.  (Both inputs cannot be floats: the broadcast shape is the
    shape of one of two single-value inputs.)"""
    if array.size == 1 and array.shape != shape:
        return float(array.reshape(()))
    if array.shape != shape:
        array = _np.broadcast_to(array, shape)
    return _np.require(array, _np.float64, ["C_CONTIGUOUS", "ALIGNED"])


if _np is None:
    evaluate = _evaluator.evaluate
else:

    def evaluate(obj: Any, rho: Any, T: Any, *, out: Any = None) -> Any:
        """(kappa, dlnk/dlnrho, dlnk/dlnT) of an opacity object at every point of
        rho (g cm^-3) and T (K), broadcast against each other.

        Inputs are converted to C-contiguous float64 where they are not; the
        results are new float64 arrays of the broadcast shape, or the three
        arrays of out=, filled.  Two plain numbers give three floats.  See
        the module's docstring for conversions, errors and Ctrl-C.
        """
        # float and int (NumPy's float64 scalar is a float) are the C layer's
        # own scalars.
        if isinstance(rho, (float, int)) and isinstance(T, (float, int)):
            return _evaluator.evaluate(obj, rho, T, out=out)
        rho_given = _as_array("rho", rho)
        T_given = _as_array("T", T)
        _check_out(out, {"rho": rho_given, "T": T_given})
        rho_array = rho_given.astype(_np.float64, copy=False)  # native byte order
        T_array = T_given.astype(_np.float64, copy=False)
        try:
            shape = _np.broadcast_shapes(rho_array.shape, T_array.shape)
        except ValueError:
            raise ValueError(
                f"rho with shape {rho_array.shape} and T with shape {T_array.shape} do not broadcast"
            ) from None
        if out is None:
            out = (_np.empty(shape), _np.empty(shape), _np.empty(shape))
        return _evaluator.evaluate(obj, _operand(rho_array, shape), _operand(T_array, shape), out=out)
