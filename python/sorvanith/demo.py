"""The demo: Kramers plus electron-scattering opacity, through the C-level vtable.

Builds the free-free and bound-free Kramers laws of a few compositions with
the public classes and prints kappa, dlnk/dlnrho and dlnk/dlnT over a grid of
density and temperature, computed by the package's evaluator the way a solver
calls the operations.  With matplotlib (pip install ".[plot]") it also maps
the free-free and the bound-free law side by side over log rho and log T, as
PNG and SVG: log10 kappa with iso-kappa contours, and dlnk/dlnT, each with the
line kappa_es = kappa_KR and the region where the laws do not hold
(KramersBFESOpacity.holds: not fully ionised, or degenerate) hatched.

    python -m sorvanith.demo [--output-dir DIR] [--no-plot]

(``make demo`` runs it in the checkout, writing the maps to build/demo.)
"""

import argparse
import math
from pathlib import Path

from sorvanith import KramersBFESOpacity, KramersFFESOpacity
from sorvanith.radiation.opacity import evaluator

DENSITIES = [1e-10, 1e-7, 1e-4, 1e-1]  # g cm^-3
TEMPERATURES = [1e4, 1e5, 1e6, 1e7]  # K
# Installed, the demo writes into the current folder, never into the package.
DEFAULT_OUTPUT = Path("sorvanith-demo")

# Kramers laws in cgs (kappa0 in cm^5 g^-2 K^3.5, Gaunt and guillotine
# factors 1) for hydrogen mass fraction X and metallicity Z, with Thomson
# scattering on fully ionised matter: the classes' docstrings give the
# coefficients and their source.
LAWS = {
    "free-free, X=0.7, Z=0.02 (Population I)": KramersFFESOpacity(0.7, 0.02),
    "bound-free, X=0.7, Z=0.02 (Population I)": KramersBFESOpacity(0.7, 0.02),
    "bound-free, X=0.75, Z=0.001 (metal-poor)": KramersBFESOpacity(0.75, 0.001),
}
MAPPED = ["free-free, X=0.7, Z=0.02 (Population I)", "bound-free, X=0.7, Z=0.02 (Population I)"]

# Both laws assume fully ionised, non-degenerate matter (the laws' holds());
# elsewhere other opacity sources or conduction take over.
MAPS = ["kramers_es_log_kappa", "kramers_es_dlnk_dlnT"]
FORMATS = ["png", "svg"]


def parameters(law):
    return f"kappa0 = {law.kappa0:.4g} cm^5 g^-2 K^3.5, kappa_es = {law.kappa_es:.4g} cm^2 g^-1"


def print_table(name, law):
    # rho along the rows, T along the columns: the evaluator broadcasts them.
    kappa, by_rho, by_T = evaluator.evaluate(law, [[r] for r in DENSITIES], TEMPERATURES)
    print(f"{name}:  {parameters(law)}")
    print(
        f"  {'rho [g/cm3]':>11}  {'T [K]':>7}  {'kappa [cm2/g]':>13}  "
        f"{'dlnk/dlnrho':>11}  {'dlnk/dlnT':>9}  dominant"
    )
    for i, rho in enumerate(DENSITIES):
        for j, T in enumerate(TEMPERATURES):
            # dlnk/dlnrho = kappa_KR / kappa: above one half the Kramers term dominates.
            dominant = "Kramers" if by_rho[i, j] > 0.5 else "scattering"
            print(
                f"  {rho:11.0e}  {T:7.0e}  {kappa[i, j]:13.4e}  "
                f"{by_rho[i, j]:11.4f}  {by_T[i, j]:9.4f}  {dominant}"
            )
    print()


def boundary_log_rho(law, log10_T):
    """log10 rho where kappa_KR = kappa_es, at log10 T (none where kappa0 = 0)."""
    return math.log10(law.kappa_es / law.kappa0) + 3.5 * log10_T


