// In-kernel tests of tmpfs pages in swap: a folio written out leaves its
// swap entry in the file and reads back with the same bytes; the cases
// where write-out keeps the folio; a multi-page entry split when one page
// comes back; the entries swap-in refuses; a read error that poisons
// the page until it is removed;
// a preallocated page that goes out as zeroes; the swap used by a range
// and truncation freeing it; and swapoff bringing a whole file back.
//
// The area is a private one switched on for the case, on a swap file
// whose file system keeps its data in memory.
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/guard.h>
#include <korvu/highmem.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/shmem_fs.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>
#include <korvu/writeback.h>
#include <korvu/xarray.h>
#include <uapi/korvu/mman.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "shmem_fixture.h"
#include "swap_fixture.h"

namespace shmem_swap_ktest {

using swap_counts_ktest::counted_area;
using swap_counts_ktest::counted_close;
using swap_counts_ktest::counted_open;

/* Above every real area: allocations of the case come here first. */
constexpr short TOP_PRIO = 0x7fff;

/* Slots the area hands out: 1 to AREA_SLOTS - 1 (slot 0 is the header). */
constexpr unsigned long AREA_SLOTS = 256;

/* The memory standing for the swap file, and reads it refuses. */
struct memory_swap_file {
	char *data;
	unsigned int reads;
	int fail_reads;
};

static memory_swap_file *swap_file_now;

static int memory_swap_rw(struct kiocb *iocb, struct iov_iter *iter)
{
	memory_swap_file *f = swap_file_now;
	const size_t bytes = iov_iter_count(iter);

	if (!iter->data_source) {
		f->reads++;
		if (f->fail_reads)
			return f->fail_reads;
	}
	if ((unsigned long)iocb->ki_pos + bytes > AREA_SLOTS * PAGE_SIZE)
		return -EIO;
	const size_t done = iter->data_source ? copy_from_iter(f->data + iocb->ki_pos, bytes, iter)
					      : copy_to_iter(f->data + iocb->ki_pos, bytes, iter);
	iocb->ki_pos += (loff_t)done;
	return (int)done;
}

static const struct address_space_operations memory_swap_aops = {.swap_rw = memory_swap_rw};

/* A private area switched on for the case (allocations reach it) on the
 * memory swap file; switched off again the way swapoff does it. */
class OnArea {
public:
	explicit OnArea(struct ktest *t) : t_(t)
	{
		file_.data = static_cast<char *>(vzalloc(AREA_SLOTS * PAGE_SIZE));
		/* swapon makes the pool of swap-file requests. */
		if (!file_.data || sio_pool_init() || !counted_open(t, &area_)) {
			KTEST_EXPECT(t, false);
			return;
		}
		swap_file_now = &file_;
		mapping_.a_ops = &memory_swap_aops;
		filp_.f_mapping = &mapping_;
		struct swap_info_struct *si = area_.si;
		Guard<spinlock_t> g(&swap_lock);
		Guard<spinlock_t> gs(&si->lock);
		si->flags |= SWP_FS_OPS;
		si->swap_file = &filp_;
		si->pages = AREA_SLOTS - 1;
		si->lowest_bit = 1;
		si->highest_bit = AREA_SLOTS - 1;
		si->cluster_next = 1;
		si->cluster_nr = 0;
		si->prio = TOP_PRIO;
		for (int nid = 0; nid < (int)nr_node_ids; nid++)
			plist_node_init(&si->avail_lists[nid], -TOP_PRIO);
		plist_node_init(&si->list, -TOP_PRIO);
		_enable_swap_info(si);
		on_ = true;
	}
	~OnArea()
	{
		struct swap_info_struct *si = area_.si;
		if (on_) {
			{
				Guard<spinlock_t> g(&swap_lock);
				Guard<spinlock_t> gs(&si->lock);
				{
					Guard<spinlock_t> ga(&swap_avail_lock);
					__del_from_avail_list(si);
				}
				atomic_long_sub(si->pages, &nr_swap_pages);
				total_swap_pages -= si->pages;
				si->flags &= ~(unsigned long)SWP_WRITEOK;
			}
			/* Whatever else reclaim put there meanwhile comes back. */
			disable_swap_slots_cache_lock();
			KTEST_EXPECT_EQ(t_, try_to_unuse(area_.type), 0);
			reenable_swap_slots_cache_unlock();
			KTEST_EXPECT_EQ(t_, READ_ONCE(si->inuse_pages), 0U);
			Guard<spinlock_t> g(&swap_lock);
			plist_del(&si->list, &swap_active_head);
			si->flags &= ~(unsigned long)SWP_FS_OPS;
			si->swap_file = nullptr;
		}
		counted_close(&area_);
		swap_file_now = nullptr;
		vfree(file_.data);
	}
	bool ok() const { return on_; }
	unsigned int type() const { return area_.type; }
	unsigned char slot(unsigned long offset) const { return READ_ONCE(area_.si->swap_map[offset]); }
	unsigned int inuse() const { return READ_ONCE(area_.si->inuse_pages); }
	void set_slot(unsigned long offset, unsigned char usage)
	{
		Guard<spinlock_t> g(&area_.si->lock);
		WRITE_ONCE(area_.si->swap_map[offset], usage);
	}
	memory_swap_file &file() { return file_; }

private:
	struct ktest *t_;
	counted_area area_ = {};
	memory_swap_file file_ = {};
	struct address_space mapping_ = {};
	struct file filp_ = {};
	bool on_ = false;
};

/* The tmpfs file whose pages go out to swap. */
class SwapFile : public TmpfsFile {
public:
	SwapFile(const char *options, loff_t size) : TmpfsFile("shmem-swap", options, size) {}
	struct shmem_inode_info *info() const { return SHMEM_I(inode()); }
	void *entry(pgoff_t index) const { return xa_load(&mapping()->i_pages, index); }
};

static unsigned char pattern_byte(pgoff_t index, size_t i) { return (unsigned char)(index * 31 + i * 7 + 1); }

/* Puts page index of the file in the cache with its pattern, dirty. */
static bool write_page(struct ktest *t, SwapFile &f, pgoff_t index)
{
	struct folio *folio = shmem_read_folio_gfp(f.mapping(), index, mapping_gfp_mask(f.mapping()));
	KTEST_EXPECT(t, !IS_ERR(folio));
	if (IS_ERR(folio))
		return false;
	unsigned char *p = static_cast<unsigned char *>(folio_address(folio));
	for (size_t i = 0; i < PAGE_SIZE; i++)
		p[i] = pattern_byte(index, i);
	folio_mark_dirty(folio);
	folio_put(folio);
	return true;
}

static bool reads_back(SwapFile &f, pgoff_t index)
{
	struct folio *folio = shmem_read_folio_gfp(f.mapping(), index, mapping_gfp_mask(f.mapping()));
	if (IS_ERR(folio))
		return false;
	const unsigned char *p = static_cast<const unsigned char *>(folio_address(folio));
	bool same = true;
	for (size_t i = 0; same && i < PAGE_SIZE; i++)
		same = p[i] == pattern_byte(index, i);
	folio_put(folio);
	return same;
}

/* Hands page index to write-out the way reclaim does; the result of
 * writepage. The folio is left locked only when it was kept. */
static int write_out(SwapFile &f, pgoff_t index, bool keep_locked_on_refusal = false)
{
	struct folio *folio = filemap_get_folio(f.mapping(), index);
	if (IS_ERR(folio))
		return -ENOENT;
	folio_lock(folio);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.for_reclaim = 1;
	folio_clear_dirty_for_io(folio);
	const int res = shmem_writepage(&folio->page, &wbc);
	if (res == AOP_WRITEPAGE_ACTIVATE && !keep_locked_on_refusal)
		folio_unlock(folio);
	/* Written: reclaim then drops it from the swap cache once clean. */
	if (res == 0) {
		folio_lock(folio);
		folio_wait_writeback(folio);
		if (folio_test_swapcache(folio) && !folio_test_dirty(folio))
			delete_from_swap_cache(folio);
		folio_unlock(folio);
	}
	folio_put(folio);
	return res;
}

static swp_entry_t entry_at(SwapFile &f, pgoff_t index)
{
	void *e = f.entry(index);
	return xa_is_value(e) ? radix_to_swp_entry(e) : swp_entry_t{0};
}

/* A page written out leaves a swap entry of the area in its slot, is
 * counted as swapped, holds its slot for shared memory; it comes back on
 * access through a real read, with every byte, and gives the slot back. */
KTEST(shmem_swap, a_page_written_out_reads_back_from_swap)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 4 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	for (pgoff_t i = 0; i < 4; i++)
		KTEST_ASSERT(t, write_page(t, f, i));

