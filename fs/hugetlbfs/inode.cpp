// hugetlbfs: files that are sequences of huge pages of the mount's size,
// kept only in memory, filled by faults or fallocate and mapped with
// mmap; never written with write(2). One internal mount per size serves
// huge-page shared memory, anonymous mappings and memfds.
//
// A regular file's reservation map lives in the private word of the
// address space embedded in its inode. Truncation and hole punching hold
// the inode lock; per page they take the fault mutex of its index, then
// the folio lock, so no fault can bring the page back meanwhile.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/kdev_t.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_parser.h>
#include <korvu/attr.h>
#include <korvu/highmem.h>
#include <korvu/hugetlb_inode.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/shm.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>
#include <arch/cpufeature.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/falloc.h>
#include <uapi/korvu/memfd.h>
#include <uapi/korvu/mman.h>

#include "../../mm/hugetlb_internal.h"

// Mount options are gathered in a context, turned into huge-page counts when the tree is
// requested, and copied into a per-superblock record that inode allocation, statfs and option
// display read later. Pages enter a file here through fallocate and leave through
// remove_inode_hugepages, which truncation, hole punching and eviction share. Two index units are
// in use: the page cache and the region tree count small pages, while fault mutexes and
// reservations count huge pages, so most paths shift between them. At boot the inode cache is
// created first, then the type is registered, then the internal mounts that hugetlb_file_setup
// draws on are made.
constexpr unsigned long HUGETLBFS_MAGIC = 0x958458f6;
constexpr int HUGETLBFS_STACK_DEPTH = 2;

// NO_SIZE stays lowest because hugetlbfs_validate tests for a given maximum with "> NO_SIZE".
enum hugetlbfs_size_type { NO_SIZE, SIZE_STD, SIZE_PERCENT };

// Options of one mount in the making. It hangs off fs_private from hugetlbfs_init_fs_context until
// hugetlbfs_fs_context_free, and hugetlbfs_fill_super copies what the superblock needs, so nothing
// points here afterwards.
struct hugetlbfs_fs_context {
	struct hstate *hstate;
	// The raw number as typed, either bytes or a percentage according to max_val_type. It cannot
	// be turned into pages while options are still being parsed, because a later pagesize option
	// may change hstate.
	unsigned long long max_size_opt;
	unsigned long long min_size_opt;
	// Filled in by hugetlbfs_validate from max_size_opt; -1 means no limit.
	long max_hpages;
	// -1 means no limit. The root directory takes one of these, so a mount with nr_inodes=3 has
	// room for two more inodes.
	long nr_inodes;
	long min_hpages;
	enum hugetlbfs_size_type max_val_type;
	enum hugetlbfs_size_type min_val_type;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};


static struct kmem_cache *hugetlbfs_inode_cachep;
// Internal mounts, indexed by hstate_index. A slot stays null when mounting that size failed, and
// hugetlb_file_setup then answers -ENOENT.
static struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];

enum hugetlb_param {
	Opt_gid,
	Opt_min_size,
	Opt_mode,
	Opt_nr_inodes,
	Opt_pagesize,
	Opt_size,
	Opt_uid,
};

extern "C" const struct fs_parameter_spec hugetlb_fs_parameters[] = {
	fsparam_gid("gid", Opt_gid),	       fsparam_string("min_size", Opt_min_size),
	fsparam_u32oct("mode", Opt_mode),      fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("pagesize", Opt_pagesize), fsparam_string("size", Opt_size),
	fsparam_uid("uid", Opt_uid),	       {},
};

/* A hugetlbfs file, or a shared-memory segment's file over one. */
extern "C" bool is_file_hugepages(const struct file *file)
{
	// The operations table identifies the file system's own files, so a file opened with a
	// different table is not recognised by the first test.
	return file->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages((struct file *)file);
}

extern "C" unsigned long hugetlb_file_page_size(struct file *file) { return huge_page_size(hstate_file(file)); }

/* ---- inodes ---- */

static struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	struct hugetlbfs_inode_info *p;

	// A negative count means no limit and is not changed by either allocation or destruction, so
	// testing it without the lock is enough to tell limited from unlimited. A limited count is
	// tested for zero again under the lock before it is lowered, so it cannot fall below zero.
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		if (unlikely(!sbinfo->free_inodes)) {
			spin_unlock(&sbinfo->stat_lock);
			return nullptr;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	p = (struct hugetlbfs_inode_info *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (unlikely(!p)) {
		// The slot was taken before the memory was asked for, so a failed allocation has to give
		// it back or the mount would lose one inode for good.
		if (sbinfo->free_inodes >= 0) {
			spin_lock(&sbinfo->stat_lock);
			sbinfo->free_inodes++;
			spin_unlock(&sbinfo->stat_lock);
		}
		return nullptr;
	}
	return &p->vfs_inode;
}

// Returns the inode's slot to the mount's count at once, while hugetlbfs_free_inode releases the
// memory separately. The VFS delays that second call past an RCU grace period, since lockless path
// walks may still be looking at the inode.
static void hugetlbfs_destroy_inode(struct inode *inode)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);

	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
}

static void hugetlbfs_free_inode(struct inode *inode) { kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode)); }

