/* Legacy asynchronous I/O: contexts and their mapped ring, reads and
 * writes on tmpfs reaped with io_getevents (minimum, timeout), the
 * submission errors, event counters, slot exhaustion and refill, poll
 * requests completed at once, by a later write and by io_cancel, moving
 * the ring with mremap, the system-wide "aio-nr" accounting, and
 * io_pgetevents' signal mask. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <time.h>
#include <uapi/korvu/aio_abi.h>

#include "utest.h"

struct ring_header {
	unsigned int id, nr, head, tail, magic, compat_features, incompat_features, header_length;
};

static long io_setup(unsigned int nr, aio_context_t *ctx) { return syscall(SYS_io_setup, nr, ctx); }
static long io_destroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
static long io_submit(aio_context_t ctx, long nr, struct iocb **iocbs) { return syscall(SYS_io_submit, ctx, nr, iocbs); }
static long io_cancel(aio_context_t ctx, struct iocb *iocb, struct io_event *ev)
{
	return syscall(SYS_io_cancel, ctx, iocb, ev);
}
static long io_getevents(aio_context_t ctx, long min, long nr, struct io_event *ev, struct timespec *ts)
{
	return syscall(SYS_io_getevents, ctx, min, nr, ev, ts);
}

static long io_pgetevents(aio_context_t ctx, long min, long nr, struct io_event *ev, struct timespec *ts,
			  const sigset_t *mask)
{
	struct __aio_sigset ss = {mask, 8};

	return syscall(SYS_io_pgetevents, ctx, min, nr, ev, ts, mask ? &ss : NULL);
}

static long aio_nr(void)
{
	char buf[32] = "";
	int fd = open("/proc/sys/fs/aio-nr", O_RDONLY);

	if (fd < 0)
		return -1;
	if (read(fd, buf, sizeof(buf) - 1) <= 0)
		buf[0] = 0;
	close(fd);
	return buf[0] ? atol(buf) : -1;
}

static int set_aio_max_nr(long v)
{
	char buf[32];
	int fd = open("/proc/sys/fs/aio-max-nr", O_WRONLY), n;

	if (fd < 0)
		return -1;
	n = snprintf(buf, sizeof(buf), "%ld\n", v);
	n = write(fd, buf, n) == n ? 0 : -1;
	close(fd);
	return n;
}

static struct iocb make(int op, int fd, void *buf, unsigned long long nbytes, long long off, unsigned long long data)
{
	struct iocb cb;

	memset(&cb, 0, sizeof(cb));
	cb.aio_lio_opcode = op;
	cb.aio_fildes = fd;
	cb.aio_buf = (unsigned long)buf;
	cb.aio_nbytes = nbytes;
	cb.aio_offset = off;
	cb.aio_data = data;
	return cb;
}

static struct iocb make_poll(int fd, unsigned int events, unsigned long long data)
{
	struct iocb cb = make(IOCB_CMD_POLL, fd, NULL, 0, 0, data);

	cb.aio_buf = events;
	return cb;
}

static long submit1(aio_context_t ctx, struct iocb *cb) { return io_submit(ctx, 1, &cb); }

static const struct timespec zero = {0, 0};

/* Reads, writes and syncs on a tmpfs file; the reaping rules. */
static void test_rw(void)
{
	aio_context_t ctx = 0;
	struct io_event ev[4];
	struct timespec ts;
	char out[] = "asynchronous", in[32];
	long before = aio_nr();

	CHECK_EQ(io_setup(1, &ctx), 0);
	CHECK(ctx != 0);
	CHECK_EQ(aio_nr(), before + 1);

	/* The ID is the ring's address; its header describes the ring. */
	struct ring_header *ring = (struct ring_header *)ctx;
	CHECK_EQ(ring->magic, 0xa10a10a1);
	CHECK_EQ(ring->compat_features, 1);
	CHECK_EQ(ring->incompat_features, 0);
	CHECK_EQ(ring->header_length, 32);
	CHECK_EQ(ring->head, 0);
	CHECK_EQ(ring->tail, 0);
	CHECK_EQ((ring->nr + 1) % 128, 0);
	CHECK(ring->nr >= 127);

	int fd = open("/mnt/aio/data", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);

	/* Nothing ready: minimum 0 and a zero timeout return at once. */
	CHECK_EQ(io_getevents(ctx, 0, 4, ev, (struct timespec *)&zero), 0);
	/* A timeout that expires returns what was copied: nothing. */
	ts.tv_sec = 0;
	ts.tv_nsec = 20 * 1000 * 1000;
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, &ts), 0);
	CHECK_ERR(io_getevents(ctx, 2, 1, ev, NULL), EINVAL);
	CHECK_ERR(io_getevents(ctx, -1, 1, ev, NULL), EINVAL);

	struct iocb w = make(IOCB_CMD_PWRITE, fd, out, sizeof(out), 4, 0x1234);
	w.aio_key = 77;
	CHECK_EQ(submit1(ctx, &w), 1);
	CHECK_EQ(w.aio_key, 0);
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK_EQ(ev[0].data, 0x1234);
	CHECK_EQ(ev[0].obj, (unsigned long)&w);
	CHECK_EQ(ev[0].res, sizeof(out));
	CHECK_EQ(ev[0].res2, 0);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 4 + sizeof(out));

	/* Two reads in one batch, the second vectored; both reaped with a
	 * minimum of 2. */
	char a[4], b[8];
	struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
	struct iocb r1 = make(IOCB_CMD_PREAD, fd, in, sizeof(in), 4, 1);
	struct iocb r2 = make(IOCB_CMD_PREADV, fd, iov, 2, 6, 2);
	struct iocb *batch[] = {&r1, &r2};
	memset(in, 0, sizeof(in));
	CHECK_EQ(io_submit(ctx, 2, batch), 2);
	CHECK_EQ(io_getevents(ctx, 2, 4, ev, NULL), 2);
	for (int i = 0; i < 2; i++) {
		if (ev[i].data == 1)
			CHECK_EQ(ev[i].res, sizeof(out));
		else
			CHECK_EQ(ev[i].res, sizeof(out) - 2);
	}
	CHECK(memcmp(in, out, sizeof(out)) == 0);
	CHECK(memcmp(a, "ynch", 4) == 0 && memcmp(b, "ronous", 6) == 0);
	/* The ring is empty again, head caught up with tail. */
	CHECK_EQ(ring->head, ring->tail);

	/* Sync requests: every field but the descriptor must be 0. */
	struct iocb s = make(IOCB_CMD_FSYNC, fd, NULL, 1, 0, 9);
	CHECK_ERR(submit1(ctx, &s), EINVAL);
	s.aio_nbytes = 0;
	CHECK_EQ(submit1(ctx, &s), 1);
	s.aio_lio_opcode = IOCB_CMD_FDSYNC;
	CHECK_EQ(submit1(ctx, &s), 1);
	CHECK_EQ(io_getevents(ctx, 2, 4, ev, NULL), 2);
	CHECK_EQ(ev[0].res, 0);
	CHECK_EQ(ev[1].res, 0);

	/* Submission errors, none of which leaves an event. */
	struct iocb bad = make(IOCB_CMD_PREAD, fd, in, 4, 0, 0);
	bad.aio_reserved2 = 1;
	CHECK_ERR(submit1(ctx, &bad), EINVAL);
	bad = make(IOCB_CMD_NOOP, fd, in, 4, 0, 0);
	CHECK_ERR(submit1(ctx, &bad), EINVAL);
	bad = make(IOCB_CMD_PREAD, fd, in, (unsigned long long)-1, 0, 0);
	CHECK_ERR(submit1(ctx, &bad), EINVAL);
	int wo = open("/mnt/aio/data", O_WRONLY);
	bad = make(IOCB_CMD_PREAD, wo, in, 4, 0, 0);
	CHECK_ERR(submit1(ctx, &bad), EBADF);
	close(wo);
	bad = make(IOCB_CMD_PREAD, fd, in, 4, 0, 0);
	bad.aio_flags = IOCB_FLAG_RESFD;
	bad.aio_resfd = fd; /* not an event counter */
	CHECK_ERR(submit1(ctx, &bad), EINVAL);
	CHECK_EQ(io_getevents(ctx, 0, 4, ev, (struct timespec *)&zero), 0);

	/* A batch stops at the first failure: a bad second request gives 1,
	 * a bad first one its error. */
	struct iocb g1 = make(IOCB_CMD_PREAD, fd, in, 4, 0, 11), g2 = make(IOCB_CMD_PREAD, 999, in, 4, 0, 12),
		    g3 = make(IOCB_CMD_PREAD, fd, in, 4, 0, 13);
	struct iocb *three[] = {&g1, &g2, &g3};
	CHECK_EQ(io_submit(ctx, 3, three), 1);
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK_EQ(ev[0].data, 11);
	struct iocb *first_bad[] = {&g2, &g1};
	CHECK_ERR(io_submit(ctx, 2, first_bad), EBADF);
	CHECK_ERR(io_submit(ctx, -1, first_bad), EINVAL);
	CHECK_EQ(io_submit(ctx, 0, first_bad), 0);

	/* An event counter is signalled at completion. */
	int efd = eventfd(0, EFD_NONBLOCK);
	struct iocb e = make(IOCB_CMD_PREAD, fd, in, 4, 0, 21);
	e.aio_flags = IOCB_FLAG_RESFD;
	e.aio_resfd = efd;
	CHECK_EQ(submit1(ctx, &e), 1);
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	uint64_t count = 0;
	CHECK_EQ(read(efd, &count, 8), 8);
	CHECK_EQ(count, 1);
	close(efd);

	/* A process that reaps by writing the head itself: the header's
	 * head advances past the event, and the slot comes back. */
	CHECK_EQ(submit1(ctx, &g1), 1);
	for (int i = 0; i < 1000 && ring->tail == ring->head; i++)
		usleep(1000);
	CHECK(ring->tail != ring->head);
	ring->head = ring->tail;
	CHECK_EQ(io_getevents(ctx, 0, 4, ev, (struct timespec *)&zero), 0);

	/* Destroying: a second destroy, and any use after, fails. */
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(aio_nr(), before);
	CHECK_ERR(io_destroy(ctx), EINVAL);
	CHECK_ERR(io_getevents(ctx, 0, 1, ev, (struct timespec *)&zero), EINVAL);
	CHECK_ERR(io_submit(ctx, 1, three), EINVAL);
	close(fd);
}

