/* Latency statistics of completed requests: policies register callbacks
 * that bucket each request's service time per CPU while their window
 * timer runs, and get the folded summaries when it fires. */
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/percpu.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>

#include "blk.h"

extern "C" {

// The minimum starts at the largest u64 so that the first sample replaces it. A bucket without
// samples keeps that value, so check nr_samples before using min.
void blk_rq_stat_init(struct blk_rq_stat *stat)
{
	stat->min = -1ULL;
	stat->max = stat->nr_samples = stat->mean = 0;
	stat->batch = 0;
}

// Folds a per-CPU accumulator into a summary. It reads src->batch, not src->mean: a mean of 100
// over 3 samples plus a batch of 500 over 2 gives (300 + 500) / 5 = 160.
void blk_rq_stat_sum(struct blk_rq_stat *dst, struct blk_rq_stat *src)
{
	// Catches an empty source, which also avoids dividing by zero, and a sample count that would
	// wrap.
	if (dst->nr_samples + src->nr_samples <= dst->nr_samples)
		return;
	dst->min = dst->min < src->min ? dst->min : src->min;
	dst->max = dst->max > src->max ? dst->max : src->max;
	dst->mean = (dst->mean * dst->nr_samples + src->batch) / (dst->nr_samples + src->nr_samples);
	dst->nr_samples += src->nr_samples;
}

// Collects a plain sum and leaves mean alone, which saves a division per completed request.
// blk_rq_stat_sum does that division later.
void blk_rq_stat_add(struct blk_rq_stat *stat, u64 value)
{
	stat->min = stat->min < value ? stat->min : value;
	stat->max = stat->max > value ? stat->max : value;
	stat->batch += value;
	stat->nr_samples++;
}

// RCU keeps the callbacks alive during the walk, and disabled preemption keeps the task on the CPU
// whose buckets it updates. A clock reading before the start time counts as 0 instead of wrapping
// to a huge value.
void blk_stat_add(struct request *rq, u64 now)
{
	struct request_queue *q = rq->q;
	u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
	struct blk_stat_callback *cb;
	rcu_read_lock();
	preempt_disable();
	list_for_each_entry_rcu(cb, &q->stats->callbacks, list) {
		// A callback collects samples just while its timer is armed, which is what bounds its
		// window.
		if (!timer_pending(&cb->timer))
			continue;
		int bucket = cb->bucket_fn(rq);
		// A negative bucket means the policy does not want this request. There is no upper check,
		// so bucket_fn must return less than cb->buckets.
		if (bucket < 0)
			continue;
		struct blk_rq_stat *stat = per_cpu_ptr(cb->cpu_stat, smp_processor_id());
		blk_rq_stat_add(&stat[bucket], value);
	}
	preempt_enable();
	rcu_read_unlock();
}

// Resets the summary, then drains each online CPU's buckets into it and clears them for the next
// window. The timer is not armed again here, so collection rests until something arms it.
void blk_stat_timer_fn(struct timer_list *t)
{
	struct blk_stat_callback *cb = container_of(t, struct blk_stat_callback, timer);
	for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
		blk_rq_stat_init(&cb->stat[bucket]);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct blk_rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
		for (unsigned int bucket = 0; bucket < cb->buckets; bucket++) {
			blk_rq_stat_sum(&cb->stat[bucket], &cpu_stat[bucket]);
			blk_rq_stat_init(&cpu_stat[bucket]);
		}
	}
	cb->timer_fn(cb);
}

// Returns null on failure, with earlier allocations undone. The buckets are not initialised here:
// blk_stat_add_callback does that for the per-CPU ones and blk_stat_timer_fn for the summary.
struct blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(struct blk_stat_callback *),
						  int (*bucket_fn)(const struct request *), unsigned int buckets,
						  void *data)
{
	struct blk_stat_callback *cb = static_cast<struct blk_stat_callback *>(kmalloc(sizeof(*cb), GFP_KERNEL));
	if (!cb)
		return nullptr;
	cb->stat = static_cast<struct blk_rq_stat *>(kmalloc_array(buckets, sizeof(struct blk_rq_stat), GFP_KERNEL));
	if (!cb->stat) {
		kfree(cb);
		return nullptr;
	}
	cb->cpu_stat = static_cast<struct blk_rq_stat *>(
		__alloc_percpu(buckets * sizeof(struct blk_rq_stat), __alignof__(struct blk_rq_stat)));
	if (!cb->cpu_stat) {
		kfree(cb->stat);
		kfree(cb);
		return nullptr;
	}
	cb->timer_fn = timer_fn;
	cb->bucket_fn = bucket_fn;
	cb->data = data;
	cb->buckets = buckets;
	timer_setup(&cb->timer, blk_stat_timer_fn, 0);
	return cb;
}

void blk_stat_add_callback(struct request_queue *q, struct blk_stat_callback *cb)
{
	unsigned int cpu;
	// Covers possible CPUs and not just online ones, as a CPU may come up later. This must precede
	// the list insertion, after which blk_stat_add can find the callback.
	for_each_possible_cpu(cpu) {
		struct blk_rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
		for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
			blk_rq_stat_init(&cpu_stat[bucket]);
	}
	Guard<spinlock_t, IrqSave> g(&q->stats->lock);
	list_add_tail_rcu(&cb->list, &q->stats->callbacks);
	blk_queue_flag_set(QUEUE_FLAG_STATS, q);
}

void blk_stat_remove_callback(struct request_queue *q, struct blk_stat_callback *cb)
{
	{
		Guard<spinlock_t, IrqSave> g(&q->stats->lock);
		list_del_rcu(&cb->list);
		if (list_empty(&q->stats->callbacks) && !q->stats->accounting)
			blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
	}
	// Waits for a running timer handler, so it is done after the lock is dropped. Walkers in
	// blk_stat_add may still hold the callback, which is why freeing goes through RCU.
	timer_delete_sync(&cb->timer);
}

static void blk_stat_free_callback_rcu(struct rcu_head *head)
{
	struct blk_stat_callback *cb = container_of(head, struct blk_stat_callback, rcu);
	free_percpu(cb->cpu_stat);
	kfree(cb->stat);
	kfree(cb);
}

// Accepts null. The callback must have been removed from its queue first, since the grace period
// covers just those readers that already found it.
void blk_stat_free_callback(struct blk_stat_callback *cb)
{
	if (cb)
		call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}

// Accounting is counted, so enables and disables must pair up. The flag is touched only when the
// count leaves or reaches zero with no callbacks listed, because a listed callback keeps it set by
// itself.
void blk_stat_enable_accounting(struct request_queue *q)
{
	Guard<spinlock_t, IrqSave> g(&q->stats->lock);
	if (!q->stats->accounting++ && list_empty(&q->stats->callbacks))
		blk_queue_flag_set(QUEUE_FLAG_STATS, q);
}

void blk_stat_disable_accounting(struct request_queue *q)
{
	Guard<spinlock_t, IrqSave> g(&q->stats->lock);
	if (!--q->stats->accounting && list_empty(&q->stats->callbacks))
		blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
}

} // extern "C"
