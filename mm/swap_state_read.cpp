// Getting folios into the swap cache: swap-out's add_to_swap, and the read
// path that makes a folio for a swap entry, with the two readahead
// methods (neighbouring slots of the area, or neighbouring addresses of
// the faulting region).
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/sysfs.h>
#include <korvu/tlb.h>
#include <korvu/vmstat.h>
#include <korvu/xarray.h>

/* What of a caller's allocation flags the swap-cache tree may use. */
constexpr gfp_t SWAP_CACHE_GFP_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
				      __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
				      __GFP_NOMEMALLOC;
// The build stops if a flag changes value, so a new layout of the allocation flags has to be
// looked at here before the mask is relied on again.
static_assert(SWAP_CACHE_GFP_MASK == 0xbece0);

extern "C" {

// The sysfs store can flip this while faults are running, so it is read with READ_ONCE and written
// with WRITE_ONCE.
static bool enable_vma_readahead = true;

/* Offset method's state: global, updated without a lock. */
static unsigned long prev_offset;
// Window chosen by the last swapin_nr_pages call. It comes back as prev_win, which keeps the next
// window from dropping below half of it.
static atomic_t last_readahead_pages;

// A nonzero nr_rotate_swap turns the address method off for every region, whatever the sysfs
// switch says. Two calls may give different answers, so code that needs one consistent choice
// calls this once and keeps the result.
bool swap_use_vma_readahead(void) { return READ_ONCE(enable_vma_readahead) && !atomic_read(&nr_rotate_swap); }

/* --- Swap-out --- */

bool add_to_swap(struct folio *folio)
{
	// The caller must hold the folio lock and the contents must be valid, because they are about
	// to become the only source for the slot.
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(!folio_test_uptodate(folio), folio);

	// An entry value of zero means no slot was handed out, so there is nothing to give back on
	// that path.
	swp_entry_t entry = folio_alloc_swap(folio);
	if (!entry.val)
		return false;
	// The insertion is the second step that can fail. The slot was already taken by then, so it
	// has to be returned before reporting false.
	if (add_to_swap_cache(folio, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr)) {
		put_swap_folio(folio, entry);
		return false;
	}
	/* The copy in the slot does not exist until the folio is written. */
	folio_mark_dirty(folio);
	return true;
}

/* --- Freeing pages that may be in the swap cache --- */

void free_page_and_swap_cache(struct page *page)
{
	struct folio *folio = page_folio(page);

	// The cache is dropped while the caller's reference still pins the folio. The put comes last
	// because it may free it.
	free_swap_cache(folio);
	folio_put(folio);
}

void free_pages_and_swap_cache(struct encoded_page **pages, int nr)
{
	/* Queued batches hold references of their own: let them go first. */
	lru_add_drain();
	// Only the swap cache is handled in this loop; the references stay until release_pages, so no
	// folio can vanish while the array is walked.
	for (int i = 0; i < nr; i++) {
		struct folio *folio = page_folio(encoded_page_ptr(pages[i]));
		free_swap_cache(folio);
		// An entry with this bit is followed by an element that holds a page count, not a page.
		// For {A with the bit, 4, B} and nr 3 the loop visits elements 0 and 2 and never treats
		// the 4 as a pointer.
		if (unlikely(encoded_page_flags(pages[i]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT))
			i++;
	}
	release_pages(pages, nr);
}

/* --- Reading --- */

struct folio *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct mempolicy *mpol, pgoff_t ilx,
				      bool *new_page_allocated, bool skip_if_exists)
{
	// folio is the result, while new_folio is an allocated folio not yet handed over. Whatever
	// new_folio still holds at out is released there, so each failure path just jumps.
	struct folio *folio = nullptr, *new_folio = nullptr;
	void *shadow = nullptr;

	*new_page_allocated = false;
	// Pins the area so that its slot map and cache tree stay valid during the lookup. From here on
	// every exit must pass through out, which drops the pin.
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return nullptr;

	// Each round starts with the cache, since another task may have inserted the folio while this
	// one allocated or slept. The loop is left by finding a folio, by giving up, or by owning the
	// slot's cache bit.
	for (;;) {
		folio = filemap_get_folio(swap_address_space(entry), swap_cache_index(entry));
		if (!IS_ERR(folio))
			goto out;
		// The failed lookup left an error pointer, but callers test the result against null.
		folio = nullptr;
		/* A freed slot has nothing to read; during swapoff the slot
		 * cache is off and the read goes on regardless. */
		if (!swap_swapcount(si, entry) && swap_slot_cache_enabled)
			goto out;
		// Allocated once and kept over the retries, so waiting for another task does not allocate
		// again.
		if (!new_folio) {
			new_folio = folio_alloc_mpol_noprof(gfp_mask, 0, mpol, ilx, numa_node_id());
			if (!new_folio)
				goto out;
		}
		// Claims the slot's cache bit. Only the task that gets zero goes on to insert a folio,
		// which keeps two folios from standing for one slot.
		int err = swapcache_prepare(entry, 1);
		if (!err)
			break;
		// With skip_if_exists the caller gets null instead of waiting for the other task. An error
		// other than -EEXIST also ends the attempt.
		if (err != -EEXIST || skip_if_exists)
			goto out;
		/* Another task holds the slot's cache bit: its folio will
		 * be in the cache shortly. */
		schedule_timeout_uninterruptible(1);
	}

	// The lock is set before the folio becomes visible in the cache, so a task that finds it there
	// can tell by the lock that its contents are not read yet. Nobody else can reach it now, so
	// the non-atomic setters are enough.
	__folio_set_locked(new_folio);
	__folio_set_swapbacked(new_folio);
	// If either the charge or the insertion fails, the cache bit claimed above must be released,
	// or later readers of this slot would keep getting -EEXIST.
	if (mem_cgroup_swapin_charge_folio(new_folio, nullptr, gfp_mask, entry) ||
	    add_to_swap_cache(new_folio, entry, gfp_mask & SWAP_CACHE_GFP_MASK, &shadow)) {
		put_swap_folio(new_folio, entry);
		folio_unlock(new_folio);
		goto out;
	}
	mem_cgroup_swapin_uncharge_swap(entry, 1);
	// The insertion handed back a shadow that was stored at this index, and the refault accounting
	// needs it before the folio goes on the LRU.
	if (shadow)
		workingset_refault(new_folio, shadow);
	folio_add_lru(new_folio);
	*new_page_allocated = true;
	// Ownership moves to the result, and clearing new_folio keeps the exit path from dropping it.
	// The folio is returned locked and unread, so a caller that sees new_page_allocated set must
	// start the read.
	folio = new_folio;
	new_folio = nullptr;
out:
	put_swap_device(si);
	if (new_folio)
		folio_put(new_folio);
	return folio;
}

// Reads a single slot without readahead. The result is null, a folio that was already cached, or a
// new one whose read is started here.
struct folio *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				    unsigned long addr, struct swap_iocb **plug)
{
	bool page_allocated;
	pgoff_t ilx;
	// The policy may come with a reference, which mpol_cond_put drops once the allocation is over.
	// ilx is the interleave index that belongs to this address.
	struct mempolicy *mpol = get_vma_policy(vma, addr, 0, &ilx);
	struct folio *folio = __read_swap_cache_async(entry, gfp_mask, mpol, ilx, &page_allocated, false);
	mpol_cond_put(mpol);
	// The flag is set only together with a folio, so no null check is needed before the read.
	if (page_allocated)
		swap_read_folio(folio, plug);
	return folio;
}

