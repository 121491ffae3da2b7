// The sparse memory model.
//
// Physical memory is cut into 128 MiB sections. Every section that holds
// memory has a descriptor with a usage record (which 2 MiB subsections
// have page records, and the page-block flags), and the page records of
// all sections live in one virtually contiguous map at vmemmap_base: the
// record of frame f is vmemmap[f]. Boot sections are "early": their map
// always covers the whole section. Hot-added sections track subsections.
#include <korvu/bitmap.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

/* Boot maps come from above the legacy DMA range. */
#define MAX_DMA_PFN ((16UL * 1024 * 1024) >> PAGE_SHIFT)

extern "C" {

// Keeps a two-level table of section descriptors and attaches a usage record and a record map to
// each section that gets memory. At boot sparse_init marks the present sections, splits them into
// runs of one node, and sparse_init_nid backs each run from one usage block and one map buffer;
// sparse_init_subsection_map can fill the bitmaps only after that. Hot-plug goes through
// section_activate and section_deactivate, where the subsection bitmap decides what may be added
// and when a section is empty. The word section_mem_map carries the state throughout: first the
// node number, later the encoded map address, with flags in its low bits.
struct mem_section **mem_section;
// Upper bound for the scan in next_present_section_nr. Removal does not lower it, so the section
// it names may be absent.
unsigned long __highest_present_section_nr;

// Rounding to 2 MiB keeps each section's share of the boot buffer on a large-page boundary. With
// 64-byte records, 32768 of them fill exactly 2 MiB.
static inline unsigned long section_map_size(void) { return ALIGN(sizeof(struct page) * PAGES_PER_SECTION, PMD_SIZE); }

// Null means the number is out of range or its root was never allocated. An absent section in an
// allocated root still yields a zeroed descriptor, so callers have to test its flags as well.
struct mem_section *__nr_to_section(unsigned long nr)
{
	unsigned long root = nr / SECTIONS_PER_ROOT;

	if (root >= nr_section_roots())
		return nullptr;
	if (!mem_section || !mem_section[root])
		return nullptr;
	// The mask is the remainder only while SECTIONS_PER_ROOT is a power of two. With 256 per root,
	// section 300 is entry 44 of root 1.
	return &mem_section[root][nr & (SECTIONS_PER_ROOT - 1)];
}

size_t mem_section_usage_size(void) { return sizeof(struct mem_section_usage); }

// Both sources return zeroed memory, and a zero section_mem_map is what marks a section absent.
// Boot failure panics; later failure returns null.
static struct mem_section *sparse_index_alloc(int nid)
{
	unsigned long array_size = SECTIONS_PER_ROOT * sizeof(struct mem_section);
	struct mem_section *section;

	if (slab_is_available()) {
		section = (struct mem_section *)kzalloc(array_size, GFP_KERNEL);
	} else {
		section = (struct mem_section *)memblock_alloc_node(array_size, SMP_CACHE_BYTES, nid);
		if (!section)
			panic("%s: Failed to allocate %lu bytes nid=%d\n", __func__, array_size, nid);
	}
	return section;
}

int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = section_nr / SECTIONS_PER_ROOT;
	struct mem_section *section;

	// One root serves many sections, so an existing one counts as success. The caller must have
	// kept section_nr within the table, as the index is not checked here.
	if (mem_section[root])
		return 0;
	section = sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	mem_section[root] = section;
	return 0;
}

/* Before the map exists the descriptor holds the section's node. */
static inline unsigned long sparse_encode_early_nid(int nid) { return (unsigned long)nid << SECTION_NID_SHIFT; }

// Valid only until __meminit_sparse_init_one_section replaces the node number with the map
// address.
static inline int sparse_early_nid(struct mem_section *section)
{
	return (int)(section->section_mem_map >> SECTION_NID_SHIFT);
}

