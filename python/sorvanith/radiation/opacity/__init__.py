"""Opacities: the base types of every opacity object and the laws built on them."""
