#!/bin/sh
# The network acceptance run: /init of the accept-net initramfs. Unmodified
# programs (busybox's network applets, Debian's iperf3) each judged by its
# exit status and, where it prints what the kernel holds, by one line of
# that. Three namespaces joined by two netkit pairs, A - B - C, with B (the
# first namespace) forwarding, carry the traffic that crosses namespaces.
# Prints "accept-net: NAME ok (T s)" or "accept-net: NAME FAIL (status N)"
# with the program's output, and a summary line at the end.
# "accept_net=full" on the kernel command line runs iperf3 ten seconds in
# every mode and family (make accept-net); otherwise two seconds in each
# mode once (the boot test).
tag=accept-net
. /lib/test.sh
mount -t tmpfs tmpfs /tmp
mkdir -p /var/log /www

# Each check's wall time in hundredths of a second, from /proc/uptime.
uptime_cs() {
	read -r up _ </proc/uptime
	frac=${up#*.}
	echo $((${up%.*} * 100 + ${frac#0}))
}

# run NAME COMMAND...: the command's status judges it; its output (both
# streams) is shown when it fails.
run() {
	name=$1
	shift
	start=$(uptime_cs)
	"$@" >/tmp/out 2>&1
	rc=$?
	took=$(($(uptime_cs) - start))
	if [ "$rc" -eq 0 ]; then
		echo "$tag: $name ok ($((took / 100)).$((took / 10 % 10))$((took % 10)) s)"
		ok
	else
		echo "$tag: $name FAIL (status $rc)"
		sed 's/^/    /' /tmp/out | head -n 40
		fail=$((fail + 1))
	fi
}

# has PATTERN COMMAND...: the command succeeds and prints a line matching
# the extended regular expression PATTERN.
has() {
	pattern=$1
	shift
	"$@" >/tmp/has 2>&1
	rc=$?
	cat /tmp/has
	[ "$rc" -eq 0 ] || return "$rc"
	grep -Eq -- "$pattern" /tmp/has || { echo "no line matches: $pattern"; return 1; }
}

# Waits up to five seconds for a listener on TCP port $1 in the namespace
# whose holder is $2 (the first namespace when empty).
listening() {
	hex=$(printf ':%04X ' "$1")
	i=0
	while [ $i -lt 50 ]; do
		if [ -n "$2" ]; then
			nsenter -t "$2" -n cat /proc/net/tcp /proc/net/tcp6
		else
			cat /proc/net/tcp /proc/net/tcp6
		fi 2>/dev/null | awk -v p="$hex" '$4 == "0A" && index($2 " ", p) { f = 1 } END { exit !f }' && return 0
		usleep 100000
		i=$((i + 1))
	done
	echo "nothing listens on port $1"
	return 1
}

ip link set lo up

# --- The configuration tools, on this namespace's loopback.
run ip_addr has 'inet 127\.0\.0\.1/8' ip addr
run ip_addr6 has 'inet6 ::1/128' ip -6 addr show dev lo
run ip_link has '^1: lo: <LOOPBACK,UP,LOWER_UP>' ip link
run ip_route has '^local 127\.0\.0\.1 dev lo ' ip route show table local
run ip_route6 has '^local ::1 dev lo' ip -6 route show table local
run ip_neigh ip neigh
run ip_rule has '^32766:.*from all lookup main' ip rule
run ip_rule6 has '^32766:.*from all lookup main' ip -6 rule
run ifconfig has '^lo ' ifconfig -a
run route has '^Kernel IP routing table' route -n
run arp arp -n

# Every file under /proc/sys/net read through busybox's sysctl. An unset
# stable_secret refuses its read with EIO, and busybox then exits 1: that
# refusal is the only one allowed.
sysctl_net() {
	sysctl net. >/tmp/sysctl 2>/tmp/sysctl.err
	rc=$?
	cat /tmp/sysctl.err
	grep -q '^net\.ipv4\.ip_forward = 0$' /tmp/sysctl || { echo "no net.ipv4.ip_forward"; return 1; }
	grep -q '^net\.ipv6\.conf\.lo\.disable_ipv6 = 0$' /tmp/sysctl || { echo "no disable_ipv6 of lo"; return 1; }
	grep -q '^net\.core\.somaxconn = ' /tmp/sysctl || { echo "no net.core.somaxconn"; return 1; }
	if grep -v "^sysctl: error reading key 'net\.ipv6\.conf\.[^.]*\.stable_secret': Input/output error$" \
		/tmp/sysctl.err | grep -q .; then
		return 1
	fi
	[ "$rc" -eq 0 ] || { [ "$rc" -eq 1 ] && [ -s /tmp/sysctl.err ]; }
}
run sysctl_net sysctl_net

# --- ICMP echo.
run ping has ' 0% packet loss' ping -c 3 -W 2 127.0.0.1
run ping6 has ' 0% packet loss' ping6 -c 3 -W 2 ::1

# --- nc: a listener of either family (busybox listens on the IPv6 wildcard,
# which IPv4 peers reach too), a client of each, the bytes through, and
# netstat listing the listener and both families' sockets.
nc_pass() {
	addr=$1
	rm -f /tmp/nc.out
	nc -l -p 7000 >/tmp/nc.out &
	server=$!
	listening 7000 || { kill $server; return 1; }
	netstat -tuwxan >/tmp/netstat
	echo "through $addr" | timeout 10 nc "$addr" 7000
	rc=$?
	i=0
	while [ "$(cat /tmp/nc.out)" != "through $addr" ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
	kill $server 2>/dev/null
	wait $server 2>/dev/null
	cat /tmp/nc.out
	[ "$rc" -eq 0 ] && [ "$(cat /tmp/nc.out)" = "through $addr" ]
}
run nc nc_pass 127.0.0.1
run nc6 nc_pass ::1
run netstat has '^tcp +0 +0 :::7000 +:::\* +LISTEN' cat /tmp/netstat

# --- httpd and wget, over both families.
echo "served by busybox httpd" >/www/index.html
httpd -p 8080 -h /www
run httpd listening 8080
run wget has '^served by busybox httpd$' wget -q -O - http://127.0.0.1:8080/
run wget6 has '^served by busybox httpd$' wget -q -O - 'http://[::1]:8080/'
killall httpd

# --- syslogd and logger: a message through /dev/log into syslogd's file.
# The socket's node appears before bind has made the socket reachable
# through it, and logger drops a message it cannot connect to without a
# word: so syslogd counts as ready once a first message has come through,
# and the message judged is sent once after that.
syslog_pass() {
	syslogd -O /tmp/messages
	i=0
	while [ ! -S /dev/log ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
	i=0
	while [ $i -lt 50 ]; do
		logger -t accept-net "ready $i"
		grep -q 'accept-net: ready ' /tmp/messages 2>/dev/null && break
		usleep 100000
		i=$((i + 1))
	done
	logger -t accept-net "logged through /dev/log"
	i=0
	while [ $i -lt 50 ]; do
		grep -q 'accept-net: logged through /dev/log' /tmp/messages 2>/dev/null && break
		usleep 100000
		i=$((i + 1))
	done
	killall syslogd
	cat /tmp/messages
	grep -q 'accept-net: logged through /dev/log' /tmp/messages
}
run syslog syslog_pass

# --- unshare and nsenter: a namespace of its own holds only a loopback
# that is down, and nsenter reaches it through its holder.
unshare -n sleep 100000 &
holder=$!
usleep 200000
ns_pass() {
	[ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] || return 1
	nsenter -t $holder -n ip -o link >/tmp/links || return 1
	cat /tmp/links
	[ "$(wc -l </tmp/links)" -eq 1 ] && grep -q '^1: lo: <LOOPBACK> ' /tmp/links &&
		[ "$(nsenter -t $holder -n cat /proc/sys/net/ipv4/ip_forward)" = 0 ]
}
run unshare_nsenter ns_pass
kill $holder

# --- Three namespaces: A and C each hold one end of a netkit pair whose
# other end is here, in B, which forwards between them.
unshare -n sleep 100000 &
ns_a=$!
unshare -n sleep 100000 &
ns_c=$!
usleep 200000
A="nsenter -t $ns_a -n"
C="nsenter -t $ns_c -n"

# pair HERE HOLDER NET4 NET6: a pair whose end HERE is in B and whose
# other end moves to HOLDER's namespace as xHERE, NET.1 here and NET.2
# there, the far side's default routes through it. Duplicate address
# detection is off on both ends (busybox's ip has no "nodad"): the
# addresses are new, and the checks need not wait for it.
pair() {
	ip link add name "$1" type netkit || return 1
	peer=$(ip -o link | awk -F': ' '$2 ~ /^nk[0-9]+@/ { sub(/@.*/, "", $2); print $2; exit }')
	[ -n "$peer" ] || { echo "no peer of $1"; return 1; }
	ip link set "$peer" netns "$2" &&
	sysctl -qw "net.ipv6.conf.$1.accept_dad=0" &&
	ip addr add "$3.1/24" dev "$1" && ip addr add "$4::1/64" dev "$1" &&
	ip link set "$1" up &&
	nsenter -t "$2" -n sh -c "
		ip link set lo up &&
		ip link set $peer name x$1 &&
		sysctl -qw net.ipv6.conf.x$1.accept_dad=0 &&
		ip addr add $3.2/24 dev x$1 &&
		ip addr add $4::2/64 dev x$1 &&
		ip link set x$1 up &&
		ip route add default dev x$1 &&
		ip -6 route add default dev x$1"
}
run pair_a pair ba $ns_a 10.91.1 fd00:91:1
run pair_c pair bc $ns_c 10.91.2 fd00:91:2
run forwarding sh -c 'sysctl -w net.ipv4.ip_forward=1 && sysctl -w net.ipv6.conf.all.forwarding=1'
run ip_route_pairs has '^10\.91\.2\.0/24 dev bc ' ip route
run route_pairs has '^10\.91\.1\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 ba$' route -n
run ping_across $A ping -c 2 -W 2 10.91.2.2
run ping6_across $A ping6 -c 2 -W 2 fd00:91:2::2
run ip_neigh_pairs ip neigh show dev ba

# traceroute from A to C: B's address on A's side, then C, and nothing
# after. trace PROGRAM FIRST SECOND TARGET.
trace() {
	$A "$1" -n -q 1 -w 2 -m 4 "$4" >/tmp/trace 2>&1
	rc=$?
	cat /tmp/trace
	[ "$rc" -eq 0 ] && grep -q "^ 1  $2 " /tmp/trace && grep -q "^ 2  $3 " /tmp/trace && ! grep -q '^ 3 ' /tmp/trace
}
run traceroute trace traceroute 10.91.1.1 10.91.2.2 10.91.2.2
run traceroute6 trace traceroute6 fd00:91:1::1 fd00:91:2::2 fd00:91:2::2

# --- iperf3 from A to a server in C, through B: every mode asked for.
$C iperf3 -s -p 5201 >/tmp/iperf3-server 2>&1 &
iperf_server=$!
iperf3_ready() { listening 5201 $ns_c || { cat /tmp/iperf3-server; return 1; }; }
run iperf3_server iperf3_ready
secs=2
[ "$accept_net" = full ] && secs=10
# Datagrams UDP dropped for a full receive buffer in A and C together,
# both families.
rcvbuf_drops() {
	for ns in $ns_a $ns_c; do
		nsenter -t $ns -n cat /proc/net/snmp /proc/net/snmp6
	done | awk '$1 == "Udp:" && !seen[$1]++ { for (i = 2; i <= NF; i++) col[$i] = i; next }
		$1 == "Udp:" { n += $col["RcvbufErrors"]; delete seen["Udp:"] }
		$1 == "Udp6RcvbufErrors" { n += $2 } END { print n + 0 }'
}
# iperf3_pass ARGS...: a run that ends well and reports its receiver's
# side. A UDP run may lose datagrams only where the receiver fell behind
# and its socket's buffer was full, which the UDP counters show.
iperf3_pass() {
	drops=$(rcvbuf_drops)
	$A timeout $((secs + 30)) iperf3 -p 5201 -t $secs -f m "$@" >/tmp/iperf3 2>&1
	rc=$?
	cat /tmp/iperf3
	[ "$rc" -eq 0 ] && grep -q ' receiver$' /tmp/iperf3 && grep -q '^iperf Done\.$' /tmp/iperf3 || return 1
	echo "iperf3 $*: $(grep ' receiver$' /tmp/iperf3 | tail -n 1 | grep -o '[0-9.]* Mbits/sec')" >>/tmp/iperf3-figures
	case " $* " in
	*" -u "*)
		lost=$(grep ' receiver$' /tmp/iperf3 | tail -n 1 | grep -oE ' [0-9]+/[0-9]+ ' | cut -d/ -f1 | tr -d ' ')
		drops=$(($(rcvbuf_drops) - drops))
		echo "lost $lost, dropped for a full receive buffer $drops"
		[ -n "$lost" ] && [ "$lost" -le "$drops" ]
		;;
	esac
}
if [ "$accept_net" = full ]; then
	for fam in 4 6; do
		target="-c 10.91.2.2"
		[ $fam = 6 ] && target="-6 -c fd00:91:2::2"
		for proto in tcp udp; do
			rate=""
			[ $proto = udp ] && rate="-u -b 200M"
			run "iperf3_$proto${fam}" iperf3_pass $target $rate
			run "iperf3_$proto${fam}_reverse" iperf3_pass $target $rate -R
			run "iperf3_$proto${fam}_parallel" iperf3_pass $target $rate -P 4
		done
	done
else
	run iperf3_tcp iperf3_pass -c 10.91.2.2
	run iperf3_udp iperf3_pass -c 10.91.2.2 -u -b 100M
	run iperf3_reverse iperf3_pass -c 10.91.2.2 -R
	run iperf3_parallel iperf3_pass -c 10.91.2.2 -P 4
	run iperf3_ipv6 iperf3_pass -6 -c fd00:91:2::2
	run iperf3_ipv6_udp iperf3_pass -6 -c fd00:91:2::2 -u -b 100M
fi
# The receivers' rates, for the log.
sed "s/^/$tag: /" /tmp/iperf3-figures 2>/dev/null
kill $iperf_server $ns_a $ns_c

summary
# Let the console send what is still queued before init exits.
stty -echo
