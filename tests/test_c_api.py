"""The C interface as other extension modules meet it.

The consumer examples, one in C and one in C++, and the README's consumer are
built here with the compiler directly, against the header installed with the
package and the interpreter's own headers only, and must give what the
evaluator gives, bit for bit, on objects of the class, of a Python subclass
and of a C-level subclass that replaces _log_opacity.  A consumer built
against a header of another ABI version or of a newer feature version than the
package's, or meeting a root type too small for the base record, refuses to
load; one built against an older feature version loads; a header whose layout
changed does not compile.
"""

import math
import re
import struct
import subprocess
import sys
import sysconfig
import types

import pytest
from consumer_support import (
    C_COMPILER,
    CXX_COMPILER,
    EXAMPLES,
    REPOSITORY,
    bits,
    build,
    compile_module,
    evaluator_values,
    installed_include,
    load,
)
from kramers_class_support import module_entries
from kramers_names import OPACITY_ENTRY, SIBLING_NAME

from sorvanith.radiation.opacity import opacity_base
from sorvanith.radiation.opacity.grey_opacity.rosseland import (
    KramersBFESOpacity,
    KramersESOpacity,
    KramersFFESOpacity,
)
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase, C_OpacityBase

CONSUMERS = {
    "c": ("opacity_consumer_c", EXAMPLES / "consumer_c" / "opacity_consumer_c.c", C_COMPILER),
    "c++": ("opacity_consumer_cpp", EXAMPLES / "consumer_cpp" / "opacity_consumer_cpp.cpp", CXX_COMPILER),
}


class Subclassed(C_KramersESOpacity):
    pass


@pytest.fixture(scope="module", params=CONSUMERS)
def consumer(request, tmp_path_factory):
    return build(*CONSUMERS[request.param], tmp_path_factory.mktemp(request.param))


POINTS = [
    (rho, T)
    for rho in (0.0, 1e-12, 1e-9, 1e-3, 1.0, 1e3, math.inf, -1.0, math.nan)
    for T in (0.0, 1e3, 1e4, 1e6, 1e9, math.inf)
]
OBJECTS = {
    "free-free": C_KramersESOpacity(3.68e22 * 0.98 * 1.7),
    "bound-free": C_KramersESOpacity(4.34e25 * 0.02 * 1.7, 0.34),
    "no-scattering": C_KramersESOpacity(1.0, 0.0),
    "python-subclass": Subclassed(3.68e22, 0.2),
    "public-es": KramersESOpacity(3.68e22, 0.2),
    "public-free-free": KramersFFESOpacity(0.7, 0.02),
    "public-bound-free": KramersBFESOpacity(0.7, 0.02),
}


@pytest.mark.parametrize("name", OBJECTS)
def test_the_four_operations_give_what_the_evaluator_gives(consumer, name):
    obj = OBJECTS[name]
    for rho, T in POINTS:
        expected = bits(evaluator_values(obj, rho, T))
        assert bits(consumer.call_all(obj, rho, T)) == expected, (rho, T)
        assert bits(consumer.call_with_type_table(C_KramersESOpacity, obj, rho, T)) == expected


@pytest.mark.parametrize("obj", [C_KramersESOpacity(1.0), Subclassed(1.0)])
def test_objects_point_at_the_table_the_class_publishes(consumer, obj):
    published, own = consumer.table_addresses(C_KramersESOpacity, obj)
    assert published == own != 0


def test_a_python_subclass_publishes_no_table_of_its_own(consumer):
    with pytest.raises(KeyError, match="__pyx_vtable__"):
        consumer.call_with_type_table(Subclassed, Subclassed(1.0), 1e-9, 1e4)


@pytest.mark.parametrize("obj", [None, 1.0, C_KramersESOpacity])
def test_only_opacity_objects_are_called(consumer, obj):
    with pytest.raises(TypeError, match="expected an opacity object"):
        consumer.call_all(obj, 1e-9, 1e4)


def test_an_abstract_entry_raises_in_the_consumer(consumer):
    with pytest.raises(NotImplementedError, match=r"^_opacity\(\)"):
        consumer.call_all(C_GreyOpacityBase(), 1e-9, 1e4)


@pytest.fixture
def replaced():
    probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
    return probe.ReplacedLogOpacity(3.68e22)


def test_a_replaced_entry_is_honoured_and_its_error_reported(consumer, replaced):
    replaced.replacement = 1.25
    values = consumer.call_all(replaced, 1e-9, 1e4)
    assert values[1] == 1.25 and values[0] == math.exp(1.25)
    assert bits(values) == bits(evaluator_values(replaced, 1e-9, 1e4))
    replaced.raises = True
    with pytest.raises(ValueError, match="replaced _log_opacity refuses") as raised:
        consumer.call_all(replaced, 1e-9, 1e4)
    assert module_entries(raised.value) == [OPACITY_ENTRY]