static void __section_mark_present(struct mem_section *ms, unsigned long section_nr)
{
	if (section_nr > __highest_present_section_nr)
		__highest_present_section_nr = section_nr;
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

unsigned long next_present_section_nr(unsigned long section_nr)
{
	// The increment comes first, so passing -1UL wraps to 0 and starts the search at section 0.
	while (++section_nr <= __highest_present_section_nr) {
		if (present_section_nr(section_nr))
			return section_nr;
	}
	return -1UL;
}

// Starts one below because the search increments first; a start of 0 wraps as intended. After a
// full walk section_nr is left at -1UL.
#define for_each_present_section_nr(start, section_nr)                          \
	for (section_nr = next_present_section_nr((start) - 1); section_nr != -1UL; \
	     section_nr = next_present_section_nr(section_nr))

static inline unsigned long first_present_section_nr(void) { return next_present_section_nr(-1UL); }

/* Cuts a range at the highest frame the paging depth can address. */
static bool mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	// With 46 physical bits and 4 KiB pages this is 1 << 34 frames, or 64 TiB.
	unsigned long max_sparsemem_pfn = 1UL << (max_physmem_bits() - PAGE_SHIFT);

	// A start equal to the limit passes; the end is then cut to the same frame and the caller's
	// loop runs zero times.
	if (*start_pfn > max_sparsemem_pfn) {
		WARN_ONCE(1, "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
			  max_sparsemem_pfn);
		return false;
	}
	if (*end_pfn > max_sparsemem_pfn) {
		WARN_ONCE(1, "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
			  max_sparsemem_pfn);
		*end_pfn = max_sparsemem_pfn;
	}
	return true;
}

static void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	// Without rounding down, the last section could be missed: from 0x8100 to 0x10080 the steps
	// would be 0x8100 and 0x10100, skipping the section at 0x10000.
	start &= PAGE_SECTION_MASK;
	if (!mminit_validate_memmodel_limits(&start, &end))
		return;
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);
		struct mem_section *ms;

		sparse_index_init(section_nr, nid);
		ms = __nr_to_section(section_nr);
		// The first range to touch a section decides its node; a later range in the same section,
		// even of another node, changes nothing.
		if (!ms->section_mem_map) {
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_IS_ONLINE;
			__section_mark_present(ms, section_nr);
		}
	}
}

static void __init memblocks_present(void)
{
	unsigned long start, end;
	int i, nid;

	if (!mem_section) {
		unsigned long size = sizeof(struct mem_section *) * nr_section_roots();
		unsigned long align = 64;

		// The memory comes back zeroed, so roots not yet allocated read as null in
		// __nr_to_section.
		mem_section = (struct mem_section **)memblock_alloc(size, align);
		if (!mem_section)
			panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, size, align);
	}
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
		memory_present(nid, start, end);
}

/* The map address minus the records of the frames below the section, so
 * that decoding plus the frame number gives the record. */
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	unsigned long coded = (unsigned long)(mem_map - section_nr_to_pfn(pnum));

	// The low bits of the word hold flags, so the coded address must leave them clear.
	BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

// Reverses sparse_encode_mem_map. For section 3 the encoder subtracted 3 * 32768 = 98304 records;
// the same number is added back here after the flags are stripped.
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return ((struct page *)coded_mem_map) + section_nr_to_pfn(pnum);
}

static void __meminit_sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *mem_map,
					      struct mem_section_usage *usage, unsigned long flags)
{
	// Clears the address field, which held the node number at boot, and keeps the flags, so
	// present, online and early marks survive a second call.
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
	ms->usage = usage;
}