	KTEST_EXPECT_EQ(t, write_out(f, 1), 0);
	const swp_entry_t e = entry_at(f, 1);
	KTEST_ASSERT(t, e.val != 0);
	KTEST_EXPECT_EQ(t, swp_type(e), area.type());
	KTEST_EXPECT_EQ(t, f.info()->swapped, 1UL);
	KTEST_EXPECT_EQ(t, f.info()->alloced, 4UL);
	KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 3UL);
	KTEST_EXPECT_EQ(t, area.slot(swp_offset(e)), (unsigned char)SWAP_MAP_SHMEM);
	KTEST_EXPECT_EQ(t, shmem_confirm_swap(f.mapping(), 1, e), 0);
	KTEST_EXPECT_EQ(t, shmem_confirm_swap(f.mapping(), 2, e), -1);
	/* The bytes are in the swap file itself. */
	KTEST_EXPECT_EQ(t, (unsigned char)area.file().data[swp_offset(e) * PAGE_SIZE + 5], pattern_byte(1, 5));

	const unsigned int reads = area.file().reads;
	KTEST_EXPECT(t, reads_back(f, 1));
	KTEST_EXPECT(t, area.file().reads > reads);
	KTEST_EXPECT(t, !xa_is_value(f.entry(1)));
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
	KTEST_EXPECT_EQ(t, f.info()->alloced, 4UL);
	KTEST_EXPECT_EQ(t, area.slot(swp_offset(e)), (unsigned char)0);
	KTEST_EXPECT_EQ(t, area.inuse(), 0U);
	for (pgoff_t i = 0; i < 4; i++)
		KTEST_EXPECT(t, reads_back(f, i));
	/* Back in memory the page is dirty: its only copy is there. */
	struct folio *folio = filemap_get_folio(f.mapping(), 1);
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT(t, folio_test_dirty(folio));
	folio_put(folio);
}