# ---------------------------------------------------------------------------
# The header's versions and the package's: checked when a consumer loads.


def version_line(name):
    return re.compile(rf"^#define SORVANITH_OPACITY_{name}_VERSION (\d+)$", re.MULTILINE)


def header_version(include, name):
    [version] = version_line(name).findall((include / "sorvanith_opacity.h").read_text())
    return int(version)


ABI = header_version(installed_include(), "ABI")
FEATURE = header_version(installed_include(), "FEATURE")


def test_the_package_publishes_the_versions_of_its_header():
    assert (opacity_base.C_ABI_VERSION, opacity_base.C_FEATURE_VERSION) == (ABI, FEATURE)
    assert ABI >= 1 and FEATURE >= 2  # the bulk call is feature 2
    assert opacity_base.C_API_VERSION == ABI  # what older headers compare


def header_with(tmp_path, **versions):
    """A copy of the installed header with other version numbers."""
    other = tmp_path / "include"
    other.mkdir()
    text = (installed_include() / "sorvanith_opacity.h").read_text()
    for name, value in versions.items():
        text = version_line(name).sub(f"#define SORVANITH_OPACITY_{name}_VERSION {value}", text)
    (other / "sorvanith_opacity.h").write_text(text)
    return other


ABI_REFUSAL = (
    "module compiled against sorvanith_opacity.h ABI version {header} but the installed sorvanith "
    f"package has ABI version {{package}} ({SIBLING_NAME}.C_ABI_VERSION); rebuild this module against "
    "the installed package's header (sorvanith.get_include())"
)
FEATURE_REFUSAL = (
    "module was compiled against sorvanith_opacity.h feature version {header} but the installed "
    f"sorvanith package has feature version {{package}} ({SIBLING_NAME}.C_FEATURE_VERSION); install a "
    "sorvanith package of feature version {header} or later, or rebuild this module against the "
    "installed package's header (sorvanith.get_include())"
)


@pytest.mark.parametrize("compiler", ["c", "c++"])
def test_a_consumer_built_against_a_lower_feature_version_loads(compiler, tmp_path):
    consumer = build(*CONSUMERS[compiler], tmp_path, include=header_with(tmp_path, FEATURE=FEATURE - 1))
    obj = OBJECTS["free-free"]
    assert bits(consumer.call_all(obj, 1e-9, 1e4)) == bits(evaluator_values(obj, 1e-9, 1e4))


@pytest.mark.parametrize(
    "versions, message",
    [
        ({"ABI": ABI + 1}, ABI_REFUSAL.format(header=ABI + 1, package=ABI)),
        ({"ABI": ABI - 1}, ABI_REFUSAL.format(header=ABI - 1, package=ABI)),
        ({"FEATURE": FEATURE + 1}, FEATURE_REFUSAL.format(header=FEATURE + 1, package=FEATURE)),
    ],
    ids=["newer ABI", "older ABI", "newer feature"],
)
def test_a_consumer_of_another_abi_or_a_newer_feature_version_is_refused_naming_both(
    versions, message, tmp_path
):
    with pytest.raises(ImportError) as refused:
        build(*CONSUMERS["c"], tmp_path, include=header_with(tmp_path, **versions))
    assert str(refused.value) == message


# A member added to the table or the record: the header no longer compiles.
BROKEN_LAYOUTS = {
    "fifth entry": (
        "    double (*_dlogkappa_dlogT)(PyObject *self, double log_T, double log_rho);\n",
        "    double (*_dlogkappa_dlogT)(PyObject *self, double log_T, double log_rho);\n"
        "    double (*_fifth)(PyObject *self, double log_T, double log_rho);\n",
        "the table holds the four entries and nothing else",
    ),
    "field before vtable_ptr": (
        "PyObject_HEAD const sorvanith_opacity_vtable *vtable_ptr;",
        "PyObject_HEAD int flags; const sorvanith_opacity_vtable *vtable_ptr;",
        "vtable_ptr follows the object header",
    ),
}


