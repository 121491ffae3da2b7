// Host tests of FPU ownership over the simulated register file: the switch
// saves a user task's live registers and the return to user mode loads them
// only when this CPU no longer holds them; kernel use saves live user state
// first; fork, exec and exit; dynamic components behind permissions and
// XFD; guest state swapped in and out; math-fault signal codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arch/traps.h>

#include "fpu_host.h"

namespace core_test {

namespace {

/* Recognisable register contents for a component. */
std::vector<u8> pattern(int nr, u8 seed)
{
	unsigned int size = nr <= XFEATURE_SSE ? (nr ? 256 : 160) : xstate_sizes[nr];
	std::vector<u8> v(size);

	for (unsigned int i = 0; i < size; i++)
		v[i] = (u8)(seed * 31 + nr * 7 + i);
	/* MXCSR and its mask are no part of the x87 component. */
	if (nr == XFEATURE_FP)
		memset(&v[24], 0, 8);
	return v;
}

void fill_registers(u64 mask, u8 seed)
{
	for (int nr = 0; nr < XFEATURE_MAX; nr++)
		if (mask & BIT_ULL(nr)) {
			std::vector<u8> v = pattern(nr, seed);

			host_fpu_write_component(nr, v.data(), v.size());
		}
}

/* The components of mask hold what fill_registers(mask, seed) put there. */
::testing::AssertionResult registers_hold(u64 mask, u8 seed)
{
	for (int nr = 0; nr < XFEATURE_MAX; nr++) {
		if (!(mask & BIT_ULL(nr)))
			continue;
		std::vector<u8> want = pattern(nr, seed), got(want.size());

		host_fpu_read_component(nr, got.data(), got.size());
		if (want != got)
			return ::testing::AssertionFailure() << "component " << nr << " differs";
	}
	return ::testing::AssertionSuccess();
}

const u64 USER_REGS = XFEATURE_MASK_SSE | XFEATURE_MASK_YMM | XFEATURE_MASK_ZMM_Hi256 | XFEATURE_MASK_OPMASK;

class FpuTask : public ::testing::Test {
protected:
	void SetUp() override { boot_fpu(cpuid_amx_server); }
};

/* Another user task's state is loaded on this CPU, as its return to user
 * mode does. */
void run_other_user_task(TestTask &other)
{
	restore_fpregs_from_fpstate(other.fpu()->fpstate, XFEATURE_MASK_FPSTATE);
	fpregs_activate(other.fpu());
	other.fpu()->last_cpu = 0;
}

TEST_F(FpuTask, SameCpuWithNoOtherUserNeedsNoLoad)
{
	CurrentIsUserTask user;
	TestTask kthread(PF_KTHREAD);
	unsigned int saves, loads;

	fill_registers(USER_REGS, 1);
	saves = host_fpu_counts.xsave;
	switch_fpu_prepare(current, 0);
	switch_fpu_finish(kthread.t);
	EXPECT_EQ(host_fpu_counts.xsave, saves + 1);
	EXPECT_TRUE(test_tsk_thread_flag(kthread.t, TF_FPU_RELOAD));
	EXPECT_EQ(x86_task_fpu(current)->fpstate->regs.xsave.header.xfeatures & USER_REGS, USER_REGS);

	/* The kernel thread's switch-out saves nothing. */
	switch_fpu_prepare(kthread.t, 0);
	switch_fpu_finish(current);
	EXPECT_EQ(host_fpu_counts.xsave, saves + 1);

	loads = host_fpu_counts.xrstor;
	switch_fpu_return();
	EXPECT_EQ(host_fpu_counts.xrstor, loads);
	EXPECT_FALSE(test_thread_flag(TF_FPU_RELOAD));
	EXPECT_TRUE(registers_hold(USER_REGS, 1));
	fpregs_assert_state_consistent();
}

TEST_F(FpuTask, AnotherUserOrAnotherCpuForcesALoad)
{
	CurrentIsUserTask user;
	TestTask other;

	fill_registers(USER_REGS, 1);
	switch_fpu_prepare(current, 0);
	switch_fpu_finish(other.t);
	run_other_user_task(other);
	EXPECT_FALSE(registers_hold(XFEATURE_MASK_YMM, 1));

	switch_fpu_prepare(other.t, 0);
	switch_fpu_finish(current);
	unsigned int loads = host_fpu_counts.xrstor;
	switch_fpu_return();
	EXPECT_EQ(host_fpu_counts.xrstor, loads + 1);
	EXPECT_TRUE(registers_hold(USER_REGS, 1));
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), x86_task_fpu(current));

