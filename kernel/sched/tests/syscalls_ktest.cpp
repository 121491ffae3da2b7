// In-kernel tests of the set-scheduler path on live tasks: requests the
// caller's rights refuse change nothing, the stop task is refused even to
// the kernel, and a running task moves between policies with its weight.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/kthread.h>
#include <korvu/sched/signal.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sched/types.h>

#include "../sched.h"

namespace syscalls_ktest {

/* The caller's state the cases change, given back afterwards. */
struct saved_state {
	struct rlimit nice, rtprio;
	kernel_cap_t caps;
	kuid_t euid;
	int static_prio;
};

static void save(struct saved_state *s)
{
	s->nice = current->signal->rlim[RLIMIT_NICE];
	s->rtprio = current->signal->rlim[RLIMIT_RTPRIO];
	s->caps = current_cred()->cap_effective;
	s->euid = current_cred()->euid;
	s->static_prio = current->static_prio;
}

static void set_identity(kernel_cap_t caps, kuid_t euid)
{
	struct cred *c = prepare_creds();

	if (!c)
		return;
	c->cap_effective = caps;
	c->euid = euid;
	commit_creds(c);
}

static void restore(struct saved_state *s)
{
	set_identity(s->caps, s->euid);
	current->signal->rlim[RLIMIT_NICE] = s->nice;
	current->signal->rlim[RLIMIT_RTPRIO] = s->rtprio;
	set_user_nice(current, PRIO_TO_NICE(s->static_prio));
}

static struct sched_attr normal_attr(int policy, int nice)
{
	struct sched_attr attr = {};

	attr.sched_policy = (u32)policy;
	attr.sched_nice = nice;
	return attr;
}

} // namespace syscalls_ktest

using namespace syscalls_ktest;

// Without the capability: FIFO needs a real-time limit, a lower nice needs
// the nice limit, and another user's task needs the capability at all.
// Every refusal leaves the task as it was.
KTEST(sched_policy, refusals_without_the_capability)
{
	struct saved_state s;
	struct sched_param sp = { .sched_priority = 10 };
	struct sched_attr attr;

	save(&s);
	set_identity(CAP_EMPTY_SET, s.euid);
	current->signal->rlim[RLIMIT_RTPRIO].rlim_cur = 0;
	current->signal->rlim[RLIMIT_NICE].rlim_cur = 20;

	KTEST_EXPECT_EQ(t, sched_setattr(current, &(attr = normal_attr(SCHED_NORMAL, 0))), 0);
	KTEST_EXPECT_EQ(t, sched_setscheduler(current, SCHED_FIFO, &sp), -EPERM);
	KTEST_EXPECT_EQ(t, (int)current->policy, SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, sched_setattr(current, &(attr = normal_attr(SCHED_NORMAL, -1))), -EPERM);
	KTEST_EXPECT_EQ(t, current->static_prio, NICE_TO_PRIO(0));
	KTEST_EXPECT_EQ(t, sched_setattr(current, &(attr = normal_attr(SCHED_BATCH, 4))), 0);
	KTEST_EXPECT_EQ(t, (int)current->policy, SCHED_BATCH);
	KTEST_EXPECT_EQ(t, current->static_prio, NICE_TO_PRIO(4));
	/* Back down to nice 0 is within the limit of 20. */
	KTEST_EXPECT_EQ(t, sched_setattr(current, &(attr = normal_attr(SCHED_NORMAL, 0))), 0);

	/* Another user's task: the per-CPU idle task belongs to root. */
	set_identity(CAP_EMPTY_SET, KUIDT_INIT(1234));
	KTEST_EXPECT_EQ(t, sched_setattr(cpu_rq(smp_processor_id())->idle, &(attr = normal_attr(SCHED_NORMAL, 5))),
			-EPERM);
	restore(&s);
}

// The stop task runs above every class: no request may touch it.
KTEST(sched_policy, stop_task_is_refused)
{
	struct task_struct *stop = cpu_rq(smp_processor_id())->stop;
	struct sched_param sp = { .sched_priority = 0 };

	if (!stop)
		KTEST_SKIP(t, "no stop task on this CPU");
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(stop, SCHED_NORMAL, &sp), -EINVAL);
	KTEST_EXPECT(t, stop->sched_class == &stop_sched_class);
}

