/* The records of physical page frames and folios.
 *
 * Provisional: only the fields the library layer uses (scatterlists, the
 * buffer iterators, the flag renderers) exist, and the memory model is a
 * flat map over one provisional pool (mm/page_alloc.cpp). The page
 * allocator's real record and memory map replace both. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct dev_pagemap;

struct page {
	unsigned long flags;
	/* Tail pages: the head page's address with bit 0 set. */
	unsigned long compound_head;
	/* Device pages: their device page map. */
	struct dev_pagemap *pgmap;
	atomic_t _refcount;
	/* Pins taken for DMA through the pinning page lookups. */
	atomic_t _pincount;
	/* Head pages: the order of the folio (provisional placement). */
	unsigned int folio_order_;
	/* Page kind (huge-TLB folios are marked here). */
	unsigned int page_type;
};

/* A naturally aligned group of 2^order pages handled as one; its record
 * is the head page's. */
struct folio {
	struct page page;
};

/* Zone numbers as stored in the page flags. */
enum zone_type {
	ZONE_DMA,
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	ZONE_DEVICE,
	__MAX_NR_ZONES
};

/* Field positions of the page-flags word (printed by %pGp). */
#define NODES_PGSHIFT 54
#define NODES_WIDTH 10
#define ZONES_PGSHIFT 51
#define ZONES_WIDTH 3
#define LAST_CPUPID_PGSHIFT 30
#define LAST_CPUPID_WIDTH 21
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)

#define PGTY_hugetlb 0xf4u
