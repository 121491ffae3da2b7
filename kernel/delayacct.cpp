/* Delay accounting: per-task totals of the time spent waiting for block
 * I/O, swap-in, reclaim, thrashing reads, compaction and write-protect
 * copies. A start stamps the current task's record without a lock; an end
 * adds the interval under the record's lock, since block-I/O ends run in
 * the waker's context and readers may look at any time. */
#include <korvu/capability.h>
#include <korvu/delayacct.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/cputime.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/taskstats.h>

extern "C" {

DEFINE_STATIC_KEY_FALSE(delayacct_key);
int delayacct_on;

} // extern "C"

namespace {

struct kmem_cache *delayacct_cache;

/* Adds the interval since *start; an interval that is not positive (a
 * clock read on another processor, a start never taken) is dropped. */
void delayacct_end(raw_spinlock_t *lock, u64 *start, u64 *total, u32 *count)
{
	s64 ns = (s64)(local_clock() - *start);
	unsigned long flags;

	if (ns <= 0)
		return;
	raw_spin_lock_irqsave(lock, flags);
	*total += (u64)ns;
	(*count)++;
	raw_spin_unlock_irqrestore(lock, flags);
}

void set_delayacct(bool enabled)
{
	if (enabled) {
		static_branch_enable(&delayacct_key);
		delayacct_on = 1;
	} else {
		delayacct_on = 0;
		static_branch_disable(&delayacct_key);
	}
}

/* The run-time totals: a sum that comes out below the old total (as
 * signed figures) is reported as 0. */
void add_cpu_total(uint64_t *total, u64 ns)
{
	s64 sum = (s64)(*total + ns);

	*total = sum < (s64)*total ? 0 : (u64)sum;
}

/* A delay total that wraps is reported as 0, its count kept: readers
 * take a zero total with a non-zero count as an overflow. */
void add_delay(uint64_t *total, uint64_t *count, u64 delay, u32 n)
{
	u64 sum = *total + delay;

	*total = sum < *total ? 0 : sum;
	*count += n;
}

} // namespace

extern "C" {

static int __init delayacct_setup_enable(char *str)
{
	delayacct_on = 1;
	return 1;
}
__setup("delayacct", delayacct_setup_enable);

void delayacct_init(void)
{
	delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info), 0,
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	delayacct_tsk_init(&init_task);
	set_delayacct(delayacct_on);
}

void __delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = (struct task_delay_info *)kmem_cache_zalloc(delayacct_cache, GFP_KERNEL);
	if (tsk->delays)
		raw_spin_lock_init(&tsk->delays->lock);
}

void __delayacct_tsk_free(struct task_struct *tsk)
{
	kmem_cache_free(delayacct_cache, tsk->delays);
	tsk->delays = nullptr;
}

void __delayacct_blkio_start(void) { current->delays->blkio_start = local_clock(); }

void __delayacct_blkio_end(struct task_struct *p)
{
	struct task_delay_info *d = p->delays;

	delayacct_end(&d->lock, &d->blkio_start, &d->blkio_delay, &d->blkio_count);
}

u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
	struct task_delay_info *d = tsk->delays;
	unsigned long flags;
	u64 ns;

	raw_spin_lock_irqsave(&d->lock, flags);
	ns = d->blkio_delay;
	raw_spin_unlock_irqrestore(&d->lock, flags);
	/* Clock ticks of a hundredth of a second. */
	return ns / 10000000;
}

#define DELAYACCT_KIND(kind)                                                                       \
	void __delayacct_##kind##_start(void) { current->delays->kind##_start = local_clock(); }   \
	void __delayacct_##kind##_end(void)                                                        \
	{                                                                                          \
		struct task_delay_info *d = current->delays;                                       \
		delayacct_end(&d->lock, &d->kind##_start, &d->kind##_delay, &d->kind##_count);     \
	}
DELAYACCT_KIND(swapin)
DELAYACCT_KIND(freepages)
DELAYACCT_KIND(compact)
DELAYACCT_KIND(wpcopy)
#undef DELAYACCT_KIND

void __delayacct_thrashing_start(bool *in_thrashing)
{
	*in_thrashing = current->in_thrashing;
	if (*in_thrashing)
		return;
	current->in_thrashing = 1;
	current->delays->thrashing_start = local_clock();
}

void __delayacct_thrashing_end(bool *in_thrashing)
{
	struct task_delay_info *d = current->delays;

	if (*in_thrashing)
		return;
	current->in_thrashing = 0;
	delayacct_end(&d->lock, &d->thrashing_start, &d->thrashing_delay, &d->thrashing_count);
}

/* Interrupt time is not charged to tasks here, so nothing calls this yet. */
void __delayacct_irq(struct task_struct *task, u32 delta)
{
	struct task_delay_info *d = task->delays;
	unsigned long flags;

	raw_spin_lock_irqsave(&d->lock, flags);
	d->irq_delay += delta;
	d->irq_count++;
	raw_spin_unlock_irqrestore(&d->lock, flags);
}

int delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	struct task_delay_info *dl = tsk->delays;
	u64 utime, stime;
	unsigned long flags;

	/* The scheduler's figures are a snapshot, read without its locks. */
	task_cputime(tsk, &utime, &stime);
	add_cpu_total(&d->cpu_run_real_total, utime + stime);
	add_cpu_total(&d->cpu_scaled_run_real_total, utime + stime);
	d->cpu_count += READ_ONCE(tsk->sched_info.pcount);
	add_cpu_total(&d->cpu_delay_total, READ_ONCE(tsk->sched_info.run_delay));
	add_cpu_total(&d->cpu_run_virtual_total, READ_ONCE(tsk->se.sum_exec_runtime));

	if (!dl)
		return 0;
	raw_spin_lock_irqsave(&dl->lock, flags);
	add_delay(&d->blkio_delay_total, &d->blkio_count, dl->blkio_delay, dl->blkio_count);
	add_delay(&d->swapin_delay_total, &d->swapin_count, dl->swapin_delay, dl->swapin_count);
	add_delay(&d->freepages_delay_total, &d->freepages_count, dl->freepages_delay, dl->freepages_count);
	add_delay(&d->thrashing_delay_total, &d->thrashing_count, dl->thrashing_delay, dl->thrashing_count);
	add_delay(&d->compact_delay_total, &d->compact_count, dl->compact_delay, dl->compact_count);
	add_delay(&d->wpcopy_delay_total, &d->wpcopy_count, dl->wpcopy_delay, dl->wpcopy_count);
	add_delay(&d->irq_delay_total, &d->irq_count, dl->irq_delay, dl->irq_count);
	raw_spin_unlock_irqrestore(&dl->lock, flags);
	return 0;
}

int sysctl_delayacct(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int state = delayacct_on;
	struct ctl_table t;
	int err;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	t = *table;
	t.data = &state;
	err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write)
		set_delayacct(state);
	return err;
}

static const struct ctl_table kern_delayacct_table[] = {
	{
		.procname = "task_delayacct",
		.data = &delayacct_on,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = sysctl_delayacct,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

static int __init kernel_delayacct_sysctls_init(void)
{
	register_sysctl_init("kernel", kern_delayacct_table);
	return 0;
}
late_initcall(kernel_delayacct_sysctls_init);

} // extern "C"
