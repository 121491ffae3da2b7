#!/bin/sh
# Turns the system-call list into one line per number up to the highest:
# __SYSCALL(number, name) for a call, __SYSCALL_NI(number) for a hole. The
# table and the dispatcher include the result with their own macros.
#
#   syscalltbl.sh <list> <output header>
set -e
in="$1"
out="$2"
tmp="$out.tmp"
{
	echo "/* Generated from $(basename "$in"); do not edit. */"
	awk '!/^[[:space:]]*(#|$)/ {
		if (NF < 3 || $1 !~ /^[0-9]+$/ || $1 <= last) {
			printf "%s:%d: bad or unordered entry\n", FILENAME, FNR > "/dev/stderr"
			exit 1
		}
		while (++last < $1)
			printf "__SYSCALL_NI(%d)\n", last
		printf "__SYSCALL(%d, %s)\n", $1, $3
	}' last=-1 "$in"
} > "$tmp"
mv "$tmp" "$out"
