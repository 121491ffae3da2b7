/* The MSR accessor forms every caller uses, built on the four operations
 * (pvop_read_msr, pvop_read_msr_safe, pvop_write_msr, pvop_write_msr_safe)
 * that the hardware or host header provides. */
#pragma once

#include <korvu/types.h>

/* One MSR's value, as two halves or whole. */
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};

#define rdmsr(msr, low, high)                          \
	do {                                           \
		u64 __val = pvop_read_msr((msr));      \
		(void)((low) = (u32)__val);            \
		(void)((high) = (u32)(__val >> 32));   \
	} while (0)

#define rdmsrl(msr, val) ((val) = pvop_read_msr((msr)))

static __always_inline void wrmsr(unsigned int msr, u32 low, u32 high)
{
	pvop_write_msr(msr, low, high);
}

static __always_inline void wrmsrl(unsigned int msr, u64 val)
{
	pvop_write_msr(msr, (u32)val, (u32)(val >> 32));
}

static __always_inline int wrmsr_safe(unsigned int msr, u32 low, u32 high)
{
	return pvop_write_msr_safe(msr, low, high);
}

static __always_inline int wrmsrl_safe(unsigned int msr, u64 val)
{
	return pvop_write_msr_safe(msr, (u32)val, (u32)(val >> 32));
}

#define rdmsr_safe(msr, low, high)                               \
	({                                                       \
		int __err;                                       \
		u64 __val = pvop_read_msr_safe((msr), &__err); \
		(*(low)) = (u32)__val;                           \
		(*(high)) = (u32)(__val >> 32);                  \
		__err;                                           \
	})

static __always_inline int rdmsrl_safe(unsigned int msr, u64 *p)
{
	int err;

	*p = pvop_read_msr_safe(msr, &err);
	return err;
}

struct cpumask;

extern "C" {
int msr_read(u32 msr, struct msr *m);
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);

struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);

void do_trace_write_msr(unsigned int msr, u64 val, int failed);
void do_trace_read_msr(unsigned int msr, u64 val, int failed);
void do_trace_rdpmc(unsigned int msr, u64 val, int failed);
}
