"""Benchmarks of C_KramersESOpacity: its fast operations, its construction,
the evaluator and the import, each against the least work it could do or
against what a user would pick instead.

Every figure is the median over repeated trials with its spread, and every
ratio is taken between trials run back to back in this one run, because the
machines are shared and noisy and absolute times mean little.

    python bench/run_bench.py [--quick] [--output bench/results.json]

--quick runs every benchmark once, briefly, to see that it works.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit
from dataclasses import dataclass, replace
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
KRAMERS_MODULE = "sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es"
EVALUATOR_MODULE = "sorvanith.radiation.opacity.evaluator"

# The parameters of the timed object: a Kramers free-free normalisation, so
# that over the input table both terms of the opacity are the larger by turns.
KAPPA0 = 3.68e22
KAPPA_ES = 0.34

# The module's own compile flags (CMakeLists.txt, Release), so that the
# inline baselines are compiled as the operations are.
MODULE_CXXFLAGS = [
    "-O3",
    "-DNDEBUG",
    "-std=c++20",
    "-fPIC",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    "-Wall",
    "-Wextra",
    "-ffp-contract=off",
    "-fno-fast-math",
]


@dataclass(frozen=True)
class Settings:
    trials: int  # repeated trials behind every median
    trial_seconds: float  # the length of one timed trial
    evaluator_points: int
    bulk_points: int  # the evaluator's bulk figures, beside NumPy's own expressions
    bulk_trials: int
    callgrind_calls: int
    import_trials: int
    processes: int  # fresh processes that share the per-call trials


FULL = Settings(
    trials=31,
    trial_seconds=0.01,
    evaluator_points=1_000_000,
    bulk_points=10_000_000,
    bulk_trials=7,
    callgrind_calls=4000,
    import_trials=21,
    processes=5,
)
QUICK = Settings(
    trials=3,
    trial_seconds=0.001,
    evaluator_points=10_000,
    bulk_points=10_000,
    bulk_trials=1,
    callgrind_calls=200,
    import_trials=3,
    processes=1,
)


# --------------------------------------------------------------------------
# Building the C-level loops.


def build_extension(build_dir: Path) -> Path:
    """Compile _opacity_bench (if its sources changed) and return its folder."""
    import sorvanith

    source = BENCH_DIR / "opacity_bench.cpp"
    header = Path(sorvanith.get_include()) / "sorvanith_opacity.h"
    target = build_dir / ("_opacity_bench" + sysconfig.get_config_var("EXT_SUFFIX"))
    newest_input = max(source.stat().st_mtime, header.stat().st_mtime)
    if not target.exists() or target.stat().st_mtime < newest_input:
        build_dir.mkdir(parents=True, exist_ok=True)
        command = [
            os.environ.get("CXX", "g++"),
            *MODULE_CXXFLAGS,
            "-shared",
            "-pthread",
            "-I" + sysconfig.get_path("include"),
            "-I" + sorvanith.get_include(),
            str(source),
            "-o",
            str(target),
        ]
        subprocess.run(command, check=True)
    return build_dir


def load_extension(build_dir: Path):
    sys.path.insert(0, str(build_extension(build_dir)))
    import _opacity_bench

    return _opacity_bench


def make_opacity(bench):
    from importlib import import_module

    opacity_class = import_module(KRAMERS_MODULE).C_KramersESOpacity
    opacity = opacity_class(KAPPA0, KAPPA_ES)
    bench.setup(opacity, KAPPA0, KAPPA_ES)
    return opacity


# --------------------------------------------------------------------------
# Statistics.


def summary(values: list[float]) -> dict:
    """Median and spread (half the interquartile range, relative to the median)."""
    median = statistics.median(values)
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = median
    spread = (q3 - q1) / 2 / median if median else 0.0
    return {"median": median, "spread": spread, "trials": len(values)}


def paired(first, second, trials: int) -> tuple[list[float], list[float], list[float]]:
    """Runs the two measurements back to back, alternating which goes first;
    returns both series and the per-pair ratios first / second."""
    a, b = [], []
    for trial in range(trials):
        if trial % 2:
            y = second()
            x = first()
        else:
            x = first()
            y = second()
        a.append(x)
        b.append(y)
    return a, b, [x / y for x, y in zip(a, b)]


def figure(key, name, compared_with, ours, baseline, ratios, unit, goal=None) -> dict:
    """A row of the table.  `goal` is ("<=", bound) on the ratio, or
    (">=", bound) on it, or None when the figure is only reported."""
    ratio = summary(ratios)
    row = {
        "key": key,
        "figure": name,
        "compared_with": compared_with,
        "unit": unit,
        "ours": summary(ours),
        "baseline": summary(baseline),
        "ratio": ratio,
    }
    if goal is not None:
        op, bound = goal
        row["goal"] = {"op": op, "bound": bound}
        row["met"] = ratio["median"] <= bound if op == "<=" else ratio["median"] >= bound
    return row


# --------------------------------------------------------------------------
# C-level: the fast operations through the vtable against inline baselines.


def calls_for(measure, seconds: float) -> int:
    """How many calls make one trial last about `seconds`."""
    calls = 1000
    while True:
        elapsed = measure(calls) / 1e9
        if elapsed >= seconds / 4 or calls >= 1 << 30:
            return max(1000, int(calls * seconds / max(elapsed, 1e-9)))
        calls *= 8


def per_call_pair(bench, name: str, mode: str, settings: Settings, baseline: str | None = None):
    """Per-call times of loop `name` and of its baseline (`name`_inline)."""
    baseline = baseline or name + "_inline"

    def ns(loop):
        return lambda calls: bench.time_loop(loop, calls, mode)

    calls = calls_for(ns(name), settings.trial_seconds)
    return paired(lambda: ns(name)(calls) / calls, lambda: ns(baseline)(calls) / calls, settings.trials)


OPERATIONS = {
    "opacity": "_opacity",
    "dlogkappa_dlogrho": "_dlogkappa_dlogrho",
    "dlogkappa_dlogT": "_dlogkappa_dlogT",
}

MODES = {
    "held": "lock held by the caller",
    "released": "lock not held (thread state kept)",
    "foreign": "lock not held (thread unknown to the interpreter)",
}


def fast_operation_pairs() -> list[tuple]:
    """(key, loop, baseline loop, lock mode, figure, compared with, goal) of
    every per-call figure."""
    pairs = [
        (
            "log_opacity",
            "log_opacity",
            "log_opacity_inline",
            "held",
            "_log_opacity per call, through the vtable",
            "inline loop, same arithmetic",
            ("<=", 1.05),
        )
    ]
    for mode, mode_text in MODES.items():
        for loop, op_name in OPERATIONS.items():
            pairs.append(
                (
                    f"{loop}/{mode}",
                    loop,
                    loop + "_inline",
                    mode,
                    f"{op_name} per call, {mode_text}",
                    "inline logs/exps + one lock check",
                    ("<=", 1.10),
                )
            )
    # Where the time goes: the same baseline with ln kappa taken through the
    # vtable, as the contract makes the operations do, against the inline one.
    for loop, op_name in OPERATIONS.items():
        pairs.append(
            (
                f"{loop}/held/inner_call",
                loop + "_inner_call",
                loop + "_inline",
                "held",
                f"{op_name} baseline with ln kappa through the vtable, lock held",
                "inline logs/exps + one lock check",
                None,
            )
        )
    return pairs


def fast_operation_worker(build_dir: Path, settings: Settings) -> None:
    """One process's share of the per-call trials, as JSON on stdout."""
    bench = load_extension(build_dir)
    make_opacity(bench)
    share = replace(settings, trials=math.ceil(settings.trials / settings.processes))
    series = {
        key: per_call_pair(bench, loop, mode, share, baseline)
        for key, loop, baseline, mode, *_ in fast_operation_pairs()
    }
    json.dump(series, sys.stdout)


