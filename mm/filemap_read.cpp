/* Buffered read: copying file data out of page-cache folios.
 *
 * A read looks up a batch of folios over its range without locks (the
 * folios are pinned by references, not locked, while copied), starts
 * readahead on a miss or on the folio carrying the readahead flag, reads
 * a missing folio itself when readahead brought nothing, and waits for
 * folios under I/O. The file size is read only once the folios are up to
 * date, so bytes a racing truncation cut off are never copied.
 *
 * New folios are created and read only under the mapping's invalidate
 * lock held shared, so a file system that holds it exclusively (hole
 * punch, block truncation) sees no folio appear in the range it frees.
 *
 * The same file serves kernel users that need one folio of a mapping up
 * to date (read_cache_folio and its page and gfp forms). */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/pagemap.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/splice.h>
#include <korvu/readahead.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/uio.h>

#include "filemap_internal.h"
#include "readahead_internal.h"

/* A lookup never takes more folios than this at once. */
static constexpr unsigned int READ_BATCH_MAX = PAGEVEC_SIZE;

static void read_batch_release(struct folio_batch *fbatch)
{
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		folio_put(fbatch->folios[i]);
	folio_batch_init(fbatch);
}

/* Fills fbatch with referenced folios from index up to max, stopping
 * after the first folio that needs work (not up to date, or carrying the
 * readahead flag), so that the data before it is copied without waiting. */
static void filemap_get_read_batch(struct address_space *mapping, pgoff_t index, pgoff_t max,
				   struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, index);
	struct folio *folio;

	rcu_read_lock();
	for (folio = static_cast<struct folio *>(xas_load(&xas)); folio;
	     folio = static_cast<struct folio *>(xas_next(&xas))) {
		if (xas_retry(&xas, folio))
			continue;
		if (xas.xa_index > max || xa_is_value(folio) || xa_is_sibling(folio))
			break;
		if (!folio_try_get(folio))
			goto retry;
		if (unlikely(folio != xas_reload(&xas)))
			goto put_folio;

		if (!folio_batch_add(fbatch, folio))
			break;
		if (!folio_test_uptodate(folio) || folio_test_readahead(folio))
			break;
		xas_advance(&xas, folio_next_index(folio) - 1);
		continue;
put_folio:
		folio_put(folio);
retry:
		xas_reset(&xas);
	}
	rcu_read_unlock();
}

/* Reads a locked folio that is not up to date with filler and waits for
 * the read. 0 when the folio came up to date. */
extern "C" int filemap_read_folio(struct file *file, int (*filler)(struct file *, struct folio *),
				  struct folio *folio)
{
	bool workingset = folio_test_workingset(folio);
	unsigned long pflags;
	int error;

	/* Re-reading data evicted a moment ago is memory pressure. */
	if (workingset)
		psi_memstall_enter(&pflags);
	error = filler(file, folio);
	if (workingset)
		psi_memstall_leave(&pflags);
	if (error)
		return error;

	error = folio_wait_bit_killable(folio, PG_locked);
	if (error)
		return error;
	if (folio_test_uptodate(folio))
		return 0;
	/* The file system could not read it: read less ahead from now on. */
	if (file)
		file->f_ra.ra_pages /= 4;
	return -EIO;
}

/* Whether the part of a locked folio the request covers is up to date. */
static bool filemap_range_uptodate(struct address_space *mapping, loff_t pos, size_t count, struct folio *folio,
				   bool need_uptodate)
{
	if (folio_test_uptodate(folio))
		return true;
	/* A whole folio is needed. */
	if (need_uptodate)
		return false;
	if (!mapping->a_ops->is_partially_uptodate)
		return false;
	if (mapping->host->i_blkbits >= PAGE_SHIFT + folio_order(folio))
		return false;

	if (folio_pos(folio) > pos) {
		loff_t skip = folio_pos(folio) - pos;
		count = (loff_t)count > skip ? count - (size_t)skip : 0;
		pos = 0;
	} else {
		pos -= folio_pos(folio);
	}
	return mapping->a_ops->is_partially_uptodate(folio, (size_t)pos, count);
}

