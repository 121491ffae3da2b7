#!/usr/bin/env bash
# Packs the network acceptance run's initramfs: the busybox system of
# usr/gen-user-initramfs.sh --shell with INIT as /init, and Debian's iperf3
# (the packages of usr/accept-net/packages.txt, taken with
# usr/fetch-debs.sh into DEBDIR, not installed) in /bin with every shared
# library it loads, at the paths the loader looks in. APTDIR holds apt's
# view of the archive.
#
#   gen-initramfs.sh OUT BUSYBOX INIT APTDIR DEBDIR
set -euo pipefail

out=$1 busybox=$2 init=$3 aptdir=$4 debdir=$5
usr=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${out%/*}/accept-net.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$usr/fetch-debs.sh" "$aptdir" "$debdir" "$work/debs" "$usr/accept-net/packages.txt"
"$usr/gen-user-initramfs.sh" --shell "$work/base.cpio" "$busybox" "$init"
mkdir "$work/tree"
(cd "$work/tree" && cpio --quiet -idm <"$work/base.cpio")

debs_lib=$work/debs/usr/lib/x86_64-linux-gnu
cp "$work/debs/usr/bin/iperf3" "$work/tree/bin/iperf3"
# Every library ldd finds: the packages' own in /usr/lib/x86_64-linux-gnu,
# the C library and the loader from this machine at their own paths. One
# that ldd cannot find fails the packing.
libs=$(LD_LIBRARY_PATH=$debs_lib ldd "$work/debs/usr/bin/iperf3")
if echo "$libs" | grep 'not found'; then
  echo "gen-initramfs: iperf3 misses a library" >&2
  exit 1
fi
for lib in $(echo "$libs" | awk '/=> \// { print $3 } /^[[:space:]]*\// { print $1 }'); do
  case "$lib" in
    "$debs_lib"/*) dest=/usr/lib/x86_64-linux-gnu/${lib##*/} ;;
    *) dest=$lib ;;
  esac
  mkdir -p "$work/tree$(dirname "$dest")"
  cp -L "$lib" "$work/tree$dest"
done

(cd "$work/tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$out.tmp"
mv "$out.tmp" "$out"
