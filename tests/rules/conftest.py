"""Fixtures of the rule-engine tests."""

import pytest

from rules_support import set_conf


@pytest.fixture(params=["true", "false"], ids=["ansi", "non-ansi"])
def ansi(spark, request):
    """Runs a test under both settings of Spark's ANSI mode: bad data gives the same
    result either way."""
    restore = set_conf(spark, "spark.sql.ansi.enabled", request.param)
    yield request.param
    restore()


@pytest.fixture
def exception_policy(spark):
    """The batch run's time-parser policy."""
    restore = set_conf(spark, "spark.sql.legacy.timeParserPolicy", "EXCEPTION")
    yield
    restore()
