"""Putting file-template configuration and pending files into the local metadata database.

For the tests and for the sample of the main job. Works on a metadata connection as
``DBconnection(...).fn_get_connection()`` returns it; every value is bound as a
parameter. A row is a dict from column name to value: the column names of the tables
in ``metadata/sql`` (matched without regard to letter case), and the record keys of
the readers where those differ (``Validation_Needed``, ``File_Id``). A name that the
table does not have is refused, so no input ever becomes part of a statement. A
column that a row leaves out is NULL.

    from standins import metaseed

    metaseed.put_template(con, "32",
        file_settings={"File_Type": "csv", "delimiter": ",", "is_header_present": True},
        dqf_flags={"DQF_Needed": True, "Duplicatecheck_Needed": False},
        delta_table={"DbName": "sales", "TabelName": "orders", "KeyColumns": "order_id",
                     "DbLoadType": "append"},
        column_rules=[{"Expected_Columnname": "order_id", "Expected_Datatype": "int",
                       "Is_Nullable": 0, "operation": "column"}],
        attribute_rules=[{"File_Attribute_Name": "CheckNull", "Validation_Needed": True,
                          "Columnnames": "order_id"}])
    metaseed.put_layer_paths(con, "Bronze", success="lake/{sourcesystem}/bronze",
                             error="lake/{sourcesystem}/bronze_error")
    metaseed.put_pending_files(con, "32", [
        {"Tracking_Id": "t-1", "To_DL_Layer": "/Volumes/lake/erp/bronze/a.csv", "File_Id": "7"}])

A section given as a dict is one row; a list gives several rows, read back in list
order. ``put_template`` first removes every row the template had in any section, so
the database then holds exactly the configuration given. It does so in one
transaction that holds a lock on the template id, so two seedings of one template at
once leave one configuration, never both (``put_layer_paths`` likewise per layer name).

Seeding a template also gives it a Fernet key: the secret "fernet-key-" + template id
of the local secret store (``put_fernet_key``), freshly generated when the template has
none yet and kept otherwise, so values encrypted earlier stay readable.
"""

import contextlib

__all__ = [
    "SECTIONS", "put_template", "remove_template", "add_rows", "add_layer", "add_layer_paths",
    "put_layer_paths", "put_pending_files", "transaction", "put_fernet_key",
    "LAYER_PATHS", "layer_area", "query_rows",
]

# section -> (table, the column holding the template id)
SECTIONS = {
    "file_settings": ("t_mst_fnt_file_settings", "fnt_id"),
    "dqf_flags": ("t_mst_fnt_dqf_flags", "fnt_id"),
    "delta_table": ("t_mst_fnt_delta_table", "fnt_id"),
    "column_rules": ("t_mst_fnt_column_rules", "fnt_id"),
    "attribute_rules": ("t_mst_fnt_attribute_rules", "fnt_id"),
    "groups": ("t_mst_fnt_groups", "fnt_id"),
    "xml_tags": ("t_mst_fnt_xml_tags", "fnt_id"),
    "iot_feeds": ("t_mst_iot_data_config", "fk_fnt_id"),
    "kafka_feeds": ("t_mst_kafka_config", "fk_fnt_id"),
}
PENDING_FILES = ("t_file_info", "fnt_id")

# Where each layer keeps its areas, relative to /Volumes/: the rows the main job's
# sample, the batch-run tests and the batch benchmark give the Bronze and Silver
# layers, so runs of all of them see one layout ("{sourcesystem}" becomes the source
# system's name and keeps templates apart).
LAYER_PATHS = {
    "Bronze": dict(success="tolvane_dev/bronze/{sourcesystem}/success",
                   error="tolvane_dev/bronze/{sourcesystem}/error",
                   cache="tolvane_dev/bronze/{sourcesystem}/cache"),
    "Silver": dict(success="tolvane_dev/silver/{sourcesystem}/success",
                   error="tolvane_dev/silver/{sourcesystem}/error",
                   cache="tolvane_dev/silver/{sourcesystem}/cache"),
}


def layer_area(layer, kind, source_system):
    """The lake folder ("/Volumes/.../") of area `kind` (success, error, cache) of
    `layer` in LAYER_PATHS for the source system `source_system`."""
    return f"/Volumes/{LAYER_PATHS[layer][kind].replace('{sourcesystem}', source_system)}/"

