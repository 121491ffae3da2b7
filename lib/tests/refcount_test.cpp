#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <host/log_capture.h>
#include <korvu/bug.h>
#include <korvu/kref.h>
#include <korvu/lockref.h>
#include <korvu/mutex.h>
#include <korvu/rcuref.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>

namespace refcount_test {

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

const char kUaf[] = "refcount_t: addition on 0; use-after-free.\n";
const char kSaturated[] = "refcount_t: saturated; leaking memory.\n";
const char kUnderflow[] = "refcount_t: underflow; use-after-free.\n";
const char kLeak[] = "refcount_t: decrement hit 0; leaking memory.\n";

// Once-flags live for the whole program, so every misuse report is checked
// in this one test: each kind reports exactly once however often it
// happens, and every misuse leaves the counter saturated.
TEST(Refcount, MisuseSaturatesAndWarnsOncePerKind)
{
	LogCapture log;
	refcount_t r;

	struct {
		const char *what;
		int start;
		void (*misuse)(refcount_t *);
		const char *message;
		size_t total_after; // occurrences of message so far
	} cases[] = {
		{"inc from 0", 0, [](refcount_t *r) { refcount_inc(r); }, kUaf, 1},
		{"inc from 0 again", 0, [](refcount_t *r) { refcount_inc(r); }, kUaf, 1},
		{"inc at max", INT_MAX, [](refcount_t *r) { refcount_inc(r); }, kSaturated, 1},
		{"add past max", INT_MAX - 2, [](refcount_t *r) { refcount_add(5, r); }, kSaturated, 1},
		// Its own kind, with the same text.
		{"inc_not_zero at max", INT_MAX,
		 [](refcount_t *r) { EXPECT_TRUE(refcount_inc_not_zero(r)); }, kSaturated, 2},
		{"inc_not_zero at max again", INT_MAX,
		 [](refcount_t *r) { EXPECT_TRUE(refcount_inc_not_zero(r)); }, kSaturated, 2},
		{"dec to 0", 1, [](refcount_t *r) { refcount_dec(r); }, kLeak, 1},
		{"dec from 0", 0, [](refcount_t *r) { refcount_dec(r); }, kLeak, 1},
		{"dec_and_test from 0", 0,
		 [](refcount_t *r) { EXPECT_FALSE(refcount_dec_and_test(r)); }, kUnderflow, 1},
		{"sub_and_test past 0", 2,
		 [](refcount_t *r) { EXPECT_FALSE(refcount_sub_and_test(3, r)); }, kUnderflow, 1},
	};

	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		refcount_set(&r, c.start);
		c.misuse(&r);
		EXPECT_EQ(refcount_read(&r), 0xc0000000u);
		EXPECT_EQ(count_of(log.text(), c.message), c.total_after);
	}
	// Every report is a full warning that taints the kernel.
	EXPECT_NE(log.text().find("WARNING:"), std::string::npos);
	EXPECT_TRUE(get_taint() & (1UL << TAINT_WARN));

	// refcount_dec_not_one has its own once-flag for the same text, and
	// leaves the counter alone.
	refcount_set(&r, 0);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_EQ(count_of(log.text(), kUnderflow), 2u);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(count_of(log.text(), kUnderflow), 2u);

	// A saturated counter stays saturated: it is never freed and never
	// reports again.
	refcount_set(&r, REFCOUNT_SATURATED);
	for (int i = 0; i < 100; i++) {
		refcount_inc(&r);
		EXPECT_FALSE(refcount_dec_and_test(&r));
		EXPECT_FALSE(refcount_dec_and_test(&r));
	}
	EXPECT_EQ(refcount_read(&r), 0xc0000000u);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 0xc0000000u);

	size_t before = log.text().size();
	refcount_warn_saturate(&r, (enum refcount_saturation_type)42);
	EXPECT_NE(log.text().find("refcount_t: unknown saturation event!?.\n", before),
		  std::string::npos);

	// rcuref: its own two reports, once each.
	rcuref_t ref = RCUREF_INIT(1);
	atomic_set(&ref.refcnt, (int)RCUREF_MAXREF);
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ((unsigned int)atomic_read(&ref.refcnt), RCUREF_SATURATED);
	EXPECT_TRUE(rcuref_get(&ref)); // still saturated, no new report
	EXPECT_EQ(count_of(log.text(), "rcuref saturated - leaking memory"), 1u);

	atomic_set(&ref.refcnt, (int)RCUREF_DEAD);
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ((unsigned int)atomic_read(&ref.refcnt), RCUREF_DEAD);
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ(count_of(log.text(), "rcuref - imbalanced put()"), 1u);
}

