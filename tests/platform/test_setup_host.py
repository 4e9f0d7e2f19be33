"""The set-up's steps outside the checkout: it stops only the PostgreSQL cluster that
its own package installation started, and makes the /dbfs mount only where none is."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CLUSTERS = """\
15 main  5432 online postgres /var/lib/postgresql/15/main /var/log/postgresql/15-main.log
16 main  5433 online postgres /var/lib/postgresql/16/main /var/log/postgresql/16-main.log
16 other 5434 online postgres /var/lib/postgresql/16/other /var/log/postgresql/16-other.log
17 main  5435 down   postgres /var/lib/postgresql/17/main /var/log/postgresql/17-main.log
"""


def host_step(tmp_path, script):
    """Runs `script` after sourcing the set-up's host steps, with stand-ins for the
    PostgreSQL cluster tools that record what they are asked to do."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    calls = tmp_path / "calls"
    (bin_dir / "pg_lsclusters").write_text(f"#!/bin/sh\ncat <<'EOF'\n{CLUSTERS}EOF\n")
    (bin_dir / "pg_ctlcluster").write_text(f'#!/bin/sh\necho "$*" >> "{calls}"\n')
    for tool in bin_dir.iterdir():
        tool.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    done = subprocess.run(
        ["bash", "-c", f'set -euo pipefail; source "{ROOT}/scripts/common.sh"; '
                       f'source "{ROOT}/scripts/hostsetup.sh"; {script}'],
        env=env, capture_output=True, text=True, check=True)
    stopped = calls.read_text().splitlines() if calls.exists() else []
    return stopped, done.stderr


@pytest.mark.parametrize("before, after, stopped", [
    ("15", "15 16", ["16 main stop"]),       # this run installed 16: its default cluster only
    ("15 16", "15 16", []),                  # nothing installed: nothing stopped
    ("", "", []),
    ("", "17", []),                          # installed, but its default cluster is down
])
def test_only_the_freshly_installed_default_cluster_is_stopped(tmp_path, before, after, stopped):
    assert host_step(tmp_path, f'pg_stop_new_default_clusters "{before}" "{after}"')[0] == stopped


def test_missing_mount_is_made(tmp_path):
    lake = tmp_path / "lake"
    lake.mkdir()
    host_step(tmp_path, f'link_dbfs_mount "{tmp_path}/dbfs" "{lake}"')
    assert os.readlink(tmp_path / "dbfs") == str(lake)


def test_mount_of_this_lake_is_left_silently(tmp_path):
    lake = tmp_path / "lake"
    lake.mkdir()
    (tmp_path / "dbfs").symlink_to(lake)
    _, said = host_step(tmp_path, f'link_dbfs_mount "{tmp_path}/dbfs" "{lake}"')
    assert os.readlink(tmp_path / "dbfs") == str(lake) and said == ""


def test_mount_of_another_checkout_is_kept_and_reported(tmp_path):
    lake, other = tmp_path / "lake", tmp_path / "other-checkout-lake"
    lake.mkdir()
    other.mkdir()
    (tmp_path / "dbfs").symlink_to(other)
    _, said = host_step(tmp_path, f'link_dbfs_mount "{tmp_path}/dbfs" "{lake}"')
    assert os.readlink(tmp_path / "dbfs") == str(other)
    assert f"points to {other}" in said and "left as it is" in said


def test_mount_that_is_a_folder_is_kept_and_reported(tmp_path):
    lake = tmp_path / "lake"
    lake.mkdir()
    (tmp_path / "dbfs").mkdir()
    _, said = host_step(tmp_path, f'link_dbfs_mount "{tmp_path}/dbfs" "{lake}"')
    assert (tmp_path / "dbfs").is_dir() and not (tmp_path / "dbfs").is_symlink()
    assert "is not a link" in said


def test_set_up_uses_these_steps():
    setup = (ROOT / "scripts" / "setup.sh").read_text()
    assert "link_dbfs_mount /dbfs" in setup and "pg_stop_new_default_clusters" in setup
    assert "ln -sfn" not in setup
