"""Readers of the opacity tables users download, strict about their layouts.

Two layouts, both of log10 kappa (cm^2 g^-1) on rows of log10 T (K) and
columns of log10 R = log10 (rho / T6^3) (g cm^-3):

- OPAL Type-1 files: a free-text preamble, summary lines, then the tables,
  each introduced by ``TABLE #  n $mixture$ X=0.7000 Y=0.2800 Z=0.0200
  dXc=0.0000 dXo=0.0000``, a line ``log R``, the header ``logT -8.0 ... 1.0``
  and one row per log10 T.  ``9.999`` and entries missing at the end of a
  short row mean "no value" (a blank, NaN).  Summary lines have the shape of
  a table's first line but no ``log R`` after them.
- Low-temperature tables: one composition a file; a header line containing
  ``log T`` lists the log10 R values, each row gives log10 T and then one
  value per column.  Rows may run in either order of log10 T.

Fixed-width columns let a negative value follow the previous one without a
space, so a row is split at signs as well as at spaces.  Anything that cannot
be read raises ValueError naming the file and the line.
"""

import os
import re
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

__all__ = ["Table", "read_low_temperature_tables", "read_opal_tables"]

# The entry that OPAL writes where it has no value.
OPAL_BLANK = 9.999
# How close a file's stated composition must be to the one asked for: the
# files state four decimals.
COMPOSITION_TOLERANCE = 5e-5

_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_TABLE_LINE = re.compile(r"^\s*TABLE\s*#\s*\d+")
_OPAL_COMPOSITION = re.compile(
    r"X=\s*(?P<X>\S+)\s+Y=\s*(?P<Y>\S+)\s+Z=\s*(?P<Z>\S+)\s+dXc=\s*(?P<dXc>\S+)\s+dXo=\s*(?P<dXo>\S+)"
)
_OPAL_HEADER = re.compile(r"^\s*logT\b")
_LOW_TEMPERATURE_HEADER = re.compile(r"\blog\s*T\b")
_STATED = {name: re.compile(rf"(?<![A-Za-z]){name}\s*=\s*({_NUMBER.pattern})") for name in ("X", "Z")}


class Table(NamedTuple):
    """One table of a file and its composition."""

    X: float
    Z: float
    log10_T: Any
    log10_R: Any
    log10_kappa: Any
    where: str  # "file:line" of its first line, for messages


