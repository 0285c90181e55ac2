#!/usr/bin/env bash
# Prints the path of a Python 3.13 interpreter with its development headers,
# venv and the interpreter's own test modules; installs Debian's where the
# distribution has them.  Exits non-zero with a message naming what is missing.
set -euo pipefail

usable() {
    "$1" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os, venv, ensurepip, _testcapi
assert sys.version_info[:2] == (3, 13)
assert os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))
PY
}

candidates() {
    command -v python3.13 2>/dev/null || true
    local root
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root)
    else
        root=${PYENV_ROOT:-$HOME/.pyenv}
    fi
    ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r || true
    echo /usr/bin/python3.13
}

find_one() {
    local python
    while read -r python; do
        if [ -n "$python" ] && [ -x "$python" ] && usable "$python"; then
            echo "$python"
            return 0
        fi
    done < <(candidates)
    return 1
}

if find_one; then
    exit 0
fi

# Debian: python3.13 with headers, venv and the test modules.
if command -v apt-get >/dev/null 2>&1; then
    packages="python3.13 python3.13-dev python3.13-venv libpython3.13-testsuite"
    echo "find-python: installing Debian's $packages" >&2
    if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
    if $sudo apt-get update -qq >&2 && apt-cache show python3.13-dev >/dev/null 2>&1; then
        if DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $packages >&2 && find_one; then
            exit 0
        fi
    fi
fi

cat >&2 <<'MSG'
find-python: no usable Python 3.13 found.
Needed: a python3.13 on PATH or under pyenv (versions/3.13.*), with its
development headers (Python.h), venv and ensurepip, and the interpreter's test
module _testcapi; on Debian the packages python3.13, python3.13-dev,
python3.13-venv and libpython3.13-testsuite provide them.
MSG
exit 1
