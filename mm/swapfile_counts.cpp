// Use counts of swap slots: one map byte per slot holding a small count
// and the swap-cache bit, continued in extra pages for heavily shared
// slots, and the return of slots nobody refers to any more.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/err.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/vmalloc.h>

namespace {

/* The slot's lock: its cluster's when the area has clusters. */
spinlock_t *slot_lock(struct swap_info_struct *si, unsigned long offset)
{
	// Without clusters this is si->lock itself, so code that already holds si->lock must not lock
	// the result again.
	return si->cluster_info ? &si->cluster_info[offset / SWAPFILE_CLUSTER].lock : &si->lock;
}

// Keeps COUNT_CONTINUED in the result, so a caller that wants a number has to mask that bit off
// itself.
unsigned char count_part(unsigned char b) { return b & (unsigned char)~SWAP_HAS_CACHE; }

void bad_entry(const char *func, const char *what, swp_entry_t entry)
{
	// One limiter serves all callers of this function: at most 10 messages in 5 seconds between
	// them.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (__ratelimit(&rs))
		pr_err("%s: %s%08lx\n", func, what, entry.val);
}

/* The continuation page after page on the map page's list, or none. */
struct page *next_continuation(struct page *head, struct page *page)
{
	return page->lru.next == &head->lru ? nullptr : list_entry(page->lru.next, struct page, lru);
}

} // namespace