	/* The same after the task ran on another CPU. */
	switch_fpu_prepare(current, 0);
	switch_fpu_finish(current);
	x86_task_fpu(current)->last_cpu = 1;
	loads = host_fpu_counts.xrstor;
	switch_fpu_return();
	EXPECT_EQ(host_fpu_counts.xrstor, loads + 1);
}

TEST_F(FpuTask, KernelUseSavesLiveUserStateForTheReturn)
{
	CurrentIsUserTask user;
	int count = preempt_count();

	fill_registers(USER_REGS | XFEATURE_MASK_FP, 1);
	kernel_fpu_begin();
	EXPECT_TRUE(test_thread_flag(TF_FPU_RELOAD));
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), nullptr);
	EXPECT_TRUE(this_cpu_read(in_kernel_fpu));
	EXPECT_EQ(preempt_count(), count + 1);
	/* The kernel starts from clean control registers. */
	EXPECT_EQ(host_fpu_legacy()->mxcsr, (u32)MXCSR_DEFAULT);
	EXPECT_EQ(host_fpu_legacy()->cwd, FCW_DEFAULT);
	fill_registers(USER_REGS, 9);
	kernel_fpu_end();
	EXPECT_FALSE(this_cpu_read(in_kernel_fpu));
	EXPECT_EQ(preempt_count(), count);

	switch_fpu_return();
	EXPECT_TRUE(registers_hold(USER_REGS | XFEATURE_MASK_FP, 1));
}

TEST_F(FpuTask, KernelThreadsAreNeverSaved)
{
	unsigned int saves = host_fpu_counts.xsave;

	ASSERT_TRUE(current->flags & PF_KTHREAD);
	kernel_fpu_begin_mask(0);
	EXPECT_FALSE(test_thread_flag(TF_FPU_RELOAD));
	kernel_fpu_end();
	switch_fpu_prepare(current, 0);
	EXPECT_EQ(host_fpu_counts.xsave, saves);
}

TEST_F(FpuTask, UsableOutsideNmiNestingAndLockedSections)
{
	struct Ctx {
		int count;
		bool usable;
	};
	const Ctx cases[] = {
		{0, true},
		{(int)SOFTIRQ_OFFSET, true},		       /* a soft interrupt */
		{(int)HARDIRQ_OFFSET, true},		       /* an interrupt of task code */
		{(int)(HARDIRQ_OFFSET + SOFTIRQ_OFFSET), false}, /* ... of a soft interrupt */
		{(int)(HARDIRQ_OFFSET + SOFTIRQ_DISABLE_OFFSET), false}, /* ... of fpregs_lock() */
		{(int)(NMI_OFFSET + HARDIRQ_OFFSET), false},
	};
	int saved = __preempt_count;

	for (const Ctx &c : cases) {
		__preempt_count = c.count;
		EXPECT_EQ(irq_fpu_usable(), c.usable) << c.count;
	}
	__preempt_count = saved;

	kernel_fpu_begin();
	EXPECT_FALSE(irq_fpu_usable());
	kernel_fpu_end();
	EXPECT_TRUE(irq_fpu_usable());
}

TEST_F(FpuTask, KernelThreadStartsFromTheInitialImage)
{
	TestTask child;

	memset(&child.fpu()->__fpstate.regs, 0xa5, sizeof(child.fpu()->__fpstate.regs));
	child.fpu()->fpstate = nullptr;
	EXPECT_EQ(fpu_clone(child.t, 0, true, 0), 0);
	EXPECT_EQ(child.fpu()->fpstate, &child.fpu()->__fpstate);
	EXPECT_EQ(child.fpu()->last_cpu, ~0u);
	EXPECT_TRUE(test_tsk_thread_flag(child.t, TF_FPU_RELOAD));
	EXPECT_EQ(memcmp(&child.fpu()->fpstate->regs, &init_fpstate.regs, sizeof(struct xregs_state)), 0);
	EXPECT_EQ(child.fpu()->fpstate->xfeatures, fpu_kernel_cfg.default_features);
}

