// The fair run queue: weights, the earliest-eligible-virtual-deadline
// arithmetic, the timeline, and the per-queue steps of queueing, picking
// and charging entities; with the fair tunables and the scheduler features.
//
// Data model. Every waiting entity of a cfs_rq sits in tasks_timeline,
// ordered by virtual deadline; each node also keeps the smallest vruntime
// and the smallest slice of its subtree, so that the earliest eligible
// deadline is found in one descent. The running entity (curr) is out of the
// tree. The queue's average virtual runtime V is kept as two sums over the
// tree, relative to zero_vruntime:
//     avg_vruntime = sum (vruntime_i - zero_vruntime) * w_i,  avg_load = sum w_i
// with w the weight scaled down by 10 bits; the running entity is added in
// whenever V is needed. Computing V moves zero_vruntime to it, so the keys
// stay small. An entity is eligible when its vruntime is at most V, tested
// by a multiplication (no division, no rounding).
//
// Everything here runs under the run-queue lock of the queue's CPU. These
// steps need nothing of the CPU but its clock and the reschedule request,
// which is why the host library builds them; the class operations that act
// on tasks and the run queue are in fair.cpp. The steps every context switch
// takes (charging, load tracking, the pick, put and set) are inline in
// eevdf.h, with their out-of-line forms here.
#include "eevdf.h"

#include <korvu/rbtree_augmented.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

extern "C" {

/* --- Tunables and features --- */

unsigned int sysctl_sched_base_slice = 700000;
unsigned int normalized_sysctl_sched_base_slice = 700000;
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
/* In µs. */
unsigned int sysctl_sched_cfs_bandwidth_slice = 5000;
unsigned int sysctl_numa_balancing_promote_rate_limit = 65536;

#define SCHED_FEAT(name, enabled) ((enabled) ? 1U << __SCHED_FEAT_##name : 0U) |
static constexpr unsigned int sched_feat_defaults =
#include "features.h"
	0U;
#undef SCHED_FEAT
static_assert(sched_feat_defaults == 0x0be1c7df);

unsigned int sysctl_sched_features = sched_feat_defaults;

#define SCHED_FEAT(name, on) { .enabled = ATOMIC_INIT((on) ? 1 : 0) },
struct static_key sched_feat_keys[__SCHED_FEAT_NR] = {
#include "features.h"
};
#undef SCHED_FEAT

#define SCHED_FEAT(name, enabled) #name,
const char *const sched_feat_names[__SCHED_FEAT_NR] = {
#include "features.h"
};
#undef SCHED_FEAT

void sched_feat_set(unsigned int i, bool on)
{
	if (i >= __SCHED_FEAT_NR)
		return;
	if (on) {
		sysctl_sched_features |= 1U << i;
		static_key_enable(&sched_feat_keys[i]);
	} else {
		sysctl_sched_features &= ~(1U << i);
		static_key_disable(&sched_feat_keys[i]);
	}
}

static const int sysctl_val_zero = 0;
static const int sysctl_val_one = 1;

struct ctl_table sched_fair_sysctls[2] = {
	{
		.procname = "sched_cfs_bandwidth_slice_us",
		.data = &sysctl_sched_cfs_bandwidth_slice,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&sysctl_val_one),
	},
	{
		.procname = "numa_balancing_promote_rate_limit_MBps",
		.data = &sysctl_numa_balancing_promote_rate_limit,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&sysctl_val_zero),
	},
};

/* Larger machines get longer slices, up to 8 CPUs' worth. */
static unsigned int get_update_sysctl_factor(void)
{
	unsigned int cpus = min_t(unsigned int, num_online_cpus(), 8);

	/* Before the boot CPU is marked online it is still one CPU. */
	if (!cpus)
		cpus = 1;
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	case SCHED_TUNABLESCALING_LOG:
	default:
		return 1 + ilog2(cpus);
	}
}

void sched_init_granularity(void)
{
	sysctl_sched_base_slice = get_update_sysctl_factor() * normalized_sysctl_sched_base_slice;
}

