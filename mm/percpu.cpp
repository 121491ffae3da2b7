// The per-CPU allocator.
//
// Memory is managed in chunks. A chunk has one unit per possible processor
// and one offset space for all of them: an area allocated at offset off
// exists at base_addr + unit offset of cpu + off for every cpu. Offsets are
// kept in 4-byte granules in an allocation bitmap with a boundary bitmap
// beside it; every page of a unit has a block record of hints (largest free
// run, free runs at its edges, first free bit) so that searches read block
// records and touch the bitmap only inside one block's window. Chunks sit on
// slot lists by their largest free run.
//
// The first chunk is built at boot over the static per-CPU section, a
// reserved area for modules and a dynamic area; later chunks are virtual
// areas whose pages are populated on demand. A balance work keeps a few
// populated empty pages for allocations that may not sleep, frees surplus
// empty chunks and gives back the pages of chunks that became mostly empty.
#define pr_fmt(fmt) "percpu: " fmt

#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/find.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/numa.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "percpu-internal.h"

extern "C" {

// pcpu_lock guards the maps, hints, slot lists and page counts, and is taken with interrupts off
// so that frees and non-sleeping allocations can use it. pcpu_alloc_mutex is taken before it, by
// sleeping allocations and the balance work, and covers creating, populating and depopulating
// chunks, which is done with pcpu_lock dropped.
DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);

/* Layout, written once at boot. */
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
int pcpu_free_slot;
int pcpu_sidelined_slot;
int pcpu_to_depopulate_slot;
size_t pcpu_chunk_struct_size;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
void *pcpu_base_addr;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
struct list_head *pcpu_chunk_lists;

/* Under pcpu_lock. */
int pcpu_nr_empty_pop_pages;
unsigned long pcpu_nr_populated;

// Set by a failed non-sleeping allocation. The next balance run then populates a full
// PCPU_EMPTY_POP_PAGES_HIGH pages whatever the stock says, and clears it.
bool pcpu_atomic_alloc_failed;
// False until percpu_enable_async runs; requests for the balance work before that are dropped.
bool pcpu_async_enabled;

enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};

} // extern "C"

static DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

/* ---- Offsets, slots and the empty-page count ---------------------------- */

#define PFN_ALIGN(x) ALIGN((x), PAGE_SIZE)
#define roundup(x, y) (DIV_ROUND_UP((x), (y)) * (y))

static unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << __fls(n); }

static int pcpu_off_to_block_index(int off) { return off / PCPU_BITMAP_BLOCK_BITS; }
// The mask works because the bits per block are a power of two. With 4 KiB pages and 4-byte
// granules a block has 1024 bits, so granule 2500 is bit 452 of block 2.
static int pcpu_off_to_block_off(int off) { return off & (PCPU_BITMAP_BLOCK_BITS - 1); }
static int pcpu_block_off_to_off(int index, int off) { return index * PCPU_BITMAP_BLOCK_BITS + off; }

static unsigned long *pcpu_index_alloc_map(struct pcpu_chunk *chunk, int index)
{
	// A block fills whole longs, 16 of them for 1024 bits, so the result can be searched as a
	// bitmap of its own starting at bit 0.
	return chunk->alloc_map + index * (PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG);
}

int pcpu_chunk_map_bits(struct pcpu_chunk *chunk)
{
	return chunk->nr_pages * (int)(PAGE_SIZE / PCPU_MIN_ALLOC_SIZE);
}

// Slots grow with the power of two: 4 to 15 bytes give slot 1, 16 to 31 slot 2, and 4096 slot 10.
static int __pcpu_size_to_slot(int size) { return max(fls((unsigned int)size) - 3, 1); }

static int pcpu_size_to_slot(int size)
{
	// A wholly free unit goes to its own list past the size slots, so the search reaches it last
	// and the balance work can find it.
	if (size == pcpu_unit_size)
		return pcpu_free_slot;
	return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	const struct pcpu_block_md *chunk_md = &chunk->chunk_md;

	// Slot 0 holds chunks with nothing to give. Allocation starts at slot 1 or above and so
	// doesn't look at them.
	if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || chunk_md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(chunk_md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

static void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front)
{
	// The reserved chunk is on no slot list; only requests that ask for it reach it.
	if (chunk == pcpu_reserved_chunk)
		return;
	if (move_front)
		list_move(&chunk->list, &pcpu_chunk_lists[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

static void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot) { __pcpu_chunk_move(chunk, slot, true); }

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);

	/* Isolated chunks stay where reclaim put them. */
	if (chunk->isolated)
		return;
	// A chunk that rose to a higher slot goes to the front of its list, one that fell goes to the
	// tail. Callers pass -1 as the old slot to force a move, since real slots start at 0.
	if (oslot != nslot)
		__pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

static void pcpu_isolate_chunk(struct pcpu_chunk *chunk)
{
	// The global stock leaves out pages of isolated chunks. Testing the flag keeps a sidelined
	// chunk that is isolated a second time from being subtracted twice, while the list move below
	// happens either way.
	if (!chunk->isolated) {
		chunk->isolated = true;
		pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
	}
	list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}

static void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk)
{
	// Undoes the isolation: the pages count as stock again, and the flag must be cleared first
	// because pcpu_chunk_relocate ignores isolated chunks.
	if (chunk->isolated) {
		chunk->isolated = false;
		pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
		pcpu_chunk_relocate(chunk, -1);
	}
}

static void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
	chunk->nr_empty_pop_pages += nr;
	// The chunk's own count is kept in each case, but the global one only for chunks that ordinary
	// allocations can draw on.
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

// Both ranges are half open, so ranges that merely touch do not overlap.
static bool pcpu_region_overlap(int a, int b, int x, int y) { return a < y && x < b; }

/* ---- Block hints --------------------------------------------------------- */

/* Tells a hint record of the free run [start, end) inside its range. */
static void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	int contig = end - start;

	// The edge values are set only when the run touches that edge; elsewhere they keep what they
	// had.
	block->first_free = min(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;

	// For example, with a largest run of 10 at 100, a run [200, 220) becomes the contig hint and
	// the old one the scan hint, provided it beats the scan hint already there. The scan hint is
	// of use only while it lies before the contig hint, so a new largest run that starts earlier
	// clears it.
	if (contig > block->contig_hint) {
		if (start > block->contig_hint_start) {
			/* The old largest run becomes the scan hint. */
			if (block->contig_hint > block->scan_hint) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = block->contig_hint;
			} else if (start < block->scan_hint_start) {
				block->scan_hint = 0;
			}
		} else {
			block->scan_hint = 0;
		}
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint) {
		/* Of equal runs the better aligned start wins. */
		if (block->contig_hint_start &&
		    (!start || __ffs((unsigned long)start) > __ffs((unsigned long)block->contig_hint_start))) {
			// Offset 24 loses to 64, which has more trailing zero bits, and offset 0 beats both.
			// Zero is tested apart because __ffs has no answer for it. A scan hint that would now
			// lie after a larger contig hint is dropped.
			block->contig_hint_start = start;
			if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
				block->scan_hint = 0;
		} else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	} else {
		// A smaller run is worth remembering only in front of the contig hint, where it tells
		// later searches how far they may skip. Of equal ones the later start is kept, as it skips
		// more.
		if (start < block->contig_hint_start &&
		    (contig > block->scan_hint || (contig == block->scan_hint && start > block->scan_hint_start))) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	}
}

/* An allocation search skipped the free run [bit_off, bit_off + bits):
 * let its block know, widened back to the previous allocated bit. */
static void pcpu_block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = s_off + bits;
	int s_index, l_bit;

	// A run crossing into the next block can't be described by one record, so it is left out.
	if (e_off > PCPU_BITMAP_BLOCK_BITS)
		return;
	s_index = pcpu_off_to_block_index(bit_off);
	// find_last_bit returns the search size when no bit is set, which here equals s_off. The run
	// then reaches back to the start of the block; otherwise it starts just after the bit found.
	l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), (unsigned long)s_off);
	s_off = (s_off == l_bit) ? 0 : l_bit + 1;
	pcpu_block_update(&chunk->md_blocks[s_index], s_off, e_off);
}

/*
 * Free regions of a chunk from its block records: a run crossing blocks is
 * one block's right_free plus the next blocks' left_free; inside a block,
 * its contig hint when it lies at or after the position reached.
 */
