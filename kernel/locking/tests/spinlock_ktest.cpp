// In-kernel tests of the spinning locks on the machine itself: what each
// entry point does to the pre-emption count and the interrupt flag, the
// lock text section, the holder record behind lockdep_assert_held(), and
// how a contender waits under a hypervisor.
#include <arch/cpufeature.h>
#include <arch/paravirt.h>
#include <korvu/cpumask.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/kthread.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

static DEFINE_SPINLOCK(test_lock);
static DEFINE_RWLOCK(test_rwlock);
static DEFINE_RWLOCK(other_rwlock);

KTEST(spinlock, entries_count_preemption_and_mask_interrupts)
{
	int base = preempt_count();
	bool irqs_were_off = irqs_disabled();
	unsigned long flags, outer;

	spin_lock(&test_lock);
	KTEST_EXPECT_EQ(t, preempt_count(), base + 1);
	KTEST_EXPECT(t, spin_is_locked(&test_lock));
	KTEST_EXPECT(t, !spin_trylock(&test_lock));
	KTEST_EXPECT_EQ(t, preempt_count(), base + 1); // a failed trylock gives back its count
	spin_unlock(&test_lock);
	KTEST_EXPECT_EQ(t, preempt_count(), base);
	KTEST_EXPECT(t, !spin_is_locked(&test_lock));

	spin_lock_irqsave(&test_lock, flags);
	KTEST_EXPECT(t, irqs_disabled());
	KTEST_EXPECT_EQ(t, irqs_disabled_flags(flags), irqs_were_off);
	spin_unlock_irqrestore(&test_lock, flags);
	KTEST_EXPECT_EQ(t, irqs_disabled(), irqs_were_off);

	/* Flags saved with interrupts off keep them off on restore. */
	local_irq_save(outer);
	spin_lock_irqsave(&test_lock, flags);
	KTEST_EXPECT(t, irqs_disabled_flags(flags));
	spin_unlock_irqrestore(&test_lock, flags);
	KTEST_EXPECT(t, irqs_disabled());
	local_irq_restore(outer);
	KTEST_EXPECT_EQ(t, preempt_count(), base);
}

/* The _irq forms enable interrupts on release whatever they were, so this
 * runs only where interrupts are on. */
KTEST(spinlock, irq_forms_enable_interrupts_on_release)
{
	if (irqs_disabled())
		KTEST_SKIP(t, "interrupts are off during this boot stage");
	spin_lock_irq(&test_lock);
	KTEST_EXPECT(t, irqs_disabled());
	spin_unlock_irq(&test_lock);
	KTEST_EXPECT(t, !irqs_disabled());
	write_lock_irq(&test_rwlock);
	KTEST_EXPECT(t, irqs_disabled());
	write_unlock_irq(&test_rwlock);
	KTEST_EXPECT(t, !irqs_disabled());
}

KTEST(spinlock, bh_forms_disable_soft_interrupts)
{
	int base = preempt_count();

	KTEST_ASSERT(t, !in_softirq());
	spin_lock_bh(&test_lock);
	KTEST_EXPECT_EQ(t, preempt_count(), base + 0x201);
	KTEST_EXPECT(t, in_softirq() && in_interrupt() && in_task());
	spin_unlock_bh(&test_lock);
	KTEST_EXPECT_EQ(t, preempt_count(), base);

	KTEST_EXPECT(t, spin_trylock_bh(&test_lock));
	KTEST_EXPECT(t, !spin_trylock_bh(&test_lock));
	KTEST_EXPECT_EQ(t, preempt_count(), base + 0x201); // the failed try gave its offset back
	spin_unlock_bh(&test_lock);

	read_lock_bh(&test_rwlock);
	write_lock_bh(&other_rwlock);
	KTEST_EXPECT_EQ(t, preempt_count(), base + 2 * 0x201);
	write_unlock_bh(&other_rwlock);
	read_unlock_bh(&test_rwlock);
	KTEST_EXPECT_EQ(t, preempt_count(), base);
}

