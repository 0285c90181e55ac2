"""Loaded into every Python process of a sanitizer run (tools/sanitize-run.sh).

CPython 3.13 does not free its immortal objects (interned strings above all)
at shutdown, so a leak check at exit would report thousands of blocks that
are no leak.  The check runs instead when the interpreter starts to finalise
(the first atexit callback, registered here first so that it runs last),
while every live object is still reachable from the interpreter: what it
reports is memory that nothing can reach, that is, a real leak.  It also
switches the check at exit off.
"""

import atexit
import ctypes

_runtime = ctypes.CDLL(None)
if hasattr(_runtime, "__lsan_do_leak_check"):
    atexit.register(_runtime.__lsan_do_leak_check)
