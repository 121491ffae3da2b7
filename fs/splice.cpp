// Splicing: data moves between files and pipes, and between pipes, by
// handing page references from one side to the other.
//
// Into a pipe: a file's splice_read places buffers with splice_to_pipe or
// directly (page-cache files hand out their cached pages; other files are
// read through read_iter into fresh pages by copy_splice_read). Out of a
// pipe: __splice_from_pipe feeds buffers to an actor, and
// iter_file_splice_write writes a batch of buffers with one write_iter.
// Pipe to pipe: whole buffers move by moving their records; partial moves
// and tee share pages by reference.
//
// Every ring change happens under the pipe's mutex (pipe_lock, which does
// nothing for a task's private pipe); waits for data or room release it.
// Two pipes are locked together in address order, never one inside the
// other: the waits happen in the prep functions with both unlocked.
#include <korvu/bvec.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/pagemap.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/socket.h>
#include <korvu/slab.h>
#include <korvu/splice.h>
#include <korvu/swap.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>
#include <uapi/korvu/signal.h>

#ifndef POLL_IN
#define POLL_IN 1
#define POLL_OUT 2
#endif

// A ring slot is counted as one page of this size, so byte limits are free slots times
// SPLICE_PAGE.
constexpr unsigned int SPLICE_PAGE = 4096;
/* An inode accessed directly (DAX): always spliced through a copy. */
constexpr unsigned int S_DAX_FLAG = 0x2000;

// Rate-limited debug output and nothing more; the caller still has to return its own error.
static void warn_unsupported(struct file *file, const char *op)
{
	pr_debug_ratelimited("splice %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, file, current->pid,
			     current->comm);
}

// The comparison comes before the subtraction because the counts are unsigned. With max_usage 16
// and 3 slots in use the result is 13; with 17 in use a bare subtraction would wrap to a huge
// count, so 0 is returned.
static inline unsigned int pipe_free_slots(const struct pipe_inode_info *pipe)
{
	unsigned int used = pipe_occupancy(pipe->head, pipe->tail);

	return used < pipe->max_usage ? pipe->max_usage - used : 0;
}

static void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->rd_wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

// Some callers hold the pipe lock here and others have already released it, so this must not take
// the lock itself.
static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->wr_wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

extern "C" {

/* ---- buffer operations ---- */

int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);
	int err;

	// A cached page can be spliced before its read has finished. An uptodate folio needs no lock;
	// otherwise taking the folio lock waits for a read in progress, and the outcome is judged
	// afterwards.
	if (folio_test_uptodate(folio))
		return 0;
	folio_lock(folio);
	// The two failures are kept apart because the splice loops below turn -ENODATA into 0, an end
	// of data, while -EIO reaches the caller if nothing was moved before it.
	if (!folio->mapping)
		err = -ENODATA; /* truncated since it was spliced */
	else if (!folio_test_uptodate(folio))
		err = -EIO;
	else
		err = 0;
	folio_unlock(folio);
	return err;
}

void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	put_page(buf->page);
	// The flag describes the page just given up and must not outlive it in the buffer record.
	buf->flags &= ~PBUF_LRU;
}

// Takes the folio out of the page cache so that the caller can own it. On success the folio is
// returned still locked; on failure it is unlocked and the buffer stays usable as a shared page.
bool page_cache_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);
	struct address_space *mapping;

	folio_lock(folio);
	mapping = folio->mapping;
	// A folio without a mapping has already left the page cache, for instance by truncation, and
	// is not stolen.
	if (mapping) {
		WARN_ON(!folio_test_uptodate(folio));
		// Writeback has to end and filesystem-private data has to be released before the folio can
		// leave the cache. If either filemap_release_folio or remove_mapping refuses, the steal
		// fails.
		folio_wait_writeback(folio);
		if (filemap_release_folio(folio, GFP_KERNEL) && remove_mapping(mapping, folio)) {
			buf->flags |= PBUF_LRU;
			return true;
		}
	}
	folio_unlock(folio);
	return false;
}

// A page may be taken over only if it was given away with SPL_F_GIFT, which vmsplice_to_pipe
// records as PBUF_GIFT. Otherwise the process still regards the memory as its own.
bool user_page_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PBUF_GIFT))
		return false;
	buf->flags |= PBUF_LRU;
	return generic_pipe_buf_try_steal(pipe, buf);
}

// This is the one table here with a confirm step: a cached page may still be under read, or be
// truncated, while it sits in the pipe.
const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.try_steal = page_cache_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// User pages hold their data from the start, so there is nothing to confirm. The release function
// is the page-cache one because it also clears the PBUF_LRU flag set by the steal function above.
const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.confirm = nullptr,
	.release = page_cache_pipe_buf_release,
	.try_steal = user_page_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// Used by copy_splice_read, whose pages are filled before they enter the ring and belong to the
// pipe alone.
const struct pipe_buf_operations default_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = generic_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// Same as default_pipe_buf_ops, except that it offers no way to take the page over.
const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = nullptr,
	.get = generic_pipe_buf_get,
};

