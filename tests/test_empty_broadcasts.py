"""Empty inputs broadcast like any others in the NumPy layer: an input of one
value per row, or of one value in all, against an empty one gives empty
results of the broadcast shape, never a scalar taken from no value at all."""

import pytest

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

np = pytest.importorskip("numpy")

OBJ = C_KramersESOpacity(3.68e22)

# rho's shape, T's shape, the broadcast shape
SHAPES = [
    ((0, 1), (0, 3), (0, 3)),
    ((0, 3), (0, 1), (0, 3)),
    ((1,), (0,), (0,)),
    ((0,), (1,), (0,)),
    ((1, 1), (3, 0), (3, 0)),
    ((), (0, 2), (0, 2)),
    ((2, 0, 1), (1, 4), (2, 0, 4)),
]


@pytest.mark.parametrize(("rho_shape", "T_shape", "shape"), SHAPES, ids=str)
@pytest.mark.parametrize("given_out", [False, True], ids=["new", "out="])
def test_an_empty_broadcast_gives_empty_results(rho_shape, T_shape, shape, given_out):
    out = tuple(np.empty(shape) for _ in range(3)) if given_out else None
    results = evaluator.evaluate(OBJ, np.full(rho_shape, 1e-9), np.full(T_shape, 1e4), out=out)
    assert [(r.shape, r.dtype) for r in results] == [(shape, np.float64)] * 3
    if given_out:
        assert all(r is o for r, o in zip(results, out))