/* The child gets the parent's registers, but neither its tile data nor its
 * PASID; a new process keeps its parent's permissions. */
TEST_F(FpuTask, ForkCopiesTheParentsRegisters)
{
	CurrentIsUserTask user;
	u64 mask = USER_REGS | XFEATURE_MASK_PASID | XFEATURE_MASK_XTILE_DATA | XFEATURE_MASK_XTILE_CFG;

	ASSERT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_REQUEST, XFEATURE_XTILE_DATA), 0);
	ASSERT_EQ(xfd_enable_feature(XFEATURE_MASK_XTILE_DATA), 0);
	fill_registers(mask, 3);
	/* The registers are in the buffer: fork loads them first. */
	fpu_sync_fpstate(x86_task_fpu(current));
	set_thread_flag(TF_FPU_RELOAD);
	x86_task_fpu(current)->last_cpu = -1;

	TestTask child, thread;
	unsigned int loads = host_fpu_counts.xrstor;

	ASSERT_EQ(fpu_clone(child.t, 0, false, 0), 0);
	EXPECT_EQ(host_fpu_counts.xrstor, loads + 1);
	EXPECT_FALSE(test_thread_flag(TF_FPU_RELOAD));

	struct xregs_state *xsave = &child.fpu()->fpstate->regs.xsave;
	EXPECT_EQ(child.fpu()->fpstate, &child.fpu()->__fpstate);
	EXPECT_EQ(xsave->header.xfeatures & mask, mask & ~(XFEATURE_MASK_PASID | XFEATURE_MASK_XTILE_DATA));
	EXPECT_EQ(memcmp(__raw_xsave_addr(xsave, XFEATURE_YMM), pattern(XFEATURE_YMM, 3).data(), 256), 0);
	EXPECT_TRUE(child.fpu()->perm.__state_perm & XFEATURE_MASK_XTILE_DATA);

	ASSERT_EQ(fpu_clone(thread.t, CL_THREAD, false, 0), 0);
	EXPECT_FALSE(thread.fpu()->perm.__state_perm & XFEATURE_MASK_XTILE_DATA);
}

TEST_F(FpuTask, ForkStoresTheNewShadowStackPointer)
{
	CurrentIsUserTask user;
	TestTask without, with;
	u8 cet[16] = {1};

	/* Without shadow-stack state in use there is nowhere to put it. */
	EXPECT_EQ(fpu_clone(without.t, 0, false, 0x7fff0000), 1);

	host_fpu_write_component(XFEATURE_CET_USER, cet, sizeof(cet));
	ASSERT_EQ(fpu_clone(with.t, 0, false, 0x7fff0000), 0);
	auto *c = (struct cet_user_state *)get_xsave_addr(&with.fpu()->fpstate->regs.xsave, XFEATURE_CET_USER);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->user_ssp, 0x7fff0000u);
	EXPECT_EQ(c->user_cet, 1u);
}