/* Write-out of a page of a file on a mount with options (locked in
 * memory when lock is set): the folio stays locked, dirty, the file's,
 * out of the swap cache. */
static void expect_kept(struct ktest *t, const char *options, bool lock)
{
	SwapFile f(options, PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, write_page(t, f, 0));
	if (lock)
		KTEST_ASSERT_EQ(t, shmem_lock(f.file(), 1, current_ucounts()), 0);
	const int res = write_out(f, 0, true);
	KTEST_EXPECT_EQ(t, res, AOP_WRITEPAGE_ACTIVATE);
	struct folio *folio = filemap_get_folio(f.mapping(), 0);
	KTEST_ASSERT(t, !IS_ERR(folio));
	if (res == AOP_WRITEPAGE_ACTIVATE) {
		KTEST_EXPECT(t, folio_test_locked(folio));
		folio_unlock(folio);
	}
	KTEST_EXPECT(t, folio_test_dirty(folio));
	KTEST_EXPECT(t, !folio_test_swapcache(folio));
	KTEST_EXPECT(t, folio->mapping == f.mapping());
	folio_put(folio);
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
	KTEST_EXPECT(t, reads_back(f, 0));
	if (lock)
		KTEST_EXPECT_EQ(t, shmem_lock(f.file(), 0, current_ucounts()), 0);
}

/* A noswap mount and a file locked in memory never write to swap, even
 * with an area on. */
KTEST(shmem_swap, noswap_mounts_and_locked_files_keep_their_pages)
{
	struct kept_case {
		const char *options;
		bool lock;
	};
	static const kept_case cases[] = {{"noswap", false}, {nullptr, true}};
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	for (const kept_case &c : cases)
		expect_kept(t, c.options, c.lock);
	KTEST_EXPECT_EQ(t, area.inuse(), 0U);
}

