"""Helpers shared by the tests of the class C_KramersESOpacity.

The class exposes neither stored logarithm as an attribute, so the tests read
them the way a C caller does: through the object's own vtable, and from the
record itself (header, vtable_ptr, ln kappa0, ln kappa_es).
"""

import ctypes
import math
import sys
from dataclasses import dataclass

from kramers_names import MODULE_NAME
from leak_rounds import ROUND_LENGTH, ROUNDS, WARMUP, leaks_blocks, measure_rounds

from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import (
    C_KramersESOpacity,
)


def runtime_str(text):
    """A string equal to `text` but not the interned object, hash not yet taken."""
    return "".join(list(text))


# --- observing the record -------------------------------------------------

_POINTER = ctypes.sizeof(ctypes.c_void_p)
_HEADER = object.__basicsize__  # ob_refcnt, ob_type
_LOG_OPACITY = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object, ctypes.c_double, ctypes.c_double)
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def vtable_address(obj):
    return ctypes.c_void_p.from_address(id(obj) + _HEADER).value


def published_vtable_address():
    return _capsule_pointer(C_KramersESOpacity.__dict__["__pyx_vtable__"], None)


def log_opacity(obj, log_T, log_rho):
    """The vtable's second entry, _log_opacity, called on `obj`."""
    entry = ctypes.c_void_p.from_address(vtable_address(obj) + _POINTER).value
    return _LOG_OPACITY(entry)(obj, log_T, log_rho)


def stored_logs(obj):
    """(ln kappa0, ln kappa_es) as the record holds them."""
    first = id(obj) + _HEADER + _POINTER
    return (
        ctypes.c_double.from_address(first).value,
        ctypes.c_double.from_address(first + 8).value,
    )


def same_double(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# --- traceback entries ----------------------------------------------------


def traceback_entries(exc):
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def module_entries(exc):
    return [e for e in traceback_entries(exc) if e[0].startswith(MODULE_NAME)]


def assert_entry(exc, entry, last=True):
    """Exactly one entry of the module, `entry`; the newest one when the error
    was raised by the module itself rather than by Python code it called."""
    assert module_entries(exc) == [entry]
    if last:
        assert traceback_entries(exc)[-1] == entry


# --- leaks ----------------------------------------------------------------


@dataclass
class Call:
    """One call, rebuilt with fresh argument objects each time."""

    function: object
    args: tuple
    kwargs: dict

    def tracked(self):
        """The argument objects whose reference counts must not change."""
        objects = [a for a in self.args if not isinstance(a, type)]
        for key, value in self.kwargs.items():
            objects += [key, value]
        return objects

    def invoke(self):
        # Without keywords the type is handed no dict at all, as in C(1.0).
        if self.kwargs:
            return self.function(*self.args, **self.kwargs)
        return self.function(*self.args)

    def run_quietly(self):
        try:
            self.invoke()
        except Exception:
            pass


def assert_reference_counts_kept(call):
    objects = call.tracked()
    before = [sys.getrefcount(o) for o in objects]
    call.run_quietly()
    call.run_quietly()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before


def assert_no_block_leak(call, warmup=WARMUP, length=ROUND_LENGTH, rounds=ROUNDS):
    """`call` run in equal rounds after a warm-up must not grow the allocated
    blocks in every round (see leak_rounds: growth, not a level)."""
    measured = measure_rounds(call.run_quietly, warmup=warmup, rounds=rounds, length=length)
    assert not leaks_blocks(measured), measured