static struct inode *hugetlbfs_get_inode(struct super_block *sb, struct mnt_idmap *idmap, struct inode *dir,
					 umode_t mode, dev_t dev)
{
	// Stays null for directories and special files, which hold no huge pages.
	// hugetlbfs_evict_inode therefore tests for null before dropping the map.
	struct resv_map *resv_map = nullptr;
	struct inode *inode;

	if (S_ISREG(mode) || S_ISLNK(mode)) {
		resv_map = resv_map_alloc();
		if (!resv_map)
			return nullptr;
	}
	// The map is allocated before the inode, so a failure on this line needs only the map's
	// reference dropped. This call arrives at hugetlbfs_alloc_inode, which also fails when the
	// mount's inode limit is used up; callers see the same null for both reasons.
	inode = new_inode(sb);
	if (!inode) {
		if (resv_map)
			kref_put(&resv_map->refs, resv_map_release);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(idmap, inode, dir, mode);
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	simple_inode_init_ts(inode);
	// From here the inode owns the map's reference, and hugetlbfs_evict_inode drops it.
	inode->i_mapping->i_private_data = resv_map;
	// With F_SEAL_SEAL set, further seals cannot be added, so an ordinary file starts out closed
	// to sealing.
	HUGETLBFS_I(inode)->seals = F_SEAL_SEAL;
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A directory also counts its own "." entry, so its link count begins at 2. The matching
		// ".." link on the parent is added in hugetlbfs_mkdir.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	default:
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

/* ---- removing pages ---- */

static void hugetlb_vmdelete_list(struct rb_root_cached *root, pgoff_t start, pgoff_t end, unsigned int zap_flags)
{
	struct vm_area_struct *vma;

	/* end 0 means to the end of the file. */
	vma_interval_tree_foreach(vma, root, start, end ? end - 1 : ULONG_MAX) {
		// Both callers hold i_mmap_rwsem for writing, which keeps the tree still during the walk.
		// The part of the region to unmap is the overlap of its own file range with start to end,
		// both counted in small pages.
		unsigned long v_start, v_end;

		/* A busy region's pages are dealt with page by page later. */
		if (!hugetlb_vma_trylock_write(vma))
			continue;
		v_start = vma->vm_start;
		if (start > vma->vm_pgoff)
			v_start += (start - vma->vm_pgoff) << PAGE_SHIFT;
		if (!end) {
			v_end = vma->vm_end;
		} else {
			// The end is worked out from the file offset and then cut to the region, because the
			// range may run past what this region maps. With 4 KB small pages, a region at
			// 0x40000000 with vm_pgoff 512 and end 1024 gives 0x40200000.
			v_end = ((end - vma->vm_pgoff) << PAGE_SHIFT) + vma->vm_start;
			if (v_end > vma->vm_end)
				v_end = vma->vm_end;
		}
		unmap_hugepage_range(vma, v_start, v_end, nullptr, zap_flags);
		hugetlb_vma_unlock_write(vma);
	}
}

/* Unmaps a folio that is still mapped from every region of its file.
 * Caller holds the fault mutex of its index and the folio lock. */
static void hugetlb_unmap_file_folio(struct hstate *h, struct address_space *mapping, struct folio *folio,
				     pgoff_t index)
{
	struct rb_root_cached *root = &mapping->i_mmap;
	unsigned long sz = huge_page_size(h);
	struct vm_area_struct *vma;

retry:
	down_write(&mapping->i_mmap_rwsem);
	// Looking up the folio's first small page is enough: hugetlbfs_file_mmap accepts only offsets
	// on huge-page boundaries, so a region mapping some part of the folio also maps its start.
	vma_interval_tree_foreach(vma, root, index, index) {
		unsigned long v_start = vma->vm_start + ((index - vma->vm_pgoff) << PAGE_SHIFT);

		if (!hugetlb_vma_trylock_write(vma)) {
			/* The region is busy elsewhere: wait for it outside
			 * i_mmap_rwsem, which ranks below its lock. */
			up_write(&mapping->i_mmap_rwsem);
			hugetlb_vma_lock_write(vma);
			hugetlb_vma_unlock_write(vma);
			goto retry;
		}
		unmap_hugepage_range(vma, v_start, v_start + sz, nullptr, HUGETLB_ZAP_DROP_MARKER);
		hugetlb_vma_unlock_write(vma);
	}
	up_write(&mapping->i_mmap_rwsem);
}

static void remove_inode_hugepages(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct hstate *h = hstate_inode(inode);
	struct address_space *mapping = &inode->i_data;
	// Start and end are in small pages here, matching the page cache. The range excludes end,
	// while filemap_get_folios takes an inclusive last index, hence the "end - 1" below.
	const pgoff_t end = (pgoff_t)(lend >> PAGE_SHIFT);
	pgoff_t next = (pgoff_t)(lstart >> PAGE_SHIFT);
	// LLONG_MAX as the end marks truncation or eviction, and a hole has a real end. The difference
	// decides how reservations are returned: page by page for a hole, or in one call after the
	// loop for everything from lstart on.
	bool truncate_op = lend == LLONG_MAX;
	struct folio_batch fbatch;
	long freed = 0;

	folio_batch_init(&fbatch);
	while (filemap_get_folios(mapping, &next, end - 1, &fbatch)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); ++i) {
			struct folio *folio = fbatch.folios[i];
			// Turns the small-page index into the huge-page index that selects the fault mutex and
			// addresses the reservation map. With 2 MB pages over 4 KB ones the order is 9, so
			// folio index 1024 becomes 2.
			pgoff_t index = folio->index >> huge_page_order(h);
			struct mutex *m = hugetlb_fault_mutex(mapping, index);

			mutex_lock(m);
			folio_lock(folio);
			// Mappings may remain even after hugetlb_vmdelete_list has run, since it skips busy
			// regions and a fault can slip in before the mutex is taken. They must go before the
			// folio leaves the cache, or a process would keep using a page the file no longer has.
			if (unlikely(folio_mapped(folio)))
				hugetlb_unmap_file_folio(h, mapping, folio, folio->index);
			folio_clear_dirty(folio);
			ClearPageUptodate(&folio->page);
			filemap_remove_folio(folio);
			// A hole gives back the reservation of exactly this one page, and a non-zero result
			// means that failed, so the counts are repaired instead. Doing it while the fault
			// mutex is held keeps a new fault on the same index from seeing the map half changed.
			if (!truncate_op) {
				if (unlikely(hugetlb_unreserve_pages(inode, (long)index, (long)index + 1, 1)))
					hugetlb_fix_reserve_counts(inode);
			}
			freed++;
			folio_unlock(folio);
			mutex_unlock(m);
		}
		folio_batch_release(&fbatch);
		// A large file can take many batches, so the loop offers to reschedule after the folio
		// references and locks of one batch have been let go.
		cond_resched();
	}
	if (truncate_op)
		(void)hugetlb_unreserve_pages(inode, (long)(lstart >> huge_page_shift(h)), LONG_MAX, freed);
}

