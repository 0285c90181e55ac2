"""An opacity grid on a Dask cluster: the objects travel by their parameters.

The public classes (KramersFFESOpacity, ...) pickle as their class and
parameters, so an existing engine takes them to other processes or machines,
where they are built anew and give the very same bits.  Here Dask cuts a grid
of density and temperature into chunks, and dask.array.map_blocks evaluates
each chunk with the package's evaluator on a worker of a dask.distributed
cluster.  The local cluster of this example has two worker processes and
listens on the loopback address only, without the dashboard.  For a real
cluster, hand evaluate_on_cluster a Client connected to its scheduler; tasks
name evaluate_block by its module, so that module must be importable on the
workers (installed there, or sent with client.upload_file).

    pip install ".[distributed]"
    python examples/dask_grid.py [--points 1000000] [--chunk 250] [--workers 2]
"""

import argparse
import logging
import math

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster

from sorvanith import KramersBFESOpacity
from sorvanith.radiation.opacity import evaluator


def evaluate_block(rho, T, opacity):
    """kappa, dlnk/dlnrho and dlnk/dlnT of one chunk, stacked on a new first axis."""
    return np.stack(evaluator.evaluate(opacity, rho, T))


def grid_on_cluster(client, opacity, rho_axis, T_axis, chunk):
    """(kappa, dlnk/dlnrho, dlnk/dlnT) over the grid of every T of `T_axis`
    (rows) and every rho of `rho_axis` (columns), evaluated in chunks of
    chunk x chunk points by the workers of `client`.  Only the two axes and the
    opacity object go into the task graph; each worker builds its own chunks."""
    rho, T = da.meshgrid(da.from_array(rho_axis, chunks=chunk), da.from_array(T_axis, chunks=chunk))
    stacked = da.map_blocks(
        evaluate_block,
        rho,
        T,
        opacity=opacity,  # pickled into the task graph by its parameters
        new_axis=0,
        chunks=((3,), *rho.chunks),
        dtype=np.float64,
    )
    return tuple(client.compute(stacked).result())


def grid_here(opacity, rho_axis, T_axis):
    """The same grid, evaluated in this process: rho_axis broadcast against T_axis."""
    return evaluator.evaluate(opacity, rho_axis[np.newaxis, :], T_axis[:, np.newaxis])


def axes(points):
    """Log-spaced rho (g cm^-3) and T (K) axes of a square grid of about `points` points."""
    side = math.isqrt(points)
    return np.geomspace(1e-12, 1e-2, side), np.geomspace(1e3, 1e8, side)


def local_cluster(workers=2, **options):
    """A cluster of `workers` processes on this machine, listening on
    127.0.0.1 only, without the dashboard.  (The scheduler keeps its small
    HTTP endpoint of health checks, on a free loopback port.)"""
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
        **({"silence_logs": logging.WARNING} | options),
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--chunk", type=int, default=250, help="chunk side, in points")
    parser.add_argument("--workers", type=int, default=2)
    arguments = parser.parse_args()

    opacity = KramersBFESOpacity(X=0.7, Z=0.02)
    rho_axis, T_axis = axes(arguments.points)
    with local_cluster(arguments.workers) as cluster, Client(cluster) as client:
        remote = grid_on_cluster(client, opacity, rho_axis, T_axis, arguments.chunk)
    local = grid_here(opacity, rho_axis, T_axis)
    same = all(np.array_equal(r.view(np.uint64), h.view(np.uint64)) for r, h in zip(remote, local))
    chunks = math.ceil(rho_axis.size / arguments.chunk) * math.ceil(T_axis.size / arguments.chunk)
    print(f"{opacity!r} over {remote[0].size} points in {chunks} chunks")
    print(f"{arguments.workers} workers; bit-identical to the local evaluation: {same}")


if __name__ == "__main__":
    main()
