/* Rings whose submission queue a thread of the process consumes
 * (IORING_SETUPF_SQPOLL): entries written and published without a system
 * call complete; the thread sets IORING_SQF_NEED_WAKEUP after its idle
 * time, takes nothing while it sleeps and is woken by io_uring_enter;
 * the idle time in milliseconds, its one-second default, the set-up
 * checks of the thread's CPU and of the ring named to share a thread;
 * rings sharing one thread, and a ring of another process getting a
 * thread of its own; a disabled ring polled but not fed until enabled;
 * waiting for SQ space; the thread's CPU, its worker pool and its
 * limits; rings torn down while their thread polls, sleeps or has work
 * in flight; and a ring whose thread ended answering -EOWNERDEAD. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <uapi/korvu/io_uring.h>

#include "uring.h"
#include "utest.h"

/* Long enough for a loaded host; no case waits this long when it passes. */
#define WAIT_MS 20000

static long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The clock the tick moves, in microseconds, and its step: the thread
 * counts its idle time in ticks, and a tick the host holds back is made up
 * at once later, so only this clock measures that time as the thread does
 * (CLOCK_MONOTONIC would see an idle time short by every tick still owed
 * when the count began). */
static long long coarse_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static long long coarse_step_us(void)
{
	struct timespec ts;

	clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};

	nanosleep(&ts, NULL);
}

static int sqp_threads(int *tid) { return count_named_threads("iou-sqp", getpid(), tid); }

/* Waits until the process has n submission threads; false on time-out. */
static int wait_sqp_threads(int n)
{
	for (long end = now_ms() + WAIT_MS; now_ms() < end; sleep_ms(2))
		if (sqp_threads(NULL) == n)
			return 1;
	return sqp_threads(NULL) == n;
}

/* The one submission thread's id, once it has named itself; -1 when
 * there is not exactly one. */
static int sqp_tid(void)
{
	int tid = -1;

	if (!wait_sqp_threads(1))
		return -1;
	sqp_threads(&tid);
	return tid;
}

static unsigned int sq_flags(struct ring *r) { return __atomic_load_n(r->sq_flags, __ATOMIC_ACQUIRE); }

static int wait_need_wakeup(struct ring *r)
{
	for (long end = now_ms() + WAIT_MS; now_ms() < end; sleep_ms(1))
		if (sq_flags(r) & IORING_SQF_NEED_WAKEUP)
			return 1;
	return 0;
}

static struct io_uring_sqe *prep_nop(struct ring *r, unsigned int *pending, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = IORING_OP_NOP;
	sqe->fd = -1;
	sqe->user_data = user_data;
	return sqe;
}

/* Publishes the entries as a program of such a ring does: the kernel is
 * entered only when the thread asks for it. Returns whether it entered. */
