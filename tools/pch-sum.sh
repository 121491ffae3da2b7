#!/usr/bin/env bash
# Compiler launcher of the test programs' precompiled header:
#
#   pch-sum.sh ROOT COMMAND...
#
# runs COMMAND and, when it makes a .gch, writes beside it OUTPUT.sum: a
# digest of the command (ROOT, the tree, taken out of it) and of every
# file the compile read. GCC's precompiled headers differ from one compile
# to the next (they hold the compiler's own addresses), and ccache puts the
# header it finds into the key of every object compiled with it: each
# tree whose header was compiled anew missed every test object another
# clone had compiled. With CCACHE_PCH_EXTSUM set, ccache reads the .sum
# file instead, which changes only when what went into the header does.
set -euo pipefail

root=$1
shift
out=
depfile=
prev=
for arg in "$@"; do
	case $prev in
	-o) out=$arg ;;
	-MF) depfile=$arg ;;
	esac
	prev=$arg
done
case $out in
*.gch) ;;
*) exec "$@" ;;
esac

# A digest left from an earlier header must never stand beside a new one.
rm -f "$out.sum" "$out"
"$@"
if [ -z "$depfile" ] || [ ! -f "$depfile" ]; then
	echo "pch-sum: the compile of $out wrote no dependency file (-MF)" >&2
	exit 1
fi
{
	printf '%s\n' "${@//"$root"/}"
	# The dependency file is "TARGET: FILE FILE \" and lines of more files.
	sed -e 's/\\$//' -e '1s/^[^:]*://' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d' |
		while IFS= read -r file; do
			sum=$(sha256sum <"$file") || exit 1
			printf '%s %s\n' "${file#"$root"/}" "${sum%% *}"
		done
} | sha256sum | cut -d' ' -f1 >"$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
