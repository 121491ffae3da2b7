#!/usr/bin/env bash
# read-bench.sh QEMU-TEST IMAGE INITRD ZID4-IMAGE BUILD-DIR: the zid4
# benchmark. Makes an image of 4 KiB blocks holding one 256 MiB file and
# room for another, and a raw 256 MiB namespace beside it, boots IMAGE
# with INITRD (usr/zid4-bench-init.sh) under "-icount shift=0" on one
# processor, and prints the raw device read, the cold and the cached file
# read (guest milliseconds, read requests), the file reads' throughput
# against the raw one and their requests per 64 MiB; then O_DIRECT 4 KiB
# random reads of the file against the raw namespace (busy instructions
# per read) and 256 MiB written and fsynced to a new file against the raw
# namespace (MB/s of guest time), each with its ratio, its goal and the
# requests behind it, and the blocks one 4 KiB overwrite and its fsync
# write (at most the data block and 4 journal blocks), and on an image
# with fast commits (at most the data block and 2). Exits non-zero
# when the boot fails; goals missed are reported, not failed.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 tool=$4 dir=$5
work=$dir/zid4-bench.d
log=$dir/qemu-logs/zid4-bench.log
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work/src" "$dir/qemu-logs"
head -c 256M /dev/urandom >"$work/src/big"
"$tool" make "$work/img" 600M -b 4096 -d "$work/src" >/dev/null
rm -f "$work/src/big"
truncate -s 256M "$work/raw"
"$tool" make "$work/fc.img" 64M -b 4096 -O fast_commit >/dev/null
cases="raw_rand_read_4k zid4_rand_read_4k raw_seq_write_256m_fsync zid4_seq_write_256m_fsync"
expect=()
for c in $cases; do
	expect+=(--expect-order "^nvmebench: $c: [0-9]+ ops")
done
"$qemu_test" --timeout 900 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial" \
  "${expect[@]}" --expect-order "^zid4bench: journal: [0-9]+ transactions committed by the write" \
  --expect-order "^nvmebench: zid4_overwrite_4k_fsync: [0-9]+ write requests" \
  --expect-order "^zid4bench: journal: [0-9]+ transactions committed by the two overwrites" \
  --expect-order "^nvmebench: zid4_fc_overwrite_4k_fsync: [0-9]+ write requests" \
  --expect-order "^zid4bench: fast commits: [1-9][0-9]* by the two overwrites" \
  --expect-order "^zid4bench: done" --reject "FAIL|Oops|BUG:|WARNING|ZID4-fs error" \
  "$image" -- -icount shift=0 -smp 1 -m 1G -initrd "$initrd" -device nvme,id=c0,serial=zb \
  -drive file="$work/img",if=none,id=d0,format=raw -device nvme-ns,bus=c0,drive=d0,nsid=1 \
  -drive file="$work/raw",if=none,id=d1,format=raw -device nvme-ns,bus=c0,drive=d1,nsid=2 \
  -drive file="$work/fc.img",if=none,id=d2,format=raw -device nvme-ns,bus=c0,drive=d2,nsid=3 | sed '/^qemu-test: ok /d'
out=$("$tool" check "$work/img") || { echo "$out"; exit 1; }
out=$("$tool" check "$work/fc.img") || { echo "$out"; exit 1; }
tr -d '\r' <"$log" | sed -n 's/^zid4bench: \([a-z]*: .*\)/\1/p' | awk '
	{ ms[$1] = $2; req[$1] = $4 }
	END {
		n = split("raw: cold: cached:", order, " ")
		for (i = 1; i <= n; i++)
			printf "%s %s ms, %s read requests\n", order[i], ms[order[i]], req[order[i]]
		if (ms["cold:"] > 0) {
			ratio = ms["raw:"] / ms["cold:"]
			per64 = req["cold:"] / 4
			printf "cold/raw throughput: %.2f (goal >= 0.80)%s\n", ratio, (ratio >= 0.8) ? "" : "  MISSED"
			printf "cold read requests per 64 MiB: %.0f (goal <= 520)%s\n", per64, (per64 <= 520) ? "" : "  MISSED"
		}
		if (ms["cached:"] > 0)
			printf "cached/raw throughput: %.2f\n", ms["raw:"] / ms["cached:"]
	}'
# The comparisons with the raw namespace: "nvmebench: NAME: N ops (R disk
# requests), X MB/s, Y busy instructions per I/O (+-E), P% idle".
tr -d '\r' <"$log" | sed -n 's/^nvmebench: \([a-z0-9_]*: .*\)/\1/p;s/^zid4bench: \(journal: .*\)/\1/p'
tr -d '\r' <"$log" | sed -n 's/^nvmebench: \([a-z0-9_]*\): [0-9]* ops .*, \([0-9.]*\) MB\/s, \([0-9]*\) busy.*/\1 \2 \3/p
	s/^nvmebench: zid4_overwrite_4k_fsync: .* \([0-9]*\) KiB written.*/overwrite_kib \1 0/p
	s/^nvmebench: zid4_fc_overwrite_4k_fsync: .* \([0-9]*\) KiB written.*/fc_overwrite_kib \1 0/p' | awk '
	{ mbs[$1] = $2; busy[$1] = $3 }
	END {
		if (busy["raw_rand_read_4k"] > 0) {
			r = busy["zid4_rand_read_4k"] / busy["raw_rand_read_4k"]
			printf "O_DIRECT 4 KiB random read, file/raw busy instructions: %.2f (goal <= 1.30)%s\n", r,
			       (r <= 1.3) ? "  met" : "  MISSED"
			if (mbs["zid4_rand_read_4k"] > 0)
				printf "O_DIRECT 4 KiB random read, file/raw guest time: %.2f\n", mbs["raw_rand_read_4k"] / mbs["zid4_rand_read_4k"]
		}
		if (mbs["raw_seq_write_256m_fsync"] > 0) {
			r = mbs["zid4_seq_write_256m_fsync"] / mbs["raw_seq_write_256m_fsync"]
			printf "256 MiB write + fsync, file/raw MB/s: %.2f (goal >= 0.70)%s\n", r, (r >= 0.7) ? "  met" : "  MISSED"
			if (busy["raw_seq_write_256m_fsync"] > 0)
				printf "256 MiB write + fsync, file/raw busy instructions: %.2f\n",
				       busy["zid4_seq_write_256m_fsync"] / busy["raw_seq_write_256m_fsync"]
		}
		if ("overwrite_kib" in mbs) {
			# One 4 KiB data block and at most 4 journal blocks of 4 KiB.
			k = mbs["overwrite_kib"]
			printf "4 KiB overwrite + fsync: %d KiB written, %d journal blocks beside the data block (goal <= 4)%s\n",
			       k, (k - 4) / 4, (k <= 20) ? "  met" : "  MISSED"
		}
		if ("fc_overwrite_kib" in mbs) {
			# With fast commits: the data block and at most 2 journal blocks.
			k = mbs["fc_overwrite_kib"]
			printf "4 KiB overwrite + fsync with fast_commit: %d KiB written, %d journal blocks beside the data block (goal <= 2)%s\n",
			       k, (k - 4) / 4, (k <= 12) ? "  met" : "  MISSED"
		}
	}'
