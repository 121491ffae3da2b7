#!/usr/bin/env python3
"""Drives a scripted session on the guest's serial console through QEMU's
standard input and checks what comes back.

  serial-session.py [--timeout SEC] [--log FILE] [--append TEXT]
                    [--machine M] SCRIPT IMAGE [-- QEMU ARGS...]

SCRIPT holds one step per line ('#' starts a comment):
  expect RE        wait until the output since the last match matches RE
                   (a Python regular expression, searched across lines)
  reject RE        fail if RE matches the output from the previous expect
                   up to the next one
  send TEXT        type TEXT, all at once; \\r \\n \\t \\xHH and \\\\ are understood
                   (^C is \\x03, ^Z \\x1a, ^U \\x15, backspace \\x7f)
  monitor CMD      give CMD to QEMU's monitor (system_powerdown presses
                   the power button) and wait for its prompt to return
  report CMD       the same, and print the monitor's answer as lines
                   "serial-session: monitor: TEXT"
  exit N           wait until QEMU ends and check that it exits with
                   status N (isa-debug-exit: (code << 1) | 1; 0 for a reset
                   or power-off under -no-reboot)
  handover RE      check that every kernel line printed on the console
                   before the first line matching RE (where user space
                   starts) appears there exactly once and is in the log
                   the shell's `dmesg` shows: nothing lost or doubled when
                   the boot console handed over (the two hand-over
                   announcements, made on both consoles, excepted)
"@TOKEN@" in the script and the command line becomes a token unique to
the run. The session answers the probe for the terminal's size (the
cursor sent to row and column 999, then its position asked for: ESC [ 999
; 999 H ESC [ 6 n) as a terminal of TERM_ROWS x TERM_COLS (30 x 100)
would. The position queries the shell's line editing sends at each
prompt stay unanswered: their answers would land among the keys typed. Every wait has the timeout (default 60 s) as its limit, so a
hung guest fails the run instead of blocking it; the time QEMU waits for a
host processor or is blocked in the host meanwhile is added to it, so
that a loaded host gives the guest more time instead of failing it. Exits 0 when every step
passed, 1 otherwise, and prints the console output on failure; with --log,
a failed run's log is also kept as failed/NAME.TIME.log beside it.
"""
import argparse
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import tempfile
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_delays import HostDelays  # noqa: E402


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


TERM_ROWS, TERM_COLS = 30, 100
SIZE_PROBE = b"\x1b[999;999H\x1b[6n"


class Session:
    def __init__(self, proc, timeout, log):
        self.proc = proc
        self.timeout = timeout
        self.out = b""   # everything the guest printed
        self.mark = 0    # where the next expect starts searching
        self.log = log
        self.queries = 0  # where the search for size probes goes on
        self.delays = HostDelays(proc.pid)
        self.waited = 0   # QEMU's longest wait for a host processor so far
        self.blocked = 0  # and the time it was blocked in the host

    def host_delay(self):
        """What a loaded host has taken from the guest so far, in seconds:
        the time QEMU waited for a host processor and the time it was
        blocked in the host (tools/host_delays.py, which qemu-test.sh
        shares)."""
        self.waited, self.blocked = self.delays.look()
        return self.waited + self.blocked

    def deadline(self):
        """A limit of timeout seconds, to which what a loaded host goes on
        to take from the guest is added: the guest is given that time
        instead of failing, while one that hangs still meets the limit."""
        return (time.monotonic(), self.host_delay())

    def _left(self, deadline):
        start, delay = deadline
        return start + self.timeout + (self.host_delay() - delay) - time.monotonic()

    def delays_text(self):
        return "%.0f s waiting for a host processor, %.0f s blocked in the host" % (self.waited, self.blocked)

    def _read(self, deadline):
        left = self._left(deadline)
        if left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
        if ready:
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                raise EOFError("QEMU ended")
            self.out += data
            if self.log:
                self.log.write(data)
                self.log.flush()
            self._answer_queries()
        return True

    def _answer_queries(self):
        while True:
            at = self.out.find(SIZE_PROBE, self.queries)
            if at < 0:
                # A probe cut in two by the reads is found once it is whole.
                self.queries = max(self.queries, len(self.out) - len(SIZE_PROBE) + 1)
                return
            self.queries = at + len(SIZE_PROBE)
            self.proc.stdin.write(b"\x1b[%d;%dR" % (TERM_ROWS, TERM_COLS))
            self.proc.stdin.flush()

    def wait_exit(self):
        """Reads until QEMU ends; returns its status, or None on time-out."""
        deadline = self.deadline()
        try:
            while self._read(deadline):
                pass
        except EOFError:
            pass
        left = max(self._left(deadline), 0.1)
        try:
            return self.proc.wait(timeout=left)
        except subprocess.TimeoutExpired:
            return None

    def text(self, start=0, end=None):
        return self.out[start:end].decode("utf-8", "replace").replace("\r", "")

    def expect(self, pattern):
        rx = re.compile(pattern, re.M)
        deadline = self.deadline()
        while True:
            m = rx.search(self.out.decode("utf-8", "replace").replace("\r", ""), self._mark_text())
            if m:
                self.mark = self._byte_offset(m.end())
                return True
            if not self._read(deadline):
                return False

    # Searching is done on the text without carriage returns; keep the
    # mark as a position in that text.
    def _mark_text(self):
        return len(self.out[: self.mark].decode("utf-8", "replace").replace("\r", ""))

    def _byte_offset(self, text_pos):
        clean = 0
        for i, b in enumerate(self.out):
            if clean == text_pos:
                return i
            if b != 0x0D:
                clean += 1
        return len(self.out)

    def send(self, data):
        # At full speed, in one write: QEMU takes from the pipe only what
        # the guest's receive FIFO has room for, so nothing typed is lost
        # however fast it comes (a pause after each character cost the
        # boots that type a minute of waiting).
        self.proc.stdin.write(data)
        self.proc.stdin.flush()


