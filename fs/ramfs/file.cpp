// ramfs: regular files. Their data lives only in the page cache.
#include <korvu/fs.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/ramfs.h>
#include <korvu/splice.h>
#include <korvu/sched.h>

extern "C" {

// Connects regular ramfs files to the generic page-cache helpers through two operation tables,
// which ramfs_get_inode installs on S_IFREG inodes.
unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					  unsigned long pgoff, unsigned long flags)
{
	return mm_get_unmapped_area(current->mm, file, addr, len, pgoff, flags);
}

// .read and .write stay unset on purpose: vfs_read and vfs_write then fall through to the iterator
// operations, and kernel_iter_io refuses a file that has the buffer operation for its direction.
// With no backing store, fsync has nothing to flush.
const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = ramfs_mmu_get_unmapped_area,
	.splice_read = filemap_splice_read,
	.splice_write = iter_file_splice_write,
};

const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

} // extern "C"
