// The checks the test builds make and the shipped image leaves out: a
// sleeping call from atomic context, a lock asserted held that the caller
// does not hold, and the memory code's own invariants.
#include <thread>

#include <host/log_capture.h>

#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mmdebug.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/rwsem.h>
#include <korvu/semaphore.h>
#include <korvu/spinlock.h>

namespace debug_checks_test {

// The path and line of the offending call follow this text directly, so a test can append a site
// to it to look for one exact report, or search for it alone to show that the log is quiet.
constexpr const char *kSleepReport = "BUG: sleeping function called from invalid context at ";

/* The sleep check is quiet during early start-up; these tests run as a
 * booted system. The taint it adds is not theirs to keep. */
class SleepCheck : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_state_ = system_state;
		saved_taint_ = tainted_mask;
		system_state = SYSTEM_RUNNING;
	}
	void TearDown() override
	{
		// Both values are process-wide, and googletest runs this even after a fatal assertion, so
		// later tests never see the forced running state or the added taint.
		system_state = saved_state_;
		tainted_mask = saved_taint_;
	}

	enum system_states saved_state_;
	unsigned long saved_taint_;
	LogCapture log_;
};

TEST_F(SleepCheck, ReportsSleepingCallsFromAtomicContextOnly)
{
	static DEFINE_SPINLOCK(lock);
	static DEFINE_MUTEX(mutex);
	static DECLARE_RWSEM(sem);
	struct semaphore s;
	unsigned long flags;

	// With one unit, each down() below succeeds without waiting. A report still comes, because
	// down() calls might_sleep() before it looks at the count.
	sema_init(&s, 1);

	/* Plain task context: nothing to report. */
	mutex_lock(&mutex);
	mutex_unlock(&mutex);
	down_read(&sem);
	up_read(&sem);
	down(&s);
	up(&s);
	EXPECT_EQ(log_.text().find(kSleepReport), std::string::npos) << log_.text();

	struct Case {
		const char *what;
		void (*enter)(spinlock_t *, unsigned long *);
		void (*leave)(spinlock_t *, unsigned long *);
	};
	// Three ways to be atomic, each tried with four sleeping calls, twelve passes in all. The last
	// way leaves the pre-emption count alone, so it shows that disabled interrupts are enough by
	// themselves.
	const Case cases[] = {
		{"spinlock", [](spinlock_t *l, unsigned long *) { spin_lock(l); },
		 [](spinlock_t *l, unsigned long *) { spin_unlock(l); }},
		{"preempt_disable", [](spinlock_t *, unsigned long *) { preempt_disable(); },
		 [](spinlock_t *, unsigned long *) { preempt_enable(); }},
		{"interrupts off", [](spinlock_t *, unsigned long *f) { local_irq_save(*f); },
		 [](spinlock_t *, unsigned long *f) { local_irq_restore(*f); }},
	};
	for (const Case &c : cases) {
		for (int which = 0; which < 4; which++) {
			// Without this, a report from an earlier pass would satisfy the check below.
			log_.clear();
			c.enter(&lock, &flags);
			switch (which) {
			case 0:
				might_sleep();
				break;
			case 1:
				mutex_lock(&mutex);
				mutex_unlock(&mutex);
				break;
			case 2:
				down_write(&sem);
				up_write(&sem);
				break;
			case 3:
				down(&s);
				up(&s);
				break;
			}
			c.leave(&lock, &flags);
			EXPECT_NE(log_.text().find(kSleepReport), std::string::npos) << c.what << " " << which;
		}
	}
	// The log still holds the last pass, down() with interrupts off: a count of zero, yet
	// reported.
	EXPECT_NE(log_.text().find("in_atomic(): 0, irqs_disabled(): 1"), std::string::npos) << log_.text();
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(SleepCheck, NamesTheSiteAndIsQuietDuringEarlyStartUp)
{
	preempt_disable();
	// Names the line just below, so the call must stay directly under this one.
	int line = __LINE__ + 1;
	might_sleep();
	// The context is still atomic here, so only the start-up state can keep the second call quiet.
	system_state = SYSTEM_BOOTING;
	might_sleep();
	preempt_enable();

	std::string want = std::string(kSleepReport) + "kernel/locking/tests/debug_checks_test.cpp:" +
			   std::to_string(line) + "\n";
	size_t first = log_.text().find(want);
	ASSERT_NE(first, std::string::npos) << log_.text();
	// Searching from one past the first match finds only a second report. The assertion above must
	// stop the test first if there was no match.
	EXPECT_EQ(log_.text().find(kSleepReport, first + 1), std::string::npos) << log_.text();
	EXPECT_NE(log_.text().find("preempt_count: 1, expected: 0"), std::string::npos) << log_.text();
}

TEST(LockHeld, AssertionsKnowTheHolder)
{
	static DEFINE_SPINLOCK(lock);
	static DEFINE_MUTEX(mutex);
	LogCapture log;
	unsigned long taint = tainted_mask;

	spin_lock(&lock);
	lockdep_assert_held(&lock);
	assert_spin_locked(&lock);
	spin_unlock(&lock);
	mutex_lock(&mutex);
	lockdep_assert_held(&mutex);
	mutex_unlock(&mutex);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();

	/* Free locks. */
	lockdep_assert_held(&lock);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	log.clear();
	lockdep_assert_held(&mutex);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	log.clear();

	/* Held, but by another processor. */
	bool held = false, release = false;
	// The two flags form a handshake: the main thread asserts only after the lock is taken, and
	// the lock is kept until that assertion has run. The lock word therefore reads as locked
	// throughout, and the warning can only come from knowing who holds it.
	std::thread other([&] {
		spin_lock(&lock);
		__atomic_store_n(&held, true, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&release, __ATOMIC_ACQUIRE))
			;
		spin_unlock(&lock);
	});
	while (!__atomic_load_n(&held, __ATOMIC_ACQUIRE))
		;
	EXPECT_TRUE(spin_is_locked(&lock));
	lockdep_assert_held(&lock);
	__atomic_store_n(&release, true, __ATOMIC_RELEASE);
	other.join();
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	tainted_mask = taint;
}

TEST(LockHeldDeathTest, AssertSpinLockedStopsForAFreeLock)
{
	static DEFINE_SPINLOCK(lock);

	// The statement runs in a child process, so the stop does not end the test program.
	EXPECT_DEATH(assert_spin_locked(&lock), "kernel BUG at kernel/locking/tests/debug_checks_test.cpp");
}

TEST(VmChecks, AreLiveInTheTestBuilds)
{
	LogCapture log;
	unsigned long taint = tainted_mask;

	// The condition is plainly true, so a missing warning means the check was compiled out.
	VM_WARN_ON(1 + 1 == 2);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	tainted_mask = taint;
	EXPECT_DEATH(VM_BUG_ON(1 + 1 == 2), "kernel BUG at kernel/locking/tests/debug_checks_test.cpp");
}

} // namespace debug_checks_test
