#!/bin/sh
# Turns a system-call list into one line per number up to the highest:
# __SYSCALL(number, entry) for a call, __SYSCALL_NI(number) for a hole.
# The entry is the fourth column when the list has one, else the name. An
# entry that an earlier number already uses comes as __SYSCALL_AGAIN, so
# that an includer declaring each entry once can skip it. The table and
# the dispatcher include the result with their own macros.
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
		entry = NF >= 4 ? $4 : $3
		if (entry in seen)
			printf "__SYSCALL_AGAIN(%d, %s)\n", $1, entry
		else
			printf "__SYSCALL(%d, %s)\n", $1, entry
		seen[entry] = 1
	}' last=-1 "$in"
} > "$tmp"
mv "$tmp" "$out"
