// AMD processor set-up: early enumeration, the boot processor's decisions,
// per-family errata work-arounds and chicken bits, TLB sizes and the masks
// of the debug-address registers.
#include <arch/amd_nb.h>
#include <arch/cmdline.h>
#include <arch/cpu.h>
#include <arch/nospec-branch.h>
#include <arch/cpufeature.h>
#include <arch/mmap_align.h>
#include <arch/msr.h>
#include <arch/pci-direct.h>
#include <arch/pci_x86.h>
#include <arch/processor.h>
#include <arch/topology.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/string.h>

extern "C" {

u64 x86_amd_ls_cfg_base;
u64 x86_amd_ls_cfg_ssbd_mask;
bool rdrand_force;

DEFINE_PER_CPU_READ_MOSTLY(unsigned long[4], amd_dr_addr_mask);
static const u32 amd_msr_dr_addr_masks[] = {
	MSR_AMD64_DR0_ADDRESS_MASK,
	MSR_AMD64_DR1_ADDRESS_MASK,
	MSR_AMD64_DR1_ADDRESS_MASK + 1,
	MSR_AMD64_DR1_ADDRESS_MASK + 2,
};


} // extern "C"

/* Microcode revisions of erratum 1386: older ones mishandle XSAVES. */
static const struct x86_cpu_desc erratum_1386_microcode[] = {
	{0x17, X86_VENDOR_AMD, 0x01, 0x2, 0x0800126e},
	{0x17, X86_VENDOR_AMD, 0x31, 0x0, 0x08301052},
	{},
};

struct ucode_key_rev {
	u32 key;
	u32 rev;
};

/* Minimum microcode for the TSA VERW behaviour, by signature key. */
static const struct ucode_key_rev tsa_microcode[] = {
	{0xa0011, 0x0a0011d7}, {0xa0012, 0x0a00123b}, {0xa0082, 0x0a00820d},
	{0xa1011, 0x0a10114c}, {0xa1012, 0x0a10124c}, {0xa1081, 0x0a108109},
	{0xa2010, 0x0a20102e}, {0xa2012, 0x0a201211}, {0xa4041, 0x0a404108},
	{0xa5000, 0x0a500012}, {0xa6012, 0x0a60120a}, {0xa7041, 0x0a704108},
	{0xa7052, 0x0a705208}, {0xa7080, 0x0a708008}, {0xa70c0, 0x0a70c008},
	{0xaa002, 0x0aa00216},
};

/* Minimum microcode for a working 32-bit RDSEED on Zen 5. */
static const struct ucode_key_rev rdseed_microcode[] = {
	{0xb0021, 0x0b00215a}, {0xb0081, 0x0b008121}, {0xb1010, 0x0b101054},
	{0xb2040, 0x0b204037}, {0xb4040, 0x0b404035}, {0xb4041, 0x0b404108},
	{0xb6000, 0x0b600037}, {0xb6080, 0x0b608038}, {0xb7000, 0x0b700037},
};

/* The boot processor's signature as a 20-bit key. */
static u32 cpu_ucode_key(void)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	return ((u32)(c->x86 - 0xf) << 16) | ((u32)(c->x86_model >> 4) << 12) |
	       ((u32)(c->x86_model & 0xf) << 4) | c->x86_stepping;
}

/* Whether the boot processor's microcode reaches the table's revision;
 * false (with a debug message) for a key the table does not know. */
static bool ucode_at_least(const struct ucode_key_rev *table, size_t n, const char *func)
{
	u32 key = cpu_ucode_key();

	for (size_t i = 0; i < n; i++)
		if (table[i].key == key)
			return boot_cpu_data.microcode >= table[i].rev;
	printk(KERN_DEBUG "%s: ucode_rev: 0x%x, current revision: 0x%x\n", func, key,
	       boot_cpu_data.microcode);
	return false;
}

/* The family-0xf protected MSRs need a password in EDI. */
#define AMD_K8_MSR_PASSWORD 0x9c5a203a