int sched_update_scaling(void)
{
	normalized_sysctl_sched_base_slice = sysctl_sched_base_slice / get_update_sysctl_factor();
	return 0;
}

/* --- Weights --- */

#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32

static inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

static inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

static inline void update_load_set(struct load_weight *lw, unsigned long w)
{
	lw->weight = w;
	lw->inv_weight = 0;
}

static void __update_inv_weight(struct load_weight *lw)
{
	unsigned long w;

	if (likely(lw->inv_weight))
		return;
	w = scale_load_down(lw->weight);
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (unlikely(!w))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = WMULT_CONST / w;
}

/* delta * weight / lw->weight, by the cached inverse: the factor is kept
 * within 32 bits so that the product fits 96 bits. */
static u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = scale_load_down(weight);
	u32 fact_hi = (u32)(fact >> 32);
	int shift = WMULT_SHIFT;
	int fs;

	__update_inv_weight(lw);
	if (unlikely(fact_hi)) {
		fs = fls(fact_hi);
		shift -= fs;
		fact >>= fs;
	}
	fact = (u64)(u32)fact * lw->inv_weight;
	fact_hi = (u32)(fact >> 32);
	if (fact_hi) {
		fs = fls(fact_hi);
		shift -= fs;
		fact >>= fs;
	}
	return (u64)(((unsigned __int128)delta_exec * (u32)fact) >> shift);
}

/* A time in ns as the entity's virtual time. */
u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

/* --- Average virtual runtime, eligibility, lag --- */

/* The divisions here take the divisor's low 32 bits as a signed number:
 * weights and their sums stay far below 2^31. */
static inline s64 div_s64(s64 dividend, s64 divisor) { return dividend / (s32)(u32)divisor; }

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	s64 load = (s64)cfs_rq->avg_load;
	s64 q;

	if (curr && curr->on_rq) {
		unsigned long weight = avg_weight(curr);

		avg += entity_key(cfs_rq, curr) * (s64)weight;
		load += weight;
	}
	if (!cfs_rq->avg_load) {
		if (curr && curr->on_rq)
			cfs_rq->zero_vruntime = curr->vruntime;
		return cfs_rq->zero_vruntime;
	}
	/* Round toward minus infinity: the average must not rise above an
	 * entity that is exactly at it. */
	if (avg < 0)
		avg -= load - 1;
	q = div_s64(avg, load);

	/* Move the reference to the average; the tree's own sum follows. */
	cfs_rq->avg_vruntime -= (s64)cfs_rq->avg_load * q;
	cfs_rq->zero_vruntime += q;
	return cfs_rq->zero_vruntime;
}

bool vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime) { return __vruntime_eligible(cfs_rq, vruntime); }

bool entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se) { return __entity_eligible(cfs_rq, se); }

/* V - vruntime, bounded by two slices or one tick, whichever is longer,
 * in the entity's virtual time: a long sleep or a long run does not build
 * up unbounded credit or debt. */
static s64 entity_lag(u64 avruntime, struct sched_entity *se)
{
	s64 vlag = (s64)(avruntime - se->vruntime);
	s64 limit = (s64)calc_delta_fair(max_t(u64, 2 * se->slice, TICK_NSEC), se);

	return clamp_t(s64, vlag, -limit, limit);
}

void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	SCHED_WARN_ONCE(!se->on_rq, "!se->on_rq");
	se->vlag = entity_lag(avg_vruntime(cfs_rq), se);
}

/* --- The timeline --- */

static inline void __min_vruntime_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if ((s64)(rse->min_vruntime - se->min_vruntime) < 0)
			se->min_vruntime = rse->min_vruntime;
	}
}

static inline void __min_slice_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if (rse->min_slice < se->min_slice)
			se->min_slice = rse->min_slice;
	}
}

/* Recomputes both subtree minima of se; true when neither changed (with
 * exit, the upward walk may stop). */
