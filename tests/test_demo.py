"""The demo (python -m sorvanith.demo, make demo): the table always, the two
maps (PNG and SVG) when matplotlib is there."""

import importlib.util
import subprocess
import sys

MAPS = ["kramers_es_log_kappa", "kramers_es_dlnk_dlnT"]
SIGNATURES = {"png": b"\x89PNG\r\n\x1a\n", "svg": b"<?xml"}


def test_the_demo_prints_its_table_and_writes_or_offers_the_maps(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "sorvanith.demo", "--output-dir", str(tmp_path / "maps")],
        capture_output=True, text=True, check=False, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert sum("kappa0 =" in line for line in lines) == 3
    assert sum(line.endswith(("Kramers", "scattering")) for line in lines) == 3 * 16
    if importlib.util.find_spec("matplotlib") is None:
        assert 'pip install ".[plot]"' in result.stdout
        assert not (tmp_path / "maps").exists()
    else:
        for name in MAPS:
            for extension, signature in SIGNATURES.items():
                path = tmp_path / "maps" / f"{name}.{extension}"
                assert f"wrote {path}" in lines
                assert path.read_bytes().startswith(signature)
            # Two panels, the laws side by side, and their colour bar.
            svg = (tmp_path / "maps" / f"{name}.svg").read_text()
            assert 'id="axes_3"' in svg and 'id="axes_4"' not in svg