// Sizes a window from the hits of the previous one. With a maximum of 8, 3 hits give 5, rounded up
// to 8. Without hits and away from the last fault the answer falls step by step: after a window of
// 8 it is 4, then 2, then 1. The result is a power of two if max_pages and prev_win are, and
// swap_cluster_readahead needs that for its mask.
unsigned int __swapin_nr_pages(unsigned long prev_offs, unsigned long offset, int hits, int max_pages,
			       int prev_win)
{
	unsigned int pages = (unsigned int)hits + 2;

	if (pages == 2) {
		/* No hits: a second page only for a fault next to the last. */
		if (offset != prev_offs + 1 && offset != prev_offs - 1)
			pages = 1;
	} else {
		pages = (unsigned int)__roundup_pow_of_two(pages);
		if (pages < 4)
			pages = 4;
	}
	if (pages > (unsigned int)max_pages)
		pages = (unsigned int)max_pages;
	/* Shrink at most by half per fault. */
	if (pages < (unsigned int)prev_win / 2)
		pages = (unsigned int)prev_win / 2;
	return pages;
}

static unsigned long swapin_nr_pages(unsigned long offset)
{
	// A page_cluster of 3 allows 8 pages, and 0 allows one, which means no readahead. In that case
	// the hit counter is left as it is.
	const unsigned int max_pages = 1u << READ_ONCE(page_cluster);
	if (max_pages <= 1)
		return 1;
	// Fetching and clearing in one step means a hit counted at the same moment on another CPU
	// lands either in this window or in the next.
	const int hits = atomic_xchg(&swapin_readahead_hits, 0);
	const unsigned int pages =
		__swapin_nr_pages(READ_ONCE(prev_offset), offset, hits, (int)max_pages, atomic_read(&last_readahead_pages));
	// prev_offset matters only to the adjacency test, which is made only when there were no hits,
	// so it moves only then.
	if (!hits)
		WRITE_ONCE(prev_offset, offset);
	atomic_set(&last_readahead_pages, (int)pages);
	return pages;
}

