// In-kernel tests of swap-in and swap I/O: the readahead windows of both
// methods, zero pages that go out and come back without I/O, the switch
// between the methods, requests gathered for a swap file, a failed write
// kept for another try, and swapoff putting a swapped page back into the
// page table that referred to it.
#include <korvu/bio.h>
#include <korvu/blk_types.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/highmem.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <uapi/korvu/mman.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

#include "swap_fixture.h"

namespace swap_io_ktest {

using swap_counts_ktest::counted_area;
using swap_counts_ktest::counted_close;
using swap_counts_ktest::counted_open;

static unsigned long vm_event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

/* A failed case of a table, named with its values. */
__printf(3, 4) static void fail_case(struct ktest *t, int line, const char *fmt, ...)
{
	static char what[160];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(what, sizeof(what), fmt, ap);
	va_end(ap);
	ktest_fail(t, __FILE__, line, what);
}

struct window_case {
	const char *what;
	unsigned long prev, cur;
	int hits, max, prev_win;
	unsigned int pages;
};

const window_case window_cases[] = {
	{"no hits, not next to the last fault", 10, 20, 0, 8, 0, 1},
	{"no hits, the next offset", 10, 11, 0, 8, 0, 2},
	{"no hits, the previous offset", 10, 9, 0, 8, 0, 2},
	{"one hit: at least 4", 10, 20, 1, 8, 0, 4},
	{"three hits: the power of two above 5", 10, 20, 3, 8, 0, 8},
	{"many hits: the largest window", 10, 20, 40, 8, 0, 8},
	{"readahead off: one page whatever the hits", 10, 20, 3, 1, 0, 1},
	{"shrinks by half at most", 10, 20, 0, 8, 8, 4},
	{"shrinks from 32 to 16", 10, 11, 0, 32, 32, 16},
	{"the half of a window above the largest", 10, 20, 1, 4, 16, 8},
};

/* A window follows the hits since the last fault, never shrinking by more
 * than half per fault. */
KTEST(swap_io, readahead_windows_follow_the_hits)
{
	for (const window_case &c : window_cases) {
		const unsigned int got = __swapin_nr_pages(c.prev, c.cur, c.hits, c.max, c.prev_win);
		if (got != c.pages)
			fail_case(t, __LINE__, "%s: %u pages, want %u", c.what, got, c.pages);
	}
}

struct vma_case {
	const char *what;
	int page_cluster;
	unsigned long vm_start, vm_end; /* in pages from BASE */
	long info;			/* swap_readahead_info before, 0: fresh */
	unsigned long fault;		/* in pages from BASE */
	unsigned long win, start, end;	/* start and end in pages from BASE */
};

constexpr unsigned long BASE = 0x40000000UL; /* 2 MiB aligned */
constexpr unsigned long P = PAGE_SIZE;

constexpr long info(unsigned long addr_pages, unsigned long win, unsigned long hits)
{
	return (long)((BASE + addr_pages * P) | (win << (PAGE_SHIFT / 2)) | hits);
}

constexpr vma_case vma_cases[] = {
	{"fresh region: 4 hits, 8 pages centred", 3, 0, 512, 0, 100, 8, 97, 105},
	{"readahead off", 0, 0, 512, 0, 100, 1, 0, 0},
	{"cut at the region's start", 3, 99, 512, 0, 100, 8, 99, 105},
	{"cut at the region's end", 3, 0, 103, 0, 100, 8, 97, 103},
	{"cut at the 2 MiB block", 3, 0, 1024, 0, 510, 8, 507, 512},
	{"forward: starts at the fault", 3, 0, 512, info(99, 4, 3), 100, 8, 100, 108},
	{"backward: ends at the fault", 3, 0, 512, info(101, 4, 3), 100, 8, 93, 101},
	{"no hits, far from the last: one page", 3, 0, 512, info(300, 1, 0), 100, 1, 0, 0},
	{"at most 32 pages whatever page_cluster", 8, 0, 512, info(300, 32, 63), 200, 32, 185, 217},
};

/* The window by address never leaves the region or the faulting 2 MiB
 * block, reads forward or backward after a neighbouring fault, and is
 * recorded for the next fault with its hits cleared. */
KTEST(swap_io, vma_windows_stay_in_the_region_and_block)
{
	const int saved = page_cluster;
	for (const vma_case &c : vma_cases) {
		struct vm_area_struct vma = {};
		struct vm_fault vmf = {};
		unsigned long start = 0, end = 0;

		WRITE_ONCE(page_cluster, c.page_cluster);
		vma.vm_start = BASE + c.vm_start * P;
		vma.vm_end = BASE + c.vm_end * P;
		atomic_long_set(&vma.swap_readahead_info, c.info);
		vmf.vma = &vma;
		vmf.address = BASE + c.fault * P;
		const unsigned long win = swap_vma_ra_win(&vmf, &start, &end);
		bool right = win == c.win;
		if (right && win > 1)
			right = start == BASE + c.start * P && end == BASE + c.end * P;
		if (!right)
			fail_case(t, __LINE__, "%s: window %lu [%ld, %ld), want %lu [%lu, %lu)", c.what, win,
				   (long)(start - BASE) / (long)P, (long)(end - BASE) / (long)P, c.win, c.start, c.end);
		if (c.page_cluster)
			KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&vma.swap_readahead_info),
					(BASE + c.fault * P) | (win << (PAGE_SHIFT / 2)));
	}
	WRITE_ONCE(page_cluster, saved);
}

