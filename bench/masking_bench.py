"""Benchmark of the masking pass against an unmasked projection of the same rows.

Generates (once, kept under .local/bench/) a parquet batch of one million rows with a
row key and four text columns, and a Fernet key in a secret scope of the benchmark's
own (a temporary state folder; the project's secret store is not touched). Then, in
one Spark session, times

  * the plain projection: the batch read and every column written to Spark's "noop"
    sink (every value is produced, nothing is stored);
  * the masking: the batch read, Data_masking built and data_mask run with one rule of
    each kind ("Token", "Encryption", "Shuffling" and a fixed text), its result written
    to the same sink (data_mask's own show included);

and prints the ratio of the two. Run it with the project's (or a dev) environment:

    source scripts/common.sh && .local/venv/bin/python bench/masking_bench.py [--rows 1000000] [--repeat 2]
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import sys
import tempfile
from contextlib import redirect_stdout
from pathlib import Path

from benchkit import bench_session, best  # also puts the repository on the import path
from standins import metaseed, records  # noqa: E402

FNT_ID = "bench-mask"
MASKS = {"card": "Token", "mail": "Encryption", "name": "Shuffling", "phone": "REDACTED"}


def configuration():
    schema = [records.column_rule("id", Expected_Datatype="bigint", Is_Maskable="0")]
    schema += [records.column_rule(column, Expected_Datatype="string", Is_Maskable="1", Mask_Value=mask)
               for column, mask in MASKS.items()]
    return records.config_dict(file_read_configs=records.file_settings(FNT_ID, File_Type="parquet"),
                               schema=schema,
                               deltalake_configs=records.delta_table("bench", "masking"))


def secret_scope(root: Path) -> None:
    """A state folder of the benchmark's own whose scope holds the template's key."""
    root.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = root / "secrets.json"
    path.write_text("{}")
    os.chmod(path, 0o600)
    os.environ["VELMORA_STATE_DIR"] = str(root)
    metaseed.put_fernet_key(FNT_ID)


def generate(spark, rows: int, target: str) -> None:
    from pyspark.sql import functions as F

    i = F.col("id")
    spark.range(rows).select(
        i,
        F.format_string("4111-%04d-%04d-%04d", i % 10000, (i / 7).cast("long") % 10000, i % 9973).alias("card"),
        F.concat(F.lit("user"), i.cast("string"), F.lit("@example.org")).alias("mail"),
        F.concat(F.lit("Zoë Name "), (i % 1000).cast("string")).alias("name"),
        F.concat(F.lit("+49 30 "), (i % 10000000).cast("string")).alias("phone"),
    ).repartition(8).write.mode("overwrite").parquet(target)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=2, help="timed runs of each side (best is kept)")
    parser.add_argument("--master", default="local[*]")
    args = parser.parse_args(argv)

    scratch = Path(tempfile.mkdtemp(prefix="masking-bench-"))
    try:
        secret_scope(scratch / "state")
        spark, lake, done = bench_session("masking-bench", master=args.master)

        from velmora.veil import Data_masking

        source = f"/Volumes/bench/landed/masking-{args.rows}"
        if not (lake / source.strip("/") / "_SUCCESS").exists():
            print(f"generating {args.rows} rows under {lake / source.strip('/')}")
            generate(spark, args.rows, source)
        config = configuration()

        def plain():
            rows = spark.read.parquet(source)
            rows.select(*rows.columns).write.format("noop").mode("overwrite").save()

        def masked():
            rows = spark.read.parquet(source)
            with redirect_stdout(io.StringIO()):  # the pass's column list and show
                out = Data_masking(rows, config, spark).data_mask()
            out.write.format("noop").mode("overwrite").save()

        plain()  # warm the JVM and the Python workers up
        masked()
        t_plain, _ = best(plain, args.repeat)
        t_masked, _ = best(masked, args.repeat)
        n = spark.read.parquet(source).count()

        print(f"rows {n}, masked columns: " + ", ".join(f"{c} ({m})" for c, m in MASKS.items()))
        print(f"unmasked projection: {t_plain:.2f} s")
        print(f"masking pass (one column of each kind): {t_masked:.2f} s")
        print(f"ratio: {t_masked / t_plain:.1f}")
        done()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)  # the scope holding the benchmark's key
    return 0

if __name__ == "__main__":
    sys.exit(main())
