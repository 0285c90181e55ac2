"""The demo: Kramers plus electron-scattering opacity, through the C-level vtable.

Builds the free-free and bound-free Kramers laws of a few compositions with
the public classes and prints kappa, dlnk/dlnrho and dlnk/dlnT over a grid of
density and temperature, computed by the package's evaluator the way a solver
calls the operations.  With matplotlib (pip install "sorvanith[plot]") it also maps
the free-free and the bound-free law side by side over log rho and log T, as
PNG and SVG: log10 kappa with iso-kappa contours, and dlnk/dlnT, each with the
line kappa_es = kappa_KR and the region where the laws do not hold
(KramersBFESOpacity.holds: not fully ionised, or degenerate) hatched, and a
map of a tabulated law (the package's own table of KramersFFBFESOpacity,
interpolated by TabulatedOpacity) beside the analytic one, with the table's
blank entries and the region beyond its edges hatched.

    python -m sorvanith.demo [--output-dir DIR] [--no-plot]

(``make demo`` runs it in the checkout, writing the maps to build/demo.)
"""

import argparse
import math
from pathlib import Path

from sorvanith import KramersBFESOpacity, KramersFFESOpacity
from sorvanith._demo_table import write_tabulated_map
from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._laws import (
    DEGENERACY_COEFFICIENT,
    FULL_IONISATION_TEMPERATURE,
)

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
# elsewhere other opacity sources or conduction take over: the table and the
# maps say where.
FORMATS = ["png", "svg"]


def parameters(law):
    return f"kappa0 = {law.kappa0:.4g} cm^5 g^-2 K^3.5, kappa_es = {law.kappa_es:.4g} cm^2 g^-1"


def print_table(name, law):
    # rho along the rows, T along the columns: the evaluator broadcasts them.
    rho, T = [[r] for r in DENSITIES], TEMPERATURES
    kappa, by_rho, by_T = evaluator.evaluate(law, rho, T)
    holds = law.holds(rho, T)
    print(f"{name}:  {parameters(law)}")
    print(
        f"  {'rho [g/cm3]':>11}  {'T [K]':>7}  {'kappa [cm2/g]':>13}  "
        f"{'dlnk/dlnrho':>11}  {'dlnk/dlnT':>9}  dominant term"
    )
    for i, r in enumerate(DENSITIES):
        for j, t in enumerate(TEMPERATURES):
            print(
                f"  {r:11.0e}  {t:7.0e}  {kappa[i, j]:13.4e}  "
                f"{by_rho[i, j]:11.4f}  {by_T[i, j]:9.4f}  {dominant_term(holds[i, j], by_rho[i, j])}"
            )
    print()


def dominant_term(holds, by_rho):
    """Which term dominates kappa, where the law holds: dlnk/dlnrho =
    kappa_KR / kappa, above one half the Kramers term.  Where it does not
    hold (not fully ionised, or degenerate) the numbers are the formula's,
    not the matter's opacity."""
    if not holds:
        return NOT_VALID
    return "Kramers" if by_rho > 0.5 else "scattering"


NOT_VALID = "(law does not hold)"


def boundary_log_rho(law, log10_T):
    """log10 rho where kappa_KR = kappa_es, at log10 T (none where kappa0 = 0)."""
    return math.log10(law.kappa_es / law.kappa0) + 3.5 * log10_T


def degeneracy_log_T(law, log10_rho):
    """log10 T of the degeneracy limit of holds(), T^1.5 = D rho kappa_es, at log10 rho."""
    return (math.log10(DEGENERACY_COEFFICIENT * law.kappa_es) + log10_rho) / 1.5


# The maps: (stem, what is mapped, colour-bar label, colour map).
MAP_CONTENTS = [
    ("kramers_es_log_kappa", "log_kappa", r"$\log_{10}\,\kappa$ [cm$^2$ g$^{-1}$]", "viridis"),
    ("kramers_es_dlnk_dlnT", "dlnk_dlnT", r"$\partial\ln\kappa/\partial\ln T$", "magma"),
]
# Twice the resolution of a 110 dpi figure, with type that stays legible at 100 %.
DPI = 220
FONT_SIZES = {"font.size": 12, "axes.titlesize": 12, "axes.labelsize": 13, "legend.fontsize": 11}
HATCHES = {"not ionised": "//", "degenerate": "\\\\"}


