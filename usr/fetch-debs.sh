#!/usr/bin/env bash
# Unpacks the Debian packages that LIST names (downloaded, not installed)
# into TREE, in the version the archive serves now
# (tools/debian-archive.sh says how apt runs).
#
#   fetch-debs.sh [--versions FILE] [--closure] [--arch ARCH] APTDIR DEBDIR TREE LIST
#
# DEBDIR caches the .deb files between builds and trees: a cached file is
# used only while it is the archive's current version with the archive's
# digest; any other file of the package is removed and the current one
# downloaded. FILE receives "name=version" for each package unpacked, a
# record of what went into TREE (nothing reads it back). With --closure,
# LIST names only the packages wanted and TREE gets what a system of them
# is made of: those, Debian's essential packages and everything they
# depend on (debian_closure in tools/debian-archive.sh). With --arch, the
# packages are those of ARCH (i386) rather than the machine's; DEBDIR then
# holds only that architecture's files (cached files are named without it).
set -euo pipefail
. "$(dirname "$0")/../tools/debian-archive.sh"

versions= closure=0 arch=
while [ $# -gt 0 ]; do
  case $1 in
  --versions) versions=$2; shift 2 ;;
  --closure) closure=1; shift ;;
  --arch) arch=$2; shift 2 ;;
  *) break ;;
  esac
done
[ $# -eq 4 ] || { echo "usage: fetch-debs.sh [--versions FILE] [--closure] [--arch ARCH] APTDIR DEBDIR TREE LIST" >&2; exit 2; }
[ $closure = 0 ] || [ -z "$arch" ] || { echo "fetch-debs.sh: --closure and --arch do not go together" >&2; exit 2; }
aptdir=$1 debdir=$2 tree=$3 list=$4
names=$(debian_names "$list") || exit 1
# shellcheck disable=SC2206
names=($names)
[ ${#names[@]} -gt 0 ] || { echo "$debian_who: $list names no package" >&2; exit 1; }
mkdir -p "$debdir" "$tree"
debdir=$(cd "$debdir" && pwd)
debian_archive_open "$aptdir"
if [ $closure = 1 ]; then
  # The lists may be older than the archive: a name they lack is looked
  # for once more after reading them anew.
  all=$(debian_closure "${names[@]}" 2>/dev/null) || { debian_archive_refresh && all=$(debian_closure "${names[@]}"); } || exit 1
  # shellcheck disable=SC2206
  names=($all)
fi

# qualified NAME...: the names as apt takes them, NAME:ARCH with --arch.
qualified() {
  local n
  for n in "$@"; do
    echo "$n${arch:+:$arch}"
  done
}

# Which files are missing or stale. Names the lists lack, or a download
# that fails (the lists name a version the archive has since dropped),
# read the lists anew once and look again.
for pass in 1 2 3; do
  found=$(debian_uris download $(qualified "${names[@]}"))
  if ! debian_missing "$list" "$found" "${names[@]}" 2>/dev/null && debian_archive_refresh; then
    found=$(debian_uris download $(qualified "${names[@]}"))
  fi
  debian_missing "$list" "$found" "${names[@]}" || exit 1
  wanted=()
  while read -r name file size sha; do
    if ! debian_sha256_ok "$debdir/$file" "$sha"; then
      rm -f "$debdir/${name}_"*.deb
      wanted+=("$name")
    fi
  done <<<"$found"
  [ ${#wanted[@]} -gt 0 ] || break
  # A download takes a while: say what it fetches, and how long it took.
  echo "$debian_who: downloading ${#wanted[@]} package(s) named in $list: ${wanted[*]}" >&2
  began=$SECONDS
  if [ "$pass" -lt 3 ] && (cd "$debdir" && apt-get "${debian_apt[@]}" download $(qualified "${wanted[@]}") >/dev/null); then
    echo "$debian_who: downloaded in $((SECONDS - began)) s" >&2
  elif [ "$pass" -ge 3 ] || ! debian_archive_refresh; then
    echo "$debian_who: cannot download ${wanted[*]} (named in $list)" >&2
    exit 1
  fi
done

# Unpacked under the lock: another tree sharing DEBDIR replaces a file only
# after this one is done with it.
: >"${versions:-/dev/null}"
while read -r name file size sha; do
  dpkg-deb -x "$debdir/$file" "$tree"
  if [ -n "$versions" ]; then
    version=${file#*_}
    version=${version%_*}
    echo "$name=${version//%3a/:}" >>"$versions"
  fi
done <<<"$found"
[ -z "$versions" ] || LC_ALL=C sort -o "$versions" "$versions"
