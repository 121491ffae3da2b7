#!/bin/sh
# /init of the start-up arguments test: shows what the kernel handed to
# init — the arguments and the environment — one line each, then ends,
# which stops the machine.
echo "args-init: $# args [$*]"
env | sort | while read -r line; do
	echo "args-init: env $line"
done
# The kernel's panic lines follow at once when init ends, written past the
# terminal's queue: let the console send what is still queued first
# (setting the terminal waits for its output to drain).
stty -echo