extern "C" {

// Checks run from the area down to the slot, each guarding the next access: the offset must be
// below si->max before swap_map is indexed. A zero entry gives nullptr silently, while the other
// failures are logged. No lock is taken, so the byte may change right after the check.
struct swap_info_struct *_swap_info_get(swp_entry_t entry)
{
	if (!entry.val)
		return nullptr;
	struct swap_info_struct *si = swp_swap_info(entry);
	if (!si) {
		bad_entry("_swap_info_get", "Bad swap file entry ", entry);
		return nullptr;
	}
	if (!(si->flags & SWP_USED)) {
		bad_entry("_swap_info_get", "Unused swap file entry ", entry);
		return nullptr;
	}
	const unsigned long offset = swp_offset(entry);
	if (offset >= si->max) {
		bad_entry("_swap_info_get", "Bad swap offset entry ", entry);
		return nullptr;
	}
	if (!READ_ONCE(si->swap_map[offset])) {
		bad_entry("_swap_info_get", "Unused swap offset entry ", entry);
		return nullptr;
	}
	return si;
}

// Lockless snapshot with no validation, so the entry must be known to be good. For a continued
// slot the result is the raw low part with COUNT_CONTINUED set, not the total; swp_swapcount adds
// up the digits.
int __swap_count(swp_entry_t entry)
{
	struct swap_info_struct *si = swp_swap_info(entry);
	return count_part(READ_ONCE(si->swap_map[swp_offset(entry)]));
}

int swap_swapcount(struct swap_info_struct *si, swp_entry_t entry)
{
	const unsigned long offset = swp_offset(entry);
	Guard<spinlock_t> g(slot_lock(si, offset));
	return count_part(si->swap_map[offset]);
}

// Reads the count as a mixed-radix number: the map byte is the lowest digit with base SWAP_MAP_MAX
// + 1, and each continuation page adds a digit with base SWAP_CONT_MAX + 1. If those maxima were
// 62 and 127, a low part of 5 and digits 3 and 2 would give 5 + 3 * 63 + 2 * 63 * 128 = 16322.
int swp_swapcount(swp_entry_t entry)
{
	struct swap_info_struct *si = _swap_info_get(entry);
	if (!si)
		return 0;
	const unsigned long offset = swp_offset(entry);
	Guard<spinlock_t> g(slot_lock(si, offset));
	unsigned char count = count_part(si->swap_map[offset]);
	if (!(count & COUNT_CONTINUED))
		return count;
	int total = count & ~COUNT_CONTINUED;
	int multiplier = SWAP_MAP_MAX + 1;
	struct page *head = vmalloc_to_page(si->swap_map + offset);
	// Each continuation page mirrors the map page byte for byte, so the slot's digit sits at the
	// same position in all of them.
	const unsigned long in_page = offset_in_page(offset);
	struct page *page = list_entry(head->lru.next, struct page, lru);
	VM_BUG_ON(page_private(head) != SWP_CONTINUED);
	unsigned char digit;
	do {
		digit = static_cast<unsigned char *>(page_address(page))[in_page];
		total += (digit & ~COUNT_CONTINUED) * multiplier;
		multiplier *= SWAP_CONT_MAX + 1;
		page = next_continuation(head, page);
	} while (page && (digit & COUNT_CONTINUED));
	return total;
}

/* Carries a count across the continuation pages of the slot's map page.
 * count is the map byte's count part: SWAP_MAP_MAX (first overflow),
 * SWAP_MAP_MAX | COUNT_CONTINUED (one more) or COUNT_CONTINUED (one
 * fewer). False when a page is missing (one more) or when no higher
 * digit remains (one fewer). */
bool swap_count_continued(struct swap_info_struct *si, unsigned long offset, unsigned char count)
{
	struct page *head = vmalloc_to_page(si->swap_map + offset);
	// No list has been set up for this map page, so there is nowhere to carry to. The caller turns
	// false into -ENOMEM, and swap_duplicate then adds a page and retries.
	if (page_private(head) != SWP_CONTINUED) {
		BUG_ON(count & COUNT_CONTINUED);
		return false;
	}
	const unsigned long in_page = offset_in_page(offset);
	// The slot lock covers one cluster at most, but the list belongs to a whole map page, so it
	// has its own lock, taken inside the slot lock.
	Guard<spinlock_t> g(&si->cont_lock);
	struct page *page = list_entry(head->lru.next, struct page, lru);
	unsigned char *map = static_cast<unsigned char *>(page_address(page)) + in_page;

	// The digit's old content is meaningless here, since pages are not requested zeroed; the jump
	// sets it to 0 and then to 1. The caller stores COUNT_CONTINUED in the map byte, so the total
	// goes from SWAP_MAP_MAX to 0 + 1 * (SWAP_MAP_MAX + 1).
	if (count == SWAP_MAP_MAX) /* the first digit starts now */
		goto init_map;

	if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
		/* Skip the digits that are full with more above them. */
		while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
			page = list_entry(page->lru.next, struct page, lru);
			BUG_ON(page == head);
			map = static_cast<unsigned char *>(page_address(page)) + in_page;
		}
		// This digit is full and is the highest in use. The carry starts a new digit on the next
		// page, if the list has one; nothing has been modified yet when false is returned.
		if (*map == SWAP_CONT_MAX) {
			page = list_entry(page->lru.next, struct page, lru);
			if (page == head)
				return false; /* a new page is needed */
			map = static_cast<unsigned char *>(page_address(page)) + in_page;
init_map:
			*map = 0;
		}
		*map += 1;
		/* Every digit below the changed one restarts at 0 with more above. */
		for (page = list_entry(page->lru.prev, struct page, lru); page != head;
		     page = list_entry(page->lru.prev, struct page, lru)) {
			map = static_cast<unsigned char *>(page_address(page)) + in_page;
			*map = COUNT_CONTINUED;
		}
		return true;
	}

	// Borrowing: the map byte's low part is 0, so one is taken from the lowest nonzero digit,
	// skipping those that are 0 with more above.
	BUG_ON(count != COUNT_CONTINUED);
	while (*map == COUNT_CONTINUED) {
		page = list_entry(page->lru.next, struct page, lru);
		BUG_ON(page == head);
		map = static_cast<unsigned char *>(page_address(page)) + in_page;
	}
	BUG_ON(*map == 0);
	*map -= 1;
	// Zero without COUNT_CONTINUED means this was the highest digit and is now used up, so the
	// digit just below must not be marked as continued. With a single digit of 1, no lower digits
	// exist, false is returned, and the caller stores plain SWAP_MAP_MAX.
	if (*map == 0)
		count = 0;
	/* The digits below become full again, marked as continued where a
	 * digit above them remains. */
	for (page = list_entry(page->lru.prev, struct page, lru); page != head;
	     page = list_entry(page->lru.prev, struct page, lru)) {
		map = static_cast<unsigned char *>(page_address(page)) + in_page;
		*map = SWAP_CONT_MAX | count;
		count = COUNT_CONTINUED;
	}
	return count == COUNT_CONTINUED;
}