/* Queues the request's own wait entry on a locked folio instead of
 * sleeping; true when the lock was taken after all. */
static bool filemap_lock_async(struct folio *folio, struct wait_page_queue *wait)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	bool locked;

	wait->folio = folio;
	wait->bit_nr = PG_locked;

	spin_lock_irq(&q->lock);
	__add_wait_queue_entry_tail(q, &wait->wait);
	folio_set_waiters(folio);
	locked = folio_trylock(folio);
	/* Taken meanwhile: no wake-up is wanted any more. */
	if (locked)
		__remove_wait_queue(q, &wait->wait);
	spin_unlock_irq(&q->lock);
	return locked;
}

/* Brings the last folio of a batch up to date. 0, AOP_TRUNCATED_PAGE
 * (the folio's reference is gone; look it up again) or an error. */
static int filemap_update_page(struct kiocb *iocb, struct address_space *mapping, size_t count,
			       struct folio *folio, bool need_uptodate)
{
	int error;

	if (iocb->ki_flags & KI_F_NOWAIT) {
		if (!down_read_trylock(&mapping->invalidate_lock))
			return -EAGAIN;
	} else {
		down_read(&mapping->invalidate_lock);
	}

	if (!folio_trylock(folio)) {
		if (iocb->ki_flags & (KI_F_NOWAIT | KI_F_NOIO)) {
			error = -EAGAIN;
			goto unlock_mapping;
		}
		if (!(iocb->ki_flags & KI_F_WAITQ)) {
			/* Sleep until it is unlocked, then look it up again:
			 * it may be gone or replaced by then. */
			up_read(&mapping->invalidate_lock);
			folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, DROP);
			return AOP_TRUNCATED_PAGE;
		}
		if (!filemap_lock_async(folio, iocb->ki_waitq)) {
			error = -EQUEUED;
			goto unlock_mapping;
		}
	}

	error = AOP_TRUNCATED_PAGE;
	if (!folio->mapping)
		goto unlock;

	error = 0;
	if (filemap_range_uptodate(mapping, iocb->ki_pos, count, folio, need_uptodate))
		goto unlock;

	error = -EAGAIN;
	if (iocb->ki_flags & (KI_F_NOIO | KI_F_NOWAIT | KI_F_WAITQ))
		goto unlock;

	/* The filler unlocks the folio. */
	error = filemap_read_folio(iocb->ki_filp, mapping->a_ops->read_folio, folio);
	goto unlock_mapping;
unlock:
	folio_unlock(folio);
unlock_mapping:
	up_read(&mapping->invalidate_lock);
	if (error == AOP_TRUNCATED_PAGE)
		folio_put(folio);
	return error;
}

/* Creates and reads the folio at the request's position when readahead
 * brought none. */
static int filemap_create_folio(struct kiocb *iocb, struct folio_batch *fbatch)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	const unsigned int min_order = mapping_min_folio_order(mapping);
	struct folio *folio;
	int error;

	folio = filemap_alloc_folio(mapping_gfp_mask(mapping), min_order);
	if (!folio)
		return -ENOMEM;

	pgoff_t index = (pgoff_t)(iocb->ki_pos >> (PAGE_SHIFT + min_order)) << min_order;

	down_read(&mapping->invalidate_lock);
	error = filemap_add_folio(mapping, folio, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
	if (error == -EEXIST)
		error = AOP_TRUNCATED_PAGE;
	if (!error)
		error = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
	up_read(&mapping->invalidate_lock);

	if (error) {
		folio_put(folio);
		return error;
	}
	folio_batch_add(fbatch, folio);
	return 0;
}

/* Fills fbatch with up-to-date folios from the request's position,
 * starting readahead as the reader goes. 0 with at least one folio, or
 * an error. */