/* Poll requests: at once, after a later write, cancelled, and the mask
 * rules. */
static void test_poll(void)
{
	aio_context_t ctx = 0;
	struct io_event ev[4];
	int p[2];

	CHECK_EQ(io_setup(16, &ctx), 0);
	CHECK_EQ(pipe(p), 0);

	/* Fields that must be 0, and a mask wider than 16 bits. */
	struct iocb bad = make_poll(p[0], 0x10000, 0);
	CHECK_ERR(submit1(ctx, &bad), EINVAL);
	bad = make_poll(p[0], POLLIN, 0);
	bad.aio_nbytes = 1;
	CHECK_ERR(submit1(ctx, &bad), EINVAL);

	/* Armed on an empty pipe; a write completes it with the input bits. */
	struct iocb in = make_poll(p[0], POLLIN, 31);
	CHECK_EQ(submit1(ctx, &in), 1);
	/* Output only on the read side never becomes ready by a write. */
	struct iocb out = make_poll(p[0], POLLOUT, 32);
	CHECK_EQ(submit1(ctx, &out), 1);
	CHECK_EQ(io_getevents(ctx, 0, 4, ev, (struct timespec *)&zero), 0);
	pid_t pid = fork();
	if (pid == 0) {
		usleep(50 * 1000);
		_exit(write(p[1], "x", 1) == 1 ? 0 : 1);
	}
	/* A sleeper with minimum 1 is woken by the completion. */
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK_EQ(ev[0].data, 31);
	CHECK_EQ(ev[0].obj, (unsigned long)&in);
	/* Completed from the wake-up: the input bits the pipe reported. */
	CHECK_EQ(ev[0].res, POLLIN | POLLRDNORM);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(io_getevents(ctx, 0, 4, ev, (struct timespec *)&zero), 0);

	/* The pipe holds data now: a new request completes at submission,
	 * its result restricted to what was asked. */
	struct iocb now = make_poll(p[0], POLLIN, 33);
	CHECK_EQ(submit1(ctx, &now), 1);
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, (struct timespec *)&zero), 1);
	CHECK_EQ(ev[0].data, 33);
	CHECK_EQ(ev[0].res, POLLIN);

	/* Cancelling the armed request: -EINPROGRESS, result not written,
	 * and the event arrives through the ring with res 0. */
	struct io_event res = {.data = 0xdead};
	CHECK_ERR(io_cancel(ctx, &out, &res), EINPROGRESS);
	CHECK_EQ(res.data, 0xdead);
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK_EQ(ev[0].data, 32);
	CHECK_EQ(ev[0].res, 0);
	/* Completed, or never cancellable: EINVAL. */
	CHECK_ERR(io_cancel(ctx, &out, &res), EINVAL);
	CHECK_ERR(io_cancel(ctx, &now, &res), EINVAL);
	out.aio_key = 1;
	CHECK_ERR(io_cancel(ctx, &out, &res), EINVAL);

	/* A file without a poll operation is ready for the default bits. */
	int rfd = open("/mnt/aio/data", O_RDONLY);
	struct iocb reg = make_poll(rfd, POLLIN | POLLPRI, 34);
	CHECK_EQ(submit1(ctx, &reg), 1);
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK_EQ(ev[0].res, POLLIN);
	reg = make_poll(rfd, POLLPRI, 35);
	CHECK_ERR(submit1(ctx, &reg), EINVAL);
	close(rfd);

	/* Destroying with a request armed cancels it and waits for it. */
	struct iocb armed = make_poll(p[1], POLLIN, 36);
	CHECK_EQ(submit1(ctx, &armed), 1);
	CHECK_EQ(io_destroy(ctx), 0);
	close(p[0]);
	close(p[1]);
}

