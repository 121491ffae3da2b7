// MSR accesses on a chosen processor or set of processors, through cross
// calls; per-CPU result arrays for the set forms.
#include <arch/msr.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>

// Packs a request into a record on the caller's stack, has a small callback run on the target
// processor, and unpacks the outcome. The callbacks take a void pointer because that is the form
// cross calls accept, and they write results back into the same record. The callers therefore ask
// the cross call to wait: returning sooner would leave the callback with a dead stack frame. The
// safe forms carry a second error, that of the access itself, beside the error of the call.
struct msr_info {
	u32 msr_no;
	struct msr reg;
	// When set, it replaces reg and is indexed by processor number.
	struct msr *msrs;
	int err;
};

// Register-block counterpart; initialised by position below, so the field order matters.
struct msr_regs_info {
	u32 *regs;
	int err;
};

static void __rdmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	// Evaluated on the target, so each processor picks its own element: a mask of 2 and 5 fills
	// msrs[2] and msrs[5], and the array must reach the highest number in the mask.
	struct msr *reg = rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;

	reg->q = native_read_msr(rv->msr_no);
}

static void __wrmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;

	wrmsr(rv->msr_no, reg->l, reg->h);
}

static void __rdmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;

	rv->err = rdmsr_safe(rv->msr_no, &rv->reg.l, &rv->reg.h);
}

static void __wrmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;

	rv->err = wrmsr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

static void __rdmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;

	rv->err = rdmsr_safe_regs(rv->regs);
}

static void __wrmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;

	rv->err = wrmsr_safe_regs(rv->regs);
}

/* This processor's part directly, the others' by cross call. */
static void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs,
			    void (*msr_func)(void *info))
{
	// One record is shared by all processors in the mask. The callbacks only read it and keep
	// their values in msrs, so they do not collide.
	struct msr_info rv = {};

	rv.msrs = msrs;
	rv.msr_no = msr_no;
	if (cpumask_test_cpu(smp_processor_id(), mask))
		msr_func(&rv);
	smp_call_function_many(mask, msr_func, &rv, true);
}

extern "C" {

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	// rv starts zeroed, so if the call fails before the read has run, the caller gets zeros along
	// with the error.
	err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};

	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv = {};

	rv.msr_no = msr_no;
	// q overlays l and h, the halves that __wrmsr_on_cpu passes on.
	rv.reg.q = q;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = smp_call_function_single(cpu, __rdmsr_safe_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	// A failed cross call takes precedence; rv.err tells something only if the callback ran.
	return err ? err : rv.err;
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	// low and high are stored even on error, so joining them below is defined. High 1 and low 2
	// give 0x100000002.
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);

	*q = (u64)high << 32 | low;
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	err = smp_call_function_single(cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_safe_on_cpu(cpu, msr_no, (u32)q, (u32)(q >> 32));
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	// Only the pointer is passed: the target processor works directly on the caller's eight
	// values.
	struct msr_regs_info rv = {regs, 0};
	int err = smp_call_function_single(cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);

	return err ? err : rv.err;
}

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = {regs, 0};
	int err = smp_call_function_single(cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);

	return err ? err : rv.err;
}

} // extern "C"
