// The shared zero page, and clearing and copying of folios for user space.
//
// A large folio is cleared or copied around the page the task touched, so
// that this page is done last and is still in the cache when the task
// resumes; gigantic folios are simply done in order. Copies of user pages
// survive a machine check on the source: the poisoned frame is reported and
// the caller gets an error instead of a crash.
#include <korvu/highmem.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "internal.h"

extern "C" {

/* One page of zeroes, mapped read-only wherever untouched anonymous memory
 * is read. */
alignas(PAGE_SIZE) unsigned long empty_zero_page[PAGE_SIZE / sizeof(unsigned long)] __section(".bss..page_aligned");
unsigned long zero_pfn;

/* 2: stack, mappings and heap placed at random; 0: not at all. */
int randomize_va_space = 2;

static int __init init_zero_pfn(void)
{
	zero_pfn = page_to_pfn(ZERO_PAGE(0));
	return 0;
}
early_initcall(init_zero_pfn);

static int __init disable_randmaps(char *s)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

} // extern "C"

/*
 * Walks the n pages of a huge folio with the target page t last: from the
 * far end towards the target's half, then alternately from both sides of
 * the target. A failing step ends the walk with its error.
 */
int process_huge_page(unsigned long addr_hint, unsigned int nr_pages, int (*fn)(unsigned long addr, int idx, void *arg),
		      void *arg)
{
	unsigned long base = addr_hint & ~((unsigned long)nr_pages * PAGE_SIZE - 1);
	int n = (int)nr_pages, t = (int)((addr_hint - base) >> PAGE_SHIFT);
	int i, ret, b, l;

#define STEP(idx)                                                                 \
	do {                                                                      \
		cond_resched();                                                   \
		ret = fn(base + (unsigned long)(idx) * PAGE_SIZE, (idx), arg);    \
		if (ret)                                                          \
			return ret;                                               \
	} while (0)

	if (2 * t <= n) {
		/* Target in the first half: the tail first. */
		b = 0;
		l = t;
		for (i = n - 1; i >= 2 * t; i--)
			STEP(i);
	} else {
		b = n - 2 * (n - t);
		l = n - t;
		for (i = 0; i < b; i++)
			STEP(i);
	}
	/* Close in on the target from both sides. */
	for (i = 0; i < l; i++) {
		STEP(b + i);
		STEP(b + 2 * l - 1 - i);
	}
#undef STEP
	return 0;
}

static inline struct page *folio_page_at(struct folio *folio, unsigned long base, unsigned long addr)
{
	return folio_page(folio, (addr - base) >> PAGE_SHIFT);
}

/* A frame whose contents cannot be read. Until memory-failure handling:
 * it is only reported; the caller fails the access. */
static void queue_poisoned_frame(unsigned long pfn)
{
	pr_err("Memory failure: %#lx: uncorrectable error while copying a user page\n", pfn);
}

/* Copies one page with a copy that survives a machine check on the
 * source; the bytes not copied (0 on success). */
unsigned long copy_mc_user_highpage(struct page *to, struct page *from, unsigned long vaddr,
					   struct vm_area_struct *vma)
{
	unsigned long left = copy_mc_to_kernel(page_address(to), page_address(from), PAGE_SIZE);

	if (left)
		queue_poisoned_frame(page_to_pfn(from));
	return left;
}

struct zero_ctx {
	struct folio *folio;
	unsigned long base;
};

static int clear_subpage(unsigned long addr, int idx, void *arg)
{
	struct zero_ctx *z = (struct zero_ctx *)arg;

	memset(page_address(folio_page_at(z->folio, z->base, addr)), 0, PAGE_SIZE);
	return 0;
}

struct copy_ctx {
	struct folio *dst, *src;
	unsigned long base;
	struct vm_area_struct *vma;
};

static int copy_subpage(unsigned long addr, int idx, void *arg)
{
	struct copy_ctx *c = (struct copy_ctx *)arg;

	if (copy_mc_user_highpage(folio_page(c->dst, idx), folio_page(c->src, idx), addr, c->vma))
		return -EHWPOISON;
	return 0;
}

/* More pages than this are done in order: the cache gains nothing. */
#define MAX_ORDERED_HUGE_PAGES 1024

extern "C" {

void folio_zero_user(struct folio *folio, unsigned long addr_hint)
{
	unsigned int nr = (unsigned int)folio_nr_pages(folio);
	struct zero_ctx z = {folio, addr_hint & ~((unsigned long)nr * PAGE_SIZE - 1)};

	if (nr > MAX_ORDERED_HUGE_PAGES) {
		for (unsigned int i = 0; i < nr; i++) {
			cond_resched();
			memset(page_address(folio_page(folio, i)), 0, PAGE_SIZE);
		}
		return;
	}
	process_huge_page(addr_hint, nr, clear_subpage, &z);
}

int copy_user_large_folio(struct folio *dst, struct folio *src, unsigned long addr_hint,
			  struct vm_area_struct *vma)
{
	unsigned int nr = (unsigned int)folio_nr_pages(dst);
	struct copy_ctx c = {dst, src, addr_hint & ~((unsigned long)nr * PAGE_SIZE - 1), vma};

	if (nr > MAX_ORDERED_HUGE_PAGES) {
		for (unsigned int i = 0; i < nr; i++) {
			cond_resched();
			if (copy_mc_user_highpage(folio_page(dst, i), folio_page(src, i),
						  c.base + i * PAGE_SIZE, vma))
				return -EHWPOISON;
		}
		return 0;
	}
	return process_huge_page(addr_hint, nr, copy_subpage, &c);
}

long copy_folio_from_user(struct folio *dst_folio, const void __user *usr_src, bool allow_pagefault)
{
	unsigned int nr = (unsigned int)folio_nr_pages(dst_folio);
	unsigned long left = (unsigned long)nr * PAGE_SIZE;

	for (unsigned int i = 0; i < nr; i++) {
		void *kaddr = page_address(folio_page(dst_folio, i));
		unsigned long rc;

		if (!allow_pagefault)
			pagefault_disable();
		rc = copy_from_user(kaddr, (const char __user *)usr_src + (unsigned long)i * PAGE_SIZE, PAGE_SIZE);
		if (!allow_pagefault)
			pagefault_enable();

		left -= PAGE_SIZE - rc;
		if (rc)
			break;
		cond_resched();
	}
	return (long)left;
}

} // extern "C"
