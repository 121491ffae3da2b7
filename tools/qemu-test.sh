#!/usr/bin/env bash
# Boots vmkorvu under QEMU with a timeout and checks what it prints.
#
#   qemu-test.sh [options] IMAGE
#     --machine M       QEMU machine (default q35)
#     --append TEXT     kernel command line; "@TOKEN@" is replaced by a
#                       token unique to this run
#     --expect RE       an extended regular expression the output must match
#                       (repeatable; "@TOKEN@" is replaced as above)
#     --reject RE       a regular expression the output must not match
#     --expect-order RE a regular expression that must match a line after the
#                       line matched by the previous --expect-order (repeatable:
#                       the output must show them in the order given)
#     --status N        the QEMU exit status expected (isa-debug-exit:
#                       (code << 1) | 1; default 1, a clean stop)
#     --timeout SEC     limit for a hung guest (default 60): wall-clock time,
#                       to which the time QEMU waited for a host processor
#                       and the time it was blocked in the host (host memory
#                       reclaim, a page fault's disk read) are added, so
#                       that a loaded host gives the guest more time instead
#                       of failing it
#     --log FILE        keep the serial output here; a failed run's output
#                       is also kept as failed/NAME.TIME.log beside it, so
#                       that a rerun does not overwrite it
#     --result FILE     record how the run ended in FILE (QEMU's status, or
#                       124 for a time-out, the token, the seconds waited
#                       for a host processor and blocked in the host, the
#                       limit) and leave the verdict to
#                       whoever reads it and the log: no expression or
#                       status is checked, and the script fails only when
#                       it cannot run QEMU (tools/ktest-check.py reads it)
#     --progress RE     print each line of the serial output that matches
#                       the extended regular expression RE as it arrives,
#                       after the seconds since the start, so that a long
#                       boot shows how far it has got
#     -- ARGS           extra QEMU arguments
#
# A failed run ends with the line "qemu-test: FAILED: " and its reasons.
set -u

machine=q35
append="console=ttyS0 earlyprintk=serial"
timeout=60
status=1
log=""
result=""
progress=""
expects=()
rejects=()
ordered=()
extra=()

while [ $# -gt 0 ]; do
  case "$1" in
    --machine) machine=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --reject) rejects+=("$2"); shift 2 ;;
    --expect-order) ordered+=("$2"); shift 2 ;;
    --status) status=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --result) result=$2; shift 2 ;;
    --progress) progress=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "qemu-test: unknown option $1" >&2; exit 2 ;;
    *) image=$1; shift ;;
  esac
done