// Makes room for one more carry on the entry's slot. Returns 0 also when the area is gone or the
// slot no longer needs a page, so the caller has to retry its increment to learn the outcome.
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	// Allocated before any spinlock is taken, because gfp_mask may allow sleeping. A failure is
	// reported only if the slot still proves full under the lock.
	struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM);
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si) {
		/* The area went away: nothing to count. */
		if (page)
			__free_page(page);
		return 0;
	}
	int ret = 0;
	const unsigned long offset = swp_offset(entry);
	{
		Guard<spinlock_t> g(&si->lock);
		// Taken only when there are clusters; otherwise slot_lock would return the si->lock held
		// above and this would deadlock. The order is si->lock, slot lock, cont_lock.
		Guard<spinlock_t> c(slot_lock(si, offset), si->cluster_info != nullptr);
		const unsigned char count = count_part(si->swap_map[offset]);
		if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX)
			goto out; /* someone else made room */
		if (!page) {
			ret = -ENOMEM;
			goto out;
		}
		struct page *head = vmalloc_to_page(si->swap_map + offset);
		const unsigned long in_page = offset_in_page(offset);
		Guard<spinlock_t> cl(&si->cont_lock);
		// A zero private field means the list head was never initialised. The mark is set along
		// with it, and swap_count_continued relies on the mark before it follows the list.
		if (!page_private(head)) {
			BUG_ON(count & COUNT_CONTINUED);
			INIT_LIST_HEAD(&head->lru);
			set_page_private(head, SWP_CONTINUED);
			si->flags |= SWP_CONTINUED;
		}
		struct page *list_page;
		list_for_each_entry(list_page, &head->lru, lru) {
			/* Room in a digit already there: the new page is not needed. */
			if (!(count & COUNT_CONTINUED))
				goto out;
			const unsigned char digit =
				static_cast<unsigned char *>(page_address(list_page))[in_page];
			if ((digit & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
				goto out;
		}
		list_add_tail(&page->lru, &head->lru);
		// The list owns the page now; clearing the pointer keeps the exit path from freeing it.
		page = nullptr;
	}
out:
	// Leaving the block has released the spinlocks, so an unused page is freed outside them.
	put_swap_device(si);
	if (page)
		__free_page(page);
	return ret;
}

