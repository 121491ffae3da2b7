// The boot-time memory allocator.
//
// Before the page allocator exists, physical memory is two sorted lists of
// ranges: the memory that exists and the parts of it already in use. Early
// allocations find a free range (memory minus reserved), reserve it and hand
// out its address; zone set-up reads the lists to size nodes and zones; and
// when the page allocator is ready every free range is released to it in
// naturally aligned blocks.
//
// Everything here runs on the boot processor during single-threaded
// start-up, so nothing is locked.
#define pr_fmt(fmt) fmt

#include <arch/page.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

// Doubles as the exclusive end of the address space: memblock_cap_size() makes an oversized range
// stop here, so the last byte address stays outside a capped range.
#define PHYS_ADDR_MAX (~(phys_addr_t)0)

extern "C" {

/* Boot values: see memblock_set_defaults(). */
struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
// The two static arrays also act as markers. memblock_double_array() and memblock_free_array()
// compare a list's array with them to recognise storage that must not be freed.
struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

// max_low_pfn bounds the final release: __free_memory_core() hands over no page frame at or above
// it, so it must hold its real value before memblock_free_all() runs.
unsigned long max_pfn, max_low_pfn, max_possible_pfn;
unsigned long min_low_pfn;

struct memblock memblock;

/* The list the iterators' skip rules apply to; cleared with the lists. */
struct memblock_type *memblock_memory;
int memblock_debug;
// While this is 0, a list that needs more slots than its array has makes memblock_double_array()
// panic. memblock_allow_resize() sets it.
int memblock_can_resize;
// Once memblock_mark_mirror() sets this, searches ask for mirrored memory first and drop that
// wish, with a warning, when none fits.
bool system_has_some_mirror;
bool movable_node_enabled;
// These two record where each list's current array came from, which decides between kfree() and
// giving the pages back when the array is replaced or retired.
int memblock_memory_in_slab;
int memblock_reserved_in_slab;

static struct reserve_mem_table reserved_mem_table[RESERVE_MEM_MAX_ENTRIES];
// Slots are filled from 0 upwards and not given back, so this is both the number in use and the
// index of the next free one.
static int reserved_mem_count;
int reset_managed_pages_done;

} // extern "C"

/* Empty lists over the static arrays, allocation from the top down, no
 * limit: start-up calls this before its first reservation. */
void memblock_set_defaults(void)
{
	// The zeroes carry meaning: memblock_add_range() takes size 0 in record 0 as the sign of an
	// empty list.
	memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
	memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
	max_pfn = max_low_pfn = max_possible_pfn = 0;
	min_low_pfn = 0;
	memblock = {
		.bottom_up = false,
		.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
		.memory = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
		.reserved = {0, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
	};
	// should_skip_region() compares list pointers with this one, so node and flag filtering
	// applies to the memory list only while it is set.
	memblock_memory = &memblock.memory;
	memblock_debug = 0;
	memblock_can_resize = 0;
	system_has_some_mirror = false;
	movable_node_enabled = false;
	memblock_memory_in_slab = 0;
	memblock_reserved_in_slab = 0;
	memset(reserved_mem_table, 0, sizeof(reserved_mem_table));
	reserved_mem_count = 0;
	reset_managed_pages_done = 0;
}

extern "C" {

#define memblock_dbg(fmt, ...)                     \
	do {                                       \
		if (memblock_debug)                \
			pr_info(fmt, ##__VA_ARGS__); \
	} while (0)


/* Caps size so that base + size cannot wrap. */
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	// The capped size is both stored and returned, so callers can write end = base +
	// memblock_cap_size(base, &size). With base 0x1000 and size PHYS_ADDR_MAX, the size becomes
	// PHYS_ADDR_MAX - 0x1000 and the end is exactly PHYS_ADDR_MAX.
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

// MAX_NUMNODES is out of range on purpose here: memblock_add() and memblock_reserve() store it to
// mean that no node is known yet, and memblock_set_node() fills in the real one.
static inline bool numa_valid_node(int nid) { return nid >= 0 && nid < MAX_NUMNODES; }

static enum memblock_flags choose_memblock_flags(void)
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

// Both ranges are half-open, so touching is not overlapping: [0x1000, 0x2000) and [0x2000, 0x3000)
// give false because 0x2000 < 0x2000 fails. The sums must not wrap, which is why
// memblock_overlaps_region() caps its size first.
bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2)
{
	return base1 < (base2 + size2) && base2 < (base1 + size1);
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

bool memblock_bottom_up(void) { return memblock.bottom_up; }
void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }

/* ---- the placement search ---- */

static phys_addr_t __memblock_find_range_bottom_up(phys_addr_t start, phys_addr_t end, phys_addr_t size,
						   phys_addr_t align, int nid, enum memblock_flags flags)
{
	phys_addr_t this_start, this_end, cand;
	u64 i;

	for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
		// A free range outside the window collapses to an empty one at the nearer limit, and the
		// fit test below then rejects it.
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);

		// Rounding up can pass the end of the range, so cand < this_end is tested before the
		// unsigned subtraction. For [0x1800, 0x5000) with align 0x1000 and size 0x2000, cand is
		// 0x2000, 0x3000 bytes remain and the range fits.
		cand = round_up(this_start, align);
		if (cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

static phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size,
						  phys_addr_t align, int nid, enum memblock_flags flags)
{
	phys_addr_t this_start, this_end, cand;
	u64 i;

	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);

		// Without this test this_end - size would wrap to a huge address and pass the comparison
		// below.
		if (this_end < size)
			continue;
		// Aligning downwards keeps the block's end inside the range, so just the start needs
		// checking. For [0x1800, 0x5800) with size 0x2000 and align 0x1000, 0x3800 rounds down to
		// 0x3000, which is not below 0x1800.
		cand = round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	// Zero can stand for failure because memblock_find_in_range_node() raises the start of the
	// window to at least PAGE_SIZE.
	return 0;
}

// This is a search and reserves nothing. A caller that wants to keep the range must pass it to
// memblock_reserve() before the next search, or the same address can be returned again.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;

	/* The first page is never handed out. */
	start = max_t(phys_addr_t, start, PAGE_SIZE);
	// clamp() needs ordered bounds, so an end below the start is turned into an empty window, for
	// which no range fits.
	end = max(start, end);

	if (memblock_bottom_up())
		return __memblock_find_range_bottom_up(start, end, size, align, nid, flags);
	return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t ret;

again:
	ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
	if (!ret && (flags & MEMBLOCK_MIRROR)) {
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		// Clearing the bit makes the second attempt the last one, since the condition above can
		// then no longer hold.
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		goto again;
	}
	return ret;
}