static void hugetlbfs_evict_inode(struct inode *inode)
{
	struct resv_map *resv_map;

	// The pages go first, while the reservation map is still attached to the address space,
	// because returning their reservations works on that map. Only then is the reference dropped
	// and the pointer cleared.
	remove_inode_hugepages(inode, 0, LLONG_MAX);
	resv_map = (struct resv_map *)inode->i_data.i_private_data;
	if (resv_map)
		kref_put(&resv_map->refs, resv_map_release);
	inode->i_data.i_private_data = nullptr;
	clear_inode(inode);
}

static void hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
	struct address_space *mapping = inode->i_mapping;
	struct hstate *h = hstate_inode(inode);

	// hugetlbfs_setattr has already refused sizes that are not whole huge pages, so an unaligned
	// offset here is a caller's bug.
	BUG_ON(offset & ~huge_page_mask(h));
	// The size changes before the pages are removed, so that a read starting from now on already
	// stops at the new end. When the file grows, the steps below simply find nothing past the old
	// end to remove.
	i_size_write(inode, offset);
	down_write(&mapping->i_mmap_rwsem);
	if (!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root))
		hugetlb_vmdelete_list(&mapping->i_mmap, (pgoff_t)(offset >> PAGE_SHIFT), 0,
				      HUGETLB_ZAP_DROP_MARKER);
	// The semaphore has to be released before remove_inode_hugepages, which takes it again for a
	// folio that is still mapped and would otherwise wait for itself.
	up_write(&mapping->i_mmap_rwsem);
	remove_inode_hugepages(inode, offset, LLONG_MAX);
}

static int hugetlbfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct hstate *h = hstate_inode(inode);
	int error = setattr_prepare(idmap, dentry, attr);

	if (error)
		return error;
	if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(inode)) {
		loff_t oldsize = i_size_read(inode);
		unsigned int seals = HUGETLBFS_I(inode)->seals;

		// Sizes set this way must be whole huge pages: with 2 MB pages, 4 MB is accepted and 3 MB
		// gives -EINVAL.
		if (attr->ia_size & ~huge_page_mask(h))
			return -EINVAL;
		if ((attr->ia_size < oldsize && (seals & F_SEAL_SHRINK)) ||
		    (attr->ia_size > oldsize && (seals & F_SEAL_GROW)))
			return -EPERM;
		// Runs after the seal checks and before setattr_copy, so a refused size leaves both the
		// pages and the other attributes as they were.
		hugetlb_vmtruncate(inode, attr->ia_size);
	}
	setattr_copy(idmap, inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

/* ---- file operations ---- */

static int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	struct hstate *h = hstate_file(file);
	vm_flags_t vm_flags;
	loff_t len, vma_len;
	int ret;

	/* Marked first, so a failing mmap is undone as a hugetlb region. */
	vm_flags_set(vma, VM_HUGETLB | VM_DONTEXPAND);
	vma->vm_ops = &hugetlb_vm_ops;

	/* The byte offset must fit a signed file offset. */
	if (vma->vm_pgoff & (~0UL << (BITS_PER_LONG - PAGE_SHIFT - 1)))
		return -EINVAL;
	// The offset must fall on a huge-page boundary. With 2 MB pages over 4 KB ones the mask is
	// 0x1ff, so vm_pgoff 512 passes and 513 is refused.
	if (vma->vm_pgoff & (~huge_page_mask(h) >> PAGE_SHIFT))
		return -EINVAL;
	vma_len = (loff_t)(vma->vm_end - vma->vm_start);
	// This is the file offset where the mapping ends, not its length. A 4 MB mapping at offset 2
	// MB gives 6 MB, and with 2 MB pages the reservation below covers huge pages 1 up to but not
	// including 3. A sum that wrapped would be smaller than vma_len, which the next test catches.
	len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	if (len < vma_len)
		return -EINVAL;

	inode_lock(inode);
	ret = -ENOMEM;
	vm_flags = vma->vm_flags;
	/* Shared-memory segments reserved their pages at creation. */
	if (inode->i_flags & S_PRIVATE)
		vm_flags |= VM_NORESERVE;
	if (!hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
				   (long)(len >> huge_page_shift(h)), vma, vm_flags))
		goto out;
	ret = 0;
	// A writable mapping past the end extends the file, since write(2) is not available to do so.
	// A read-only mapping leaves the size alone.
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		i_size_write(inode, len);
out:
	inode_unlock(inode);
	return ret;
}