// Adds usage to nr slots under a single slot lock, which is why the run must stay inside one
// cluster. Usage is 1 for a reference, SWAP_HAS_CACHE for the cache bit or SWAP_MAP_SHMEM for the
// shmem mark.
int __swap_duplicate(swp_entry_t entry, unsigned char usage, int nr)
{
	struct swap_info_struct *si = swp_swap_info(entry);
	if (!si) {
		WARN_ON_ONCE(1);
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs))
			pr_err("%s%08lx\n", "Bad swap file entry ", entry.val);
		return -EINVAL;
	}
	const unsigned long offset = swp_offset(entry);
	VM_WARN_ON(nr > (int)(SWAPFILE_CLUSTER - offset % SWAPFILE_CLUSTER));
	Guard<spinlock_t> g(slot_lock(si, offset));
	// Every slot is checked before any is written, so a free, bad or already cached slot in the
	// run fails the call with the map untouched.
	for (int i = 0; i < nr; i++) {
		const unsigned char b = si->swap_map[offset + i];
		const unsigned char count = count_part(b);
		if (count == SWAP_MAP_BAD || !b)
			return -ENOENT;
		if (usage == SWAP_HAS_CACHE) {
			if (b & SWAP_HAS_CACHE)
				return -EEXIST;
		} else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX) {
			return -EINVAL;
		}
	}
	for (int i = 0; i < nr; i++) {
		const unsigned char b = si->swap_map[offset + i];
		unsigned char has_cache = b & SWAP_HAS_CACHE;
		unsigned char count = count_part(b);
		if (usage == SWAP_HAS_CACHE)
			has_cache = SWAP_HAS_CACHE;
		else if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
			count = (unsigned char)(count + usage);
		else if (swap_count_continued(si, offset + i, count))
			count = COUNT_CONTINUED;
		else
			return -ENOMEM; /* only one slot of usage 1 gets here */
		// Lockless readers use READ_ONCE on this byte, so it is stored in one piece with the cache
		// bit preserved.
		WRITE_ONCE(si->swap_map[offset + i], count | has_cache);
	}
	return 0;
}

// Only -ENOMEM leads to another round, after a continuation page has been added. Any other error
// of __swap_duplicate ends the loop and 0 is returned; a nonzero result comes from the failed page
// allocation.
int swap_duplicate(swp_entry_t entry)
{
	int err = 0;
	while (!err && __swap_duplicate(entry, 1, 1) == -ENOMEM)
		err = add_swap_count_continuation(entry, GFP_ATOMIC);
	return err;
}

int swapcache_prepare(swp_entry_t entry, int nr) { return __swap_duplicate(entry, SWAP_HAS_CACHE, nr); }

void swap_shmem_alloc(swp_entry_t entry, int nr) { __swap_duplicate(entry, SWAP_MAP_SHMEM, nr); }

/* Drops usage (1 or the cache bit) from a locked slot; 0 when the slot is
 * left with nothing, and then it is kept as cache-only until returned. */
unsigned char __swap_entry_free_locked(struct swap_info_struct *si, unsigned long offset, unsigned char usage)
{
	unsigned char count = si->swap_map[offset];
	unsigned char has_cache = count & SWAP_HAS_CACHE;
	count &= (unsigned char)~SWAP_HAS_CACHE;

	if (usage == SWAP_HAS_CACHE) {
		VM_BUG_ON(!has_cache);
		has_cache = 0;
	} else if (count == SWAP_MAP_SHMEM) {
		// The shmem mark is not a number, so one drop clears it whole. It must be tested before
		// the arithmetic below.
		count = 0;
	} else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
		if (count == COUNT_CONTINUED)
			count = swap_count_continued(si, offset, count) ? (SWAP_MAP_MAX | COUNT_CONTINUED) : SWAP_MAP_MAX;
		else
			count--;
	}
	const unsigned char usage_left = count | has_cache;
	// A zero byte would mark the slot free at once. Leaving the cache bit keeps it occupied until
	// the caller has handed it back.
	WRITE_ONCE(si->swap_map[offset], usage_left ? usage_left : SWAP_HAS_CACHE);
	return usage_left;
}

// Drops usage from each slot, noting the emptied ones in a 64-bit mask, and returns those after
// the lock is released. 150 slots go in chunks of 64, 64 and 22. Each chunk locks only its first
// slot's cluster, so a chunk must not cross a cluster boundary.
void cluster_swap_free_nr(struct swap_info_struct *si, unsigned long offset, int nr_pages, unsigned char usage)
{
	const unsigned long end = offset + (unsigned long)nr_pages;
	while (offset < end) {
		u64 to_free = 0;
		const unsigned long chunk = min_t(unsigned long, end - offset, 64);
		{
			Guard<spinlock_t> g(slot_lock(si, offset));
			for (unsigned long i = 0; i < chunk; i++)
				if (!__swap_entry_free_locked(si, offset + i, usage))
					to_free |= 1ULL << i;
		}
		for (unsigned long i = 0; i < chunk; i++)
			if (to_free & (1ULL << i))
				free_swap_slot(swp_entry((unsigned long)si->type, offset + i));
		offset += chunk;
	}
}