TEST(Refcount, CountsToZeroExactlyOnce)
{
	refcount_t r = REFCOUNT_INIT(1);

	refcount_inc(&r);
	refcount_add(3, &r);
	EXPECT_EQ(refcount_read(&r), 5u);
	EXPECT_FALSE(refcount_sub_and_test(3, &r));
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_TRUE(refcount_dec_and_test(&r));
	EXPECT_FALSE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), 0u);

	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_if_one(&r));
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_FALSE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
}

// Each decrement-and-lock form: not the last put returns false without the
// lock (the lock is held by "someone else" here, so taking it would hang);
// the last put returns true with the lock held and the count at zero.
TEST(Refcount, DecAndLockTakesTheLockOnlyForTheLastPut)
{
	spinlock_t lock;
	struct mutex m;
	unsigned long flags = 0;
	refcount_t r;
	atomic_t a;

	spin_lock_init(&lock);
	mutex_init(&m);

	spin_lock(&lock);
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	atomic_set(&a, 2);
	EXPECT_FALSE(atomic_dec_and_lock(&a, &lock));
	atomic_set(&a, 2);
	EXPECT_FALSE(atomic_dec_and_lock_irqsave(&a, &lock, flags));
	atomic_set(&a, 2);
	EXPECT_FALSE(atomic_dec_and_raw_lock(&a, &lock.rlock));
	spin_unlock(&lock);
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_EQ(atomic_read(&a), 1);

	mutex_lock(&m);
	refcount_set(&r, 3);
	EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	mutex_unlock(&m);

	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock_irqrestore(&lock, flags);

	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);

	atomic_set(&a, 1);
	EXPECT_EQ(atomic_dec_and_lock(&a, &lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock(&lock);

	atomic_set(&a, 1);
	EXPECT_EQ(atomic_dec_and_raw_lock_irqsave(&a, &lock.rlock, flags), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	raw_spin_unlock_irqrestore(&lock.rlock, flags);
}

struct counted {
	struct kref ref;
	std::atomic<int> released{0};
};

void release_counted(struct kref *ref) { container_of(ref, counted, ref)->released++; }

TEST(Kref, ConcurrentGetsAndPutsReleaseOnce)
{
	counted obj;
	kref_init(&obj.ref);

	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 50000; i++) {
				kref_get(&obj.ref);
				EXPECT_EQ(kref_put(&obj.ref, release_counted), 0);
			}
		});
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(kref_read(&obj.ref), 1u);
	EXPECT_EQ(obj.released, 0);
	EXPECT_EQ(kref_put(&obj.ref, release_counted), 1);
	EXPECT_EQ(obj.released, 1);
	EXPECT_FALSE(kref_get_unless_zero(&obj.ref));
}

