#!/usr/bin/env python3
"""The zid4 crash check: kill QEMU while the kernel writes, then check
that what was synced survived and nothing else is half there.

  zid4-crash.py --kernel VMKORVU --initrd ZID4CRASH.CPIO --tool ZID4-IMAGE
                --work DIR --seed N [--seed N ...] [--bs 1024|4096]
                [--machine q35|pc] [--variant round|umount|lazy] [--rounds R]
                [--mix] [--features F[,F...]] [--quota | --jquota]
                [--names N --journal-blocks B]

For each seed: a seeded tree with its sha256 manifest is made into an
image by zid4-image (-d; 1 GiB at 4 KiB blocks, 256 MiB at 1 KiB, the
tool's defaults and --features; unzeroed inode tables for "lazy"), whose
free blocks are then filled with the byte 0xA5 (zid4-image fill). Boot
1 mounts it, checks the tree and runs the seeded writer's rounds; at a
seeded point (at one of the writer's twelve marks inside round k+1 for
"round", during the unmount for "umount", early in round 2 while the
inode tables are being zeroed for "lazy") the host sends SIGKILL. With
fast_commit boot 1 must have made fast commits by its last synced round
(attribute changes fall back to full commits); even seeds instead stop
after a round that only fast commits made durable (no attributes,
commit=600), which boot 2 must replay. A copy must pass `zid4-image
check --replay` (which replays the full commits and then the confirmed
fast commits) and hold the last synced round's manifest; boot 2 on the
original must print "recovery complete" when the kill left the
superblock needing recovery (it must unless the kill came during the
unmount), verify every synced round and the killed round's bytes, and
unmount; the image must then pass `zid4-image check` and hold the tree
the tool's replay made (names, types, modes, owners, links, sizes and
contents). Prints the CPU-seconds and the time each seed cost and exits
non-zero on the first failure.

With --names N the writer's round 2 makes N small files instead of
2,000, and --journal-blocks B gives the image a journal of B blocks
instead of the tool's default (4,096): CI's shortened form takes 500 and
1,024, so that round 2 costs a quarter as many fsyncs while its
directory is still hashed and its commits still wrap the journal.

With --jobs N the seeds run in up to N processes at once (fewer when the
work directory's disk cannot hold that many seeds' images), each seed's
lines printed together when it ends; the exit status is non-zero when
any seed failed, and the failed seeds are named.

With --quota the image has user, group and project quotas (-O
quota,project) and the writer's directory its own group and project; both
boots must mount with "Quota mode: journalled", and each check then also
compares the quota files with what the inodes use. With --jquota the
image instead has user and group quota files in its root (-E usrjquota=,
grpjquota=), both boots name them at mount, boot 1 turns them on by path
before the writer runs (boot 2's orphan clean-up turns them on for its
work), the writer's directory has its own group, and the check after
boot 2 compares those files with the inodes (the orphans boot 2 cleaned
up change them, so their contents are not compared with the replay's).

With casefold among the features the writer's directory folds case
(every round's directory inherits it) and boot 2 also finds each synced
name in upper case. With mmp, a kill while mounted must leave the MMP
block in use (boot 2 then waits out the check interval), and boot 2's
unmount must leave it clean.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

QUOTA_MOUNT = re.compile(r"ZID4-fs \(nvme0n1\): mounted filesystem .* Quota mode: journalled\.")
REJECT = re.compile(r"Oops|BUG:|WARNING|Kernel panic|crash: FAIL|VERIFY FAIL|WRITER FAIL|ZID4-fs error")


def make_tree(root, rnd):
    t = os.path.join(root, "t")
    os.makedirs(os.path.join(t, "d1", "d2"))
    lines = []
    for i in range(40):
        rel = "%sfile%02d" % (("d1/", "d1/d2/", "")[i % 3], i)
        n = rnd.choice([0, 1, 511, 4096, 5000, 70000, 300000])
        data = rnd.getrandbits(8 * n).to_bytes(n, "little") if n else b""
        with open(os.path.join(t, rel), "wb") as f:
            f.write(data)
        lines.append("%s  ./%s\n" % (hashlib.sha256(data).hexdigest(), rel))
    with open(os.path.join(root, "tree.sha256"), "w") as f:
        f.writelines(lines)


class Boot:
    """One QEMU run whose serial lines are read as they come."""

    def __init__(self, args, image, append, log):
        cmd = ["qemu-system-x86_64", "-M", args.machine, "-smp", "2", "-m", "512M", "-display", "none",
               "-no-reboot", "-serial", "stdio", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-kernel", args.kernel, "-initrd", args.initrd,
               "-append", "console=ttyS0 earlyprintk=serial no_timer_check " + append,
               "-drive", "file=%s,if=none,id=d0,format=raw" % image,
               "-device", "nvme,id=c0,serial=crash", "-device", "nvme-ns,bus=c0,drive=d0,nsid=1"]
        self.log = open(log, "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self.cond = threading.Condition()
        self.done = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.log.write(line + "\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        """The first line matching pattern (searching from the start), or
        None when QEMU ended or the time ran out."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for line in self.lines[seen:]:
                    if rx.search(line):
                        return line
                seen = len(self.lines)
                left = end - time.monotonic()
                if self.done or left <= 0:
                    return None
                self.cond.wait(left)

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        with self.cond:
            while not self.done:
                self.cond.wait(1)
        self.log.close()

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def fail(msg, log=None):
    print("zid4-crash: FAIL " + msg, file=sys.stderr)
    if log:
        print("zid4-crash: log in " + log, file=sys.stderr)
    sys.exit(1)