static int rdmsrl_amd_safe(unsigned int msr, u64 *p)
{
	u32 gprs[8] = {};
	int err;

	WARN_ONCE(boot_cpu_data.x86 != 0xf, "%s should only be used on K8!\n", __func__);
	gprs[1] = msr;
	gprs[7] = AMD_K8_MSR_PASSWORD;
	err = rdmsr_safe_regs(gprs);
	*p = gprs[0] | ((u64)gprs[2] << 32);
	return err;
}

static int wrmsrl_amd_safe(unsigned int msr, u64 val)
{
	u32 gprs[8] = {};

	WARN_ONCE(boot_cpu_data.x86 != 0xf, "%s should only be used on K8!\n", __func__);
	gprs[0] = (u32)val;
	gprs[1] = msr;
	gprs[2] = val >> 32;
	gprs[7] = AMD_K8_MSR_PASSWORD;
	return wrmsr_safe_regs(gprs);
}

static void early_detect_mem_encrypt(struct cpuinfo_x86 *c)
{
	u64 msr;

	if (!cpu_has(c, X86_FEATURE_SME) && !cpu_has(c, X86_FEATURE_SEV))
		return;

	rdmsrl(MSR_K8_SYSCFG, msr);
	if (!(msr & (1ULL << MSR_K8_SYSCFG_MEM_ENCRYPT_BIT)))
		goto clear_all;

	/* Encryption takes physical address bits away. */
	c->x86_phys_bits -= (cpuid_ebx(0x8000001f) >> 6) & 0x3f;

	/* This kernel never activates memory encryption itself. */
	setup_clear_cpu_cap(X86_FEATURE_SME);

	rdmsrl(MSR_K7_HWCR, msr);
	if (!(msr & (1ULL << MSR_K7_HWCR_SMMLOCK_BIT)))
		goto clear_sev;
	return;

clear_all:
	setup_clear_cpu_cap(X86_FEATURE_SME);
clear_sev:
	setup_clear_cpu_cap(X86_FEATURE_SEV);
	setup_clear_cpu_cap(X86_FEATURE_SEV_ES);
	setup_clear_cpu_cap(X86_FEATURE_SEV_SNP);
}

/* What AMD and Hygon read early alike: the microcode revision and the
 * power-management bits (an invariant TSC, power accounting, RAPL). */
extern "C" void amd_early_ucode_and_power(struct cpuinfo_x86 *c)
{
	u32 dummy;

	rdmsr_safe(MSR_IA32_UCODE_REV, &c->microcode, &dummy);

	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->x86_power & (1 << 12))
		set_cpu_cap(c, X86_FEATURE_ACC_POWER);
	if (c->x86_power & (1 << 14))
		set_cpu_cap(c, X86_FEATURE_RAPL);
}

extern "C" void early_init_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 >= 0xf)
		set_cpu_cap(c, X86_FEATURE_K8);

	amd_early_ucode_and_power(c);

	set_cpu_cap(c, X86_FEATURE_SYSCALL32);

	if (boot_cpu_has(X86_FEATURE_APIC)) {
		if (c->x86 > 0x16) {
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		} else if (c->x86 >= 0xf) {
			/* The northbridge says whether APIC IDs are 8 bits wide. */
			u32 val = read_pci_config(0, 0x18, 0, 0x68);

			if ((val >> 17 & 0x3) == 0x3)
				set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		}
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);

	/* Family 0x16 models up to 0xf: erratum 793. */
	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		msr_set_bit(MSR_AMD64_LS_CFG, 15);

	early_detect_mem_encrypt(c);

	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_IBPB_BRTYPE)) {
		if (c->x86 == 0x17 && boot_cpu_has(X86_FEATURE_AMD_IBPB)) {
			setup_force_cpu_cap(X86_FEATURE_IBPB_BRTYPE);
		} else if (c->x86 >= 0x19 && !wrmsrl_safe(MSR_IA32_PRED_CMD, 0x80)) {
			setup_force_cpu_cap(X86_FEATURE_IBPB_BRTYPE);
			setup_force_cpu_cap(X86_FEATURE_SBPB);
		}
	}
}

static bool in_range(u8 model, u8 lo, u8 hi) { return model >= lo && model <= hi; }

/* Which Zen generation the boot processor belongs to; false for a model
 * the tables do not know. */
