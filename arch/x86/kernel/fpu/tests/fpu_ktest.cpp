// The FPU on the machine: the configuration matches what the processor
// reports, kernel use of the registers keeps a user task's vector state
// (saved on the way in, loaded on its way back to user mode), two threads
// keep their vector registers across switches while each dirties them in
// turn, the saved image holds the registers where the layout says, and a
// buffer the processor refuses is repaired by the exception-table fix-up.
//
// The running task plays a user task for the duration of a case: kernel
// threads never have their registers saved.
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/processor-flags.h>
#include <arch/special_insns.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/irqflags.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "../internal.h"

namespace {

/* Sixteen 16-byte values: the XMM registers, or the upper halves of the
 * YMM registers. */
struct vregs {
	u8 r[16][16];
};

#define FOR_EACH_VREG(op) op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7) \
	op(8) op(9) op(10) op(11) op(12) op(13) op(14) op(15)

void load_xmm(const struct vregs *v)
{
#define LOAD(n) "movdqu " #n "*16(%0), %%xmm" #n "\n\t"
	asm volatile(FOR_EACH_VREG(LOAD) : : "r"(v->r) : "memory");
#undef LOAD
}

void store_xmm(struct vregs *v)
{
#define STORE(n) "movdqu %%xmm" #n ", " #n "*16(%0)\n\t"
	asm volatile(FOR_EACH_VREG(STORE) : : "r"(v->r) : "memory");
#undef STORE
}

/* The upper 128 bits of each YMM register, the lower ones kept. */
void load_ymm_upper(const struct vregs *v)
{
#define LOAD(n) "vinsertf128 $1, " #n "*16(%0), %%ymm" #n ", %%ymm" #n "\n\t"
	asm volatile(FOR_EACH_VREG(LOAD) : : "r"(v->r) : "memory");
#undef LOAD
}

void store_ymm_upper(struct vregs *v)
{
#define STORE(n) "vextractf128 $1, %%ymm" #n ", " #n "*16(%0)\n\t"
	asm volatile(FOR_EACH_VREG(STORE) : : "r"(v->r) : "memory");
#undef STORE
}

void clobber_vregs(bool avx)
{
#define ZERO(n) "pxor %%xmm" #n ", %%xmm" #n "\n\t"
	asm volatile(FOR_EACH_VREG(ZERO) ::: "memory");
#undef ZERO
	if (avx) {
		static const struct vregs ones = {{{0xff}}};

		load_ymm_upper(&ones);
	}
}

u32 read_mxcsr(void)
{
	u32 v;

	asm volatile("stmxcsr %0" : "=m"(v));
	return v;
}

void fill(struct vregs *v, u8 seed)
{
	for (int i = 0; i < 16; i++)
		for (int j = 0; j < 16; j++)
			v->r[i][j] = (u8)(seed + i * 16 + j);
}

/* AVX registers only with the OS's XSAVE support for them. */
bool have_avx(void) { return boot_cpu_has(X86_FEATURE_AVX) && (fpu_user_cfg.max_features & XFEATURE_MASK_YMM); }

/* The running task as a user task with its registers live, for a case's
 * lifetime; pre-emption stays off so that only the calls under test move
 * the state. */
struct AsUserTask {
	AsUserTask() : flags(current->flags)
	{
		preempt_disable();
		current->flags &= ~(PF_KTHREAD | PF_USER_WORKER);
		fpregs_mark_activate();
	}
	~AsUserTask()
	{
		/* A kernel thread again: its registers are nobody's. */
		current->flags = flags;
		set_thread_flag(TF_FPU_RELOAD);
		this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
		preempt_enable();
	}
	unsigned int flags;
};

/* The way back to user mode, with interrupts off as the exit path has
 * them. */
void return_to_user(void)
{
	unsigned long irqflags;

	local_irq_save(irqflags);
	if (test_thread_flag(TF_FPU_RELOAD))
		switch_fpu_return();
	local_irq_restore(irqflags);
}

} // namespace