/* ---- into pipes ---- */

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	// The original count is kept because the loop counts spd->nr_pages down. With 5 pages and 3
	// free slots, pages 0 to 2 are placed, nr_pages ends at 2, and the loop at out hands pages 3
	// and 4 to spd_release.
	unsigned int spd_pages = (unsigned int)spd->nr_pages;
	unsigned int tail = pipe->tail, head = pipe->head;
	ssize_t ret = 0;
	int page_nr = 0;

	if (!spd_pages)
		return 0;
	// Without a reader the data could never be consumed. page_nr is still 0 at this point, so the
	// loop at out releases every page of the descriptor.
	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	while (!pipe_full(head, tail, pipe->max_usage)) {
		struct pipe_buffer *buf = pipe_buf(pipe, head);

		buf->page = spd->pages[page_nr];
		buf->offset = spd->partial[page_nr].offset;
		buf->len = spd->partial[page_nr].len;
		buf->private_ = spd->partial[page_nr].private_;
		buf->ops = spd->ops;
		buf->flags = 0;
		head++;
		pipe->head = head;
		page_nr++;
		ret += buf->len;
		if (!--spd->nr_pages)
			break;
	}
	// With no bytes placed the caller gets -EAGAIN, since 0 would read as end of file.
	if (!ret)
		ret = -EAGAIN;
out:
	while (page_nr < (int)spd_pages)
		spd->spd_release(spd, (unsigned int)page_nr++);
	return ret;
}

// Consumes the buffer's page reference whatever the outcome: on success the ring slot holds it, on
// failure it is released here. The caller must not drop that page again, and vmsplice_to_pipe
// counts on this.
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	unsigned int head = pipe->head, tail = pipe->tail;
	ssize_t ret;

	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe_full(head, tail, pipe->max_usage)) {
		ret = -EAGAIN;
	} else {
		*pipe_buf(pipe, head) = *buf;
		pipe->head = head + 1;
		return buf->len;
	}
	pipe_buf_release(pipe, buf);
	return ret;
}

// The caller first points spd->pages and spd->partial at arrays of SPLICE_STACK_PAGES entries.
// They stay in use for a small ring and are replaced by allocated ones for a larger ring. A
// successful call is paired with splice_shrink_spd.
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	// Read once and without the lock, so the ring may be resized later. nr_pages_max records the
	// size the arrays were made for, and splice_shrink_spd decides by that value, not by the pipe.
	unsigned int max_usage = READ_ONCE(pipe->max_usage);

	spd->nr_pages_max = max_usage;
	if (max_usage <= SPLICE_STACK_PAGES)
		return 0;
	spd->pages = (struct page **)kmalloc_array(max_usage, sizeof(struct page *), GFP_KERNEL);
	spd->partial = (struct partial_page *)kmalloc_array(max_usage, sizeof(struct partial_page), GFP_KERNEL);
	if (spd->pages && spd->partial)
		return 0;
	// Either allocation may have failed alone; kfree ignores a null pointer, so both are passed.
	kfree(spd->pages);
	kfree(spd->partial);
	return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	if (spd->nr_pages_max <= SPLICE_STACK_PAGES)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

// Fills fresh pages through read_iter and touches the ring only once the read has returned, so a
// failed read leaves the pipe as it was. The caller keeps the ring stable, by the pipe lock or by
// using a private pipe.
ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags)
{
	struct iov_iter to;
	struct bio_vec *bv;
	struct kiocb kiocb;
	struct page **pages;
	ssize_t ret;
	size_t used, npages, chunk, remain, keep = 0;

	used = pipe_occupancy(pipe->head, pipe->tail);
	npages = used < pipe->max_usage ? pipe->max_usage - used : 0;
	// With 13 free slots a request for 100000 bytes is cut to 13 * 4096 = 53248 and needs 13
	// pages, while a request for 5000 bytes stays whole and needs 2.
	len = min_t(size_t, len, npages * SPLICE_PAGE);
	npages = DIV_ROUND_UP(len, SPLICE_PAGE);

	// One allocation holds two arrays, the bio_vecs followed by the page pointers, so one kfree
	// frees both. It must be zeroed because alloc_pages_bulk fills only entries that are null.
	bv = (struct bio_vec *)kcalloc(npages, sizeof(bv[0]) + sizeof(struct page *), GFP_KERNEL);
	if (!bv)
		return -ENOMEM;
	pages = (struct page **)(bv + npages);
	npages = alloc_pages_bulk(GFP_USER, npages, pages);
	if (!npages) {
		kfree(bv);
		return -ENOMEM;
	}

	// The bulk allocator may deliver fewer pages than asked. That is accepted, and len shrinks to
	// what they can hold, which gives a short read instead of a failure.
	remain = len = min_t(size_t, len, npages * SPLICE_PAGE);
	for (size_t i = 0; i < npages; i++) {
		// For 5000 bytes the segments are 4096 and 904 long.
		chunk = min_t(size_t, SPLICE_PAGE, remain);
		bv[i].bv_page = pages[i];
		bv[i].bv_offset = 0;
		bv[i].bv_len = (unsigned int)chunk;
		remain -= chunk;
	}

	iov_iter_bvec(&to, ITER_DEST, bv, npages, len);
	init_sync_kiocb(&kiocb, in);
	kiocb.ki_pos = *ppos;
	ret = in->f_op->read_iter(&kiocb, &to);

	// keep counts the pages that received data: 5000 bytes read keep 2 pages. After 0 or an error
	// it stays 0, so all pages go back and the file offset does not move.
	if (ret > 0) {
		keep = DIV_ROUND_UP((size_t)ret, SPLICE_PAGE);
		*ppos = kiocb.ki_pos;
	}
	/* A read that faulted made no progress for the pipe. */
	if (ret == -EFAULT)
		ret = -EAGAIN;

	/* Pages beyond what was read go back. */
	for (size_t i = keep; i < npages; i++)
		put_page(pages[i]);

	remain = ret > 0 ? (size_t)ret : 0;
	for (size_t i = 0; i < keep; i++) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);

		// Only the last buffer can be shorter than a page, which keeps bytes that were never read
		// out of the pipe.
		chunk = min_t(size_t, remain, SPLICE_PAGE);
		*buf = (struct pipe_buffer){
			.page = bv[i].bv_page,
			.offset = 0,
			.len = (unsigned int)chunk,
			.ops = &default_pipe_buf_ops,
		};
		pipe->head++;
		remain -= chunk;
	}
	// Frees the arrays alone; the references to the kept pages now belong to the ring.
	kfree(bv);
	return ret;
}

