// The huge-page sizes this processor maps and where hugetlb mappings are
// placed: 2 MiB always, 1 GiB where the processor has 1 GiB pages.
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <uapi/korvu/mman.h>
#include <arch/cpufeature.h>

#include "../../../mm/hugetlb_internal.h"

extern "C" bool arch_hugetlb_valid_size(unsigned long size)
{
	if (size == PMD_SIZE)
		return true;
	return size == PUD_SIZE && boot_cpu_has(X86_FEATURE_PDPE1GB);
}

/* The 1 GiB size exists without any parameter where the processor maps
 * it; it is registered before the 2 MiB size. */
static int __init gigantic_pages_init(void)
{
	if (boot_cpu_has(X86_FEATURE_PDPE1GB))
		hugetlb_add_hstate(PUD_SHIFT - PAGE_SHIFT);
	return 0;
}
arch_initcall(gigantic_pages_init);

static unsigned long hugetlb_search(struct file *file, unsigned long addr, unsigned long len, bool topdown)
{
	struct hstate *h = hstate_file(file);
	struct vm_unmapped_area_info info = {};
	bool compat = in_compat_syscall();
	/* A hint above the default window opens the full address space. */
	bool full = !compat && addr > task_size_64bit(0);

	info.length = len;
	info.align_mask = ~huge_page_mask(h);
	if (topdown) {
		info.flags = VM_UNMAPPED_AREA_TOPDOWN;
		info.low_limit = PAGE_SIZE;
		info.high_limit = get_mmap_base(0);
		if (full)
			info.high_limit += task_size_64bit(1) - task_size_64bit(0);
	} else {
		info.low_limit = get_mmap_base(1);
		info.high_limit = compat ? task_size_32bit() : task_size_64bit(full);
	}
	return vm_unmapped_area(&info);
}

extern "C" unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
						   unsigned long pgoff, unsigned long flags)
{
	struct hstate *h = hstate_file(file);
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret;

	if (len & ~huge_page_mask(h))
		return -EINVAL;
	if (len > mm->task_size)
		return -ENOMEM;
	if (flags & MAP_FIXED) {
		if (addr & ~huge_page_mask(h))
			return -EINVAL;
		return addr;
	}
	if (addr) {
		addr &= huge_page_mask(h);
		if (!mmap_address_hint_valid(addr, len))
			goto get_unmapped_area;
		vma = find_vma(mm, addr);
		if (!vma || addr + len <= vm_start_gap(vma))
			return addr;
	}
get_unmapped_area:
	if (!test_bit(MMF_TOPDOWN, &mm->flags))
		return hugetlb_search(file, addr, len, false);
	ret = hugetlb_search(file, addr, len, true);
	if (!(ret & ~PAGE_MASK))
		return ret;
	return hugetlb_search(file, addr, len, false);
}
