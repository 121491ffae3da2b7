// The microcode loader's early steps: whether to load at all, the vendor
// of the processor, and the update file in the RAM disk. The boot
// processor loads at the start of 64-bit start-up, each secondary at the
// start of its bring-up, the boot processor again on resume.
#include <arch/cmdline.h>
#include <arch/cpu.h>
#include <arch/cpuid.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <korvu/init.h>
#include <korvu/smp.h>

#include "internal.h"

extern "C" {

struct ucode_cpu_info ucode_cpu_info[NR_CPUS];
struct early_load_data early_data;
bool dis_ucode_ldr;
bool force_minrev;
/* The vendor operations, once microcode_init found them. */
const struct microcode_ops *microcode_ops;

/* AMD patch levels that must never be replaced. */
static const u32 final_levels[] = {0x01000098, 0x0100009f, 0x010000af, 0};

static bool amd_check_current_patch_level(void)
{
	u32 lvl, dummy;

	rdmsr(MSR_IA32_UCODE_REV, lvl, dummy);
	(void)dummy;
	for (int i = 0; final_levels[i]; i++)
		if (lvl == final_levels[i])
			return true;
	return false;
}

bool microcode_loader_disabled(void)
{
	if (dis_ucode_ldr)
		return true;
	/* A hypervisor owns the processor's microcode; a final AMD level is
	 * kept as it is. */
	if ((cpuid_ecx(1) & (1U << 31)) ||
	    (x86_cpuid_vendor() == X86_VENDOR_AMD_UCODE && amd_check_current_patch_level()))
		dis_ucode_ldr = true;
	return dis_ucode_ldr;
}

unsigned int x86_cpuid_vendor(void)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid(0, &eax, &ebx, &ecx, &edx);
	if (ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e)
		return X86_VENDOR_INTEL_UCODE;
	if (ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163)
		return X86_VENDOR_AMD_UCODE;
	return X86_VENDOR_UNKNOWN_UCODE;
}

unsigned int x86_cpuid_family(void) { return x86_family(cpuid_eax(1)); }

void __init load_ucode_bsp(void)
{
	unsigned int cpuid_1_eax;

	if (cmdline_find_option_bool(boot_command_line, "dis_ucode_ldr") > 0)
		dis_ucode_ldr = true;
	if (microcode_loader_disabled())
		return;
	cpuid_1_eax = cpuid_eax(1);
	switch (x86_cpuid_vendor()) {
	case X86_VENDOR_INTEL_UCODE:
		if (x86_family(cpuid_1_eax) >= 6)
			load_ucode_intel_bsp(&early_data);
		break;
	case X86_VENDOR_AMD_UCODE:
		if (x86_family(cpuid_1_eax) >= 0x10)
			load_ucode_amd_bsp(&early_data, cpuid_1_eax);
		break;
	default:
		break;
	}
}

void load_ucode_ap(void)
{
	unsigned int cpuid_1_eax;

	if (dis_ucode_ldr)
		return;
	cpuid_1_eax = cpuid_eax(1);
	switch (x86_cpuid_vendor()) {
	case X86_VENDOR_INTEL_UCODE:
		if (x86_family(cpuid_1_eax) >= 6)
			load_ucode_intel_ap();
		break;
	case X86_VENDOR_AMD_UCODE:
		if (x86_family(cpuid_1_eax) >= 0x10)
			load_ucode_amd_ap(cpuid_1_eax);
		break;
	default:
		break;
	}
}

struct cpio_data find_microcode_in_initrd(const char *path)
{
	unsigned long start = 0;
	size_t size = 0;

	if (initrd_start) {
		/* Start-up has already moved the RAM disk. */
		start = initrd_start;
		size = initrd_end - initrd_start;
	} else {
		u64 image = boot_params.hdr.ramdisk_image | (u64)boot_params.ext_ramdisk_image << 32;
		u64 len = boot_params.hdr.ramdisk_size | (u64)boot_params.ext_ramdisk_size << 32;

		if (image && len) {
			start = (unsigned long)__va(image);
			size = len;
		}
	}
	if (!start)
		return (struct cpio_data){};
	return find_cpio_data(path, (void *)start, size, nullptr);
}

void microcode_bsp_resume(void)
{
	int cpu = smp_processor_id();
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	const struct microcode_ops *ops = microcode_ops;

	if (uci->mc && ops) {
		ops->apply_microcode(cpu);
		return;
	}
	switch (x86_cpuid_vendor()) {
	case X86_VENDOR_INTEL_UCODE:
		if (x86_cpuid_family() >= 6)
			reload_ucode_intel();
		break;
	case X86_VENDOR_AMD_UCODE:
		if (x86_cpuid_family() >= 0x10)
			reload_ucode_amd(cpu);
		break;
	default:
		break;
	}
}

} // extern "C"
