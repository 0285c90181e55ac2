"""Shared pieces of the reliability campaigns: names, modes and figures.

Two environment variables steer the campaigns:

SORVANITH_CAMPAIGN=1   the full campaigns of `make check` (fault injection over
                       every allocation, 16 threads x 1,000,000 calls, long
                       fuzzing); without it `make test` runs the short forms.
SORVANITH_SANITIZED=1  set by tools/sanitize-run.sh: the interpreter runs under
                       AddressSanitizer with PYTHONMALLOC=malloc, where
                       sys.getallocatedblocks() is always 0, so block counts
                       are left to LeakSanitizer.
SORVANITH_FIGURES_DIR  where each campaign writes its counts as JSON, for
                       tools/reliability-figures.py.
"""

import json
import os
import subprocess
import sys
import tempfile

import pytest

CAMPAIGN = os.environ.get("SORVANITH_CAMPAIGN") == "1"
SANITIZED = os.environ.get("SORVANITH_SANITIZED") == "1"

campaign_only = pytest.mark.skipif(
    not CAMPAIGN, reason="full campaign: run by `make check` (SORVANITH_CAMPAIGN=1)"
)


def record_figures(name, figures):
    """Writes one campaign's counts for the figures page, when asked to."""
    directory = os.environ.get("SORVANITH_FIGURES_DIR")
    if not directory:
        return
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name + ".json"), "w", encoding="utf-8") as stream:
        json.dump(figures, stream, indent=1, sort_keys=True)


_HELPERS = [
    os.path.dirname(os.path.abspath(__file__)),
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
]


def run_python(code, *args, timeout=600, hash_seed=None):
    """Runs `code` in a fresh interpreter (the module keeps process-wide state).
    The child starts in an empty folder of its own and without it on sys.path
    (-P), so that nothing another process does in the current folder reaches
    it; the test helpers come first on its sys.path.  A fixed `hash_seed`
    makes block counts repeatable: dictionary layouts follow the string
    hashes.  `timeout` guards against a hang only."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(_HELPERS + [p for p in [env.get("PYTHONPATH")] if p])
    if hash_seed is not None:
        env["PYTHONHASHSEED"] = str(hash_seed)
    with tempfile.TemporaryDirectory(prefix="sorvanith-child-") as folder:
        return subprocess.run(
            [sys.executable, "-P", "-c", code, *map(str, args)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
            cwd=folder,
        )


def last_entry(exc):
    """(name, file, line) of the newest traceback entry of `exc`."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return code.co_name, code.co_filename, tb.tb_lineno
