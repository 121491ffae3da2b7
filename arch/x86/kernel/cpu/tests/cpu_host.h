// Host-test set-up for processor identification: a simulated processor
// loaded from a CPUID dump, and the identification run over it.
#pragma once

#include <cstring>
#include <initializer_list>

#include <host/platform.h>

#include <arch/apic.h>
#include <arch/cpu.h>
#include <arch/msr-index.h>
#include <arch/processor-flags.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <korvu/panic.h>
#include <korvu/string.h>

#include "cpuid_dumps.h"

extern "C" {
extern u32 cpu_caps_cleared[NCAPWORDS];
extern u32 cpu_caps_set[NCAPWORDS];
void early_cpu_init(void);
}

struct cpuid_override {
	unsigned int leaf, subleaf, eax, ebx, ecx, edx;
};

/* Loads rows into the simulated CPUID, then the overrides (which replace a
 * row or add one), and resets what identification leaves behind. The
 * local APIC is in x2APIC mode with the given ID. */
inline void load_cpu(const cpuid_row *rows, size_t n,
		     std::initializer_list<cpuid_override> overrides = {}, u32 apic_id = 0)
{
	host_cpuid_clear();
	for (size_t i = 0; i < n; i++)
		host_cpuid_set(rows[i].leaf, rows[i].subleaf, rows[i].eax, rows[i].ebx, rows[i].ecx,
			       rows[i].edx);
	for (const cpuid_override &o : overrides)
		host_cpuid_set(o.leaf, o.subleaf, o.eax, o.ebx, o.ecx, o.edx);

	host_msr_clear();
	host_msr_set(MSR_IA32_APICBASE, 0xfee00000 | (1 << 11) | (1 << 10) | (1 << 8));
	host_msr_set(APIC_BASE_MSR + 2, apic_id);
	/* Start-up reaches an APIC left in x2APIC mode through the x2APIC
	 * driver. */
	apic_install_driver(&apic_x2apic_phys);
	host_cr4 = X86_CR4_PAE;

	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
	memset(cpu_caps_set, 0, sizeof(cpu_caps_set));
	tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = 0;
	tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
	tainted_mask = 0;
}

template <size_t N>
inline void load_cpu(const cpuid_row (&rows)[N], std::initializer_list<cpuid_override> overrides = {},
		     u32 apic_id = 0)
{
	load_cpu(rows, N, overrides, apic_id);
}

/* The early pass and the full pass of the boot processor, as start-up runs
 * them, with the TLB sizes. */
inline struct cpuinfo_x86 *identify_boot_cpu_on_host(const char *cmdline = "")
{
	strscpy(boot_command_line, cmdline, COMMAND_LINE_SIZE);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(&boot_cpu_data);
	return &boot_cpu_data;
}
