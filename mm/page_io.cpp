// Moving folio data between memory and swap areas: bios on a block
// device (submitted, or waited for in place on devices that complete
// synchronously), or gathered requests to a swap file's own read/write
// operation. Pages that are all zeros are never written: a bit per slot
// says so, and reading such a slot fills the folio with zeros.
#include <korvu/bio.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/delayacct.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/guard.h>
#include <korvu/highmem.h>
#include <korvu/kdev_t.h>
#include <korvu/mempool.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/psi.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/uio.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

// Writeback enters at swap_writepage, which drops or zero-maps what needs no I/O and hands the
// rest to __swap_writepage; reads enter at swap_read_folio, which asks the zero map first. Both
// then pick one of three routes by the area's flags, testing SWP_FS_OPS before SWP_SYNCHRONOUS_IO.
// A folio arrives locked: a write swaps the lock for the writeback flag before submitting, while a
// read keeps the lock until its completion. Swap-file requests come from the shared sio_pool, so
// sio_pool_init has to succeed first, and may gather adjacent folios through a caller's plug,
// which stays unsent until it fills, meets a folio that does not fit, or is unplugged.
#define SWAP_IOCB_MAX_VECS 32

struct swap_iocb {
	struct kiocb iocb;
	struct bio_vec bvec[SWAP_IOCB_MAX_VECS];
	// Counts filled bvec entries, one per folio whatever its size, and so is also the index of the
	// next free entry.
	int pages;
	// Total bytes gathered. It gives the file position where the next folio must start, and the
	// result a complete transfer must return.
	int len;
};

static mempool_t *sio_pool;

extern "C" {

static void *sio_alloc(gfp_t gfp, void *) { return kmalloc(sizeof(struct swap_iocb), gfp); }
static void sio_free(void *element, void *) { kfree(element); }

int sio_pool_init(void)
{
	if (READ_ONCE(sio_pool))
		return 0;
	// The reserve lets swap-out obtain a request when memory is short: a mempool allocation that
	// may sleep waits for a freed element instead of failing.
	mempool_t *pool = mempool_create_node_noprof(SWAP_IOCB_MAX_VECS, sio_alloc, sio_free, nullptr, GFP_KERNEL, -1);
	if (pool && cmpxchg(&sio_pool, nullptr, pool) != nullptr)
		mempool_destroy(pool); /* another swapon installed one first */
	// Looks at the shared pointer, not at the local result: if creation failed here but another
	// caller installed a pool meanwhile, the call still succeeds.
	return READ_ONCE(sio_pool) ? 0 : -ENOMEM;
}

/* --- Zero pages --- */

/* The last word is looked at first: a page that holds data mostly has
 * some at its end, and a cleared page is found as fast either way. */
bool is_folio_zero_filled(struct folio *folio)
{
	const unsigned int words = PAGE_SIZE / sizeof(unsigned long);
	for (long i = 0; i < folio_nr_pages(folio); i++) {
		const unsigned long *data = static_cast<const unsigned long *>(kmap_local_folio(folio, (size_t)i * PAGE_SIZE));
		bool zero = data[words - 1] == 0;
		// Stops one short because the last word is already tested. With 4 KiB pages and 8-byte
		// words, word 511 is read first, then 0 to 510 until one is nonzero.
		for (unsigned int w = 0; zero && w < words - 1; w++)
			zero = data[w] == 0;
		// Unmapped before the verdict is acted on, so the early return leaves no mapping behind.
		kunmap_local(data);
		if (!zero)
			return false;
	}
	return true;
}

// Marks one bit per page: a four-page folio at slot 100 sets bits 100 to 103. The atomic set_bit
// matters because neighbouring bits in the same word can belong to other folios.
static void swap_zeromap_folio_set(struct folio *folio)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	const long nr = (long)folio_nr_pages(folio);
	for (long i = 0; i < nr; i++)
		set_bit(swp_offset(folio->swap) + (unsigned long)i, sis->zeromap);
	count_vm_events(SWPOUT_ZERO, nr);
}

static void swap_zeromap_folio_clear(struct folio *folio)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	for (long i = 0; i < folio_nr_pages(folio); i++)
		clear_bit(swp_offset(folio->swap) + (unsigned long)i, sis->zeromap);
}

/* How many of the folio's slots, from the first, agree with the first
 * one's zero bit; *is_zero says which way. */
