// Swap areas: the table of areas, their priority lists and totals, the
// on-disk header checks, the extent map from area pages to device blocks,
// and the lookups that hold an area against its removal.
#include <korvu/bitops.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <uapi/korvu/sysinfo.h>

extern "C" {

// Indexed by the type in a swap entry. Loops over the types below nr_swapfiles use the records
// without a null check, so a record must be stored before nr_swapfiles grows to include it.
struct swap_info_struct *swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
// Held for walks over the table and the active list. It is taken before an area's own lock, as
// count_swap_pages does.
DEFINE_SPINLOCK(swap_lock);
struct plist_head swap_active_head = {LIST_HEAD_INIT(swap_active_head.node_list)};
struct plist_head *swap_avail_heads;
// Innermost of the three locks: swap_range_alloc reaches it with the area's lock held, so waiting
// for an area's lock while holding this one could deadlock.
DEFINE_SPINLOCK(swap_avail_lock);
long total_swap_pages;
// Slots still free over the enabled areas. get_swap_pages deducts its goal before searching, so
// the value can be briefly lower than what the maps show.
atomic_long_t nr_swap_pages;
atomic_t nr_rotate_swap;
int least_priority = -1;
unsigned long swapfile_maximum_size;
bool swap_migration_ad_supported;
DEFINE_MUTEX(swapon_mutex);
atomic_t proc_poll_event;
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

/* As many offsets as a swap page-table entry can carry. */
unsigned long generic_max_swapfile_size(void)
{
	// The all-ones offset goes through the page-table encoding and back, which drops the bits it
	// cannot carry. What remains is the highest offset, and adding one makes it a count.
	return swp_offset(pte_to_swp_entry(swp_entry_to_pte(swp_entry(0, ~0UL)))) + 1;
}

static int swapfile_init(void)
{
	// One list per node, because an area may rank differently on each: its own node can prefer it.
	swap_avail_heads = static_cast<struct plist_head *>(kmalloc_array(nr_node_ids, sizeof(struct plist_head), GFP_KERNEL));
	if (!swap_avail_heads) {
		pr_emerg("Not enough memory for swap heads, swap is disabled\n");
		return -ENOMEM;
	}
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		plist_head_init(&swap_avail_heads[nid]);
	swapfile_maximum_size = arch_max_swapfile_size();
	/* Migration entries keep the accessed and dirty bits only when the
	 * offset has room above the frame number for them. */
	if (pgtable_l5_enabled() ? swapfile_maximum_size >= (1UL << 42) : swapfile_maximum_size >= (1UL << 36))
		swap_migration_ad_supported = true;
	return 0;
}
subsys_initcall(swapfile_init);

static int max_swapfiles_check(void) { return 0; }
late_initcall(max_swapfiles_check);

/* Records are published once zeroed with their type set: a reader sees a
 * whole record or none. */
static struct swap_info_struct *swap_type_to_swap_info(int type)
{
	// Types come out of page-table entries, so a damaged entry may hold anything and must not
	// index past the table.
	if (type < 0 || type >= MAX_SWAPFILES)
		return nullptr;
	return smp_load_acquire(&swap_info[type]);
}

struct swap_info_struct *swp_swap_info(swp_entry_t entry) { return swap_type_to_swap_info((int)swp_type(entry)); }

unsigned int swap_info_flags(swp_entry_t entry)
{
	struct swap_info_struct *si = swp_swap_info(entry);
	// An unknown type reads as no flags set, so callers can test bits without looking at the area.
	return si ? (unsigned int)READ_ONCE(si->flags) : 0;
}

struct address_space *swapcache_mapping(struct folio *folio)
{
	// The folio must carry a valid swap entry of an existing area, as neither is tested.
	return swp_swap_info(folio->swap)->swap_file->f_mapping;
}

void swap_users_ref_free(struct percpu_ref *ref)
{
	struct swap_info_struct *si = container_of(ref, struct swap_info_struct, users);
	// Runs once the last user reference is gone and wakes whoever waits on comp before taking the
	// area's arrays apart.
	complete(&si->comp);
}

static void get_swap_device_bad(const char *what, swp_entry_t entry)
{
	// One state shared by both messages: at most ten lines in five seconds, so a damaged page
	// table cannot flood the log.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (__ratelimit(&rs))
		pr_err("%s: %s%08lx\n", "get_swap_device", what, entry.val);
}

// Looks up an area and pins it. Each non-null result must be matched by put_swap_device. Null
// covers the zero entry, an unknown type, an area on its way out and an offset past the end.
struct swap_info_struct *get_swap_device(swp_entry_t entry)
{
	// The zero entry is the usual way to say no slot, so it is turned away without a message.
	if (!entry.val)
		return nullptr;
	struct swap_info_struct *si = swp_swap_info(entry);
	if (!si) {
		get_swap_device_bad("Bad swap file entry ", entry);
		return nullptr;
	}
	/* The live reference keeps every array of the area allocated: no
	 * field is read before it is held. */
	if (!percpu_ref_tryget_live(&si->users))
		return nullptr;
	// max is one past the last slot, so an offset equal to it is already outside. The reference
	// just taken has to go back first.
	if (swp_offset(entry) >= si->max) {
		get_swap_device_bad("Bad swap offset entry ", entry);
		put_swap_device(si);
		return nullptr;
	}
	return si;
}

/* --- Extents --- */

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block)
{
	// Appends a run and returns 1 for a new extent, 0 for one merged into the last, or a negative
	// error. After pages 0 to 7 at block 100, 8 pages at block 108 just lengthen that extent,
	// while block 200 starts a new one.
	struct rb_node *last = rb_last(&sis->swap_extent_root);
	struct rb_node **link = &sis->swap_extent_root.rb_node;
	struct rb_node *parent = nullptr;
	if (last) {
		struct swap_extent *se = rb_entry(last, struct swap_extent, rb_node);
		/* Runs come in page order without gaps. */
		BUG_ON(se->start_page + se->nr_pages != start_page);
		if (se->start_block + se->nr_pages == start_block) {
			se->nr_pages += nr_pages;
			return 0;
		}
		// The new run follows every page already present, so its place is to the right of the
		// rightmost node and no search is needed.
		parent = last;
		link = &last->rb_right;
	}
	struct swap_extent *se = static_cast<struct swap_extent *>(kmalloc(sizeof(*se), GFP_KERNEL));
	if (!se)
		return -ENOMEM;
	se->start_page = start_page;
	se->nr_pages = nr_pages;
	se->start_block = start_block;
	rb_link_node(&se->rb_node, parent, link);
	rb_insert_color(&se->rb_node, &sis->swap_extent_root);
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!RB_EMPTY_ROOT(&sis->swap_extent_root)) {
		struct rb_node *node = rb_first(&sis->swap_extent_root);
		rb_erase(node, &sis->swap_extent_root);
		kfree(rb_entry(node, struct swap_extent, rb_node));
	}
	if (sis->flags & SWP_ACTIVATED) {
		// Cleared before the file system's hook runs, so a second call finds nothing left to
		// deactivate.
		sis->flags &= ~(unsigned long)SWP_ACTIVATED;
		struct address_space *mapping = sis->swap_file->f_mapping;
		if (mapping->a_ops->swap_deactivate)
			mapping->a_ops->swap_deactivate(sis->swap_file);
	}
}