static int sq_submit(struct ring *r, unsigned int *pending)
{
	int entered = 0;

	publish(r, *pending);
	/* The tail store goes before the flag load. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (sq_flags(r) & IORING_SQF_NEED_WAKEUP) {
		CHECK_EQ(enter(r->fd, *pending, 0, IORING_ENTERF_SQ_WAKEUP, NULL, 0), *pending);
		entered = 1;
	}
	*pending = 0;
	return entered;
}

/* Reaps until n CQEs arrived, without entering the kernel. */
static int spin_cqes(struct ring *r, struct io_uring_cqe *out, int n)
{
	int got = 0;

	for (long end = now_ms() + WAIT_MS; got < n && now_ms() < end;) {
		int k = reap(r, out + got, n - got);

		got += k;
		if (!k)
			sched_yield();
	}
	return got;
}

static int sq_ring(struct ring *r, unsigned int entries, unsigned int flags, unsigned int idle_ms)
{
	struct io_uring_params p;

	memset(&p, 0, sizeof(p));
	p.flags = IORING_SETUPF_SQPOLL | flags;
	p.sq_thread_idle = idle_ms;
	return ring_init_params(r, entries, &p);
}

static long fdinfo_value(int fd, const char *key)
{
	char path[64], text[4096], *at;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	if (utest_read_file(path, text, sizeof(text)) <= 0 || !(at = strstr(text, key)))
		return -1000;
	return strtol(at + strlen(key), NULL, 10);
}

/* The set-up refusals, and that none leaves a thread behind. */
static void test_setup_checks(void)
{
	int pipefd[2], ncpu = (int)sysconf(_SC_NPROCESSORS_ONLN);
	struct ring plain;
	struct {
		unsigned int flags, cpu;
		int wq_fd;
		int err;
	} cases[6];
	int n = 0;

	CHECK_EQ(pipe(pipefd), 0);
	CHECK_EQ(ring_init(&plain, 4, 0), 0);
	cases[n++] = (typeof(cases[0])){IORING_SETUPF_SQPOLL | IORING_SETUPF_SQ_CPU, 4096, 0, EINVAL};
	cases[n++] = (typeof(cases[0])){IORING_SETUPF_SQPOLL | IORING_SETUPF_SQ_CPU, (unsigned int)ncpu, 0, EINVAL};
	cases[n++] = (typeof(cases[0])){IORING_SETUPF_SQPOLL | IORING_SETUPF_SHARE_WQ, 0, 1000, ENXIO};
	cases[n++] = (typeof(cases[0])){IORING_SETUPF_SQPOLL | IORING_SETUPF_SHARE_WQ, 0, pipefd[0], EINVAL};
	/* A ring without a thread has none to share. */
	cases[n++] = (typeof(cases[0])){IORING_SETUPF_SQPOLL | IORING_SETUPF_SHARE_WQ, 0, plain.fd, EINVAL};
	cases[n++] = (typeof(cases[0])){IORING_SETUPF_SQPOLL | IORING_SETUPF_TASKRUN_HINT, 0, 0, EINVAL};
	for (int i = 0; i < n; i++) {
		struct io_uring_params p;
		long fd;

		memset(&p, 0, sizeof(p));
		p.flags = cases[i].flags;
		p.sq_thread_cpu = cases[i].cpu;
		p.wq_fd = (unsigned int)cases[i].wq_fd;
		errno = 0;
		fd = setup(4, &p);
		if (fd != -1 || errno != cases[i].err) {
			fprintf(stderr, "sqpoll setup case %d: %ld errno %d\n", i, fd, errno);
			utest_failures++;
		}
		if (fd >= 0)
			close((int)fd);
	}
	CHECK(wait_sqp_threads(0));

	/* Without a thread, wq_fd is only checked. */
	{
		struct io_uring_params p;
		long fd;

		memset(&p, 0, sizeof(p));
		p.flags = IORING_SETUPF_SHARE_WQ;
		p.wq_fd = (unsigned int)pipefd[0];
		CHECK_ERR(setup(4, &p), EINVAL);
		p.wq_fd = 1000;
		CHECK_ERR(setup(4, &p), ENXIO);
		p.wq_fd = (unsigned int)plain.fd;
		fd = setup(4, &p);
		CHECK(fd >= 0);
		if (fd >= 0)
			close((int)fd);
		CHECK_EQ(sqp_threads(NULL), 0);
	}
	ring_exit(&plain);
	close(pipefd[0]);
	close(pipefd[1]);
}

/* Entries published while the thread polls complete with no system call;
 * the thread's name and fdinfo lines; file I/O with plain descriptors. */
static void test_submit_without_enter(void)
{
	struct io_uring_cqe cqe[16];
	unsigned int pending = 0;
	struct ring r;
	int tid = -1, fd;
	char buf[6] = {0};

	if (sq_ring(&r, 16, 0, 10000)) {
		CHECK(0);
		return;
	}
	tid = sqp_tid();
	CHECK(tid > 0);
	CHECK_EQ(fdinfo_value(r.fd, "SqThread:\t"), tid);
	CHECK(fdinfo_value(r.fd, "SqThreadCpu:\t") >= 0);

	/* The first batch may find the thread asleep: it then enters once. */
	for (int i = 0; i < 3; i++)
		prep_nop(&r, &pending, 1 + i);
	sq_submit(&r, &pending);
	CHECK_EQ(spin_cqes(&r, cqe, 3), 3);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(cqe[i].user_data, 1 + i);

	/* Within its ten-second idle time the thread takes entries as they
	 * are published: no enter at all. */
	for (int round = 0; round < 4; round++) {
		for (int i = 0; i < 5; i++)
			prep_nop(&r, &pending, 100 + round * 5 + i);
		publish(&r, pending);
		pending = 0;
		CHECK_EQ(spin_cqes(&r, cqe, 5), 5);
		for (int i = 0; i < 5; i++) {
			CHECK_EQ(cqe[i].user_data, 100 + round * 5 + i);
			CHECK_EQ(cqe[i].res, 0);
		}
	}
	CHECK_EQ(*r.sq_head, *r.sq_tail);

	/* The thread shares the descriptor table: plain descriptors work. */
	fd = open("/tmp/sqpoll-io", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_WRITE;
		sqe->fd = fd;
		sqe->addr = (uintptr_t)"sqpol";
		sqe->len = 5;
		sqe->user_data = 7;
		sqe->flags = IOSQE_IO_LINK;
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_READ;
		sqe->fd = fd;
		sqe->addr = (uintptr_t)buf;
		sqe->len = 5;
		sqe->user_data = 8;
	}
	sq_submit(&r, &pending);
	CHECK_EQ(spin_cqes(&r, cqe, 2), 2);
	CHECK_EQ(cqe[0].res, 5);
	CHECK_EQ(cqe[1].res, 5);
	CHECK(!strcmp(buf, "sqpol"));
	close(fd);
	unlink("/tmp/sqpoll-io");
	ring_exit(&r);
	CHECK(wait_sqp_threads(0));
}

/* After its idle time the thread announces that it sleeps; asleep it
 * takes nothing, and io_uring_enter wakes it. The idle time is counted
 * from its last pass with work, which came after t0. */
static void test_idle_and_wakeup(void)
{
	static const struct {
		unsigned int idle_ms;
		long min_ms;
	} cases[] = {
		{0, 1000}, /* the default: one second */
		{300, 300},
		{20, 20},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct io_uring_cqe cqe[4];
		unsigned int pending = 0;
		struct ring r;
		long long t0, t1;

		if (sq_ring(&r, 4, 0, cases[i].idle_ms)) {
			CHECK(0);
			continue;
		}
		t0 = coarse_us();
		prep_nop(&r, &pending, 1);
		sq_submit(&r, &pending);
		CHECK_EQ(spin_cqes(&r, cqe, 1), 1);
		CHECK(wait_need_wakeup(&r));
		t1 = coarse_us();
		/* One step off: t0 may lie up to a tick after the clock's value. */
		if (t1 - t0 < cases[i].min_ms * 1000LL - coarse_step_us()) {
			fprintf(stderr, "idle %u ms: asleep after %lld us (clock step %lld us)\n", cases[i].idle_ms,
				t1 - t0, coarse_step_us());
			utest_failures++;
		}

		/* Asleep: a published entry waits. */
		prep_nop(&r, &pending, 2);
		publish(&r, pending);
		pending = 0;
		sleep_ms(200);
		CHECK_EQ(*r.sq_head, 1);
		CHECK_EQ(reap(&r, cqe, 4), 0);
		CHECK(sq_flags(&r) & IORING_SQF_NEED_WAKEUP);
		/* Entering wakes it; the call reports the count as submitted. */
		CHECK_EQ(enter(r.fd, 1, 1, IORING_ENTERF_SQ_WAKEUP | IORING_ENTERF_GET_EVENTS, NULL, 0), 1);
		CHECK_EQ(reap(&r, cqe, 4), 1);
		CHECK_EQ(cqe[0].user_data, 2);
		ring_exit(&r);
	}
	CHECK(wait_sqp_threads(0));
}

/* A full SQ: SQ_WAIT returns once the thread has made room. */
static void test_sq_wait(void)
{
	struct io_uring_cqe cqe[8];
	unsigned int pending = 0;
	struct ring r;

	if (sq_ring(&r, 4, 0, 20)) {
		CHECK(0);
		return;
	}
	CHECK(wait_need_wakeup(&r));
	for (int i = 0; i < 4; i++)
		prep_nop(&r, &pending, 10 + i);
	publish(&r, pending);
	pending = 0;
	CHECK_EQ(*r.sq_tail - __atomic_load_n(r.sq_head, __ATOMIC_ACQUIRE), 4);
	CHECK_EQ(enter(r.fd, 0, 0, IORING_ENTERF_SQ_WAKEUP | IORING_ENTERF_SQ_WAIT, NULL, 0), 0);
	CHECK(*r.sq_tail - __atomic_load_n(r.sq_head, __ATOMIC_ACQUIRE) < 4);
	CHECK_EQ(spin_cqes(&r, cqe, 4), 4);
	ring_exit(&r);
	CHECK(wait_sqp_threads(0));
}

/* A disabled ring is polled but not fed; enabling it lets the entries
 * through. */
static void test_disabled(void)
{
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;
	struct ring r;

	if (sq_ring(&r, 4, IORING_SETUPF_DISABLED, 1000)) {
		CHECK(0);
		return;
	}
	CHECK_ERR(enter(r.fd, 0, 0, IORING_ENTERF_SQ_WAKEUP, NULL, 0), EBADFD);
	prep_nop(&r, &pending, 5);
	publish(&r, pending);
	pending = 0;
	sleep_ms(200);
	CHECK_EQ(*r.sq_head, 0);
	CHECK_EQ(reap(&r, cqe, 4), 0);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_ENABLE_RINGS, NULL, 0), 0);
	if (sq_flags(&r) & IORING_SQF_NEED_WAKEUP)
		enter(r.fd, 0, 0, IORING_ENTERF_SQ_WAKEUP, NULL, 0);
	CHECK_EQ(spin_cqes(&r, cqe, 1), 1);
	CHECK_EQ(cqe[0].user_data, 5);
	ring_exit(&r);
	CHECK(wait_sqp_threads(0));
}