/* Reads one entry of a readahead window under the plug; the reference is
 * not kept. */
static void swap_readahead_one(swp_entry_t entry, gfp_t gfp_mask, struct mempolicy *mpol, pgoff_t ilx,
			       bool target, struct swap_iocb **splug)
{
	bool page_allocated;
	struct folio *folio = __read_swap_cache_async(entry, gfp_mask, mpol, ilx, &page_allocated, false);
	if (!folio)
		return;
	// A folio that was already cached has been read, or is being read, by whoever made it, so only
	// a new one is submitted.
	if (page_allocated) {
		swap_read_folio(folio, splug);
		// The mark lets a later lookup count as a readahead hit. The faulting slot would have been
		// read anyway, so marking it would inflate the next window.
		if (!target) {
			set_bit(PG_readahead, &folio->flags);
			count_vm_event(SWAP_RA);
		}
	}
	folio_put(folio);
}

/* The faulting entry itself, read at once if this call made it. */
static struct folio *swap_readahead_target(swp_entry_t entry, gfp_t gfp_mask, struct mempolicy *mpol, pgoff_t ilx)
{
	bool page_allocated;
	struct folio *folio = __read_swap_cache_async(entry, gfp_mask, mpol, ilx, &page_allocated, false);
	// After a window this lookup normally finds the folio the loop has started. A new one appears
	// when there was no window or the loop could not make it, and it is then submitted without a
	// plug.
	if (unlikely(page_allocated))
		swap_read_folio(folio, nullptr);
	return folio;
}

struct folio *swap_cluster_readahead(swp_entry_t entry, gfp_t gfp_mask, struct mempolicy *mpol, pgoff_t ilx)
{
	const unsigned long entry_offset = swp_offset(entry);
	// The window size is a power of two, so size minus one serves as a mask. A size of 1 gives
	// mask 0 and skips the loop.
	const unsigned long mask = swapin_nr_pages(entry_offset) - 1;

