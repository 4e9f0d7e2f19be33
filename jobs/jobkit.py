"""What the jobs of this folder share: a template's names and lake paths, the metadata
connection the batch run itself uses (from the secret scope), and the id of the run a
job started, read from the run log."""

from dataclasses import dataclass
from pathlib import Path

from standins import metaseed, records


@dataclass(frozen=True)
class Template:
    """A file template: its ids, names and the files that land for it."""

    fnt_id: str
    source_system: str
    file_template: str
    db_name: str
    table_name: str  # TabelName of its Silver table row
    data_files: tuple

    def area(self, layer, kind):
        return metaseed.layer_area(layer, kind, self.source_system)

    def landed_path(self, data_file):
        """A landed file's lake path, in the template's Bronze success area."""
        return f"{self.area('Bronze', 'success')}{self.file_template}/{Path(data_file).name}"

    @property
    def silver_table(self):
        return f"{records.SILVER_SCHEMA}.{self.db_name}_{self.table_name}"

    @property
    def bad_row_table(self):
        return f"{self.silver_table}_baddfdata"


def metadata_connection(spark):
    """The metadata database's name and a JDBC connection to it, found as the batch run
    finds them: the database and server from the secret scope."""
    from velmora.hosthandles import getsparkutils
    from velmora.sqllink import DBconnection

    dbutils = getsparkutils(spark).dbutils
    database = dbutils.secrets.get(scope="zuq-prd-scope", key="QVA-SQLDB-DBName")
    server = dbutils.secrets.get(scope="zuq-prd-scope", key="QVA-SQLDB-ServerName")
    return database, DBconnection(database=database, server=server, spark1=spark).fn_get_connection()


def last_logged(con):
    """The newest row of the run log, to be noted before a run."""
    return metaseed.query_rows(con, "SELECT coalesce(max(pk_file_delta_id), 0)::text"
                                    " FROM dbo.t_file_deltas")[0][0]


def run_started_after(con, fnt_id, logged_before):
    """The id of the template's first run that started after the run log's row
    `logged_before` (see `last_logged`), or None: validate returns nothing, and a run
    that found nothing pending logs no start row."""
    starts = metaseed.query_rows(con, "SELECT job_run_id FROM dbo.t_file_deltas"
                                      " WHERE log_event = 'start' AND fnt_id = ?"
                                      " AND pk_file_delta_id > ?::bigint"
                                      " ORDER BY pk_file_delta_id LIMIT 1", fnt_id, logged_before)
    return starts[0][0] if starts else None


def validated_run(con, template):
    """Runs the template's batch (DQFValidator(...).validate()) and returns the id of the
    run it started, read from the run log on `con`; None, after saying so, when nothing
    was pending."""
    from velmora.qualityrun import DQFValidator

    logged_before = last_logged(con)
    DQFValidator(template.source_system, False, False, template.fnt_id, template.file_template).validate()
    job_run_id = run_started_after(con, template.fnt_id, logged_before)
    if job_run_id is None:
        print(f"template {template.fnt_id}: no pending files, nothing was run")
    return job_run_id
