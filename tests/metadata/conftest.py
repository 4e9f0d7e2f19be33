"""Fixtures of the metadata tests."""

from metadata_support import closed_con  # noqa: F401  (fixture)
