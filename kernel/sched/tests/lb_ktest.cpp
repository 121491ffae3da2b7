// Load balancing with real threads: busy threads started together on one
// CPU end up one per CPU, and a task woken while its CPU is busy runs on
// an idle one. Both need at least two CPUs on-line and pass with a note
// on one.
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>

#include "../sched.h"

namespace {

const unsigned int kMaxSpinners = 16;

struct spin_run {
	int stop;
	atomic_t started;
};

/* Busy until told to stop, giving the CPU up when asked. */
int spin_worker(void *data)
{
	struct spin_run *r = (struct spin_run *)data;

	atomic_inc(&r->started);
	while (!READ_ONCE(r->stop)) {
		cpu_relax();
		cond_resched();
	}
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

/* A mask of one CPU. */
struct cpumask only(unsigned int cpu)
{
	struct cpumask m;

	cpumask_clear(&m);
	cpumask_set_cpu(cpu, &m);
	return m;
}

/* Starts n spinners allowed only on cpu; none if one cannot be made. */
bool start_spinners(struct spin_run *r, struct task_struct **tasks, unsigned int n, unsigned int cpu)
{
	struct cpumask mask = only(cpu);

	for (unsigned int i = 0; i < n; i++) {
		tasks[i] = kthread_create(spin_worker, r, "lb_spin/%u", i);
		if (IS_ERR(tasks[i])) {
			WRITE_ONCE(r->stop, 1);
			while (i--)
				kthread_stop(tasks[i]);
			return false;
		}
		set_cpus_allowed_ptr(tasks[i], &mask);
		wake_up_process(tasks[i]);
	}
	return true;
}

void stop_spinners(struct spin_run *r, struct task_struct **tasks, unsigned int n)
{
	WRITE_ONCE(r->stop, 1);
	for (unsigned int i = 0; i < n; i++)
		kthread_stop(tasks[i]);
}

/* How many distinct CPUs the tasks are on. */
unsigned int cpus_used(struct task_struct **tasks, unsigned int n)
{
	struct cpumask used;

	cpumask_clear(&used);
	for (unsigned int i = 0; i < n; i++)
		cpumask_set_cpu(task_cpu(tasks[i]), &used);
	return cpumask_weight(&used);
}

} // namespace

/* As many busy threads as CPUs, all on the first CPU, then free to run
 * anywhere: within ten seconds each runs on a CPU of its own. */
KTEST(lb, busy_threads_spread_one_per_cpu)
{
	struct task_struct *tasks[kMaxSpinners];
	struct spin_run r = {};
	unsigned int n = num_online_cpus(), first = cpumask_first(cpu_online_mask), spread = 0;
	unsigned long deadline;

	if (n < 2)
		KTEST_SKIP(t, "fewer than 2 CPUs on-line");
	if (n > kMaxSpinners)
		n = kMaxSpinners;
	KTEST_ASSERT(t, start_spinners(&r, tasks, n, first));
	while ((unsigned int)atomic_read(&r.started) < n)
		msleep(1);
	KTEST_EXPECT_EQ(t, cpus_used(tasks, n), 1u);

	for (unsigned int i = 0; i < n; i++)
		set_cpus_allowed_ptr(tasks[i], cpu_online_mask);
	deadline = jiffies + 10 * HZ;
	while (time_before(jiffies, deadline)) {
		spread = cpus_used(tasks, n);
		if (spread == n)
			break;
		msleep(10);
	}
	pr_info("lb ktest: %u busy threads on %u CPUs after %u ms\n", n, spread,
		jiffies_to_msecs(jiffies - (deadline - 10 * HZ)));
	stop_spinners(&r, tasks, n);
	KTEST_EXPECT_EQ(t, spread, n);
}

namespace {

struct wake_run {
	struct completion go;
	struct completion ran;
	int ran_on;
};

int wakee_worker(void *data)
{
	struct wake_run *w = (struct wake_run *)data;

	wait_for_completion(&w->go);
	WRITE_ONCE(w->ran_on, smp_processor_id());
	complete(&w->ran);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

} // namespace

/* Whether a wake-up on cpu would find an idle CPU: another one is idle and
 * the cache domain is not marked too busy to scan. */
static bool idle_cpu_to_find(unsigned int cpu)
{
	struct sched_domain_shared *sd_share;
	bool scans = true, other_idle = false;
	unsigned int c;

	for_each_online_cpu(c)
		other_idle |= c != cpu && idle_cpu((int)c);
	if (sched_feat(SIS_UTIL)) {
		rcu_read_lock();
		sd_share = rcu_dereference(per_cpu(sd_llc_shared, cpu));
		scans = !sd_share || READ_ONCE(sd_share->nr_idle_scan) > 0;
		rcu_read_unlock();
	}
	return other_idle && scans;
}

/* A task that last ran on a CPU kept busy is woken there: it runs on an
 * idle CPU instead of waiting behind the busy thread. */
KTEST(lb, woken_task_placed_on_idle_cpu)
{
	struct task_struct *spinner[1], *wakee;
	struct spin_run r = {};
	struct wake_run w = {};
	unsigned int busy = cpumask_first(cpu_online_mask);
	struct cpumask saved, busy_mask = only(busy);

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "fewer than 2 CPUs on-line");
	/* The waker shares the busy CPU, so the others stay idle. */
	cpumask_copy(&saved, &current->cpus_mask);
	set_cpus_allowed_ptr(current, &busy_mask);
	msleep(1);
	init_completion(&w.go);
	init_completion(&w.ran);
	w.ran_on = -1;

	wakee = kthread_create(wakee_worker, &w, "lb_wakee");
	KTEST_ASSERT(t, !IS_ERR(wakee));
	set_cpus_allowed_ptr(wakee, &busy_mask);
	wake_up_process(wakee);
	/* Asleep on its completion, having last run on the busy CPU. */
	while (READ_ONCE(wakee->__state) == TASK_RUNNING || task_on_rq_queued(wakee))
		msleep(1);
	set_cpus_allowed_ptr(wakee, cpu_online_mask);

	if (!start_spinners(&r, spinner, 1, busy)) {
		kthread_stop(wakee);
		set_cpus_allowed_ptr(current, &saved);
		KTEST_ASSERT(t, false);
	}
	while (!atomic_read(&r.started))
		msleep(1);
	/* Work left by the cases before (busy threads, frees queued to other
	 * CPUs) may still hold every other CPU, or the cache domain may still
	 * be marked too busy to scan until a balance pass, which the
	 * spinner's ticks run, sees the others idle: the case is about a
	 * wake-up with an idle CPU to find. */
	for (int waited = 0; !idle_cpu_to_find(busy) && waited < 5000; waited += 10)
		msleep(10);
	KTEST_EXPECT(t, idle_cpu_to_find(busy));

	complete(&w.go);
	KTEST_EXPECT(t, wait_for_completion_timeout(&w.ran, 5 * HZ) != 0);
	stop_spinners(&r, spinner, 1);
	kthread_stop(wakee);
	set_cpus_allowed_ptr(current, &saved);
	KTEST_EXPECT_EQ(t, smp_processor_id(), (int)busy);
	KTEST_EXPECT_NE(t, READ_ONCE(w.ran_on), (int)busy);
}