/* ---- editing the lists ---- */

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	// Closes the hole by moving the cnt - (r + 1) later records down one slot, which keeps the
	// list sorted. Indexes above r held by a caller are off by one afterwards.
	memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	// Removing the last record moves nothing, so record 0 would keep its old contents. It is reset
	// by hand because memblock_add_range() recognises an empty list by size 0 there.
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->regions[0].base = 0;
		type->regions[0].size = 0;
		type->regions[0].flags = MEMBLOCK_NONE;
		type->regions[0].nid = MAX_NUMNODES;
	}
}

/* Gives an array that memblock allocated back when the lists retire. */
static void memblock_free_array(struct memblock_type *type, bool in_slab)
{
	phys_addr_t addr = __pa(type->regions);
	phys_addr_t size = PAGE_ALIGN(sizeof(struct memblock_region) * type->max);

	// The static arrays were not allocated, so there is nothing to give back while a list still
	// uses one.
	if (type->regions == memblock_memory_init_regions || type->regions == memblock_reserved_init_regions)
		return;
	if (in_slab)
		kfree(type->regions);
	else
		memblock_free_late(addr, size);
}

// This has to follow the last use of the lists, as their arrays are released here. The page
// allocator must already be running, because memblock_free_late() hands pages directly to it.
void memblock_discard(void)
{
	memblock_free_array(&memblock.reserved, memblock_reserved_in_slab);
	memblock_free_array(&memblock.memory, memblock_memory_in_slab);
	memblock_memory = nullptr;
}

/*
 * Doubles a list's array. The new array must not overlap the range the
 * caller is about to add, which is [new_area_start, + new_area_size).
 */
static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	struct memblock_region *new_array, *old_array;
	phys_addr_t old_alloc_size, new_alloc_size;
	phys_addr_t old_size, new_size, addr, new_end;
	// After the slab allocator is up, the new array comes from it and needs no record in the
	// reserved list. Before that, the array is carved out of free boot memory and must be
	// reserved.
	bool use_slab = slab_is_available();
	int *in_slab;

	if (!memblock_can_resize)
		panic("memblock: cannot resize %s array\n", type->name);

	old_size = type->max * sizeof(struct memblock_region);
	new_size = old_size << 1;
	old_alloc_size = PAGE_ALIGN(old_size);
	new_alloc_size = PAGE_ALIGN(new_size);

	in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;

	if (use_slab) {
		new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
		addr = new_array ? __pa(new_array) : 0;
	} else {
		if (type != &memblock.reserved) {
			new_area_start = new_area_size = 0;
			addr = memblock_find_in_range(0, memblock.current_limit, new_alloc_size, PAGE_SIZE);
		} else {
			// The range being reserved is not in the list yet, so a plain search could return it.
			// For a pending range [0x100000, 0x180000), the search covers addresses from 0x180000
			// up first and then, if that fails, those below 0x100000.
			addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
						      new_alloc_size, PAGE_SIZE);
			if (!addr && new_area_size)
				addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
							      new_alloc_size, PAGE_SIZE);
		}
		new_array = addr ? (struct memblock_region *)__va(addr) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       type->max, type->max * 2);
		// Nothing has been changed at this point, so the old array stays valid and callers can
		// turn the failure into -ENOMEM.
		return -1;
	}

	new_end = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, type->max * 2, &addr,
		     &new_end);

	// The old records fill the lower half and the upper half is zeroed. Both halves are old_size
	// bytes, and type->max must still hold the old count here because it gives the offset of the
	// upper half.
	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	// The flag still describes the old array at this point and is updated last. The list already
	// uses the new array, which matters when the reserved list itself grows: memblock_free() edits
	// that same list.
	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
		memblock_free(old_array, old_alloc_size);

	/* Reserved only now: the list has room for the record after the
	 * doubling. */
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));

	*in_slab = use_slab;
	return 0;
}