# Record keys of the readers that name a column differently.
_ALIASES = {"validation_needed": "validtion_needed", "file_id": "fk_file_id"}

_SQL_NULL = 0  # java.sql.Types.NULL: a NULL of whatever type the column has


def _table_columns(con, table):
    """{column: is_identity} of a dbo table, from the database's catalog."""
    stmt = con.prepareStatement(
        "SELECT column_name, is_identity FROM information_schema.columns"
        " WHERE table_schema = 'dbo' AND table_name = ? ORDER BY ordinal_position")
    try:
        stmt.setString(1, table)
        rs = stmt.executeQuery()
        columns = {}
        while rs.next():
            columns[rs.getString(1)] = rs.getString(2) == "YES"
    finally:
        stmt.close()
    if not columns:
        raise LookupError(f"no table dbo.{table} in the metadata database; start the platform "
                          "(scripts/platform.sh start) to create it")
    return columns


def _text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _quoted(name):
    return '"' + name.replace('"', '""') + '"'


def add_rows(con, table, rows, **fixed):
    """Inserts rows into dbo.<table> (each row a dict, plus the `fixed` columns) and
    returns the id of each new row, in order."""
    table = table.lower()
    columns = _table_columns(con, table)
    identity = next((c for c, is_id in columns.items() if is_id), None)
    ids = []
    for row in rows:
        values = {}
        for name, value in list(row.items()) + list(fixed.items()):
            column = _ALIASES.get(name.lower(), name.lower())
            if column not in columns or column == identity and name not in fixed:
                raise KeyError(f"dbo.{table} has no column {name!r} to set "
                               f"(columns: {', '.join(c for c in columns if c != identity)})")
            if column in values:
                raise ValueError(f"column {name!r} of dbo.{table} is given twice")
            values[column] = value
        names = ", ".join(_quoted(c) for c in values)
        markers = ", ".join("?" for _ in values)
        sql = (f"INSERT INTO dbo.{_quoted(table)} ({names}) VALUES ({markers})" if values
               else f"INSERT INTO dbo.{_quoted(table)} DEFAULT VALUES")
        if identity:
            sql += f" RETURNING {_quoted(identity)}"
        stmt = con.prepareStatement(sql)
        try:
            for i, value in enumerate(values.values(), start=1):
                if value is None:
                    stmt.setNull(i, _SQL_NULL)
                else:
                    stmt.setString(i, _text(value))
            if identity:
                rs = stmt.executeQuery()
                rs.next()
                ids.append(rs.getLong(1))
            else:
                stmt.executeUpdate()
                ids.append(None)
        finally:
            stmt.close()
    return ids


def _delete(con, table, column, value):
    stmt = con.prepareStatement(f"DELETE FROM dbo.{_quoted(table)} WHERE {_quoted(column)} = ?")
    try:
        stmt.setString(1, _text(value))
        stmt.executeUpdate()
    finally:
        stmt.close()


def _rows(section, value):
    if value is None:
        return []
    if isinstance(value, dict):
        return [value]
    if isinstance(value, (list, tuple)) and all(isinstance(r, dict) for r in value):
        return list(value)
    raise TypeError(f"{section} must be a dict (one row) or a list of dicts")


@contextlib.contextmanager
def transaction(con, *lock_keys):
    """Runs the block as one transaction of `con` that first takes the database's
    transaction-scoped lock of each key (texts), so that blocks with a common key run
    one after the other. Committed at the end, rolled back on a failure; inside a
    transaction the caller already opened, it only takes the locks and leaves the
    commit to the caller."""
    own = bool(con.getAutoCommit())
    if own:
        con.setAutoCommit(False)
    try:
        for key in lock_keys:
            stmt = con.prepareStatement("SELECT pg_advisory_xact_lock(hashtext(?))")
            try:
                stmt.setString(1, "velmora.metaseed:" + key)
                stmt.executeQuery()
            finally:
                stmt.close()
        yield con
        if own:
            con.commit()
    except BaseException:
        if own:
            con.rollback()
        raise
    finally:
        if own:
            con.setAutoCommit(True)


