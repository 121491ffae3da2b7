// Switching swap areas on and off: the swapon and swapoff calls, the
// extent map of a block device or a plain file, and discard at start.
#include <korvu/bitmap.h>
#include <korvu/blkdev.h>
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/guard.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/memcontrol.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/syscalls.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/fcntl.h>

namespace {

// Turns a block device or regular file into a swap area and back again. swapon claims a record
// with alloc_swap_info, opens the file and lets swapon_area check it, map its extents, allocate
// the per-slot tables and enable it; swapoff undoes this in reverse, first stopping new
// allocations, then emptying the area, waiting out its users and freeing the tables. Records stay
// in swap_info for reuse, with flags under swap_lock telling whether one is taken. Where locks
// nest, the order is swapon_mutex, swap_lock, the area's lock, swap_avail_lock. O_EXCL here claims
// a block device exclusively.
constexpr int SWAPON_OPEN_FLAGS = O_RDWR | O_LARGEFILE | O_EXCL;
// No O_EXCL: the file swapon left open still holds the exclusive claim on a block device.
constexpr int SWAPOFF_OPEN_FLAGS = O_RDWR | O_LARGEFILE;

// Returns a record marked SWP_USED, which reserves its type until the flags are cleared, or an
// error pointer. The lowest free type wins: with types 0 to 2 known and 1 switched off, it returns
// the old record of type 1.
struct swap_info_struct *alloc_swap_info(void)
{
	const size_t size = sizeof(struct swap_info_struct) + nr_node_ids * sizeof(struct plist_node);
	// Allocated before the lock is taken, since GFP_KERNEL may sleep; if an old record turns out
	// to be free, this one is thrown away. The plist nodes for avail_lists, one per node id, lie
	// behind the struct.
	struct swap_info_struct *p = static_cast<struct swap_info_struct *>(kvzalloc(size, GFP_KERNEL));
	if (!p)
		return static_cast<struct swap_info_struct *>(ERR_PTR(-ENOMEM));
	// Starts dead, so no reference can be taken until enable_swap_info resurrects it.
	if (percpu_ref_init(&p->users, swap_users_ref_free, PERCPU_REF_INIT_DEAD, GFP_KERNEL)) {
		kvfree(p);
		return static_cast<struct swap_info_struct *>(ERR_PTR(-ENOMEM));
	}

