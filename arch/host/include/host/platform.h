/* Test-side control of the host's simulated hardware. */
#pragma once

#include <korvu/types.h>

/* Receives every port access while installed. */
struct host_port_handler {
	virtual ~host_port_handler() = default;
	virtual u32 in(u16 port, int size) = 0;
	virtual void out(u16 port, u32 value, int size) = 0;
};

void host_set_port_handler(host_port_handler *h);

/* CPUID answers for (leaf, subleaf); unset leaves read as zeros. */
void host_cpuid_set(unsigned leaf, unsigned subleaf, unsigned a, unsigned b, unsigned c, unsigned d);
void host_cpuid_clear();

/* MSRs: a value per MSR; an MSR not in the table faults (-EIO for the safe
 * accessors). */
void host_msr_set(unsigned int msr, u64 value);
void host_msr_remove(unsigned int msr);
void host_msr_clear();
bool host_msr_get(unsigned int msr, u64 *value);
