#!/bin/sh
# /init of the start-up arguments test: shows what the kernel handed to
# init — the arguments and the environment — one line each, then ends,
# which stops the machine.
echo "args-init: $# args [$*]"
env | sort | while read -r line; do
	echo "args-init: env $line"
done