/* Without any area switched on, write-out keeps the page. */
KTEST(shmem_swap, without_swap_write_out_keeps_the_page)
{
	if (READ_ONCE(total_swap_pages))
		ktest_skip(t, "an area is on in this boot");
	expect_kept(t, nullptr, false);
}

/* Pages [index, index + 2^order) as write-out of a large folio leaves
 * them: consecutive slots held for shared memory with the pages' bytes
 * in the swap file, one entry over the range in the file, the file
 * counting them as swapped. The first page's entry, or 0. */
static swp_entry_t swap_out_by_hand(OnArea &area, SwapFile &f, pgoff_t index, unsigned int order)
{
	const unsigned long nr = 1UL << order;
	swp_entry_t first = {0};
	for (unsigned long i = 0; i < nr; i++) {
		const swp_entry_t e = get_swap_page_of_type((int)area.type());
		if (!e.val || (i && swp_offset(e) != swp_offset(first) + i))
			return swp_entry_t{0};
		if (!i)
			first = e;
		area.set_slot(swp_offset(e), SWAP_MAP_SHMEM);
		char *p = area.file().data + swp_offset(e) * PAGE_SIZE;
		for (size_t b = 0; b < PAGE_SIZE; b++)
			p[b] = (char)pattern_byte(index + i, b);
	}
	if (shmem_inode_acct_blocks(f.inode(), (long)nr))
		return swp_entry_t{0};
	{
		Guard<spinlock_t> g(&f.info()->lock);
		f.info()->alloced += nr;
		f.info()->swapped += nr;
	}
	XA_STATE_ORDER(xas, &f.mapping()->i_pages, index, order);
	do {
		xas_lock_irq(&xas);
		xas_store(&xas, swp_to_radix_entry(first));
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, GFP_KERNEL));
	return xas_error(&xas) ? swp_entry_t{0} : first;
}

/* An entry of four pages: splitting it gives each page its own slot's
 * entry; a second split finds nothing to do, a stale entry is refused. */
KTEST(shmem_swap, a_large_entry_splits_into_its_pages)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 8 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	const swp_entry_t first = swap_out_by_hand(area, f, 4, 2);
	KTEST_ASSERT(t, first.val != 0);
	KTEST_EXPECT_EQ(t, shmem_confirm_swap(f.mapping(), 6, first), 2);

	struct split_case {
		pgoff_t index;
		unsigned long value;
		int result;
	};
	const split_case cases[] = {
		{6, first.val, 2},	 /* the four-page entry */
		{4, first.val, 0},	 /* index 4 now holds the first page alone */
		{6, first.val, -EEXIST}, /* index 6 holds first + 2 now */
		{6, first.val + 2, 0},
	};
	for (const split_case &c : cases) {
		const int got = shmem_split_large_entry(f.inode(), c.index, swp_entry_t{c.value}, GFP_KERNEL);
		if (got != c.result)
			ktest_fail(t, __FILE__, __LINE__, "split result");
	}
	for (pgoff_t i = 0; i < 4; i++) {
		const swp_entry_t e = entry_at(f, 4 + i);
		KTEST_EXPECT_EQ(t, e.val, first.val + i);
		KTEST_EXPECT_EQ(t, xa_get_order(&f.mapping()->i_pages, 4 + i), 0);
	}
	for (pgoff_t i = 4; i < 8; i++)
		KTEST_EXPECT(t, reads_back(f, i));
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
	KTEST_EXPECT_EQ(t, area.inuse(), 0U);
}

/* Reading one page of a four-page entry splits the entry and brings back
 * only that page; the other three stay in swap as entries of their own. */
