/* Futex and waitid entries of a ring. A futex wait armed on a word completes when a ring
 * entry or the futex system call wakes it, fails with -EAGAIN when the
 * word differs, and is cancelled by user_data; a ring wake reaches a
 * thread sleeping in the system call and wakes nobody (0) when none
 * waits; a vector wait reports the index of the word woken; the
 * argument checks; and a ring closed with a wait armed. A waitid armed
 * for a child completes when that child exits, with the child's siginfo,
 * and not when another child does; one for a child already gone completes
 * at once; no child, bad arguments and a bad siginfo address fail; a
 * cancelled waitid leaves the child to be reaped by the program. A
 * waitid whose submitter is gone while its ring lives on (the ring
 * passed over a socket or inherited, the submitting process exited and
 * reaped, or only the submitting thread exited) stays armed, is not
 * completed by another process's child, and ends with -ECANCELED when
 * cancelled, when its ring is closed, or when the awaited child exits
 * (then the child is left to its parent to reap). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <uapi/korvu/futex.h>
#include <uapi/korvu/io_uring.h>

#include "uring.h"
#include "utest.h"

static long sys_futex(uint32_t *uaddr, int op, uint32_t val)
{
	return syscall(SYS_futex, uaddr, op, val, NULL, NULL, 0);
}

static struct io_uring_sqe *prep_futex(struct ring *r, unsigned int *pending, uint8_t op, uint32_t *word,
				       uint64_t val, uint64_t mask, unsigned int flags, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = op;
	sqe->addr = (uintptr_t)word;
	sqe->addr2 = val;
	sqe->addr3 = mask;
	sqe->fd = (int)flags;
	sqe->user_data = user_data;
	return sqe;
}

/* Submits without waiting. */
static void submit_only(struct ring *r, unsigned int *pending)
{
	publish(r, *pending);
	CHECK_EQ(enter(r->fd, *pending, 0, 0, NULL, 0), *pending);
	*pending = 0;
}

static int wait_n(struct ring *r, struct io_uring_cqe *out, int n)
{
	int got = 0;

	while (got < n) {
		if (enter(r->fd, 0, (unsigned int)(n - got), IORING_ENTERF_GET_EVENTS, NULL, 0) < 0)
			break;
		got += reap(r, out + got, n - got);
	}
	return got;
}

static int res_of(struct io_uring_cqe *c, int n, uint64_t user_data)
{
	for (int i = 0; i < n; i++)
		if (c[i].user_data == user_data)
			return c[i].res;
	return -99999;
}

#define PRIV (FUTEX2_SIZE_U32 | FUTEX2_PRIVATE)

