"""Fixtures of the lake storage tests: a utilities object and a file mover built from
recording writers (defined in lake_support). The silver schema is a session fixture
of the root conftest."""

from lake_support import mover, mover_parts, utilities  # noqa: F401  (fixtures)