static bool bsp_determine_zen(struct cpuinfo_x86 *c)
{
	u8 m = c->x86_model;

	switch (c->x86) {
	case 0x17:
		if (in_range(m, 0x00, 0x2f) || in_range(m, 0x50, 0x5f)) {
			setup_force_cpu_cap(X86_FEATURE_ZEN1);
			return true;
		}
		if (in_range(m, 0x30, 0x4f) || in_range(m, 0x60, 0x7f) || in_range(m, 0x90, 0x91) ||
		    in_range(m, 0xa0, 0xaf)) {
			setup_force_cpu_cap(X86_FEATURE_ZEN2);
			return true;
		}
		break;
	case 0x19:
		if (in_range(m, 0x00, 0x0f) || in_range(m, 0x20, 0x5f)) {
			setup_force_cpu_cap(X86_FEATURE_ZEN3);
			return true;
		}
		if (in_range(m, 0x10, 0x1f) || in_range(m, 0x60, 0xaf)) {
			setup_force_cpu_cap(X86_FEATURE_ZEN4);
			return true;
		}
		break;
	case 0x1a:
		if (in_range(m, 0x00, 0x2f) || in_range(m, 0x40, 0x4f) || in_range(m, 0x60, 0x7f) ||
		    in_range(m, 0xd0, 0xd7)) {
			setup_force_cpu_cap(X86_FEATURE_ZEN5);
			return true;
		}
		break;
	default:
		/* Older families have no Zen generation. */
		return true;
	}
	WARN(1, "Family 0x%x, model: 0x%x??\n", c->x86, c->x86_model);
	return false;
}

extern "C" void bsp_init_amd(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) &&
	    (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
		u64 val;

		rdmsrl(MSR_K7_HWCR, val);
		if (!(val & (1ULL << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}

	if (c->x86 == 0x15) {
		unsigned long upperbit;
		u32 cpuid, assoc;

		cpuid = cpuid_edx(0x80000005);
		assoc = cpuid >> 16 & 0xff;
		/* An L1 instruction cache without associativity gives no
		 * alignment to keep. */
		if (assoc) {
			upperbit = ((cpuid >> 24) << 10) / assoc;
			va_align.mask = (upperbit - 1) & PAGE_MASK;
			va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
			va_align.bits = (u32)kaslr_get_random_long(nullptr) & va_align.mask;
		}
	}

	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();

	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD) &&
	    c->x86 >= 0x15 && c->x86 <= 0x17) {
		unsigned int bit;

		switch (c->x86) {
		case 0x15: bit = 54; break;
		case 0x16: bit = 33; break;
		default: bit = 10; break;
		}
		/* Store-bypass control through LS_CFG, where the MSR exists. */
		if (!rdmsrl_safe(MSR_AMD64_LS_CFG, &x86_amd_ls_cfg_base)) {
			setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
			setup_force_cpu_cap(X86_FEATURE_SSBD);
			x86_amd_ls_cfg_ssbd_mask = 1ULL << bit;
		}
	}

	resctrl_cpu_detect(c);

	if (!bsp_determine_zen(c))
		return;

	/* The host-side SEV-SNP support does not exist: never advertise it. */
	if (cpu_has(c, X86_FEATURE_SEV_SNP))
		setup_clear_cpu_cap(X86_FEATURE_SEV_SNP);

	if (!cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		if (boot_cpu_has(X86_FEATURE_ZEN3) || boot_cpu_has(X86_FEATURE_ZEN4)) {
			if (ucode_at_least(tsa_microcode, ARRAY_SIZE(tsa_microcode), "tsa_init"))
				setup_force_cpu_cap(X86_FEATURE_VERW_CLEAR);
		} else {
			setup_force_cpu_cap(X86_FEATURE_TSA_SQ_NO);
			setup_force_cpu_cap(X86_FEATURE_TSA_L1_NO);
		}
	}
}

