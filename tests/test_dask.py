"""Beyond one process: a chunked 10^6-point grid evaluated through
dask.array.map_blocks on a dask.distributed local cluster of two worker
processes (loopback only, no dashboard), bit-identical to the local evaluation.
The cluster runs the example examples/dask_grid.py gives.

Every wait is bounded: the cluster's start and close, and each test, run under
a hang guard far above their normal few seconds, so that a fault that makes a
task wait for ever (an object that cannot travel, a worker that never
answers) fails the test instead of hanging the run."""

import contextlib
import importlib.util
import os
import signal
import sys
from pathlib import Path

import pytest
from law_oracle import bit_array as bits

pytest.importorskip("dask.distributed")
np = pytest.importorskip("numpy")
psutil = pytest.importorskip("psutil")

from dask.distributed import Client, get_task_stream  # noqa: E402

from sorvanith import KramersBFESOpacity, KramersFFESOpacity  # noqa: E402
from sorvanith.radiation.opacity import evaluator  # noqa: E402

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_grid.py"
HANG_GUARD = 120  # seconds; the cluster starts and answers within a few


class Hang(BaseException):
    """A wait ran past HANG_GUARD.  Not an Exception, so that no handler of
    Dask's on the way (a deserialisation retry, say) takes it for a failure
    to recover from."""


@contextlib.contextmanager
def hang_guard(what):
    """Raises Hang in the main thread when the block runs past HANG_GUARD,
    and again every second until the block ends: the alarm interrupts any
    wait there, Dask's included."""

    def expire(signum, frame):
        raise Hang(f"{what} took more than {HANG_GUARD} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, HANG_GUARD, 1.0)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(autouse=True)
def bounded_test(request):
    with hang_guard(request.node.name):
        yield


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("dask_grid", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    yield module
    del sys.modules[spec.name]


@pytest.fixture(scope="module")
def client(example, tmp_path_factory):
    stack = contextlib.ExitStack()
    try:
        with hang_guard("starting the cluster"):
            directory = str(tmp_path_factory.mktemp("dask"))
            cluster = stack.enter_context(
                example.local_cluster(2, local_directory=directory, death_timeout=HANG_GUARD)
            )
            client = stack.enter_context(Client(cluster, timeout=HANG_GUARD))
            # The tasks name the example's functions; the workers import it as we do.
            client.upload_file(str(EXAMPLE))
        yield client
    finally:
        with hang_guard("closing the cluster"):
            stack.close()


def test_the_cluster_is_two_worker_processes_listening_on_loopback_only(client):
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    assert len(client.scheduler_info()["workers"]) == 2
    workers = set(client.run(os.getpid).values())
    assert len(workers) == 2 and os.getpid() not in workers
    # The scheduler runs in this process, each worker under a nanny process.
    processes = [psutil.Process(), *(psutil.Process(pid) for pid in workers)]
    processes += [process.parent() for process in processes[1:]]
    listening = [
        c.laddr for p in processes for c in p.net_connections("inet") if c.status == psutil.CONN_LISTEN
    ]
    assert listening and {address.ip for address in listening} == {"127.0.0.1"}
    assert "distributed.dashboard.scheduler" not in sys.modules


@pytest.mark.parametrize(
    "opacity", [KramersBFESOpacity(0.7, 0.02), KramersFFESOpacity(0.75, 0.001)], ids=repr
)
def test_a_chunked_grid_on_the_cluster_is_bit_identical_to_the_local_evaluation(example, client, opacity):
    rho_axis, T_axis = example.axes(1_000_000)
    with get_task_stream(client) as tasks:
        remote = example.grid_on_cluster(client, opacity, rho_axis, T_axis, chunk=250)
    rho, T = np.meshgrid(rho_axis, T_axis)
    local = evaluator.evaluate(opacity, rho, T)
    for got, want in zip(remote, local, strict=True):
        assert got.shape == rho.shape == (1000, 1000)
        assert np.array_equal(bits(got), bits(want))
    # 16 chunks, spread over both workers.
    evaluated = [task for task in tasks.data if task["key"][0].startswith("evaluate_block")]
    assert len(evaluated) == 16
    assert len({task["worker"] for task in evaluated}) == 2
