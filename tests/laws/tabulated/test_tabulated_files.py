"""The readers of the tables users download, on files in their layouts (a
preamble, summary lines, several tables a file, blanks as 9.999 and as short
rows, values run together), on malformed files (each refused naming its file
and line), the composition interpolation between a file's tables, and the
package's own table from the analytic laws, known between its nodes."""

import re

import numpy as np
import pytest
from tabulated_support import LN10, values_at, write_low_temperature_file

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersFFBFESOpacity, TabulatedOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._table_writing import (
    OPAL_LOG10_R,
    OPAL_LOG10_T,
    write_analytic_opal_table,
    write_opal_type1,
)

LOG10_T = np.array(OPAL_LOG10_T)
LOG10_R = np.array(OPAL_LOG10_R)


def plane(a, b, c):
    """log10 kappa = a + b log10 T + c log10 R, rounded as the files print it."""
    T, R = np.meshgrid(LOG10_T, LOG10_R, indexing="ij")
    return np.round(a + b * T + c * R, 3)


def opal_file(path, tables):
    write_opal_type1(
        path, tables, "A test table\nTABLE # 99 in the free text is no table\n", "Test's mix & co"
    )
    return path


@pytest.fixture
def two_compositions(tmp_path):
    low, high = plane(0.0, -1.0, 0.5), plane(1.0, -1.0, 0.7)
    low[:3, :2] = np.nan  # 9.999 in the cool, dilute corner
    high[-4:, -3:] = np.nan  # short rows at the hot, dense corner
    tables = [(0.7, 0.0, LOG10_T, LOG10_R, low), (0.7, 0.02, LOG10_T, LOG10_R, high)]
    return opal_file(tmp_path / "GS98hz", tables), low, high


def test_an_opal_file_gives_each_table_with_its_blanks(two_compositions):
    path, low, high = two_compositions
    text = path.read_text().splitlines()
    assert text[239].strip("* ") == "Tables" and text[60].startswith("TABLE #  1")
    assert "9.999" in text[246] and len(text[-3]) < len(text[-20])  # both kinds of blank
    for Z, table in ((0.0, low), (0.02, high)):
        law = TabulatedOpacity.from_opal(path, 0.7, Z)
        np.testing.assert_array_equal(law.log10_T, LOG10_T)
        np.testing.assert_array_equal(law.log10_kappa, table)


def test_a_composition_between_tables_is_linear_in_z_node_by_node(two_compositions):
    path, low, high = two_compositions
    law = TabulatedOpacity.from_opal(path, 0.7, 0.005)
    np.testing.assert_allclose(law.log10_kappa, 0.75 * low + 0.25 * high, rtol=0, atol=1e-12)
    assert np.isnan(law.log10_kappa[:3, :2]).all() and np.isnan(law.log10_kappa[-4:, -3:]).all()


def test_a_composition_between_tables_is_linear_in_x_then_in_z(tmp_path):
    tables = [
        (X, Z, LOG10_T, LOG10_R, plane(X + 10.0 * Z, -1.0, 0.5))
        for X, Z in ((0.0, 0.0), (0.7, 0.0), (0.0, 0.02), (0.35, 0.02), (0.7, 0.02))
    ]
    law = TabulatedOpacity.from_opal(opal_file(tmp_path / "set", tables), 0.5, 0.01)
    np.testing.assert_allclose(law.log10_kappa, plane(0.5 + 0.1, -1.0, 0.5), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    ("X", "Z", "message"),
    [
        (0.7, 0.05, r"Z=0.05 lies outside the compositions of .*: Z from 0.0 to 0.02"),
        (0.8, 0.01, r"X=0.8 lies outside the compositions of .* at Z=0.0: X from 0.7 to 0.7"),
        (0.7, 0.5, r"X \+ Z must not exceed 1"),
        (1.5, 0.0, r"X must lie in \[0, 1\]"),
    ],
)
def test_a_composition_outside_the_files_is_refused(two_compositions, X, Z, message):
    with pytest.raises(ValueError, match=message):
        TabulatedOpacity.from_opal(two_compositions[0], X, Z)


def test_tables_with_excess_carbon_or_oxygen_are_left_out(tmp_path):
    path = opal_file(tmp_path / "set", [(0.7, 0.02, LOG10_T, LOG10_R, plane(0.0, -1.0, 0.5))] * 2)
    text = path.read_text().replace("dXc=0.0000", "dXc=0.0100", 3)  # the summaries and the first table
    path.write_text(text)
    np.testing.assert_array_equal(
        TabulatedOpacity.from_opal(path, 0.7, 0.02).log10_kappa, plane(0.0, -1.0, 0.5)
    )


def broken(path, line, old, new):
    """`path` with the first `old` on 1-based `line` replaced by `new`."""
    lines = path.read_text().splitlines()
    assert old in lines[line - 1], lines[line - 1]
    lines[line - 1] = lines[line - 1].replace(old, new, 1)
    path.write_text("\n".join(lines) + "\n")
    return path


# (1-based line, text replaced, its replacement, message): a table's first
# line is 241, its header 245, its rows from 247.
MALFORMED = [
    (250, "-", "x", r":250: cannot read 'x"),
    (250, " ", "--", r":250: cannot read '--'"),
    (247, "  9.999", "  9.999  1.000  1.000", r":247: a row holds at most 19 values after log T, got 21"),
    (250, " ", " " * 8, r":250: value 1 of the row is not under its column of the header"),
    (245, "logT", "logt", r":245: expected the header 'logT'"),
    (245, "  -7.5", "  -8.5", r":245: the log R values of the header must be at least two, increasing"),
    (241, "Z=0.0000", "Z=", r":241: a table's first line must give X=, Y=, Z=, dXc= and dXo="),
    (241, "Z=0.0000", "Z=0.0.00", r":241: cannot read the composition"),
    (248, "3.80", "3.70", r":245: the rows' log T must be at least two, increasing"),
]