static void init_amd_k8(struct cpuinfo_x86 *c)
{
	u32 level;
	u64 value;

	level = cpuid_eax(1);
	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	/* Early steppings report LAHF/SAHF in 64-bit mode wrongly. */
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM) &&
	    !cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		if (!rdmsrl_amd_safe(MSR_K8_PROTECTED, &value)) {
			value &= ~(1ULL << 32);
			wrmsrl_amd_safe(MSR_K8_PROTECTED, value);
		}
	}

	if (!c->x86_model_id[0])
		strscpy(c->x86_model_id, "Hammer", sizeof(c->x86_model_id));

	msr_set_bit(MSR_K7_HWCR, 6);
	set_cpu_bug(c, X86_BUG_SWAPGS_FENCE);

	if (c->x86_model > 0x41 || (c->x86_model == 0x41 && c->x86_stepping >= 0x2))
		setup_force_cpu_bug(X86_BUG_AMD_E400);
}

static void init_amd_gh(struct cpuinfo_x86 *c)
{
	if (c == &boot_cpu_data) {
		check_enable_amd_mmconf_dmi();
		fam10h_check_enable_mmcfg();
	}

	/* Erratum 560: disable GART table walk probing. */
	msr_set_bit(MSR_AMD64_NB_CFG2, 10);
	/* Erratum 690. */
	msr_clear_bit(MSR_AMD64_BU_CFG2, 24);
	set_cpu_bug(c, X86_BUG_TLB_MMATCH);

	if (c->x86_model > 0x2 || (c->x86_model == 0x2 && c->x86_stepping >= 0x1))
		setup_force_cpu_bug(X86_BUG_AMD_E400);
}

/*
 * RDRAND may not survive a suspend on some family 0x15 and 0x16 firmware:
 * hide it, unless asked to keep it.
 */
static void clear_rdrand_cpuid_bit(struct cpuinfo_x86 *c)
{
	if (!(cpuid_ecx(1) & (1U << 30)) || rdrand_force)
		return;

	msr_clear_bit(MSR_AMD64_CPUID_FN_1, 62);

	if (cpuid_ecx(1) & (1U << 30)) {
		pr_info_once("BIOS may not properly restore RDRAND after suspend, but hypervisor does not support hiding RDRAND via CPUID.\n");
		return;
	}
	clear_cpu_cap(c, X86_FEATURE_RDRAND);
	pr_info_once("BIOS may not properly restore RDRAND after suspend, hiding RDRAND via CPUID. Use rdrand=force to reenable.\n");
}

static int __init rdrand_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "force"))
		rdrand_force = true;
	else
		return -EINVAL;
	return 0;
}
early_param("rdrand", rdrand_cmdline);

static void init_amd_bd(struct cpuinfo_x86 *c)
{
	u64 value;

	/* Instruction-cache aliasing on models 2-0x1f. */
	if (c->x86_model >= 0x02 && c->x86_model < 0x20) {
		if (!rdmsrl_safe(MSR_AMD64_IC_CFG, &value) && !(value & 0x1e)) {
			value |= 0x1e;
			wrmsrl_safe(MSR_AMD64_IC_CFG, value);
		}
	}
	clear_rdrand_cpuid_bit(c);
}

static void fix_erratum_1386(struct cpuinfo_x86 *c)
{
	if (!x86_cpu_has_min_microcode_rev(erratum_1386_microcode))
		clear_cpu_cap(c, X86_FEATURE_XSAVES);
}

/* Zen 2 microcode revisions that fix Zenbleed, by model range. */
static u32 zenbleed_fixed_rev(u8 model)
{
	if (model >= 0x30 && model <= 0x3f)
		return 0x0830107b;
	if (model >= 0x60 && model <= 0x67)
		return 0x0860010c;
	if (model >= 0x68 && model <= 0x6f)
		return 0x08608107;
	if (model >= 0x70 && model <= 0x7f)
		return 0x08701033;
	if (model >= 0xa0 && model <= 0xaf)
		return 0x08a00009;
	return 0;
}

static void zen2_zenbleed_check(struct cpuinfo_x86 *c)
{
	u32 good_rev;

	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || !cpu_has(c, X86_FEATURE_AVX))
		return;

	good_rev = zenbleed_fixed_rev(boot_cpu_data.x86_model);
	if (good_rev && boot_cpu_data.microcode >= good_rev) {
		msr_clear_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_ZEN2_FP_BACKUP_FIX_BIT);
	} else {
		printk_once(KERN_NOTICE "Zenbleed: please update your microcode for the most optimal fix\n");
		msr_set_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_ZEN2_FP_BACKUP_FIX_BIT);
	}
}