// Extents do not overlap and are ordered by page, so one walk down the tree finds the only match.
// The start is inclusive and the end exclusive. An offset outside the area stops the kernel
// instead of giving a wrong block.
struct swap_extent *offset_to_swap_extent(struct swap_info_struct *sis, unsigned long offset)
{
	struct rb_node *node = sis->swap_extent_root.rb_node;
	while (node) {
		struct swap_extent *se = rb_entry(node, struct swap_extent, rb_node);
		if (offset < se->start_page)
			node = node->rb_left;
		else if (offset >= se->start_page + se->nr_pages)
			node = node->rb_right;
		else
			return se;
	}
	/* Extents cover every page of the area. */
	BUG();
}

static sector_t offset_to_block(struct swap_info_struct *sis, unsigned long offset)
{
	struct swap_extent *se = offset_to_swap_extent(sis, offset);
	// Blocks are page-sized, so page 20 in an extent that starts at page 16 and block 200 lies in
	// block 204.
	return se->start_block + (offset - se->start_page);
}

sector_t swap_folio_sector(struct folio *folio)
{
	struct swap_info_struct *sis = swp_swap_info(folio->swap);
	// Turns page-sized blocks into 512-byte sectors: with 4 kB pages block 204 is sector 1632.
	return offset_to_block(sis, swp_offset(folio->swap)) << (PAGE_SHIFT - 9);
}

/* --- Queries --- */

static bool swap_area_active(const struct swap_info_struct *si)
{
	// Both bits are needed: a record that is in use but not writable is still being set up or
	// already being taken down.
	return si && (READ_ONCE(si->flags) & (SWP_USED | SWP_WRITEOK)) == (SWP_USED | SWP_WRITEOK);
}

sector_t swapdev_block(int type, pgoff_t offset)
{
	struct swap_info_struct *si = swap_type_to_swap_info(type);
	// Zero stands for no such block here, so callers cannot tell a bad type from an inactive area.
	if (!swap_area_active(si))
		return 0;
	return offset_to_block(si, offset);
}