static void test_wait_wake(void)
{
	static uint32_t word, other;
	struct io_uring_cqe cqe[8];
	unsigned int pending = 0;
	struct ring r;

	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	/* Argument checks. */
	{
		static const struct {
			uint8_t op;
			uint64_t val, mask;
			unsigned int flags, len;
			int res;
		} cases[] = {
			{IORING_OP_FUTEX_WAIT, 0, 0, PRIV, 0, -EINVAL},		  /* no bits to wait for */
			{IORING_OP_FUTEX_WAIT, 0, ~0u, 0x100 | PRIV, 0, -EINVAL}, /* unknown flag */
			{IORING_OP_FUTEX_WAIT, 0, ~0u, FUTEX2_SIZE_U64, 0, -EINVAL},
			{IORING_OP_FUTEX_WAIT, 0, ~0u, FUTEX2_SIZE_U8, 0, -EINVAL},
			{IORING_OP_FUTEX_WAIT, 1ull << 32, ~0u, PRIV, 0, -EINVAL},
			{IORING_OP_FUTEX_WAKE, 1, 1ull << 32, PRIV, 0, -EINVAL},
			{IORING_OP_FUTEX_WAIT, 0, ~0u, PRIV, 1, -EINVAL},
			{IORING_OP_FUTEX_WAIT, 5, ~0u, PRIV, 0, -EAGAIN}, /* the word holds 0 */
			{IORING_OP_FUTEX_WAKE, 1, ~0u, PRIV, 0, 0},	  /* nobody waits */
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			prep_futex(&r, &pending, cases[i].op, &word, cases[i].val, cases[i].mask, cases[i].flags, i)->len =
				cases[i].len;
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "futex case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
		}
	}

	/* Armed, then woken by a ring entry on the same word. */
	prep_futex(&r, &pending, IORING_OP_FUTEX_WAIT, &word, 0, ~0u, PRIV, 10);
	submit_only(&r, &pending);
	CHECK_EQ(reap(&r, cqe, 8), 0);
	/* A wake on another word or outside the wait's bits finds nobody. */
	prep_futex(&r, &pending, IORING_OP_FUTEX_WAKE, &other, 1, ~0u, PRIV, 11);
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(cqe[0].res, 0);
	prep_futex(&r, &pending, IORING_OP_FUTEX_WAKE, &word, 1, ~0u, PRIV, 12);
	submit_only(&r, &pending);
	CHECK_EQ(wait_n(&r, cqe, 2), 2);
	CHECK_EQ(res_of(cqe, 2, 10), 0);
	CHECK_EQ(res_of(cqe, 2, 12), 1);

	/* Woken by the system call. */
	prep_futex(&r, &pending, IORING_OP_FUTEX_WAIT, &word, 0, ~0u, PRIV, 20);
	submit_only(&r, &pending);
	CHECK_EQ(sys_futex(&word, FUTEX_WAKE_PRIVATE, 1), 1);
	CHECK_EQ(wait_n(&r, cqe, 1), 1);
	CHECK_EQ(cqe[0].user_data, 20);
	CHECK_EQ(cqe[0].res, 0);

	/* Cancelled by user_data. */
	prep_futex(&r, &pending, IORING_OP_FUTEX_WAIT, &word, 0, ~0u, PRIV, 30);
	submit_only(&r, &pending);
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_ASYNC_CANCEL;
		sqe->addr = 30;
		sqe->user_data = 31;
	}
	submit_only(&r, &pending);
	CHECK_EQ(wait_n(&r, cqe, 2), 2);
	CHECK_EQ(res_of(cqe, 2, 30), -ECANCELED);
	CHECK_EQ(res_of(cqe, 2, 31), 0);
	CHECK_EQ(sys_futex(&word, FUTEX_WAKE_PRIVATE, 1), 0);

	/* A ring closed with a wait armed: the entry leaves the word (taken
	 * off by teardown, or by a wake racing it), and wakes afterwards
	 * find nothing to touch. */
	prep_futex(&r, &pending, IORING_OP_FUTEX_WAIT, &word, 0, ~0u, PRIV, 40);
	submit_only(&r, &pending);
	ring_exit(&r);
	for (int i = 0; i < 2000 && sys_futex(&word, FUTEX_WAKE_PRIVATE, 1) != 0; i++)
		usleep(1000);
	CHECK_EQ(sys_futex(&word, FUTEX_WAKE_PRIVATE, 1), 0);
}

/* A ring wake reaches a child asleep in the system call on a shared
 * word. */
