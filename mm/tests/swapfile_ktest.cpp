// In-kernel tests of swap areas: the header checks and the bad-page list
// on a table of headers, the extent map, the priority keys of the lists,
// and lookups of entries that name no area.
#include <korvu/blk_types.h>
#include <korvu/blkdev.h>
#include <korvu/bitmap.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/ktest.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/vmalloc.h>

#include "swap_fixture.h"

namespace swapfile_ktest {

static struct swap_info_struct *new_area()
{
	return static_cast<struct swap_info_struct *>(
		kzalloc(sizeof(struct swap_info_struct) + nr_node_ids * sizeof(struct plist_node), GFP_KERNEL));
}

struct header_case {
	const char *what;
	const char *magic;
	u32 version;
	u32 last_page;
	u32 nr_badpages;
	u32 bad[3];	       /* the first nr_badpages (at most 3) entries */
	bool swapped;	       /* written on a machine of the other byte order */
	bool regular;	       /* a plain file rather than a block device */
	long size_pages;       /* the device's or file's size */
	unsigned long limit;   /* largest area; 0: the system's */
	unsigned long maxpages; /* 0: refused */
	int map_error;	       /* of the bad-page step */
	unsigned int pages;    /* usable pages after it */
};

const header_case header_cases[] = {
	{"plain area", "SWAPSPACE2", 1, 255, 0, {}, false, false, 256, 0, 256, 0, 255},
	{"bad magic", "SWAPSPACE1", 1, 255, 0, {}, false, false, 256, 0, 0, 0, 0},
	{"old magic", "SWAP-SPACE", 1, 255, 0, {}, false, false, 256, 0, 0, 0, 0},
	{"version 2", "SWAPSPACE2", 2, 255, 0, {}, false, false, 256, 0, 0, 0, 0},
	{"version 0", "SWAPSPACE2", 0, 255, 0, {}, false, false, 256, 0, 0, 0, 0},
	{"no pages", "SWAPSPACE2", 1, 0, 0, {}, false, false, 256, 0, 0, 0, 0},
	{"last page beyond the device", "SWAPSPACE2", 1, 256, 0, {}, false, false, 256, 0, 0, 0, 0},
	{"device larger than the area", "SWAPSPACE2", 1, 100, 0, {}, false, false, 256, 0, 101, 0, 100},
	{"unknown size", "SWAPSPACE2", 1, 4000, 0, {}, false, false, 0, 0, 4001, 0, 4000},
	{"bad pages", "SWAPSPACE2", 1, 255, 2, {7, 255}, false, false, 256, 0, 256, 0, 253},
	{"bad page 0", "SWAPSPACE2", 1, 255, 1, {0}, false, false, 256, 0, 256, -EINVAL, 0},
	{"bad page beyond the last", "SWAPSPACE2", 1, 255, 1, {256}, false, false, 256, 0, 256, -EINVAL, 0},
	{"every page bad", "SWAPSPACE2", 1, 2, 2, {1, 2}, false, false, 3, 0, 3, -EINVAL, 0},
	{"too many bad pages", "SWAPSPACE2", 1, 255, 638, {}, false, false, 256, 0, 0, 0, 0},
	{"bad pages in a file", "SWAPSPACE2", 1, 255, 1, {7}, false, true, 256, 0, 0, 0, 0},
	{"file", "SWAPSPACE2", 1, 255, 0, {}, false, true, 256, 0, 256, 0, 255},
	{"other byte order", "SWAPSPACE2", 1, 255, 2, {7, 9}, true, false, 256, 0, 256, 0, 253},
	{"other byte order, too many bad pages", "SWAPSPACE2", 1, 255, 638, {}, true, false, 256, 0, 0, 0, 0},
	{"truncated to the largest area", "SWAPSPACE2", 1, 5000, 0, {}, false, false, 0, 1000, 1000, 0, 999},
	{"bad page past the truncation", "SWAPSPACE2", 1, 5000, 1, {4000}, false, false, 0, 1000, 1000, 0, 999},
	{"last page at the largest area", "SWAPSPACE2", 1, 1000, 0, {}, false, false, 0, 1000, 1000, 0, 999},
	{"last page below the largest area", "SWAPSPACE2", 1, 999, 0, {}, false, false, 0, 1000, 1000, 0, 999},
	{"largest 32-bit last page", "SWAPSPACE2", 1, 0xffffffffu, 0, {}, false, false, 0, 0, 0xffffffffUL, 0, 0},
};

static u32 order(const header_case &c, u32 v) { return c.swapped ? __builtin_bswap32(v) : v; }

KTEST(swap, header_checks_refuse_what_cannot_be_an_area)
{
	union swap_header *h = static_cast<union swap_header *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(*inode), GFP_KERNEL));
	struct swap_info_struct *si = new_area();
	const unsigned long saved_limit = swapfile_maximum_size;
	KTEST_ASSERT(t, h && inode && si);
	for (const header_case &c : header_cases) {
		memset(h, 0x5a, PAGE_SIZE);
		memcpy(h->magic.magic, c.magic, 10);
		h->info.version = order(c, c.version);
		h->info.last_page = order(c, c.last_page);
		h->info.nr_badpages = order(c, c.nr_badpages);
		for (u32 i = 0; i < c.nr_badpages && i < 3; i++)
			h->info.badpages[i] = order(c, c.bad[i]);
		inode->i_mode = c.regular ? S_IFREG : S_IFBLK;
		inode->i_size = (loff_t)c.size_pages * PAGE_SIZE;
		memset(si, 0, sizeof(*si));
		if (c.limit)
			swapfile_maximum_size = c.limit;
		unsigned long maxpages = read_swap_header(si, h, inode);
		swapfile_maximum_size = saved_limit;
		if (maxpages != c.maxpages) {
			pr_err("%s: %lu pages, want %lu\n", c.what, maxpages, c.maxpages);
			ktest_fail(t, __FILE__, __LINE__, c.what);
		}
		if (!maxpages || !c.maxpages)
			continue;
		KTEST_EXPECT_EQ(t, si->lowest_bit, 1u);
		KTEST_EXPECT_EQ(t, (unsigned long)si->highest_bit, maxpages - 1);
		/* Swapped fields read in this machine's order from here on. */
		KTEST_EXPECT_EQ(t, h->info.version, 1u);
		KTEST_EXPECT_EQ(t, h->info.last_page, c.last_page);
		if (maxpages > 1UL << 20)
			continue;
		unsigned char *map = static_cast<unsigned char *>(kzalloc(maxpages, GFP_KERNEL));
		KTEST_ASSERT(t, map);
		si->pages = (unsigned int)(maxpages - 1);
		int err = setup_swap_map(si, h, map, maxpages);
		if (err != c.map_error) {
			pr_err("%s: bad-page step %d, want %d\n", c.what, err, c.map_error);
			ktest_fail(t, __FILE__, __LINE__, c.what);
		}
		if (!err) {
			if (si->pages != c.pages) {
				pr_err("%s: %u usable, want %u\n", c.what, si->pages, c.pages);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
			/* The header and exactly the listed pages below max are bad. */
			unsigned long nbad = 0;
			for (unsigned long i = 0; i < maxpages; i++)
				nbad += map[i] == SWAP_MAP_BAD;
			KTEST_EXPECT_EQ(t, map[0], (unsigned char)SWAP_MAP_BAD);
			KTEST_EXPECT_EQ(t, nbad, maxpages - si->pages);
			for (u32 i = 0; i < c.nr_badpages && i < 3; i++)
				if (c.bad[i] < maxpages)
					KTEST_EXPECT_EQ(t, map[c.bad[i]], (unsigned char)SWAP_MAP_BAD);
		}
		kfree(map);
	}
	kfree(si);
	kfree(inode);
	kfree(h);
}

