// Hierarchical page counters.
//
// A charge adds at the counter it is made to and at every ancestor, and a
// try-charge must fit under every level's max. Usage and the protected
// sums change with atomic read-modify-write operations; the settings,
// watermarks, failcnt and the effective protection values are plain words
// whose rare lost updates are accepted. Try-charge adds first and compares
// afterwards, so that a limit writer that exchanges max and then reads the
// usage again always sees a racing charger.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/page_counter.h>
#include <korvu/sched.h>
#include <korvu/string.h>

/* Publishes the part of usage that min and low protect, and passes the
 * change to the parent's sums. */
static void propagate_one(atomic_long_t *usage_slot, atomic_long_t *parent_sum, unsigned long setting,
			  unsigned long usage)
{
	long protected_ = (long)min(usage, setting);
	long old = atomic_long_read(usage_slot);

	if (protected_ == old)
		return;
	old = atomic_long_xchg(usage_slot, protected_);
	if (protected_ - old)
		atomic_long_add(protected_ - old, parent_sum);
}

/* Both watermarks follow a new usage; the stores are plain. */
static void page_counter_update_watermarks(struct page_counter *c, unsigned long usage)
{
	if (usage > READ_ONCE(c->local_watermark)) {
		WRITE_ONCE(c->local_watermark, usage);
		if (usage > READ_ONCE(c->watermark))
			WRITE_ONCE(c->watermark, usage);
	}
}

extern "C" {

void propagate_protected_usage(struct page_counter *c, unsigned long usage)
{
	if (!c->parent)
		return;
	propagate_one(&c->min_usage, &c->parent->children_min_usage, READ_ONCE(c->min), usage);
	propagate_one(&c->low_usage, &c->parent->children_low_usage, READ_ONCE(c->low), usage);
}

void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages)
{
	long new_usage = atomic_long_sub_return((long)nr_pages, &counter->usage);

	if (WARN_ONCE(new_usage < 0, "page_counter underflow: %ld nr_pages=%lu\n", new_usage, nr_pages)) {
		new_usage = 0;
		atomic_long_set(&counter->usage, new_usage);
	}
	if (counter->protection_support)
		propagate_protected_usage(counter, (unsigned long)new_usage);
}

void page_counter_charge(struct page_counter *counter, unsigned long nr_pages)
{
	bool protection = counter->protection_support;

	for (struct page_counter *c = counter; c; c = c->parent) {
		unsigned long new_usage = (unsigned long)atomic_long_add_return((long)nr_pages, &c->usage);

		if (protection)
			propagate_protected_usage(c, new_usage);
		page_counter_update_watermarks(c, new_usage);
	}
}

bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail)
{
	bool protection = counter->protection_support;
	struct page_counter *c;

	for (c = counter; c; c = c->parent) {
		unsigned long new_usage = (unsigned long)atomic_long_add_return((long)nr_pages, &c->usage);

		if (new_usage > READ_ONCE(c->max)) {
			atomic_long_sub((long)nr_pages, &c->usage);
			/* Plain: an occasional lost increment is harmless. */
			c->failcnt++;
			*fail = c;
			for (struct page_counter *u = counter; u != c; u = u->parent)
				page_counter_cancel(u, nr_pages);
			return false;
		}
		if (protection)
			propagate_protected_usage(c, new_usage);
		page_counter_update_watermarks(c, new_usage);
	}
	return true;
}

void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent)
		page_counter_cancel(c, nr_pages);
}

int page_counter_set_max(struct page_counter *counter, unsigned long nr_pages)
{
	for (;;) {
		unsigned long usage = page_counter_read(counter);
		unsigned long old;

		if (usage > nr_pages)
			return -EBUSY;
		old = xchg(&counter->max, nr_pages);
		if (page_counter_read(counter) <= usage || nr_pages >= old)
			return 0;
		/* A charge slipped in while the limit came down: undo, retry. */
		WRITE_ONCE(counter->max, old);
		cond_resched();
	}
}

void page_counter_set_min(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->min, nr_pages);
	for (struct page_counter *c = counter; c; c = c->parent)
		propagate_protected_usage(c, page_counter_read(c));
}

void page_counter_set_low(struct page_counter *counter, unsigned long nr_pages)
{
	WRITE_ONCE(counter->low, nr_pages);
	for (struct page_counter *c = counter; c; c = c->parent)
		propagate_protected_usage(c, page_counter_read(c));
}

int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages)
{
	char *end;
	unsigned long long bytes;

	if (!strcmp(buf, max)) {
		*nr_pages = PAGE_COUNTER_MAX;
		return 0;
	}
	bytes = memparse(buf, &end);
	if (*end != '\0')
		return -EINVAL;
	*nr_pages = (unsigned long)min(bytes / 4096, (unsigned long long)PAGE_COUNTER_MAX);
	return 0;
}

} // extern "C"

/* The protection a child gets from its setting and its parent's share:
 * an overcommitted parent scales every claim down, and with recursive
 * protection the unclaimed rest goes to the children by their unprotected
 * usage. */
static unsigned long effective_protection(unsigned long usage, unsigned long parent_usage, unsigned long setting,
					  unsigned long parent_effective, unsigned long siblings_protected,
					  bool recursive_protection)
{
	unsigned long protected_ = min(usage, setting);
	unsigned long ep;

	if (siblings_protected > parent_effective)
		return protected_ * parent_effective / siblings_protected;
	ep = protected_;
	if (!recursive_protection)
		return ep;
	if (parent_effective > siblings_protected && parent_usage > siblings_protected && usage > protected_)
		ep += (parent_effective - siblings_protected) * (usage - protected_) / (parent_usage - siblings_protected);
	return ep;
}

extern "C" void page_counter_calculate_protection(struct page_counter *root, struct page_counter *counter,
						  bool recursive_protection)
{
	struct page_counter *parent = counter->parent;
	unsigned long usage, parent_usage;

	/* The root of a pass keeps its stale values; reclaim ignores them. */
	if (root == counter)
		return;
	usage = page_counter_read(counter);
	if (!usage)
		return;
	if (parent == root) {
		counter->emin = READ_ONCE(counter->min);
		counter->elow = READ_ONCE(counter->low);
		return;
	}
	parent_usage = page_counter_read(parent);
	WRITE_ONCE(counter->emin,
		   effective_protection(usage, parent_usage, READ_ONCE(counter->min), READ_ONCE(parent->emin),
					(unsigned long)atomic_long_read(&parent->children_min_usage),
					recursive_protection));
	WRITE_ONCE(counter->elow,
		   effective_protection(usage, parent_usage, READ_ONCE(counter->low), READ_ONCE(parent->elow),
					(unsigned long)atomic_long_read(&parent->children_low_usage),
					recursive_protection));
}
