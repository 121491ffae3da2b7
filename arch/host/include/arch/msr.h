/* Host build: MSRs live in a table the test fills (host/platform.h). An MSR
 * that is not in the table faults: the safe forms return -EIO, the unchecked
 * read gives 0 and the unchecked write is dropped, as the exception-table
 * fix-ups do in the kernel. */
#pragma once

#include <arch/msr-index.h>
#include <korvu/types.h>

extern "C" {
int host_rdmsr(unsigned int msr, u64 *val);
int host_wrmsr(unsigned int msr, u64 val);
u64 host_rdtsc(void);
}

static inline u64 native_read_msr(unsigned int msr)
{
	u64 v = 0;

	if (host_rdmsr(msr, &v))
		return 0;
	return v;
}

static inline u64 native_read_msr_safe(unsigned int msr, int *err)
{
	u64 v = 0;

	*err = host_rdmsr(msr, &v);
	return *err ? 0 : v;
}

static inline void native_write_msr(unsigned int msr, u32 low, u32 high)
{
	host_wrmsr(msr, ((u64)high << 32) | low);
}

static inline int native_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	return host_wrmsr(msr, ((u64)high << 32) | low);
}

/* The host has no para-virtual table: its MSR operations are the native ones. */
static inline u64 pvop_read_msr(unsigned int msr) { return native_read_msr(msr); }
static inline u64 pvop_read_msr_safe(unsigned int msr, int *err) { return native_read_msr_safe(msr, err); }
static inline void pvop_write_msr(unsigned int msr, u32 low, u32 high) { native_write_msr(msr, low, high); }
static inline int pvop_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	return native_write_msr_safe(msr, low, high);
}

static inline u64 rdtsc(void) { return host_rdtsc(); }
static inline u64 rdtsc_ordered(void) { return host_rdtsc(); }
static inline u64 native_read_pmc(int counter) { return 0; }

#include <arch/msr-common.h>
