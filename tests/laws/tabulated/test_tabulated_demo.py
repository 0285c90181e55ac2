"""The demo's map of a tabulated law beside the analytic one, with the
table's blanks and the region beyond its edges marked."""

import pytest

from sorvanith import _demo_table, demo

pytest.importorskip("matplotlib")


def test_the_map_shows_both_laws_and_marks_where_the_table_says_nothing(tmp_path):
    written = _demo_table.write_tabulated_map(tmp_path, demo.FORMATS, 60, demo.FONT_SIZES)
    assert written == [tmp_path / f"{_demo_table.STEM}.{extension}" for extension in demo.FORMATS]
    svg = (tmp_path / f"{_demo_table.STEM}.svg").read_text()
    # Two panels and their colour bar; both kinds of region named.
    assert 'id="axes_3"' in svg and 'id="axes_4"' not in svg
    for words in ("blank in the table: NaN", "beyond the table's edges: NaN", "the analytic law"):
        assert words in svg


def test_the_tabulated_law_is_its_analytic_law_where_the_table_has_values():
    import numpy as np

    table, analytic = _demo_table.tabulated_and_analytic()
    rho, T = np.array([1e-6, 1e-3, 1.0]), np.array([1e5, 1e6, 1e7])
    assert table.holds(rho, T).all()
    np.testing.assert_allclose(table.opacity(rho, T), analytic.opacity(rho, T), rtol=5e-3)