/* Joins touching neighbours of equal node and flags in [start_rgn,
 * end_rgn], looking one record before the span as well. */
static void memblock_merge_regions(struct memblock_type *type, unsigned long start_rgn,
				   unsigned long end_rgn)
{
	unsigned long i = 0;

	if (start_rgn)
		i = start_rgn - 1;
	// Keeps i + 1 within the list, since each step compares a record with its successor. Callers
	// may pass an end index equal to cnt.
	end_rgn = min(end_rgn, type->cnt - 1);
	while (i < end_rgn) {
		struct memblock_region *self = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (self->base + self->size != next->base || self->nid != next->nid ||
		    self->flags != next->flags) {
			// Records may touch but must not overlap; an overlap means the list is already
			// corrupt.
			BUG_ON(self->base + self->size > next->base);
			i++;
			continue;
		}

		// i stays where it is after a join, so the grown record is compared with its new neighbour
		// next. [0x1000, 0x2000) and [0x2000, 0x3000) become [0x1000, 0x3000), and total_size is
		// untouched because no bytes were added.
		self->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

static void memblock_insert_region(struct memblock_type *type, int idx, phys_addr_t base, phys_addr_t size,
				   int nid, enum memblock_flags flags)
{
	struct memblock_region *rgn = &type->regions[idx];

	// Making room is the caller's job: memblock_add_range() and memblock_isolate_range() grow the
	// array before they insert.
	BUG_ON(type->cnt >= type->max);
	// With idx equal to cnt this moves nothing and the record is appended. The caller picks idx so
	// that the list stays sorted by base.
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	rgn->nid = nid;
	type->cnt++;
	type->total_size += size;
}

/*
 * Adds [base, base + size) to a list. Parts already covered are absorbed
 * silently; only the gaps become records. A first pass only counts the new
 * records when the array might be too small for them.
 */
static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
			      enum memblock_flags flags)
{
	bool insert = false;
	// base advances during a pass, so the original start is kept for the second pass and for
	// memblock_double_array(), which must avoid the whole range.
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	int idx, nr_new, start_rgn = -1, end_rgn = 0;
	struct memblock_region *rgn;

	if (!size)
		return 0;

	// The first record goes straight into slot 0 with no search or merge, and cnt becomes 1.
	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt || type->total_size);
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		type->regions[0].nid = nid;
		type->total_size = size;
		type->cnt = 1;
		return 0;
	}

	// A range laid over cnt records can leave at most cnt + 1 gaps, so the final count is at most
	// 2 * cnt + 1. With 3 records that is 4 gaps and 7 slots; if they fit, the counting pass is
	// skipped.
	if (type->cnt * 2 + 1 <= type->max)
		insert = true;

repeat:
	base = obase;
	nr_new = 0;

	// base marks how far the range has been dealt with. Adding [0x1000, 0x7000) to records
	// [0x2000, 0x3000) and [0x5000, 0x6000) moves it to 0x3000 and 0x6000, giving the gaps
	// [0x1000, 0x2000), [0x3000, 0x5000) and, after the loop, [0x6000, 0x7000). If nodes and flags
	// match, the merge then leaves one record.
	for (idx = 0; idx < (int)type->cnt; idx++) {
		rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase > base) {
			WARN_ON(nid != rgn->nid);
			WARN_ON(flags != rgn->flags);
			nr_new++;
			if (insert) {
				if (start_rgn == -1)
					start_rgn = idx;
				end_rgn = idx + 1;
				// The increment steps over the new record, so idx names the existing one again.
				// rbase and rend were copied earlier because the insertion shifts the records
				// under rgn.
				memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
			}
		}
		base = min(rend, end);
	}

	// What remains lies above the last record that was looked at: either the tail of the range or,
	// with no overlap at all, the whole of it.
	if (base < end) {
		nr_new++;
		if (insert) {
			if (start_rgn == -1)
				start_rgn = idx;
			end_rgn = idx + 1;
			memblock_insert_region(type, idx, base, end - base, nid, flags);
		}
	}

	if (!nr_new)
		return 0;

	if (!insert) {
		// The condition is tested again after each doubling, because growing the reserved list
		// outside the slab also adds a record for the new array to it.
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		// The walk restarts from the original base, since indexes and gaps found in the counting
		// pass may no longer match the list.
		goto repeat;
	}
	// Only the span that received records is examined, plus the neighbours on either side.
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid, flags,
		     (void *)_RET_IP_);
	return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, (void *)_RET_IP_);
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