[ -n "${image:-}" ] || { echo "qemu-test: no image" >&2; exit 2; }
if [ -n "$result" ]; then
  if [ ${#expects[@]} -gt 0 ] || [ ${#ordered[@]} -gt 0 ] || [ ${#rejects[@]} -gt 0 ]; then
    echo "qemu-test: --result leaves the checks to its reader" >&2
    exit 2
  fi
  # A reader must never judge an earlier run's log.
  rm -f "$result"
  mkdir -p "$(dirname "$result")"
fi
token="tok$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
append=${append//@TOKEN@/$token}
keep=$log
[ -n "$log" ] || log=$(mktemp) || { echo "qemu-test: cannot make a temporary file"; exit 1; }
mkdir -p "$(dirname "$log")"

# The monitor sits on a pair of FIFOs so that a guest which hangs can still
# be asked where each processor is before it is killed.
# Without it (a full disk) the FIFOs would be made at the root instead.
mondir=$(mktemp -d) || { echo "qemu-test: cannot make a temporary directory"; exit 1; }
trap 'rm -rf "$mondir"; [ -n "$keep" ] || rm -f "$log"' EXIT
mkfifo "$mondir/mon.in" "$mondir/mon.out"
# QEMU alone holds the write end of the "alive" FIFO: the wait below reads
# its other end and wakes at end of file the moment QEMU ends, instead of
# polling (a sleep started ten times a second cost a boot some 3% of a
# host processor, and up to 0.1 s at its end).
mkfifo "$mondir/alive"
exec 6<>"$mondir/alive" 5<"$mondir/alive"
qemu-system-x86_64 \
  -M "$machine" -m 512M -display none -no-reboot \
  -chardev pipe,id=mon0,path="$mondir/mon" -mon chardev=mon0,mode=readline \
  -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$image" -append "$append" "${extra[@]}" </dev/null >"$log" 2>&1 7>"$mondir/alive" 5<&- 6>&- &
qpid=$!
exec 6>&-
exec 3<>"$mondir/mon.out" 4<>"$mondir/mon.in"

# What a loaded host took from the guest, in whole seconds: the time QEMU
# waited for a host processor and the time it was blocked in the host,
# as tools/host_delays.py (which serial-session.py shares) finds them in
# a look at QEMU's threads once a second. A hung guest's QEMU spins or
# sleeps, so the limit still stops it.
waited=0
blocked=0
python3 -S "$(dirname "$0")/host_delays.py" "$qpid" "$mondir/delays" 3<&- 4<&- 5<&- &
dpid=$!
host_delays() {
  { read -r waited blocked <"$mondir/delays"; } 2>/dev/null || true
}
# The complete lines of the log shown so far by --progress.
shown=0
show_progress() {
  local lines
  # QEMU's own shell makes the log: it may not be there yet.
  [ -f "$log" ] || return 0
  lines=$(wc -l <"$log")
  [ "$lines" -gt "$shown" ] || return 0
  sed -n "$((shown + 1)),${lines}p" "$log" | tr -d '\r' | grep -aE -- "$progress" |
    while IFS= read -r line; do printf '%6s s  %s\n' $(( (${EPOCHREALTIME/./} - start) / 1000000 )) "$line"; done
  shown=$lines
}
start=${EPOCHREALTIME/./}
step=1
while kill -0 "$qpid" 2>/dev/null; do
  [ -z "$progress" ] || show_progress
  read -r -t "$step" -u 5 _
  if [ $? -le 128 ] && [ "$step" = 1 ]; then
    # End of file: QEMU has ended (or closed the FIFO itself). Until the
    # shell has reaped it, wait on an end that never reads end of file.
    exec 5<>"$mondir/alive"
    step=0.1
  fi
  host_delays
  now=${EPOCHREALTIME/./}
  [ $(( (now - start) / 1000000 )) -lt $((timeout + waited + blocked)) ] || break
done
exec 5<&-
host_delays
[ -z "$progress" ] || show_progress
if kill -0 "$qpid" 2>/dev/null; then
  tools_dir=$(dirname "$0")
  "$tools_dir/qemu-dump-cpus.sh" "$image" 3 4 >"$mondir/cpus" 2>&1 || true
  kill -TERM "$qpid" 2>/dev/null
  sleep 2
  kill -KILL "$qpid" 2>/dev/null
  wait "$qpid" 2>/dev/null
  rc=124
else
  wait "$qpid"
  rc=$?
fi
kill "$dpid" 2>/dev/null
wait "$dpid" 2>/dev/null
host_delays

# What the run cost: the host processor time of the children reaped by
# now (QEMU, and the few short tools this script ran), and the wall time,
# in tenths of a second.
wall=$(( (${EPOCHREALTIME/./} - start + 50000) / 100000 ))
# "1m2.345s", as times prints it, in tenths.
tenths() {
  local m=${1%%m*} s=${1#*m}
  s=${s%s}
  echo $(( m * 600 + 10#${s%.*} * 10 + 10#${s#*.} / 100 ))
}
# (Run by this shell itself: in a subshell it would count no children.)
times >"$mondir/times"
{ read -r _ _; read -r user sys; } <"$mondir/times"
cpu=$(( $(tenths "$user") + $(tenths "$sys") ))
cost="$((cpu / 10)).$((cpu % 10)) s of host processor time in $((wall / 10)).$((wall % 10)) s"
delays="${waited} s waiting for a host processor, ${blocked} s blocked in the host"

if [ -n "$result" ]; then
  [ "$rc" -eq 137 ] && rc=124
  if [ "$rc" -eq 124 ]; then
    echo "qemu-test: timed out after $((timeout + waited + blocked)) s, $delays" >>"$log"
    [ -s "$mondir/cpus" ] && cat "$mondir/cpus" >>"$log"
  fi
  printf 'status %s\ntoken %s\nwaited %s\nblocked %s\nlimit %s\n' "$rc" "$token" "$waited" "$blocked" "$timeout" >"$result.tmp"
  mv "$result.tmp" "$result"
  echo "qemu-test: ended with status $rc ($machine, $(grep -c '' "$log") lines, $cost, $delays)"
  exit 0
fi

fail=0
reasons=()
# Says why the run failed, now and again in the closing line.
failed() {
  echo "qemu-test: $1"
  reasons+=("$1")
  fail=1
}
# The serial output as the checks read it. The kernel's console writes
# straight to the port while a program's bytes wait in the terminal's
# transmit buffer, so a kernel record can land inside a program's line
# ("...: summary: 4 passed, 0 failed[    2.45] tsc: ..."): each record
# that starts inside a line is moved onto a line of its own.
serial_text() {
  tr -d '\r' <"$log" | sed -E 's/([^\n])(\[ *[0-9]+\.[0-9]{6}\] )/\1\n\2/g'
}
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  failed "timed out after $((timeout + waited + blocked)) s, $delays"
elif [ "$rc" -ne "$status" ]; then
  failed "QEMU exited with status $rc, expected $status"
fi
for re in "${expects[@]}"; do
  re=${re//@TOKEN@/$token}
  serial_text | grep -Eq -- "$re" || failed "missing: $re"
done
# Each ordered expression is searched from the line after the previous match.
from=1
for re in "${ordered[@]}"; do
  re=${re//@TOKEN@/$token}
  n=$(serial_text | tail -n +"$from" | grep -nE -m1 -- "$re" | cut -d: -f1)
  if [ -z "$n" ]; then
    failed "missing in order (after line $((from - 1))): $re"
    break
  fi
  from=$((from + n))
done
for re in "${rejects[@]}"; do
  if serial_text | grep -Eq -- "$re"; then
    failed "unexpected: $re ($(serial_text | grep -Em1 -- "$re" | cut -c1-160))"
  fi
done

if [ "$fail" -ne 0 ]; then
  echo "---- serial output (command line: $append) ----"
  tr -d '\r' <"$log"
  echo "----"
  if [ -s "$mondir/cpus" ]; then
    echo "---- processors when the time ran out ----"
    cat "$mondir/cpus"
    echo "----"
    cat "$mondir/cpus" >>"$log"
  fi
  if [ -n "$keep" ]; then
    kept="$(dirname "$log")/failed/$(basename "$log" .log).$(date +%Y%m%d-%H%M%S).$$.log"
    mkdir -p "$(dirname "$kept")" && cp "$log" "$kept" && echo "qemu-test: output kept in $kept"
  fi
  printf -v joined '%s; ' "${reasons[@]}"
  echo "qemu-test: FAILED: ${joined%; } ($cost)"
  exit 1
fi
echo "qemu-test: ok ($machine, $(grep -c '' "$log") lines, $cost, $delays)"
