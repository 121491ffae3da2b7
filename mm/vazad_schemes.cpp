// Operation schemes of the access monitor: which regions an action applies
// to, the size and time budget per charge window and the regions it
// prefers within it (a histogram of scores instead of a sort), the goals
// that tune the budget by feedback, the free-memory watermarks that switch
// a scheme on and off, the filters the core evaluates per region, and the
// commit of schemes into a running context.
//
// Everything here runs in the context's monitoring thread or on a stopped
// context; the owner reads statistics and commits changes only from the
// context's callbacks.
#include <korvu/psi.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/timekeeping.h>
#include <korvu/vazad.h>
#include <korvu/vmstat.h>
#include <trace/events/vazad.h>

// Decides in each pass which regions get which action and keeps every scheme inside its budget.
// kdamond_apply_schemes first refreshes the quota of the schemes that are due and active, then
// offers each region to the schemes, and last sets the next due time; the quota step must precede
// the walk because it sets the effective size and the minimum score that the walk tests. The quota
// record carries state between passes: bytes and time charged, and the place where a used-up
// budget stopped. The commit functions change settings in place and leave that accounting alone.
static void damos_set_next_apply_sis(struct damos *s, struct vazad_ctx *ctx)
{
	s->next_apply_sis = ctx->passed_sample_intervals + damos_apply_interval_sis(ctx, s);
}

// Zero in ms or sz means that limit is not set; a goal alone is enough to make a quota.
static bool damos_has_quota(const struct damos_quota *q) { return q->ms || q->sz || !list_empty(&q->goals); }

// Clears the accounting only; limits, weights and goals keep their values. A null
// charge_target_from means there is no place to resume from.
static void damos_quota_init(struct damos_quota *q)
{
	q->esz = 0;
	q->total_charged_sz = 0;
	q->total_charged_ns = 0;
	q->charged_sz = 0;
	q->charged_from = 0;
	q->charge_target_from = nullptr;
	q->charge_addr_from = 0;
	q->esz_bp = 0;
}

