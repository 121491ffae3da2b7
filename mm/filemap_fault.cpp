/* Page-cache faults: the generic fault operations of file mappings.
 *
 * filemap_fault returns the locked folio for the faulting index, reading
 * it in if needed and steering readahead by the region's access hints and
 * the file's miss counter (f_ra.mmap_miss). filemap_map_pages maps,
 * without sleeping, the cached up-to-date neighbours of a faulting page.
 * filemap_page_mkwrite dirties a page on the first write through a
 * shared mapping.
 *
 * Faults run under the mmap read lock or the region's own lock. They give
 * that lock up only to sleep on I/O, after pinning the file so that the
 * mapping stays alive, and then always answer VM_FAULT_RETRY.
 * invalidate_lock is held shared whenever a folio might be created or
 * read, so that hole punching cannot race with bringing data in.
 *
 * There is no trace framework, so the fault and fault-around events are
 * not emitted, and no memory control groups to count major faults in. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/readahead.h>
#include <korvu/rwsem.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>
#include <uapi/korvu/fcntl.h>

#include "filemap_internal.h"

constexpr unsigned int MMAP_LOTSAMISS = 100;
constexpr unsigned int MMAP_MISS_MAX = 1000;
constexpr unsigned int FAULT_PMD_ORDER = 9;
constexpr unsigned long FAULT_PMD_NR = 1UL << FAULT_PMD_ORDER;

static bool in_range(unsigned long val, unsigned long start, unsigned long len) { return val - start < len; }

/* The file's size in pages, a partial last page counting as one. */
static pgoff_t file_pages(struct inode *inode) { return (pgoff_t)DIV_ROUND_UP((u64)i_size_read(inode), PAGE_SIZE); }

extern "C" struct file *maybe_unlock_mmap_for_io(struct vm_fault *vmf, struct file *fpin)
{
	unsigned int flags = vmf->flags;

	if (fpin)
		return fpin;
	/* Only a first try that may wait gives the lock up. */
	if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY &&
	    !(flags & FAULT_FLAG_TRIED)) {
		fpin = vmf->vma->vm_file;
		if (atomic_long_fetch_add(1, &fpin->f_count) == 0)
			WARN_ONCE(1, "struct file::f_count incremented from zero; use-after-free condition present!\n");
		release_fault_lock(vmf);
	}
	return fpin;
}

/* Readahead for a fault that found its folio: the next window starts
 * when the fault reaches the marker. */
static struct file *do_async_mmap_readahead(struct vm_fault *vmf, struct folio *folio)
{
	struct file *file = vmf->vma->vm_file;
	struct file_ra_state *ra = &file->f_ra;
	DEFINE_READAHEAD(ractl, file, ra, file->f_mapping, vmf->pgoff);
	struct file *fpin = nullptr;
	unsigned int mmap_miss;

	if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return fpin;
	mmap_miss = READ_ONCE(ra->mmap_miss);
	if (mmap_miss)
		WRITE_ONCE(ra->mmap_miss, --mmap_miss);
	if (folio_test_readahead(folio)) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		page_cache_async_ra(&ractl, folio, ra->ra_pages);
	}
	return fpin;
}

/* Readahead for a fault that missed. */
static struct file *do_sync_mmap_readahead(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct file_ra_state *ra = &file->f_ra;
	struct address_space *mapping = file->f_mapping;
	DEFINE_READAHEAD(ractl, file, ra, mapping, vmf->pgoff);
	unsigned long vm_flags = vmf->vma->vm_flags;
	struct file *fpin = nullptr;
	unsigned int mmap_miss;

	if (vm_flags & VM_HUGEPAGE) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		ractl._index &= ~(FAULT_PMD_NR - 1);
		ra->size = (vm_flags & VM_RAND_READ) ? FAULT_PMD_NR : 2 * FAULT_PMD_NR;
		ra->async_size = FAULT_PMD_NR;
		ra->start = ractl._index;
		page_cache_ra_order(&ractl, ra, FAULT_PMD_ORDER);
		return fpin;
	}
	if ((vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return fpin;
	if (vm_flags & VM_SEQ_READ) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		page_cache_sync_ra(&ractl, ra->ra_pages);
		return fpin;
	}

	mmap_miss = READ_ONCE(ra->mmap_miss);
	if (mmap_miss < MMAP_MISS_MAX)
		WRITE_ONCE(ra->mmap_miss, ++mmap_miss);
	/* Mostly missing: this mapping is read at random. */
	if (mmap_miss > MMAP_LOTSAMISS)
		return fpin;

	/* Read around the fault. */
	fpin = maybe_unlock_mmap_for_io(vmf, fpin);
	ra->start = vmf->pgoff > ra->ra_pages / 2 ? vmf->pgoff - ra->ra_pages / 2 : 0;
	ra->size = ra->ra_pages;
	ra->async_size = ra->ra_pages / 4;
	ractl._index = ra->start;
	page_cache_ra_order(&ractl, ra, 0);
	return fpin;
}