static ssize_t hugetlbfs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct hstate *h = hstate_file(file);
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	// The position is split into a huge-page index and an offset within that page. With 2 MB
	// pages, position 3 MB becomes index 1 and offset 1 MB.
	unsigned long index = (unsigned long)(iocb->ki_pos >> huge_page_shift(h));
	unsigned long offset = (unsigned long)(iocb->ki_pos & ~huge_page_mask(h));
	unsigned long end_index;
	loff_t isize;
	ssize_t retval = 0;

	while (iov_iter_count(to)) {
		struct folio *folio;
		size_t nr, copied, want;

		nr = huge_page_size(h);
		// Read again for every huge page, so a truncation during a long read ends it early.
		isize = i_size_read(inode);
		if (!isize)
			break;
		end_index = (unsigned long)((isize - 1) >> huge_page_shift(h));
		if (index > end_index)
			break;
		if (index == end_index) {
			// Bytes valid in the last huge page. The size need not be a multiple of the page size,
			// because fallocate can set others: 5 MB with 2 MB pages gives end_index 2 and 1 MB
			// here. Taking one off before masking and adding it back makes an exact multiple yield
			// a full page rather than zero.
			nr = (size_t)(((isize - 1) & ~huge_page_mask(h)) + 1);
			if (nr <= offset)
				break;
		}
		nr = nr - offset;
		folio = filemap_lock_folio(mapping, index << huge_page_order(h));
		if (IS_ERR(folio)) {
			/* A hole reads as zeros. */
			copied = iov_iter_zero(nr, to);
		} else {
			// The lock is dropped before copying, because touching user memory may fault and
			// sleep. The reference taken by the lookup keeps the folio alive until folio_put.
			folio_unlock(folio);
			if (PageHWPoison(&folio->page)) {
				folio_put(folio);
				retval = -EIO;
				break;
			}
			copied = 0;
			want = nr;
			while (want) {
				size_t off = offset + copied;
				// Copies go one small page at a time, and the first is shortened when the offset
				// starts inside a small page: from offset 0x1800 with 4 KB pages it moves at most
				// 0x800 bytes.
				size_t n = min(want, PAGE_SIZE - (off & ~PAGE_MASK));
				size_t c = copy_page_to_iter(folio_page(folio, off >> PAGE_SHIFT), off & ~PAGE_MASK, n, to);

				copied += c;
				want -= c;
				if (c < n)
					break;
			}
			folio_put(folio);
		}
		offset += copied;
		retval += (ssize_t)copied;
		// A short copy with room left in the iterator means the user buffer faulted. Bytes already
		// copied are reported as a partial read, and -EFAULT is returned just when there are none.
		// A short copy that filled the buffer is normal and ends the loop at its condition.
		if (copied != nr && iov_iter_count(to)) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
		// Carries a finished page into the index: offset 2 MB with 2 MB pages becomes one more
		// index and offset 0. After an early break this step is skipped, but the sum stored in
		// ki_pos comes out the same.
		index += offset >> huge_page_shift(h);
		offset &= ~huge_page_mask(h);
	}
	iocb->ki_pos = ((loff_t)index << huge_page_shift(h)) + (loff_t)offset;
	return retval;
}

static void hugetlbfs_zero_partial_page(struct hstate *h, struct address_space *mapping, loff_t start, loff_t end)
{
	// The range must lie within one huge page, as the index comes from start alone;
	// hugetlbfs_punch_hole cuts its head and tail that way.
	pgoff_t idx = (pgoff_t)(start >> huge_page_shift(h));
	struct folio *folio = filemap_lock_folio(mapping, idx << huge_page_order(h));

	// A page that is not in the cache already reads as zeros, so nothing needs clearing.
	if (IS_ERR(folio))
		return;
	start = start & ~huge_page_mask(h);
	end = end & ~huge_page_mask(h);
	// An end on a page boundary masks to 0 but means the end of this page. With 2 MB pages, 3 MB
	// to 4 MB becomes 1 MB to 2 MB.
	if (!end)
		end = (loff_t)huge_page_size(h);
	folio_zero_segment(folio, (size_t)start, (size_t)end);
	folio_unlock(folio);
	folio_put(folio);
}

static long hugetlbfs_punch_hole(struct inode *inode, loff_t offset, loff_t len)
{
	struct hstate *h = hstate_inode(inode);
	loff_t hpage_size = (loff_t)huge_page_size(h);
	// Whole huge pages inside the range are removed, and the ragged edges are merely zeroed. With
	// 2 MB pages, offset 1 MB and length 4 MB give hole_start 2 MB and hole_end 4 MB: 1 to 2 MB
	// and 4 to 5 MB are cleared, and the page between is freed.
	loff_t hole_start = round_up(offset, hpage_size);
	loff_t hole_end = round_down(offset + len, hpage_size);
	struct address_space *mapping = inode->i_mapping;

	inode_lock(inode);
	// Tested under the inode lock. Both seals forbid changing the contents, which a hole would do.
	if (HUGETLBFS_I(inode)->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
		inode_unlock(inode);
		return -EPERM;
	}
	down_write(&mapping->i_mmap_rwsem);
	if (offset < hole_start)
		hugetlbfs_zero_partial_page(h, mapping, offset, min(offset + len, hole_start));
	if (hole_end > hole_start && !RB_EMPTY_ROOT(&mapping->i_mmap.rb_root))
		hugetlb_vmdelete_list(&mapping->i_mmap, (pgoff_t)(hole_start >> PAGE_SHIFT),
				      (pgoff_t)(hole_end >> PAGE_SHIFT), 0);
	// The second condition covers a range lying inside a single page. For 512 KB to 1 MB with 2 MB
	// pages, hole_start is 2 MB and hole_end 0; the head step has already cleared it, and without
	// this test the tail step would clear from 0, destroying data before the range.
	if ((offset + len) > hole_end && (offset + len) > hole_start)
		hugetlbfs_zero_partial_page(h, mapping, hole_end, offset + len);
	up_write(&mapping->i_mmap_rwsem);
	if (hole_end > hole_start)
		remove_inode_hugepages(inode, hole_start, hole_end);
	inode_unlock(inode);
	return 0;
}