def fast_operation_figures(build_dir: Path, settings: Settings, quick: bool) -> list[dict]:
    """The per-call figures, their trials spread over fresh processes: the
    ratios move by several per cent from one process to the next (code and
    library placement), more than from one trial to the next."""
    merged = {}
    for _ in range(settings.processes):
        command = [sys.executable, __file__, "--fast-operations-worker", "--build-dir", str(build_dir)] + (
            ["--quick"] if quick else []
        )
        run = subprocess.run(command, check=True, capture_output=True, text=True)
        for key, series in json.loads(run.stdout).items():
            for total, part in zip(merged.setdefault(key, ([], [], [])), series):
                total.extend(part)
    return [
        figure(key, name, compared_with, *merged[key], "ns", goal)
        for key, _, _, _, name, compared_with, goal in fast_operation_pairs()
    ]


def thread_counts() -> list[int]:
    """Powers of two below the number of cores, and the number of cores."""
    cores = os.cpu_count() or 1
    counts = sorted({n for n in (2, 4, 8, 16, 32, 64) if n < cores} | {cores})
    return [n for n in counts if n >= 2] or [1]


def thread_figures(bench, settings: Settings) -> list[dict]:
    """Speed-up of N threads over one.  The inline loop, which shares nothing
    with anyone, shows what the machine itself allows."""
    rows = []
    for loop, label, goal in (
        ("log_opacity", "_log_opacity", True),
        ("log_opacity_inline", "inline loop (the machine's own limit)", False),
    ):
        calls = calls_for(lambda c: bench.time_threads(loop, c, 1), settings.trial_seconds)
        for n in thread_counts():
            one, many, _ = paired(
                lambda: bench.time_threads(loop, calls, 1),
                lambda: bench.time_threads(loop, calls, n),
                settings.trials,
            )
            speedups = [n * t1 / tn for t1, tn in zip(one, many)]
            ours = [tn / (n * calls) for tn in many]  # wall ns per call, all threads together
            base = [t1 / calls for t1 in one]
            rows.append(
                figure(
                    f"threads/{loop}/{n}",
                    f"{label} from {n} threads at once: speed-up",
                    "one thread",
                    ours,
                    base,
                    speedups,
                    "ns",
                    (">=", 0.9 * n) if goal else None,
                )
            )
    return rows


# --------------------------------------------------------------------------
# Python level: construction against complex().


def construction_figures(settings: Settings) -> list[dict]:
    setup = f"from {KRAMERS_MODULE} import C_KramersESOpacity as opacity_class; cplx = complex"
    pairs = [
        (
            "construct/positional",
            "C_KramersESOpacity(1.0, 0.34)",
            "complex(1.0, 0.34)",
            "opacity_class(1.0, 0.34)",
            "cplx(1.0, 0.34)",
        ),
        (
            "construct/keywords",
            "C_KramersESOpacity(kappa0=1.0, kappa_es=0.34)",
            "complex(real=1.0, imag=0.34)",
            "opacity_class(kappa0=1.0, kappa_es=0.34)",
            "cplx(real=1.0, imag=0.34)",
        ),
    ]
    rows = []
    for key, name, compared_with, ours_stmt, base_stmt in pairs:
        ours, base, ratios = paired_statements(
            timeit.Timer(ours_stmt, setup), timeit.Timer(base_stmt, setup), settings
        )
        rows.append(figure(key, name, compared_with, ours, base, ratios, "ns", ("<=", 0.8)))
    return rows


def paired_statements(ours_timer, base_timer, settings: Settings):
    """Paired trials of two timeit statements, in ns per run of each."""
    number, _ = base_timer.autorange()
    number = max(1, int(number * settings.trial_seconds / 0.2))
    return paired(
        lambda: ours_timer.timeit(number) / number * 1e9,
        lambda: base_timer.timeit(number) / number * 1e9,
        settings.trials,
    )


# The public classes, each against the extension type's own construction with
# the same two doubles (the power law: its Kramers case), trial against trial:
# at most 5 times its cost.
PUBLIC_CONSTRUCTIONS = (
    ("KramersESOpacity", "(1.0, 0.34)", "(1.0, 0.34)"),
    ("KramersFFESOpacity", "(0.7, 0.02)", "(3.68e22 * 0.98 * 1.7, 0.34)"),
    ("KramersBFESOpacity", "(0.7, 0.02)", "(4.34e25 * 0.02 * 1.7, 0.34)"),
    ("KramersFFBFESOpacity", "(0.7, 0.02)", "(3.68e22 * 0.98 * 1.7 + 4.34e25 * 0.02 * 1.7, 0.34)"),
    ("PowerLawESOpacity", "(1.0, 1.0, -3.5, 0.34)", "(1.0, 0.34)"),
)


def public_construction_figures(settings: Settings) -> list[dict]:
    setup = f"import sorvanith; from {KRAMERS_MODULE} import C_KramersESOpacity"
    rows = []
    for name, arguments, c_arguments in PUBLIC_CONSTRUCTIONS:
        # The extension type's arguments as constants, so that only the call is timed.
        c_values = repr(eval(c_arguments))
        ours_timer = timeit.Timer(f"public{arguments}", f"{setup}; public = sorvanith.{name}")
        base_timer = timeit.Timer(f"C_KramersESOpacity{c_values}", setup)
        ours, base, ratios = paired_statements(ours_timer, base_timer, settings)
        rows.append(
            figure(
                f"construct/public/{name}",
                f"{name}{arguments}",
                f"C_KramersESOpacity{c_values}",
                ours,
                base,
                ratios,
                "ns",
                ("<=", 5.0),
            )
        )
    return rows


# --------------------------------------------------------------------------
# The evaluator over many points.


# What a NumPy user writes instead: the same three outputs, broadcasting.
def numpy_naive(rho, T):
    kramers = KAPPA0 * rho * T**-3.5
    kappa = KAPPA_ES + kramers
    w = kramers / kappa
    return kappa, w, -3.5 * w


def numpy_log_sum_exp(rho, T):
    import numpy as np

    log_kramers = (np.log(rho) + math.log(KAPPA0)) - np.log(T) * 3.5
    larger = np.maximum(log_kramers, math.log(KAPPA_ES))
    smaller = np.minimum(log_kramers, math.log(KAPPA_ES))
    log_kappa = np.log(np.exp(smaller - larger) + 1.0) + larger
    w = np.exp(log_kramers - log_kappa)
    return np.exp(log_kappa), w, -3.5 * w


NUMPY_FORMS = (
    ("naive", "naively", numpy_naive),
    ("log_sum_exp", "in log-sum-exp form", numpy_log_sum_exp),
)


def elapsed_ns(run) -> float:
    start = timeit.default_timer()
    run()
    return (timeit.default_timer() - start) * 1e9