TEST_F(FpuTask, TileDataNeedsPermissionThenGetsItsBuffer)
{
	CurrentIsUserTask user;
	struct fpu *fpu = x86_task_fpu(current);
	u64 v = 0;
	u64 msr;

	EXPECT_EQ(xfd_enable_feature(XFEATURE_MASK_XTILE_DATA), -EPERM);
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_REQUEST, XFEATURE_XTILE_CFG), -EOPNOTSUPP);
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_REQUEST, XFEATURE_MAX), -EINVAL);
	EXPECT_EQ(fpu_xstate_prctl(0x1026, 0), -EINVAL);

	ASSERT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_REQUEST, XFEATURE_XTILE_DATA), 0);
	EXPECT_EQ(fpu->perm.__state_size, 10752u);
	EXPECT_EQ(fpu->perm.__user_state_size, 11008u);
	ASSERT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_REQUEST, XFEATURE_XTILE_DATA), 0);
	EXPECT_EQ(fpu->perm.__state_size, 10752u);
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_PERMITTED, (unsigned long)&v), 0);
	EXPECT_EQ(v, 0x602e7u);
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_SUPPORTED, (unsigned long)&v), 0);
	EXPECT_EQ(v, 0x602e7u);
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_GUEST_PERMITTED, (unsigned long)&v), 0);
	EXPECT_EQ(v, 0x202e7u);

	/* The first use: a buffer with room, XFD off for the task. */
	ASSERT_EQ(xfd_enable_feature(XFEATURE_MASK_XTILE_DATA), 0);
	EXPECT_NE(fpu->fpstate, &fpu->__fpstate);
	EXPECT_TRUE(fpu->fpstate->is_valloc);
	EXPECT_EQ(fpu->fpstate->size, 10752u);
	EXPECT_EQ(fpu->fpstate->user_size, 11008u);
	EXPECT_TRUE(fpu->fpstate->xfeatures & XFEATURE_MASK_XTILE_DATA);
	EXPECT_TRUE(fpu->fpstate->user_xfeatures & XFEATURE_MASK_XTILE_DATA);
	EXPECT_EQ(fpu->fpstate->xfd, 0u);
	ASSERT_TRUE(host_msr_get(MSR_IA32_XFD, &msr));
	EXPECT_EQ(msr, 0u);

	/* Tile data is saved into it, 64-byte aligned. */
	fill_registers(XFEATURE_MASK_XTILE_DATA, 5);
	fpu_sync_fpstate(fpu);
	EXPECT_EQ(memcmp((u8 *)&fpu->fpstate->regs + 2560, pattern(XFEATURE_XTILE_DATA, 5).data(), 8192), 0);

	/* exec: the default buffer and permissions again; the large one is
	 * freed (the leak checker sees it otherwise). */
	fpu_flush_thread();
	EXPECT_EQ(fpu->fpstate, &fpu->__fpstate);
	EXPECT_EQ(fpu->perm.__state_perm, fpu_kernel_cfg.default_features);
	EXPECT_EQ(fpu->fpstate->xfd, XFEATURE_MASK_XTILE_DATA);
	EXPECT_TRUE(test_thread_flag(TF_FPU_RELOAD));
	EXPECT_EQ(fpu->last_cpu, ~0u);
	EXPECT_EQ(fpu->fpstate->regs.xsave.header.xfeatures, 0u);
	/* The return to user mode arms XFD again. */
	switch_fpu_return();
	ASSERT_TRUE(host_msr_get(MSR_IA32_XFD, &msr));
	EXPECT_EQ(msr, XFEATURE_MASK_XTILE_DATA);
}

TEST(Fpu, TileDataWithoutXfdCannotBeRequested)
{
	boot_fpu(cpuid_amx_server, {{0xd, 1, 0x0f, 0x240, 0x9d00, 0}});
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_REQUEST, XFEATURE_XTILE_DATA), -EOPNOTSUPP);
}

TEST_F(FpuTask, GuestPermissionsLockWithTheFirstGuestBuffer)
{
	CurrentIsUserTask user;
	struct fpu_guest gfpu = {};

	ASSERT_TRUE(fpu_alloc_guest_fpstate(&gfpu));
	EXPECT_EQ(gfpu.uabi_size, 4096u);
	EXPECT_EQ(gfpu.xfeatures, fpu_kernel_cfg.default_features);
	EXPECT_EQ(gfpu.perm, fpu_kernel_cfg.default_features);
	EXPECT_TRUE(xstate_get_guest_group_perm() & FPU_GUEST_PERM_LOCKED);
	EXPECT_EQ(gfpu.fpstate->xfd, 0u);
	EXPECT_EQ(fpu_xstate_prctl(APRCTL_XCOMP_GUEST_REQUEST, XFEATURE_XTILE_DATA), -EBUSY);
	fpu_free_guest_fpstate(&gfpu);
	EXPECT_EQ(gfpu.fpstate, nullptr);
}

