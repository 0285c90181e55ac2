"""Building extension modules the way a consumer of sorvanith_opacity.h does.

Each module is compiled with the compiler directly, against the header
installed with the package and the interpreter's own headers only, and
loaded from its file.  -ffp-contract=off keeps a consumer's own arithmetic
rounded as Python rounds it, so that its results can be compared bit for bit.
"""

import importlib.util
import os
import subprocess
import sysconfig
from pathlib import Path

from law_oracle import bit_list as bits  # noqa: F401  (the consumer tests' name)
from law_oracle import log as libm_log

import sorvanith
from sorvanith.radiation.opacity import _evaluator as evaluator  # the C layer: silent at invalid points

REPOSITORY = Path(__file__).resolve().parent.parent
EXAMPLES = REPOSITORY / "examples"
C_COMPILER = [os.environ.get("CC", "cc"), "-std=c11"]
CXX_COMPILER = [os.environ.get("CXX", "c++"), "-std=c++20"]


def installed_include():
    include = Path(sorvanith.get_include()).resolve()
    assert (include / "sorvanith_opacity.h").is_file()
    assert not include.is_relative_to(REPOSITORY / "src")
    return include


def compile_module(name, source, compiler, directory, include=None, flags=()):
    target = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [
        *compiler, "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", "-fPIC", "-shared",
        "-I" + sysconfig.get_path("include"), "-I" + str(include or installed_include()),
        *flags, str(source), "-o", str(target), "-lm",
    ]  # fmt: skip
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    assert result.returncode == 0, " ".join(command) + "\n" + result.stderr
    return target


def load(name, target):
    spec = importlib.util.spec_from_file_location(name, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build(name, source, compiler, directory, include=None, flags=()):
    return load(name, compile_module(name, source, compiler, directory, include, flags))


def evaluator_values(obj, rho, T):
    """The four entries at one point, through the package's own caller."""
    log_T, log_rho = libm_log(T), libm_log(rho)
    return (
        evaluator.opacity(obj, rho, T),
        evaluator.log_opacity(obj, log_T, log_rho),
        evaluator.dlogkappa_dlogrho(obj, log_T, log_rho),
        evaluator.dlogkappa_dlogT(obj, log_T, log_rho),
    )
