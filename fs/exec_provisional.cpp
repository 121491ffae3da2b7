// Stand-in for what program execution needs from the address-space code:
// the move of the new stack to its final place. It is the smallest honest
// form; the real one replaces it by name.
#include <korvu/binfmts.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/mman.h>

#include "exec_internal.h"

extern "C" {

/* Moves the new stack down by shift: its contents are saved, the area is
 * unmapped and made again at the new place, and the contents written
 * back. Caller holds mmap_lock for writing. */
__weak int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end, len = old_end - old_start;
	unsigned long new_start = old_start - shift;
	vm_flags_t flags = vma->vm_flags;
	struct vm_area_struct *moved;
	char *save;
	int ret = 0;

	BUG_ON(new_start > old_start);
	save = (char *)kvmalloc(len, GFP_KERNEL);
	if (!save)
		return -ENOMEM;
	for (unsigned long off = 0; off < len; off += PAGE_SIZE) {
		struct page *page;

		if (get_user_pages_remote(mm, old_start + off, 1, 0, &page, nullptr) != 1) {
			ret = -EFAULT;
			goto out;
		}
		void *k = kmap_local_page(page);
		memcpy(save + off, k, PAGE_SIZE);
		kunmap_local(k);
		put_page(page);
	}
	ret = do_munmap(mm, old_start, len, nullptr);
	if (ret)
		goto out;
	moved = vm_area_alloc(mm);
	if (!moved) {
		ret = -ENOMEM;
		goto out;
	}
	vma_set_anonymous(moved);
	moved->vm_start = new_start;
	moved->vm_end = new_start + len;
	vm_flags_init(moved, flags);
	vma_set_page_prot(moved);
	ret = insert_vm_struct(mm, moved);
	if (ret) {
		vm_area_free(moved);
		goto out;
	}
	vm_stat_account(mm, flags, (long)(len >> PAGE_SHIFT));
	for (unsigned long off = 0; off < len; off += PAGE_SIZE) {
		struct page *page;

		if (get_user_pages_remote(mm, new_start + off, 1, FOLL_WRITE | FOLL_FORCE, &page, nullptr) != 1) {
			ret = -EFAULT;
			goto out;
		}
		void *k = kmap_local_page(page);
		memcpy(k, save + off, PAGE_SIZE);
		kunmap_local(k);
		put_page(page);
	}
out:
	kvfree(save);
	return ret;
}
}
