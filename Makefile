# Thin driver over CMake and Ninja (make help prints this).
#   make           build everything: the images vmkorvu and vmkorvu-test, the
#                  host test programs, the initramfs images
#   make test      build everything, then run every test tier (host, in-kernel,
#                  boot, user programs), the tests labelled "soak" left out
#   make long-boots the tests labelled "soak": full-length runs of tests
#                  that make test runs shortened (the futex ping-pong of
#                  100,000 rounds, 10,000 forks and reaps, the zid4
#                  workload's 20,000 small files)
#   make run       build vmkorvu and the shell initramfs only, and boot them
#                  under QEMU into a shell on this terminal (DISK= attaches
#                  a disk image)
#   make bench     build and run the benchmarks: the host ones (optimised, no
#                  sanitizers), the guest ones in vmkorvu-bench, and the
#                  boot to the shell prompt in vmkorvu and in vmkorvu-nopatch
#                  (the same sources with code patching off)
#   make torture   stress RCU and the lock types in vmkorvu-test for
#                  TORTURE_SECONDS (600)
#   make stress    shells running scripts in loops on STRESS_SMP (4) processors for
#                  STRESS_SECONDS (600), in both images at once
#   make syscall-fuzz  Debian's trinity as an unprivileged user for FUZZ_MINUTES (10)
#                  on 4 processors, in both images at once (FUZZ_SEED repeats a run)
#   make fio       Debian's fio on an NVMe namespace: random 4 KiB reads through
#                  the submission ring (depth 32) and with pread, O_DIRECT and
#                  buffered; each pair must move the same bytes (usr/fio)
#   make accept-debian  Debian 12's programs and CPython's regression tests, one
#                  boot each, ACCEPT_JOBS (4) at a time, judged against
#                  usr/debian/may-fail.txt (ACCEPT_RUNS: only these runs);
#                  make accept-debian-bench times python3's start-up and test_os
#   make accept-systemd  Debian 12's systemd as init on a zid4 root on NVMe (q35, 2
#                  processors, 2 GiB): logs in on the serial console and checks
#                  multi-user, the journal, udev, logins, memory limits, service
#                  namespaces, ssh over netkit and a clean power-off
#   make accept-net  the network acceptance run (usr/net-accept-init.sh) with
#                  iperf3 ten seconds in every mode and family, on ACCEPT_NET_SMP
#                  (4) processors; CI boots it with two seconds a mode
#   make zid4-large  the zid4 mount boot with a 100 MiB file in each tree
#   make crash-check the zid4 crash check for 20 seeds (1 KiB and 4 KiB
#                  blocks, q35 and pc, killed in a round, during unmount and
#                  during lazy initialisation), then 8 on inline_data and 8
#                  on fast_commit images, 16 with user, group and project
#                  quotas and 8 with user and group quota files named at
#                  mount, JOBS seeds at a time (fewer when the disk cannot
#                  hold their images); CI runs two of the first, one
#                  fast_commit and one quota seed
#   make boot-loop boots vmkorvu BOOTS (2000) times to its first user
#                  program and out, JOBS at a time (on SMP processors, 2
#                  unless given), and fails if any boot printed an oops,
#                  a BUG, a warning or another panic than init's end, or
#                  hung, or if an absolute timer already in the past armed
#                  in its first 4 s waited over 100 ms; ends with
#                  "boot-loop: N boots, F failed ..."
#   make timer-load  boots vmkorvu TIMER_BOOTS (48) times, TIMER_AT_ONCE (16) at
#                  a time on one host processor, and fails if the start-up
#                  timer check ever finds the timer dead
#   make nvme-matrix the NVMe boots on both machines, one and four
#                  processors, one controller and two sharing a subsystem
#   make soak      the long runs CI shortens, one after another
#                  (tools/soak.sh): the system-call fuzzer, stress,
#                  torture, every crash-check seed, the fuzz targets, the
#                  NVMe matrix, zid4-large and long-boots; the timed ones share
#                  SOAK_MINUTES (60); ends with "soak: K of N runs
#                  passed ..." or FAILED and the failed runs
#   make fuzz      build the libFuzzer targets with clang and run each for
#                  FUZZ_TIME seconds (needs clang and libclang-rt-14-dev),
#                  every one even when one fails; make fuzz-build only
#                  builds them
#   make deps      install the Debian packages the build and tests need
#   make configure configure the build directory (make does it first)
#   make clean     delete the build directories
#   make help      print this
#
# The long targets print a line as each step starts and one as it ends,
# with its time; a failed step is named with its reason, the others still
# run, and the target fails at the end.
#
# Variables (make VAR=value; any other name is refused):
#   APPEND    the kernel command line of make run
#   INITRD    the initramfs make run hands over (empty: none)
#   DISK      a raw disk image make run attaches as /dev/nvme0n1
#   DISKS     more of them, after DISK: /dev/nvme0n2, /dev/nvme0n3, ...
#   MACHINE   QEMU machine, q35 or pc (q35)
#   SMP       processors (1)
#   MEM       memory (512M)
#   QEMUFLAGS more QEMU options, e.g. QEMUFLAGS="-cpu max", or "-s -S" to
#             wait for gdb on port 1234
#   QEMU      the QEMU program (qemu-system-x86_64)
#   JOBS      the processors the build may use, and make test (two test
#             slots each)
#   BUILD     the build directory (build)
#   FUZZ_OPT  the fuzz tree's optimisation, at its first configure (-O1)
#   FUZZ_BUILD, FUZZ_TIME, TORTURE_SECONDS, TORTURE_SMP, STRESS_SECONDS,
#   STRESS_SMP, FUZZ_MINUTES, FUZZ_SEED, ACCEPT_JOBS, ACCEPT_RUNS,
#   ACCEPT_NET_SMP, TIMER_BOOTS, TIMER_AT_ONCE, TIMER_CPUS, SOAK_MINUTES, BOOTS: the long
#             targets' settings, described above
#   KORVU_DEB_CACHE, KORVU_DEB_OFFLINE: where the Debian downloads are
#             shared, and building from them without the network (README)

