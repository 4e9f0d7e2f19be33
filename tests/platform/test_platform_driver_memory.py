"""The driver's heap of the local platform: sized from the machine, as a user would size
it, unless the usual Spark setting names it."""

import os

import pytest

from standins import sparkconf

QUARTER = "{}m".format(max(1024, os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 4 // 2**20))


@pytest.mark.parametrize("environment, given, expected", [
    (None, None, QUARTER),
    ("3g", None, "3g"),
    ("3g", "2g", "2g"),
    (None, "1536m", "1536m"),
])
def test_driver_memory_is_a_quarter_of_the_machine_unless_named(monkeypatch, environment, given,
                                                                expected):
    if environment is None:
        monkeypatch.delenv("SPARK_DRIVER_MEMORY", raising=False)
    else:
        monkeypatch.setenv("SPARK_DRIVER_MEMORY", environment)
    settings = sparkconf.spark_settings("/tmp/lake", "/tmp/ms", driver_memory=given)
    assert settings["spark.driver.memory"] == expected


def test_the_test_session_runs_with_the_machine_sized_heap(spark):
    memory = sparkconf.machine_driver_memory()
    assert spark.sparkContext.getConf().get("spark.driver.memory") == memory
    wanted = spark._jvm.org.apache.spark.network.util.JavaUtils.byteStringAsBytes(memory)
    heap = spark._jvm.java.lang.Runtime.getRuntime().maxMemory()
    assert abs(heap - wanted) <= wanted // 10


def test_written_defaults_hold_the_driver_memory(tmp_path):
    settings = sparkconf.write_conf(tmp_path / "conf", tmp_path / "lake", tmp_path / "ms",
                                    driver_memory="3g")
    assert settings["spark.driver.memory"] == "3g"
    assert any(line.split() == ["spark.driver.memory", "3g"]
               for line in (tmp_path / "conf" / "spark-defaults.conf").read_text().splitlines())