static void shared_child(int wq_fd)
{
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;
	struct ring r;
	int tid = -1;

	struct io_uring_params p;

	utest_failures = 0;
	/* Another thread group: a thread of its own, not a failure. */
	memset(&p, 0, sizeof(p));
	p.flags = IORING_SETUPF_SQPOLL | IORING_SETUPF_SHARE_WQ;
	p.wq_fd = (unsigned int)wq_fd;
	if (ring_init_params(&r, 4, &p) == 0) {
		tid = sqp_tid();
	CHECK(tid > 0);
		CHECK_EQ(fdinfo_value(r.fd, "SqThread:\t"), tid);
		prep_nop(&r, &pending, 3);
		sq_submit(&r, &pending);
		CHECK_EQ(spin_cqes(&r, cqe, 1), 1);
		ring_exit(&r);
	} else {
		CHECK(0);
	}
	exit(utest_result());
}

/* Rings sharing one thread: each takes its own entries, the thread lives
 * until the last ring goes, and a forked child sharing is given its own. */
static void test_shared_thread(void)
{
	struct io_uring_cqe cqe[64];
	struct ring a, b;
	int tid = -1, status = -1;
	pid_t pid;

	if (sq_ring(&a, 64, 0, 1000)) {
		CHECK(0);
		return;
	}
	{
		struct io_uring_params p;

		memset(&p, 0, sizeof(p));
		p.flags = IORING_SETUPF_SQPOLL | IORING_SETUPF_SHARE_WQ;
		p.wq_fd = (unsigned int)a.fd;
		p.sq_thread_idle = 50;
		if (ring_init_params(&b, 64, &p)) {
			CHECK(0);
			ring_exit(&a);
			return;
		}
	}
	tid = sqp_tid();
	CHECK(tid > 0);
	CHECK_EQ(fdinfo_value(a.fd, "SqThread:\t"), tid);
	CHECK_EQ(fdinfo_value(b.fd, "SqThread:\t"), tid);

	/* 40 entries on each ring at once: every one completes on its own
	 * ring, in its ring's order. */
	{
		unsigned int pa = 0, pb = 0;

		for (int i = 0; i < 40; i++) {
			prep_nop(&a, &pa, 1000 + i);
			prep_nop(&b, &pb, 2000 + i);
		}
		publish(&a, pa);
		publish(&b, pb);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if ((sq_flags(&a) | sq_flags(&b)) & IORING_SQF_NEED_WAKEUP)
			CHECK_EQ(enter(a.fd, 0, 0, IORING_ENTERF_SQ_WAKEUP, NULL, 0), 0);
		CHECK_EQ(spin_cqes(&a, cqe, 40), 40);
		for (int i = 0; i < 40; i++)
			CHECK_EQ(cqe[i].user_data, 1000 + i);
		CHECK_EQ(spin_cqes(&b, cqe, 40), 40);
		for (int i = 0; i < 40; i++)
			CHECK_EQ(cqe[i].user_data, 2000 + i);
	}

	pid = fork();
	if (pid == 0)
		shared_child(a.fd);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(sqp_threads(NULL), 1);

	/* The first ring goes; the thread stays for the second. */
	ring_exit(&a);
	{
		unsigned int pb = 0;

		prep_nop(&b, &pb, 3000);
		sq_submit(&b, &pb);
		CHECK_EQ(spin_cqes(&b, cqe, 1), 1);
		CHECK_EQ(cqe[0].user_data, 3000);
		CHECK_EQ(sqp_threads(NULL), 1);
	}
	ring_exit(&b);
	CHECK(wait_sqp_threads(0));
}

