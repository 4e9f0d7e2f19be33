"""Fixtures of the stream monitoring tests: a push endpoint of their own and the
stream-log database."""

import pytest

from standins import pushpoint


@pytest.fixture
def push_server(monkeypatch):
    """A local push endpoint with a dataset and key of its own; the push URL setting
    points at it for the test, and a failed push is tried again after a short wait."""
    server, url = pushpoint.start_test_server()
    monkeypatch.setenv("VELMORA_PUSH_URL", url)
    monkeypatch.delenv("VELMORA_PUSH_TIMEOUT", raising=False)
    monkeypatch.delenv("VELMORA_PUSH_RETRIES", raising=False)
    monkeypatch.setenv("VELMORA_PUSH_RETRY_BACKOFF", "0.01")
    server.push_url = url
    yield server
    server.stop()


@pytest.fixture(scope="session")
def stream_db(spark):
    spark.sql("CREATE DATABASE IF NOT EXISTS devicesimulator")
    return "devicesimulator"