KTEST(shmem_swap, one_page_of_a_large_entry_comes_back_alone)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 8 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	const swp_entry_t first = swap_out_by_hand(area, f, 4, 2);
	KTEST_ASSERT(t, first.val != 0);

	KTEST_EXPECT(t, reads_back(f, 6));
	KTEST_EXPECT(t, !xa_is_value(f.entry(6)));
	KTEST_EXPECT_EQ(t, f.info()->swapped, 3UL);
	KTEST_EXPECT_EQ(t, area.slot(swp_offset(first) + 2), (unsigned char)0);
	const pgoff_t others[] = {4, 5, 7};
	for (pgoff_t i : others) {
		const swp_entry_t e = entry_at(f, i);
		KTEST_EXPECT_EQ(t, e.val, first.val + (i - 4));
		KTEST_EXPECT_EQ(t, shmem_confirm_swap(f.mapping(), i, e), 0);
		KTEST_EXPECT_EQ(t, area.slot(swp_offset(e)) & ~SWAP_HAS_CACHE, SWAP_MAP_SHMEM);
	}
	KTEST_EXPECT_EQ(t, shmem_partial_swap_usage(f.mapping(), 0, 8), 3 * PAGE_SIZE);
	/* Removing the file gives the other three slots back. */
}

/* Pages 0-7 of f written, then 1, 2 and 5 written out to swap. */
static bool pages_1_2_5_out(struct ktest *t, SwapFile &f)
{
	for (pgoff_t i = 0; i < 8; i++)
		if (!write_page(t, f, i))
			return false;
	const pgoff_t out[] = {1, 2, 5};
	for (pgoff_t i : out)
		if (write_out(f, i) != 0)
			return false;
	return true;
}

/* The swap used by ranges of a file with pages 1, 2 and 5 out singly and
 * 8-11 out as one entry: a range touching part of that entry counts all
 * of it. */
KTEST(shmem_swap, partial_swap_usage_counts_the_entries_in_a_range)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 16 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, pages_1_2_5_out(t, f));
	KTEST_ASSERT(t, swap_out_by_hand(area, f, 8, 2).val != 0);

	struct usage_case {
		pgoff_t start, end;
		unsigned long pages;
	};
	const usage_case cases[] = {
		{0, 16, 7}, {0, 1, 0}, {1, 2, 1}, {1, 3, 2}, {3, 5, 0},
		{2, 6, 2},  {5, 8, 1}, {9, 10, 4}, {6, 16, 4}, {12, 16, 0},
		{7, 7, 0},
	};
	for (const usage_case &c : cases) {
		if (shmem_partial_swap_usage(f.mapping(), c.start, c.end) != c.pages * PAGE_SIZE)
			ktest_fail(t, __FILE__, __LINE__, "usage of a range");
	}
	KTEST_EXPECT_EQ(t, f.info()->swapped, 7UL);

	/* Truncation frees every entry, the large one whole, and its slots. */
	shmem_truncate_range(f.inode(), 0, -1);
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
	KTEST_EXPECT_EQ(t, f.info()->alloced, 0UL);
	KTEST_EXPECT_EQ(t, f.inode()->i_blocks, (blkcnt_t)0);
	KTEST_EXPECT_EQ(t, area.inuse(), 0U);
	KTEST_EXPECT_EQ(t, shmem_partial_swap_usage(f.mapping(), 0, 16), 0UL);
}

/* A preallocated page never written goes to swap as zeroes (with no
 * write at all) and reads back as zeroes. */
KTEST(shmem_swap, a_preallocated_page_goes_out_as_zeroes)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT_EQ(t, vfs_fallocate(f.file(), 0, 0, PAGE_SIZE), 0);
	struct folio *folio = filemap_get_folio(f.mapping(), 0);
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT(t, !folio_test_uptodate(folio));
	folio_put(folio);

	KTEST_EXPECT_EQ(t, write_out(f, 0), 0);
	const swp_entry_t e = entry_at(f, 0);
	KTEST_ASSERT(t, e.val != 0);
	KTEST_EXPECT_EQ(t, f.info()->swapped, 1UL);
	const unsigned int reads = area.file().reads;
	folio = shmem_read_folio_gfp(f.mapping(), 0, mapping_gfp_mask(f.mapping()));
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT(t, memchr_inv(folio_address(folio), 0, PAGE_SIZE) == nullptr);
	folio_put(folio);
	/* Known to be zero: nothing was read either. */
	KTEST_EXPECT_EQ(t, area.file().reads, reads);
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
}

struct usage_arg {
	struct ktest *t;
	SwapFile *f;
};