static inline bool min_vruntime_update(struct sched_entity *se, bool exit)
{
	u64 old_min_vruntime = se->min_vruntime;
	u64 old_min_slice = se->min_slice;
	struct rb_node *node = &se->run_node;

	se->min_vruntime = se->vruntime;
	__min_vruntime_update(se, node->rb_right);
	__min_vruntime_update(se, node->rb_left);
	se->min_slice = se->slice;
	__min_slice_update(se, node->rb_right);
	__min_slice_update(se, node->rb_left);
	return exit && se->min_vruntime == old_min_vruntime && se->min_slice == old_min_slice;
}

void min_vruntime_cb_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct sched_entity *se = __node_2_se(rb);

		if (min_vruntime_update(se, true))
			break;
		rb = rb_parent(&se->run_node);
	}
}

static void min_vruntime_cb_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *old = __node_2_se(rb_old);
	struct sched_entity *newse = __node_2_se(rb_new);

	newse->min_vruntime = old->min_vruntime;
	newse->min_slice = old->min_slice;
}

static void min_vruntime_cb_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	min_vruntime_cb_copy(rb_old, rb_new);
	min_vruntime_update(__node_2_se(rb_old), false);
}

static const struct rb_augment_callbacks min_vruntime_cb = {
	.propagate = min_vruntime_cb_propagate,
	.copy = min_vruntime_cb_copy,
	.rotate = min_vruntime_cb_rotate,
};

void timeline_insert(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	/* Equal deadlines queue behind the earlier ones. */
	while (*link) {
		parent = *link;
		if (entity_before(se, __node_2_se(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	min_vruntime_cb_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost, &min_vruntime_cb);
}

void timeline_erase(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_vruntime_cb);
}

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) { timeline_add(cfs_rq, se); }

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) { timeline_remove(cfs_rq, se); }

struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *root = cfs_rq->tasks_timeline.rb_root.rb_node;

	return root ? __node_2_se(root) : nullptr;
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);

	return left ? __node_2_se(left) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline.rb_root);

	return last ? __node_2_se(last) : nullptr;
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	/* Starts close to the wrap, so that wrapping is exercised early. */
	cfs_rq->zero_vruntime = (u64)(-(1LL << 20));
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

/* --- Placement, deadlines, run-time charging --- */

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 vslice, vruntime = avg_vruntime(cfs_rq);
	s64 lag = 0;

	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	vslice = calc_delta_fair(se->slice, se);

	/* Keep the entity's lag. Adding it moves V by lag * w / (W + w), so
	 * the lag is scaled up first to survive its own arrival. */
	if (sched_feat(PLACE_LAG) && cfs_rq->nr_running) {
		struct sched_entity *curr = cfs_rq->curr;
		s64 load = (s64)cfs_rq->avg_load;

		lag = se->vlag;
		if (curr && curr->on_rq)
			load += (s64)avg_weight(curr);
		lag *= load + (s64)avg_weight(se);
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = div_s64(lag, load);
	}
	se->vruntime = vruntime - lag;

	/* A deadline kept relative across a save and restore comes back. */
	if (sched_feat(PLACE_REL_DEADLINE) && se->rel_deadline) {
		se->deadline += se->vruntime;
		se->rel_deadline = 0;
		return;
	}
	/* A new task gets half a request before its first deadline. */
	if (sched_feat(PLACE_DEADLINE_INITIAL) && (flags & ENQUEUE_INITIAL))
		vslice /= 2;
	se->deadline = se->vruntime + vslice;
}

bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if ((s64)(se->vruntime - se->deadline) < 0)
		return false;
	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	/* One request more, however far the entity overran. */
	se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
	avg_vruntime(cfs_rq);
	return true;
}

s64 update_curr_se(struct rq *rq, struct sched_entity *se) { return __update_curr_se(rq, se); }

/* The run time of the other classes' current task, also charged to its
 * thread group's CPU timers and its control group's CPU statistics. */
s64 update_curr_common(struct rq *rq)
{
	s64 delta_exec = update_curr_se(rq, &rq->curr->se);

	if (likely(delta_exec > 0)) {
		account_group_exec_runtime(rq->curr, (u64)delta_exec);
		cgroup_account_cputime(rq->curr, (u64)delta_exec);
	}
	return delta_exec;
}