/* A locked region may already have an entry where the fault saw none;
 * then there is nothing to read. */
static vm_fault_t filemap_fault_recheck_pte_none(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = 0;
	pte_t *ptep;

	if (!(vma->vm_flags & VM_LOCKED))
		return 0;
	if (!(vmf->flags & FAULT_FLAG_ORIG_PTE_VALID))
		return 0;

	ptep = pte_offset_map(vmf->pmd, vmf->address);
	if (unlikely(!ptep))
		return VM_FAULT_NOPAGE;
	if (unlikely(!pte_none(ptep_get(ptep)))) {
		ret = VM_FAULT_NOPAGE;
	} else {
		spin_lock(vmf->ptl);
		if (unlikely(!pte_none(ptep_get(ptep))))
			ret = VM_FAULT_NOPAGE;
		spin_unlock(vmf->ptl);
	}
	pte_unmap(ptep);
	return ret;
}

/* Locks the folio for the fault, giving the fault lock up rather than
 * sleeping under it where allowed. False: the fault is to be retried
 * (*fpin set if the file was pinned, the lock then released). */
static bool lock_folio_maybe_drop_mmap(struct vm_fault *vmf, struct folio *folio, struct file **fpin)
{
	if (folio_trylock(folio))
		return true;
	/* Asked not to wait: retry with the lock still held. */
	if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
		return false;

	*fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
	if (vmf->flags & FAULT_FLAG_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			/* A fatal signal: the caller sees it after the retry,
			 * without the lock. */
			if (!*fpin)
				release_fault_lock(vmf);
			return false;
		}
	} else {
		__folio_lock(folio);
	}
	return true;
}

extern "C" vm_fault_t filemap_fault(struct vm_fault *vmf)
{
	int error;
	struct file *file = vmf->vma->vm_file;
	struct file *fpin = nullptr;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	pgoff_t max_idx, index = vmf->pgoff;
	struct folio *folio;
	vm_fault_t ret = 0;
	bool mapping_locked = false;

	max_idx = file_pages(inode);
	if (unlikely(index >= max_idx))
		return VM_FAULT_SIGBUS;

	folio = filemap_get_folio(mapping, index);
	if (likely(!IS_ERR(folio))) {
		/* Only a first try starts readahead: a retry already did. */
		if (!(vmf->flags & FAULT_FLAG_TRIED))
			fpin = do_async_mmap_readahead(vmf, folio);
		if (unlikely(!folio_test_uptodate(folio))) {
			down_read(&mapping->invalidate_lock);
			mapping_locked = true;
		}
	} else {
		ret = filemap_fault_recheck_pte_none(vmf);
		if (unlikely(ret))
			return ret;

		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
		fpin = do_sync_mmap_readahead(vmf);
retry_find:
		if (!mapping_locked) {
			down_read(&mapping->invalidate_lock);
			mapping_locked = true;
		}
		folio = __filemap_get_folio(mapping, index, FGP_CREATE | FGP_FOR_FAULT, vmf->gfp_mask);
		if (IS_ERR(folio)) {
			if (fpin)
				goto out_retry;
			up_read(&mapping->invalidate_lock);
			return VM_FAULT_OOM;
		}
	}

	if (!lock_folio_maybe_drop_mmap(vmf, folio, &fpin))
		goto out_retry;

	/* Truncated meanwhile? */
	if (unlikely(folio->mapping != mapping)) {
		folio_unlock(folio);
		folio_put(folio);
		goto retry_find;
	}
	VM_BUG_ON_FOLIO(!folio_contains(folio, index), folio);

	if (unlikely(!folio_test_uptodate(folio))) {
		/* It was up to date at lookup and is not now: look again,
		 * this time under invalidate_lock. */
		if (!mapping_locked) {
			folio_unlock(folio);
			folio_put(folio);
			goto retry_find;
		}
		goto page_not_uptodate;
	}

	/* The mmap lock was given up: the fault repeats and finds the
	 * folio. */
	if (fpin) {
		folio_unlock(folio);
		goto out_retry;
	}
	if (mapping_locked)
		up_read(&mapping->invalidate_lock);

	/* The size again, now that the folio is locked. */
	max_idx = file_pages(inode);
	if (unlikely(index >= max_idx)) {
		folio_unlock(folio);
		folio_put(folio);
		return VM_FAULT_SIGBUS;
	}

	vmf->page = folio_file_page(folio, index);
	return ret | VM_FAULT_LOCKED;

page_not_uptodate:
	/* Readahead failed or was not started: read this one folio
	 * synchronously, once more. */
	fpin = maybe_unlock_mmap_for_io(vmf, fpin);
	error = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
	if (fpin)
		goto out_retry;
	folio_put(folio);

	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	up_read(&mapping->invalidate_lock);
	return VM_FAULT_SIGBUS;

out_retry:
	if (!IS_ERR(folio))
		folio_put(folio);
	if (mapping_locked)
		up_read(&mapping->invalidate_lock);
	if (fpin)
		fput(fpin);
	return ret | VM_FAULT_RETRY;
}

