// The user-page operations that start from the current task's own page
// tables: the body of the fast lookups and the write fault-in that must
// not touch the data. The host has no page tables for its "user" memory, so it builds
// arch/host/gup_fast_host.cpp instead.
//
// Provisional: the lockless walk with interrupts off is not built yet, so
// the fast lookups go straight to the walk under mmap_lock, and
// get_user_pages_fast_only, which may not sleep, gets nothing.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>

#include "internal.h"

/* The flags the fast entry points accept. */
#define FAST_GUP_FLAGS                                                                                   \
	(FOLL_WRITE | FOLL_LONGTERM | FOLL_FORCE | FOLL_PIN | FOLL_GET | FOLL_FAST_ONLY | FOLL_NOFAULT | \
	 FOLL_PCI_P2PDMA | FOLL_HONOR_NUMA_FAULT)

int gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			     struct page **pages)
{
	unsigned long len, end;
	int locked = 0;
	long ret;

	if (WARN_ON_ONCE(gup_flags & ~FAST_GUP_FLAGS))
		return -EINVAL;
	if (!current->mm)
		return -EFAULT;
	if (gup_flags & FOLL_PIN)
		set_bit(MMF_HAS_PINNED, &current->mm->flags);

	start &= PAGE_MASK;
	len = nr_pages << PAGE_SHIFT;
	if (__builtin_add_overflow(start, len, &end))
		return -EOVERFLOW;
	if (end > task_size_max())
		return -EFAULT;
	if (unlikely(!access_ok((void __user *)start, len)))
		return -EFAULT;
	if (!nr_pages || (gup_flags & FOLL_FAST_ONLY))
		return 0;

	ret = __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked,
				      gup_flags | FOLL_TOUCH | FOLL_UNLOCKABLE);
	return (int)ret;
}

extern "C" {

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	unsigned long start = (unsigned long)uaddr, end;
	struct mm_struct *mm = current->mm;
	bool unlocked = false;

	if (unlikely(size == 0))
		return 0;
	end = PAGE_ALIGN(start + size);
	if (end < start || !mm)
		return size;
	mmap_read_lock(mm);
	do {
		if (fixup_user_fault(mm, start, FAULT_FLAG_WRITE, &unlocked))
			break;
		start = (start + PAGE_SIZE) & PAGE_MASK;
	} while (start != end);
	mmap_read_unlock(mm);
	if (size > start - (unsigned long)uaddr)
		return size - (start - (unsigned long)uaddr);
	return 0;
}

} // extern "C"
