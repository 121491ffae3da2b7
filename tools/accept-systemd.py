#!/usr/bin/env python3
"""Boots the kernel with Debian 12's own init on a zid4 root on NVMe and
checks, each as a line "CHECK NAME ok" or "CHECK NAME FAIL: why", what a
general-purpose system needs of it: multi-user reached with no failed unit,
the journal holding the kernel's messages, the device manager's coldplug
and disk links, the serial login's session, debugfs mounted by the init
with the kernel's files in it, a memory limit ending a hog
with the OOM result, a service in its own namespaces, the boot time, an ssh
key login over a netkit pair that systemd-networkd configured, and a clean
power-off leaving a file system that checks clean.

  accept-systemd.py --kernel VMKORVU --root IMG --tool ZID4_IMAGE --work DIR
                    [--log FILE] [--boot-timeout SEC] [--timeout SEC] [--quick]
                    [-- QEMU ARGS...]

QEMU ARGS are added to QEMU's command line ("-icount shift=0" makes the
guest's clock count instructions, so that systemd-analyze's times are
instruction counts in nanoseconds).

IMG (usr/systemd/make-root.sh) is copied to DIR/disk.img for the run, so
that every run boots the root as made. The login is root's test-only
password. --quick runs only the checks of booting to multi-user and
powering off (CHECKS less SLOW_CHECKS), the form CI runs. Exits 0 when
every check run passed, 1 otherwise; a check that could
not run (the boot never reached the login) fails too.
"""
import argparse
import base64
import os
import re
import shutil
import socket  # noqa: F401 (the monitor's socket, through serial-session)
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
serial_session = __import__("serial-session")
Session = serial_session.Session

CHECKS = ["login", "running", "no_failed_units", "kernel_journal", "udev_coldplug", "login_session",
          "debugfs", "memory_oom", "namespaces", "boot_time", "ssh_netkit", "poweroff", "fs_check"]
# The checks that start services of their own (python3, a second network
# namespace, ssh): a minute or more of a two-processor host between them.
SLOW_CHECKS = ["memory_oom", "namespaces", "ssh_netkit"]

# The netkit pair, made through the routing socket (Debian 12's ip knows
# no netkit): nk0 here, nk1 in the namespace "peer". Attribute numbers of
# the link messages: IFLA_IFNAME 3, IFLA_LINKINFO 18, IFLA_NET_NS_FD 28;
# IFLA_INFO_KIND 1, IFLA_INFO_DATA 2; IFLA_NETKIT_PEER_INFO 1,
# IFLA_NETKIT_MODE 5 (0: layer 2).
NETKIT_PY = r'''
import os, socket, struct
def attr(t, p):
    n = 4 + len(p)
    return struct.pack("HH", n, t) + p + b"\0" * (-n % 4)
ifi = struct.pack("BBHiII", 0, 0, 0, 0, 0, 0)
ns = os.open("/run/netns/peer", os.O_RDONLY)
peer = ifi + attr(3, b"nk1\0") + attr(28, struct.pack("I", ns))
info = attr(1, b"netkit\0") + attr(2, attr(1, peer) + attr(5, struct.pack("I", 0)))
body = ifi + attr(3, b"nk0\0") + attr(18, info)
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
s.send(struct.pack("IHHII", 16 + len(body), 16, 0x1 | 0x4 | 0x400 | 0x200, 1, 0) + body)
r = s.recv(4096)
print("netkit-made", struct.unpack("i", r[16:20])[0])
'''


