#!/usr/bin/env bash
# Runs host test cases many times on a few processors, to shake out races
# that a single run on an idle machine hides.
#
#   repeat-host-test.sh [options] BINARY FILTER
#     --repeat N     runs per processor set (default 500)
#     --cpus LIST    a processor set for taskset (repeatable; default "0"
#                    and "0,1": one processor forces every interleaving
#                    through pre-emption, two let threads truly overlap)
#     --load N       keep N busy-looping processes on those processors
#                    while the tests run (default 0)
#
# Exits 0 when every run passed; else prints the first failures and exits 1.
set -u

repeat=500
cpus=()
load=0
while [ $# -gt 0 ]; do
	case "$1" in
	--repeat) repeat=$2; shift 2 ;;
	--cpus) cpus+=("$2"); shift 2 ;;
	--load) load=$2; shift 2 ;;
	--) shift; break ;;
	-*) echo "repeat-host-test.sh: unknown option $1" >&2; exit 2 ;;
	*) break ;;
	esac
done
if [ $# -ne 2 ]; then
	echo "usage: repeat-host-test.sh [--repeat N] [--cpus LIST]... [--load N] BINARY FILTER" >&2
	exit 2
fi
binary=$1
filter=$2
[ ${#cpus[@]} -gt 0 ] || cpus=(0 0,1)

log=$(mktemp)
loaders=()
cleanup() {
	for pid in "${loaders[@]}"; do
		kill "$pid" 2>/dev/null
	done
	rm -f "$log"
}
trap cleanup EXIT

status=0
for set in "${cpus[@]}"; do
	for ((l = 0; l < load; l++)); do
		taskset -c "$set" sh -c 'while :; do :; done' &
		loaders+=($!)
	done
	start=$SECONDS
	taskset -c "$set" "$binary" --gtest_filter="$filter" \
		--gtest_repeat="$repeat" --gtest_brief=1 >"$log" 2>&1
	rc=$?
	failed=$(grep -c '^\[  FAILED  \] .* ms)$' "$log")
	echo "cpus $set: $repeat runs, $failed failed, exit $rc, $((SECONDS - start)) s"
	if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
		grep -m 20 -E 'Failure|runtime error|ERROR|FAILED|Expected|Actual|Value of' "$log"
		status=1
	fi
	for pid in "${loaders[@]}"; do
		kill "$pid" 2>/dev/null
	done
	loaders=()
done
exit $status