BUILD     ?= build
APPEND    ?= console=ttyS0 earlyprintk=serial
MACHINE   ?= q35
SMP       ?= 1
MEM       ?= 512M
QEMUFLAGS ?=
INITRD    ?= $(BUILD)/usr/shell.cpio
DISK      ?=
DISKS     ?=
QEMU      ?= qemu-system-x86_64
JOBS      ?= $(shell nproc)
# Every build of a target runs as many compiles at once as JOBS allows.
NINJA      = ninja -j $(JOBS)

# Names given on the command line must be this Makefile's own (those it
# assigns or reads, and KORVU_DEB_OFFLINE, which the configure step reads
# from the environment): a misspelt SPM=4 or MEMORY=2G would otherwise
# change nothing, silently.
open_paren := (
KNOWN_VARIABLES := $(shell sed -n 's/^\([A-Z_][A-Z0-9_]*\) *[?:]*=.*/\1/p' $(firstword $(MAKEFILE_LIST))) \
	$(shell grep -o '[$$][$(open_paren)][A-Z_][A-Z0-9_]*' $(firstword $(MAKEFILE_LIST)) | cut -c3-) KORVU_DEB_OFFLINE
GIVEN_VARIABLES := $(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(v)))
UNKNOWN_VARIABLES := $(filter-out $(KNOWN_VARIABLES),$(GIVEN_VARIABLES))
ifneq ($(UNKNOWN_VARIABLES),)
$(error unknown variable $(foreach v,$(UNKNOWN_VARIABLES),$(v)=$($(v))) (misspelt?): make help lists the variables)
endif
ifneq ($(filter-out q35 pc,$(MACHINE)),)
$(error unknown machine MACHINE=$(MACHINE): q35 or pc)
endif

