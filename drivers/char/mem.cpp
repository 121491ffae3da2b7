// The memory devices of major 1: /dev/mem, null, zero, full, random,
// urandom and kmsg.
//
// One registration covers the whole major with memory_fops, whose open
// looks the minor up in devlist and switches the file to that row's
// operations for the rest of its life. The table is constant; nodes are
// created once at start-up and never removed.
#include <korvu/security.h>
#include <korvu/capability.h>
#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/splice.h>
#include <korvu/tty.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/fs.h>
#include <uapi/korvu/mman.h>

#include <arch/memtype.h>

namespace {
constexpr unsigned int kMemMajor = 1;
} // namespace

// The part of [p, p + count) that lies in the page of p.
static inline size_t size_inside_page(unsigned long p, size_t count)
{
	size_t sz = PAGE_SIZE - (p & (PAGE_SIZE - 1));

	return count < sz ? count : sz;
}

// Ends a long transfer between pages: yields when asked to, and reports a
// pending signal, which stops the transfer with what it has done.
static inline bool should_stop_iteration(void)
{
	if (need_resched())
		cond_resched();
	return signal_pending(current);
}

// Reads physical memory below the top of the direct map. Pages the
// platform forbids refuse the whole call; low RAM reads as zeros.
static ssize_t read_mem(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = *ppos;
	ssize_t read = 0;
	int err = 0;

	if (p != (phys_addr_t)*ppos)
		return 0;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	char *bounce = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;

	while (count > 0) {
		size_t sz = size_inside_page(p, count);
		int allowed = devmem_is_allowed(p >> PAGE_SHIFT);

		err = -EPERM;
		if (!allowed)
			goto failed;
		err = -EFAULT;
		if (allowed == 2) {
			if (clear_user(buf, sz))
				goto failed;
		} else {
			void *ptr = xlate_dev_mem_ptr(p);

			if (!ptr)
				goto failed;
			long probe = copy_from_kernel_nofault(bounce, ptr, sz);

			unxlate_dev_mem_ptr(p, ptr);
			if (probe || copy_to_user(buf, bounce, sz))
				goto failed;
		}
		buf += sz;
		p += sz;
		count -= sz;
		read += sz;
		if (should_stop_iteration())
			break;
	}
	kfree(bounce);
	*ppos += read;
	return read;

failed:
	kfree(bounce);
	return err;
}

static ssize_t write_mem(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = *ppos;
	ssize_t written = 0;

	if (p != (phys_addr_t)*ppos)
		return -EFBIG;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	while (count > 0) {
		size_t sz = size_inside_page(p, count);
		int allowed = devmem_is_allowed(p >> PAGE_SHIFT);

		if (!allowed)
			return -EPERM;
		// Low RAM: the write is dropped but counted.
		if (allowed == 1) {
			void *ptr = xlate_dev_mem_ptr(p);

			if (!ptr) {
				if (written)
					break;
				return -EFAULT;
			}
			unsigned long copied = copy_from_user(ptr, buf, sz);

			unxlate_dev_mem_ptr(p, ptr);
			if (copied) {
				written += sz - copied;
				if (written)
					break;
				return -EFAULT;
			}
		}
		buf += sz;
		p += sz;
		count -= sz;
		written += sz;
		if (should_stop_iteration())
			break;
	}
	*ppos += written;
	return written;
}

static const struct vm_operations_struct mmap_mem_ops = {
	.access = generic_access_phys,
};

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	phys_addr_t offset = (phys_addr_t)vma->vm_pgoff << PAGE_SHIFT;

	// The byte offset must fit, and the range must not wrap.
	if (offset >> PAGE_SHIFT != vma->vm_pgoff)
		return -EINVAL;
	if (offset + (phys_addr_t)size - 1 < offset)
		return -EINVAL;
	if (!valid_mmap_phys_addr_range(vma->vm_pgoff, size))
		return -EINVAL;

	for (unsigned long pfn = vma->vm_pgoff; pfn < vma->vm_pgoff + (size >> PAGE_SHIFT); pfn++)
		if (!devmem_is_allowed(pfn))
			return -EPERM;

	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

