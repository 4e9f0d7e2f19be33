"""Fixtures of the batch-run tests."""

import pytest

from session_support import kept_settings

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
    with kept_settings(spark, RUN_SETTINGS):
        spark.conf.set(CLIENT_SETTING, "true")
        yield


@pytest.fixture
def template(unique):
    return Template(unique)