ssize_t do_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		       unsigned int flags)
{
	if (unlikely(!(in->f_mode & FM_READ)))
		return -EBADF;
	if (!len)
		return 0;
	len = min_t(size_t, len, (size_t)RW_MAX_BYTES);
	// Cuts the request to what the ring can take. A full ring makes len 0, which is why
	// splice_file_to_pipe waits for room first.
	len = min_t(size_t, len, (size_t)pipe_free_slots(pipe) * SPLICE_PAGE);

	// Tested before the direct I/O case, so a file without splice_read is refused even where
	// copy_splice_read would have done the work.
	if (unlikely(!in->f_op->splice_read)) {
		warn_unsupported(in, "read");
		return -EINVAL;
	}
	/* Direct I/O and direct-access files have no cached pages to lend. */
	if ((in->f_flags & OF_DIRECT) || (file_inode(in)->i_flags & S_DAX_FLAG))
		return copy_splice_read(in, ppos, pipe, len, flags);
	return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

ssize_t vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags)
{
	// This check is for callers that have not verified the range themselves; do_splice does its
	// own and goes through splice_file_to_pipe.
	int ret = rw_verify_area(READ, in, ppos, len);

	if (unlikely(ret < 0))
		return ret;
	return do_splice_read(in, ppos, pipe, len, flags);
}

// Called with the pipe locked. Since the lock is released during the sleep, every condition is
// tested afresh on each pass. The reader test comes first, so a full pipe that nobody can drain
// gives -EPIPE, not -EAGAIN or an endless wait.
int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		if (unlikely(!pipe->readers)) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			return 0;
		if (flags & SPL_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe_wait_writable(pipe);
	}
}

ssize_t splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
			    unsigned int flags)
{
	ssize_t ret;

	// The lock is held from the space check through the read, so the room that was found cannot be
	// filled by another writer in between.
	pipe_lock(opipe);
	ret = wait_for_space(opipe, flags);
	if (!ret)
		ret = do_splice_read(in, offset, opipe, len, flags);
	pipe_unlock(opipe);
	// The wakeup comes after the unlock, so woken readers do not run straight into a held mutex.
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

/* ---- out of pipes ---- */

int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	// Returns 1 with a non-empty buffer at the tail, 0 when there is nothing more to take, or an
	// error. The signal test ahead of the loop keeps a long transfer interruptible even when data
	// is ready each time.
	if (signal_pending(current))
		return -ERESTARTSYS;
repeat:
	while (pipe_empty(pipe->head, pipe->tail)) {
		if (!pipe->writers)
			return 0;
		// Something was delivered already, so the caller gets a short count and does not sleep for
		// more.
		if (sd->num_spliced)
			return 0;
		if (sd->flags & SPL_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait_readable(pipe);
	}
	struct pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
	// An empty buffer has nothing for the consumer. It is retired, and the emptiness test is
	// repeated because it may have been the last one.
	if (unlikely(!buf->len)) {
		pipe_update_tail(pipe, buf, pipe->tail);
		goto repeat;
	}
	return 1;
}

// Called with the pipe locked. The actor returns how many bytes it took: a count below sd->len
// leaves the rest in the buffer, and 0 or an error ends the loop. Callers may leave num_spliced
// and need_wakeup unset, as both are initialized here.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	ssize_t ret = 0;

	sd->num_spliced = 0;
	sd->need_wakeup = false;
	for (;;) {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret <= 0)
			break;

		/* Feed the buffers present at the start of this pass. */
		unsigned int head = pipe->head, tail = pipe->tail;
		while (!pipe_empty(head, tail)) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);

			sd->len = buf->len;
			// With 4096 bytes in the buffer and 1000 left to splice, the actor is offered 1000,
			// and if it takes them the buffer keeps 3096 bytes at an offset 1000 higher.
			if (sd->len > sd->total_len)
				sd->len = (unsigned int)sd->total_len;
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				// The page was truncated while in the pipe; this is treated as the end of the
				// data, not as a failure.
				if (ret == -ENODATA)
					ret = 0;
				goto out;
			}
			ret = actor(pipe, buf, sd);
			if (ret <= 0)
				goto out;
			buf->offset += (unsigned int)ret;
			buf->len -= (unsigned int)ret;
			sd->num_spliced += (size_t)ret;
			sd->len -= (unsigned int)ret;
			sd->pos += ret;
			sd->total_len -= (size_t)ret;
			if (!buf->len) {
				pipe_update_tail(pipe, buf, tail);
				tail++;
				// A private pipe has no files and so nobody asleep waiting for room.
				if (pipe->files)
					sd->need_wakeup = true;
			}
			if (!sd->total_len) {
				ret = 0;
				goto out;
			}
		}
	}
out:
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	// A partial transfer is reported by its byte count, not by the error that ended it.
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	ssize_t ret;

	sd.total_len = len;
	sd.flags = flags;
	// The position is copied in but never written back to *ppos; a caller that needs the offset
	// advanced has to see to it elsewhere.
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

/* Consumes what a file or socket took from the ring, whole buffers first;
 * a partly taken buffer keeps its rest. */
