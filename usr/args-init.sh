#!/bin/sh
# /init of the start-up arguments test: shows what the kernel handed to
# init — the arguments and the environment — one line each, then ends,
# which stops the machine.
#
# With early_timer=1 on the command line (make boot-loop) it first runs
# the early-timer check (usr/args/early_timer.c) until 4 s of uptime, as
# soon as it starts; a late timer ends init with status 1.
if [ "${early_timer:-}" = 1 ]; then
	/bin/early-timer || { stty -echo; exit 1; }
fi
echo "args-init: $# args [$*]"
env | sort | while read -r line; do
	echo "args-init: env $line"
done
# The kernel's panic lines follow at once when init ends, written past the
# terminal's queue: let the console send what is still queued first
# (setting the terminal waits for its output to drain).
stty -echo
