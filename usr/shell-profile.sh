# /etc/profile of the interactive system, read by each login shell.
# `cttyhack` gave the shell the console's real terminal as its controlling
# terminal, so ^C, ^Z and job control work.
export PATH=/bin HOME=/root
cd /root
echo "Korvu shell on $(cat /sys/class/tty/console/active 2>/dev/null || echo console); exit starts a new one."

# A serial line carries no window size: ask the terminal where a cursor
# sent far down and right ends up (it answers ESC [ rows ; cols R) and
# set the size from that, so that programs see the real one instead of
# none. A terminal that does not answer within half a second leaves the
# size as it was; `stty rows R cols C` sets it by hand.
korvu_terminal_size() {
	saved=$(stty -g) || return
	stty raw -echo min 0 time 5
	printf '\0337\033[999;999H\033[6n\0338'
	reply=
	while c=$(dd bs=1 count=1 2>/dev/null) && [ -n "$c" ]; do
		reply=$reply$c
		[ "$c" = R ] && break
	done
	stty "$saved"
	rows=${reply#*\[}
	rows=${rows%%;*}
	cols=${reply##*;}
	cols=${cols%R}
	case "$rows$cols" in
	''|*[!0-9]*) ;;
	*) stty rows "$rows" cols "$cols" ;;
	esac
	unset saved reply rows cols c
}
[ -t 0 ] && korvu_terminal_size
unset -f korvu_terminal_size