void swap_free_nr(swp_entry_t entry, int nr_pages)
{
	struct swap_info_struct *si = _swap_info_get(entry);
	if (!si)
		return;
	unsigned long offset = swp_offset(entry);
	while (nr_pages > 0) {
		// Cuts the run at cluster boundaries, as cluster_swap_free_nr requires. With clusters of
		// 512 slots, 20 slots from offset 500 go as 12 and then 8.
		const int nr = (int)min_t(unsigned long, (unsigned long)nr_pages, SWAPFILE_CLUSTER - offset % SWAPFILE_CLUSTER);
		cluster_swap_free_nr(si, offset, nr, 1);
		offset += (unsigned long)nr;
		nr_pages -= nr;
	}
}

void swapcache_clear(struct swap_info_struct *si, swp_entry_t entry, int nr)
{
	cluster_swap_free_nr(si, swp_offset(entry), nr, SWAP_HAS_CACHE);
}

// Gives up the cache's hold on the folio's slots. If nothing else holds any of them, the whole
// range is freed in one step; otherwise only the cache bits are dropped, slot by slot.
void put_swap_folio(struct folio *folio, swp_entry_t entry)
{
	const unsigned long size = folio_nr_pages(folio);
	struct swap_info_struct *si = _swap_info_get(entry);
	if (!si)
		return;
	const unsigned long offset = swp_offset(entry);
	if (size > 1) {
		bool all_cache_only = true;
		{
			Guard<spinlock_t> g(slot_lock(si, offset));
			for (unsigned long i = 0; i < size; i++)
				if (si->swap_map[offset + i] != SWAP_HAS_CACHE)
					all_cache_only = false;
		}
		if (all_cache_only) {
			// The slot lock was released first: without clusters it is this same lock.
			Guard<spinlock_t> g(&si->lock);
			swap_entry_range_free(si, entry, (unsigned int)size);
			return;
		}
	}
	cluster_swap_free_nr(si, offset, (int)size, SWAP_HAS_CACHE);
}

static int swp_entry_cmp(const void *a, const void *b)
{
	const unsigned int ta = swp_type(*static_cast<const swp_entry_t *>(a));
	const unsigned int tb = swp_type(*static_cast<const swp_entry_t *>(b));
	return (int)ta - (int)tb;
}

// Returns a batch of slots, keeping si->lock across neighbouring entries of one area. Sorting by
// type brings those together and reorders the caller's array; invalid entries are skipped.
void swapcache_free_entries(swp_entry_t *entries, int n)
{
	if (n <= 0)
		return;
	if (READ_ONCE(nr_swapfiles) > 1)
		sort(entries, (size_t)n, sizeof(entries[0]), swp_entry_cmp, nullptr);
	struct swap_info_struct *held = nullptr;
	for (int i = 0; i < n; i++) {
		struct swap_info_struct *si = _swap_info_get(entries[i]);
		if (!si)
			continue;
		if (si != held) {
			if (held)
				spin_unlock(&held->lock);
			spin_lock(&si->lock);
			held = si;
		}
		swap_entry_range_free(si, entries[i], 1);
	}
	if (held)
		spin_unlock(&held->lock);
}

/* Whether some slot of the folio still has holders besides the cache. */
static bool folio_swapped(struct folio *folio)
{
	const swp_entry_t entry = folio->swap;
	struct swap_info_struct *si = swp_swap_info(entry);
	if (!si)
		return false;
	if (!folio_test_large(folio))
		return swap_swapcount(si, entry) != 0;
	const unsigned long nr = folio_nr_pages(folio);
	// Rounds down to the folio's first slot, which relies on nr being a power of two and the
	// folio's slots being aligned to it.
	const unsigned long offset = swp_offset(entry) & ~(nr - 1);
	Guard<spinlock_t> g(slot_lock(si, offset));
	for (unsigned long i = 0; i < nr; i++)
		if (count_part(si->swap_map[offset + i]))
			return true;
	return false;
}

