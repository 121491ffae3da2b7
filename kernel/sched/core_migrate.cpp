// Task affinity and migration: changing the CPUs a task may run on while it
// may be running, queued, waking or asleep; moving a queued task from one
// run queue to another; the fallback CPU when none of the allowed ones can
// take a task; and migration-disabled sections, which pin a task to its CPU
// without disabling pre-emption.
//
// Affinity fields change under the task's pi_lock and its run-queue lock,
// with two exceptions: the switch-out pin of a migration-disabled task runs
// inside the scheduler under the run-queue lock only, and the restore of
// cpus_ptr at migrate_enable runs on the task itself.
//
// A task that must leave its CPU while it runs (or is waking) is moved by
// the stopper of that CPU, which runs above every class. One request per
// task is outstanding at a time (migration_pending, under pi_lock): it
// lives in the first requester's stack frame, later requesters share it by
// reference, and whoever sees the task on an allowed CPU completes it.
// While a stopper work for it is queued (stop_pending), only the stopper
// completes it.
#include "sched.h"

#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/topology.h>
#include <korvu/wait_bit.h>

/* A user-requested mask is freed after a grace period by a path that may
 * hold pi_lock; its own storage serves as the RCU head. */
union cpumask_rcuhead {
	cpumask_t cpumask;
	struct rcu_head rcu;
};

/* The messages about tasks that lost their affinity. */
static DEFINE_RATELIMIT_STATE(affinity_msg_rs, 5 * HZ, 10);

static inline void swap_masks(cpumask_t *&a, cpumask_t *&b)
{
	cpumask_t *t = a;

	a = b;
	b = t;
}

static inline bool is_migration_disabled(struct task_struct *p) { return p->migration_disabled; }

extern "C" {

cpumask_t *alloc_user_cpus_ptr(int node)
{
	size_t size = max_t(size_t, cpumask_size(), sizeof(struct rcu_head));

	return (cpumask_t *)kmalloc_node(size, GFP_KERNEL, node);
}

bool cpu_allowed_for_task(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	/* A migration-disabled task may finish its section anywhere online. */
	if (is_migration_disabled(p))
		return cpu_online((unsigned int)cpu);
	if (!(p->flags & PF_KTHREAD))
		return cpu_active((unsigned int)cpu);
	/* Per-CPU threads serve the CPU's own take-down. */
	if (kthread_is_per_cpu(p))
		return cpu_online((unsigned int)cpu);
	if (cpu_dying((unsigned int)cpu))
		return false;
	return cpu_online((unsigned int)cpu);
}

struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
	lockdep_assert_rq_held(rq);
	deactivate_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)new_cpu);
	rq_unlock(rq, rf);

	rq = cpu_rq(new_cpu);
	rq_lock(rq, rf);
	WARN_ON_ONCE(task_cpu(p) != (unsigned int)new_cpu);
	/* Marked as migrating, so the enqueue is a migrated one and updates
	 * the new run queue's clock. */
	activate_task(rq, p, 0);
	wakeup_preempt(rq, p, 0);
	return rq;
}

void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
	if (ctx->flags & (AFFINITY_MIGRATE_ENABLE | AFFINITY_MIGRATE_DISABLE)) {
		p->cpus_ptr = ctx->new_mask;
		return;
	}
	cpumask_copy(&p->cpus_mask, ctx->new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(ctx->new_mask);
	if (ctx->flags & AFFINITY_USER)
		swap_masks(p->user_cpus_ptr, ctx->user_mask);
}

void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq *rq = task_rq(p);
	bool queued, running;

	if (ctx->flags & AFFINITY_MIGRATE_DISABLE)
		WARN_ON_ONCE(!p->on_cpu);
	else
		lockdep_assert_held(&p->pi_lock);

	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (queued) {
		lockdep_assert_rq_held(rq);
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	}
	if (running)
		put_prev_task(rq, p);
	p->sched_class->set_cpus_allowed(p, ctx);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
}

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = { .new_mask = new_mask, .user_mask = nullptr, .flags = AFFINITY_USER };

	__do_set_cpus_allowed(p, &ac);
	if (ac.user_mask)
		kfree_rcu((union cpumask_rcuhead *)ac.user_mask, rcu);
}

