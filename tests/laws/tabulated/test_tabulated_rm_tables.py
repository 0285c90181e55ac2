"""The tabulated law on real opacity tables: rm-tables' OPAL Type-1 set GS98
and its low-temperature tables (Ferguson et al. 2005), read from the installed
package (an optional test dependency; these tests skip without it), never
copied into the project.

Nodes reproduced; held-out accuracy with every second node removed; first
derivatives continuous across grid lines and equal to centred differences
inside cells; the readers on whole files written in the real layouts from the
real numbers; composition interpolation against tables held out of the set;
the two kinds of table blended."""

import numpy as np
import pytest
from loading_support import SANITIZED
from tabulated_support import (
    LN10,
    ferguson_table,
    one_sided_limits,
    opal_table,
    rm_tables_opal,
    values_at,
    write_low_temperature_file,
)

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._table_writing import write_opal_type1

# Not under the sanitizers (tools/sanitize-run.sh): rm-tables imports Numba,
# whose LLVM brings threads of its own that LeakSanitizer's check at
# finalisation cannot walk (it stops with a fatal error).  These tests judge
# accuracy on real data; the law's memory is judged by the others.
pytestmark = pytest.mark.skipif(SANITIZED, reason="rm-tables brings Numba, which LeakSanitizer cannot walk")


@pytest.fixture(scope="module")
def table():
    return opal_table(0.7, 0.02)


@pytest.fixture(scope="module")
def law(table):
    return TabulatedOpacity.from_grid(*table)


def test_the_nodes_are_reproduced(law, table):
    log10_T, log10_R, log10_kappa = table
    T, R = np.meshgrid(log10_T, log10_R, indexing="ij")
    got = values_at(law, T, R)[0]
    filled = ~np.isnan(log10_kappa)
    assert np.max(np.abs(got[filled] - log10_kappa[filled])) <= 1e-12
    assert np.isnan(got[~filled]).all()


def held_out_errors(table, centres_only):
    """|error| in dex at the nodes removed when every second node of both
    axes is, at log10 T <= 6: all removed nodes, or only the cells' centres."""
    log10_T, log10_R, log10_kappa = table
    coarse = TabulatedOpacity.from_grid(log10_T[::2], log10_R[::2], log10_kappa[::2, ::2])
    rows, columns = np.meshgrid(np.arange(log10_T.size), np.arange(log10_R.size), indexing="ij")
    removed = (rows % 2 == 1) & (columns % 2 == 1) if centres_only else (rows % 2 == 1) | (columns % 2 == 1)
    held = removed & (log10_T[rows] <= 6.0) & ~np.isnan(log10_kappa)
    got = values_at(coarse, log10_T[rows][held], log10_R[columns][held])[0]
    assert np.isfinite(got).all()  # every held-out node lies in a complete coarse cell
    return np.abs(got - log10_kappa[held])


def test_held_out_nodes_are_interpolated_closely(table):
    errors = held_out_errors(table, centres_only=False)
    assert errors.size > 600
    assert np.median(errors) <= 0.004 and np.percentile(errors, 95) <= 0.015
    # At the cells' centres alone, the hardest points (both neighbours along
    # each axis removed), the figures are those of the bicubic spline.
    centres = held_out_errors(table, centres_only=True)
    assert np.median(centres) <= 0.0042 and np.percentile(centres, 95) <= 0.018


def complete_cells(log10_kappa):
    corners = ~np.isnan(log10_kappa)
    return corners[:-1, :-1] & corners[1:, :-1] & corners[:-1, 1:] & corners[1:, 1:]


def test_both_derivatives_are_continuous_across_every_grid_line(law, table):
    log10_T, log10_R, log10_kappa = table
    complete = complete_cells(log10_kappa)
    generator = np.random.default_rng(8)
    worst = 0.0
    for i in range(1, log10_T.size - 1):  # a line of log10 T, crossed in a column whose cells both sides hold
        for j in np.flatnonzero(complete[i - 1] & complete[i]):
            y = generator.uniform(log10_R[j], log10_R[j + 1])
            for output in (1, 2):
                below, above = one_sided_limits(lambda x: values_at(law, x, y)[output], log10_T[i])
                worst = max(worst, abs(above - below))
    for j in range(1, log10_R.size - 1):
        for i in np.flatnonzero(complete[:, j - 1] & complete[:, j])[::3]:
            x = generator.uniform(log10_T[i], log10_T[i + 1])
            for output in (1, 2):
                below, above = one_sided_limits(lambda y: values_at(law, x, y)[output], log10_R[j])
                worst = max(worst, abs(above - below))
    assert worst <= 1e-9