// Positions of /dev/mem are physical addresses: unsigned, all but the
// last page's worth, which system-call results keep for error codes.
static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	loff_t ret;

	inode_lock(file_inode(file));
	switch (orig) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if ((unsigned long)offset >= -(unsigned long)MAX_ERRNO) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(file_inode(file));
	return ret;
}

static int open_port(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	/* Raw memory and ports could change the running kernel. */
	return security_locked_down(LOCKDOWN_DEV_MEM);
}

static ssize_t read_null(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t write_null(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return count;
}

static ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);

	iov_iter_advance(from, count);
	return count;
}

static ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter), n;

		if (chunk > PAGE_SIZE)
			chunk = PAGE_SIZE;
		n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		if (!need_resched())
			continue;
		if (iocb->ki_flags & KI_F_NOWAIT)
			return written ? (ssize_t)written : -EAGAIN;
		cond_resched();
	}
	return written;
}

static ssize_t read_zero(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	size_t cleared = 0;

	while (count) {
		size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
		size_t left = clear_user(buf + cleared, chunk);

		if (unlikely(left)) {
			cleared += chunk - left;
			if (!cleared)
				return -EFAULT;
			break;
		}
		cleared += chunk;
		count -= chunk;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return cleared;
}

static int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	vma_set_anonymous(vma);
	return 0;
}

static unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr,
					    unsigned long len, unsigned long pgoff,
					    unsigned long flags)
{
	// A shared mapping is shared memory: let it choose (and align), as
	// if no file were given.
	if (flags & MAP_SHARED)
		return shmem_get_unmapped_area(nullptr, addr, len, pgoff, flags);
	return mm_get_unmapped_area(current->mm, nullptr, addr, len, pgoff, flags);
}

static ssize_t write_full(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return -ENOSPC;
}

// Positions mean nothing to null, zero and full: every seek lands at 0.
static loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
	return file->f_pos = 0;
}

/* Splicing into null, zero or full takes every buffer whole and keeps
 * nothing. */
static int pipe_to_null(struct pipe_inode_info *info, struct pipe_buffer *buf, struct splice_desc *sd)
{
	return (int)sd->len;
}

static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				 unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

static const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_port,
	.fop_flags = FOP_F_UNSIGNED_OFFSET,
};

static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
	.splice_write = splice_write_null,
};

static const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
	.get_unmapped_area = get_unmapped_area_zero,
	.splice_read = copy_splice_read,
	.splice_write = splice_write_null,
};

static const struct file_operations full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
	.splice_read = copy_splice_read,
};

static const struct memdev {
	const char *name;
	const struct file_operations *fops;
	fmode_t fmode;
	umode_t mode;
} devlist[] = {
	[0] = {},
	[1] = {"mem", &mem_fops, 0, 0},
	[2] = {},
	[3] = {"null", &null_fops, FM_NOWAIT, 0666},
	[4] = {},
	[5] = {"zero", &zero_fops, FM_NOWAIT, 0666},
	[6] = {},
	[7] = {"full", &full_fops, 0, 0666},
	[8] = {"random", &random_fops, FM_NOWAIT, 0666},
	[9] = {"urandom", &urandom_fops, FM_NOWAIT, 0666},
	[10] = {},
	[11] = {"kmsg", &kmsg_fops, 0, 0644},
};

static int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);

	if (minor >= ARRAY_SIZE(devlist))
		return -ENXIO;

	const struct memdev *dev = &devlist[minor];

	if (!dev->fops)
		return -ENXIO;
	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

static char *mem_devnode(const struct device *dev, umode_t *mode)
{
	if (mode && devlist[MINOR(dev->devt)].mode)
		*mode = devlist[MINOR(dev->devt)].mode;
	return nullptr;
}

static const struct class_ mem_class = {
	.name = "mem",
	.devnode = mem_devnode,
};

static int __init chr_dev_init(void)
{
	int retval;

	if (register_chrdev(kMemMajor, "mem", &memory_fops))
		pr_err("unable to get major %d for memory devs\n", kMemMajor);

	retval = class_register(&mem_class);
	if (retval)
		return retval;

	for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(&mem_class, nullptr, MKDEV(kMemMajor, minor), nullptr, "%s",
			      devlist[minor].name);
	}
	return tty_init();
}
fs_initcall(chr_dev_init);
