// The rules of work queues that hold no lock and start no thread: limits,
// the idle-worker culling ratio, the CPU-hog threshold, the per-node shares
// of an unbound queue's limit, affinity scopes and pod tables, and the
// matching of unbound pool attributes. The host tests run them on made-up
// machines.
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/time64.h>

#include "workqueue_internal.h"

extern "C" {

/* Pods by scope; WQ_AFFN_SYSTEM is filled at early start-up, the others
 * once the topology is known. Under wq_pool_mutex after start-up. */
struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
int wq_affn_dfl = WQ_AFFN_CACHE;
const char *const wq_affn_names[WQ_AFFN_NR_TYPES] = {"default", "cpu", "smt", "cache", "numa", "system"};

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int limit = (flags & WQ_UNBOUND) ? WQ_UNBOUND_MAX_ACTIVE : WQ_MAX_ACTIVE;

	if (max_active < 1 || max_active > limit)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, limit);
	return clamp(max_active, 1, limit);
}

/* The manager counts as idle: it goes back to idle when done. */
bool wq_too_many_workers(int nr_idle, int nr_workers, bool manager_active)
{
	int idle = nr_idle + (manager_active ? 1 : 0);
	int busy = nr_workers - idle;

	return idle > 2 && (idle - 2) * MAX_IDLE_WORKERS_RATIO >= busy;
}

/* Slower processors get a longer allowance before an item counts as a
 * CPU hog: 10 ms from 4,000 BogoMIPS up, at most one second. */
unsigned long wq_intensive_thresh_from_lpj(unsigned long lpj)
{
	unsigned long bogo = max(lpj / 500000 * HZ, 1UL);
	unsigned long thresh = 10UL * USEC_PER_MSEC;

	if (bogo < 4000)
		thresh = min(40000000UL / bogo, (unsigned long)USEC_PER_SEC);
	return thresh;
}

/* A node's share of max_active: proportional to its CPUs, rounded up, and
 * never below min_active. */
int wq_node_max_active(int max_active, int min_active, int node_cpus, int total_cpus)
{
	if (!total_cpus)
		return min_active;
	int share = (int)DIV_ROUND_UP((long)max_active * node_cpus, (long)total_cpus);
	return clamp(share, min_active, max_active);
}

/* A name matches when the text starts with it, case ignored: a trailing
 * newline from a file write still matches. */
int parse_affn_scope(const char *val)
{
	for (int i = 0; i < WQ_AFFN_NR_TYPES; i++) {
		if (!strncasecmp(val, wq_affn_names[i], strlen(wq_affn_names[i])))
			return i;
	}
	return -EINVAL;
}

void wq_init_pod_type(struct wq_pod_type *pt, bool (*cpus_share)(int, int), int (*cpu_node)(int))
{
	unsigned int cur, pre, cpu;
	int pod;

	pt->nr_pods = 0;
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(pt->cpu_pod[0]), GFP_KERNEL);
	BUG_ON(!pt->cpu_pod);

	for_each_possible_cpu(cur) {
		for_each_possible_cpu(pre) {
			if (pre >= cur) {
				pt->cpu_pod[cur] = pt->nr_pods++;
				break;
			}
			if (cpus_share((int)cur, (int)pre)) {
				pt->cpu_pod[cur] = pt->cpu_pod[pre];
				break;
			}
		}
	}

	pt->pod_cpus = (cpumask_var_t *)kcalloc(pt->nr_pods, sizeof(pt->pod_cpus[0]), GFP_KERNEL);
	pt->pod_node = (int *)kcalloc(pt->nr_pods, sizeof(pt->pod_node[0]), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node);
	for (pod = 0; pod < pt->nr_pods; pod++)
		BUG_ON(!zalloc_cpumask_var(&pt->pod_cpus[pod], GFP_KERNEL));

	for_each_possible_cpu(cpu) {
		cpumask_set_cpu(cpu, pt->pod_cpus[pt->cpu_pod[cpu]]);
		pt->pod_node[pt->cpu_pod[cpu]] = cpu_node((int)cpu);
	}
}