static void pcpu_next_md_free_region(struct pcpu_chunk *chunk, int *bit_off, int *bits)
{
	int i = pcpu_off_to_block_index(*bit_off);
	int block_off = pcpu_off_to_block_off(*bit_off);
	int nr_blocks = pcpu_chunk_nr_blocks(chunk);

	*bits = 0;
	for (; i < nr_blocks; i++) {
		struct pcpu_block_md *block = &chunk->md_blocks[i];

		// A run is being carried over from the block before. It goes on through wholly free blocks
		// and ends at the first one that isn't.
		if (*bits) {
			*bits += block->left_free;
			if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			return;
		}
		*bits = block->contig_hint;
		// The hint is used only if it stops short of the block's end, as a run touching the end
		// may continue in the next block. With 1024 bits, a hint of 24 at 1000 fails this test and
		// is picked up through right_free below.
		if (*bits && block->contig_hint_start >= block_off &&
		    *bits + block->contig_hint_start < PCPU_BITMAP_BLOCK_BITS) {
			*bit_off = pcpu_block_off_to_off(i, block->contig_hint_start);
			return;
		}
		// The starting position matters only in the first block visited; later ones are read from
		// their beginning.
		block_off = 0;
		*bits = block->right_free;
		*bit_off = (i + 1) * PCPU_BITMAP_BLOCK_BITS - block->right_free;
	}
}

/* Where to start looking: past the scan hint when it is too small. */
static int pcpu_next_hint(const struct pcpu_block_md *block, int alloc_bits)
{
	// Runs up to the end of the scan hint are no longer than it. With a scan hint of 8 at 40 and a
	// contig hint of 64 at 200, a request for 16 starts at 48 instead of at first_free.
	if (block->scan_hint && block->contig_hint_start > block->scan_hint_start && alloc_bits > block->scan_hint)
		return block->scan_hint_start + block->scan_hint;
	return block->first_free;
}

/* Candidate regions for alloc_bits granules aligned to align. */
static void pcpu_next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off, int *bits)
{
	int i = pcpu_off_to_block_index(*bit_off);
	int block_off = pcpu_off_to_block_off(*bit_off);
	int nr_blocks = pcpu_chunk_nr_blocks(chunk);

	*bits = 0;
	for (; i < nr_blocks; i++) {
		struct pcpu_block_md *block = &chunk->md_blocks[i];

		// The carried run is tried first. If it ends in this block and is still too short, control
		// falls through to the block's own hints.
		if (*bits) {
			*bits += block->left_free;
			if (*bits >= alloc_bits)
				return;
			if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
		}

		*bits = ALIGN(block->contig_hint_start, align) - block->contig_hint_start;
		// At this point *bits is what alignment costs at the front of the hint. A run of 20 at 5
		// aligned to 8 loses 3 granules, so it serves at most 17.
		if (block->contig_hint && block->contig_hint_start >= block_off &&
		    block->contig_hint >= *bits + alloc_bits) {
			// The region handed back runs from this start to the end of the aligned area inside
			// the contig hint. It is longer than the request on purpose: pcpu_alloc_area may find
			// an earlier hole in it, and a populated-only search has to check the pages of the
			// whole stretch.
			int start = pcpu_next_hint(block, alloc_bits);

			*bits += alloc_bits + block->contig_hint_start - start;
			*bit_off = pcpu_block_off_to_off(i, start);
			return;
		}
		block_off = 0;

		*bit_off = ALIGN(PCPU_BITMAP_BLOCK_BITS - block->right_free, align);
		*bits = PCPU_BITMAP_BLOCK_BITS - *bit_off;
		*bit_off = pcpu_block_off_to_off(i, *bit_off);
		// The free tail is enough by itself. If it isn't, it is carried into the next block, and
		// after the last block *bit_off is set to the end of the map to say that nothing fits.
		if (*bits >= alloc_bits)
			return;
	}
	*bit_off = pcpu_chunk_map_bits(chunk);
}

/* Rescans one block's bitmap, resuming after a promoted scan hint. */
static void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
	struct pcpu_block_md *block = &chunk->md_blocks[index];
	unsigned long *alloc_map = pcpu_index_alloc_map(chunk, index);
	unsigned long rs, re;

	if (block->scan_hint) {
		// The scan hint is at least as long as the runs before it, so it can stand as the new
		// contig hint and the bitmap is read only from its end onwards. Without one, the scan
		// starts at first_free with no hint at all.
		rs = (unsigned long)(block->scan_hint_start + block->scan_hint);
		block->contig_hint_start = block->scan_hint_start;
		block->contig_hint = block->scan_hint;
		block->scan_hint = 0;
	} else {
		rs = (unsigned long)block->first_free;
		block->contig_hint = 0;
	}
	// Cleared here and set again by pcpu_block_update only if the last run found reaches the end
	// of the block.
	block->right_free = 0;

	for (;;) {
		rs = find_next_zero_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, rs);
		if (rs >= PCPU_BITMAP_BLOCK_BITS)
			break;
		re = find_next_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, rs + 1);
		pcpu_block_update(block, (int)rs, (int)re);
		// Bit re is allocated or past the end, so the next run can't start before re + 1.
		rs = re + 1;
	}
}

/* Rebuilds the chunk's hints from its block records. */
static void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int bit_off, bits;

	// After an allocation the chunk's scan hint can be promoted as in a block. A free may have
	// joined runs anywhere across blocks, so it asks for the full scan from first_free.
	if (!full_scan && chunk_md->scan_hint) {
		bit_off = chunk_md->scan_hint_start + chunk_md->scan_hint;
		chunk_md->contig_hint_start = chunk_md->scan_hint_start;
		chunk_md->contig_hint = chunk_md->scan_hint;
		chunk_md->scan_hint = 0;
	} else {
		bit_off = chunk_md->first_free;
		chunk_md->contig_hint = 0;
	}

	// The granule after a region is allocated, hence the extra step of one. When no region is
	// left, the helper leaves bit_off at or past map_bits, which ends the loop.
	for (pcpu_next_md_free_region(chunk, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits + 1, pcpu_next_md_free_region(chunk, &bit_off, &bits))
		pcpu_block_update(chunk_md, bit_off, bit_off + bits);
}

/* After [bit_off, bit_off + bits) was set in the allocation map. */
static void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int s_index = pcpu_off_to_block_index(bit_off);
	// Taken from the last granule, so an area ending exactly on a block boundary doesn't touch the
	// next block. An area of 100 at bit 1000 covers [1000, 1024) of block 0 and, as e_off is
	// exclusive, [0, 76) of block 1.
	int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = &chunk->md_blocks[s_index];
	struct pcpu_block_md *e_block = &chunk->md_blocks[e_index];
	int nr_empty_pages = 0;

	// The hint still describes the block before this allocation, so a full hint means that its
	// page was empty until now.
	if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;

	// If nothing is free behind the area, the search returns the block size and first_free points
	// past the last bit.
	if (s_off == s_block->first_free)
		s_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, s_index),
							      PCPU_BITMAP_BLOCK_BITS, (unsigned long)(s_off + bits));

	if (pcpu_region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint, s_off,
				s_off + bits))
		s_block->scan_hint = 0;

	if (pcpu_region_overlap(s_block->contig_hint_start, s_block->contig_hint_start + s_block->contig_hint,
				s_off, s_off + bits)) {
		/* The largest run is broken: rescan the block. */
		if (!s_off)
			s_block->left_free = 0;
		pcpu_block_refresh_hint(chunk, s_index);
	} else {
		// The largest run is untouched, so clipping the edge runs is enough and the bitmap need
		// not be read.
		s_block->left_free = min(s_block->left_free, s_off);
		if (s_index == e_index)
			s_block->right_free = min(s_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		else
			s_block->right_free = 0;
	}

	if (s_index != e_index) {
		struct pcpu_block_md *block, *mid_end = e_block;

		if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		// An area entering from the block before starts at bit 0 here, so the first free bit can
		// only lie at or after e_off.
		e_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index),
							      PCPU_BITMAP_BLOCK_BITS, (unsigned long)e_off);
		if (e_off == PCPU_BITMAP_BLOCK_BITS) {
			/* A full last block is handled like the middle ones. */
			mid_end++;
		} else {
			if (e_off > e_block->scan_hint_start)
				e_block->scan_hint = 0;
			e_block->left_free = 0;
			// The area took the front of the largest run, so the block is rescanned; otherwise
			// only the free tail may need clipping.
			if (e_off > e_block->contig_hint_start)
				pcpu_block_refresh_hint(chunk, e_index);
			else
				e_block->right_free = min(e_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		}

		// Blocks strictly between the first and last were wholly free, or the area could not have
		// crossed them.
		nr_empty_pages += e_index - s_index - 1;
		for (block = s_block + 1; block < mid_end; block++) {
			block->scan_hint = 0;
			block->contig_hint = 0;
			block->left_free = 0;
			block->right_free = 0;
		}
	}

	// Blocks are counted whether or not their pages are populated. An area placed on an
	// unpopulated page takes one off now, and pcpu_chunk_populated adds it back once the page
	// exists, leaving no net change.
	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, -nr_empty_pages);

	if (pcpu_region_overlap(chunk_md->scan_hint_start, chunk_md->scan_hint_start + chunk_md->scan_hint, bit_off,
				bit_off + bits))
		chunk_md->scan_hint = 0;
	// The walk over the block records is paid for only when the chunk's largest run was hit. The
	// block records must be up to date by now, as the walk reads them.
	if (pcpu_region_overlap(chunk_md->contig_hint_start, chunk_md->contig_hint_start + chunk_md->contig_hint,
				bit_off, bit_off + bits))
		pcpu_chunk_refresh_hint(chunk, false);
}

