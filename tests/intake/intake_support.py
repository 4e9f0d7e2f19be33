"""Helpers of the intake tests: landed files in the test's lake root, template
configurations and stand-ins for the metadata reader and writers."""

import io

from standins import records, sparkconf


lake_file = sparkconf.lake_file  # the local file behind a lake path


class Landing:
    """The landing folder of one test: lands files and gives their lake paths."""

    def __init__(self, lake_root, unique):
        self.lake_root = lake_root
        self.base = f"/Volumes/tolvane_dev/bronze/landing_{unique}"

    def path(self, name):
        return f"{self.base}/{name}"

    def land(self, name, content, newline=None):
        """Writes text (as UTF-8, line ends as given) or bytes; returns the lake path."""
        local = lake_file(self.lake_root, self.path(name))
        local.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            local.write_bytes(content)
        else:
            with open(local, "w", encoding="utf-8", newline=newline or "") as fh:
                fh.write(content)
        return self.path(name)

    def parquet(self, spark, name, rows, schema, parts=1):
        """A parquet folder of `parts` part files; returns its path ending in "/"."""
        folder = self.path(name)
        spark.createDataFrame(rows, schema).coalesce(1).repartition(parts) \
            .write.mode("overwrite").parquet(folder)
        return folder + "/"


def envelope(when, body):
    """One capture-file envelope, Body last, as the capture service writes it."""
    import json
    return ('{"EnqueuedTimeUtc":"%s","Properties":{},"SystemProperties":{"id":"d1"},"Body":%s}'
            % (when, json.dumps(body, separators=(",", ":"))))


def capture_text(*bodies, ending="\r\n"):
    return "\r\n".join(envelope(f"2024-01-01T00:00:0{i}", b) for i, b in enumerate(bodies)) + ending


def config(fnt_id, file_type, schema=None, key_columns=None, **settings):
    """A config_dict of one template as the configuration reader builds it."""
    values = dict(File_Type=file_type, delimiter=",", is_header_present=True,
                  Duplicatecheck_Needed=0, repartition=None, Expected_Schema=None)
    values.update(settings)
    return records.config_dict(
        file_read_configs=records.file_settings(fnt_id, **values),
        schema=schema if schema is not None else [records.column_rule("id")],
        deltalake_configs=records.delta_table("sales", "orders", KeyColumns=key_columns))


class CountReader:
    """Stands in for Dbreader: the expected column count, and the calls made."""

    def __init__(self, columns=3):
        self.columns = columns
        self.calls = []

    def fn_get_no_columns_new(self, fntid):
        self.calls.append(fntid)
        return self.columns


class RecordingWriter:
    """Stands in for Dbwriters: records each report, in order."""

    def __init__(self):
        self.calls = []

    def fn_update_row_cnt_new(self, final_json):
        self.calls.append(("row_cnt", final_json))

    def fn_update_error_row_cnt_new(self, final_json):
        self.calls.append(("summary", final_json))

    def fn_update_error_status_new(self, final_json):
        self.calls.append(("moved", final_json))

    def payload(self, kind):
        found = [p for k, p in self.calls if k == kind]
        assert len(found) == 1, self.calls
        return found[0]


class RecordingMover:
    """Stands in for Movefiles: records rejected-file moves."""

    def __init__(self):
        self.moves = []

    def fn_move_error_files(self, filepath, ref_tracking_id, file_id):
        self.moves.append((list(filepath), ref_tracking_id, file_id))
        return {"filename": filepath[1].split("/")[-1], "destpath": "/err/" + file_id,
                "ref_tracking_id": ref_tracking_id, "file_id": file_id}


def rows_of(df, *columns):
    """The rows of df as sorted tuples of the given columns (all when none given)."""
    cols = columns or df.columns
    return sorted((tuple(r[c] for c in cols) for r in df.collect()), key=repr)


def csv_text(header, *rows, sep=","):
    out = io.StringIO()
    if header is not None:
        out.write(sep.join(header) + "\n")
    for r in rows:
        out.write(sep.join(r) + "\n")
    return out.getvalue()