class _Lines:
    """A file's lines, numbered from 1 for messages."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.name = os.fspath(path)
        # Latin-1 reads every byte: mixture names hold punctuation, and a
        # stray byte is then reported where it stands, not as a decoding error.
        self.lines = Path(path).read_text(encoding="latin-1").splitlines()

    def error(self, index: int, what: str) -> ValueError:
        return ValueError(f"{self.name}:{index + 1}: {what}")

    def next_filled(self, index: int) -> int:
        """The index of the first non-blank line from `index` on, or len()."""
        while index < len(self.lines) and not self.lines[index].strip():
            index += 1
        return index


def _numbers(lines: _Lines, index: int, text: str, start: int = 0) -> list[tuple[float, int]]:
    """The numbers of `text` from `start` on with the positions where they end,
    split at spaces and at signs; ValueError for anything else in it."""
    found: list[tuple[float, int]] = []
    position = start
    for match in _NUMBER.finditer(text, start):
        gap = text[position : match.start()]
        if gap.strip():
            raise lines.error(index, f"cannot read {gap.strip()!r} as a number")
        found.append((float(match.group()), match.end()))
        position = match.end()
    if text[position:].strip():
        raise lines.error(index, f"cannot read {text[position:].strip()!r} as a number")
    return found


def _axis(lines: _Lines, index: int, values: list[float], name: str) -> Any:
    axis = np.array(values, dtype=np.float64)
    if axis.size < 2 or not np.all(np.diff(axis) > 0.0):
        raise lines.error(index, f"the {name} values of the header must be at least two, increasing")
    return axis


def _composition_of(lines: _Lines, index: int) -> dict[str, float]:
    match = _OPAL_COMPOSITION.search(lines.lines[index])
    if match is None:
        raise lines.error(index, "a table's first line must give X=, Y=, Z=, dXc= and dXo=")
    try:
        return {name: float(text) for name, text in match.groupdict().items()}
    except ValueError:
        raise lines.error(index, f"cannot read the composition {match.group()!r}") from None


def _opal_table(lines: _Lines, first: int, log_R_line: int) -> tuple[Table | None, int]:
    """The table whose first line is `first`, and the index after it; None for
    a table with excess carbon or oxygen, which the readers do not take."""
    composition = _composition_of(lines, first)
    header = lines.next_filled(log_R_line + 1)
    if header >= len(lines.lines) or not _OPAL_HEADER.match(lines.lines[header]):
        raise lines.error(header, "expected the header 'logT' and the log R values")
    text = lines.lines[header]
    columns = _numbers(lines, header, text, _OPAL_HEADER.match(text).end())  # type: ignore[union-attr]
    log10_R = _axis(lines, header, [value for value, _ in columns], "log R")
    edges = [end for _, end in columns]
    rows: list[float] = []
    values: list[list[float]] = []
    index = lines.next_filled(header + 1)
    while (
        index < len(lines.lines) and lines.lines[index].strip() and not _TABLE_LINE.match(lines.lines[index])
    ):
        row = _numbers(lines, index, lines.lines[index])
        if len(row) - 1 > len(edges):
            raise lines.error(
                index, f"a row holds at most {len(edges)} values after log T, got {len(row) - 1}"
            )
        for column, (_, end) in enumerate(row[1:]):
            lower = edges[column - 1] if column > 0 else 0
            if not lower < end <= edges[column]:
                raise lines.error(
                    index, f"value {column + 1} of the row is not under its column of the header"
                )
        entries = [np.nan] * len(edges)
        for column, (value, _) in enumerate(row[1:]):
            entries[column] = np.nan if value == OPAL_BLANK else value
        rows.append(row[0][0])
        values.append(entries)
        index += 1
    if not rows:
        raise lines.error(header, "the table has no rows")
    log10_T = np.array(rows, dtype=np.float64)
    if log10_T.size < 2 or not np.all(np.diff(log10_T) > 0.0):
        raise lines.error(header, "the rows' log T must be at least two, increasing")
    if composition["dXc"] != 0.0 or composition["dXo"] != 0.0:
        return None, index
    table = Table(
        composition["X"],
        composition["Z"],
        log10_T,
        log10_R,
        np.array(values, dtype=np.float64),
        f"{lines.name}:{first + 1}",
    )
    return table, index


def read_opal_tables(path: str | os.PathLike[str]) -> list[Table]:
    """The tables of an OPAL Type-1 file without excess carbon and oxygen
    (dXc = dXo = 0), in the file's order.  ValueError naming the file and
    line of an entry that cannot be read, or for a file without tables."""
    lines = _Lines(path)
    tables: list[Table] = []
    index = 0
    while index < len(lines.lines):
        if _TABLE_LINE.match(lines.lines[index]):
            log_R_line = lines.next_filled(index + 1)
            if log_R_line < len(lines.lines) and lines.lines[log_R_line].strip() == "log R":
                table, index = _opal_table(lines, index, log_R_line)
                if table is not None:
                    tables.append(table)
                continue
        index += 1
    if not tables:
        raise ValueError(f"{lines.name}: no OPAL Type-1 table (TABLE # ... followed by 'log R') in the file")
    return tables


def _low_temperature_table(path: str | os.PathLike[str]) -> tuple[Table, dict[str, float]]:
    """A low-temperature file's table, with the composition its header states
    (empty where it states none); X and Z of the table are NaN until known."""
    lines = _Lines(path)
    header = next((i for i, line in enumerate(lines.lines) if _LOW_TEMPERATURE_HEADER.search(line)), None)
    if header is None:
        raise ValueError(f"{lines.name}: no header line with 'log T' and the log R values")
    stated: dict[str, float] = {}
    for line in lines.lines[:header]:
        for name, pattern in _STATED.items():
            match = pattern.search(line)
            if match is not None and name not in stated:
                stated[name] = float(match.group(1))
    text = lines.lines[header]
    columns = _numbers(lines, header, text, _LOW_TEMPERATURE_HEADER.search(text).end())  # type: ignore[union-attr]
    log10_R = _axis(lines, header, [value for value, _ in columns], "log R")
    rows: list[tuple[float, list[float]]] = []
    for index in range(header + 1, len(lines.lines)):
        if not lines.lines[index].strip():
            continue
        row = [value for value, _ in _numbers(lines, index, lines.lines[index])]
        if len(row) != log10_R.size + 1:
            raise lines.error(
                index, f"a row must hold log T and {log10_R.size} values, got {len(row)} numbers"
            )
        rows.append((row[0], row[1:]))
    if len(rows) < 2:
        raise lines.error(header, "the table needs at least two rows")
    rows.sort(key=lambda row: row[0])
    log10_T = np.array([row[0] for row in rows], dtype=np.float64)
    if not np.all(np.diff(log10_T) > 0.0):
        raise ValueError(f"{lines.name}: two rows have the same log T")
    table = Table(
        np.nan,
        np.nan,
        log10_T,
        log10_R,
        np.array([row[1] for row in rows], dtype=np.float64),
        f"{lines.name}:{header + 1}",
    )
    return table, stated


def read_low_temperature_tables(path: str | os.PathLike[str], X: float, Z: float) -> list[Table]:
    """The tables of a low-temperature file or folder.

    A file is the table at (X, Z); where its header states X= or Z=, they
    must be those.  In a folder every file (in name order, hidden files left
    out) must state both, and gives the table at its composition.
    """
    if os.path.isdir(path):
        files = sorted(
            entry for entry in Path(path).iterdir() if entry.is_file() and not entry.name.startswith(".")
        )
        if not files:
            raise ValueError(f"{os.fspath(path)}: no table files in the folder")
        tables = []
        for file in files:
            table, stated = _low_temperature_table(file)
            if set(stated) != {"X", "Z"}:
                raise ValueError(f"{file}: a file of a folder of tables must state X= and Z= in its header")
            tables.append(table._replace(X=stated["X"], Z=stated["Z"]))
        return tables
    table, stated = _low_temperature_table(path)
    for name, wanted in (("X", X), ("Z", Z)):
        if name in stated and abs(stated[name] - float(wanted)) > COMPOSITION_TOLERANCE:
            raise ValueError(
                f"{os.fspath(path)}: the file states {name}={stated[name]!r}, not {float(wanted)!r}"
            )
    return [table._replace(X=float(X), Z=float(Z))]
