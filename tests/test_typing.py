"""The type stubs of the extension modules, as installed with the package.

mypy --strict accepts typed use and rejects misuse line by line (it reads an
installed package's stubs only when the package carries py.typed); stubtest
checks the stubs against the modules themselves.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest
from kramers_names import MODULE_NAME

pytest.importorskip("mypy")

USAGE = Path(__file__).parent / "typing"
TYPED_USE = USAGE / "usage_ok.py"
MISUSE = USAGE / "usage_errors.py"
EXTENSION_MODULES = [
    "sorvanith.radiation.opacity.opacity_base",
    MODULE_NAME,
    "sorvanith.radiation.opacity._evaluator",
    "sorvanith.radiation.opacity._ufuncs",
    # The public evaluator, a Python module over the C one, has a stub too.
    "sorvanith.radiation.opacity.evaluator",
]


def run_tool(module, *arguments, cwd):
    # Away from the checkout, so that only the installed package is seen.
    return subprocess.run(
        [sys.executable, "-m", module, *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
    )


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("mypy")
    result = run_tool(
        "mypy",
        "--strict",
        "--no-error-summary",
        "--show-absolute-path",
        "--cache-dir",
        str(workdir / "cache"),
        str(TYPED_USE),
        str(MISUSE),
        cwd=workdir,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return result.stdout


def error_lines(report, path):
    pattern = re.compile(rf"^{re.escape(str(path))}:(\d+): error:", re.MULTILINE)
    return {int(line) for line in pattern.findall(report)}


def test_typed_use_passes_strict_checking(mypy_report):
    assert error_lines(mypy_report, TYPED_USE) == set(), mypy_report


def test_every_misuse_is_rejected_where_it_is(mypy_report):
    marked = {
        number
        for number, line in enumerate(MISUSE.read_text().splitlines(), start=1)
        if line.endswith("# error")
    }
    assert error_lines(mypy_report, MISUSE) == marked, mypy_report


def test_stubs_match_the_modules(tmp_path):
    result = run_tool("mypy.stubtest", *EXTENSION_MODULES, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
