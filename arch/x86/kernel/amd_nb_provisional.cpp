// AMD northbridge identification for early start-up.
//
// Until the northbridge table: no vendor/device pair is known as a
// northbridge's miscellaneous function, so early code finds none. The ECAM
// range is read from its MSR as the family 10h and later processors keep it.
#include <arch/amd_nb.h>
#include <arch/msr.h>
#include <arch/processor.h>

extern "C" {

bool early_is_amd_nb(u32 device) { return false; }

struct resource *amd_get_mmconfig_range(struct resource *res)
{
	u64 base, msr;
	unsigned int segn_busn_bits;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_HYGON)
		return nullptr;
	if (boot_cpu_data.x86 < 0x10)
		return nullptr;
	if (rdmsrl_safe(0xc0010058, &msr))
		return nullptr;
	if (!(msr & 1))
		return nullptr;
	base = msr & 0xfffffff00000ull;
	segn_busn_bits = (unsigned int)((msr >> 2) & 0xf);
	res->flags = IORES_F_MEM;
	res->start = base;
	res->end = base + (1ull << (segn_busn_bits + 20)) - 1;
	return res;
}

} // extern "C"