int swap_type_of(dev_t device, sector_t offset)
{
	if (!device)
		return -1;
	Guard<spinlock_t> g(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		if (!(si->flags & SWP_WRITEOK) || !si->bdev || device != si->bdev->bd_dev)
			continue;
		// An area is recognised by where its first page lies on the device, which tells apart
		// several swap files on one device. An enabled area has at least one extent, so rb_first
		// finds a node.
		struct swap_extent *se = rb_entry(rb_first(&si->swap_extent_root), struct swap_extent, rb_node);
		if (se->start_block == offset)
			return (int)type;
	}
	return -ENODEV;
}

int find_first_swap(dev_t *device)
{
	Guard<spinlock_t> g(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		if (!(si->flags & SWP_WRITEOK))
			continue;
		*device = si->bdev ? si->bdev->bd_dev : 0;
		// The lowest type number wins, regardless of priority.
		return (int)type;
	}
	return -ENODEV;
}

unsigned int count_swap_pages(int type, int free)
{
	if (type < 0 || (unsigned int)type >= READ_ONCE(nr_swapfiles))
		return 0;
	Guard<spinlock_t> g(&swap_lock);
	struct swap_info_struct *si = swap_info[type];
	unsigned int n = 0;
	if (si->flags & SWP_WRITEOK) {
		// Taken inside swap_lock, so the size and the used count belong to the same moment and the
		// difference cannot go below zero.
		Guard<spinlock_t> l(&si->lock);
		n = si->pages;
		if (free)
			n -= si->inuse_pages;
	}
	return n;
}

bool has_usable_swap(void)
{
	Guard<spinlock_t> g(&swap_lock);
	// The active list holds the enabled areas, full ones included, so this does not promise a free
	// slot.
	return !plist_head_empty(&swap_active_head);
}

/* Areas being set up or taken down are not in the global counters: their
 * used pages count as both free and total so the totals do not jump. */
void si_swapinfo(struct sysinfo *val)
{
	// The same number goes onto free and total, which leaves the difference between them, the used
	// swap, unchanged.
	long nr_to_be_unused = 0;
	Guard<spinlock_t> g(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
			nr_to_be_unused += READ_ONCE(si->inuse_pages);
	}
	val->freeswap = (unsigned long)(atomic_long_read(&nr_swap_pages) + nr_to_be_unused);
	val->totalswap = (unsigned long)(total_swap_pages + nr_to_be_unused);
}

/* --- Activation steps --- */

/* False when the bad-page count is too large to swap the list. */
static bool swab_header(union swap_header *h)
{
	h->info.version = __builtin_bswap32(h->info.version);
	h->info.last_page = __builtin_bswap32(h->info.last_page);
	h->info.nr_badpages = __builtin_bswap32(h->info.nr_badpages);
	// Tested after the swap and before the loop, since the count comes from the disk and would
	// otherwise index past the list.
	if (h->info.nr_badpages > MAX_SWAP_BADPAGES)
		return false;
	for (u32 i = 0; i < h->info.nr_badpages; i++)
		h->info.badpages[i] = __builtin_bswap32(h->info.badpages[i]);
	return true;
}

// Checks the header and returns how many slots the area has, counting the header's own, or zero to
// refuse it. It also resets the allocator's starting points in the record.
unsigned long read_swap_header(struct swap_info_struct *si, union swap_header *swap_header, struct inode *inode)
{
	if (memcmp(SWAP_HEADER_MAGIC, swap_header->magic.magic, 10)) {
		pr_err("Unable to find swap-space signature\n");
		return 0;
	}
	/* Formatted on a machine of the other byte order. */
	if (swap_header->info.version == 0x01000000u && !swab_header(swap_header))
		return 0;
	if (swap_header->info.version != 1) {
		pr_warn("Unable to handle swap header version %d\n", (int)swap_header->info.version);
		return 0;
	}

	// Slot 0 holds the header, so searches begin at 1.
	si->lowest_bit = 1;
	si->cluster_next = 1;
	si->cluster_nr = 0;

	const unsigned long limit = swapfile_maximum_size;
	const unsigned long last_page = swap_header->info.last_page;
	unsigned long maxpages;
	if (!last_page) {
		pr_warn("Empty swap-file\n");
		return 0;
	}
	// last_page is an index, not a count: 999 means 1000 pages if the limit allows that many. An
	// area larger than an entry can address is cut to the limit rather than refused.
	if (last_page > limit) {
		pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", limit << (PAGE_SHIFT - 10),
			last_page << (PAGE_SHIFT - 10));
		maxpages = limit;
	} else if (last_page < limit) {
		/* max must fit in 32 bits. */
		maxpages = last_page == 0xffffffffUL ? last_page : last_page + 1;
	} else {
		maxpages = limit;
	}
	si->highest_bit = (unsigned int)(maxpages - 1);
	if (!maxpages)
		return 0;
	// A size of zero skips the comparison. Otherwise a header claiming more pages than exist would
	// lead to writes past the end.
	const loff_t size_pages = i_size_read(inode) >> PAGE_SHIFT;
	if (size_pages && size_pages < (loff_t)maxpages) {
		pr_warn("Swap area shorter than signature indicates\n");
		return 0;
	}
	/* A file's bad pages would be the file system's business. */
	if (swap_header->info.nr_badpages && S_ISREG(inode->i_mode))
		return 0;
	// Headers in native byte order did not pass through swab_header, so the count is bounded here
	// before setup_swap_map walks the list.
	if (swap_header->info.nr_badpages > MAX_SWAP_BADPAGES)
		return 0;
	return maxpages;
}