/* Runs that continue each other on the disk merge; every offset finds the
 * block of its own run. */
KTEST(swap, extents_merge_runs_and_map_every_offset)
{
	struct swap_info_struct *si = new_area();
	KTEST_ASSERT(t, si);
	si->swap_extent_root = RB_ROOT;
	struct run {
		unsigned long start, nr;
		u64 block;
		int added;
	};
	static const run runs[] = {
		{0, 1, 100, 1}, {1, 1, 101, 0}, {2, 4, 102, 0}, {6, 2, 500, 1}, {8, 1, 300, 1}, {9, 7, 301, 0},
	};
	for (const run &r : runs)
		KTEST_EXPECT_EQ(t, add_swap_extent(si, r.start, r.nr, r.block), r.added);
	static const u64 want[16] = {100, 101, 102, 103, 104, 105, 500, 501, 300, 301, 302, 303, 304, 305, 306, 307};
	for (unsigned long off = 0; off < 16; off++) {
		struct swap_extent *se = offset_to_swap_extent(si, off);
		KTEST_EXPECT_EQ(t, se->start_block + (off - se->start_page), want[off]);
	}
	unsigned int n = 0;
	for (struct rb_node *node = rb_first(&si->swap_extent_root); node; node = rb_next(node))
		n++;
	KTEST_EXPECT_EQ(t, n, 3u);
	destroy_swap_extents(si);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&si->swap_extent_root));
	kfree(si);
}

/* Automatic priorities count down from -2; an explicit one sorts before
 * them everywhere; an automatic area is first on its own device's node. */
