/* tmpfs data: unnamed files for the kernel's users of shared memory, and
 * what mapping a tmpfs file does: its mapping operations, the placement
 * that lets huge pages be used, the per-range memory policies, and the
 * tests that recognise tmpfs memory elsewhere. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/swap.h>
#include <korvu/pagevec.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mman.h>

#include "shmem_data.h"

constexpr unsigned long SHMEM_HPAGE_SIZE = PAGE_SIZE << 9;

extern "C" {

const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
	.set_policy = shmem_set_policy,
	.get_policy = shmem_get_policy,
};

/* The same operations under another address, so that shared anonymous
 * memory can be told apart from mapped tmpfs files. */
const struct vm_operations_struct shmem_anon_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
	.set_policy = shmem_set_policy,
	.get_policy = shmem_get_policy,
};

bool shmem_mapping(struct address_space *mapping) { return mapping && mapping->a_ops == &shmem_aops; }

bool vma_is_anon_shmem(struct vm_area_struct *vma) { return vma->vm_ops == &shmem_anon_vm_ops; }

bool vma_is_shmem(struct vm_area_struct *vma) { return vma_is_anon_shmem(vma) || vma->vm_ops == &shmem_vm_ops; }

int shmem_lock(struct file *file, int lock, struct ucounts *ucounts)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int retval = -ENOMEM;

	/* The callers serialise: no lock here. */
	if (lock && !(info->flags & VM_LOCKED)) {
		if (!user_shm_lock((size_t)inode->i_size, ucounts))
			goto out_nomem;
		info->flags |= VM_LOCKED;
		mapping_set_unevictable(file->f_mapping);
	}
	if (!lock && (info->flags & VM_LOCKED) && ucounts) {
		user_shm_unlock((size_t)inode->i_size, ucounts);
		info->flags &= ~VM_LOCKED;
		mapping_clear_unevictable(file->f_mapping);
	}
	retval = 0;
out_nomem:
	return retval;
}

void shmem_unlock_mapping(struct address_space *mapping)
{
	struct folio_batch fbatch;
	pgoff_t index = 0;

	folio_batch_init(&fbatch);
	/* Stops at once if someone locks it again meanwhile. */
	while (!mapping_unevictable(mapping) && filemap_get_folios(mapping, &index, ~0UL, &fbatch)) {
		check_move_unevictable_folios(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
	}
}

/* A memory error leaves the folio in the cache: its handler deals with
 * it there. */
int shmem_error_remove_folio(struct address_space *mapping, struct folio *folio) { return 0; }

struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
				unsigned int i_flags)
{
	struct inode *inode;
	struct file *res;

	if (IS_ERR(mnt))
		return (struct file *)ERR_CAST(mnt);
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return (struct file *)ERR_PTR(-EINVAL);
	if (mnt_idmap(mnt) != &nop_mnt_idmap)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);

	inode = __shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | S_IRWXU | S_IRWXG | S_IRWXO, 0, flags);
	if (IS_ERR(inode)) {
		shmem_unacct_size(flags, size);
		return (struct file *)ERR_CAST(inode);
	}
	inode->i_flags |= i_flags;
	inode->i_size = size;
	/* Unlinked from birth. */
	clear_nlink(inode);
	res = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
	/* Eviction returns the commit. */
	if (IS_ERR(res))
		iput(inode);
	return res;
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file;

	/* A no-reserve region makes a no-reserve file. */
	file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_anon_vm_ops;
	return 0;
}

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);

	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = inode->i_nlink ? &shmem_vm_ops : &shmem_anon_vm_ops;
	return 0;
}

int shmem_file_open(struct inode *inode, struct file *file)
{
	/* Direct I/O is served from the page cache. */
	file->f_mode |= FM_CAN_ODIRECT;
	return generic_file_open(inode, file);
}

} // extern "C"

/* The alignment that lets a mapping use huge pages, 0 for none. */
static unsigned long shmem_mapping_alignment(struct file *file)
{
	if (shmem_huge == SHMEM_HUGE_FORCE)
		return SHMEM_HPAGE_SIZE;
	if (file)
		return SHMEM_SB(file_inode(file)->i_sb)->huge != SHMEM_HUGE_NEVER ? SHMEM_HPAGE_SIZE : 0;

	/* Shared anonymous memory follows the per-size settings. */
	if (IS_ERR(shm_mnt))
		return 0;
	bool mount_huge = SHMEM_SB(shm_mnt->mnt_sb)->huge != SHMEM_HUGE_NEVER;
	unsigned long orders = READ_ONCE(huge_shmem_orders_always) | READ_ONCE(huge_shmem_orders_within_size) |
			       READ_ONCE(huge_shmem_orders_madvise);
	if (mount_huge)
		orders |= READ_ONCE(huge_shmem_orders_inherit);
	if (orders)
		return PAGE_SIZE << (63 - __builtin_clzl(orders));
	return mount_huge ? SHMEM_HPAGE_SIZE : 0;
}

extern "C" unsigned long shmem_get_unmapped_area(struct file *file, unsigned long uaddr, unsigned long len,
						 unsigned long pgoff, unsigned long flags)
{
	unsigned long addr, offset, inflated_len, inflated_addr, inflated_offset, hpage_size;
	unsigned long task_size = current->mm->task_size;

	if (len > task_size)
		return -ENOMEM;

	addr = mm_get_unmapped_area(current->mm, file, uaddr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr & ~PAGE_MASK)
		return addr;
	if (addr > task_size - len)
		return addr;
	if (shmem_huge == SHMEM_HUGE_DENY)
		return addr;
	if (flags & MAP_FIXED)
		return addr;
	/* A hint that was honoured stays. */
	if (uaddr == addr)
		return addr;

	hpage_size = shmem_mapping_alignment(file);
	if (!hpage_size || len < hpage_size)
		return addr;

	offset = (pgoff << PAGE_SHIFT) & (hpage_size - 1);
	/* No aligned unit would fit in the mapping. */
	if (offset && offset + len < 2 * hpage_size)
		return addr;
	if ((addr & (hpage_size - 1)) == offset)
		return addr;

	inflated_len = len + hpage_size - PAGE_SIZE;
	if (inflated_len > task_size || inflated_len < len)
		return addr;
	inflated_addr = mm_get_unmapped_area(current->mm, nullptr, uaddr, inflated_len, 0, flags);
	if (IS_ERR_VALUE(inflated_addr))
		return addr;
	if (inflated_addr & ~PAGE_MASK)
		return addr;

	inflated_offset = inflated_addr & (hpage_size - 1);
	inflated_addr += offset - inflated_offset;
	if (inflated_offset > offset)
		inflated_addr += hpage_size;
	if (inflated_addr > task_size - len)
		return addr;
	return inflated_addr;
}

extern "C" {

struct mempolicy *shmem_get_policy(struct vm_area_struct *vma, unsigned long addr, pgoff_t *ilx)
{
	struct inode *inode = file_inode(vma->vm_file);
	pgoff_t index;

	/* Files start their interleaving on different nodes. */
	*ilx = inode->i_ino;
	index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	return mpol_shared_policy_lookup(&SHMEM_I(inode)->policy, index);
}

int shmem_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol)
{
	struct inode *inode = file_inode(vma->vm_file);

	return mpol_set_shared_policy(&SHMEM_I(inode)->policy, vma, mpol);
}

} // extern "C"
