// The data-access monitor's core: contexts, targets and regions, the
// registry of operation sets, and the monitoring thread that samples one
// address per region every sampling interval and, every aggregation
// interval, merges alike neighbours and splits regions at random points so
// that borders drift toward borders of different access frequency.
//
// Locks: vazad_lock guards nr_running_ctxs and running_exclusive_ctxs and
// serialises starts; a context's kdamond_lock guards its kdamond pointer
// (taken after vazad_lock); vazad_ops_lock guards the registry. Targets,
// regions, schemes and attributes of a running context belong to its
// thread: owners change them only from the context's callbacks or while it
// is stopped.
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/vazad.h>
#include <trace/events/vazad.h>

static DEFINE_MUTEX(vazad_lock);
// Raised by vazad_start once per started thread and lowered by each thread itself as it ends, not
// by vazad_stop. A thread that ends on its own, because its targets became invalid, is therefore
// counted correctly too.
static int nr_running_ctxs;
static bool running_exclusive_ctxs;

static DEFINE_MUTEX(vazad_ops_lock);
static struct vazad_operations vazad_registered_ops[NR_VAZAD_OPS];

/* The region count seen by the last split of any context; it only picks
 * between two and three pieces, so a racing write does no harm. */
static unsigned int last_nr_regions;

extern "C" {
struct kmem_cache *vazad_region_cache;
}

/* A uniform draw from [l, r). */
static unsigned long vazad_rand(unsigned long l, unsigned long r) { return l + get_random_u32_below((u32)(r - l)); }

