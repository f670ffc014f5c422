#!/usr/bin/env bash
# The time every file of a release carries, which is also its signing time, in seconds since 1970:
# SOURCE_DATE_EPOCH when it is set, else the time of the last commit of SOURCE_DIR, else
# 315532800 (1980-01-01 00:00 UTC, the earliest time a zip entry holds). So the same sources give
# the same release, wherever and whenever it is built.
#   tools/source_date_epoch.sh SOURCE_DIR
set -u
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "$SOURCE_DATE_EPOCH"
else
  git -C "$1" log -1 --format=%ct 2>/dev/null || echo 315532800
fi