static struct mem_section_usage *__init sparse_early_usemaps_alloc_pgdat_section(struct pglist_data *pgdat,
										  unsigned long size)
{
	phys_addr_t goal, limit;
	void *p;
	int nid;

	/* Keep the usage records in the section of the node record, so
	 * that hot-removal has fewer cross-section dependencies. */
	goal = __pa(pgdat) & ((phys_addr_t)PAGE_SECTION_MASK << PAGE_SHIFT);
	// The first attempt is confined to the one section that holds the node record.
	limit = goal + (1UL << SECTION_SIZE_BITS);
	nid = early_pfn_to_nid(goal >> PAGE_SHIFT);
again:
	p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, goal, limit, nid);
	// Retries once without the upper limit. MEMBLOCK_ALLOC_ACCESSIBLE is zero, so a second failure
	// ends the loop and returns null.
	if (!p && limit) {
		limit = MEMBLOCK_ALLOC_ACCESSIBLE;
		goto again;
	}
	return (struct mem_section_usage *)p;
}

// Diagnostic only: it logs when the usage record and the node record lie in different sections,
// which ties the removal of one to the other.
static void __init check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
	static unsigned long old_usemap_snr = -1UL;
	static unsigned long old_pgdat_snr = -1UL;
	unsigned long usemap_snr, pgdat_snr;
	int usemap_nid;

	usemap_snr = pfn_to_section_nr(__pa(usage) >> PAGE_SHIFT);
	pgdat_snr = pfn_to_section_nr(__pa(NODE_DATA(nid)) >> PAGE_SHIFT);
	if (usemap_snr == pgdat_snr)
		return;
	// Neighbouring sections tend to give the same pair, so a repeat of the last one reported is
	// not printed again.
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;

	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	usemap_nid = sparse_early_nid(__nr_to_section(usemap_snr));
	if (usemap_nid != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid, usemap_snr);
		return;
	}
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		usemap_snr, pgdat_snr, nid);
}

/* ---- the per-node boot buffer of page-record maps ---- */

static void *sparsemap_buf;
// One past the last byte. It has meaning only while sparsemap_buf is set, as sparse_buffer_fini
// resets the start alone.
static void *sparsemap_buf_end;

} // extern "C"

/* No section exists before memory is described. */
void sparse_set_defaults(void)
{
	// A null table makes memblocks_present allocate a new one, so this has to run before
	// sparse_init, not after.
	mem_section = nullptr;
	__highest_present_section_nr = 0;
	sparsemap_buf = sparsemap_buf_end = nullptr;
}

