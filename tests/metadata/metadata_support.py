"""Helpers of the metadata tests: complete template rows, read-back queries, a closed
connection and a connection wrapper that notices overlapping calls."""

import threading

import pytest

from session_support import query_rows
from standins import metaseed, records

# A template row of every configuration section, every column set.
FILE_SETTINGS = {
    "Total_columns": 4, "delimiter": ";", "is_header_present": True, "File_Type": "csv",
    "xmlroottag": "root", "xmldetailstag": "row", "data_func": "jsondata_32",
    "SCD_Enabled": "1", "Expected_Schema": "id int, name string", "repartition": 8,
    "Duplicatecheck_Needed": 1, "expected_timestamp_col": "ts",
}
DQF_FLAGS = {"DQF_Needed": True, "Duplicatecheck_Needed": True, "Date_column": "ts",
             "Del_Duration_value": 30, "Del_Duration_unit": "days"}
DELTA_TABLE = {"DbName": "sales", "TabelName": "orders", "KeyColumns": "id,name",
               "PartitionColumns": "day", "WaterMarkColumns": "ts", "DbLoadType": "merge",
               "SCD_Column": "name"}
COLUMN_RULE = records.column_rule(
    "name", Expected_Datatype="decimal", Expected_Length=10, Expected_Precision=12,
    Expected_Unit="kg", Expected_Type="measure", Expected_Scale=2, Is_Nullable=0, Is_Unique=1,
    Query="select 1", Is_Mandatory_Column=1, Expected_DatetimeFormat="yyyy-MM-dd",
    Expected_Regex="^[a-z]+$", Expected_startvalue="a", Expected_endvalue="z", Is_Maskable=1,
    Mask_Value="Token", group_no=2, Expected_startrange="1", Expected_endrange="99")
ATTRIBUTE_RULE = records.attribute_rule("CheckNull", "id, name", FK_File_Schema_Attribute_Id=17,
                                        group_no=1)
IOT_FEED = {
    "connectionString": "Endpoint=sb://hub.local/;SharedAccessKeyName=listen;SharedAccessKey=c2VjcmV0",
    "eventhubname": "telemetry", "consumergroup": "$Default", "checkpointlocation": "/mnt/cp/iot",
    "maxBytesPerTrigger": "1048576", "load_type": "append", "DeviceId": "dev-1",
    "queryname": "iotq", "uniquecol": "id", "log_tablename": "stream_log", "errcount": "0",
    "errrows": "none",
}
KAFKA_FEED = {"bootstrap": "127.0.0.1:9092", "subscribe": "orders", "startingOffsets": "earliest",
              "checkPointLocation": "/mnt/cp/kafka", "load_type": "append"}


def full_template(con, fnt_id, **overrides):
    """Stores a template with one row in every section (a section in `overrides`
    replaces the default; None leaves the section without a row)."""
    sections = {
        "file_settings": FILE_SETTINGS, "dqf_flags": DQF_FLAGS, "delta_table": DELTA_TABLE,
        "column_rules": [COLUMN_RULE], "attribute_rules": [ATTRIBUTE_RULE],
        "groups": [{"group_number": "1", "allchannels_needed": "yes"}],
        "iot_feeds": IOT_FEED, "kafka_feeds": [KAFKA_FEED],
    }
    sections.update(overrides)
    metaseed.put_template(con, fnt_id, **sections)


# Read-back rows of a query (values bound), each a tuple of text.
rows = query_rows


def payloads(con, procedure, marker):
    """The JSON payloads of a procedure that contain `marker`, oldest first."""
    return [r[0] for r in rows(
        con, "select payload from dbo.t_status_payloads where procedure_name = ?"
             " and strpos(payload, ?) > 0 order by pk_payload_id", procedure, marker)]


@pytest.fixture
def closed_con(dbconnection, capsys):
    """A metadata connection that has been closed: every call on it fails."""
    con = dbconnection.fn_get_connection()
    con.close()
    capsys.readouterr()
    return con


class OverlapWatch:
    """A metadata connection that counts calls that were open at the same time (from
    prepareCall to the statement's close)."""

    def __init__(self, con):
        self._con = con
        self._guard = threading.Lock()
        self.open_calls = 0
        self.overlaps = 0
        self.calls = 0

    def prepareCall(self, sql):
        with self._guard:
            self.open_calls += 1
            self.calls += 1
            if self.open_calls > 1:
                self.overlaps += 1
        return _WatchedStatement(self, self._con.prepareCall(sql))

    def _closed(self):
        with self._guard:
            self.open_calls -= 1

    def close(self):
        self._con.close()


class _WatchedStatement:
    def __init__(self, watch, stmt):
        self._watch, self._stmt = watch, stmt

    def __getattr__(self, name):
        return getattr(self._stmt, name)

    def close(self):
        self._stmt.close()
        self._watch._closed()


class ConnectionSource:
    """Stands for a DBconnection: hands out connections made by `make`."""

    def __init__(self, make):
        self._make = make
        self.handed_out = []

    def fn_get_connection(self):
        con = self._make()
        self.handed_out.append(con)
        return con