def tree_of(tool, img):
    """The image's tree as zid4-image dumps it, without the times and block
    counts that a mount may change without changing what was written."""
    r = subprocess.run([tool, "dump", img, "--no-blocks"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode:
        return None, r.stdout.decode()
    lines = []
    for line in r.stdout.decode().splitlines():
        f = line.split(" ")
        lines.append(" ".join(f[:6] + f[9:]))
    return lines, ""


def seed_name(args, seed):
    name = "seed%d-%d-%s-%s" % (seed, args.bs, args.machine, args.variant)
    return name + ("-" + args.features.replace(",", "-") if args.features else "")


def tree_differences(recovered, replayed, rewritten=()):
    """The lines in which two dumps (tree_of) differ, each marked "boot 2"
    or "tool"; the contents of the files named in rewritten, which boot 2
    may have changed, are left out of the comparison."""
    def judged(lines):
        out = set()
        for line in lines:
            f = line.split(" ", 7)
            if len(f) == 8 and f[7] in rewritten:
                f[6] = "(contents judged apart)"
            out.add(" ".join(f))
        return out

    a, b = judged(recovered), judged(replayed)
    return [("boot 2 " if l in a else "tool ") + l for l in sorted(a ^ b)]


def run_seed(args, seed):
    rnd = random.Random(seed * 7919 + args.bs)
    work = os.path.join(args.work, seed_name(args, seed))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    src = os.path.join(work, "src")
    make_tree(src, rnd)
    img = os.path.join(work, "img")
    size = "1G" if args.bs == 4096 else "256M"
    opts = ["-E", "lazy_itable_init=1"] if args.variant == "lazy" else []
    if args.quota:
        opts += ["-O", "quota,project"]
    if args.jquota:
        opts += ["-E", "usrjquota=aquota.user,grpjquota=aquota.group"]
    if args.features:
        opts += ["-O", args.features]
    if args.journal_blocks:
        # The tool's fast-commit area (256 blocks) follows the log.
        blocks = args.journal_blocks + (256 if "fast_commit" in args.features.split(",") else 0)
        opts += ["-j", "%dK" % (blocks * args.bs // 1024)]
    subprocess.run([args.tool, "make", img, size, "-b", str(args.bs), "-d", src] + opts, check=True,
                   stdout=subprocess.DEVNULL)
    # Free blocks hold a byte no writer writes: a block handed to a file
    # and never written then reads as that byte, not as the zeroes the
    # killed round's check lets pass.
    subprocess.run([args.tool, "fill", img, "0xA5"], check=True, stdout=subprocess.DEVNULL)
    common = "zid4crash.seed=%d zid4crash.rounds=%d" % (seed, args.rounds) + (" zid4crash.quota=1" if args.quota else "")
    if args.names:
        common += " zid4crash.names=%d" % args.names
    mount_opts = ["usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv1"] if args.jquota else []
    if args.jquota:
        common += " zid4crash.jquota=1"
    features = args.features.split(",")
    fast = "fast_commit" in features
    if "casefold" in features:
        common += " zid4crash.casefold=1"
    # Even seeds on fast_commit images stop after a round whose fsyncs
    # are all fast commits (no timed full commit meanwhile): boot 2 must
    # replay the round from the fast-commit area.
    stop = rnd.randrange(1, args.rounds + 1) if fast and args.variant == "round" and seed % 2 == 0 else 0
    if stop:
        # Attribute changes would turn the round's fsyncs into full commits.
        common += " zid4crash.xattrs=0"

    # Boot 1, killed at its seeded point.
    log1 = os.path.join(args.work, "zid4-crash-%s.1.log" % seed_name(args, seed)[4:])
    write = "zid4crash.mode=write " + common
    if stop:
        write += " zid4crash.stop=%d zid4crash.opts=%s" % (stop, ",".join(mount_opts + ["commit=600"]))
    elif mount_opts:
        write += " zid4crash.opts=" + ",".join(mount_opts)
    b = Boot(args, img, write, log1)
    if stop:
        at, delay = r"ROUND %d SYNCED$" % stop, 0
    elif args.variant == "umount":
        at, delay = r"crash: UMOUNT START", rnd.uniform(0, 0.3)
    elif args.variant == "lazy":
        # Round 1's 64 MiB takes long enough for the zeroing to start.
        at, delay = r"ROUND 2 AT %d$" % rnd.randrange(0, 12), rnd.uniform(0, 0.05)
    else:
        k = rnd.randrange(0, args.rounds)
        at, delay = r"ROUND %d AT %d$" % (k + 1, rnd.randrange(0, 12)), rnd.uniform(0, 0.05)
    if not b.wait_for(r"crash: TREE OK", args.timeout):
        b.kill()
        fail("seed %d: the tree did not check" % seed, log1)
    if not b.wait_for(at, args.timeout):
        b.kill()
        fail("seed %d: boot 1 never reached '%s'" % (seed, at), log1)
    time.sleep(delay)
    b.kill()
    text = b.text()
    if REJECT.search(text):
        fail("seed %d: boot 1: %s" % (seed, REJECT.search(text).group(0)), log1)
    if (args.quota or args.jquota) and not QUOTA_MOUNT.search(text):
        fail("seed %d: boot 1 did not mount with journalled quota" % seed, log1)
    synced = [int(m) for m in re.findall(r"ROUND (\d+) SYNCED", text)]
    last = max(synced) if synced else 0
    unmounted = "crash: UMOUNT DONE" in text
    # The unmount may have ended on the disk before its "UMOUNT DONE"
    # reached the console: the superblock says whether boot 2 must recover.
    with open(img, "rb") as f:
        f.seek(1024 + 0x60)
        needs_recovery = struct.unpack("<I", f.read(4))[0] & 0x4
    if not needs_recovery and args.variant != "umount":
        fail("seed %d: killed while mounted, the superblock does not need recovery" % seed, log1)
    if needs_recovery and unmounted:
        fail("seed %d: the unmount ended, the superblock still needs recovery" % seed, log1)
    print("zid4-crash: seed %d: killed after '%s' + %.2f s, round %d synced" % (seed, at, delay, last))
    if fast:
        # Each synced round's fsyncs must have gone through fast commits.
        fc = [int(n) for n in re.findall(r"^FC (\d+) commits$", text, re.M)]
        if last and not (fc and max(fc) > 0):
            fail("seed %d: no fast commit before the kill" % seed, log1)
        print("zid4-crash: seed %d: %d fast commits by the last synced round" % (seed, max(fc) if fc else 0))

    # The journal replayed on a copy by the tool: the full commits, then
    # the fast commits after them.
    copy = img + ".copy"
    shutil.copyfile(img, copy)
    r = subprocess.run([args.tool, "check", copy, "--replay"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    replayed, why = tree_of(args.tool, copy) if not r.returncode else (None, "")
    os.unlink(copy)
    if r.returncode:
        fail("seed %d: check --replay: %s" % (seed, r.stdout.decode()), log1)
    if replayed is None:
        fail("seed %d: dump after check --replay: %s" % (seed, why), log1)
    # The last synced round's manifest is written last and fsynced: the
    # replayed copy must hold it, whether a full or a fast commit made it
    # durable.
    if last and not any(l.endswith(" ./w/manifest.%d" % last) for l in replayed):
        fail("seed %d: round %d's manifest is not in the replayed copy" % (seed, last), log1)
    in_use = "note: MMP: in use" in r.stdout.decode()
    # A kill during the unmount may come after the MMP thread's clean stop.
    if "mmp" in features and args.variant != "umount" and not in_use:
        fail("seed %d: the kill left the MMP block clean" % seed, log1)
    m = re.search(r"fast commit: (\d+) confirmed records replayed", r.stdout.decode())
    if m:
        print("zid4-crash: seed %d: %s fast-commit records replayed by the tool" % (seed, m.group(1)))
    elif stop:
        fail("seed %d: round %d left no fast commit to replay" % (seed, stop), log1)

    # Boot 2 recovers and verifies.
    log2 = log1[:-6] + ".2.log"
    verify = "zid4crash.mode=verify " + common + (" zid4crash.opts=" + ",".join(mount_opts) if mount_opts else "")
    b = Boot(args, img, verify, log2)
    ok = b.wait_for(r"crash: summary: ", args.timeout)
    b.kill()
    text = b.text()
    if not ok:
        fail("seed %d: boot 2 did not finish" % seed, log2)
    if REJECT.search(text):
        fail("seed %d: boot 2: %s" % (seed, REJECT.search(text).group(0)), log2)
    if (args.quota or args.jquota) and not QUOTA_MOUNT.search(text):
        fail("seed %d: boot 2 did not mount with journalled quota" % seed, log2)
    if needs_recovery and not re.search(r"ZID4-fs \(nvme0n1\): recovery complete", text):
        fail("seed %d: boot 2 did not recover" % seed, log2)
    m = re.search(r"VERIFY (\d+) OK", text)
    if not m or int(m.group(1)) < last:
        fail("seed %d: rounds up to %d did not verify" % (seed, last), log2)
    if "crash: summary: 0 passed, 0 failed" not in text and not re.search(r"crash: summary: \d+ passed, 0 failed", text):
        fail("seed %d: boot 2 reported failures" % seed, log2)
    named = ["--usrjquota", "aquota.user", "--grpjquota", "aquota.group"] if args.jquota else []
    r = subprocess.run([args.tool, "check", img] + named, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode:
        fail("seed %d: check after boot 2: %s" % (seed, r.stdout.decode()), log2)
    # Boot 2 only reads: the tree its recovery left is the tool's.
    recovered, why = tree_of(args.tool, img)
    if recovered is None:
        fail("seed %d: dump after boot 2: %s" % (seed, why), log2)
    # Deleting or truncating the orphans takes their blocks and inodes off
    # their owners' records in the named quota files, which the tool's
    # replay leaves as the journal had them: their contents are then
    # judged by the check above against the inodes, their names, modes,
    # owners and sizes here.
    orphans = re.search(r"ZID4-fs \(nvme0n1\): [1-9]\d* (orphan inodes? deleted|truncates? cleaned up)", text)
    rewritten = {"./aquota.user", "./aquota.group"} if args.jquota and orphans else set()
    diff = tree_differences(recovered, replayed, rewritten)
    if diff:
        fail("seed %d: the tool's replay and boot 2's recovery left different trees: %s" % (seed, "; ".join(diff[:6])),
             log2)
    if "note: MMP: in use" in r.stdout.decode():
        fail("seed %d: boot 2's unmount left the MMP block in use" % seed, log2)
    print("zid4-crash: seed %d: %d round(s) verified, image clean" % (seed, int(m.group(1))))


# A seed's image, its filled free blocks and the copy the tool replays
# take at most this much of the work directory's disk at once.
SEED_DISK = 3 << 30


def run_apart(args, argv=None, program=None):
    """Each seed in a process of its own (PROGRAM, this one by default,
    with ARGV less its seeds and jobs), up to --jobs at once and as many
    as the work directory's free space holds; returns the exit status."""
    jobs = max(1, min(args.jobs, shutil.disk_usage(args.work).free // SEED_DISK, len(args.seed)))
    # This program's own arguments, less its seeds and jobs.
    base, skip = [], False
    for a in sys.argv[1:] if argv is None else argv:
        if skip:
            skip = False
        elif a in ("--seed", "--jobs"):
            skip = True
        elif not a.startswith(("--seed=", "--jobs=")):
            base.append(a)
    print("zid4-crash: %d seeds, %d at a time" % (len(args.seed), jobs), flush=True)
    program = program or os.path.abspath(__file__)

    def one(seed):
        return seed, subprocess.run([sys.executable, program] + base + ["--seed", str(seed)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for done in concurrent.futures.as_completed([pool.submit(one, s) for s in args.seed]):
            seed, r = done.result()
            sys.stdout.write(r.stdout.decode(errors="replace"))
            sys.stdout.flush()
            if r.returncode:
                failed.append(seed)
    if failed:
        print("zid4-crash: FAILED: seed(s) %s" % " ".join(map(str, sorted(failed))), flush=True)
        return 1
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kernel", required=True)
    p.add_argument("--initrd", required=True)
    p.add_argument("--tool", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--seed", type=int, action="append", required=True)
    p.add_argument("--bs", type=int, default=4096, choices=[1024, 4096])
    p.add_argument("--machine", default="q35", choices=["q35", "pc"])
    p.add_argument("--variant", default="round", choices=["round", "umount", "lazy"])
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--quota", action="store_true", help="an image with user, group and project quotas")
    p.add_argument("--jquota", action="store_true", help="an image with user and group quota files in its root")
    p.add_argument("--mix", action="store_true",
                   help="block size, machine and variant follow from each seed (both sizes, q35 and pc, "
                   "all three variants)")
    p.add_argument("--features", default="", help="image features for zid4-image make -O (e.g. inline_data)")
    p.add_argument("--jobs", type=int, default=1, help="seeds run at once")
    p.add_argument("--names", type=int, default=0, help="the small files of round 2 (200 to 2000; 2000 when not given)")
    p.add_argument("--journal-blocks", type=int, default=0, help="the image's journal in blocks (the tool's default when not given)")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if args.jobs > 1 and len(args.seed) > 1:
        sys.exit(run_apart(args))
    for seed in args.seed:
        if args.mix:
            args.bs = (4096, 1024)[seed % 2]
            args.machine = ("q35", "pc")[(seed // 2) % 2]
            args.variant = ("round", "round", "umount", "lazy")[(seed // 4) % 4]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        began = time.monotonic()
        try:
            run_seed(args, seed)
        finally:
            # The images go whatever happened; the logs stay.
            shutil.rmtree(os.path.join(args.work, seed_name(args, seed)), ignore_errors=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        print("zid4-crash: seed %d: %.1f CPU-seconds, %.0f s" % (seed, cpu, time.monotonic() - began), flush=True)


if __name__ == "__main__":
    main()
