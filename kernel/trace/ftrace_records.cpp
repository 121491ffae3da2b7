/* Blocks of call-site records and their search.
 *
 * A block (ftrace_page) holds records of 16 bytes in a power-of-two group
 * of pages; blocks are chained, each chain in ascending address order, so
 * that a lookup costs one range test per block and a binary search in the
 * block that may hold the address. The engine (ftrace.cpp) owns the chain
 * and its lock; these helpers only build, free and search chains, so that
 * the host build can check them on plain tables. */
#include <korvu/bsearch.h>
#include <korvu/bug.h>
#include <korvu/ftrace.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/sort.h>

static_assert(ENTRIES_PER_PAGE == 256);

extern "C" {

notrace int ftrace_pages_capacity(const struct ftrace_page *pg)
{
	return (int)((4096UL << pg->order) / ENTRY_SIZE);
}

/* floor(log2(ceil(count * 16 / 4096))): the largest order whose pages are
 * all filled. */
static notrace int ftrace_order_for(unsigned long count)
{
	unsigned long pages = (count * ENTRY_SIZE + 4095) / 4096;
	int order = 0;

	while ((2UL << order) <= pages)
		order++;
	return order;
}

static notrace int ftrace_allocate_records(struct ftrace_page *pg, unsigned long count, unsigned long *num_pages)
{
	int order = ftrace_order_for(count);

	for (;;) {
		pg->records = (struct dyn_ftrace *)__get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, (unsigned int)order);
		if (pg->records)
			break;
		if (!order)
			return -ENOMEM;
		order--;
	}
	pg->order = order;
	*num_pages += 1UL << order;
	unsigned long cap = (unsigned long)ftrace_pages_capacity(pg);
	return (int)(count < cap ? count : cap);
}

void ftrace_free_pages(struct ftrace_page *pages)
{
	while (pages) {
		struct ftrace_page *next = pages->next;

		if (pages->records)
			free_pages((unsigned long)pages->records, (unsigned int)pages->order);
		kfree(pages);
		pages = next;
	}
}

/* A chain able to hold num_to_init records; *num_pages grows by the pages
 * taken. NULL when memory runs out (nothing is kept then). */
struct ftrace_page *ftrace_allocate_pages(unsigned long num_to_init, unsigned long *num_pages)
{
	struct ftrace_page *start_pg, *pg;
	unsigned long taken = 0;

	if (!num_to_init)
		return nullptr;
	start_pg = pg = (struct ftrace_page *)kzalloc(sizeof(*pg), GFP_KERNEL);
	if (!pg)
		return nullptr;
	for (;;) {
		int cnt = ftrace_allocate_records(pg, num_to_init, &taken);

		if (cnt < 0)
			goto free_pages;
		num_to_init -= (unsigned long)cnt;
		if (!num_to_init)
			break;
		pg->next = (struct ftrace_page *)kzalloc(sizeof(*pg), GFP_KERNEL);
		if (!pg->next)
			goto free_pages;
		pg = pg->next;
	}
	*num_pages += taken;
	return start_pg;

free_pages:
	ftrace_free_pages(start_pg);
	return nullptr;
}

/* Stores the non-zero addresses of [start, end) that valid accepts (all
 * when valid is NULL) as records, block after block from pg on; the
 * others are counted in *skipped. Returns the last block that received
 * a record (pg when none did). */
struct ftrace_page *ftrace_fill_records(struct ftrace_page *pg, unsigned long *start, unsigned long *end,
					bool (*valid)(unsigned long addr), unsigned long *skipped)
{
	for (unsigned long *p = start; p < end; p++) {
		unsigned long addr = *p;

		if (!addr || (valid && !valid(addr))) {
			(*skipped)++;
			continue;
		}
		if (pg->index == ftrace_pages_capacity(pg)) {
			if (WARN_ON(!pg->next))
				break;
			pg = pg->next;
		}
		pg->records[pg->index++].ip = addr;
	}
	return pg;
}

static notrace int ftrace_cmp_ips(const void *a, const void *b)
{
	unsigned long ipa = *(const unsigned long *)a, ipb = *(const unsigned long *)b;

	if (ipa > ipb)
		return 1;
	if (ipa < ipb)
		return -1;
	return 0;
}

void ftrace_sort_mcount_area(unsigned long *start, unsigned long *end)
{
	sort(start, (size_t)(end - start), sizeof(*start), ftrace_cmp_ips, nullptr);
}

/* The key is an inclusive range [start, end]; a record matches when its
 * five bytes overlap it. */
struct ftrace_key {
	unsigned long start, end;
};

static notrace int ftrace_cmp_recs(const void *a, const void *b)
{
	const struct ftrace_key *key = (const struct ftrace_key *)a;
	const struct dyn_ftrace *rec = (const struct dyn_ftrace *)b;

	if (key->end < rec->ip)
		return -1;
	if (key->start >= rec->ip + MCOUNT_INSN_SIZE)
		return 1;
	return 0;
}

/* The record of block pg whose site overlaps [start, end], or NULL. */
notrace struct dyn_ftrace *ftrace_block_lookup(struct ftrace_page *pg, unsigned long start, unsigned long end)
{
	struct ftrace_key key = {start, end};

	if (pg->index == 0 || end < pg->records[0].ip || start >= pg->records[pg->index - 1].ip + MCOUNT_INSN_SIZE)
		return nullptr;
	return (struct dyn_ftrace *)bsearch(&key, pg->records, (size_t)pg->index, sizeof(struct dyn_ftrace),
					    ftrace_cmp_recs);
}

/* Caller keeps the chain from being freed (RCU read side or ftrace_lock). */
notrace struct dyn_ftrace *ftrace_pages_lookup(struct ftrace_page *pages, unsigned long start, unsigned long end)
{
	for (struct ftrace_page *pg = pages; pg; pg = pg->next) {
		struct dyn_ftrace *rec = ftrace_block_lookup(pg, start, end);

		if (rec)
			return rec;
	}
	return nullptr;
}

} // extern "C"