def remove_template(con, fnt_id):
    """Removes every configuration row of the template (its pending files stay)."""
    for table, column in SECTIONS.values():
        _delete(con, table, column, fnt_id)


def put_template(con, fnt_id, **sections):
    """Replaces the template's configuration with the given sections (see SECTIONS);
    a section left out has no row."""
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        raise TypeError(f"unknown section(s) {', '.join(sorted(unknown))}; "
                        f"sections are {', '.join(SECTIONS)}")
    rows_of = {section: _rows(section, sections.get(section)) for section in SECTIONS}
    with transaction(con, "template:" + _text(fnt_id)):
        remove_template(con, fnt_id)
        for section, (table, column) in SECTIONS.items():
            if rows_of[section]:
                add_rows(con, table, rows_of[section], **{column: fnt_id})
    put_fernet_key(fnt_id)


def put_fernet_key(fnt_id):
    """Gives the template the secret "fernet-key-" + template id in the local secret
    store (owner-only, outside the repo): a freshly generated Fernet key, unless the
    template has one already. Returns the secret's name; the key is never shown."""
    import fcntl
    import json
    import os

    from cryptography.fernet import Fernet

    from . import localstate

    name = "fernet-key-" + _text(fnt_id)
    path = localstate.state_path("secrets.json")
    # One writer at a time: seedings in other processes add their keys to the same file.
    with open(localstate.state_path(".secrets.lock"), "a") as lock:
        os.chmod(lock.name, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path, encoding="utf-8") as fh:
            store = json.load(fh)
        scope = store.setdefault("scopes", {}).setdefault(localstate.SCOPE, {})
        if name not in scope:
            scope[name] = Fernet.generate_key().decode("ascii")
            localstate._write_private(
                path, (json.dumps(store, indent=2, sort_keys=True) + "\n").encode("utf-8"))
    return name


def query_rows(con, sql, *values):
    """Rows of a parameterised query as tuples of text (each value bound as a text),
    for set-up checks and read-back."""
    stmt = con.prepareStatement(sql)
    try:
        for i, v in enumerate(values, start=1):
            stmt.setString(i, v)
        rs = stmt.executeQuery()
        n = rs.getMetaData().getColumnCount()
        rows = []
        while rs.next():
            rows.append(tuple(rs.getString(i) for i in range(1, n + 1)))
        return rows
    finally:
        stmt.close()


def add_layer(con, name):
    """A new layer row named `name` (even when another one bears the name); its id."""
    return add_rows(con, "t_mst_dl_layer", [{"Dl_Layer_Name": name}])[0]


def add_layer_paths(con, layer_id, success=None, error=None, suspense=None, cache=None):
    """One more path row of the layer; paths are relative to /Volumes/ and may hold
    "{sourcesystem}"."""
    return add_rows(con, "t_mst_file_path", [{
        "Success_File_Path": success, "Error_File_Path": error,
        "Suspense_File_Path": suspense, "Cache_File_path": cache}], fk_dl_layer_id=layer_id)[0]


def put_layer_paths(con, name, success=None, error=None, suspense=None, cache=None):
    """Gives the layer `name` exactly this one path row, creating the layer when no
    layer bears the name; returns the layer's id."""
    with transaction(con, "layer:" + _text(name)):
        stmt = con.prepareStatement("SELECT pk_dl_layer_id FROM dbo.t_mst_dl_layer WHERE dl_layer_name = ?")
        try:
            stmt.setString(1, name)
            rs = stmt.executeQuery()
            ids = []
            while rs.next():
                ids.append(rs.getLong(1))
        finally:
            stmt.close()
        if len(ids) > 1:
            raise ValueError(f"{len(ids)} layers are named {name!r}; remove all but one first")
        layer_id = ids[0] if ids else add_layer(con, name)
        _delete(con, "t_mst_file_path", "fk_dl_layer_id", layer_id)
        add_layer_paths(con, layer_id, success, error, suspense, cache)
    return layer_id


def put_pending_files(con, fnt_id, files):
    """Adds landed files of the template that wait for the data-quality run. Each file
    is a dict of Tracking_Id, To_DL_Layer (the landed file's path), File_Id and
    job_run_id."""
    table, column = PENDING_FILES
    return add_rows(con, table, _rows("files", files), **{column: fnt_id})