TEST_F(FpuTask, GuestStateSwapsInAndOut)
{
	CurrentIsUserTask user;
	struct fpu_guest gfpu = {};
	struct fpu *fpu = x86_task_fpu(current);

	ASSERT_TRUE(fpu_alloc_guest_fpstate(&gfpu));
	fill_registers(USER_REGS, 1);

	ASSERT_EQ(fpu_swap_kvm_fpstate(&gfpu, true), 0);
	EXPECT_EQ(fpu->fpstate, gfpu.fpstate);
	EXPECT_TRUE(gfpu.fpstate->in_use);
	EXPECT_EQ(fpu->__task_fpstate, &fpu->__fpstate);
	EXPECT_FALSE(registers_hold(XFEATURE_MASK_YMM, 1));
	/* Entering twice would lose the task's buffer. */
	EXPECT_EQ(fpu_swap_kvm_fpstate(&gfpu, true), -EINVAL);
	fill_registers(USER_REGS, 2);
	/* An installed buffer is not freed. */
	fpu_free_guest_fpstate(&gfpu);
	ASSERT_NE(gfpu.fpstate, nullptr);

	ASSERT_EQ(fpu_swap_kvm_fpstate(&gfpu, false), 0);
	EXPECT_EQ(fpu->fpstate, &fpu->__fpstate);
	EXPECT_EQ(fpu->__task_fpstate, nullptr);
	EXPECT_FALSE(gfpu.fpstate->in_use);
	EXPECT_TRUE(registers_hold(USER_REGS, 1));
	EXPECT_EQ(fpu_swap_kvm_fpstate(&gfpu, false), -EINVAL);

	/* The guest's state was saved on the way out. */
	ASSERT_EQ(fpu_swap_kvm_fpstate(&gfpu, true), 0);
	EXPECT_TRUE(registers_hold(USER_REGS, 2));
	ASSERT_EQ(fpu_swap_kvm_fpstate(&gfpu, false), 0);
	fpu_free_guest_fpstate(&gfpu);
	EXPECT_EQ(gfpu.fpstate, nullptr);
}

TEST_F(FpuTask, GuestImagesInAndOut)
{
	CurrentIsUserTask user;
	struct fpu_guest gfpu = {};
	alignas(64) u8 buf[4096] = {};
	auto *x = (struct xregs_state *)buf;
	u32 pkru = 0x1234;

	ASSERT_TRUE(fpu_alloc_guest_fpstate(&gfpu));
	fpu_copy_guest_fpstate_to_uabi(&gfpu, buf, sizeof(buf), XFEATURE_MASK_USER_SUPPORTED, 0x55);
	EXPECT_EQ(x->i387.mxcsr, (u32)MXCSR_DEFAULT);
	EXPECT_EQ(x->i387.sw_reserved[0], 0x602e7u);

	x->header.xfeatures = XFEATURE_MASK_YMM;
	memset(buf + 576, 0x42, 256);
	EXPECT_EQ(fpu_copy_uabi_to_guest_fpstate(&gfpu, buf, XFEATURE_MASK_FPSSE, &pkru), -EINVAL);
	ASSERT_EQ(fpu_copy_uabi_to_guest_fpstate(&gfpu, buf, 0x602e7, &pkru), 0);
	/* No PKRU in the image: the guest's stays. */
	EXPECT_EQ(pkru, 0x1234u);
	EXPECT_EQ(((u8 *)__raw_xsave_addr(&gfpu.fpstate->regs.xsave, XFEATURE_YMM))[255], 0x42);

	/* A component XFD disables must arrive in its initial state. */
	fpu_update_guest_xfd(&gfpu, XFEATURE_MASK_XTILE_DATA);
	x->header.xfeatures = XFEATURE_MASK_XTILE_DATA;
	EXPECT_EQ(fpu_copy_uabi_to_guest_fpstate(&gfpu, buf, 0x602e7, &pkru), -EINVAL);
	fpu_free_guest_fpstate(&gfpu);
}

TEST_F(FpuTask, ClearUserStatesLoadsTheInitialState)
{
	CurrentIsUserTask user;

	fill_registers(USER_REGS | XFEATURE_MASK_FP, 1);
	wrpkru(0);
	set_thread_flag(TF_FPU_RELOAD);
	fpu__clear_user_states(x86_task_fpu(current));
	EXPECT_EQ(host_fpu_xinuse() & USER_REGS, 0u);
	EXPECT_EQ(host_fpu_legacy()->cwd, FCW_DEFAULT);
	EXPECT_EQ(rdpkru(), 0x55555554u);
	EXPECT_FALSE(test_thread_flag(TF_FPU_RELOAD));
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), x86_task_fpu(current));
}

