"""The package as people install it: a wheel, in a fresh virtual environment.

The wheel is built the ordinary way (`pip wheel .`, without build isolation,
with the development environment's build tools) in a build directory of its
own that is kept between runs, so that only what changed is rebuilt.  Before
that the same directory is configured the way `make test` configures its
own, with the test-only modules: an ordinary build after a test build must
not carry them into the wheel.
"""

import array
import json
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from kramers_names import MODULE_NAME

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

pytestmark = pytest.mark.slow

REPOSITORY = Path(__file__).resolve().parent.parent
BUILD_DIR = REPOSITORY / "build" / "wheel-test"
TEST_BUILD_FLAGS = [
    "-Ccmake.define.SORVANITH_WERROR=ON",
    "-Ccmake.define.SORVANITH_TEST_MODULES=ON",
]
EXTENSION_MODULES = [
    "sorvanith/radiation/opacity/opacity_base",
    "sorvanith/radiation/opacity/_evaluator",
    "sorvanith/radiation/opacity/_ufuncs",
    MODULE_NAME.replace(".", "/"),
]


def pip_wheel(destination, *flags):
    command = [
        sys.executable, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check",
        "--no-build-isolation", "--no-deps", "--wheel-dir", str(destination),
        f"-Cbuild-dir={BUILD_DIR}", *flags, str(REPOSITORY),
    ]  # fmt: skip
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    [wheel] = destination.glob("sorvanith-*.whl")
    return wheel


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    pip_wheel(tmp_path_factory.mktemp("test-build"), *TEST_BUILD_FLAGS)
    return pip_wheel(tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="module")
def fresh_python(wheel, tmp_path_factory):
    environment = tmp_path_factory.mktemp("fresh") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(environment)], check=True)
    python = environment / "bin" / "python"
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet",
         "--disable-pip-version-check", "--no-index", "--no-deps", str(wheel)],
        check=True,
    )  # fmt: skip
    return python


def test_the_wheel_holds_the_package_and_no_test_module(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    assert not [name for name in names if name.startswith("_sorvanith_testing")]
    assert not [name for name in names if name.endswith((".cpp", ".c"))]
    for module in EXTENSION_MODULES:
        assert [name for name in names if name.startswith(module + ".cpython-313")]
        assert module + ".pyi" in names
    assert "sorvanith/py.typed" in names
    assert "sorvanith/include/sorvanith_opacity.h" in names


def test_the_metadata_admits_python_3_13_only_and_offers_the_plot_extra(wheel):
    with zipfile.ZipFile(wheel) as archive:
        [metadata] = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        lines = archive.read(metadata).decode().splitlines()
    assert "Requires-Python: <3.14,>=3.13" in lines
    assert "Provides-Extra: plot" in lines
    assert "Programming Language :: Python :: 3.13" in {line.removeprefix("Classifier: ") for line in lines}


BOUND_FREE = 4.34e25 * 0.02 * 1.7
opacity = C_KramersESOpacity(BOUND_FREE)

USE_IN_FRESH_ENVIRONMENT = f"""
import array, importlib.util, json, pathlib, sys
import sorvanith
from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

opacity = C_KramersESOpacity({BOUND_FREE!r})
kappa, by_rho, by_T = evaluator.evaluate(opacity, array.array("d", [1e-9, 1e-3]), 1e4)
print(json.dumps({{
    "package": sorvanith.__file__,
    "prefix": sys.prefix,
    "header": (pathlib.Path(sorvanith.get_include()) / "sorvanith_opacity.h").is_file(),
    "numpy": importlib.util.find_spec("numpy") is not None,
    "testing": importlib.util.find_spec("_sorvanith_testing") is not None,
    "values": [v.hex() for v in (*kappa, *by_rho, *by_T)],
}}))
"""


def test_the_wheel_imports_and_evaluates_in_a_fresh_environment(fresh_python, tmp_path):
    result = subprocess.run(
        # -I: neither PYTHONPATH nor the working directory reaches the import path.
        [str(fresh_python), "-I", "-c", USE_IN_FRESH_ENVIRONMENT],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert Path(report["package"]).is_relative_to(report["prefix"])
    assert report["header"]
    # The evaluator needs no NumPy, and nothing of the tests came along.
    assert not report["numpy"] and not report["testing"]
    here = evaluator.evaluate(opacity, array.array("d", [1e-9, 1e-3]), 1e4)
    assert report["values"] == [value.hex() for column in here for value in column]


PINS = REPOSITORY / "requirements-dev.txt"


@pytest.fixture(scope="module")
def bare_install(wheel, tmp_path_factory):
    """`pip install` of the wheel alone, as a user types it: pip brings what
    the wheel requires (NumPy, at CI's pinned version) and nothing else."""
    environment = tmp_path_factory.mktemp("bare") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(environment)], check=True)
    python = environment / "bin" / "python"
    result = subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet",
         "--disable-pip-version-check", "-c", str(PINS), str(wheel)],
        capture_output=True, text=True, check=False,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    return python


USE_AFTER_A_BARE_INSTALL = """
import importlib.util, json, math
from sorvanith import KramersBFESOpacity, PowerLawESOpacity
sun = KramersBFESOpacity(0.7, 0.02)
print(json.dumps({
    "holds": sun.holds([150.0, 1e-9], [1.57e7, 1e4]).tolist(),
    "opacity": sun.opacity([1e-9, 1e-3], 1e4).tolist(),
    "log_opacity": sun.log_opacity(log_rho=[math.log(1e-3)], log_T=math.log(1e6)).tolist(),
    "derivatives": [sun.dlogkappa_dlogrho(log_rho=[-20.7], log_T=[9.2]).tolist(),
                    sun.dlogkappa_dlogT(log_rho=[-20.7], log_T=9.2).tolist()],
    "evaluate": [column.tolist() for column in PowerLawESOpacity(1e20, 2.0, -1.0).evaluate([[1e-3]], [1e6])],
    "extras": [importlib.util.find_spec(name) is not None for name in ("matplotlib", "astropy", "xarray")],
}))
"""


def test_after_a_bare_install_the_demo_holds_and_the_methods_take_lists(bare_install, tmp_path):
    run = [str(bare_install), "-I"]
    result = subprocess.run(
        [*run, "-c", USE_AFTER_A_BARE_INSTALL], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["extras"] == [False, False, False]
    assert report["holds"] == [True, False]
    assert len(report["opacity"]) == 2 and report["opacity"][0] == pytest.approx(15.096)
    assert report["log_opacity"] == [pytest.approx(0.5964159916001731)]
    assert all(len(d) == 1 for d in report["derivatives"]) and len(report["evaluate"]) == 3
    demo = subprocess.run(
        [*run, "-m", "sorvanith.demo"], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert demo.returncode == 0, demo.stderr
    assert demo.stdout.count("kappa0 =") == 3 and 'pip install "sorvanith[plot]"' in demo.stdout
