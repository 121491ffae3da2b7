// Compressed module files: an xz stream is decoded into pages, which are
// then mapped as one contiguous image for the loader.
#include <korvu/decompress/unxz.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include "internal.h"

extern "C" {

// The new array is filled before the old one is freed, so a failed allocation leaves info with its
// old array and counts intact. On the first call info->pages is null: nothing is copied, and
// kvfree accepts the null.
static int module_extend_max_pages(struct load_info *info, unsigned int extent)
{
	struct page **new_pages;

	new_pages = (struct page **)kvmalloc_array(info->max_pages + extent, sizeof(info->pages[0]), GFP_KERNEL);
	if (!new_pages)
		return -ENOMEM;
	if (info->pages)
		memcpy(new_pages, info->pages, info->max_pages * sizeof(info->pages[0]));
	kvfree(info->pages);
	info->pages = new_pages;
	info->max_pages += extent;
	return 0;
}

static struct page *module_get_next_page(struct load_info *info)
{
	struct page *page;

	// A full array grows by as many slots as are in use, so it doubles: 8 used of 8 becomes 8 of
	// 16.
	if (info->max_pages == info->used_pages) {
		if (module_extend_max_pages(info, info->used_pages))
			return nullptr;
	}
	page = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
	if (!page)
		return nullptr;
	// The count moves only once a page exists, so cleanup can free exactly the first used_pages
	// entries.
	info->pages[info->used_pages++] = page;
	return page;
}

/* The decoder hands its output to a callback without a context: one
 * decompression at a time. */
static DEFINE_MUTEX(decompress_mutex);
static struct load_info *decompress_info;
static unsigned long decompress_len;
static int decompress_err;

// The decoder calls this with each piece of output. decompress_len is both the total so far and
// the write position, so pieces need not match page boundaries. With 4096-byte pages, a 200-byte
// piece arriving at 4000 puts 96 bytes in the current page and 104 in a new one.
static long module_flush(void *buf, unsigned long len)
{
	const u8 *src = (const u8 *)buf;
	unsigned long done = 0;

	while (done < len) {
		unsigned long off = decompress_len % PAGE_SIZE, n;
		struct page *page;

		if (!off) {
			page = module_get_next_page(decompress_info);
			if (!page) {
				// The return value can only signal failure, so the reason is kept here for
				// module_decompress to report.
				decompress_err = -ENOMEM;
				return -1;
			}
		} else {
			page = decompress_info->pages[decompress_info->used_pages - 1];
		}
		n = min(len - done, PAGE_SIZE - off);
		memcpy((u8 *)page_address(page) + off, src + done, n);
		done += n;
		decompress_len += n;
	}
	return (long)len;
}

static void module_decompress_error(char *x) { pr_err("decompression failed with status %s\n", x); }

static const u8 xz_signature[] = {0xfd, '7', 'z', 'X', 'Z', 0};

int module_decompress(struct load_info *info, const void *buf, size_t size)
{
	// A first guess at the pointer slots, twice the compressed size in pages: with 4096-byte
	// pages, 10000 bytes round up to 3 pages and give 6 slots. Larger output is handled by
	// module_get_next_page.
	unsigned int n_pages = (unsigned int)(DIV_ROUND_UP(size, PAGE_SIZE) * 2);
	long in_used = 0;
	int error;

	error = module_extend_max_pages(info, n_pages);
	if (error)
		return error;
	// The length is tested first, so memcmp never reads past a buffer shorter than the signature.
	if (size < sizeof(xz_signature) || memcmp(buf, xz_signature, sizeof(xz_signature))) {
		pr_err("not an xz compressed module\n");
		error = -EINVAL;
		goto err;
	}

	mutex_lock(&decompress_mutex);
	decompress_info = info;
	decompress_len = 0;
	decompress_err = 0;
	error = unxz((unsigned char *)buf, (long)size, nullptr, module_flush, nullptr, &in_used,
		     module_decompress_error);
	// An error recorded by module_flush takes precedence over the decoder's own code, which is
	// reduced to -EINVAL.
	if (decompress_err)
		error = decompress_err;
	else if (error)
		error = -EINVAL;
	// Read before the mutex is dropped, since the next decompression resets the counter.
	info->len = decompress_len;
	decompress_info = nullptr;
	mutex_unlock(&decompress_mutex);
	if (error)
		goto err;

	info->hdr = (Elf64_Ehdr *)vmap(info->pages, info->used_pages, VM_VMAP, PAGE_KERNEL);
	if (!info->hdr) {
		error = -ENOMEM;
		goto err;
	}
	return 0;
err:
	// Cleanup unmaps whatever info->hdr holds, so the caller must pass it in as null.
	module_decompress_cleanup(info);
	return error;
}

// The mapping goes before the pages under it. Every field is reset, so a second call finds nothing
// to release.
void module_decompress_cleanup(struct load_info *info)
{
	if (info->hdr)
		vunmap(info->hdr);
	for (unsigned int i = 0; i < info->used_pages; i++)
		__free_page(info->pages[i]);
	kvfree(info->pages);
	info->pages = nullptr;
	info->max_pages = info->used_pages = 0;
	info->hdr = nullptr;
}

} // extern "C"
