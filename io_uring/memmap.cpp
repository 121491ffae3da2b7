// The memory a ring shares with its process: the ring header (indexes,
// flags, CQEs and the SQ index array) and the SQE array. The kernel
// allocates both, reaches each through one contiguous kernel mapping,
// and the process maps them with mmap on the ring file at fixed offsets;
// or the process supplies the memory and the kernel pins it.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mm_types.h>
#include <korvu/page-flags.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/mman.h>

#include "io_uring.h"

// Allocates or pins the memory behind the rings, gives the kernel a contiguous address for it, and
// inserts the pages into a process on mmap. Kernel memory comes from io_pages_map as one
// physically contiguous block or, failing that, as single pages joined by vmap; user memory is
// pinned and always joined by vmap. Either way a page array and its count are kept beside the
// address, for mmap to insert from and for release to walk. io_rings_free picks the release path
// by IORING_SETUPF_USER_MEMORY, since allocated pages are put and pinned ones unpinned.
constexpr unsigned int IO_PAGES_MAX_ORDER = 10;

static void *io_mem_alloc_compound(struct page **pages, int nr_pages, size_t size, gfp_t gfp)
{
	unsigned int order = get_order(size);

	if (order > IO_PAGES_MAX_ORDER)
		return ERR_PTR(-ENOMEM);
	// Marks the block compound, which is how io_pages_unmap later tells it from single pages and
	// drops one reference instead of one per page.
	if (order)
		gfp |= __GFP_COMP;
	struct page *page = alloc_pages(gfp, order);
	if (!page)
		return ERR_PTR(-ENOMEM);
	for (int i = 0; i < nr_pages; i++)
		pages[i] = page + i;
	return page_address(page);
}

static void *io_mem_alloc_single(struct page **pages, int nr_pages, gfp_t gfp)
{
	int i;

	for (i = 0; i < nr_pages; i++) {
		pages[i] = alloc_page(gfp);
		if (!pages[i])
			goto err;
	}
	{
		void *ret = vmap(pages, nr_pages, VM_VMAP, PAGE_KERNEL);
		if (ret)
			return ret;
	}
err:
	// Frees only what was obtained: if pages[3] failed, i is 3 and entries 2, 1 and 0 go back; if
	// vmap failed, i equals nr_pages and all do.
	while (i--)
		put_page(pages[i]);
	return ERR_PTR(-ENOMEM);
}

extern "C" {

void *io_pages_map(struct page ***out_pages, unsigned short *npages, size_t size)
{
	gfp_t gfp = GFP_KERNEL_ACCOUNT | __GFP_ZERO | __GFP_NOWARN;
	// Rounds up to whole pages: with 4096-byte pages, a size of 5000 gives 2.
	int nr_pages = (int)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct page **pages = (struct page **)kvmalloc_array(nr_pages, sizeof(struct page *), gfp);
	void *ret;

	if (!pages)
		return ERR_PTR(-ENOMEM);
	ret = io_mem_alloc_compound(pages, nr_pages, size, gfp);
	if (!IS_ERR(ret))
		goto done;
	// The failed attempt already asked for a single page, so the page-by-page fallback has nothing
	// smaller to try; ret still holds its error.
	if (nr_pages == 1)
		goto fail;
	ret = io_mem_alloc_single(pages, nr_pages, gfp);
	if (!IS_ERR(ret)) {
done:
		*out_pages = pages;
		*npages = (unsigned short)nr_pages;
		return ret;
	}
fail:
	kvfree(pages);
	*out_pages = nullptr;
	*npages = 0;
	return ret;
}

void io_pages_unmap(void *ptr, struct page ***pages, unsigned short *npages, bool put_pages)
{
	bool do_vunmap = false;

	if (!ptr)
		return;
	if (put_pages && *npages) {
		struct page **to_free = *pages;
		int nr = *npages;

		/* A compound block goes back whole, by its one reference. */
		if (PageCompound(to_free[0]))
			nr = 1;
		else if (nr > 1)
			do_vunmap = true;
		for (int i = 0; i < nr; i++)
			put_page(to_free[i]);
	}
	if (do_vunmap)
		vunmap(ptr);
	kvfree(*pages);
	*pages = nullptr;
	*npages = 0;
}

struct page **io_pin_pages(unsigned long uaddr, unsigned long len, int *npages)
{
	unsigned long start, end, nr_pages;
	struct page **pages;
	int ret;

	// Both additions are checked, so a range near the top of the address space cannot wrap to a
	// small page count.
	if (__builtin_add_overflow(uaddr, len, &end) || __builtin_add_overflow(end, PAGE_SIZE - 1, &end))
		return (struct page **)ERR_PTR(-EOVERFLOW);
	end >>= PAGE_SHIFT;
	start = uaddr >> PAGE_SHIFT;
	// Counts every page touched, not len / PAGE_SIZE: with 4096-byte pages, 0x20 bytes at 0x1ff0
	// give start 1, end 3, so 2 pages. The result is 0 only for a zero length at a page-aligned
	// address.
	nr_pages = end - start;
	if (WARN_ON_ONCE(!nr_pages) || nr_pages > INT_MAX)
		return (struct page **)ERR_PTR(-EINVAL);
	pages = (struct page **)kvmalloc_array(nr_pages, sizeof(struct page *), GFP_KERNEL_ACCOUNT);
	if (!pages)
		return (struct page **)ERR_PTR(-ENOMEM);
	// FOLL_LONGTERM because the pins last as long as the mapping built on them, not just for one
	// transfer.
	ret = pin_user_pages_fast(uaddr, (int)nr_pages, FOLL_WRITE | FOLL_LONGTERM, pages);
	if (ret == (int)nr_pages) {
		*npages = (int)nr_pages;
		return pages;
	}
	// A partial pin counts as failure: the pages obtained are unpinned and the caller sees
	// -EFAULT. A negative ret is passed on as it is.
	if (ret >= 0) {
		if (ret)
			unpin_user_pages(pages, ret);
		ret = -EFAULT;
	}
	kvfree(pages);
	return (struct page **)ERR_PTR(ret);
}

void *__io_uaddr_map(struct page ***out_pages, unsigned short *npages, unsigned long uaddr, size_t size)
{
	struct page **pages;
	int nr_pages = 0;
	void *ptr;

	*npages = 0;
	// The returned address is the start of the first page, so an offset within the page would be
	// lost.
	if ((uaddr & (PAGE_SIZE - 1)) || !size)
		return ERR_PTR(-EINVAL);
	pages = io_pin_pages(uaddr, size, &nr_pages);
	if (IS_ERR(pages))
		return pages;
	ptr = vmap(pages, (unsigned int)nr_pages, VM_VMAP, PAGE_KERNEL);
	if (!ptr) {
		unpin_user_pages(pages, nr_pages);
		kvfree(pages);
		return ERR_PTR(-ENOMEM);
	}
	*out_pages = pages;
	*npages = (unsigned short)nr_pages;
	return ptr;
}

static void io_pages_free(struct page ***pages, unsigned short *npages)
{
	if (*pages) {
		unpin_user_pages(*pages, *npages);
		kvfree(*pages);
	}
	*pages = nullptr;
	*npages = 0;
}

void io_rings_free(struct io_ring_ctx *ctx)
{
	// The kernel mappings go before the pins that hold their pages. Pointers and counts are
	// cleared on both paths, so a second call finds nothing to release.
	if (ctx->flags & IORING_SETUPF_USER_MEMORY) {
		if (ctx->rings)
			vunmap(ctx->rings);
		if (ctx->sq_sqes)
			vunmap(ctx->sq_sqes);
		io_pages_free(&ctx->ring_pages, &ctx->n_ring_pages);
		io_pages_free(&ctx->sqe_pages, &ctx->n_sqe_pages);
	} else {
		io_pages_unmap(ctx->rings, &ctx->ring_pages, &ctx->n_ring_pages, true);
		io_pages_unmap(ctx->sq_sqes, &ctx->sqe_pages, &ctx->n_sqe_pages, true);
	}
	ctx->rings = nullptr;
	ctx->sq_sqes = nullptr;
}

} // extern "C"