	if (mask) {
		struct swap_info_struct *si = swp_swap_info(entry);
		// The window is the aligned block around the slot, not a run starting at it. Offset 13
		// with a window of 8 has mask 7 and covers slots 8 to 15.
		unsigned long start_offset = entry_offset & ~mask;
		unsigned long end_offset = entry_offset | mask;
		struct swap_iocb *splug = nullptr;
		struct blk_plug plug;

		/* Slot 0 is the header. */
		if (!start_offset)
			start_offset++;
		if (end_offset >= si->max)
			end_offset = si->max - 1;
		// Requests made inside the loop are held back, so that neighbouring slots can go to the
		// device as larger ones.
		blk_start_plug(&plug);
		for (unsigned long offset = start_offset; offset <= end_offset; offset++)
			swap_readahead_one(swp_entry(swp_type(entry), offset), gfp_mask, mpol,
					   ilx + offset - entry_offset, offset == entry_offset, &splug);
		blk_finish_plug(&plug);
		swap_read_unplug(splug);
		// Moves the new folios from the per-CPU batch to the LRU lists now instead of when the
		// batch fills up.
		lru_add_drain();
	}
	return swap_readahead_target(entry, gfp_mask, mpol, ilx);
}

/* --- Readahead by virtual address --- */

#define SWAP_RA_WIN_SHIFT (PAGE_SHIFT / 2)
// A region's state is packed into one word, so it is loaded and stored whole. With 4 kB pages bits
// 0 to 5 hold the hits, bits 6 to 11 the window, and the bits above them the page address.
#define SWAP_RA_HITS_MASK ((1UL << SWAP_RA_WIN_SHIFT) - 1)
#define SWAP_RA_HITS_MAX SWAP_RA_HITS_MASK
#define SWAP_RA_WIN_MASK (~PAGE_MASK & ~SWAP_RA_HITS_MASK)

