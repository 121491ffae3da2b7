/* Which group a bio is charged to, bios handed to their group's worker,
 * and the delay policies put on a group's issuers: served on the way back
 * to user space. */
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/blk-mq.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/time64.h>
#include <korvu/kthread.h>
#include <korvu/psi.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/workqueue.h>

#include "blk-cgroup-internal.h"

/* A positive delay is slept at most this long per return to user space. */
#define BLKG_MAX_DELAY_NS (250 * NSEC_PER_MSEC)

namespace {

// Settles which group a bio counts against, with a reference the bio owns, and passes bios to a
// group's work item for submission. The rest is delay: a group gathers or is given one, a task is
// marked with a disk, and the mark later becomes a single sleep sized by the longest delay between
// the task's group and the root. The sign of use_delay tells a gathered delay (positive) from a
// set one (negative), and delay_nsec holds the amount. The task's throttle_disk carries a disk
// reference until the sleep or the task's exit.
struct workqueue_struct *blkcg_punt_bio_wq;

/* The css the current context's I/O goes to; the caller holds RCU. */
struct cgroup_subsys_state *blkcg_css(void)
{
	// A css lent to a kernel thread wins over the thread's own, so a worker's I/O is charged to
	// the cgroup it works for.
	struct cgroup_subsys_state *css = kthread_blkcg();
	struct css_set *cset;

	if (css)
		return css;
	cset = task_css_set(current);
	return cset ? cset->subsys[io_cgrp_id] : nullptr;
}

/* The closest group of blkcg's line on the bio's disk that can still be
 * referenced. */
struct blkcg_gq *blkg_tryget_closest(struct bio *bio, struct cgroup_subsys_state *css)
{
	struct blkcg_gq *blkg, *ret_blkg = nullptr;

	rcu_read_lock();
	blkg = blkg_lookup_create(css_to_blkcg(css), bio->bi_bdev->bd_disk);
	while (blkg) {
		// The tryget fails once the last reference is gone, so a dying group passes the bio on to
		// its parent.
		if (blkg_tryget(blkg)) {
			ret_blkg = blkg;
			break;
		}
		blkg = blkg->parent;
	}
	rcu_read_unlock();
	return ret_blkg;
}

// Winds a gathered delay down by what the last window left, at most the time passed since. With
// last_delay at 3 s, 1.2 s elapsed and 5 s in delay_nsec, 1.2 s goes and 3.8 s stays; had
// use_delay dropped meanwhile, half of last_delay, 1.5 s, would go.
void blkcg_scale_delay(struct blkcg_gq *blkg, u64 now)
{
	u64 old = (u64)atomic64_read(&blkg->delay_start);

	if (atomic_read(&blkg->use_delay) < 0)
		return;
	/* One caller per one-second window takes its share off. */
	if (old + NSEC_PER_SEC < now && atomic64_try_cmpxchg(&blkg->delay_start, (s64 *)&old, (s64)now)) {
		u64 cur = (u64)atomic64_read(&blkg->delay_nsec);
		u64 sub = min_t(u64, blkg->last_delay, now - old);
		int cur_use = atomic_read(&blkg->use_delay);

		/* Fewer users than last time: the delay winds down faster. */
		if (cur_use < blkg->last_use)
			sub = max_t(u64, sub, blkg->last_delay >> 1);
		if (unlikely(cur < sub)) {
			atomic64_set(&blkg->delay_nsec, 0);
			blkg->last_delay = 0;
		} else {
			atomic64_sub((s64)sub, &blkg->delay_nsec);
			blkg->last_delay = cur - sub;
		}
		blkg->last_use = cur_use;
	}
}

// Takes the longest delay on the way up, not the sum, and leaves the root out. Delays of 40 ms and
// 300 ms give 300 ms: cut to 250 ms if the longer one's use_delay is positive, slept in full if
// negative. It may sleep, so the caller must not hold RCU.
void blkcg_maybe_throttle_blkg(struct blkcg_gq *blkg, bool use_memdelay)
{
	unsigned long pflags;
	bool clamp = false;
	u64 now = blk_time_get_ns();
	u64 exp;
	u64 delay_nsec = 0;
	int tok;

	while (blkg->parent) {
		int use_delay = atomic_read(&blkg->use_delay);

		if (use_delay) {
			u64 this_delay;

			blkcg_scale_delay(blkg, now);
			this_delay = (u64)atomic64_read(&blkg->delay_nsec);
			if (this_delay > delay_nsec) {
				delay_nsec = this_delay;
				clamp = use_delay > 0;
			}
		}
		blkg = blkg->parent;
	}
	if (!delay_nsec)
		return;
	/* A delay the policy set outright is the policy's to regulate. */
	if (clamp)
		delay_nsec = min_t(u64, delay_nsec, BLKG_MAX_DELAY_NS);

	if (use_memdelay)
		psi_memstall_enter(&pflags);
	exp = now + delay_nsec;
	// Flushes the task's plug, so its queued I/O does not wait out the sleep, and marks it as in
	// iowait; tok restores the earlier state.
	tok = io_schedule_prepare();
	do {
		ktime_t expires = (ktime_t)exp;

		// Set anew each round, since a woken task is running and would not sleep again. The expiry
		// is absolute, so an early wake-up only sleeps the remainder.
		__set_current_state(TASK_KILLABLE);
		if (!schedule_hrtimeout(&expires, HRTIMER_MODE_ABS))
			break;
	} while (!fatal_signal_pending(current));
	__set_current_state(TASK_RUNNING);
	io_schedule_finish(tok);
	if (use_memdelay)
		psi_memstall_leave(&pflags);
}

} // namespace

