"""The optional extras in the built metadata: lower bounds that admit the
versions CI pins (requirements-dev.txt) and every newer one, so that
installing an extra never downgrades a user's library."""

import re
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

PINS_FILE = Path(__file__).resolve().parent.parent / "requirements-dev.txt"
EXTRAS = metadata.metadata("sorvanith").get_all("Provides-Extra") or []


def pins():
    found = {}
    for line in PINS_FILE.read_text().splitlines():
        match = re.fullmatch(r"([A-Za-z0-9_.\-]+)==(\S+)", line.strip())
        if match:
            found[canonicalize_name(match[1])] = Version(match[2])
    return found


def extra_requirements(extra):
    requirements = [Requirement(text) for text in metadata.requires("sorvanith") or []]
    return [r for r in requirements if r.marker is not None and r.marker.evaluate({"extra": extra})]


def test_the_extras_are_there():
    assert {"plot", "distributed"} <= set(EXTRAS)


@pytest.mark.parametrize("extra", EXTRAS)
def test_an_extra_admits_the_pinned_version_and_newer_ones(extra):
    pinned = pins()
    requirements = extra_requirements(extra)
    assert requirements, f"no requirement for the extra {extra!r} in the built metadata"
    for requirement in requirements:
        pin = pinned.get(canonicalize_name(requirement.name))
        assert pin is not None, f"{requirement.name} has no exact pin in requirements-dev.txt"
        newer = [
            Version(f"{pin.major}.{pin.minor}.{pin.micro + 1}"),
            Version(f"{pin.major + 1}.0"),
            Version("9999.0"),
        ]
        for version in [pin, *newer]:
            assert requirement.specifier.contains(version), (str(requirement), str(version))
        assert requirement.specifier, f"{requirement} has no lower bound"


def test_numpy_is_a_dependency_of_its_own_with_a_lower_bound():
    # Every method, holds() and the demo need it after a bare `pip install sorvanith`.
    requirements = [Requirement(text) for text in metadata.requires("sorvanith") or []]
    [numpy] = [r for r in requirements if r.marker is None]
    assert canonicalize_name(numpy.name) == "numpy" and numpy.specifier
    pin = pins()["numpy"]
    assert numpy.specifier.contains(pin) and numpy.specifier.contains(Version(f"{pin.major + 1}.0"))