static inline unsigned long swap_ra_hits(unsigned long v) { return v & SWAP_RA_HITS_MASK; }
static inline unsigned long swap_ra_win(unsigned long v) { return (v & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT; }
static inline unsigned long swap_ra_addr(unsigned long v) { return v & PAGE_MASK; }
// Page address 0x7000 with window 4 and 3 hits packs to 0x7103 for 4 kB pages. The window is not
// masked here, so it must fit its field; swap_vma_ra_win keeps to that by limiting it to 32.
static inline unsigned long swap_ra_val(unsigned long addr, unsigned long win, unsigned long hits)
{
	return (addr & PAGE_MASK) | (win << SWAP_RA_WIN_SHIFT) | (hits & SWAP_RA_HITS_MASK);
}

/* A region that never faulted on swap reads as 4 hits. */
static unsigned long swap_ra_info(struct vm_area_struct *vma)
{
	unsigned long v = (unsigned long)atomic_long_read(&vma->swap_readahead_info);
	// The 4 falls into the hits field, with window and address zero. The first fault thus computes
	// 4 + 2 and rounds it to 8 pages, subject to the page_cluster limit.
	return v ? v : 4;
}

/* Records a hit of the readahead bookkeeping for a found folio. */
void swap_cache_note_hit(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, bool readahead)
{
	// Sampled once so that both tests below agree and a readahead hit goes either to the region's
	// word or to the global counter, not to both or neither.
	const bool vma_ra = swap_use_vma_readahead();

	if (vma && vma_ra) {
		unsigned long ra_val = swap_ra_info(vma);
		unsigned long hits = swap_ra_hits(ra_val);
		// Counting stops at the field's maximum, because one more would be masked to zero and look
		// like no hits at all.
		if (readahead && hits < SWAP_RA_HITS_MAX)
			hits++;
		// The address moves to this lookup even without a readahead hit, so the next fault is
		// compared with the last page found. The window size is carried over unchanged.
		atomic_long_set(&vma->swap_readahead_info, (long)swap_ra_val(addr, swap_ra_win(ra_val), hits));
	}
	if (readahead) {
		count_vm_event(SWAP_RA_HIT);
		if (!vma || !vma_ra)
			atomic_inc(&swapin_readahead_hits);
	}
}

// Picks the window for the address method and records it in the region. start and end are written
// only when the result is above 1, so a caller must look at the result first.
unsigned long swap_vma_ra_win(struct vm_fault *vmf, unsigned long *start, unsigned long *end)
{
	struct vm_area_struct *vma = vmf->vma;
	// Capped at 32 pages, however large page_cluster is set.
	const unsigned int max_win = 1u << min(READ_ONCE(page_cluster), 5);
	const unsigned long faddr = vmf->address;

	if (max_win == 1)
		return 1;
	const unsigned long ra_val = swap_ra_info(vma);
	const unsigned long pfn = faddr >> PAGE_SHIFT;
	const unsigned long prev_pfn = swap_ra_addr(ra_val) >> PAGE_SHIFT;
	const unsigned long prev_win = swap_ra_win(ra_val);
	const unsigned long win = __swapin_nr_pages(prev_pfn, pfn, (int)swap_ra_hits(ra_val), (int)max_win, (int)prev_win);
	// Hits restart at zero, so the next window is judged only by what this one brings.
	atomic_long_set(&vma->swap_readahead_info, (long)swap_ra_val(faddr, win, 0));
	if (win == 1)
		return 1;

	// Pages in the examples: a fault on page 100 with window 8 covers 100 to 107 if the previous
	// page was 99, 93 to 100 if it was 101, and 97 to 104 otherwise.
	long left;
	if (faddr == (prev_pfn << PAGE_SHIFT) + PAGE_SIZE)
		left = (long)faddr; /* reading forward */
	else if (prev_pfn == pfn + 1)
		left = (long)faddr - (long)((win - 1) << PAGE_SHIFT); /* reading backward */
	else
		left = (long)faddr - (long)(((win - 1) / 2) << PAGE_SHIFT);
	// Computed before left is clamped, so a window cut off at address zero gets shorter rather
	// than sliding upwards.
	long right = left + (long)(win << PAGE_SHIFT);
	if (left < 0)
		left = 0;
	// The window stays inside the region and inside the block mapped by one page table, since the
	// caller walks it through the single vmf->pmd.
	const unsigned long block = faddr & PMD_MASK;
	*start = max3((unsigned long)left, vma->vm_start, block);
	*end = min3((unsigned long)right, vma->vm_end, block + PMD_SIZE);
	return win;
}

static struct folio *swap_vma_readahead(swp_entry_t targ_entry, gfp_t gfp_mask, struct mempolicy *mpol,
					pgoff_t targ_ilx, struct vm_fault *vmf)
{
	unsigned long start = 0, end = 0;
	const unsigned long win = swap_vma_ra_win(vmf, &start, &end);

	if (win > 1) {
		struct swap_iocb *splug = nullptr;
		struct blk_plug plug;
		pte_t *pte = nullptr;
		// Steps the interleave index back by the distance from start to the faulting page. The
		// loop raises it along with the address, so it equals targ_ilx again at the fault.
		pgoff_t ilx = targ_ilx - PFN_DOWN(vmf->address - start);

		blk_start_plug(&plug);
		for (unsigned long addr = start; addr < end; ilx++, addr += PAGE_SIZE) {
			// The table is mapped again after each slot that was read. If it has gone away in the
			// meantime the window simply ends, and the target is still read below.
			if (!pte) {
				pte = pte_offset_map(vmf->pmd, addr);
				if (!pte)
					break;
			}
			const pte_t pentry = ptep_get(pte);
			// From here pte points one past the entry just read, which is why the unmaps pass pte
			// - 1. That stays within the table even after its last entry.
			pte++;
			if (!is_swap_pte(pentry))
				continue;
			const swp_entry_t entry = pte_to_swp_entry(pentry);
			// Migration entries and other markers look like swap entries but name no slot to read.
			if (unlikely(non_swap_entry(entry)))
				continue;
			// The read may allocate and sleep, which is not allowed while the page table is
			// mapped. Only the copied entry is used from here.
			pte_unmap(pte - 1);
			pte = nullptr;
			swap_readahead_one(entry, gfp_mask, mpol, ilx, addr == vmf->address, &splug);
		}
		// Still mapped if the last entries looked at were skipped, as those paths keep the mapping
		// for the next round.
		if (pte)
			pte_unmap(pte - 1);
		blk_finish_plug(&plug);
		swap_read_unplug(splug);
		lru_add_drain();
	}
	return swap_readahead_target(targ_entry, gfp_mask, mpol, targ_ilx);
}

struct folio *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf)
{
	pgoff_t ilx;
	struct mempolicy *mpol = get_vma_policy(vmf->vma, vmf->address, 0, &ilx);
	// The choice is made anew for every fault, so a change of the sysfs switch applies from the
	// next fault on.
	struct folio *folio = swap_use_vma_readahead() ? swap_vma_readahead(entry, gfp_mask, mpol, ilx, vmf)
						       : swap_cluster_readahead(entry, gfp_mask, mpol, ilx);
	mpol_cond_put(mpol);
	return folio;
}