# A long target's steps (tools/step.sh): each says when it starts and how
# it ended, with its time; the last line of the recipe fails the target
# when any step failed.
STEPS = $(BUILD)/steps/$@
STEP  = tools/step.sh $(STEPS) $@
STEPS_BEGIN = tools/step.sh begin $(STEPS)
STEPS_END   = tools/step.sh end $(STEPS) $@

.PHONY: all deps configure test long-boots run bench torture stress nvme-matrix zid4-large crash-check syscall-fuzz fio accept-debian accept-debian-bench accept-systemd accept-net timer-load boot-loop soak fuzz fuzz-build clean help

all: configure
	$(NINJA) -C $(BUILD)

help:
	@sed -n '1,/^$$/s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

deps:
	@tools/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

# Two test slots a processor: a boot takes one, a host program two. A
# boot spends most of its time waiting on its guest's timers and devices
# (the boots' QEMU processes use about two fifths of their wall time), so
# one boot a processor left the processors idle for most of the run; the
# sanitized host programs keep their processor busy throughout.
# The tests labelled "soak" are the full-length runs of tests that CI
# runs shortened: make long-boots runs them, and make soak.
test: all
	cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 )) -LE '^soak$$'

long-boots: all
	cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 )) -L '^soak$$'

# Only what is booted: the image, and the shell initramfs when it is the
# one handed over. tools/qemu-run.sh tells a clean stop through
# isa-debug-exit from QEMU failing on its own.
run: configure
	$(NINJA) -C $(BUILD) image $(if $(filter $(BUILD)/usr/shell.cpio,$(INITRD)),shell_initramfs)
	@tools/qemu-run.sh --qemu $(QEMU) --machine $(MACHINE) --smp $(SMP) --mem $(MEM) \
		--append "$(APPEND)" --initrd "$(INITRD)" $(foreach d,$(DISK) $(DISKS),--disk $(d)) \
		$(BUILD)/vmkorvu -- $(QEMUFLAGS)