extern "C" {

// Frees from the current start of the buffer; the caller must then move or clear sparsemap_buf.
static inline void sparse_buffer_free(unsigned long size) { memblock_free(sparsemap_buf, size); }

static void __init sparse_buffer_init(unsigned long size, int nid)
{
	phys_addr_t addr = PFN_PHYS(MAX_DMA_PFN);

	// A buffer still set here means the previous run was not closed with sparse_buffer_fini, and
	// its remainder would be lost.
	WARN_ON(sparsemap_buf);
	/* 2 MiB aligned, so that every section's records can be mapped with
	 * one large mapping. */
	sparsemap_buf = memmap_alloc(size, section_map_size(), addr, nid, true);
	// Failure is tolerated: with no buffer, sparse_buffer_alloc returns null and each map is
	// allocated on its own.
	sparsemap_buf_end = sparsemap_buf ? (char *)sparsemap_buf + size : nullptr;
}

static void __init sparse_buffer_fini(void)
{
	unsigned long size = (char *)sparsemap_buf_end - (char *)sparsemap_buf;

	if (sparsemap_buf && size > 0)
		sparse_buffer_free(size);
	sparsemap_buf = nullptr;
}

void *sparse_buffer_alloc(unsigned long size)
{
	void *ptr = nullptr;

	if (sparsemap_buf) {
		// Aligning to the size requires a power of two. From 0x1001000 a 2 MiB request lands at
		// 0x1200000, and the 0x1ff000 bytes skipped are freed.
		ptr = (void *)ALIGN((unsigned long)sparsemap_buf, size);
		// A request that does not fit leaves the buffer untouched, so a smaller one may still
		// succeed.
		if ((char *)ptr + size > (char *)sparsemap_buf_end) {
			ptr = nullptr;
		} else {
			/* The skipped alignment goes back to boot memory. */
			if ((char *)ptr - (char *)sparsemap_buf > 0)
				sparse_buffer_free((char *)ptr - (char *)sparsemap_buf);
			sparsemap_buf = (char *)ptr + size;
		}
	}
	return ptr;
}

/* Sections [pnum_begin, pnum_end) of one node, map_count of them present. */
static void __init sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
				   unsigned long map_count)
{
	struct mem_section_usage *usage;
	unsigned long pnum;
	struct page *map;

	// One block holds the records of the whole run, in section order; the loop hands them out by
	// advancing the pointer.
	usage = sparse_early_usemaps_alloc_pgdat_section(NODE_DATA(nid), mem_section_usage_size() * map_count);
	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", __func__, nid);
		goto failed;
	}
	sparse_buffer_init(map_count * section_map_size(), nid);
	for_each_present_section_nr(pnum_begin, pnum) {
		unsigned long pfn = section_nr_to_pfn(pnum);

		if (pnum >= pnum_end)
			break;

		// Using nid for each section is right because sparse_init ends a run where the node
		// changes.
		map = __populate_section_memmap(pfn, PAGES_PER_SECTION, nid, nullptr, nullptr);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.", __func__,
			       nid);
			// Moves the start of the cleanup to the failing section, so those already set up keep
			// their maps.
			pnum_begin = pnum;
			sparse_buffer_fini();
			goto failed;
		}
		memmap_boot_pages_add(DIV_ROUND_UP(PAGES_PER_SECTION * sizeof(struct page), PAGE_SIZE));
		// Has to precede the next call: if the usage record lies in this very section, that call
		// overwrites the node number read here.
		check_usemap_section_nr(nid, usage);
		__meminit_sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
		usage = (struct mem_section_usage *)((char *)usage + mem_section_usage_size());
	}
	sparse_buffer_fini();
	return;
failed:
	/* The sections of the run become absent. */
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		// Zeroing the word also drops the present mark, so later walks over present sections pass
		// it by.
		__nr_to_section(pnum)->section_mem_map = 0;
	}
}

void __init sparse_init(void)
{
	// map_count starts at 1 to count pnum_begin itself, since the loop begins at the section after
	// it.
	unsigned long pnum_end, pnum_begin, map_count = 1;
	int nid_begin;

	memblocks_present();

	pnum_begin = first_present_section_nr();
	if (pnum_begin == -1UL)
		return;
	nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));

	/* The page-block order is fixed at 9 here: nothing to set. */
	for_each_present_section_nr(pnum_begin + 1, pnum_end) {
		// Sections ahead of the current run have not been initialised yet, so their words still
		// hold the node number.
		int nid = sparse_early_nid(__nr_to_section(pnum_end));

		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		// With sections 0-3 on node 0 and 4-7 on node 1, this runs at section 4 as (0, 0, 4, 4);
		// the call after the loop handles (1, 4, -1UL, 4).
		sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
		nid_begin = nid;
		pnum_begin = pnum_end;
		map_count = 1;
	}
	// The last run has no following section to trigger it, and -1UL leaves its end open.
	sparse_init_nid(nid_begin, pnum_begin, -1UL, map_count);
}

/* ---- subsections ---- */

static void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages)
{
	int idx = subsection_map_index(pfn);
	// Index of the last frame, inclusive. 1024 frames from 0x8200 give indices 1 to 2, so two
	// bits. The range must be non-empty and stay within one section, because the index restarts in
	// each.
	int end = subsection_map_index(pfn + nr_pages - 1);

	bitmap_set(map, idx, end - idx + 1);
}

