#!/usr/bin/env bash
# Runs the in-kernel benchmarks: boots the test image under QEMU with
# "-icount shift=0", where the guest's time-stamp counter counts executed
# instructions exactly, and prints each case's figure.
# Two processors, so that calls between processors can be measured.
#
#   guest-bench.sh IMAGE [PREFIX]
set -euo pipefail

image=$1
filter=${2:+=$2}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! "$(dirname "$0")/qemu-test.sh" --timeout 300 --log "$log" \
	--append "console=ttyS0 earlyprintk=serial kbench$filter" \
	--expect "kbench: summary: [0-9]+ cases" --reject "Kernel panic|Oops" \
	"$image" -- -icount shift=0 -smp 2 >/dev/null; then
	echo "guest-bench: the benchmark boot failed" >&2
	tr -d '\r' <"$log" >&2
	exit 1
fi
tr -d '\r' <"$log" | sed -n 's/^\[ *[0-9.]*\] kbench: //p'