/* --- Lookups for other subsystems --- */

struct folio *filemap_get_incore_folio(struct address_space *mapping, pgoff_t index)
{
	// Gives null, a folio, or a value entry, and the value needs decoding before it means
	// anything.
	void *entry = filemap_get_entry(mapping, index);

	if (!entry)
		return static_cast<struct folio *>(ERR_PTR(-ENOENT));
	if (!xa_is_value(entry))
		return static_cast<struct folio *>(entry);
	// Only shmem stores swap entries in its tree. In other mappings a value is a shadow of an
	// evicted page, so the page counts as absent.
	if (!shmem_mapping(mapping))
		return static_cast<struct folio *>(ERR_PTR(-ENOENT));

	const swp_entry_t swp = radix_to_swp_entry(entry);
	/* An error marker, not a slot. */
	if (non_swap_entry(swp))
		return static_cast<struct folio *>(ERR_PTR(-ENOENT));
	// The area is pinned for the length of the lookup, since its cache tree must not go away
	// underneath. The folio found carries its own reference and outlives the pin.
	struct swap_info_struct *si = get_swap_device(swp);
	if (!si)
		return static_cast<struct folio *>(ERR_PTR(-ENOENT));
	struct folio *folio = filemap_get_folio(swap_address_space(swp), swap_cache_index(swp));
	put_swap_device(si);
	return folio;
}

void show_swap_cache_info(void)
{
	// Per-CPU deltas can make the sum read slightly below zero for a moment, which would print as
	// a huge unsigned number.
	long cached = (long)global_node_page_state(NR_SWAPCACHE);
	printk("%lu pages in swap cache\n", (unsigned long)(cached < 0 ? 0 : cached));
	// Shifting by PAGE_SHIFT - 10 turns pages into kilobytes: with 4 kB pages 100 pages print as
	// 400.
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

/* --- /sys/kernel/mm/swap --- */

ssize_t vma_ra_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", READ_ONCE(enable_vma_readahead) ? "true" : "false");
}

ssize_t vma_ra_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	bool value;
	int ret = kstrtobool(buf, &value);
	// Input that is not a boolean leaves the setting untouched and hands the error to the writer.
	if (ret)
		return ret;
	WRITE_ONCE(enable_vma_readahead, value);
	return (ssize_t)count;
}

static struct kobj_attribute vma_ra_enabled_attr = __ATTR_RW(vma_ra_enabled);

// sysfs finds the end of the array by the null entry.
static struct attribute *swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};

static const struct attribute_group swap_attr_group = {.attrs = swap_attrs};

static int __init swap_init_sysfs(void)
{
	struct kobject *swap_kobj = kobject_create_and_add("swap", mm_kobj);
	if (!swap_kobj) {
		pr_err("failed to create swap kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(swap_kobj, &swap_attr_group);
	if (err) {
		pr_err("failed to register swap group\n");
		// Dropping the only reference also removes the directory, so a failed start leaves nothing
		// behind.
		kobject_put(swap_kobj);
		return err;
	}
	return 0;
}
subsys_initcall(swap_init_sysfs);

} // extern "C"