/* "0" switches swap-in to the offset method, and reading says so. */
KTEST(swap_io, vma_readahead_switch_reads_back)
{
	/* Show writes into a whole page, as sysfs hands it. */
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	const bool before = swap_use_vma_readahead();

	KTEST_ASSERT(t, buf);

	KTEST_EXPECT_EQ(t, vma_ra_enabled_store(nullptr, nullptr, "0", 1), 1L);
	KTEST_EXPECT(t, !swap_use_vma_readahead());
	KTEST_EXPECT_EQ(t, vma_ra_enabled_show(nullptr, nullptr, buf), 6L);
	KTEST_EXPECT(t, !memcmp(buf, "false\n", 6));
	KTEST_EXPECT_EQ(t, vma_ra_enabled_store(nullptr, nullptr, "maybe", 5), (long)-EINVAL);
	KTEST_EXPECT(t, !swap_use_vma_readahead());
	KTEST_EXPECT_EQ(t, vma_ra_enabled_store(nullptr, nullptr, "y\n", 2), 2L);
	KTEST_EXPECT_EQ(t, vma_ra_enabled_show(nullptr, nullptr, buf), 5L);
	KTEST_EXPECT(t, !memcmp(buf, "true\n", 5));
	vma_ra_enabled_store(nullptr, nullptr, before ? "1" : "0", 1);
	kfree(buf);
}

struct zero_case {
	const char *what;
	unsigned int order;
	size_t byte; /* the one non-zero byte, or SIZE_MAX for none */
	bool zero;
};

const zero_case zero_cases[] = {
	{"all zero", 0, SIZE_MAX, true},
	{"only the last byte", 0, PAGE_SIZE - 1, false},
	{"only the first byte of the last word", 0, PAGE_SIZE - 8, false},
	{"only the first byte", 0, 0, false},
	{"a large folio, all zero", 1, SIZE_MAX, true},
	{"a large folio, the second page's middle", 1, PAGE_SIZE + 2000, false},
};

/* Every byte counts, the last word as much as the others. */
KTEST(swap_io, zero_detection_sees_every_byte)
{
	for (const zero_case &c : zero_cases) {
		struct folio *folio = folio_alloc(GFP_KERNEL | __GFP_ZERO, c.order);
		KTEST_ASSERT(t, folio);
		if (c.byte != SIZE_MAX) {
			char *p = static_cast<char *>(kmap_local_folio(folio, c.byte & PAGE_MASK));
			p[c.byte & ~PAGE_MASK] = 1;
			kunmap_local(p);
		}
		if (is_folio_zero_filled(folio) != c.zero)
			fail_case(t, __LINE__, "%s: zero %d, want %d", c.what, !c.zero, c.zero);
		folio_put(folio);
	}
}

/* A page of zeros written to a slot sets the slot's zero bit and does no
 * I/O (the area has no device at all); read back, the slot fills the
 * folio with zeros, again without I/O. */