# A kernel line may begin after user output that ended without a newline
# (the shell's banner, say): the console writes it where the wire stands.
STAMP = re.compile(r"\[ *\d+\.\d{6}\] .*$", re.M)
RAW = re.compile(r"^<(\d+)>(\[ *\d+\.\d{6}\] .*)$", re.M)
# The console code announces a hand-over on every console, the boot console
# included, so that its readers learn where the log went: on one wire the
# new console's "enabled" and the boot console's "disabled" show twice.
ANNOUNCE = re.compile(r"\] printk: (legacy )?(boot)?console \[[^]]+\] (enabled|disabled)$")


def check_handover(session, token, banner):
    """Compares the kernel lines the console showed before BANNER (the
    first line of user space) with the log the shell's dmesg shows."""
    before = session.text()
    cut = re.search(banner, before, re.M)
    if not cut:
        return "no banner " + banner
    console_lines = STAMP.findall(before[: cut.start()])
    begin, end = f"dmesg-begin-{token}", f"dmesg-end-{token}"
    # Late kernel messages (the TSC's refined rating, say) would land on
    # the console in the middle of dmesg's lines: the console is quieted
    # first. The lines compared all came before the banner.
    session.send(unescape(f"dmesg -n 1; echo {begin}; dmesg -r; echo {end}\\r"))
    if not session.expect(rf"^{end}$"):
        return "no end of dmesg output"
    full = session.text()
    start = full.rfind(begin + "\n")
    # Only what the console's log level lets through (levels 0 to 6).
    log_lines = [m.group(2) for m in RAW.finditer(full[start:]) if int(m.group(1)) % 8 < 7]
    if not console_lines:
        return "no kernel lines on the console"
    seen = {}
    for line in console_lines:
        seen[line] = seen.get(line, 0) + 1
    doubled = [l for l, n in seen.items() if n > (2 if ANNOUNCE.search(l) else 1)]
    if doubled:
        return "doubled on the console: " + repr(doubled[:5])
    last = console_lines[-1]
    if last not in log_lines:
        return "the console's last kernel line is not in dmesg: " + repr(last)
    upto = log_lines[: log_lines.index(last) + 1]
    missing = [l for l in upto if l not in seen]
    if missing:
        return f"{len(missing)} kernel lines never reached the console, first: " + repr(missing[:5])
    print(f"serial-session: handover ok ({len(console_lines)} kernel lines, each once)")
    return None


def monitor_command(path, command, timeout):
    """Runs one command on the monitor's socket, waiting for the prompt
    before it and after it, and returns the lines it answered."""
    def prompt(s):
        got = b""
        while not got.endswith(b"(qemu) "):
            chunk = s.recv(4096)
            if not chunk:
                raise EOFError("the monitor closed its socket")
            got += chunk
        return got

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        prompt(s)
        s.sendall(command.encode() + b"\n")
        answer = prompt(s)[: -len(b"(qemu) ")].decode("latin-1")
    # The monitor echoes the command with its line editing's escapes first.
    lines = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", l).strip() for l in answer.split("\r\n")]
    return [l for l in lines[1:] if l]