static void pipe_consume(struct pipe_inode_info *pipe, size_t bytes, bool *need_wakeup)
{
	// With buffers of 4096, 4096 and 500 bytes and 5000 consumed, the first is released, 904 bytes
	// remain to take, the second keeps 3192 bytes at an offset 904 higher, and the third is
	// untouched.
	unsigned int tail = pipe->tail;

	// Because the test is >=, empty buffers directly behind the consumed data are released as well
	// once bytes has reached 0.
	while (!pipe_empty(pipe->head, tail) && bytes >= pipe_buf(pipe, tail)->len) {
		struct pipe_buffer *buf = pipe_buf(pipe, tail);

		bytes -= buf->len;
		buf->len = 0;
		pipe_buf_release(pipe, buf);
		tail++;
		pipe->tail = tail;
		if (pipe->files)
			*need_wakeup = true;
	}
	if (bytes && !pipe_empty(pipe->head, tail)) {
		struct pipe_buffer *buf = pipe_buf(pipe, tail);

		buf->offset += (unsigned int)bytes;
		buf->len -= (unsigned int)bytes;
	}
}

// Each round gathers buffers into an array, issues one write, and then removes from the ring just
// what the write accepted. The gathering step consumes nothing, so bytes that a short or failed
// write did not take are still in the pipe.
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags)
{
	struct splice_desc sd = {};
	// Read before the lock is taken, so it is only a first estimate; the loop compares it again
	// under the lock.
	unsigned int nbufs = pipe->max_usage;
	struct bio_vec *array;
	ssize_t ret = 0;

	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	if (unlikely(!out->f_op->write_iter))
		return -EINVAL;
	array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
	if (unlikely(!array))
		return -ENOMEM;

	pipe_lock(pipe);
	while (sd.total_len) {
		struct kiocb kiocb;
		struct iov_iter from;
		unsigned int head, tail;
		size_t left;
		int n;

		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;

		// The ring can be enlarged while splice_from_pipe_next sleeps with the lock released. The
		// old contents need no copying because the array is rebuilt every round. If the new
		// allocation fails, array is null and the kfree at done does nothing.
		if (unlikely(nbufs < pipe->max_usage)) {
			kfree(array);
			nbufs = pipe->max_usage;
			array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}

		head = pipe->head;
		tail = pipe->tail;
		left = sd.total_len;
		// The local tail is only a cursor; pipe->tail moves later in pipe_consume. Empty buffers
		// are passed over without using an array entry, so n can be smaller than the number of
		// slots visited.
		for (n = 0; !pipe_empty(head, tail) && left && n < (int)nbufs; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			size_t this_len = buf->len;

			if (!this_len)
				continue;
			/* The rest of a ring that one write cannot take stays. */
			if (this_len > left)
				this_len = left;
			// A failed confirm ends the call at once. Buffers gathered earlier in this round have
			// not been written and stay in the pipe.
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
			n++;
		}

		// The length is what was really gathered: with total_len 10000 and left still 3000, the
		// write covers 7000 bytes.
		iov_iter_bvec(&from, ITER_SOURCE, array, (unsigned long)n, sd.total_len - left);
		init_sync_kiocb(&kiocb, out);
		kiocb.ki_pos = sd.pos;
		ret = out->f_op->write_iter(&kiocb, &from);
		sd.pos = kiocb.ki_pos;
		if (ret <= 0)
			break;
		WARN_ONCE((size_t)ret > sd.total_len - left, "Splice Exceeded! ret=%zd tot=%zu left=%zu\n", ret,
			  sd.total_len, left);

		// Progress is recorded after each write, so the caller's offset matches the accepted bytes
		// even if a later round fails.
		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;

		pipe_consume(pipe, (size_t)ret, &sd.need_wakeup);
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

/* Sends pipe pages into a socket, up to 16 segments a send, without
 * copying them: the socket keeps page references (MSG_SPLICE_PAGES). */
ssize_t splice_to_socket(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags)
{
	constexpr int segments = 16;
	struct socket *sock = sock_from_file(out);
	struct bio_vec bvec[segments];
	struct msghdr msg = {};
	ssize_t ret = 0;
	size_t spliced = 0;
	bool need_wakeup = false;

	if (!sock)
		return -EINVAL;
	pipe_lock(pipe);
	while (len > 0) {
		unsigned int head, tail, bc = 0;
		size_t remain = len;

		// In this loop ret is loaded before each test with the value that the exit taken there
		// should return.
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		// Follows the waiting rules of splice_from_pipe_next, with the state in local variables
		// because no splice_desc is used. A pipe without writers, or earlier progress, ends the
		// call instead of sleeping.
		while (pipe_empty(pipe->head, pipe->tail)) {
			ret = 0;
			if (!pipe->writers || spliced)
				goto out;
			ret = -EAGAIN;
			if (flags & SPL_F_NONBLOCK)
				goto out;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				goto out;
			if (need_wakeup) {
				wakeup_pipe_writers(pipe);
				need_wakeup = false;
			}
			pipe_wait_readable(pipe);
		}

		head = pipe->head;
		for (tail = pipe->tail; !pipe_empty(head, tail) && remain && bc < segments; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			size_t seg;

			if (!buf->len)
				continue;
			seg = min_t(size_t, remain, buf->len);
			ret = pipe_buf_confirm(pipe, buf);
			if (ret < 0) {
				if (ret == -ENODATA)
					ret = 0;
				goto out;
			}
			bvec_set_page(&bvec[bc++], buf->page, (unsigned int)seg, buf->offset);
			remain -= seg;
		}
		if (!bc)
			break;

		msg.msg_flags = MSG_SPLICE_PAGES;
		// MSG_MORE lets the protocol hold back a partly filled packet. With 20 full buffers and
		// len covering them, the first send carries 16 with the flag. If it is taken whole, the
		// second carries 4 without it, unless the caller passed SPL_F_MORE.
		if ((flags & SPL_F_MORE) || (remain && !pipe_empty(head, tail)))
			msg.msg_flags |= MSG_MORE;
		// Waiting in the socket is governed by the output file's O_NONBLOCK; SPL_F_NONBLOCK
		// governs only the wait for pipe data above.
		if (out->f_flags & O_NONBLOCK)
			msg.msg_flags |= MSG_DONTWAIT;
		iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, bvec, bc, len - remain);
		ret = sock_sendmsg(sock, &msg);
		if (ret <= 0)
			break;
		spliced += (size_t)ret;
		len -= (size_t)ret;
		// After a short send the unsent rest remains in the ring and is gathered again in the next
		// round.
		pipe_consume(pipe, (size_t)ret, &need_wakeup);
	}
out:
	pipe_unlock(pipe);
	if (need_wakeup)
		wakeup_pipe_writers(pipe);
	return spliced ? (ssize_t)spliced : ret;
}

/* ---- file to file ---- */

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
	// Moves data in rounds through a pipe kept by the task: one read fills it and the actor must
	// drain it before the next read. A round that is not fully drained ends the transfer, since
	// leftovers would mix with later data.
	struct pipe_inode_info *pipe;
	ssize_t ret, bytes;
	size_t len;
	unsigned int flags, more;

	// The input must be seekable because bytes the output refuses are dropped from the pipe; the
	// position is set back so that they can be read again.
	if (unlikely(!(in->f_mode & FM_LSEEK)))
		return -EINVAL;

	pipe = current->splice_pipe;
	if (unlikely(!pipe)) {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		/* A reader, so that the reads into it proceed; no files, so
		 * that nobody but its task ever sees it or locks it. */
		pipe->readers = 1;
		// The pipe stays with the task, and later calls reuse it.
		current->splice_pipe = pipe;
	}

	ret = 0;
	bytes = 0;
	len = sd->total_len;
	/* The caller's flags go to the reads; the actor always hears that
	 * more follows, and never waits on this pipe. */
	flags = sd->flags;
	more = sd->flags & SPL_F_MORE;
	sd->flags &= ~SPL_F_NONBLOCK;
	sd->flags |= SPL_F_MORE;

	WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));

	while (len) {
		size_t read_len;
		// The read advances the local pos. sd->pos follows only after the actor has taken the
		// data, and prev_pos is the point to fall back to.
		loff_t pos = sd->pos, prev_pos = pos;

		ret = do_splice_read(in, &pos, pipe, len, flags);
		if (unlikely(ret <= 0)) {
			// The input ended before len was reached, but the last batch was sent with SPL_F_MORE.
			// The output is therefore told that nothing follows, unless the caller itself
			// announced more or nothing was written.
			if (ret == 0 && !more && bytes && sd->splice_eof)
				sd->splice_eof(sd);
			goto read_failure;
		}
		read_len = (size_t)ret;
		// total_len becomes the limit for this round's actor call, while the local len tracks the
		// whole request.
		sd->total_len = read_len;

		/* The last batch: whatever follows is the caller's to say. */
		if (read_len >= len && !more)
			sd->flags &= ~SPL_F_MORE;

		ret = actor(pipe, sd);
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		// If 65536 bytes were read at position 0 and 40000 were written, the position becomes
		// 40000 and the other 25536 bytes are dropped from the pipe.
		if ((size_t)ret < read_len) {
			sd->pos = prev_pos + ret;
			goto out_release;
		}
	}

