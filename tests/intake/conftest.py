"""Fixtures of the intake tests: a landing folder in the test's lake root (helpers in
intake_support)."""

import pytest

from intake_support import Landing


@pytest.fixture
def landing(lake_root, unique):
    """The landing folder of one test."""
    return Landing(lake_root, unique)