/* After [bit_off, bit_off + bits) was cleared in the allocation map. */
static void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int s_index = pcpu_off_to_block_index(bit_off);
	int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = &chunk->md_blocks[s_index];
	struct pcpu_block_md *e_block = &chunk->md_blocks[e_index];
	int nr_empty_pages = 0;
	int start, end;

	/* Widen the freed run to the whole free run around it, from the
	 * neighbouring contig hints when they touch it. */
	start = s_off;
	// The freed run starts right where the largest run ends, so its start is known without a look
	// at the bitmap. Otherwise the last allocated bit before it is searched for, and the run
	// starts after that bit, or at 0 if there is none.
	if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
		start = s_block->contig_hint_start;
	} else {
		int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), (unsigned long)start);

		start = (start == l_bit) ? 0 : l_bit + 1;
	}

	end = e_off;
	if (e_off == e_block->contig_hint_start)
		end = e_block->contig_hint_start + e_block->contig_hint;
	else
		end = (int)find_next_bit(pcpu_index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS,
					 (unsigned long)end);

	// From here e_off is the end of the run inside the first block. Freeing [1000, 1100) with 10
	// free granules before it and 14 after gives start 990 and end 90: the first block is told
	// [990, 1024), the last [0, 90).
	e_off = (s_index == e_index) ? end : PCPU_BITMAP_BLOCK_BITS;
	if (!start && e_off == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;
	pcpu_block_update(s_block, start, e_off);

	if (s_index != e_index) {
		if (end == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		pcpu_block_update(e_block, 0, end);

		// Blocks in the middle lay wholly inside the freed area, so they become wholly free and
		// can be written without a scan.
		nr_empty_pages += e_index - s_index - 1;
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
			block->first_free = 0;
			block->scan_hint = 0;
			block->contig_hint_start = 0;
			block->contig_hint = PCPU_BITMAP_BLOCK_BITS;
			block->left_free = PCPU_BITMAP_BLOCK_BITS;
			block->right_free = PCPU_BITMAP_BLOCK_BITS;
		}
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, nr_empty_pages);

	/* A run within one block is told to the chunk in chunk offsets; larger
	 * changes need the walk over the block records. */
	if (end - start >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index)
		pcpu_chunk_refresh_hint(chunk, true);
	else
		pcpu_block_update(&chunk->chunk_md, pcpu_block_off_to_off(s_index, start),
				  pcpu_block_off_to_off(s_index, end));
}

/* Whether every page under [bit_off, bit_off + bits) is populated; if not,
 * *next_off is where to look next. */
static bool pcpu_is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
	// Rounds outwards to whole pages. With 4 KiB pages, granules [1500, 3000) are bytes 6000 to
	// 12000 and so pages 1 and 2.
	unsigned long start = PFN_DOWN((unsigned long)bit_off * PCPU_MIN_ALLOC_SIZE);
	unsigned long end = PFN_UP((unsigned long)(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);

	start = find_next_zero_bit(chunk->populated, end, start);
	if (start >= end)
		return true;
	// Finds the end of the unpopulated stretch, so the caller can resume at the next populated
	// page. If page 1 is missing and page 2 is there, *next_off is 2048.
	end = find_next_bit(chunk->populated, end, start + 1);
	*next_off = (int)(end * PAGE_SIZE / PCPU_MIN_ALLOC_SIZE);
	return false;
}

// Works on hints alone and returns a granule from which pcpu_alloc_area should search, or -1. With
// pop_only set, regions touching an unpopulated page are passed over, as a request that can't
// sleep can't populate them.
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int bit_off, bits, next_off;

	/* Cheap rejection from the chunk's largest run. */
	bit_off = ALIGN(chunk_md->contig_hint_start, (int)align) - chunk_md->contig_hint_start;
	// bit_off is for the moment what alignment costs at the front of the largest run; if that run
	// can't hold the request, none is tried.
	if (bit_off + alloc_bits > chunk_md->contig_hint)
		return -1;

	bit_off = pcpu_next_hint(chunk_md, alloc_bits);
	for (pcpu_next_fit_region(chunk, alloc_bits, (int)align, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits, pcpu_next_fit_region(chunk, alloc_bits, (int)align, &bit_off, &bits)) {
		if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &next_off))
			break;
		// With bits set to zero the loop step adds nothing, and the next region is sought exactly
		// from next_off.
		bit_off = next_off;
		bits = 0;
	}
	if (bit_off >= map_bits)
		return -1;
	return bit_off;
}

/*
 * Aligned first fit in [start, size) of map. Free runs passed over because
 * they were too short are remembered: the longest (best aligned on a tie)
 * goes back to the block hints.
 */
static unsigned long pcpu_find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
					 unsigned long nr, unsigned long align_mask, unsigned long *largest_off,
					 unsigned long *largest_bits)
{
	unsigned long index, end, i, area_off, area_bits;

	for (;;) {
		index = find_next_zero_bit(map, size, start);
		// Rounds up to the alignment. With a mask of 7, a free bit at 5 moves to 8, and whether
		// the area is free is checked from there.
		index = (index + align_mask) & ~align_mask;
		area_off = index;
		end = index + nr;
		// A result above size is how failure is reported; the caller compares it with the end it
		// passed in.
		if (end > size)
			return end;
		i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		area_bits = i - area_off;
		if (area_bits > *largest_bits ||
		    (area_bits == *largest_bits && *largest_off &&
		     (!area_off || __ffs(area_off) > __ffs(*largest_off)))) {
			*largest_off = area_off;
			*largest_bits = area_bits;
		}
		// Bit i is allocated, so the next try begins after it.
		start = i + 1;
	}
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	unsigned long align_mask = align ? align - 1 : 0;
	unsigned long area_off = 0, area_bits = 0;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int bit_off, end, oslot;

	// Read before anything changes, because pcpu_chunk_relocate compares it with the slot after
	// the update.
	oslot = pcpu_chunk_slot(chunk);

	/* The candidate must hold within one block's distance. */
	end = min(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS, map_bits);
	bit_off = (int)pcpu_find_zero_area(chunk->alloc_map, (unsigned long)end, (unsigned long)start,
					   (unsigned long)alloc_bits, align_mask, &area_off, &area_bits);
	if (bit_off >= end)
		return -1;
	// The largest run skipped on the way becomes a hint, sparing later searches the same stretch.
	if (area_bits)
		pcpu_block_update_scan(chunk, (int)area_off, (int)area_bits);

	bitmap_set(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)alloc_bits);
	// Three granules at 10 set bound bits 10 and 13 and clear 11 and 12. The clearing is needed
	// because pcpu_free_area leaves old bounds in place. The end bit may fall one past the last
	// granule, which is why this map has one bit more than the allocation map.
	__set_bit((unsigned long)bit_off, chunk->bound_map);
	if (alloc_bits > 1)
		bitmap_clear(chunk->bound_map, (unsigned int)bit_off + 1, (unsigned int)alloc_bits - 1);
	__set_bit((unsigned long)(bit_off + alloc_bits), chunk->bound_map);

	chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
	// Must precede the hint update, since a rescan of the chunk starts from first_free.
	if (bit_off == chunk_md->first_free)
		chunk_md->first_free = (int)find_next_zero_bit(chunk->alloc_map, (unsigned long)map_bits,
							       (unsigned long)(bit_off + alloc_bits));

	pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);
	// Granules inside, bytes outside: the result is the area's offset within a unit.
	return bit_off * PCPU_MIN_ALLOC_SIZE;
}

