/* The scan of /proc/PID/pagemap (the PAGEMAP_SCAN ioctl): its argument,
 * its output records and the page categories. Plain C types: user
 * programs include this header as it stands. */
#pragma once

#include <stdint.h>

/* A run of pages of the same categories, end exclusive. */
struct page_region {
	uint64_t start;
	uint64_t end;
	uint64_t categories;
};

struct pm_scan_arg {
	uint64_t size; /* sizeof(struct pm_scan_arg) */
	uint64_t flags;
	uint64_t start;	   /* page-aligned */
	uint64_t end;	   /* rounded up to a page */
	uint64_t walk_end; /* out: where the scan stopped */
	uint64_t vec;	   /* struct page_region[vec_len] */
	uint64_t vec_len;
	uint64_t max_pages; /* 0: no limit */
	uint64_t category_inverted;
	uint64_t category_mask;
	uint64_t category_anyof_mask;
	uint64_t return_mask;
};

#define PAGEMAP_SCAN 0xc0606610u

/* Scan flags. */
#define PM_SCAN_WP_MATCHING 0x1	  /* write-protect the pages found */
#define PM_SCAN_CHECK_WPASYNC 0x2 /* -EPERM on an area that cannot be */
#define PM_SCAN_FLAGS (PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC)

/* Page categories. */
#define PAGE_IS_WPALLOWED 0x01
#define PAGE_IS_WRITTEN 0x02
#define PAGE_IS_FILE 0x04
#define PAGE_IS_PRESENT 0x08
#define PAGE_IS_SWAPPED 0x10
#define PAGE_IS_PFNZERO 0x20
#define PAGE_IS_HUGE 0x40
#define PAGE_IS_SOFT_DIRTY 0x80
#define PM_SCAN_CATEGORIES 0xff