KTEST(swap_io, zero_pages_go_out_and_back_without_io)
{
	counted_area a = {};
	if (counted_open(t, &a)) {
		const swp_entry_t entry = swp_entry(a.type, 7);
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = 1;

		/* One holder besides the cache, so the slot must be kept. */
		a.si->swap_map[7] = 1 | SWAP_HAS_CACHE;
		struct folio *folio = folio_alloc(GFP_KERNEL | __GFP_ZERO, 0);
		KTEST_ASSERT(t, folio);
		__folio_set_locked(folio);
		__folio_set_swapbacked(folio);
		KTEST_ASSERT_EQ(t, add_to_swap_cache(folio, entry, GFP_KERNEL, nullptr), 0);
		const unsigned long out0 = vm_event(SWPOUT_ZERO), pswpout0 = vm_event(PSWPOUT);
		KTEST_EXPECT_EQ(t, swap_writepage(&folio->page, &wbc), 0);
		KTEST_EXPECT(t, test_bit(7, a.si->zeromap));
		KTEST_EXPECT_EQ(t, vm_event(SWPOUT_ZERO), out0 + 1);
		KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), pswpout0);
		KTEST_EXPECT(t, !folio_test_locked(folio) && !folio_test_writeback(folio));
		folio_lock(folio);
		delete_from_swap_cache(folio);
		folio_unlock(folio);
		folio_clear_swapbacked(folio);
		folio_put(folio);

		/* A folio with stale bytes is read back as the zero page. */
		a.si->swap_map[7] = 1 | SWAP_HAS_CACHE;
		struct folio *back = folio_alloc(GFP_KERNEL, 0);
		KTEST_ASSERT(t, back);
		memset(folio_address(back), 0x5a, PAGE_SIZE);
		__folio_set_locked(back);
		__folio_set_swapbacked(back);
		KTEST_ASSERT_EQ(t, add_to_swap_cache(back, entry, GFP_KERNEL, nullptr), 0);
		const unsigned long in0 = vm_event(SWPIN_ZERO), pswpin0 = vm_event(PSWPIN);
		swap_read_folio(back, nullptr);
		KTEST_EXPECT(t, folio_test_uptodate(back) && !folio_test_locked(back));
		KTEST_EXPECT(t, memchr_inv(folio_address(back), 0, PAGE_SIZE) == nullptr);
		KTEST_EXPECT_EQ(t, vm_event(SWPIN_ZERO), in0 + 1);
		KTEST_EXPECT_EQ(t, vm_event(PSWPIN), pswpin0);
		folio_lock(back);
		delete_from_swap_cache(back);
		folio_unlock(back);
		folio_clear_swapbacked(back);
		folio_put(back);
		KTEST_EXPECT_EQ(t, a.si->swap_map[7], (unsigned char)1);
		a.si->swap_map[7] = 0;
		clear_bit(7, a.si->zeromap);
	}
	counted_close(&a);
}

/* A swap file whose file system takes requests whole: each one is
 * recorded and its bytes copied to or from memory standing for the file,
 * or refused with fail_with. */
struct fake_swap_file {
	static constexpr unsigned long PAGES = 256;
	struct request {
		loff_t pos;
		size_t bytes;
		unsigned long segs;
		bool write;
	} req[8];
	unsigned int nr_req;
	int fail_with;
	char *data;
};

static fake_swap_file *swap_file_under_test;

static int fake_swap_rw(struct kiocb *iocb, struct iov_iter *iter)
{
	fake_swap_file *f = swap_file_under_test;
	const size_t bytes = iov_iter_count(iter);
	if (f->nr_req < ARRAY_SIZE(f->req))
		f->req[f->nr_req] = {iocb->ki_pos, bytes, iter->nr_segs, iter->data_source};
	f->nr_req++;
	if (f->fail_with)
		return f->fail_with;
	const size_t done = iter->data_source ? copy_from_iter(f->data + iocb->ki_pos, bytes, iter)
					      : copy_to_iter(f->data + iocb->ki_pos, bytes, iter);
	iocb->ki_pos += (loff_t)done;
	return (int)done;
}

static const struct address_space_operations fake_swap_aops = {.swap_rw = fake_swap_rw};

/* A locked swap-cache folio at offset of the area, filled with its offset
 * (or empty when fill is false), its slot held once. */
static struct folio *cached_folio(struct ktest *t, counted_area *a, unsigned long offset, bool fill)
{
	struct folio *folio = folio_alloc(GFP_KERNEL, 0);
	KTEST_EXPECT(t, folio);
	if (!folio)
		return nullptr;
	if (fill)
		memset(folio_address(folio), (int)(offset & 0xff) | 1, PAGE_SIZE);
	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);
	a->si->swap_map[offset] = 1 | SWAP_HAS_CACHE;
	KTEST_EXPECT_EQ(t, add_to_swap_cache(folio, swp_entry(a->type, offset), GFP_KERNEL, nullptr), 0);
	return folio;
}

static void uncache_folio(counted_area *a, struct folio *folio)
{
	const unsigned long offset = swp_offset(folio->swap);
	folio_lock(folio);
	folio_clear_dirty(folio);
	delete_from_swap_cache(folio);
	folio_unlock(folio);
	folio_clear_swapbacked(folio);
	folio_put(folio);
	a->si->swap_map[offset] = 0;
}

