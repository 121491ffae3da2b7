#!/bin/sh
# /init of the clock test's initramfs: the date the CMOS clock started
# from and its roll-over, an alarm delivered on its interrupt line, the
# files the clock shows, and hwclock writing and reading it. Prints
# "rtc: NAME ok" or "rtc: NAME FAIL" for each check, then a summary.
tag=rtc
. /lib/test.sh
# This script's checks run a command and print each outcome.
check() {
	name=$1
	shift
	if "$@"; then
		echo "rtc: $name ok"
		pass=$((pass + 1))
	else
		echo "rtc: $name FAIL"
		fail=$((fail + 1))
	fi
}
r=/sys/class/rtc/rtc0
irqs() { sed -n 's/^ *8: *\([0-9]*\).*/\1/p' /proc/interrupts | head -n 1; }

# The start date comes from QEMU's -rtc base; the command line names it
# and the next day (RTC_START, RTC_NEXT).
start=$(cat $r/date)
echo "rtc: started $start $(cat $r/time) hctosys=$(cat $r/hctosys)"
check start_date [ "$start" = "$RTC_START" ]
# The system clock was set from this clock: its date is the clock's, read
# just before or just after (the start is seconds before midnight, so the
# two may fall either side of it).
same_date() {
	before=$(cat $r/date)
	now=$(date -u +%F)
	after=$(cat $r/date)
	[ "$now" = "$before" ] || [ "$now" = "$after" ]
}
check hctosys [ "$(cat $r/hctosys)" = 1 ] && check system_date same_date
# Midnight comes within 30 s of the start.
i=0
while [ "$(cat $r/date)" = "$start" ] && [ $i -lt 80 ]; do
	sleep 0.5
	i=$((i + 1))
done
echo "rtc: now $(cat $r/date) $(cat $r/time)"
check rollover [ "$(cat $r/date)" = "$RTC_NEXT" ]

# An alarm two seconds ahead raises interrupt 8 and is then disarmed.
before=$(irqs)
check wakealarm_set sh -c "echo +2 > $r/wakealarm"
check wakealarm_busy sh -c "! echo +60 > $r/wakealarm 2>/dev/null"
check wakealarm_armed [ -n "$(cat $r/wakealarm)" ]
sleep 4
after=$(irqs)
echo "rtc: line 8 interrupts $before -> $after"
check alarm_irq [ "${after:-0}" -gt "${before:-0}" ]
check wakealarm_disarm sh -c "echo 0 > $r/wakealarm && [ -z \"\$(cat $r/wakealarm)\" ]"
check wakealarm_extend_disarmed sh -c "! echo +=60 > $r/wakealarm 2>/dev/null"

check proc_driver_rtc sh -c 'grep -q "^rtc_date	: " /proc/driver/rtc && grep -q "^24hr		: yes" /proc/driver/rtc &&
	grep -q "^batt_status	: okay" /proc/driver/rtc'
check name sh -c "[ \"\$(cat $r/name)\" = 'rtc_cmos rtc_cmos' ]"
check dev_node [ -c /dev/rtc0 ]

# hwclock writes the system time to the clock and reads it back.
date -u -s "2031-05-06 07:08:09" >/dev/null
check hwclock_w hwclock -u -w
hw=$(hwclock -u -r)
echo "rtc: hwclock -r: $hw"
check hwclock_r sh -c "echo '$hw' | grep -q '2031'"
# 2031-05-06 07:08:09 UTC is 1935817689 s after 1970.
check since_epoch sh -c "s=\$(cat $r/since_epoch); [ \$s -ge 1935817689 ] && [ \$s -le 1935817749 ]"

summary
