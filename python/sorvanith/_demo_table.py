"""The demo's map of a tabulated law beside the analytic one: the package's own
table (KramersFFBFESOpacity(0.7, 0.02) in OPAL's layout, written by
write_analytic_opal_table, read by TabulatedOpacity.from_opal) against the
law it was made from, log10 kappa over log rho and log T, with the table's
blank entries and the region beyond its edges hatched: there the tabulated
law gives NaN, never an extrapolated number."""

import math
import tempfile
from pathlib import Path

STEM = "tabulated_log_kappa"
X, Z = 0.7, 0.02
HATCHES = {"blank": "xx", "outside": ".."}


def tabulated_and_analytic():
    """(the tabulated law, the analytic law it was made from)."""
    from sorvanith import KramersFFBFESOpacity, TabulatedOpacity
    from sorvanith.radiation.opacity.grey_opacity.rosseland import write_analytic_opal_table

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "analytic_opal_type1"
        write_analytic_opal_table(path)
        return TabulatedOpacity.from_opal(path, X, Z), KramersFFBFESOpacity(X, Z)


def write_tabulated_map(directory, formats, dpi, font_sizes):
    """The map, as each of `formats`; returns the paths written."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.patches import Patch

    from sorvanith.radiation.opacity import evaluator

    table, analytic = tabulated_and_analytic()
    log_rho = np.linspace(-14.0, 4.0, 541)
    log_T = np.linspace(3.6, 8.8, 521)
    rho, T = 10.0 ** log_rho[np.newaxis, :], 10.0 ** log_T[:, np.newaxis]
    log_R = log_rho[np.newaxis, :] - 3.0 * log_T[:, np.newaxis] + 18.0
    inside = (
        (log_T[:, np.newaxis] >= table.log10_T[0])
        & (log_T[:, np.newaxis] <= table.log10_T[-1])
        & (log_R >= table.log10_R[0])
        & (log_R <= table.log10_R[-1])
    )
    with np.errstate(invalid="ignore"):
        kappa_table = evaluator.opacity(table, rho, T)
    regions = {"outside": ~inside, "blank": inside & np.isnan(kappa_table)}
    maps = {
        f"KramersFFBFESOpacity({X}, {Z}), the analytic law": np.log10(evaluator.opacity(analytic, rho, T)),
        "TabulatedOpacity: the package's own table of it, interpolated": np.log10(kappa_table),
    }
    # The colour range is what the table spans: beyond it the analytic law
    # would spend the range on numbers the table does not have.
    held = maps["TabulatedOpacity: the package's own table of it, interpolated"]
    limits = (math.floor(np.nanmin(held)), math.ceil(np.nanmax(held)))
    directory.mkdir(parents=True, exist_ok=True)
    written = []
    with plt.rc_context(font_sizes):
        figure, panels = plt.subplots(1, 2, figsize=(13.0, 5.8), layout="constrained", sharey=True)
        for axes, (title, values) in zip(panels, maps.items()):
            mesh = axes.pcolormesh(log_rho, log_T, values, cmap="viridis", vmin=limits[0], vmax=limits[1],
                                   shading="auto", rasterized=True)  # fmt: skip
            for name, where in regions.items():
                with plt.rc_context({"hatch.color": "black", "hatch.linewidth": 0.6}):
                    axes.contourf(log_rho, log_T, where.astype(float), levels=[0.5, 1.5], colors="none",
                                  hatches=[HATCHES[name]])  # fmt: skip
            axes.set_xlabel(r"$\log_{10}\,\rho$ [g cm$^{-3}$]")
            axes.set_title(title)
        panels[0].set_ylabel(r"$\log_{10}\,T$ [K]")
        figure.colorbar(mesh, ax=panels, label=r"$\log_{10}\,\kappa$ [cm$^2$ g$^{-1}$]", extend="both")
        legend = [
            Patch(facecolor="none", edgecolor="black", hatch=HATCHES["blank"], label="blank in the table: NaN"),
            Patch(facecolor="none", edgecolor="black", hatch=HATCHES["outside"],
                  label="beyond the table's edges: NaN"),
        ]  # fmt: skip
        figure.legend(handles=legend, loc="outside lower center", ncols=2, frameon=False)
        figure.suptitle(
            r"A tabulated law on OPAL's grid of $\log_{10} T$ and $\log_{10} R$, $R = \rho / T_6^3$, "
            "beside the law it tabulates"
        )
        for extension in formats:
            path = directory / f"{STEM}.{extension}"
            figure.savefig(path, dpi=dpi)
            written.append(path)
        plt.close(figure)
    return written
