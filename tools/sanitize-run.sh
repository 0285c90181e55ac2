#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UBSan (gcc's runtimes)
# into build/asan/site, next to the normal install, and runs the whole pytest
# suite under them with PYTHONMALLOC=malloc, so that the sanitizers see every
# block.  Every report goes to a file under build/asan/reports; the run fails
# when any Python process wrote one.  Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-.venv/bin/python}
site=build/asan/site
reports=build/asan/reports

tools/install-tools.sh sanitizers

"$python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
    --upgrade --target "$site" -Cbuild-dir=build/asan/cmake \
    -Ccmake.define.SORVANITH_WERROR=ON -Ccmake.define.SORVANITH_TEST_MODULES=ON \
    -Ccmake.define.SORVANITH_SANITIZE=ON .

asan=$(g++ -print-file-name=libasan.so)
[ -e "$asan" ] || { echo "sanitize-run: gcc's libasan.so not found" >&2; exit 1; }
# The C++ runtime comes right after it, so that the sanitizer finds
# __cxa_throw at start-up: C++ extensions that the tests load later (numpy,
# matplotlib's helpers) throw exceptions of their own.
cxx_runtime=$(readlink -f "$(g++ -print-file-name=libstdc++.so)")
rm -rf "$reports"
mkdir -p "$reports"

# The runtime must come first in every process, hence LD_PRELOAD; tools that
# the tests start (compilers, cmake) inherit it too, and their reports are
# kept apart by executable name.  Leak reports do not change exit codes: the
# count below judges them.
export LD_PRELOAD="$asan $cxx_runtime"
export PYTHONMALLOC=malloc
export PYTHONPATH="$PWD/tools/sanitizer:$PWD/$site${PYTHONPATH:+:$PYTHONPATH}"
export SORVANITH_SANITIZED=1
# intercept_tls_get_addr=0: gcc 12's LeakSanitizer records each thread's
# dynamically loaded TLS blocks through __tls_get_addr and, for a block that
# starts 16 bytes into a page, takes the 16 bytes before it for glibc 2.19's
# block header; under ASan those are the allocator's own chunk header, so the
# check then scans a made-up range and its tracer dies of SIGSEGV ("Tracer
# caught signal 11"), the process's leak check undone.  The blocks are heap
# chunks that each thread's dtv points to, so the check still finds what
# they hold.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$PWD/$reports/report:log_exe_name=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/reliability/lsan.supp:exitcode=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$reports/report:log_exe_name=1"

# Left out: the benchmark smoke test runs valgrind, which cannot run a process
# that carries the ASan runtime (valgrind-smoke.sh covers memcheck instead);
# the wheel and distribution tests build and install into fresh environments
# whose tools inherit the runtime: packaging, not memory, and the normal run
# has them; and the Dask test, whose worker processes leave a few blocks of
# Dask's own unreachable at exit even when they only add two numbers (the
# evaluator's memory is checked by its own tests).
status=0
"$python" -m pytest -p no:cacheprovider --deselect tests/test_bench_smoke.py \
    --deselect tests/test_wheel.py --deselect tests/test_distribution.py \
    --deselect tests/test_dask.py "$@" || status=$?
unset LD_PRELOAD
"$python" tools/count-sanitizer-reports.py "$reports" || status=1
exit $status