static long hugetlbfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	struct hstate *h = hstate_inode(inode);
	struct vm_area_struct *pseudo_vma;
	struct mm_struct *mm = current->mm;
	loff_t hpage_size = (loff_t)huge_page_size(h);
	unsigned long hpage_shift = huge_page_shift(h);
	pgoff_t start, index, end;
	long error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	if (mode & FALLOC_FL_PUNCH_HOLE)
		return hugetlbfs_punch_hole(inode, offset, len);

	start = (pgoff_t)(offset >> hpage_shift);
	// Rounded up, so a partly covered huge page is allocated whole. With 2 MB pages, offset 1 MB
	// and length 2 MB give start 0 and end 2.
	end = (pgoff_t)((offset + len + hpage_size - 1) >> hpage_shift);

	inode_lock(inode);
	error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((HUGETLBFS_I(inode)->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}

	/* A stand-in region through which the allocator finds the file's
	 * reservations. */
	pseudo_vma = vm_area_alloc(mm);
	if (!pseudo_vma) {
		error = -ENOMEM;
		goto out;
	}
	pseudo_vma->__vm_flags = VM_HUGETLB | VM_MAYSHARE | VM_SHARED;
	pseudo_vma->vm_file = file;

	for (index = start; index < end; index++) {
		unsigned long addr = index << hpage_shift;
		struct folio *folio;
		struct mutex *m;

		cond_resched();
		if (signal_pending(current)) {
			error = -EINTR;
			break;
		}
		m = hugetlb_fault_mutex(mapping, index);
		// Held from the lookup until the new folio is in the cache, so that a fault on the same
		// index cannot allocate a second page between the two steps.
		mutex_lock(m);
		folio = filemap_get_folio(mapping, index << huge_page_order(h));
		// The page is there already; its contents are kept and only the lookup's reference is
		// dropped.
		if (!IS_ERR(folio)) {
			folio_put(folio);
			mutex_unlock(m);
			continue;
		}
		// The region is moved to cover just the page being allocated. Its address is simply the
		// file offset, and vm_pgoff is set to match, so address and file index agree for the
		// reservation lookup.
		pseudo_vma->vm_start = addr;
		pseudo_vma->vm_end = addr + (unsigned long)hpage_size;
		pseudo_vma->vm_pgoff = index << huge_page_order(h);
		folio = alloc_hugetlb_folio(pseudo_vma, addr, false);
		if (IS_ERR(folio)) {
			mutex_unlock(m);
			error = PTR_ERR(folio);
			goto out_free;
		}
		// Cleared and marked up to date before it enters the cache, since from then on readers and
		// faults can find it and must not see old memory.
		folio_zero_user(folio, addr);
		__folio_mark_uptodate(folio);
		error = hugetlb_add_to_page_cache(folio, mapping, index);
		if (unlikely(error)) {
			// The allocation may have consumed a reservation, which has to be put back before the
			// folio is freed, or the file's map and the pool's counts would disagree.
			restore_reserve_on_error(h, pseudo_vma, addr, folio);
			folio_put(folio);
			mutex_unlock(m);
			goto out_free;
		}
		mutex_unlock(m);
		folio_set_hugetlb_migratable(folio);
		// hugetlb_add_to_page_cache leaves the folio locked on success, so it is unlocked here.
		// The put then drops the allocation's reference, and the cache's own keeps the page.
		folio_unlock(folio);
		folio_put(folio);
	}
	if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
		i_size_write(inode, offset + len);
	inode_set_ctime_current(inode);
out_free:
	vm_area_free(pseudo_vma);
out:
	inode_unlock(inode);
	return error;
}

/* ---- names ---- */

static int hugetlbfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, idmap, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	d_instantiate(dentry, inode);
	// The extra reference pins the dentry. There is no disk to read the name back from, so letting
	// the dentry be reclaimed would lose the file. Unlinking drops it, and kill_litter_super drops
	// those left at unmount.
	dget(dentry);
	return 0;
}

static int hugetlbfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return hugetlbfs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = hugetlbfs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);

	// The new directory's ".." entry counts as a link to its parent, added only once the child
	// exists.
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int hugetlbfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, idmap, dir, mode | S_IFREG, 0);

	if (!inode)
		return -ENOSPC;
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	// The inode gets no name in the directory, so no dentry is pinned and the file goes away with
	// its last user.
	d_tmpfile(file, inode);
	return finish_open(file, file->f_path.dentry, nullptr);
}

/* The target would go through the page cache, which takes no writes. */
static int hugetlbfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, idmap, dir, S_IFLNK | 0777, 0);

	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	if (!inode)
		return -ENOSPC;
	iput(inode);
	return -EINVAL;
}

static int hugetlbfs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
				 struct folio **foliop, void **fsdata)
{
	// Refusing here is what keeps hugetlbfs_write_end from being reached; a call to that one means
	// the write path ignored this error.
	return -EINVAL;
}

static int hugetlbfs_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			       unsigned copied, struct folio *folio, void *fsdata)
{
	BUG();
	return -EINVAL;
}

/* A poisoned folio stays in the cache, where reads find it. */
static int hugetlbfs_error_remove_folio(struct address_space *mapping, struct folio *folio) { return 0; }

