#!/usr/bin/env bash
# Packs the Debian userland initramfs: the Debian 12 packages named in
# packages.txt, in the versions the archive serves now (taken with
# usr/fetch-debs.sh, not installed), as a merged-/usr tree, the loader's
# cache made by ldconfig -r, the standard library byte-compiled, a few
# files of a new system's /etc, busybox (static) as the harness and INIT as
# /init beside the tool session.
#
#   gen-debian-initramfs.sh OUT APTDIR DEBDIR PACKAGES INIT TOOLS RUNNER
#
# APTDIR holds apt's view of the archive and DEBDIR the downloaded
# packages, both kept between builds. OUT.versions records the version of
# each package packed. Every NEEDED entry of every program and library in
# the tree must be found in it, or the packing fails naming what is
# missing.
set -euo pipefail

. "$(dirname "$0")/../debian-tree.sh"
debian_who=gen-debian-initramfs

out=$1 aptdir=$2 debdir=$3 packages=$4 init=$5 tools=$6 runner=$7

tree=$(mktemp -d "${out%/*}/debian-tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
"$(dirname "$0")/../fetch-debs.sh" --versions "$out.versions.tmp" "$aptdir" "$debdir" "$tree" "$packages"
mv "$out.versions.tmp" "$out.versions"

debian_tree_merge_usr "$tree"
debian_tree_drop_docs "$tree"

# What the packages' maintainer scripts would have made.
ln -sf dash "$tree/usr/bin/sh"
ln -sf python3.11 "$tree/usr/bin/python3"
ln -sf python3.11 "$tree/usr/bin/python"
ln -sf gawk "$tree/usr/bin/awk"
mkdir -p "$tree"/{dev,proc,sys,tmp,run,root,home/user,var/tmp,mnt}
chmod 1777 "$tree/tmp" "$tree/var/tmp"
chmod 0700 "$tree/root"
cat >"$tree/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
user:x:1000:1000:user:/home/user:/bin/sh
sshd:x:100:65534::/run/sshd:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
cat >"$tree/etc/group" <<'EOF'
root:x:0:
daemon:x:1:
adm:x:4:
tty:x:5:
users:x:100:user
user:x:1000:
nogroup:x:65534:
EOF
chown 1000:1000 "$tree/home/user"
cat >"$tree/etc/hosts" <<'EOF'
127.0.0.1	localhost korvu
::1	localhost ip6-localhost ip6-loopback
EOF
echo korvu >"$tree/etc/hostname"
cat >"$tree/etc/nsswitch.conf" <<'EOF'
passwd: files
group: files
shadow: files
hosts: files
networks: files
protocols: files
services: files
EOF

debian_tree_check_libraries "$tree" "$packages"
ldconfig -r "$tree"

# The standard library compiled ahead, so that no boot compiles it again;
# unchecked pycs, since the archive keeps no modification times.
python3.11 -m compileall -q -j 4 --invalidation-mode unchecked-hash -s "$tree" -p / \
  -x '/(lib2to3/tests/data|test/.*bad.*|test/tokenizedata)' "$tree/usr/lib/python3.11" >/dev/null

mkdir -p "$tree/usr/lib/korvu"
cp "$init" "$tree/init"
cp "$tools" "$tree/usr/lib/korvu/tools.sh"
cp "$runner" "$tree/usr/lib/korvu/run-module.py"
chmod 0755 "$tree/init" "$tree/usr/lib/korvu/tools.sh"
# Owners as the packages and the lines above set them (/home/user is user's).
(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc) >"$out.tmp"
mv "$out.tmp" "$out"