done:
	// Also reached from the failure path once the buffers are released. Both counters return to 0,
	// so the next call finds the cached pipe empty.
	pipe->tail = pipe->head = 0;
	if (!(in->f_flags & OF_NOATIME))
		touch_atime(&in->f_path);
	return bytes;

out_release:
read_failure:
	/* What the output did not take is dropped. */
	for (unsigned int i = 0; i < pipe->ring_size; i++) {
		// The scan covers every slot, not just tail to head; a slot with null ops holds no page.
		struct pipe_buffer *buf = &pipe->bufs[i];

		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	// An error is returned only if nothing at all was transferred.
	if (!bytes)
		bytes = ret;
	goto done;
}

} // extern "C"

// Checks only that the file has splice_write. Open mode, append flag and the file_start_write
// bracket are left to the callers.
static ssize_t do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			      unsigned int flags)
{
	if (unlikely(!out->f_op->splice_write)) {
		warn_unsupported(out, "write");
		return -EINVAL;
	}
	return out->f_op->splice_write(pipe, out, ppos, len, flags);
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	ssize_t ret;

	// Write access is taken for each batch and not for the whole transfer, so a long copy does not
	// hold off a filesystem freeze until it ends.
	file_start_write(file);
	ret = do_splice_from(pipe, file, sd->opos, sd->total_len, sd->flags);
	file_end_write(file);
	return (int)ret;
}

// Unlike direct_splice_actor this does not call file_start_write, so a caller of splice_file_range
// has to provide that bracket itself.
static int splice_file_range_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	return (int)do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

// Reached through sd->splice_eof when the input ends early; the hook in the file operations is
// optional.
static void direct_file_splice_eof(struct splice_desc *sd)
{
	struct file *file = sd->u.file;

	if (file->f_op->splice_eof)
		file->f_op->splice_eof(file);
}

