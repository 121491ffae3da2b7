// Per-CPU reference counts.
//
// While live, the shared count carries a bias of 2^63 so that it cannot
// reach zero however the per-CPU counters are spread. A switch to atomic
// mode sets the atomic bit, waits an RCU grace period (every get and put
// that saw per-CPU mode has then finished), and adds the per-CPU sum minus
// the bias to the shared count in one step.
//
// Locking: percpu_ref_switch_lock (interrupts off) serialises every mode
// change of every reference; a switch whose grace period is still running
// is waited for on percpu_ref_switch_waitq before the next one starts.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/percpu-refcount.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>

static constexpr unsigned long PERCPU_COUNT_BIAS = 1UL << 63;

static DEFINE_SPINLOCK(percpu_ref_switch_lock);
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
static int underflows;

static unsigned long __percpu *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long __percpu *)(ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	struct percpu_ref_data *data;
	unsigned long start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), 8, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;
	data = (struct percpu_ref_data *)kzalloc(sizeof(*data), gfp);
	if (!data) {
		free_percpu((void __percpu *)ref->percpu_count_ptr);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}
	data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		data->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;
	atomic_long_set(&data->count, (long)start_count);
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_data *data = ref->data;
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);

	if (percpu_count) {
		WARN_ON_ONCE(data && data->confirm_switch);
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
	if (!data)
		return;
	{
		Guard<spinlock_t, IrqSave> guard(&percpu_ref_switch_lock);
		ref->percpu_count_ptr |= (unsigned long)atomic_long_read(&data->count) << __PERCPU_REF_FLAG_BITS;
		ref->data = nullptr;
	}
	kfree(data);
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) {}

} // extern "C"

static void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);
	atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);
	if (WARN_ONCE(atomic_long_read(&data->count) <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		      data->release, atomic_long_read(&data->count))) {
		if (underflows++ < 3)
			pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
			       "percpu_ref_switch_to_atomic_rcu");
	}
	data->confirm_switch(ref);
	data->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);
	if (!data->allow_reinit) {
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
	/* Drops the reference the switch took. */
	percpu_ref_put(ref);
}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}
	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref);
	call_rcu_hurry(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	unsigned int cpu;

	BUG_ON(!percpu_count);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (WARN_ON_ONCE(!ref->data->allow_reinit))
		return;
	atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;
	/* A get that sees per-CPU mode sees the zeroed counters. */
	__atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC,
			 __ATOMIC_RELEASE);
}

/* Caller holds percpu_ref_switch_lock with interrupts off; the lock is
 * dropped while an earlier switch's grace period is waited for. */
static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	struct percpu_ref_data *data = ref->data;

	while (data->confirm_switch) {
		DEFINE_WAIT(wait);

		prepare_to_wait(&percpu_ref_switch_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!data->confirm_switch) {
			finish_wait(&percpu_ref_switch_waitq, &wait);
			break;
		}
		spin_unlock_irq(&percpu_ref_switch_lock);
		schedule();
		finish_wait(&percpu_ref_switch_waitq, &wait);
		spin_lock_irq(&percpu_ref_switch_lock);
	}
	if (data->force_atomic || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

extern "C" {

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq, !ref->data->confirm_switch);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!", "percpu_ref_kill_and_confirm",
		  ref->data->release);
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill);
	percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long __percpu *pc;
	long count;

	rcu_read_lock();
	bool percpu = __ref_is_percpu(ref, &pc);
	rcu_read_unlock();
	if (percpu)
		return false;
	Guard<spinlock_t, IrqSave> guard(&percpu_ref_switch_lock);
	if (ref->data)
		count = atomic_long_read(&ref->data->count);
	else
		count = (long)(ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS);
	return count == 0;
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long __percpu *pc;
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__ref_is_percpu(ref, &pc));
	ref->percpu_count_ptr &= ~(unsigned long)__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

} // extern "C"