int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int bit_off, bits, end, oslot, freed;

	bit_off = off / PCPU_MIN_ALLOC_SIZE;
	/* Only the start of a live area may be freed: anything else (a double
	 * free, a pointer into an area) would clear someone else's space. */
	if (WARN(off < 0 || off % PCPU_MIN_ALLOC_SIZE || bit_off >= map_bits ||
			 !test_bit((unsigned long)bit_off, chunk->alloc_map) ||
			 !test_bit((unsigned long)bit_off, chunk->bound_map),
		 "percpu: free of an address that starts no allocation (offset %d)\n", off))
		return 0;

	// Like the allocation, this notes the slot first and then changes the bitmap before the hints,
	// which are derived from it.
	oslot = pcpu_chunk_slot(chunk);
	// The next bound is the end of the area. For an area reaching the end of the unit, that bit
	// lies outside the searched range and find_next_bit returns map_bits, which is the right end
	// as well.
	end = (int)find_next_bit(chunk->bound_map, (unsigned long)map_bits, (unsigned long)bit_off + 1);
	bits = end - bit_off;
	bitmap_clear(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)bits);

	freed = bits * PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	chunk_md->first_free = min(chunk_md->first_free, bit_off);

	pcpu_block_update_hint_free(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

static void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

// Sets the hints of a chunk with nothing allocated in it. Taken space, such as the edges of the
// first chunk, is reported afterwards through the allocation update.
void pcpu_init_md_blocks(struct pcpu_chunk *chunk)
{
	pcpu_init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < pcpu_chunk_nr_blocks(chunk); i++)
		pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
}

// Caller holds pcpu_lock and names a range not yet populated; nothing here checks that. The pages
// are added to the empty count even when an area already lies on them, because placing that area
// has already taken them off.
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	bitmap_set(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += nr;
	pcpu_update_empty_pages(chunk, nr);
}

// The reverse step, for pages that hold no allocation. A page in use must not be passed, since it
// is no longer part of the empty count.
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	bitmap_clear(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated -= nr;
	pcpu_nr_populated -= nr;
	pcpu_update_empty_pages(chunk, -nr);
}

/* ---- Chunk records ------------------------------------------------------- */

void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	// Run-time records need the slab allocator; boot code uses pcpu_boot_alloc instead.
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return kvzalloc(size, gfp);
}

void pcpu_mem_free(void *ptr) { kvfree(ptr); }

static size_t pcpu_map_bytes(int bits) { return BITS_TO_LONGS((unsigned long)bits) * sizeof(unsigned long); }

// Builds a chunk with the whole unit free and no page populated. Any failure passes the half-built
// record to pcpu_free_chunk, which works because the record starts zeroed and kvfree accepts null.
struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk;
	int region_bits;

	chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp);
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = pcpu_unit_pages;
	region_bits = pcpu_chunk_map_bits(chunk);

	chunk->alloc_map = (unsigned long *)pcpu_mem_zalloc(pcpu_map_bytes(region_bits), gfp);
	// One bit more than there are granules, for the end of an area that reaches the end of the
	// unit.
	chunk->bound_map = (unsigned long *)pcpu_mem_zalloc(pcpu_map_bytes(region_bits + 1), gfp);
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_mem_zalloc(
		(size_t)pcpu_chunk_nr_blocks(chunk) * sizeof(struct pcpu_block_md), gfp);
	/* An owner record per granule, for the group an area starting there
	 * is charged to; none when kernel memory is not accounted. */
	if (!mem_cgroup_kmem_disabled()) {
		chunk->obj_exts = (struct pcpuobj_ext *)pcpu_mem_zalloc(
			(size_t)region_bits * sizeof(struct pcpuobj_ext), gfp);
		if (!chunk->obj_exts) {
			pcpu_free_chunk(chunk);
			return nullptr;
		}
	}
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}

	pcpu_init_md_blocks(chunk);
	chunk->free_bytes = chunk->nr_pages * PAGE_SIZE;
	return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	pcpu_mem_free(chunk->obj_exts);
	pcpu_mem_free(chunk->md_blocks);
	pcpu_mem_free(chunk->bound_map);
	pcpu_mem_free(chunk->alloc_map);
	pcpu_mem_free(chunk);
}

/* ---- The first chunk ----------------------------------------------------- */

static void *pcpu_boot_alloc_or_panic(size_t size, size_t align, const char *func)
{
	void *p = pcpu_boot_alloc(size, align);

	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", func, size);
	return p;
}

/* A chunk over [tmp_addr, tmp_addr + map_size) of the first unit; what
 * lies around it in its pages is allocated for good. */
static struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
	struct pcpu_chunk *chunk;
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int start_offset = (int)(tmp_addr - aligned_addr);
	// The region is widened to whole pages. A start 0x300 into its page and a size of 0x1500 give
	// 0x1800, rounded up to 0x2000, which leaves an end_offset of 0x800.
	int region_size = (int)ALIGN((unsigned long)(start_offset + map_size), PAGE_SIZE);
	int region_bits, offset_bits;
	size_t alloc_size;

	alloc_size = sizeof(*chunk) + BITS_TO_LONGS((unsigned long)region_size >> PAGE_SHIFT) * sizeof(unsigned long);
	chunk = (struct pcpu_chunk *)pcpu_boot_alloc_or_panic(alloc_size, SMP_CACHE_BYTES, "pcpu_alloc_first_chunk");
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = (void *)aligned_addr;
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - start_offset - map_size;
	chunk->nr_pages = region_size >> PAGE_SHIFT;
	region_bits = pcpu_chunk_map_bits(chunk);

	chunk->alloc_map = (unsigned long *)pcpu_boot_alloc_or_panic(pcpu_map_bytes(region_bits), SMP_CACHE_BYTES,
								     "pcpu_alloc_first_chunk");
	chunk->bound_map = (unsigned long *)pcpu_boot_alloc_or_panic(pcpu_map_bytes(region_bits + 1),
								     SMP_CACHE_BYTES, "pcpu_alloc_first_chunk");
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_boot_alloc_or_panic(
		(size_t)pcpu_chunk_nr_blocks(chunk) * sizeof(struct pcpu_block_md), SMP_CACHE_BYTES,
		"pcpu_alloc_first_chunk");
	pcpu_init_md_blocks(chunk);
	chunk->obj_exts = nullptr;
	chunk->immutable = true;
	bitmap_fill(chunk->populated, (unsigned int)chunk->nr_pages);
	chunk->nr_populated = chunk->nr_pages;
	chunk->nr_empty_pop_pages = chunk->nr_pages;
	// Only the usable part counts as free. The edges marked below are not subtracted, since the
	// hint update leaves free_bytes alone.
	chunk->free_bytes = map_size;

	if (chunk->start_offset) {
		/* The head belongs to the static area or the reserved chunk. */
		offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, 0, (unsigned int)offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit((unsigned long)offset_bits, chunk->bound_map);
		// Set by hand because this path bypasses pcpu_alloc_area, and the update below rescans the
		// chunk from first_free.
		chunk->chunk_md.first_free = offset_bits;
		pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
	}
	if (chunk->end_offset) {
		offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, (unsigned int)(region_bits - offset_bits), (unsigned int)offset_bits);
		// Marks where the usable part ends and the tail begins, so the tail looks like one area
		// that runs to the end of the map.
		__set_bit((unsigned long)(start_offset + map_size) / PCPU_MIN_ALLOC_SIZE, chunk->bound_map);
		__set_bit((unsigned long)region_bits, chunk->bound_map);
		pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
	}
	return chunk;
}

