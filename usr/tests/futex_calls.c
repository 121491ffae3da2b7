/* The futex calls one by one, with the answers the C libraries rely on:
 * a wait on a changed word fails at once with EAGAIN, a timed one with
 * ETIMEDOUT no sooner than asked; masks, wake-op (its operations,
 * comparisons and bad encodings), requeue, multi-word waits, the futex2
 * calls' checks, the priority-inheriting lock's errors, and the robust
 * list registration. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include <uapi/korvu/futex.h>

#include "utest.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#define SYS_futex_wake_ 454
#define SYS_futex_wait_ 455
#define SYS_futex_requeue_ 456

static long futex(volatile uint32_t *uaddr, int op, uint32_t val, const void *utime, volatile uint32_t *uaddr2,
		  uint32_t val3)
{
	return syscall(SYS_futex, uaddr, op, val, utime, uaddr2, val3);
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Threads that wait on one word and count how they came back. */
struct waiter {
	pthread_t t;
	volatile uint32_t *word;
	uint32_t val;
	int op;
	uint32_t mask;
	long ret;
	int err;
	volatile int tid;
	volatile int done;
};

static volatile int waiters_started;

static void *wait_thread(void *arg)
{
	struct waiter *w = arg;

	w->tid = (int)syscall(SYS_gettid);
	__atomic_add_fetch(&waiters_started, 1, __ATOMIC_SEQ_CST);
	w->ret = futex(w->word, w->op, w->val, NULL, NULL, w->mask);
	w->err = errno;
	w->done = 1;
	return NULL;
}

static void start_waiter(struct waiter *w, volatile uint32_t *word, int op, uint32_t mask)
{
	w->word = word;
	w->val = *word;
	w->op = op;
	w->mask = mask;
	w->done = 0;
	w->tid = 0;
	pthread_create(&w->t, NULL, wait_thread, w);
}

static void settle(void)
{
	struct timespec d = {0, 20 * 1000 * 1000};

	nanosleep(&d, NULL);
}

/* Until the waiter sleeps: after its start it calls nothing but the
 * futex wait, so a sleeping state means it is queued. */
static void wait_blocked(struct waiter *w)
{
	while (!w->tid)
		settle();
	utest_wait_sleeping(w->tid);
}

static long wake_n(volatile uint32_t *word, int op, int n, uint32_t mask)
{
	return futex(word, op, (uint32_t)n, NULL, NULL, mask);
}

static void waits(void)
{
	static volatile uint32_t word = 7;
	struct timespec ts = {0, 200 * 1000 * 1000};
	double t0;

	CHECK_ERR(futex(&word, FUTEX_WAIT_PRIVATE, 8, NULL, NULL, 0), EAGAIN);
	CHECK_ERR(futex(&word, FUTEX_WAIT, 8, NULL, NULL, 0), EAGAIN);

	t0 = now();
	CHECK_ERR(futex(&word, FUTEX_WAIT_PRIVATE, 7, &ts, NULL, 0), ETIMEDOUT);
	CHECK(now() - t0 >= 0.2);
	t0 = now();
	CHECK_ERR(futex(&word, FUTEX_WAIT, 7, &ts, NULL, 0), ETIMEDOUT);
	CHECK(now() - t0 >= 0.2);

	/* The bitset wait's time is absolute: 0.2 s after boot is long past. */
	CHECK_ERR(futex(&word, FUTEX_WAIT_BITSET_PRIVATE, 7, &ts, NULL, FUTEX_BITSET_MATCH_ANY), ETIMEDOUT);
	/* The real-time bit only with absolute waits. */
	CHECK_ERR(futex(&word, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 7, &ts, NULL, 0), ENOSYS);
	CHECK_ERR(futex(&word, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, NULL, NULL, 0), ENOSYS);
	struct timespec bad = {0, 1000000000};
	CHECK_ERR(futex(&word, FUTEX_WAIT_PRIVATE, 7, &bad, NULL, 0), EINVAL);
	struct timespec neg = {-1, 0};
	CHECK_ERR(futex(&word, FUTEX_WAIT_PRIVATE, 7, &neg, NULL, 0), EINVAL);
	CHECK_ERR(futex(&word, FUTEX_WAIT_PRIVATE, 7, (void *)8, NULL, 0), EFAULT);

	/* Masks of 0, bad alignment, unknown commands. */
	CHECK_ERR(futex(&word, FUTEX_WAIT_BITSET_PRIVATE, 7, NULL, NULL, 0), EINVAL);
	CHECK_ERR(futex(&word, FUTEX_WAKE_BITSET_PRIVATE, 1, NULL, NULL, 0), EINVAL);
	CHECK_ERR(futex((volatile uint32_t *)((char *)&word + 2), FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0), EINVAL);
	CHECK_ERR(futex(&word, FUTEX_FD, 0, NULL, NULL, 0), ENOSYS);
	CHECK_ERR(futex(&word, 14, 0, NULL, NULL, 0), ENOSYS);
	CHECK_ERR(futex((volatile uint32_t *)0xffff800000000000UL, FUTEX_WAKE, 1, NULL, NULL, 0), EFAULT);
	CHECK_EQ(futex(&word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0), 0);
	CHECK_EQ(futex(&word, FUTEX_WAKE, 1, NULL, NULL, 0), 0);
}

