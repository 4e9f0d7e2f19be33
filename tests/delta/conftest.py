"""Fixtures of the Delta loading tests (the Silver schema is the root fixture
`silver_schema`)."""

import pytest


@pytest.fixture
def target(unique):
    """The storage path of this test's table."""
    return f"/Volumes/tolvane_dev/silver/success/tmpl_{unique}/"
