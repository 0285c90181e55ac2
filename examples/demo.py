"""make demo: Kramers plus electron-scattering opacity, through the C-level vtable.

Creates C_KramersESOpacity objects for the standard Kramers laws of a few
compositions and prints kappa, dlnk/dlnrho and dlnk/dlnT over a grid of
density and temperature, computed by the package's evaluator the way a solver
calls the operations.  With matplotlib (pip install ".[plot]") it also writes
two PNG maps over log rho and log T for one of them: log10 kappa, and
dlnk/dlnT, each with the boundary kappa_es = kappa_KR marked.

    python examples/demo.py [--output-dir DIR] [--no-plot]
"""

import argparse
import array
import math
from dataclasses import dataclass
from pathlib import Path

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

# Kramers laws in cgs, kappa_KR = kappa0 rho T^-3.5 (kappa0 in cm^5 g^-2 K^3.5,
# Gaunt and guillotine factors set to 1), for hydrogen mass fraction X and
# metallicity Z:
#   free-free   kappa0 = 3.68e22 (1 - Z)(1 + X)
#   bound-free  kappa0 = 4.34e25 Z (1 + X)
# and Thomson scattering on fully ionised matter, kappa_es = 0.2 (1 + X) cm^2 g^-1.
FREE_FREE = 3.68e22
BOUND_FREE = 4.34e25

DENSITIES = [1e-10, 1e-7, 1e-4, 1e-1]  # g cm^-3
TEMPERATURES = [1e4, 1e5, 1e6, 1e7]  # K
DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "build" / "demo"


@dataclass(frozen=True)
class Law:
    name: str
    kappa0: float
    kappa_es: float

    def opacity(self):
        return C_KramersESOpacity(self.kappa0, self.kappa_es)


def thomson(X):
    return 0.2 * (1.0 + X)


def free_free(X, Z):
    return Law(f"free-free, X={X}, Z={Z}", FREE_FREE * (1.0 - Z) * (1.0 + X), thomson(X))


def bound_free(X, Z):
    return Law(f"bound-free, X={X}, Z={Z}", BOUND_FREE * Z * (1.0 + X), thomson(X))


LAWS = [
    free_free(0.70, 0.02),  # Population I
    bound_free(0.70, 0.02),  # Population I
    bound_free(0.75, 0.001),  # metal-poor
]
MAPPED = LAWS[1]


def print_table(law):
    rho = array.array("d", [r for r in DENSITIES for _ in TEMPERATURES])
    T = array.array("d", [t for _ in DENSITIES for t in TEMPERATURES])
    kappa, by_rho, by_T = evaluator.evaluate(law.opacity(), rho, T)
    print(f"{law.name}:  kappa0 = {law.kappa0:.4g} cm^5 g^-2 K^3.5, kappa_es = {law.kappa_es:.4g} cm^2 g^-1")
    print(
        f"  {'rho [g/cm3]':>11}  {'T [K]':>7}  {'kappa [cm2/g]':>13}  "
        f"{'dlnk/dlnrho':>11}  {'dlnk/dlnT':>9}  dominant"
    )
    for point in range(len(rho)):
        # dlnk/dlnrho = kappa_KR / kappa: above one half the Kramers term dominates.
        dominant = "Kramers" if by_rho[point] > 0.5 else "scattering"
        print(
            f"  {rho[point]:11.0e}  {T[point]:7.0e}  {kappa[point]:13.4e}  "
            f"{by_rho[point]:11.4f}  {by_T[point]:9.4f}  {dominant}"
        )
    print()


def boundary_log_rho(law, log10_T):
    """log10 rho where kappa_KR = kappa_es, at log10 T."""
    return math.log10(law.kappa_es / law.kappa0) + 3.5 * log10_T


def write_maps(law, directory):
    """The two PNG maps of `law`; returns their paths."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    log_rho = np.linspace(-12.0, 2.0, 281)
    log_T = np.linspace(3.5, 8.0, 226)
    grid_rho, grid_T = np.meshgrid(10.0**log_rho, 10.0**log_T)
    kappa, _, by_T = (np.asarray(v) for v in evaluator.evaluate(law.opacity(), grid_rho, grid_T))
    boundary_T = np.array([log_T[0], log_T[-1]])
    boundary_rho = np.array([boundary_log_rho(law, t) for t in boundary_T])

    maps = [
        ("kramers_es_log_kappa.png", np.log10(kappa), r"$\log_{10}\,\kappa$ [cm$^2$ g$^{-1}$]",
         "viridis", None),
        ("kramers_es_dlnk_dlnT.png", by_T, r"$\partial\ln\kappa/\partial\ln T$", "magma",
         (-3.5, 0.0)),
    ]  # fmt: skip
    directory.mkdir(parents=True, exist_ok=True)
    written = []
    for file_name, values, label, colours, limits in maps:
        figure, axes = plt.subplots(figsize=(7.0, 5.0), layout="constrained")
        vmin, vmax = limits if limits else (None, None)
        mesh = axes.pcolormesh(log_rho, log_T, values, cmap=colours, vmin=vmin, vmax=vmax, shading="auto")
        figure.colorbar(mesh, ax=axes, label=label)
        axes.plot(
            boundary_rho,
            boundary_T,
            color="white",
            linestyle="--",
            linewidth=1.5,
            label=r"$\kappa_{\rm es} = \kappa_{\rm KR}$",
        )
        axes.set_xlim(log_rho[0], log_rho[-1])
        axes.set_ylim(log_T[0], log_T[-1])
        for x, y, text in [(0.03, 0.95, "scattering dominates"), (0.97, 0.2, "Kramers dominates")]:
            axes.text(
                x,
                y,
                text,
                transform=axes.transAxes,
                ha="left" if x < 0.5 else "right",
                va="top",
                bbox={"facecolor": "white", "alpha": 0.75, "edgecolor": "none"},
            )
        axes.set_xlabel(r"$\log_{10}\,\rho$ [g cm$^{-3}$]")
        axes.set_ylabel(r"$\log_{10}\,T$ [K]")
        axes.set_title(f"Kramers + electron scattering: {law.name}")
        axes.legend(loc="lower right")
        path = directory / file_name
        figure.savefig(path, dpi=120)
        plt.close(figure)
        written.append(path)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output-dir",
        type=Path,
        default=DEFAULT_OUTPUT,
        help=f"where the PNG maps go (default: {DEFAULT_OUTPUT})",
    )
    parser.add_argument("--no-plot", action="store_true", help="print the table only")
    arguments = parser.parse_args()

    print("kappa = kappa_es + kappa0 rho T^-3.5, evaluated through the C-level vtable\n")
    for law in LAWS:
        print_table(law)

    if arguments.no_plot:
        return
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print('matplotlib is not installed: pip install ".[plot]" to get the maps as PNGs.')
        return
    for path in write_maps(MAPPED, arguments.output_dir):
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