// No check is made that the range was free: reserving something already covered returns 0 just
// like a new reservation. Allocating callers therefore find a free range first and reserve it
// afterwards.
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, (void *)_RET_IP_);
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

/*
 * Cuts the records of a list at base and base + size so that the range's
 * edges fall on record boundaries; [*start_rgn, *end_rgn) are then the
 * records inside the range.
 */
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
				  int *start_rgn, int *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);
	struct memblock_region *rgn;
	int idx;

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	/* Room for the two cuts. */
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	// Cutting [0x3000, 0x5000) out of a record [0x1000, 0x9000) goes in three steps: the record
	// splits at 0x3000, its upper part splits at 0x5000, and the middle piece is then seen whole
	// at index 1. The result is start_rgn 1 and end_rgn 2.
	for (idx = 0; idx < (int)type->cnt; idx++) {
		rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			/* The lower part becomes its own record; the upper
			 * part is looked at next. */
			rgn->base = base;
			rgn->size -= base - rbase;
			// memblock_insert_region() adds the size of the piece it inserts, so that amount is
			// taken off first and the total comes out unchanged.
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
		} else if (rend > end) {
			/* The lower part, inside the range, is looked at
			 * again. */
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
		} else {
			// An end index of 0 means no record has been found yet, since a found record sets it
			// to at least 1. If the range meets no record both outputs stay 0 and the callers'
			// loops do nothing.
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

static int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	// Going from the back keeps the lower indexes valid while later records move down. A range
	// that covers no record is not an error and returns 0.
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, (void *)_RET_IP_);
	return memblock_remove_range(&memblock.memory, base, size);
}

// Only the reserved list changes. The memory becomes free again simply because searches take
// memory minus reservations.
int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;

	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, (void *)_RET_IP_);
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	// Takes a virtual address, unlike memblock_phys_free(), and ignores null.
	if (ptr) {
		phys_addr_t base = __pa(ptr);
		phys_addr_t end = base + size - 1;

		memblock_dbg("%s: [%pa-%pa] %pS\n", "memblock_phys_free", &base, &end, (void *)_RET_IP_);
		memblock_remove_range(&memblock.reserved, base, size);
	}
}

static int memblock_setclr_flag(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int set,
				int flag)
{
	int i, ret, start_rgn, end_rgn;

	ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (i = start_rgn; i < end_rgn; i++) {
		struct memblock_region *r = &type->regions[i];

		if (set)
			r->flags = (enum memblock_flags)(r->flags | flag);
		else
			r->flags = (enum memblock_flags)(r->flags & ~flag);
	}
	// Isolation may have cut records whose flags end up equal to their neighbours' again; merging
	// joins those pieces so that repeated calls do not fill the array.
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	// Without mirrored_kernelcore the range stays unflagged and success is reported, so
	// allocations do not start to prefer mirrored memory.
	if (!mirrored_kernelcore)
		return 0;
	system_has_some_mirror = true;
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_MIRROR);
}

// The range stays in the memory list and in its total, but walks without MEMBLOCK_NOMAP pass over
// it. Allocation searches therefore do not return it, and memblock_is_map_memory() says false.
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_NOMAP);
}

int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.reserved, base, size, 1, MEMBLOCK_RSRV_NOINIT);
}

// Works on either list: memmap_init_reserved_pages() uses it to copy the nodes of memory records
// onto reservations.
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

/* ---- iteration ---- */

static bool should_skip_region(struct memblock_type *type, struct memblock_region *m, int nid, int flags)
{
	/* Only the memory list has ranges to skip. */
	if (type != memblock_memory)
		return false;
	// An invalid nid, such as NUMA_NO_NODE or MAX_NUMNODES, asks for records of any node.
	if (numa_valid_node(nid) && nid != m->nid)
		return true;
	// The flags work in two directions. Hotpluggable, no-map and driver-managed records are left
	// out unless the caller asks for them, while MEMBLOCK_MIRROR narrows the walk to mirrored
	// records.
	if (movable_node_enabled && memblock_is_hotpluggable(m) && !(flags & MEMBLOCK_HOTPLUG))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
		return true;
	return false;
}

/* Hands a range to the caller's optional outputs. */
static inline void set_range_out(phys_addr_t start, phys_addr_t end, int nid, phys_addr_t *out_start,
				 phys_addr_t *out_end, int *out_nid)
{
	if (out_start)
		*out_start = start;
	if (out_end)
		*out_end = end;
	if (out_nid)
		*out_nid = nid;
}

