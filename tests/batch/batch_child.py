"""A batch run of one template in a Python process of its own, for the tests of runs
at the same time: its own SparkSession (and Derby metastore) on the test's lake, the
template's Silver table registered at its location, then `validate` once the start
signal file appears.

    python batch_child.py LAKE_ROOT METASTORE FNT_ID SOURCE_SYSTEM SILVER_TABLE
                          SILVER_LOCATION START_SIGNAL [--hold MARKER]

With --hold, the run stops for good after it has taken its template's lock (while it
reads the configuration), after touching MARKER: the test then kills the process."""

import argparse
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from standins import sparkconf  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    for name in ("lake_root", "metastore", "fnt_id", "source_system", "silver_table",
                 "silver_location", "start_signal"):
        parser.add_argument(name)
    parser.add_argument("--hold")
    args = parser.parse_args()

    spark = sparkconf.local_session(
        "dqf-validator", args.lake_root, args.metastore, python=sys.executable,
        extra={"spark.sql.shuffle.partitions": "4",
               "spark.databricks.service.client.enabled": "true"})
    spark.sql("CREATE SCHEMA IF NOT EXISTS tolvane_dev.silver")
    spark.sql(f"CREATE TABLE IF NOT EXISTS {args.silver_table} USING DELTA "
              f"LOCATION '{args.silver_location}'")

    from velmora import qualityrun

    if args.hold:
        class Holding(qualityrun.Dbconfigreaders):
            def getall_configs(self):
                Path(args.hold).touch()
                time.sleep(3600)

        qualityrun.Dbconfigreaders = Holding

    print("ready", flush=True)
    signal = Path(args.start_signal)
    while not signal.exists():
        time.sleep(0.05)
    qualityrun.DQFValidator(args.source_system, False, False, args.fnt_id, "orders").validate()
    print("run done", flush=True)
    spark.stop()


if __name__ == "__main__":
    main()