static unsigned int swap_zeromap_run(struct folio *folio, bool *is_zero)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	const unsigned long first = swp_offset(folio->swap);
	const unsigned int nr = (unsigned int)folio_nr_pages(folio);
	*is_zero = test_bit(first, sis->zeromap);
	// The first slot defines the run, so the result is at least 1. Bits 1, 1, 0, 1 give 2 with
	// *is_zero true, which a four-page read recognises as a mixed folio.
	unsigned int i = 1;
	while (i < nr && test_bit(first + i, sis->zeromap) == *is_zero)
		i++;
	return i;
}

/* --- Writing --- */

static void count_swpout_vm_event(struct folio *folio)
{
	// Order 9 is 512 pages, or 2 MiB with 4 KiB pages. Such a folio adds one to THP_SWPOUT and
	// also 512 to PSWPOUT.
	if (folio_order(folio) >= 9)
		count_vm_event(THP_SWPOUT);
	count_vm_events(PSWPOUT, (long)folio_nr_pages(folio));
}

static blk_opf_t wbc_to_write_flags(struct writeback_control *wbc)
{
	// Tested first, so a caller that waits for the data gets REQ_SYNC even if a background flag is
	// set too.
	if (wbc->sync_mode == WB_SYNC_ALL)
		return REQ_SYNC;
	if (wbc->for_kupdate || wbc->for_background)
		return REQ_BACKGROUND;
	return 0;
}

