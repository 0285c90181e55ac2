"""The benchmarks work: one brief pass of bench/run_bench.py --quick.

Speed is not judged here (that is `make bench`); this only checks that every
benchmark runs, that the C-level baselines compute bit for bit what the
operations compute, and that every figure comes out filled.
"""

import json
import math
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
RUN_BENCH = REPO / "bench" / "run_bench.py"


@pytest.fixture(scope="module")
def quick_results(tmp_path_factory):
    if shutil.which("g++") is None:
        pytest.skip("no C++ compiler for the benchmark loops")
    tmp = tmp_path_factory.mktemp("bench")
    output = tmp / "results.json"
    run = subprocess.run(
        [
            sys.executable,
            str(RUN_BENCH),
            "--quick",
            "--build-dir",
            str(tmp / "build"),
            "--output",
            str(output),
        ],
        capture_output=True,
        text=True,
        timeout=900,  # a hang guard only: the quick pass takes about 10 s
    )
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(output.read_text()), run.stdout


def test_baselines_compute_the_same_bits(quick_results):
    results, _ = quick_results
    assert results["mismatched_bits"] == 0
    # Both branches of the log-sum-exp are exercised by the inputs.
    assert 0.2 < results["parameters"]["scattering_dominated_share"] < 0.8


def test_every_figure_is_filled(quick_results):
    results, table = quick_results
    keys = {row["key"] for row in results["figures"]}
    expected = {
        "log_opacity",
        "construct/positional",
        "construct/keywords",
        "import",
        "evaluator/per_point_sum",
        "evaluator/numpy_naive",
        "evaluator/numpy_log_sum_exp",
        "evaluator/bulk/flat/numpy_naive",
        "evaluator/bulk/flat/numpy_log_sum_exp",
        "evaluator/bulk/out/numpy_log_sum_exp",
        "evaluator/bulk/grid/numpy_log_sum_exp",
    }
    expected |= {
        f"{op}/{mode}"
        for op in ("opacity", "dlogkappa_dlogrho", "dlogkappa_dlogT")
        for mode in ("held", "released", "foreign")
    }
    assert expected <= keys
    assert any(key.startswith("threads/log_opacity/") for key in keys)
    for row in results["figures"]:
        # A spinning thread's pace may be nought beside a quick call: the call
        # keeps the lock when what is left is shorter than a switch interval.
        least = 0 if "/pace/" in row["key"] else math.ulp(0)
        for series in ("ours", "baseline", "ratio"):
            value = row[series]["median"]
            assert math.isfinite(value) and value >= least, (row["key"], series)
        assert row["figure"] in table


def test_instructions_are_counted(quick_results):
    results, table = quick_results
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed (tools/install-tools.sh valgrind installs it)")
    counts = results["instructions"]
    assert counts["libm_log"] > 0 and counts["libm_exp"] > 0
    for row in counts["operations"]:
        assert row["instructions"] >= row["libm_instructions"] > 0, row
    # Construction: the package's own part is found among the call's objects.
    for row in counts["construction"]:
        assert 0 < row["package"] < row["instructions"], row
        assert row["call"] in table
