"""Helpers of the batch-run tests: a template of the test's own in the metadata
database, its landed files and Silver table, and read-back of what a run recorded."""

from dataclasses import dataclass, field

from session_support import query_rows
from standins import metaseed, records, sparkconf

# The main job's layer paths, so runs of both see one layout.
LAYER_PATHS = metaseed.LAYER_PATHS

ORDERS_HEADER = "order_id,customer,order_date,amount,updated"

# Two landed files. Order 2 has no customer, 3 and 5 no valid date, 4 and 5 an amount
# above 1000; order 1 arrives twice and its later version (updated 2) stays.
FILE_A = (ORDERS_HEADER + "\n"
          "1,Alba,2024-03-01,250.00,1\n"
          "2,,2024-03-02,80.00,1\n"
          "3,Cedar,2024-13-45,99.90,1\n"
          "4,Dun,2024-03-04,5000.00,1\n"
          "5,Elm,03/05/2024,2000.00,1\n")
FILE_B = (ORDERS_HEADER + "\n"
          "6,Fjord,2024-03-06,10.00,1\n"
          "1,Alba,2024-03-01,260.00,2\n"
          "7,Grove,2024-03-07,20.00,1\n")


def column(name, datatype="string", nullable=1, **values):
    return records.column_rule(name, Expected_Datatype=datatype, Is_Nullable=nullable, Is_Unique=0,
                               Is_Maskable=0, group_no=1, **values)


def attribute(name, columns, needed=True):
    return records.attribute_rule(name, columns, needed, group_no=1)


# The orders template of the tests: customer must be present, order_date must be a
# yyyy-MM-dd date and amount must lie between 0 and 1000.
ORDER_COLUMNS = [
    column("order_id", "int", 0),
    column("customer", "string", 0, Expected_Length=40),
    column("order_date", "string", 1, Expected_DatetimeFormat="yyyy-MM-dd"),
    column("amount", "decimal", 1, Expected_Precision=12, Expected_Scale=2,
           Expected_startrange="0", Expected_endrange="1000"),
    column("updated", "int", 1),
]
ORDER_RULES = [
    attribute("CheckNull", "customer"),
    attribute("DateFormatCheck", "order_date"),
    attribute("check_value_range", "amount"),
]


@dataclass
class Template:
    """One file template of a test: ids, names and where its files and tables are."""

    unique: str
    fnt_id: str = ""
    source_system: str = ""
    file_template: str = "orders"
    db_name: str = ""
    table_name: str = "orders"
    landed: list = field(default_factory=list)

    def __post_init__(self):
        self.fnt_id = self.fnt_id or f"77{self.unique}"
        self.source_system = self.source_system or f"src{self.unique}"
        self.db_name = self.db_name or f"sales{self.unique}"

    def area(self, layer, kind):
        return metaseed.layer_area(layer, kind, self.source_system)

    @property
    def silver_table(self):
        return f"{records.SILVER_SCHEMA}.{self.db_name}_{self.table_name}"

    @property
    def bad_row_table(self):
        return f"{self.silver_table}_baddfdata"

    @property
    def silver_location(self):
        return self.area("Silver", "success") + self.file_template

    def validator(self, **changes):
        from velmora.qualityrun import DQFValidator

        args = dict(SourceSystem=self.source_system, HierarchyFlag=False, IOTFlag=False,
                    FNT_ID=self.fnt_id, FileTemplate=self.file_template)
        args.update(changes)
        return DQFValidator(**args)


def ensure_layer_paths(con):
    """Gives the Bronze and Silver layers the shared path rows, unless they have them."""
    for layer, areas in LAYER_PATHS.items():
        stored = query_rows(
            con, "select p.success_file_path, p.error_file_path, p.suspense_file_path,"
                 " p.cache_file_path from dbo.t_mst_file_path p join dbo.t_mst_dl_layer l"
                 " on l.pk_dl_layer_id = p.fk_dl_layer_id where l.dl_layer_name = ?", layer)
        wanted = [(areas["success"], areas["error"], None, areas["cache"])]
        if stored != wanted:
            metaseed.put_layer_paths(con, layer, **areas)