KTEST(swap, priorities_order_the_lists_by_node)
{
	struct swap_info_struct *a = new_area(), *b = new_area(), *c = new_area();
	struct gendisk *disk = static_cast<struct gendisk *>(kzalloc(sizeof(*disk), GFP_KERNEL));
	struct block_device *bdev = static_cast<struct block_device *>(kzalloc(sizeof(*bdev), GFP_KERNEL));
	KTEST_ASSERT(t, a && b && c && disk && bdev);
	disk->node_id = 0;
	bdev->bd_disk = disk;
	b->bdev = bdev;

	const int saved = least_priority;
	least_priority = -1;
	setup_swap_info(a, -1, nullptr, nullptr, nullptr);
	setup_swap_info(b, -1, nullptr, nullptr, nullptr);
	setup_swap_info(c, 5, nullptr, nullptr, nullptr);
	least_priority = saved;

	KTEST_EXPECT_EQ(t, (int)a->prio, -2);
	KTEST_EXPECT_EQ(t, (int)b->prio, -3);
	KTEST_EXPECT_EQ(t, (int)c->prio, 5);
	KTEST_EXPECT_EQ(t, a->list.prio, 2);
	KTEST_EXPECT_EQ(t, b->list.prio, 3);
	KTEST_EXPECT_EQ(t, c->list.prio, -5);
	for (int nid = 0; nid < (int)nr_node_ids; nid++) {
		KTEST_EXPECT_EQ(t, a->avail_lists[nid].prio, 2);
		KTEST_EXPECT_EQ(t, b->avail_lists[nid].prio, nid == 0 ? 1 : 3);
		KTEST_EXPECT_EQ(t, c->avail_lists[nid].prio, -5);
	}
	kfree(bdev);
	kfree(disk);
	kfree(c);
	kfree(b);
	kfree(a);
}

/* Entries that name no area give none, and the queries say no swap. */
KTEST(swap, entries_without_an_area_are_refused)
{
	KTEST_EXPECT(t, !get_swap_device((swp_entry_t){0}));
	KTEST_EXPECT(t, !get_swap_device(swp_entry(SWP_HWPOISON, 1)));
	KTEST_EXPECT(t, !get_swap_device(swp_entry(SWP_MIGRATION_WRITE, 1)));
	KTEST_EXPECT(t, !swp_swap_info(swp_entry(SWP_PTE_MARKER, 0)));
	if (!has_usable_swap()) {
		KTEST_EXPECT(t, !get_swap_device(swp_entry(0, 1)));
		KTEST_EXPECT_EQ(t, swapdev_block(0, 1), (sector_t)0);
		KTEST_EXPECT_EQ(t, count_swap_pages(0, 1), 0u);
		dev_t dev = 0;
		KTEST_EXPECT_EQ(t, find_first_swap(&dev), -ENODEV);
		KTEST_EXPECT_EQ(t, swap_type_of(MKDEV(259, 1), 0), -ENODEV);
	}
	KTEST_EXPECT_EQ(t, swap_type_of(0, 0), -1);
	KTEST_EXPECT_EQ(t, count_swap_pages(-1, 0), 0u);
	KTEST_EXPECT_EQ(t, count_swap_pages(MAX_SWAPFILES, 0), 0u);
	/* A page-table entry carries 50 bits of offset. */
	KTEST_EXPECT_EQ(t, generic_max_swapfile_size(), 1UL << 50);
}

} // namespace swapfile_ktest