TEST(Lockref, OperationsAtEachCount)
{
	// count before -> result and count after, lock free.
	struct {
		const char *op;
		int (*fn)(struct lockref *);
		int before, result, after;
	} cases[] = {
		{"get_not_zero", lockref_get_not_zero, 0, 0, 0},
		{"get_not_zero", lockref_get_not_zero, 1, 1, 2},
		{"get_not_zero", lockref_get_not_zero, -128, 0, -128},
		{"get_not_dead", lockref_get_not_dead, 0, 1, 1},
		{"get_not_dead", lockref_get_not_dead, -128, 0, -128},
		{"put_not_zero", lockref_put_not_zero, 1, 0, 1},
		{"put_not_zero", lockref_put_not_zero, 2, 1, 1},
		{"put_return", lockref_put_return, 1, 0, 0},
		{"put_return", lockref_put_return, 0, -1, 0},
		{"put_or_lock", lockref_put_or_lock, 2, 1, 1},
	};
	for (auto &c : cases) {
		struct lockref l = {};
		spin_lock_init(&l.lock);
		l.count = c.before;
		EXPECT_EQ(c.fn(&l), c.result) << c.op << " at " << c.before;
		EXPECT_EQ(l.count, c.after) << c.op << " at " << c.before;
		EXPECT_FALSE(spin_is_locked(&l.lock)) << c.op << " at " << c.before;
	}

	struct lockref l = {};
	l.count = 1;
	lockref_get(&l);
	EXPECT_EQ(l.count, 2);

	// The last put comes back with the lock held.
	l.count = 1;
	EXPECT_EQ(lockref_put_or_lock(&l), 0);
	EXPECT_TRUE(spin_is_locked(&l.lock));
	EXPECT_EQ(l.count, 1);

	// With the lock held, put_return fails at once instead of waiting.
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_EQ(l.count, 1);

	lockref_mark_dead(&l);
	EXPECT_TRUE(__lockref_is_dead(&l));
	spin_unlock(&l.lock);
	EXPECT_EQ(lockref_get_not_dead(&l), 0);
	EXPECT_EQ(l.count, -128);
}

TEST(LockrefDeathTest, MarkDeadWithoutTheLockIsABug)
{
	struct lockref l = {};
	EXPECT_DEATH(lockref_mark_dead(&l), "kernel BUG at");
}

// Lock-free increments must never overwrite a change made under the lock:
// the exchange covers the lock half, so it fails while the lock is held.
TEST(Lockref, LockFreeStepsRespectTheLock)
{
	struct lockref l = {};
	const int n = 20000;

	l.count = 1; // so that put_not_zero always has a count above 1 to drop

	std::thread locked([&] {
		for (int i = 0; i < n; i++) {
			spin_lock(&l.lock);
			l.count++;
			spin_unlock(&l.lock);
		}
	});
	std::thread lockfree([&] {
		for (int i = 0; i < n; i++)
			lockref_get(&l);
	});
	std::thread mixed([&] {
		for (int i = 0; i < n; i++) {
			lockref_get(&l);
			EXPECT_EQ(lockref_put_not_zero(&l), 1);
		}
	});
	locked.join();
	lockfree.join();
	mixed.join();
	EXPECT_EQ(l.count, 2 * n + 1);
}

TEST(Rcuref, ZonesOfTheLastReference)
{
	rcuref_t ref = RCUREF_INIT(1);
	EXPECT_EQ((unsigned int)atomic_read(&ref.refcnt), RCUREF_ONEREF);
	EXPECT_EQ(rcuref_read(&ref), 1u);

	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ(rcuref_read(&ref), 2u);
	EXPECT_FALSE(rcuref_put(&ref));

	// The last put marks the object dead; a get afterwards fails.
	EXPECT_TRUE(rcuref_put(&ref));
	EXPECT_EQ((unsigned int)atomic_read(&ref.refcnt), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&ref), 0u);
	EXPECT_FALSE(rcuref_get(&ref));
	EXPECT_EQ((unsigned int)atomic_read(&ref.refcnt), RCUREF_DEAD);

	// A get that revives a count whose last put has not finished makes
	// that put lose: nothing is freed.
	rcuref_init(&ref, 1);
	atomic_set(&ref.refcnt, (int)RCUREF_NOREF); // the put's decrement
	EXPECT_TRUE(rcuref_get(&ref));               // the racing get
	EXPECT_FALSE(rcuref_put_slowpath(&ref, RCUREF_NOREF));
	EXPECT_EQ(rcuref_read(&ref), 1u);
}

TEST(Rcuref, ConcurrentGetsAndPutsFreeOnce)
{
	rcuref_t ref = RCUREF_INIT(1);
	std::atomic<int> freed{0};

	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 50000; i++) {
				if (rcuref_get(&ref) && rcuref_put(&ref))
					freed++;
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(freed, 0);
	EXPECT_TRUE(rcuref_put(&ref));
}

} // namespace

} // namespace refcount_test