// Shared by both block-device write routes. It leaves the bio alone, since one route has it on the
// stack and the other must drop a reference. Looking at the first vector is enough because each
// bio carries a single folio.
void __end_swap_bio_write(struct bio *bio)
{
	struct folio *folio = page_folio(bio->bi_io_vec[0].bv_page);

	if (bio->bi_status) {
		/* Kept dirty, the folio stays in the swap cache and is
		 * written again later rather than lost. */
		folio_mark_dirty(folio);
		printk_ratelimited(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
				   MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
		// Has to come before writeback ends, which would otherwise move a folio marked for reclaim
		// to the end of the LRU list to be reclaimed soon, although it is dirty again.
		folio_clear_reclaim(folio);
	}
	folio_end_writeback(folio);
}

static void end_swap_bio_write(struct bio *bio)
{
	__end_swap_bio_write(bio);
	bio_put(bio);
}

void swap_writepage_bdev_sync(struct folio *folio, struct writeback_control *wbc, struct swap_info_struct *sis)
{
	// The bio and its vector can live on the stack only because submit_bio_wait returns after the
	// device has finished with them.
	struct bio_vec bv;
	struct bio bio;

	bio_init(&bio, sis->bdev, &bv, 1, REQ_OP_WRITE | REQ_SWAP | wbc_to_write_flags(wbc));
	bio.bi_iter.bi_sector = swap_folio_sector(folio);
	bio_add_folio_nofail(&bio, folio, folio_size(folio), 0);
	count_swpout_vm_event(folio);
	// Writeback is set while the lock is still held, so nobody who takes the lock next can mistake
	// the folio for idle during the write.
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	// The return value is not needed: the same outcome is in bi_status, which __end_swap_bio_write
	// checks.
	submit_bio_wait(&bio);
	__end_swap_bio_write(&bio);
}

static void swap_writepage_bdev_async(struct folio *folio, struct writeback_control *wbc,
				      struct swap_info_struct *sis)
{
	// GFP_NOIO keeps the allocation from starting further I/O in the middle of swap-out. It may
	// still sleep, and a sleeping bio_alloc of this size does not return null, hence no check.
	struct bio *bio = bio_alloc(sis->bdev, 1, REQ_OP_WRITE | REQ_SWAP | wbc_to_write_flags(wbc), GFP_NOIO);
	bio->bi_iter.bi_sector = swap_folio_sector(folio);
	// Must be in place before submit_bio, as completion can run, and release the bio, before that
	// call returns.
	bio->bi_end_io = end_swap_bio_write;
	bio_add_folio_nofail(bio, folio, folio_size(folio), 0);
	count_swpout_vm_event(folio);
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	submit_bio(bio);
}

static void sio_write_complete(struct kiocb *iocb, long ret)
{
	struct swap_iocb *sio = container_of(iocb, struct swap_iocb, iocb);

	// A short count fails the whole request, not just its tail. With three 4 KiB folios len is
	// 12288; a result of 8192, like a negative errno, marks all three dirty again.
	if (ret != sio->len) {
		printk_ratelimited(KERN_ERR "Write error %ld on dio swapfile (%llu)\n", ret,
				   (unsigned long long)swp_offset(page_folio(sio->bvec[0].bv_page)->swap) << PAGE_SHIFT);
		for (int p = 0; p < sio->pages; p++) {
			struct page *page = sio->bvec[p].bv_page;
			set_page_dirty(page);
			folio_clear_reclaim(page_folio(page));
		}
	}
	// Writeback ends only after the failure loop has restored the dirty marks, so no folio appears
	// both clean and written when its data was lost.
	for (int p = 0; p < sio->pages; p++)
		end_page_writeback(sio->bvec[p].bv_page);
	// Freed last, because the loops above read the folios out of its vectors.
	mempool_free(sio, sio_pool);
}

/* A fresh request for the swap file at pos. */
static struct swap_iocb *sio_start(struct file *swap_file, loff_t pos, gfp_t gfp,
				   void (*complete)(struct kiocb *, long))
{
	struct swap_iocb *sio = static_cast<struct swap_iocb *>(mempool_alloc_noprof(sio_pool, gfp));
	// Resets the whole kiocb, so the completion handler and position must be filled in after it.
	init_sync_kiocb(&sio->iocb, swap_file);
	sio->iocb.ki_complete = complete;
	sio->iocb.ki_pos = pos;
	sio->pages = 0;
	sio->len = 0;
	return sio;
}

/* The plug's request, if it can take a folio at pos of this file;
 * otherwise the plug's request is flushed by unplug and forgotten. */
static struct swap_iocb *sio_mergeable(struct swap_iocb **plug, struct file *swap_file, loff_t pos,
				       void (*unplug)(struct swap_iocb *))
{
	struct swap_iocb *sio = plug ? *plug : nullptr;
	// Only an exact continuation in the same file fits. A request at position 65536 holding 8192
	// bytes accepts a folio at 73728 and nothing else.
	if (sio && (sio->iocb.ki_filp != swap_file || sio->iocb.ki_pos + sio->len != pos)) {
		// The request may be completed and freed inside this call, so it must not be used
		// afterwards. The caller then overwrites the plug with its new request or null.
		unplug(sio);
		sio = nullptr;
	}
	return sio;
}

static void sio_append(struct swap_iocb *sio, struct folio *folio)
{
	// There is no bound check here: both callers submit a request as soon as it reaches
	// SWAP_IOCB_MAX_VECS, so one that is still open has a free entry.
	struct bio_vec *bv = &sio->bvec[sio->pages++];
	bv->bv_page = &folio->page;
	bv->bv_len = (unsigned int)folio_size(folio);
	bv->bv_offset = 0;
	sio->len += (int)folio_size(folio);
}

void swap_write_unplug(struct swap_iocb *sio)
{
	struct address_space *mapping = sio->iocb.ki_filp->f_mapping;
	struct iov_iter from;

	iov_iter_bvec(&from, ITER_SOURCE, sio->bvec, (unsigned long)sio->pages, (size_t)sio->len);
	int ret = mapping->a_ops->swap_rw(&sio->iocb, &from);
	// -EIOCBQUEUED means ki_complete will be called later. Any other result is final, and
	// completing it here makes sure the request is finished exactly once.
	if (ret != -EIOCBQUEUED)
		sio_write_complete(&sio->iocb, ret);
}

static void swap_writepage_fs(struct folio *folio, struct writeback_control *wbc)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	struct file *swap_file = sis->swap_file;
	// Slot numbers map straight to file offsets: with 4 KiB pages, slot 5 is at byte 20480.
	const loff_t pos = (loff_t)swp_offset(folio->swap) << PAGE_SHIFT;

	count_swpout_vm_event(folio);
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	struct swap_iocb *sio = sio_mergeable(wbc->swap_plug, swap_file, pos, swap_write_unplug);
	if (!sio)
		sio = sio_start(swap_file, pos, GFP_NOIO, sio_write_complete);
	sio_append(sio, folio);
	if (sio->pages == SWAP_IOCB_MAX_VECS || !wbc->swap_plug) {
		swap_write_unplug(sio);
		sio = nullptr;
	}
	// Stored on every path. After a submission this writes null, so the caller cannot flush a
	// request that may already be freed.
	if (wbc->swap_plug)
		*wbc->swap_plug = sio;
}