namespace swap_slots_ktest {

/* A private area (in no table or list) checked against a model of which
 * slots are taken: no slot is handed out twice or outside the area, large
 * runs are aligned inside one cluster, and the clusters' counts, states and
 * lists follow the slots. */
struct model_area {
	struct swap_info_struct *si;
	unsigned int type;
	bool published; /* in the table, with swap-cache address spaces */
	union swap_header *header;
	bool *used;
	unsigned long nr_clusters;
	unsigned long free; /* slots the model has free */
	unsigned long taken; /* slots handed out */
	struct run {
		unsigned long offset;
		unsigned int order;
	} *runs;
	unsigned long nr_runs;
};

constexpr unsigned long AREA_PAGES = 41 * SWAPFILE_CLUSTER + 300;
constexpr unsigned long BAD_PAGES[] = {5000, 20000};

static bool model_open(struct ktest *t, model_area *m, bool clusters)
{
	memset(m, 0, sizeof(*m));
	m->si = swapfile_ktest::new_area();
	m->header = static_cast<union swap_header *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	m->used = static_cast<bool *>(vzalloc(AREA_PAGES));
	m->runs = static_cast<model_area::run *>(vzalloc(AREA_PAGES * sizeof(*m->runs)));
	if (!m->si || !m->header || !m->used || !m->runs) {
		KTEST_EXPECT(t, false);
		return false;
	}
	struct swap_info_struct *si = m->si;
	spin_lock_init(&si->lock);
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		plist_node_init(&si->avail_lists[nid], 0);
	si->max = AREA_PAGES;
	si->pages = AREA_PAGES - 1 - ARRAY_SIZE(BAD_PAGES);
	si->lowest_bit = 1;
	si->highest_bit = AREA_PAGES - 1;
	si->cluster_next = 1;
	si->flags = SWP_USED | SWP_WRITEOK | SWP_BLKDEV | (clusters ? SWP_SOLIDSTATE : 0);
	si->swap_map = static_cast<unsigned char *>(vzalloc(AREA_PAGES));
	si->zeromap = bitmap_zalloc(AREA_PAGES, GFP_KERNEL);
	if (!si->swap_map || !si->zeromap) {
		KTEST_EXPECT(t, false);
		return false;
	}
	si->swap_map[0] = SWAP_MAP_BAD;
	m->used[0] = true;
	m->header->info.nr_badpages = ARRAY_SIZE(BAD_PAGES);
	for (unsigned int i = 0; i < ARRAY_SIZE(BAD_PAGES); i++) {
		m->header->info.badpages[i] = (u32)BAD_PAGES[i];
		si->swap_map[BAD_PAGES[i]] = SWAP_MAP_BAD;
		m->used[BAD_PAGES[i]] = true;
	}
	m->free = si->pages;
	m->nr_clusters = DIV_ROUND_UP(AREA_PAGES, SWAPFILE_CLUSTER);
	if (clusters) {
		si->cluster_info = setup_clusters(si, m->header, AREA_PAGES);
		if (IS_ERR(si->cluster_info)) {
			si->cluster_info = nullptr;
			KTEST_EXPECT(t, false);
			return false;
		}
	}
	/* Freed slots lose their shadows in the area's swap cache. */
	if (!swap_counts_ktest::publish_area(t, si, &m->type))
		return false;
	m->published = true;
	if (init_swap_address_space(m->type, AREA_PAGES)) {
		KTEST_EXPECT(t, false);
		return false;
	}
	return true;
}

static void model_close(model_area *m)
{
	if (m->published) {
		if (swapper_spaces[m->type])
			exit_swap_address_space(m->type);
		swap_counts_ktest::unpublish_area(m->si, m->type);
	}
	if (m->si) {
		free_clusters_percpu(m->si);
		kvfree(m->si->cluster_info);
		vfree(m->si->swap_map);
		bitmap_free(m->si->zeromap);
	}
	vfree(m->runs);
	vfree(m->used);
	kfree(m->header);
	kfree(m->si);
}

/* Takes what the area handed out into the model, checking each run. */
static void model_take(struct ktest *t, model_area *m, const swp_entry_t *slots, int n, unsigned int order)
{
	const unsigned long nr = 1UL << order;
	for (int i = 0; i < n; i++) {
		const unsigned long off = swp_offset(slots[i]);
		KTEST_ASSERT(t, off > 0 && off + nr <= AREA_PAGES);
		KTEST_EXPECT_EQ(t, off % nr, 0ul);
		KTEST_EXPECT_EQ(t, off / SWAPFILE_CLUSTER, (off + nr - 1) / SWAPFILE_CLUSTER);
		for (unsigned long s = off; s < off + nr; s++) {
			if (m->used[s]) {
				pr_err("slot %lu handed out while taken\n", s);
				KTEST_EXPECT(t, !m->used[s]);
			}
			KTEST_EXPECT_EQ(t, m->si->swap_map[s], (unsigned char)SWAP_HAS_CACHE);
			m->used[s] = true;
		}
		m->runs[m->nr_runs++] = {off, order};
		m->free -= nr;
		m->taken += nr;
	}
}

static void model_give_back(model_area *m, unsigned long idx)
{
	const model_area::run r = m->runs[idx];
	const unsigned long nr = 1UL << r.order;
	m->runs[idx] = m->runs[--m->nr_runs];
	{
		Guard<spinlock_t> g(&m->si->lock);
		swap_entry_range_free(m->si, swp_entry(m->type, r.offset), (unsigned int)nr);
	}
	/* The area is in no total: keep the global count as it was. */
	atomic_long_sub((long)nr, &nr_swap_pages);
	for (unsigned long s = r.offset; s < r.offset + nr; s++)
		m->used[s] = false;
	m->free += nr;
	m->taken -= nr;
}

static unsigned long model_cluster_count(const model_area *m, unsigned long c)
{
	unsigned long n = 0;
	for (unsigned long s = c * SWAPFILE_CLUSTER; s < (c + 1) * SWAPFILE_CLUSTER; s++)
		n += s >= AREA_PAGES || m->used[s];
	return n;
}

static bool model_has_free_cluster(const model_area *m)
{
	for (unsigned long c = 0; c < m->nr_clusters; c++)
		if (!model_cluster_count(m, c))
			return true;
	return false;
}

static unsigned int list_check(struct ktest *t, model_area *m, struct list_head *list, u8 flags, int order,
			       unsigned int *seen)
{
	unsigned int n = 0;
	struct swap_cluster_info *ci;
	list_for_each_entry(ci, list, list) {
		KTEST_EXPECT_EQ(t, (unsigned)ci->flags, (unsigned)flags);
		if (order >= 0)
			KTEST_EXPECT_EQ(t, (int)ci->order, order);
		seen[ci - m->si->cluster_info]++;
		n++;
	}
	return n;
}

static void model_check(struct ktest *t, model_area *m)
{
	struct swap_info_struct *si = m->si;
	Guard<spinlock_t> g(&si->lock);
	KTEST_EXPECT_EQ(t, (unsigned long)si->inuse_pages, m->taken);
	for (unsigned long s = 0; s < AREA_PAGES; s++) {
		const unsigned char want = !m->used[s] ? 0 : (s == 0 || s == BAD_PAGES[0] || s == BAD_PAGES[1]) ? SWAP_MAP_BAD : SWAP_HAS_CACHE;
		if (si->swap_map[s] != want) {
			pr_err("slot %lu: map byte %#x, want %#x\n", s, si->swap_map[s], want);
			KTEST_EXPECT_EQ(t, si->swap_map[s], want);
			break;
		}
	}
	if (!si->cluster_info)
		return;
	unsigned int seen[64] = {};
	for (unsigned long c = 0; c < m->nr_clusters; c++) {
		struct swap_cluster_info *ci = &si->cluster_info[c];
		const unsigned long count = model_cluster_count(m, c);
		KTEST_EXPECT_EQ(t, (unsigned long)ci->count, count);
		if (count == 0)
			KTEST_EXPECT_EQ(t, (unsigned)ci->flags, (unsigned)SWAP_CLUSTER_FREE);
		else if (count == SWAPFILE_CLUSTER)
			KTEST_EXPECT_EQ(t, (unsigned)ci->flags, (unsigned)SWAP_CLUSTER_FULL);
		else
			KTEST_EXPECT(t, ci->flags == SWAP_CLUSTER_NONFULL || ci->flags == SWAP_CLUSTER_FRAG);
	}
	unsigned int n = list_check(t, m, &si->free_clusters, SWAP_CLUSTER_FREE, 0, seen);
	n += list_check(t, m, &si->full_clusters, SWAP_CLUSTER_FULL, -1, seen);
	for (int o = 0; o < SWAP_NR_ORDERS; o++) {
		n += list_check(t, m, &si->nonfull_clusters[o], SWAP_CLUSTER_NONFULL, o, seen);
		const unsigned int frag = list_check(t, m, &si->frag_clusters[o], SWAP_CLUSTER_FRAG, o, seen);
		KTEST_EXPECT_EQ(t, si->frag_cluster_nr[o], frag);
		n += frag;
	}
	/* Every cluster on exactly one list. */
	KTEST_EXPECT_EQ(t, (unsigned long)n, m->nr_clusters);
	for (unsigned long c = 0; c < m->nr_clusters; c++)
		KTEST_EXPECT_EQ(t, seen[c], 1u);
}

static u32 next_random(u32 *state)
{
	*state ^= *state << 13;
	*state ^= *state >> 17;
	*state ^= *state << 5;
	return *state;
}

static void model_run(struct ktest *t, model_area *m, bool clusters)
{
	swp_entry_t slots[SWAP_BATCH];
	u32 rnd = 0x2545f491;
	for (int op = 0; op < 6000; op++) {
		const u32 r = next_random(&rnd);
		const u32 kind = r % 16;
		/* Frees lag behind so the area fills up and empties again. */
		const bool give_back = m->nr_runs && (kind >= 11 || (op / 1500) % 2);
		if (give_back && (kind >= 8 || (op / 1500) % 2)) {
			model_give_back(m, (r >> 8) % m->nr_runs);
		} else if (kind < 8 || !clusters) {
			/* The last slot would take the area off the lists. */
			int n = (int)min_t(unsigned long, 1 + (r >> 8) % SWAP_BATCH, m->free - 1);
			if (n <= 0)
				continue;
			int got;
			{
				Guard<spinlock_t> g(&m->si->lock);
				got = scan_swap_map_slots(m->si, SWAP_HAS_CACHE, n, slots, 0);
			}
			model_take(t, m, slots, got, 0);
			if (clusters && got != n) {
				/* Single slots come from any cluster that has one. */
				pr_err("order 0: %d of %d with %lu free\n", got, n, m->free);
				KTEST_EXPECT_EQ(t, got, n);
			}
		} else {
			const unsigned int order = 1 + (r >> 8) % (SWAP_NR_ORDERS - 1);
			if (m->free <= (1UL << order))
				continue;
			const bool had_free_cluster = model_has_free_cluster(m);
			int got;
			{
				Guard<spinlock_t> g(&m->si->lock);
				got = scan_swap_map_slots(m->si, SWAP_HAS_CACHE, 1, slots, (int)order);
			}
			model_take(t, m, slots, got, order);
			/* A free cluster always serves a large run. */
			if (had_free_cluster)
				KTEST_EXPECT_EQ(t, got, 1);
		}
		if (op % 97 == 0)
			model_check(t, m);
		if (t->failures)
			return;
	}
	model_check(t, m);
	while (m->nr_runs)
		model_give_back(m, 0);
	model_check(t, m);
}

KTEST(swap, cluster_slots_follow_a_model)
{
	model_area m;
	if (model_open(t, &m, true)) {
		/* Clusters are handed out 32 apart, the header's one last; the
		 * same CPU continues where it stopped. */
		swp_entry_t slots[2];
		int got;
		{
			Guard<spinlock_t> g(&m.si->lock);
			got = scan_swap_map_slots(m.si, SWAP_HAS_CACHE, 2, slots, 0);
		}
		KTEST_EXPECT_EQ(t, got, 2);
		if (got == 2) {
			KTEST_EXPECT_EQ(t, swp_offset(slots[0]), 32ul * SWAPFILE_CLUSTER);
			KTEST_EXPECT_EQ(t, swp_offset(slots[1]), 32ul * SWAPFILE_CLUSTER + 1);
		}
		model_take(t, &m, slots, got, 0);
		/* A whole cluster for order 9 goes straight to the full list. */
		{
			Guard<spinlock_t> g(&m.si->lock);
			got = scan_swap_map_slots(m.si, SWAP_HAS_CACHE, 1, slots, SWAP_NR_ORDERS - 1);
		}
		KTEST_EXPECT_EQ(t, got, 1);
		model_take(t, &m, slots, got, SWAP_NR_ORDERS - 1);
		if (got == 1) {
			KTEST_EXPECT_EQ(t, swp_offset(slots[0]), 1ul * SWAPFILE_CLUSTER);
			KTEST_EXPECT_EQ(t, (unsigned)m.si->cluster_info[1].flags, (unsigned)SWAP_CLUSTER_FULL);
		}
		model_check(t, &m);
		model_run(t, &m, true);
	}
	model_close(&m);
}

KTEST(swap, sequential_slots_follow_a_model)
{
	model_area m;
	if (model_open(t, &m, false)) {
		/* A rotating area hands out one run of free slots in order.
		 * A scan may stop early once it has examined enough slots, so
		 * the batch is asked for until it is complete. */
		swp_entry_t slots[8];
		int got = 0;
		for (int tries = 0; got < 8 && tries < 8; tries++) {
			Guard<spinlock_t> g(&m.si->lock);
			got += scan_swap_map_slots(m.si, SWAP_HAS_CACHE, 8 - got, slots + got, 0);
		}
		KTEST_EXPECT_EQ(t, got, 8);
		for (int i = 0; i < got; i++)
			KTEST_EXPECT_EQ(t, swp_offset(slots[i]), (unsigned long)(1 + i));
		model_take(t, &m, slots, got, 0);
		/* Large runs need clusters. */
		{
			Guard<spinlock_t> g(&m.si->lock);
			KTEST_EXPECT_EQ(t, scan_swap_map_slots(m.si, SWAP_HAS_CACHE, 1, slots, 2), 0);
		}
		model_run(t, &m, false);
	}
	model_close(&m);
}

} // namespace swap_slots_ktest

