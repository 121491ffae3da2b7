#!/usr/bin/env bash
# read-bench.sh QEMU-TEST IMAGE INITRD ZID4-IMAGE BUILD-DIR: the zid4 read
# benchmark. Makes an image of 4 KiB blocks holding one 256 MiB file,
# boots IMAGE with INITRD (usr/zid4-bench-init.sh) under "-icount shift=0"
# on one processor, and prints the raw device read, the cold and the
# cached file read (guest milliseconds, read requests), the file reads'
# throughput against the raw one and their requests per 64 MiB. Exits
# non-zero when the boot fails; goals missed are reported, not failed.
set -euo pipefail
qemu_test=$1 image=$2 initrd=$3 tool=$4 dir=$5
work=$dir/zid4-bench.d
log=$dir/qemu-logs/zid4-bench.log
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work/src" "$dir/qemu-logs"
head -c 256M /dev/urandom >"$work/src/big"
"$tool" make "$work/img" 300M -b 4096 -d "$work/src" >/dev/null
rm -f "$work/src/big"
"$qemu_test" --timeout 900 --log "$log" --status 5 \
  --append "console=ttyS0 earlyprintk=serial" \
  --expect "^zid4bench: done" --reject "FAIL|Oops|BUG:|WARNING" \
  "$image" -- -icount shift=0 -smp 1 -m 1G -initrd "$initrd" \
  -drive file="$work/img",if=none,id=d0,format=raw -device nvme,serial=zb,drive=d0 >/dev/null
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
