// The MSR library: reading into a record, setting and clearing one bit with
// change reporting, and the per-CPU result arrays.
#include <arch/msr.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>

extern "C" {

int msr_read(u32 msr, struct msr *m)
{
	u64 val;
	int err;

	err = rdmsrl_safe(msr, &val);
	if (!err)
		m->q = val;
	return err;
}

static int msr_write(u32 msr, struct msr *m) { return wrmsrl_safe(msr, m->q); }

/* 1 when the bit changed, 0 when it already had the value, else an error. */
static int __flip_bit(u32 msr, u8 bit, bool set)
{
	struct msr m, m1;
	int err;

	if (bit > 63)
		return -EINVAL;
	err = msr_read(msr, &m);
	if (err)
		return err;
	m1 = m;
	if (set)
		m1.q |= 1ULL << bit;
	else
		m1.q &= ~(1ULL << bit);
	if (m1.q == m.q)
		return 0;
	err = msr_write(msr, &m1);
	if (err)
		return err;
	return 1;
}

int msr_set_bit(u32 msr, u8 bit) { return __flip_bit(msr, bit, true); }

int msr_clear_bit(u32 msr, u8 bit) { return __flip_bit(msr, bit, false); }

/* One record per possible processor. */
struct msr *msrs_alloc(void)
{
	struct msr *msrs = (struct msr *)kcalloc(NR_CPUS, sizeof(struct msr), GFP_KERNEL);

	if (!msrs)
		pr_warn("%s: error allocating msrs\n", "msrs_alloc");
	return msrs;
}

void msrs_free(struct msr *msrs) { kfree(msrs); }

/* Tracing of MSR accesses. Until tracing: no trace events. */
void do_trace_write_msr(unsigned int msr, u64 val, int failed) {}
void do_trace_read_msr(unsigned int msr, u64 val, int failed) {}
void do_trace_rdpmc(unsigned int msr, u64 val, int failed) {}

} // extern "C"