/* Regions over a file of 8 pages with pages 1, 2 and 5 out. */
static void region_usage_in_mm(struct mm_struct *mm, void *arg)
{
	struct ktest *t = static_cast<usage_arg *>(arg)->t;
	SwapFile &f = *static_cast<usage_arg *>(arg)->f;
	struct region_case {
		unsigned long pgoff, pages, swapped;
	};
	static const region_case cases[] = {
		{0, 8, 3},  /* the whole file: its swapped count */
		{0, 16, 3}, /* past the end too */
		{1, 2, 2},  {3, 2, 0}, {4, 4, 1}, {0, 1, 0},
	};
	for (const region_case &c : cases) {
		const unsigned long addr = vm_mmap(f.file(), 0, c.pages * PAGE_SIZE, PROT_READ, MAP_SHARED,
						   c.pgoff * PAGE_SIZE);
		KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
		unsigned long usage;
		{
			Guard<struct rw_semaphore, Read> g(&mm->mmap_lock);
			struct vm_area_struct *vma = find_vma(mm, addr);
			usage = vma ? shmem_swap_usage(vma) : ~0UL;
		}
		if (usage != c.swapped * PAGE_SIZE)
			ktest_fail(t, __FILE__, __LINE__, "swap usage of a region");
		KTEST_EXPECT_EQ(t, vm_munmap(addr, c.pages * PAGE_SIZE), 0);
	}
}

/* The swap a region uses: the file's count when it maps the whole file,
 * else what lies in its range. */
KTEST(shmem_swap, a_region_counts_the_swap_of_what_it_maps)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 8 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, pages_1_2_5_out(t, f));
	usage_arg arg = {t, &f};
	KTEST_EXPECT(t, ktest_run_on_fresh_mm(region_usage_in_mm, &arg));
}

/* What swap-in says of entries it cannot bring back: a poisoned page;
 * an entry whose area cannot be had, still in the file or gone from it;
 * an entry the file no longer holds because the range was truncated. */
KTEST(shmem_swap, swap_in_refuses_entries_it_cannot_bring_back)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 4 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, write_page(t, f, 3));
	KTEST_ASSERT_EQ(t, write_out(f, 3), 0);
	const swp_entry_t truncated = entry_at(f, 3);
	KTEST_ASSERT(t, truncated.val != 0);
	shmem_truncate_range(f.inode(), 3 * PAGE_SIZE, 4 * PAGE_SIZE - 1);
	KTEST_EXPECT(t, f.entry(3) == nullptr);
	KTEST_EXPECT_EQ(t, area.inuse(), 0U);

	/* Past the end of the area: no area to pin. */
	const swp_entry_t beyond = swp_entry(area.type(), 4 * AREA_SLOTS * PAGE_SIZE);
	struct swapin_case {
		const char *what;
		swp_entry_t entry;
		bool stored; /* put in slot 1 for the call */
		int result;
	};
	const swapin_case cases[] = {
		{"a poisoned page", make_pte_marker_entry(PTE_MARKER_POISONED), true, -EIO},
		{"no area, still in the file", beyond, true, -EINVAL},
		{"no area, gone from the file", beyond, false, -EEXIST},
		{"truncated meanwhile", truncated, false, -EEXIST},
	};
	for (const swapin_case &c : cases) {
		void *radswap = swp_to_radix_entry(c.entry);
		if (c.stored)
			KTEST_EXPECT(t, xa_store(&f.mapping()->i_pages, 1, radswap, GFP_KERNEL) == nullptr);
		struct folio *folio = static_cast<struct folio *>(radswap);
		const int got = shmem_swapin_folio(f.inode(), c.stored ? 1 : 3, &folio, SGP_CACHE, GFP_KERNEL, nullptr,
						   nullptr);
		if (got != c.result || folio)
			ktest_fail(t, __FILE__, __LINE__, c.what);
		if (c.stored)
			xa_erase(&f.mapping()->i_pages, 1);
	}
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
}

/* A page whose read fails reads as -EIO from then on, gives its slot
 * back, and stops counting; removing it leaves a hole that reads zero. */