void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
	struct affinity_context ac = { .new_mask = cpumask_of((unsigned int)cpu_of(rq)), .user_mask = nullptr,
				       .flags = AFFINITY_MIGRATE_DISABLE };

	if (likely(!p->migration_disabled))
		return;
	if (p->cpus_ptr != &p->cpus_mask)
		return;
	__do_set_cpus_allowed(p, &ac);
}

void migrate_disable(void)
{
	struct task_struct *p = current;

	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	preempt_disable();
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	struct task_struct *p = current;
	struct affinity_context ac = { .new_mask = &p->cpus_mask, .user_mask = nullptr,
				       .flags = AFFINITY_MIGRATE_ENABLE };

	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	preempt_disable();
	/* Switched out meanwhile: restore cpus_ptr, moving off this CPU if a
	 * change of affinity made while pinned forbids it. */
	if (p->cpus_ptr != &p->cpus_mask)
		__set_cpus_allowed_ptr(p, &ac);
	/* Only once cpus_ptr is back may the task count as migratable. */
	barrier();
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
}

int push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	struct rq *lowest_rq = nullptr, *rq = this_rq();

	raw_spin_lock_irq(&p->pi_lock);
	raw_spin_rq_lock(rq);
	if (task_rq(p) != rq)
		goto out_unlock;
	if (is_migration_disabled(p)) {
		/* Its migrate_enable asks again. */
		p->migration_flags |= MIGRATION_PUSH;
		goto out_unlock;
	}
	p->migration_flags &= ~MIGRATION_PUSH;
	if (p->sched_class->find_lock_rq)
		lowest_rq = p->sched_class->find_lock_rq(p, rq);
	if (!lowest_rq)
		goto out_unlock;

	/* find_lock_rq may have dropped this run queue's lock. */
	if (task_rq(p) == rq) {
		update_rq_clock(rq);
		deactivate_task(rq, p, DEQUEUE_NOCLOCK);
		set_task_cpu(p, (unsigned int)lowest_rq->cpu);
		activate_task(lowest_rq, p, 0);
		resched_curr(lowest_rq);
	}
	if (lowest_rq != rq)
		raw_spin_rq_unlock(lowest_rq);
out_unlock:
	rq->push_busy = 0;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	return 0;
}

int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct set_affinity_pending *pending = arg->pending;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	bool complete = false;
	struct rq_flags rf;

	local_irq_save(rf.flags);
	/* Queued wake-ups first, so that a task woken towards this CPU is
	 * seen where it is. */
	flush_smp_call_function_queue();
	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);

	if (pending)
		WARN_ON_ONCE(p->migration_pending != pending);

	if (task_rq(p) == rq) {
		if (is_migration_disabled(p))
			goto out;
		if (pending) {
			p->migration_pending = nullptr;
			complete = true;
			if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
				goto out;
		}
		if (task_on_rq_queued(p)) {
			update_rq_clock(rq);
			if (cpu_allowed_for_task(p, arg->dest_cpu))
				rq = move_queued_task(rq, &rf, p, arg->dest_cpu);
		} else {
			p->wake_cpu = arg->dest_cpu;
		}
	} else if (pending) {
		/* The task moved before this ran. */
		if (cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
			p->migration_pending = nullptr;
			complete = true;
			goto out;
		}
		/* Still on a forbidden CPU: follow it there. */
		WARN_ON_ONCE(!pending->stop_pending);
		preempt_disable();
		rq_unlock(rq, &rf);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
		stop_one_cpu_nowait(task_cpu(p), migration_cpu_stop, &pending->arg, &pending->stop_work);
		preempt_enable();
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = 0;
	rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	if (complete)
		complete_all(&pending->done);
	return 0;
}

