#!/usr/bin/env bash
# Builds the small tree the boot tests unpack and packs it as a newc cpio
# archive, plain and with each compressor:
#
#   gen-test-initramfs.sh OUT_DIR
#
# writes OUT_DIR/test.cpio, test.cpio.{gz,xz,zst,lzo,lz4,bz2,lzma} and
# test-odc.cpio (the same tree in the old portable format) and
# test-init.cpio (an /init and /sbin/init the kernel cannot run yet). The
# in-kernel check (init/tests/initramfs_ktest.cpp) knows this tree: keep
# the two in step.
set -euo pipefail

out=$1
mkdir -p "$out"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/etc" "$tree/bin"
printf 'korvu initramfs\n' > "$tree/etc/motd"
touch "$tree/etc/korvu-initramfs-test"
# Larger than a page and than the decoders' smallest buffers: the numbers
# 1 to 12000, one per line.
seq 1 12000 > "$tree/bin/data"
ln "$tree/bin/data" "$tree/bin/data-link"
ln -s motd "$tree/etc/link"
mkfifo "$tree/etc/fifo"
chmod 0640 "$tree/etc/motd"
chmod 0755 "$tree/bin/data"
chmod 0750 "$tree/etc"
chmod 0755 "$tree/bin"
chmod 0600 "$tree/etc/fifo"
# A fixed time in the past for everything, directories included.
find "$tree" -mindepth 1 -exec touch -h -d @1000000000 {} +

(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$out/test.cpio.tmp"
mv "$out/test.cpio.tmp" "$out/test.cpio"
# The old portable format, which the kernel refuses by name.
(cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H odc -R 0:0) > "$out/test-odc.cpio"

# An /init and a /sbin/init that exist but are no programs the kernel can
# run: start-up reports each and goes on to the other init programs.
init=$(mktemp -d)
mkdir "$init/sbin"
printf 'not a program\n' > "$init/init"
cp "$init/init" "$init/sbin/init"
chmod 0755 "$init/init" "$init/sbin/init"
(cd "$init" && printf 'init\nsbin\nsbin/init\n' | cpio --quiet -o -H newc -R 0:0) > "$out/test-init.cpio"
rm -rf "$init"

c="$out/test.cpio"
gzip -9 -n -c "$c" > "$c.gz"
xz -c --check=crc32 "$c" > "$c.xz"
zstd -q -c -19 "$c" > "$c.zst"
lzop -c "$c" > "$c.lzo"
lz4 -l -q -c "$c" > "$c.lz4"
bzip2 -c "$c" > "$c.bz2"
xz -c --format=lzma "$c" > "$c.lzma"