	struct swap_info_struct *defer = nullptr;
	unsigned int type;
	{
		Guard<spinlock_t> g(&swap_lock);
		for (type = 0; type < nr_swapfiles; type++)
			if (!(swap_info[type]->flags & SWP_USED))
				break;
		if (type >= MAX_SWAPFILES) {
			g.unlock();
			percpu_ref_exit(&p->users);
			kvfree(p);
			return static_cast<struct swap_info_struct *>(ERR_PTR(-EPERM));
		}
		if (type >= nr_swapfiles) {
			p->type = (signed char)type;
			/* Published zeroed with its type: lock-free readers see a
			 * whole record. */
			smp_store_release(&swap_info[type], p);
			// Raised after the pointer is stored, so the search above finds a record at every
			// index below nr_swapfiles.
			nr_swapfiles++;
		} else {
			/* The old record keeps its type and its reference, which
			 * the last swapoff left dead. */
			defer = p;
			p = swap_info[type];
		}
		p->swap_extent_root = RB_ROOT;
		plist_node_init(&p->list, 0);
		for (int nid = 0; nid < (int)nr_node_ids; nid++)
			plist_node_init(&p->avail_lists[nid], 0);
		// Set before swap_lock is dropped, so a parallel swapon picks another type.
		p->flags = SWP_USED;
	}
	if (defer) {
		percpu_ref_exit(&defer->users);
		kvfree(defer);
	}
	spin_lock_init(&p->lock);
	spin_lock_init(&p->cont_lock);
	init_completion(&p->comp);
	INIT_WORK(&p->discard_work, swap_discard_work);
	INIT_WORK(&p->reclaim_work, swap_reclaim_work);
	INIT_LIST_HEAD(&p->discard_clusters);
	INIT_LIST_HEAD(&p->free_clusters);
	INIT_LIST_HEAD(&p->full_clusters);
	for (int i = 0; i < SWAP_NR_ORDERS; i++) {
		INIT_LIST_HEAD(&p->nonfull_clusters[i]);
		INIT_LIST_HEAD(&p->frag_clusters[i]);
	}
	return p;
}

int claim_swapfile(struct swap_info_struct *si, struct inode *inode)
{
	if (S_ISBLK(inode->i_mode)) {
		si->bdev = I_BDEV(inode);
		/* Zoned devices take writes only at a zone's write pointer. */
		if (si->bdev->bd_queue && (si->bdev->bd_queue->limits.features & QUEUE_FEAT_ZONED))
			return -EINVAL;
		// A device is its own bdev; a regular file borrows the one under its file system, which
		// may be null.
		si->flags |= SWP_BLKDEV;
	} else if (S_ISREG(inode->i_mode)) {
		si->bdev = inode->i_sb->s_bdev;
	}
	return 0;
}

int setup_swap_extents(struct swap_info_struct *sis, sector_t *span)
{
	struct file *swap_file = sis->swap_file;
	struct address_space *mapping = swap_file->f_mapping;
	struct inode *inode = mapping->host;

	if (S_ISBLK(inode->i_mode)) {
		// A device is one straight run: page 0 of the area is block 0 of the disk.
		int ret = add_swap_extent(sis, 0, sis->max, 0);
		*span = sis->pages;
		return ret;
	}
	if (mapping->a_ops->swap_activate) {
		int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
		if (ret < 0)
			return ret;
		sis->flags |= SWP_ACTIVATED;
		/* Requests to the file system's own swap operation come from
		 * a pool, so that swap-out under pressure cannot fail. */
		if ((sis->flags & SWP_FS_OPS) && sio_pool_init() != 0) {
			destroy_swap_extents(sis);
			return -ENOMEM;
		}
		// Zero or more is the number of extents, which swapon_area prints.
		return ret;
	}
	return generic_swapfile_activate(sis, swap_file, span);
}

/* The whole area but its header, extent by extent. */
int discard_swap(struct swap_info_struct *si)
{
	int err = 0;
	bool first = true;
	for (struct rb_node *node = rb_first(&si->swap_extent_root); node; node = rb_next(node)) {
		struct swap_extent *se = rb_entry(node, struct swap_extent, rb_node);
		// Extents count in pages, discards in 512-byte sectors: with 4 KiB pages, block 10 starts
		// at sector 80.
		sector_t start = se->start_block << (PAGE_SHIFT - 9);
		sector_t nr = (sector_t)se->nr_pages << (PAGE_SHIFT - 9);
		if (first) {
			first = false;
			// The first extent holds the header page, which must survive. A first extent of one
			// page at sector 80 becomes sector 88 with length 0 and is skipped.
			start += PAGE_SIZE >> 9;
			nr -= PAGE_SIZE >> 9;
			if (!nr)
				continue;
		}
		err = blkdev_issue_discard(si->bdev, start, nr, GFP_KERNEL);
		if (err)
			break;
		cond_resched();
	}
	return err;
}

void enable_swap_info(struct swap_info_struct *si, int prio, unsigned char *swap_map,
		      struct swap_cluster_info *cluster_info, unsigned long *zeromap)
{
	{
		// The fields are filled in first, then the reference comes alive, and only then does the
		// area go on the lists, so whoever finds it there can take a reference.
		Guard<spinlock_t> g(&swap_lock);
		Guard<spinlock_t> l(&si->lock);
		setup_swap_info(si, prio, swap_map, cluster_info, zeromap);
	}
	/* From here get_swap_device succeeds on the area's entries. */
	percpu_ref_resurrect(&si->users);
	Guard<spinlock_t> g(&swap_lock);
	Guard<spinlock_t> l(&si->lock);
	_enable_swap_info(si);
}

void reinsert_swap_info(struct swap_info_struct *si)
{
	// Puts back an area that could not be emptied, with the tables it still owns. Its reference
	// was never killed, so none is resurrected here.
	Guard<spinlock_t> g(&swap_lock);
	Guard<spinlock_t> l(&si->lock);
	setup_swap_info(si, si->prio, si->swap_map, si->cluster_info, si->zeromap);
	_enable_swap_info(si);
}

void swaps_changed(void)
{
	// Counted before the wake-up, so a woken poller finds the new value.
	atomic_inc(&proc_poll_event);
	wake_up_interruptible(&proc_poll_wait);
}

/* Returns the error, or 0 with the area enabled. */
int swapon_area(struct swap_info_struct *si, struct filename *name, struct file *swap_file, int swap_flags)
{
	struct address_space *mapping = swap_file->f_mapping;
	struct inode *inode = mapping->host;
	si->swap_file = swap_file;

	int error = claim_swapfile(si, inode);
	if (error)
		return error;

	// Held until return, so the swapfile test below and the setting of S_SWAPFILE are one step
	// against another swapon of the same file.
	Guard<struct rw_semaphore, Write> ilock(&inode->i_rwsem);
	struct dentry *dentry = swap_file->f_path.dentry;
	if (d_unlinked(dentry) || cant_mount(dentry))
		return -ENOENT;
	if (IS_SWAPFILE(inode))
		return -EBUSY;
	if (inode->i_flags & S_ENCRYPTED) {
		pr_warn_once("Filesystem-level encrypted swapfile '%s' is unsupported. Create a loop device over it, or use dm-crypt\n",
			     name->name);
		return -EINVAL;
	}
	if (!mapping->a_ops->read_folio)
		return -EINVAL;
	// Page 0 holds the swap header; the reference is kept until the end because setup_swap_map and
	// setup_clusters read it too.
	struct folio *folio = read_cache_folio(mapping, 0, nullptr, swap_file);
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	union swap_header *header = static_cast<union swap_header *>(folio_address(folio));

	unsigned char *swap_map = nullptr;
	unsigned long *zeromap = nullptr;
	struct swap_cluster_info *cluster_info = nullptr;
	bool rotate = false;
	int nr_extents = 0;
	sector_t span = 0;
	unsigned long maxpages = read_swap_header(si, header, inode);
	if (!maxpages) {
		error = -EINVAL;
		goto bad;
	}
	si->max = (unsigned int)maxpages;
	// The header page is no usable slot: 1000 pages give max 1000 and pages 999.
	si->pages = (unsigned int)(maxpages - 1);
	nr_extents = setup_swap_extents(si, &span);
	if (nr_extents < 0) {
		error = nr_extents;
		goto bad;
	}
	if (si->pages != si->max - 1) {
		pr_err("swap:%u != (max:%u - 1)\n", si->pages, si->max);
		error = -EINVAL;
		goto bad;
	}
	// Read again because mapping the extents may have shortened the area, as
	// generic_swapfile_activate does; the tables below must match the new length.
	maxpages = si->max;

	// One byte per slot for its use count; zeromap below has one bit per slot.
	swap_map = static_cast<unsigned char *>(vzalloc(maxpages));
	if (!swap_map) {
		error = -ENOMEM;
		goto bad;
	}
	error = swap_cgroup_swapon(si->type, maxpages);
	if (error)
		goto bad;
	error = setup_swap_map(si, header, swap_map, maxpages);
	if (error)
		goto bad;
	zeromap = bitmap_zalloc((unsigned int)maxpages, GFP_KERNEL);
	if (!zeromap) {
		error = -ENOMEM;
		goto bad;
	}

	if (si->bdev && si->bdev->bd_queue) {
		const struct queue_limits *lim = &si->bdev->bd_queue->limits;
		if (lim->features & QUEUE_FEAT_STABLE_WRITES)
			si->flags |= SWP_STABLE_WRITES;
		if (lim->features & QUEUE_FEAT_SYNCHRONOUS)
			si->flags |= SWP_SYNCHRONOUS_IO;
		// Clusters are set up for non-rotational devices alone. An area on a rotating disk, or
		// without a known queue, is counted in nr_rotate_swap instead.
		if (!(lim->features & QUEUE_FEAT_ROTATIONAL)) {
			si->flags |= SWP_SOLIDSTATE;
			cluster_info = setup_clusters(si, header, maxpages);
			if (IS_ERR(cluster_info)) {
				error = (int)PTR_ERR(cluster_info);
				// Cleared so that the cleanup does not free an error pointer.
				cluster_info = nullptr;
				goto bad;
			}
		} else {
			rotate = true;
		}
	} else {
		rotate = true;
	}
	if (rotate)
		atomic_inc(&nr_rotate_swap);

	if ((swap_flags & SWAP_FLAG_DISCARD) && si->bdev && si->bdev->bd_queue &&
	    si->bdev->bd_queue->limits.max_discard_sectors) {
		// Both kinds of discard are on by default: SWAP_FLAG_DISCARD_ONCE leaves the one at start,
		// SWAP_FLAG_DISCARD_PAGES the one for freed slots.
		si->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
		if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
			si->flags &= ~(unsigned long)SWP_PAGE_DISCARD;
		else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
			si->flags &= ~(unsigned long)SWP_AREA_DISCARD;
		if (si->flags & SWP_AREA_DISCARD) {
			// A failed discard is logged and the area is used all the same.
			int err = discard_swap(si);
			if (err)
				pr_err("swapon: discard_swap(%p): %d\n", si, err);
		}
	}

	error = init_swap_address_space((unsigned int)si->type, maxpages);
	if (error)
		goto bad;

	// The mark goes on first, then direct I/O under way is waited for and dirty pages are written
	// out, so that no earlier file write lands on the blocks once they hold swapped pages.
	inode->i_flags |= S_SWAPFILE;
	inode_dio_wait(inode);
	error = filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
	if (error) {
		// Undone here because the cleanup at bad covers neither the mark nor the address space.
		inode->i_flags &= ~S_SWAPFILE;
		exit_swap_address_space((unsigned int)si->type);
		goto bad;
	}

	{
		// Keeps readers of /proc/swaps out while the area appears.
		Guard<struct mutex> m(&swapon_mutex);
		// Without SWAP_FLAG_PREFER the priority is -1, and negative priorities are the automatic
		// ones.
		const int prio = (swap_flags & SWAP_FLAG_PREFER) ? (swap_flags & SWAP_FLAG_PRIO_MASK) : -1;
		enable_swap_info(si, prio, swap_map, cluster_info, zeromap);
		pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s\n",
			si->pages << (PAGE_SHIFT - 10), name->name, si->prio, nr_extents,
			(unsigned long long)span << (PAGE_SHIFT - 10), (si->flags & SWP_SOLIDSTATE) ? "SS" : "",
			(si->flags & SWP_DISCARDABLE) ? "D" : "", (si->flags & SWP_AREA_DISCARD) ? "s" : "",
			(si->flags & SWP_PAGE_DISCARD) ? "c" : "");
	}
	swaps_changed();
	folio_put(folio);
	return 0;

// Reached from any stage after the header was read: tables not yet allocated are still null, which
// the free calls accept, and rotate tells whether the counter was raised. The file and the record
// are left to the caller.
bad:
	free_clusters_percpu(si);
	destroy_swap_extents(si);
	swap_cgroup_swapoff(si->type);
	kvfree(cluster_info);
	vfree(swap_map);
	bitmap_free(zeromap);
	if (rotate)
		atomic_dec(&nr_rotate_swap);
	folio_put(folio);
	return error;
}

} // namespace