static int filemap_get_pages(struct kiocb *iocb, size_t count, struct folio_batch *fbatch, bool need_uptodate)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	struct file_ra_state *ra = &filp->f_ra;
	const pgoff_t index = (pgoff_t)(iocb->ki_pos >> PAGE_SHIFT);
	const pgoff_t last_index = (pgoff_t)((iocb->ki_pos + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct folio *folio;
	int err = 0;

retry:
	if (fatal_signal_pending(current))
		return -EINTR;

	filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & KI_F_NOIO)
			return -EAGAIN;

		DEFINE_READAHEAD(ractl, filp, ra, mapping, index);
		if (iocb->ki_flags & KI_F_NOWAIT) {
			unsigned int noio = memalloc_noio_save();
			page_cache_sync_ra(&ractl, last_index - index);
			memalloc_noio_restore(noio);
		} else {
			page_cache_sync_ra(&ractl, last_index - index);
		}
		filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	}
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & (KI_F_NOWAIT | KI_F_WAITQ))
			return -EAGAIN;
		err = filemap_create_folio(iocb, fbatch);
		if (err == AOP_TRUNCATED_PAGE)
			goto retry;
		return err;
	}

	folio = fbatch->folios[folio_batch_count(fbatch) - 1];
	if (folio_test_readahead(folio)) {
		if (iocb->ki_flags & KI_F_NOIO) {
			err = -EAGAIN;
			goto err;
		}
		DEFINE_READAHEAD(ractl, filp, ra, mapping, folio->index);
		page_cache_async_ra(&ractl, folio, last_index - folio->index);
	}
	if (!folio_test_uptodate(folio)) {
		/* The folios before it can be returned at once. */
		if ((iocb->ki_flags & KI_F_WAITQ) && folio_batch_count(fbatch) > 1)
			iocb->ki_flags |= KI_F_NOWAIT;
		err = filemap_update_page(iocb, mapping, count, folio, need_uptodate);
		if (err)
			goto err;
	}
	return 0;

err:
	if (err != AOP_TRUNCATED_PAGE)
		folio_put(folio);
	fbatch->nr--;
	if (folio_batch_count(fbatch))
		return 0;
	if (err == AOP_TRUNCATED_PAGE)
		goto retry;
	return err;
}

extern "C" ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read)
{
	struct file *filp = iocb->ki_filp;
	struct file_ra_state *ra = &filp->f_ra;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	const loff_t maxbytes = inode->i_sb->s_maxbytes;
	struct folio_batch fbatch;
	loff_t last_pos = ra->prev_pos;
	loff_t isize;
	int error = 0;

	if (unlikely(iocb->ki_pos >= maxbytes))
		return 0;
	if (unlikely(!iov_iter_count(iter)))
		return 0;
	iov_iter_truncate(iter, (u64)(maxbytes - iocb->ki_pos));
	folio_batch_init(&fbatch);

	do {
		cond_resched();

		/* Once data was copied, the request can no longer be queued. */
		if ((iocb->ki_flags & KI_F_WAITQ) && already_read)
			iocb->ki_flags |= KI_F_NOWAIT;

		if (unlikely(iocb->ki_pos >= i_size_read(inode)))
			break;

		error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch, false);
		if (error < 0)
			break;

		/* Only now, with the folios up to date, does the size tell
		 * which of their bytes are data. */
		isize = i_size_read(inode);
		if (unlikely(iocb->ki_pos >= isize)) {
			read_batch_release(&fbatch);
			break;
		}
		const loff_t end_offset = min(isize, iocb->ki_pos + (loff_t)iov_iter_count(iter));

		/* Small reads inside one folio mark it accessed only once. */
		const loff_t first_size = (loff_t)folio_size(fbatch.folios[0]);
		if (iocb->ki_pos / first_size != (last_pos - 1) / first_size)
			folio_mark_accessed(fbatch.folios[0]);

		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];

			if (folio_pos(folio) >= end_offset)
				break;
			if (i > 0)
				folio_mark_accessed(folio);

			const size_t offset = (size_t)(iocb->ki_pos - folio_pos(folio));
			const size_t bytes = (size_t)min(end_offset - iocb->ki_pos, (loff_t)(folio_size(folio) - offset));
			const size_t copied = copy_page_to_iter(&folio->page, offset, bytes, iter);

			already_read += copied;
			iocb->ki_pos += copied;
			last_pos = iocb->ki_pos;
			if (copied < bytes) {
				error = -EFAULT;
				break;
			}
		}
		read_batch_release(&fbatch);
	} while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

	if (!(filp->f_flags & OF_NOATIME))
		touch_atime(&filp->f_path);
	ra->prev_pos = last_pos;
	return already_read ? already_read : error;
}