class Guest:
    def __init__(self, session, timeout):
        self.s = session
        self.timeout = timeout
        self.n = 0

    def run(self, cmd, timeout=None):
        """Runs CMD in the shell; returns (status, output), or (None, what
        came) when the end did not come in time."""
        self.n += 1
        n = self.n
        # The markers are printed by printf: the shell's echo of the typed
        # line does not match them.
        line = "printf '@@%%s<<\\n' %d; %s; printf '@@%%s>>%%s\\n' %d $?\r" % (n, cmd, n)
        old = self.s.timeout
        self.s.timeout = timeout or self.timeout
        try:
            self.s.send(line.encode())
            if not self.s.expect(r"^@@%d>>\d+$" % n):
                return None, self.s.text()[-2000:]
        finally:
            self.s.timeout = old
        text = self.s.text()
        begin = text.rfind("@@%d<<\n" % n)
        end = text.rfind("@@%d>>" % n)
        status = int(re.match(r"@@%d>>(\d+)" % n, text[end:]).group(1))
        return status, text[begin + len("@@%d<<\n" % n):end]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--log")
    ap.add_argument("--boot-timeout", type=float, default=900)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("qemu_args", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    extra = args.qemu_args[1:] if args.qemu_args[:1] == ["--"] else args.qemu_args
    checks = [c for c in CHECKS if not (args.quick and c in SLOW_CHECKS)]

    os.makedirs(args.work, exist_ok=True)
    disk = os.path.join(args.work, "disk.img")
    subprocess.run(["cp", "--sparse=always", args.root, disk], check=True)
    mon_dir = tempfile.mkdtemp(prefix="accept-systemd-")
    mon = os.path.join(mon_dir, "monitor")
    append = "root=/dev/nvme0n1p1 rw console=ttyS0"
    cmd = ["qemu-system-x86_64", "-M", "q35", "-smp", "2", "-m", "2G", "-display", "none", "-no-reboot",
           "-nic", "none", "-monitor", "unix:%s,server=on,wait=off" % mon, "-serial", "stdio",
           "-kernel", args.kernel, "-append", append,
           "-drive", "file=%s,if=none,id=d0,format=raw" % disk, "-device", "nvme,serial=korvu0,drive=d0"] + extra
    if args.log:
        os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    log = open(args.log, "wb") if args.log else None
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    session = Session(proc, args.boot_timeout, log)
    guest = Guest(session, args.timeout)
    results = {}

    def verdict(name, ok, why=""):
        results[name] = ok
        print("CHECK %s %s" % (name, "ok" if ok else "FAIL: " + why), flush=True)

    def shell(cmd, timeout=None):
        status, out = guest.run(cmd, timeout)
        if status is None:
            raise TimeoutError("no answer to: " + cmd)
        return status, out

    try:
        booted = session.expect(r"login: $")
        why = "no login prompt on ttyS0 (%s)" % session.delays_text()
        if booted:
            session.timeout = args.timeout
            booted = login(session)
            why = "the password login did not reach a shell prompt"
        verdict("login", booted, why)
        if results.get("login"):
            shell("export SYSTEMD_PAGER= SYSTEMD_COLORS=0 TERM=dumb; stty cols 250 -echo")
            run_checks(shell, verdict, checks)
            # Power-off: QEMU ends by itself, with status 0 under -no-reboot.
            session.send(b"systemctl poweroff\r")
            session.timeout = args.timeout
            status = session.wait_exit()
            verdict("poweroff", status == 0,
                    "QEMU still running" if status is None else "QEMU exited with status %s" % status)
    except (EOFError, TimeoutError) as e:
        print("accept-systemd: the session ended early: %s" % e)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        shutil.rmtree(mon_dir, ignore_errors=True)
        if log:
            log.close()

    if results.get("poweroff"):
        check = subprocess.run([args.tool, "check", disk, "--partition", "1"], capture_output=True, text=True)
        verdict("fs_check", check.returncode == 0 and check.stdout == "clean\n",
                (check.stdout + check.stderr).strip().replace("\n", "; "))
    for name in checks:
        if name not in results:
            verdict(name, False, "not run")
    failed = [n for n in checks if not results[n]]
    print("accept-systemd: %d of %d checks passed in %.0f s (%s)" %
          (len(checks) - len(failed), len(checks), time.monotonic() - started, session.delays_text()))
    if failed:
        print("---- the serial console's last lines ----")
        print("\n".join(session.text().splitlines()[-60:]))
        if args.log:
            print("accept-systemd: the whole console is in " + args.log)
    return 1 if failed else 0


def login(session):
    """Logs in as root at the prompt just seen; True at the shell's prompt.
    The password is typed a moment after its prompt: the password reader
    flushes what came before it turned echo off, as a person never types
    that fast. A refused login is tried again, at most three times."""
    for _ in range(3):
        session.send(b"root\r")
        if not session.expect(r"Password: $"):
            return False
        time.sleep(1)
        session.send(b"korvu\r")
        if not session.expect(r"(root@korvu:~# |login: )$"):
            return False
        if session.text().endswith("# "):
            return True
    return False


def run_checks(shell, verdict, checks):
    # Multi-user, and what failed when it is not.
    status, out = shell("systemctl is-system-running --wait", 600)
    state = out.strip().splitlines()[-1] if out.strip() else ""
    why = "the system is %r" % state
    if state != "running":
        _, units = shell("systemctl list-units --failed --plain --no-legend | awk '{print $1}'")
        for unit in units.split():
            _, lines = shell("journalctl -b -u %s --no-pager -o short-monotonic -n 15" % unit)
            why += "\n  failed unit %s:\n    %s" % (unit, "\n    ".join(lines.strip().splitlines()))
    verdict("running", state == "running", why)

    _, out = shell("systemctl list-units --failed --plain --no-legend")
    verdict("no_failed_units", out.strip() == "", "failed: " + ", ".join(l.split()[0] for l in out.splitlines() if l.split()))

    status, out = shell("journalctl -b -k --no-pager -o cat | grep -c -e 'Command line: .*root=/dev/nvme0n1p1' "
                        "-e 'nvme0n1: p1' -e 'VFS: Mounted root'")
    verdict("kernel_journal", status == 0 and out.strip() == "3",
            "the kernel's boot messages are not all in the journal (%s of 3)" % out.strip())

    # The coldplug's end is init's message about the trigger unit; init
    # logs through the kernel's log until the journal runs, and such lines
    # carry no unit field, so the whole boot's journal is searched.
    _, out = shell("systemctl is-active systemd-udev-trigger systemd-udevd | tr '\\n' ' '; echo; "
                   "journalctl -b --no-pager -o cat | grep -c 'Finished systemd-udev-trigger.service'; "
                   "ls /dev/disk/by-id/")
    lines = out.split("\n", 1)
    active = lines[0].split() == ["active", "active"]
    rest = lines[1].split() if len(lines) > 1 else []
    coldplug = active and bool(rest) and rest[0] != "0"
    links = [l for l in rest[1:] if l.startswith("nvme-")]
    verdict("udev_coldplug", coldplug and any(l.endswith("-part1") for l in links),
            "udev units %r, coldplug %s, /dev/disk/by-id: %s" %
            (lines[0].strip(), "done" if coldplug else "not done", " ".join(rest[1:]) or "empty"))

    _, out = shell("loginctl list-sessions --no-legend")
    verdict("login_session", re.search(r"\broot\b.*\bttyS0\b", out) is not None, "sessions: %r" % out.strip())

    # The init mounts debugfs itself (sys-kernel-debug.mount); the kernel's
    # own debugging files are there, and mode 0700 keeps them root's.
    _, out = shell("systemctl is-active sys-kernel-debug.mount; stat -c %a /sys/kernel/debug; "
                   "grep -c -v '^#' /sys/kernel/debug/dynamic_debug/control; cat /sys/kernel/debug/kprobes/enabled")
    lines = out.split()
    verdict("debugfs", len(lines) == 4 and lines[:2] == ["active", "700"] and lines[2].isdigit() and
            int(lines[2]) > 0 and lines[3] == "1",
            "sys-kernel-debug.mount, its mode, the dynamic debug sites and kprobes said: %r" % out.strip())

    if "memory_oom" in checks:
        memory_oom(shell, verdict)
    if "namespaces" in checks:
        namespaces(shell, verdict)

    _, out = shell("systemd-analyze")
    m = re.search(r"Startup finished in .*", out)
    verdict("boot_time", m is not None, "systemd-analyze said: %r" % out.strip())
    if m:
        print("accept-systemd: " + m.group(0))
        # The slowest units, for the record of where the boot's time went.
        _, blame = shell("systemd-analyze blame --no-pager | head -10")
        for line in blame.strip().splitlines():
            print("accept-systemd: blame: " + line.strip())

    if "ssh_netkit" in checks:
        ssh_netkit(shell, verdict)


def memory_oom(shell, verdict):
    unit = "korvu-hog"
    status, out = shell("systemd-run --wait --unit=%s -p MemoryMax=32M -p MemorySwapMax=0 "
                        "python3 -c 'b = b\"x\" * (64 << 20); print(len(b))' 2>&1; "
                        "test -e /sys/fs/cgroup/system.slice/%s.service && echo cgroup-kept || echo cgroup-gone"
                        % (unit, unit), 300)
    ok = "Finished with result: oom-kill" in out and "cgroup-gone" in out
    verdict("memory_oom", ok, "systemd-run said: %s" % " / ".join(out.strip().splitlines()[-4:]))


def namespaces(shell, verdict):
    status, out = shell("readlink /proc/self/ns/net; systemd-run --wait --pipe -q -p PrivateTmp=yes "
                        "-p ProtectSystem=strict -p PrivateNetwork=yes -p NoNewPrivileges=yes "
                        "sh -c 'readlink /proc/self/ns/net; ls /sys/class/net | tr \"\\n\" \" \"; echo; "
                        "touch /usr/korvu-probe 2>&1 | grep -c \"Read-only file system\"; "
                        "touch /tmp/probe && echo tmp-writable; ls /tmp | wc -l; "
                        "grep NoNewPrivs /proc/self/status'", 120)
    lines = out.strip().splitlines()
    want = ["lo ", "1", "tmp-writable", "1", "NoNewPrivs:\t1"]
    ok = status == 0 and len(lines) == 7 and lines[0] != lines[1] and [l.rstrip() for l in lines[2:]] == \
        [w.rstrip() for w in want]
    verdict("namespaces", ok, "the service saw: %r" % lines)


def ssh_netkit(shell, verdict):
    # One line of base64: the shell's line editing takes no here-document.
    shell("ip netns add peer && echo %s | base64 -d > /tmp/netkit.py" %
          base64.b64encode(NETKIT_PY.strip().encode()).decode())
    status, out = shell("python3 /tmp/netkit.py")
    why = "netkit: %s" % out.strip()
    ok = status == 0 and "netkit-made 0" in out
    if ok:
        shell("ip -n peer link set lo up; ip -n peer addr add 2001:db8:5::2/64 dev nk1 nodad; ip -n peer link set nk1 up")
        status, out = shell("for i in $(seq 60); do networkctl status nk0 2>/dev/null | grep -q 'State: routable' && break; "
                            "sleep 1; done; networkctl status nk0 --no-pager | sed -n 's/^ *State: //p'", 120)
        why = "networkd left nk0 %s" % out.strip()
        ok = "routable" in out
    if ok:
        # networkd sets the link-local address generation mode through the
        # IPv6 link attributes: a refusal is logged, not failed.
        _, out = shell("journalctl -b -u systemd-networkd --no-pager -o cat | grep -c 'Failed to set IPv6LL'")
        ok = out.strip() == "0"
        why = "networkd could not set nk0's IPv6 link-local generation mode (%s lines)" % out.strip()
    if ok:
        status, out = shell("ip netns exec peer ssh -i /root/.ssh/id_ed25519 -o StrictHostKeyChecking=no "
                            "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o ConnectTimeout=60 "
                            "root@2001:db8:5::1 'echo ssh-$((6 * 7))' 2>&1", 180)
        why = "ssh said: %r" % out.strip()
        ok = "ssh-42" in out
        if ok:
            _, out = shell("journalctl -b -u ssh --no-pager -o cat | grep -c 'Accepted publickey for root from 2001:db8:5::2'")
            ok = out.strip() not in ("", "0")
            why = "sshd logged no key login from the peer"
    verdict("ssh_netkit", ok, why)


if __name__ == "__main__":
    sys.exit(main())