// Dirtying does nothing beyond setting the flag, because there is no backing store to write the
// pages to.
extern "C" const struct address_space_operations hugetlbfs_aops = {
	.dirty_folio = noop_dirty_folio,
	.write_begin = hugetlbfs_write_begin,
	.write_end = hugetlbfs_write_end,
	.error_remove_folio = hugetlbfs_error_remove_folio,
};

extern "C" const struct file_operations hugetlbfs_file_operations = {
	.llseek = default_llseek,
	.read_iter = hugetlbfs_read_iter,
	.mmap = hugetlbfs_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = hugetlb_get_unmapped_area,
	.fallocate = hugetlbfs_fallocate,
};

extern "C" const struct inode_operations hugetlbfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = hugetlbfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
	.tmpfile = hugetlbfs_tmpfile,
};

extern "C" const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

/* ---- the superblock ---- */

static int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	struct hstate *h = hstate_inode(d_inode(dentry));
	u64 id = new_encode_dev(dentry->d_sb->s_dev);

	buf->f_fsid.val[0] = (int)id;
	buf->f_fsid.val[1] = 0;
	buf->f_type = (long)HUGETLBFS_MAGIC;
	buf->f_bsize = (long)huge_page_size(h);
	// Block counts are in huge pages, matching f_bsize. They are filled in just for a mount with a
	// subpool; otherwise these fields keep what the caller put there. The subpool's lock nests
	// inside stat_lock.
	if (sbinfo) {
		spin_lock(&sbinfo->stat_lock);
		if (sbinfo->spool) {
			long free_pages;

			spin_lock_irq(&sbinfo->spool->lock);
			buf->f_blocks = (u64)sbinfo->spool->max_hpages;
			free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
			buf->f_bavail = buf->f_bfree = (u64)free_pages;
			spin_unlock_irq(&sbinfo->spool->lock);
			buf->f_files = (u64)sbinfo->max_inodes;
			buf->f_ffree = (u64)sbinfo->free_inodes;
		}
		spin_unlock(&sbinfo->stat_lock);
	}
	buf->f_namelen = 255;
	return 0;
}

static int hugetlbfs_show_options(struct seq_file *m, struct dentry *root)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(root->d_sb);
	struct hugepage_subpool *spool = sbinfo->spool;
	unsigned long hpage_size = huge_page_size(sbinfo->hstate);
	unsigned int hpage_shift = (unsigned int)huge_page_shift(sbinfo->hstate);
	char mod;

	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	if (sbinfo->mode != 0755)
		seq_printf(m, ",mode=%o", sbinfo->mode);
	if (sbinfo->max_inodes != -1)
		seq_printf(m, ",nr_inodes=%lu", sbinfo->max_inodes);
	// Picks the larger unit that applies: 2 MB is 2048 K and prints as 2M, 1 GB prints as 1024M,
	// and 64 KB stays 64K.
	hpage_size /= 1024;
	mod = 'K';
	if (hpage_size >= 1024) {
		hpage_size /= 1024;
		mod = 'M';
	}
	seq_printf(m, ",pagesize=%lu%c", hpage_size, mod);
	if (spool) {
		// Page counts are shifted back to bytes, so a limit given as a percentage is shown as the
		// fixed size it came to when mounted.
		if (spool->max_hpages != -1)
			seq_printf(m, ",size=%llu", (unsigned long long)spool->max_hpages << hpage_shift);
		if (spool->min_hpages != -1)
			seq_printf(m, ",min_size=%llu", (unsigned long long)spool->min_hpages << hpage_shift);
	}
	return 0;
}

static void hugetlbfs_put_super(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);

	if (sbi) {
		sb->s_fs_info = nullptr;
		if (sbi->spool)
			hugepage_put_subpool(sbi->spool);
		kfree(sbi);
	}
}

extern "C" const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.free_inode = hugetlbfs_free_inode,
	.evict_inode = hugetlbfs_evict_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = hugetlbfs_show_options,
};

/* A size option: bytes with an optional suffix, or a percentage of the
 * pool. The value must begin with a digit. */
static int hugetlbfs_parse_size(struct fs_context *fc, struct fs_parameter *param, unsigned long long *size,
				enum hugetlbfs_size_type *type)
{
	char *rest;

	if (!isdigit(*param->string))
		return invalfc(fc, "Bad value '%s' for mount option '%s'\n", param->string, param->key);
	*size = memparse(param->string, &rest);
	*type = SIZE_STD;
	// memparse leaves rest at the first character it did not use. "50%" stores 50 with
	// SIZE_PERCENT, and "1G" stores 1073741824 with SIZE_STD.
	if (*rest == '%')
		*type = SIZE_PERCENT;
	return 0;
}

static int hugetlbfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	unsigned long ps;
	int opt;

	opt = fs_parse(fc, hugetlb_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_uid:
		ctx->uid = result.uid;
		return 0;
	case Opt_gid:
		ctx->gid = result.gid;
		return 0;
	case Opt_mode:
		// Keeps the permission bits and the sticky bit; set-user-ID and set-group-ID bits are
		// dropped.
		ctx->mode = result.uint_32 & 01777U;
		return 0;
	case Opt_size:
		return hugetlbfs_parse_size(fc, param, &ctx->max_size_opt, &ctx->max_val_type);
	case Opt_nr_inodes:
		if (!isdigit(*param->string))
			return invalfc(fc, "Bad value '%s' for mount option '%s'\n", param->string, param->key);
		ctx->nr_inodes = (long)memparse(param->string, nullptr);
		return 0;
	case Opt_pagesize:
		ps = (unsigned long)memparse(param->string, nullptr);
		ctx->hstate = size_to_hstate(ps);
		if (!ctx->hstate) {
			pr_err("hugetlbfs: Unsupported page size %lu MB\n", ps / SZ_1M);
			return -EINVAL;
		}
		return 0;
	case Opt_min_size:
		return hugetlbfs_parse_size(fc, param, &ctx->min_size_opt, &ctx->min_val_type);
	default:
		return -EINVAL;
	}
}

