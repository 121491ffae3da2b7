/* Hierarchical page counters: usage charged at a counter and at every
 * ancestor, held under each level's hard limit, with the soft settings
 * (high, min, low), watermarks and the effective protection that reclaim
 * reads. No lock guards a counter; see mm/page_counter.cpp. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

/* The largest byte count a signed 64-bit value holds, in 4,096-byte
 * pages: both the largest setting and the meaning of "unlimited". */
#define PAGE_COUNTER_MAX (0x7fffffffffffffffLL / 4096)

struct page_counter {
	/* Written by every charge: alone on its cache line. */
	atomic_long_t usage;
	char _pad1[64 - sizeof(atomic_long_t)];

	/* Protection bookkeeping, watermarks and the failure count. */
	unsigned long emin;
	atomic_long_t min_usage;
	atomic_long_t children_min_usage;
	unsigned long elow;
	atomic_long_t low_usage;
	atomic_long_t children_low_usage;
	unsigned long watermark;
	unsigned long local_watermark;
	unsigned long failcnt;
	char _pad2[64 - 9 * sizeof(long) % 64];

	/* Read-mostly settings. */
	bool protection_support;
	unsigned long min;
	unsigned long low;
	unsigned long high;
	unsigned long max;
	struct page_counter *parent;
} __attribute__((aligned(64)));

static_assert(__builtin_offsetof(struct page_counter, emin) == 64);
static_assert(__builtin_offsetof(struct page_counter, protection_support) % 64 == 0);

static inline void page_counter_init(struct page_counter *counter, struct page_counter *parent, bool protection_support)
{
	atomic_long_set(&counter->usage, 0);
	counter->max = PAGE_COUNTER_MAX;
	counter->parent = parent;
	counter->protection_support = protection_support;
}

static inline unsigned long page_counter_read(struct page_counter *counter)
{
	return (unsigned long)atomic_long_read(&counter->usage);
}

static inline void page_counter_set_high(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->high, nr_pages);
}

static inline void page_counter_reset_watermark(struct page_counter *counter)
{
	counter->local_watermark = page_counter_read(counter);
}

extern "C" {
void page_counter_charge(struct page_counter *counter, unsigned long nr_pages);
bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail);
void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages);
void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages);
int page_counter_set_max(struct page_counter *counter, unsigned long nr_pages);
void page_counter_set_min(struct page_counter *counter, unsigned long nr_pages);
void page_counter_set_low(struct page_counter *counter, unsigned long nr_pages);
int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages);
void page_counter_calculate_protection(struct page_counter *root, struct page_counter *counter,
				      bool recursive_protection);
void propagate_protected_usage(struct page_counter *c, unsigned long usage);
}
