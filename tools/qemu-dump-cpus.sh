#!/usr/bin/env bash
# Asks a running QEMU's monitor where each processor is and prints, per
# processor, its registers and the kernel text addresses found on the top
# of its stack, with their symbols: enough to see what a hung guest waits on.
#
#   qemu-dump-cpus.sh IMAGE IN_FD OUT_FD
#     IN_FD    descriptor open on the monitor's output FIFO
#     OUT_FD   descriptor open on the monitor's input FIFO
set -u
image=$1
in=$2
out=$3

# Sends one command and prints the monitor's answer. The monitor can take
# seconds to answer while emulated processors are busy; the answer itself
# comes in one burst.
ask() {
  # Drop whatever an earlier command left unread.
  while IFS= read -r -t 0.2 -u "$in" _; do :; done
  printf '%s\n' "$1" >&"$out"
  local wait=8
  while IFS= read -r -t "$wait" -u "$in" line; do
    printf '%s\n' "${line//$'\r'/}"
    wait=1
  done
}

symbolize() {
  grep -aoE '0xffffffff[0-9a-f]{8}' | awk '!seen[$0]++' | while read -r a; do
    s=$(addr2line -f -e "$image" "$a" 2>/dev/null | head -1)
    [ -n "$s" ] && [ "$s" != "??" ] && printf '  %s %s\n' "$a" "$s"
  done
}

# One request for every processor's registers: the blocks start "CPU#N".
regs=$(ask "info registers -a")
for c in $(printf '%s\n' "$regs" | grep -aoE '^CPU#[0-9]+' | grep -oE '[0-9]+'); do
  block=$(printf '%s\n' "$regs" | awk -v want="CPU#$c" '/^CPU#/ { on = ($1 == want) } on')
  echo "== CPU $c"
  printf '%s\n' "$block" | grep -aE '^(RAX|RSI|R8 |R12|RIP|EAX|EIP|CS |CR0)'
  rip=$(printf '%s\n' "$block" | grep -aoE 'RIP=[0-9a-f]+' | cut -d= -f2)
  rsp=$(printf '%s\n' "$block" | grep -aoE 'RSP=[0-9a-f]+' | cut -d= -f2)
  # A processor still in 32-bit state (waiting for its start-up IPI) has
  # no kernel stack to show.
  [ -n "$rip" ] || continue
  printf '  RIP %s\n' "$(addr2line -f -e "$image" "0x$rip" 2>/dev/null | head -1)"
  echo "  kernel text on the stack:"
  ask "cpu $c" >/dev/null
  ask "x/64gx 0x$rsp" | sed 's/^[0-9a-f]*://' | symbolize
done
