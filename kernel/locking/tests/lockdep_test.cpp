// The lock-order checker: two classes taken in both orders are reported
// once, with both classes, for every lock type; consistent orders,
// trylocks, subclasses and interrupt handlers' own orders are not; a
// cycle through several classes is found; the table of known locks
// reports when it fills, forgets the locks of freed memory and takes new
// ones again; a lock still held on the way back to user space is
// reported. Each case uses keys of its own: the orders a process has
// seen stay known.
#include <gtest/gtest-spi.h>

#include <host/log_capture.h>

#include <korvu/lockdep.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>

namespace lockdep_test {

constexpr const char *kCycle = "possible circular locking dependency";
constexpr const char *kRecursion = "possible recursive locking";

/* One lock of some type, with its own class, taken and released in a
 * given way. */
struct Lock {
	virtual ~Lock() = default;
	virtual void take() = 0;
	virtual bool try_take() = 0;
	virtual void give() = 0;
};

template <typename L, void (*Take)(L *), bool (*Try)(L *), void (*Give)(L *)> struct Typed : Lock {
	L l;
	struct lock_class_key key;

	explicit Typed(const char *name, void (*init)(L *, const char *, struct lock_class_key *)) : key()
	{
		init(&l, name, &key);
	}
	void take() override { Take(&l); }
	bool try_take() override { return Try(&l); }
	void give() override { Give(&l); }
};

void set_up_spin(spinlock_t *l, const char *name, struct lock_class_key *key)
{
	__raw_spin_lock_init(&l->rlock, name, key);
}
void set_up_raw(raw_spinlock_t *l, const char *name, struct lock_class_key *key) { __raw_spin_lock_init(l, name, key); }
void set_up_rw(rwlock_t *l, const char *name, struct lock_class_key *key)
{
	*l = (rwlock_t)__RW_LOCK_UNLOCKED(l);
	lockdep_init_map(l, name, key);
}
void set_up_mutex(struct mutex *l, const char *name, struct lock_class_key *key) { __mutex_init(l, name, key); }
void set_up_rwsem(struct rw_semaphore *l, const char *name, struct lock_class_key *key) { __init_rwsem(l, name, key); }

void spin_take(spinlock_t *l) { spin_lock(l); }
bool spin_try(spinlock_t *l) { return spin_trylock(l); }
void spin_give(spinlock_t *l) { spin_unlock(l); }
/* The interrupt-saving and the bh forms go through the entry points; the
 * saved states nest as the locks do. */
unsigned long saved_flags[4];
int saved_depth;
void spin_take_irqsave(spinlock_t *l) { spin_lock_irqsave(l, saved_flags[saved_depth++]); }
void spin_give_irqrestore(spinlock_t *l) { spin_unlock_irqrestore(l, saved_flags[--saved_depth]); }
void spin_take_bh(spinlock_t *l) { spin_lock_bh(l); }
void spin_give_bh(spinlock_t *l) { spin_unlock_bh(l); }
void raw_take(raw_spinlock_t *l) { raw_spin_lock(l); }
bool raw_try(raw_spinlock_t *l) { return raw_spin_trylock(l); }
void raw_give(raw_spinlock_t *l) { raw_spin_unlock(l); }
void raw_take_irq(raw_spinlock_t *l) { raw_spin_lock_irq(l); }
void raw_give_irq(raw_spinlock_t *l) { raw_spin_unlock_irq(l); }
void write_take(rwlock_t *l) { write_lock(l); }
bool write_try(rwlock_t *l) { return write_trylock(l); }
void write_give(rwlock_t *l) { write_unlock(l); }
void read_take(rwlock_t *l) { read_lock(l); }
bool read_try(rwlock_t *l) { return read_trylock(l); }
void read_give(rwlock_t *l) { read_unlock(l); }
void mutex_take(struct mutex *l) { mutex_lock(l); }
bool mutex_try(struct mutex *l) { return mutex_trylock(l); }
void mutex_give(struct mutex *l) { mutex_unlock(l); }
void down_write_take(struct rw_semaphore *l) { down_write(l); }
bool down_write_try(struct rw_semaphore *l) { return down_write_trylock(l); }
void down_write_give(struct rw_semaphore *l) { up_write(l); }
void down_read_take(struct rw_semaphore *l) { down_read(l); }
bool down_read_try(struct rw_semaphore *l) { return down_read_trylock(l); }
void down_read_give(struct rw_semaphore *l) { up_read(l); }

using Spin = Typed<spinlock_t, spin_take, spin_try, spin_give>;
using SpinIrqSave = Typed<spinlock_t, spin_take_irqsave, spin_try, spin_give_irqrestore>;
using SpinBh = Typed<spinlock_t, spin_take_bh, spin_try, spin_give_bh>;
using Raw = Typed<raw_spinlock_t, raw_take, raw_try, raw_give>;
using RawIrq = Typed<raw_spinlock_t, raw_take_irq, raw_try, raw_give_irq>;
using WriteLock = Typed<rwlock_t, write_take, write_try, write_give>;
using ReadLock = Typed<rwlock_t, read_take, read_try, read_give>;
using Mutex = Typed<struct mutex, mutex_take, mutex_try, mutex_give>;
using SemWrite = Typed<struct rw_semaphore, down_write_take, down_write_try, down_write_give>;
using SemRead = Typed<struct rw_semaphore, down_read_take, down_read_try, down_read_give>;

struct Kind {
	const char *what;
	Lock *(*make)(const char *name);
	bool sleeps;
};

template <typename T, void (*Init)(decltype(T::l) *, const char *, struct lock_class_key *)>
Lock *make(const char *name)
{
	return new T(name, Init);
}

const Kind kKinds[] = {
	{"spinlock", make<Spin, set_up_spin>, false},
	{"spinlock irqsave", make<SpinIrqSave, set_up_spin>, false},
	{"spinlock bh", make<SpinBh, set_up_spin>, false},
	{"raw spinlock", make<Raw, set_up_raw>, false},
	{"raw spinlock irq", make<RawIrq, set_up_raw>, false},
	{"rwlock write", make<WriteLock, set_up_rw>, false},
	{"rwlock read", make<ReadLock, set_up_rw>, false},
	{"mutex", make<Mutex, set_up_mutex>, true},
	{"rwsem write", make<SemWrite, set_up_rwsem>, true},
	{"rwsem read", make<SemRead, set_up_rwsem>, true},
};

/* a then b, released, then b then a. */
void both_orders(Lock *a, Lock *b)
{
	a->take();
	b->take();
	b->give();
	a->give();
	b->take();
	a->take();
	a->give();
	b->give();
}

TEST(Lockdep, BothOrdersOfTwoClassesAreReportedForEveryLockType)
{
	for (const Kind &outer : kKinds) {
		for (const Kind &inner : kKinds) {
			/* A sleeping lock is never taken under a spinning one:
			 * only pairs of one kind can run both orders. */
			if (inner.sleeps != outer.sleeps)
				continue;
			SCOPED_TRACE(std::string(outer.what) + " and " + inner.what);
			Lock *a = outer.make("lock_a"), *b = inner.make("lock_b");
			unsigned int before = lockdep_reports();
			LogCapture log;

			EXPECT_NONFATAL_FAILURE(both_orders(a, b), kCycle);
			EXPECT_EQ(lockdep_reports(), before + 1);
			EXPECT_NE(log.text().find("is trying to take lock_a"), std::string::npos) << log.text();
			EXPECT_NE(log.text().find("while it holds lock_b"), std::string::npos);
			EXPECT_NE(log.text().find("lock_a (taken at"), std::string::npos);
			EXPECT_NE(log.text().find("before lock_b, first taken so at:"), std::string::npos);

			/* Reported once: the same orders again say nothing. */
			both_orders(a, b);
			EXPECT_EQ(lockdep_reports(), before + 1);
			delete a;
			delete b;
		}
	}
}

TEST(Lockdep, ConsistentOrdersTrylocksAndSubclassesAreNotReported)
{
	static struct lock_class_key ka, kb, kc, kx, ky, km, kn;
	spinlock_t a, b, c[2], x, y;
	struct mutex m, n;
	unsigned int before = lockdep_reports();

	__raw_spin_lock_init(&a.rlock, "a", &ka);
	__raw_spin_lock_init(&b.rlock, "b", &kb);
	for (auto &one : c)
		__raw_spin_lock_init(&one.rlock, "c", &kc);
	__raw_spin_lock_init(&x.rlock, "x", &kx);
	__raw_spin_lock_init(&y.rlock, "y", &ky);
	__mutex_init(&m, "m", &km);
	__mutex_init(&n, "n", &kn);

	/* The same order twice, and a spinning lock under a sleeping one. */
	for (int i = 0; i < 2; i++) {
		mutex_lock(&m);
		spin_lock(&a);
		spin_lock(&b);
		spin_unlock(&b);
		spin_unlock(&a);
		mutex_unlock(&m);
	}
	/* Under a held b, a trylock of a waits for nothing; a trylock of a
	 * mutex m under n neither. */
	spin_lock(&b);
	ASSERT_TRUE(spin_trylock(&a));
	spin_unlock(&a);
	spin_unlock(&b);
	mutex_lock(&n);
	mutex_lock(&m);
	mutex_unlock(&m);
	mutex_unlock(&n);
	mutex_lock(&m);
	ASSERT_TRUE(mutex_trylock(&n));
	mutex_unlock(&n);
	mutex_unlock(&m);
	/* Two of one class, the inner as a subclass. */
	spin_lock(&c[0]);
	spin_lock_nested(&c[1], SINGLE_DEPTH_NESTING);
	spin_unlock(&c[1]);
	spin_unlock(&c[0]);
	EXPECT_EQ(lockdep_reports(), before);

	/* Without the subclass it is reported. */
	spin_lock(&c[0]);
	EXPECT_NONFATAL_FAILURE(spin_lock(&c[1]), kRecursion);
	spin_unlock(&c[1]);
	spin_unlock(&c[0]);
	EXPECT_EQ(lockdep_reports(), before + 1);

	/* What is taken under a trylocked lock is ordered after it. */
	ASSERT_TRUE(spin_trylock(&x));
	spin_lock(&y);
	spin_unlock(&y);
	spin_unlock(&x);
	spin_lock(&y);
	EXPECT_NONFATAL_FAILURE(spin_lock(&x), kCycle);
	spin_unlock(&x);
	spin_unlock(&y);
	EXPECT_EQ(lockdep_reports(), before + 2);
}

TEST(Lockdep, ACycleThroughSeveralClassesIsFound)
{
	static struct lock_class_key keys[4];
	spinlock_t l[4];
	static const char *const names[] = {"ring0", "ring1", "ring2", "ring3"};

	for (int i = 0; i < 4; i++)
		__raw_spin_lock_init(&l[i].rlock, names[i], &keys[i]);
	/* ring0 before ring1 before ring2 before ring3, each pair alone. */
	for (int i = 0; i < 3; i++) {
		spin_lock(&l[i]);
		spin_lock(&l[i + 1]);
		spin_unlock(&l[i + 1]);
		spin_unlock(&l[i]);
	}
	LogCapture log;
	spin_lock(&l[3]);
	EXPECT_NONFATAL_FAILURE(spin_lock(&l[0]), kCycle);
	spin_unlock(&l[0]);
	spin_unlock(&l[3]);
	/* The report walks the known path, ring0 to ring3. */
	size_t p0 = log.text().find(" ring0 (taken at"), p1 = log.text().find(" ring1 (taken at"),
	       p2 = log.text().find(" ring2 (taken at");
	EXPECT_NE(p0, std::string::npos) << log.text();
	EXPECT_LT(p0, p1);
	EXPECT_LT(p1, p2);
	EXPECT_NE(p2, std::string::npos);
}

TEST(Lockdep, AnInterruptHandlerStartsWithNothingHeld)
{
	static struct lock_class_key ka, kb;
	spinlock_t a, b;
	unsigned int before = lockdep_reports();

	__raw_spin_lock_init(&a.rlock, "task_lock", &ka);
	__raw_spin_lock_init(&b.rlock, "handler_lock", &kb);
	/* An interrupt arrives while the task holds a and takes b: its
	 * order is its own... */
	spin_lock(&a);
	preempt_count_add(HARDIRQ_OFFSET);
	spin_lock(&b);
	spin_unlock(&b);
	preempt_count_sub(HARDIRQ_OFFSET);
	spin_unlock(&a);
	/* ...so b before a in the task is no cycle. */
	spin_lock(&b);
	spin_lock(&a);
	spin_unlock(&a);
	spin_unlock(&b);
	EXPECT_EQ(lockdep_reports(), before);
}

/* The table is filled with addresses that are never read: only the
 * checker's own records are touched. A suite of its own, since a full
 * table is reported once per process. */
TEST(LockdepRoom, AFullTableIsReportedAndFreedLocksMakeRoom)
{
	static struct lock_class_key key;
	const unsigned long base = 0x7e0000000000UL;
	const unsigned int known = lockdep_locks_known(), room = lockdep_locks_room();
	const unsigned int fill = room - known;
	unsigned int before = lockdep_reports();

	ASSERT_LT(known, room);
	for (unsigned int i = 0; i < fill; i++)
		lockdep_init_map((void *)(base + 64UL * i), "filler", &key);
	EXPECT_EQ(lockdep_locks_known(), room);
	EXPECT_EQ(lockdep_reports(), before);
	{
		LogCapture log;

		EXPECT_NONFATAL_FAILURE(lockdep_init_map((void *)(base + 64UL * fill), "filler", &key),
					"lock checker out of room");
		EXPECT_NE(log.text().find("no room for more locks"), std::string::npos) << log.text();
	}
	EXPECT_EQ(lockdep_reports(), before + 1);
	/* Set up again where it lies: still one entry. */
	lockdep_init_map((void *)base, "filler", &key);
	EXPECT_EQ(lockdep_locks_known(), room);

	/* Freed memory takes its locks with it, and new ones fit again,
	 * without a second report. */
	lockdep_free_range((void *)base, 64UL * (fill + 1));
	EXPECT_EQ(lockdep_locks_known(), known);
	spinlock_t l;
	__raw_spin_lock_init(&l.rlock, "after", &key);
	EXPECT_EQ(lockdep_locks_known(), known + 1);
	lockdep_free_range(&l, sizeof(l));
	EXPECT_EQ(lockdep_locks_known(), known);
	EXPECT_EQ(lockdep_reports(), before + 1);
}

/* A suite of its own: the report comes once per process. */
TEST(LockdepUserReturn, ALockLeftHeldIsReportedWithWhereItWasTaken)
{
	static struct lock_class_key key;
	spinlock_t l;
	unsigned int before = lockdep_reports();

	__raw_spin_lock_init(&l.rlock, "left_held", &key);
	/* Nothing held: nothing to say. */
	lockdep_user_return();
	EXPECT_EQ(lockdep_reports(), before);
	spin_lock(&l);
	{
		LogCapture log;

		EXPECT_NONFATAL_FAILURE(lockdep_user_return(), "lock held when returning to user space");
		EXPECT_NE(log.text().find("left_held, taken at"), std::string::npos) << log.text();
	}
	EXPECT_EQ(lockdep_reports(), before + 1);
	spin_unlock(&l);
}

} // namespace lockdep_test