int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu, unsigned int flags)
{
	struct set_affinity_pending my_pending = {}, *pending = nullptr;
	bool stop_pending, complete = false;

	/* Already on an allowed CPU: nothing to move, but a request waiting
	 * for that is done, and a push asked for while pinned is made. */
	if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
		struct task_struct *push_task = nullptr;

		if ((flags & AFFINITY_MIGRATE_ENABLE) && (p->migration_flags & MIGRATION_PUSH) && !rq->push_busy) {
			rq->push_busy = 1;
			push_task = get_task_struct(p);
		}
		pending = p->migration_pending;
		if (pending && !pending->stop_pending) {
			p->migration_pending = nullptr;
			complete = true;
		}
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (push_task)
			stop_one_cpu_nowait((unsigned int)cpu_of(rq), push_cpu_stop, push_task, &rq->push_work);
		preempt_enable();
		if (complete)
			complete_all(&pending->done);
		return 0;
	}

	if (!(flags & AFFINITY_MIGRATE_ENABLE)) {
		if (!p->migration_pending) {
			refcount_set(&my_pending.refs, 1);
			init_completion(&my_pending.done);
			my_pending.arg = (struct migration_arg){ .task = p, .dest_cpu = dest_cpu, .pending = &my_pending };
			p->migration_pending = &my_pending;
		} else {
			pending = p->migration_pending;
			refcount_inc(&pending->refs);
			/* The stopper must see the newest destination. */
			pending->arg.dest_cpu = dest_cpu;
		}
	}
	pending = p->migration_pending;
	if (WARN_ON_ONCE(!pending)) {
		task_rq_unlock(rq, p, rf);
		return -EINVAL;
	}

	if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKING) {
		stop_pending = pending->stop_pending;
		if (!stop_pending)
			pending->stop_pending = 1;
		if (flags & AFFINITY_MIGRATE_ENABLE)
			p->migration_flags &= ~MIGRATION_PUSH;
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (!stop_pending)
			stop_one_cpu_nowait((unsigned int)cpu_of(rq), migration_cpu_stop, &pending->arg,
					    &pending->stop_work);
		preempt_enable();
		/* The caller is the task itself: it cannot wait for its own
		 * move. */
		if (flags & AFFINITY_MIGRATE_ENABLE)
			return 0;
	} else {
		/* Not on a CPU: move it here and now, unless it is pinned, in
		 * which case its migrate_enable finishes the move. */
		if (!is_migration_disabled(p)) {
			if (task_on_rq_queued(p))
				rq = move_queued_task(rq, rf, p, dest_cpu);
			if (!pending->stop_pending) {
				p->migration_pending = nullptr;
				complete = true;
			}
		}
		task_rq_unlock(rq, p, rf);
		if (complete)
			complete_all(&pending->done);
	}

	wait_for_completion(&pending->done);
	if (refcount_dec_and_test(&pending->refs))
		wake_up_var(&pending->refs);
	/* The installed request lives in this frame: it must outlive every
	 * requester still holding it. */
	wait_var_event(&my_pending.refs, !refcount_read(&my_pending.refs));
	WARN_ON_ONCE(my_pending.stop_pending);
	return 0;
}

int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
				  struct rq_flags *rf)
{
	const struct cpumask *cpu_valid_mask = cpu_active_mask;
	bool kthread = p->flags & PF_KTHREAD;
	unsigned int dest_cpu;
	int ret = 0;

	update_rq_clock(rq);
	if (kthread || is_migration_disabled(p))
		cpu_valid_mask = cpu_online_mask;

	if (!kthread && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if ((ctx->flags & AFFINITY_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (!(ctx->flags & AFFINITY_MIGRATE_ENABLE)) {
		if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
			if (ctx->flags & AFFINITY_USER)
				swap_masks(p->user_cpus_ptr, ctx->user_mask);
			goto out;
		}
		if (WARN_ON_ONCE(p == current && is_migration_disabled(p) &&
				 !cpumask_test_cpu(task_cpu(p), ctx->new_mask))) {
			ret = -EBUSY;
			goto out;
		}
	}

	/* In turn through the mask, so that many tasks given one mask
	 * spread over it. */
	dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, ctx->new_mask);
	if (dest_cpu >= nr_cpu_ids) {
		ret = -EINVAL;
		goto out;
	}
	__do_set_cpus_allowed(p, ctx);
	return affine_move_task(rq, p, rf, (int)dest_cpu, ctx->flags);
out:
	task_rq_unlock(rq, p, rf);
	return ret;
}

int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq_flags rf;
	struct rq *rq;

	rq = task_rq_lock(p, &rf);
	/* A restriction keeps within what user space asked for, when the
	 * two overlap at all. */
	if (p->user_cpus_ptr &&
	    !(ctx->flags & (AFFINITY_USER | AFFINITY_MIGRATE_DISABLE | AFFINITY_MIGRATE_ENABLE)) &&
	    cpumask_and(rq->scratch_mask, ctx->new_mask, p->user_cpus_ptr))
		ctx->new_mask = rq->scratch_mask;
	return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = { .new_mask = new_mask, .user_mask = nullptr, .flags = 0 };

	return __set_cpus_allowed_ptr(p, &ac);
}

