#!/usr/bin/env python3
"""What a loaded host takes from a QEMU process, for the tools that give a
hung guest a limit (qemu-test.sh, serial-session.py): the limit grows by
it, so that a loaded host gives the guest more time instead of failing
it, while a guest that hangs still meets the limit.

  host_delays.py PID FILE

looks at PID's threads once a second until it ends, and after each look
writes "WAITED BLOCKED" (whole seconds) to FILE.

waited: the longest time one of the threads has spent runnable but
waiting for a host processor (the second field of each thread's
schedstat, in nanoseconds).

blocked: the time during which one of the threads was blocked in the host,
in uninterruptible sleep (host memory reclaim, the disk read of a page
fault), which neither its processor time nor its wait shows. No counter
of that is to be had per process (delay accounting is off on the machines
the tests run on, and schedstat has no such field), so each look at the
threads credits the time since the previous look when one of them is
blocked at that moment: over a stall of seconds the looks add up to its
length. A hung guest's QEMU spins or sleeps, blocked in neither way, so
the limit still stops it.
"""
import os
import sys
import time


class HostDelays:
    def __init__(self, pid):
        self.pid = pid
        self.waited = 0.0
        self.blocked = 0.0
        self.looked = time.monotonic()

    def _threads(self):
        """Each thread's (wait in seconds, state letter)."""
        try:
            tids = os.listdir("/proc/%d/task" % self.pid)
        except OSError:
            return
        for tid in tids:
            base = "/proc/%d/task/%s/" % (self.pid, tid)
            try:
                with open(base + "schedstat") as f:
                    wait = int(f.read().split()[1]) / 1e9
                with open(base + "stat") as f:
                    # The state follows the command name, which may hold
                    # spaces and ")".
                    state = f.read().rpartition(")")[2].split()[0]
            except (OSError, IndexError, ValueError):
                continue
            yield wait, state

    def look(self):
        """Looks at the threads once; returns (waited, blocked) in seconds,
        both only ever growing."""
        now = time.monotonic()
        stuck = False
        for wait, state in self._threads():
            self.waited = max(self.waited, wait)
            stuck = stuck or state == "D"
        if stuck:
            self.blocked += now - self.looked
        self.looked = now
        return self.waited, self.blocked

    def ended(self):
        """Whether the process is gone or only waits to be reaped."""
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rpartition(")")[2].split()[0] in ("Z", "X")
        except (OSError, IndexError):
            return True


def watch(pid, path):
    delays = HostDelays(pid)
    while True:
        waited, blocked = delays.look()
        try:
            with open(path + ".tmp", "w") as f:
                f.write("%d %d\n" % (waited, blocked))
            os.replace(path + ".tmp", path)
        except OSError:
            return 0  # whoever reads it has gone
        if delays.ended():
            return 0
        time.sleep(1)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: host_delays.py PID FILE")
    sys.exit(watch(int(sys.argv[1]), sys.argv[2]))
