/* tmpfs data: removing ranges (truncation, hole punching, undoing a
 * failed preallocation), size changes, preallocation, and eviction.
 *
 * All three of truncation, punching and preallocation hold the inode
 * lock. Faults do not take it: they see a running punch through
 * inode->i_private (set and cleared under i_lock) and wait for it. Range
 * removal locks each folio and re-checks its mapping before truncating
 * it; the blocks of everything removed are given back by one
 * shmem_recalc_inode at the end. */
#include <korvu/attr.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/sched.h>
#include <korvu/posix_acl.h>
#include <korvu/shmem_fs.h>
#include <korvu/wait.h>
#include <korvu/xattr.h>

#include "filemap_internal.h"
#include "shmem_data.h"

constexpr int SHMEM_FALLOC_KEEP_SIZE = 0x01;
constexpr int SHMEM_FALLOC_PUNCH_HOLE = 0x02;

static void inode_inc_iversion(struct inode *inode) { inode_maybe_inc_iversion(inode, true); }

extern "C" {

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	pgoff_t end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	struct folio *folio;
	long nr_swaps_freed = 0;
	bool same_folio;
	pgoff_t index;

	if (lend == -1)
		end = (pgoff_t)-1;
	/* Preallocations past the new end no longer hold large folios. */
	if (info->fallocend > start && info->fallocend <= end && !unfalloc)
		info->fallocend = start;

	folio_batch_init(&fbatch);
	index = start;
	while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio = fbatch.folios[i];
			if (xa_is_value(folio)) {
				if (!unfalloc)
					nr_swaps_freed += shmem_free_swap(mapping, indices[i], end - 1, folio);
				continue;
			}
			/* Undoing a preallocation takes only what it left
			 * unwritten. */
			if (!unfalloc || !folio_test_uptodate(folio))
				truncate_inode_folio(mapping, folio);
			folio_unlock(folio);
		}
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
		folio_batch_init(&fbatch);
		cond_resched();
	}

	if (!unfalloc) {
		/* The folios at the two edges are zeroed over the range and
		 * stay if data outside it remains. */
		same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
		folio = shmem_get_partial_folio(inode, (pgoff_t)(lstart >> PAGE_SHIFT));
		if (folio) {
			same_folio = lend < folio_pos(folio) + (loff_t)folio_size(folio);
			folio_mark_dirty(folio);
			if (!truncate_inode_partial_folio(folio, lstart, lend)) {
				start = folio_next_index(folio);
				if (same_folio)
					end = folio->index;
			}
			folio_unlock(folio);
			folio_put(folio);
			folio = nullptr;
		}
		if (!same_folio)
			folio = shmem_get_partial_folio(inode, (pgoff_t)(lend >> PAGE_SHIFT));
		if (folio) {
			folio_mark_dirty(folio);
			if (!truncate_inode_partial_folio(folio, lstart, lend))
				end = folio->index;
			folio_unlock(folio);
			folio_put(folio);
		}
	}

	index = start;
	while (index < end) {
		cond_resched();
		if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			/* A truncation to the end makes sure that nothing
			 * came back behind it; a bounded range is done. */
			if (index == start || end != (pgoff_t)-1)
				break;
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio = fbatch.folios[i];
			if (xa_is_value(folio)) {
				long swaps_freed;

				if (unfalloc)
					continue;
				swaps_freed = shmem_free_swap(mapping, indices[i], end - 1, folio);
				if (!swaps_freed) {
					/* A larger entry over a border of the range
					 * stays (its part inside was zeroed above);
					 * one wholly inside is taken from its start;
					 * anything else was replaced by a page
					 * meanwhile: look again. */
					const int order = xa_get_order(&mapping->i_pages, indices[i]);
					const pgoff_t base = round_down(indices[i], 1UL << order);

					if (order > 0 && xa_is_value(xa_load(&mapping->i_pages, indices[i]))) {
						if (base < start || base + (1UL << order) - 1 > end - 1)
							continue;
						index = base;
					} else {
						index = indices[i];
					}
					break;
				}
				nr_swaps_freed += swaps_freed;
				continue;
			}

			folio_lock(folio);
			if (!unfalloc || !folio_test_uptodate(folio)) {
				if (folio->mapping != mapping) {
					folio_unlock(folio);
					index = indices[i];
					break;
				}
				if (!folio_test_large(folio)) {
					truncate_inode_folio(mapping, folio);
				} else if (truncate_inode_partial_folio(folio, lstart, lend)) {
					/* Split: start over to pick up the small
					 * folios. */
					if (!folio_test_large(folio)) {
						folio_unlock(folio);
						index = start;
						break;
					}
				}
			}
			folio_unlock(folio);
		}
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
		folio_batch_init(&fbatch);
	}

	shmem_recalc_inode(inode, 0, -nr_swaps_freed);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	inode_inc_iversion(inode);
}

} // extern "C"

/* A size change of a file that committed its size commits or returns the
 * difference. */
static int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & VM_NORESERVE)
		return 0;
	if (shmem_vm_acct(newsize) > shmem_vm_acct(oldsize))
		return security_vm_enough_memory_mm(current->mm, shmem_vm_acct(newsize) - shmem_vm_acct(oldsize));
	if (shmem_vm_acct(newsize) < shmem_vm_acct(oldsize))
		vm_unacct_memory(shmem_vm_acct(oldsize) - shmem_vm_acct(newsize));
	return 0;
}