/* A wake whose mask misses a waiter passes it by. */
static void masks(void)
{
	static volatile uint32_t word;
	struct waiter a, b;

	start_waiter(&a, &word, FUTEX_WAIT_BITSET_PRIVATE, 0x1);
	start_waiter(&b, &word, FUTEX_WAIT_BITSET_PRIVATE, 0x2);
	wait_blocked(&a);
	wait_blocked(&b);
	CHECK_EQ(wake_n(&word, FUTEX_WAKE_BITSET_PRIVATE, 1, 0x2), 1);
	pthread_join(b.t, NULL);
	CHECK_EQ(b.ret, 0);
	CHECK(!a.done);
	CHECK_EQ(wake_n(&word, FUTEX_WAKE_BITSET_PRIVATE, 1, 0x1), 1);
	pthread_join(a.t, NULL);
	CHECK_EQ(a.ret, 0);
}

static void wake_op(void)
{
	static volatile uint32_t w1, w2;
	struct waiter a, b;

	/* Set w2 to 5; its old value 0 equals 0: both words woken. */
	start_waiter(&a, &w1, FUTEX_WAIT_PRIVATE, 0);
	start_waiter(&b, &w2, FUTEX_WAIT_PRIVATE, 0);
	wait_blocked(&a);
	wait_blocked(&b);
	CHECK_EQ(futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, FUTEX_OP(FUTEX_OP_SET, 5, FUTEX_OP_CMP_EQ, 0)),
		 2);
	CHECK_EQ(w2, 5);
	pthread_join(a.t, NULL);
	pthread_join(b.t, NULL);
	CHECK_EQ(a.ret, 0);
	CHECK_EQ(b.ret, 0);

	/* The comparison false: only the first word's waiter. */
	w2 = 0;
	start_waiter(&a, &w1, FUTEX_WAIT_PRIVATE, 0);
	start_waiter(&b, &w2, FUTEX_WAIT_PRIVATE, 0);
	wait_blocked(&a);
	wait_blocked(&b);
	CHECK_EQ(futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0)),
		 1);
	pthread_join(a.t, NULL);
	CHECK(!b.done);
	CHECK_EQ(wake_n(&w2, FUTEX_WAKE_PRIVATE, 1, 0), 1);
	pthread_join(b.t, NULL);

	/* The operations, with the old value compared afterwards: nobody
	 * waits, so the result is 0 and only the word tells. */
	static const struct {
		int op, oparg, cmp, cmparg;
		uint32_t before, after;
	} ops[] = {
		{FUTEX_OP_SET, 3, FUTEX_OP_CMP_EQ, 0, 9, 3},
		{FUTEX_OP_ADD, 3, FUTEX_OP_CMP_NE, 0, 9, 12},
		{FUTEX_OP_OR, 6, FUTEX_OP_CMP_LT, 0, 9, 15},
		{FUTEX_OP_ANDN, 1, FUTEX_OP_CMP_LE, 0, 9, 8},
		{FUTEX_OP_XOR, 3, FUTEX_OP_CMP_GT, 0, 9, 10},
		{FUTEX_OP_ADD, -1, FUTEX_OP_CMP_GE, 0, 9, 8},
		{FUTEX_OP_SET | FUTEX_OP_OPARG_SHIFT, 4, FUTEX_OP_CMP_EQ, 0, 0, 16},
		/* A shift by 33 is taken as a shift by 1. */
		{FUTEX_OP_SET | FUTEX_OP_OPARG_SHIFT, 33, FUTEX_OP_CMP_EQ, 0, 0, 2},
	};
	for (unsigned i = 0; i < sizeof(ops) / sizeof(ops[0]); i++) {
		w2 = ops[i].before;
		CHECK_EQ(futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2,
			       FUTEX_OP(ops[i].op, ops[i].oparg, ops[i].cmp, ops[i].cmparg)),
			 0);
		CHECK_EQ(w2, ops[i].after);
	}
	/* A bad comparison comes after the change; a bad operation before. */
	w2 = 1;
	CHECK_ERR(futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, FUTEX_OP(FUTEX_OP_SET, 4, 6, 0)), ENOSYS);
	CHECK_EQ(w2, 4);
	CHECK_ERR(futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, FUTEX_OP(5, 7, FUTEX_OP_CMP_EQ, 0)), ENOSYS);
	CHECK_EQ(w2, 4);
	CHECK_ERR(futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, (volatile uint32_t *)8,
			FUTEX_OP(FUTEX_OP_SET, 1, FUTEX_OP_CMP_EQ, 0)),
		  EFAULT);
}