int setup_swap_map(struct swap_info_struct *si, union swap_header *swap_header, unsigned char *swap_map,
		   unsigned long maxpages)
{
	// Marks the header slot as bad so that it is not handed out. si->pages must already hold the
	// usable count, as the loop only subtracts from it.
	swap_map[0] = SWAP_MAP_BAD;
	for (u32 i = 0; i < swap_header->info.nr_badpages; i++) {
		const unsigned long page_nr = swap_header->info.badpages[i];
		if (page_nr == 0 || page_nr > swap_header->info.last_page)
			return -EINVAL;
		// In a truncated area a bad page may lie beyond the slots in use. It is a legal entry but
		// has no place in the map and does not lower the count.
		if (page_nr < maxpages) {
			swap_map[page_nr] = SWAP_MAP_BAD;
			si->pages--;
		}
	}
	if (!si->pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	return 0;
}

/* The node of the area's device, or none. */
static int swap_node(struct swap_info_struct *si)
{
	struct block_device *bdev = si->bdev;
	// A swap file has no device of its own here, so the one under its file system decides the
	// node.
	if (!bdev && si->swap_file) {
		struct inode *inode = si->swap_file->f_mapping->host;
		bdev = inode->i_sb ? inode->i_sb->s_bdev : nullptr;
	}
	return bdev && bdev->bd_disk ? bdev->bd_disk->node_id : NUMA_NO_NODE;
}

void setup_swap_info(struct swap_info_struct *si, int prio, unsigned char *swap_map,
		     struct swap_cluster_info *cluster_info, unsigned long *zeromap)
{
	// Automatic priorities count down: least_priority starts at -1, so the first area gets -2 and
	// the next -3, and earlier areas are used first.
	si->prio = (short)(prio >= 0 ? prio : --least_priority);
	/* The lists are sorted by ascending key: the negated priority. */
	si->list.prio = -si->prio;
	const int node = swap_node(si);
	// Automatic areas have keys from 2 upwards and given priorities keys of 0 or below. Key 1 on
	// the device's own node therefore beats the other automatic areas but not one with a given
	// priority.
	for (int nid = 0; nid < (int)nr_node_ids; nid++) {
		/* An automatic priority prefers the device's own node. */
		si->avail_lists[nid].prio = (prio < 0 && nid == node) ? 1 : -si->prio;
	}
	si->swap_map = swap_map;
	si->cluster_info = cluster_info;
	si->zeromap = zeromap;
}

void add_to_avail_list(struct swap_info_struct *si)
{
	Guard<spinlock_t> g(&swap_avail_lock);
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		plist_add(&si->avail_lists[nid], &swap_avail_heads[nid]);
}

// For callers that already hold swap_avail_lock; the area must be on all of the lists.
void __del_from_avail_list(struct swap_info_struct *si)
{
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		plist_del(&si->avail_lists[nid], &swap_avail_heads[nid]);
}

// Makes an area count: from here its slots are in the totals and it can be chosen. The total and
// the active list have no lock of their own here, so the caller must hold swap_lock.
void _enable_swap_info(struct swap_info_struct *si)
{
	si->flags |= SWP_WRITEOK;
	atomic_long_add(si->pages, &nr_swap_pages);
	total_swap_pages += si->pages;
	plist_add(&si->list, &swap_active_head);
	// A highest_bit of zero marks a full area. It stays off the lists until swap_range_free
	// returns a slot and puts it there.
	if (si->highest_bit)
		add_to_avail_list(si);
}

} // extern "C"