extern "C" {

/* Every page-aligned, page-long run of blocks of the file that lies in
 * one piece on the disk; a hole refuses the file. */
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span)
{
	struct inode *inode = swap_file->f_mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	// With 1 KiB blocks and 4 KiB pages this is 4.
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	const sector_t last_block = (sector_t)(i_size_read(inode) >> blkbits);
	sector_t probe_block = 0;
	unsigned long page_no = 0;
	sector_t lowest_block = ~(sector_t)0, highest_block = 0;
	int nr_extents = 0;
	int ret = 0;

	while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
		cond_resched();
		sector_t first_block = probe_block;
		// bmap replaces the file block with its disk block; 0 means a hole.
		ret = bmap(inode, &first_block);
		if (ret || !first_block)
			goto bad_bmap;
		// A page must start on a page boundary of the disk. With 4 blocks per page, disk block 101
		// is refused (101 & 3 is 1) and the search moves on by one file block; 104 would do.
		if (first_block & (blocks_per_page - 1)) {
			probe_block++;
			continue;
		}
		bool contiguous = true;
		for (unsigned int i = 1; i < blocks_per_page; i++) {
			sector_t block = probe_block + i;
			ret = bmap(inode, &block);
			if (ret || !block)
				goto bad_bmap;
			if (block != first_block + i) {
				contiguous = false;
				break;
			}
		}
		if (!contiguous) {
			probe_block++;
			continue;
		}
		// From blocks to pages: disk block 104 becomes page 26.
		first_block >>= (PAGE_SHIFT - blkbits);
		// The header page is left out of the span.
		if (page_no) {
			if (first_block < lowest_block)
				lowest_block = first_block;
			if (first_block > highest_block)
				highest_block = first_block;
		}
		ret = add_swap_extent(sis, page_no, 1, first_block);
		if (ret < 0)
			return ret;
		nr_extents += ret;
		page_no++;
		probe_block += blocks_per_page;
	}
	*span = 1 + highest_block - lowest_block;
	// At least one page is assumed, so that the subtractions below cannot wrap below zero.
	if (page_no == 0)
		page_no = 1;
	// The area shrinks to the pages that could be mapped: 990 of them give max 990, pages 989 and
	// highest_bit 989.
	sis->max = (unsigned int)page_no;
	sis->pages = (unsigned int)(page_no - 1);
	sis->highest_bit = (unsigned int)(page_no - 1);
	return nr_extents;