int select_fallback_rq(int cpu, struct task_struct *p)
{
	enum class fallback { cpuset, possible, fail } state = fallback::cpuset;
	int nid = cpu_to_node(cpu);
	unsigned int dest_cpu;

	/* The nearest first: a CPU of the same node. */
	if (nid != NUMA_NO_NODE) {
		for_each_cpu(dest_cpu, cpumask_of_node(nid))
			if (cpu_allowed_for_task(p, (int)dest_cpu))
				return (int)dest_cpu;
	}

	for (;;) {
		for_each_cpu(dest_cpu, p->cpus_ptr)
			if (cpu_allowed_for_task(p, (int)dest_cpu))
				goto out;

		switch (state) {
		case fallback::cpuset:
			if (cpuset_cpus_allowed_fallback(p)) {
				state = fallback::possible;
				break;
			}
			[[fallthrough]];
		case fallback::possible:
			do_set_cpus_allowed(p, cpu_possible_mask);
			state = fallback::fail;
			break;
		case fallback::fail:
			BUG();
		}
	}
out:
	if (state != fallback::cpuset && p->mm && __ratelimit(&affinity_msg_rs))
		printk_deferred("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm, cpu);
	return (int)dest_cpu;
}

int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node)
{
	cpumask_t *user_mask;
	unsigned long flags;

	dst->user_cpus_ptr = nullptr;
	/* Racy on purpose: a mask set meanwhile is the parent's affair. */
	if (!READ_ONCE(src->user_cpus_ptr))
		return 0;
	user_mask = alloc_user_cpus_ptr(node);
	if (!user_mask)
		return -ENOMEM;

	raw_spin_lock_irqsave(&src->pi_lock, flags);
	if (src->user_cpus_ptr) {
		swap_masks(dst->user_cpus_ptr, user_mask);
		cpumask_copy(dst->user_cpus_ptr, src->user_cpus_ptr);
	}
	raw_spin_unlock_irqrestore(&src->pi_lock, flags);
	kfree(user_mask);
	return 0;
}

void release_user_cpus_ptr(struct task_struct *p)
{
	kfree(p->user_cpus_ptr);
	p->user_cpus_ptr = nullptr;
}

int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	if (cpumask_empty(cur))
		return 1;
	return dl_cpuset_cpumask_can_shrink(cur, trial);
}

int task_can_attach(struct task_struct *p)
{
	/* Tasks bound by the kernel (per-CPU threads and the like) stay where
	 * they are put. */
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	return 0;
}

/* Applies the user mask within the CPUs that can run p, unless p's
 * deadline admission forbids any forced change or nothing is left. Takes
 * and releases p's locks. */
static bool restrict_to_compatible(struct task_struct *p, struct cpumask *new_mask)
{
	struct affinity_context ac = { .new_mask = new_mask, .user_mask = nullptr, .flags = 0 };
	struct rq_flags rf;
	struct rq *rq;

	rq = task_rq_lock(p, &rf);
	if ((dl_task(p) && sysctl_sched_rt_runtime >= 0) ||
	    !cpumask_and(new_mask, p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask, cpu_possible_mask)) {
		task_rq_unlock(rq, p, &rf);
		return false;
	}
	return !__set_cpus_allowed_ptr_locked(p, &ac, rq, &rf);
}

void force_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	const struct cpumask *override_mask = cpu_possible_mask;
	cpumask_var_t new_mask;
	bool have_mask;

	have_mask = alloc_cpumask_var(&new_mask, GFP_KERNEL);
	cpus_read_lock();
	if (have_mask) {
		if (restrict_to_compatible(p, new_mask))
			goto out;
		cpuset_cpus_allowed(p, new_mask);
		override_mask = new_mask;
	}
	if (__ratelimit(&affinity_msg_rs))
		printk_deferred("Overriding affinity for process %d (%s) to CPUs %*pbl\n", task_pid_nr(p), p->comm,
				cpumask_pr_args(override_mask));
	WARN_ON(set_cpus_allowed_ptr(p, override_mask));
out:
	cpus_read_unlock();
	if (have_mask)
		free_cpumask_var(new_mask);
}

void relax_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	struct affinity_context ac = {
		.new_mask = p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask,
		.user_mask = nullptr,
		.flags = 0,
	};

	WARN_ON_ONCE(__sched_setaffinity(p, &ac));
}

} // extern "C"