/* In the swap cache, not being written, and storage not suspended. */
static bool folio_swapcache_freeable(struct folio *folio)
{
	if (!folio_test_swapcache(folio) || folio_test_writeback(folio))
		return false;
	return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS);
}

// The folio must be locked. Returns true only if the folio was taken out of the swap cache; any
// remaining reference to one of its slots prevents that.
bool folio_free_swap(struct folio *folio)
{
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	if (!folio_swapcache_freeable(folio) || folio_swapped(folio))
		return false;
	delete_from_swap_cache(folio);
	/* Its data now exists nowhere else. */
	SetPageDirty(&folio->page);
	return true;
}

void free_swap_cache(struct folio *folio)
{
	// Only tries the lock, so a contended folio simply stays in the swap cache.
	if (folio_test_swapcache(folio) && !folio_mapped(folio) && folio_trylock(folio)) {
		folio_free_swap(folio);
		folio_unlock(folio);
	}
}

// Returns 0 when no folio is cached at the offset, the folio's page count when it was reclaimed,
// and the negated count when it was found but kept. The size lets callers step over the whole
// folio either way.
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, unsigned long flags)
{
	swp_entry_t entry = swp_entry((unsigned long)si->type, offset);
	struct address_space *address_space = swap_address_space(entry);
	struct folio *folio = filemap_get_folio(address_space, swap_cache_index(entry));
	if (IS_ERR(folio))
		return 0;
	/* The offset may point into a large folio: work on all of it. */
	entry = folio->swap;
	offset = swp_offset(entry);
	const int nr_pages = (int)folio_nr_pages(folio);
	int ret = -nr_pages;
	if (!folio_trylock(folio))
		goto out;
	{
		const bool need_reclaim = (flags & TTRS_ANYWAY) || ((flags & TTRS_UNMAPPED) && !folio_mapped(folio)) ||
					  ((flags & TTRS_FULL) && mem_cgroup_swap_full(folio));
		if (!need_reclaim || !folio_swapcache_freeable(folio))
			goto out_unlock;
		bool cache_only = true;
		{
			Guard<spinlock_t> g(slot_lock(si, offset));
			for (int i = 0; i < nr_pages; i++)
				if (si->swap_map[offset + (unsigned long)i] != SWAP_HAS_CACHE)
					cache_only = false;
		}
		if (!cache_only)
			goto out_unlock;
		// Without TTRS_DIRECT the ordinary removal path is used; with it, the folio leaves the
		// cache here and its slots are freed directly under si->lock.
		if (!(flags & TTRS_DIRECT)) {
			/* The slots go back through the slot cache. */
			delete_from_swap_cache(folio);
			SetPageDirty(&folio->page);
			ret = nr_pages;
			goto out_unlock;
		}
		{
			Guard<spinlock_t, Irq> g(&address_space->i_pages.xa_lock);
			__delete_from_swap_cache(folio, entry, nullptr);
		}
		// Drops the cache's references, one per page. The reference from the lookup still keeps
		// the folio alive until folio_put.
		folio_ref_sub(folio, nr_pages);
		SetPageDirty(&folio->page);
		{
			Guard<spinlock_t> g(&si->lock);
			swap_entry_range_free(si, entry, (unsigned int)nr_pages);
		}
		ret = nr_pages;
	}
out_unlock:
	folio_unlock(folio);
out:
	folio_put(folio);
	return ret;
}