KTEST(shmem_swap, a_failed_read_poisons_the_page_until_removed)
{
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, 2 * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, write_page(t, f, 0));
	KTEST_ASSERT(t, write_page(t, f, 1));
	KTEST_ASSERT_EQ(t, write_out(f, 1), 0);
	const swp_entry_t e = entry_at(f, 1);
	KTEST_ASSERT(t, e.val != 0);

	area.file().fail_reads = -EIO;
	struct folio *folio = shmem_read_folio_gfp(f.mapping(), 1, mapping_gfp_mask(f.mapping()));
	KTEST_EXPECT_EQ(t, IS_ERR(folio) ? PTR_ERR(folio) : 0L, (long)-EIO);
	area.file().fail_reads = 0;
	void *now = f.entry(1);
	KTEST_EXPECT(t, xa_is_value(now) && is_poisoned_swp_entry(radix_to_swp_entry(now)));
	KTEST_EXPECT_EQ(t, area.slot(swp_offset(e)), (unsigned char)0);
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
	KTEST_EXPECT_EQ(t, f.info()->alloced, 1UL);
	KTEST_EXPECT_EQ(t, shmem_partial_swap_usage(f.mapping(), 0, 2), 0UL);
	/* Still -EIO with the swap file readable again. */
	folio = shmem_read_folio_gfp(f.mapping(), 1, mapping_gfp_mask(f.mapping()));
	KTEST_EXPECT_EQ(t, IS_ERR(folio) ? PTR_ERR(folio) : 0L, (long)-EIO);

	shmem_truncate_range(f.inode(), PAGE_SIZE, 2 * PAGE_SIZE - 1);
	KTEST_EXPECT(t, f.entry(1) == nullptr);
	folio = shmem_read_folio_gfp(f.mapping(), 1, mapping_gfp_mask(f.mapping()));
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT(t, memchr_inv(folio_address(folio), 0, PAGE_SIZE) == nullptr);
	folio_put(folio);
	KTEST_EXPECT(t, reads_back(f, 0));
	KTEST_EXPECT_EQ(t, f.inode()->i_blocks, (blkcnt_t)(2 * (PAGE_SIZE >> 9)));
}

/* swapoff's walk: a file with 100 pages out, more than three batches,
 * every one back in memory with its bytes, nothing left in the area. */
KTEST(shmem_swap, swapoff_brings_every_page_of_a_file_back)
{
	constexpr pgoff_t PAGES = 100;
	OnArea area(t);
	KTEST_ASSERT(t, area.ok());
	SwapFile f(nullptr, (loff_t)PAGES * PAGE_SIZE);
	KTEST_ASSERT(t, f.ok());
	for (pgoff_t i = 0; i < PAGES; i++) {
		KTEST_ASSERT(t, write_page(t, f, i));
		KTEST_ASSERT_EQ(t, write_out(f, i), 0);
	}
	KTEST_EXPECT_EQ(t, f.info()->swapped, (unsigned long)PAGES);
	KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 0UL);
	KTEST_EXPECT_EQ(t, area.inuse(), (unsigned int)PAGES);
	KTEST_EXPECT(t, !list_empty(&f.info()->swaplist));

	disable_swap_slots_cache_lock();
	KTEST_EXPECT_EQ(t, try_to_unuse(area.type()), 0);
	reenable_swap_slots_cache_unlock();
	KTEST_EXPECT_EQ(t, area.inuse(), 0U);
	KTEST_EXPECT_EQ(t, f.info()->swapped, 0UL);
	KTEST_EXPECT_EQ(t, f.mapping()->nrpages, (unsigned long)PAGES);
	KTEST_EXPECT(t, list_empty(&f.info()->swaplist));
	const unsigned int reads = area.file().reads;
	for (pgoff_t i = 0; i < PAGES; i++) {
		KTEST_EXPECT(t, !xa_is_value(f.entry(i)));
		if (!reads_back(f, i))
			ktest_fail(t, __FILE__, __LINE__, "a page after swapoff");
	}
	/* Nothing was left to read. */
	KTEST_EXPECT_EQ(t, area.file().reads, reads);
}

} // namespace shmem_swap_ktest
