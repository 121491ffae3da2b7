// A measurement list handed over by a previous kernel through kexec
// would be restored here at start-up. No start-up code of this platform
// records such a list (nothing starts this kernel by kexec with one), so
// there is never one to restore.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/types.h>
#include <korvu/mmzone.h>

#include "ima.h"

extern "C" {

/* Whether a handed-over buffer lies in mapped memory. */
int ima_validate_range(phys_addr_t phys, size_t size)
{
	unsigned long start_pfn, end_pfn;
	phys_addr_t end_phys;

	if (__builtin_add_overflow(phys, size - 1, &end_phys) || size == 0)
		return -EINVAL;
	start_pfn = PHYS_PFN(phys);
	end_pfn = PHYS_PFN(end_phys);
	// Every page frame of memory is in the direct map here.
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn)) {
		pr_warn("ima: IMA: previous kernel measurement buffer %pa (size 0x%zx) lies outside available memory\n",
			&phys, size);
		return -EINVAL;
	}
	return 0;
}

void __init ima_load_kexec_buffer(void)
{
	pr_debug("ima: Restoring the measurement list not supported\n");
}

} // extern "C"
