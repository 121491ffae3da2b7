// Moving fair tasks between run queues: one balancing attempt of a CPU
// against one domain (sched_balance_rq), and the active push of a busy
// CPU's running task by its stopper.
//
// Two run-queue locks are never held together. Tasks are detached under
// the source's lock, where deactivate_task marks them migrating so that
// nobody else touches them, and attached under the destination's lock;
// interrupts stay off in between. The detach loop lets go of the source
// every 32 tasks it examines. A run queue's active_balance, push_cpu and
// stopper record are under its own lock; at most one push is outstanding
// per run queue.
#include "fair_lb.h"

#include <korvu/jiffies.h>
#include <korvu/sched/topology.h>

extern "C" {

DEFINE_PER_CPU(cpumask_var_t, load_balance_mask);
DEFINE_PER_CPU(cpumask_var_t, should_we_balance_tmpmask);

/* Tasks examined per batch before the source lock is let go. */
#define SCHED_NR_MIGRATE_BREAK 32

void detach_task(struct task_struct *p, struct lb_env *env)
{
	lockdep_assert_rq_held(env->src_rq);
	if (p->sched_task_hot) {
		p->sched_task_hot = 0;
		env->sd->lb_hot_gained[env->idle]++;
	}
	deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

/* Takes tasks off the busiest queue until the imbalance is gone; returns
 * how many are on env->tasks. */
static int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	struct task_struct *p;
	unsigned long load, util;
	int detached = 0;

	lockdep_assert_rq_held(env->src_rq);
	/* A lone task is running: only the active push can move it. */
	if (env->src_rq->nr_running <= 1) {
		env->flags &= ~LB_ALL_PINNED;
		return 0;
	}
	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		/* An idle destination must not empty the source. */
		if (env->idle != __CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;
		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += SCHED_NR_MIGRATE_BREAK;
			env->flags |= LB_NEED_BREAK;
			break;
		}

		/* The least recently run first. */
		p = list_last_entry(tasks, struct task_struct, se.group_node);
		if (!can_migrate_task(p, env))
			goto next;

		switch (env->migration_type) {
		case migrate_load:
			load = max(task_h_load(p), 1UL);
			if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
				goto next;
			/* Each failure lets a bigger share of the imbalance go. */
			if ((load >> min(env->sd->nr_balance_failed, 63U)) > (unsigned long)env->imbalance)
				goto next;
			env->imbalance -= (long)load;
			break;
		case migrate_util:
			util = task_util_est(p);
			if ((util >> min(env->sd->nr_balance_failed, 63U)) > (unsigned long)env->imbalance)
				goto next;
			env->imbalance -= (long)util;
			break;
		case migrate_task:
			env->imbalance--;
			break;
		case migrate_misfit:
			if (task_fits_cpu(p, env->src_cpu))
				goto next;
			env->imbalance = 0;
			break;
		}

		detach_task(p, env);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		/* One task per new-idle attempt bounds the time spent here. */
		if (env->idle == CPU_NEWLY_IDLE)
			break;
		if (env->imbalance <= 0)
			break;
		continue;
next:
		/* Examined last next time. */
		list_move(&p->se.group_node, tasks);
	}
	env->sd->lb_gained[env->idle] += (unsigned int)detached;
	return detached;
}

/* Destination locked. */
static void attach_task(struct rq *rq, struct task_struct *p)
{
	lockdep_assert_rq_held(rq);
	WARN_ONCE(task_rq(p) != rq, "task_rq(p) != rq");
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	wakeup_preempt(rq, p, 0);
}

static void attach_one_task(struct rq *rq, struct task_struct *p)
{
	struct rq_flags rf;

	rq_lock(rq, &rf);
	update_rq_clock(rq);
	attach_task(rq, p);
	rq_unlock(rq, &rf);
}

static void attach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->tasks;
	struct rq_flags rf;

	rq_lock(env->dst_rq, &rf);
	update_rq_clock(env->dst_rq);
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);

		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
	rq_unlock(env->dst_rq, &rf);
}

/* One CPU per group and level balances periodically: the first idle CPU
 * of an idle core, else of any core, else the group's designated CPU. */
static int should_we_balance(struct lb_env *env)
{
	struct cpumask *swb_cpus = this_cpu_read(should_we_balance_tmpmask);
	struct sched_group *sg = env->sd->groups;
	int idle_smt = -1;
	unsigned int cpu;

	if (!cpumask_test_cpu(env->dst_cpu, env->cpus))
		return 0;
	if (env->idle == CPU_NEWLY_IDLE)
		return !env->dst_rq->nr_running && !READ_ONCE(env->dst_rq->ttwu_pending);

	cpumask_copy(swb_cpus, group_balance_mask(sg));
	for_each_cpu_and(cpu, swb_cpus, env->cpus) {
		if (!idle_cpu((int)cpu))
			continue;
		if (!(env->sd->flags & SD_SHARE_CPUCAPACITY) && !siblings_idle((int)cpu)) {
			if (idle_smt == -1)
				idle_smt = (int)cpu;
			cpumask_andnot(swb_cpus, swb_cpus, cpu_smt_mask((int)cpu));
			continue;
		}
		return (int)cpu == env->dst_cpu;
	}
	if (idle_smt != -1)
		return idle_smt == env->dst_cpu;
	return group_balance_cpu(sg) == env->dst_cpu;
}

/* New-idle and misfit attempts neither count as failures nor stretch the
 * interval: they run far more often, or do not measure balance. */
static inline bool counts_for_interval(struct lb_env *env)
{
	return env->idle != CPU_NEWLY_IDLE && env->migration_type != migrate_misfit;
}