static ssize_t do_splice_direct_actor(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
				      unsigned int flags, splice_direct_actor *actor)
{
	struct splice_desc sd = {};
	ssize_t ret;

	// sd.pos is the input position. The output position travels separately as the opos pointer,
	// which splice_write receives directly.
	sd.pos = *ppos;
	sd.total_len = len;
	sd.flags = flags;
	sd.u.file = out;
	sd.opos = opos;
	sd.splice_eof = direct_file_splice_eof;

	if (unlikely(!(out->f_mode & FM_WRITE)))
		return -EBADF;
	// An append-mode file writes at its end, which cannot be reconciled with the offset given in
	// opos.
	if (unlikely(out->f_flags & OF_APPEND))
		return -EINVAL;
	ret = splice_direct_to_actor(in, &sd, actor);
	// If nothing was transferred, the caller's input offset is left alone.
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

extern "C" {

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
			 unsigned int flags)
{
	return do_splice_direct_actor(in, ppos, out, opos, len, flags, direct_splice_actor);
}

ssize_t splice_file_range(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len)
{
	return do_splice_direct_actor(in, ppos, out, opos, min_t(size_t, len, (size_t)RW_MAX_BYTES), 0,
				      splice_file_range_actor);
}

/* ---- the splice, tee and vmsplice calls ---- */

void pipe_clear_nowait(struct file *file)
{
	// f_mode may change concurrently, hence the compare-and-exchange. A failed exchange reloads
	// fmode, so the loop tries again with the current value and stops once the flag is gone.
	fmode_t fmode = READ_ONCE(file->f_mode);

	/* Spliced pipes may sleep in ways a no-wait request cannot know. */
	do {
		if (!(fmode & FM_NOWAIT))
			break;
	} while (!__atomic_compare_exchange_n(&file->f_mode, &fmode, fmode & ~FM_NOWAIT, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	int ret;

	// An unlocked peek that avoids the mutex in the common case. The result is only a hint, since
	// the lock is not held on return either, and the callers test again with both pipes locked.
	if (!pipe_empty(pipe->head, pipe->tail))
		return 0;
	ret = 0;
	pipe_lock(pipe);
	while (pipe_empty(pipe->head, pipe->tail)) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		// No writers and no data is not an error here: 0 is returned, and the caller then finds
		// the pipe empty and ends with 0 bytes.
		if (!pipe->writers)
			break;
		if (flags & SPL_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_readable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	int ret;

	// If there is room, 0 is returned even without readers; the callers notice a missing reader
	// themselves once they hold the locks.
	if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		return 0;
	ret = 0;
	pipe_lock(pipe);
	while (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPL_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe_wait_writable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

} // extern "C"

/* Moves up to len bytes from ipipe to opipe: whole buffers by record,
 * a partial one by sharing its page. */
static ssize_t splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
				   unsigned int flags)
{
	unsigned int i_head, o_head, i_tail, o_tail;
	bool input_wakeup = false;
	ssize_t ret = 0;

retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;

	// Either pipe may have changed since its prep call returned, so the loop tests both again
	// under the locks and goes back to retry if one is no longer ready.
	pipe_double_lock(ipipe, opipe);
	i_tail = ipipe->tail;
	o_head = opipe->head;
	do {
		size_t o_len;

		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		i_head = ipipe->head;
		o_tail = opipe->tail;
		if (pipe_empty(i_head, i_tail) && !ipipe->writers)
			break;
		if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->max_usage)) {
			// Bytes already moved are returned at once; going back to wait is allowed only while
			// ret is 0.
			if (ret)
				break;
			if (flags & SPL_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			/* Wait in the prep functions, both pipes unlocked. */
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}

		struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
		struct pipe_buffer *obuf = pipe_buf(opipe, o_head);

		if (len >= ibuf->len) {
			/* The whole buffer moves. */
			*obuf = *ibuf;
			// The page reference went along with the copied record. Clearing ops marks this slot
			// as empty, so the page is not released a second time from here.
			ibuf->ops = nullptr;
			i_tail++;
			ipipe->tail = i_tail;
			input_wakeup = true;
			o_len = obuf->len;
			o_head++;
			opipe->head = o_head;
		} else {
			/* Part of it: both pipes share the page. */
			if (!pipe_buf_get(ipipe, ibuf)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			*obuf = *ibuf;
			// Two buffers now refer to one page. As a gift it could be stolen while the other pipe
			// still needs it, and as mergeable a later write to opipe could append over the bytes
			// that ipipe still holds.
			obuf->flags &= ~(PBUF_GIFT | PBUF_MERGEABLE);
			obuf->len = (unsigned int)len;
			// Taking 1000 bytes from a 4096-byte buffer at offset 0 gives opipe bytes 0 to 999 and
			// leaves ipipe 3096 bytes starting at 1000.
			ibuf->offset += (unsigned int)len;
			ibuf->len -= (unsigned int)len;
			o_len = len;
			o_head++;
			opipe->head = o_head;
		}
		ret += (ssize_t)o_len;
		len -= o_len;
	} while (len);

	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	// Only a whole-buffer move frees an input slot; a partial one gives the writers no new room.
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

/* Duplicates up to len bytes of ipipe into opipe without consuming them. */
static ssize_t link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
			 unsigned int flags)
{
	unsigned int i_head, o_head, i_tail, o_tail;
	ssize_t ret = 0;

	pipe_double_lock(ipipe, opipe);
	// i_tail is a private cursor and is never stored in ipipe->tail, which is what keeps the data
	// readable there.
	i_tail = ipipe->tail;
	o_head = opipe->head;
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		i_head = ipipe->head;
		o_tail = opipe->tail;
		// Nothing waits here, as do_tee has run the prep functions already. The copy stops with
		// whatever count it has reached, which may be 0 if a pipe changed in between.
		if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->max_usage))
			break;

		struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
		struct pipe_buffer *obuf = pipe_buf(opipe, o_head);

		if (!pipe_buf_get(ipipe, ibuf)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		*obuf = *ibuf;
		// Each duplicated page is still in use by ipipe, so it may be neither stolen nor appended
		// to through opipe.
		obuf->flags &= ~(PBUF_GIFT | PBUF_MERGEABLE);
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		ret += obuf->len;
		len -= obuf->len;
		o_head++;
		opipe->head = o_head;
		i_tail++;
	} while (len);

	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

extern "C" {

ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
		  unsigned int flags)
{
	struct pipe_inode_info *ipipe, *opipe;
	loff_t offset;
	ssize_t ret;

	if (unlikely(!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE)))
		return -EBADF;

	// get_pipe_info gives null for a file that is not a pipe, and the combination of the two
	// results selects the path below.
	ipipe = get_pipe_info(in, true);
	opipe = get_pipe_info(out, true);

	if (ipipe && opipe) {
		// A pipe has no position, so an offset given for a pipe end is refused in every branch.
		if (off_in || off_out)
			return -ESPIPE;
		// The move works on two distinct rings and takes both locks, so a pipe cannot be spliced
		// into itself.
		if (ipipe == opipe)
			return -EINVAL;
		// Between pipes, O_NONBLOCK on either end makes the call non-blocking. In the file
		// branches only the pipe end's flag is consulted.
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPL_F_NONBLOCK;
		ret = splice_pipe_to_pipe(ipipe, opipe, len, flags);
	} else if (ipipe) {
		if (off_in)
			return -ESPIPE;
		if (off_out) {
			if (!(out->f_mode & FM_PWRITE))
				return -EINVAL;
			// The transfer works on a local copy that is stored back afterwards, either to
			// *off_out or to f_pos. With an explicit offset the file's own position therefore
			// stays unchanged.
			offset = *off_out;
		} else {
			offset = out->f_pos;
		}
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (in->f_flags & O_NONBLOCK)
			flags |= SPL_F_NONBLOCK;
		file_start_write(out);
		ret = do_splice_from(ipipe, out, &offset, len, flags);
		file_end_write(out);
		if (!off_out)
			out->f_pos = offset;
		else
			*off_out = offset;
	} else if (opipe) {
		if (off_out)
			return -ESPIPE;
		if (off_in) {
			if (!(in->f_mode & FM_PREAD))
				return -EINVAL;
			offset = *off_in;
		} else {
			offset = in->f_pos;
		}
		ret = rw_verify_area(READ, in, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (out->f_flags & O_NONBLOCK)
			flags |= SPL_F_NONBLOCK;
		ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
		if (!off_in)
			in->f_pos = offset;
		else
			*off_in = offset;
	} else {
		ret = -EINVAL;
	}

	if (ret > 0) {
		fsnotify_modify(out);
		fsnotify_access(in);
	}
	return ret;
}

ssize_t __do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out, size_t len,
		    unsigned int flags)
{
	struct pipe_inode_info *ipipe, *opipe;
	loff_t offset, *__off_in = nullptr, *__off_out = nullptr;
	ssize_t ret;

	ipipe = get_pipe_info(in, true);
	opipe = get_pipe_info(out, true);

	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		pipe_clear_nowait(in);
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		pipe_clear_nowait(out);
	}
	// One local variable serves both directions because an offset for a pipe end was refused
	// above. If neither file is a pipe, both pointers could share it, but do_splice then fails
	// before using them.
	if (off_out) {
		if (copy_from_user(&offset, off_out, sizeof(loff_t)))
			return -EFAULT;
		__off_out = &offset;
	}
	if (off_in) {
		if (copy_from_user(&offset, off_in, sizeof(loff_t)))
			return -EFAULT;
		__off_in = &offset;
	}

	ret = do_splice(in, __off_in, out, __off_out, len, flags);
	if (ret < 0)
		return ret;
	// The offset is copied back after success, a result of 0 included. If that copy faults, the
	// data already moved is not moved back.
	if (__off_out && copy_to_user(off_out, __off_out, sizeof(loff_t)))
		return -EFAULT;
	if (__off_in && copy_to_user(off_in, __off_in, sizeof(loff_t)))
		return -EFAULT;
	return ret;
}

ssize_t do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	ssize_t ret = -EINVAL;

	if (unlikely(!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE)))
		return -EBADF;
	// -EINVAL stays in ret if either file is not a pipe or both are the same pipe.
	if (ipipe && opipe && ipipe != opipe) {
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPL_F_NONBLOCK;
		// Waits for data first and then for room, with neither lock held while the other wait goes
		// on.
		ret = ipipe_prep(ipipe, flags);
		if (!ret) {
			ret = opipe_prep(opipe, flags);
			if (!ret)
				ret = link_pipe(ipipe, opipe, len, flags);
		}
	}
	if (ret > 0) {
		fsnotify_access(in);
		fsnotify_modify(out);
	}
	return ret;
}