/* A huge entry, if the folio can have one. True: this step mapped
 * something (or found it mapped) and the fault-around is done. */
static bool filemap_map_pmd(struct vm_fault *vmf, struct folio *folio, pgoff_t start)
{
	struct mm_struct *mm = vmf->vma->vm_mm;

	if (pmd_trans_huge(*vmf->pmd)) {
		folio_unlock(folio);
		folio_put(folio);
		return true;
	}
	if (pmd_none(*vmf->pmd) && folio_test_large(folio) && folio_order(folio) >= FAULT_PMD_ORDER) {
		struct page *page = folio_file_page(folio, start);
		vm_fault_t ret = do_set_pmd(vmf, page);

		if (!ret) {
			/* The mapping took the reference. */
			folio_unlock(folio);
			return true;
		}
	}
	if (pmd_none(*vmf->pmd) && vmf->prealloc_pte)
		pmd_install(mm, vmf->pmd, &vmf->prealloc_pte);
	return false;
}

/* The next folio fault-around may map: present, up to date, not a
 * readahead marker, lockable without waiting, still this mapping's and
 * within the file. Returned locked and referenced. */
static struct folio *next_uptodate_folio(struct xa_state *xas, struct address_space *mapping, pgoff_t end_pgoff)
{
	struct folio *folio = (struct folio *)xas_next_entry(xas, end_pgoff);
	pgoff_t max_idx;

	do {
		if (!folio)
			return nullptr;
		if (xas_retry(xas, folio))
			continue;
		if (xa_is_value(folio))
			continue;
		if (!folio_try_get(folio))
			continue;
		if (folio_test_locked(folio))
			goto skip;
		/* Moved between the load and the reference? */
		if (unlikely(folio != xas_reload(xas)))
			goto skip;
		if (!folio_test_uptodate(folio) || folio_test_readahead(folio))
			goto skip;
		if (!folio_trylock(folio))
			goto skip;
		if (folio->mapping != mapping)
			goto unlock;
		if (!folio_test_uptodate(folio))
			goto unlock;
		max_idx = file_pages(mapping->host);
		if (xas->xa_index >= max_idx)
			goto unlock;
		return folio;
unlock:
		folio_unlock(folio);
skip:
		folio_put(folio);
	} while ((folio = (struct folio *)xas_next_entry(xas, end_pgoff)) != nullptr);
	return nullptr;
}

/* Maps the pages [start, start + nr_pages) of a large folio that are not
 * poisoned and whose entries are empty, one run per page-table update. */
static vm_fault_t filemap_map_folio_range(struct vm_fault *vmf, struct folio *folio, unsigned long start,
					  unsigned long addr, unsigned int nr_pages, unsigned long *rss,
					  unsigned int *mmap_miss)
{
	vm_fault_t ret = 0;
	struct page *page = folio_page(folio, start);
	unsigned int count = 0;
	pte_t *old_ptep = vmf->pte;

	do {
		if (PageHWPoison(page + count))
			goto skip;
		/* Pages of the working set do not count as misses. */
		if (!folio_test_workingset(folio))
			(*mmap_miss)++;
		if (!pte_none(ptep_get(&vmf->pte[count])))
			goto skip;
		count++;
		continue;
skip:
		if (count) {
			set_pte_range(vmf, folio, page, count, addr);
			*rss += count;
			page_ref_add(&folio->page, (int)count);
			if (in_range(vmf->address, addr, count * PAGE_SIZE))
				ret = VM_FAULT_NOPAGE;
		}
		count++;
		page += count;
		vmf->pte += count;
		addr += count * PAGE_SIZE;
		count = 0;
	} while (--nr_pages > 0);

	if (count) {
		set_pte_range(vmf, folio, page, count, addr);
		*rss += count;
		page_ref_add(&folio->page, (int)count);
		if (in_range(vmf->address, addr, count * PAGE_SIZE))
			ret = VM_FAULT_NOPAGE;
	}
	vmf->pte = old_ptep;
	return ret;
}