// The running task moves to the idle policy (the lowest weight) and back,
// and a request for what it has already changes nothing.
KTEST(sched_policy, running_task_changes_policy)
{
	struct saved_state s;
	struct sched_attr attr;
	unsigned long weight;

	save(&s);
	KTEST_ASSERT_EQ(t, sched_setattr_nocheck(current, &(attr = normal_attr(SCHED_NORMAL, 0))), 0);
	weight = current->se.load.weight;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(current, &(attr = normal_attr(SCHED_IDLE, 0))), 0);
	KTEST_EXPECT_EQ(t, (int)current->policy, SCHED_IDLE);
	KTEST_EXPECT_LT(t, current->se.load.weight, weight);
	KTEST_EXPECT(t, current->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getscheduler(0), (long)SCHED_IDLE);

	attr = normal_attr(SCHED_NORMAL, 3);
	attr.sched_flags = SCHED_FLAG_RESET_ON_FORK;
	attr.sched_runtime = 2000000;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(current, &attr), 0);
	KTEST_EXPECT_EQ(t, current->static_prio, NICE_TO_PRIO(3));
	KTEST_EXPECT_EQ(t, current->prio, NICE_TO_PRIO(3));
	KTEST_EXPECT_EQ(t, current->se.slice, 2000000ULL);
	KTEST_EXPECT(t, current->se.custom_slice);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getscheduler(0), (long)(SCHED_NORMAL | SCHED_RESET_ON_FORK));

	/* The same request again: only reset-on-fork is stored. */
	attr.sched_flags = 0;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(current, &attr), 0);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getscheduler(0), (long)SCHED_NORMAL);

	/* Slice 0 asks for the default slice back. */
	attr.sched_runtime = 0;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(current, &attr), 0);
	KTEST_EXPECT(t, !current->se.custom_slice);
	KTEST_EXPECT_EQ(t, current->se.slice, (u64)sysctl_sched_base_slice);
	restore(&s);
}

namespace syscalls_ktest {

static int spin_until_stopped(void *arg)
{
	int *rounds = (int *)arg;

	while (!kthread_should_stop()) {
		WRITE_ONCE(*rounds, *rounds + 1);
		cond_resched();
	}
	return 0;
}

} // namespace syscalls_ktest

// Another owner's task needs the capability, a bound thread takes no
// change at all, and neither refusal touches the mask; the query reports
// the mask within the active CPUs.
KTEST(sched_affinity, refusals_leave_the_mask_unchanged)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);
	struct saved_state s;
	struct task_struct *k;
	cpumask_var_t mask;

	KTEST_ASSERT(t, zalloc_cpumask_var(&mask, GFP_KERNEL));
	k = kthread_create(spin_until_stopped, nullptr, "ktest-aff");
	if (IS_ERR(k)) {
		free_cpumask_var(mask);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	get_task_struct(k);
	kthread_bind(k, cpu);
	KTEST_EXPECT_EQ(t, sched_setaffinity(k->pid, cpu_possible_mask), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_getaffinity(k->pid, mask), 0);
	KTEST_EXPECT(t, cpumask_equal(mask, cpumask_of(cpu)));

	/* A task of root's, asked by another user without the capability. */
	k->flags &= ~PF_NO_SETAFFINITY;
	save(&s);
	set_identity(CAP_EMPTY_SET, KUIDT_INIT(1234));
	KTEST_EXPECT_EQ(t, sched_setaffinity(k->pid, cpu_possible_mask), -EPERM);
	restore(&s);
	KTEST_EXPECT(t, cpumask_equal(&k->cpus_mask, cpumask_of(cpu)));
	/* With the capability it goes through. */
	KTEST_EXPECT_EQ(t, sched_setaffinity(k->pid, cpu_possible_mask), 0);
	KTEST_EXPECT_EQ(t, sched_getaffinity(k->pid, mask), 0);
	KTEST_EXPECT(t, cpumask_equal(mask, cpu_active_mask));
	KTEST_EXPECT_EQ(t, sched_getaffinity(-1, mask), -ESRCH);
	/* Never woken: stopping it ends it before it runs its function. */
	kthread_stop(k);
	put_task_struct(k);
	free_cpumask_var(mask);
}

// Yielding to a runnable thread of the same class on this CPU hands it the
// CPU; a thread that is not runnable cannot take it.
KTEST(sched_yield, yield_to_a_runnable_thread_and_not_to_a_sleeping_one)
{
	unsigned int cpu = (unsigned int)raw_smp_processor_id();
	struct task_struct *spinner, *sleeper;
	int rounds = 0;

	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(cpu)), 0);
	spinner = kthread_create(spin_until_stopped, &rounds, "ktest-yield");
	KTEST_ASSERT(t, !IS_ERR(spinner));
	get_task_struct(spinner);
	kthread_bind(spinner, cpu);
	sleeper = kthread_create(spin_until_stopped, nullptr, "ktest-sleeper");
	KTEST_ASSERT(t, !IS_ERR(sleeper));
	get_task_struct(sleeper);

	wake_up_process(spinner);
	/* The spinner shares this CPU: it waits queued while the case runs. */
	KTEST_EXPECT_EQ(t, yield_to(spinner, true), 1);
	KTEST_EXPECT_EQ(t, yield_to(sleeper, true), 0);

	kthread_stop(sleeper);
	put_task_struct(sleeper);
	kthread_stop(spinner);
	put_task_struct(spinner);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpu_possible_mask), 0);
}