int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct iov_iter *iter = (struct iov_iter *)sd->u.data;
	// A short copy counts as a fault for the whole piece; __splice_from_pipe then leaves the
	// buffer as it was.
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, iter);

	return n == sd->len ? (int)n : -EFAULT;
}

} // extern "C"

/* vmsplice out of the pipe: copies its contents to user memory. */
static ssize_t vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	// do_vmsplice has already verified that this file is a pipe, so the result is used without a
	// null test.
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	struct splice_desc sd = {};
	ssize_t ret = 0;

	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.u.data = iter;
	if (sd.total_len) {
		pipe_lock(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
		pipe_unlock(pipe);
	}
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

/* vmsplice into the pipe: the caller's pages become the pipe's buffers. */
static ssize_t vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	// One record serves as a template for all pages; only page, offset and len change between
	// calls of add_to_pipe.
	struct pipe_buffer buf = {.ops = &user_page_pipe_buf_ops, .flags = (flags & SPL_F_GIFT) ? PBUF_GIFT : 0u};
	ssize_t total = 0;
	ssize_t ret = 0;

	pipe_lock(pipe);
	// Waits only until a first slot is free. If the ring fills up later, add_to_pipe returns
	// -EAGAIN and the call ends with the count placed so far.
	ret = wait_for_space(pipe, flags);
	if (!ret) {
		while (iov_iter_count(iter)) {
			struct page *pages[SPLICE_STACK_PAGES];
			size_t start;
			// Takes a reference on each page and advances the iterator past them, so pages that
			// are not placed need both a put_page and a revert.
			ssize_t copied = iov_iter_get_pages2(iter, pages, ~0UL, SPLICE_STACK_PAGES, &start);
			int n;

			if (copied <= 0) {
				ret = copied;
				break;
			}
			// With start 3000 and 6000 bytes, 9000 / 4096 rounds up to 3 pages, which carry 1096,
			// 4096 and 808 bytes.
			n = (int)DIV_ROUND_UP((size_t)copied + start, SPLICE_PAGE);
			for (int i = 0; i < n; i++) {
				size_t size = min_t(size_t, (size_t)copied, SPLICE_PAGE - start);

				buf.page = pages[i];
				buf.offset = (unsigned int)start;
				buf.len = (unsigned int)size;
				ret = add_to_pipe(pipe, &buf);
				if (unlikely(ret < 0)) {
					/* What was not placed goes back to the
					 * iterator and its pages are dropped. */
					iov_iter_revert(iter, (size_t)copied);
					// Starts at i + 1 because add_to_pipe has already released page i.
					for (int j = i + 1; j < n; j++)
						put_page(pages[j]);
					break;
				}
				copied -= (ssize_t)size;
				total += ret;
				// Only the first page can begin in the middle; the following ones start at offset
				// 0.
				start = 0;
			}
			if (ret < 0)
				break;
		}
	}
	pipe_unlock(pipe);
	if (total) {
		wakeup_pipe_readers(pipe);
		fsnotify_modify(file);
	}
	return total ? total : ret;
}

