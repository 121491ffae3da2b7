# The boot tests' shared start: PATH, the pseudo file systems, and a tally
# of checks. An init script sets tag (its name in the lines it prints),
# then sources this file as /lib/test.sh.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
pass=0
fail=0
ok() { pass=$((pass + 1)); }
bad() { echo "$tag: FAIL $*"; fail=$((fail + 1)); }
check() {
	if [ "$2" = "$3" ]; then ok; else bad "$1: want '$2', got '$3'"; fi
}
# The line the boot test reads: "TAG: summary: N passed, M failed". The
# kernel stops as soon as init exits, and what the console has not sent
# by then is lost or comes after the kernel's last lines: setting the
# terminal waits for its output to drain first.
summary() {
	echo "$tag: summary: $pass passed, $fail failed"
	busybox stty -echo
}