def bulk_figures(opacity, settings: Settings) -> list[dict]:
    """The public evaluate() (its NumPy layer) over 10^7 points, beside NumPy's
    own expressions over the same points: flat float64 arrays, new outputs and
    out=, and a grid given as a column of densities and a row of temperatures
    (broadcast: the layer copies both to the grid's shape first)."""
    import numpy as np

    from sorvanith.radiation.opacity.evaluator import evaluate

    n = settings.bulk_points
    generator = np.random.default_rng(20261223)
    rho = np.exp(generator.uniform(math.log(1e-12), math.log(1e-2), n))
    T = np.exp(generator.uniform(math.log(1e3), math.log(1e7), n))
    columns = int(math.isqrt(n))
    rho_column = np.geomspace(1e-12, 1e-2, n // columns).reshape(-1, 1)
    T_row = np.geomspace(1e3, 1e7, columns).reshape(1, -1)
    outputs = tuple(np.empty(n) for _ in range(3))
    cases = [
        ("flat", f"evaluate over {n:.0e} points, new arrays", lambda: evaluate(opacity, rho, T), rho, T),
        (
            "out",
            f"evaluate over {n:.0e} points, into out=",
            lambda: evaluate(opacity, rho, T, out=outputs),
            rho,
            T,
        ),
        (
            "grid",
            f"evaluate over a {rho_column.size} x {T_row.size} grid, broadcast",
            lambda: evaluate(opacity, rho_column, T_row),
            rho_column,
            T_row,
        ),
    ]
    rows = []
    for case, name, ours, rho_in, T_in in cases:
        for key, form, expression in NUMPY_FORMS:
            if case != "flat" and key == "naive":
                continue  # the log-sum-exp form is the one that gives the same results
            mine, base, ratios = paired(
                lambda ours=ours: elapsed_ns(ours),
                lambda expression=expression, rho_in=rho_in, T_in=T_in: elapsed_ns(
                    lambda: expression(rho_in, T_in)
                ),
                settings.bulk_trials,
            )
            rows.append(
                figure(
                    f"evaluator/bulk/{case}/numpy_{key}",
                    name,
                    f"NumPy over the same points, three outputs, {form}",
                    [v / 1e6 for v in mine],
                    [v / 1e6 for v in base],
                    ratios,
                    "ms",
                )
            )
    return rows


def evaluator_figures(bench, opacity, settings: Settings) -> list[dict]:
    import numpy as np

    try:
        from importlib import import_module

        evaluate = import_module(EVALUATOR_MODULE).evaluate
    except (ImportError, AttributeError) as error:
        print(f"evaluator not available ({error}); its figures are left out", file=sys.stderr)
        return []
    n = settings.evaluator_points
    generator = np.random.default_rng(20240601)
    rho = np.exp(generator.uniform(math.log(1e-12), math.log(1e-2), n))
    T = np.exp(generator.uniform(math.log(1e3), math.log(1e7), n))

    def evaluator_ns():
        start = timeit.default_timer()
        evaluate(opacity, rho, T)
        return (timeit.default_timer() - start) * 1e9

    outputs = tuple(np.empty(n) for _ in range(3))

    def evaluator_into_ns():
        start = timeit.default_timer()
        evaluate(opacity, rho, T, out=outputs)
        return (timeit.default_timer() - start) * 1e9

    # Per point the evaluator calls, with the lock held, _opacity and the two
    # derivatives, log twice (ln T and ln rho for the derivatives) and looks
    # at the error indicator after each operation; each cost comes from the
    # same loops as above.
    per_point_calls = {
        "opacity": 1,
        "dlogkappa_dlogrho": 1,
        "dlogkappa_dlogT": 1,
        "libm_log": 2,
        "error_check": 3,
    }
    calls = calls_for(lambda c: bench.time_loop("opacity", c, "held"), settings.trial_seconds)

    def per_point_sum_ns():
        return n * sum(
            count * bench.time_loop(loop, calls, "held") / calls for loop, count in per_point_calls.items()
        )

    to_ms = lambda values: [v / 1e6 for v in values]  # noqa: E731
    rows = []
    for key, name, run in (
        ("evaluator/per_point_sum", f"evaluator over {n:.0e} points, three outputs", evaluator_ns),
        (
            "evaluator/per_point_sum/out",
            f"evaluator over {n:.0e} points, into out= arrays",
            evaluator_into_ns,
        ),
    ):
        ours, base, ratios = paired(run, per_point_sum_ns, settings.trials)
        rows.append(
            figure(
                key,
                name,
                "sum of the per-point costs of what it calls (3 operations, 2 logs, 3 error checks)",
                to_ms(ours),
                to_ms(base),
                ratios,
                "ms",
                ("<=", 1.15) if not key.endswith("/out") else None,
            )
        )

    # The fixed cost of a call: three outputs at one point, against one
    # NumPy ufunc call (np.add) on the same one-point arrays.
    one_rho, one_T = rho[:1].copy(), T[:1].copy()
    repeats = 2000
    one_point = timeit.Timer(lambda: evaluate(opacity, one_rho, one_T))
    numpy_add = timeit.Timer(lambda: np.add(one_rho, one_T))
    ours, base, ratios = paired(
        lambda: one_point.timeit(repeats) / repeats * 1e6,
        lambda: numpy_add.timeit(repeats) / repeats * 1e6,
        settings.trials,
    )
    rows.append(
        figure(
            "evaluator/fixed_cost",
            "evaluator at one point (1-element arrays), three outputs, per call",
            "np.add on the same arrays, per call",
            ours,
            base,
            ratios,
            "us",
        )
    )

    for key, form, expression in NUMPY_FORMS:

        def numpy_ns(expression=expression):
            start = timeit.default_timer()
            expression(rho, T)
            return (timeit.default_timer() - start) * 1e9

        ours, base, ratios = paired(evaluator_ns, numpy_ns, settings.trials)
        rows.append(
            figure(
                f"evaluator/numpy_{key}",
                f"evaluator over {n:.0e} points",
                f"NumPy, same three outputs, {form}",
                to_ms(ours),
                to_ms(base),
                ratios,
                "ms",
            )
        )
    return rows


# --------------------------------------------------------------------------
# The bulk path over 10^7 points, in a child process pinned to a fixed set of
# cores: one thread against the six libm calls alone, today's per-point
# path and numexpr; N threads against one; every core against numexpr and
# NumPy; kappa alone against NumPy's one-liner.

LOG_KAPPA0 = math.log(KAPPA0)
LOG_KAPPA_ES = math.log(KAPPA_ES)


def numpy_log_sum_exp_into(rho, T, outputs, temporaries):
    """The three outputs in log-sum-exp form with NumPy's own (vectorised)
    log and exp, every step into preallocated arrays."""
    import numpy as np

    kappa, w, dlnk_dlnT = outputs
    log_kramers, scratch = temporaries
    np.log(rho, out=log_kramers)
    log_kramers += LOG_KAPPA0
    np.log(T, out=scratch)
    scratch *= 3.5
    log_kramers -= scratch
    np.subtract(log_kramers, LOG_KAPPA_ES, out=scratch)
    np.abs(scratch, out=scratch)
    np.negative(scratch, out=scratch)
    np.exp(scratch, out=scratch)
    scratch += 1.0
    np.log(scratch, out=scratch)
    np.maximum(log_kramers, LOG_KAPPA_ES, out=kappa)
    scratch += kappa  # ln kappa
    np.exp(scratch, out=kappa)
    np.subtract(log_kramers, scratch, out=w)
    np.exp(w, out=w)
    np.multiply(w, -3.5, out=dlnk_dlnT)


def numexpr_three_outputs(numexpr, rho, T, outputs, temporaries):
    """The same three outputs through numexpr, which calls the platform's
    scalar log and exp as the package does."""
    kappa, w, dlnk_dlnT = outputs
    log_kramers, log_kappa = temporaries
    constants = {"lk0": LOG_KAPPA0, "les": LOG_KAPPA_ES}
    numexpr.evaluate("(log(rho) + lk0) - log(T) * 3.5", {"rho": rho, "T": T} | constants, out=log_kramers)
    numexpr.evaluate(
        "log(exp(-abs(lkr - les)) + 1.0) + where(lkr > les, lkr, les)",
        {"lkr": log_kramers} | constants,
        out=log_kappa,
    )
    numexpr.evaluate("exp(lk)", {"lk": log_kappa}, out=kappa)
    numexpr.evaluate("exp(lkr - lk)", {"lkr": log_kramers, "lk": log_kappa}, out=w)
    numexpr.evaluate("w * -3.5", {"w": w}, out=dlnk_dlnT)


def bulk_thread_counts(cores: int) -> list[int]:
    return sorted({n for n in (2, 4, 8) if n <= cores} | {cores})


def bulk_worker(build_dir: Path, settings: Settings) -> None:
    """The bulk figures of one pinned process, as JSON on stdout."""
    import numexpr
    import numpy as np

    from sorvanith.radiation.opacity import _evaluator

    bench = load_extension(build_dir)
    opacity = make_opacity(bench)
    cores = len(os.sched_getaffinity(0))
    n = settings.bulk_points
    generator = np.random.default_rng(20261224)
    rho = np.exp(generator.uniform(math.log(1e-12), math.log(1e-2), n))
    T = np.exp(generator.uniform(math.log(1e3), math.log(1e7), n))
    outputs = tuple(np.empty(n) for _ in range(3))
    temporaries = tuple(np.empty(n) for _ in range(2))
    trials = settings.bulk_trials

    def per_point(run):
        return lambda: elapsed_ns(run) / n

    def ours(threads):
        return per_point(lambda: _evaluator.evaluate(opacity, rho, T, out=outputs, threads=threads))

    def with_numexpr(threads):
        def run():
            numexpr.set_num_threads(threads)
            return elapsed_ns(lambda: numexpr_three_outputs(numexpr, rho, T, outputs, temporaries)) / n

        return run

    libm_calls = calls_for(lambda c: bench.time_loop("libm_six", c, "held"), settings.trial_seconds * 10)
    figures = {}

    def pair(key, first, second, count=trials):
        figures[key] = paired(first, second, count)

    pair("one_thread/libm_six", ours(1), lambda: bench.time_loop("libm_six", libm_calls, "held") / libm_calls)
    pair(
        "one_thread/per_point",
        ours(1),
        lambda: bench.time_per_point_path(opacity, rho, T, *outputs) / n,
        max(1, trials // 2),
    )
    pair("one_thread/numexpr", ours(1), with_numexpr(1))
    for threads in bulk_thread_counts(cores):
        pair(f"threads/{threads}", ours(threads), ours(1))
    pair("all_cores/numexpr", ours(0), with_numexpr(cores))
    pair(
        "all_cores/numpy_log_sum_exp_into",
        ours(0),
        per_point(lambda: numpy_log_sum_exp_into(rho, T, outputs, temporaries)),
    )
    pair(
        "kappa_alone/numpy_naive",
        lambda: bench.time_bulk(opacity, rho, T, outputs[0], None, None, 0) / n,
        per_point(lambda: KAPPA_ES + KAPPA0 * rho * T**-3.5),
    )
    layer = layer_series(rho, T, outputs, temporaries, trials, numexpr, with_numexpr, cores, per_point)
    json.dump({"cores": cores, "series": figures, "layer": layer}, sys.stdout)


def pinned_cores() -> list[int]:
    """The cores the bulk figures run on: every core of this process's
    affinity; BENCH_BULK_CORES=k takes the first k."""
    available = sorted(os.sched_getaffinity(0))
    wanted = int(os.environ.get("BENCH_BULK_CORES", len(available)))
    return available[: max(1, min(wanted, len(available)))]


def bulk_path_figures(build_dir: Path, settings: Settings, quick: bool) -> list[dict]:
    cores = pinned_cores()
    command = [sys.executable, __file__, "--bulk-worker", "--build-dir", str(build_dir)] + (
        ["--quick"] if quick else []
    )
    if shutil.which("taskset"):
        command = ["taskset", "--cpu-list", ",".join(map(str, cores)), *command]
    else:
        command = [sys.executable, "-c", f"import os, sys; os.sched_setaffinity(0, {cores!r}); "
                   f"sys.argv = {command[1:]!r}; exec(open({__file__!r}).read())"]  # fmt: skip
    # The default thread count is the affinity unless OMP_NUM_THREADS caps it.
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    # Its stderr passes through, so that a failure shows its traceback.
    run = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, env=environment)
    result = json.loads(run.stdout)
    series, count = result["series"], result["cores"]
    ns = "ns per point"
    rows = [
        figure(
            "bulk/one_thread/libm_six",
            "bulk: 10^7 points, three outputs into out=, one thread",
            "the six libm calls of a point alone",
            *series["one_thread/libm_six"],
            ns,
            ("<=", 1.3),
        ),
        figure(
            "bulk/one_thread/per_point",
            "bulk: the same",
            "the per-point path (three entries through the vtable, lock held)",
            *series["one_thread/per_point"],
            ns,
            ("<=", 0.25),
        ),
        figure(
            "bulk/one_thread/numexpr",
            "bulk: the same",
            "numexpr's three-output expression, one thread",
            *series["one_thread/numexpr"],
            ns,
            ("<=", 1.0),
        ),
    ]
    for threads in bulk_thread_counts(count):
        many, one, ratios = series[f"threads/{threads}"]
        rows.append(
            figure(
                f"bulk/threads/{threads}",
                f"bulk: {threads} threads, speed-up",
                "one thread",
                many,
                one,
                [1.0 / r for r in ratios],
                ns,
                (">=", 0.75 * threads),
            )
        )
    rows += [
        figure(
            "bulk/all_cores/numexpr",
            f"bulk: every core ({count}), three outputs",
            f"numexpr on {count} threads",
            *series["all_cores/numexpr"],
            ns,
            ("<=", 1.0),
        ),
        figure(
            "bulk/all_cores/numpy_log_sum_exp_into",
            f"bulk: every core ({count}), three outputs",
            "NumPy's log-sum-exp three-output form (preallocated, one core)",
            *series["all_cores/numpy_log_sum_exp_into"],
            ns,
            ("<=", 0.5),
        ),
        figure(
            "bulk/kappa_alone/numpy_naive",
            f"bulk: kappa alone, every core ({count})",
            "NumPy's one-liner kes + k0*rho*T**-3.5",
            *series["kappa_alone/numpy_naive"],
            ns,
            ("<=", 0.7),
        ),
    ]
    return rows + layer_figures(result["layer"], count)


# --------------------------------------------------------------------------
# The NumPy layer as users call it (evaluator.evaluate / opacity, out=), in
# the same pinned child process as the bulk path: against NumPy's naive and
# log-sum-exp forms and numexpr, its speed-up flat and on a broadcast grid,
# grid over flat, beside a Python thread that spins, Dask's threaded
# scheduler, and out= at one point.


def numpy_naive_into(rho, T, outputs, temporaries):
    """The three outputs in NumPy's naive form, kappa = kes + k0 rho T^-3.5
    and the derivatives from it, every step into preallocated arrays: the
    fastest way NumPy computes them (one core)."""
    import numpy as np

    kappa, w, dlnk_dlnT = outputs
    kramers, _ = temporaries
    np.power(T, -3.5, out=kramers)
    kramers *= rho
    kramers *= KAPPA0
    np.add(kramers, KAPPA_ES, out=kappa)
    np.divide(kramers, kappa, out=w)
    np.multiply(w, -3.5, out=dlnk_dlnT)


class Spinner:
    """A Python thread that counts while the call runs: its pace beside the
    call, over its pace with the main thread asleep for as long."""

    def __init__(self):
        import threading

        self.count = 0
        self.done = False
        self.thread = threading.Thread(target=self.spin)

    def spin(self):
        while not self.done:
            self.count += 1

    def __enter__(self):
        self.thread.start()
        while self.count == 0:
            pass
        return self

    def __exit__(self, *exc):
        self.done = True
        self.thread.join()


def beside_a_spinner(run, trials: int):
    """(alone, beside, call ratios beside / alone, the spinner's pace ratios)."""
    alone, beside, paces = [], [], []
    for _ in range(trials):
        alone.append(elapsed_ns(run))
        with Spinner() as spinner:
            start_count, start = spinner.count, timeit.default_timer()
            time_beside = elapsed_ns(run)
            rate_beside = (spinner.count - start_count) / (timeit.default_timer() - start)
            # Its pace alone over at least a few switch intervals: a sleep
            # shorter than the hand-over of the lock would count nothing.
            start_count, start = spinner.count, timeit.default_timer()
            time.sleep(max(time_beside / 1e9, 4 * sys.getswitchinterval()))
            rate_alone = (spinner.count - start_count) / (timeit.default_timer() - start)
        beside.append(time_beside)
        paces.append(rate_beside / rate_alone)
    return alone, beside, [b / a for a, b in zip(alone, beside)], paces


def layer_series(rho, T, outputs, temporaries, trials, numexpr, with_numexpr, cores, per_point):
    """The NumPy layer's series, keyed as layer_figures reads them."""
    import numpy as np

    from sorvanith.radiation.opacity import evaluator
    from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersESOpacity

    law = KramersESOpacity(KAPPA0, KAPPA_ES)
    n = rho.size
    columns = int(math.isqrt(n))
    rho_column = np.geomspace(1e-12, 1e-2, n // columns).reshape(-1, 1)
    T_row = np.geomspace(1e3, 1e7, columns).reshape(1, -1)
    grid_points = rho_column.size * T_row.size
    grid_outputs = tuple(np.empty((rho_column.size, T_row.size)) for _ in range(3))
    flat_rho = np.broadcast_to(rho_column, grid_outputs[0].shape).copy()
    flat_T = np.broadcast_to(T_row, grid_outputs[0].shape).copy()

    def layer(threads):
        return per_point(lambda: evaluator.evaluate(law, rho, T, out=outputs, threads=threads))

    def grid(threads):
        return lambda: (
            elapsed_ns(lambda: evaluator.evaluate(law, rho_column, T_row, out=grid_outputs, threads=threads))
            / grid_points
        )

    def grid_as_flat(threads):
        return lambda: (
            elapsed_ns(lambda: evaluator.evaluate(law, flat_rho, flat_T, out=grid_outputs, threads=threads))
            / grid_points
        )

    naive = per_point(lambda: numpy_naive_into(rho, T, outputs, temporaries))
    log_sum_exp = per_point(lambda: numpy_log_sum_exp_into(rho, T, outputs, temporaries))
    series = {
        "one_thread/naive": paired(layer(1), naive, trials),
        "one_thread/log_sum_exp": paired(layer(1), log_sum_exp, trials),
        "all_cores/naive": paired(layer(0), naive, trials),
        "all_cores/log_sum_exp": paired(layer(0), log_sum_exp, trials),
        "kappa_alone/naive": paired(
            per_point(lambda: evaluator.opacity(law, rho, T, out=outputs[0])),
            per_point(lambda: KAPPA_ES + KAPPA0 * rho * T**-3.5),
            trials,
        ),
    }
    for threads in [1, *bulk_thread_counts(cores)]:
        series[f"numexpr/{threads}"] = paired(layer(threads), with_numexpr(threads), trials)
        series[f"grid_over_flat/{threads}"] = paired(grid(threads), grid_as_flat(threads), trials)
        if threads > 1:
            series[f"speed_up/{threads}"] = paired(layer(threads), layer(1), trials)
            series[f"grid_speed_up/{threads}"] = paired(grid(threads), grid(1), trials)
    for threads in sorted({1, cores}):
        for case, run in (
            ("flat", lambda threads=threads: evaluator.evaluate(law, rho, T, out=outputs, threads=threads)),
            (
                "grid",
                lambda threads=threads: evaluator.evaluate(
                    law, rho_column, T_row, out=grid_outputs, threads=threads
                ),
            ),
        ):
            alone, beside, ratios, paces = beside_a_spinner(run, trials)
            series[f"beside/{case}/{threads}"] = (beside, alone, ratios)
            series[f"pace/{case}/{threads}"] = (paces, [1.0] * len(paces), paces)
    one, one_out = np.array([1e-6]), np.empty(1)
    calls = 20_000

    def one_point_us(statement):
        return lambda: elapsed_ns(lambda: [statement() for _ in range(calls)]) / calls / 1e3

    series["one_point/out"] = paired(
        one_point_us(lambda: evaluator.opacity(law, one, 1e4, out=one_out)),
        one_point_us(lambda: np.add(one, 1.0, out=one_out)),
        trials * 3,
    )
    series |= dask_series(law, trials, cores)
    return series


def dask_graph(points):
    """(rho, T): 10^8 points (10^5 quick) in 16 chunks, made in the graph by
    the workers in few passes: rho by linspace, T from rho's own chunk (so
    that a cluster makes both on one worker, with nothing to send), so that
    the graph is the law's work more than NumPy's making of inputs, which is
    bound by memory and scales little with threads."""
    import dask.array as da

    rho = da.linspace(1e-12, 1e-2, points, chunks=points // 16)
    return rho, 1e3 + rho * ((1e7 - 1e3) / 1e-2)


def dask_series(law, trials, cores):
    """The Dask graph kappa.sum() over a 10^8-point array of 16 chunks:
    Dask's threaded scheduler with the default count (each chunk the cores
    left) against the same graph computed serially on one thread (one
    worker, threads=1), and against NumPy's one-liner in the same graph.
    First on the array held in memory (persisted once), so that the graph is
    the law's work; then with its inputs made in the graph (dask_graph),
    where NumPy's making of them, bound by memory, takes its share.  Last a
    LocalCluster of 4 worker processes of one thread against one such
    worker."""
    try:
        import dask
    except ImportError:
        return {}
    from sorvanith.radiation.opacity import evaluator

    points = 10**8 if trials > 1 else 10**5
    made_in_graph = dask_graph(points)
    held = dask.persist(*made_in_graph, scheduler="threads")

    def threaded(inputs, workers, **options):
        def run():
            with dask.config.set(num_workers=workers):
                graph = evaluator.opacity(law, *inputs, **options).sum()
                return elapsed_ns(lambda: graph.compute(scheduler="threads"))

        return run

    def one_liner(inputs):
        rho, T = inputs

        def run():
            with dask.config.set(num_workers=cores):
                graph = (KAPPA_ES + KAPPA0 * rho * T**-3.5).sum()
                return elapsed_ns(lambda: graph.compute(scheduler="threads"))

        return run

    count = trials  # paging makes single Dask runs vary by a tenth and more
    series = {}
    for name, inputs in (("held", held), ("in_graph", made_in_graph)):
        threaded(inputs, cores)()  # Dask's thread pool and the process's memory, once before the trials
        series[f"dask/{name}/threads_over_serial"] = paired(
            threaded(inputs, cores), threaded(inputs, 1, threads=1), count
        )
        series[f"dask/{name}/one_liner"] = paired(threaded(inputs, cores), one_liner(inputs), count)
    del held  # its 1.6 GB, before the cluster's workers start
    return series | local_cluster_series(law, *made_in_graph, count)


def local_cluster_series(law, rho, T, count):
    """kappa.sum() over the same graph on a LocalCluster of 4 worker
    processes (one thread each) against one of 1 such worker (the cluster of
    examples/dask_grid.py); the inputs are made on the workers and only the
    sum comes back.  Dask's nanny starts
    its workers with OMP_NUM_THREADS=1, so each computes on one thread."""
    try:
        from dask.distributed import Client
    except ImportError:
        return {}
    import importlib.util

    from sorvanith.radiation.opacity import evaluator

    # The example's cluster: worker processes of one thread, on the loopback
    # address only, without the dashboard.
    spec = importlib.util.spec_from_file_location("dask_grid", REPO_DIR / "examples" / "dask_grid.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    cluster = example.local_cluster

    graph = evaluator.opacity(law, rho, T).sum()
    with cluster(4) as four, Client(four, set_as_default=False) as on_four:
        with cluster(1) as one, Client(one, set_as_default=False) as on_one:
            for client in (on_four, on_one):  # the workers import the package first
                client.compute(graph).result()

            def on(client):
                return lambda: elapsed_ns(lambda: client.compute(graph).result())

            return {"dask/cluster_four_over_one": paired(on(on_four), on(on_one), count)}


def layer_figures(series: dict, count: int) -> list[dict]:
    """The NumPy layer's rows, from the pinned child's series."""
    ns = "ns per point"
    one = "evaluate(obj, rho, T, out=...) over 10^7 points"
    rows = [
        figure(
            "layer/one_thread/naive",
            f"NumPy layer: {one}, threads=1",
            "NumPy's naive three-output form, into preallocated arrays (one core)",
            *series["one_thread/naive"],
            ns,
            ("<=", 1.0),
        ),
        figure(
            "layer/one_thread/log_sum_exp",
            f"NumPy layer: {one}, threads=1",
            "NumPy's log-sum-exp three-output form, into preallocated arrays (one core)",
            *series["one_thread/log_sum_exp"],
            ns,
        ),
        figure(
            "layer/all_cores/naive",
            f"NumPy layer: {one}, every core ({count})",
            "NumPy's naive three-output form, into preallocated arrays (one core)",
            *series["all_cores/naive"],
            ns,
            ("<=", 0.5),
        ),
        figure(
            "layer/all_cores/log_sum_exp",
            f"NumPy layer: {one}, every core ({count})",
            "NumPy's log-sum-exp three-output form, into preallocated arrays (one core)",
            *series["all_cores/log_sum_exp"],
            ns,
        ),
        figure(
            "layer/kappa_alone/naive",
            f"NumPy layer: opacity(obj, rho, T, out=...), every core ({count})",
            "NumPy's one-liner kes + k0*rho*T**-3.5 (one core)",
            *series["kappa_alone/naive"],
            ns,
            ("<=", 0.5),
        ),
    ]
    for threads in [1, *bulk_thread_counts(count)]:
        rows.append(
            figure(
                f"layer/numexpr/{threads}",
                f"NumPy layer: {one}, {threads} threads",
                f"numexpr's three-output expression on {threads} threads",
                *series[f"numexpr/{threads}"],
                ns,
                ("<=", 1.0),
            )
        )
    for threads in bulk_thread_counts(count):
        if threads == 1:  # on one core there is no speed-up to measure
            continue
        bound = 0.85 * threads if threads <= 8 else None
        for key, case in (("speed_up", "flat"), ("grid_speed_up", "a broadcast column x row grid")):
            many, single, ratios = series[f"{key}/{threads}"]
            rows.append(
                figure(
                    f"layer/{key}/{threads}",
                    f"NumPy layer: {case}, {threads} threads, speed-up",
                    "the same on one thread",
                    many,
                    single,
                    [1.0 / r for r in ratios],
                    ns,
                    (">=", bound) if bound else None,
                )
            )
    for threads in [1, *bulk_thread_counts(count)]:
        rows.append(
            figure(
                f"layer/grid_over_flat/{threads}",
                f"NumPy layer: a broadcast grid, {threads} threads",
                "the same points as flat arrays",
                *series[f"grid_over_flat/{threads}"],
                ns,
                ("<=", 1.15),
            )
        )
    for key in sorted(k for k in series if k.startswith(("beside/", "pace/"))):
        kind, case, threads = key.split("/")
        if kind == "beside":
            rows.append(
                figure(
                    f"layer/{key}",
                    f"NumPy layer: {case}, {threads} threads, beside a spinning Python thread",
                    "the same call alone",
                    *series[key],
                    "ns",
                    ("<=", 1.3),
                )
            )
        else:
            rows.append(
                figure(
                    f"layer/{key}",
                    f"the spinning thread's pace beside the {case} call on {threads} threads",
                    "its pace with the main thread asleep",
                    *series[key],
                    "pace",
                    (">=", 0.5),
                )
            )
    rows.append(
        figure(
            "layer/one_point/out",
            "NumPy layer: opacity(obj, rho, T, out=...) at one point",
            "np.add(a, 1.0, out=...) at one point",
            *series["one_point/out"],
            "us",
        )
    )
    # What the cores give this work: the flat call on every core over one
    # thread, in the same process (below 15 on 15 cores of this machine);
    # on one core, 1.
    every_core = series.get(f"speed_up/{count}")
    cores_speed_up = statistics.median(1.0 / r for r in every_core[2]) if every_core else 1.0
    for name, inputs, goals in (
        ("held", "the array held in memory", True),
        ("in_graph", "inputs made in the graph", False),
    ):
        if f"dask/{name}/threads_over_serial" not in series:
            continue
        fast, slow, ratios = series[f"dask/{name}/threads_over_serial"]
        rows.append(
            figure(
                f"layer/dask/{name}/speed_up",
                f"Dask: opacity(...).sum() over 10^8 points in 16 chunks ({inputs}), threaded "
                f"scheduler ({count} workers, the default count: each chunk the cores left), speed-up "
                f"(goal: 0.7 x the cores' speed-up on this work, {cores_speed_up:.3g}: the NumPy layer's "
                f"flat call on every core over one thread)",
                "the same graph computed serially on one thread (one worker, threads=1)",
                fast,
                slow,
                [1.0 / r for r in ratios],
                "ns",
                (">=", 0.7 * cores_speed_up) if goals else None,
            )
        )
        rows.append(
            figure(
                f"layer/dask/{name}/one_liner",
                f"Dask: the same ({inputs}), threaded",
                "NumPy's one-liner kes + k0*rho*T**-3.5 in the same graph, threaded",
                *series[f"dask/{name}/one_liner"],
                "ns",
                ("<=", 1.0) if goals else None,
            )
        )
    if "dask/cluster_four_over_one" in series:
        fast, slow, ratios = series["dask/cluster_four_over_one"]
        rows.append(
            figure(
                "layer/dask/cluster_speed_up",
                "Dask: the same graph on a LocalCluster of 4 worker processes (one thread each), speed-up",
                "the same graph on a LocalCluster of 1 such worker",
                fast,
                slow,
                [1.0 / r for r in ratios],
                "ns",
                (">=", 3.0),
            )
        )
    return rows


# --------------------------------------------------------------------------
# Instructions per call, counted by callgrind in a child process.

# (loop, lock mode, number of logs, number of exps the contract asks for)
COUNTED_LOOPS = [
    ("log_opacity", "held", 1, 1),
    ("log_opacity_inline", "held", 1, 1),
    *[
        (loop + suffix, mode, 3 if loop == "opacity" else 1, 2)
        for mode in MODES
        for loop in OPERATIONS
        for suffix in ("", "_inline")
    ],
    *[(loop + "_inner_call", "held", 3 if loop == "opacity" else 1, 2) for loop in OPERATIONS],
    ("libm_log", "held", 1, 0),
    ("libm_exp", "held", 0, 1),
    ("empty", "held", 0, 0),
]


# Construction of the extension type, called as the interpreter calls it:
# (label, arguments, the names of the last ones when passed by keyword).
COUNTED_CONSTRUCTIONS = [
    ("construct/positional", (1.0, 0.34), ()),
    ("construct/keywords", (1.0, 0.34), ("kappa0", "kappa_es")),
]


def callgrind_worker(build_dir: Path, calls: int) -> None:
    from importlib import import_module

    bench = load_extension(build_dir)
    make_opacity(bench)
    for loop, mode, _, _ in COUNTED_LOOPS:
        bench.count_instructions(loop, calls, mode)
    opacity_class = import_module(KRAMERS_MODULE).C_KramersESOpacity
    for label, arguments, names in COUNTED_CONSTRUCTIONS:
        bench.count_calls(label, opacity_class, arguments, names, calls)


CLIENT_REQUEST = "desc: Trigger: Client Request: "


def parse_callgrind_dumps(out_dir: Path) -> dict[str, int]:
    counts = {}
    for path in sorted(out_dir.glob("callgrind.out*")):
        label, total = None, None
        for line in path.read_text(errors="replace").splitlines():
            if line.startswith(CLIENT_REQUEST):
                label = line[len(CLIENT_REQUEST) :].strip()
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = total
    return counts


def instruction_figures(build_dir: Path, settings: Settings) -> dict:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        if settings is QUICK:
            print("valgrind is not installed; instructions are left out", file=sys.stderr)
            return None
        raise SystemExit("valgrind is not installed: run tools/install-tools.sh valgrind")
    calls = settings.callgrind_calls
    with tempfile.TemporaryDirectory() as tmp:
        command = [
            valgrind,
            "--tool=callgrind",
            "--collect-atstart=no",
            f"--callgrind-out-file={tmp}/callgrind.out",
            sys.executable,
            __file__,
            "--callgrind-worker",
            "--build-dir",
            str(build_dir),
            "--calls",
            str(calls),
        ]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts = parse_callgrind_dumps(Path(tmp))
        construction = construction_counts(Path(tmp), calls)
    per_call = {}
    for loop, mode, _, _ in COUNTED_LOOPS:
        label = f"{loop}/{mode}"
        if label not in counts:
            raise SystemExit(f"callgrind gave no count for {label}")
        per_call[label] = counts[label] / calls
    loop_overhead = per_call["empty/held"]
    libm_log = per_call["libm_log/held"] - loop_overhead
    libm_exp = per_call["libm_exp/held"] - loop_overhead
    rows = []
    for loop, mode, logs, exps in COUNTED_LOOPS:
        if loop in ("libm_log", "libm_exp", "empty"):
            continue
        instructions = per_call[f"{loop}/{mode}"] - loop_overhead
        floor = logs * libm_log + exps * libm_exp
        baseline = per_call.get(f"{loop.removesuffix('_inner_call')}_inline/{mode}")
        rows.append(
            {
                "loop": loop,
                "mode": mode,
                "instructions": instructions,
                "libm_logs": logs,
                "libm_exps": exps,
                "libm_instructions": floor,
                "beyond_libm": instructions - floor,
                "to_inline": None if baseline is None else instructions / (baseline - loop_overhead),
            }
        )
    return {
        "calls_counted": calls,
        "loop_overhead": loop_overhead,
        "libm_log": libm_log,
        "libm_exp": libm_exp,
        "operations": rows,
        "construction": construction,
    }


def callgrind_self_costs(path: Path) -> dict[str, int]:
    """Instructions a callgrind part spent in each shared object's own code
    (self cost: a call's inclusive cost is counted in the callee's object)."""
    names: dict[str, str] = {}
    costs: dict[str, int] = {}
    current = ""
    after_calls = False
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith(("ob=", "cob=")):
            key, _, name = line.partition("=")[2].partition(" ")
            if not key.startswith("("):  # an uncompressed name
                key, name = "", line.partition("=")[2]
            elif name:
                names[key] = name
            if line.startswith("ob="):
                current = names.get(key, name)
        elif line.startswith("calls="):
            after_calls = True  # the next cost line is the call's inclusive cost
        elif line[:1].isdigit() or line[:1] in ("+", "-", "*"):
            if not after_calls:
                costs[current] = costs.get(current, 0) + int(line.split()[1])
            after_calls = False
    return costs


def construction_counts(out_dir: Path, calls: int) -> list[dict]:
    """Instructions per construction, split into the package's own shared
    objects, libm and the rest (the interpreter, the C library, the loader);
    the counting loop's own instructions are left out."""
    import sorvanith

    package = str(Path(sorvanith.__file__).resolve().parent) + os.sep
    wanted = {label for label, _, _ in COUNTED_CONSTRUCTIONS}
    parts = {}
    for path in sorted(out_dir.glob("callgrind.out*")):
        with path.open(errors="replace") as stream:
            label = next(
                (line[len(CLIENT_REQUEST) :].strip() for line in stream if line.startswith(CLIENT_REQUEST)),
                None,
            )
        if label in wanted:
            parts[label] = callgrind_self_costs(path)
    rows = []
    for label, arguments, names in COUNTED_CONSTRUCTIONS:
        if label not in parts:
            raise SystemExit(f"callgrind gave no count for {label}")
        costs = {
            name: cost
            for name, cost in parts[label].items()
            if not Path(name).name.startswith("_opacity_bench")
        }
        ours = sum(cost for name, cost in costs.items() if str(Path(name).resolve()).startswith(package))
        libm = sum(cost for name, cost in costs.items() if Path(name).name.startswith("libm.so"))
        total = sum(costs.values())
        rows.append(
            {
                "call": construction_call(arguments, names),
                "instructions": total / calls,
                "package": ours / calls,
                "libm": libm / calls,
                "interpreter_and_rest": (total - ours - libm) / calls,
            }
        )
    return rows


def construction_call(arguments: tuple, names: tuple) -> str:
    positional = [repr(value) for value in arguments[: len(arguments) - len(names)]]
    by_name = [f"{name}={value!r}" for name, value in zip(names, arguments[len(arguments) - len(names) :])]
    return f"C_KramersESOpacity({', '.join(positional + by_name)})"


def format_construction_counts(rows: list[dict]) -> list[str]:
    lines = [
        "",
        "Instructions per construction (callgrind, the call as the interpreter makes it; "
        "neither the counting loop nor the object's deallocation counted):",
        "",
        "| call | instructions | in the package's own code | in libm | in the interpreter, libc and the loader |",
        "|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append(
            f"| {row['call']} | {row['instructions']:.1f} | {row['package']:.1f} | {row['libm']:.1f} | "
            f"{row['interpreter_and_rest']:.1f} |"
        )
    return lines


# --------------------------------------------------------------------------
# The tabulated law: kappa with both derivatives from rm-tables' OPAL table
# (the package's own analytic table without rm-tables), against the Kramers
# law's bulk cost, rm-tables' own compiled lookup of kappa alone, one thread
# against N, and its per-point entries against the Kramers law's.

TABULATED_POINTS = 2_000_000


def tabulated_law():
    """The timed table and whether it is rm-tables' (OPAL GS98, X = 0.7, Z = 0.02)."""
    import numpy as np

    from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity

    try:
        from rm_tables.sources import opal
    except ImportError:
        from sorvanith.radiation.opacity.grey_opacity.rosseland._table_writing import (
            write_analytic_opal_table,
        )

        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "analytic"
            write_analytic_opal_table(path)
            return TabulatedOpacity.from_opal(path, 0.7, 0.02), False
    log10_T, log10_R = (np.round(np.asarray(axis, dtype=np.float64), 4) for axis in opal.axes())
    return TabulatedOpacity(log10_T, log10_R, np.asarray(opal.table_at(0.7, 0.02), dtype=np.float64)), True


def rm_tables_lookup():
    """rm-tables' compiled lookup of kappa (Numba) over arrays, compiled
    before it is timed; None without rm-tables."""
    try:
        import numba
        import rm_tables
    except ImportError:
        return None
    kappa = rm_tables.opacity(X=0.7, Z=0.02).as_compiled()

    @numba.njit
    def lookup(T, rho, out):
        for i in range(T.size):
            out[i] = kappa(T[i], rho[i])

    return lookup


def tabulated_figures(bench, opacity, settings: Settings) -> list[dict]:
    import numpy as np

    law, real = tabulated_law()
    n = min(settings.bulk_points, TABULATED_POINTS)
    generator = np.random.default_rng(27)
    # Inside the table, above 10^4.1 K where rm-tables reads OPAL alone.
    log10_T = generator.uniform(4.1, 8.0, n)
    log10_R = generator.uniform(-7.5, 0.5, n)
    T = 10.0**log10_T
    rho = 10.0 ** (log10_R + 3.0 * log10_T - 18.0)
    outputs = tuple(np.empty(n) for _ in range(3))
    trials = max(settings.bulk_trials, 3)
    table = "rm-tables' OPAL GS98 table" if real else "the package's own analytic table"

    def bulk(obj, threads):
        return lambda: bench.time_bulk(obj, rho, T, *outputs, threads) / n

    rows = [
        figure(
            "tabulated/one_thread/kramers_bulk",
            f"tabulated ({table}): kappa and both derivatives, one thread",
            "the Kramers law's bulk call, the same outputs",
            *paired(bulk(law, 1), bulk(opacity, 1), trials),
            "ns per point",
            ("<=", 1.5),
        ),
        figure(
            "tabulated/entries/kramers_entries",
            "tabulated: the per-point entries (three through the vtable)",
            "the Kramers law's per-point entries",
            *paired(
                lambda: bench.time_per_point_path(law, rho, T, *outputs) / n,
                lambda: bench.time_per_point_path(opacity, rho, T, *outputs) / n,
                max(1, trials // 2),
            ),
            "ns per point",
            ("<=", 2.0),
        ),
    ]
    lookup = rm_tables_lookup()
    if lookup is not None:
        kappa_alone = np.empty(n)
        lookup(T[:10], rho[:10], kappa_alone[:10])  # compiled now, not while timed
        rows.append(
            figure(
                "tabulated/one_thread/rm_tables",
                "tabulated: kappa and both derivatives, one thread",
                "rm-tables' compiled lookup of kappa alone (Numba, one thread)",
                *paired(bulk(law, 1), lambda: elapsed_ns(lambda: lookup(T, rho, kappa_alone)) / n, trials),
                "ns per point",
                ("<=", 1.0 / 3.0),
            )
        )
    for threads in bulk_thread_counts(len(os.sched_getaffinity(0))):
        many, one, ratios = paired(bulk(law, threads), bulk(law, 1), trials)
        rows.append(
            figure(
                f"tabulated/threads/{threads}",
                f"tabulated: {threads} threads, speed-up",
                "one thread",
                many,
                one,
                [1.0 / r for r in ratios],
                "ns per point",
                (">=", 0.85 * threads) if threads <= 8 else None,
            )
        )
    return rows


# --------------------------------------------------------------------------
# Import time in a fresh interpreter.


def import_figures(settings: Settings) -> list[dict]:
    def fresh(code):
        def run():
            start = timeit.default_timer()
            subprocess.run([sys.executable, "-c", code], check=True)
            return (timeit.default_timer() - start) * 1e3

        return run

    ours, base, ratios = paired(fresh(f"import {KRAMERS_MODULE}"), fresh("pass"), settings.import_trials)
    row = figure(
        "import",
        "import of _kramers_es in a fresh interpreter",
        "a fresh interpreter importing nothing",
        ours,
        base,
        ratios,
        "ms",
    )
    row["difference_ms"] = summary([x - y for x, y in zip(ours, base)])
    return [row]


# --------------------------------------------------------------------------
# Report.


def machine() -> dict:
    model = platform.processor() or "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "nproc": os.cpu_count(),
        "cpu_model": model,
        "platform": platform.platform(),
        "load_average_at_start": os.getloadavg()[0],
        "python": sys.version.split()[0],
        "compiler": subprocess.run(
            [os.environ.get("CXX", "g++"), "--version"], capture_output=True, text=True
        ).stdout.splitlines()[0],
    }


def git_commit() -> str:
    result = subprocess.run(
        ["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    )
    return result.stdout.strip() or "unknown"


def format_value(stats: dict, unit: str) -> str:
    return f"{stats['median']:.4g} {unit} ±{100 * stats['spread']:.1f}%"


def format_table(results: dict) -> str:
    header = ["figure", "ours", "compared with", "baseline", "ratio", "goal", "met"]
    lines = [header]
    for row in results["figures"]:
        goal = f"{row['goal']['op']} {row['goal']['bound']:.3g}" if "goal" in row else "reported"
        met = ("yes" if row["met"] else "NO") if "goal" in row else "-"
        ratio = row["ratio"]
        lines.append(
            [
                row["figure"],
                format_value(row["ours"], row["unit"]),
                row["compared_with"],
                format_value(row["baseline"], row["unit"]),
                f"{ratio['median']:.3f} ±{100 * ratio['spread']:.1f}%",
                goal,
                met,
            ]
        )
    out = ["| " + " | ".join(cells) + " |" for cells in lines]
    out.insert(1, "|" + "|".join("---" for _ in header) + "|")
    counts = results["instructions"]
    if counts is None:
        counts = {
            "calls_counted": 0,
            "loop_overhead": math.nan,
            "libm_log": math.nan,
            "libm_exp": math.nan,
            "operations": [],
        }
    out += [
        "",
        f"Instructions per call (callgrind, {counts['calls_counted']} calls, "
        f"loop overhead of {counts['loop_overhead']:.1f} taken off; "
        f"libm log = {counts['libm_log']:.1f}, exp = {counts['libm_exp']:.1f}):",
        "",
        "| operation | lock | instructions | to its inline baseline | libm log+exp alone | beyond libm |",
        "|---|---|---|---|---|---|",
    ]
    for row in counts["operations"]:
        to_inline = "-" if row["to_inline"] is None else f"{row['to_inline']:.3f}"
        out.append(
            f"| {row['loop']} | {row['mode']} | {row['instructions']:.1f} | {to_inline} | "
            f"{row['libm_instructions']:.1f} ({row['libm_logs']} log, "
            f"{row['libm_exps']} exp) | {row['beyond_libm']:.1f} |"
        )
    out += format_construction_counts(counts.get("construction", []))
    m = results["machine"]
    out += [
        "",
        f"Machine: {m['cpu_model']}, nproc {m['nproc']}, Python {m['python']}, "
        f"{m['compiler']}; load average {m['load_average_at_start']:.1f}; "
        f"commit {results['commit']}; {results['date']}; "
        f"command: {results['command']}",
    ]
    if results["mismatched_bits"]:
        out.append(f"WARNING: {results['mismatched_bits']} results differ from the baselines")
    return "\n".join(out)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="run everything once, briefly")
    parser.add_argument("--output", type=Path, help="write the figures to this JSON file")
    parser.add_argument("--build-dir", type=Path, default=BENCH_DIR / ".build")
    parser.add_argument("--callgrind-worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--fast-operations-worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--bulk-worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--calls", type=int, default=FULL.callgrind_calls, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    settings = QUICK if args.quick else FULL
    if args.callgrind_worker:
        callgrind_worker(args.build_dir, args.calls)
        return 0
    if args.fast_operations_worker:
        fast_operation_worker(args.build_dir, settings)
        return 0
    if args.bulk_worker:
        bulk_worker(args.build_dir, settings)
        return 0

    machine_info = machine()
    bench = load_extension(args.build_dir)
    opacity = make_opacity(bench)
    mismatched_bits, scattering_share = bench.verify()
    figures = []
    for name, measure in (
        ("fast operations", lambda: fast_operation_figures(args.build_dir, settings, args.quick)),
        ("threads", lambda: thread_figures(bench, settings)),
        ("construction", lambda: construction_figures(settings)),
        ("public construction", lambda: public_construction_figures(settings)),
        ("evaluator", lambda: evaluator_figures(bench, opacity, settings)),
        ("evaluator over 10^7 points", lambda: bulk_figures(opacity, settings)),
        ("the bulk path over 10^7 points", lambda: bulk_path_figures(args.build_dir, settings, args.quick)),
        ("the tabulated law", lambda: tabulated_figures(bench, opacity, settings)),
        ("import", lambda: import_figures(settings)),
    ):
        print(f"measuring: {name}", file=sys.stderr, flush=True)
        figures += measure()
    print("measuring: instructions (callgrind)", file=sys.stderr, flush=True)
    instructions = instruction_figures(args.build_dir, settings)

    command = "make bench" if not args.quick else "python bench/run_bench.py --quick"
    results = {
        "command": os.environ.get("BENCH_COMMAND", command),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": git_commit(),
        "machine": machine_info,
        "quick": args.quick,
        "settings": settings.__dict__ | {"thread_counts": thread_counts()},
        "parameters": {
            "kappa0": KAPPA0,
            "kappa_es": KAPPA_ES,
            "scattering_dominated_share": scattering_share,
        },
        "mismatched_bits": mismatched_bits,
        "figures": figures,
        "instructions": instructions,
    }
    print(format_table(results))
    if args.output is not None:
        args.output.write_text(json.dumps(results, indent=2) + "\n")
    return 1 if mismatched_bits else 0


if __name__ == "__main__":
    sys.exit(main())
