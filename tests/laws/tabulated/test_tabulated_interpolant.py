"""The tabulated law's interpolant on tables whose answers are known: exact
for bicubic polynomials (values and both derivatives, uniform and non-uniform
axes), the table at its nodes, NaN where the table says nothing, continuous
derivatives across grid lines and the derivatives of its own values inside
cells."""

import numpy as np
import pytest
from tabulated_support import LN10, OPAL_LOG10_R, OPAL_LOG10_T, one_sided_limits, rough_table, values_at

from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity

UNIFORM = (np.linspace(3.0, 8.0, 11), np.linspace(-8.0, 1.0, 19))
NON_UNIFORM = (OPAL_LOG10_T, OPAL_LOG10_R[[0, 1, 2, 4, 7, 8, 9, 12, 13, 15, 18]])
AXES = [UNIFORM, NON_UNIFORM]
AXES_IDS = ["uniform", "non-uniform"]


def bicubic(x, y):
    """A polynomial of degree 3 in each variable, with its derivatives."""
    value = 0.3 * x**3 - 0.2 * x**2 * y + 0.05 * x * y**3 - 0.4 * y**2 + x - 2.0
    by_x = 0.9 * x**2 - 0.4 * x * y + 0.05 * y**3 + 1.0
    by_y = -0.2 * x**2 + 0.15 * x * y**2 - 0.8 * y
    return value, by_x, by_y


def inside(axes, count, seed=3):
    generator = np.random.default_rng(seed)
    return (
        generator.uniform(axes[0][0], axes[0][-1], count),
        generator.uniform(axes[1][0], axes[1][-1], count),
    )


@pytest.mark.parametrize("axes", AXES, ids=AXES_IDS)
def test_a_bicubic_polynomial_is_reproduced_with_its_derivatives(axes):
    # The not-a-knot splines reproduce cubics, so the node derivatives are the
    # polynomial's own and the Hermite cells are the polynomial.
    T, R = np.meshgrid(*axes, indexing="ij")
    law = TabulatedOpacity.from_grid(*axes, bicubic(T, R)[0])
    x, y = inside(axes, 2000)
    value, by_x, by_y = bicubic(x, y)
    log10_kappa, by_rho, by_T = values_at(law, x, y)
    np.testing.assert_allclose(log10_kappa, value, rtol=0, atol=1e-11)
    np.testing.assert_allclose(by_rho, by_y, rtol=0, atol=1e-9)
    np.testing.assert_allclose(by_T, by_x - 3.0 * by_y, rtol=0, atol=1e-9)


@pytest.mark.parametrize("axes", AXES, ids=AXES_IDS)
def test_the_table_is_reproduced_at_its_nodes(axes):
    table = rough_table(*axes)
    table[:3, :2] = np.nan  # a blank corner: its neighbours' nodes still count
    table[-2:, -3:] = np.nan
    law = TabulatedOpacity.from_grid(*axes, table)
    T, R = np.meshgrid(*axes, indexing="ij")
    got = values_at(law, T, R)[0]
    filled = ~np.isnan(table)
    assert np.max(np.abs(got[filled] - table[filled])) <= 1e-12
    assert np.all(np.isnan(got[~filled]))


def test_nan_beyond_the_edges_and_in_cells_with_a_blank_corner():
    log10_T, log10_R = UNIFORM
    table = rough_table(log10_T, log10_R)
    table[5, 9] = np.nan
    law = TabulatedOpacity.from_grid(log10_T, log10_R, table)
    # (log10 T, log10 R): beyond each edge, the four cells around the blank, a NaN input.
    outside = [(2.99, -3.0), (8.01, -3.0), (5.0, -8.01), (5.0, 1.01), (5.25, -3.75), (5.25, -3.25),
               (5.75, -3.75), (5.75, -3.25), (np.nan, -3.0)]  # fmt: skip
    for point in outside:
        assert all(np.isnan(v) for v in values_at(law, *point)), point
    # The blank's neighbours and a point on the edge of its cells stay.
    for point in [(5.25, -4.25), (4.5, -3.5), (3.0, -8.0), (8.0, 1.0)]:
        assert all(np.isfinite(v) for v in values_at(law, *point)), point


@pytest.mark.parametrize("axes", AXES, ids=AXES_IDS)
def test_both_derivatives_are_continuous_across_every_grid_line(axes):
    table = rough_table(*axes)
    law = TabulatedOpacity.from_grid(*axes, table)
    generator = np.random.default_rng(5)
    worst = 0.0
    for line in axes[0][1:-1]:  # lines of log10 T, crossed at a random log10 R
        y = generator.uniform(axes[1][0], axes[1][-1])
        for output in (1, 2):
            below, above = one_sided_limits(lambda x: values_at(law, x, y)[output], line)
            worst = max(worst, abs(above - below))
    for line in axes[1][1:-1]:
        x = generator.uniform(axes[0][0], axes[0][-1])
        for output in (1, 2):
            below, above = one_sided_limits(lambda y: values_at(law, x, y)[output], line)
            worst = max(worst, abs(above - below))
    assert worst <= 1e-9


@pytest.mark.parametrize("axes", AXES, ids=AXES_IDS)
def test_the_derivatives_are_those_of_the_values_inside_cells(axes):
    law = TabulatedOpacity.from_grid(*axes, rough_table(*axes))
    x, y = inside(axes, 500, seed=11)
    _, by_rho, by_T = values_at(law, x, y)
    step = 1e-5  # in ln rho and ln T
    log_T, log_rho = x * LN10, (y + 3.0 * x - 18.0) * LN10
    from sorvanith.radiation.opacity import evaluator

    def ln_kappa(lt, lr):
        return evaluator.log_opacity(law, lt, lr)

    centred_rho = (ln_kappa(log_T, log_rho + step) - ln_kappa(log_T, log_rho - step)) / (2 * step)
    centred_T = (ln_kappa(log_T + step, log_rho) - ln_kappa(log_T - step, log_rho)) / (2 * step)
    # Points within a step of a grid line straddle two cells: left out.
    nearest_T = np.min(np.abs(x[:, None] - axes[0][None, :]), axis=1)
    nearest_R = np.min(np.abs(y[:, None] - axes[1][None, :]), axis=1)
    clear = (nearest_T > 1e-4) & (nearest_R > 1e-3)
    for analytic, centred in ((by_rho, centred_rho), (by_T, centred_T)):
        scale = np.max(np.abs(analytic))
        assert np.max(np.abs(analytic - centred)[clear]) <= 1e-6 * scale