extern "C" {

/*
 * No quota is kept on tmpfs, so an owner change has nothing to transfer;
 * a mode change rewrites the access list below.
 */
int shmem_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	bool update_mtime = false, update_ctime = true;
	int error;

	error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;

	if ((info->seals & SHMEM_SEAL_EXEC) && (attr->ia_valid & ATTR_MODE)) {
		if ((inode->i_mode ^ attr->ia_mode) & 0111)
			return -EPERM;
	}

	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;

		if ((newsize < oldsize && (info->seals & SHMEM_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & SHMEM_SEAL_GROW)))
			return -EPERM;

		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			i_size_write(inode, newsize);
			update_mtime = true;
		} else {
			update_ctime = false;
		}
		if (newsize <= oldsize) {
			loff_t holebegin = (loff_t)round_up((u64)newsize, PAGE_SIZE);

			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			/* Even at an unchanged size this zeroes the tail of
			 * the last page and drops preallocations past it. */
			if (info->alloced)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			/* Private copies made meanwhile go too. */
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}

	setattr_copy(idmap, inode, attr);
	/* A mode change rewrites the access list's owner, group class and
	 * other entries. */
	if (attr->ia_valid & ATTR_MODE) {
		error = posix_acl_chmod(idmap, dentry, inode->i_mode);
		if (error)
			return error;
	}
	if (update_ctime) {
		inode_set_ctime_current(inode);
		if (update_mtime)
			inode_set_mtime_to_ts(inode, inode_get_ctime(inode));
		inode_inc_iversion(inode);
	}
	return 0;
}

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_falloc shmem_falloc;
	pgoff_t start, index, end, undo_fallocend;
	int error;

	if (mode & ~(SHMEM_FALLOC_KEEP_SIZE | SHMEM_FALLOC_PUNCH_HOLE))
		return -EOPNOTSUPP;

	inode_lock(inode);

	if (mode & SHMEM_FALLOC_PUNCH_HOLE) {
		struct address_space *mapping = file->f_mapping;
		loff_t unmap_start = (loff_t)round_up((u64)offset, PAGE_SIZE);
		loff_t unmap_end = (loff_t)round_down((u64)(offset + len), PAGE_SIZE) - 1;
		DECLARE_WAIT_QUEUE_HEAD(shmem_falloc_waitq);

		if (info->seals & (SHMEM_SEAL_WRITE | SHMEM_SEAL_FUTURE_WRITE)) {
			error = -EPERM;
			goto out;
		}

		shmem_falloc.waitq = &shmem_falloc_waitq;
		shmem_falloc.start = (pgoff_t)((u64)unmap_start >> PAGE_SHIFT);
		shmem_falloc.next = (pgoff_t)((u64)(unmap_end + 1) >> PAGE_SHIFT);
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		if ((u64)unmap_end > (u64)unmap_start)
			unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);

		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		wake_up_all(&shmem_falloc_waitq);
		WARN_ON_ONCE(!list_empty(&shmem_falloc_waitq.head));
		spin_unlock(&inode->i_lock);
		error = 0;
		goto out;
	}

	error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((info->seals & SHMEM_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}

	start = (pgoff_t)(offset >> PAGE_SHIFT);
	end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
	/* Plainly too large for the mount: fail before allocating. */
	if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
		error = -ENOSPC;
		goto out;
	}

	shmem_falloc.waitq = nullptr;
	shmem_falloc.start = start;
	shmem_falloc.next = start;
	shmem_falloc.nr_falloced = 0;
	shmem_falloc.nr_unswapped = 0;
	spin_lock(&inode->i_lock);
	inode->i_private = &shmem_falloc;
	spin_unlock(&inode->i_lock);

	/* Large folios holding preallocated pages past end of file are
	 * not split away. */
	undo_fallocend = info->fallocend;
	if (info->fallocend < end)
		info->fallocend = end;

	for (index = start; index < end;) {
		struct folio *folio = nullptr;

		/* Only a fatal signal stops a long preallocation. */
		if (fatal_signal_pending(current))
			error = -EINTR;
		else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
			error = -ENOMEM;
		else
			error = shmem_get_folio(inode, index, offset + len, &folio, SGP_FALLOC);
		if (error) {
			/* Leave no trace: only folios this call left
			 * unwritten go, data and earlier preallocations
			 * stay. */
			info->fallocend = undo_fallocend;
			if (index > start)
				shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1,
						 true);
			goto undone;
		}

		index = folio_next_index(folio);
		/* The last index of all wraps to 0. */
		if (!index)
			index--;
		if (!folio_test_uptodate(folio))
			shmem_falloc.nr_falloced += index - shmem_falloc.next;
		shmem_falloc.next = index;

		/* Dirty, so that reclaim would keep rather than drop it. */
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
		cond_resched();
	}

	if (!(mode & SHMEM_FALLOC_KEEP_SIZE) && offset + len > inode->i_size)
		i_size_write(inode, offset + len);
undone:
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	spin_unlock(&inode->i_lock);
out:
	if (!error)
		file_modified(file);
	inode_unlock(inode);
	return error;
}

/* An inode on the swap list waits for swapoff to be done with it. */
void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	size_t freed = 0;

	/* Whatever owns pages in a tmpfs mapping: regular files, and the
	 * symlinks whose targets are too long for the inode itself. */
	if (shmem_mapping(inode->i_mapping)) {
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		mapping_set_exiting(inode->i_mapping);
		shmem_truncate_range(inode, 0, (loff_t)-1);
		if (!list_empty(&info->shrinklist)) {
			spin_lock(&sbinfo->shrinklist_lock);
			if (!list_empty(&info->shrinklist)) {
				list_del_init(&info->shrinklist);
				sbinfo->shrinklist_len--;
			}
			spin_unlock(&sbinfo->shrinklist_lock);
		}
		shmem_swaplist_evict(inode);
	}

	simple_xattrs_free(&info->xattrs, sbinfo->max_inodes ? &freed : nullptr);
	shmem_free_inode(inode->i_sb, freed);
	WARN_ON(inode->i_blocks);
	clear_inode(inode);
}

} // extern "C"