extern "C" {

int blkcg_punt_bio_init(void)
{
	blkcg_punt_bio_wq =
		alloc_workqueue("blkcg_punt_bio", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
	return blkcg_punt_bio_wq ? 0 : -ENOMEM;
}
subsys_initcall(blkcg_punt_bio_init);

void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css)
{
	// The bio owns one reference, so the old group's is dropped before bi_blkg is overwritten.
	if (bio->bi_blkg)
		blkg_put(bio->bi_blkg);
	if (css && css->parent) {
		bio->bi_blkg = blkg_tryget_closest(bio, css);
	} else {
		blkg_get(bdev_get_queue(bio->bi_bdev)->root_blkg);
		bio->bi_blkg = bdev_get_queue(bio->bi_bdev)->root_blkg;
	}
}

void bio_associate_blkg(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	struct cgroup_subsys_state *css;

	if (blk_op_is_passthrough(bio->bi_opf))
		return;
	/* A queue without groups (not yet given a disk) charges nobody. */
	if (!q || !q->root_blkg)
		return;
	rcu_read_lock();
	// A bio that has a group keeps its cgroup; only the group is looked up again, for the disk the
	// bio now points to. RCU covers the css, which has no reference of its own here.
	if (bio->bi_blkg)
		css = &bio->bi_blkg->blkcg->css;
	else
		css = blkcg_css();
	bio_associate_blkg_from_css(bio, css);
	rcu_read_unlock();
}

void bio_clone_blkg_association(struct bio *dst, struct bio *src)
{
	if (src->bi_blkg)
		bio_associate_blkg_from_css(dst, &src->bi_blkg->blkcg->css);
}

struct cgroup_subsys_state *bio_blkcg_css(struct bio *bio)
{
	if (!bio || !bio->bi_blkg)
		return nullptr;
	return &bio->bi_blkg->blkcg->css;
}

void blkcg_punt_bio_submit(struct bio *bio)
{
	struct blkcg_gq *blkg = bio->bi_blkg;

	// The bio must already have a group. It is listed before the work is queued, because work that
	// ran first could find the list empty and leave the bio behind.
	if (blkg->parent) {
		spin_lock(&blkg->async_bio_lock);
		bio_list_add(&blkg->async_bios, bio);
		spin_unlock(&blkg->async_bio_lock);
		queue_work(blkcg_punt_bio_wq, &blkg->async_bio_work);
	} else {
		submit_bio(bio);
	}
}

bool blk_cgroup_congested(void)
{
	struct blkcg *blkcg;
	bool ret = false;

	rcu_read_lock();
	for (blkcg = css_to_blkcg(blkcg_css()); blkcg; blkcg = blkcg_parent(blkcg)) {
		if (atomic_read(&blkcg->congestion_count)) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

void blkcg_add_delay(struct blkcg_gq *blkg, u64 now, u64 delta)
{
	if (WARN_ON_ONCE(atomic_read(&blkg->use_delay) < 0))
		return;
	// Decay comes first, so the new delta is not part of what this window takes off. Throttling
	// skips groups whose use_delay is 0, so adding time alone makes nobody sleep.
	blkcg_scale_delay(blkg, now);
	atomic64_add((s64)delta, &blkg->delay_nsec);
}

void blkcg_set_delay(struct blkcg_gq *blkg, u64 delay)
{
	int old = atomic_read(&blkg->use_delay);

	/* Counted once per change between no delay and a set one. */
	if (!old && atomic_try_cmpxchg(&blkg->use_delay, &old, -1))
		atomic_inc(&blkg->blkcg->congestion_count);
	atomic64_set(&blkg->delay_nsec, (s64)delay);
}

void blkcg_clear_delay(struct blkcg_gq *blkg)
{
	int old = atomic_read(&blkg->use_delay);

	// Only the caller that wins the exchange drops the count, which keeps it paired with the
	// increment. delay_nsec keeps its value, but a zero use_delay hides it.
	if (old && atomic_try_cmpxchg(&blkg->use_delay, &old, 0))
		atomic_dec(&blkg->blkcg->congestion_count);
}

void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay)
{
	if (unlikely(current->flags & PF_KTHREAD))
		return;
	if (current->throttle_disk != disk) {
		if (test_bit(GD_DEAD, &disk->state))
			return;
		// The task remembers one disk, the latest, and owns a reference on it.
		get_device(disk_to_dev(disk));
		if (current->throttle_disk)
			put_disk(current->throttle_disk);
		current->throttle_disk = disk;
	}
	// Sticky: a later call with false does not undo it before the sleep.
	if (use_memdelay)
		current->use_memdelay = use_memdelay;
	if (!test_and_set_thread_flag(TF_NOTIFY_RESUME))
		kick_process(current);
}

void blkcg_maybe_throttle_current(void)
{
	struct gendisk *disk = current->throttle_disk;
	struct blkcg *blkcg;
	struct blkcg_gq *blkg;
	bool use_memdelay = current->use_memdelay;

	if (!disk)
		return;
	// The mark is taken off first; its disk reference now belongs to this function, and both ways
	// out put it.
	current->throttle_disk = nullptr;
	current->use_memdelay = false;

	rcu_read_lock();
	blkcg = css_to_blkcg(blkcg_css());
	if (!blkcg)
		goto out;
	blkg = blkg_lookup(blkcg, disk->queue);
	if (!blkg)
		goto out;
	// The reference keeps the group alive once RCU is dropped, which must happen before sleeping.
	if (!blkg_tryget(blkg))
		goto out;
	rcu_read_unlock();

	blkcg_maybe_throttle_blkg(blkg, use_memdelay);
	blkg_put(blkg);
	put_disk(disk);
	return;
out:
	rcu_read_unlock();
	put_disk(disk);
}

void blkcg_exit(struct task_struct *tsk)
{
	if (tsk->throttle_disk)
		put_disk(tsk->throttle_disk);
	tsk->throttle_disk = nullptr;
}

} // extern "C"
