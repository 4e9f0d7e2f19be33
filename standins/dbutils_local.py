"""Workspace utilities of the local platform.

The set-up copies this file to ``pyspark/dbutils.py`` of the project's virtual
environment, where the workspace's own module lives, so ``from pyspark.dbutils import
DBUtils`` finds it. Only the operations velmora uses are here:

- ``secrets.get(scope=, key=)`` and ``preview.secret.get(scope=, key=)``: the local
  secret store, ``secrets.json`` in the state folder (``VELMORA_STATE_DIR``, else
  ``~/.velmora``), readable by its owner only;
- ``fs.ls(path)`` and ``fs.mv(src, dst)``: Hadoop file system calls in the session's
  JVM, so "dbfs:/...", "/Volumes/..." and "file:/..." resolve as Spark resolves them.
"""

import json
import os
import stat

__all__ = ["DBUtils", "FileInfo"]


def _state_dir():
    return os.environ.get("VELMORA_STATE_DIR") or os.path.join(os.path.expanduser("~"), ".velmora")


class _SecretStore:
    def _scopes(self):
        path = os.path.join(_state_dir(), "secrets.json")
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            raise ValueError(f"no local secret store at {path}; run the project's set-up") from None
        if mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise PermissionError(f"{path} must be readable by its owner only (chmod 600)")
        with open(path, encoding="utf-8") as fh:
            return json.load(fh).get("scopes", {})

    def get(self, scope, key):
        scopes = self._scopes()
        if scope not in scopes:
            raise ValueError(f"Secret scope does not exist: {scope}")
        values = scopes[scope]
        if key not in values:
            raise ValueError(f"Secret does not exist with scope: {scope} and key: {key}")
        return values[key]

    def list(self, scope):
        scopes = self._scopes()
        if scope not in scopes:
            raise ValueError(f"Secret scope does not exist: {scope}")
        return [{"key": k} for k in scopes[scope]]

    def __repr__(self):
        return "<secrets>"


class _Preview:
    def __init__(self, store):
        self.secret = store


class FileInfo:
    """One entry of ``fs.ls``: folders have a path and a name ending in "/"."""

    __slots__ = ("path", "name", "size", "modificationTime", "_dir")

    def __init__(self, path, name, size, modificationTime, is_dir):
        self.path = path
        self.name = name
        self.size = size
        self.modificationTime = modificationTime
        self._dir = is_dir

    def isDir(self):
        return self._dir

    def isFile(self):
        return not self._dir

    def __repr__(self):
        return (f"FileInfo(path={self.path!r}, name={self.name!r}, size={self.size}, "
                f"modificationTime={self.modificationTime})")

    def __eq__(self, other):
        return isinstance(other, FileInfo) and (self.path, self.size) == (other.path, other.size)

    def __hash__(self):
        return hash(self.path)


class _FileSystem:
    def __init__(self, spark):
        self._spark = spark

    def _path(self, path):
        jvm = self._spark._jvm
        p = jvm.org.apache.hadoop.fs.Path(path)
        return p, p.getFileSystem(self._spark._jsc.hadoopConfiguration())

    def ls(self, path):
        p, fs = self._path(path)
        if not fs.exists(p):
            raise FileNotFoundError(f"No such file or directory: {path}")
        entries = []
        for st in fs.listStatus(p):
            full = st.getPath().toString()
            name = st.getPath().getName()
            if st.isDirectory():
                full += "/"
                name += "/"
            entries.append(FileInfo(full, name, 0 if st.isDirectory() else st.getLen(),
                                    st.getModificationTime(), st.isDirectory()))
        return sorted(entries, key=lambda e: e.path)

    def mv(self, src, dst, recurse=False):
        s, fs = self._path(src)
        d, dfs = self._path(dst)
        if not fs.exists(s):
            raise FileNotFoundError(f"No such file or directory: {src}")
        if fs.getFileStatus(s).isDirectory() and not recurse:
            raise IsADirectoryError(f"{src} is a directory; pass recurse=True to move it")
        parent = d.getParent()
        if parent is not None:
            dfs.mkdirs(parent)
        if not fs.rename(s, d):
            raise OSError(f"could not move {src} to {dst}")
        return True

    def mkdirs(self, path):
        p, fs = self._path(path)
        return fs.mkdirs(p)

    def rm(self, path, recurse=False):
        p, fs = self._path(path)
        return fs.delete(p, recurse)


class DBUtils:
    """The workspace-utilities handle for one SparkSession."""

    def __init__(self, spark=None):
        self._spark = spark
        self.secrets = _SecretStore()
        self.preview = _Preview(self.secrets)
        self.fs = _FileSystem(spark)

    def __repr__(self):
        return "<DBUtils (local platform)>"