static long hugetlbfs_size_to_hpages(struct hstate *h, unsigned long long size_opt, enum hugetlbfs_size_type val_type)
{
	if (val_type == NO_SIZE)
		return -1;
	if (val_type == SIZE_PERCENT) {
		// The percentage is scaled to bytes first, so that both kinds of value share the final
		// shift, which rounds down. With 2 MB pages, 33 percent of a pool of 10 gives 3 pages, and
		// a plain size of 5 MB gives 2.
		size_opt <<= huge_page_shift(h);
		size_opt *= h->max_huge_pages;
		size_opt /= 100;
	}
	size_opt >>= huge_page_shift(h);
	return (long)size_opt;
}

static int hugetlbfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;
	struct hugetlbfs_sb_info *sbinfo;
	struct inode *inode;

	sbinfo = (struct hugetlbfs_sb_info *)kmalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	// Must be in place, with its counts set, before the root inode is made below, because
	// hugetlbfs_alloc_inode reads it through the superblock. The same holds for s_op, through
	// which that function is called.
	sb->s_fs_info = sbinfo;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->hstate = ctx->hstate;
	sbinfo->max_inodes = ctx->nr_inodes;
	sbinfo->free_inodes = ctx->nr_inodes;
	sbinfo->spool = nullptr;
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->mode = ctx->mode;

	// A subpool exists just for a mount with a maximum or a minimum; others leave the pointer
	// null, which statfs, option display and put_super check.
	if (ctx->max_hpages != -1 || ctx->min_hpages != -1) {
		sbinfo->spool = hugepage_new_subpool(ctx->hstate, ctx->max_hpages, ctx->min_hpages);
		if (!sbinfo->spool)
			goto out_free;
	}
	sb->s_maxbytes = LLONG_MAX;
	sb->s_blocksize = huge_page_size(ctx->hstate);
	sb->s_blocksize_bits = (unsigned char)huge_page_shift(ctx->hstate);
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	/* No stacking file system may use a mount as a layer. */
	sb->s_stack_depth = HUGETLBFS_STACK_DEPTH;

	inode = hugetlbfs_get_inode(sb, &nop_mnt_idmap, nullptr, S_IFDIR | ctx->mode, 0);
	if (inode) {
		inode->i_uid = ctx->uid;
		inode->i_gid = ctx->gid;
	}
	// A null inode is passed on deliberately: d_make_root returns null for it, and one test covers
	// both failures. With nr_inodes=0 the root itself finds no slot, so the mount fails here.
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto out_free;
	return 0;
out_free:
	if (sbinfo->spool)
		hugepage_put_subpool(sbinfo->spool);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
	return -ENOMEM;
}

static int hugetlbfs_validate(struct fs_context *fc)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;

	// Runs after the last option has been parsed, when the page size is settled, so the order of
	// size and pagesize on the command line does not matter.
	ctx->max_hpages = hugetlbfs_size_to_hpages(ctx->hstate, ctx->max_size_opt, ctx->max_val_type);
	ctx->min_hpages = hugetlbfs_size_to_hpages(ctx->hstate, ctx->min_size_opt, ctx->min_val_type);
	// Without a given maximum max_hpages is -1, which would look smaller than a real minimum, so
	// the comparison is made only when one was set.
	if (ctx->max_val_type > NO_SIZE && ctx->min_hpages > ctx->max_hpages) {
		pr_err("hugetlbfs: Minimum size can not be greater than maximum size\n");
		return -EINVAL;
	}
	return 0;
}

static int hugetlbfs_get_tree(struct fs_context *fc)
{
	int err = hugetlbfs_validate(fc);

	if (err)
		return err;
	return get_tree_nodev(fc, hugetlbfs_fill_super);
}

static void hugetlbfs_fs_context_free(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations hugetlbfs_fs_context_ops = {
	.free = hugetlbfs_fs_context_free,
	.parse_param = hugetlbfs_parse_param,
	.get_tree = hugetlbfs_get_tree,
};

static int hugetlbfs_init_fs_context(struct fs_context *fc)
{
	struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	// Zeroed memory would mean limits of zero pages and zero inodes, so the "no limit" value has
	// to be written explicitly.
	ctx->max_hpages = -1;
	ctx->nr_inodes = -1;
	ctx->min_hpages = -1;
	ctx->max_val_type = NO_SIZE;
	ctx->min_val_type = NO_SIZE;
	ctx->hstate = &default_hstate;
	// Without uid or gid options the root directory belongs to whoever is mounting.
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	ctx->mode = 0755;
	fc->fs_private = ctx;
	fc->ops = &hugetlbfs_fs_context_ops;
	return 0;
}

static struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.fs_flags = FS_ALLOW_IDMAP,
	.init_fs_context = hugetlbfs_init_fs_context,
	.parameters = hugetlb_fs_parameters,
	.kill_sb = kill_litter_super,
};

/* ---- unnamed files of the internal mounts ---- */

static bool can_do_hugetlb_shm(void)
{
	kgid_t shm_group = make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group);

	return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

static int get_hstate_idx(int page_size_log)
{
	struct hstate *h = hstate_sizelog(page_size_log);

	if (!h)
		return -1;
	return (int)hstate_index(h);
}

