"""What is published: the version, the files beside the code, the sdist and
the manylinux wheel.

`python -m build` makes the sdist and then the wheel from the sdist alone;
the sdist is then built again and installed into a fresh virtual environment,
and the wheel, repaired and tagged by auditwheel, into another one; in each,
the header's tests of the unpacked sdist must pass against what was
installed.  Both builds use the development environment's pinned build tools
(no isolated build environment), so the tests need no network.
"""

import importlib.metadata
import json
import os
import platform
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from packaging.requirements import Requirement

import sorvanith

REPOSITORY = Path(__file__).resolve().parent.parent
VERSION_FILE = REPOSITORY / "python" / "sorvanith" / "_version.py"
# What tests the header, run from the unpacked sdist in each fresh environment.
HEADER_TESTS = ["tests/test_c_api.py", "tests/test_lock_free_errors.py", "tests/test_optical_depth.py"]


def written_version():
    [version] = re.findall(r'^__version__ = "([^"]+)"$', VERSION_FILE.read_text(), re.MULTILINE)
    return version


def test_the_version_is_written_once_and_read_everywhere():
    version = written_version()
    assert sorvanith.__version__ == version == importlib.metadata.version("sorvanith")
    changelog = (REPOSITORY / "CHANGELOG.md").read_text()
    assert re.findall(r"^## (\S+)", changelog, re.MULTILINE)[0] == version


def test_the_license_file_matches_the_metadata():
    assert importlib.metadata.metadata("sorvanith")["License-Expression"] == "MIT"
    assert (REPOSITORY / "LICENSE").read_text().startswith("MIT License\n")


def test_the_citation_names_the_references_of_the_coefficients():
    citation = (REPOSITORY / "CITATION.cff").read_text()
    for needed in ("An Introduction to Modern Astrophysics", "Carroll", "Ostlie", "Stellar Interiors",
                   "Hansen", "Kawaler", "Trimble", "3.68e22", "4.34e25", "0.2 (1 + X)"):  # fmt: skip
        assert needed in citation


# ---------------------------------------------------------------------------
# Building and installing (slow).


def run(command, **options):
    result = subprocess.run(
        [str(part) for part in command], capture_output=True, text=True, check=False, **options
    )
    assert result.returncode == 0, " ".join(map(str, command)) + "\n" + result.stdout + result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", out, REPOSITORY])
    [sdist] = out.glob("sorvanith-*.tar.gz")
    [wheel] = out.glob("sorvanith-*.whl")
    return sdist, wheel


@pytest.fixture(scope="module")
def unpacked_sdist(dist, tmp_path_factory):
    sdist, _ = dist
    target = tmp_path_factory.mktemp("sdist")
    with tarfile.open(sdist) as archive:
        archive.extractall(target, filter="data")
    [root] = target.iterdir()
    return root


def fresh_environment(path):
    run([sys.executable, "-m", "venv", "--without-pip", path])
    return path / "bin" / "python"


def copy_test_tools(target):
    """pytest and what it needs, copied from this environment into `target`."""
    pending, copied = ["pytest"], set()
    while pending:
        distribution = importlib.metadata.distribution(pending.pop())
        if distribution.metadata["Name"].lower() in copied:
            continue
        copied.add(distribution.metadata["Name"].lower())
        for file in distribution.files:
            source = Path(distribution.locate_file(file))
            if source.is_file() and ".." not in file.parts:
                (target / file).parent.mkdir(parents=True, exist_ok=True)
                (target / file).write_bytes(source.read_bytes())
        for requirement in map(Requirement, distribution.requires or []):
            if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
                pending.append(requirement.name)
    return target


@pytest.fixture(scope="module")
def tools(tmp_path_factory):
    return copy_test_tools(tmp_path_factory.mktemp("tools"))


def run_header_tests(python, unpacked_sdist, tools, cwd):
    environment = {**os.environ, "PYTHONPATH": str(tools), "PYTHONNOUSERSITE": "1"}
    report = run(
        [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", unpacked_sdist,
         *(unpacked_sdist / test for test in HEADER_TESTS)],
        cwd=cwd, env=environment,
    )  # fmt: skip
    # Only what needs the test-only modules, which no user's build has, is skipped.
    [(passed, skipped)] = re.findall(r"^(\d+) passed(?:, (\d+) skipped)? in ", report, re.MULTILINE)
    for_testing = re.findall(
        r"^SKIPPED \[(\d+)\] .*No module named '_sorvanith_testing'$", report, re.MULTILINE
    )
    assert int(passed) >= 50 and sum(map(int, for_testing)) == int(skipped or 0)


WHERE_AND_WHAT = """
import json, sys, sorvanith
print(json.dumps({"prefix": sys.prefix, "package": sorvanith.__file__, "version": sorvanith.__version__}))
"""


def assert_installed_in(python, tmp_path):
    report = run([python, "-I", "-c", WHERE_AND_WHAT], cwd=tmp_path)
    where = json.loads(report)
    assert Path(where["package"]).is_relative_to(where["prefix"]) and where["prefix"] == str(
        python.parent.parent
    )
    assert where["version"] == written_version()


slow = pytest.mark.slow