namespace swap_counts_ktest {

/* Past 62 holders the count goes on in continuation pages, digit by
 * digit, and comes back down the same way until the slot is free. */
KTEST(swap, counts_continue_beyond_the_map_byte)
{
	counted_area a = {};
	if (counted_open(t, &a)) {
		/* A slot in the second map page, so the pages are told apart. */
		const unsigned long offset = PAGE_SIZE + 77;
		const swp_entry_t entry = counted_take(&a, offset);
		unsigned char *byte = &a.si->swap_map[offset];
		/* Two digits full and a third started. */
		const int top = SWAP_MAP_MAX + (SWAP_CONT_MAX + 1) * SWAP_MAP_MAX + 3;
		for (int count = 2; count <= top; count++) {
			KTEST_EXPECT_EQ(t, swap_duplicate(entry), 0);
			if (swp_swapcount(entry) != count) {
				KTEST_EXPECT_EQ(t, swp_swapcount(entry), count);
				break;
			}
			if (count == SWAP_MAP_MAX)
				KTEST_EXPECT_EQ(t, *byte, (unsigned char)SWAP_MAP_MAX);
			if (count == SWAP_MAP_MAX + 1) {
				KTEST_EXPECT_EQ(t, *byte, (unsigned char)COUNT_CONTINUED);
				KTEST_EXPECT(t, a.si->flags & SWP_CONTINUED);
			}
		}
		/* Neighbours in the same map page are untouched. */
		KTEST_EXPECT_EQ(t, a.si->swap_map[offset + 1], (unsigned char)0);
		const long free_before = atomic_long_read(&nr_swap_pages);
		for (int count = top - 1; count >= 0; count--) {
			swap_free_nr(entry, 1);
			if (count && swp_swapcount(entry) != count) {
				KTEST_EXPECT_EQ(t, swp_swapcount(entry), count);
				break;
			}
			if (count == SWAP_MAP_MAX)
				KTEST_EXPECT_EQ(t, *byte, (unsigned char)SWAP_MAP_MAX);
		}
		/* The last reference gone, the slot went back to the area. */
		KTEST_EXPECT_EQ(t, *byte, (unsigned char)0);
		KTEST_EXPECT_EQ(t, a.si->inuse_pages, 0u);
		KTEST_EXPECT_EQ(t, (unsigned long)a.si->highest_bit, offset);
		KTEST_EXPECT_EQ(t, atomic_long_read(&nr_swap_pages), free_before + 1);
		atomic_long_sub(1, &nr_swap_pages);
		KTEST_EXPECT(t, !_swap_info_get(entry));
	}
	counted_close(&a);
}

/* What a reference or the cache bit cannot be added to, and the byte
 * left as it was. */
KTEST(swap, duplicates_refused_leave_the_byte)
{
	struct dup_case {
		const char *what;
		unsigned char byte;
		unsigned char usage;
		int err;
		unsigned char after;
	};
	static const dup_case cases[] = {
		{"one more holder", 1, 1, 0, 2},
		{"the cache bit", 1, SWAP_HAS_CACHE, 0, 1 | SWAP_HAS_CACHE},
		{"the cache bit twice", 1 | SWAP_HAS_CACHE, SWAP_HAS_CACHE, -EEXIST, 1 | SWAP_HAS_CACHE},
		{"a holder of a cache-only slot", SWAP_HAS_CACHE, 1, 0, 1 | SWAP_HAS_CACHE},
		{"a shared-memory slot", SWAP_MAP_SHMEM, 1, -EINVAL, SWAP_MAP_SHMEM},
		{"a free slot", 0, 1, -ENOENT, 0},
		{"a bad slot", SWAP_MAP_BAD, 1, -ENOENT, SWAP_MAP_BAD},
		{"the cache bit of a free slot", 0, SWAP_HAS_CACHE, -ENOENT, 0},
	};
	counted_area a = {};
	if (counted_open(t, &a)) {
		unsigned long offset = 10;
		for (const dup_case &c : cases) {
			a.si->swap_map[offset] = c.byte;
			const int err = __swap_duplicate(swp_entry(a.type, offset), c.usage, 1);
			if (err != c.err || a.si->swap_map[offset] != c.after) {
				pr_err("%s: %d, byte %#x\n", c.what, err, a.si->swap_map[offset]);
				ktest_fail(t, __FILE__, __LINE__, c.what);
			}
			/* Only a missing continuation page is an error of swap_duplicate. */
			if (c.usage == 1 && c.err) {
				KTEST_EXPECT_EQ(t, swap_duplicate(swp_entry(a.type, offset)), 0);
				KTEST_EXPECT_EQ(t, a.si->swap_map[offset], c.after);
			}
			a.si->swap_map[offset] = 0;
			offset++;
		}
		/* The cache bit of nr slots is claimed for all or none. */
		a.si->swap_map[20] = 1;
		a.si->swap_map[21] = 1 | SWAP_HAS_CACHE;
		KTEST_EXPECT_EQ(t, swapcache_prepare(swp_entry(a.type, 20), 2), -EEXIST);
		KTEST_EXPECT_EQ(t, a.si->swap_map[20], (unsigned char)1);
		a.si->swap_map[20] = a.si->swap_map[21] = 0;
	}
	counted_close(&a);
}

} // namespace swap_counts_ktest

