// The lock part of the torture run: for a spinlock, a mutex, a reader-
// writer semaphore and an rt_mutex, writer threads take the lock, claim
// an owner word that must be free, pause at random, check the word is
// still theirs and release; the semaphore's readers check that no writer
// owns it while they hold it. A lock found held twice is a fault.
#include <korvu/atomic.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rtmutex.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/torture.h>

#define LT_WRITERS 3 /* per lock type */
#define LT_READERS 2 /* for the reader-writer semaphore */

static DEFINE_SPINLOCK(lt_spin);
static DEFINE_MUTEX(lt_mutex);
static DECLARE_RWSEM(lt_rwsem);
static DEFINE_RT_MUTEX(lt_rtmutex);

struct lt_type {
	const char *name;
	void (*lock)(void);
	void (*unlock)(void);
	bool may_sleep; /* inside the lock */
	bool has_readers;

	struct task_struct *owner; /* claimed under the lock */
	atomic_t readers_in;
	atomic_long_t acquisitions;
	atomic_long_t faults;
	struct task_struct *writers[LT_WRITERS];
	struct task_struct *readers[LT_READERS];
};

static void lt_spin_lock(void) { spin_lock(&lt_spin); }
static void lt_spin_unlock(void) { spin_unlock(&lt_spin); }
static void lt_mutex_lock(void) { mutex_lock(&lt_mutex); }
static void lt_mutex_unlock(void) { mutex_unlock(&lt_mutex); }
static void lt_rwsem_lock(void) { down_write(&lt_rwsem); }
static void lt_rwsem_unlock(void) { up_write(&lt_rwsem); }
static void lt_rtmutex_lock(void) { rt_mutex_lock(&lt_rtmutex); }
static void lt_rtmutex_unlock(void) { rt_mutex_unlock(&lt_rtmutex); }

static struct lt_type lt_types[] = {
	{"spin", lt_spin_lock, lt_spin_unlock, false, false},
	{"mutex", lt_mutex_lock, lt_mutex_unlock, true, false},
	{"rwsem", lt_rwsem_lock, lt_rwsem_unlock, true, true},
	{"rt_mutex", lt_rtmutex_lock, lt_rtmutex_unlock, true, false},
};

static int lt_writer(void *arg)
{
	auto *lt = (struct lt_type *)arg;
	struct torture_random_state rand;

	torture_random_init(&rand);
	while (!kthread_should_stop()) {
		lt->lock();
		if (READ_ONCE(lt->owner) || atomic_read(&lt->readers_in))
			atomic_long_inc(&lt->faults);
		WRITE_ONCE(lt->owner, current);
		torture_random_delay(&rand, lt->may_sleep);
		if (READ_ONCE(lt->owner) != current || atomic_read(&lt->readers_in))
			atomic_long_inc(&lt->faults);
		WRITE_ONCE(lt->owner, nullptr);
		lt->unlock();
		atomic_long_inc(&lt->acquisitions);
		torture_random_delay(&rand, true);
	}
	return 0;
}

static int lt_reader(void *arg)
{
	auto *lt = (struct lt_type *)arg;
	struct torture_random_state rand;

	torture_random_init(&rand);
	while (!kthread_should_stop()) {
		down_read(&lt_rwsem);
		atomic_inc(&lt->readers_in);
		if (READ_ONCE(lt->owner))
			atomic_long_inc(&lt->faults);
		torture_random_delay(&rand, true);
		if (READ_ONCE(lt->owner))
			atomic_long_inc(&lt->faults);
		atomic_dec(&lt->readers_in);
		up_read(&lt_rwsem);
		atomic_long_inc(&lt->acquisitions);
		torture_random_delay(&rand, true);
	}
	return 0;
}

static int lock_torture_start(void)
{
	for (auto &lt : lt_types) {
		for (auto &w : lt.writers) {
			w = kthread_run(lt_writer, &lt, "lock_torture_wr");
			if (IS_ERR(w)) {
				w = nullptr;
				return -ENOMEM;
			}
		}
		if (!lt.has_readers)
			continue;
		for (auto &r : lt.readers) {
			r = kthread_run(lt_reader, &lt, "lock_torture_rd");
			if (IS_ERR(r)) {
				r = nullptr;
				return -ENOMEM;
			}
		}
	}
	return 0;
}

static long lock_torture_stop(void)
{
	long faults = 0;

	for (auto &lt : lt_types) {
		for (auto &w : lt.writers)
			if (w)
				kthread_stop(w);
		for (auto &r : lt.readers)
			if (r)
				kthread_stop(r);
		pr_info("torture: %s: %ld acquisitions, %ld faults\n", lt.name, atomic_long_read(&lt.acquisitions),
			atomic_long_read(&lt.faults));
		faults += atomic_long_read(&lt.faults);
		if (!atomic_long_read(&lt.acquisitions))
			faults++;
	}
	return faults;
}

extern "C" const struct torture_part lock_torture_part = {"locks", lock_torture_start, lock_torture_stop};
