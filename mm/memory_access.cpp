// Reading and writing another address space page by page (debuggers,
// readers of a process's memory), the standard access operation of
// regions that map raw physical frames, and the resident-set event.
//
// The target's mmap_lock is held for reading across a whole transfer; each
// page is held by a get_user_pages reference while it is copied, so an
// unmap in between cannot free it under the copy. Frames without page
// records are copied under the table lock of the entry that maps them.
#include <korvu/io.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/writeback.h>

/* The page behind addr and the region holding it, with a reference on the
 * page. Caller holds mmap_lock for reading and keeps it. */
static struct page *get_user_page_vma_remote(struct mm_struct *mm, unsigned long addr, unsigned int gup_flags,
					     struct vm_area_struct **vmap)
{
	struct page *page;
	struct vm_area_struct *vma;
	long got;

	/* Waiting would drop the lock this loop relies on. */
	if (WARN_ON_ONCE(gup_flags & FOLL_NOWAIT))
		return (struct page *)ERR_PTR(-EINVAL);
	got = get_user_pages_remote(mm, addr, 1, gup_flags, &page, nullptr);
	if (got < 0)
		return (struct page *)ERR_PTR(got);
	if (got == 0)
		return nullptr;
	vma = vma_lookup(mm, addr);
	if (WARN_ON_ONCE(!vma)) {
		put_page(page);
		return (struct page *)ERR_PTR(-EINVAL);
	}
	*vmap = vma;
	return page;
}

/* Byte copies to and from device memory, never widened or merged. */
static void copy_to_io(char __iomem *dst, const char *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		WRITE_ONCE(((volatile char *)dst)[i], src[i]);
}
static void copy_from_io(char *dst, const char __iomem *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		dst[i] = READ_ONCE(((const volatile char *)src)[i]);
}

static int __access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	const bool write = gup_flags & FOLL_WRITE;
	char *p = (char *)buf;

	if (mmap_read_lock_killable(mm))
		return 0;
	/* A stack just above may grow down to the address; expand_stack
	 * drops the lock when it cannot. */
	if (!vma_lookup(mm, addr) && !expand_stack(mm, addr))
		return 0;

	while (len) {
		struct vm_area_struct *vma = nullptr;
		struct page *page = get_user_page_vma_remote(mm, addr, gup_flags, &vma);
		int bytes, offset;

		if (IS_ERR_OR_NULL(page)) {
			vma = vma_lookup(mm, addr);
			if (!vma) {
				if (!expand_stack(mm, addr))
					return (int)(p - (char *)buf);
				continue;
			}
			/* Frames without page records: the region's own way. */
			bytes = 0;
			if (vma->vm_ops && vma->vm_ops->access)
				bytes = vma->vm_ops->access(vma, addr, p, len, write);
			if (bytes <= 0)
				break;
		} else {
			offset = (int)(addr & (PAGE_SIZE - 1));
			bytes = min(len, (int)PAGE_SIZE - offset);
			char *maddr = (char *)kmap_local_page(page);

			if (write) {
				memcpy(maddr + offset, p, (size_t)bytes);
				set_page_dirty_lock(page);
			} else {
				memcpy(p, maddr + offset, (size_t)bytes);
			}
			kunmap_local(maddr);
			put_page(page);
		}
		len -= bytes;
		p += bytes;
		addr += (unsigned long)bytes;
	}
	mmap_read_unlock(mm);
	return (int)(p - (char *)buf);
}

extern "C" {

/* For counters kept elsewhere (per CPU) that change outside
 * add_mm_counter. */
void mm_trace_rss_stat(struct mm_struct *mm, int member) { trace_rss_stat(mm, member); }

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	return __access_remote_vm(mm, addr, buf, len, gup_flags);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	int ret;

	/* Kernel threads and exiting tasks have no memory to reach. */
	if (!mm)
		return 0;
	ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

/*
 * The access operation of frame mappings: maps the physical range with the
 * entry's protection and copies under the entry's table lock, so the
 * frame cannot be unmapped during the copy. A mapping that changed between
 * the two lookups is looked up again.
 */
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	const int offset = (int)(addr & (PAGE_SIZE - 1));
	struct follow_pfnmap_args args = {};
	resource_size_t phys;
	unsigned long prot;
	bool writable;
	char __iomem *maddr;

	args.vma = vma;
	args.address = addr;
retry:
	if (follow_pfnmap_start(&args))
		return -EINVAL;
	prot = pgprot_val(args.pgprot);
	phys = (resource_size_t)args.pfn << PAGE_SHIFT;
	writable = args.writable;
	follow_pfnmap_end(&args);

	if (write && !writable)
		return -EINVAL;
	maddr = (char __iomem *)ioremap_prot(phys, PAGE_ALIGN((unsigned long)len + (unsigned long)offset), prot);
	if (!maddr)
		return -ENOMEM;
	if (follow_pfnmap_start(&args))
		goto out_unmap;
	if (prot != pgprot_val(args.pgprot) || phys != ((resource_size_t)args.pfn << PAGE_SHIFT) ||
	    writable != args.writable) {
		follow_pfnmap_end(&args);
		iounmap(maddr);
		goto retry;
	}
	if (write)
		copy_to_io(maddr + offset, (const char *)buf, (size_t)len);
	else
		copy_from_io((char *)buf, maddr + offset, (size_t)len);
	follow_pfnmap_end(&args);
	iounmap(maddr);
	return len;

out_unmap:
	iounmap(maddr);
	return -EINVAL;
}

} // extern "C"