/* The kernel address of the region an mmap offset names. */
static void *io_uring_validate_mmap_request(struct io_ring_ctx *ctx, unsigned long pgoff)
{
	unsigned long long offset = (unsigned long long)pgoff << PAGE_SHIFT;

	switch (offset & IORING_MMAP_MASK) {
	case IORING_MMAP_SQ_RING:
	case IORING_MMAP_CQ_RING:
		if (ctx->flags & IORING_SETUPF_USER_MEMORY)
			return ERR_PTR(-EINVAL);
		return ctx->rings;
	case IORING_MMAP_SQES:
		if (ctx->flags & IORING_SETUPF_USER_MEMORY)
			return ERR_PTR(-EINVAL);
		return ctx->sq_sqes;
	case IORING_MMAP_PBUF_RING: {
		/* A group whose ring the kernel allocated. */
		struct io_buffer_list *bl =
			io_pbuf_get_bl(ctx, (unsigned long)((offset & ~IORING_MMAP_MASK) >> IORING_MMAP_PBUF_SHIFT));

		if (!bl)
			return ERR_PTR(-EINVAL);
		io_put_bl(ctx, bl);
		// Only a non-error marker: callers test the result with IS_ERR and never use it as an
		// address, and io_pbuf_mmap does the mapping.
		return ctx;
	}
	default:
		return ERR_PTR(-EINVAL);
	}
}

static int io_uring_mmap_pages(struct vm_area_struct *vma, struct page **pages, unsigned long npages)
{
	unsigned long nr_pages = npages;

	// Keeps mremap from growing the area past the pages inserted here.
	vm_flags_set(vma, VM_DONTEXPAND);
	return vm_insert_pages(vma, vma->vm_start, pages, &nr_pages);
}

extern "C" {

int io_uring_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	unsigned long vm_pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	void *ptr = io_uring_validate_mmap_request(ctx, vma->vm_pgoff);

	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	switch (((unsigned long long)vma->vm_pgoff << PAGE_SHIFT) & IORING_MMAP_MASK) {
	case IORING_MMAP_SQ_RING:
	case IORING_MMAP_CQ_RING:
		// Both offsets map the same pages. A shorter mapping gets just the leading pages: 1 page
		// asked of a 3-page ring inserts 1.
		return io_uring_mmap_pages(vma, ctx->ring_pages,
					   vm_pages < ctx->n_ring_pages ? vm_pages : ctx->n_ring_pages);
	case IORING_MMAP_SQES:
		// The count is not cut to the mapping's size here, and vm_insert_pages refuses a range
		// that runs past the end of the area.
		return io_uring_mmap_pages(vma, ctx->sqe_pages, ctx->n_sqe_pages);
	case IORING_MMAP_PBUF_RING:
		return io_pbuf_mmap(file, vma);
	}
	return -EINVAL;
}

unsigned long io_uring_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;

	// The kernel chooses the address, so a caller's hint is refused rather than ignored.
	if (addr)
		return (unsigned long)-EINVAL;
	if (IS_ERR(io_uring_validate_mmap_request(ctx, pgoff)))
		return (unsigned long)-ENOMEM;
	return mm_get_unmapped_area(current->mm, nullptr, 0, len, 0, flags | MAP_SHARED);
}

} // extern "C"
