#!/usr/bin/env bash
# Unpacks Debian packages (downloaded once, not installed) for the user
# tests: the programs busybox has no applet for.
#
#   fetch-debs.sh DEBDIR TREE PACKAGE...
#
# DEBDIR caches the packages between builds; TREE receives their files.
set -euo pipefail

debdir=$1 tree=$2
shift 2
mkdir -p "$debdir" "$tree"
for pkg in "$@"; do
  if ! ls "$debdir/${pkg}_"*.deb >/dev/null 2>&1; then
    (cd "$debdir" && apt-get download "$pkg")
  fi
  dpkg-deb -x "$debdir/${pkg}_"*.deb "$tree"
done
