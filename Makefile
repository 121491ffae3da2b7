# Thin driver over CMake and Ninja.
#   make           build build/vmkorvu and the host tests
#   make test      build, then run every test tier (host, in-kernel, boot)
#   make run       boot the image under QEMU into a shell on this terminal (APPEND="..." sets
#                  the command line, INITRD=FILE another initramfs, INITRD= none)
#   make bench     run the benchmarks (optimised host builds, no sanitizers)
#   make torture   stress RCU and the lock types in the image for TORTURE_SECONDS (600)
#   make stress    shells running scripts in loops on STRESS_SMP (4) processors for
#                  STRESS_SECONDS (600), in both images at once
#   make syscall-fuzz  Debian's trinity as an unprivileged user for FUZZ_MINUTES (10)
#                  on 4 processors, in both images at once (FUZZ_SEED repeats a run)
#   make fuzz      build the libFuzzer targets with clang and run each for
#                  FUZZ_TIME seconds (needs clang and libclang-rt-14-dev)

BUILD   ?= build
APPEND  ?= console=ttyS0 earlyprintk=serial
MACHINE ?= q35
MEM     ?= 512M
INITRD  ?= $(BUILD)/usr/shell.cpio
QEMU    ?= qemu-system-x86_64
JOBS    ?= $(shell nproc)

.PHONY: all deps configure test run bench torture stress syscall-fuzz fuzz clean

all: configure
	ninja -C $(BUILD)

deps:
	@tools/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja 

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# isa-debug-exit lets the image stop QEMU when it halts; QEMU then exits with
# (code << 1) | 1, so a clean stop (code 0) shows up as status 1 and a panic
# (code 2), the end of every start-up until init programs can run, as 5.
#
# -display none with the serial port and monitor on stdio: unlike
# -nographic it keeps the firmware from resetting the terminal and turning
# line wrap off; Ctrl-A x still leaves, Ctrl-A c reaches the monitor.
run: all
	@$(QEMU) -M $(MACHINE) -m $(MEM) -display none -serial mon:stdio -nic none -no-reboot \
		-device isa-debug-exit,iobase=0xf4,iosize=0x04 \
		-kernel $(BUILD)/vmkorvu -append "$(APPEND)" $(if $(INITRD),-initrd $(INITRD)); \
	s=$$?; [ $$s -eq 0 ] || [ $$s -eq 1 ] || [ $$s -eq 5 ] || { echo "qemu exited with status $$s"; exit $$s; }

# Host benchmarks (optimised, no sanitizers), then the guest ones: the test
# image under "-icount shift=0", whose figures are guest instruction counts.
bench: all
	ninja -C $(BUILD) benchmarks
	@set -e; for b in $(BUILD)/bench/*; do echo "== $$b"; "$$b"; done
	@echo "== guest (instructions per operation)"
	@tools/guest-bench.sh $(BUILD)/vmkorvu-bench
	@echo "== user mode (instructions per operation)"
	@tools/guest-bench.sh --user $(BUILD)/usr/ubench.cpio $(BUILD)/vmkorvu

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
FUZZ_SEED    ?= $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')
syscall-fuzz: all
	@echo "syscall-fuzz: seed $(FUZZ_SEED), $(FUZZ_MINUTES) minutes (FUZZ_SEED=$(FUZZ_SEED) repeats it)"
	@status=0; pids=; \
	for img in vmkorvu vmkorvu-test; do \
		tools/qemu-test.sh --timeout $$(( $(FUZZ_MINUTES) * 60 + 180 )) --log $(BUILD)/qemu-logs/syscall-fuzz.$$img.log \
			--append "console=ttyS0 earlyprintk=serial no_timer_check fuzz_minutes=$(FUZZ_MINUTES) fuzz_seed=$(FUZZ_SEED)" \
			--status 0 --expect-order "^syscall-fuzz: seed $(FUZZ_SEED), " \
			--expect-order "^syscall-fuzz: done$$" --expect-order "reboot: Power down$$" \
			--reject "Oops|BUG:|WARNING:|general protection fault|Kernel panic|soft lockup|trinity ended" \
			$(BUILD)/$$img -- -smp 4 -initrd $(BUILD)/usr/fuzz.cpio & \
		pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	[ $$status -eq 0 ] && echo "syscall-fuzz: both images passed (seed $(FUZZ_SEED))" || \
		echo "syscall-fuzz: FAILED with seed $(FUZZ_SEED); logs in $(BUILD)/qemu-logs/syscall-fuzz.*.log"; \
	exit $$status

FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
fuzz:
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang and libclang-rt-14-dev"; exit 1; }
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKORVU_FUZZ=ON
	ninja -C $(FUZZ_BUILD) fuzzers
	@for f in $(FUZZ_BUILD)/fuzz/*; do \
		n=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$n $(FUZZ_BUILD)/crashes/$$n; \
		echo "== $$n ($(FUZZ_TIME) s)"; \
		$$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_BUILD)/crashes/$$n/ $(FUZZ_BUILD)/corpus/$$n || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