static void requeue(void)
{
	static volatile uint32_t w1, w2;
	struct waiter ws[5];
	int done = 0;

	for (int i = 0; i < 5; i++)
		start_waiter(&ws[i], &w1, FUTEX_WAIT_PRIVATE, 0);
	for (int i = 0; i < 5; i++)
		wait_blocked(&ws[i]);

	CHECK_ERR(futex(&w1, FUTEX_CMP_REQUEUE_PRIVATE, 1, (void *)2, &w2, 1), EAGAIN);
	CHECK_ERR(futex(&w1, FUTEX_CMP_REQUEUE_PRIVATE, (uint32_t)-1, (void *)2, &w2, 0), EINVAL);
	/* One woken, two moved, two left. */
	CHECK_EQ(futex(&w1, FUTEX_CMP_REQUEUE_PRIVATE, 1, (void *)2, &w2, 0), 3);
	CHECK_EQ(futex(&w2, FUTEX_WAKE_PRIVATE, 10, NULL, NULL, 0), 2);
	CHECK_EQ(futex(&w1, FUTEX_WAKE_PRIVATE, 10, NULL, NULL, 0), 2);
	for (int i = 0; i < 5; i++) {
		pthread_join(ws[i].t, NULL);
		done += ws[i].ret == 0;
	}
	CHECK_EQ(done, 5);

	/* Requeue-PI needs one wake and two different words. */
	CHECK_ERR(futex(&w1, FUTEX_CMP_REQUEUE_PI_PRIVATE, 2, (void *)1, &w2, 0), EINVAL);
	CHECK_ERR(futex(&w1, FUTEX_CMP_REQUEUE_PI_PRIVATE, 1, (void *)1, &w1, 0), EINVAL);
	CHECK_ERR(futex(&w1, FUTEX_WAIT_REQUEUE_PI_PRIVATE, 0, NULL, &w1, 0), EINVAL);
}

static struct futex_waitv *waitv_vec;
static volatile long waitv_ret;
static volatile int waitv_tid;

static void *waitv_thread(void *arg)
{
	(void)arg;
	waitv_tid = (int)syscall(SYS_gettid);
	waitv_ret = syscall(SYS_futex_waitv, waitv_vec, 3, 0, NULL, 0);
	return NULL;
}

