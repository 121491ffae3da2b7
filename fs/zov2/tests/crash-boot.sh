#!/usr/bin/env bash
# crash-boot.sh QEMU-TEST TEST-IMAGE ZID4-IMAGE BUILD-DIR
#
# The journal across a crash on NVMe (the cases of crash_ktest.cpp): the
# host makes an external journal device and a file system that uses it
# with zid4-image and logs one transaction into the journal; the first
# boot replays it, commits five transactions and panics with a sixth
# open; the tool must list Korvu's five commits and their revoke; the
# second boot must replay them and leave the log empty, which the tool
# then finds clean; a third boot loads it the way zid4 does. Exits
# non-zero on any failure.
set -eu
qemu_test=$1 image=$2 tool=$3 dir=$4
name=boot.zov2.crash
jdev=$dir/$name-journal.img
fs=$dir/$name-fs.img
blk=$dir/$name-block
trap 'rm -f "$jdev" "$fs" "$blk"' EXIT
rm -f "$jdev" "$fs" "$blk"
"$tool" make "$jdev" 8M -b 4096 -O journal_dev,metadata_csum
"$tool" make "$fs" 16M -b 4096 -O metadata_csum -E journal_device="$jdev"
python3 -c "import sys; sys.stdout.buffer.write(b'\x5a' * 4096)" > "$blk"
"$tool" journal "$fs" --journal-dev "$jdev" begin
"$tool" journal "$fs" --journal-dev "$jdev" write 2900 "$blk"
"$tool" journal "$fs" --journal-dev "$jdev" commit --time 100

disks=(-drive file="$jdev",if=none,id=j0,format=raw -drive file="$fs",if=none,id=f0,format=raw
  -device nvme,id=c0,serial=z0 -device nvme-ns,bus=c0,drive=j0,nsid=1 -device nvme-ns,bus=c0,drive=f0,nsid=2)
reject="ktest: FAIL|Oops|BUG:|WARNING|QID [0-9]+ timeout"

"$qemu_test" --timeout ${CRASH_TIMEOUT:-180} --log "$dir/qemu-logs/$name.1.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check ktest=zov2crash.log" --status 5 \
  --expect-order "] zov2crash: loaded, next transaction 3$" \
  --expect-order "] zov2crash: commit 5 of 5 done \\(transaction 7\\)$" \
  --expect-order "Kernel panic - not syncing: zov2crash: stopping after commit 5" \
  --reject "$reject" "$image" -- -smp 2 "${disks[@]}"

# The tool reads Korvu's log: five commits and the revoke, all checksums
# good, and the sixth transaction never committed.
listing=$("$tool" journal "$fs" --journal-dev "$jdev" list)
echo "$listing"
for tid in 3 4 5 6 7; do
  grep -Eq "^block [0-9]+: commit tid $tid time [0-9]+ \(checksum ok\)$" <<<"$listing" ||
    { echo "crash-boot: no good commit of transaction $tid in the listing" >&2; exit 1; }
done
grep -Eq "^block [0-9]+: revoke tid 4 3000 \(checksum ok\)$" <<<"$listing" ||
  { echo "crash-boot: no revoke of block 3000 in transaction 4" >&2; exit 1; }
if grep -Eq "commit tid 8 " <<<"$listing"; then
  echo "crash-boot: the open transaction has a commit block" >&2; exit 1
fi

"$qemu_test" --timeout ${CRASH_TIMEOUT:-180} --log "$dir/qemu-logs/$name.2.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check ktest=zov2crash.replay" \
  --expect-order "] zov2crash: replayed, next transaction 9$" \
  --expect-order "ktest: summary: 1 passed, 0 failed" \
  --reject "$reject" "$image" -- -smp 2 "${disks[@]}"

"$tool" check "$fs" --journal-dev "$jdev"

# zid4 finds the journal by its device's UUID and loads it.
"$qemu_test" --timeout ${CRASH_TIMEOUT:-180} --log "$dir/qemu-logs/$name.3.log" \
  --append "console=ttyS0 earlyprintk=serial no_timer_check ktest=zov2crash.zid4_load" \
  --expect-order "ZID4-fs \(nvme0n2\): journal UUID does not match" \
  --expect-order "\] zov2crash: loaded through zid4$" \
  --expect-order "ktest: summary: 1 passed, 0 failed" \
  --reject "$reject" "$image" -- -smp 2 "${disks[@]}"
"$tool" check "$fs" --journal-dev "$jdev"