static vm_fault_t filemap_map_order0_folio(struct vm_fault *vmf, struct folio *folio, unsigned long addr,
					   unsigned long *rss, unsigned int *mmap_miss)
{
	struct page *page = &folio->page;

	if (PageHWPoison(page))
		return 0;
	if (!folio_test_workingset(folio))
		(*mmap_miss)++;
	if (!pte_none(ptep_get(vmf->pte)))
		return 0;
	set_pte_range(vmf, folio, page, 1, addr);
	(*rss)++;
	page_ref_add(&folio->page, 1);
	return vmf->address == addr ? VM_FAULT_NOPAGE : 0;
}

extern "C" vm_fault_t filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
	struct vm_area_struct *vma = vmf->vma;
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	pgoff_t file_end, last_pgoff = start_pgoff;
	unsigned long addr;
	XA_STATE(xas, &mapping->i_pages, start_pgoff);
	struct folio *folio;
	vm_fault_t ret = 0;
	unsigned long rss = 0;
	unsigned int nr_pages = 0, mmap_miss = 0, mmap_miss_saved;
	int type = MM_FILEPAGES;

	rcu_read_lock();
	file_end = file_pages(mapping->host) - 1;
	if (end_pgoff > file_end)
		end_pgoff = file_end;

	folio = next_uptodate_folio(&xas, mapping, end_pgoff);
	if (!folio)
		goto out;

	/* Outside tmpfs a folio holding the file's last page is never
	 * mapped by one huge entry. */
	if ((shmem_mapping(mapping) || file_end >= folio_next_index(folio)) &&
	    filemap_map_pmd(vmf, folio, start_pgoff)) {
		ret = VM_FAULT_NOPAGE;
		goto out;
	}

	addr = vma->vm_start + ((start_pgoff - vma->vm_pgoff) << PAGE_SHIFT);
	vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
	if (!vmf->pte) {
		folio_unlock(folio);
		folio_put(folio);
		goto out;
	}
	type = folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES;

	do {
		unsigned long end;

		addr += (xas.xa_index - last_pgoff) << PAGE_SHIFT;
		vmf->pte += xas.xa_index - last_pgoff;
		last_pgoff = xas.xa_index;
		end = folio_next_index(folio) - 1;
		nr_pages = (unsigned int)(min(end, end_pgoff) - xas.xa_index + 1);

		if (!folio_test_large(folio))
			ret |= filemap_map_order0_folio(vmf, folio, addr, &rss, &mmap_miss);
		else
			ret |= filemap_map_folio_range(vmf, folio, xas.xa_index - folio->index, addr, nr_pages, &rss,
						       &mmap_miss);

		folio_unlock(folio);
		folio_put(folio);
	} while ((folio = next_uptodate_folio(&xas, mapping, end_pgoff)) != nullptr);
	add_mm_counter(vma->vm_mm, type, (long)rss);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
out:
	rcu_read_unlock();

	mmap_miss_saved = READ_ONCE(file->f_ra.mmap_miss);
	if (mmap_miss >= mmap_miss_saved)
		WRITE_ONCE(file->f_ra.mmap_miss, 0);
	else
		WRITE_ONCE(file->f_ra.mmap_miss, mmap_miss_saved - mmap_miss);
	return ret;
}

extern "C" vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
	struct address_space *mapping = vmf->vma->vm_file->f_mapping;
	struct folio *folio = page_folio(vmf->page);
	vm_fault_t ret = VM_FAULT_LOCKED;

	sb_start_pagefault(mapping->host->i_sb);
	file_update_time(vmf->vma->vm_file);
	folio_lock(folio);
	if (folio->mapping != mapping) {
		/* Truncated: the fault repeats. */
		folio_unlock(folio);
		ret = VM_FAULT_NOPAGE;
		goto out;
	}
	/* Dirty under the freeze protection, so that a freeze that starts
	 * now sees it and writes it back. */
	folio_mark_dirty(folio);
	folio_wait_stable(folio);
out:
	sb_end_pagefault(mapping->host->i_sb);
	return ret;
}

extern "C" {

const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;

	if (!mapping->a_ops->read_folio)
		return -ENOEXEC;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

} // extern "C"