extern "C" ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;

	if (!count)
		return 0;
	if (iocb->ki_flags & KI_F_DIRECT) {
		struct file *file = iocb->ki_filp;
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;

		/* The device must hold what the cache has dirty. */
		retval = kiocb_write_and_wait(iocb, count);
		if (retval < 0)
			return retval;
		if (!(file->f_flags & OF_NOATIME))
			touch_atime(&file->f_path);

		retval = mapping->a_ops->direct_IO(iocb, iter);
		if (retval > 0) {
			iocb->ki_pos += retval;
			count -= (size_t)retval;
		}
		if (retval != -EIOCBQUEUED)
			iov_iter_revert(iter, count - iov_iter_count(iter));

		/* Errors, a full read and the end of the file end here; a
		 * short direct read goes on through the cache. */
		if (retval < 0 || !count || (inode->i_flags & S_DAX) || iocb->ki_pos >= i_size_read(inode))
			return retval;
	}
	return filemap_read(iocb, iter, retval);
}

extern "C" size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos, size_t size)
{
	size_t spliced = 0, offset = (size_t)(fpos & (loff_t)(folio_size(folio) - 1));
	struct page *page = folio_page(folio, offset / PAGE_SIZE);

	size = min(size, folio_size(folio) - offset);
	offset %= PAGE_SIZE;
	while (spliced < size && !pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		size_t part = min_t(size_t, PAGE_SIZE - offset, size - spliced);

		*buf = (struct pipe_buffer){
			.page = page,
			.offset = (unsigned int)offset,
			.len = (unsigned int)part,
			.ops = &page_cache_pipe_buf_ops,
		};
		folio_get(folio);
		pipe->head++;
		page++;
		spliced += part;
		offset = 0;
	}
	return spliced;
}

extern "C" ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				       unsigned int flags)
{
	struct folio_batch fbatch;
	struct kiocb iocb;
	size_t total_spliced = 0, used, npages;
	loff_t isize, end_offset;
	int error = 0;

	if (unlikely(*ppos >= in->f_mapping->host->i_sb->s_maxbytes))
		return 0;
	init_sync_kiocb(&iocb, in);
	iocb.ki_pos = *ppos;

	/* No more than the pipe's free slots hold, a page each. */
	used = pipe_occupancy(pipe->head, pipe->tail);
	npages = used < pipe->max_usage ? pipe->max_usage - used : 0;
	len = min_t(size_t, len, npages * PAGE_SIZE);
	folio_batch_init(&fbatch);

	do {
		cond_resched();
		if (*ppos >= i_size_read(in->f_mapping->host))
			break;
		iocb.ki_pos = *ppos;
		error = filemap_get_pages(&iocb, len, &fbatch, true);
		if (error < 0)
			break;
		/* The size, read only now, says which bytes are data. */
		isize = i_size_read(in->f_mapping->host);
		if (unlikely(*ppos >= isize))
			break;
		end_offset = min_t(loff_t, isize, *ppos + (loff_t)len);

		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			size_t n;

			if (folio_pos(folio) >= end_offset)
				goto out;
			folio_mark_accessed(folio);
			n = min_t(loff_t, len, isize - *ppos);
			n = splice_folio_into_pipe(pipe, folio, *ppos, n);
			if (!n)
				goto out;
			len -= n;
			total_spliced += n;
			*ppos += (loff_t)n;
			in->f_ra.prev_pos = *ppos;
			if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
				goto out;
		}
		read_batch_release(&fbatch);
	} while (len);