// Puts the header, the group array and the processor map into one boot allocation. Each unit
// starts as NR_CPUS, meaning unused. Only group 0 gets its map pointer, and the caller splits the
// map among the groups.
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	struct pcpu_alloc_info *ai;
	size_t base_size, ai_size;
	unsigned int *cpu_map;

	base_size = ALIGN(sizeof(*ai) + (size_t)nr_groups * sizeof(ai->groups[0]), __alignof__(ai->groups[0].cpu_map[0]));
	ai_size = base_size + (size_t)nr_units * sizeof(ai->groups[0].cpu_map[0]);

	ai = (struct pcpu_alloc_info *)pcpu_boot_alloc(PFN_ALIGN(ai_size), PAGE_SIZE);
	if (!ai)
		return nullptr;
	cpu_map = (unsigned int *)((char *)ai + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		cpu_map[unit] = NR_CPUS;
	ai->nr_groups = nr_groups;
	// The rounded size is stored because pcpu_free_alloc_info has to release exactly what was
	// taken.
	ai->__ai_size = PFN_ALIGN(ai_size);
	ai->groups[0].cpu_map = cpu_map;
	return ai;
}

void pcpu_free_alloc_info(struct pcpu_alloc_info *ai) { pcpu_boot_free(ai, ai->__ai_size); }

static int pcpu_digits(int v)
{
	int n = 1;

	while (v >= 10) {
		v /= 10;
		n++;
	}
	return n;
}

// Prints the sizes, then for each allocation its group and the processors of its units, with
// dashes for an unused unit.
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	int group_width = pcpu_digits(ai->nr_groups);
	int cpu_width = pcpu_digits((int)num_possible_cpus());
	char empty_str[] = "--------";
	int alloc = 0, alloc_end = 0;
	int upa, apl, width;

	empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

	upa = (int)(ai->alloc_size / ai->unit_size);
	width = upa * (cpu_width + 1) + group_width + 3;
	// Keeps a row near 60 columns. Four units of two-digit processors in a one-digit group take 4
	// * 3 + 1 + 3 = 16 columns, so 3 would fit, and rounding down to a power of two prints 2 in a
	// row.
	apl = (int)rounddown_pow_of_two((unsigned long)max(60 / width, 1));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
	       ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);

			for (unit_end += upa; unit < unit_end; unit++)
				if (gi->cpu_map[unit] != NR_CPUS)
					pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
		}
	}
	pr_cont("\n");
}

// Doesn't return: it prints the failed condition and the layout, then stops in BUG.
static void pcpu_setup_failed(const char *cond, const struct pcpu_alloc_info *ai)
{
	pr_emerg("failed to initialize, %s\n", cond);
	pr_emerg("cpu_possible_mask=%*pb\n", cpumask_pr_args(cpu_possible_mask));
	pcpu_dump_alloc_info(KERN_EMERG, ai);
	BUG();
}

#define PCPU_SETUP_BUG_ON(cond)                       \
	do {                                          \
		if (unlikely(cond))                   \
			pcpu_setup_failed(#cond, ai); \
	} while (0)

// Turns a layout and its memory into the allocator's state: it checks the layout, copies it into
// permanent arrays, derives the slots, and builds the reserved and first chunks. The alloc info is
// only read, so the caller may free it afterwards. The units must already hold their copies of the
// static image.
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t static_size, dyn_size;
	unsigned long *group_offsets;
	size_t *group_sizes;
	unsigned long *unit_off;
	unsigned int cpu;
	int *unit_map;
	int group, unit, i;
	unsigned long tmp_addr;
	size_t alloc_size;
	char *section_start = pcpu_static_start();

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(offset_in_page(section_start));
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON(!IS_ALIGNED((size_t)ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

	alloc_size = (size_t)ai->nr_groups * sizeof(group_offsets[0]);
	group_offsets = (unsigned long *)pcpu_boot_alloc_or_panic(alloc_size, SMP_CACHE_BYTES, __func__);
	alloc_size = (size_t)ai->nr_groups * sizeof(group_sizes[0]);
	group_sizes = (size_t *)pcpu_boot_alloc_or_panic(alloc_size, SMP_CACHE_BYTES, __func__);
	alloc_size = nr_cpu_ids * sizeof(unit_map[0]);
	unit_map = (int *)pcpu_boot_alloc_or_panic(alloc_size, SMP_CACHE_BYTES, __func__);
	alloc_size = nr_cpu_ids * sizeof(unit_off[0]);
	unit_off = (unsigned long *)pcpu_boot_alloc_or_panic(alloc_size, SMP_CACHE_BYTES, __func__);

	// UINT_MAX marks a processor with no unit yet. It lets the checks below catch a processor
	// listed twice and a possible one left out.
	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = (int)UINT_MAX;
	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	// The inner loop leaves i at the group's unit count, so unit numbers run on from group to
	// group. Units without a processor keep their number too.
	for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;

		for (i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;

			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != (int)UINT_MAX);

			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;

			// Lowest and highest by address, not by processor number; the two mark the span of the
			// first chunk and of TLB flushes.
			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == (int)UINT_MAX);

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	// From here the unit size is a whole number of pages kept as an int, and pcpu_size_to_slot
	// compares against it exactly.
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = (int)ai->atom_size;
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) +
				 BITS_TO_LONGS((unsigned long)pcpu_unit_pages) * sizeof(unsigned long);

	/* Slots, and the lists past the free run sizes. */
	pcpu_sidelined_slot = __pcpu_size_to_slot(pcpu_unit_size) + 1;
	// For a 64 KiB unit the size slots end at 14, so sidelined is 15, free is 16, to-depopulate is
	// 17, and there are 18 lists. Searches run up to the free slot and therefore see sidelined
	// chunks, but not those waiting to be depopulated.
	pcpu_free_slot = pcpu_sidelined_slot + 1;
	pcpu_to_depopulate_slot = pcpu_free_slot + 1;
	pcpu_nr_slots = pcpu_to_depopulate_slot + 1;
	pcpu_chunk_lists = (struct list_head *)pcpu_boot_alloc_or_panic(
		(size_t)pcpu_nr_slots * sizeof(pcpu_chunk_lists[0]), SMP_CACHE_BYTES, __func__);
	for (i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

	/* The static area is rounded to the granule at the dynamic area's
	 * cost. */
	static_size = ALIGN((size_t)ai->static_size, PCPU_MIN_ALLOC_SIZE);
	// A static size of 1001 becomes 1004 and the dynamic area loses those 3 bytes, so the total
	// stays within what was laid out.
	dyn_size = ai->dyn_size - (static_size - ai->static_size);

	tmp_addr = (unsigned long)base_addr + static_size;
	pcpu_reserved_chunk = nullptr;
	// A unit holds the static area, then the reserved one, then the dynamic one. The two chunks
	// may share a page at their border, where each marks the other's part as allocated.
	if (ai->reserved_size)
		pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)ai->reserved_size);

	tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
	pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)dyn_size);

	// Assigned, not added: while the two chunks were being built, their hint updates already moved
	// the global count, and the reserved chunk must not be part of it.
	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_nr_populated += PFN_DOWN(size_sum);
	pcpu_base_addr = base_addr;
}

/* ---- Layout -------------------------------------------------------------- */

struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	static int group_map[NR_CPUS];
	static int group_cnt[NR_CPUS];
	const size_t static_size = pcpu_static_size();
	int nr_groups = 1, nr_units = 0;
	size_t size_sum, min_unit_size, alloc_size;
	int upa, max_upa, best_upa;
	int last_allocs, group, unit;
	unsigned int cpu, tcpu;
	struct pcpu_alloc_info *ai;
	unsigned int *cpu_map;

	// The arrays are static, so a second call, for instance with another layout, must not see the
	// old groups.
	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	size_sum = PFN_ALIGN(static_size + reserved_size + max_t(size_t, dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
	// The dynamic area is raised to the early minimum and also receives what rounding to whole
	// pages added.
	dyn_size = size_sum - static_size - reserved_size;

	min_unit_size = max_t(size_t, size_sum, PCPU_MIN_UNIT_SIZE);
	alloc_size = roundup(min_unit_size, atom_size);
	upa = (int)(alloc_size / min_unit_size);
	// Lowers the units per allocation until they divide it into whole pages. With an atom of 2 MiB
	// and a minimum unit of 180 KiB, 11 would fit, but 8 is the first that divides evenly, giving
	// units of 256 KiB.
	while (alloc_size % upa || (offset_in_page(alloc_size / upa)))
		upa--;
	max_upa = upa;

	/* Group processors that are local to each other both ways. */
	for_each_possible_cpu(cpu) {
		group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				// Too far from a member of this group, so the next group is tried from the first
				// processor on. This ends because a group without members has nobody to be far
				// from. With no distance function, the processors share group 0.
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	/* Fewest allocations without wasting more than a third of the
	 * processors' worth of units. */
	last_allocs = INT_MAX;
	best_upa = 0;
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;

		if (alloc_size % upa || (offset_in_page(alloc_size / upa)))
			continue;
		for (group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);

			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		// Take two groups of 4 processors. With 8 units per allocation, 8 of 16 units are wasted,
		// above the limit of 8 / 3 = 2, so it is skipped. With 4 there are 2 allocations and no
		// waste.
		if (wasted > (int)num_possible_cpus() / 3)
			continue;
		// Fewer units per allocation never lower the number of allocations, so the search can stop
		// once it rises. On a tie the loop goes on, so the smaller count wins and units are
		// larger.
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	BUG_ON(!best_upa);
	upa = best_upa;

	for (group = 0; group < nr_groups; group++)
		nr_units += roundup(group_cnt[group], upa);

	ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);
	cpu_map = ai->groups[0].cpu_map;

	// Gives each group its stretch of the shared map, sized by its processors rounded up to whole
	// allocations.
	for (group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	for (group = 0, unit = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];

		/* Back to back for now; the embedding corrects it. */
		gi->base_offset = (unsigned long)unit * ai->unit_size;

		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		// nr_units served as the fill index up to here. Rounding it up takes in the padding units,
		// whose entries still say NR_CPUS.
		gi->nr_units = roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

// Allocates one block per group near its processors, copies the static image into each unit, gives
// back what isn't needed and sets up the first chunk over the rest. Nothing of it is kept on
// failure, so the caller can try another way.
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	void *base = (void *)ULONG_MAX;
	void **areas = nullptr;
	struct pcpu_alloc_info *ai;
	size_t size_sum, areas_size;
	unsigned long max_distance;
	int group, i, highest_group, rc = 0;

	ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);

	size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	areas_size = PFN_ALIGN((size_t)ai->nr_groups * sizeof(void *));

	areas = (void **)pcpu_boot_alloc(areas_size, SMP_CACHE_BYTES);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	/* One allocation per group, atom aligned. */
	highest_group = 0;
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;
		void *ptr;

		// Finds the group's first real processor, whose node decides where the whole group is
		// placed.
		for (i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		ptr = pcpu_fc_alloc(cpu, (size_t)gi->nr_units * ai->unit_size, atom_size, cpu_to_nd_fn);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;

		base = min(ptr, base);
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	// The span runs from the lowest area to the end of the highest, including gaps between groups.
	max_distance = (unsigned long)areas[highest_group] - (unsigned long)base;
	max_distance += (unsigned long)ai->groups[highest_group].nr_units * ai->unit_size;

	/* Later chunks repeat this span in the vmalloc area. */
	if (max_distance > pcpu_vmalloc_size() * 3 / 4) {
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			pcpu_vmalloc_size());
		rc = -EINVAL;
		goto out_free_areas;
	}

	// Nothing below can fail in a way that unwinds. That matters, because the error path frees
	// whole groups and would free these pieces twice.
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];

		for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				// Padding units have no processor and go back entirely; used ones give back only
				// what lies past the static, reserved and dynamic parts.
				pcpu_fc_free(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, pcpu_static_image(), ai->static_size);
			pcpu_fc_free(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	// Replaces the back-to-back offsets of the builder with the real distances from the lowest
	// area.
	for (group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (unsigned long)areas[group] - (unsigned long)base;

	pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", PFN_DOWN(size_sum), ai->static_size,
		ai->reserved_size, ai->dyn_size, ai->unit_size);

	pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	// An area not yet allocated is still null and is skipped.
	for (group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			pcpu_fc_free(areas[group], (size_t)ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		pcpu_boot_free(areas, areas_size);
	return rc;
}

// An unknown name only produces a warning and leaves the choice as it was.
static int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

/* ---- Balancing ----------------------------------------------------------- */

/*
 * The balance work drops and retakes pcpu_lock around every page
 * operation. It keeps the interrupt state it was entered with: a worker
 * enters with interrupts on, but a host program runs work items in the
 * queueing context, where a free with interrupts off must not come back
 * with them on.
 */
static unsigned long pcpu_balance_irqflags;

// One saved state is enough, because only the balance work uses this pair and it runs under
// pcpu_alloc_mutex.
static void pcpu_balance_lock(void) { spin_lock_irqsave(&pcpu_lock, pcpu_balance_irqflags); }

static void pcpu_balance_unlock(void) { spin_unlock_irqrestore(&pcpu_lock, pcpu_balance_irqflags); }

static void pcpu_schedule_balance_work(void)
{
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

/* Frees every wholly free chunk but the first on the free list; with
 * empty_only, only those with no populated empty page. */
static void pcpu_balance_free(bool empty_only)
{
	LIST_HEAD(to_free);
	struct list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
	struct pcpu_chunk *chunk, *next;

	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		// One free chunk stays behind so that the next large request needn't build a new one.
		if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
			continue;
		if (!empty_only || chunk->nr_empty_pop_pages == 0)
			list_move(&chunk->list, &to_free);
	}
	if (list_empty(&to_free))
		return;

	// The chunks are on a private list now, where no search can find them, so the lock can be
	// dropped while their pages are released.
	pcpu_balance_unlock();
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		unsigned long rs, re;

		for_each_set_bitrange(rs, re, chunk->populated, (unsigned long)chunk->nr_pages) {
			pcpu_depopulate_chunk(chunk, (int)rs, (int)re);
			pcpu_balance_lock();
			pcpu_chunk_depopulated(chunk, (int)rs, (int)re);
			pcpu_balance_unlock();
		}
		list_del(&chunk->list);
		pcpu_destroy_chunk(chunk);
	}
	pcpu_balance_lock();
}

/* Keeps PCPU_EMPTY_POP_PAGES_HIGH populated empty pages in stock. */
static void pcpu_balance_populated(void)
{
	// Filling the stock is optional, so it neither retries hard nor warns when memory is short.
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	struct pcpu_chunk *chunk;
	int slot, nr_to_pop, ret;

	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		// Only the shortfall is made up: a stock of 1 asks for 3 pages, and a stock of 4 or more
		// for none.
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
	}

retry_pop:
	// A chunk whose largest run is below a page has no wholly free page to offer, so lower slots
	// are skipped.
	for (slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot && nr_to_pop; slot++) {
		struct pcpu_chunk *found = nullptr;
		unsigned long rs, re;

		list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list) {
			if (chunk->nr_pages - chunk->nr_populated) {
				found = chunk;
				break;
			}
		}
		if (!found)
			continue;

		for (rs = 0;; rs = re + 1) {
			int nr;

			rs = find_next_zero_bit(found->populated, (unsigned long)found->nr_pages, rs);
			if (rs >= (unsigned long)found->nr_pages)
				break;
			re = find_next_bit(found->populated, (unsigned long)found->nr_pages, rs + 1);
			nr = min((int)(re - rs), nr_to_pop);

			// Populating may sleep. The chunk can't vanish meanwhile, since destroying one also
			// needs pcpu_alloc_mutex, which is held here.
			pcpu_balance_unlock();
			ret = pcpu_populate_chunk(found, (int)rs, (int)rs + nr, gfp);
			pcpu_balance_lock();
			if (!ret) {
				nr_to_pop -= nr;
				pcpu_chunk_populated(found, (int)rs, (int)rs + nr);
			} else {
				// Gives up for this run; a later request for balancing tries again.
				nr_to_pop = 0;
			}
			if (!nr_to_pop)
				break;
		}
	}

	if (nr_to_pop) {
		pcpu_balance_unlock();
		chunk = pcpu_create_chunk(gfp);
		pcpu_balance_lock();
		if (chunk) {
			// A new chunk lands on the free slot, which the repeated scan covers, and the rest of
			// the pages come from it.
			pcpu_chunk_relocate(chunk, -1);
			goto retry_pop;
		}
	}
}

/* Gives back the empty populated pages of isolated chunks, scanning from
 * the end so that populated pages stay near the chunk start. */