static void test_wake_sleeper(void)
{
	uint32_t *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	struct io_uring_cqe cqe[2];
	unsigned int pending = 0;
	int status = -1, woke = 0;
	struct ring r;
	pid_t pid;

	CHECK(shared != MAP_FAILED);
	if (shared == MAP_FAILED || ring_init(&r, 4, 0))
		return;
	*shared = 0;
	pid = fork();
	if (pid == 0) {
		/* Returns 0 when woken. */
		_exit(sys_futex(shared, FUTEX_WAIT, 0) == 0 ? 0 : 1);
	}
	for (int i = 0; i < 20000 && !woke; i++) {
		prep_futex(&r, &pending, IORING_OP_FUTEX_WAKE, shared, 1, ~0u, FUTEX2_SIZE_U32, 1);
		CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
		pending = 0;
		woke = cqe[0].res;
		if (!woke)
			usleep(1000);
	}
	CHECK_EQ(woke, 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	ring_exit(&r);
	munmap(shared, 4096);
}

static void test_waitv(void)
{
	static uint32_t words[3];
	static struct futex_waitv v[3];
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;
	struct io_uring_sqe *sqe;
	struct ring r;

	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	for (int i = 0; i < 3; i++) {
		v[i].uaddr = (uintptr_t)&words[i];
		v[i].val = 0;
		v[i].flags = PRIV;
	}
	for (unsigned int len = 0; len <= 129; len += 129) {
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_FUTEX_WAITV;
		sqe->addr = (uintptr_t)v;
		sqe->len = len;
		CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
		pending = 0;
		CHECK_EQ(cqe[0].res, -EINVAL);
	}
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_FUTEX_WAITV;
	sqe->addr = (uintptr_t)v;
	sqe->len = 3;
	sqe->user_data = 5;
	submit_only(&r, &pending);
	CHECK_EQ(reap(&r, cqe, 4), 0);
	CHECK_EQ(sys_futex(&words[2], FUTEX_WAKE_PRIVATE, 1), 1);
	CHECK_EQ(wait_n(&r, cqe, 1), 1);
	CHECK_EQ(cqe[0].user_data, 5);
	CHECK_EQ(cqe[0].res, 2);
	/* Every word was taken off its bucket. */
	for (int i = 0; i < 3; i++)
		CHECK_EQ(sys_futex(&words[i], FUTEX_WAKE_PRIVATE, 1), 0);
	ring_exit(&r);
}

static struct io_uring_sqe *prep_waitid(struct ring *r, unsigned int *pending, int which, pid_t pid, int options,
				       void *info, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = IORING_OP_WAITID;
	sqe->len = (unsigned int)which;
	sqe->fd = pid;
	sqe->file_index = (unsigned int)options;
	sqe->addr2 = (uintptr_t)info;
	sqe->user_data = user_data;
	return sqe;
}

/* A child that exits with code when its pipe gives a byte (or EOF). */
static pid_t held_child(int *release, int code)
{
	int p[2];
	pid_t pid;

	CHECK_EQ(pipe(p), 0);
	pid = fork();
	if (pid == 0) {
		char c;

		close(p[1]);
		(void)!read(p[0], &c, 1);
		_exit(code);
	}
	close(p[0]);
	*release = p[1];
	return pid;
}

static void test_waitid(void)
{
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;
	siginfo_t si;
	int rel_a, rel_b, status;
	pid_t a, b;
	struct ring r;

	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	/* Checks and no child. */
	{
		static const struct {
			int which, options;
			int res;
		} cases[] = {
			{P_ALL, WEXITED, -ECHILD},
			{P_PID, WEXITED, -ECHILD}, /* pid 1 is no child of ours */
			{P_ALL, 0, -EINVAL},
			{7, WEXITED, -EINVAL},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			prep_waitid(&r, &pending, cases[i].which, 1, cases[i].options, NULL, i);
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "waitid case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
		}
		prep_waitid(&r, &pending, P_ALL, 0, WEXITED, NULL, 9)->addr = 1;
		CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
		pending = 0;
		CHECK_EQ(cqe[0].res, -EINVAL);
	}

	/* Armed for A: B's exit does not complete it, A's does. */
	a = held_child(&rel_a, 7);
	b = held_child(&rel_b, 3);
	memset(&si, 0, sizeof(si));
	prep_waitid(&r, &pending, P_PID, a, WEXITED, &si, 10);
	submit_only(&r, &pending);
	close(rel_b);
	CHECK_EQ(waitpid(b, &status, 0), b);
	CHECK_EQ(WEXITSTATUS(status), 3);
	usleep(20000);
	CHECK_EQ(reap(&r, cqe, 4), 0);
	/* Asking without hanging finds A still running. */
	prep_waitid(&r, &pending, P_PID, a, WEXITED | WNOHANG, NULL, 11);
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(cqe[0].res, 0);
	CHECK_EQ(cqe[0].user_data, 11);
	close(rel_a);
	CHECK_EQ(wait_n(&r, cqe, 1), 1);
	CHECK_EQ(cqe[0].user_data, 10);
	CHECK_EQ(cqe[0].res, 0);
	CHECK_EQ(si.si_signo, SIGCHLD);
	CHECK_EQ(si.si_code, CLD_EXITED);
	CHECK_EQ(si.si_pid, a);
	CHECK_EQ(si.si_status, 7);
	CHECK_ERR(waitpid(a, &status, WNOHANG), ECHILD);

	/* A child gone already: at once. A bad siginfo address: -EFAULT. */
	for (int bad = 0; bad < 2; bad++) {
		a = held_child(&rel_a, 5);
		close(rel_a);
		CHECK_EQ(waitid(P_PID, (id_t)a, &si, WEXITED | WNOWAIT), 0);
		prep_waitid(&r, &pending, P_PID, a, WEXITED, bad ? (void *)8 : (void *)&si, 20);
		CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
		pending = 0;
		CHECK_EQ(cqe[0].res, bad ? -EFAULT : 0);
		if (!bad)
			CHECK_EQ(si.si_status, 5);
		CHECK_ERR(waitpid(a, &status, WNOHANG), ECHILD);
	}

	/* Cancelled: the child is the program's to reap. */
	a = held_child(&rel_a, 9);
	prep_waitid(&r, &pending, P_ALL, 0, WEXITED, NULL, 30);
	submit_only(&r, &pending);
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_ASYNC_CANCEL;
		sqe->addr = 30;
		sqe->user_data = 31;
	}
	submit_only(&r, &pending);
	CHECK_EQ(wait_n(&r, cqe, 2), 2);
	CHECK_EQ(res_of(cqe, 2, 30), -ECANCELED);
	CHECK_EQ(res_of(cqe, 2, 31), 0);
	close(rel_a);
	CHECK_EQ(waitpid(a, &status, 0), a);
	CHECK_EQ(WEXITSTATUS(status), 9);

	/* A ring closed with a waitid armed: the child is reaped by whichever
	 * comes first, the entry racing its teardown or the program. */
	a = held_child(&rel_a, 1);
	prep_waitid(&r, &pending, P_PID, a, WEXITED, NULL, 40);
	submit_only(&r, &pending);
	ring_exit(&r);
	close(rel_a);
	{
		pid_t w = waitpid(a, &status, 0);

		CHECK(w == a || (w == -1 && errno == ECHILD));
	}
}