# Host benchmarks (optimised, no sanitizers), then the guest ones: the
# benchmark image (the shipped one plus the benchmark cases) under
# "-icount shift=0", whose figures are guest instruction counts, and the
# user-mode benchmarks on the shipped image. The boot to the shell prompt
# is counted in the shipped image and in the same sources built with code
# patching off (vmkorvu-nopatch), whose user-mode figures follow.
bench: all
	$(NINJA) -C $(BUILD) benchmarks
	@$(STEPS_BEGIN)
	@for b in $(BUILD)/bench/*; do $(STEP) "host $$(basename $$b)" -- "$$b"; done
	@$(STEP) "guest (instructions per operation)" -- tools/guest-bench.sh $(BUILD)/vmkorvu-bench
	@$(STEP) "user mode (instructions per operation)" -- \
		tools/guest-bench.sh --user $(BUILD)/usr/ubench.cpio $(BUILD)/vmkorvu
	@$(STEP) "boot to the shell prompt, code patching on and off (one processor; instructions executed)" -- \
		tools/boot-bench.sh $(BUILD)/usr/shell.cpio patching_on=$(BUILD)/vmkorvu patching_off=$(BUILD)/vmkorvu-nopatch
	@$(STEP) "user mode with code patching off (one processor; instructions per operation)" -- \
		tools/guest-bench.sh --once --user $(BUILD)/usr/ubench.cpio $(BUILD)/vmkorvu-nopatch
	@$(STEP) "user mode with the capability module alone, hvk=capability (one processor; instructions per operation)" -- \
		tools/guest-bench.sh --once --append hvk=capability --suffix hvk_capability --user $(BUILD)/usr/ubench.cpio $(BUILD)/vmkorvu
	@$(STEP) "open and close of a tmpfs file with the framework's fixed modules only, hvk=none (instructions per operation)" -- \
		tools/guest-bench.sh --append hvk=none --suffix hvk_none $(BUILD)/vmkorvu-bench hvk_open_close
	@$(STEP) "open and close of a labelled tmpfs file, the type-enforcement module enforcing, hvk=capability,sekorvu: cache warm, emptied before each open, and the emptying alone (instructions per operation)" -- \
		tools/guest-bench.sh --append hvk=capability,sekorvu --suffix sekorvu $(BUILD)/vmkorvu-bench hvk_open_close
	@$(STEP) "open and close of a tmpfs file, the path-profile module running, avermor=1 security=avermor: unconfined and confined by twenty file rules (instructions per operation)" -- \
		tools/guest-bench.sh --append "avermor=1 security=avermor" --suffix avermor $(BUILD)/vmkorvu-bench hvk_open_close_avermor
	@$(STEP) "TCP (one processor; instructions per round trip and per KiB, both ends; IPv4 and IPv6 in one boot)" -- \
		tools/guest-bench.sh --once --user $(BUILD)/usr/tcpbench.cpio $(BUILD)/vmkorvu
	@$(STEP) "audit (one processor; instructions per getpid and per tmpfs openat, audit off, on, with rules)" -- \
		tools/guest-bench.sh --once --user $(BUILD)/usr/auditbench.cpio $(BUILD)/vmkorvu
	@$(STEP) "submission ring on NVMe (one processor; instructions per 4 KiB O_DIRECT read at depth 32, with interrupts and polled, against pread from 32 threads, less an idle-class soaker; per NOP in batches of 32)" -- \
		io_uring/tests/uring-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/uringbench.cpio $(BUILD)
	@$(STEP) "huge pages (one processor, 3 GiB; instructions to fault and touch 1 GiB: 4 KiB pages, transparent huge pages, hugetlb)" -- \
		tools/guest-bench.sh --once --memory 3G --user $(BUILD)/usr/thpbench.cpio $(BUILD)/vmkorvu
	@$(STEP) "NVMe (one processor; instructions per I/O less idle and I/O wait)" -- \
		drivers/nvme/tests/nvme-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/nvme.cpio $(BUILD)
	@$(STEP) "io controller on NVMe (one processor; busy instructions per 4 KiB O_DIRECT read from a group without limits, against the root)" -- \
		block/tests/blkcg-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/nvme.cpio $(BUILD)
	@$(STEP) "zid4 (one processor; guest milliseconds under -icount, read requests; against a raw namespace)" -- \
		fs/zid4/tests/read-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/zid4bench.cpio \
		$(BUILD)/tools/zid4-image/zid4-image $(BUILD)
	@$(STEP) "swap on NVMe (one processor, 128 MiB; instructions and I/O per page moved)" -- \
		mm/tests/swap-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/swap.cpio $(BUILD)
	@$(STEPS_END)

# The NVMe boots beyond CI's one (drivers/nvme/tests/nvme-boot.sh): both
# machines on one and four processors, each with a single controller of
# one I/O queue pair, and with two controllers sharing one NVM subsystem
# (the first with one-page transfers, two vectors and a memory buffer).
NVME_NS = -device nvme-ns,bus=c0,drive=d0,nsid=1 \
	-device nvme-ns,bus=c0,drive=d1,nsid=2,logical_block_size=4096,physical_block_size=4096
NVME_SUBSYS = -device nvme-subsys,id=s0 \
	-device nvme,id=c0,serial=k0,subsys=s0,mdts=1,msix_qsize=2,cmb_size_mb=64 \
	-device nvme,id=c1,serial=k0,subsys=s0 $(NVME_NS)
nvme-matrix: all
	@$(STEPS_BEGIN)
	@boot="drivers/nvme/tests/nvme-boot.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/nvme.cpio $(BUILD)"; \
	for m in q35 pc; do for smp in 1 4; do \
		$(STEP) "$$m, $$smp processor(s), one controller" -- \
			$$boot nvme-matrix.$$m.smp$$smp $$m $$smp -device nvme,id=c0,serial=k0,max_ioqpairs=1 $(NVME_NS); \
		$(STEP) "$$m, $$smp processor(s), two controllers in one subsystem" -- \
			env NVME_CTRLS=2 NVME_CMB=1 $$boot nvme-matrix.subsys.$$m.smp$$smp $$m $$smp $(NVME_SUBSYS); \
	done; done
	@$(STEPS_END)

# The zid4 mount boot with a 100 MiB file in each tree (CI's trees hold a
# few MiB).
zid4-large: all
	@$(STEPS_BEGIN)
	@$(STEP) "the mount boot with a 100 MiB file in each tree" -- \
		env ZID4_LARGE=1 ZID4_NAME=zid4-large ZID4_TIMEOUT=900 fs/zid4/tests/mount-boot.sh tools/qemu-test.sh \
		$(BUILD)/vmkorvu $(BUILD)/usr/zid4.cpio $(BUILD)/tools/zid4-image/zid4-image $(BUILD)
	@$(STEPS_END)

# The crash check's runner, its work directory and options following.
ZID4_CRASH = python3 tools/zid4-crash.py --jobs $(JOBS) --kernel $(BUILD)/vmkorvu --initrd $(BUILD)/usr/zid4crash.cpio \
	--tool $(BUILD)/tools/zid4-image/zid4-image --mix --work
seeds = $(foreach s,$(shell seq 1 $(1)),--seed $(s))

crash-check: all
	@$(STEPS_BEGIN)
	@$(STEP) "20 seeds of the default features" -- $(ZID4_CRASH) $(BUILD)/zid4-crash $(call seeds,20)
	@$(STEP) "8 seeds on inline_data" -- $(ZID4_CRASH) $(BUILD)/zid4-crash --features inline_data $(call seeds,8)
	@$(STEP) "8 seeds on fast_commit" -- $(ZID4_CRASH) $(BUILD)/zid4-crash --features fast_commit $(call seeds,8)
	@$(STEP) "8 seeds on mmp" -- $(ZID4_CRASH) $(BUILD)/zid4-crash --features mmp $(call seeds,8)
	@$(STEP) "8 seeds on casefold" -- $(ZID4_CRASH) $(BUILD)/zid4-crash --features casefold $(call seeds,8)
	@$(STEP) "16 seeds with user, group and project quotas" -- \
		$(ZID4_CRASH) $(BUILD)/zid4-crash-quota --quota $(call seeds,16)
	@$(STEP) "8 seeds with quota files named at mount" -- \
		$(ZID4_CRASH) $(BUILD)/zid4-crash-jquota --jquota $(call seeds,8)
	@$(STEPS_END)

# The long torture run of RCU and the lock types (the test image, booted
# with "torture="); it passes when the image prints its PASS verdict.
TORTURE_SECONDS ?= 600
TORTURE_SMP     ?= 4
torture: all
	@$(STEPS_BEGIN)
	@$(STEP) "RCU and the locks for $(TORTURE_SECONDS) s on $(TORTURE_SMP) processors" -- \
		tools/qemu-test.sh --timeout $$(( $(TORTURE_SECONDS) + 120 )) --log $(BUILD)/qemu-logs/torture.log \
		--append "console=ttyS0 earlyprintk=serial preempt=full torture=rcu,locks torture.seconds=$(TORTURE_SECONDS)" \
		--progress "torture: " \
		--expect "torture: verdict PASS$$" --reject "torture: verdict FAIL|Kernel panic|Oops|BUG:" \
		$(BUILD)/vmkorvu-test -- -smp $(TORTURE_SMP)
	@$(STEPS_END)

# The process stress (usr/stress-init.sh): every worker's commands must give
# the status and output they gave before the load, in both images.
STRESS_SECONDS ?= 600
STRESS_SMP     ?= 4
stress: all
	@$(STEPS_BEGIN)
	@for img in vmkorvu vmkorvu-test; do \
		$(STEP) "$$img" -- \
		tools/qemu-test.sh --timeout $$(( $(STRESS_SECONDS) + 300 )) --log $(BUILD)/qemu-logs/stress.$$img.log \
			--append "console=ttyS0 earlyprintk=serial no_timer_check watchdog_thresh=60 stress_seconds=$(STRESS_SECONDS)" \
			--progress "^stress: (worker|summary)" \
			--status 5 --expect-order "^stress: summary: [0-9]+ passed, 0 failed$$" \
			--expect-order "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$$" \
			--reject "segfault at|Oops|BUG:|WARNING|general protection|soft lockup" \
			$(BUILD)/$$img -- -smp $(STRESS_SMP) -initrd $(BUILD)/usr/stress.cpio & \
	done; wait
	@$(STEPS_END)

# The system-call fuzzer (usr/fuzz-init.sh): both images at once, the seed
# chosen here and named, so that a failing run can be repeated.
FUZZ_MINUTES ?= 10
# Drawn once: every use in the recipe must name the same seed.
ifeq ($(FUZZ_SEED),)
FUZZ_SEED    := $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')
endif
syscall-fuzz: all
	@echo "syscall-fuzz: seed $(FUZZ_SEED), $(FUZZ_MINUTES) minutes (FUZZ_SEED=$(FUZZ_SEED) repeats it)"
	@$(STEPS_BEGIN)
	@for img in vmkorvu vmkorvu-test; do \
		$(STEP) "$$img, seed $(FUZZ_SEED)" -- \
		tools/qemu-test.sh --timeout $$(( $(FUZZ_MINUTES) * 60 + 180 )) --log $(BUILD)/qemu-logs/syscall-fuzz.$$img.log \
			--append "console=ttyS0 earlyprintk=serial no_timer_check watchdog_thresh=60 fuzz_minutes=$(FUZZ_MINUTES) fuzz_seed=$(FUZZ_SEED)" \
			--progress "^syscall-fuzz: " \
			--status 0 --expect-order "^syscall-fuzz: seed $(FUZZ_SEED), " \
			--expect-order "^syscall-fuzz: uringfuzz: done, " --expect-order "^syscall-fuzz: done$$" --expect-order "reboot: Power down$$" \
			--reject "Oops|BUG:|WARNING: (CPU:|[a-z])|general protection fault|Kernel panic|soft lockup|blocked for more than|trinity ended|stalled|ring fuzzer failed|memory kept|Out of memory" \
			$(BUILD)/$$img -- -smp 4 -initrd $(BUILD)/usr/fuzz.cpio & \
	done; wait
	@$(STEPS_END) || { echo "syscall-fuzz: FAILED with seed $(FUZZ_SEED) (FUZZ_SEED=$(FUZZ_SEED) repeats it)"; exit 1; }

# Debian's fio against the ring and pread (usr/fio); the same boot as
# the real-program test accept.fio.
fio: all
	usr/fio/fio-boot.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/fio.cpio $(BUILD)/qemu-logs/fio.log

# The Debian userland run (usr/debian): the tool session and every CPython
# test module of tools/accept-debian.py, one boot each.
ACCEPT_JOBS ?= 4
ACCEPT_RUNS ?=
accept-debian: all
	@$(STEPS_BEGIN)
	@$(STEP) "Debian's programs and CPython's tests, $(ACCEPT_JOBS) boots at a time" -- \
		tools/accept-debian.py --image $(BUILD)/vmkorvu --initrd $(BUILD)/usr/debian.cpio \
		--list usr/debian/may-fail.txt --logs $(BUILD)/qemu-logs --jobs $(ACCEPT_JOBS) $(ACCEPT_RUNS)
	@$(STEPS_END)
accept-debian-bench: all
	@$(STEPS_BEGIN)
	@$(STEP) "python3's start-up and test_os, plain and under -icount" -- \
		tools/accept-debian.py --bench --image $(BUILD)/vmkorvu --initrd $(BUILD)/usr/debian.cpio \
		--list usr/debian/may-fail.txt --logs $(BUILD)/qemu-logs
	@$(STEPS_END)

# Debian 12 booted by its own init (usr/systemd, tools/accept-systemd.py):
# one boot, one pass/fail line a check. The ordinary build makes the root,
# and makes it again whenever its recipe or package list changes.
accept-systemd: all
	@$(STEPS_BEGIN)
	@$(STEP) "systemd to multi-user on a zid4 root on NVMe, checked on the serial console" -- \
		tools/accept-systemd.py --kernel $(BUILD)/vmkorvu --root $(BUILD)/systemd/root.img \
		--tool $(BUILD)/tools/zid4-image/zid4-image --work $(BUILD)/systemd --log $(BUILD)/qemu-logs/accept-systemd.log
	@$(STEPS_END)

# The network acceptance run in full: "accept_net=full" makes its iperf3
# runs long and covers every mode in both families.
ACCEPT_NET_SMP ?= 4
accept-net: all
	@$(STEPS_BEGIN)
	@$(STEP) "the network acceptance run on $(ACCEPT_NET_SMP) processors" -- \
		tools/qemu-test.sh --timeout 900 --log $(BUILD)/qemu-logs/accept-net.log \
		--append "console=ttyS0 earlyprintk=serial no_timer_check watchdog_thresh=60 accept_net=full" \
		--progress "^accept-net: |^    " \
		--status 5 --expect-order "^accept-net: summary: [1-9][0-9]* passed, 0 failed$$" \
		--expect-order "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$$" \
		--reject "FAIL|Oops|BUG:|WARNING" \
		$(BUILD)/vmkorvu -- -smp $(ACCEPT_NET_SMP) -initrd $(BUILD)/usr/accept-net.cpio
	@$(STEPS_END)

TIMER_BOOTS   ?= 48
TIMER_AT_ONCE ?= 16
TIMER_CPUS    ?= $(shell echo $$(( $$(nproc) - 1 )))
timer-load: all
	@$(STEPS_BEGIN)
	@$(STEP) "$(TIMER_BOOTS) boots, $(TIMER_AT_ONCE) at a time on host processors $(TIMER_CPUS)" -- \
		tools/timer-load.sh $(BUILD)/vmkorvu $(TIMER_BOOTS) $(TIMER_AT_ONCE) $(TIMER_CPUS)
	@$(STEPS_END)

# Start-up faults that show once in a thousand boots: the shipped image
# booted BOOTS times to its first user program (usr/args-init.sh) and out.
BOOTS ?= 2000
BOOT_LOOP_SMP = $(if $(filter command line,$(origin SMP)),$(SMP),2)
boot-loop: configure
	$(NINJA) -C $(BUILD) image args_initramfs
	@tools/boot-loop.sh $(BUILD)/vmkorvu $(BUILD)/usr/args.cpio $(BOOTS) $(JOBS) -smp $(BOOT_LOOP_SMP)

# Every long run above at soak length (tools/soak.sh); the sub-makes build
# nothing again.
SOAK_MINUTES ?= 60
soak: all
	@tools/soak.sh $(SOAK_MINUTES) $(BUILD) $(FUZZ_BUILD) $(MAKE)

# The fuzz tree shares the main tree's Debian sources (KORVU_DEB_CACHE).
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
FUZZ_OPT   ?= -O1
fuzz-build: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang and libclang-rt-14-dev"; exit 1; }
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKORVU_FUZZ=ON \
		-DKORVU_FUZZ_OPT=$(FUZZ_OPT) -DKORVU_DEB_CACHE=$(or $(KORVU_DEB_CACHE),$(abspath $(BUILD))/deb-src)
	$(NINJA) -C $(FUZZ_BUILD) fuzzers

# Every target runs for FUZZ_TIME seconds whatever the others found; a
# crash's input is kept in FUZZ_BUILD/crashes/TARGET/.
fuzz: fuzz-build
	@$(STEPS_BEGIN)
	@for f in $(FUZZ_BUILD)/fuzz/*; do \
		n=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$n $(FUZZ_BUILD)/crashes/$$n; \
		$(STEP) "$$n for $(FUZZ_TIME) s" -- $$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_BUILD)/crashes/$$n/ $(FUZZ_BUILD)/corpus/$$n; \
	done
	@$(STEPS_END)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