/* Slots: a full ring refuses submissions until events are reaped. */
static void test_slots(void)
{
	aio_context_t ctx = 0;
	struct io_event ev[256];
	static struct iocb cbs[256];
	int p[2];

	CHECK_EQ(io_setup(1, &ctx), 0);
	CHECK_EQ(pipe(p), 0);
	unsigned int nr = ((struct ring_header *)ctx)->nr;
	long submitted = 0, err = 0;
	while (submitted < 256) {
		cbs[submitted] = make_poll(p[0], POLLIN, submitted);
		if (submit1(ctx, &cbs[submitted]) != 1) {
			err = errno;
			break;
		}
		submitted++;
	}
	CHECK_EQ(err, EAGAIN);
	CHECK(submitted > 0 && submitted <= (long)nr - 1);
	/* One write completes every armed request; reaping them gives the
	 * slots back. */
	CHECK_EQ(write(p[1], "x", 1), 1);
	long got = 0;
	while (got < submitted) {
		long n = io_getevents(ctx, 1, 256, ev, NULL);
		CHECK(n > 0);
		if (n <= 0)
			break;
		got += n;
	}
	CHECK_EQ(got, submitted);
	struct iocb again = make_poll(p[0], POLLIN, 999);
	CHECK_EQ(submit1(ctx, &again), 1);
	CHECK_EQ(io_destroy(ctx), 0);
	close(p[0]);
	close(p[1]);
}

