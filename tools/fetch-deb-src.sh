#!/usr/bin/env bash
# Fetches Debian's source packages of the decompression libraries into a
# cache directory, in the version the archive serves now: the image
# compiles their decoders itself with its own flags instead of linking the
# user-space builds.
#
#   tools/fetch-deb-src.sh CACHE_DIR LIST
#
# LIST names the source packages (names only). Each is unpacked into
# CACHE_DIR/PKG-VERSION, and CACHE_DIR/PKG, the path the build reads, is a
# link to the current one. A package whose current version is already
# there is not fetched again; a newer version is unpacked beside the older,
# and the link moved in one step, so that a tree sharing the cache and
# compiling from the older one at that moment still finds its files (older
# versions are removed once two newer ones stand beside them). apt runs
# with its own configuration in CACHE_DIR/apt (tools/debian-archive.sh).
set -euo pipefail
. "$(dirname "$0")/debian-archive.sh"

[ $# -eq 2 ] || { echo "usage: fetch-deb-src.sh CACHE_DIR LIST" >&2; exit 2; }
cache=$1 list=$2
names=$(debian_names "$list") || exit 1
# shellcheck disable=SC2206
names=($names)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
debian_archive_open "$cache/apt"

# The current version of each: the name of its .dsc file, PKG_VERSION.dsc
# (the epoch left out).
dscs() { debian_uris source "${names[@]}" | grep '\.dsc ' || true; }
found=$(dscs)
if ! debian_missing "$list" "$found" "${names[@]}" 2>/dev/null && debian_archive_refresh; then
  found=$(dscs)
fi
debian_missing "$list" "$found" "${names[@]}" || exit 1

# fetch P DIR: unpacks the current version of P into CACHE_DIR/DIR.
fetch() {
  local p=$1 dir=$2 src began=$SECONDS
  rm -rf "${cache:?}/$dir" "$cache/$dir.tmp"
  mkdir -p "$cache/$dir.tmp"
  echo "$debian_who: downloading the source package $dir" >&2
  if ! (cd "$cache/$dir.tmp" && apt-get "${debian_apt[@]}" source "$p" >/dev/null); then
    rm -rf "${cache:?}/$dir.tmp"
    return 1
  fi
  # apt-get source unpacks into PKG-UPSTREAMVERSION/.
  src=$(find "$cache/$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$src" ] || { echo "$debian_who: no source tree for $p" >&2; exit 1; }
  mv "$src" "$cache/$dir"
  rm -rf "${cache:?}/$dir.tmp"
  touch "$cache/$dir.done"
  echo "$debian_who: downloaded and unpacked $dir in $((SECONDS - began)) s" >&2
}

while read -r p file size sha; do
  version=${file#"${p}_"}
  version=${version%.dsc}
  dir=$p-$version
  if [ ! -f "$cache/$dir.done" ] && ! fetch "$p" "$dir"; then
    # The lists may name a version the archive has since dropped.
    if debian_archive_refresh; then
      file=$(dscs | sed -n "s/^$p \([^ ]*\) .*/\1/p")
      version=${file#"${p}_"}
      version=${version%.dsc}
      dir=$p-$version
    fi
    [ -f "$cache/$dir.done" ] || fetch "$p" "$dir" ||
      { echo "$debian_who: cannot fetch the source package $p (named in $list)" >&2; exit 1; }
  fi
  if [ "$(readlink "$cache/$p" 2>/dev/null)" != "$dir" ]; then
    # A tree of the layout before versions were kept counts as one more
    # older version.
    if [ -d "$cache/$p" ] && [ ! -L "$cache/$p" ]; then
      mv "$cache/$p" "$cache/$p-unversioned"
      touch "$cache/$p-unversioned.done"
    fi
    ln -sfn "$dir" "$cache/$p.link"
    mv -T "$cache/$p.link" "$cache/$p"
  fi
  # CACHE_DIR/PKG.done tells the scripts of that layout, in trees not yet
  # merged, that CACHE_DIR/PKG is there.
  touch "$cache/$p.done"
  # Of the older versions, the newest stays.
  kept=
  for done in $(ls -t "$cache/$p-"*.done); do
    old=${done%.done}
    case ${old#"$cache/$p-"} in
      [0-9]*|unversioned) ;;
      *) continue ;;
    esac
    [ "$old" = "$cache/$dir" ] && continue
    if [ -n "${kept:-}" ]; then
      rm -rf "$old" "$done"
    fi
    kept=$old
  done
done <<<"$found"
