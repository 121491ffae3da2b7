// Reading the memory of the kernel that crashed: each page is mapped just
// for its copy, since none of it is in this kernel's own memory map.
#include <arch/page.h>
#include <korvu/cc_platform.h>
#include <korvu/crash_dump.h>
#include <korvu/io.h>
#include <korvu/kernel.h>
#include <korvu/mm_fault.h>
#include <korvu/uio.h>

extern "C" {

ssize_t __copy_oldmem_page(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset,
			   bool encrypted)
{
	void __iomem *vaddr;

	if (!csize)
		return 0;
	if (encrypted)
		vaddr = ioremap_encrypted(pfn << PAGE_SHIFT, PAGE_SIZE);
	else
		vaddr = ioremap_cache(pfn << PAGE_SHIFT, PAGE_SIZE);
	if (!vaddr)
		return -ENOMEM;
	if (WARN_ON_ONCE(csize > INT_MAX))
		csize = 0;
	csize = copy_to_iter((const char *)vaddr + offset, csize, iter);
	iounmap(vaddr);
	return (ssize_t)csize;
}

ssize_t copy_oldmem_page(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset)
{
	return __copy_oldmem_page(iter, pfn, csize, offset, false);
}

ssize_t copy_oldmem_page_encrypted(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset)
{
	return __copy_oldmem_page(iter, pfn, csize, offset, true);
}

/* Old memory into a kernel buffer. */
static ssize_t read_old_into(char *buf, size_t count, u64 *ppos, bool encrypted)
{
	struct kvec kvec = {.iov_base = buf, .iov_len = count};
	struct iov_iter iter;

	iov_iter_kvec(&iter, ITER_DEST, &kvec, 1, count);
	return read_from_oldmem(&iter, count, ppos, encrypted);
}

ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos)
{
	return read_old_into(buf, count, ppos, cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT));
}

ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos)
{
	if (!count)
		return 0;
	return read_old_into(buf, count, ppos, cc_platform_has(CC_ATTR_MEM_ENCRYPT));
}

/* The header's place is the one the command line gives. */
int elfcorehdr_alloc(unsigned long long *addr, unsigned long long *size) { return 0; }
void elfcorehdr_free(unsigned long long addr) {}

int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn, unsigned long size,
			   pgprot_t prot)
{
	return remap_pfn_range(vma, from, pfn, size, prot);
}

} // extern "C"