/* Writes to a swap file are gathered while contiguous: 40 folios under
 * one plug go out as 32 and 8, a folio elsewhere flushes what is pending
 * and goes alone; read back under a plug the same way, every byte comes
 * back. A refused write leaves its folios dirty for another try. */
KTEST(swap_io, swap_file_requests_gather_contiguous_folios)
{
	static fake_swap_file f;
	static struct folio *folios[41];
	static const unsigned long offsets[41] = {
		100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
		114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
		128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 200};
	struct address_space mapping = {};
	struct file file = {};
	counted_area a = {};

	memset(&f, 0, sizeof(f));
	KTEST_ASSERT_EQ(t, sio_pool_init(), 0);
	f.data = static_cast<char *>(vzalloc(fake_swap_file::PAGES * PAGE_SIZE));
	KTEST_ASSERT(t, f.data);
	swap_file_under_test = &f;
	mapping.a_ops = &fake_swap_aops;
	file.f_mapping = &mapping;
	if (counted_open(t, &a)) {
		struct swap_info_struct *si = a.si;
		si->flags |= SWP_FS_OPS;
		si->swap_file = &file;

		struct swap_iocb *plug = nullptr;
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.swap_plug = &plug;
		for (unsigned int i = 0; i < ARRAY_SIZE(offsets); i++) {
			folios[i] = cached_folio(t, &a, offsets[i], true);
			KTEST_ASSERT(t, folios[i]);
			KTEST_EXPECT_EQ(t, swap_writepage(&folios[i]->page, &wbc), 0);
		}
		KTEST_EXPECT(t, plug != nullptr);
		swap_write_unplug(plug);
		KTEST_EXPECT_EQ(t, f.nr_req, 3U);
		KTEST_EXPECT(t, f.req[0].write && f.req[0].pos == 100 * PAGE_SIZE && f.req[0].segs == 32);
		KTEST_EXPECT(t, f.req[1].pos == 132 * PAGE_SIZE && f.req[1].bytes == 8 * PAGE_SIZE && f.req[1].segs == 8);
		KTEST_EXPECT(t, f.req[2].pos == 200 * PAGE_SIZE && f.req[2].bytes == PAGE_SIZE);
		for (unsigned int i = 0; i < ARRAY_SIZE(offsets); i++) {
			KTEST_EXPECT(t, !folio_test_writeback(folios[i]) && !folio_test_locked(folios[i]));
			KTEST_EXPECT(t, f.data[offsets[i] * PAGE_SIZE + PAGE_SIZE - 1] == (char)((offsets[i] & 0xff) | 1));
			uncache_folio(&a, folios[i]);
		}

		/* Read back through a plug: contiguous folios in one request. */
		f.nr_req = 0;
		plug = nullptr;
		for (unsigned int i = 0; i < ARRAY_SIZE(offsets); i++) {
			folios[i] = cached_folio(t, &a, offsets[i], false);
			KTEST_ASSERT(t, folios[i]);
			swap_read_folio(folios[i], &plug);
		}
		swap_read_unplug(plug);
		KTEST_EXPECT_EQ(t, f.nr_req, 3U);
		KTEST_EXPECT(t, !f.req[0].write && f.req[0].segs == 32 && f.req[1].segs == 8 && f.req[2].segs == 1);
		for (unsigned int i = 0; i < ARRAY_SIZE(offsets); i++) {
			KTEST_EXPECT(t, folio_test_uptodate(folios[i]) && !folio_test_locked(folios[i]));
			KTEST_EXPECT(t, memchr_inv(folio_address(folios[i]), (int)(offsets[i] & 0xff) | 1, PAGE_SIZE) == nullptr);
			uncache_folio(&a, folios[i]);
		}

		/* Refused: written later, so still dirty, and not under write-back. */
		f.nr_req = 0;
		f.fail_with = -EIO;
		struct folio *refused = cached_folio(t, &a, 150, true);
		KTEST_ASSERT(t, refused);
		wbc.swap_plug = nullptr;
		KTEST_EXPECT_EQ(t, swap_writepage(&refused->page, &wbc), 0);
		KTEST_EXPECT_EQ(t, f.nr_req, 1U);
		KTEST_EXPECT(t, folio_test_dirty(refused) && !folio_test_writeback(refused));
		uncache_folio(&a, refused);
		si->flags &= ~SWP_FS_OPS;
		si->swap_file = nullptr;
	}
	counted_close(&a);
	swap_file_under_test = nullptr;
	vfree(f.data);
}