@pytest.mark.parametrize(("line", "old", "new", "message"), MALFORMED)
def test_a_malformed_opal_file_is_refused_naming_its_file_and_line(two_compositions, line, old, new, message):
    path = broken(two_compositions[0], line, old, new)
    with pytest.raises(ValueError, match=re.escape(str(path)) + message):
        TabulatedOpacity.from_opal(path, 0.7, 0.0)


def test_a_file_without_tables_is_refused(tmp_path):
    path = tmp_path / "empty"
    path.write_text("TABLE #  1 $mix$ X=0.7000 Y=0.2800 Z=0.0200 dXc=0.0000 dXo=0.0000\n\n")
    with pytest.raises(ValueError, match="no OPAL Type-1 table"):
        TabulatedOpacity.from_opal(path, 0.7, 0.02)


# --- the low-temperature layout -------------------------------------------------------

LOW_T = np.round(np.arange(2.7, 4.501, 0.05), 2)


def low_temperature_file(path, table, stated="X=0.7000 Z=0.0200", width=8):
    return write_low_temperature_file(path, LOW_T, LOG10_R, table, stated, width)


def low_plane(a):
    T, R = np.meshgrid(LOW_T, LOG10_R, indexing="ij")
    return np.round(a - 2.0 * (T - 2.7) + 0.3 * R, 3)


def test_a_low_temperature_file_with_values_run_together(tmp_path):
    table = low_plane(-4.0)
    path = low_temperature_file(tmp_path / "g7.02.tron", table, width=6)
    assert re.search(r"\d-\d", path.read_text())  # negative values with no space before them
    law = TabulatedOpacity.from_low_temperature(path, 0.7, 0.02)
    np.testing.assert_array_equal(law.log10_T, LOW_T)
    np.testing.assert_array_equal(law.log10_kappa, table)


def test_a_folder_of_low_temperature_files_is_interpolated_in_composition(tmp_path):
    low_temperature_file(tmp_path / "a", low_plane(-4.0), "X=0.7000 Z=0.0100")
    low_temperature_file(tmp_path / "b", low_plane(-3.0), "X=0.7000 Z=0.0300")
    law = TabulatedOpacity.from_low_temperature(tmp_path, 0.7, 0.02)
    np.testing.assert_allclose(law.log10_kappa, low_plane(-3.5), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda text: text.replace("log T", "lg T"), "no header line with 'log T'"),
        (lambda text: text.replace("-2.", "-2.x", 1), r":\d+: cannot read 'x"),
        (lambda text: "\n".join(text.splitlines()[:-1] + [text.splitlines()[-1][:-8]]) + "\n", r":40: a row must hold log T and 19 values, got 19 numbers"),
        (lambda text: text.replace("Z=0.0200", "Z=0.0400"), r"the file states Z=0.04, not 0.02"),
    ],
)  # fmt: skip
def test_a_malformed_low_temperature_file_is_refused_naming_it(tmp_path, change, message):
    path = low_temperature_file(tmp_path / "table", low_plane(-4.0))
    path.write_text(change(path.read_text()))
    with pytest.raises(ValueError, match=re.escape(str(path)) + ".*" + message):
        TabulatedOpacity.from_low_temperature(path, 0.7, 0.02)


def test_a_folder_file_must_state_its_composition(tmp_path):
    low_temperature_file(tmp_path / "a", low_plane(-4.0), "a table without a composition")
    with pytest.raises(ValueError, match="must state X= and Z= in its header"):
        TabulatedOpacity.from_low_temperature(tmp_path, 0.7, 0.02)


# --- the package's own table -------------------------------------------------------------


@pytest.fixture(scope="module")
def analytic_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("analytic") / "analytic_opal_type1"
    write_analytic_opal_table(path)
    return path


def test_the_packages_own_table_gives_the_analytic_law_between_its_nodes(analytic_file):
    law = TabulatedOpacity.from_opal(analytic_file, 0.7, 0.02)
    analytic = KramersFFBFESOpacity(0.7, 0.02)
    generator = np.random.default_rng(4)
    log10_T, log10_R = generator.uniform(4.0, 7.4, 2000), generator.uniform(-7.9, 0.9, 2000)
    log_T, log_rho = log10_T * LN10, (log10_R + 3.0 * log10_T - 18.0) * LN10
    got = values_at(law, log10_T, log10_R)
    expected = (
        evaluator.log_opacity(analytic, log_T, log_rho) / LN10,
        evaluator.dlogkappa_dlogrho(analytic, log_T, log_rho),
        evaluator.dlogkappa_dlogT(analytic, log_T, log_rho),
    )
    # The table's three decimals bound the value's error; its derivatives
    # follow the law's to a few hundredths.
    assert np.max(np.abs(got[0] - expected[0])) <= 1.5e-3
    assert np.max(np.abs(got[1] - expected[1])) <= 0.05 and np.max(np.abs(got[2] - expected[2])) <= 0.15
    assert not law.holds(1e-16, 10**3.8) and law.holds(1e-6, 1e5)  # the cool, dilute corner is blank