void __init sparse_init_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long end_sec, nr, start_sec;

	// A zero length would make the end computation below step back before pfn.
	if (!nr_pages)
		return;
	end_sec = pfn_to_section_nr(pfn + nr_pages - 1);
	start_sec = pfn_to_section_nr(pfn);
	for (nr = start_sec; nr <= end_sec; nr++) {
		// Takes what is left of the current section. From 0x8200, 0x10000 frames split into
		// 0x7e00, 0x8000 and 0x200.
		unsigned long pfns = min(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
		struct mem_section *ms = __nr_to_section(nr);

		/* A section whose usage could not be allocated is absent. */
		if (ms && ms->usage)
			subsection_mask_set(ms->usage->subsection_map, pfn, pfns);
		// Advances for absent sections too, or the following sections would be given the wrong
		// frames.
		pfn += pfns;
		nr_pages -= pfns;
	}
}

/* ---- memory hot-plug ---- */

static unsigned long section_nr_vmemmap_pages(unsigned long pfn, unsigned long nr_pages, void *altmap, void *pgmap)
{
	/* Compound reuse of device maps joins with device memory. */
	return DIV_ROUND_UP(nr_pages * sizeof(struct page), PAGE_SIZE);
}

// All or nothing: one subsection already in use gives -EEXIST and leaves the stored bitmap
// unchanged.
static int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	// One word is enough: 128 MiB divided by 2 MiB is 64 subsections.
	unsigned long map[1] = {0};
	unsigned long *subsection_map;
	int rc = 0;

	subsection_mask_set(map, pfn, nr_pages);
	subsection_map = &ms->usage->subsection_map[0];

	if (bitmap_empty(map, SUBSECTIONS_PER_SECTION))
		rc = -EINVAL;
	else if (bitmap_intersects(map, subsection_map, SUBSECTIONS_PER_SECTION))
		rc = -EEXIST;
	else
		bitmap_or(subsection_map, map, subsection_map, SUBSECTIONS_PER_SECTION);
	return rc;
}

static int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long map[1] = {0};
	unsigned long tmp[1];
	unsigned long *subsection_map = ms->usage ? &ms->usage->subsection_map[0] : nullptr;

	subsection_mask_set(map, pfn, nr_pages);
	if (subsection_map)
		bitmap_and(tmp, map, subsection_map, SUBSECTIONS_PER_SECTION);

	// The masked copy equals the request only if each requested bit was set, so a partly removed
	// range is refused. The null test comes first because tmp is not filled without a bitmap.
	if (!subsection_map || !bitmap_equal(tmp, map, SUBSECTIONS_PER_SECTION)) {
		WARN(1, "section already deactivated (%#lx + %ld)\n", pfn, nr_pages);
		return -EINVAL;
	}
	// XOR clears the bits here because the check above proved them set: 1110 with 0110 leaves
	// 1000.
	bitmap_xor(subsection_map, map, subsection_map, SUBSECTIONS_PER_SECTION);
	return 0;
}

// Needs a usage record; the successful clear before the call shows there is one.
static bool is_subsection_map_empty(struct mem_section *ms)
{
	return bitmap_empty(&ms->usage->subsection_map[0], SUBSECTIONS_PER_SECTION);
}

static void free_usage_rcu(struct rcu_head *head) { kfree(container_of(head, struct mem_section_usage, rcu)); }

/* Until memory hot-plug: hot-added records are not unmapped or freed;
 * the map of a removed range stays mapped. */
static void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages, void *altmap) {}