/* A write the device failed ("Write-error on swap-device (8:16:2048)" in
 * the log) leaves the folio dirty, so reclaim keeps it and writes it
 * again, no longer marked for reclaim, and out of write-back. */
KTEST(swap_io, a_failed_write_keeps_the_folio_dirty)
{
	counted_area a = {};
	if (counted_open(t, &a)) {
		struct block_device bdev = {};
		struct bio_vec bv;
		struct bio bio;

		bdev.bd_dev = MKDEV(8, 16);
		struct folio *folio = cached_folio(t, &a, 60, true);
		KTEST_ASSERT(t, folio);
		folio_set_reclaim(folio);
		__folio_start_writeback(folio, false);
		folio_unlock(folio);
		bio_init(&bio, &bdev, &bv, 1, REQ_OP_WRITE | REQ_SWAP);
		bio.bi_iter.bi_sector = 2048;
		bio_add_folio_nofail(&bio, folio, folio_size(folio), 0);
		bio.bi_status = BLK_STS_IOERR;
		__end_swap_bio_write(&bio);
		KTEST_EXPECT(t, folio_test_dirty(folio));
		KTEST_EXPECT(t, !folio_test_reclaim(folio));
		KTEST_EXPECT(t, !folio_test_writeback(folio));
		uncache_folio(&a, folio);
	}
	counted_close(&a);
}

struct unuse_arg {
	struct ktest *t;
	counted_area *a;
};

/* A page of a process goes to a slot of the private area the way reclaim
 * sends it (swap cache, then unmapped), and try_to_unuse puts it back. */
static void unuse_in_mm(struct mm_struct *mm, void *arg)
{
	struct ktest *t = static_cast<unuse_arg *>(arg)->t;
	counted_area *a = static_cast<unuse_arg *>(arg)->a;
	static char pattern[PAGE_SIZE], back[PAGE_SIZE];
	struct page *page;

	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = (char)(i * 7 + 3);
	const unsigned long addr = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, pattern, sizeof(pattern)), 0UL);
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &page), 1);
	struct folio *folio = page_folio(page);
	lru_add_drain_all();

	/* The slot as the allocator leaves it: the cache bit, no holder. */
	const swp_entry_t entry = swp_entry(a->type, 9);
	{
		Guard<spinlock_t> g(&a->si->lock);
		a->si->swap_map[9] = SWAP_HAS_CACHE;
		a->si->inuse_pages++;
	}
	/* Given back when the slot is freed. */
	atomic_long_dec(&nr_swap_pages);
	folio_lock(folio);
	KTEST_ASSERT_EQ(t, add_to_swap_cache(folio, entry, GFP_KERNEL, nullptr), 0);
	try_to_unmap(folio, 0);
	folio_unlock(folio);
	KTEST_EXPECT(t, !folio_mapped(folio));
	KTEST_EXPECT_EQ(t, a->si->swap_map[9], (unsigned char)(1 | SWAP_HAS_CACHE));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SWAPENTS), 1UL);
	KTEST_EXPECT(t, !list_empty(&mm->mmlist));
	put_page(page);

	/* swapoff drains the slot caches first: so does the test. */
	disable_swap_slots_cache_lock();
	KTEST_EXPECT_EQ(t, try_to_unuse(a->type), 0);
	reenable_swap_slots_cache_unlock();
	KTEST_EXPECT_EQ(t, READ_ONCE(a->si->inuse_pages), 0U);
	KTEST_EXPECT_EQ(t, a->si->swap_map[9], (unsigned char)0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_SWAPENTS), 0UL);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1UL);
	KTEST_EXPECT(t, !folio_test_swapcache(folio));

	/* The same page is mapped again, without a fault reading anything. */
	struct page *again;
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &again), 1);
	KTEST_EXPECT(t, again == page);
	put_page(again);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)addr, sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, sizeof(back)) == 0);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * PAGE_SIZE), 0);
}

KTEST(swap_io, try_to_unuse_maps_a_swapped_page_back)
{
	counted_area a = {};
	if (counted_open(t, &a)) {
		unuse_arg arg = {t, &a};
		KTEST_EXPECT(t, ktest_run_on_fresh_mm(unuse_in_mm, &arg));
		/* An area with nothing in use is done at once. */
		KTEST_EXPECT_EQ(t, try_to_unuse(a.type), 0);
	}
	counted_close(&a);
}

} // namespace swap_io_ktest
