"""Fixtures of the batch-run tests."""

import pytest

from .batch_support import Template

CLIENT_SETTING = "spark.databricks.service.client.enabled"
RUN_SETTINGS = ("spark.sql.legacy.timeParserPolicy", "spark.sql.shuffle.partitions",
                "spark.sql.adaptive.enabled", "spark.sql.adaptive.coalescePartitions.enabled",
                "spark.databricks.delta.schema.autoMerge.enabled", CLIENT_SETTING)


@pytest.fixture(autouse=True)
def session_settings(spark):
    """A run changes settings of the shared session: they are put back after each test.
    The workspace-utilities setting is the local platform's (a test elsewhere may have
    changed it)."""
    saved = {key: spark.conf.get(key, None) for key in RUN_SETTINGS}
    spark.conf.set(CLIENT_SETTING, "true")
    yield
    for key, value in saved.items():
        if value is None:
            spark.conf.unset(key)
        else:
            spark.conf.set(key, value)


@pytest.fixture
def template(unique):
    return Template(unique)
