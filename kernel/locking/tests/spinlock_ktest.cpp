// In-kernel tests of the spinning locks on the machine itself: what each
// entry point does to the pre-emption count and the interrupt flag, the
// lock text section, and the holder record behind lockdep_assert_held().
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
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