void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se) { __clear_buddies(cfs_rq, se); }

void update_curr(struct cfs_rq *cfs_rq) { __update_curr(cfs_rq); }

/* --- Weight changes --- */

static inline void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
static inline void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);

/* Lag and the distance to the deadline are virtual times, which scale
 * inversely with the weight: keep the real-time amounts. */
static void reweight_eevdf(struct sched_entity *se, u64 avruntime, unsigned long weight)
{
	unsigned long old_weight = se->load.weight;
	s64 vlag, vslice;

	if (avruntime != se->vruntime) {
		vlag = entity_lag(avruntime, se);
		vlag = div_s64(vlag * (s64)old_weight, (s64)weight);
		se->vruntime = avruntime - vlag;
	}
	vslice = (s64)(se->deadline - avruntime);
	vslice = div_s64(vslice * (s64)old_weight, (s64)weight);
	se->deadline = avruntime + vslice;
}

void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	bool curr = cfs_rq->curr == se;
	u64 avruntime = 0;

	if (se->on_rq) {
		update_curr(cfs_rq);
		avruntime = avg_vruntime(cfs_rq);
		if (!curr)
			timeline_remove(cfs_rq, se);
		update_load_sub(&cfs_rq->load, se->load.weight);
	}
	dequeue_load_avg(cfs_rq, se);

	if (se->on_rq)
		reweight_eevdf(se, avruntime, weight);
	else
		se->vlag = div_s64(se->vlag * (s64)se->load.weight, (s64)weight);

	update_load_set(&se->load, weight);
	se->avg.load_avg = scale_load_down(se->load.weight) * se->avg.load_sum / get_pelt_divider(&se->avg);
	enqueue_load_avg(cfs_rq, se);

	if (se->on_rq) {
		update_load_add(&cfs_rq->load, se->load.weight);
		if (!curr)
			timeline_add(cfs_rq, se);
	}
}

/* --- Load tracking of the fair queues ---
 *
 * Only what queueing, picking and the tick need, on one CPU without task
 * groups: ageing, attaching and detaching, removal of a dead task's load,
 * new tasks' averages and the utilisation estimate. Propagation through
 * groups, the groups' total load and the frequency hook come with task
 * groups and the frequency governor. */

/* Subtracts and never goes below 0. */
#define sub_positive(ptr, val)                                   \
	do {                                                     \
		__typeof__(*(ptr)) __val = (val);                \
		__typeof__(*(ptr)) __var = READ_ONCE(*(ptr));    \
		__var = __var > __val ? __var - __val : 0;       \
		WRITE_ONCE(*(ptr), __var);                       \
	} while (0)

/* A sum is never below its average times the smallest divider. */
#define floor_sum(sum, avg)                                                       \
	do {                                                                      \
		__typeof__(*(sum)) __min = (__typeof__(*(sum)))((avg) * PELT_MIN_DIVIDER); \
		if (*(sum) < __min)                                               \
			*(sum) = __min;                                           \
	} while (0)

static inline void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += se_weight(se) * se->avg.load_sum;
}

static inline void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive(&cfs_rq->avg.load_sum, se_weight(se) * se->avg.load_sum);
	floor_sum(&cfs_rq->avg.load_sum, cfs_rq->avg.load_avg);
}

void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u32 divider = get_pelt_divider(&cfs_rq->avg);

	/* Same decay window as the queue, so the sums add up. */
	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = (u32)(se->avg.util_avg * divider);
	se->avg.runnable_sum = se->avg.runnable_avg * divider;
	se->avg.load_sum = se->avg.load_avg * divider;
	if (se_weight(se) < se->avg.load_sum)
		se->avg.load_sum /= se_weight(se);
	else
		se->avg.load_sum = 1;

	enqueue_load_avg(cfs_rq, se);
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
	cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
	cfs_rq->prop_runnable_sum += (long)se->avg.load_sum;
	cfs_rq->propagate = 1;
}