static void section_deactivate(unsigned long pfn, unsigned long nr_pages, void *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	// Read up front, because the descriptor word may be zeroed before the function ends.
	bool section_is_early = early_section(ms);
	bool empty;

	if (clear_subsection_map(pfn, nr_pages))
		return;

	empty = is_subsection_map_empty(ms);
	if (empty) {
		/* Nobody may read the usage record once the map bit is gone. */
		ms->section_mem_map &= ~SECTION_HAS_MEM_MAP;

		/* Usage records of boot sections came from boot memory,
		 * shared with other sections: they stay. */
		if (!section_is_early) {
			// Queued while ms->usage still points at the record. Readers inside an RCU section may
			// go on using it until the grace period ends.
			call_rcu(&ms->usage->rcu, free_usage_rcu);
			WRITE_ONCE(ms->usage, nullptr);
		}
	}

	if (!section_is_early) {
		memmap_pages_add(-(long)section_nr_vmemmap_pages(pfn, nr_pages, altmap, nullptr));
		depopulate_section_memmap(pfn, nr_pages, altmap);
	} else if (empty) {
		// Boot maps were counted by whole section, so they are subtracted once, when the last
		// subsection goes, rather than by range.
		memmap_boot_pages_add(-(long)DIV_ROUND_UP(PAGES_PER_SECTION * sizeof(struct page), PAGE_SIZE));
		/* The boot map of the section goes with the section. */
	}

	if (empty)
		ms->section_mem_map = 0;
}

static struct page *section_activate(int nid, unsigned long pfn, unsigned long nr_pages, void *altmap,
				     void *pgmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	struct mem_section_usage *usage = nullptr;
	struct page *memmap;
	int rc;

	// The local usage stays null when the section already had a record, which tells the error path
	// below whether it may free it.
	if (!ms->usage) {
		usage = (struct mem_section_usage *)kzalloc(mem_section_usage_size(), GFP_KERNEL);
		if (!usage)
			return (struct page *)ERR_PTR(-ENOMEM);
		ms->usage = usage;
	}

	rc = fill_subsection_map(pfn, nr_pages);
	if (rc) {
		// Only a record allocated by this call is taken back; one that was there before still
		// serves other subsections. kfree(nullptr) does nothing.
		if (usage)
			ms->usage = nullptr;
		kfree(usage);
		return (struct page *)ERR_PTR(rc);
	}

	/* An early section's map is always complete. */
	if (nr_pages < PAGES_PER_SECTION && early_section(ms))
		return pfn_to_page(pfn);

	memmap = __populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
	if (!memmap) {
		section_deactivate(pfn, nr_pages, altmap);
		return (struct page *)ERR_PTR(-ENOMEM);
	}
	memmap_pages_add((long)section_nr_vmemmap_pages(pfn, nr_pages, altmap, pgmap));
	return memmap;
}

int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages, void *altmap, void *pgmap)
{
	// Only the section of the first frame is looked up, so a call must not cross into the next
	// section.
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct mem_section *ms;
	struct page *memmap;
	int ret;

	ret = sparse_index_init(section_nr, nid);
	if (ret < 0)
		return ret;

	memmap = section_activate(nid, start_pfn, nr_pages, altmap, pgmap);
	if (IS_ERR(memmap))
		return (int)PTR_ERR(memmap);

	ms = __nr_to_section(section_nr);
	// Marked only after activation succeeded, so a failed add does not show up in walks over
	// present sections.
	__section_mark_present(ms, section_nr);

	/* The encoded map is that of the section's first frame. */
	if (section_nr_to_pfn(section_nr) != start_pfn)
		memmap = pfn_to_page(section_nr_to_pfn(section_nr));
	// No flag is added: a new section is neither early nor online yet, while an early one keeps
	// its marks because the flag bits are preserved.
	__meminit_sparse_init_one_section(ms, section_nr, memmap, ms->usage, 0);
	return 0;
}

void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, void *altmap, void *pgmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);

	// Catches a section that has no map, such as one already removed completely, before its bitmap
	// is touched.
	if (WARN_ON_ONCE(!valid_section(ms)))
		return;
	section_deactivate(pfn, nr_pages, altmap);
}

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	// Steps by whole sections and marks the one containing each pfn, so start_pfn should lie on a
	// section boundary.
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);

		if (WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map |= SECTION_IS_ONLINE;
	}
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);

		if (WARN_ON(!valid_section(ms)))
			continue;
		// Only the online mark goes; map and usage record stay, so the section can be brought
		// online again without being added anew.
		ms->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}

} // extern "C"
