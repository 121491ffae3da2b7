// Hygon processor set-up: the AMD model, sharing its store-bypass state.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <korvu/kernel.h>

extern "C" {

void early_init_hygon(struct cpuinfo_x86 *c)
{
	set_cpu_cap(c, X86_FEATURE_K8);
	amd_early_ucode_and_power(c);
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);
	if (boot_cpu_has(X86_FEATURE_APIC))
		set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	set_cpu_cap(c, X86_FEATURE_VMMCALL);
}

void bsp_init_hygon(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC)) {
		u64 val;

		rdmsrl(MSR_K7_HWCR, val);
		if (!(val & (1ULL << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}

	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();

	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
		/* A hypervisor may hide LS_CFG: the read must not fault. */
		if (!rdmsrl_safe(MSR_AMD64_LS_CFG, &x86_amd_ls_cfg_base)) {
			setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
			setup_force_cpu_cap(X86_FEATURE_SSBD);
			x86_amd_ls_cfg_ssbd_mask = 1ULL << 10;
		}
	}

	resctrl_cpu_detect(c);
}

void init_hygon(struct cpuinfo_x86 *c)
{
	early_init_hygon(c);

	clear_cpu_cap(c, X86_FEATURE_PBE);
	set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	set_cpu_cap(c, X86_FEATURE_ZEN);
	set_cpu_cap(c, X86_FEATURE_CPB);

	cpu_detect_cache_sizes(c);

	/* Until vendor node detection: a processor keeps the node start-up
	 * found for it in the firmware's affinity table. */
	init_hygon_cacheinfo(c);

	if (cpu_has(c, X86_FEATURE_SVM)) {
		u64 vm_cr;

		if (!rdmsrl_safe(MSR_VM_CR, &vm_cr) && (vm_cr & (1ULL << MSR_VM_CR_SVM_DIS_BIT))) {
			printk_once(KERN_NOTICE "SVM disabled (by BIOS) in MSR_VM_CR\n");
			clear_cpu_cap(c, X86_FEATURE_SVM);
		}
	}

	/* LFENCE must be serialising for the speculation barriers. */
	msr_set_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_LFENCE_SERIALIZE_BIT);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	set_cpu_cap(c, X86_FEATURE_ARAT);

	/* Never a Xen PV guest here. */
	set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);

	check_null_seg_clears_base(c);
	clear_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
}

void cpu_detect_tlb_hygon(struct cpuinfo_x86 *c)
{
	u32 ebx, eax, ecx, edx;
	u16 mask = 0xfff;

	if (c->extended_cpuid_level < 0x80000006)
		return;

	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	tlb_lld_4k = (ebx >> 16) & mask;
	tlb_lli_4k = ebx & mask;

	if (!((eax >> 16) & mask))
		tlb_lld_2m = (cpuid_eax(0x80000005) >> 16) & 0xff;
	else
		tlb_lld_2m = (eax >> 16) & mask;
	tlb_lld_4m = tlb_lld_2m >> 1;

	if (!(eax & mask))
		tlb_lli_2m = cpuid_eax(0x80000005) & 0xff;
	else
		tlb_lli_2m = eax & mask;
	tlb_lli_4m = tlb_lli_2m >> 1;
}

const struct cpu_dev hygon_cpu_dev = {
	.c_vendor = "Hygon",
	.c_ident = {"HygonGenuine", nullptr},
	.c_early_init = early_init_hygon,
	.c_bsp_init = bsp_init_hygon,
	.c_init = init_hygon,
	.c_identify = nullptr,
	.c_detect_tlb = cpu_detect_tlb_hygon,
	.c_x86_vendor = X86_VENDOR_HYGON,
};

} // extern "C"