/* A task buffer the processor refuses: a warning and the initial state
 * instead of a fault in the kernel. */
TEST_F(FpuTask, CorruptBufferLoadsTheInitialState)
{
	CurrentIsUserTask user;
	LogCapture log;

	fill_registers(USER_REGS, 1);
	fpu_sync_fpstate(x86_task_fpu(current));
	x86_task_fpu(current)->fpstate->regs.xsave.header.reserved[0] = 1;
	set_thread_flag(TF_FPU_RELOAD);
	x86_task_fpu(current)->last_cpu = -1;
	switch_fpu_return();
	EXPECT_NE(log.text().find("Bad FPU state detected at"), std::string::npos) << log.text();
	EXPECT_EQ(host_fpu_xinuse() & USER_REGS, 0u);
}

TEST(Fpu, MathFaultSignalCodes)
{
	/* The signal codes: invalid operation 7, divide by zero 3, overflow 4,
	 * underflow 5, inexact 6. */
	enum { CODE_FLTDIV = 3, CODE_FLTOVF = 4, CODE_FLTUND = 5, CODE_FLTRES = 6, CODE_FLTINV = 7 };
	struct Case {
		int trap;
		u16 cwd, swd;
		u32 mxcsr;
		int code;
	};
	const Case cases[] = {
		{X86_TRAP_MF, 0x037e, 0x0001, 0, CODE_FLTINV}, /* invalid, unmasked */
		{X86_TRAP_MF, 0x037f, 0x0001, 0, 0},	      /* masked: spurious */
		{X86_TRAP_MF, 0x0373, 0x000c, 0, CODE_FLTDIV}, /* divide wins over overflow */
		{X86_TRAP_MF, 0x0373, 0x0008, 0, CODE_FLTOVF},
		{X86_TRAP_MF, 0x0360, 0x0002, 0, CODE_FLTUND}, /* denormal */
		{X86_TRAP_MF, 0x0360, 0x0010, 0, CODE_FLTUND}, /* underflow */
		{X86_TRAP_MF, 0x0340, 0x0020, 0, CODE_FLTRES},
		{X86_TRAP_XF, 0, 0, 0x1d84, CODE_FLTDIV}, /* divide-by-zero flagged, unmasked */
		{X86_TRAP_XF, 0, 0, 0x1f84, 0},		/* the same flag, masked */
		{X86_TRAP_XF, 0, 0, 0x1f01 & ~0x80, CODE_FLTINV},
		{X86_TRAP_XF, 0, 0, 0x1f80, 0},
	};
	TestTask t;

	for (const Case &c : cases) {
		struct fxregs_state *fx = &t.fpu()->fpstate->regs.fxsave;

		fx->cwd = c.cwd;
		fx->swd = c.swd;
		fx->mxcsr = c.mxcsr;
		EXPECT_EQ(fpu__exception_code(t.fpu(), c.trap), c.code)
			<< c.trap << " " << c.cwd << " " << c.swd << " " << c.mxcsr;
	}
}

TEST_F(FpuTask, ExitDropsOwnership)
{
	CurrentIsUserTask user;
	TestTask other;

	fpu__drop(other.fpu());
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), x86_task_fpu(current));
	fpu__drop(x86_task_fpu(current));
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), nullptr);
}

TEST_F(FpuTask, IdleReleasesTilesInUse)
{
	CurrentIsUserTask user;

	fpu_idle_fpregs();
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), x86_task_fpu(current));
	fill_registers(XFEATURE_MASK_XTILE_CFG, 1);
	fpu_idle_fpregs();
	EXPECT_EQ(this_cpu_read(fpu_fpregs_owner_ctx), nullptr);
	EXPECT_EQ(host_fpu_xinuse() & XFEATURE_MASK_XTILE, 0u);
}

} // namespace

} // namespace core_test
