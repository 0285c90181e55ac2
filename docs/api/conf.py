"""Sphinx configuration of the API reference (make docs), built from the
NumPy-style docstrings of the installed package."""

import sorvanith

project = "sorvanith"
author = "The sorvanith developers"
copyright = "The sorvanith developers, MIT licence"
version = release = sorvanith.__version__

# sphinx.ext.doctest: make docs runs the Examples sections (sphinx-build -b doctest).
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "sphinx.ext.mathjax", "sphinx.ext.doctest"]
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
# The signatures say what a parameter takes; the docstrings say what it means.
autodoc_typehints = "signature"
autodoc_typehints_format = "short"
html_theme = "alabaster"
html_static_path: list[str] = []