void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	dequeue_load_avg(cfs_rq, se);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
	floor_sum(&cfs_rq->avg.util_sum, cfs_rq->avg.util_avg);
	sub_positive(&cfs_rq->avg.runnable_avg, se->avg.runnable_avg);
	sub_positive(&cfs_rq->avg.runnable_sum, se->avg.runnable_sum);
	floor_sum(&cfs_rq->avg.runnable_sum, cfs_rq->avg.runnable_avg);
	cfs_rq->prop_runnable_sum -= (long)se->avg.load_sum;
	cfs_rq->propagate = 1;
}

/* Folds in what left the queue without its lock: only after a task died
 * or moved away, so kept out of the inline path. */
noinline void fold_removed_load_avg(struct cfs_rq *cfs_rq)
{
	struct sched_avg *sa = &cfs_rq->avg;
	unsigned long r, removed_load, removed_util, removed_runnable;
	u32 divider = get_pelt_divider(&cfs_rq->avg);

	raw_spin_lock(&cfs_rq->removed.lock);
	removed_load = cfs_rq->removed.load_avg;
	removed_util = cfs_rq->removed.util_avg;
	removed_runnable = cfs_rq->removed.runnable_avg;
	cfs_rq->removed.load_avg = 0;
	cfs_rq->removed.util_avg = 0;
	cfs_rq->removed.runnable_avg = 0;
	cfs_rq->removed.nr = 0;
	raw_spin_unlock(&cfs_rq->removed.lock);

	r = removed_load;
	sub_positive(&sa->load_avg, r);
	sub_positive(&sa->load_sum, (u64)r * divider);
	floor_sum(&sa->load_sum, sa->load_avg);

	r = removed_util;
	sub_positive(&sa->util_avg, r);
	sub_positive(&sa->util_sum, (u32)(r * divider));
	floor_sum(&sa->util_sum, sa->util_avg);

	r = removed_runnable;
	sub_positive(&sa->runnable_avg, r);
	sub_positive(&sa->runnable_sum, (u64)r * divider);
	floor_sum(&sa->runnable_sum, sa->runnable_avg);

	cfs_rq->prop_runnable_sum += -(long)((r * divider) >> SCHED_CAPACITY_SHIFT);
	cfs_rq->propagate = 1;
}

void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	__update_load_avg(cfs_rq, se, flags);
}

/* Ages the entity to its queue's last update, without the queue's lock. */
void sync_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	__update_load_avg_blocked_se(READ_ONCE(cfs_rq->avg.last_update_time), se);
}

void remove_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	unsigned long flags;

	sync_entity_load_avg(se);
	raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
	++cfs_rq->removed.nr;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
	raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

void init_entity_runnable_average(struct sched_entity *se)
{
	struct sched_avg *sa = &se->avg;

	memset(sa, 0, sizeof(*sa));
	/* A task starts as fully loaded until its own history says more. */
	if (entity_is_task(se))
		sa->load_avg = scale_load_down(se->load.weight);
}

void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p) { __util_est_enqueue(cfs_rq, p); }

void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p) { __util_est_dequeue(cfs_rq, p); }

void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep)
{
	__util_est_update(cfs_rq, p, task_sleep);
}

/* --- Queueing one entity on one queue --- */

static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	if (entity_is_task(se))
		list_add_tail(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running++;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running--;
}

void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;

	/* The running entity is placed before its run time is charged, so
	 * that V is taken without it (others are charged first). */
	if (curr)
		place_entity(cfs_rq, se, flags);
	__update_curr(cfs_rq);
	__update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	se_update_runnable(se);
	if (!curr)
		place_entity(cfs_rq, se, flags);
	account_entity_enqueue(cfs_rq, se);
	/* Moved from another CPU: no longer cache-hot. */
	if (flags & ENQUEUE_MIGRATED)
		se->exec_start = 0;
	if (!curr)
		timeline_add(cfs_rq, se);
	se->on_rq = 1;
}