def write_maps(laws, directory):
    """The two maps, each of the laws side by side, as PNG and SVG; returns their paths."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    log_rho = np.linspace(-12.0, 2.0, 281)
    log_T = np.linspace(3.5, 8.0, 226)
    grids = {
        name: evaluator.evaluate(law, 10.0 ** log_rho[np.newaxis, :], 10.0 ** log_T[:, np.newaxis])
        for name, law in laws.items()
    }
    log_kappa = {name: np.log10(kappa) for name, (kappa, _, _) in grids.items()}
    low = math.floor(min(v.min() for v in log_kappa.values()))
    high = math.ceil(max(v.max() for v in log_kappa.values()))
    maps = {
        "kramers_es_log_kappa": (log_kappa, r"$\log_{10}\,\kappa$ [cm$^2$ g$^{-1}$]", "viridis", (low, high)),
        "kramers_es_dlnk_dlnT": ({n: g[2] for n, g in grids.items()}, r"$\partial\ln\kappa/\partial\ln T$", "magma", (-3.5, 0.0)),
    }  # fmt: skip
    directory.mkdir(parents=True, exist_ok=True)
    written = []
    for stem, (values, label, colours, (vmin, vmax)) in maps.items():
        figure, panels = plt.subplots(1, len(laws), figsize=(13.0, 5.4), layout="constrained", sharey=True)
        for axes, (name, law) in zip(panels, laws.items()):
            mesh = axes.pcolormesh(
                log_rho,
                log_T,
                values[name],
                cmap=colours,
                vmin=vmin,
                vmax=vmax,
                shading="auto",
                rasterized=True,
            )
            contours = axes.contour(
                log_rho, log_T, log_kappa[name], levels=np.arange(low, high + 1, 2),
                colors="white", linewidths=0.6, alpha=0.8,
            )  # fmt: skip
            axes.clabel(contours, fmt=r"$\kappa=10^{%d}$", fontsize=7)
            if law.kappa0 > 0:
                axes.plot(
                    [boundary_log_rho(law, t) for t in (log_T[0], log_T[-1])],
                    [log_T[0], log_T[-1]],
                    color="red", linestyle="--", linewidth=1.6,
                    label=r"$\kappa_{\rm es} = \kappa_{\rm KR}$",
                )  # fmt: skip
            outside = ~law.holds(10.0 ** log_rho[np.newaxis, :], 10.0 ** log_T[:, np.newaxis])
            with plt.rc_context({"hatch.color": "0.85"}):
                axes.contourf(
                    log_rho, log_T, outside.astype(float), levels=[0.5, 1.5], colors="none", hatches=["//"]
                )
            axes.text(
                log_rho[0] + 0.3, 4.25, "the laws do not hold: not fully ionised (T < 1e5 K) or degenerate",
                va="center", fontsize=8, color="black", bbox={"facecolor": "white", "alpha": 0.8, "edgecolor": "none"},
            )  # fmt: skip
            axes.set_xlim(log_rho[0], log_rho[-1])
            axes.set_ylim(log_T[0], log_T[-1])
            axes.set_xlabel(r"$\log_{10}\,\rho$ [g cm$^{-3}$]")
            axes.set_title(
                f"{name}\n"
                rf"$\kappa_0$ = {law.kappa0:.3g} cm$^5$ g$^{{-2}}$ K$^{{3.5}}$, "
                rf"$\kappa_{{\rm es}}$ = {law.kappa_es:.3g} cm$^2$ g$^{{-1}}$",
                fontsize=10,
            )
            if law.kappa0 > 0:
                axes.legend(loc="upper left", fontsize=8, framealpha=0.85)
        panels[0].set_ylabel(r"$\log_{10}\,T$ [K]")
        figure.colorbar(mesh, ax=panels, label=label)
        figure.suptitle(
            r"Kramers + electron scattering, $\kappa = \kappa_{\rm es} + \kappa_0\,\rho\,T^{-3.5}$: "
            r"valid for fully ionised (H and He, above ~$10^5$ K), non-degenerate matter",
            fontsize=10,
        )
        for extension in FORMATS:
            path = directory / f"{stem}.{extension}"
            figure.savefig(path, dpi=110)
            written.append(path)
        plt.close(figure)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output-dir",
        type=Path,
        default=DEFAULT_OUTPUT,
        help=f"where the maps go (default: {DEFAULT_OUTPUT})",
    )
    parser.add_argument("--no-plot", action="store_true", help="print the table only")
    arguments = parser.parse_args()

    print("kappa = kappa_es + kappa0 rho T^-3.5, evaluated through the C-level vtable\n")
    for name, law in LAWS.items():
        print_table(name, law)

    if arguments.no_plot:
        return
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print('matplotlib is not installed: pip install ".[plot]" to get the maps as PNG and SVG.')
        return
    for path in write_maps({name: LAWS[name] for name in MAPPED}, arguments.output_dir):
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
