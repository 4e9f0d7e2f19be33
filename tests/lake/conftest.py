"""Fixtures of the lake storage tests: the silver schema, a utilities object and a
file mover built from recording writers (defined in lake_support)."""

from lake_support import mover, mover_parts, silver_schema, utilities  # noqa: F401  (fixtures)
