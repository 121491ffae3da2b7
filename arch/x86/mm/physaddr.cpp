// Checks of kernel virtual addresses: which are backed by a page frame,
// and which a non-faulting kernel read may touch at all. Both answer
// false for whatever they cannot vouch for.
#include <arch/kaslr.h>
#include <arch/page.h>
#include <arch/vsyscall.h>
#include <arch/processor.h>
#include <arch/uaccess.h>
#include <korvu/mmzone.h>

/* The kernel image mapping is 1 GiB long. */
#define KERNEL_IMAGE_MAP_SIZE (1UL << 30)

extern "C" {

bool __virt_addr_valid(unsigned long x)
{
	unsigned long phys;

	if (x >= __START_KERNEL_map) {
		unsigned long y = x - __START_KERNEL_map;

		if (y >= KERNEL_IMAGE_MAP_SIZE)
			return false;
		phys = y + phys_base;
	} else {
		if (x < page_offset_base)
			return false;
		phys = x - page_offset_base;
		if (phys >> boot_cpu_data.x86_phys_bits)
			return false;
	}
	return pfn_valid(phys >> PAGE_SHIFT);
}

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t)
{
	unsigned long vaddr = (unsigned long)unsafe_src;
	unsigned int bits = boot_cpu_data.x86_virt_bits;

	/* User memory is read with the user-access routines, and the guard
	 * page above it is never mapped. */
	if (vaddr < task_size_max() + PAGE_SIZE)
		return false;
	if ((vaddr & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	/* Before identification every kernel address is allowed. */
	if (!bits)
		return true;
	return (unsigned long)((long)(vaddr << (64 - bits)) >> (64 - bits)) == vaddr;
}

} // extern "C"