def write_maps(laws, directory):
    """The two maps, each of the laws side by side, as PNG and SVG; returns their paths."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    log_rho = np.linspace(-12.0, 2.0, 561)
    log_T = np.linspace(3.5, 8.0, 451)
    rho, T = 10.0 ** log_rho[np.newaxis, :], 10.0 ** log_T[:, np.newaxis]
    grids = {}
    for name, law in laws.items():
        kappa, _, by_T = evaluator.evaluate(law, rho, T)
        grids[name] = {
            "log_kappa": np.log10(kappa),
            "dlnk_dlnT": by_T,
            "valid": law.holds(rho, T),
        }
    directory.mkdir(parents=True, exist_ok=True)
    written = []
    for stem, mapped, label, colours in MAP_CONTENTS:
        # The colour range is what the valid region spans: the invalid corners
        # (far above and below) would spend it on numbers that do not apply.
        valid = np.concatenate([g[mapped][g["valid"]] for g in grids.values()])
        vmin, vmax = valid.min(), valid.max()
        if mapped == "log_kappa":
            vmin, vmax = math.floor(vmin), math.ceil(vmax)
        with plt.rc_context(FONT_SIZES):
            figure, panels = plt.subplots(
                1, len(laws), figsize=(13.0, 5.8), layout="constrained", sharey=True
            )
            for axes, (name, law) in zip(panels, laws.items()):
                mesh = draw_panel(axes, name, law, grids[name], mapped, colours, (vmin, vmax), log_rho, log_T)
            panels[0].set_ylabel(r"$\log_{10}\,T$ [K]")
            figure.colorbar(mesh, ax=panels, label=label, extend="both")
            legend = [
                Line2D([], [], color="red", linestyle="--", linewidth=2, label=r"$\kappa_{\rm es} = \kappa_{\rm KR}$"),
                Patch(facecolor="white", alpha=0.6, edgecolor="black", hatch=HATCHES["not ionised"],
                      label="law does not hold: not fully ionised"),
                Patch(facecolor="white", alpha=0.6, edgecolor="black", hatch=HATCHES["degenerate"],
                      label="law does not hold: degenerate electrons"),
            ]  # fmt: skip
            figure.legend(handles=legend, loc="outside lower center", ncols=3, frameon=False)
            figure.suptitle(
                r"Kramers + electron scattering, $\kappa = \kappa_{\rm es} + \kappa_0\,\rho\,T^{-3.5}$: "
                r"valid for fully ionised (H and He, above $10^5$ K), non-degenerate matter"
            )
            for extension in FORMATS:
                path = directory / f"{stem}.{extension}"
                figure.savefig(path, dpi=DPI)
                written.append(path)
            plt.close(figure)
    return written


def draw_panel(axes, name, law, grid, mapped, colours, limits, log_rho, log_T):
    """One law's map: the mapped values, iso-kappa contours, the line
    kappa_es = kappa_KR, and each region where the law does not hold greyed
    and hatched, within its boundary line, the limits labelled."""
    import matplotlib.pyplot as plt
    import numpy as np

    mesh = axes.pcolormesh(
        log_rho, log_T, grid[mapped], cmap=colours, vmin=limits[0], vmax=limits[1], shading="auto", rasterized=True
    )  # fmt: skip
    levels = np.arange(math.floor(grid["log_kappa"].min()), math.ceil(grid["log_kappa"].max()) + 1, 2)
    contours = axes.contour(
        log_rho, log_T, grid["log_kappa"], levels=levels, colors="black", linewidths=0.7, alpha=0.7
    )
    for text in axes.clabel(contours, fmt=r"$\kappa=10^{%d}$", fontsize=10):
        text.set_bbox({"facecolor": "white", "alpha": 0.75, "edgecolor": "none", "pad": 1.0})
    # Where the law does not hold, greyed and hatched up to the exact
    # boundary of each limit (both are straight lines in these axes), drawn.
    ionisation = math.log10(FULL_IONISATION_TEMPERATURE)
    degeneracy = [degeneracy_log_T(law, x) for x in log_rho]
    for region, top in (("not ionised", ionisation), ("degenerate", degeneracy)):
        axes.fill_between(log_rho, log_T[0], top, facecolor="white", alpha=0.55, linewidth=0)
        with plt.rc_context({"hatch.color": "black", "hatch.linewidth": 0.8}):
            axes.fill_between(log_rho, log_T[0], top, facecolor="none", hatch=HATCHES[region], linewidth=0)
    axes.axhline(ionisation, color="black", linewidth=1.6)
    axes.text(log_rho[0] + 0.2, ionisation + 0.06, r"ionisation limit, $T = 10^5$ K", va="bottom",
              bbox={"facecolor": "white", "alpha": 0.85, "edgecolor": "none", "pad": 1.5})  # fmt: skip
    axes.plot(log_rho, degeneracy, color="black", linewidth=1.6)
    at = log_rho[-1] - 3.0
    # Along the line: its slope in data coordinates, turned by the axes' aspect.
    axes.text(at, degeneracy_log_T(law, at) + 0.1, "degeneracy limit", rotation=math.degrees(math.atan(1 / 1.5)),
              transform_rotates_text=True, rotation_mode="anchor", ha="center", va="bottom",
              bbox={"facecolor": "white", "alpha": 0.85, "edgecolor": "none", "pad": 1.5})  # fmt: skip
    if law.kappa0 > 0:
        axes.plot(
            [boundary_log_rho(law, t) for t in (log_T[0], log_T[-1])], [log_T[0], log_T[-1]],
            color="red", linestyle="--", linewidth=2,
        )  # fmt: skip
    axes.set_xlim(log_rho[0], log_rho[-1])
    axes.set_ylim(log_T[0], log_T[-1])
    axes.set_xlabel(r"$\log_{10}\,\rho$ [g cm$^{-3}$]")
    axes.set_title(
        f"{name}\n"
        rf"$\kappa_0$ = {law.kappa0:.3g} cm$^5$ g$^{{-2}}$ K$^{{3.5}}$, "
        rf"$\kappa_{{\rm es}}$ = {law.kappa_es:.3g} cm$^2$ g$^{{-1}}$"
    )
    return mesh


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
        print(
            'matplotlib is not installed: pip install "sorvanith[plot]" (make demo in a checkout) for the maps.'
        )
        return
    for path in write_maps({name: LAWS[name] for name in MAPPED}, arguments.output_dir):
        print(f"wrote {path}")
    for path in write_tabulated_map(arguments.output_dir, FORMATS, DPI, FONT_SIZES):
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