out:
	read_batch_release(&fbatch);
	if (!(in->f_flags & OF_NOATIME))
		touch_atime(&in->f_path);
	return total_spliced ? (ssize_t)total_spliced : error;
}

/* The folio at index as one needing a read: a new one, locked and in the
 * cache, or a cached one locked and still not up to date. NULL when the
 * cached one turned out up to date (*folio then holds it, referenced and
 * unlocked), an error pointer on failure, and *again when the lookup must
 * be repeated. */
static struct folio *read_cache_claim(struct address_space *mapping, pgoff_t index, gfp_t gfp, struct folio **folio,
				      bool *again)
{
	struct folio *f = filemap_get_folio(mapping, index);
	int err;

	*again = false;
	if (IS_ERR(f)) {
		f = filemap_alloc_folio(gfp, mapping_min_folio_order(mapping));
		if (!f)
			return static_cast<struct folio *>(ERR_PTR(-ENOMEM));
		err = filemap_add_folio(mapping, f, mapping_align_index(mapping, index), gfp);
		if (unlikely(err)) {
			folio_put(f);
			*again = err == -EEXIST;
			return static_cast<struct folio *>(ERR_PTR(err));
		}
		return f;
	}

	*folio = f;
	if (folio_test_uptodate(f))
		return nullptr;
	if (!folio_trylock(f)) {
		/* Sleep until it is unlocked, then look again. */
		folio_wait_bit_common(f, PG_locked, TASK_UNINTERRUPTIBLE, DROP);
		*again = true;
		return nullptr;
	}
	/* Truncated while the lock was awaited. */
	if (!f->mapping) {
		folio_unlock(f);
		folio_put(f);
		*again = true;
		return nullptr;
	}
	if (folio_test_uptodate(f)) {
		folio_unlock(f);
		return nullptr;
	}
	return f;
}

/* Looks up or reads the folio at index; referenced, unlocked and up to
 * date, or an error pointer. */
static struct folio *do_read_cache_folio(struct address_space *mapping, pgoff_t index,
					 int (*filler)(struct file *, struct folio *), struct file *file, gfp_t gfp)
{
	if (!filler)
		filler = mapping->a_ops->read_folio;

	for (;;) {
		struct folio *folio = nullptr, *to_read;
		bool again;
		int err;

		to_read = read_cache_claim(mapping, index, gfp, &folio, &again);
		if (again)
			continue;
		if (IS_ERR(to_read))
			return to_read;
		if (to_read) {
			err = filemap_read_folio(file, filler, to_read);
			if (err) {
				folio_put(to_read);
				if (err == AOP_TRUNCATED_PAGE)
					continue;
				return static_cast<struct folio *>(ERR_PTR(err));
			}
			folio = to_read;
		}
		folio_mark_accessed(folio);
		return folio;
	}
}

extern "C" struct folio *read_cache_folio(struct address_space *mapping, pgoff_t index,
					  int (*filler)(struct file *, struct folio *), struct file *file)
{
	return do_read_cache_folio(mapping, index, filler, file, mapping_gfp_mask(mapping));
}

extern "C" struct folio *mapping_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

static struct page *folio_page_or_error(struct folio *folio, pgoff_t index)
{
	if (IS_ERR(folio))
		return static_cast<struct page *>(static_cast<void *>(folio));
	return folio_file_page(folio, index);
}

extern "C" struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
					int (*filler)(struct file *, struct folio *), struct file *file)
{
	return folio_page_or_error(do_read_cache_folio(mapping, index, filler, file, mapping_gfp_mask(mapping)), index);
}

extern "C" struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return folio_page_or_error(do_read_cache_folio(mapping, index, nullptr, nullptr, gfp), index);
}