/* The ring fd and its parameters over a UNIX socket. */
static void send_ring(int sock, struct ring *r)
{
	char cbuf[CMSG_SPACE(sizeof(int))];
	struct iovec iov = {.iov_base = &r->p, .iov_len = sizeof(r->p)};
	struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);

	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(cm), &r->fd, sizeof(int));
	CHECK_EQ(sendmsg(sock, &msg, 0), (ssize_t)sizeof(r->p));
}

static int recv_ring(int sock, struct ring *r)
{
	char cbuf[CMSG_SPACE(sizeof(int))];
	struct iovec iov = {.iov_base = &r->p, .iov_len = sizeof(r->p)};
	struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	struct cmsghdr *cm;

	memset(r, 0, sizeof(*r));
	if (recvmsg(sock, &msg, 0) != (ssize_t)sizeof(r->p) || !(cm = CMSG_FIRSTHDR(&msg)) ||
	    cm->cmsg_type != SCM_RIGHTS)
		return -1;
	memcpy(&r->fd, CMSG_DATA(cm), sizeof(int));
	ring_map(r);
	return 0;
}

/* What the process left holding the ring does with the entry armed by a
 * process that exited and was reaped: nothing completed it meanwhile;
 * forks reuse the records the exit gave up; then it is cancelled by
 * user_data or the ring is closed, which cancels it in teardown. */
static void holder_act(struct ring *r, int cancel)
{
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;

	CHECK_EQ(reap(r, cqe, 4), 0);
	for (int i = 0; i < 32; i++) {
		pid_t k = fork();

		if (k == 0)
			_exit(0);
		CHECK_EQ(waitpid(k, NULL, 0), k);
	}
	if (cancel) {
		struct io_uring_sqe *sqe = get_sqe(r, &pending);

		sqe->opcode = IORING_OP_ASYNC_CANCEL;
		sqe->addr = 0x500;
		sqe->user_data = 0x501;
		submit_only(r, &pending);
		CHECK_EQ(wait_n(r, cqe, 2), 2);
		CHECK_EQ(res_of(cqe, 2, 0x500), -ECANCELED);
		CHECK_EQ(res_of(cqe, 2, 0x501), 0);
	}
	ring_exit(r);
}

