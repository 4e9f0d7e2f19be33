"""getsparkutils: the batch run's workspace-utilities handle, chosen by the session
setting "spark.databricks.service.client.enabled"; and the small abc helper."""

import sys
import types

import IPython
import pytest
from pyspark.errors import SparkNoSuchElementException

from session_support import SCOPE, kept_settings
from velmora.hosthandles import abc, getsparkutils

SETTING = "spark.databricks.service.client.enabled"


@pytest.fixture
def client_setting(spark):
    """Sets the session setting for one test (starting unset) and puts back what the
    shared session had afterwards."""
    def set_to(value):
        spark.conf.set(SETTING, value)

    with kept_settings(spark, [SETTING]):
        spark.conf.unset(SETTING)
        yield set_to


class Shell:
    def __init__(self, **user_ns):
        self.user_ns = user_ns


@pytest.fixture
def notebook(monkeypatch):
    """A running notebook shell whose namespace holds its own dbutils."""
    handle = object()
    monkeypatch.setattr(IPython, "get_ipython", lambda: Shell(dbutils=handle))
    return handle


def test_true_gives_the_platform_handle_even_inside_a_notebook(spark, client_setting, notebook,
                                                               scope_secrets):
    from pyspark.dbutils import DBUtils

    client_setting("true")
    utils = getsparkutils(spark)
    assert utils.spark is spark
    assert isinstance(utils.dbutils, DBUtils) and utils.dbutils is not notebook
    # what the batch run reads with it
    assert utils.dbutils.secrets.get(scope=SCOPE, key="QVA-SQLDB-DBName") == \
        scope_secrets["QVA-SQLDB-DBName"]


@pytest.mark.parametrize("value", ["false", "True", "TRUE", "1", ""])
def test_any_other_value_gives_the_notebook_handle(spark, client_setting, notebook, value):
    client_setting(value)
    assert getsparkutils(spark=spark).dbutils is notebook


def test_each_lookup_is_made_anew(spark, client_setting, notebook):
    from pyspark.dbutils import DBUtils

    client_setting("false")
    utils = getsparkutils(spark)
    client_setting("true")
    assert utils.dbutils is notebook
    assert isinstance(utils.get_db_utils(), DBUtils)


def test_unset_setting_fails_the_construction(spark, client_setting, notebook):
    with pytest.raises(SparkNoSuchElementException, match=SETTING):
        getsparkutils(spark)


def test_platform_module_missing_is_an_import_error(spark, client_setting, notebook, monkeypatch):
    client_setting("true")
    monkeypatch.setitem(sys.modules, "pyspark.dbutils", None)
    with pytest.raises(ImportError):
        getsparkutils(spark)
    # a module without DBUtils is the same failure
    monkeypatch.setitem(sys.modules, "pyspark.dbutils", types.ModuleType("pyspark.dbutils"))
    with pytest.raises(ImportError, match="DBUtils"):
        getsparkutils(spark)


def test_job_without_a_notebook_shell_cannot_construct(spark, client_setting, monkeypatch):
    client_setting("false")
    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    with pytest.raises(AttributeError, match="no notebook shell"):
        getsparkutils(spark)


def test_shell_without_dbutils_is_a_key_error(spark, client_setting, monkeypatch):
    client_setting("false")
    monkeypatch.setattr(IPython, "get_ipython", lambda: Shell(spark=spark))
    with pytest.raises(KeyError, match="dbutils"):
        getsparkutils(spark)


def test_constructor_takes_exactly_the_session(spark):
    with pytest.raises(TypeError):
        getsparkutils()
    with pytest.raises(TypeError):
        getsparkutils(spark, spark)


def test_nav_stores_its_argument_and_adds_six():
    helper = abc()
    assert helper.nav(4) == 10 and helper.a == 4
    assert helper.nav(a=1.5) == 7.5 and helper.a == 1.5
    with pytest.raises(TypeError):
        helper.nav("x")
    assert helper.a == "x"