static void init_amd_zen1(struct cpuinfo_x86 *c)
{
	fix_erratum_1386(c);

	/* The core performance boost is always there on Zen. */
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_CPB))
		set_cpu_cap(c, X86_FEATURE_CPB);

	printk_once(KERN_NOTICE "AMD Zen1 DIV0 bug detected. Disable SMT for full protection.\n");
	setup_force_cpu_bug(X86_BUG_DIV0);

	/* Erratum 1054: the instructions-retired counter is unreliable. */
	if (c->x86_model <= 0x2f) {
		msr_clear_bit(MSR_K7_HWCR, MSR_K7_HWCR_IRPERF_EN_BIT);
		clear_cpu_cap(c, X86_FEATURE_IRPERF);
	}

	printk_once(KERN_NOTICE "AMD Zen1 FPDSS bug detected, enabling mitigation.\n");
	msr_set_bit(MSR_AMD64_FP_CFG, 9);
}

static void init_amd_zen2(struct cpuinfo_x86 *c)
{
	u64 value;

	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) &&
	    !rdmsrl_safe(MSR_ZEN2_SPECTRAL_CHICKEN, &value)) {
		value |= 1ULL << 1;
		wrmsrl_safe(MSR_ZEN2_SPECTRAL_CHICKEN, value);
	}
	fix_erratum_1386(c);
	zen2_zenbleed_check(c);

	/* One model's RDSEED returns bad values. */
	if (c->x86_model == 0x47 && c->x86_stepping == 0x0) {
		clear_cpu_cap(c, X86_FEATURE_RDSEED);
		msr_clear_bit(MSR_AMD64_CPUID_FN_7, 18);
		pr_emerg("RDSEED is not reliable on this platform; disabling.\n");
	}

	/* Speculative-return-stack mitigation for SRSO. */
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR))
		msr_set_bit(MSR_ZEN4_BP_CFG, 33);
}

static void init_amd_zen3(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_BTC_NO))
		set_cpu_cap(c, X86_FEATURE_BTC_NO);
}

static void init_amd_zen4(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR))
		msr_set_bit(MSR_ZEN4_BP_CFG, 5);

	/* VMSAVE/VMLOAD virtualization is unreliable on these models. */
	if ((c->x86_model >= 0x18 && c->x86_model <= 0x1f) ||
	    (c->x86_model >= 0x60 && c->x86_model <= 0x7f))
		clear_cpu_cap(c, X86_FEATURE_V_VMSAVE_VMLOAD);
}

static void init_amd_zen5(struct cpuinfo_x86 *c)
{
	if (ucode_at_least(rdseed_microcode, ARRAY_SIZE(rdseed_microcode), "check_rdseed_microcode"))
		return;
	clear_cpu_cap(c, X86_FEATURE_RDSEED);
	msr_clear_bit(MSR_AMD64_CPUID_FN_7, 18);
	printk_once(KERN_EMERG "RDSEED32 is broken. Disabling the corresponding CPUID bit.\n");
}

