// Hardware breakpoints in the four debug address registers DR0-DR3 and the
// control register DR7, on behalf of the generic breakpoint layer.
//
// Each CPU keeps which breakpoint owns each register (bp_per_reg), the
// addresses it programmed and the DR7 value it wrote; the generic layer
// installs and removes breakpoints on the CPU itself with preemption off,
// and the debug exception's notifier hands hits back to it. Only global
// enables are used.
#include <arch/cpu.h>
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/debugreg.h>
#include <arch/desc.h>
#include <arch/hw_breakpoint.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/processor-flags.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kdebug.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/perf_event.h>
#include <korvu/sched.h>

extern "C" {

/* The processor's debug-register enable bits, as the breakpoint code
 * last wrote them. */
DEFINE_PER_CPU(unsigned long, cpu_dr7);

} // extern "C"

static DEFINE_PER_CPU(unsigned long, cpu_debugreg[HBP_NUM]);
static DEFINE_PER_CPU(struct perf_event *, bp_per_reg[HBP_NUM]);

extern "C" {

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
	unsigned long bp_info = (len | type) & 0xf;

	bp_info <<= (DR_CONTROL_SHIFT + drnum * DR_CONTROL_SIZE);
	bp_info |= (2UL << (drnum * DR_ENABLE_SIZE)) | DR_GLOBAL_SLOWDOWN;
	return bp_info;
}

int decode_dr7(unsigned long dr7, int bpnum, unsigned *len, unsigned *type)
{
	int bp_info = (int)(dr7 >> (DR_CONTROL_SHIFT + bpnum * DR_CONTROL_SIZE));

	*len = (bp_info & 0xc) | 0x40;
	*type = (bp_info & 0x3) | 0x80;
	return (int)(dr7 >> (bpnum * DR_ENABLE_SIZE)) & 0x3;
}