KTEST(spinlock, rwlock_readers_share_and_writers_exclude)
{
	int base = preempt_count();
	bool irqs_were_off = irqs_disabled();
	unsigned long flags;

	read_lock(&test_rwlock);
	KTEST_EXPECT(t, read_trylock(&test_rwlock));
	KTEST_EXPECT(t, !write_trylock(&test_rwlock));
	KTEST_EXPECT_EQ(t, preempt_count(), base + 2);
	read_unlock(&test_rwlock);
	read_unlock(&test_rwlock);

	write_lock_irqsave(&test_rwlock, flags);
	KTEST_EXPECT(t, irqs_disabled());
	KTEST_EXPECT(t, !read_trylock(&test_rwlock));
	KTEST_EXPECT_EQ(t, (u32)atomic_read(&test_rwlock.raw_lock.cnts), (u32)_QW_LOCKED);
	write_unlock_irqrestore(&test_rwlock, flags);
	KTEST_EXPECT_EQ(t, irqs_disabled(), irqs_were_off);
	KTEST_EXPECT_EQ(t, atomic_read(&test_rwlock.raw_lock.cnts), 0);
	KTEST_EXPECT_EQ(t, preempt_count(), base);
}

KTEST(spinlock, entry_points_are_lock_functions)
{
	KTEST_EXPECT(t, in_lock_functions((unsigned long)_raw_spin_lock));
	KTEST_EXPECT(t, in_lock_functions((unsigned long)_raw_write_unlock_irqrestore));
	KTEST_EXPECT(t, in_lock_functions((unsigned long)native_queued_spin_lock_slowpath));
	KTEST_EXPECT(t, in_lock_functions((unsigned long)queued_write_lock_slowpath));
	KTEST_EXPECT(t, !in_lock_functions((unsigned long)ktest_run_all));
}

KTEST(spinlock, holder_record_knows_the_holder)
{
	KTEST_EXPECT(t, !lockdep_is_held(&test_lock));
	spin_lock(&test_lock);
	KTEST_EXPECT(t, lockdep_is_held(&test_lock));
	read_lock(&test_rwlock);
	KTEST_EXPECT(t, lockdep_is_held(&test_rwlock));
	read_unlock(&test_rwlock);
	KTEST_EXPECT(t, !lockdep_is_held(&test_rwlock));
	spin_unlock(&test_lock);
	KTEST_EXPECT(t, !lockdep_is_held(&test_lock));
}

namespace {

struct contender {
	raw_spinlock_t lock;
	int saw_it_held;
	int got_it;
};

/* Finds the lock held, so that its acquire takes the slow path. */
int contend(void *arg)
{
	struct contender *c = (struct contender *)arg;

	WRITE_ONCE(c->saw_it_held, raw_spin_is_locked(&c->lock));
	raw_spin_lock(&c->lock);
	WRITE_ONCE(c->got_it, 1);
	raw_spin_unlock(&c->lock);
	return 0;
}

} // namespace

/* Under a hypervisor a contender spins on the whole word until it is 0,
 * leaving it as the owner made it; on bare hardware the second contender
 * takes the pending slot. The test owns the lock by its word alone, so it
 * can sleep while the contender waits. */
KTEST(spinlock, a_virtual_machine_takes_contended_locks_by_test_and_set)
{
	const bool virt = boot_cpu_has(X86_FEATURE_HYPERVISOR);
	struct contender c = {};
	struct task_struct *k;
	unsigned int cpu;
	u32 other = 0;

	KTEST_EXPECT_EQ(t, static_key_enabled(&virt_spin_lock_key), virt);
	cpu = cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
	if (cpu >= nr_cpu_ids)
		KTEST_SKIP(t, "needs two online processors");
	raw_spin_lock_init(&c.lock);
	k = kthread_create(contend, &c, "ktest-tas");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	kthread_bind(k, cpu);

	atomic_set(&c.lock.raw_lock.val, _Q_LOCKED_VAL);
	wake_up_process(k);
	while (!READ_ONCE(c.saw_it_held))
		schedule_timeout_uninterruptible(1);
	/* Some ticks with the contender in its wait loop; the queued form
	 * shows its pending bit as soon as the contender runs. */
	for (int tick = 0; virt ? tick < 5 : !other; tick++) {
		const u32 word = (u32)atomic_read(&c.lock.raw_lock.val);

		if (word != _Q_LOCKED_VAL)
			other = word;
		schedule_timeout_uninterruptible(1);
	}
	__atomic_store_n(&c.lock.raw_lock.locked, 0, __ATOMIC_RELEASE);
	/* The contender gets the lock once it is free, and is gone before c,
	 * on this stack, is. */
	kthread_stop(k);
	put_task_struct(k);
	KTEST_EXPECT_EQ(t, READ_ONCE(c.got_it), 1);
	KTEST_EXPECT_EQ(t, other, virt ? 0U : _Q_PENDING_VAL | _Q_LOCKED_VAL);
	KTEST_EXPECT_EQ(t, (u32)atomic_read(&c.lock.raw_lock.val), 0U);
}