void __swap_writepage(struct folio *folio, struct writeback_control *wbc)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);

	VM_BUG_ON_FOLIO(!folio_test_swapcache(folio), folio);
	if ((sis->flags & SWP_FS_OPS))
		swap_writepage_fs(folio, wbc);
	else if ((sis->flags & SWP_SYNCHRONOUS_IO))
		swap_writepage_bdev_sync(folio, wbc, sis);
	else
		swap_writepage_bdev_async(folio, wbc, sis);
}

// Releases the folio lock on every path and returns 0 even when I/O fails later; a write error
// shows up as a folio made dirty again by the completion.
int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	struct folio *folio = page_folio(page);

	/* Nobody refers to the slots any more: nothing to write. */
	if (folio_free_swap(folio)) {
		folio_unlock(folio);
		return 0;
	}
	if (is_folio_zero_filled(folio)) {
		swap_zeromap_folio_set(folio);
		folio_unlock(folio);
		return 0;
	}
	/* A zero page written to these slots before must not come back. */
	swap_zeromap_folio_clear(folio);
	__swap_writepage(folio, wbc);
	return 0;
}

/* --- Throttling --- */

void __folio_throttle_swaprate(struct folio *folio, gfp_t gfp)
{
	// Throttling may put the task to sleep for I/O, so it is skipped when gfp forbids I/O, when
	// there is no swap, or when the cgroup is not congested.
	if (!(gfp & __GFP_IO) || !READ_ONCE(total_swap_pages) || !blk_cgroup_congested())
		return;
	/* The disk that swap-out from this node would go to. */
	const int nid = folio_nid(folio);
	Guard<spinlock_t> g(&swap_avail_lock);
	struct plist_node *pnode;
	plist_for_each(pnode, &swap_avail_heads[nid]) {
		struct swap_info_struct *si = avail_to_si(pnode, nid);
		// Areas without a block device have no disk to charge, so the walk passes over them to the
		// first one that has.
		if (si->bdev) {
			blkcg_schedule_throttle(si->bdev->bd_disk, true);
			break;
		}
	}
}

/* --- Reading --- */

void __end_swap_bio_read(struct bio *bio)
{
	struct folio *folio = page_folio(bio->bi_io_vec[0].bv_page);

	if (bio->bi_status)
		printk_ratelimited(KERN_ALERT "Read-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
				   MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
	else
		folio_mark_uptodate(folio);
	// The unlock wakes waiters, so it follows the uptodate mark. A folio found unlocked but not
	// uptodate is how they learn that the read failed.
	folio_unlock(folio);
}

static void end_swap_bio_read(struct bio *bio)
{
	__end_swap_bio_read(bio);
	bio_put(bio);
}

/* Whether the zero map answered the read (the folio is then unlocked). */
static bool swap_read_folio_zeromap(struct folio *folio)
{
	const long nr = (long)folio_nr_pages(folio);
	bool is_zero;

	if (swap_zeromap_run(folio, &is_zero) != (unsigned int)nr) {
		/* Part zeros, part data: such a folio was never written. */
		WARN_ON_ONCE(1);
		folio_unlock(folio);
		return true;
	}
	if (!is_zero)
		return false;
	count_vm_events(SWPIN_ZERO, nr);
	// The contents are cleared before the uptodate mark, so nobody who trusts that mark can see
	// stale memory.
	folio_zero_segment(folio, 0, folio_size(folio));
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	return true;
}

static void sio_read_complete(struct kiocb *iocb, long ret)
{
	struct swap_iocb *sio = container_of(iocb, struct swap_iocb, iocb);

	// As with writes, a short result fails every folio in the request: all are unlocked, none
	// marked uptodate.
	if (ret == sio->len) {
		for (int p = 0; p < sio->pages; p++) {
			struct folio *folio = page_folio(sio->bvec[p].bv_page);
			folio_mark_uptodate(folio);
			folio_unlock(folio);
		}
		count_vm_events(PSWPIN, sio->pages);
	} else {
		for (int p = 0; p < sio->pages; p++)
			folio_unlock(page_folio(sio->bvec[p].bv_page));
		printk_ratelimited(KERN_ALERT "Read-error on swap-device\n");
	}
	mempool_free(sio, sio_pool);
}

void __swap_read_unplug(struct swap_iocb *sio)
{
	struct address_space *mapping = sio->iocb.ki_filp->f_mapping;
	struct iov_iter to;

	iov_iter_bvec(&to, ITER_DEST, sio->bvec, (unsigned long)sio->pages, (size_t)sio->len);
	int ret = mapping->a_ops->swap_rw(&sio->iocb, &to);
	if (ret != -EIOCBQUEUED)
		sio_read_complete(&sio->iocb, ret);
}

// Ends a batch of plugged reads and accepts null when nothing is pending. Without it, folios in a
// partly filled request would stay locked, their read never sent.
void swap_read_unplug(struct swap_iocb *plug)
{
	if (unlikely(plug))
		__swap_read_unplug(plug);
}

static void swap_read_folio_fs(struct folio *folio, struct swap_iocb **plug)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	const loff_t pos = (loff_t)swp_offset(folio->swap) << PAGE_SHIFT;
	struct swap_iocb *sio = sio_mergeable(plug, sis->swap_file, pos, __swap_read_unplug);

	if (!sio)
		sio = sio_start(sis->swap_file, pos, GFP_KERNEL, sio_read_complete);
	sio_append(sio, folio);
	// Without a plug nobody could flush the request later, so it goes out at once with its single
	// folio.
	if (sio->pages == SWAP_IOCB_MAX_VECS || !plug) {
		__swap_read_unplug(sio);
		sio = nullptr;
	}
	if (plug)
		*plug = sio;
}