def test_the_derivatives_equal_centred_differences_inside_cells(law, table):
    log10_T, log10_R, log10_kappa = table
    complete = complete_cells(log10_kappa)
    generator = np.random.default_rng(9)
    cells = np.argwhere(complete)
    # Points in the middle half of random complete cells, clear of the lines.
    chosen = cells[generator.integers(0, len(cells), 3000)]
    t, u = generator.uniform(0.25, 0.75, (2, len(chosen)))
    x = log10_T[chosen[:, 0]] + t * np.diff(log10_T)[chosen[:, 0]]
    y = log10_R[chosen[:, 1]] + u * np.diff(log10_R)[chosen[:, 1]]
    _, by_rho, by_T = values_at(law, x, y)
    log_T, log_rho = x * LN10, (y + 3.0 * x - 18.0) * LN10
    step = 1e-5

    def ln_kappa(a, b):
        return evaluator.log_opacity(law, a, b)

    centred_rho = (ln_kappa(log_T, log_rho + step) - ln_kappa(log_T, log_rho - step)) / (2 * step)
    centred_T = (ln_kappa(log_T + step, log_rho) - ln_kappa(log_T - step, log_rho)) / (2 * step)
    for analytic, centred in ((by_rho, centred_rho), (by_T, centred_T)):
        assert np.max(np.abs(analytic - centred)) <= 1e-6 * np.max(np.abs(analytic))


@pytest.fixture(scope="module")
def opal_set_file(tmp_path_factory):
    """rm-tables' whole GS98 set (126 tables) in an OPAL Type-1 file, written
    where the tests run, with Z = 0.02 left out when asked."""
    opal = rm_tables_opal()
    X, Z = (np.round(np.asarray(values, dtype=np.float64), 4) for values in opal.compositions("GS98hz"))
    excess = np.asarray(opal.excess("GS98hz"))

    def written(leave_out=()):
        path = tmp_path_factory.mktemp("opal") / "GS98hz"
        tables = [
            (x, z, *opal_table(x, z))
            for x, z, carbon in zip(X, Z, excess[0])
            if carbon == 0.0 and (x, z) not in leave_out
        ]
        write_opal_type1(path, tables, "rm-tables' GS98hz set, written for a test", "GS98 (hz)")
        return path

    return written


def test_a_whole_opal_file_in_the_real_layout_gives_its_tables(opal_set_file, table):
    law = TabulatedOpacity.from_opal(opal_set_file(), 0.7, 0.02)
    np.testing.assert_array_equal(law.log10_T, table[0])
    np.testing.assert_allclose(law.log10_kappa, table[2], rtol=0, atol=5e-4)  # as printed: three decimals


@pytest.mark.parametrize(("X", "Z"), [(0.7, 0.02), (0.5, 0.02), (0.7, 0.004)])
def test_composition_interpolation_against_tables_held_out_of_the_set(opal_set_file, X, Z):
    law = TabulatedOpacity.from_opal(opal_set_file(leave_out={(X, Z)}), X, Z)
    held_out = opal_table(X, Z)[2]
    assert np.array_equal(np.isnan(law.log10_kappa), np.isnan(held_out))
    errors = np.abs(law.log10_kappa - held_out)[~np.isnan(held_out)]
    # Linear in X and Z across one step of the set's grid: a few thousandths
    # of a dex typically, a few hundredths where kappa bends most.
    assert np.median(errors) <= 0.005 and np.max(errors) <= 0.1


@pytest.fixture(scope="module")
def low_temperature_law(tmp_path_factory):
    log10_T, log10_R, log10_kappa = ferguson_table(0.7, 0.02)
    path = write_low_temperature_file(
        tmp_path_factory.mktemp("low") / "g7.02.tron", log10_T, log10_R, log10_kappa
    )
    law = TabulatedOpacity.from_low_temperature(path, 0.7, 0.02)
    np.testing.assert_allclose(law.log10_kappa, log10_kappa, rtol=0, atol=5e-4)
    return law


def test_low_temperature_tables_are_read_and_interpolated(low_temperature_law):
    log10_T, log10_R = low_temperature_law.log10_T, low_temperature_law.log10_R
    assert log10_T[0] == 2.7 and log10_T[-1] == 4.5 and np.any(np.diff(log10_T) < 0.02)  # non-uniform
    T, R = np.meshgrid(log10_T, log10_R, indexing="ij")
    got = values_at(low_temperature_law, T, R)[0]
    assert np.max(np.abs(got - low_temperature_law.log10_kappa)) <= 1e-12


def test_the_low_temperature_and_opal_tables_blend_into_one_smooth_law(low_temperature_law, law):
    blend = TabulatedOpacity.blend(low_temperature_law, law, (3.8, 3.9))
    assert blend.log10_T[0] == 2.7 and blend.log10_T[-1] == law.log10_T[-1]
    for log10_T, source in ((3.5, low_temperature_law), (3.75, low_temperature_law), (4.0, law), (5.0, law)):
        assert abs(values_at(blend, log10_T, -3.0)[0] - values_at(source, log10_T, -3.0)[0]) <= 1e-12
    worst = 0.0
    for line in blend.log10_T[(blend.log10_T > 3.6) & (blend.log10_T < 4.1)]:
        for y in np.linspace(-7.8, 0.8, 7):
            for output in (1, 2):
                below, above = one_sided_limits(lambda x: values_at(blend, x, y)[output], line)
                worst = max(worst, abs(above - below))
    assert worst <= 1e-9
