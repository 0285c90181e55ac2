"""An entry's error in the middle of examples/optical_depth's work is the
call's error: the solver stops at the failing point and hands the error on,
never a tau computed past it.  Judged by what the solver returns or raises."""

import array

import pytest
from consumer_support import C_COMPILER, EXAMPLES, build

probe = pytest.importorskip("_sorvanith_testing._opacity_probe")

POINTS = 64


@pytest.fixture(scope="module")
def solver(tmp_path_factory):
    source = EXAMPLES / "optical_depth" / "optical_depth.c"
    return build("optical_depth", source, C_COMPILER, tmp_path_factory.mktemp("solver"), flags=["-pthread"])


@pytest.fixture
def refusing():
    """_log_opacity raises ValueError for a negative density, and only there."""
    opacity = probe.ReplacedLogOpacity(3.68e22)
    opacity.replacement = -2.0
    opacity.refuses_negative_density = True
    return opacity


def column(negative_at=()):
    r = array.array("d", [7.0e10 * (1.0 + i / POINTS) for i in range(POINTS)])
    rho = array.array("d", [-1e-8 if i in negative_at else 1e-8 for i in range(POINTS)])
    return r, rho, array.array("d", [1e4] * POINTS)


# A negative density inside one thread's share, never the last point of it,
# so that the points after it would be evaluated if the worker went on.
@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("negative_at", [(0,), (10,), (10, 40)], ids=str)
def test_a_negative_density_gives_the_entrys_error_not_tau(solver, refusing, threads, negative_at):
    with pytest.raises(ValueError, match="replaced _log_opacity refuses"):
        solver.optical_depth(refusing, *column(negative_at), threads=threads)
    # The error is gone with the call: the next one computes tau.
    tau = solver.optical_depth(refusing, *column(), threads=threads)
    assert len(tau) == POINTS and tau[-1] == 0.0 and tau[0] > 0.0
