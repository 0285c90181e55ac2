"""Rosseland-mean grey opacities."""
