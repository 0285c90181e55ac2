"""Another Python thread keeps running while the package's laws compute, in
every layout of the NumPy layer and on one thread as on several; a broadcast
grid is one request with the bits of flat points.

No test here passes or fails on time: the other thread counts its iterations
while the call's output is partly written, which it could never see if the
call kept the interpreter lock; where the output is Dask's own, it counts its
iterations during a call and during one a thousand times as large, which
would be about equal if the call kept the lock.
"""

import numpy as np
import pytest
from bulk_support import Spinner, Watcher, same_bits

from sorvanith.radiation.opacity import _evaluator, _ufuncs, evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersESOpacity, PowerLawESOpacity

OBJ = KramersESOpacity(3.68e22)
UNTOUCHED = -7.25
ROWS, COLUMNS = 1000, 3000  # three million points, about 0.1 s on one thread


def column():
    return np.geomspace(1e-12, 1e-2, ROWS)[:, None]


def row():
    return np.geomspace(1e3, 1e8, COLUMNS)[None, :]


# (name, rho, T) of ROWS x COLUMNS points: how NumPy users hand them over.
LAYOUTS = [
    ("flat", lambda: np.broadcast_to(column(), (ROWS, COLUMNS)).copy(), lambda: 1e4),
    ("strided", lambda: np.broadcast_to(column(), (ROWS, 2 * COLUMNS)).copy()[:, ::2], lambda: 1e4),
    ("broadcast", column, row),
    ("cast", lambda: np.broadcast_to(column(), (ROWS, COLUMNS)).astype(np.float32), row),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize(
    "make_rho, make_T", [layout[1:] for layout in LAYOUTS], ids=[layout[0] for layout in LAYOUTS]
)
def test_another_python_thread_runs_while_a_long_call_computes(make_rho, make_T, threads):
    out = tuple(np.full((ROWS, COLUMNS), UNTOUCHED) for _ in range(3))
    with Watcher(out[0], UNTOUCHED) as watcher:
        evaluator.evaluate(OBJ, make_rho(), make_T(), out=out, threads=threads)
    assert watcher.partway > 100
    assert not np.any(out[2] == UNTOUCHED)


@pytest.mark.parametrize("threads", [1, 2])
def test_another_python_thread_runs_while_the_ufunc_computes(threads):
    rho = np.geomspace(1e-12, 1e-2, ROWS * COLUMNS)
    out = np.full(rho.shape, UNTOUCHED)
    with Watcher(out, UNTOUCHED) as watcher:
        _ufuncs.opacity(_ufuncs._object_operand(OBJ), rho, 1e4, threads, out=out)
    assert watcher.partway > 100


@pytest.mark.parametrize("threads", [1, 3, 8, 15])
@pytest.mark.parametrize(
    "name", ["evaluate", "opacity", "log_opacity", "dlogkappa_dlogrho", "dlogkappa_dlogT"]
)
@pytest.mark.parametrize("obj", [OBJ, PowerLawESOpacity(1e20, 1.0, -2.5)], ids=["Kramers", "power law"])
def test_a_grid_has_the_bits_of_its_points_flat(name, obj, threads):
    rows, columns = 601, 173  # rows that straddle the slices
    first = np.geomspace(1e-14, 1e2, rows)[:, None]
    second = np.geomspace(1e2, 1e9, columns)[None, :]
    if name not in ("evaluate", "opacity"):
        first, second = np.log(second.T), np.log(first.T)
    function = getattr(evaluator, name)
    grid = function(obj, first, second, threads=threads)
    flat_first, flat_second = (
        np.broadcast_to(v, np.broadcast_shapes(first.shape, second.shape)).ravel() for v in (first, second)
    )
    flat = function(obj, flat_first, flat_second, threads=1)
    for got, want in zip(*(r if isinstance(r, tuple) else (r,) for r in (grid, flat))):
        assert got.shape == np.broadcast_shapes(first.shape, second.shape)
        assert same_bits(got.ravel(), want)


def test_a_broadcast_grid_is_one_request():
    before = _evaluator._fast_path_calls()
    evaluator.evaluate(OBJ, column(), row(), threads=4)
    assert _evaluator._fast_path_calls() == before + 1


def dask_opacity(points):
    dask_array = pytest.importorskip("dask.array")
    rho = dask_array.from_array(np.geomspace(1e-12, 1e-2, points), chunks=points)
    return lambda: evaluator.opacity(OBJ, rho, 1e4, threads=1).compute(scheduler="threads")


def xarray_dask_opacity(points):
    xarray = pytest.importorskip("xarray")
    pytest.importorskip("dask.array")
    rho = xarray.DataArray(np.geomspace(1e-12, 1e-2, points), dims="zone").chunk()
    return lambda: evaluator.opacity(OBJ, rho, 1e4, threads=1).compute(scheduler="threads")


@pytest.mark.parametrize(
    "make_call", [dask_opacity, xarray_dask_opacity], ids=["Dask chunk", "xarray's Dask path"]
)
def test_another_python_thread_keeps_running_as_the_call_grows(make_call):
    # Growth, not levels: a call that kept the lock would leave the other
    # thread only the fixed cost around it, whatever its size.  One thread a
    # chunk, so that the large call is long beside that fixed cost (by
    # default a lone chunk takes every core).
    small, large = make_call(10_000), make_call(10_000_000)
    small(), large()
    with Spinner() as counter:
        during_small = counter.during(small)
        during_large = counter.during(large)
    assert during_large > 3 * during_small