/* A delayed task counts in h_nr_delayed instead of h_nr_runnable of every
 * queue up to the root. */
static void set_sched_delayed(struct sched_entity *se, bool delayed)
{
	se->sched_delayed = delayed;
	if (!entity_is_task(se))
		return;
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		cfs_rq->h_nr_runnable += delayed ? -1 : 1;
		cfs_rq->h_nr_delayed += delayed ? 1 : -1;
	}
}

bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool sleep = flags & DEQUEUE_SLEEP;
	int action = UPDATE_TG;

	__update_curr(cfs_rq);
	__clear_buddies(cfs_rq, se);

	if (flags & DEQUEUE_DELAYED) {
		SCHED_WARN_ONCE(!se->sched_delayed, "!se->sched_delayed");
	} else {
		bool delay = sleep && !(flags & DEQUEUE_SPECIAL);

		SCHED_WARN_ONCE(delay && se->sched_delayed, "delay && se->sched_delayed");
		/* Still owing service: stay queued, keep competing, and leave
		 * when picked or woken. */
		if (sched_feat(DELAY_DEQUEUE) && delay && !__entity_eligible(cfs_rq, se)) {
			__update_load_avg(cfs_rq, se, 0);
			set_sched_delayed(se, true);
			return false;
		}
	}

	if (entity_is_task(se) && task_on_rq_migrating(task_of(se)))
		action |= DO_DETACH;
	__update_load_avg(cfs_rq, se, action);
	se_update_runnable(se);
	update_entity_lag(cfs_rq, se);
	/* A save and restore keeps the remaining deadline distance. */
	if (sched_feat(PLACE_REL_DEADLINE) && !sleep) {
		se->deadline -= se->vruntime;
		se->rel_deadline = 1;
	}
	if (se != cfs_rq->curr)
		timeline_remove(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);

	if (flags & DEQUEUE_DELAYED) {
		set_sched_delayed(se, false);
		if (sched_feat(DELAY_ZERO) && se->vlag > 0)
			se->vlag = 0;
	}
	/* Where the queue's load tracking stopped, for its idle time. */
	if (!cfs_rq->nr_running)
		cfs_rq->throttled_pelt_idle = cfs_rq->throttle_count ? ~0ULL : cfs_rq->throttled_clock_pelt_time;
	return true;
}

void requeue_delayed_entity(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	SCHED_WARN_ONCE(!se->sched_delayed, "!se->sched_delayed");
	SCHED_WARN_ONCE(!se->on_rq, "!se->on_rq");

	/* Owed service after a sleep: start afresh at V instead. */
	if (sched_feat(DELAY_ZERO)) {
		update_entity_lag(cfs_rq, se);
		if (se->vlag > 0) {
			cfs_rq->nr_running--;
			if (se != cfs_rq->curr)
				timeline_remove(cfs_rq, se);
			se->vlag = 0;
			place_entity(cfs_rq, se, 0);
			if (se != cfs_rq->curr)
				timeline_add(cfs_rq, se);
			cfs_rq->nr_running++;
		}
	}
	__update_load_avg(cfs_rq, se, 0);
	set_sched_delayed(se, false);
}

u64 cfs_rq_min_slice(struct cfs_rq *cfs_rq)
{
	struct sched_entity *root = __pick_root_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	u64 min_slice = ~0ULL;

	if (curr && curr->on_rq)
		min_slice = curr->slice;
	if (root)
		min_slice = min(min_slice, root->min_slice);
	return min_slice;
}

/* --- Picking one entity of one queue --- */

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq) { return __pick_eevdf(cfs_rq); }

void set_next_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		if (WARN_ONCE(!se->on_rq, "!se->on_rq"))
			return;
		if (se_is_idle(se))
			return;
		cfs_rq_of(se)->next = se;
	}
}


void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev) { __put_prev_entity(cfs_rq, prev); }

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) { __set_next_entity(cfs_rq, se); }

void put_prev_set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev, struct sched_entity *next)
{
	__put_prev_set_next_entity(cfs_rq, prev, next);
}

} // extern "C"