/*
 * The next range of type_a that passes the skip rules, minus the records of
 * type_b, in ascending order. The cursor keeps the index into type_a in its
 * low 32 bits and the index into type_b's gaps in its high 32 bits.
 */
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	for (; idx_a < (int)type_a->cnt; idx_a++) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = m->nid;

		if (should_skip_region(type_a, m, nid, flags))
			continue;

		if (!type_b) {
			set_range_out(m_start, m_end, m_nid, out_start, out_end, out_nid);
			// The cursor is saved already advanced, so the next call starts with the following
			// record.
			idx_a++;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}

		/* The gaps of type_b, the last one open-ended. */
		for (; idx_b < (int)type_b->cnt + 1; idx_b++) {
			struct memblock_region *r = &type_b->regions[idx_b];
			// Gap idx_b lies between records idx_b - 1 and idx_b, with 0 and PHYS_ADDR_MAX as
			// outer limits; an empty type_b is one gap over everything. For memory [0, 0x8000) and
			// reservation [0x2000, 0x3000), the walk yields [0, 0x2000) and then [0x3000, 0x8000).
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? r->base : PHYS_ADDR_MAX;

			// The gap starts past this memory record, so the next record is tried against the same
			// gap. idx_b does not go back, which works because both lists are sorted.
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				set_range_out(max(m_start, r_start), min(m_end, r_end), m_nid, out_start, out_end, out_nid);
				// Whichever of the two ends first is used up. The other may still overlap its next
				// partner, so its index stays.
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

// The descending counterpart of __next_mem_range(). For memory [0, 0x8000) and reservation
// [0x2000, 0x3000) it yields [0x3000, 0x8000) first and [0, 0x2000) second.
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	// ULLONG_MAX starts the walk at the top and, on return, marks its end. idx_b begins at cnt,
	// the open-ended gap above the last reservation.
	if (*idx == (u64)ULLONG_MAX) {
		idx_a = (int)type_a->cnt - 1;
		idx_b = type_b ? (int)type_b->cnt : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;
		int m_nid = m->nid;

		if (should_skip_region(type_a, m, nid, flags))
			continue;

		if (!type_b) {
			set_range_out(m_start, m_end, m_nid, out_start, out_end, out_nid);
			// This may store -1 as 32 one bits; the next call reads it back as -1, skips the loop
			// and reports the end.
			idx_a--;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? r->base : PHYS_ADDR_MAX;

			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				set_range_out(max(m_start, r_start), min(m_end, r_end), m_nid, out_start, out_end, out_nid);
				// Going down, the one with the higher start is used up first, so that index moves
				// and the other stays.
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid)
{
	struct memblock_type *type = &memblock.memory;
	struct memblock_region *r = nullptr;

	// The index is advanced before use, so a walk begins with -1; the same value is written back
	// when the records run out.
	while (++*idx < (int)type->cnt) {
		r = &type->regions[*idx];
		// Only whole pages count: the start rounds up and the end down. With 4 KiB pages, [0x1800,
		// 0x2800) gives 2 and 2 and is skipped.
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		if (!numa_valid_node(nid) || nid == r->nid)
			break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}
	if (out_start_pfn)
		*out_start_pfn = PFN_UP(r->base);
	if (out_end_pfn)
		*out_end_pfn = PFN_DOWN(r->base + r->size);
	if (out_nid)
		*out_nid = r->nid;
}

void __next_mem_pfn_range_in_zone(u64 *idx, struct zone *zone, unsigned long *out_spfn,
				  unsigned long *out_epfn)
{
	int zone_nid = zone_to_nid(zone);
	phys_addr_t spa, epa;

	__next_mem_range(idx, zone_nid, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &spa, &epa,
			 nullptr);
	while (*idx != U64_MAX) {
		unsigned long epfn = PFN_DOWN(epa);
		unsigned long spfn = PFN_UP(spa);

		// The range must reach past the zone's start and still hold a whole page after rounding;
		// otherwise the next free range is fetched.
		if (zone->zone_start_pfn < epfn && spfn < epfn) {
			/* Ranges are sorted: none further is in the zone. */
			if (zone_end_pfn(zone) <= spfn) {
				*idx = U64_MAX;
				break;
			}
			if (out_spfn)
				*out_spfn = max(zone->zone_start_pfn, spfn);
			if (out_epfn)
				*out_epfn = min(zone_end_pfn(zone), epfn);
			return;
		}
		__next_mem_range(idx, zone_nid, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &spa,
				 &epa, nullptr);
	}
	// The end of the walk is also visible in the outputs, as a start above the end, which a
	// caller's range test sees as empty.
	if (out_spfn)
		*out_spfn = ULONG_MAX;
	if (out_epfn)
		*out_epfn = 0;
}

/* ---- queries ---- */

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }

unsigned long memblock_estimated_nr_free_pages(void)
{
	// The totals are subtracted as they stand, so a reservation outside the memory list lowers the
	// estimate too.
	return PHYS_PFN(memblock_phys_mem_size() - memblock_reserved_size());
}

// An empty list gives 0, because record 0 is zeroed at set-up and again when the last record goes.
phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM(void)
{
	int idx = (int)memblock.memory.cnt - 1;

	if (idx < 0)
		return 0;
	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

static int memblock_search(struct memblock_type *type, phys_addr_t addr)
{
	// A binary search over half-open records, correct because each list is kept sorted and free of
	// overlaps. An address in a hole narrows the span to nothing and gives -1.
	unsigned int left = 0, right = type->cnt;

	while (left < right) {
		unsigned int mid = (right + left) / 2;

		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return mid;
	}
	return -1;
}

bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }
bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);

	if (i == -1)
		return false;
	return !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	struct memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, PFN_PHYS(pfn));

	// The two outputs are left untouched when the page is in no record, so the return value has to
	// be checked first.
	if (mid == -1)
		return NUMA_NO_NODE;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return type->regions[mid].nid;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (idx == -1)
		return false;
	// One record must cover the whole range. Two touching records that differ in node or flags are
	// not merged, so a range across their border gives false.
	return memblock.memory.regions[idx].base <= base &&
	       (memblock.memory.regions[idx].base + memblock.memory.regions[idx].size) >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

