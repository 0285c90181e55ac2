"""The demo (python -m sorvanith.demo, make demo): the table always, the two
maps (PNG and SVG) when matplotlib is there."""

import importlib.util
import subprocess
import sys
from pathlib import Path

from sorvanith import demo

MAPS = ["kramers_es_log_kappa", "kramers_es_dlnk_dlnT"]
SIGNATURES = {"png": b"\x89PNG\r\n\x1a\n", "svg": b"<?xml"}
REPOSITORY = Path(__file__).resolve().parent.parent
# The maps of the last round were 1430 x 594 px, with type too small to read.
SMALLEST_PNG = (2 * 1430, 2 * 594)
# What the maps must say in words (matplotlib's SVG keeps each text as a comment).
LABELLED = [
    "ionisation limit",
    "degeneracy limit",
    "law does not hold: not fully ionised",
    "law does not hold: degenerate electrons",
    r"\kappa_{\rm es} = \kappa_{\rm KR}",
]


def run_demo(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "sorvanith.demo", "--output-dir", str(tmp_path / "maps")],
        capture_output=True, text=True, check=False, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def table_rows(lines):
    """(law, rho, T, dominant term) of every row of the tables."""
    law = None
    for line in lines:
        name = line.partition(":  kappa0 =")[0]
        if name in demo.LAWS:
            law = demo.LAWS[name]
        fields = line.split(maxsplit=5)
        if law is not None and len(fields) == 6 and fields[0][0].isdigit():
            yield law, float(fields[0]), float(fields[1]), fields[5]


def test_the_demo_prints_its_table_and_writes_or_offers_the_maps(tmp_path):
    lines = run_demo(tmp_path)
    assert sum("kappa0 =" in line for line in lines) == 3
    rows = list(table_rows(lines))
    assert len(rows) == 3 * 16
    # A row names the dominant term only where the law holds there.
    for law, rho, T, dominant in rows:
        assert (dominant == demo.NOT_VALID) == (not law.holds(rho, T)), (law, rho, T, dominant)
    assert {dominant for *_, dominant in rows} == {"Kramers", "scattering", demo.NOT_VALID}
    if importlib.util.find_spec("matplotlib") is None:
        assert 'pip install "sorvanith[plot]"' in lines[-1]
        assert not (tmp_path / "maps").exists()
        return
    for name in MAPS:
        for extension, signature in SIGNATURES.items():
            path = tmp_path / "maps" / f"{name}.{extension}"
            assert f"wrote {path}" in lines
            assert path.read_bytes().startswith(signature)
        header = (tmp_path / "maps" / f"{name}.png").read_bytes()[16:24]
        size = (int.from_bytes(header[:4]), int.from_bytes(header[4:]))
        assert size >= SMALLEST_PNG and size[1] >= SMALLEST_PNG[1], size
        # Two panels, the laws side by side, and their colour bar; every limit
        # and region named.
        svg = (tmp_path / "maps" / f"{name}.svg").read_text()
        assert 'id="axes_3"' in svg and 'id="axes_4"' not in svg
        for words in LABELLED:
            assert words in svg, (name, words)


def test_no_generated_picture_is_committed_to_go_stale():
    # make demo and make docs draw the maps from the code as it is.
    assert not list((REPOSITORY / "docs").glob("*.png"))
    assert ".png)" not in (REPOSITORY / "README.md").read_text()