@slow
def test_the_sdist_holds_the_sources_the_header_examples_and_their_tests(unpacked_sdist):
    for name in ("LICENSE", "CHANGELOG.md", "CITATION.cff", "README.md", "pyproject.toml", "CMakeLists.txt",
                 "src/radiation/opacity/sorvanith_opacity.h", "python/sorvanith/_version.py",
                 "examples/optical_depth/optical_depth.c", "examples/consumer_c/opacity_consumer_c.c",
                 "tests/raw_threads/raw_thread_calls.c", *HEADER_TESTS):  # fmt: skip
        assert (unpacked_sdist / name).is_file(), name
    assert not [path for path in unpacked_sdist.rglob("*") if path.name in (".venv", "build", "dist")]


@slow
def test_the_sdist_alone_builds_and_installs_in_a_fresh_environment(unpacked_sdist, dist, tools, tmp_path):
    sdist, _ = dist
    venv = tmp_path / "venv"
    python = fresh_environment(venv)
    # Built by pip from the sdist alone, in a directory of its own, and
    # installed under the fresh environment's prefix.
    run([sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-build-isolation",
         "--no-deps", "--no-index", "--ignore-installed", "--prefix", venv, sdist], cwd=tmp_path)  # fmt: skip
    assert_installed_in(python, tmp_path)
    run_header_tests(python, unpacked_sdist, tools, tmp_path)


def glibc_minor():
    library, version = platform.libc_ver()
    assert library == "glibc"
    return int(version.split(".")[1])


@pytest.fixture(scope="module")
def manylinux_wheel(dist, tmp_path_factory):
    _, wheel = dist
    out = tmp_path_factory.mktemp("repaired")
    tools_on_path = {**os.environ, "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}
    run([Path(sys.executable).parent / "auditwheel", "repair", "--wheel-dir", out, wheel], env=tools_on_path)
    [repaired] = out.glob("sorvanith-*.whl")
    return repaired


@slow
def test_the_wheel_is_tagged_for_a_manylinux_policy_this_glibc_allows(manylinux_wheel):
    [(major, minor, machine)] = re.findall(
        r"-cp313-cp313-manylinux_(\d+)_(\d+)_(\w+)\.whl$", manylinux_wheel.name
    )
    assert (int(major), machine) == (2, platform.machine()) and int(minor) <= glibc_minor()
    with zipfile.ZipFile(manylinux_wheel) as archive:
        names = archive.namelist()
        [metadata] = [name for name in names if name.endswith(".dist-info/METADATA")]
        lines = archive.read(metadata).decode().splitlines()
    assert f"Version: {written_version()}" in lines and "License-Expression: MIT" in lines
    assert [name for name in names if name.endswith(".dist-info/licenses/LICENSE")]
    assert "sorvanith/include/sorvanith_opacity.h" in names
    # The README names the platforms the wheel covers.
    assert f"manylinux_{major}_{minor}_{machine}" in (REPOSITORY / "README.md").read_text()


@slow
def test_the_manylinux_wheel_installs_and_works_in_a_fresh_environment(
    manylinux_wheel, unpacked_sdist, tools, tmp_path
):
    python = fresh_environment(tmp_path / "venv")
    run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--disable-pip-version-check",
         "--no-index", "--no-deps", manylinux_wheel])  # fmt: skip
    assert_installed_in(python, tmp_path)
    run_header_tests(python, unpacked_sdist, tools, tmp_path)


def install_lines():
    """The README's commands for installing and trying the package, as written."""
    text = (REPOSITORY / "README.md").read_text()
    start = text.index("\n## Installing\n")
    section = text[start : text.index("\n## ", start + 1)]
    return [line.strip() for line in section.splitlines() if re.match(r"^    (pip install|python -m) ", line)]


def test_the_readme_shows_its_install_lines():
    lines = install_lines()
    assert [line.split()[:2] for line in lines] == [["pip", "install"]] * 2 + [["python", "-m"]] + [
        ["pip", "install"]
    ]


@slow
def test_the_readme_install_lines_run_as_written(dist, manylinux_wheel, tmp_path):
    sdist, _ = dist
    (tmp_path / "dist").mkdir()
    for built in (sdist, manylinux_wheel):
        (tmp_path / "dist" / built.name).write_bytes(built.read_bytes())
    # An activated fresh environment with pip, as a user has one.
    run([sys.executable, "-m", "venv", tmp_path / "venv"])
    environment = {
        **os.environ,
        "PATH": f"{tmp_path / 'venv' / 'bin'}{os.pathsep}{os.environ['PATH']}",
        "VIRTUAL_ENV": str(tmp_path / "venv"),
        "PIP_CONSTRAINT": str(REPOSITORY / "requirements-dev.txt"),  # CI's versions of what pip fetches
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PYTHONNOUSERSITE": "1",
    }
    environment.pop("PYTHONPATH", None)
    for line in install_lines():
        output = run(["bash", "-c", line], cwd=tmp_path, env=environment)
        if line.startswith("python -m sorvanith.demo"):
            assert output.count("kappa0 =") == 3
    # The extra came with the last line: the demo draws its maps.
    run(["bash", "-c", "python -m sorvanith.demo --output-dir maps"], cwd=tmp_path, env=environment)
    assert (tmp_path / "maps" / "kramers_es_log_kappa.png").is_file()