static void waitv(void)
{
	static volatile uint32_t w[3];
	struct futex_waitv v[3];

	for (int i = 0; i < 3; i++) {
		v[i].val = 0;
		v[i].uaddr = (uintptr_t)&w[i];
		v[i].flags = FUTEX_32 | FUTEX2_PRIVATE;
		v[i].__reserved = 0;
	}
	/* The third word differs: nothing queued, EAGAIN. */
	w[2] = 1;
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, NULL, 0), EAGAIN);
	w[2] = 0;
	struct timespec ts = {0, 0};
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, &ts, CLOCK_MONOTONIC), ETIMEDOUT);
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, &ts, 7), EINVAL);
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 1, NULL, 0), EINVAL);
	CHECK_ERR(syscall(SYS_futex_waitv, v, 0, 0, NULL, 0), EINVAL);
	CHECK_ERR(syscall(SYS_futex_waitv, v, 129, 0, NULL, 0), EINVAL);
	CHECK_ERR(syscall(SYS_futex_waitv, NULL, 3, 0, NULL, 0), EINVAL);
	v[1].flags = FUTEX2_SIZE_U64 | FUTEX2_PRIVATE;
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, NULL, 0), EINVAL);
	v[1].flags = FUTEX_32 | FUTEX2_PRIVATE | 0x10;
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, NULL, 0), EINVAL);
	v[1].flags = FUTEX_32 | FUTEX2_PRIVATE;
	v[1].__reserved = 1;
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, NULL, 0), EINVAL);
	v[1].__reserved = 0;
	v[1].val = 1ULL << 32;
	CHECK_ERR(syscall(SYS_futex_waitv, v, 3, 0, NULL, 0), EINVAL);
	v[1].val = 0;

	/* Woken through the third word: the answer is its index. */
	pthread_t t;

	waitv_vec = v;
	waitv_ret = -2;
	pthread_create(&t, NULL, waitv_thread, NULL);
	while (!waitv_tid)
		settle();
	struct waiter probe = {.tid = waitv_tid};
	wait_blocked(&probe);
	CHECK_EQ(wake_n(&w[2], FUTEX_WAKE_PRIVATE, 1, 0), 1);
	pthread_join(t, NULL);
	CHECK_EQ(waitv_ret, 2);
}

/* The futex2 calls' own checks. */
static void futex2(void)
{
	static volatile uint32_t word = 3;
	struct timespec ts = {0, 0};
	struct futex_waitv rq[2] = {
		{3, (uintptr_t)&word, FUTEX_32 | FUTEX2_PRIVATE, 0},
		{0, (uintptr_t)&word + 4, FUTEX_32, 0},
	};

	CHECK_ERR(syscall(SYS_futex_wake_, &word, 1, 1, 0x04), EINVAL);
	CHECK_ERR(syscall(SYS_futex_wake_, &word, 1, 1, FUTEX2_SIZE_U64 | FUTEX2_PRIVATE), EINVAL);
	CHECK_ERR(syscall(SYS_futex_wake_, &word, 1ULL << 32, 1, FUTEX_32 | FUTEX2_PRIVATE), EINVAL);
	CHECK_EQ(syscall(SYS_futex_wake_, &word, 1, 0, FUTEX_32 | FUTEX2_PRIVATE), 0);
	CHECK_EQ(syscall(SYS_futex_wake_, &word, FUTEX_BITSET_MATCH_ANY, 5, FUTEX_32 | FUTEX2_PRIVATE), 0);
	CHECK_ERR(syscall(SYS_futex_wait_, &word, 4, FUTEX_BITSET_MATCH_ANY, FUTEX_32 | FUTEX2_PRIVATE, NULL, 0),
		  EAGAIN);
	CHECK_ERR(syscall(SYS_futex_wait_, &word, 3, FUTEX_BITSET_MATCH_ANY, FUTEX_32 | FUTEX2_PRIVATE, &ts,
			  CLOCK_MONOTONIC),
		  ETIMEDOUT);
	CHECK_ERR(syscall(SYS_futex_wait_, &word, 3, FUTEX_BITSET_MATCH_ANY, FUTEX_32 | FUTEX2_PRIVATE, &ts, 2),
		  EINVAL);
	CHECK_ERR(syscall(SYS_futex_wait_, &word, 1ULL << 33, FUTEX_BITSET_MATCH_ANY, FUTEX_32, NULL, 0), EINVAL);
	CHECK_ERR(syscall(SYS_futex_wait_, &word, 3, 0, FUTEX_32 | FUTEX2_PRIVATE, NULL, 0), EINVAL);
	/* The two records of a requeue must agree on their flags. */
	CHECK_ERR(syscall(SYS_futex_requeue_, rq, 0, 1, 1), EINVAL);
	rq[1].flags = FUTEX_32 | FUTEX2_PRIVATE;
	CHECK_ERR(syscall(SYS_futex_requeue_, rq, 1, 1, 1), EINVAL);
	CHECK_ERR(syscall(SYS_futex_requeue_, NULL, 0, 1, 1), EINVAL);
	CHECK_EQ(syscall(SYS_futex_requeue_, rq, 0, 1, 1), 0);
	rq[0].val = 4;
	CHECK_ERR(syscall(SYS_futex_requeue_, rq, 0, 1, 1), EAGAIN);
}

