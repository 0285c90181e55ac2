"""LeakSanitizer's check finishes in a process whose threads hold blocks of
dynamically loaded thread-local storage (tools/sanitize-run.sh).

Every extension module with `thread_local` data (the ufuncs' progress record
among them) gets such a block in each thread that touches it, a heap chunk
that glibc allocates.  gcc 12's runtime, recording these blocks through
`__tls_get_addr`, takes one that starts 16 bytes into a page for glibc 2.19's
layout and reads a range to scan from the allocator's chunk header: the
check's tracer then dies of SIGSEGV and that process's leak check never
happens.  The fixture below makes such blocks in every thread; the run's
options must let the check finish there, and find no leak in what the
blocks hold.
"""

import os
import shutil
import subprocess
import sys

import pytest
from reliability_support import SANITIZED

pytestmark = pytest.mark.skipif(not SANITIZED, reason="LeakSanitizer runs in tools/sanitize-run.sh only")

# Each thread's block: one pointer to a heap block that only the thread-local
# variable holds, so a check that did not scan the blocks would report it.
LIBRARY = r"""
#include <stdlib.h>
__thread void *held;
int hold(void) {
    if (held == NULL) held = malloc(1234);
    return held != NULL;
}
void drop(void) {
    free(held);
    held = NULL;
}
"""

CHILD = r"""
import ctypes, sys, threading
library = ctypes.CDLL(sys.argv[1])
threads = 16
ready = threading.Barrier(threads + 1)
release = threading.Event()
def touch():
    library.hold()
    ready.wait()
    release.wait()
    library.drop()
workers = [threading.Thread(target=touch) for _ in range(threads)]
for worker in workers:
    worker.start()
ready.wait()
library.hold()
ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
print("checked", flush=True)
release.set()
for worker in workers:
    worker.join()
library.drop()
"""


def test_leak_check_finishes_beside_thread_local_blocks(tmp_path):
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler")
    source = tmp_path / "held.c"
    source.write_text(LIBRARY)
    library = tmp_path / "libheld.so"
    subprocess.run([compiler, "-O2", "-fPIC", "-shared", str(source), "-o", str(library)], check=True)
    # The child's reports go to a folder of this test's: what it says is
    # judged here, not by the run's count.
    log = tmp_path / "report"
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + f":log_path={log}")
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(library)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,  # a hang guard only
    )
    reports = "".join(path.read_text(errors="replace") for path in tmp_path.glob("report*"))
    assert child.returncode == 0 and child.stdout == "checked\n", child.stderr + reports
    assert "Tracer caught" not in reports and "ERROR:" not in reports, reports
