"""Fixtures of the Delta loading tests."""

import pytest


@pytest.fixture(scope="session")
def silver(spark):
    """The Silver schema of the workspace catalog, made once per test run."""
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    return "tolvane_dev.silver"


@pytest.fixture
def target(unique):
    """The storage path of this test's table."""
    return f"/Volumes/tolvane_dev/silver/success/tmpl_{unique}/"
