/* What the probe tests share: a kernel thread on every online processor
 * calling a probed function over and over while the test changes the
 * probe under it, counting its calls and the wrong answers. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/timer.h>

struct probe_caller {
	struct task_struct *task;
	bool stop;
	unsigned long rounds, wrong;
	/* One call of the probed function with an argument taken from the
	 * round: true when its answer is right. */
	bool (*call)(unsigned long round);
	/* Rounds between two pauses (a power of two); with sleeps, the
	 * thread sleeps a millisecond there instead of only offering the
	 * processor. */
	unsigned long pause_every;
	bool sleeps;
};

static inline int probe_caller_loop(void *data)
{
	struct probe_caller *c = (struct probe_caller *)data;

	while (!READ_ONCE(c->stop)) {
		if (!c->call(c->rounds))
			c->wrong++;
		c->rounds++;
		if (!(c->rounds & (c->pause_every - 1))) {
			if (c->sleeps)
				msleep(1);
			else
				cond_resched();
		}
	}
	/* A thread that returned before kthread_stop would be freed under
	 * it: the task is held only while the thread runs. */
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* Starts one caller per online processor, named name/CPU; NULL when the
 * array cannot be had. A processor whose thread cannot be made has none. */
static inline struct probe_caller *probe_callers_start(bool (*call)(unsigned long), unsigned long pause_every,
						       bool sleeps, const char *name)
{
	struct probe_caller *callers =
		(struct probe_caller *)kcalloc(nr_cpu_ids, sizeof(struct probe_caller), GFP_KERNEL);
	unsigned int cpu;

	if (!callers)
		return nullptr;
	for_each_online_cpu(cpu) {
		struct probe_caller *c = &callers[cpu];

		c->call = call;
		c->pause_every = pause_every;
		c->sleeps = sleeps;
		c->task = kthread_create_on_cpu(probe_caller_loop, c, cpu, name);
		if (IS_ERR_OR_NULL(c->task))
			c->task = nullptr;
		else
			wake_up_process(c->task);
	}
	return callers;
}

/* Stops every caller, adds up their rounds and wrong answers, and frees
 * the array. */
static inline void probe_callers_stop(struct probe_caller *callers, unsigned long *rounds, unsigned long *wrong)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (callers[cpu].task)
			WRITE_ONCE(callers[cpu].stop, true);
	}
	for_each_online_cpu(cpu) {
		if (callers[cpu].task) {
			kthread_stop(callers[cpu].task);
			*rounds += callers[cpu].rounds;
			*wrong += callers[cpu].wrong;
		}
	}
	kfree(callers);
}
