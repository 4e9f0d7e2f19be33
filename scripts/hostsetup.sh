# The set-up steps that touch the machine outside the checkout and the state folder.
# Sourced by setup.sh; each changes only what this set-up itself made or what is
# missing, and says so when it leaves something of someone else's alone.

# The PostgreSQL versions whose server is installed, one per line.
pg_installed_versions() {
  local ctl
  for ctl in /usr/lib/postgresql/*/bin/pg_ctl; do
    [ -e "$ctl" ] && basename "$(dirname "$(dirname "$ctl")")"
  done
  return 0
}

# Stops the default cluster ("main") of each PostgreSQL version in $2 that is not in
# $1 (both lists of versions, as pg_installed_versions gives them): the cluster that
# the package made when this set-up installed it. Our own cluster is started by our
# scripts; every other cluster on the machine is left as it is.
pg_stop_new_default_clusters() {
  local before=" $(echo $1) " version
  command -v pg_lsclusters >/dev/null || return 0
  for version in $2; do
    case "$before" in *" $version "*) continue ;; esac
    if pg_lsclusters -h 2>/dev/null | awk -v v="$version" '$1==v && $2=="main" && $4=="online"' | grep -q .; then
      log "stopping the default PostgreSQL $version cluster that the package installation started"
      pg_ctlcluster "$version" main stop || true
    fi
  done
}

# Makes the local mount of the lake ($1, /dbfs) a link to the lake root ($2) when
# nothing is there. A mount that already exists (another checkout's link, a folder)
# is never changed; when it points elsewhere, the set-up says so.
link_dbfs_mount() {
  local mount=$1 target=$2
  if [ ! -e "$mount" ] && [ ! -L "$mount" ]; then
    ln -s "$target" "$mount" 2>/dev/null ||
      log "could not create $mount (a link to $target); paths under $mount will not resolve"
  elif [ "$(readlink -f "$mount" 2>/dev/null)" != "$(readlink -f "$target")" ]; then
    if [ -L "$mount" ]; then
      log "$mount points to $(readlink "$mount"), not to this checkout's lake $target; left as it is"
    else
      log "$mount exists and is not a link to this checkout's lake $target; left as it is"
    fi
  fi
}
