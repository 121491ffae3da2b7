// In-kernel tests of swap areas: the header checks and the bad-page list
// on a table of headers, the extent map, the priority keys of the lists,
// and lookups of entries that name no area.
#include <korvu/blk_types.h>
#include <korvu/blkdev.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>

namespace swapfile_ktest {

static struct swap_info_struct *new_area()
{
	return static_cast<struct swap_info_struct *>(
		kzalloc(sizeof(struct swap_info_struct) + nr_node_ids * sizeof(struct plist_node), GFP_KERNEL));
}

constexpr u32 NO_BAD = ~0u;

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