extern "C" void init_amd(struct cpuinfo_x86 *c)
{
	u64 vm_cr;

	early_init_amd(c);

	/* PBE reads as set but means something else on AMD. */
	clear_cpu_cap(c, X86_FEATURE_PBE);
	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (cpu_has(c, X86_FEATURE_FSRM))
		set_cpu_cap(c, X86_FEATURE_FSRS);

	/* Before family 6 the MCE bit has no machine-check architecture
	 * behind it. */
	if (c->x86 < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);

	switch (c->x86) {
	case 0xf: init_amd_k8(c); break;
	case 0x10: init_amd_gh(c); break;
	case 0x12: msr_set_bit(MSR_AMD64_DE_CFG, 31); break;
	case 0x15: init_amd_bd(c); break;
	case 0x16: clear_rdrand_cpuid_bit(c); break;
	}

	/* Until vendor node detection: no reclaim distance is set. */
	if (c->x86 > 0x16)
		setup_force_cpu_cap(X86_FEATURE_ZEN);

	if (boot_cpu_has(X86_FEATURE_ZEN1))
		init_amd_zen1(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN2))
		init_amd_zen2(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN3))
		init_amd_zen3(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN4))
		init_amd_zen4(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN5))
		init_amd_zen5(c);

	/* FXSAVE leaks the last exception pointers without this feature. */
	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_XSAVEERPTR))
		set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

	cpu_detect_cache_sizes(c);

	/* Until vendor node detection: a processor keeps the node start-up
	 * found for it in the firmware's affinity table. */
	init_amd_cacheinfo(c);

	if (cpu_has(c, X86_FEATURE_SVM) && !rdmsrl_safe(MSR_VM_CR, &vm_cr) &&
	    (vm_cr & (1ULL << MSR_VM_CR_SVM_DIS_BIT))) {
		printk_once(KERN_NOTICE "SVM disabled (by BIOS) in MSR_VM_CR\n");
		clear_cpu_cap(c, X86_FEATURE_SVM);
	}

	/* LFENCE must be serialising for the speculation barriers. */
	if (!cpu_has(c, X86_FEATURE_LFENCE_RDTSC)) {
		msr_set_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_LFENCE_SERIALIZE_BIT);
		set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	}

	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);

	if (!cpu_has(c, X86_FEATURE_3DNOWPREFETCH))
		set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);

	/* SYSRET leaves SS attributes stale; never a Xen PV guest here. */
	set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);

	if (cpu_has(c, X86_FEATURE_IRPERF))
		msr_set_bit(MSR_K7_HWCR, MSR_K7_HWCR_IRPERF_EN_BIT);

	check_null_seg_clears_base(c);

	/* Automatic IBRS, for the enhanced-IBRS Spectre v2 modes. */
	if (spectre_v2_in_eibrs_mode(spectre_v2_enabled) &&
	    cpu_has(c, X86_FEATURE_AUTOIBRS))
		WARN_ON_ONCE(msr_set_bit(MSR_EFER, _EFER_AUTOIBRS) < 0);

	clear_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
}

extern "C" void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
	u32 ebx, eax, ecx, edx;
	u16 mask = 0xfff;

	if (c->x86 < 0xf)
		return;
	if (c->extended_cpuid_level < 0x80000006)
		return;

	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	tlb_lld_4k = (ebx >> 16) & mask;
	tlb_lli_4k = ebx & mask;

	/* Family 0xf keeps its 2M/4M counts in leaf 0x80000005. */
	if (c->x86 == 0xf) {
		cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
		mask = 0xff;
	}

	if (!((eax >> 16) & mask))
		tlb_lld_2m = (cpuid_eax(0x80000005) >> 16) & 0xff;
	else
		tlb_lld_2m = (eax >> 16) & mask;
	tlb_lld_4m = tlb_lld_2m >> 1;

	if (!(eax & mask)) {
		if (c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = cpuid_eax(0x80000005) & 0xff;
	} else {
		tlb_lli_2m = eax & mask;
	}
	tlb_lli_4m = tlb_lli_2m >> 1;
}

extern "C" {

const struct cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = {"AuthenticAMD", nullptr},
	.c_early_init = early_init_amd,
	.c_bsp_init = bsp_init_amd,
	.c_init = init_amd,
	.c_identify = nullptr,
	.c_detect_tlb = cpu_detect_tlb_amd,
	.c_x86_vendor = X86_VENDOR_AMD,
};

unsigned long amd_get_dr_addr_mask(unsigned int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return 0;
	if (WARN_ON_ONCE(dr >= ARRAY_SIZE(amd_msr_dr_addr_masks)))
		return 0;
	return this_cpu_ptr(&amd_dr_addr_mask)[0][dr];
}

void amd_set_dr_addr_mask(unsigned long mask, unsigned int dr)
{
	unsigned long *cached;

	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return;
	if (WARN_ON_ONCE(dr >= ARRAY_SIZE(amd_msr_dr_addr_masks)))
		return;
	cached = &this_cpu_ptr(&amd_dr_addr_mask)[0][dr];
	if (*cached == mask)
		return;
	wrmsr(amd_msr_dr_addr_masks[dr], mask, 0);
	*cached = mask;
}

} // extern "C"
