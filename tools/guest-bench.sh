#!/usr/bin/env bash
# Runs the in-kernel benchmarks: boots the benchmark image (vmkorvu-bench,
# the shipped image plus the benchmark cases, which `make bench` builds)
# under QEMU with "-icount shift=0", where the guest's time-stamp counter
# counts executed instructions, and prints each case's figure. Two
# processors, so that calls between processors can be measured.
#
#   guest-bench.sh [--append TEXT --suffix NAME] IMAGE [PREFIX]
#   guest-bench.sh [--once | --cpu MODEL] [--memory SIZE] [--append TEXT --suffix NAME] --user INITRD IMAGE
#
# --append and --suffix serve the first form as they serve the second
# (below): a boot of the in-kernel cases under other parameters.
#
# The second form boots IMAGE (make bench gives it the shipped vmkorvu)
# with the user-mode benchmark initramfs (usr/bench/ubench.c as /init) on
# one processor, then on four for the cases between threads and processes,
# and prints the figures; then once more on one processor of the same model
# given a random instruction (names ending "_rdrand"), where the random
# generator is ready from the start instead of never on a quiet machine.
# With --once only the first boot runs (a program that measures one
# processor only, such as usr/bench/tcpbench.c). --append adds TEXT to the
# kernel command line of the user-mode boots, and --suffix then marks
# every figure's name with _NAME, so that a run under other parameters
# (say, fewer security modules) reads apart from the ordinary one.
# The user-mode figures of one processor are also taken under "-cpu max"
# (names ending "_cpu_max"), whose extended state, page-table levels and
# protection keys the image turns on, and a last table gives each case's
# figure on both models side by side with their ratio; --cpu MODEL boots
# the first form's one processor on MODEL only.
# --memory gives the machine SIZE of memory (QEMU's -m) instead of 512M.
set -euo pipefail

initrd=""
once=""
extra=""
cpu=()
suffix=""
memory=()
if [ "${1:-}" = --once ]; then
	once=1
	shift
fi
if [ "${1:-}" = --cpu ]; then
	once=1
	cpu=(-cpu "$2")
	shift 2
fi
if [ "${1:-}" = --memory ]; then
	memory=(-m "$2")
	shift 2
fi
if [ "${1:-}" = --append ]; then
	extra=" $2"
	shift 2
	if [ "${1:-}" != --suffix ]; then
		echo "guest-bench: --append needs --suffix" >&2
		exit 2
	fi
	suffix=$2
	shift 2
fi
if [ "${1:-}" = --user ]; then
	initrd=$2
	shift 2
fi
image=$1
filter=${2:+=$2}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if [ -n "$initrd" ]; then
	# The program's last act is to exit, which stops the kernel with a panic.
	args=(--status 5 --append "console=ttyS0 earlyprintk=serial$extra"
		--expect "^bench: summary: [0-9]+ cases" --reject "Oops|BUG:|bench: .*failed")
	qemu=(-icount shift=0 -initrd "$initrd" "${memory[@]}" "${cpu[@]}")
	prefix='s/^bench: //p'
else
	args=(--append "console=ttyS0 earlyprintk=serial kbench$filter$extra"
		--expect "kbench: summary: [0-9]+ cases" --reject "Kernel panic|Oops")
	qemu=(-icount shift=0 -smp 2)
	prefix='s/^\[ *[0-9.]*\] kbench: //p'
fi
boot() {
	local rename=""
	if [ "${1:-}" = --suffix ]; then
		rename="s/^\([a-z_0-9]*\):/\1_$2:/"
		shift 2
	fi
	# qemu-test prints the serial output of a failed boot and then why.
	local verdict
	if ! verdict=$("$(dirname "$0")/qemu-test.sh" --timeout 300 --log "$log" "${args[@]}" "$image" -- "${qemu[@]}" "$@"); then
		echo "guest-bench: the benchmark boot failed:" >&2
		echo "$verdict" >&2
		exit 1
	fi
	tr -d '\r' <"$log" | sed -n "$prefix" | sed -e "$rename"
}
first=$(mktemp)
max=$(mktemp)
trap 'rm -f "$log" "$first" "$max"' EXIT
if [ -n "$suffix" ]; then
	boot --suffix "$suffix" | tee "$first"
else
	boot | tee "$first"
fi
if [ -n "$initrd" ] && [ -z "$once" ]; then
	boot -smp 4
	boot --suffix rdrand -cpu qemu64,+rdrand
	boot --suffix cpu_max -cpu max | tee "$max"
	# Both models' figures of each one-processor case side by side, with
	# the growth under "-cpu max".
	echo "both models, one processor (instructions per operation):"
	awk -F': ' '
		$2 !~ / instructions/ { next }
		NR == FNR { sub(/ instructions.*/, "", $2); def[$1] = $2; order[n++] = $1; next }
		{ sub(/_cpu_max$/, "", $1); sub(/ instructions.*/, "", $2); max[$1] = $2 }
		END {
			printf "  %-42s %12s %12s %7s\n", "case", "default", "-cpu max", "ratio"
			for (i = 0; i < n; i++) {
				c = order[i]
				if (!(c in max))
					continue
				printf "  %-42s %12s %12s %7.2f\n", c, def[c], max[c], (def[c] > 0 ? max[c] / def[c] : 0)
			}
		}' "$first" "$max"
fi