extern "C" {

// The zeroed allocation leaves the type-specific argument at zero until the caller fills it in.
// The self-linked list node lets damos_destroy_filter work on a filter that was not added
// anywhere.
struct damos_filter *damos_new_filter(enum damos_filter_type type, bool matching)
{
	struct damos_filter *f = (struct damos_filter *)kzalloc(sizeof(*f), GFP_KERNEL);

	if (!f)
		return nullptr;
	f->type = type;
	f->matching = matching;
	INIT_LIST_HEAD(&f->list);
	return f;
}

void damos_add_filter(struct damos *s, struct damos_filter *f) { list_add_tail(&f->list, &s->filters); }

void damos_destroy_filter(struct damos_filter *f)
{
	list_del(&f->list);
	kfree(f);
}

struct damos_quota_goal *damos_new_quota_goal(enum damos_quota_goal_metric metric, unsigned long target_value)
{
	struct damos_quota_goal *g = (struct damos_quota_goal *)kmalloc(sizeof(*g), GFP_KERNEL);

	if (!g)
		return nullptr;
	g->metric = metric;
	g->target_value = target_value;
	g->current_value = 0;
	g->last_psi_total = 0;
	INIT_LIST_HEAD(&g->list);
	return g;
}

void damos_add_quota_goal(struct damos_quota *q, struct damos_quota_goal *g) { list_add_tail(&g->list, &q->goals); }

void damos_destroy_quota_goal(struct damos_quota_goal *g)
{
	list_del(&g->list);
	kfree(g);
}

// Copies pattern, quota and watermarks, so the caller's structures may live on its stack. Goals on
// the passed quota are not taken over; they must be added to the returned scheme's quota.
struct damos *vazad_new_scheme(struct damos_access_pattern *pattern, enum damos_action action,
			       unsigned long apply_interval_us, struct damos_quota *quota,
			       struct damos_watermarks *wmarks, int target_nid)
{
	struct damos *s = (struct damos *)kmalloc(sizeof(*s), GFP_KERNEL);

	if (!s)
		return nullptr;
	s->pattern = *pattern;
	s->action = action;
	s->apply_interval_us = apply_interval_us;
	s->next_apply_sis = 0;
	INIT_LIST_HEAD(&s->filters);
	s->stat = {};
	INIT_LIST_HEAD(&s->list);

	// This writes to the caller's quota too, resetting its accounting before the copy.
	damos_quota_init(quota);
	s->quota = *quota;
	// A copied list head would still point into the caller's structure, so it is set up anew.
	INIT_LIST_HEAD(&s->quota.goals);
	s->quota.min_score = 0;

	s->wmarks = *wmarks;
	// A new scheme starts active whatever the caller passed; damos_wmark_wait_us may switch it off
	// later.
	s->wmarks.activated = true;
	s->target_nid = target_nid;
	return s;
}

void vazad_add_scheme(struct vazad_ctx *ctx, struct damos *s)
{
	list_add_tail(&s->list, &ctx->schemes);
	damos_set_next_apply_sis(s, ctx);
}

void vazad_destroy_scheme(struct damos *s)
{
	struct damos_quota_goal *g, *gn;
	struct damos_filter *f, *fn;

	damos_for_each_quota_goal_safe(g, gn, &s->quota)
		damos_destroy_quota_goal(g);
	damos_for_each_filter_safe(f, fn, s)
		damos_destroy_filter(f);
	list_del(&s->list);
	kfree(s);
}

// Destroys the schemes the context had and links the passed ones, which vazad_destroy_scheme will
// free from then on.
void vazad_set_schemes(struct vazad_ctx *ctx, struct damos **schemes, ssize_t nr_schemes)
{
	struct damos *s, *next;

	vazad_for_each_scheme_safe(s, next, ctx)
		vazad_destroy_scheme(s);
	for (ssize_t i = 0; i < nr_schemes; i++)
		vazad_add_scheme(ctx, schemes[i]);
}

/* ---- commit ---- */

static struct damos_quota_goal *nth_goal(struct damos_quota *q, int n)
{
	struct damos_quota_goal *g;
	int i = 0;

	damos_for_each_quota_goal(g, q)
		if (i++ == n)
			return g;
	return nullptr;
}

// Only a user-fed goal takes over the current value. For the pressure metric it is measured, and
// last_psi_total stays so that the next difference remains right.
static void damos_commit_quota_goal(struct damos_quota_goal *dst, const struct damos_quota_goal *src)
{
	dst->metric = src->metric;
	dst->target_value = src->target_value;
	if (src->metric == DAMOS_QUOTA_USER_INPUT)
		dst->current_value = src->current_value;
}

// Pairs goals by position. With three old goals and one new, the first is updated and two are
// destroyed; with one old and three new, the first is updated and the second and third are
// appended. On -ENOMEM the changes made so far remain.
int damos_commit_quota_goals(struct damos_quota *dst, struct damos_quota *src)
{
	struct damos_quota_goal *dst_g, *next, *src_g;
	int i = 0, j = 0;

	damos_for_each_quota_goal_safe(dst_g, next, dst) {
		src_g = nth_goal(src, i++);
		if (src_g)
			damos_commit_quota_goal(dst_g, src_g);
		else
			damos_destroy_quota_goal(dst_g);
	}
	damos_for_each_quota_goal(src_g, src) {
		// The first i source goals were already paired in the loop above.
		if (j++ < i)
			continue;
		struct damos_quota_goal *g = damos_new_quota_goal(src_g->metric, src_g->target_value);

		if (!g)
			return -ENOMEM;
		damos_commit_quota_goal(g, src_g);
		damos_add_quota_goal(dst, g);
	}
	return 0;
}

static void damos_commit_filter_arg(struct damos_filter *dst, const struct damos_filter *src)
{
	switch (dst->type) {
	case DAMOS_FILTER_TYPE_MEMCG:
		dst->memcg_id = src->memcg_id;
		break;
	case DAMOS_FILTER_TYPE_ADDR:
		dst->addr_range = src->addr_range;
		break;
	case DAMOS_FILTER_TYPE_TARGET:
		dst->target_idx = src->target_idx;
		break;
	default:
		break;
	}
}

static void damos_commit_filter(struct damos_filter *dst, const struct damos_filter *src)
{
	dst->type = src->type;
	dst->matching = src->matching;
	// Must follow the copy of type, because the argument to copy is selected by the destination's
	// type.
	damos_commit_filter_arg(dst, src);
}

// Works by position like the goals, so changing the order of filters rewrites them in place
// instead of moving them.
static int damos_commit_filters(struct damos *dst, struct damos *src)
{
	struct damos_filter *dst_f, *next, *src_f;
	int i = 0, j;

	damos_for_each_filter_safe(dst_f, next, dst) {
		src_f = nullptr;
		j = 0;
		struct damos_filter *f;

		damos_for_each_filter(f, src) {
			if (j++ == i) {
				src_f = f;
				break;
			}
		}
		i++;
		if (src_f)
			damos_commit_filter(dst_f, src_f);
		else
			damos_destroy_filter(dst_f);
	}
	j = 0;
	damos_for_each_filter(src_f, src) {
		if (j++ < i)
			continue;
		struct damos_filter *f = damos_new_filter(src_f->type, src_f->matching);

		if (!f)
			return -ENOMEM;
		damos_commit_filter_arg(f, src_f);
		damos_add_filter(dst, f);
	}
	return 0;
}

// Charged sizes, effective size, minimum score, statistics and the next due time are not touched,
// so the current charge window goes on. An error can leave the earlier fields already updated.
int damos_commit(struct damos *dst, struct damos *src)
{
	int err;

	dst->pattern = src->pattern;
	dst->action = src->action;
	dst->apply_interval_us = src->apply_interval_us;

	dst->quota.reset_interval = src->quota.reset_interval;
	dst->quota.ms = src->quota.ms;
	dst->quota.sz = src->quota.sz;
	err = damos_commit_quota_goals(&dst->quota, &src->quota);
	if (err)
		return err;
	dst->quota.weight_sz = src->quota.weight_sz;
	dst->quota.weight_nr_accesses = src->quota.weight_nr_accesses;
	dst->quota.weight_age = src->quota.weight_age;

	// This copies the activated flag as well, which is true in a scheme fresh from
	// vazad_new_scheme.
	dst->wmarks = src->wmarks;
	dst->target_nid = src->target_nid;
	return damos_commit_filters(dst, src);
}

/* ---- watermarks ---- */

static unsigned long damos_get_wmark_metric_value(enum damos_wmark_metric metric)
{
	if (metric != DAMOS_WMARK_FREE_MEM_RATE)
		return 0;
	long nr_free = (long)global_zone_page_state(NR_FREE_PAGES);
	unsigned long total = totalram_pages();

	// Keeps a negative count from becoming a huge unsigned rate.
	if (nr_free < 0)
		nr_free = 0;
	// In thousandths: 2000000 free pages of 8000000 give 250.
	return total ? (unsigned long)nr_free * 1000 / total : 0;
}

// Returns how long to wait before the next check, or 0 to run now. With high 500, mid 400 and low
// 200, a rate of 450 leaves an active scheme active and an inactive one inactive; 399 activates
// it, while 501 or 199 deactivates it. The gap between mid and high prevents rapid switching.
unsigned long damos_wmark_wait_us(struct damos *scheme)
{
	if (scheme->wmarks.metric != DAMOS_WMARK_FREE_MEM_RATE)
		return 0;
	unsigned long metric = damos_get_wmark_metric_value(scheme->wmarks.metric);

	if (metric > scheme->wmarks.high || metric < scheme->wmarks.low) {
		if (scheme->wmarks.activated)
			pr_debug("vazad: deactivate a scheme (%d) for %s wmark\n", scheme->action,
				 metric > scheme->wmarks.high ? "high" : "low");
		scheme->wmarks.activated = false;
		return scheme->wmarks.interval;
	}
	if (metric >= scheme->wmarks.mid && !scheme->wmarks.activated)
		return scheme->wmarks.interval;
	if (!scheme->wmarks.activated)
		pr_debug("vazad: activate a scheme (%d)\n", scheme->action);
	scheme->wmarks.activated = true;
	return 0;
}

/* ---- quotas ---- */

unsigned long vazad_feed_loop_next_input(unsigned long last_input, unsigned long score)
{
	const unsigned long goal = 10000, min_input = 10000;
	unsigned long compensation;

	// Also keeps diff from being zero in the division below.
	if (score == goal)
		return last_input;
	// From here diff is below goal whenever the score is too high, so the subtraction below cannot
	// wrap.
	if (score >= goal * 2)
		return min_input;
	unsigned long diff = score > goal ? score - goal : goal - score;

	// The change is proportional to the distance from the goal: an input of 1000000 with score
	// 8000 grows by 200000, with score 15000 it shrinks by 500000. When the product would
	// overflow, dividing first gives up some precision instead.
	if (last_input < ULONG_MAX / diff)
		compensation = last_input * diff / goal;
	else
		compensation = last_input / goal * diff;
	if (score > goal)
		return max(last_input - compensation, min_input);
	// A wrapped sum saturates at the largest value.
	if (last_input + compensation < last_input)
		return ULONG_MAX;
	return last_input + compensation;
}

/* The system's memory stall time in microseconds (0 with pressure
 * accounting off). */
static unsigned long damos_get_some_mem_psi_total(void)
{
	if (static_branch_likely(&psi_disabled))
		return 0;
	return (unsigned long)(READ_ONCE(psi_system.total[PSI_AVGS][PSI_MEM_SOME]) / NSEC_PER_USEC);
}

static void damos_set_quota_goal_current_value(struct damos_quota_goal *goal)
{
	if (goal->metric == DAMOS_QUOTA_SOME_MEM_PSI_US) {
		unsigned long now = damos_get_some_mem_psi_total();

		// The stall time since the previous reading, which is why reading a goal twice in one
		// window would lose part of it.
		goal->current_value = now - goal->last_psi_total;
		goal->last_psi_total = now;
	}
}

// The best-met goal decides: scores of 4000 and 12000 give 12000, and the budget shrinks although
// one goal is unmet. Each call moves the pressure snapshots forward.
static unsigned long damos_quota_score(struct damos_quota *quota)
{
	struct damos_quota_goal *goal;
	unsigned long highest = 0;

	damos_for_each_quota_goal(goal, quota) {
		damos_set_quota_goal_current_value(goal);
		/* A zero target is refused when the goal is built; here it
		 * counts as reached. */
		unsigned long score = goal->target_value ? goal->current_value * 10000 / goal->target_value : 10000;

		if (score > highest)
			highest = score;
	}
	return highest;
}

// Takes the smallest of the limits that are set: goal feedback, time turned into bytes, and plain
// size.
static void damos_set_effective_quota(struct damos_quota *quota)
{
	unsigned long throughput, esz = ULONG_MAX;

	if (!quota->ms && list_empty(&quota->goals)) {
		quota->esz = quota->sz;
		return;
	}
	if (!list_empty(&quota->goals)) {
		unsigned long score = damos_quota_score(quota);

		// esz_bp holds the size times 10000, so that small steps of the feedback are not lost to
		// rounding. The lower bound gives the loop a nonzero start.
		quota->esz_bp = vazad_feed_loop_next_input(max(quota->esz_bp, 10000UL), score);
		esz = quota->esz_bp / 10000;
	}
	if (quota->ms) {
		// Bytes per millisecond from all charges so far: 100000000 bytes in 50000000 ns give
		// 2000000. Without history 4 MiB per millisecond is assumed, so 10 ms allow 40 MiB.
		if (quota->total_charged_ns)
			throughput = quota->total_charged_sz * 1000000 / quota->total_charged_ns;
		else
			throughput = 4UL * 1024 * 1024;
		esz = max(min(throughput * quota->ms, esz), VAZAD_MIN_REGION);
	}
	if (quota->sz && quota->sz < esz)
		esz = quota->sz;
	quota->esz = esz;
}

static bool __damos_valid_target(struct vazad_region *r, struct damos *s)
{
	unsigned long sz = vazad_sz_region(r);
	// The stored count is in ten-thousandths, and the division drops the fraction: 9999 still
	// counts as zero accesses. All bounds below are inclusive.
	unsigned int nr_accesses = r->nr_accesses_bp / 10000;

	return s->pattern.min_sz_region <= sz && sz <= s->pattern.max_sz_region &&
	       s->pattern.min_nr_accesses <= nr_accesses && nr_accesses <= s->pattern.max_nr_accesses &&
	       s->pattern.min_age_region <= r->age && r->age <= s->pattern.max_age_region;
}

// Starts a new charge window when the old one has run out, then picks the lowest score that still
// fits the effective size.
void damos_adjust_quota(struct vazad_ctx *c, struct damos *s)
{
	struct damos_quota *quota = &s->quota;
	struct vazad_target *t;
	struct vazad_region *r;
	unsigned long cumulated_sz;
	unsigned int score, max_score = 0;

	if (!damos_has_quota(quota))
		return;
	if (!quota->total_charged_sz && !quota->charged_from)
		quota->charged_from = jiffies;

	if (time_after_eq(jiffies, quota->charged_from + msecs_to_jiffies((unsigned int)quota->reset_interval)) ||
	    time_before(jiffies, quota->charged_from)) {
		if (quota->esz && quota->charged_sz >= quota->esz)
			s->stat.qt_exceeds++;
		// The finished window must be added to the totals before damos_set_effective_quota, which
		// derives the throughput from them.
		quota->total_charged_sz += quota->charged_sz;
		quota->charged_from = jiffies;
		quota->charged_sz = 0;
		damos_set_effective_quota(quota);
	}

	if (!c->ops.get_scheme_score)
		return;

	// One bucket per score from 0 to 99, each summing the bytes of matching regions; larger scores
	// are clamped below.
	memset(c->regions_score_histogram, 0, sizeof(*c->regions_score_histogram) * 100);
	vazad_for_each_target(t, c) {
		vazad_for_each_region(r, t) {
			if (!__damos_valid_target(r, s))
				continue;
			score = (unsigned int)c->ops.get_scheme_score(c, t, r, s);
			if (score > 99)
				score = 99;
			c->regions_score_histogram[score] += vazad_sz_region(r);
			if (score > max_score)
				max_score = score;
		}
	}
	// Walks down from the best score until the budget is covered. With a budget of 100 MiB, 60 MiB
	// at score 90 and 70 MiB at 80, the sum reaches 130 MiB and the minimum becomes 80. Stopping
	// at zero keeps the unsigned score from wrapping.
	for (cumulated_sz = 0, score = max_score;; score--) {
		cumulated_sz += c->regions_score_histogram[score];
		if (cumulated_sz >= quota->esz || !score)
			break;
	}
	quota->min_score = score;
}

/* ---- applying schemes ---- */

static bool damos_skip_charged_region(struct vazad_target *t, struct vazad_region **rp, struct damos *s)
{
	struct vazad_region *r = *rp;
	struct damos_quota *quota = &s->quota;
	unsigned long sz_to_skip;

	// After a window used up its budget, the next one resumes behind the last charged region, so
	// that the first regions are not served again and again. True means skip this region.
	if (!quota->charge_target_from)
		return false;
	if (t != quota->charge_target_from)
		return true;
	// The stored place lies at the end of the target or is no longer found, so the search ends and
	// the next target starts normally.
	if (r == vazad_last_region(t)) {
		quota->charge_target_from = nullptr;
		quota->charge_addr_from = 0;
		return true;
	}
	if (quota->charge_addr_from && r->ar.end <= quota->charge_addr_from)
		return true;
	if (quota->charge_addr_from && r->ar.start < quota->charge_addr_from) {
		// The region straddles the stored address. With a minimum region of 0x1000, a region
		// 0x3000-0x9000 and the address 0x5000, the first 0x2000 bytes are split off and the
		// caller goes on with 0x5000-0x9000.
		sz_to_skip = ALIGN_DOWN(quota->charge_addr_from - r->ar.start, VAZAD_MIN_REGION);
		if (!sz_to_skip) {
			if (vazad_sz_region(r) <= VAZAD_MIN_REGION)
				return true;
			sz_to_skip = VAZAD_MIN_REGION;
		}
		vazad_split_region_at(t, r, sz_to_skip);
		r = vazad_next_region(r);
		*rp = r;
	}
	quota->charge_target_from = nullptr;
	quota->charge_addr_from = 0;
	return false;
}

static bool damos_valid_target(struct vazad_ctx *c, struct vazad_target *t, struct vazad_region *r,
			       struct damos *s)
{
	if (!__damos_valid_target(r, s))
		return false;
	// min_score is meaningful only with an effective size and a scoring operation; otherwise the
	// pattern alone decides.
	if (!s->quota.esz || !c->ops.get_scheme_score)
		return true;
	return (unsigned int)c->ops.get_scheme_score(c, t, r, s) >= s->quota.min_score;
}

static int target_index(struct vazad_ctx *ctx, struct vazad_target *t)
{
	struct vazad_target *ti;
	int i = 0;

	vazad_for_each_target(ti, ctx) {
		if (ti == t)
			return i;
		i++;
	}
	return -1;
}

// True excludes the region. A filter with matching set excludes what it matches; with matching
// clear it excludes the rest. An address filter may split the region at a range border, so that r
// afterwards lies wholly on one side.
static bool __damos_filter_out(struct vazad_ctx *ctx, struct vazad_target *t, struct vazad_region *r,
			       struct damos_filter *filter)
{
	bool matched = false;
	unsigned long start, end;

	switch (filter->type) {
	case DAMOS_FILTER_TYPE_TARGET:
		matched = target_index(ctx, t) == filter->target_idx;
		break;
	case DAMOS_FILTER_TYPE_ADDR:
		start = ALIGN_DOWN(filter->addr_range.start, VAZAD_MIN_REGION);
		end = ALIGN_DOWN(filter->addr_range.end, VAZAD_MIN_REGION);

		if (start <= r->ar.start && r->ar.end <= end) {
			matched = true;
			break;
		}
		if (r->ar.end <= start || end <= r->ar.start) {
			matched = false;
			break;
		}
		/* Reaching into the range from the left: the left piece lies
		 * outside. */
		if (r->ar.start < start) {
			vazad_split_region_at(t, r, start - r->ar.start);
			matched = false;
			break;
		}
		/* Reaching out of the range on the right: the left piece lies
		 * inside. */
		vazad_split_region_at(t, r, end - r->ar.start);
		matched = true;
		break;
	default:
		// Types not handled here exclude nothing at this level, whatever their matching flag says.
		return false;
	}
	return matched == filter->matching;
}

static bool damos_filter_out(struct vazad_ctx *ctx, struct vazad_target *t, struct vazad_region *r,
			     struct damos *s)
{
	struct damos_filter *filter;

	damos_for_each_filter(filter, s)
		if (__damos_filter_out(ctx, t, r, filter))
			return true;
	return false;
}

static void damos_update_stat(struct damos *s, unsigned long sz_tried, unsigned long sz_applied)
{
	s->stat.nr_tried++;
	s->stat.sz_tried += sz_tried;
	if (sz_applied)
		s->stat.nr_applied++;
	s->stat.sz_applied += sz_applied;
}

static unsigned long coarse_ns(void)
{
	struct timespec64 ts;

	// The coarse clock is cheap but advances in ticks, so a short action may measure as zero time.
	ktime_get_coarse_ts64(&ts);
	s64 ns = timespec64_to_ns(&ts);

	return ns < 0 ? 0 : (unsigned long)ns;
}

static void damos_apply_scheme(struct vazad_ctx *c, struct vazad_target *t, struct vazad_region *r,
			       struct damos *s)
{
	struct damos_quota *quota = &s->quota;
	unsigned long sz = vazad_sz_region(r);
	unsigned long sz_applied = 0;

	if (c->ops.apply_scheme) {
		// Trims the region to what is left: with 100 MiB allowed and 90 charged, a 30 MiB region
		// is cut to 10. The caller has checked that charged_sz is below esz, so the subtraction
		// does not wrap.
		if (quota->esz && quota->charged_sz + sz > quota->esz) {
			sz = ALIGN_DOWN(quota->esz - quota->charged_sz, VAZAD_MIN_REGION);
			// Less than one minimum region is left. The try is counted with zero bytes, and the
			// region keeps its age.
			if (!sz)
				goto update_stat;
			vazad_split_region_at(t, r, sz);
		}
		// An excluded region is neither counted nor charged, and its age stays.
		if (damos_filter_out(c, t, r, s))
			return;
		unsigned long begin = coarse_ns();

		// A nonzero result from the callback prevents the action, but the size is still charged
		// below.
		if (!c->callback.before_damos_apply || !c->callback.before_damos_apply(c, t, r, s)) {
			if (trace_damos_before_apply_enabled()) {
				struct damos *si;
				unsigned int sidx = 0;

				vazad_for_each_scheme(si, c) {
					if (si == s)
						break;
					sidx++;
				}
				trace_damos_before_apply(0, sidx, (unsigned int)target_index(c, t), r,
							 vazad_nr_regions(t));
			}
			sz_applied = c->ops.apply_scheme(c, t, r, s);
		}
		unsigned long end = coarse_ns();

		quota->total_charged_ns += end > begin ? end - begin : 0;
		quota->charged_sz += sz;
		if (quota->esz && quota->charged_sz >= quota->esz) {
			// Remembers where the budget ended for damos_skip_charged_region in the next window.
			quota->charge_target_from = t;
			quota->charge_addr_from = r->ar.end;
		}
	}
	// The region must grow old again before an age-based pattern matches it. DAMOS_STAT only
	// observes and so must not disturb the age.
	if (s->action != DAMOS_STAT)
		r->age = 0;
update_stat:
	damos_update_stat(s, sz, sz_applied);
}

static bool damos_is_due(struct vazad_ctx *c, struct damos *s) { return c->passed_sample_intervals >= s->next_apply_sis; }

static void vazad_do_apply_schemes(struct vazad_ctx *c, struct vazad_target *t, struct vazad_region *r)
{
	struct damos *s;

	vazad_for_each_scheme(s, c) {
		struct damos_quota *quota = &s->quota;

		if (!damos_is_due(c, s) || !s->wmarks.activated)
			continue;
		if (quota->esz && quota->charged_sz >= quota->esz)
			continue;
		// This may move r on to the right part of a split, and the schemes after this one then see
		// that part.
		if (damos_skip_charged_region(t, &r, s))
			continue;
		if (!damos_valid_target(c, t, r, s))
			continue;
		damos_apply_scheme(c, t, r, s);
	}
}

void kdamond_apply_schemes(struct vazad_ctx *c)
{
	struct vazad_target *t;
	struct vazad_region *r, *next_r;
	struct damos *s;
	bool has_schemes_to_apply = false;

	vazad_for_each_scheme(s, c) {
		if (!damos_is_due(c, s))
			continue;
		if (!s->wmarks.activated)
			continue;
		has_schemes_to_apply = true;
		damos_adjust_quota(c, s);
	}
	// Without an active scheme the due times stay as they are, so a scheme that is switched on
	// later is due at once.
	if (!has_schemes_to_apply)
		return;

	vazad_for_each_target(t, c) {
		vazad_for_each_region_safe(r, next_r, t)
			vazad_do_apply_schemes(c, t, r);
	}

	// Inactive schemes that are due are rescheduled too once another scheme has caused a pass.
	vazad_for_each_scheme(s, c) {
		if (damos_is_due(c, s))
			damos_set_next_apply_sis(s, c);
	}
}

} /* extern "C" */