/* The thread pinned to a CPU; its own worker pool takes forced-async
 * work, with the affinity and limit registrations aimed at it. */
static void test_cpu_and_pool(void)
{
	int ncpu = (int)sysconf(_SC_NPROCESSORS_ONLN), tid = -1;
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;
	struct io_uring_params p;
	cpu_set_t set;
	struct ring r;

	memset(&p, 0, sizeof(p));
	p.flags = IORING_SETUPF_SQPOLL | IORING_SETUPF_SQ_CPU;
	p.sq_thread_cpu = (unsigned int)(ncpu - 1);
	p.sq_thread_idle = 1000;
	if (ring_init_params(&r, 8, &p)) {
		CHECK(0);
		return;
	}
	tid = sqp_tid();
	CHECK(tid > 0);
	CHECK_EQ(fdinfo_value(r.fd, "SqThreadCpu:\t"), ncpu - 1);
	CHECK_EQ(sched_getaffinity(tid, sizeof(set), &set), 0);
	CHECK_EQ(CPU_COUNT(&set), 1);
	CHECK(CPU_ISSET(ncpu - 1, &set));

	/* Forced-async work runs in the thread's pool: its workers carry the
	 * thread's id. */
	{
		struct io_uring_sqe *sqe = prep_nop(&r, &pending, 9);

		sqe->flags = IOSQE_ASYNC;
	}
	sq_submit(&r, &pending);
	CHECK_EQ(spin_cqes(&r, cqe, 1), 1);
	CHECK_EQ(cqe[0].user_data, 9);
	CHECK(count_named_threads("iou-wrk", tid, NULL) >= 1);
	CHECK_EQ(count_named_threads("iou-wrk", getpid(), NULL), 0);

	{
		unsigned int counts[2] = {2, 3}, back[2] = {0, 0};

		CHECK_EQ(reg(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
		CHECK_EQ(reg(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, back, 2), 0);
		CHECK_EQ(back[0], 2);
		CHECK_EQ(back[1], 3);
	}
	CPU_ZERO(&set);
	CPU_SET(0, &set);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_IOWQ_AFF, &set, sizeof(set)), 0);
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_IOWQ_AFF, NULL, 0), 0);
	ring_exit(&r);
	CHECK(wait_sqp_threads(0));
}

