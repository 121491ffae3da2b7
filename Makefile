# Thin driver over CMake and Ninja.
#   make           build everything: the images vmkorvu and vmkorvu-test, the
#                  host test programs, the initramfs images
#   make test      build everything, then run every test tier (host, in-kernel,
#                  boot, user programs)
#   make run       build vmkorvu and the shell initramfs only, and boot them
#                  under QEMU into a shell on this terminal
#   make bench     build and run the benchmarks: the host ones (optimised, no
#                  sanitizers) and the guest ones in vmkorvu-bench
#   make torture   stress RCU and the lock types in vmkorvu-test for
#                  TORTURE_SECONDS (600)
#   make stress    shells running scripts in loops on STRESS_SMP (4) processors for
#                  STRESS_SECONDS (600), in both images at once
#   make syscall-fuzz  Debian's trinity as an unprivileged user for FUZZ_MINUTES (10)
#                  on 4 processors, in both images at once (FUZZ_SEED repeats a run)
#   make accept-debian  Debian 12's programs and CPython's regression tests, one
#                  boot each, ACCEPT_JOBS (4) at a time, judged against
#                  usr/debian/may-fail.txt (ACCEPT_RUNS: only these runs);
#                  make accept-debian-bench times python3's start-up and test_os
#   make accept-net  the network acceptance run (usr/net-accept-init.sh) with
#                  iperf3 ten seconds in every mode and family, on ACCEPT_NET_SMP
#                  (4) processors; CI boots it with two seconds a mode
#   make zid4-large  the zid4 mount boot with a 100 MiB file in each tree
#   make crash-check the zid4 crash check for 20 seeds (1 KiB and 4 KiB
#                  blocks, q35 and pc, killed in a round, during unmount and
#                  during lazy initialisation), then 8 on inline_data and 8
#                  on fast_commit images, 16 with user, group and project
#                  quotas and 8 with user and group quota files named at
#                  mount; CI runs two of the first, one fast_commit and one
#                  quota seed
#   make timer-load  boots vmkorvu TIMER_BOOTS (48) times, TIMER_AT_ONCE (16) at
#                  a time on one host processor, and fails if the start-up
#                  timer check ever finds the timer dead
#   make fuzz      build the libFuzzer targets with clang and run each for
#                  FUZZ_TIME seconds (needs clang and libclang-rt-14-dev);
#                  make fuzz-build only builds them
#
# Variables (make VAR=value):
#   APPEND    the kernel command line of make run
#   INITRD    the initramfs make run hands over (empty: none)
#   MACHINE   QEMU machine, q35 or pc (q35)
#   SMP       processors (1)
#   MEM       memory (512M)
#   QEMUFLAGS more QEMU options, e.g. QEMUFLAGS="-cpu max"
#   JOBS      tests run at once by make test (the processors this make may use)
#   BUILD     the build directory (build)
#   FUZZ_OPT  the fuzz tree's optimisation, at its first configure (-O1;
#             CI builds its targets with -O0)

BUILD     ?= build
APPEND    ?= console=ttyS0 earlyprintk=serial
MACHINE   ?= q35
SMP       ?= 1
MEM       ?= 512M
QEMUFLAGS ?=
INITRD    ?= $(BUILD)/usr/shell.cpio
QEMU      ?= qemu-system-x86_64
JOBS      ?= $(shell nproc)

.PHONY: all deps configure test run bench torture stress nvme-matrix zid4-large crash-check syscall-fuzz accept-debian accept-debian-bench accept-net timer-load fuzz fuzz-build clean

all: configure
	ninja -C $(BUILD)

deps:
	@tools/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Only what is booted: the image, and the shell initramfs when it is the
# one handed over. tools/qemu-run.sh tells a clean stop through
# isa-debug-exit from QEMU failing on its own.
run: configure
	ninja -C $(BUILD) image $(if $(filter $(BUILD)/usr/shell.cpio,$(INITRD)),shell_initramfs)
	@tools/qemu-run.sh --qemu $(QEMU) --machine $(MACHINE) --smp $(SMP) --mem $(MEM) \
		--append "$(APPEND)" --initrd "$(INITRD)" $(BUILD)/vmkorvu -- $(QEMUFLAGS)

