// The scope guard: each lock type and policy holds the lock for the scope
// and no longer, leaves pre-emption, soft interrupts and the interrupt
// state as it found them, and an early unlock is not undone twice.
#include <korvu/guard.h>
#include <korvu/irqflags.h>
#include <korvu/local_lock.h>
#include <korvu/mutex.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>

namespace guard_test {

/* What the section looks like from inside and what it must leave. */
struct Seen {
	bool held;
	bool irqs_off;
	int preempt;
	bool softirq_off;
};

struct Locks {
	raw_spinlock_t raw;
	spinlock_t spin;
	rwlock_t rw;

	Locks()
	{
		raw_spin_lock_init(&raw);
		spin_lock_init(&spin);
		rwlock_init(&rw);
	}
};

template <typename G, typename L> Seen inside(L *lock, bool (*is_held)(L *))
{
	G g(lock);
	return {is_held(lock), irqs_disabled(), preempt_count(), in_softirq() != 0};
}

bool raw_held(raw_spinlock_t *l) { return lockdep_is_held(l); }
bool spin_held(spinlock_t *l) { return lockdep_is_held(l); }
bool rw_held(rwlock_t *l) { return lockdep_is_held(l); }

struct Case {
	const char *what;
	/* Runs the guarded section on a fresh lock, returns what it saw. */
	Seen (*run)(Locks *);
	bool irqs_off_inside;
	bool softirq_off_inside;
	/* Whether interrupts come back on even when they were off before. */
	bool enables_irqs;
};

#define CASE(type, member, held, irqs, bh, enables, ...)                                                   \
	{ #type " " #__VA_ARGS__,                                                                         \
	  [](Locks *l) { return inside<Guard<type, ##__VA_ARGS__>, type>(&l->member, held); }, irqs, bh, enables }

const Case kCases[] = {
	CASE(raw_spinlock_t, raw, raw_held, false, false, false),
	CASE(raw_spinlock_t, raw, raw_held, true, false, true, Irq),
	CASE(raw_spinlock_t, raw, raw_held, true, false, false, IrqSave),
	CASE(raw_spinlock_t, raw, raw_held, false, true, false, Bh),
	CASE(spinlock_t, spin, spin_held, false, false, false),
	CASE(spinlock_t, spin, spin_held, false, false, false, Plain),
	CASE(spinlock_t, spin, spin_held, true, false, true, Irq),
	CASE(spinlock_t, spin, spin_held, true, false, false, IrqSave),
	CASE(spinlock_t, spin, spin_held, false, true, false, Bh),
	CASE(rwlock_t, rw, rw_held, false, false, false, Read),
	CASE(rwlock_t, rw, rw_held, true, false, true, Read, Irq),
	CASE(rwlock_t, rw, rw_held, true, false, false, Read, IrqSave),
	CASE(rwlock_t, rw, rw_held, false, true, false, Read, Bh),
	CASE(rwlock_t, rw, rw_held, false, false, false, Write),
	CASE(rwlock_t, rw, rw_held, true, false, true, Write, Irq),
	CASE(rwlock_t, rw, rw_held, true, false, false, Write, IrqSave),
	CASE(rwlock_t, rw, rw_held, false, true, false, Write, Bh),
};
#undef CASE

TEST(Guard, EachSpinningPolicyHoldsForTheScopeAndRestoresTheContext)
{
	for (const Case &c : kCases) {
		/* Entered once with interrupts on, once with them off. */
		for (bool irqs_off_before : {false, true}) {
			Locks locks;

			if (irqs_off_before)
				local_irq_disable();
			else
				local_irq_enable();
			int preempt_before = preempt_count();
			Seen seen = c.run(&locks);

			SCOPED_TRACE(std::string(c.what) + (irqs_off_before ? ", interrupts off" : ", interrupts on"));
			EXPECT_TRUE(seen.held);
			EXPECT_GT(seen.preempt, preempt_before);
			EXPECT_EQ(seen.irqs_off, c.irqs_off_inside || irqs_off_before);
			EXPECT_EQ(seen.softirq_off, c.softirq_off_inside);
			EXPECT_EQ(preempt_count(), preempt_before);
			EXPECT_EQ(irqs_disabled(), irqs_off_before && !c.enables_irqs);
			EXPECT_FALSE(raw_spin_is_locked(&locks.raw));
			EXPECT_FALSE(spin_is_locked(&locks.spin));
			EXPECT_TRUE(write_trylock(&locks.rw)) << "the reader-writer lock stayed taken";
			write_unlock(&locks.rw);
			local_irq_enable();
		}
	}
}

TEST(Guard, EarlyUnlockReleasesOnceAndTheScopeEndDoesNothingMore)
{
	spinlock_t lock;
	unsigned long outer;

	spin_lock_init(&lock);
	local_irq_save(outer);
	int preempt_before = preempt_count();
	{
		Guard<spinlock_t, IrqSave> g(&lock);
		EXPECT_TRUE(g.held());
		g.unlock();
		EXPECT_FALSE(g.held());
		EXPECT_FALSE(spin_is_locked(&lock));
		EXPECT_EQ(preempt_count(), preempt_before);
		/* Interrupts were off before the guard: its unlock left them
		 * off, and a second release would restore nothing else. */
		EXPECT_TRUE(irqs_disabled());
		/* Someone else takes the lock before the scope ends: the end
		 * of the scope must not release it under them. */
		spin_lock(&lock);
	}
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_TRUE(lockdep_is_held(&lock));
	spin_unlock(&lock);
	EXPECT_EQ(preempt_count(), preempt_before);
	local_irq_restore(outer);
}

TEST(Guard, TakesNothingWhenToldNotTo)
{
	int preempt_before = preempt_count();
	{
		Guard<spinlock_t> g(nullptr, false);
		EXPECT_FALSE(g.held());
		EXPECT_EQ(preempt_count(), preempt_before);
	}
	EXPECT_EQ(preempt_count(), preempt_before);

	spinlock_t lock;
	spin_lock_init(&lock);
	{
		Guard<spinlock_t> g(&lock, true);
		EXPECT_TRUE(g.held());
		EXPECT_TRUE(spin_is_locked(&lock));
	}
	EXPECT_FALSE(spin_is_locked(&lock));
}

TEST(Guard, SleepingLocksHoldTheirSide)
{
	struct mutex m;
	struct rw_semaphore sem;

	mutex_init(&m);
	init_rwsem(&sem);
	{
		Guard<struct mutex> g(&m);
		EXPECT_TRUE(lockdep_is_held(&m));
		EXPECT_FALSE(mutex_trylock(&m));
	}
	EXPECT_FALSE(mutex_is_locked(&m));
	{
		Guard<struct rw_semaphore, Read> r(&sem);
		/* Readers share, a writer waits. */
		EXPECT_TRUE(down_read_trylock(&sem));
		up_read(&sem);
		EXPECT_FALSE(down_write_trylock(&sem));
	}
	{
		Guard<struct rw_semaphore, Write> w(&sem);
		EXPECT_TRUE(lockdep_is_held(&sem));
		EXPECT_FALSE(down_read_trylock(&sem));
		w.unlock();
		EXPECT_TRUE(down_read_trylock(&sem));
		up_read(&sem);
	}
	EXPECT_FALSE(rwsem_is_locked(&sem));
}

DEFINE_PER_CPU(local_lock_t, test_local_lock) = INIT_LOCAL_LOCK(test_local_lock);

TEST(Guard, LocalLockHoldsThisProcessorsCopy)
{
	int preempt_before = preempt_count();
	local_irq_enable();
	{
		Guard<local_lock_t, IrqSave> g(&test_local_lock);
		EXPECT_TRUE(local_lock_is_held(this_cpu_ptr(&test_local_lock)));
		EXPECT_TRUE(irqs_disabled());
	}
	EXPECT_FALSE(local_lock_is_held(this_cpu_ptr(&test_local_lock)));
	EXPECT_FALSE(irqs_disabled());
	{
		Guard<local_lock_t> g(&test_local_lock);
		EXPECT_TRUE(local_lock_is_held(this_cpu_ptr(&test_local_lock)));
		EXPECT_GT(preempt_count(), preempt_before);
	}
	EXPECT_FALSE(local_lock_is_held(this_cpu_ptr(&test_local_lock)));
	EXPECT_EQ(preempt_count(), preempt_before);
}

} // namespace guard_test
