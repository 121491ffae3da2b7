#!/usr/bin/env bash
# Fetches Debian's source packages of the decompression libraries into a
# cache directory, once: the image compiles their decoders itself with its
# own flags instead of linking the user-space builds.
#
#   tools/fetch-deb-src.sh CACHE_DIR PKG...
#
# A private apt configuration (one deb-src line, its own lists directory)
# leaves the machine's apt state alone. A package whose directory already
# sits in the cache is not fetched again. Trees that share one cache may
# configure at the same time: a lock lets one of them fetch at a time.
set -euo pipefail

cache=$1; shift
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
exec 9>"$cache/.lock"
flock 9

need=()
for p in "$@"; do
  [ -f "$cache/$p.done" ] || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0

mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=${DEBIAN_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial"
echo "deb-src $mirror $suite main" > "$apt_dir/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
      -o "Dir::Etc::SourceParts=/dev/null"
      -o "Dir::State::Lists=$apt_dir/lists"
      -o "Debug::NoLocking=1"
      -o "APT::Sandbox::User=root")

if ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
  apt-get "${opts[@]}" -q update >/dev/null
fi

for p in "${need[@]}"; do
  rm -rf "${cache:?}/$p" "$cache/$p.tmp"
  mkdir -p "$cache/$p.tmp"
  (cd "$cache/$p.tmp" && apt-get "${opts[@]}" -q source "$p" >/dev/null)
  # apt-get source unpacks into PKG-VERSION/; the build looks for PKG/.
  src=$(find "$cache/$p.tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$src" ] || { echo "fetch-deb-src: no source tree for $p" >&2; exit 1; }
  mv "$src" "$cache/$p"
  rm -rf "$cache/$p.tmp"
  touch "$cache/$p.done"
done