static void pcpu_reclaim_populated(void)
{
	struct pcpu_chunk *chunk;

	// Each round moves its chunk to another list at the end, so the loop drains this one.
	while ((chunk = list_first_entry_or_null(&pcpu_chunk_lists[pcpu_to_depopulate_slot], struct pcpu_chunk,
						 list))) {
		int freed_page_start = chunk->nr_pages, freed_page_end = 0;
		bool reintegrate = false;
		int i, end;

		WARN_ON(chunk->immutable);

		// end is the last page of the run being collected, or -1 when there is none. With pages 5
		// and 6 empty and populated, 6 sets end, 5 extends the run, and page 4 triggers the
		// release of [5, 7).
		for (i = chunk->nr_pages - 1, end = -1; i >= 0; i--) {
			if (chunk->nr_empty_pop_pages == 0)
				break;
			/* Do not starve the others of populated pages. */
			if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}

			if (chunk->md_blocks[i].contig_hint == PCPU_BITMAP_BLOCK_BITS &&
			    test_bit((unsigned long)i, chunk->populated)) {
				if (end == -1)
					end = i;
				if (i > 0)
					continue;
				// At page 0 no lower page is left to end the run, so i goes to -1 and the range
				// below starts at page 0.
				i--;
			}
			if (end == -1)
				continue;

			// While the chunk waits on this list no allocation looks at it, so its empty pages
			// stay empty with the lock dropped.
			pcpu_balance_unlock();
			pcpu_depopulate_chunk(chunk, i + 1, end + 1);
			pcpu_balance_lock();
			pcpu_chunk_depopulated(chunk, i + 1, end + 1);
			freed_page_start = min(freed_page_start, i + 1);
			freed_page_end = max(freed_page_end, end + 1);
			end = -1;
		}

		if (freed_page_start < freed_page_end) {
			// One flush covers the lowest to the highest page given back, rather than one for each
			// run.
			pcpu_balance_unlock();
			pcpu_post_unmap_tlb_flush(chunk, freed_page_start, freed_page_end);
			pcpu_balance_lock();
		}

		// A chunk that became wholly free, or one stopped to protect the stock, returns to normal
		// use. Others are sidelined, where allocation finds them only after the size slots.
		if (reintegrate || chunk->free_bytes == pcpu_unit_size)
			pcpu_reintegrate_chunk(chunk);
		else
			list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
	}
}

void pcpu_balance_workfn(struct work_struct *work)
{
	(void)work;
	mutex_lock(&pcpu_alloc_mutex);
	pcpu_balance_lock();

	// Surplus chunks go first, so their pages are not reclaimed one by one. Reclaim then shrinks
	// the stock before it is refilled, and the last pass frees spare chunks that ended up without
	// an empty populated page.
	pcpu_balance_free(false);
	pcpu_reclaim_populated();
	pcpu_balance_populated();
	pcpu_balance_free(true);

	pcpu_balance_unlock();
	mutex_unlock(&pcpu_alloc_mutex);
}

/* ---- Allocation and free ------------------------------------------------- */

/* Per-CPU pointers are addresses in the first unit's terms, moved to the
 * static section's: adding a processor's offset then reaches its copy. */
static void __percpu *__addr_to_pcpu_ptr(void *addr)
{
	// An area at offset off in the first chunk becomes the static section's start plus static,
	// reserved and other space before it, just like a compiled-in variable. Later chunks may give
	// results far outside the section, and the unsigned arithmetic may wrap, which
	// __pcpu_ptr_to_addr undoes exactly.
	return (void __percpu *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
				 (unsigned long)pcpu_static_start());
}

void *__pcpu_ptr_to_addr(void __percpu *ptr)
{
	return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)pcpu_static_start());
}

static bool pcpu_addr_in_chunk(struct pcpu_chunk *chunk, void *addr)
{
	unsigned long start, end;

	if (!chunk)
		return false;
	// The edges are left out because they belong to another area: an address in the shared page
	// must match only the chunk that owns it.
	start = (unsigned long)chunk->base_addr + chunk->start_offset;
	end = (unsigned long)chunk->base_addr + (unsigned long)chunk->nr_pages * PAGE_SIZE - chunk->end_offset;
	return (unsigned long)addr >= start && (unsigned long)addr < end;
}

struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	if (pcpu_addr_in_chunk(pcpu_first_chunk, addr))
		return pcpu_first_chunk;
	if (pcpu_addr_in_chunk(pcpu_reserved_chunk, addr))
		return pcpu_reserved_chunk;
	/* A run-time chunk: look up the page behind this processor's copy. */
	return pcpu_mapped_chunk((char *)addr + pcpu_unit_offsets[raw_smp_processor_id()]);
}

// Counts down the failure reports still allowed; at zero they stop.
static atomic_t pcpu_warn_limit = ATOMIC_INIT(10);

/* ---- Memory-group charges ------------------------------------------------ */

/* What an area of size bytes costs its group: a copy on every possible
 * processor and, when records are kept, an owner record per granule. */
size_t pcpu_obj_full_size(size_t size)
{
	// With 8-byte pointers, 64 bytes on 4 possible processors cost 256 for the copies plus 16
	// records of 8 bytes, 384 in all. Charge and uncharge both go through here so that they match.
	size_t extra = mem_cgroup_kmem_disabled() ? 0 : size / PCPU_MIN_ALLOC_SIZE * sizeof(struct pcpuobj_ext);

	return size * num_possible_cpus() + extra;
}

/* Charges the full size to the current task's group before the search;
 * false when the group is over its limit. */
bool pcpu_memcg_pre_alloc_hook(size_t size, gfp_t gfp, struct obj_cgroup **objcgp)
{
	struct obj_cgroup *objcg;

	*objcgp = nullptr;
	if (!READ_ONCE(memcg_kmem_online_key) || !(gfp & __GFP_ACCOUNT))
		return true;
	objcg = current_obj_cgroup();
	if (!objcg)
		return true;
	// A nonzero result is a refusal. *objcgp is still null then, so there is nothing to give back.
	if (obj_cgroup_charge(objcg, gfp, pcpu_obj_full_size(size)))
		return false;
	*objcgp = objcg;
	return true;
}

/* Records the group of a charged area in the owner record of its first
 * granule, or gives the charge back when the chunk keeps no records. */
void pcpu_memcg_post_alloc_hook(struct obj_cgroup *objcg, struct pcpu_chunk *chunk, int off, size_t size)
{
	unsigned long flags;

	if (!objcg)
		return;
	if (!chunk || !chunk->obj_exts) {
		obj_cgroup_uncharge(objcg, pcpu_obj_full_size(size));
		return;
	}
	// The record holds its own reference until pcpu_memcg_free_hook drops it, so the group
	// outlives the area.
	obj_cgroup_get(objcg);
	chunk->obj_exts[off >> PCPU_MIN_ALLOC_SHIFT].cgroup = objcg;
	rcu_read_lock();
	local_irq_save(flags);
	mod_memcg_state(obj_cgroup_memcg(objcg), MEMCG_PERCPU_B, (int)pcpu_obj_full_size(size));
	local_irq_restore(flags);
	rcu_read_unlock();
}

/* Gives back the charge of a freed area whose owner record the caller
 * took and cleared under pcpu_lock. It runs after the lock is dropped:
 * the uncharge may drain a cached charge and the last reference of a group
 * frees that group's own per-CPU counter, and both would take the lock
 * again. */
void pcpu_memcg_free_hook(struct obj_cgroup *objcg, size_t size)
{
	if (!objcg)
		return;
	obj_cgroup_uncharge(objcg, pcpu_obj_full_size(size));
	rcu_read_lock();
	mod_memcg_state(obj_cgroup_memcg(objcg), MEMCG_PERCPU_B, -(int)pcpu_obj_full_size(size));
	rcu_read_unlock();
	obj_cgroup_put(objcg);
}

/* The group charged for the area at off, its record cleared. Caller holds
 * pcpu_lock. */
static struct obj_cgroup *pcpu_take_owner(struct pcpu_chunk *chunk, int off)
{
	struct obj_cgroup *objcg;

	if (!chunk->obj_exts)
		return nullptr;
	objcg = chunk->obj_exts[off >> PCPU_MIN_ALLOC_SHIFT].cgroup;
	// Cleared so that a later uncharged area starting at the same granule isn't billed to this
	// group.
	chunk->obj_exts[off >> PCPU_MIN_ALLOC_SHIFT].cgroup = nullptr;
	return objcg;
}