extern "C" {

/* ---- regions ---- */

struct vazad_region *vazad_new_region(unsigned long start, unsigned long end)
{
	// Regions come from vazad_region_cache, so vazad_init must have succeeded before the first
	// call. The new region is on no list and has no history; the caller links it, and the target's
	// nr_regions is raised only then.
	struct vazad_region *r = (struct vazad_region *)kmem_cache_alloc(vazad_region_cache, GFP_KERNEL);

	if (!r)
		return nullptr;
	r->ar.start = start;
	r->ar.end = end;
	r->nr_accesses = 0;
	r->nr_accesses_bp = 0;
	INIT_LIST_HEAD(&r->list);
	r->age = 0;
	r->last_nr_accesses = 0;
	return r;
}

void vazad_add_region(struct vazad_region *r, struct vazad_target *t)
{
	list_add_tail(&r->list, &t->regions_list);
	t->nr_regions++;
}

// prev and next must be neighbours on t's list, since the links are written without looking at
// what lies between them. nr_regions has to move with the list because vazad_nr_regions trusts it
// instead of counting, and vazad_commit_target_regions sizes an array by it.
static void vazad_insert_region(struct vazad_region *r, struct vazad_region *prev, struct vazad_region *next,
				struct vazad_target *t)
{
	__list_add(&r->list, &prev->list, &next->list);
	t->nr_regions++;
}

// Frees r as well as unlinking it, so loops that may call this use the _safe iterators, which
// fetch the next region beforehand.
void vazad_destroy_region(struct vazad_region *r, struct vazad_target *t)
{
	list_del(&r->list);
	t->nr_regions--;
	kmem_cache_free(vazad_region_cache, r);
}

unsigned int vazad_nr_regions(struct vazad_target *t) { return t->nr_regions; }

/* The sampled offset is taken modulo 2^32, so a region above 4 GiB is
 * sampled in its first (size mod 2^32) bytes. */
unsigned long vazad_rand_sampling_addr(const struct vazad_region *r)
{
	return r->ar.start + get_random_u32_below((u32)(r->ar.end - r->ar.start));
}

// Cuts r at offset sz_r: r keeps the front and a new region right after it takes the rest. sz_r
// must lie strictly between 0 and the size of r, or one half would be empty. If the allocation
// fails r stays whole and the caller is not told, which costs only a missed split.
void vazad_split_region_at(struct vazad_target *t, struct vazad_region *r, unsigned long sz_r)
{
	struct vazad_region *n = vazad_new_region(r->ar.start + sz_r, r->ar.end);

	if (!n)
		return;
	// Both halves inherit the full history, because the counts are frequencies of the whole region
	// and not amounts to be shared out. A region with 8 accesses becomes two regions with 8 each.
	n->nr_accesses = r->nr_accesses;
	n->nr_accesses_bp = r->nr_accesses_bp;
	n->age = r->age;
	n->last_nr_accesses = r->last_nr_accesses;
	r->ar.end = n->ar.start;
	vazad_insert_region(n, r, vazad_next_region(r), t);
}

// Ranges are half open, so regions that merely touch do not intersect: [0, 10) and [10, 20) give
// false.
static bool vazad_intersect(const struct vazad_region *r, const struct vazad_addr_range *re)
{
	return r->ar.start < re->end && re->start < r->ar.end;
}

/* Covers the gaps between first and last (both included) with new
 * regions. */
static int vazad_fill_regions_holes(struct vazad_region *first, struct vazad_region *last, struct vazad_target *t)
{
	struct vazad_region *r, *next;

	for (r = first; r != last; r = next) {
		next = vazad_next_region(r);
		if (r->ar.end != next->ar.start) {
			struct vazad_region *n = vazad_new_region(r->ar.end, next->ar.start);

			if (!n)
				return -ENOMEM;
			vazad_insert_region(n, r, next, t);
		}
	}
	return 0;
}

// Makes t's regions cover exactly the given ranges while keeping the access history of regions
// that already overlap them. Ranges are widened to VAZAD_MIN_REGION borders and must be ascending
// and disjoint after that. With a minimum of 0x1000, [0x1800, 0x2800) becomes [0x1000, 0x3000),
// and a following range starting at 0x2c00 rounds down to 0x2000 and is refused. That check runs
// before anything changes; a later -ENOMEM can leave the list partly adjusted.
int vazad_set_regions(struct vazad_target *t, struct vazad_addr_range *ranges, unsigned int nr_ranges)
{
	struct vazad_region *r, *next;
	unsigned long prev_end = 0;

	for (unsigned int i = 0; i < nr_ranges; i++) {
		unsigned long s = ALIGN_DOWN(ranges[i].start, VAZAD_MIN_REGION);
		unsigned long e = ALIGN(ranges[i].end, VAZAD_MIN_REGION);

		if (s >= e || (i && s < prev_end))
			return -EINVAL;
		prev_end = e;
	}

	/* Regions outside every range go first. */
	vazad_for_each_region_safe(r, next, t) {
		bool keep = false;

		for (unsigned int i = 0; i < nr_ranges && !keep; i++)
			keep = vazad_intersect(r, &ranges[i]);
		if (!keep)
			vazad_destroy_region(r, t);
	}

	// The cursor never moves back. This works because both the regions and the ranges are in
	// ascending order, so one pass over the list serves all ranges.
	struct list_head *cursor = t->regions_list.next;

	for (unsigned int i = 0; i < nr_ranges; i++) {
		struct vazad_addr_range range = {ALIGN_DOWN(ranges[i].start, VAZAD_MIN_REGION),
						 ALIGN(ranges[i].end, VAZAD_MIN_REGION)};
		struct vazad_region *first = nullptr, *last = nullptr;

		for (; cursor != &t->regions_list; cursor = cursor->next) {
			r = list_entry(cursor, struct vazad_region, list);
			// The region that ends the scan is not consumed: the cursor stays on it for the next
			// range, and it is also the place before which a new region has to go.
			if (r->ar.start >= ranges[i].end)
				break;
			if (vazad_intersect(r, &ranges[i])) {
				if (!first)
					first = r;
				last = r;
			}
		}
		// Nothing left on the list overlaps this range, so it gets one fresh region in front of
		// the cursor. When the cursor has reached the list head, that insertion appends at the
		// tail.
		if (!first) {
			struct vazad_region *n = vazad_new_region(range.start, range.end);

			if (!n)
				return -ENOMEM;
			list_add_tail(&n->list, cursor);
			t->nr_regions++;
		} else {
			// Stretches or trims the outer regions to the range borders, then closes the gaps
			// between them. A region that spans two ranges is trimmed to the first one: with
			// ranges [0, 20) and [60, 80), a lone region [0, 100) becomes [0, 20), and the second
			// range gets a new region because the cursor has already passed the old one.
			first->ar.start = range.start;
			last->ar.end = range.end;
			int err = vazad_fill_regions_holes(first, last, t);

			if (err)
				return err;
		}
	}
	return 0;
}

struct vazad_system_ram_region {
	unsigned long start;
	unsigned long end;
};

static int walk_system_ram(struct resource *res, void *arg)
{
	struct vazad_system_ram_region *a = (struct vazad_system_ram_region *)arg;

	if (a->end - a->start < resource_size(res)) {
		a->start = res->start;
		a->end = res->end;
	}
	// Returning 0 keeps the walk going, so every resource is compared.
	return 0;
}

// Passing both bounds as 0 asks for the biggest System RAM resource, and the choice is written
// back through the pointers so the caller learns it. Other bounds are used as given. The target
// ends up with this single range.
int vazad_set_region_biggest_system_ram_default(struct vazad_target *t, unsigned long *start, unsigned long *end)
{
	if (*start > *end)
		return -EINVAL;
	if (!*start && !*end) {
		struct vazad_system_ram_region arg = {};

		walk_system_ram_res(0, ULONG_MAX, &arg, walk_system_ram);
		if (arg.end <= arg.start)
			return -EINVAL;
		*start = arg.start;
		*end = arg.end;
	}
	struct vazad_addr_range range = {*start, *end};

	return vazad_set_regions(t, &range, 1);
}

unsigned int vazad_max_nr_accesses(const struct vazad_attrs *attrs)
{
	unsigned long n = attrs->aggr_interval / vazad_sample_div(attrs);

	if (n > UINT_MAX)
		n = UINT_MAX;
	// The result is at least 1 because callers divide by it, as vazad_moving_sum and
	// vazad_nr_accesses_for_new_attrs do.
	return n ? (unsigned int)n : 1;
}

/* A sum over the last window of len samples, kept in basis points: the
 * previous interval's average leaves as each new sample enters. */
static unsigned int vazad_moving_sum(unsigned int mvsum, unsigned int nomvsum, unsigned int len, unsigned int new_value)
{
	return mvsum - nomvsum / len + new_value;
}

void vazad_update_region_access_rate(struct vazad_region *r, bool accessed, struct vazad_attrs *attrs)
{
	unsigned int len = attrs->sample_interval ? vazad_max_nr_accesses(attrs) : 1;

	// Each hit counts 10000. With 20 samples per aggregation and 10 hits in the last one, every
	// sample removes 100000 / 20 = 5000, so a hit moves the sum from 100000 to 105000 and a miss
	// to 95000. After 20 samples the old 100000 is gone and only the new interval is left. The
	// rate is thus usable in the middle of an interval, while nr_accesses starts again from zero.
	r->nr_accesses_bp = vazad_moving_sum(r->nr_accesses_bp, r->last_nr_accesses * 10000, len,
					     accessed ? 10000 : 0);
	if (accessed)
		r->nr_accesses++;
}

/* ---- targets and contexts ---- */

struct vazad_target *vazad_new_target(void)
{
	struct vazad_target *t = (struct vazad_target *)kmalloc(sizeof(*t), GFP_KERNEL);

	if (!t)
		return nullptr;
	t->pid = nullptr;
	t->nr_regions = 0;
	INIT_LIST_HEAD(&t->regions_list);
	INIT_LIST_HEAD(&t->list);
	return t;
}

void vazad_add_target(struct vazad_ctx *ctx, struct vazad_target *t) { list_add_tail(&t->list, &ctx->adaptive_targets); }

bool vazad_targets_empty(struct vazad_ctx *ctx) { return list_empty(&ctx->adaptive_targets); }

static void vazad_del_regions(struct vazad_target *t)
{
	struct vazad_region *r, *next;

	vazad_for_each_region_safe(r, next, t)
		vazad_destroy_region(r, t);
}

// For targets that are on no context's list; vazad_destroy_target unlinks first. Neither drops the
// reference on t->pid, so whoever holds one must call put_pid beforehand, as vazad_commit_targets
// does.
void vazad_free_target(struct vazad_target *t)
{
	vazad_del_regions(t);
	kfree(t);
}

void vazad_destroy_target(struct vazad_target *t)
{
	list_del(&t->list);
	vazad_free_target(t);
}

bool vazad_target_has_pid(const struct vazad_ctx *ctx)
{
	return ctx->ops.id == VAZAD_OPS_VADDR || ctx->ops.id == VAZAD_OPS_FVADDR;
}

struct vazad_ctx *vazad_new_ctx(void)
{
	struct vazad_ctx *ctx = (struct vazad_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return nullptr;
	init_completion(&ctx->kdamond_started);
	// Intervals are in microseconds: sampling every 5 ms, aggregation every 100 ms and an
	// operations update every 60 s, which makes 20 samples per aggregation.
	ctx->attrs.sample_interval = 5 * 1000;
	ctx->attrs.aggr_interval = 100 * 1000;
	ctx->attrs.ops_update_interval = 60 * 1000 * 1000;
	ctx->passed_sample_intervals = 0;
	ctx->next_aggregation_sis = 0;
	ctx->next_ops_update_sis = 0;
	mutex_init(&ctx->kdamond_lock);
	ctx->attrs.min_nr_regions = 10;
	ctx->attrs.max_nr_regions = 1000;
	INIT_LIST_HEAD(&ctx->adaptive_targets);
	INIT_LIST_HEAD(&ctx->schemes);
	return ctx;
}

static void vazad_destroy_targets(struct vazad_ctx *ctx)
{
	struct vazad_target *t, *next;

	// An operation set with a cleanup hook takes over the teardown of the targets, and the loop
	// below is skipped. kdamond_fn calls the same hook when the thread ends, so it must cope with
	// running again here.
	if (ctx->ops.cleanup) {
		ctx->ops.cleanup(ctx);
		return;
	}
	vazad_for_each_target_safe(t, next, ctx)
		vazad_destroy_target(t);
}

void vazad_destroy_ctx(struct vazad_ctx *ctx)
{
	struct damos *s, *next;

	vazad_destroy_targets(ctx);
	vazad_for_each_scheme_safe(s, next, ctx)
		vazad_destroy_scheme(s);
	kfree(ctx);
}

static unsigned int vazad_age_for_new_attrs(unsigned int age, const struct vazad_attrs *old_attrs,
					    const struct vazad_attrs *new_attrs)
{
	// Age counts aggregation intervals, so it is rescaled to stand for the same time: age 10 at
	// 100 ms is one second, which becomes 5 at 200 ms. The product is formed in unsigned long so
	// that it does not wrap at 32 bits.
	return (unsigned int)((unsigned long)age * old_attrs->aggr_interval / new_attrs->aggr_interval);
}

static unsigned int vazad_nr_accesses_for_new_attrs(unsigned int nr_accesses, const struct vazad_attrs *old_attrs,
						    const struct vazad_attrs *new_attrs)
{
	// Goes through basis points of the old maximum to keep the relative frequency: 10 of at most
	// 20 is 5000, which becomes 20 when the new maximum is 40.
	unsigned int bp = (unsigned int)((unsigned long)nr_accesses * 10000 / vazad_max_nr_accesses(old_attrs));

	return (unsigned int)((unsigned long)bp * vazad_max_nr_accesses(new_attrs) / 10000);
}

static void vazad_update_monitoring_results(struct vazad_ctx *ctx, const struct vazad_attrs *new_attrs)
{
	const struct vazad_attrs *old = &ctx->attrs;
	struct vazad_target *t;
	struct vazad_region *r;

	// A zero interval gives no meaningful ratio, and a zero new aggregation interval would be a
	// division by zero in the age conversion. The old results are then left as they are.
	if (!old->sample_interval || !old->aggr_interval || !new_attrs->sample_interval ||
	    !new_attrs->aggr_interval)
		return;
	vazad_for_each_target(t, ctx) {
		vazad_for_each_region(r, t) {
			r->nr_accesses = vazad_nr_accesses_for_new_attrs(r->nr_accesses, old, new_attrs);
			r->nr_accesses_bp = r->nr_accesses * 10000;
			r->age = vazad_age_for_new_attrs(r->age, old, new_attrs);
		}
	}
}

int vazad_set_attrs(struct vazad_ctx *ctx, struct vazad_attrs *attrs)
{
	unsigned long s = vazad_sample_div(attrs);
	struct damos *scheme;

	// All checks come before the first change, so a refused set of attributes leaves the context
	// untouched.
	if (attrs->min_nr_regions < 3 || attrs->min_nr_regions > attrs->max_nr_regions ||
	    attrs->sample_interval > attrs->aggr_interval)
		return -EINVAL;
	// Deadlines are counted in passed samples. They restart from the present count, so a change in
	// the middle of an interval begins a full new one: at sample 50 with 20 samples per
	// aggregation, the next one is due at 70.
	ctx->next_aggregation_sis = ctx->passed_sample_intervals + attrs->aggr_interval / s;
	ctx->next_ops_update_sis = ctx->passed_sample_intervals + attrs->ops_update_interval / s;
	// Must come before the assignment below, because the conversion reads the old intervals from
	// ctx->attrs.
	vazad_update_monitoring_results(ctx, attrs);
	ctx->attrs = *attrs;
	// Done after the new attributes are stored, since the apply interval is worked out from the
	// context.
	vazad_for_each_scheme(scheme, ctx)
		scheme->next_apply_sis = ctx->passed_sample_intervals + damos_apply_interval_sis(ctx, scheme);
	return 0;
}

/* ---- the operation-set registry ---- */

static bool __vazad_is_registered_ops(enum vazad_ops_id id)
{
	static const struct vazad_operations empty_ops = {};

	// A slot counts as free while all its bytes are zero, so no separate flag is kept. Caller
	// holds vazad_ops_lock.
	return memcmp(&empty_ops, &vazad_registered_ops[id], sizeof(empty_ops)) != 0;
}

bool vazad_is_registered_ops(enum vazad_ops_id id)
{
	// The unsigned cast also turns away negative ids before they index the table.
	if ((unsigned int)id >= NR_VAZAD_OPS)
		return false;
	mutex_lock(&vazad_ops_lock);
	bool registered = __vazad_is_registered_ops(id);
	mutex_unlock(&vazad_ops_lock);
	return registered;
}

// Stores a copy, so the caller's structure need not outlive the call. The first registration of an
// id wins; a second gets -EINVAL.
int vazad_register_ops(struct vazad_operations *ops)
{
	int err = 0;

	if ((unsigned int)ops->id >= NR_VAZAD_OPS)
		return -EINVAL;
	mutex_lock(&vazad_ops_lock);
	if (__vazad_is_registered_ops(ops->id))
		err = -EINVAL;
	else
		vazad_registered_ops[ops->id] = *ops;
	mutex_unlock(&vazad_ops_lock);
	return err;
}

int vazad_select_ops(struct vazad_ctx *ctx, enum vazad_ops_id id)
{
	int err = 0;

	if ((unsigned int)id >= NR_VAZAD_OPS)
		return -EINVAL;
	mutex_lock(&vazad_ops_lock);
	if (!__vazad_is_registered_ops(id))
		err = -EINVAL;
	else
		ctx->ops = vazad_registered_ops[id];
	mutex_unlock(&vazad_ops_lock);
	return err;
}

/* ---- on-line commits ---- */

static int vazad_commit_schemes(struct vazad_ctx *dst, struct vazad_ctx *src)
{
	struct damos *dst_s, *next, *src_s, *new_s;
	int i = 0, j = 0, err;

	// Schemes are paired by position. Here i ends up as the number of schemes dst had at the
	// start, counting those destroyed because src is shorter. The second loop skips that many in
	// src and adds the remainder: with 1 in dst and 3 in src, the second and third are created.
	vazad_for_each_scheme_safe(dst_s, next, dst) {
		src_s = nullptr;
		j = 0;
		struct damos *s;

		vazad_for_each_scheme(s, src) {
			if (j++ == i) {
				src_s = s;
				break;
			}
		}
		if (!src_s) {
			vazad_destroy_scheme(dst_s);
		} else {
			err = damos_commit(dst_s, src_s);
			if (err)
				return err;
		}
		i++;
	}
	j = 0;
	vazad_for_each_scheme(src_s, src) {
		if (j++ < i)
			continue;
		new_s = vazad_new_scheme(&src_s->pattern, src_s->action, src_s->apply_interval_us, &src_s->quota,
					 &src_s->wmarks, NUMA_NO_NODE);
		if (!new_s)
			return -ENOMEM;
		err = damos_commit(new_s, src_s);
		if (err) {
			vazad_destroy_scheme(new_s);
			return err;
		}
		vazad_add_scheme(dst, new_s);
	}
	return 0;
}

static int vazad_commit_target_regions(struct vazad_target *dst, struct vazad_target *src)
{
	struct vazad_region *r;
	unsigned int i = 0;

	// A source without regions means "leave them alone": dst keeps its current regions instead of
	// losing them.
	if (!vazad_nr_regions(src))
		return 0;
	struct vazad_addr_range *ranges = (struct vazad_addr_range *)kmalloc_array(
		vazad_nr_regions(src), sizeof(*ranges), GFP_KERNEL | __GFP_NOWARN);

	if (!ranges)
		return -ENOMEM;
	// Only the address ranges are passed on. Access counts and ages in dst survive wherever its
	// regions overlap the ranges of src.
	vazad_for_each_region(r, src)
		ranges[i++] = r->ar;
	int err = vazad_set_regions(dst, ranges, i);

	kfree(ranges);
	return err;
}

static int vazad_commit_target(struct vazad_target *dst, bool dst_has_pid, struct vazad_target *src,
			       bool src_has_pid)
{
	// The regions go first because they are the only step that can fail; the process references
	// are exchanged only once nothing can go wrong any more.
	int err = vazad_commit_target_regions(dst, src);

	if (err)
		return err;
	if (dst_has_pid)
		put_pid(dst->pid);
	if (src_has_pid && src->pid)
		get_pid(src->pid);
	dst->pid = src->pid;
	return 0;
}

/* Drops the process references taken for dst's targets before a failed
 * commit, when they came from src. */
static void vazad_revert_target_commits(struct vazad_ctx *dst, struct vazad_ctx *src, int nr)
{
	struct vazad_target *t;
	int i = 0;

	if (!vazad_target_has_pid(src) || vazad_target_has_pid(dst))
		return;
	vazad_for_each_target(t, dst) {
		if (i++ >= nr)
			break;
		put_pid(t->pid);
	}
}

static int vazad_commit_targets(struct vazad_ctx *dst, struct vazad_ctx *src)
{
	struct vazad_target *dst_t, *next, *src_t, *new_t;
	int i = 0, j, err;

	vazad_for_each_target_safe(dst_t, next, dst) {
		src_t = nullptr;
		j = 0;
		struct vazad_target *t;

		vazad_for_each_target(t, src) {
			if (j++ == i) {
				src_t = t;
				break;
			}
		}
		if (src_t) {
			// Whether dst's old pids need dropping is judged by dst->ops, which still holds the
			// old operation set at this point.
			err = vazad_commit_target(dst_t, vazad_target_has_pid(dst), src_t, vazad_target_has_pid(src));
			if (err) {
				vazad_revert_target_commits(dst, src, i);
				return err;
			}
		} else {
			if (vazad_target_has_pid(dst))
				put_pid(dst_t->pid);
			vazad_destroy_target(dst_t);
		}
		i++;
	}
	j = 0;
	vazad_for_each_target(src_t, src) {
		if (j++ < i)
			continue;
		new_t = vazad_new_target();
		if (!new_t) {
			// j already counts the target being worked on, so j - 1 targets were committed before
			// it.
			vazad_revert_target_commits(dst, src, j - 1);
			return -ENOMEM;
		}
		// The new target has no pid yet, so false keeps vazad_commit_target from dropping a
		// reference that was never taken.
		err = vazad_commit_target(new_t, false, src_t, vazad_target_has_pid(src));
		if (err) {
			vazad_destroy_target(new_t);
			vazad_revert_target_commits(dst, src, j - 1);
			return err;
		}
		vazad_add_target(dst, new_t);
	}
	return 0;
}

// Brings dst in line with src: schemes, then targets, then attributes, then operations. An error
// stops the sequence, and parts committed before it stay in dst. The callbacks and the thread of
// dst are not touched.
int vazad_commit_ctx(struct vazad_ctx *dst, struct vazad_ctx *src)
{
	int err = vazad_commit_schemes(dst, src);

	if (err)
		return err;
	err = vazad_commit_targets(dst, src);
	if (err)
		return err;
	err = vazad_set_attrs(dst, &src->attrs);
	if (err) {
		struct vazad_target *t;

		if (vazad_target_has_pid(src) && !vazad_target_has_pid(dst))
			vazad_for_each_target(t, dst)
				put_pid(t->pid);
		return err;
	}
	// Must stay last. The steps above ask dst->ops whether dst's old targets hold process
	// references, and switching early would give them the answer for the new set.
	dst->ops = src->ops;
	return 0;
}

/* ---- region adjustment ---- */

static unsigned long vazad_sum_nr_regions(struct vazad_ctx *c)
{
	struct vazad_target *t;
	unsigned long n = 0;

	vazad_for_each_target(t, c)
		n += t->nr_regions;
	return n;
}

// The largest size merging may produce, chosen so that at least about min_nr_regions regions
// remain: 1000 MiB monitored with a minimum of 10 gives 100 MiB. It never falls below
// VAZAD_MIN_REGION, even with nothing to monitor.
unsigned long vazad_region_sz_limit(struct vazad_ctx *ctx)
{
	struct vazad_target *t;
	struct vazad_region *r;
	unsigned long sz = 0;

	vazad_for_each_target(t, ctx)
		vazad_for_each_region(r, t)
			sz += vazad_sz_region(r);
	if (ctx->attrs.min_nr_regions)
		sz /= ctx->attrs.min_nr_regions;
	return sz < VAZAD_MIN_REGION ? VAZAD_MIN_REGION : sz;
}

void kdamond_reset_aggregated(struct vazad_ctx *c)
{
	struct vazad_target *t;
	unsigned int ti = 0;

	vazad_for_each_target(t, c) {
		struct vazad_region *r;

		vazad_for_each_region(r, t) {
			trace_vazad_aggregated(ti, r, vazad_nr_regions(t));
			// The finished count is kept as last_nr_accesses, which the moving sum needs as its
			// outgoing average and the next merge needs to judge whether a region's age continues.
			r->last_nr_accesses = r->nr_accesses;
			r->nr_accesses = 0;
		}
		ti++;
	}
}

static unsigned int absdiff(unsigned int a, unsigned int b) { return a > b ? a - b : b - a; }

static void vazad_merge_two_regions(struct vazad_target *t, struct vazad_region *l, struct vazad_region *r)
{
	unsigned long sz_l = vazad_sz_region(l), sz_r = vazad_sz_region(r);

	// Averages are weighted by size: 8 KiB with 10 accesses and 4 KiB with 4 give (10 * 2 + 4 * 1)
	// / 3 = 8. The left region absorbs the right one and stays valid, so the caller can keep it as
	// prev.
	l->nr_accesses = (unsigned int)((l->nr_accesses * sz_l + r->nr_accesses * sz_r) / (sz_l + sz_r));
	l->nr_accesses_bp = l->nr_accesses * 10000;
	l->age = (unsigned int)(((unsigned long)l->age * sz_l + (unsigned long)r->age * sz_r) / (sz_l + sz_r));
	l->ar.end = r->ar.end;
	vazad_destroy_region(r, t);
}

static void vazad_merge_regions_of(struct vazad_target *t, unsigned int thres, unsigned long sz_limit,
				   bool update_age)
{
	struct vazad_region *r, *prev = nullptr, *next;

	vazad_for_each_region_safe(r, next, t) {
		// Age grows while the frequency stays within the threshold of the previous interval and
		// restarts at 0 on a bigger change. This has to precede the merge, which averages the
		// ages.
		if (update_age) {
			if (absdiff(r->nr_accesses, r->last_nr_accesses) > thres)
				r->age = 0;
			else
				r->age++;
		}
		// Only regions that touch are merged, so a gap between monitored ranges is never
		// swallowed.
		if (prev && prev->ar.end == r->ar.start && absdiff(prev->nr_accesses, r->nr_accesses) <= thres &&
		    vazad_sz_region(prev) + vazad_sz_region(r) <= sz_limit)
			vazad_merge_two_regions(t, prev, r);
		else
			prev = r;
	}
}

// Repeats the merge with a growing threshold until the count is within max_nr_regions. From 2 with
// a maximum of 20 the thresholds are 2, 4, 8, 16, 20. At the maximum any two counts are alike and
// the loop ends, even if sz_limit still keeps the number above the limit. Ages are updated in the
// first pass only, otherwise one aggregation would count several times.
void kdamond_merge_regions(struct vazad_ctx *c, unsigned int threshold, unsigned long sz_limit)
{
	unsigned int max_thres = (unsigned int)(c->attrs.aggr_interval / vazad_sample_div(&c->attrs));
	bool first = true;
	struct vazad_target *t;

	for (;;) {
		unsigned long nr_regions = 0;

		vazad_for_each_target(t, c) {
			vazad_merge_regions_of(t, threshold, sz_limit, first);
			nr_regions += vazad_nr_regions(t);
		}
		first = false;
		if (nr_regions <= c->attrs.max_nr_regions || threshold >= max_thres)
			break;
		// Jumping straight to the maximum avoids overshooting it and keeps the doubling from
		// overflowing.
		if (threshold >= max_thres / 2)
			threshold = max_thres;
		else
			threshold = threshold ? threshold * 2 : 1;
	}
}

static void vazad_split_regions_of(struct vazad_target *t, int nr_subs)
{
	struct vazad_region *r, *next;

	// The next region is fetched before the split, so pieces created here are not visited and
	// split again in the same pass.
	vazad_for_each_region_safe(r, next, t) {
		unsigned long sz_region = vazad_sz_region(r);

		for (int i = 0; i < nr_subs - 1 && sz_region > 2 * VAZAD_MIN_REGION; i++) {
			// Cuts at a random 10 to 90 percent of the size, rounded down to the minimum region.
			// The front piece stays in r, and a third piece is made by cutting that front again,
			// hence sz_region becomes sz_sub.
			unsigned long sz_sub =
				ALIGN_DOWN(vazad_rand(1, 10) * sz_region / 10, VAZAD_MIN_REGION);

			if (sz_sub == 0 || sz_sub >= sz_region)
				continue;
			vazad_split_region_at(t, r, sz_sub);
			sz_region = sz_sub;
		}
	}
}

void kdamond_split_regions(struct vazad_ctx *ctx)
{
	struct vazad_target *t;
	unsigned long nr_regions = vazad_sum_nr_regions(ctx);
	int nr_subregions = 2;

	// Splitting in two can at most double the count, so stopping above half keeps it within the
	// maximum: 500 regions may become 1000, 501 are left alone.
	if (nr_regions > ctx->attrs.max_nr_regions / 2)
		return;
	// An unchanged count suggests that the last split found no new borders, so three pieces are
	// tried. Below a third of the maximum this still fits: 332 regions give at most 996.
	if (nr_regions == READ_ONCE(last_nr_regions) && nr_regions < ctx->attrs.max_nr_regions / 3)
		nr_subregions = 3;
	vazad_for_each_target(t, ctx)
		vazad_split_regions_of(t, nr_subregions);
	WRITE_ONCE(last_nr_regions, (unsigned int)nr_regions);
}

/* ---- the monitoring thread ---- */

static bool kdamond_need_stop(struct vazad_ctx *ctx)
{
	struct vazad_target *t;

	if (kthread_should_stop())
		return true;
	if (!ctx->ops.target_valid)
		return false;
	// One valid target is enough to go on. With a target_valid hook and no valid target, or no
	// targets at all, the thread ends by itself.
	vazad_for_each_target(t, ctx)
		if (ctx->ops.target_valid(t))
			return false;
	return true;
}

static void kdamond_usleep(unsigned long usecs)
{
	// Long sleeps can live with the precision of a jiffy; short ones need the finer timer. Both
	// sleep in the idle state, so the waiting thread does not add to the load average.
	if (usecs > 20 * 1000)
		schedule_timeout_idle((long)usecs_to_jiffies((unsigned int)usecs));
	else
		usleep_range_state(usecs, usecs + 1, TASK_IDLE);
}

/* Waits while every scheme is switched off by its watermarks; -EBUSY when
 * the thread must end. */
static int kdamond_wait_activation(struct vazad_ctx *ctx)
{
	unsigned long min_wait = 0;
	bool seen = false;
	struct damos *s;

	while (!kdamond_need_stop(ctx)) {
		vazad_for_each_scheme(s, ctx) {
			unsigned long wait = damos_wmark_wait_us(s);

			if (!seen || wait < min_wait) {
				min_wait = wait;
				seen = true;
			}
		}
		// A single scheme that asks for no wait is enough to start monitoring, and so is having no
		// schemes, since min_wait then stays 0.
		if (!min_wait)
			return 0;
		kdamond_usleep(min_wait);
		if (ctx->callback.after_wmarks_check && ctx->callback.after_wmarks_check(ctx))
			break;
	}
	return -EBUSY;
}

static void kdamond_init_intervals_sis(struct vazad_ctx *ctx)
{
	unsigned long s = vazad_sample_div(&ctx->attrs);
	struct damos *scheme;

	ctx->passed_sample_intervals = 0;
	ctx->next_aggregation_sis = ctx->attrs.aggr_interval / s;
	ctx->next_ops_update_sis = ctx->attrs.ops_update_interval / s;
	vazad_for_each_scheme(scheme, ctx)
		scheme->next_apply_sis = damos_apply_interval_sis(ctx, scheme);
}

static int kdamond_fn(void *data)
{
	struct vazad_ctx *ctx = (struct vazad_ctx *)data;
	struct vazad_target *t;
	struct vazad_region *r, *next;
	unsigned int max_nr_accesses = 0;
	unsigned long sz_limit = 0;

	// Releases __vazad_start, which waits while holding kdamond_lock. Nothing that takes that lock
	// may run in this thread before this point.
	complete(&ctx->kdamond_started);
	pr_debug("vazad: kdamond (%d) starts\n", current->pid);
	kdamond_init_intervals_sis(ctx);

	if (ctx->ops.init)
		ctx->ops.init(ctx);
	if (ctx->callback.before_start && ctx->callback.before_start(ctx))
		goto done;
	ctx->regions_score_histogram =
		(unsigned long *)kmalloc_array(100, sizeof(*ctx->regions_score_histogram), GFP_KERNEL);
	if (!ctx->regions_score_histogram)
		goto done;

	sz_limit = vazad_region_sz_limit(ctx);

	while (!kdamond_need_stop(ctx)) {
		/* Changes made by the callbacks below count from the next
		 * iteration. */
		unsigned long next_aggregation_sis = ctx->next_aggregation_sis;
		unsigned long next_ops_update_sis = ctx->next_ops_update_sis;
		unsigned long sample_interval = ctx->attrs.sample_interval;

		// A non-zero result also covers a stop request that arrived during the wait, so the thread
		// goes to its cleanup without sampling again.
		if (kdamond_wait_activation(ctx))
			break;
		if (ctx->ops.prepare_access_checks)
			ctx->ops.prepare_access_checks(ctx);
		if (ctx->callback.after_sampling && ctx->callback.after_sampling(ctx))
			break;

		kdamond_usleep(sample_interval);
		ctx->passed_sample_intervals++;

		if (ctx->ops.check_accesses)
			max_nr_accesses = ctx->ops.check_accesses(ctx);

		if (ctx->passed_sample_intervals >= next_aggregation_sis) {
			// Regions count as alike when they differ by at most a tenth of what check_accesses
			// last returned: 20 gives a threshold of 2. Merging comes before the callback and the
			// schemes so that both see the condensed result with its counts still in place.
			kdamond_merge_regions(ctx, max_nr_accesses / 10, sz_limit);
			if (ctx->callback.after_aggregation && ctx->callback.after_aggregation(ctx))
				break;
		}

		if (!list_empty(&ctx->schemes))
			kdamond_apply_schemes(ctx);

		// Read again here because the callbacks above may have installed new attributes.
		unsigned long s = vazad_sample_div(&ctx->attrs);

		if (ctx->passed_sample_intervals >= next_aggregation_sis) {
			ctx->next_aggregation_sis = next_aggregation_sis + ctx->attrs.aggr_interval / s;
			// The reset comes after the callback and the schemes, which need the counts, and
			// before the split, so that new pieces start with a zero count and a matching
			// last_nr_accesses.
			kdamond_reset_aggregated(ctx);
			kdamond_split_regions(ctx);
			if (ctx->ops.reset_aggregated)
				ctx->ops.reset_aggregated(ctx);
		}
		if (ctx->passed_sample_intervals >= next_ops_update_sis) {
			ctx->next_ops_update_sis = next_ops_update_sis + ctx->attrs.ops_update_interval / s;
			if (ctx->ops.update) {
				ctx->ops.update(ctx);
				// An update may have changed the monitored ranges, and the size limit depends on
				// their total.
				sz_limit = vazad_region_sz_limit(ctx);
			}
		}
	}
done:
	// Every exit passes here, including a failed start. Regions are gone before before_terminate
	// runs, so that callback sees targets without results.
	vazad_for_each_target(t, ctx) {
		vazad_for_each_region_safe(r, next, t)
			vazad_destroy_region(r, t);
	}
	if (ctx->callback.before_terminate)
		ctx->callback.before_terminate(ctx);
	if (ctx->ops.cleanup)
		ctx->ops.cleanup(ctx);
	kfree(ctx->regions_score_histogram);
	ctx->regions_score_histogram = nullptr;

	pr_debug("vazad: kdamond (%d) finishes\n", current->pid);
	// The two locks are taken one after the other, never nested. vazad_start holds vazad_lock
	// while it takes kdamond_lock, so the opposite nesting here could deadlock. Once kdamond is
	// cleared the context counts as stopped, and the code below uses only global state.
	mutex_lock(&ctx->kdamond_lock);
	ctx->kdamond = nullptr;
	mutex_unlock(&ctx->kdamond_lock);

	mutex_lock(&vazad_lock);
	// A thread that ends at once still cannot lower the count too early, because vazad_start holds
	// vazad_lock until it has counted its whole batch.
	nr_running_ctxs--;
	if (!nr_running_ctxs && running_exclusive_ctxs)
		running_exclusive_ctxs = false;
	mutex_unlock(&vazad_lock);
	return 0;
}

// Caller holds vazad_lock, which also covers the use of nr_running_ctxs in the thread name. A
// context that already has a thread gives -EBUSY.
static int __vazad_start(struct vazad_ctx *ctx)
{
	int err = -EBUSY;

	mutex_lock(&ctx->kdamond_lock);
	if (!ctx->kdamond) {
		err = 0;
		reinit_completion(&ctx->kdamond_started);
		struct task_struct *k =
			kthread_create_on_node(kdamond_fn, ctx, NUMA_NO_NODE, "kdamond.%d", nr_running_ctxs);

		if (IS_ERR(k)) {
			err = (int)PTR_ERR(k);
			ctx->kdamond = nullptr;
		} else {
			ctx->kdamond = k;
			wake_up_process(k);
			// Waiting until the thread runs matters for stopping: kthread_stop on a thread that
			// has not yet run would skip kdamond_fn, and with it the cleanup and the count.
			wait_for_completion(&ctx->kdamond_started);
		}
	}
	mutex_unlock(&ctx->kdamond_lock);
	return err;
}

// Starts the contexts in order and stops at the first error; those already started keep running,
// and the caller must stop them. An exclusive group needs that no other context runs, and blocks
// further starts until its last thread has ended.
int vazad_start(struct vazad_ctx **ctxs, int nr_ctxs, bool exclusive)
{
	int err = 0;

	mutex_lock(&vazad_lock);
	if ((exclusive && nr_running_ctxs) || (!exclusive && running_exclusive_ctxs)) {
		mutex_unlock(&vazad_lock);
		return -EBUSY;
	}
	for (int i = 0; i < nr_ctxs; i++) {
		err = __vazad_start(ctxs[i]);
		if (err)
			break;
		nr_running_ctxs++;
	}
	// Set even when only part of the group started, since those threads still need their
	// exclusivity.
	if (exclusive && nr_running_ctxs)
		running_exclusive_ctxs = true;
	mutex_unlock(&vazad_lock);
	return err;
}

static int __vazad_stop(struct vazad_ctx *ctx)
{
	struct task_struct *tsk;

	mutex_lock(&ctx->kdamond_lock);
	tsk = ctx->kdamond;
	if (tsk) {
		// The thread may end by itself at any moment, so a reference keeps its task structure
		// alive for kthread_stop.
		get_task_struct(tsk);
		// The lock must be released before waiting: the ending thread takes it to clear
		// ctx->kdamond, and holding it here would block both sides for good.
		mutex_unlock(&ctx->kdamond_lock);
		kthread_stop(tsk);
		put_task_struct(tsk);
		return 0;
	}
	mutex_unlock(&ctx->kdamond_lock);
	return -EPERM;
}

// Stops at the first context that has no thread and returns its -EPERM; contexts after it are not
// stopped. For the others, kthread_stop has waited until the thread finished its cleanup.
int vazad_stop(struct vazad_ctx **ctxs, int nr_ctxs)
{
	for (int i = 0; i < nr_ctxs; i++) {
		int err = __vazad_stop(ctxs[i]);

		if (err)
			return err;
	}
	return 0;
}

// A snapshot only: the thread can end right after the lock is released.
bool vazad_is_running(struct vazad_ctx *ctx)
{
	mutex_lock(&ctx->kdamond_lock);
	bool running = ctx->kdamond != nullptr;
	mutex_unlock(&ctx->kdamond_lock);
	return running;
}

int vazad_kdamond_pid(struct vazad_ctx *ctx)
{
	int pid = -EINVAL;

	mutex_lock(&ctx->kdamond_lock);
	if (ctx->kdamond)
		pid = ctx->kdamond->pid;
	mutex_unlock(&ctx->kdamond_lock);
	return pid;
}

int vazad_nr_running_ctxs(void)
{
	mutex_lock(&vazad_lock);
	int nr = nr_running_ctxs;
	mutex_unlock(&vazad_lock);
	return nr;
}

int vazad_init(void)
{
	// A repeated call finds the cache in place and succeeds without creating a second one.
	if (vazad_region_cache)
		return 0;
	vazad_region_cache = KMEM_CACHE(vazad_region, 0);
	if (!vazad_region_cache) {
		pr_err("vazad: creating vazad_region_cache fails\n");
		return -ENOMEM;
	}
	return 0;
}

} /* extern "C" */

static int __init vazad_initcall(void) { return vazad_init(); }
subsys_initcall(vazad_initcall);