KTEST(fpu, configuration_matches_the_processor)
{
	unsigned int eax, ebx, ecx, edx;

	KTEST_EXPECT(t, native_read_cr4() & X86_CR4_OSFXSR);
	KTEST_EXPECT(t, native_read_cr4() & X86_CR4_OSXMMEXCPT);
	KTEST_EXPECT(t, !(native_read_cr0() & (X86_CR0_TS | X86_CR0_EM)));
	KTEST_EXPECT_EQ(t, offsetof(struct task_struct, thread.fpu.__fpstate.regs) % 64, 0ul);
	KTEST_EXPECT_EQ(t, ((unsigned long)&x86_task_fpu(current)->fpstate->regs) % 64, 0ul);
	KTEST_EXPECT_EQ(t, (unsigned long)arch_task_struct_size,
			offsetof(struct task_struct, thread.fpu.__fpstate.regs) + fpu_kernel_cfg.default_size);

	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		KTEST_EXPECT_EQ(t, fpu_kernel_cfg.max_size, 512u);
		KTEST_EXPECT(t, !(native_read_cr4() & X86_CR4_OSXSAVE));
		return;
	}
	KTEST_EXPECT(t, native_read_cr4() & X86_CR4_OSXSAVE);
	KTEST_EXPECT(t, boot_cpu_has(X86_FEATURE_OSXSAVE));
	KTEST_EXPECT_EQ(t, xgetbv(XCR_XFEATURE_ENABLED_MASK), fpu_user_cfg.max_features);
	/* With XCR0 programmed the processor reports the standard size. */
	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	KTEST_EXPECT_EQ(t, ebx, fpu_user_cfg.max_size);
}

KTEST(fpu, kernel_use_keeps_the_user_vector_registers)
{
	bool avx = have_avx();
	struct vregs xmm, upper, got;

	fill(&xmm, 1);
	fill(&upper, 101);
	{
		AsUserTask user;

		load_xmm(&xmm);
		if (avx)
			load_ymm_upper(&upper);

		kernel_fpu_begin();
		KTEST_EXPECT(t, test_thread_flag(TF_FPU_RELOAD));
		KTEST_EXPECT_EQ(t, read_mxcsr(), (u32)MXCSR_DEFAULT);
		clobber_vregs(avx);
		kernel_fpu_end();

		return_to_user();
		KTEST_EXPECT(t, !test_thread_flag(TF_FPU_RELOAD));
		store_xmm(&got);
		KTEST_EXPECT(t, !memcmp(&got, &xmm, sizeof(got)));
		if (avx) {
			store_ymm_upper(&got);
			KTEST_EXPECT(t, !memcmp(&got, &upper, sizeof(got)));
		}
	}
}

KTEST(fpu, saved_image_holds_the_registers)
{
	bool avx = have_avx();
	struct fpu *fpu = x86_task_fpu(current);
	struct vregs xmm, upper;

	fill(&xmm, 7);
	fill(&upper, 77);
	{
		AsUserTask user;

		load_xmm(&xmm);
		if (avx)
			load_ymm_upper(&upper);
		fpu_sync_fpstate(fpu);

		KTEST_EXPECT(t, !memcmp(fpu->fpstate->regs.fxsave.xmm_space, &xmm, sizeof(xmm)));
		if (boot_cpu_has(X86_FEATURE_XSAVE))
			KTEST_EXPECT(t, fpu->fpstate->regs.xsave.header.xfeatures & XFEATURE_MASK_SSE);
		if (avx) {
			void *ymm = get_xsave_addr(&fpu->fpstate->regs.xsave, XFEATURE_YMM);

			KTEST_ASSERT(t, ymm != nullptr);
			KTEST_EXPECT(t, !memcmp(ymm, &upper, sizeof(upper)));
		}
	}
}

/* A buffer the processor refuses to load faults in the kernel; the
 * exception-table entry warns and loads the initial state instead. */