/* Before the topology is known only the system-wide table has pods. */
const struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs)
{
	enum wq_affn_scope scope;

	if (attrs->affn_scope == WQ_AFFN_DFL)
		scope = (enum wq_affn_scope)wq_affn_dfl;
	else
		scope = attrs->affn_scope;

	const struct wq_pod_type *pt = &wq_pod_types[scope];
	if (WARN_ON_ONCE(attrs->affn_scope == WQ_AFFN_NR_TYPES) || !pt->nr_pods)
		pt = &wq_pod_types[WQ_AFFN_SYSTEM];
	return pt;
}

/* The CPUs of cpu's pod that the attributes allow; the whole allowed set
 * when none of them is online. */
void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, int cpu, const struct cpumask *online)
{
	const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
	int pod = pt->cpu_pod[cpu];

	cpumask_and(attrs->__pod_cpumask, pt->pod_cpus[pod], attrs->cpumask);
	if (!cpumask_intersects(attrs->__pod_cpumask, online))
		cpumask_copy(attrs->__pod_cpumask, attrs->cpumask);
}

void wqattrs_actualize_cpumask(struct workqueue_attrs *attrs, const struct cpumask *unbound_cpumask)
{
	cpumask_and(attrs->cpumask, attrs->cpumask, unbound_cpumask);
	if (unlikely(cpumask_empty(attrs->cpumask)))
		cpumask_copy(attrs->cpumask, unbound_cpumask);
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	if (a->nice != b->nice || a->affn_strict != b->affn_strict)
		return false;
	if (!cpumask_equal(a->__pod_cpumask, b->__pod_cpumask))
		return false;
	return a->affn_strict || cpumask_equal(a->cpumask, b->cpumask);
}

static u32 jhash_cpumask(const struct cpumask *mask, u32 hash)
{
	return jhash2((const u32 *)cpumask_bits(mask), BITS_TO_LONGS(nr_cpu_ids) * (sizeof(long) / sizeof(u32)),
		      hash);
}

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = 0;

	hash = jhash_1word((u32)attrs->nice, hash);
	hash = jhash_1word((u32)attrs->affn_strict, hash);
	hash = jhash_cpumask(attrs->__pod_cpumask, hash);
	if (!attrs->affn_strict)
		hash = jhash_cpumask(attrs->cpumask, hash);
	return hash;
}

/* Scope and ordering do not make pools differ, and a strict pool is only
 * its pod. */
void wqattrs_clear_for_pool(struct workqueue_attrs *attrs)
{
	attrs->affn_scope = WQ_AFFN_NR_TYPES;
	attrs->ordered = false;
	if (attrs->affn_strict)
		cpumask_copy(attrs->cpumask, cpu_possible_mask);
}

} // extern "C"

extern "C" {

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	if (!attrs)
		return;
	free_cpumask_var(attrs->cpumask);
	free_cpumask_var(attrs->__pod_cpumask);
	kfree(attrs);
}

struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	struct workqueue_attrs *attrs = (struct workqueue_attrs *)kzalloc(sizeof(*attrs), GFP_KERNEL);

	if (!attrs)
		return nullptr;
	if (!alloc_cpumask_var(&attrs->cpumask, GFP_KERNEL) || !alloc_cpumask_var(&attrs->__pod_cpumask, GFP_KERNEL)) {
		free_workqueue_attrs(attrs);
		return nullptr;
	}
	cpumask_copy(attrs->cpumask, cpu_possible_mask);
	attrs->affn_scope = WQ_AFFN_DFL;
	return attrs;
}

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	cpumask_copy(to->__pod_cpumask, from->__pod_cpumask);
	to->affn_strict = from->affn_strict;
	to->affn_scope = from->affn_scope;
	to->ordered = from->ordered;
}

} // extern "C"