// Finds space under pcpu_lock, then populates the pages it covers with the lock dropped, zeroes
// each processor's copy and returns a pointer in static-section terms. Requests that can't sleep
// skip the mutex and accept only populated space. It returns null on failure, with any charge
// given back.
void __percpu *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	gfp_t pcpu_gfp;
	bool is_atomic, do_warn;
	struct pcpu_chunk *chunk, *next;
	const char *err;
	int slot, off, ret;
	unsigned int cpu;
	unsigned long flags;
	void __percpu *ptr;
	int bits, bit_align;
	struct obj_cgroup *objcg;

	pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	is_atomic = !gfpflags_allow_blocking(gfp);
	do_warn = !(gfp & __GFP_NOWARN);

	// A size so large that rounding wraps it to zero is caught by the test below, together with a
	// request for zero bytes.
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
		align = PCPU_MIN_ALLOC_SIZE;

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
	bit_align = (int)(align >> PCPU_MIN_ALLOC_SHIFT);

	if (!pcpu_memcg_pre_alloc_hook(size, gfp, &objcg))
		return nullptr;

	// The mutex always comes before pcpu_lock, as in the balance work, and is kept until the pages
	// are populated.
	if (!is_atomic)
		mutex_lock(&pcpu_alloc_mutex);

	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		off = pcpu_find_block_fit(chunk, bits, (size_t)bit_align, is_atomic);
		if (off >= 0) {
			off = pcpu_alloc_area(chunk, bits, (size_t)bit_align, off);
			if (off >= 0)
				goto area_found;
		}
		err = "alloc from reserved chunk failed";
		goto fail_unlock;
	}

restart:
	for (slot = pcpu_size_to_slot((int)size); slot <= pcpu_free_slot; slot++) {
		list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
			off = pcpu_find_block_fit(chunk, bits, (size_t)bit_align, is_atomic);
			if (off < 0) {
				// Applies to slots 1 and 2, runs below 32 bytes. The chunk leaves slot 0 again
				// when its computed slot changes, for example after a free.
				if (slot < PCPU_SLOT_FAIL_THRESHOLD)
					pcpu_chunk_move(chunk, 0);
				continue;
			}
			off = pcpu_alloc_area(chunk, bits, (size_t)bit_align, off);
			if (off >= 0) {
				// A sidelined chunk that serves an allocation goes back to normal use; the
				// relocation inside pcpu_alloc_area left it where it was.
				pcpu_reintegrate_chunk(chunk);
				goto area_found;
			}
		}
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (is_atomic) {
		err = "atomic alloc failed, no space left";
		goto fail;
	}

	/* No space left: make a chunk unless a wholly free one exists. */
	if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
		// pcpu_lock is dropped because this may sleep. Frees may change the lists meanwhile, so
		// the search afterwards starts over.
		chunk = pcpu_create_chunk(pcpu_gfp);
		if (!chunk) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		spin_lock_irqsave(&pcpu_lock, flags);
	}
	goto restart;

area_found:
	spin_unlock_irqrestore(&pcpu_lock, flags);

	/* Populate what the area covers; only sleeping requests may. */
	if (!is_atomic) {
		// The pages touched by the area: offset 6000 with size 4000 ends at byte 10000, which
		// takes in pages 1 and 2.
		unsigned long rs = PFN_DOWN((unsigned long)off), re;
		unsigned long page_end = PFN_UP((unsigned long)off + size);

		for (;; rs = re + 1) {
			rs = find_next_zero_bit(chunk->populated, page_end, rs);
			if (rs >= page_end)
				break;
			re = find_next_bit(chunk->populated, page_end, rs + 1);

			WARN_ON(chunk->immutable);
			ret = pcpu_populate_chunk(chunk, (int)rs, (int)re, pcpu_gfp);

			spin_lock_irqsave(&pcpu_lock, flags);
			if (ret) {
				// Pages populated in earlier rounds stay with the chunk and count as empty again
				// once the area is freed.
				pcpu_free_area(chunk, off);
				err = "failed to populate";
				goto fail_unlock;
			}
			pcpu_chunk_populated(chunk, (int)rs, (int)re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	// Space may have been used before, so the copies are cleared here. The pages must be populated
	// by now, since the memory is written directly.
	for_each_possible_cpu(cpu)
		memset((char *)pcpu_chunk_addr(chunk, cpu, 0) + off, 0, size);

	ptr = __addr_to_pcpu_ptr((char *)chunk->base_addr + off);
	pcpu_memcg_post_alloc_hook(objcg, chunk, off, size);
	return ptr;

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
	if (do_warn && atomic_read(&pcpu_warn_limit)) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
		if (!is_atomic)
			dump_stack();
		if (atomic_dec_and_test(&pcpu_warn_limit))
			pr_info("limit reached, disable warning\n");
	}

	// The mutex is held only by requests that may sleep; the others leave a note for the balance
	// work instead.
	if (is_atomic) {
		/* Let the balance work see that the stock was short. */
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
	pcpu_memcg_post_alloc_hook(objcg, nullptr, 0, size);
	return nullptr;
}

// Decides whether a chunk's empty pages are worth giving back. The first and reserved chunks are
// immutable and stay out of it.
static bool pcpu_should_reclaim_chunk(struct pcpu_chunk *chunk)
{
	if (chunk == pcpu_first_chunk || chunk == pcpu_reserved_chunk)
		return false;
	/* A sidelined chunk that has empty pages again goes back for
	 * reclaim. */
	if (chunk->isolated && chunk->nr_empty_pop_pages)
		return true;
	// The stock without this chunk must still exceed the high mark, and a quarter of its pages
	// must be empty. With a mark of 4, a stock of 12 and 6 empty pages in a chunk of 8, 12 > 10
	// and 6 >= 2, so it qualifies.
	return pcpu_nr_empty_pop_pages > PCPU_EMPTY_POP_PAGES_HIGH + chunk->nr_empty_pop_pages &&
	       chunk->nr_empty_pop_pages >= chunk->nr_pages / 4;
}

void free_percpu(void __percpu *ptr)
{
	struct pcpu_chunk *chunk;
	unsigned long flags;
	bool need_balance = false;
	void *addr;
	int off, size;
	struct obj_cgroup *owner;

	if (!ptr)
		return;

	addr = __pcpu_ptr_to_addr(ptr);
	chunk = pcpu_chunk_addr_search(addr);
	if (WARN(!chunk, "percpu: free of an address outside every chunk (%p)\n", ptr))
		return;
	off = (int)((char *)addr - (char *)chunk->base_addr);

	spin_lock_irqsave(&pcpu_lock, flags);
	// A refused free returns 0. The owner is then left alone, and the hook below sees no group and
	// does nothing.
	size = pcpu_free_area(chunk, off);
	owner = size ? pcpu_take_owner(chunk, off) : nullptr;

	// Only run-time chunks can get here, since the first chunk never has a whole unit free.
	if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
		struct pcpu_chunk *pos;

		/* One wholly free chunk is kept; a second one is surplus. */
		list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list) {
			if (pos != chunk) {
				need_balance = true;
				break;
			}
		}
	} else if (pcpu_should_reclaim_chunk(chunk)) {
		pcpu_isolate_chunk(chunk);
		need_balance = true;
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);

	pcpu_memcg_free_hook(owner, (size_t)size);
	if (need_balance)
		pcpu_schedule_balance_work();
}

// Checks the static section of each possible processor, not dynamic areas. When asked, it also
// stores the matching address in processor 0's copy, so the same variable gives one value
// whichever copy was hit.
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	const unsigned long start_off = (unsigned long)pcpu_static_start();
	const size_t static_size = pcpu_static_size();
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		unsigned long start = start_off + per_cpu_offset(cpu);

		if (addr >= start && addr < start + static_size) {
			if (can_addr)
				*can_addr = addr - start + start_off + per_cpu_offset(0);
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

// The counter holds pages of one unit, while each populated page is backed in all units.
unsigned long pcpu_nr_pages(void) { return pcpu_nr_populated * (unsigned long)pcpu_nr_units; }

static int __init percpu_enable_async(void)
{
	// Runs as an initcall, from which point balance requests are queued instead of being dropped.
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);