/* Rings torn down while their thread polls with work in flight, while it
 * sleeps, and by the exit of their process; many made and dropped. */
static void test_teardown(void)
{
	struct io_uring_cqe cqe[16];
	unsigned int pending = 0;
	int pipefd[2], status = -1;
	char buf[8];
	struct ring r;
	pid_t pid;

	CHECK_EQ(pipe(pipefd), 0);
	/* Polling, with a read armed on an empty pipe and entries still
	 * being published. */
	if (sq_ring(&r, 16, 0, 10000) == 0) {
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_READ;
		sqe->fd = pipefd[0];
		sqe->addr = (uintptr_t)buf;
		sqe->len = sizeof(buf);
		sqe->user_data = 1;
		sq_submit(&r, &pending);
		for (int i = 0; i < 8; i++)
			prep_nop(&r, &pending, 10 + i);
		publish(&r, pending);
		pending = 0;
		ring_exit(&r);
		CHECK(wait_sqp_threads(0));
	} else {
		CHECK(0);
	}

	/* Asleep. */
	if (sq_ring(&r, 4, 0, 10) == 0) {
		CHECK(wait_need_wakeup(&r));
		ring_exit(&r);
		CHECK(wait_sqp_threads(0));
	} else {
		CHECK(0);
	}

	/* The process exits with a read in flight and its ring open. */
	pid = fork();
	if (pid == 0) {
		if (sq_ring(&r, 4, 0, 10000))
			_exit(1);
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_READ;
		sqe->fd = pipefd[0];
		sqe->addr = (uintptr_t)buf;
		sqe->len = sizeof(buf);
		sq_submit(&r, &pending);
		_exit(wait_sqp_threads(1) ? 0 : 2);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);

	for (int i = 0; i < 50; i++) {
		if (sq_ring(&r, 2, 0, 1)) {
			CHECK(0);
			break;
		}
		if (i % 2) {
			prep_nop(&r, &pending, 1);
			sq_submit(&r, &pending);
			CHECK_EQ(spin_cqes(&r, cqe, 1), 1);
		}
		ring_exit(&r);
	}
	CHECK(wait_sqp_threads(0));
	close(pipefd[0]);
	close(pipefd[1]);
}

