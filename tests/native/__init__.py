"""Test-only extension modules of sorvanith; never part of a user install."""