def put_template(con, t, *, file_type="csv", dqf=True, columns=ORDER_COLUMNS, rules=ORDER_RULES,
                 load_type="append", key_columns="order_id", duplicate_check=0,
                 timestamp_column=None, data_func=None):
    ensure_layer_paths(con)
    metaseed.put_template(
        con, t.fnt_id,
        file_settings=dict(Total_columns=len(columns), delimiter=",", is_header_present=True,
                           File_Type=file_type, Duplicatecheck_Needed=duplicate_check,
                           expected_timestamp_col=timestamp_column, data_func=data_func),
        dqf_flags=dict(DQF_Needed=dqf, Duplicatecheck_Needed=bool(duplicate_check)),
        delta_table=dict(DbName=t.db_name, TabelName=t.table_name, KeyColumns=key_columns,
                         DbLoadType=load_type),
        column_rules=columns, attribute_rules=rules)


lake_file = sparkconf.lake_file  # the local file behind a lake path


def land(con, lake_root, t, name, text, tracking_id=None, file_id=None):
    """Lands a file in the template's Bronze success area and makes it pending."""
    path = t.area("Bronze", "success") + f"{t.file_template}/{name}"
    local = lake_file(lake_root, path)
    local.parent.mkdir(parents=True, exist_ok=True)
    local.write_text(text)
    tracking_id = tracking_id or f"land-{t.unique}-{len(t.landed)}"
    metaseed.put_pending_files(con, t.fnt_id, [{
        "Tracking_Id": tracking_id, "To_DL_Layer": path,
        "File_Id": file_id or f"f{len(t.landed)}-{t.unique}", "job_run_id": tracking_id}])
    t.landed.append(path)
    return path


def create_silver_table(spark, t, ddl="order_id INT, customer STRING, order_date STRING, "
                                      "amount STRING, updated INT"):
    spark.sql(f"CREATE SCHEMA IF NOT EXISTS {records.SILVER_SCHEMA}")
    spark.sql(f"CREATE TABLE {t.silver_table} ({ddl}) USING DELTA "
              f"LOCATION '{t.silver_location}'")


# ---------------------------------------------------------------- read-back

def run_ids(con, t):
    """The job_run_id of every run that logged a start row for the template."""
    return [r[0] for r in query_rows(
        con, "select distinct job_run_id from dbo.t_file_deltas where log_event = 'start'"
             " and fnt_id = ?", t.fnt_id)]


def the_run(con, t):
    ids = run_ids(con, t)
    assert len(ids) == 1, ids
    return ids[0]


def run_log(con, t, job):
    """(event, layer, layer path, validation status, copy status, file path, ref ids) of
    the run's run-log rows, in order."""
    return query_rows(
        con, "select log_event, coalesce(from_dl_layer, to_dl_layer), to_dl_layer_path,"
             " validation_status, copy_activity_status, filepath, ref_tracking_ids"
             " from dbo.t_file_deltas where job_run_id = ? or tracking_id = ?"
             " order by pk_file_delta_id", job, f"{job}-{t.fnt_id}")


def summary(con, t, job):
    """(expected, good, bad, duplicates) of the run's summary rows."""
    return query_rows(
        con, "select expected_rows, gooddf_count, baddf_count, duplicate_data_cnt"
             " from dbo.t_delta_summary_logs where tracking_id = ? order by pk_summary_id",
        f"{job}-{t.fnt_id}")


def alerts(con, t, job):
    return query_rows(
        con, "select alert_validation_type, filenametemplate_id, remarks, fk_file_id"
             " from dbo.t_alerts where tracking_id = ?", f"{job}-{t.fnt_id}")


def error_reasons(con, job):
    """(id, column, Validationtype, batchId, curr_time) of the run's error-reason rows."""
    return query_rows(
        con, 'select "id", "column", "Validationtype", "batchId"::text, "curr_time"::text'
             ' from dbo.t_log_error_reason_data where "tracking_id" = ?', job)


def pending(con, t):
    return [r[0] for r in query_rows(
        con, "select to_dl_layer from dbo.t_file_info where fnt_id = ? and dqf_status is null"
             " order by pk_file_info_id", t.fnt_id)]