int arch_install_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	unsigned long *dr7;
	int i;

	WARN_ON_ONCE(preemptible());
	for (i = 0; i < HBP_NUM; i++) {
		struct perf_event **slot = this_cpu_ptr(&bp_per_reg[i]);

		if (!*slot) {
			*slot = bp;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return -EBUSY;

	set_debugreg(info->address, i);
	__this_cpu_write(cpu_debugreg[i], info->address);

	dr7 = this_cpu_ptr(&cpu_dr7);
	*dr7 |= encode_dr7(i, info->len, info->type);
	/* The enable goes out after the copy that the NMI and debug handlers
	 * read. */
	barrier();
	set_debugreg(*dr7, 7);
	if (info->mask)
		amd_set_dr_addr_mask(info->mask, (unsigned int)i);
	return 0;
}

void arch_uninstall_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	unsigned long dr7;
	int i;

	WARN_ON_ONCE(preemptible());
	for (i = 0; i < HBP_NUM; i++) {
		struct perf_event **slot = this_cpu_ptr(&bp_per_reg[i]);

		if (*slot == bp) {
			*slot = nullptr;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return;

	dr7 = this_cpu_read(cpu_dr7);
	/* The register's enables and fields go; the global-exact bit stays. */
	dr7 &= ~((0xfUL << (DR_CONTROL_SHIFT + i * DR_CONTROL_SIZE)) | (3UL << (i * DR_ENABLE_SIZE)));
	set_debugreg(dr7, 7);
	if (info->mask)
		amd_set_dr_addr_mask(0, (unsigned int)i);
	barrier();
	this_cpu_write(cpu_dr7, dr7);
}

bool arch_check_bp_in_kernelspace(struct arch_hw_breakpoint *hw)
{
	unsigned long va = hw->address;
	int len = 1;

	switch (hw->len) {
	case X86_BREAKPOINT_LEN_2:
		len = 2;
		break;
	case X86_BREAKPOINT_LEN_4:
		len = 4;
		break;
	case X86_BREAKPOINT_LEN_8:
		len = 8;
		break;
	}
	return va >= task_size_max() || (va + len - 1) >= task_size_max();
}

int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type)
{
	/* An execute breakpoint spans one instruction. */
	if (x86_type == X86_BREAKPOINT_EXECUTE) {
		if (x86_len != X86_BREAKPOINT_LEN_X)
			return -EINVAL;
		*gen_type = HW_BREAKPOINT_X;
		*gen_len = sizeof(long);
		return 0;
	}
	switch (x86_type) {
	case X86_BREAKPOINT_WRITE:
		*gen_type = HW_BREAKPOINT_W;
		break;
	case X86_BREAKPOINT_RW:
		*gen_type = HW_BREAKPOINT_W | HW_BREAKPOINT_R;
		break;
	default:
		return -EINVAL;
	}
	switch (x86_len) {
	case X86_BREAKPOINT_LEN_1:
		*gen_len = HW_BREAKPOINT_LEN_1;
		break;
	case X86_BREAKPOINT_LEN_2:
		*gen_len = HW_BREAKPOINT_LEN_2;
		break;
	case X86_BREAKPOINT_LEN_4:
		*gen_len = HW_BREAKPOINT_LEN_4;
		break;
	case X86_BREAKPOINT_LEN_8:
		*gen_len = HW_BREAKPOINT_LEN_8;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

/* Whether [addr, end] meets [base, base + size). */
static bool within_area(unsigned long addr, unsigned long end, unsigned long base, unsigned long size)
{
	return end >= base && addr < (base + size);
}

/* A data breakpoint on what the entry and exception code touches before
 * it can take a debug exception safely would recurse. */
static bool within_cpu_entry(unsigned long addr, unsigned long end)
{
	unsigned int cpu;

	if (within_area(addr, end, CPU_ENTRY_AREA_BASE, CPU_ENTRY_AREA_MAP_SIZE))
		return true;
	if (within_area(addr, end, (unsigned long)__per_cpu_offset, sizeof(unsigned long) * nr_cpu_ids))
		return true;
	for_each_possible_cpu(cpu) {
		if (within_area(addr, end, (unsigned long)get_cpu_gdt_rw(cpu), 128))
			return true;
		if (within_area(addr, end, (unsigned long)&per_cpu(cpu_tss_rw, cpu), 0x5000))
			return true;
		if (within_area(addr, end, (unsigned long)&per_cpu(cpu_tlbstate, cpu), 128))
			return true;
		if (within_area(addr, end, (unsigned long)&per_cpu(cpu_dr7, cpu), sizeof(unsigned long)))
			return true;
	}
	return false;
}

static int arch_build_bp_info(struct perf_event *bp, const struct perf_event_attr *attr,
			      struct arch_hw_breakpoint *hw)
{
	unsigned long bp_end = attr->bp_addr + attr->bp_len - 1;

	if (bp_end < attr->bp_addr)
		return -EINVAL;
	if (within_cpu_entry(attr->bp_addr, bp_end))
		return -EINVAL;

	hw->address = attr->bp_addr;
	hw->mask = 0;
	switch (attr->bp_type) {
	case HW_BREAKPOINT_W:
		hw->type = X86_BREAKPOINT_WRITE;
		break;
	case HW_BREAKPOINT_W | HW_BREAKPOINT_R:
		hw->type = X86_BREAKPOINT_RW;
		break;
	case HW_BREAKPOINT_X:
		/* There are no probes whose code a breakpoint could disturb:
		 * nothing is on a probe blacklist. */
		if (attr->bp_len != sizeof(long))
			return -EINVAL;
		hw->type = X86_BREAKPOINT_EXECUTE;
		hw->len = X86_BREAKPOINT_LEN_X;
		return 0;
	default:
		return -EINVAL;
	}

	switch (attr->bp_len) {
	case HW_BREAKPOINT_LEN_1:
		hw->len = X86_BREAKPOINT_LEN_1;
		break;
	case HW_BREAKPOINT_LEN_2:
		hw->len = X86_BREAKPOINT_LEN_2;
		break;
	case HW_BREAKPOINT_LEN_4:
		hw->len = X86_BREAKPOINT_LEN_4;
		break;
	case HW_BREAKPOINT_LEN_8:
		hw->len = X86_BREAKPOINT_LEN_8;
		break;
	default:
		/* Other powers of two need AMD's address masks. */
		if (attr->bp_len & (attr->bp_len - 1))
			return -EINVAL;
		if (attr->bp_addr & (attr->bp_len - 1))
			return -EINVAL;
		if (!boot_cpu_has(X86_FEATURE_BPEXT))
			return -EOPNOTSUPP;
		hw->mask = attr->bp_len - 1;
		hw->len = X86_BREAKPOINT_LEN_1;
	}
	return 0;
}

extern "C" {

int hw_breakpoint_arch_parse(struct perf_event *bp, const struct perf_event_attr *attr,
			     struct arch_hw_breakpoint *hw)
{
	unsigned int align;
	int ret;

	ret = arch_build_bp_info(bp, attr, hw);
	if (ret)
		return ret;

	switch (hw->len) {
	case X86_BREAKPOINT_LEN_1:
		align = 0;
		if (hw->mask)
			align = (unsigned int)hw->mask;
		break;
	case X86_BREAKPOINT_LEN_2:
		align = 1;
		break;
	case X86_BREAKPOINT_LEN_4:
		align = 3;
		break;
	case X86_BREAKPOINT_LEN_8:
		align = 7;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	/* The processor ignores the low address bits below the length. */
	if (hw->address & align)
		return -EINVAL;
	return 0;
}

void hw_breakpoint_pmu_read(struct perf_event *bp) {}

int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	unsigned long *dr6_p, dr6;
	int ret = NOTIFY_STOP;

	if (val != DIE_DEBUG)
		return NOTIFY_DONE;
	dr6_p = (unsigned long *)args->err;
	dr6 = *dr6_p;
	if (!(dr6 & DR_TRAP_BITS))
		return NOTIFY_DONE;

	for (int i = 0; i < HBP_NUM; i++) {
		struct perf_event *bp;

		if (!(dr6 & (DR_TRAP0 << i)))
			continue;
		bp = this_cpu_read(bp_per_reg[i]);
		if (!bp)
			continue;
		/* A step and an instruction breakpoint together: the step is
		 * reported; the breakpoint fires again on the next run. */
		if (bp->hw.info.type == X86_BREAKPOINT_EXECUTE && (dr6 & DR_STEP))
			continue;
		*dr6_p &= ~(DR_TRAP0 << i);
		perf_bp_event(bp, args->regs);
		/* The instruction runs once on return instead of trapping. */
		if (bp->hw.info.type == X86_BREAKPOINT_EXECUTE)
			args->regs->flags |= X86_EFLAGS_RF;
	}
	/* A tracer's breakpoint or a cause other than these four still goes
	 * to the task as SIGTRAP. */
	if ((current->thread.virtual_dr6 & DR_TRAP_BITS) || (dr6 & ~DR_TRAP_BITS))
		ret = NOTIFY_DONE;
	return ret;
}

void hw_breakpoint_restore(void)
{
	set_debugreg(__this_cpu_read(cpu_debugreg[0]), 0);
	set_debugreg(__this_cpu_read(cpu_debugreg[1]), 1);
	set_debugreg(__this_cpu_read(cpu_debugreg[2]), 2);
	set_debugreg(__this_cpu_read(cpu_debugreg[3]), 3);
	set_debugreg(DR6_RESERVED, 6);
	set_debugreg(__this_cpu_read(cpu_dr7), 7);
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;

	for (int i = 0; i < HBP_NUM; i++) {
		unregister_hw_breakpoint(t->ptrace_bps[i]);
		t->ptrace_bps[i] = nullptr;
	}
	t->virtual_dr6 = 0;
	t->ptrace_dr7 = 0;
}

} // extern "C"

static struct notifier_block hw_breakpoint_exceptions_nb = {
	.notifier_call = hw_breakpoint_exceptions_notify,
	/* Before every other debug notifier. */
	.priority = 0x7fffffff,
};

extern "C" int __init init_hw_breakpoint(void) { return register_die_notifier(&hw_breakpoint_exceptions_nb); }
core_initcall(init_hw_breakpoint);
