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

/* The time-stamp counter: every read adds 1,000 and returns the sum; this
 * sets where it stands. */
void host_tsc_set(u64 value);

/* CPUID answers for (leaf, subleaf); unset leaves read as zeros. */
void host_cpuid_set(unsigned leaf, unsigned subleaf, unsigned a, unsigned b, unsigned c, unsigned d);
void host_cpuid_clear();
/* Answers leaves before the table does while installed (when it returns
 * true): for processors whose answers change as MSRs are written. */
typedef bool host_cpuid_hook(unsigned int leaf, unsigned int subleaf, unsigned int regs[4]);
void host_cpuid_set_hook(host_cpuid_hook *hook);

/* MSRs: a value per MSR; an MSR not in the table faults (-EIO for the safe
 * accessors). */
void host_msr_set(unsigned int msr, u64 value);
void host_msr_remove(unsigned int msr);
/* An MSR that accepts writes but keeps its value, like a revision register. */
void host_msr_set_read_only(unsigned int msr, u64 value);
void host_msr_clear();
bool host_msr_get(unsigned int msr, u64 *value);
/* Sees every accepted MSR write while installed: for registers that act,
 * like a patch loader that changes the revision register. */
typedef void host_msr_write_hook(unsigned int msr, u64 value);
void host_msr_set_write_hook(host_msr_write_hook *hook);

/* Physical memory the firmware left (its tables, the BIOS areas, device
 * register pages): while installed, early mappings of [phys, phys + size)
 * reach host memory at mem. A null mem removes the window. */
void host_set_firmware_memory(u64 phys, u64 size, void *mem);
/* Where [phys, phys + size) lies in the installed window, or NULL. */
void *host_firmware_window(u64 phys, u64 size);

/* The PCI fixup rows of one pass (0-7) the core runs; none by default. */
struct pci_fixup;
void host_set_pci_fixups(int pass, const struct pci_fixup *start, const struct pci_fixup *end);