/* The priority-inheriting lock's word protocol and errors. */
static void pi_errors(void)
{
	static volatile uint32_t word;
	uint32_t tid = (uint32_t)syscall(SYS_gettid);

	word = 0;
	/* Free: the kernel takes it for us. */
	CHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0, NULL, NULL, 0), 0);
	CHECK_EQ(word, tid);
	CHECK_ERR(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0, NULL, NULL, 0), EDEADLK);
	CHECK_ERR(futex(&word, FUTEX_TRYLOCK_PI_PRIVATE, 0, NULL, NULL, 0), EDEADLK);
	CHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0, NULL, NULL, 0), 0);
	CHECK_EQ(word, 0);
	/* Unlock writes 0 even with the waiters and owner-died bits. */
	word = tid | FUTEX_WAITERS | FUTEX_OWNER_DIED;
	CHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0, NULL, NULL, 0), 0);
	CHECK_EQ(word, 0);
	/* Owned by someone else. */
	word = tid + 1000;
	CHECK_ERR(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0, NULL, NULL, 0), EPERM);
	/* A thread id nobody has. */
	word = 0x3ffffff0;
	CHECK_ERR(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0, NULL, NULL, 0), ESRCH);
	/* A kernel thread (2 is the thread maker). */
	word = 2;
	CHECK_ERR(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0, NULL, NULL, 0), EPERM);
	/* Owner died with nobody waiting: taken over, the bit kept. */
	word = FUTEX_OWNER_DIED;
	CHECK_EQ(futex(&word, FUTEX_LOCK_PI_PRIVATE, 0, NULL, NULL, 0), 0);
	CHECK_EQ(word, FUTEX_OWNER_DIED | tid);
	CHECK_EQ(futex(&word, FUTEX_UNLOCK_PI_PRIVATE, 0, NULL, NULL, 0), 0);
	/* A plain wait on a word that PI waiters use is refused, and the
	 * other way round (tested with a real owner in futex_threads). */
	word = 0;
	CHECK_ERR(futex(&word, FUTEX_LOCK_PI2 | FUTEX_CLOCK_REALTIME | 0x40, 0, NULL, NULL, 0), ENOSYS);
}

static void robust_registration(void)
{
	struct robust_list_head head = {{&head.list}, 0, NULL};
	struct robust_list_head *got = NULL;
	size_t len = 0;

	CHECK_ERR(syscall(SYS_set_robust_list, &head, 16), EINVAL);
	/* Stored unread: an unmapped head is accepted. */
	CHECK_EQ(syscall(SYS_set_robust_list, (void *)16, sizeof(head)), 0);
	CHECK_EQ(syscall(SYS_set_robust_list, &head, sizeof(head)), 0);
	CHECK_EQ(syscall(SYS_get_robust_list, 0, &got, &len), 0);
	CHECK(got == &head);
	CHECK_EQ(len, sizeof(head));
	CHECK_ERR(syscall(SYS_get_robust_list, 0x3ffffff0, &got, &len), ESRCH);
	CHECK_ERR(syscall(SYS_get_robust_list, 0, (void *)8, &len), EFAULT);
	/* Another user's process: no ptrace rights. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		errno = 0;
		long r = syscall(SYS_get_robust_list, 1, &got, &len);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	utest_need_proc();
	waits();
	masks();
	wake_op();
	requeue();
	waitv();
	futex2();
	pi_errors();
	robust_registration();
	return utest_result();
}