int sched_balance_rq(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		     int *continue_balancing)
{
	int ld_moved = 0, cur_ld_moved, active_balance = 0;
	struct sched_domain *sd_parent = sd->parent;
	struct sched_group *group;
	struct rq *busiest;
	struct rq_flags rf;
	struct cpumask *cpus = this_cpu_read(load_balance_mask);
	struct lb_env env = {};

	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = group_balance_mask(sd->groups);
	env.idle = idle;
	env.loop_break = SCHED_NR_MIGRATE_BREAK;
	env.cpus = cpus;
	env.fbq_type = all;
	INIT_LIST_HEAD(&env.tasks);

	cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);
	sd->lb_count[idle]++;

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_all_pinned;
	}
	group = sched_balance_find_src_group(&env);
	if (!group) {
		sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = sched_balance_find_src_rq(&env, group);
	if (!busiest) {
		sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	WARN_ONCE(busiest == env.dst_rq, "busiest == env.dst_rq");
	sd->lb_imbalance[idle] += (unsigned int)env.imbalance;

	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;
	ld_moved = 0;
	env.flags |= LB_ALL_PINNED;
	if (busiest->nr_running > 1) {
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		rq_lock_irqsave(busiest, &rf);
		update_rq_clock(busiest);
		cur_ld_moved = detach_tasks(&env);
		rq_unlock(busiest, &rf);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(rf.flags);

		if (env.flags & LB_NEED_BREAK) {
			env.flags &= ~LB_NEED_BREAK;
			goto more_balance;
		}

		/* Pinned away from this CPU but not from another of the local
		 * group: balance on its behalf, same source. */
		if ((env.flags & LB_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu(env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LB_DST_PINNED;
			env.loop = 0;
			env.loop_break = SCHED_NR_MIGRATE_BREAK;
			goto more_balance;
		}

		/* The level above sees this group as imbalanced. */
		if (sd_parent && (env.flags & LB_SOME_PINNED) && env.imbalance > 0)
			sd_parent->groups->sgc->imbalance = 1;

		if (unlikely(env.flags & LB_ALL_PINNED)) {
			cpumask_clear_cpu(cpu_of(busiest), cpus);
			/* Other sources remain outside the local group. */
			if (!cpumask_subset(cpus, env.dst_grpmask)) {
				env.loop = 0;
				env.loop_break = SCHED_NR_MIGRATE_BREAK;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[idle]++;
		if (counts_for_interval(&env))
			sd->nr_balance_failed++;

		if (need_active_balance(&env)) {
			unsigned long flags;

			raw_spin_rq_lock_irqsave(busiest, flags);
			/* Its running task may not come here: no push. */
			if (!cpumask_test_cpu(this_cpu, busiest->curr->cpus_ptr)) {
				raw_spin_rq_unlock_irqrestore(busiest, flags);
				goto out_one_pinned;
			}
			env.flags &= ~LB_ALL_PINNED;
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			preempt_disable();
			raw_spin_rq_unlock_irqrestore(busiest, flags);
			if (active_balance)
				stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop, busiest,
						    &busiest->active_balance_work);
			preempt_enable();
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	/* Unbalanced: look again soon. */
	if (!active_balance || need_active_balance(&env))
		sd->balance_interval = sd->min_interval;
	return ld_moved;

out_balanced:
	/* The imbalance the level above was told about is gone. */
	if (sd_parent && !(env.flags & LB_ALL_PINNED)) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;

		if (*group_imbalance)
			*group_imbalance = 0;
	}
out_all_pinned:
	sd->lb_balanced[idle]++;
	sd->nr_balance_failed = 0;
out_one_pinned:
	if (counts_for_interval(&env)) {
		if (((env.flags & LB_ALL_PINNED) && sd->balance_interval < 512) ||
		    sd->balance_interval < sd->max_interval)
			sd->balance_interval *= 2;
	}
	return 0;
}

/* The stopper of the busiest CPU pushes one queued task to push_cpu; the
 * stopper runs above every task, so the task it moves is not running. */
int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = (struct rq *)data;
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct task_struct *p = nullptr;
	struct sched_domain *sd;
	struct rq_flags rf;

	raw_spin_rq_lock_irq(busiest_rq);
	rq_pin_lock(busiest_rq, &rf);
	if (!cpu_active((unsigned int)busiest_cpu) || !cpu_active((unsigned int)target_cpu))
		goto out_unlock;
	if (busiest_cpu != smp_processor_id() || !busiest_rq->active_balance)
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	WARN_ONCE(busiest_rq == target_rq, "busiest_rq == target_rq");

	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if (cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (sd) {
		struct lb_env env = {};
		struct task_struct *q;

		sd->alb_count++;
		update_rq_clock(busiest_rq);
		env.sd = sd;
		env.dst_cpu = target_cpu;
		env.dst_rq = target_rq;
		env.src_cpu = busiest_cpu;
		env.src_rq = busiest_rq;
		env.idle = CPU_IDLE;
		env.flags = LB_ACTIVE;
		env.migration_type = migrate_load;
		INIT_LIST_HEAD(&env.tasks);

		list_for_each_entry_reverse(q, &busiest_rq->cfs_tasks, se.group_node) {
			if (!can_migrate_task(q, &env))
				continue;
			detach_task(q, &env);
			p = q;
			sd->lb_gained[CPU_IDLE]++;
			break;
		}
		if (p) {
			sd->alb_pushed++;
			sd->nr_balance_failed = 0;
		} else {
			sd->alb_failed++;
		}
	}
	rcu_read_unlock();
out_unlock:
	busiest_rq->active_balance = 0;
	rq_unpin_lock(busiest_rq, &rf);
	raw_spin_rq_unlock(busiest_rq);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

} // extern "C"
