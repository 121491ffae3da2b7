// Host-test set-up for the FPU: a processor loaded from a CPUID dump and
// identified, its FPU booted over the simulated register file, and test
// tasks besides the boot task.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/msr-index.h>
#include <arch/ptrace.h>
#include <arch/tlbflush.h>
#include <korvu/sched.h>

#include "../../cpu/tests/cpu_host.h"
#include <host/fpu.h>
#include "../internal.h"

/* Made by hand from the vendors' documentation: a server processor with
 * AVX-512, AMX (tile data kept off by XFD until a task asks), protection
 * keys, PASID and user shadow stacks, XSAVES and therefore the compacted
 * format. Leaf 0xD sub-leaves 0 and 1 report their sizes for the XCR0 and
 * IA32_XSS of the moment (host_fpu_cpuid answers those). */
inline constexpr cpuid_row cpuid_amx_server[] = {
	{0x00000000, 0, 0x00000020, 0x756e6547, 0x6c65746e, 0x49656e69},
	{0x00000001, 0, 0x000806f8, 0x00100800, 0x7ffafbff, 0xbfebfbff},
	{0x00000007, 0, 0x00000001, 0xf3bfbfbf, 0x20c0179e, 0x01000000},
	{0x0000000d, 0, 0x000602e7, 0x00000a80, 0x00002b00, 0x00000000},
	{0x0000000d, 1, 0x0000001f, 0x00000240, 0x00009d00, 0x00000000},
	{0x0000000d, 2, 0x00000100, 0x00000240, 0x00000000, 0x00000000},
	{0x0000000d, 5, 0x00000040, 0x00000440, 0x00000000, 0x00000000},
	{0x0000000d, 6, 0x00000200, 0x00000480, 0x00000000, 0x00000000},
	{0x0000000d, 7, 0x00000400, 0x00000680, 0x00000000, 0x00000000},
	{0x0000000d, 8, 0x00000080, 0x00000000, 0x00000001, 0x00000000},
	{0x0000000d, 9, 0x00000008, 0x00000a80, 0x00000000, 0x00000000},
	{0x0000000d, 10, 0x00000008, 0x00000000, 0x00000001, 0x00000000},
	{0x0000000d, 11, 0x00000010, 0x00000000, 0x00000001, 0x00000000},
	{0x0000000d, 12, 0x00000018, 0x00000000, 0x00000001, 0x00000000},
	{0x0000000d, 15, 0x00000328, 0x00000000, 0x00000001, 0x00000000},
	{0x0000000d, 17, 0x00000040, 0x00000ac0, 0x00000000, 0x00000000},
	{0x0000000d, 18, 0x00002000, 0x00000b00, 0x00000002, 0x00000000},
	{0x0000001d, 0, 0x00000001, 0x00000000, 0x00000000, 0x00000000},
	{0x0000001d, 1, 0x04002000, 0x00080040, 0x00000010, 0x00000000},
	{0x80000000, 0, 0x80000008, 0x00000000, 0x00000000, 0x00000000},
	{0x80000001, 0, 0x00000000, 0x00000000, 0x00000121, 0x2c100800},
	{0x80000008, 0, 0x00003030, 0x00000000, 0x00000000, 0x00000000},
};

/* Loads the processor, identifies it and boots its FPU as start-up does;
 * returns what the boot printed. */
inline std::string boot_fpu(const cpuid_row *rows, size_t n, const std::vector<cpuid_override> &overrides = {},
			    const char *cmdline = "")
{
	load_cpu(rows, n);
	for (const cpuid_override &o : overrides)
		host_cpuid_set(o.leaf, o.subleaf, o.eax, o.ebx, o.ecx, o.edx);
	host_msr_set(MSR_IA32_XSS, 0);
	host_msr_set(MSR_IA32_XFD, 0);
	cr4_init_shadow();
	identify_boot_cpu_on_host(cmdline);
	host_fpu_reset();
	host_cpuid_set_hook(host_fpu_cpuid);

	LogCapture log;
	fpu__init_system();
	fpu__init_cpu();
	/* The arch-level initcall. */
	if (init_fpstate.xfd)
		static_branch_enable(&__fpu_state_size_dynamic);
	return log.text();
}

template <size_t N>
inline std::string boot_fpu(const cpuid_row (&rows)[N], const std::vector<cpuid_override> &overrides = {},
			    const char *cmdline = "")
{
	return boot_fpu(rows, N, overrides, cmdline);
}

/* A task record of the boot-time size with a stack of its own (its user
 * registers at the top) and the initial FPU image. */
struct TestTask {
	explicit TestTask(unsigned int flags = 0)
	{
		t = (struct task_struct *)aligned_alloc(64, sizeof(struct task_struct));
		memset(t, 0, sizeof(*t));
		t->stack = aligned_alloc(64, THREAD_SIZE);
		memset(t->stack, 0, THREAD_SIZE);
		t->flags = flags;
		t->group_leader = t;
		/* Its buffer starts as a new kernel thread's does. */
		fpu_clone(t, 0, true, 0);
		clear_tsk_thread_flag(t, TF_FPU_RELOAD);
	}
	~TestTask()
	{
		fpstate_free(x86_task_fpu(t));
		free(t->stack);
		free(t);
	}
	TestTask(const TestTask &) = delete;
	TestTask &operator=(const TestTask &) = delete;

	struct fpu *fpu() { return x86_task_fpu(t); }
	struct task_struct *t;
};

/* The boot task as a user task in the kernel with its registers live, for
 * a test's lifetime. */
struct CurrentIsUserTask {
	CurrentIsUserTask() : saved_flags(current->flags), saved_tif(current->thread_info.flags)
	{
		current->flags &= ~(PF_KTHREAD | PF_USER_WORKER);
		fpregs_mark_activate();
	}
	~CurrentIsUserTask()
	{
		fpstate_free(x86_task_fpu(current));
		fpstate_reset(x86_task_fpu(current));
		current->flags = saved_flags;
		current->thread_info.flags = saved_tif;
	}
	unsigned int saved_flags;
	unsigned long saved_tif;
};
