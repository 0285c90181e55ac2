"""The opacity law's exact order of operations, evaluated with the platform's
own log and exp, as the reference the four fast operations must match bit for
bit.  Python float arithmetic is IEEE 754 double arithmetic, one rounding per
operation, so only log and exp need to come from the C library.

Also the comparisons every suite makes with it: doubles as bit patterns (one
value, a sequence, an array), the entries' own arguments and results over
sequences of points (through the test probe), and per-point calls of the
entries through the package's own C-level caller."""

import ctypes
import math
import struct

_libm = ctypes.CDLL("libm.so.6")
log = _libm.log
log.restype = ctypes.c_double
log.argtypes = [ctypes.c_double]
exp = _libm.exp
exp.restype = ctypes.c_double
exp.argtypes = [ctypes.c_double]

# Vtable positions, as the probe takes them.
OPACITY, LOG_OPACITY, DLOGKAPPA_DLOGRHO, DLOGKAPPA_DLOGT = range(4)
ENTRIES = (OPACITY, LOG_OPACITY, DLOGKAPPA_DLOGRHO, DLOGKAPPA_DLOGT)
ENTRY_NAMES = ("_opacity", "_log_opacity", "_dlogkappa_dlogrho", "_dlogkappa_dlogT")


def log_kramers(log_kappa0, log_T, log_rho):
    return (log_rho + log_kappa0) - (log_T * 3.5)


def log_opacity(log_kappa0, log_kappa_es, log_T, log_rho):
    log_kr = log_kramers(log_kappa0, log_T, log_rho)
    a = log_kappa_es
    if a >= log_kr:
        return log(exp(log_kr - a) + 1.0) + a
    return log(exp(a - log_kr) + 1.0) + log_kr


def opacity(log_kappa0, log_kappa_es, rho, T):
    u = log(rho)
    v = log(T)
    return exp(log_opacity(log_kappa0, log_kappa_es, v, u))


def dlogkappa_dlogrho(log_kappa0, log_kappa_es, log_T, log_rho):
    log_kr = log_kramers(log_kappa0, log_T, log_rho)
    return exp(log_kr - log_opacity(log_kappa0, log_kappa_es, log_T, log_rho))


def dlogkappa_dlogT(log_kappa0, log_kappa_es, log_T, log_rho):
    return dlogkappa_dlogrho(log_kappa0, log_kappa_es, log_T, log_rho) * (-3.5)


OPERATIONS = (opacity, log_opacity, dlogkappa_dlogrho, dlogkappa_dlogT)


def parameters(kappa0, kappa_es):
    """The two logarithms a C_KramersESOpacity(kappa0, kappa_es) stores."""
    return log(kappa0), log(kappa_es)


def evaluate(entry, kappa0, kappa_es, first, second):
    """The oracle's result for one call of vtable position `entry`."""
    return OPERATIONS[entry](*parameters(kappa0, kappa_es), first, second)


def bits(x):
    """The bit pattern of one double."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bit_list(values):
    """The bit patterns of a sequence of doubles, as a list."""
    return [bits(value) for value in values]


def bit_array(values):
    """The bit patterns of an array-like of doubles, as a NumPy uint64 array."""
    import numpy as np

    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def entry_arguments(entry, rho, T):
    """The two doubles of vtable position `entry` at the points (rho, T):
    (rho, T) for _opacity, (ln T, ln rho) by the platform's log otherwise."""
    if entry == OPACITY:
        return list(rho), list(T)
    return [log(t) for t in T], [log(r) for r in rho]


def entry_results(opacity, entry, first, second, release_gil=False):
    """Results and error flags (NumPy arrays) of vtable position `entry` of
    `opacity` over two sequences, called point by point by the test probe,
    with or without the interpreter lock."""
    import numpy as np

    from _sorvanith_testing import _opacity_probe

    first = np.ascontiguousarray(first, dtype=np.float64)
    second = np.ascontiguousarray(second, dtype=np.float64)
    out = np.empty_like(first)
    errors = np.zeros(first.shape, dtype=np.uint8)
    _opacity_probe.call_many(opacity, entry, first, second, out, errors, release_gil)
    return out, errors


def per_point(obj, rho, T, log=log):
    """(kappa, dlnk/dlnrho, dlnk/dlnT) by one scalar call per entry and point,
    through the evaluator's C layer, the logarithms taken with `log`."""
    from sorvanith.radiation.opacity import _evaluator

    kappa, by_rho, by_T = [], [], []
    for r, t in zip(rho, T):
        log_T, log_rho = log(t), log(r)
        kappa.append(_evaluator.opacity(obj, r, t))
        by_rho.append(_evaluator.dlogkappa_dlogrho(obj, log_T, log_rho))
        by_T.append(_evaluator.dlogkappa_dlogT(obj, log_T, log_rho))
    return kappa, by_rho, by_T


def same(x, y):
    """Bit-identical, except that any NaN matches any NaN: signed zeros and
    NaN-ness count, NaN payloads do not."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return bits(x) == bits(y)