/* Frees the continuation pages of every map page that has them. */
void free_swap_count_continuations(struct swap_info_struct *si)
{
	// One map byte per slot means each map page covers PAGE_SIZE slots. With 4096-byte pages and a
	// max of 10000, offsets 0, 4096 and 8192 are visited.
	for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
		struct page *head = vmalloc_to_page(si->swap_map + offset);
		if (page_private(head) != SWP_CONTINUED)
			continue;
		struct page *page, *next;
		list_for_each_entry_safe(page, next, &head->lru, lru) {
			list_del(&page->lru);
			__free_page(page);
		}
		// Cleared so that the mark does not outlive the list it vouched for.
		set_page_private(head, 0);
	}
}

} // extern "C"

extern "C" {

/* Drops one reference of each of nr slots; whether some slot was left
 * held only by its swap-cache folio. */
static bool __swap_entries_free(struct swap_info_struct *si, swp_entry_t entry, int nr)
{
	const unsigned long offset = swp_offset(entry);
	bool has_cache = false;

	/* A whole run of one cluster, each slot held once: one pass. */
	if (nr > 1 && count_part(READ_ONCE(si->swap_map[offset])) == 1 &&
	    offset / SWAPFILE_CLUSTER == (offset + (unsigned long)nr - 1) / SWAPFILE_CLUSTER) {
		bool same = true;
		unsigned char first;
		{
			Guard<spinlock_t> g(slot_lock(si, offset));
			first = si->swap_map[offset];
			for (int i = 1; i < nr && same; i++)
				same = si->swap_map[offset + (unsigned long)i] == first;
			if (same)
				for (int i = 0; i < nr; i++)
					WRITE_ONCE(si->swap_map[offset + (unsigned long)i], SWAP_HAS_CACHE);
		}
		if (same) {
			// The swap cache still holds these slots, so they stay cache-only and the caller tries
			// to reclaim their folios.
			if (first & SWAP_HAS_CACHE)
				return true;
			Guard<spinlock_t> g(&si->lock);
			swap_entry_range_free(si, entry, (unsigned int)nr);
			return false;
		}
	}
	for (int i = 0; i < nr; i++) {
		const unsigned long off = offset + (unsigned long)i;
		// Dropping a reference from an already free slot would wrap its count from 0 to 255, so it
		// is skipped with a warning.
		if (!READ_ONCE(si->swap_map[off])) {
			WARN_ON_ONCE(1);
			continue;
		}
		unsigned char left;
		{
			Guard<spinlock_t> g(slot_lock(si, off));
			left = __swap_entry_free_locked(si, off, 1);
		}
		if (!left)
			free_swap_slot(swp_entry((unsigned long)si->type, off));
		else if (left == SWAP_HAS_CACHE)
			has_cache = true;
	}
	return has_cache;
}

// Drops one reference from each of nr slots, then tries to reclaim folios whose slots are left
// with only the cache. The device reference from get_swap_device spans both passes and is released
// on the range error too.
void free_swap_and_cache_nr(swp_entry_t entry, int nr)
{
	if (non_swap_entry(entry))
		return;
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return;
	const unsigned long start = swp_offset(entry), end = start + (unsigned long)nr;
	if (WARN_ON(end > si->max))
		goto out;
	if (__swap_entries_free(si, entry, nr)) {
		/* Folios the page tables no longer reach go with their slots. */
		for (unsigned long offset = start; offset < end;) {
			if (READ_ONCE(si->swap_map[offset]) != SWAP_HAS_CACHE) {
				offset++;
				continue;
			}
			const int got = __try_to_reclaim_swap(si, offset, TTRS_UNMAPPED | TTRS_FULL);
			const unsigned long step = got ? (unsigned long)(got < 0 ? -got : got) : 1;
			// Moves to the end of the folio even when starting in its middle: at offset 18 with a
			// 16-page folio, ALIGN(19, 16) gives 32. When no folio was found, only this slot is
			// passed.
			offset = got ? ALIGN(offset + 1, step) : offset + 1;
		}
	}
out:
	put_swap_device(si);
}

} // extern "C"