/* Setup errors, the ID following a moved ring, a broken header, and
 * contexts freed at exit. */
static void test_contexts(void)
{
	aio_context_t ctx = 1;
	struct io_event ev[1];
	long before = aio_nr();

	CHECK_ERR(io_setup(1, &ctx), EINVAL);
	ctx = 0;
	CHECK_ERR(io_setup(0, &ctx), EINVAL);
	CHECK_ERR(io_setup(0x10001, &ctx), EAGAIN);
	CHECK_ERR(io_setup(1, (aio_context_t *)8), EFAULT);
	CHECK_ERR(io_setup(0x4000000, &ctx), EINVAL);

	/* "aio-max-nr" bounds the sum of all requested counts. */
	CHECK_EQ(set_aio_max_nr(before + 10), 0);
	CHECK_ERR(io_setup(11, &ctx), EAGAIN);
	CHECK_EQ(io_setup(10, &ctx), 0);
	aio_context_t second = 0;
	CHECK_ERR(io_setup(1, &second), EAGAIN);
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(set_aio_max_nr(65536), 0);
	ctx = 0;

	/* mremap moves the ID with the ring. */
	CHECK_EQ(io_setup(1, &ctx), 0);
	size_t size = 4096;
	void *dest = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(dest != MAP_FAILED);
	void *moved = mremap((void *)ctx, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, dest);
	CHECK(moved == dest);
	CHECK_ERR(io_getevents(ctx, 0, 1, ev, (struct timespec *)&zero), EINVAL);
	CHECK_EQ(io_getevents((aio_context_t)moved, 0, 1, ev, (struct timespec *)&zero), 0);
	/* Overwriting the header's id makes the ID unusable. */
	struct ring_header *ring = moved;
	unsigned int id = ring->id;
	ring->id = 12345;
	CHECK_ERR(io_getevents((aio_context_t)moved, 0, 1, ev, (struct timespec *)&zero), EINVAL);
	ring->id = id;
	CHECK_EQ(io_destroy((aio_context_t)moved), 0);
	CHECK_EQ(aio_nr(), before);

	/* A process that exits with live contexts frees them. */
	pid_t pid = fork();
	if (pid == 0) {
		aio_context_t c[3] = {0, 0, 0};
		int bad = 0;
		for (int i = 0; i < 3; i++)
			bad |= io_setup(100, &c[i]) != 0;
		bad |= aio_nr() != before + 300;
		_exit(bad);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(aio_nr(), before);
}

static volatile sig_atomic_t alarms;

static void on_alarm(int sig) { alarms++; }

static void arm_alarm_ms(int ms)
{
	struct itimerval it = {{0, 0}, {0, ms * 1000}};

	setitimer(ITIMER_REAL, &it, NULL);
}

/* io_pgetevents: the mask it installs for the wait, and a signal that
 * interrupts a wait with nothing copied. */
static void test_pgetevents(void)
{
	aio_context_t ctx = 0;
	struct io_event ev[2];
	struct sigaction sa;
	sigset_t block_alrm, none;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; /* no SA_RESTART */
	CHECK_EQ(sigaction(SIGALRM, &sa, NULL), 0);
	sigemptyset(&none);
	sigemptyset(&block_alrm);
	sigaddset(&block_alrm, SIGALRM);
	CHECK_EQ(io_setup(4, &ctx), 0);

	/* Without a mask it is io_getevents. */
	CHECK_EQ(io_pgetevents(ctx, 0, 2, ev, (struct timespec *)&zero, NULL), 0);
	/* A wrong mask size is refused. */
	struct __aio_sigset bad = {&none, 4};
	CHECK_ERR(syscall(SYS_io_pgetevents, ctx, 0, 2, ev, &zero, &bad), EINVAL);

	/* The signal arrives during the wait, unblocked: EINTR, nothing
	 * copied, and the handler ran. */
	alarms = 0;
	arm_alarm_ms(30);
	CHECK_ERR(io_pgetevents(ctx, 1, 2, ev, NULL, &none), EINTR);
	CHECK_EQ(alarms, 1);

	/* Blocked by the call's mask: the wait runs to its timeout, and the
	 * signal is delivered once the caller's own mask is back. */
	alarms = 0;
	struct timespec ts = {0, 150 * 1000 * 1000};
	arm_alarm_ms(30);
	CHECK_EQ(io_pgetevents(ctx, 1, 2, ev, &ts, &block_alrm), 0);
	CHECK_EQ(alarms, 1);

	CHECK_EQ(io_destroy(ctx), 0);
	signal(SIGALRM, SIG_DFL);
}

int main(void)
{
	utest_need_proc();
	mkdir("/mnt", 0755);
	mkdir("/mnt/aio", 0755);
	CHECK_EQ(mount("tmpfs", "/mnt/aio", "tmpfs", 0, NULL), 0);
	test_rw();
	test_poll();
	test_slots();
	test_contexts();
	test_pgetevents();
	umount("/mnt/aio");
	return utest_result();
}