bool memblock_has_mirror(void) { return system_has_some_mirror; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }

/* ---- limits and trimming ---- */

static phys_addr_t __find_max_addr(phys_addr_t limit)
{
	phys_addr_t max_addr = PHYS_ADDR_MAX;

	/* Cut where the sum of the sizes below reaches the limit. */
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		struct memblock_region *r = &memblock.memory.regions[i];

		// The limit counts bytes of memory, not addresses, so holes are free. With records [0,
		// 0x1000) and [0x4000, 0x8000) and limit 0x3000, the first uses up 0x1000 and the cut
		// falls at 0x4000 + 0x2000 = 0x6000.
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}
	return max_addr;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	phys_addr_t max_addr;

	if (!limit)
		return;
	max_addr = __find_max_addr(limit);
	/* Less memory than the limit: nothing to cut. */
	if (max_addr == PHYS_ADDR_MAX)
		return;
	// PHYS_ADDR_MAX as a size means up to the end; memblock_isolate_range() caps it. No-map
	// records above the cut go as well, unlike in memblock_cap_memory_range().
	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int i, ret;

	if (!size)
		return;
	if (!memblock_memory->total_size) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}
	// Isolation puts the range's edges on record boundaries, so the loops below can drop whole
	// records by index.
	ret = memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn);
	if (ret)
		return;

	/* Everything above the range and then below it, except no-map
	 * records, goes. */
	for (i = (int)memblock.memory.cnt - 1; i >= end_rgn; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i]))
			memblock_remove_region(&memblock.memory, i);
	// Removing the records above the range first left these lower indexes unchanged.
	for (i = start_rgn - 1; i >= 0; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i]))
			memblock_remove_region(&memblock.memory, i);

	// Reservations outside the range are dropped even where a no-map memory record was kept.
	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	phys_addr_t max_addr;

	if (!limit)
		return;
	max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	// Same cut as memblock_enforce_memory_limit(), except that no-map records above it stay in the
	// memory list.
	memblock_cap_memory_range(0, max_addr);
}

void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *type = &memblock.memory;

	for (unsigned long i = 0; i < type->cnt;) {
		struct memblock_region *r = &type->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t start = round_up(orig_start, align);
		phys_addr_t end = round_down(orig_end, align);

		if (start == orig_start && end == orig_end) {
			i++;
			continue;
		}
		if (start < end) {
			r->base = start;
			r->size = end - start;
			// Takes off just the trimmed edges. With align 0x1000, [0x1800, 0x4400) becomes
			// [0x2000, 0x4000), and the total drops by 0x2c00 - 0x2000 = 0xc00.
			type->total_size -= (orig_end - orig_start) - (end - start);
			i++;
		} else {
			// No aligned block fits in the record. i is not advanced, because the next record has
			// moved into this slot.
			memblock_remove_region(type, i);
		}
	}
}

bool memblock_validate_numa_coverage(unsigned long threshold_bytes)
{
	unsigned long nr_pages = 0;
	unsigned long start_pfn, end_pfn, mem_size_mb;
	int nid, i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		if (!numa_valid_node(nid))
			nr_pages += end_pfn - start_pfn;
	}
	// The threshold is in bytes and is itself still tolerated. Just the pages of records without a
	// valid node were counted.
	if ((nr_pages << PAGE_SHIFT) > threshold_bytes) {
		mem_size_mb = memblock_phys_mem_size() >> 20;
		pr_err("NUMA: no nodes coverage for %luMB of %luMB RAM\n", (nr_pages << PAGE_SHIFT) >> 20,
		       mem_size_mb);
		return false;
	}
	return true;
}