static void test_waitid_outlived(void)
{
	static const struct {
		int pass; /* over a socket; else inherited by the submitter's child */
		int cancel;
	} cases[] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};
	int warnings = utest_kmsg_count("WARNING");

	/* Orphans come to this process, so it reaps the awaited child. */
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int sv[2], hold[2], go[2], status;
		pid_t a, b = -1, c;
		struct ring r;

		CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		CHECK_EQ(pipe(hold), 0);
		CHECK_EQ(pipe(go), 0);
		a = fork();
		if (a == 0) {
			unsigned int pending = 0;

			close(sv[0]);
			close(go[1]);
			if (ring_init(&r, 8, 0))
				_exit(100);
			c = fork();
			if (c == 0) {
				char x;

				close(hold[1]);
				(void)!read(hold[0], &x, 1);
				_exit(6);
			}
			close(hold[0]);
			close(hold[1]);
			prep_waitid(&r, &pending, P_PID, c, WEXITED, NULL, 0x500);
			submit_only(&r, &pending);
			CHECK_EQ(write(sv[1], &c, sizeof(c)), (ssize_t)sizeof(c));
			if (cases[i].pass) {
				send_ring(sv[1], &r);
			} else if (fork() == 0) {
				char x;

				/* The ring's holder: acts once its parent is reaped. */
				CHECK_EQ(read(go[0], &x, 1), 1);
				holder_act(&r, cases[i].cancel);
				_exit(utest_result());
			}
			_exit(utest_result());
		}
		close(sv[1]);
		close(hold[0]);
		close(go[0]);
		CHECK_EQ(read(sv[0], &c, sizeof(c)), (ssize_t)sizeof(c));
		if (cases[i].pass)
			CHECK_EQ(recv_ring(sv[0], &r), 0);
		CHECK_EQ(waitpid(a, &status, 0), a);
		CHECK_EQ(status, 0);
		/* The awaited child, reparented to the test, exits and the test reaps it. */
		close(hold[1]);
		CHECK_EQ(waitpid(c, &status, 0), c);
		CHECK_EQ(WEXITSTATUS(status), 6);
		if (cases[i].pass) {
			holder_act(&r, cases[i].cancel);
		} else {
			CHECK_EQ(write(go[1], "g", 1), 1);
			b = waitpid(-1, &status, 0);
			CHECK(b > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		}
		close(go[1]);
		close(sv[0]);
		if (utest_failures)
			fprintf(stderr, "outlived waitid case %u failed\n", i);
	}
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
	CHECK_EQ(utest_kmsg_count("WARNING"), warnings);
}

struct thread_arm {
	struct ring *r;
	pid_t child;
};

static void *arm_and_exit(void *arg)
{
	struct thread_arm *t = arg;
	unsigned int pending = 0;

	prep_waitid(t->r, &pending, P_PID, t->child, WEXITED, NULL, 0x600);
	submit_only(t->r, &pending);
	return NULL;
}

/* The submitting thread exits, its process lives: the awaited child's
 * exit cannot be examined for the thread any more, so the request ends
 * -ECANCELED and the child stays for the process to reap. */
static void test_waitid_thread_gone(void)
{
	struct io_uring_cqe cqe[2];
	struct thread_arm t;
	pthread_t th;
	int rel, status;
	struct ring r;

	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	t.r = &r;
	t.child = held_child(&rel, 4);
	CHECK_EQ(pthread_create(&th, NULL, arm_and_exit, &t), 0);
	CHECK_EQ(pthread_join(th, NULL), 0);
	usleep(20000);
	CHECK_EQ(reap(&r, cqe, 2), 0);
	close(rel);
	CHECK_EQ(wait_n(&r, cqe, 1), 1);
	CHECK_EQ(cqe[0].user_data, 0x600);
	CHECK_EQ(cqe[0].res, -ECANCELED);
	CHECK_EQ(waitpid(t.child, &status, 0), t.child);
	CHECK_EQ(WEXITSTATUS(status), 4);
	ring_exit(&r);
}

int main(void)
{
	test_waitid();
	test_waitid_outlived();
	test_waitid_thread_gone();
	test_wait_wake();
	test_wake_sleeper();
	test_waitv();
	return utest_result();
}