/* A ring outliving its thread: a grandchild keeps the ring of a child
 * that exits. The pipe's write end, held by the child and its thread
 * through their shared descriptor table, reaches end of file only once
 * the thread is gone. */
static void test_owner_dead(void)
{
	int status = -1, result[2];
	unsigned char failures = 255;
	pid_t pid;

	CHECK_EQ(pipe(result), 0);
	pid = fork();
	if (pid == 0) {
		int pipefd[2];
		struct ring r;
		pid_t g;

		if (pipe(pipefd) || sq_ring(&r, 4, 0, 1000))
			_exit(1);
		g = fork();
		if (g == 0) {
			struct io_uring_params p;
			char c;

			utest_failures = 0;
			close(pipefd[1]);
			while (read(pipefd[0], &c, 1) > 0)
				;
			CHECK(sq_flags(&r) & IORING_SQF_NEED_WAKEUP);
			CHECK_ERR(enter(r.fd, 1, 0, IORING_ENTERF_SQ_WAKEUP, NULL, 0), EOWNERDEAD);
			/* Nothing left to share either. */
			memset(&p, 0, sizeof(p));
			p.flags = IORING_SETUPF_SQPOLL | IORING_SETUPF_SHARE_WQ;
			p.wq_fd = (unsigned int)r.fd;
			errno = 0;
			{
				long fd = setup(4, &p);

				/* Its record is another group's: a fresh thread. */
				CHECK(fd >= 0);
				if (fd >= 0)
					close((int)fd);
			}
			ring_exit(&r);
			failures = (unsigned char)utest_result();
			CHECK_EQ(write(result[1], &failures, 1), 1);
			_exit(0);
		}
		_exit(0);
	}
	close(result[1]);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	/* The grandchild is not ours to wait for: it reports through the
	 * pipe. */
	CHECK_EQ(read(result[0], &failures, 1), 1);
	CHECK_EQ(failures, 0);
	close(result[0]);
}

int main(void)
{
	utest_need_proc();
	test_setup_checks();
	test_submit_without_enter();
	test_idle_and_wakeup();
	test_sq_wait();
	test_disabled();
	test_shared_thread();
	test_cpu_and_pool();
	test_teardown();
	test_owner_dead();
	return utest_result();
}