/* ---- the dump ---- */

static void memblock_dump(struct memblock_type *type)
{
	phys_addr_t base, end, size;
	char nid_buf[32] = "";

	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];

		base = rgn->base;
		size = rgn->size;
		// Printed ends are inclusive, while the lists work with exclusive ends.
		end = base + size - 1;
		nid_buf[0] = '\0';
		if (numa_valid_node(rgn->nid))
			snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned int)idx, &base,
			&end, &size, nid_buf, rgn->flags);
	}
}

void memblock_dump_all(void)
{
	if (!memblock_debug)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);

/* ---- named reservations ---- */

static void __init reserved_mem_add(phys_addr_t start, phys_addr_t size, const char *name)
{
	// The slot is taken without a bounds test; reserve_mem() has compared the count with the table
	// size before it gets here.
	struct reserve_mem_table *map = &reserved_mem_table[reserved_mem_count++];

	map->start = start;
	map->size = size;
	strscpy(map->name, name, sizeof(map->name));
}

int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size)
{
	// Returns 1 when the name is found and 0 when not, and writes the outputs only in the first
	// case.
	for (int i = 0; i < reserved_mem_count; i++) {
		struct reserve_mem_table *map = &reserved_mem_table[i];

		if (!map->size)
			continue;
		if (strcmp(name, map->name) == 0) {
			*start = map->start;
			*size = map->size;
			return 1;
		}
	}
	return 0;
}

static bool reserve_mem_name_exists(const char *name)
{
	phys_addr_t start, size;

	return reserve_mem_find_by_name(name, &start, &size);
}

/* "reserve_mem=size:align:name" */
static int __init reserve_mem(char *p)
{
	phys_addr_t start, size, align;
	char *name, *oldp;
	int len;

	if (!p)
		return -EINVAL;
	if (reserved_mem_count >= RESERVE_MEM_MAX_ENTRIES)
		return -EBUSY;

	oldp = p;
	size = memparse(p, &p);
	// p == oldp means memparse() consumed nothing, so the size field held no number. For
	// "2M:4096:log" it stops at the first colon with size 2 MiB.
	if (!size || p == oldp)
		return -EINVAL;
	if (*p != ':')
		return -EINVAL;

	align = memparse(p + 1, &p);
	if (*p != ':')
		return -EINVAL;

	/* A name that is nothing but blanks names nothing. */
	name = p + 1;
	len = strlen(name);
	// The name has to leave room for its terminator, as it is copied into a fixed-size field.
	if (len >= RESERVE_MEM_NAME_SIZE || !len)
		return -EINVAL;
	bool blank = true;
	for (int i = 0; i < len; i++)
		blank &= isspace(name[i]) != 0;
	if (blank)
		return -EINVAL;

	// Names must be unique, since reserve_mem_find_by_name() returns the first match and would
	// hide a second entry.
	if (reserve_mem_name_exists(name))
		return -EBUSY;

	// An alignment of 0 or below a cache line is accepted from the command line and raised here,
	// so the allocator does not see a zero.
	if (align < SMP_CACHE_BYTES)
		align = SMP_CACHE_BYTES;

	start = memblock_phys_alloc_range(size, align, 0, 0);
	if (!start)
		return -ENOMEM;

	reserved_mem_add(start, size, name);
	return 1;
}
__setup("reserve_mem=", reserve_mem);

/* ---- boot-time allocation ---- */

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t found;

	/* Too late: boot memory already belongs to the page allocator. */
	if (WARN_ONCE(slab_is_available(), "memblock allocation after the page allocator is up\n")) {
		// The result still has to be a physical address, with 0 for failure, so the slab pointer
		// is converted.
		void *vaddr = kzalloc(size, __GFP_ZERO | __GFP_KSWAPD_RECLAIM | __GFP_NOWARN);

		return vaddr ? __pa(vaddr) : 0;
	}

	if (!align) {
		// A zero alignment is a caller's mistake that can be survived: the stack trace shows who
		// passed it, and cache-line alignment is used instead.
		dump_stack();
		align = SMP_CACHE_BYTES;
	}

again:
	found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	// Finding and reserving belong together: the block is the caller's only once the reservation
	// is recorded. If that fails, the search goes on to the next fallback.
	if (found && !memblock_reserve(found, size))
		goto done;

	// The node is a preference unless exact_nid is set. The fallbacks run in this order: wanted
	// node, any node, and then both again without the mirror requirement.
	if (numa_valid_node(nid) && !exact_nid) {
		found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (found && !memblock_reserve(found, size))
			goto done;
	}

	if (flags & MEMBLOCK_MIRROR) {
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		goto again;
	}
	return 0;

