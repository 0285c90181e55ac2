"""The smoke set that tools/valgrind-smoke.sh runs under valgrind memcheck.

A failed and then a retried load first (the module must not be loaded yet),
then construction, every refusal and every fast operation, each once.
"""

import importlib
import pickle
import sys

from doubles import FloatLike, StrSub
from kramers_names import MODULE_NAME as NAME
from kramers_names import SIBLING_NAME as SIBLING

real_sibling = importlib.import_module(SIBLING)
sys.modules[SIBLING] = None
try:
    importlib.import_module(NAME)
except ImportError:
    pass
else:
    raise AssertionError("the load did not fail")
sys.modules[SIBLING] = real_sibling
kramers = importlib.import_module(NAME)
from _sorvanith_testing import _stress_probe as probe  # noqa: E402

C = kramers.C_KramersESOpacity


objects = [
    C(4e25),
    C(2.0, 0.2),
    C(kappa0=2.0),
    C(2.0, kappa_es=0.2),
    C(kappa_es=0.2, kappa0=2.0),
    C(10**30, FloatLike(2.5)),
    C(0.0),
    C(-1.0),
    C(1.0, **{StrSub("kappa_es"): 0.3}),
    C(**{"".join(["kap", "pa0"]): 3.0}),
]

failing = [
    lambda: C(),
    lambda: C(1, 2, 3),
    lambda: C(1, 2, 3, kappa0=1),
    lambda: C(kappa_es=0.2),
    lambda: C(1.0, kappa0=2.0),
    lambda: C(1.0, other=2.0),
    lambda: C("x"),
    lambda: C(None),
    lambda: C(1.0, "x"),
    lambda: probe.call_dict(C, (1.0,), {1: 2}),
    lambda: C.__new__(C),
]
obj = objects[0]
failing += [
    obj.__reduce__,
    lambda: obj.__reduce__(1),
    lambda: obj.__reduce__(x=1),
    lambda: obj.__setstate__(),
    lambda: obj.__setstate__(1, 2),
    lambda: obj.__setstate__(1),
    lambda: obj.__setstate__(__pyx_state=1),
    lambda: obj.__setstate__(1, __pyx_state=2),
    lambda: obj.__setstate__(x=1),
    lambda: pickle.dumps(obj),
    lambda: kramers.__reduce_cython__(obj),
    lambda: kramers.__reduce_cython__(),
    lambda: kramers.__setstate_cython__(obj, None),
]
for call in failing:
    try:
        call()
    except TypeError:
        pass
    else:
        raise AssertionError("no TypeError")

pending = RuntimeError("left pending")
for opacity in objects:
    for index in range(4):
        for a, b in [(1e-9, 1e4), (9.2, -20.7), (0.0, 0.0), (float("inf"), float("nan")), (-1.0, 5e-324)]:
            probe.call(opacity, index, a, b)
    for index in (0, 2, 3):
        try:
            probe.call_with_pending(opacity, index, 9.2, -20.7, pending)
        except RuntimeError:
            pass
results = probe.stress((obj, objects[1]), 4, 200, 7)
assert all(r["errors_seen"] == 0 for r in results)
print("valgrind smoke set done:", len(objects), "objects,", len(failing), "refusals and failures")