def keep_failed_log(path):
    """Copies a failed run's log to failed/NAME.TIME.log beside it, where a
    rerun does not overwrite it."""
    base = os.path.basename(path)
    if base.endswith(".log"):
        base = base[:-4]
    kept = os.path.join(os.path.dirname(path) or ".", "failed",
                        "%s.%s.%d.log" % (base, time.strftime("%Y%m%d-%H%M%S"), os.getpid()))
    os.makedirs(os.path.dirname(kept), exist_ok=True)
    shutil.copyfile(path, kept)
    print("serial-session: output kept in " + kept)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--log")
    ap.add_argument("--append", default="console=ttyS0 earlyprintk=serial")
    ap.add_argument("--machine", default="q35")
    ap.add_argument("script")
    ap.add_argument("image")
    ap.add_argument("qemu_args", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    extra = args.qemu_args[1:] if args.qemu_args[:1] == ["--"] else args.qemu_args

    token = "tok" + os.urandom(6).hex()
    mon_dir = tempfile.mkdtemp(prefix="serial-session-")
    mon_path = os.path.join(mon_dir, "monitor")
    append = args.append.replace("@TOKEN@", token)
    cmd = ["qemu-system-x86_64", "-M", args.machine, "-m", "512M", "-display", "none", "-no-reboot",
           "-nic", "none", "-monitor", "unix:%s,server=on,wait=off" % mon_path, "-serial", "stdio",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.image, "-append", append] + extra
    if args.log:
        # The first QEMU test of a fresh build directory makes the log directory.
        os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    log = open(args.log, "wb") if args.log else None
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    session = Session(proc, args.timeout, log)

    failure = None
    lineno = 0
    reject_from = 0
    rejects = []
    try:
        with open(args.script) as f:
            for raw in f:
                lineno += 1
                line = raw.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                verb, _, arg = line.strip().partition(" ")
                arg = arg.replace("@TOKEN@", token)
                if verb == "expect":
                    if not session.expect(arg):
                        failure = f"line {lineno}: timed out waiting for: {arg} ({session.delays_text()})"
                        break
                    window = session.text(reject_from, session.mark)
                    for r in rejects:
                        if re.search(r, window, re.M):
                            failure = f"line {lineno}: unexpected output: {r}"
                            break
                    if failure:
                        break
                    reject_from = session.mark
                    rejects = []
                elif verb == "reject":
                    rejects.append(arg)
                elif verb == "send":
                    session.send(unescape(arg))
                elif verb in ("monitor", "report"):
                    try:
                        answer = monitor_command(mon_path, arg, args.timeout)
                        if verb == "report":
                            for line in answer:
                                print(f"serial-session: monitor: {line}")
                    except OSError as e:
                        failure = f"line {lineno}: monitor: {e}"
                        break
                elif verb == "exit":
                    status = session.wait_exit()
                    if status is None:
                        failure = f"line {lineno}: QEMU still running after {args.timeout:.0f} s"
                        break
                    if status != int(arg):
                        failure = f"line {lineno}: QEMU exited with status {status}, expected {arg}"
                        break
                elif verb == "handover":
                    failure = check_handover(session, token, arg)
                    if failure:
                        failure = f"line {lineno}: {failure}"
                        break
                else:
                    failure = f"line {lineno}: unknown step {verb}"
                    break
    except EOFError as e:
        failure = f"line {lineno}: {e}"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        shutil.rmtree(mon_dir, ignore_errors=True)

    # What the run cost: QEMU's host processor time (this script's only
    # child) and the wall time.
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    cost = f"{used.ru_utime + used.ru_stime:.1f} s of host processor time in {time.monotonic() - started:.1f} s"
    if log:
        log.close()
    if failure:
        print(f"serial-session: FAILED: {failure} ({cost})")
        print("---- serial output (command line: %s) ----" % append)
        sys.stdout.write(session.text())
        print("\n----")
        if args.log:
            keep_failed_log(args.log)
        return 1
    print(f"serial-session: ok ({args.script}, {cost}, {session.delays_text()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