done:
	/* Memory not yet accepted from the hypervisor would be accepted
	 * here; this system has none. */
	return found;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
		     (u64)align, &start, &end, (void *)_RET_IP_);
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				     phys_addr_t max_addr, int nid, bool exact_nid)
{
	phys_addr_t alloc;

	// Returned pointers come from __va(), so even a caller that allows any address is held to the
	// current limit.
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);

	/* Nothing above the goal: anywhere will do. */
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);

	if (!alloc)
		return nullptr;
	return __va(alloc);
}

// The raw variants leave the memory's contents as they were; memblock_alloc_try_nid() is the one
// that clears it. Here the node is binding, so memory from another node is not used as a
// substitute.
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
		     (u64)align, nid, &min_addr, &max_addr, (void *)_RET_IP_);
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
		     (u64)align, nid, &min_addr, &max_addr, (void *)_RET_IP_);
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	void *ptr;

	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
		     (u64)align, nid, &min_addr, &max_addr, (void *)_RET_IP_);
	ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

/* ---- release to the page allocator ---- */

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	unsigned long cursor, end_pfn;

	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, (void *)_RET_IP_);
	// The range shrinks to whole pages, since a partial page at either edge may hold something
	// else. Pages go out one by one at order 0, and the reserved list is not edited.
	cursor = PFN_UP(base);
	end_pfn = PFN_DOWN(base + size);

	for (; cursor < end_pfn; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		totalram_pages_add(1);
	}
}

void reset_all_zones_managed_pages(void)
{
	struct pglist_data *pgdat;

	// Runs once: a second call would wipe counts gathered after the first.
	if (reset_managed_pages_done)
		return;
	for_each_online_pgdat(pgdat)
		for (struct zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++)
			atomic_long_set(&z->managed_pages, 0);
	reset_managed_pages_done = 1;
}

/* Page records of memory and of every reservation, marked reserved. */
static void __init memmap_init_reserved_pages(void)
{
	struct memblock_region *region;
	phys_addr_t start, end;
	unsigned long max_reserved;
	int nid;

	/* A reserved list that grows may move a reservation ahead of the
	 * walk: start again then. */
repeat:
	max_reserved = memblock.reserved.max;
	for_each_mem_region(region) {
		nid = memblock_get_region_node(region);
		start = region->base;
		end = start + region->size;

		if (memblock_is_nomap(region))
			reserve_bootmem_region(start, end, nid);
		// Gives reservations the node of the memory they lie in, splitting those that cross
		// records. These splits can make the reserved array grow, which the check after the loop
		// detects.
		memblock_set_node(start, region->size, &memblock.reserved, nid);
	}
	if (max_reserved != memblock.reserved.max)
		goto repeat;

	for_each_reserved_mem_region(region) {
		// Reservations marked by memblock_reserved_mark_noinit() get no page record set-up here.
		if (region->flags & MEMBLOCK_RSRV_NOINIT)
			continue;
		nid = memblock_get_region_node(region);
		start = region->base;
		end = start + region->size;
		// A reservation outside the memory list received no node in the loop above, so the node is
		// looked up from its first page.
		if (!numa_valid_node(nid))
			nid = early_pfn_to_nid(PFN_DOWN(start));
		reserve_bootmem_region(start, end, nid);
	}
}

/* Frees [start, end) as the largest naturally aligned blocks. */
static void __init __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		// The lowest set bit of the page number gives its natural alignment; page 0 is aligned to
		// any order and __ffs() is undefined for it. If the maximum order is at least 3, freeing
		// pages 5 to 15 gives 5 at order 0, 6 at order 1 and 8 at order 3.
		int order = start ? min_t(int, BUDDY_MAX_ORDER, __ffs(start)) : BUDDY_MAX_ORDER;

		// Shrinks the block until it fits. For pages 8 to 12, order 3 would reach 16, so 8 goes
		// out at order 2 and 12 at order 0.
		while (start + (1UL << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1UL << order;
	}
}

static unsigned long __init __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	// Rounding inwards keeps pages shared with a neighbouring reservation out of the page
	// allocator.
	unsigned long end_pfn = min_t(unsigned long, PFN_DOWN(end), max_low_pfn);

	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

static unsigned long __init free_low_memory_core_early(void)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;

	// Free-range walks skip hotpluggable memory when movable_node_enabled is set, so the flag is
	// cleared everywhere first; otherwise that memory would not be released. The size -1 is capped
	// to the end of the address space.
	memblock_clear_hotplug(0, -1);
	// This can split reserved records and grow their array, so it comes before the walk below,
	// whose cursor holds indexes into that list.
	memmap_init_reserved_pages();

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		count += __free_memory_core(start, end);
	return count;
}

void __init memblock_free_all(void)
{
	unsigned long pages;

	// The zone counters are cleared before the first page is released; clearing them later would
	// discard what the release had counted.
	reset_all_zones_managed_pages();
	pages = free_low_memory_core_early();
	totalram_pages_add(pages);
}

} // extern "C"
