// mincore: one byte per page of a range, 1 where the page is resident.
// The answer comes from the page tables, and for holes in file mappings
// from the page cache; files the caller could not write get all ones, so
// that the call reveals nothing of other users' use of the cache. The
// range is handled a page of result bytes at a time, with mmap_lock taken
// for reading around each chunk.
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/swapops.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/xarray.h>
#include <uapi/korvu/errno.h>

/* Swap slots are cached in the swap code's own address spaces, which come
 * with it; until then no slot is in memory. */
static unsigned char mincore_swap_slot(swp_entry_t entry) { return 0; }

static unsigned char mincore_page(struct address_space *mapping, pgoff_t index)
{
	void *entry = filemap_get_entry(mapping, index);
	unsigned char present;

	/* A value entry is a page of shared memory in swap, or a shadow of an
	 * evicted one: not resident either way. */
	if (!entry || xa_is_value(entry))
		return 0;
	present = folio_test_uptodate((struct folio *)entry) ? 1 : 0;
	folio_put((struct folio *)entry);
	return present;
}

static void __mincore_unmapped_range(unsigned long addr, unsigned long end, struct vm_area_struct *vma,
				     unsigned char *vec)
{
	const unsigned long nr = (end - addr) >> PAGE_SHIFT;

	if (!vma->vm_file) {
		memset(vec, 0, nr);
		return;
	}
	const pgoff_t pgoff = linear_page_index(vma, addr);

	for (unsigned long i = 0; i < nr; i++)
		vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
}

/* Hands the bytes of [addr, end) over and moves the walk's cursor on. */
static unsigned char *mincore_cursor(struct mm_walk *walk, unsigned long addr, unsigned long end)
{
	unsigned char *vec = (unsigned char *)walk->private_;

	walk->private_ = vec + ((end - addr) >> PAGE_SHIFT);
	return vec;
}

static int mincore_unmapped_range(unsigned long addr, unsigned long end, int depth, struct mm_walk *walk)
{
	__mincore_unmapped_range(addr, end, walk->vma, mincore_cursor(walk, addr, end));
	return 0;
}

static int mincore_hugetlb(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
			       struct mm_walk *walk)
{
	const pte_t ptent = ptep_get(pte);
	const unsigned char present = !pte_none(ptent) && !is_pte_marker(ptent);

	memset(mincore_cursor(walk, addr, end), present, (end - addr) >> PAGE_SHIFT);
	return 0;
}

static int mincore_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const pmd_t pmdval = pmdp_get_lockless(pmd);
	unsigned char *vec;
	spinlock_t *ptl;
	pte_t *ptep;

	if (pmd_trans_huge(pmdval)) {
		ptl = pmd_lock(walk->mm, pmd);
		if (pmd_trans_huge(pmdp_get(pmd))) {
			memset(mincore_cursor(walk, addr, end), 1, (end - addr) >> PAGE_SHIFT);
			spin_unlock(ptl);
			return 0;
		}
		spin_unlock(ptl);
	}
	ptep = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!ptep) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	vec = mincore_cursor(walk, addr, end);
	for (pte_t *pte = ptep; addr != end; pte++, vec++, addr += PAGE_SIZE) {
		const pte_t ptent = ptep_get(pte);

		if (pte_none(ptent) || is_pte_marker(ptent)) {
			__mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
		} else if (pte_present(ptent)) {
			*vec = 1;
		} else {
			const swp_entry_t entry = pte_to_swp_entry(ptent);

			/* Migration, poison and device entries stand for pages
			 * that are in memory. */
			*vec = non_swap_entry(entry) ? 1 : mincore_swap_slot(entry);
		}
	}
	pte_unmap_unlock(ptep, ptl);
	cond_resched();
	return 0;
}

static const struct mm_walk_ops mincore_walk_ops = {
	.pmd_entry = mincore_pte_range,
	.pte_hole = mincore_unmapped_range,
	.hugetlb_entry = mincore_hugetlb,
	.walk_lock = PGWALK_RDLOCK,
};

/* Anonymous memory, and files the caller owns or may open for writing. */
static bool can_do_mincore(struct vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	if (!vma->vm_file)
		return false;
	struct file *file = vma->vm_file;
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);

	return inode_owner_or_capable(idmap, file_inode(file)) ||
	       inode_permission(idmap, file_inode(file), MAY_WRITE) == 0;
}

/* Reports up to pages pages from addr, within one region, into vec.
 * Caller holds mmap_lock for reading. Returns the count reported. */
extern "C" long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = vma_lookup(current->mm, addr);
	unsigned long end;
	int err;

	if (!vma)
		return -ENOMEM;
	end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
	if (!can_do_mincore(vma)) {
		memset(vec, 1, (end - addr) >> PAGE_SHIFT);
		return (long)((end - addr) >> PAGE_SHIFT);
	}
	err = walk_page_range(vma->vm_mm, addr, end, &mincore_walk_ops, vec);
	if (err < 0)
		return err;
	return (long)((end - addr) >> PAGE_SHIFT);
}

extern "C" long __x64_sys_mincore(const struct pt_regs *regs)
{
	unsigned long start = regs->di;
	const size_t len = regs->si;
	unsigned char __user *vec = (unsigned char __user *)regs->dx;
	unsigned long pages;
	unsigned char *tmp;
	long retval = 0;

	if (offset_in_page(start))
		return -EINVAL;
	if (!access_ok(start, len))
		return -ENOMEM;
	pages = (len >> PAGE_SHIFT) + (offset_in_page(len) != 0);
	if (!access_ok(vec, pages))
		return -EFAULT;
	tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;
	while (pages) {
		mmap_read_lock(current->mm);
		retval = do_mincore(start, min(pages, PAGE_SIZE), tmp);
		mmap_read_unlock(current->mm);
		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec += retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(mincore)
