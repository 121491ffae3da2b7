/* Access advice on an open file: the readahead behaviour of the file,
 * reading a range ahead, or writing a range back and dropping it from the
 * page cache. Advice never fails once it is accepted: pages that are
 * dirty, locked or mapped simply stay, and short memory only shortens
 * the readahead. */
#include <arch/ptrace.h>
#include <korvu/backing-dev.h>
#include <korvu/errno.h>
#include <korvu/fadvise.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>
#include <korvu/spinlock.h>
#include <korvu/swap.h>
#include <korvu/writeback.h>

extern "C" {

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = file->f_mapping;
	struct backing_dev_info *bdi;
	loff_t endbyte;
	pgoff_t start_index, end_index;

	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!mapping || len < 0)
		return -EINVAL;

	bdi = inode_to_bdi(mapping->host);
	/* Nothing cached behind it to tune: accept and ignore. */
	if ((inode->i_flags & S_DAX) || bdi == &noop_backing_dev_info) {
		if (advice < POSIX_FADV_NORMAL || advice > POSIX_FADV_NOREUSE)
			return -EINVAL;
		return 0;
	}

	/* Inclusive; an empty or overflowing length reaches the end. */
	endbyte = (loff_t)((u64)offset + (u64)len);
	if (!len || endbyte < len)
		endbyte = LLONG_MAX;
	else
		endbyte--;

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = bdi->ra_pages;
		spin_lock(&file->f_lock);
		file->f_mode &= ~(FM_RANDOM | FM_NOREUSE);
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_RANDOM:
		spin_lock(&file->f_lock);
		file->f_mode |= FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = bdi->ra_pages * 2;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_WILLNEED: {
		start_index = offset >> PAGE_SHIFT;
		end_index = endbyte >> PAGE_SHIFT;
		unsigned long nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ~0UL;
		DEFINE_READAHEAD(ractl, file, &file->f_ra, mapping, start_index);
		force_page_cache_ra(&ractl, nrpages);
		break;
	}
	case POSIX_FADV_NOREUSE:
		spin_lock(&file->f_lock);
		file->f_mode |= FM_NOREUSE;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_DONTNEED:
		__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);

		/* Only whole pages go: a partial page at either end may hold
		 * data the caller did not mean, unless it ends the file. */
		start_index = (offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
		end_index = endbyte >> PAGE_SHIFT;
		if ((endbyte & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && endbyte != inode->i_size - 1) {
			if (end_index == 0)
				break;
			end_index--;
		}
		if (end_index >= start_index) {
			unsigned long nr_failed = 0;

			lru_add_drain();
			mapping_try_invalidate(mapping, start_index, end_index, &nr_failed);
			/* A folio may sit in another processor's pending LRU
			 * batch, which pins it: drain them all and retry. */
			if (nr_failed) {
				lru_add_drain_all();
				invalidate_mapping_pages(mapping, start_index, end_index);
			}
		}
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	if (file->f_op->fadvise)
		return file->f_op->fadvise(file, offset, len, advice);
	return generic_fadvise(file, offset, len, advice);
}

int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	struct fd f = fdget(fd);
	int ret;

	if (fd_empty(f))
		return -EBADF;
	ret = vfs_fadvise(fd_file(f), offset, len, advice);
	fdput(f);
	return ret;
}

} // extern "C"

extern "C" ssize_t ksys_readahead(int fd, loff_t offset, size_t count)
{
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);
	ssize_t ret;

	if (fd_empty(f))
		return -EBADF;
	ret = -EBADF;
	if (!(file->f_mode & FM_READ))
		goto out;
	/* Only files whose data sits in a page cache can be read ahead. */
	ret = -EINVAL;
	if (!file->f_mapping || !file->f_mapping->a_ops ||
	    (!S_ISREG(file_inode(file)->i_mode) && !S_ISBLK(file_inode(file)->i_mode)))
		goto out;
	ret = vfs_fadvise(file, offset, (loff_t)count, POSIX_FADV_WILLNEED);
out:
	fdput(f);
	return ret;
}

/* fadvise64(fd, offset, len, advice) and readahead(fd, offset, count). */
extern "C" long __x64_sys_fadvise64(const struct pt_regs *regs)
{
	return ksys_fadvise64_64((int)regs->di, (loff_t)regs->si, (loff_t)regs->dx, (int)regs->r10);
}

extern "C" long __x64_sys_readahead(const struct pt_regs *regs)
{
	return ksys_readahead((int)regs->di, (loff_t)regs->si, (size_t)regs->dx);
}