static long do_vmsplice(int fd, const struct iovec __user *uiov, unsigned long nr_segs, unsigned int flags)
{
	struct iovec iovstack[8];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	struct fd f;
	ssize_t error;
	int type;

	if (unlikely(flags & ~SPL_F_ALL))
		return -EINVAL;
	f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	// The direction follows the open mode of the descriptor; one open for both reading and writing
	// is treated as the write side.
	if (fd_file(f)->f_mode & FM_WRITE)
		type = ITER_SOURCE;
	else if (fd_file(f)->f_mode & FM_READ)
		type = ITER_DEST;
	else {
		fdput(f);
		return -EBADF;
	}

	error = import_iovec(type, uiov, (unsigned int)nr_segs, 8, &iov, &iter);
	// When the import fails there is no allocated vector to free, so the jump goes past the kfree.
	if (error < 0)
		goto out;
	// An empty vector returns 0 before the pipe test, so it succeeds even on a descriptor that is
	// not a pipe.
	if (!iov_iter_count(&iter))
		error = 0;
	else if (!get_pipe_info(fd_file(f), true))
		error = -EBADF;
	else {
		pipe_clear_nowait(fd_file(f));
		if (type == ITER_SOURCE)
			error = vmsplice_to_pipe(fd_file(f), &iter, flags);
		else
			error = vmsplice_to_user(fd_file(f), &iter, flags);
	}
	// import_iovec leaves iov null when the 8 stack entries were enough, so this frees only a
	// vector it allocated.
	kfree(iov);
out:
	fdput(f);
	return error;
}

SYSCALL_DEFINE4(vmsplice, int, fd, const struct iovec __user *, uiov, unsigned long, nr_segs, unsigned int, flags)
{
	return do_vmsplice(fd, uiov, nr_segs, flags);
}

SYSCALL_DEFINE6(splice, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out, size_t, len,
		unsigned int, flags)
{
	struct fd in, out;
	ssize_t error;

	// The length is tested before the flags here, so a zero-length splice with unknown flags
	// returns 0; tee tests them the other way round and returns -EINVAL.
	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPL_F_ALL))
		return -EINVAL;

	error = -EBADF;
	in = fdget((unsigned int)fd_in);
	// The nesting puts back each descriptor that was obtained and no other, while error keeps
	// -EBADF if either lookup fails.
	if (!fd_empty(in)) {
		out = fdget((unsigned int)fd_out);
		if (!fd_empty(out)) {
			error = __do_splice(fd_file(in), off_in, fd_file(out), off_out, len, flags);
			fdput(out);
		}
		fdput(in);
	}
	return error;
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
	struct fd in, out;
	ssize_t error;

	if (unlikely(flags & ~SPL_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;

	error = -EBADF;
	in = fdget((unsigned int)fdin);
	if (!fd_empty(in)) {
		out = fdget((unsigned int)fdout);
		if (!fd_empty(out)) {
			error = do_tee(fd_file(in), fd_file(out), len, flags);
			fdput(out);
		}
		fdput(in);
	}
	return error;
}