void swap_read_folio_bdev_sync(struct folio *folio, struct swap_info_struct *sis)
{
	struct bio_vec bv;
	struct bio bio;

	bio_init(&bio, sis->bdev, &bv, 1, REQ_OP_READ);
	bio.bi_iter.bi_sector = swap_folio_sector(folio);
	bio_add_folio_nofail(&bio, folio, folio_size(folio), 0);
	/* The waiting task is named in the bio's completion path. */
	get_task_struct(current);
	count_vm_events(PSWPIN, (long)folio_nr_pages(folio));
	submit_bio_wait(&bio);
	__end_swap_bio_read(&bio);
	put_task_struct(current);
}

static void swap_read_folio_bdev_async(struct folio *folio, struct swap_info_struct *sis)
{
	struct bio *bio = bio_alloc(sis->bdev, 1, REQ_OP_READ, GFP_KERNEL);
	bio->bi_iter.bi_sector = swap_folio_sector(folio);
	bio->bi_end_io = end_swap_bio_read;
	bio_add_folio_nofail(bio, folio, folio_size(folio), 0);
	// Counted before submission, because completion may unlock the folio at any moment after it.
	count_vm_events(PSWPIN, (long)folio_nr_pages(folio));
	submit_bio(bio);
}

void swap_read_folio(struct folio *folio, struct swap_iocb **plug)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	const bool synchronous = sis->flags & SWP_SYNCHRONOUS_IO;
	// Sampled once, so the start and end calls below stay paired even if the flag changes after
	// the read unlocks the folio.
	const bool workingset = folio_test_workingset(folio);
	unsigned long pflags;
	bool in_thrashing;

	// Only areas with synchronous I/O may be read into a folio outside the swap cache.
	VM_BUG_ON_FOLIO(!folio_test_swapcache(folio) && !synchronous, folio);
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(folio_test_uptodate(folio), folio);

	/* Reading back a page of the working set is thrashing. */
	if (workingset) {
		delayacct_thrashing_start(&in_thrashing);
		psi_memstall_enter(&pflags);
	}

	delayacct_swapin_start();
	if (!swap_read_folio_zeromap(folio)) {
		if ((sis->flags & SWP_FS_OPS))
			swap_read_folio_fs(folio, plug);
		else if (synchronous)
			swap_read_folio_bdev_sync(folio, sis);
		else
			swap_read_folio_bdev_async(folio, sis);
	}
	// On the asynchronous route this marks the end of submission, not of the read itself.
	delayacct_swapin_end();

	if (workingset) {
		delayacct_thrashing_end(&in_thrashing);
		psi_memstall_leave(&pflags);
	}
}

} // extern "C"