# Host benchmarks (optimised, no sanitizers), then the guest ones: the
# benchmark image (the shipped one plus the benchmark cases) under
# "-icount shift=0", whose figures are guest instruction counts, and the
# user-mode benchmarks on the shipped image.
bench: all
	ninja -C $(BUILD) benchmarks
	@set -e; for b in $(BUILD)/bench/*; do echo "== $$b"; "$$b"; done
	@echo "== guest (instructions per operation)"
	@tools/guest-bench.sh $(BUILD)/vmkorvu-bench
	@echo "== user mode (instructions per operation)"
	@tools/guest-bench.sh --user $(BUILD)/usr/ubench.cpio $(BUILD)/vmkorvu
	@echo "== TCP (one processor; instructions per round trip and per KiB, both ends; IPv4 and IPv6 in one boot)"
	@tools/guest-bench.sh --once --user $(BUILD)/usr/tcpbench.cpio $(BUILD)/vmkorvu
	@echo "== NVMe (one processor; instructions per I/O less idle and I/O wait)"
	@drivers/nvme/tests/nvme-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/nvme.cpio $(BUILD)
	@echo "== zid4 (one processor; guest milliseconds under -icount, read requests; against a raw namespace)"
	@fs/zid4/tests/read-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/zid4bench.cpio \
		$(BUILD)/tools/zid4-image/zid4-image $(BUILD)
	@echo "== swap on NVMe (one processor, 128 MiB; instructions and I/O per page moved)"
	@mm/tests/swap-bench.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/swap.cpio $(BUILD)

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
	@set -e; boot="drivers/nvme/tests/nvme-boot.sh tools/qemu-test.sh $(BUILD)/vmkorvu $(BUILD)/usr/nvme.cpio $(BUILD)"; \
	for m in q35 pc; do for smp in 1 4; do \
		$$boot nvme-matrix.$$m.smp$$smp $$m $$smp -device nvme,id=c0,serial=k0,max_ioqpairs=1 $(NVME_NS); \
		NVME_CTRLS=2 NVME_CMB=1 $$boot nvme-matrix.subsys.$$m.smp$$smp $$m $$smp $(NVME_SUBSYS); \
	done; done; \
	echo "nvme-matrix: all boots passed"

# The zid4 mount boot with a 100 MiB file in each tree (CI's trees hold a
# few MiB).
zid4-large: all
	ZID4_LARGE=1 ZID4_NAME=zid4-large ZID4_TIMEOUT=900 fs/zid4/tests/mount-boot.sh tools/qemu-test.sh \
		$(BUILD)/vmkorvu $(BUILD)/usr/zid4.cpio $(BUILD)/tools/zid4-image/zid4-image $(BUILD)

# The crash check's runner, its work directory and options following.
ZID4_CRASH = python3 tools/zid4-crash.py --kernel $(BUILD)/vmkorvu --initrd $(BUILD)/usr/zid4crash.cpio \
	--tool $(BUILD)/tools/zid4-image/zid4-image --mix --work
seeds = $(foreach s,$(shell seq 1 $(1)),--seed $(s))

crash-check: all
	$(ZID4_CRASH) $(BUILD)/zid4-crash $(call seeds,20)
	$(ZID4_CRASH) $(BUILD)/zid4-crash --features inline_data $(call seeds,8)
	$(ZID4_CRASH) $(BUILD)/zid4-crash --features fast_commit $(call seeds,8)
	$(ZID4_CRASH) $(BUILD)/zid4-crash --features mmp $(call seeds,8)
	$(ZID4_CRASH) $(BUILD)/zid4-crash --features casefold $(call seeds,8)
	$(ZID4_CRASH) $(BUILD)/zid4-crash-quota --quota $(call seeds,16)
	$(ZID4_CRASH) $(BUILD)/zid4-crash-jquota --jquota $(call seeds,8)

# The long torture run of RCU and the lock types (the test image, booted
# with "torture="); it passes when the image prints its PASS verdict.
TORTURE_SECONDS ?= 600
TORTURE_SMP     ?= 4
torture: all
	@tools/qemu-test.sh --timeout $$(( $(TORTURE_SECONDS) + 120 )) --log $(BUILD)/qemu-logs/torture.log \
		--append "console=ttyS0 earlyprintk=serial preempt=full torture=rcu,locks torture.seconds=$(TORTURE_SECONDS)" \
		--expect "torture: verdict PASS$$" --reject "torture: verdict FAIL|Kernel panic|Oops|BUG:" \
		$(BUILD)/vmkorvu-test -- -smp $(TORTURE_SMP)

# The process stress (usr/stress-init.sh): every worker's commands must give
# the status and output they gave before the load, in both images.
STRESS_SECONDS ?= 600
STRESS_SMP     ?= 4
stress: all
	@status=0; pids=; \
	for img in vmkorvu vmkorvu-test; do \
		tools/qemu-test.sh --timeout $$(( $(STRESS_SECONDS) + 300 )) --log $(BUILD)/qemu-logs/stress.$$img.log \
			--append "console=ttyS0 earlyprintk=serial no_timer_check stress_seconds=$(STRESS_SECONDS)" \
			--status 5 --expect-order "^stress: summary: [0-9]+ passed, 0 failed$$" \
			--expect-order "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$$" \
			--reject "segfault at|Oops|BUG:|WARNING|general protection|soft lockup" \
			$(BUILD)/$$img -- -smp $(STRESS_SMP) -initrd $(BUILD)/usr/stress.cpio & \
		pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	grep -h "^stress: summary" $(BUILD)/qemu-logs/stress.vmkorvu.log $(BUILD)/qemu-logs/stress.vmkorvu-test.log; \
	exit $$status

# The system-call fuzzer (usr/fuzz-init.sh): both images at once, the seed
# chosen here and named, so that a failing run can be repeated.
FUZZ_MINUTES ?= 10
# Drawn once: every use in the recipe must name the same seed.
ifeq ($(FUZZ_SEED),)
FUZZ_SEED    := $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')
endif
syscall-fuzz: all
	@echo "syscall-fuzz: seed $(FUZZ_SEED), $(FUZZ_MINUTES) minutes (FUZZ_SEED=$(FUZZ_SEED) repeats it)"
	@status=0; pids=; \
	for img in vmkorvu vmkorvu-test; do \
		tools/qemu-test.sh --timeout $$(( $(FUZZ_MINUTES) * 60 + 180 )) --log $(BUILD)/qemu-logs/syscall-fuzz.$$img.log \
			--append "console=ttyS0 earlyprintk=serial no_timer_check fuzz_minutes=$(FUZZ_MINUTES) fuzz_seed=$(FUZZ_SEED)" \
			--status 0 --expect-order "^syscall-fuzz: seed $(FUZZ_SEED), " \
			--expect-order "^syscall-fuzz: done$$" --expect-order "reboot: Power down$$" \
			--reject "Oops|BUG:|WARNING: (CPU:|[a-z])|general protection fault|Kernel panic|soft lockup|blocked for more than|trinity ended" \
			$(BUILD)/$$img -- -smp 4 -initrd $(BUILD)/usr/fuzz.cpio & \
		pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	[ $$status -eq 0 ] && echo "syscall-fuzz: both images passed (seed $(FUZZ_SEED))" || \
		echo "syscall-fuzz: FAILED with seed $(FUZZ_SEED); logs in $(BUILD)/qemu-logs/syscall-fuzz.*.log"; \
	exit $$status

# The Debian userland run (usr/debian): the tool session and every CPython
# test module of tools/accept-debian.py, one boot each.
ACCEPT_JOBS ?= 4
ACCEPT_RUNS ?=
accept-debian: all
	tools/accept-debian.py --image $(BUILD)/vmkorvu --initrd $(BUILD)/usr/debian.cpio \
		--list usr/debian/may-fail.txt --logs $(BUILD)/qemu-logs --jobs $(ACCEPT_JOBS) $(ACCEPT_RUNS)
accept-debian-bench: all
	tools/accept-debian.py --bench --image $(BUILD)/vmkorvu --initrd $(BUILD)/usr/debian.cpio \
		--list usr/debian/may-fail.txt --logs $(BUILD)/qemu-logs

# The network acceptance run in full: "accept_net=full" makes its iperf3
# runs long and covers every mode in both families.
ACCEPT_NET_SMP ?= 4
accept-net: all
	@tools/qemu-test.sh --timeout 900 --log $(BUILD)/qemu-logs/accept-net.log \
		--append "console=ttyS0 earlyprintk=serial no_timer_check watchdog_thresh=60 accept_net=full" \
		--status 5 --expect-order "^accept-net: summary: [1-9][0-9]* passed, 0 failed$$" \
		--expect-order "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$$" \
		--reject "FAIL|Oops|BUG:|WARNING" \
		$(BUILD)/vmkorvu -- -smp $(ACCEPT_NET_SMP) -initrd $(BUILD)/usr/accept-net.cpio; \
	status=$$?; grep -a "^accept-net: \|^    " $(BUILD)/qemu-logs/accept-net.log; exit $$status

TIMER_BOOTS   ?= 48
TIMER_AT_ONCE ?= 16
TIMER_CPUS    ?= $(shell echo $$(( $$(nproc) - 1 )))
timer-load: all
	tools/timer-load.sh $(BUILD)/vmkorvu $(TIMER_BOOTS) $(TIMER_AT_ONCE) $(TIMER_CPUS)

# The fuzz tree shares the main tree's Debian sources (KORVU_DEB_CACHE).
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
FUZZ_OPT   ?= -O1
fuzz-build: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang and libclang-rt-14-dev"; exit 1; }
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKORVU_FUZZ=ON \
		-DKORVU_FUZZ_OPT=$(FUZZ_OPT) -DKORVU_DEB_CACHE=$(or $(KORVU_DEB_CACHE),$(abspath $(BUILD))/deb-src)
	ninja -C $(FUZZ_BUILD) fuzzers

fuzz: fuzz-build
	@for f in $(FUZZ_BUILD)/fuzz/*; do \
		n=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$n $(FUZZ_BUILD)/crashes/$$n; \
		echo "== $$n ($(FUZZ_TIME) s)"; \
		$$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_BUILD)/crashes/$$n/ $(FUZZ_BUILD)/corpus/$$n || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
