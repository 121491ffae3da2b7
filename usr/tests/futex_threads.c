/* Threads that wait for each other through the C library's futex-based
 * locks: a mutex and condition variable ping-pong of 100,000 rounds
 * (futex_threads_rounds=N in the environment, from the kernel command
 * line, sets another count), a join that the exiting thread's cleared-TID
 * wake ends (a wait on the TID word with a long time-out must be woken,
 * not time out), a robust mutex whose owner dies handing EOWNERDEAD to
 * the next locker, and a priority-inheriting mutex contended by several
 * threads. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>

#include <uapi/korvu/futex.h>

#include "utest.h"

static long rounds = 100000;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int turn; /* 0: main's turn, 1: the partner's */
static long partner_rounds;

static void *partner(void *arg)
{
	(void)arg;
	for (long i = 0; i < rounds; i++) {
		pthread_mutex_lock(&lock);
		while (turn != 1)
			pthread_cond_wait(&cond, &lock);
		turn = 0;
		partner_rounds++;
		pthread_cond_signal(&cond);
		pthread_mutex_unlock(&lock);
	}
	return (void *)0x5a;
}

static void ping_pong(void)
{
	pthread_t t;
	void *ret = NULL;

	CHECK_EQ(pthread_create(&t, NULL, partner, NULL), 0);
	for (long i = 0; i < rounds; i++) {
		pthread_mutex_lock(&lock);
		turn = 1;
		pthread_cond_signal(&cond);
		while (turn != 0)
			pthread_cond_wait(&cond, &lock);
		pthread_mutex_unlock(&lock);
	}
	CHECK_EQ(pthread_join(t, &ret), 0);
	CHECK(ret == (void *)0x5a);
	CHECK_EQ(partner_rounds, rounds);
}

static void *empty(void *arg) { return arg; }

/* Many short threads joined one after another. */
static void create_join(void)
{
	for (long i = 0; i < 200; i++) {
		pthread_t t;
		void *ret = NULL;

		CHECK_EQ(pthread_create(&t, NULL, empty, (void *)i), 0);
		CHECK_EQ(pthread_join(t, &ret), 0);
		CHECK(ret == (void *)i);
	}
}

/* A thread made with CLONE_CHILD_CLEARTID: its TID word is cleared and
 * woken at exit. The waiter's time-out (30 s) is only a guard: the test
 * requires the wake, not the time-out. */
static volatile int tid_word;

static int cleartid_child(void *arg)
{
	(void)arg;
	syscall(SYS_exit, 0);
	return 0;
}

static void cleartid_wake(void)
{
	size_t stack_size = 64 * 1024;
	char *stack = mmap(NULL, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	struct timespec ts = {30, 0};
	int tid;
	long r;

	CHECK(stack != MAP_FAILED);
	if (stack == MAP_FAILED)
		return;
	tid = clone(cleartid_child, stack + stack_size,
		    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			    CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID,
		    NULL, &tid_word, NULL, &tid_word);
	CHECK(tid > 0);
	while (tid > 0) {
		int cur = tid_word;

		if (!cur)
			break;
		r = syscall(SYS_futex, &tid_word, FUTEX_WAIT, cur, &ts, NULL, 0);
		CHECK(r == 0 || (r == -1 && (errno == EAGAIN || errno == EINTR)));
		if (r == -1 && errno == ETIMEDOUT)
			break;
	}
	CHECK_EQ(tid_word, 0);
	munmap(stack, stack_size);
}

/* A robust mutex whose owner dies holding it. */
static pthread_mutex_t robust;

static void *die_holding(void *arg)
{
	(void)arg;
	pthread_mutex_lock(&robust);
	return NULL; /* exits with the lock held */
}

static void robust_owner_dead(int pi)
{
	pthread_mutexattr_t a;
	pthread_t t;

	pthread_mutexattr_init(&a);
	pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
	if (pi)
		pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
	CHECK_EQ(pthread_mutex_init(&robust, &a), 0);
	CHECK_EQ(pthread_create(&t, NULL, die_holding, NULL), 0);
	CHECK_EQ(pthread_join(t, NULL), 0);
	CHECK_EQ(pthread_mutex_lock(&robust), EOWNERDEAD);
	CHECK_EQ(pthread_mutex_consistent(&robust), 0);
	CHECK_EQ(pthread_mutex_unlock(&robust), 0);
	CHECK_EQ(pthread_mutex_lock(&robust), 0);
	CHECK_EQ(pthread_mutex_unlock(&robust), 0);
	pthread_mutex_destroy(&robust);
	pthread_mutexattr_destroy(&a);
}

/* A robust mutex contended at the owner's death: the waiter blocked in
 * the kernel is woken and gets EOWNERDEAD. */
static pthread_mutex_t robust2;
static volatile int waiter_result = -1;

static void *lock_and_report(void *arg)
{
	(void)arg;
	waiter_result = pthread_mutex_lock(&robust2);
	if (waiter_result == EOWNERDEAD)
		pthread_mutex_consistent(&robust2);
	pthread_mutex_unlock(&robust2);
	return NULL;
}

static void *hold_then_die(void *arg)
{
	pthread_t *waiter = arg;

	pthread_mutex_lock(&robust2);
	CHECK_EQ(pthread_create(waiter, NULL, lock_and_report, NULL), 0);
	/* Long enough for the waiter to block in the kernel. */
	struct timespec d = {0, 50 * 1000 * 1000};
	nanosleep(&d, NULL);
	return NULL;
}

static void robust_contended(int pi)
{
	pthread_mutexattr_t a;
	pthread_t t, w;

	pthread_mutexattr_init(&a);
	pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
	if (pi)
		pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
	CHECK_EQ(pthread_mutex_init(&robust2, &a), 0);
	waiter_result = -1;
	CHECK_EQ(pthread_create(&t, NULL, hold_then_die, &w), 0);
	CHECK_EQ(pthread_join(t, NULL), 0);
	CHECK_EQ(pthread_join(w, NULL), 0);
	CHECK_EQ(waiter_result, EOWNERDEAD);
	pthread_mutex_destroy(&robust2);
	pthread_mutexattr_destroy(&a);
}

/* A priority-inheriting mutex shared by four threads. */
static pthread_mutex_t pi_lock;
static long pi_counter;

static void *pi_worker(void *arg)
{
	(void)arg;
	for (int i = 0; i < 2000; i++) {
		CHECK_EQ(pthread_mutex_lock(&pi_lock), 0);
		pi_counter++;
		if (i % 64 == 0)
			sched_yield();
		CHECK_EQ(pthread_mutex_unlock(&pi_lock), 0);
	}
	return NULL;
}

static void pi_contended(void)
{
	pthread_mutexattr_t a;
	pthread_t t[4];

	pthread_mutexattr_init(&a);
	pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
	CHECK_EQ(pthread_mutex_init(&pi_lock, &a), 0);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(pthread_create(&t[i], NULL, pi_worker, NULL), 0);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(pthread_join(t[i], NULL), 0);
	CHECK_EQ(pi_counter, 4 * 2000);
	pthread_mutex_destroy(&pi_lock);
	pthread_mutexattr_destroy(&a);
}

int main(void)
{
	const char *env = getenv("futex_threads_rounds");

	if (env)
		rounds = atol(env);
	CHECK(rounds > 0);
	ping_pong();
	create_join();
	cleartid_wake();
	robust_owner_dead(0);
	robust_owner_dead(1);
	robust_contended(0);
	robust_contended(1);
	pi_contended();
	return utest_result();
}
