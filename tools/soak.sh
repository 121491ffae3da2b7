#!/usr/bin/env bash
# make soak: the long runs that CI shortens, one after another, each a step
# of tools/step.sh, then one summary line:
#
#   soak.sh MINUTES BUILD FUZZ_BUILD MAKE...
#
# The timed runs share MINUTES: the system-call fuzzer two fifths, the
# process stress, the lock and RCU torture and the libFuzzer targets a
# fifth each (the fuzz targets split theirs). The others take as long as
# their work does: the zid4 crash check's full seed list, the NVMe boot
# matrix, the zid4 mount boot with large files and the tests labelled
# "soak" (make long-boots). A run that fails does
# not stop the others. The last line is "soak: K of N runs passed in
# M min (SOAK_MINUTES=MINUTES)", or the same with FAILED and each failed
# run with its reason; the exit status is 1 when any run failed.
set -u

# The fuzz targets are known once built; each gets its share of the
# seconds given (soak.sh --fuzz-targets SECONDS FUZZ_BUILD MAKE..., one of
# the steps below).
if [ "${1:-}" = --fuzz-targets ]; then
	seconds=$2 fuzz_build=$3
	shift 3
	command -v clang++ >/dev/null || { echo "soak: FAILED: no clang++, the fuzz targets cannot be built"; exit 1; }
	"$@" fuzz-build || exit 1
	n=$(find "$fuzz_build/fuzz" -maxdepth 1 -type f -perm -u+x 2>/dev/null | wc -l)
	[ "$n" -gt 0 ] || { echo "soak: FAILED: no fuzz targets in $fuzz_build/fuzz"; exit 1; }
	each=$((seconds / n))
	[ "$each" -ge 1 ] || each=1
	echo "soak: $n fuzz targets, $each s each"
	exec "$@" fuzz FUZZ_TIME="$each"
fi

usage() {
	echo "usage: soak.sh MINUTES BUILD FUZZ_BUILD MAKE..." >&2
	exit 2
}
[ $# -ge 4 ] || usage
minutes=$1 build=$2 fuzz_build=$3
shift 3
case "$minutes" in
'' | *[!0-9]*) echo "soak: SOAK_MINUTES must be a whole number of minutes, not '$minutes'" >&2; exit 2 ;;
esac
[ "$minutes" -ge 1 ] || { echo "soak: SOAK_MINUTES must be at least 1" >&2; exit 2; }
make_cmd=("$@" --no-print-directory BUILD="$build" FUZZ_BUILD="$fuzz_build")
here=$(cd "$(dirname "$0")" && pwd)
record=$build/steps/soak
step() { "$here/step.sh" "$record" soak "$@"; }

# A fifth of the time in seconds, at least a minute.
fifth=$((minutes * 60 / 5))
[ "$fifth" -ge 60 ] || fifth=60
fuzz_minutes=$((minutes * 2 / 5))
[ "$fuzz_minutes" -ge 1 ] || fuzz_minutes=1

"$here/step.sh" begin "$record"
start=$SECONDS
step "system-call fuzzer, $fuzz_minutes min" -- "${make_cmd[@]}" syscall-fuzz FUZZ_MINUTES="$fuzz_minutes"
step "process stress, $fifth s" -- "${make_cmd[@]}" stress STRESS_SECONDS="$fifth"
step "RCU and lock torture, $fifth s" -- "${make_cmd[@]}" torture TORTURE_SECONDS="$fifth"
step "zid4 crash check, every seed" -- "${make_cmd[@]}" crash-check
step "fuzz targets, $fifth s in all" -- "$0" --fuzz-targets "$fifth" "$fuzz_build" "${make_cmd[@]}"
step "NVMe boot matrix" -- "${make_cmd[@]}" nvme-matrix
step "zid4 mount boot with large files" -- "${make_cmd[@]}" zid4-large
step "the full-length boots that CI shortens" -- "${make_cmd[@]}" long-boots

ok=$(grep -c '^ok	' "$record")
failed=$(grep -c '^FAILED	' "$record")
took=$(((SECONDS - start + 30) / 60))
if [ "$failed" -eq 0 ]; then
	echo "soak: $ok of $ok runs passed in $took min (SOAK_MINUTES=$minutes)"
	exit 0
fi
echo "soak: FAILED: $ok of $((ok + failed)) runs passed in $took min (SOAK_MINUTES=$minutes); failed:"
grep '^FAILED	' "$record" | cut -f2- | sed 's/	/: /; s/^/  /'
exit 1
