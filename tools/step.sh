#!/usr/bin/env bash
# The steps of a long make target, each said when it starts and when it
# ends, with its time:
#
#   step.sh begin RECORD
#   step.sh RECORD TARGET STEP -- COMMAND [ARGS...]
#   step.sh end RECORD TARGET
#
# The first form starts a record of the target's steps. The second runs
# one step: it prints "TARGET: STEP ..." as it starts and, as it ends,
# "TARGET: STEP: ok (N s)" or "TARGET: STEP: FAILED after N s (status S):
# WHY", WHY being the last line of the step's output that names a failure
# or an error (kernel lines, which start with their time stamp, and a
# sub-make's own "make[N]: *** ... Error N" aside) or else its last line, so that a failing step is named with its reason even
# when its own output has scrolled away. It adds the outcome to RECORD and
# exits 0 whatever the step did, so that the target's other steps still
# run. The step's output (standard output and standard error together)
# reaches the terminal as it comes. The third form prints the
# target's outcome, every failed step again with its reason, and exits 1
# when any step failed (or none ran).
set -u

usage() {
	echo "usage: step.sh begin RECORD | step.sh RECORD TARGET STEP -- COMMAND... | step.sh end RECORD TARGET" >&2
	exit 2
}

case "${1:-}" in
begin)
	[ $# -eq 2 ] || usage
	mkdir -p "$(dirname "$2")"
	echo "start $(date +%s)" >"$2"
	exit 0
	;;
end)
	[ $# -eq 3 ] || usage
	record=$2 target=$3
	[ -f "$record" ] || { echo "$target: no steps were recorded" >&2; exit 1; }
	start=$(sed -n 's/^start //p' "$record")
	took=$(( $(date +%s) - ${start:-$(date +%s)} ))
	ok=$(grep -c '^ok	' "$record")
	failed=$(grep -c '^FAILED	' "$record")
	if [ "$failed" -eq 0 ] && [ "$ok" -gt 0 ]; then
		echo "$target: all $ok step(s) passed in $took s"
		exit 0
	fi
	echo "$target: FAILED: $failed of $((ok + failed)) step(s) in $took s:"
	grep '^FAILED	' "$record" | cut -f2- | sed 's/	/: /; s/^/  /'
	exit 1
	;;
esac

[ $# -ge 5 ] && [ "$4" = -- ] || usage
record=$1 target=$2 step=$3
shift 4

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Python tools print as they go instead of at their end.
export PYTHONUNBUFFERED=1
start=$SECONDS
echo "$target: $step ... (started $(date +%T))"
# A step that cannot start (a missing program) fails as a step.
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
took=$((SECONDS - start))
if [ "$status" -eq 0 ]; then
	echo "$target: $step: ok ($took s)"
	printf 'ok\t%s\t%s s\n' "$step" "$took" >>"$record"
	exit 0
fi
why=$(tr -d '\r' <"$out" | grep -avE '^(\[|-+$|make(\[[0-9]+\])?: \*\*\* )' | grep -aE 'FAIL|[Ff]ailed|[Ee]rror|timed out' | tail -n 1)
[ -n "$why" ] || why=$(tr -d '\r' <"$out" | grep -av '^[[:space:]]*$' | tail -n 1)
[ -n "$why" ] || why="no output"
echo "$target: $step: FAILED after $took s (status $status): $why"
printf 'FAILED\t%s\t%s (after %s s, status %s)\n' "$step" "$why" "$took" "$status" >>"$record"
exit 0