@pytest.mark.parametrize("compiler", ["c", "c++"])
@pytest.mark.parametrize("layout", BROKEN_LAYOUTS)
def test_the_layout_is_checked_when_the_header_compiles(compiler, layout, tmp_path):
    before, after, message = BROKEN_LAYOUTS[layout]
    name, source, command = CONSUMERS[compiler]
    text = (installed_include() / "sorvanith_opacity.h").read_text()
    assert before in text
    (tmp_path / "sorvanith_opacity.h").write_text(text.replace(before, after))
    result = subprocess.run(
        [*command, "-fsyntax-only", "-I" + sysconfig.get_path("include"), "-I" + str(tmp_path), str(source)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode != 0 and message in result.stderr, result.stderr


@pytest.fixture(scope="module")
def consumer_library(tmp_path_factory):
    name, source, compiler = CONSUMERS["c"]
    return name, compile_module(name, source, compiler, tmp_path_factory.mktemp("library"))


class Narrow:
    """A root type whose instances end before vtable_ptr would begin."""

    __slots__ = ()


NARROW_SIZE = Narrow.__basicsize__
BASE_RECORD = object.__basicsize__ + struct.calcsize("P")  # object header, vtable_ptr
ROOT = {"C_OpacityBase": C_OpacityBase}
VERSIONS = {"C_ABI_VERSION": ABI, "C_FEATURE_VERSION": FEATURE}
SIBLINGS = {
    "matching": (VERSIONS | ROOT, None),
    "a newer feature version": (VERSIONS | ROOT | {"C_FEATURE_VERSION": FEATURE + 5}, None),
    "a far newer feature version": (VERSIONS | ROOT | {"C_FEATURE_VERSION": 2**70}, None),
    "no versions, as before them": (
        {"C_API_VERSION": ABI} | ROOT,
        ABI_REFUSAL.format(header=ABI, package=None),
    ),
    "ABI version as text": (
        VERSIONS | ROOT | {"C_ABI_VERSION": str(ABI)},
        ABI_REFUSAL.format(header=ABI, package=repr(str(ABI))),
    ),
    "ABI version as True": (
        VERSIONS | ROOT | {"C_ABI_VERSION": True},
        ABI_REFUSAL.format(header=ABI, package=True),
    ),
    "ABI version beyond a long": (
        VERSIONS | ROOT | {"C_ABI_VERSION": 2**70},
        ABI_REFUSAL.format(header=ABI, package=2**70),
    ),
    "no feature version": (
        {"C_ABI_VERSION": ABI} | ROOT,
        FEATURE_REFUSAL.format(header=FEATURE, package=None),
    ),
    "an older feature version": (
        VERSIONS | ROOT | {"C_FEATURE_VERSION": FEATURE - 1},
        FEATURE_REFUSAL.format(header=FEATURE, package=FEATURE - 1),
    ),
    "feature version as a float": (
        VERSIONS | ROOT | {"C_FEATURE_VERSION": float(FEATURE)},
        FEATURE_REFUSAL.format(header=FEATURE, package=float(FEATURE)),
    ),
    "narrow root": (
        VERSIONS | {"C_OpacityBase": Narrow},
        f"{SIBLING_NAME}.C_OpacityBase instances are {NARROW_SIZE} bytes, "
        f"smaller than the {BASE_RECORD}-byte base record of sorvanith_opacity.h (ABI version {ABI})",
    ),
}


@pytest.mark.parametrize("case", SIBLINGS)
def test_the_import_helper_checks_the_installed_root_type(case, consumer_library, monkeypatch):
    attributes, message = SIBLINGS[case]
    sibling = types.ModuleType(SIBLING_NAME)
    sibling.__dict__.update(attributes)
    monkeypatch.setitem(sys.modules, SIBLING_NAME, sibling)
    if message is None:
        obj = C_KramersESOpacity(3.68e22)
        assert bits(load(*consumer_library).call_all(obj, 1e-9, 1e4)) == bits(
            evaluator_values(obj, 1e-9, 1e4)
        )
        return
    with pytest.raises(ImportError) as refused:
        load(*consumer_library)
    assert str(refused.value) == message


# ---------------------------------------------------------------------------
# The README's consumer, compiled as it stands there.


@pytest.fixture(scope="module")
def readme_consumer(tmp_path_factory):
    readme = (REPOSITORY / "README.md").read_text()
    section = readme[readme.index("## From C or C++") :]
    snippet = section[section.index("```c\n") + 5 : section.index("```\n", section.index("```c\n") + 5)]
    directory = tmp_path_factory.mktemp("readme")
    (directory / "my_solver.c").write_text(snippet)
    return build("my_solver", directory / "my_solver.c", C_COMPILER, directory)


def test_the_readme_consumer_calls_with_and_without_the_lock(readme_consumer):
    obj = OBJECTS["free-free"]
    kappa, _, _, by_T = evaluator_values(obj, 1e-9, 1e4)
    assert bits([readme_consumer.kappa(obj, 1e-9, 1e4), readme_consumer.dlnk_dlnT(obj, 1e-9, 1e4)]) == bits(
        [kappa, by_T]
    )
    for call, entry in ((readme_consumer.kappa, "_opacity"), (readme_consumer.dlnk_dlnT, "_dlogkappa_dlogT")):
        with pytest.raises(NotImplementedError, match=rf"^{entry}\(\)"):
            call(C_GreyOpacityBase(), 1e-9, 1e4)
        with pytest.raises(TypeError, match="expected an opacity object"):
            call(None, 1e-9, 1e4)