namespace swap_cache_ktest {

using swap_counts_ktest::counted_area;

static struct folio *locked_folio(struct ktest *t, unsigned int order)
{
	struct folio *folio = folio_alloc(GFP_KERNEL, order);
	KTEST_EXPECT(t, folio);
	if (folio) {
		__folio_set_locked(folio);
		__folio_set_swapbacked(folio);
	}
	return folio;
}

static void drop_folio(struct folio *folio)
{
	folio_clear_swapbacked(folio);
	__folio_clear_locked(folio);
	folio_put(folio);
}

/* Folios are found at every slot they cover, in the address space of
 * their 16384 slots; a shadow left on removal comes back to the next
 * folio added there and is gone once cleared. */
KTEST(swap, cache_adds_finds_and_removes_folios)
{
	counted_area a = {};
	if (swap_counts_ktest::counted_open(t, &a, 2 * SWAP_ADDRESS_SPACE_PAGES)) {
		KTEST_EXPECT_EQ(t, nr_swapper_spaces[a.type], 2u);
		const swp_entry_t small = swp_entry(a.type, SWAP_ADDRESS_SPACE_PAGES + 5);
		const swp_entry_t large = swp_entry(a.type, 8);
		KTEST_EXPECT(t, swap_address_space(small) == &swapper_spaces[a.type][1]);
		KTEST_EXPECT_EQ(t, swap_cache_index(small), 5ul);

		struct folio *f = locked_folio(t, 0);
		struct folio *g = locked_folio(t, 2);
		if (f && g) {
			KTEST_EXPECT_EQ(t, add_to_swap_cache(f, small, GFP_KERNEL, nullptr), 0);
			KTEST_EXPECT_EQ(t, add_to_swap_cache(g, large, GFP_KERNEL, nullptr), 0);
			KTEST_EXPECT(t, folio_test_swapcache(f) && f->swap.val == small.val);
			KTEST_EXPECT_EQ(t, folio_ref_count(f), 2);
			KTEST_EXPECT_EQ(t, folio_ref_count(g), 5);
			KTEST_EXPECT_EQ(t, swapper_spaces[a.type][0].nrpages, 4ul);
			KTEST_EXPECT_EQ(t, swapper_spaces[a.type][1].nrpages, 1ul);
			/* Every slot of the large folio finds it; its neighbours none. */
			for (unsigned long off = 7; off <= 12; off++) {
				struct folio *found = swap_cache_get_folio(swp_entry(a.type, off), nullptr, 0);
				KTEST_EXPECT(t, found == ((off >= 8 && off < 12) ? g : nullptr));
				if (found)
					folio_put(found);
			}
			struct folio *found = swap_cache_get_folio(small, nullptr, 0);
			KTEST_EXPECT(t, found == f);
			if (found)
				folio_put(found);
			/* The same slot in the other address space is empty. */
			KTEST_EXPECT(t, !swap_cache_get_folio(swp_entry(a.type, 5), nullptr, 0));

			/* Removed with a shadow: the slot keeps the value only. */
			void *const shadow = xa_mk_value(0x1234);
			{
				Guard<spinlock_t, Irq> l(&swap_address_space(small)->i_pages.xa_lock);
				__delete_from_swap_cache(f, small, shadow);
			}
			folio_ref_sub(f, 1);
			KTEST_EXPECT(t, !folio_test_swapcache(f));
			KTEST_EXPECT(t, !swap_cache_get_folio(small, nullptr, 0));
			KTEST_EXPECT(t, get_shadow_from_swap_cache(small) == shadow);
			void *old = nullptr;
			KTEST_EXPECT_EQ(t, add_to_swap_cache(f, small, GFP_KERNEL, &old), 0);
			KTEST_EXPECT(t, old == shadow);
			{
				Guard<spinlock_t, Irq> l(&swap_address_space(small)->i_pages.xa_lock);
				__delete_from_swap_cache(f, small, shadow);
			}
			folio_ref_sub(f, 1);
			clear_shadow_from_swap_cache((int)a.type, 0, 2 * SWAP_ADDRESS_SPACE_PAGES - 1);
			KTEST_EXPECT(t, !get_shadow_from_swap_cache(small));

			/* Removal gives the slots' cache bit back. */
			for (unsigned long off = 8; off < 12; off++)
				a.si->swap_map[off] = 1 | SWAP_HAS_CACHE;
			delete_from_swap_cache(g);
			KTEST_EXPECT_EQ(t, folio_ref_count(g), 1);
			for (unsigned long off = 8; off < 12; off++)
				KTEST_EXPECT_EQ(t, a.si->swap_map[off], (unsigned char)1);
			KTEST_EXPECT_EQ(t, swapper_spaces[a.type][0].nrpages, 0ul);
			KTEST_EXPECT_EQ(t, swapper_spaces[a.type][1].nrpages, 0ul);

			/* A cache folio whose slot still has a holder stays; one
			 * whose slot has none leaves, dirty, and the slot is free. */
			struct reclaim_case {
				const char *what;
				bool direct; /* through __try_to_reclaim_swap */
				unsigned char byte;
				int result;
				unsigned char after;
			};
			static const reclaim_case cases[] = {
				{"held slot", false, 1 | SWAP_HAS_CACHE, 0, 1 | SWAP_HAS_CACHE},
				{"cache-only slot", false, SWAP_HAS_CACHE, 1, 0},
				{"held slot, reclaimed", true, 1 | SWAP_HAS_CACHE, -1, 1 | SWAP_HAS_CACHE},
				{"cache-only slot, reclaimed", true, SWAP_HAS_CACHE, 1, 0},
			};
			const long free_before = atomic_long_read(&nr_swap_pages);
			unsigned long freed = 0;
			for (const reclaim_case &c : cases) {
				const swp_entry_t e = swp_entry(a.type, 40);
				a.si->swap_map[40] = c.byte;
				a.si->inuse_pages = 1;
				a.si->highest_bit = 0;
				KTEST_EXPECT_EQ(t, add_to_swap_cache(f, e, GFP_KERNEL, nullptr), 0);
				ClearPageDirty(&f->page);
				int result;
				if (c.direct) {
					__folio_clear_locked(f);
					result = __try_to_reclaim_swap(a.si, 40, TTRS_ANYWAY | TTRS_DIRECT);
					__folio_set_locked(f);
				} else {
					result = folio_free_swap(f) ? 1 : 0;
				}
				const bool gone = !folio_test_swapcache(f);
				if (result != c.result || a.si->swap_map[40] != c.after || gone != (c.after == 0) ||
				    (gone && !PageDirty(&f->page))) {
					pr_err("%s: %d, byte %#x\n", c.what, result, a.si->swap_map[40]);
					ktest_fail(t, __FILE__, __LINE__, c.what);
				}
				if (gone) {
					freed++;
				} else {
					Guard<spinlock_t, Irq> l(&swap_address_space(e)->i_pages.xa_lock);
					__delete_from_swap_cache(f, e, nullptr);
				}
				if (!gone)
					folio_ref_sub(f, 1);
				a.si->swap_map[40] = 0;
			}
			KTEST_EXPECT_EQ(t, folio_ref_count(f), 1);
			/* Each freed slot counted as free swap again. */
			KTEST_EXPECT_EQ(t, atomic_long_read(&nr_swap_pages), free_before + (long)freed);
			atomic_long_sub((long)freed, &nr_swap_pages);
		}
		if (f)
			drop_folio(f);
		if (g)
			drop_folio(g);
	}
	swap_counts_ktest::counted_close(&a);
}

} // namespace swap_cache_ktest
