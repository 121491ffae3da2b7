#!/usr/bin/env bash
# Links vmkorvu so that it carries its own symbol and unwind tables.
#
#   link-vmkorvu.sh --ld LD --cc CC --kallsyms TOOL --orc TOOL --mcount TOOL
#                   --btfgen TOOL --lds SCRIPT --lds-unwind SCRIPT --work DIR
#                   --map FILE --out IMAGE -- OBJECTS...
#
# 1. A first link with empty tables; it keeps the compiler's call-frame
#    information and the unwind hints, unloaded (the --lds-unwind script).
# 2. The tables converted from link 1 have their final sizes (they depend on
#    the names and the code, not on where things are), but the start-up text
#    and everything after the tables still moves. A second link with them.
# 3. The tables converted from link 2 have the final addresses: the last
#    link, with the image's own script, must move nothing. The symbol table
#    generated from it must be the one it carries, else the build fails.
# The table of function-entry call sites follows the same steps. The type
# information (.BTF) is generated from link 1's debugging information, which
# no later link changes, and goes into links 2 and 3.
set -euo pipefail

objs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ld) ld=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --kallsyms) kallsyms=$2; shift 2 ;;
    --orc) orc=$2; shift 2 ;;
    --mcount) mcount=$2; shift 2 ;;
    --btfgen) btfgen=$2; shift 2 ;;
    --lds) lds=$2; shift 2 ;;
    --lds-unwind) lds_unwind=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --map) map=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --) shift; objs=("$@"); break ;;
    *) echo "link-vmkorvu: unknown option $1" >&2; exit 2 ;;
  esac
done

mkdir -p "$work"
ldflags=(-nostdlib -static -no-pie -z max-page-size=0x1000 -z noexecstack
         --no-warn-rwx-segments --build-id=sha1)

assemble() { "$cc" -c -x assembler -Wa,--noexecstack "$1" -o "$2"; }

"$kallsyms" --empty "$work/kallsyms0.S"
"$orc" --empty "$work/orc0.S"
"$mcount" --empty "$work/mcount0.S"
assemble "$work/kallsyms0.S" "$work/kallsyms0.o"
assemble "$work/orc0.S" "$work/orc0.o"
assemble "$work/mcount0.S" "$work/mcount0.o"
"$ld" "${ldflags[@]}" -T "$lds_unwind" -o "$work/vmkorvu.1" "${objs[@]}" "$work/kallsyms0.o" "$work/orc0.o" "$work/mcount0.o"

"$btfgen" "$work/vmkorvu.1" "$work/vmkorvu.btf"
printf '\t.section .BTF, "a"\n\t.incbin "%s"\n' "$work/vmkorvu.btf" > "$work/btf.S"
assemble "$work/btf.S" "$work/btf.o"

"$orc" "$work/vmkorvu.1" "$work/orc1.S"
"$kallsyms" "$work/vmkorvu.1" "$work/kallsyms1.S"
"$mcount" "$work/vmkorvu.1" "$work/mcount1.S"
assemble "$work/orc1.S" "$work/orc1.o"
assemble "$work/kallsyms1.S" "$work/kallsyms1.o"
assemble "$work/mcount1.S" "$work/mcount1.o"
"$ld" "${ldflags[@]}" -T "$lds_unwind" -o "$work/vmkorvu.2" "${objs[@]}" "$work/kallsyms1.o" "$work/orc1.o" "$work/mcount1.o" "$work/btf.o"

"$orc" "$work/vmkorvu.2" "$work/orc2.S"
"$kallsyms" "$work/vmkorvu.2" "$work/kallsyms2.S"
"$mcount" "$work/vmkorvu.2" "$work/mcount2.S"
if [ "$(grep -c '' "$work/mcount1.S")" != "$(grep -c '' "$work/mcount2.S")" ]; then
  echo "link-vmkorvu: the call-site table changed size between the first two links" >&2
  exit 1
fi
if [ "$(grep -c '' "$work/orc1.S")" != "$(grep -c '' "$work/orc2.S")" ]; then
  echo "link-vmkorvu: the unwind table changed size between the first two links" >&2
  exit 1
fi
assemble "$work/orc2.S" "$work/orc2.o"
assemble "$work/kallsyms2.S" "$work/kallsyms2.o"
assemble "$work/mcount2.S" "$work/mcount2.o"
"$ld" "${ldflags[@]}" -T "$lds" -Map="$map" -o "$work/vmkorvu.3" "${objs[@]}" "$work/kallsyms2.o" "$work/orc2.o" "$work/mcount2.o" "$work/btf.o"

"$kallsyms" --check "$work/vmkorvu.3" "$work/kallsyms2.S"
mv -f "$work/vmkorvu.3" "$out"
