// mseal: seals regions for the rest of the address space's life. The seal
// is the region flag VM_SEALED, which the unmapping, moving, protection
// and advice paths test; it is never taken off. The check that the advice
// path makes lives here with the rest of the policy.
#include <arch/cpufeature.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>
#include <uapi/korvu/errno.h>

#include "vma.h"

/* Advice values that throw contents away: MADV_DONTNEED (4), MADV_FREE
 * (8), MADV_REMOVE (9), MADV_DONTFORK (10), MADV_WIPEONFORK (18) and
 * MADV_DONTNEED_LOCKED (24). */
static bool is_madv_discard(int behavior)
{
	switch (behavior) {
	case 4:
	case 8:
	case 9:
	case 10:
	case 18:
	case 24:
		return true;
	default:
		return false;
	}
}

/* Whether the calling thread's key rights let it write (or with write
 * false, read) pages of key pkey. */
static bool pkru_allows_pkey(int pkey, bool write)
{
	const u32 pkru = rdpkru();
	const u32 bits = (pkru >> (2 * pkey)) & 3u;

	if (bits & 1u)
		return false;
	return !write || !(bits & 2u);
}

/* Private anonymous memory that the caller cannot write: discarding it
 * would be a write by other means. */
static bool is_ro_anon(struct vm_area_struct *vma)
{
	if (vma->vm_file || (vma->vm_flags & VM_SHARED))
		return false;
	if (!(vma->vm_flags & VM_WRITE))
		return true;
	return boot_cpu_has(X86_FEATURE_OSPKE) && vma->vm_mm == current->mm && !pkru_allows_pkey(vma_pkey(vma), true);
}

extern "C" bool can_modify_vma_madv(struct vm_area_struct *vma, int behavior)
{
	if (!is_madv_discard(behavior))
		return true;
	return !((vma->vm_flags & VM_SEALED) && is_ro_anon(vma));
}

/* Whether regions cover [start, end) without a hole. Caller holds
 * mmap_lock. */
static bool range_is_mapped(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma;
	unsigned long nstart = start;
	VMA_ITERATOR(vmi, mm, start);

	for_each_vma_range(vmi, vma, end) {
		if (vma->vm_start > nstart)
			return false;
		if (vma->vm_end >= end)
			return true;
		nstart = vma->vm_end;
	}
	return false;
}

/* Seals every part of [start, end), which regions cover. Caller holds
 * mmap_lock for writing. */
static int apply_mm_seal(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma, *prev;
	unsigned long curr_start = start;
	VMA_ITERATOR(vmi, mm, start);

	vma = vma_find(&vmi, end);
	prev = vma_prev(&vmi);
	if (start > vma->vm_start)
		prev = vma;
	vma_iter_set(&vmi, start);
	for_each_vma_range(vmi, vma, end) {
		const unsigned long curr_end = min(vma->vm_end, end);

		if (!(vma->vm_flags & VM_SEALED)) {
			vma = vma_modify_flags(&vmi, prev, vma, curr_start, curr_end, vma->vm_flags | VM_SEALED);
			if (IS_ERR(vma))
				return (int)PTR_ERR(vma);
			vm_flags_set(vma, VM_SEALED);
		}
		prev = vma;
		curr_start = curr_end;
		if (curr_end >= end)
			break;
		vma_iter_set(&vmi, curr_end);
	}
	return 0;
}

extern "C" int do_mseal(unsigned long start, size_t len_in, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long end;
	size_t len;
	int ret;

	if (flags)
		return -EINVAL;
	if (offset_in_page(start))
		return -EINVAL;
	len = PAGE_ALIGN(len_in);
	if (len < len_in)
		return -EINVAL;
	end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	/* Nothing is sealed unless all of the range can be. */
	ret = range_is_mapped(mm, start, end) ? apply_mm_seal(mm, start, end) : -ENOMEM;
	mmap_write_unlock(mm);
	return ret;
}

extern "C" long __x64_sys_mseal(const struct pt_regs *regs) { return do_mseal(regs->di, regs->si, regs->dx); }

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(mseal)