KTEST(fpu, refused_buffer_loads_the_initial_state)
{
	struct fpu *fpu = x86_task_fpu(current);
	struct vregs xmm, got, zero = {};

	/* Without XSAVE the refusal would come from reserved MXCSR bits,
	 * which the emulator's FXRSTOR loads without a fault. */
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		KTEST_SKIP(t, "no XSAVE");
	ktest_expect_warnings(t, 1); /* the bad register state */

	fill(&xmm, 3);
	{
		AsUserTask user;

		load_xmm(&xmm);
		fpu_sync_fpstate(fpu);
		fpu->fpstate->regs.xsave.header.reserved[0] = 1;
		set_thread_flag(TF_FPU_RELOAD);
		fpu->last_cpu = -1;

		return_to_user();
		store_xmm(&got);
		KTEST_EXPECT(t, !memcmp(&got, &zero, sizeof(got)));
		KTEST_EXPECT_EQ(t, read_mxcsr(), (u32)MXCSR_DEFAULT);
		/* The task's own image is back in a loadable shape. */
		fpu->fpstate->regs.xsave.header.reserved[0] = 0;
	}
}

namespace {

/* Two threads that take turns: each loads its own values into the vector
 * registers, wakes the other and sleeps; back from its sleep it returns
 * "to user mode" and must find its values again. */
struct turns {
	struct completion go[2];
	struct completion done;
	int rounds;
	bool avx;
	int reloads[2];	 /* wake-ups that found the registers to be reloaded */
	int mismatches[2];
};

/* One side's turns; side 0 starts. */
void take_turns(struct turns *tt, int side)
{
	struct vregs mine, upper, got;

	for (int round = 0; round < tt->rounds; round++) {
		fill(&mine, (u8)(side * 64 + round));
		fill(&upper, (u8)(side * 64 + round + 128));
		load_xmm(&mine);
		if (tt->avx)
			load_ymm_upper(&upper);

		complete(&tt->go[!side]);
		wait_for_completion(&tt->go[side]);

		/* The other side ran and dirtied the registers meanwhile. */
		if (test_thread_flag(TF_FPU_RELOAD))
			tt->reloads[side]++;
		return_to_user();
		store_xmm(&got);
		if (memcmp(&got, &mine, sizeof(got)))
			tt->mismatches[side]++;
		if (tt->avx) {
			store_ymm_upper(&got);
			if (memcmp(&got, &upper, sizeof(got)))
				tt->mismatches[side]++;
		}
	}
	/* Let the other side finish its last round. */
	complete(&tt->go[!side]);
}

/* The running task plays a user task that may sleep. */
unsigned int become_user_task(void)
{
	unsigned int flags = current->flags;

	current->flags &= ~(PF_KTHREAD | PF_USER_WORKER);
	preempt_disable();
	fpregs_mark_activate();
	preempt_enable();
	return flags;
}

/* As a kernel thread again; exit drops the registers' owner. */
void back_to_kernel_thread(unsigned int flags)
{
	current->flags = flags;
	set_thread_flag(TF_FPU_RELOAD);
	fpu__drop(x86_task_fpu(current));
}

int second_side(void *arg)
{
	struct turns *tt = (struct turns *)arg;
	unsigned int flags = become_user_task();

	wait_for_completion(&tt->go[1]);
	return_to_user();
	take_turns(tt, 1);
	back_to_kernel_thread(flags);
	complete(&tt->done);
	return 0;
}

} // namespace

KTEST(fpu, vector_registers_survive_switches)
{
	static struct turns tt;
	struct task_struct *k;
	unsigned int flags;

	init_completion(&tt.go[0]);
	init_completion(&tt.go[1]);
	init_completion(&tt.done);
	tt.rounds = 20;
	tt.avx = have_avx();
	tt.reloads[0] = tt.reloads[1] = 0;
	tt.mismatches[0] = tt.mismatches[1] = 0;

	k = kthread_run(second_side, &tt, "fpu-turns");
	KTEST_ASSERT(t, !IS_ERR(k));
	flags = become_user_task();
	take_turns(&tt, 0);
	back_to_kernel_thread(flags);
	wait_for_completion(&tt.done);

	KTEST_EXPECT_EQ(t, tt.mismatches[0], 0);
	KTEST_EXPECT_EQ(t, tt.mismatches[1], 0);
	/* Every wake-up followed a switch away. */
	KTEST_EXPECT_EQ(t, tt.reloads[0], tt.rounds);
	KTEST_EXPECT_EQ(t, tt.reloads[1], tt.rounds);
}