bad_bmap:
	pr_err("swapon: swapfile has holes\n");
	return -EINVAL;
}

SYSCALL_DEFINE2(swapon, const char __user *, specialfile, int, swap_flags)
{
	if (swap_flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Without the per-node lists there is nowhere to enable an area.
	if (!swap_avail_heads)
		return -ENOMEM;

	struct swap_info_struct *si = alloc_swap_info();
	if (IS_ERR(si))
		return PTR_ERR(si);

	struct filename *name = getname(specialfile);
	if (IS_ERR(name)) {
		Guard<spinlock_t> g(&swap_lock);
		// Clearing the flags gives the record back for reuse; it is not freed, since swap_info
		// still points to it.
		si->flags = 0;
		return PTR_ERR(name);
	}
	struct file *swap_file = file_open_name(name, SWAPON_OPEN_FLAGS, 0);
	if (IS_ERR(swap_file)) {
		{
			Guard<spinlock_t> g(&swap_lock);
			si->flags = 0;
		}
		putname(name);
		return PTR_ERR(swap_file);
	}
	// On success the area keeps swap_file open, and swapoff closes it.
	int error = swapon_area(si, name, swap_file, swap_flags);
	if (error) {
		{
			Guard<spinlock_t> g(&swap_lock);
			si->swap_file = nullptr;
			si->flags = 0;
		}
		filp_close(swap_file, nullptr);
	}
	putname(name);
	if (!error)
		enable_swap_slots_cache();
	return error;
}

SYSCALL_DEFINE1(swapoff, const char __user *, specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct filename *name = getname(specialfile);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct file *victim = file_open_name(name, SWAPOFF_OPEN_FLAGS, 0);
	if (IS_ERR(victim)) {
		putname(name);
		return PTR_ERR(victim);
	}
	struct address_space *mapping = victim->f_mapping;
	struct swap_info_struct *p = nullptr;
	{
		Guard<spinlock_t> g(&swap_lock);
		struct swap_info_struct *it;
		plist_for_each_entry(it, &swap_active_head, list) {
			// Compared by mapping, so another path to the same file finds the area too.
			if ((it->flags & SWP_WRITEOK) && it->swap_file->f_mapping == mapping) {
				p = it;
				break;
			}
		}
	}
	int err = -EINVAL;
	if (!p)
		goto out;
	/* The memory must be able to hold what comes back. */
	if (security_vm_enough_memory_mm(current->mm, p->pages)) {
		err = -ENOMEM;
		goto out;
	}
	// The charge was just a test and is given back at once.
	vm_unacct_memory(p->pages);

	{
		Guard<spinlock_t> g(&swap_lock);
		Guard<spinlock_t> l(&p->lock);
		{
			Guard<spinlock_t> a(&swap_avail_lock);
			__del_from_avail_list(p);
		}
		if (p->prio < 0) {
			/* The automatic priorities after it close the gap. */
			struct swap_info_struct *si = p;
			// With priorities -2, -3 and -4, removing -3 turns -4 into -3. The list keys move the
			// opposite way because plists sort ascending. The walk starts from p, so p must still
			// be linked.
			list_for_each_entry_continue(si, &swap_active_head.node_list, list.node_list) {
				si->prio++;
				si->list.prio--;
				for (int nid = 0; nid < (int)nr_node_ids; nid++)
					if (si->avail_lists[nid].prio != 1)
						si->avail_lists[nid].prio--;
			}
			least_priority++;
		}
		plist_del(&p->list, &swap_active_head);
		atomic_long_sub(p->pages, &nr_swap_pages);
		total_swap_pages -= p->pages;
		// Without SWP_WRITEOK a second swapoff no longer finds the area.
		p->flags &= ~(unsigned long)SWP_WRITEOK;
	}

	/* No cached slot of the area may outlive it. */
	disable_swap_slots_cache_lock();
	err = try_to_unuse((unsigned int)p->type);
	if (err) {
		// The area goes back into service before the slot cache is turned on again.
		reinsert_swap_info(p);
		reenable_swap_slots_cache_unlock();
		goto out;
	}
	reenable_swap_slots_cache_unlock();

	/* No get_swap_device user and no lock-free reader of the area is
	 * left after this. */
	percpu_ref_kill(&p->users);
	// The order matters: killing the reference stops new users, the grace period and the
	// completion wait for old ones, and then the queued work is finished before anything it may
	// use is freed.
	synchronize_rcu();
	wait_for_completion(&p->comp);
	flush_work(&p->discard_work);
	flush_work(&p->reclaim_work);

	destroy_swap_extents(p);
	if (p->flags & SWP_CONTINUED)
		free_swap_count_continuations(p);
	// Matches the areas for which swapon_area raised the counter.
	if (!p->bdev || !(p->flags & SWP_SOLIDSTATE))
		atomic_dec(&nr_rotate_swap);

	struct file *swap_file;
	unsigned char *swap_map;
	unsigned long *zeromap;
	struct swap_cluster_info *cluster_info;
	{
		// Keeps /proc/swaps from showing swap_file while it is taken away.
		Guard<struct mutex> m(&swapon_mutex);
		for (;;) {
			Guard<spinlock_t> g(&swap_lock);
			Guard<spinlock_t> l(&p->lock);
			p->highest_bit = 0;
			/* Scans still running see the area full and leave. */
			if (p->flags < SWP_SCANNING) {
				// The pointers are taken out under the locks and freed after them, as vfree may
				// sleep.
				swap_file = p->swap_file;
				swap_map = p->swap_map;
				zeromap = p->zeromap;
				cluster_info = p->cluster_info;
				p->swap_file = nullptr;
				p->swap_map = nullptr;
				p->zeromap = nullptr;
				p->cluster_info = nullptr;
				p->max = 0;
				break;
			}
			// Both spinlocks must be dropped before sleeping; the next round takes them again and
			// repeats the test.
			l.unlock();
			g.unlock();
			schedule_timeout_uninterruptible(1);
		}
	}
	free_clusters_percpu(p);
	vfree(swap_map);
	bitmap_free(zeromap);
	kvfree(cluster_info);
	swap_cgroup_swapoff(p->type);
	exit_swap_address_space((unsigned int)p->type);
	{
		struct inode *inode = swap_file->f_mapping->host;
		// The same lock under which swapon_area tests and sets the mark.
		Guard<struct rw_semaphore, Write> ilock(&inode->i_rwsem);
		inode->i_flags &= ~S_SWAPFILE;
	}
	filp_close(swap_file, nullptr);
	{
		Guard<spinlock_t> g(&swap_lock);
		// Comes last: from here alloc_swap_info may hand the record to a new swapon.
		p->flags = 0;
	}
	swaps_changed();
	err = 0;
out:
	// This is the file opened by this call, apart from the swap_file that swapon had left open.
	filp_close(victim, nullptr);
	putname(name);
	return err;
}

} // extern "C"