// Makes an unnamed file of the given size on the internal mount for the page size, with its huge
// pages reserved up front. Returns an error pointer on failure, not null. The group and capability
// test applies to shared-memory segments; other users of this function are not held to it.
extern "C" struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, int creat_flags,
					   int page_size_log)
{
	struct inode *inode;
	struct vfsmount *mnt;
	int hstate_idx;
	struct file *file;

	// A 64-bit size cannot be expressed by a larger shift, so such a value is turned away before
	// it is used as one.
	if (page_size_log > 63)
		return (struct file *)ERR_PTR(-ENODEV);
	hstate_idx = get_hstate_idx(page_size_log);
	if (hstate_idx < 0)
		return (struct file *)ERR_PTR(-ENODEV);
	mnt = hugetlbfs_vfsmount[hstate_idx];
	if (!mnt)
		return (struct file *)ERR_PTR(-ENOENT);

	if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
		/* The memory-lock limit no longer grants access. */
		struct ucounts *ucounts = current_ucounts();

		// Taken and returned at once, purely to learn whether the old limit would have allowed
		// this, in which case the user is told why it now fails.
		if (user_shm_lock(size, ucounts)) {
			pr_warn_once("hugetlbfs: %s (%d): Using mlock ulimits for SHM_HUGETLB is obsolete\n",
				     current->comm, current->pid);
			user_shm_unlock(size, ucounts);
		}
		return (struct file *)ERR_PTR(-EPERM);
	}

	file = (struct file *)ERR_PTR(-ENOSPC);
	inode = hugetlbfs_get_inode(mnt->mnt_sb, &nop_mnt_idmap, nullptr, S_IFREG | S_IRWXU | S_IRWXG | S_IRWXO, 0);
	if (!inode)
		goto out;
	if (creat_flags == HUGETLB_SHMFS_INODE)
		inode->i_flags |= S_PRIVATE;
	inode->i_size = (loff_t)size;
	// The file has no name, so its link count is zero and the inode is evicted when the last
	// reference goes.
	clear_nlink(inode);

	if (!hugetlb_reserve_pages(inode, 0, (long)(size >> huge_page_shift(hstate_inode(inode))), nullptr,
				   acctflag))
		file = (struct file *)ERR_PTR(-ENOMEM);
	else
		file = alloc_file_pseudo(inode, mnt, name, O_RDWR, &hugetlbfs_file_operations);
	if (!IS_ERR(file))
		return file;
	// Dropping the last reference evicts the inode, and the removal of its pages up to LLONG_MAX
	// also returns any reservation made above.
	iput(inode);
out:
	return file;
}

static struct vfsmount *mount_one_hugetlbfs(struct hstate *h)
{
	struct fs_context *fc;
	struct vfsmount *mnt;

	fc = fs_context_for_mount(&hugetlbfs_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc)) {
		mnt = (struct vfsmount *)ERR_CAST(fc);
	} else {
		struct hugetlbfs_fs_context *ctx = (struct hugetlbfs_fs_context *)fc->fs_private;

		// Replaces the default set by hugetlbfs_init_fs_context, and must precede fc_mount, which
		// converts the options and fills the superblock from it.
		ctx->hstate = h;
		mnt = fc_mount(fc);
		// The context is finished with whether or not the mount succeeded; a successful mount
		// lives on without it.
		put_fs_context(fc);
	}
	if (IS_ERR(mnt))
		pr_err("hugetlbfs: Cannot mount internal hugetlbfs for page size %luK", huge_page_size(h) / SZ_1K);
	return mnt;
}

static void init_once(void *foo)
{
	struct hugetlbfs_inode_info *ei = (struct hugetlbfs_inode_info *)foo;

	// Run by the slab cache when it sets up an object, not at every allocation, so an inode has to
	// be freed with these fields back in their initial state.
	inode_init_once(&ei->vfs_inode);
}

static int __init init_hugetlbfs_fs(void)
{
	struct vfsmount *mnt;
	struct hstate *h;
	int error;

	if (!boot_cpu_has(X86_FEATURE_PSE) || !hugetlb_max_hstate) {
		pr_info("hugetlbfs: disabling because there are no supported hugepage sizes\n");
		return -ENOTSUPP;
	}
	// Needed before any mount, since making a root directory allocates from it.
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache", sizeof(struct hugetlbfs_inode_info), 0,
						   SLAB_ACCOUNT, init_once);
	if (!hugetlbfs_inode_cachep)
		return -ENOMEM;
	error = register_filesystem(&hugetlbfs_fs_type);
	if (error)
		goto out_free;

	// The default size is required: if this mount fails, the type is unregistered and the cache
	// destroyed, in reverse order of setup.
	mnt = mount_one_hugetlbfs(&default_hstate);
	if (IS_ERR(mnt)) {
		error = (int)PTR_ERR(mnt);
		goto out_unreg;
	}
	hugetlbfs_vfsmount[default_hstate_idx] = mnt;

	/* The other sizes are optional. */
	for_each_hstate(h) {
		unsigned int i = hstate_index(h);

		if (hugetlbfs_vfsmount[i])
			continue;
		mnt = mount_one_hugetlbfs(h);
		// A failure is stored as null rather than as an error pointer, because hugetlb_file_setup
		// tests the slot for null alone.
		hugetlbfs_vfsmount[i] = IS_ERR(mnt) ? nullptr : mnt;
	}
	return 0;

out_unreg:
	(void)unregister_filesystem(&hugetlbfs_fs_type);
out_free:
	kmem_cache_destroy(hugetlbfs_inode_cachep);
	return error;
}
fs_initcall(init_hugetlbfs_fs);
