/* Submission rings through the raw system calls: set-up parameters and
 * their checks, the shared ring memory and its mmap offsets, a table of
 * valid and invalid entries with the exact result each completes with,
 * batches that stop or go on after a bad entry, dropped entries, links
 * and hard links, CQ overflow without loss, waits with a time-out,
 * timeouts (expiry, counts, removal, new times, multishot, links),
 * reads, writes, vectored and fixed-buffer I/O and fsync on tmpfs with
 * registered files and buffers, direct and polled I/O on the NVMe
 * namespace, rings in user memory named by a registered index, the ring modes, children exiting or executing with
 * work queued, and the "io_uring_disabled" sysctl. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <uapi/korvu/blkdev.h>
#include <uapi/korvu/io_uring.h>

#include "loopback.h"
#include "trace_instance.h"
#include "uring.h"
#include "utest.h"

static void test_setup_params(void)
{
	static const struct {
		unsigned int entries, flags, cq_in, resv;
		int err;
		unsigned int sq, cq;
	} cases[] = {
		{1, 0, 0, 0, 0, 1, 2},
		{3, 0, 0, 0, 0, 4, 8},
		{32768, 0, 0, 0, 0, 32768, 65536},
		{32769, 0, 0, 0, EINVAL, 0, 0},
		{32769, IORING_SETUPF_CLAMP, 0, 0, 0, 32768, 65536},
		{0, 0, 0, 0, EINVAL, 0, 0},
		{64, IORING_SETUPF_CQ_SIZE, 100, 0, 0, 64, 128},
		{64, IORING_SETUPF_CQ_SIZE, 32, 0, EINVAL, 0, 0},
		{64, IORING_SETUPF_CQ_SIZE, 0, 0, EINVAL, 0, 0},
		{64, IORING_SETUPF_CQ_SIZE, 65537, 0, EINVAL, 0, 0},
		{64, IORING_SETUPF_CQ_SIZE | IORING_SETUPF_CLAMP, 65537, 0, 0, 64, 65536},
		{4, 0, 0, 1, EINVAL, 0, 0},
		{4, 1u << 17, 0, 0, EINVAL, 0, 0},
		{4, IORING_SETUPF_TASKRUN_HINT, 0, 0, EINVAL, 0, 0},
		{4, IORING_SETUPF_TASKRUN_HINT | IORING_SETUPF_NO_IPI, 0, 0, 0, 4, 8},
		{4, IORING_SETUPF_LOCAL_TASKRUN, 0, 0, EINVAL, 0, 0},
		{4, IORING_SETUPF_LOCAL_TASKRUN | IORING_SETUPF_ONE_SUBMITTER, 0, 0, 0, 4, 8},
		{4, IORING_SETUPF_NO_RING_FD, 0, 0, EINVAL, 0, 0},
		{4, IORING_SETUPF_SQ_CPU, 0, 0, EINVAL, 0, 0},
		{4, IORING_SETUPF_SQPOLL | IORING_SETUPF_NO_IPI, 0, 0, EINVAL, 0, 0},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct io_uring_params p;
		long fd;

		memset(&p, 0, sizeof(p));
		p.flags = cases[i].flags;
		p.cq_entries = cases[i].cq_in;
		p.resv[1] = cases[i].resv;
		p.features = 0x1234;
		errno = 0;
		fd = setup(cases[i].entries, &p);
		if (cases[i].err) {
			if (fd != -1 || errno != cases[i].err) {
				fprintf(stderr, "setup case %u: %ld errno %d\n", i, fd, errno);
				utest_failures++;
			}
			continue;
		}
		if (fd < 0) {
			fprintf(stderr, "setup case %u: errno %d\n", i, errno);
			utest_failures++;
			continue;
		}
		CHECK_EQ(p.sq_entries, cases[i].sq);
		CHECK_EQ(p.cq_entries, cases[i].cq);
		CHECK_EQ(p.features, 0xffff);
		CHECK(p.features & IORING_FEAT_NODROP);
		CHECK_EQ(fcntl((int)fd, F_GETFD), FD_CLOEXEC);
		close((int)fd);
	}
	CHECK_ERR(setup(4, (struct io_uring_params *)8), EFAULT);
}

/* The offsets are fixed, and the SQ and CQ mappings are two views of
 * the same header. */
static void test_ring_memory(void)
{
	struct ring r;

	if (ring_init(&r, 4, 0))
		return;
	CHECK_EQ(r.p.sq_off.head, 0);
	CHECK_EQ(r.p.sq_off.tail, 4);
	CHECK_EQ(r.p.sq_off.ring_mask, 16);
	CHECK_EQ(r.p.sq_off.ring_entries, 24);
	CHECK_EQ(r.p.sq_off.flags, 36);
	CHECK_EQ(r.p.sq_off.dropped, 32);
	CHECK_EQ(r.p.sq_off.array, 64 + 8 * 16);
	CHECK_EQ(r.p.cq_off.head, 8);
	CHECK_EQ(r.p.cq_off.tail, 12);
	CHECK_EQ(r.p.cq_off.ring_mask, 20);
	CHECK_EQ(r.p.cq_off.ring_entries, 28);
	CHECK_EQ(r.p.cq_off.overflow, 44);
	CHECK_EQ(r.p.cq_off.cqes, 64);
	CHECK_EQ(r.p.cq_off.flags, 40);
	CHECK_EQ(r.sq_mask, 3);
	CHECK_EQ(r.cq_mask, 7);
	*r.sq_tail = 0;
	/* The SQ and CQ ring offsets map one region: the CQ head written
	 * through the CQ view reads back at its offset through the SQ view. */
	*(unsigned int *)(r.cq_ptr + 8) = 0x5a5a;
	CHECK_EQ(*(unsigned int *)(r.sq_ptr + 8), 0x5a5a);
	*(unsigned int *)(r.cq_ptr + 8) = 0;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, r.fd, 0x20000000) == MAP_FAILED && errno == EINVAL);
	ring_exit(&r);
}

static void test_enter_errors(void)
{
	struct ring r;
	int pipefd[2];

	if (ring_init(&r, 4, 0))
		return;
	CHECK_EQ(enter(r.fd, 0, 0, 0, NULL, 0), 0);
	CHECK_ERR(enter(r.fd, 0, 0, 1u << 6, NULL, 0), EINVAL);
	CHECK_ERR(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS | IORING_ENTERF_EXT_ARG, &r, 16), EINVAL);
	CHECK_ERR(enter(16, 0, 0, IORING_ENTERF_REGISTERED_RING, NULL, 0), EINVAL);
	CHECK_ERR(enter(9999, 0, 0, 0, NULL, 0), EBADF);
	CHECK(pipe(pipefd) == 0);
	CHECK_ERR(enter(pipefd[0], 0, 0, 0, NULL, 0), EOPNOTSUPP);
	CHECK_ERR(reg(pipefd[0], IORING_REGISTER_PROBE, NULL, 0), EOPNOTSUPP);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_LAST, NULL, 0), EINVAL);
	close(pipefd[0]);
	close(pipefd[1]);

	/* A relative time-out of zero with nothing to reap. */
	struct {
		int64_t tv_sec, tv_nsec;
	} ts = {0, 0};
	struct io_uring_getevents_arg arg = {0, 0, 0, (uint64_t)(uintptr_t)&ts};
	CHECK_ERR(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS | IORING_ENTERF_EXT_ARG, &arg, sizeof(arg)), ETIME);
	ts.tv_nsec = 20 * 1000 * 1000;
	CHECK_ERR(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS | IORING_ENTERF_EXT_ARG, &arg, sizeof(arg)), ETIME);

	/* Personalities: ids from 1, each gone once, and an entry naming
	 * one runs (or is refused once it is gone). */
	CHECK_EQ(reg(r.fd, IORING_REGISTER_PERSONALITY, NULL, 0), 1);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_PERSONALITY, NULL, 0), 2);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_PERSONALITY, &r, 0), EINVAL);
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_PERSONALITY, NULL, 1), 0);
	CHECK_ERR(reg(r.fd, IORING_UNREGISTER_PERSONALITY, NULL, 1), EINVAL);
	for (int id = 1; id <= 2; id++) {
		struct io_uring_cqe c[2];
		unsigned int pending = 0;
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_NOP;
		sqe->personality = (uint16_t)id;
		CHECK_EQ(submit_wait(&r, pending, 1, c), 1);
		CHECK_EQ(c[0].res, id == 1 ? -EINVAL : 0);
	}

	/* Probe: every built opcode is reported, the last op is 57. */
	struct {
		struct io_uring_probe p;
		struct io_uring_probe_op ops[64];
	} probe;
	memset(&probe, 0, sizeof(probe));
	CHECK_EQ(reg(r.fd, IORING_REGISTER_PROBE, &probe, 64), 0);
	CHECK_EQ(probe.p.last_op, 57);
	CHECK_EQ(probe.p.ops_len, IORING_OP_LAST);
	CHECK(probe.ops[IORING_OP_NOP].flags & IO_URING_OP_SUPPORTED);
	CHECK(probe.ops[IORING_OP_WRITEV].flags & IO_URING_OP_SUPPORTED);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_PROBE, &probe, 257), EINVAL);
	probe.p.resv = 1;
	CHECK_ERR(reg(r.fd, IORING_REGISTER_PROBE, &probe, 4), EINVAL);
	ring_exit(&r);
}

/* One entry at a time, with the result its CQE must carry. */
static void test_sqe_table(int file_fd)
{
	static const struct {
		uint8_t opcode, flags;
		uint16_t ioprio, buf_index, personality;
		int fd;
		uint64_t off, addr;
		uint32_t len, op_flags;
		int res;
	} cases[] = {
		{IORING_OP_NOP, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0},
		{IORING_OP_NOP, 0, 0, 0, 0, -1, 0, 0, (uint32_t)-5, IORING_NOPF_INJECT_RESULT, -5},
		{IORING_OP_NOP, 0, 0, 0, 0, -1, 0, 0, 7, IORING_NOPF_INJECT_RESULT, 7},
		{IORING_OP_NOP, 0, 0, 0, 0, -1, 0, 0, 0, 2, -EINVAL},
		{IORING_OP_LAST, 0, 0, 0, 0, -1, 0, 0, 0, 0, -EINVAL},
		{255, 0, 0, 0, 0, -1, 0, 0, 0, 0, -EINVAL},
		{IORING_OP_NOP, 0x80, 0, 0, 0, -1, 0, 0, 0, 0, -EINVAL},
		{IORING_OP_NOP, IOSQE_BUFFER_SELECT, 0, 0, 0, -1, 0, 0, 0, 0, -EOPNOTSUPP},
		{IORING_OP_WRITE, IOSQE_BUFFER_SELECT, 0, 0, 0, -2, 0, 0, 0, 0, -EOPNOTSUPP},
		{IORING_OP_READ, IOSQE_BUFFER_SELECT, 0, 0, 0, -2, 0, 0, 16, 0, -ENOBUFS},
		{IORING_OP_NOP, 0, 1, 0, 0, -1, 0, 0, 0, 0, -EINVAL},
		{IORING_OP_FSYNC, 0, 1, 0, 0, -2, 0, 0, 0, 0, -EINVAL},
		{IORING_OP_FSYNC, 0, 0, 0, 0, -2, (uint64_t)-1, 0, 0, 0, -EINVAL},
		{IORING_OP_FSYNC, 0, 0, 0, 0, -2, 0, 0, 0, 2, -EINVAL},
		{IORING_OP_FSYNC, 0, 0, 0, 0, -2, 0, 8, 0, 0, -EINVAL},
		{IORING_OP_FSYNC, 0, 0, 0, 0, -2, 0, 0, 0, 0, 0},
		{IORING_OP_NOP, 0, 0, 0, 1, -1, 0, 0, 0, 0, -EINVAL},
		{IORING_OP_READ, 0, 0, 0, 0, 9999, 0, 0, 16, 0, -EBADF},
		{IORING_OP_READ, IOSQE_FIXED_FILE, 0, 0, 0, 1, 0, 0, 16, 0, -EBADF},
		{IORING_OP_WRITE, IOSQE_FIXED_FILE, 0, 0, 0, 0, 0, 1, 16, 0, -EFAULT},
		{IORING_OP_READ_FIXED, 0, 0, 2, 0, -2, 0, 0, 16, 0, -EFAULT},
		{IORING_OP_WRITE, 0, 0, 0, 0, -2, 0, 0, 0, 0x10 | 0x20, -EINVAL},
		{IORING_OP_WRITE, 0, 0, 0, 0, -2, 0, 0, 0, 0x80, -EOPNOTSUPP},
		{IORING_OP_READV, 0, 0, 0, 0, -2, 0, 0, 1025, 0, -EINVAL},
		{IORING_OP_POLL_ADD, 0, 0, 0, 0, -2, 0, 0, 0, POLLIN, POLLIN},
		{IORING_OP_POLL_ADD, 0, 0, 0, 0, -2, 0, 0, 0, POLLOUT | POLLIN, POLLOUT | POLLIN},
		{IORING_OP_POLL_ADD, 0, 0, 0, 0, -2, 0, 0, 2, POLLIN, -EINVAL},
		{IORING_OP_POLL_ADD, 0, 0, 0, 0, -2, 1, 0, 0, POLLIN, -EINVAL},
		{IORING_OP_POLL_ADD, 0, 0, 0, 0, -2, 0, 1, 0, POLLIN, -EINVAL},
		{IORING_OP_POLL_ADD, 0, 0, 1, 0, -2, 0, 0, 0, POLLIN, -EINVAL},
		{IORING_OP_POLL_ADD, IOSQE_CQE_SKIP_SUCCESS, 0, 0, 0, -2, 0, 0, IORING_POLLF_ADD_MULTI, POLLIN, -EINVAL},
		{IORING_OP_POLL_ADD, 0, 0, 0, 0, 9999, 0, 0, 0, POLLIN, -EBADF},
		{IORING_OP_ASYNC_CANCEL, 0, 0, 0, 0, -1, 0, 0, 0, 0, -ENOENT},
		{IORING_OP_ASYNC_CANCEL, 0, 0, 0, 0, -1, 0, 0, 0, 1u << 6, -EINVAL},
		{IORING_OP_ASYNC_CANCEL, IOSQE_BUFFER_SELECT, 0, 0, 0, -1, 0, 0, 0, 0, -EOPNOTSUPP},
		{IORING_OP_TIMEOUT, 0, 0, 0, 0, -1, 0, 0, 0, 0, -EINVAL},
		{IORING_OP_TIMEOUT, 0, 0, 0, 0, -1, 0, 0, 2, 0, -EINVAL},
		{IORING_OP_TIMEOUT, 0, 0, 0, 0, -1, 0, 1, 1, 0, -EFAULT},
		{IORING_OP_TIMEOUT, 0, 0, 0, 0, -1, 0, 0, 1, IORING_TIMEOUTF_BOOTTIME | IORING_TIMEOUTF_REALTIME, -EINVAL},
		{IORING_OP_TIMEOUT, 0, 0, 0, 0, -1, 0, 0, 1, IORING_TIMEOUTF_MULTISHOT | IORING_TIMEOUTF_ABS, -EINVAL},
		{IORING_OP_TIMEOUT, 0, 0, 0, 0, -1, 0, 0, 1, IORING_TIMEOUTF_UPDATE, -EINVAL},
		{IORING_OP_TIMEOUT_REMOVE, 0, 0, 0, 0, -1, 0, 0, 0, 1u << 7, -EINVAL},
		{IORING_OP_TIMEOUT_REMOVE, 0, 0, 0, 0, -1, 0, 12345, 0, 0, -ENOENT},
		{IORING_OP_LINK_TIMEOUT, 0, 0, 0, 0, -1, 0, 0, 1, 0, -EINVAL},
	};
	struct ring r;
	int files[1] = {file_fd};
	static char bufs[2][4096];
	struct iovec iov[2] = {{bufs[0], 4096}, {bufs[1], 4096}};

	if (ring_init(&r, 4, 0))
		return;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES, files, 1), 0);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_BUFFERS, iov, 2), 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct io_uring_cqe cqe[4];
		unsigned int pending = 0;
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = cases[i].opcode;
		sqe->flags = cases[i].flags;
		sqe->ioprio = cases[i].ioprio;
		sqe->buf_index = cases[i].buf_index;
		sqe->personality = cases[i].personality;
		sqe->fd = cases[i].fd == -2 ? file_fd : cases[i].fd;
		sqe->off = cases[i].off;
		/* Reads and writes point at a buffer unless the case says where. */
		sqe->addr = cases[i].addr;
		if (!sqe->addr && cases[i].opcode != IORING_OP_NOP && cases[i].opcode != IORING_OP_FSYNC &&
		    cases[i].opcode != IORING_OP_POLL_ADD && cases[i].opcode != IORING_OP_ASYNC_CANCEL)
			sqe->addr = (uint64_t)(uintptr_t)bufs[0];
		sqe->len = cases[i].len;
		sqe->rw_flags = cases[i].op_flags;
		sqe->user_data = 1000 + i;
		int n = submit_wait(&r, pending, 1, cqe);
		if (n != 1 || cqe[0].user_data != 1000 + i || cqe[0].res != cases[i].res) {
			fprintf(stderr, "sqe case %u: %d cqes, user_data %llu res %d, wanted res %d\n", i, n,
				n > 0 ? (unsigned long long)cqe[0].user_data : 0ull, n > 0 ? cqe[0].res : 0, cases[i].res);
			utest_failures++;
		}
	}
	ring_exit(&r);
}

/* A bad entry stops the batch (and counts as submitted) unless the ring
 * submits all; an index naming no SQE is dropped and stops the batch. */
static void test_batches(void)
{
	struct io_uring_cqe cqe[8];
	struct ring r;
	unsigned int pending = 0;

	for (int all = 0; all < 2; all++) {
		if (ring_init(&r, 4, all ? IORING_SETUPF_SUBMIT_ALL : 0))
			return;
		pending = 0;
		get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
		get_sqe(&r, &pending)->opcode = IORING_OP_LAST;
		get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
		publish(&r, pending);
		CHECK_EQ(enter(r.fd, 3, 0, 0, NULL, 0), all ? 3 : 2);
		CHECK_EQ(reap(&r, cqe, 8), all ? 3 : 2);
		CHECK_EQ(cqe[1].res, -EINVAL);
		ring_exit(&r);
	}

	if (ring_init(&r, 4, 0))
		return;
	pending = 0;
	get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
	get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
	r.sq_array[(*r.sq_tail + 1) & r.sq_mask] = 4;
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, 2, 0, 0, NULL, 0), 1);
	CHECK_EQ(*r.sq_dropped, 1);
	CHECK_EQ(*r.sq_head, 2);
	CHECK_EQ(reap(&r, cqe, 8), 1);
	ring_exit(&r);
}

/* The ring's trace events, from a trace instance of this test's own:
 * the set-up and a registration with their values, the submission of a
 * linked pair of NOPs, the link and the completion (whose text ends in a
 * blank), and an entry failed at submission, recorded from the entry as
 * given with only the low byte of its priority. */
static void test_trace_events(int file_fd)
{
	static struct utest_trace t;
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	const char *line;
	struct ring r;
	char text[96];

	utest_trace_start(&t, "io_uring", "io_uring");
	if (ring_init(&r, 4, 0)) {
		utest_trace_stop(&t);
		return;
	}
	snprintf(text, sizeof(text), ", fd %d sq size 4, cq size 8, flags 0x0", r.fd);
	CHECK(utest_trace_find(&t, "io_uring_create", text, NULL));
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES, &file_fd, 1), 0);
	CHECK(utest_trace_find(&t, "io_uring_register", ", opcode 2, nr_user_files 1, nr_user_bufs 0, ret 0", NULL));

	utest_trace_clear(&t);
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP;
	sqe->flags = IOSQE_IO_LINK;
	sqe->user_data = 0x1234;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP;
	sqe->user_data = 0x1235;
	CHECK_EQ(submit_wait(&r, pending, 2, cqe), 2);
	CHECK(utest_trace_find(&t, "io_uring_submit_req", ", user_data 0x1234, opcode NOP, flags 0x", ", sq_thread 0", NULL));
	CHECK(utest_trace_find(&t, "io_uring_submit_req", ", user_data 0x1235, opcode NOP, ", NULL));
	CHECK(utest_trace_find(&t, "io_uring_link", " linked after ", NULL));
	line = utest_trace_find(&t, "io_uring_complete", ", user_data 0x1235, result 0, cflags 0x0 extra1 0 extra2 0 ", NULL);
	CHECK(line && line[strlen(line) - 1] == ' ');

	utest_trace_clear(&t);
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_LAST;
	sqe->ioprio = 0x1ff;
	sqe->off = 7;
	sqe->len = 3;
	sqe->user_data = 0x99;
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	CHECK_EQ(cqe[0].res, -EINVAL);
	CHECK(utest_trace_find(&t, "io_uring_req_failed",
			       ", user_data 0x99, opcode INVALID, flags 0x0, prio=255, off=7, addr=0, len=3, rw_flags=0x0, ",
			       ", error=-22", NULL));
	ring_exit(&r);
	utest_trace_stop(&t);
}

static void test_links(void)
{
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	struct ring r;
	unsigned int pending = 0;
	int n;

	if (ring_init(&r, 8, 0))
		return;
	/* A failed member of a plain link cancels the rest. */
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_LINK, sqe->user_data = 1;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_LINK, sqe->user_data = 2;
	sqe->nop_flags = IORING_NOPF_INJECT_RESULT, sqe->len = (uint32_t)-5;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_LINK, sqe->user_data = 3;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->user_data = 4;
	n = submit_wait(&r, pending, 4, cqe);
	CHECK_EQ(n, 4);
	if (n == 4) {
		CHECK_EQ(cqe[0].user_data, 1);
		CHECK_EQ(cqe[0].res, 0);
		CHECK_EQ(cqe[1].user_data, 2);
		CHECK_EQ(cqe[1].res, -5);
		CHECK_EQ(cqe[2].user_data, 3);
		CHECK_EQ(cqe[2].res, -ECANCELED);
		CHECK_EQ(cqe[3].user_data, 4);
		CHECK_EQ(cqe[3].res, -ECANCELED);
	}

	/* A hard link goes on after a failure. */
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_HARDLINK, sqe->user_data = 5;
	sqe->nop_flags = IORING_NOPF_INJECT_RESULT, sqe->len = (uint32_t)-5;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->user_data = 6;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	if (n == 2) {
		CHECK_EQ(cqe[0].res, -5);
		CHECK_EQ(cqe[1].res, 0);
	}

	/* The last entry of a link fails at initialisation: the head is
	 * cancelled, the entry gets its error, the batch stops after it. */
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_LINK, sqe->user_data = 7;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_LAST, sqe->user_data = 8;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->user_data = 9;
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, 3, 2, IORING_ENTERF_GET_EVENTS, NULL, 0), 2);
	n = reap(&r, cqe, 8);
	CHECK_EQ(n, 2);
	if (n == 2) {
		CHECK_EQ(cqe[0].user_data, 7);
		CHECK_EQ(cqe[0].res, -ECANCELED);
		CHECK_EQ(cqe[1].user_data, 8);
		CHECK_EQ(cqe[1].res, -EINVAL);
	}
	/* The entry left over is consumed by the next call. */
	CHECK_EQ(enter(r.fd, 1, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 1);
	CHECK_EQ(reap(&r, cqe, 8), 1);
	CHECK_EQ(cqe[0].user_data, 9);

	/* A batch ending in an open link runs it; a skipped success posts
	 * nothing, and drain is refused on the ring from then on. */
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_CQE_SKIP_SUCCESS, sqe->user_data = 10;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_LINK, sqe->user_data = 11;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 11);
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->flags = IOSQE_IO_DRAIN, sqe->user_data = 12;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].res, -EOPNOTSUPP);
	ring_exit(&r);

	/* Drain: the drained entry completes after everything before it. */
	if (ring_init(&r, 8, 0))
		return;
	pending = 0;
	for (int i = 0; i < 3; i++) {
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_NOP, sqe->user_data = 20 + i;
		if (i == 2)
			sqe->flags = IOSQE_IO_DRAIN;
	}
	n = submit_wait(&r, pending, 3, cqe);
	CHECK_EQ(n, 3);
	if (n == 3)
		CHECK_EQ(cqe[2].user_data, 22);
	ring_exit(&r);
}

/* More completions than the CQ holds: the rest wait on the overflow list
 * (with the flag set) and arrive, in order, once the user reaps. */
static void test_overflow(void)
{
	struct io_uring_cqe cqe[16];
	struct ring r;
	unsigned int seen = 0;

	if (ring_init(&r, 4, 0))
		return;
	for (int round = 0; round < 3; round++) {
		unsigned int pending = 0;

		for (int i = 0; i < 4; i++) {
			struct io_uring_sqe *sqe = get_sqe(&r, &pending);

			sqe->opcode = IORING_OP_NOP;
			sqe->user_data = round * 4 + i;
		}
		publish(&r, pending);
		CHECK_EQ(enter(r.fd, 4, 0, 0, NULL, 0), 4);
	}
	CHECK_EQ(*r.cq_tail - *r.cq_head, 8);
	CHECK(*r.sq_flags & IORING_SQF_CQ_OVERFLOW);
	/* The ring file is readable while CQEs wait, writable while the SQ
	 * has room. */
	struct pollfd pfd = {r.fd, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, POLLIN | POLLOUT);
	CHECK_EQ(*r.cq_overflow, 0);
	while (seen < 12) {
		int n = reap(&r, cqe, 16);

		for (int i = 0; i < n; i++)
			CHECK_EQ(cqe[i].user_data, seen + i);
		seen += n;
		if (!n && enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0) < 0)
			break;
	}
	CHECK_EQ(seen, 12);
	CHECK(!(*r.sq_flags & IORING_SQF_CQ_OVERFLOW));
	pfd.revents = 0;
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, POLLOUT);
	ring_exit(&r);
}

struct ts64 {
	int64_t tv_sec, tv_nsec;
};

static struct io_uring_sqe *prep_timeout(struct ring *r, unsigned int *pending, struct ts64 *ts, unsigned int count,
					 unsigned int flags, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = IORING_OP_TIMEOUT;
	sqe->fd = -1;
	sqe->addr = (uintptr_t)ts;
	sqe->len = 1;
	sqe->off = count;
	sqe->timeout_flags = flags;
	sqe->user_data = user_data;
	return sqe;
}

/* Timeouts: expiry, a count of other completions, removal, a new time,
 * multishot expiries, and a link behind one; a wait ends when one
 * fires. */
static void test_timeouts(void)
{
	struct ts64 soon = {0, 10 * 1000 * 1000}, later = {30, 0};
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct ring r;
	int n;

	if (ring_init(&r, 8, 0))
		return;
	/* A pure timer; the wait for two CQEs ends when it fires. Only a
	 * firing after the wait began ends it: a host that stalls the guest
	 * past the timer between submission and wait leaves the wait to its
	 * own time-out, which bounds it. */
	struct ts64 bound = {20, 0};
	struct io_uring_getevents_arg bounded = {0, 0, 0, (uint64_t)(uintptr_t)&bound};
	prep_timeout(&r, &pending, &soon, 0, 0, 1);
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 2, IORING_ENTERF_GET_EVENTS | IORING_ENTERF_EXT_ARG, &bounded, sizeof(bounded)),
		 1);
	n = reap(&r, cqe, 8);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 1);
	CHECK_EQ(cqe[0].res, -ETIME);

	/* A count of two is met by two other completions, not its own. */
	pending = 0;
	prep_timeout(&r, &pending, &later, 2, 0, 2);
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->user_data = 3;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP, sqe->user_data = 4;
	n = submit_wait(&r, pending, 3, cqe);
	CHECK_EQ(n, 3);
	if (n == 3) {
		CHECK_EQ(cqe[2].user_data, 2);
		CHECK_EQ(cqe[2].res, 0);
	}

	/* Removal: the timeout ends with -ECANCELED. */
	pending = 0;
	prep_timeout(&r, &pending, &later, 0, 0, 5);
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_TIMEOUT_REMOVE, sqe->fd = -1, sqe->addr = 5, sqe->user_data = 6;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	for (int i = 0; i < n; i++)
		CHECK_EQ(cqe[i].res, cqe[i].user_data == 5 ? -ECANCELED : 0);

	/* A new, shorter time for a pending timeout. */
	pending = 0;
	prep_timeout(&r, &pending, &later, 0, 0, 7);
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_TIMEOUT_REMOVE, sqe->fd = -1, sqe->addr = 7, sqe->user_data = 8;
	sqe->timeout_flags = IORING_TIMEOUTF_UPDATE, sqe->addr2 = (uintptr_t)&soon;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	if (n == 2) {
		CHECK_EQ(cqe[0].user_data, 8);
		CHECK_EQ(cqe[0].res, 0);
		CHECK_EQ(cqe[1].user_data, 7);
		CHECK_EQ(cqe[1].res, -ETIME);
	}

	/* Multishot with a count of three: two expiries with "more", then
	 * the last one without. */
	pending = 0;
	prep_timeout(&r, &pending, &soon, 3, IORING_TIMEOUTF_MULTISHOT, 9);
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), 1);
	n = 0;
	while (n < 3) {
		if (enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0) < 0)
			break;
		n += reap(&r, cqe + n, 8 - n);
	}
	CHECK_EQ(n, 3);
	if (n == 3) {
		CHECK_EQ(cqe[0].res, -ETIME);
		CHECK_EQ(cqe[0].flags, IORING_CQEF_MORE);
		CHECK_EQ(cqe[1].flags, IORING_CQEF_MORE);
		CHECK_EQ(cqe[2].flags, 0);
		CHECK_EQ(cqe[2].user_data, 9);
	}

	/* An expiry fails the link behind it unless told it succeeds. */
	for (int ok = 0; ok < 2; ok++) {
		pending = 0;
		sqe = prep_timeout(&r, &pending, &soon, 0, ok ? IORING_TIMEOUTF_ETIME_SUCCESS : 0, 10);
		sqe->flags = IOSQE_IO_LINK;
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_NOP, sqe->user_data = 11;
		n = submit_wait(&r, pending, 2, cqe);
		CHECK_EQ(n, 2);
		if (n == 2) {
			CHECK_EQ(cqe[0].res, -ETIME);
			CHECK_EQ(cqe[1].res, ok ? 0 : -ECANCELED);
		}
	}

	/* Closing the ring takes a pending timeout with it. */
	pending = 0;
	prep_timeout(&r, &pending, &later, 0, 0, 12);
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), 1);
	ring_exit(&r);
}

static void fill(char *p, size_t n, int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (char)(seed + i * 7);
}

/* Reads and writes on tmpfs: plain, vectored and fixed-buffer forms on
 * registered files, at an offset and at the file position, then fsync;
 * a linked write, fsync and read run in order. */
static void test_file_io(int fd)
{
	static char wbuf[3][4096] __attribute__((aligned(4096)));
	static char rbuf[3][4096] __attribute__((aligned(4096)));
	struct iovec bufs[2] = {{wbuf[0], 4096}, {rbuf[0], 4096}};
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	unsigned int pending;
	int files[2] = {-1, fd};
	struct ring r;
	int n;

	if (ring_init(&r, 8, 0))
		return;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES, files, 2), 0);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_FILES, files, 2), EBUSY);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_BUFFERS, bufs, 2), 0);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_BUFFERS, bufs, 2), EBUSY);
	int ring_files[1] = {r.fd};
	struct ring r2;
	if (!ring_init(&r2, 2, 0)) {
		CHECK_ERR(reg(r2.fd, IORING_REGISTER_FILES, ring_files, 1), EBADF);
		ring_exit(&r2);
	}

	/* Fixed write of buffer 0 at offset 0, fixed read into buffer 1. */
	fill(wbuf[0], 4096, 1);
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_WRITE_FIXED, sqe->flags = IOSQE_FIXED_FILE | IOSQE_IO_LINK, sqe->fd = 1;
	sqe->addr = (uintptr_t)wbuf[0], sqe->len = 4096, sqe->buf_index = 0, sqe->user_data = 1;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_FSYNC, sqe->flags = IOSQE_FIXED_FILE | IOSQE_IO_LINK, sqe->fd = 1, sqe->user_data = 2;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ_FIXED, sqe->flags = IOSQE_FIXED_FILE, sqe->fd = 1;
	sqe->addr = (uintptr_t)rbuf[0] + 100, sqe->len = 3996, sqe->off = 100, sqe->buf_index = 1, sqe->user_data = 3;
	n = submit_wait(&r, pending, 3, cqe);
	CHECK_EQ(n, 3);
	if (n == 3) {
		CHECK_EQ(cqe[0].user_data, 1);
		CHECK_EQ(cqe[0].res, 4096);
		CHECK_EQ(cqe[1].user_data, 2);
		CHECK_EQ(cqe[1].res, 0);
		CHECK_EQ(cqe[2].user_data, 3);
		CHECK_EQ(cqe[2].res, 3996);
	}
	CHECK(memcmp(rbuf[0] + 100, wbuf[0] + 100, 3996) == 0);
	/* A range outside the registered buffer. */
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ_FIXED, sqe->fd = fd, sqe->addr = (uintptr_t)rbuf[0] + 1, sqe->len = 4096;
	sqe->buf_index = 1;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].res, -EFAULT);

	/* Vectored write of three pieces at 4096, vectored read back. */
	struct iovec wv[3] = {{wbuf[0], 100}, {wbuf[1], 4096}, {wbuf[2], 50}};
	struct iovec rv[3] = {{rbuf[0], 2000}, {rbuf[1], 2000}, {rbuf[2], 246}};
	fill(wbuf[1], 4096, 2);
	fill(wbuf[2], 4096, 3);
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_WRITEV, sqe->fd = fd, sqe->addr = (uintptr_t)wv, sqe->len = 3, sqe->off = 4096;
	sqe->flags = IOSQE_IO_LINK;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READV, sqe->fd = fd, sqe->addr = (uintptr_t)rv, sqe->len = 3, sqe->off = 4096;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	if (n == 2) {
		CHECK_EQ(cqe[0].res, 4246);
		CHECK_EQ(cqe[1].res, 4246);
	}
	char expect[4246], got[4246];
	memcpy(expect, wbuf[0], 100);
	memcpy(expect + 100, wbuf[1], 4096);
	memcpy(expect + 4196, wbuf[2], 50);
	memcpy(got, rbuf[0], 2000);
	memcpy(got + 2000, rbuf[1], 2000);
	memcpy(got + 4000, rbuf[2], 246);
	CHECK(memcmp(expect, got, sizeof(got)) == 0);

	/* Offset -1 uses and advances the file position; past the end a
	 * read returns what is there. */
	CHECK_EQ(lseek(fd, 8000, SEEK_SET), 8000);
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ, sqe->fd = fd, sqe->addr = (uintptr_t)rbuf[2], sqe->len = 4096;
	sqe->off = (uint64_t)-1;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].res, 4096 + 4246 - 8000);
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 4096 + 4246);
	CHECK(memcmp(rbuf[2], expect + 8000 - 4096, 4096 + 4246 - 8000) == 0);

	/* A failed read in a link cancels the write behind it. */
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ, sqe->fd = 9999, sqe->addr = (uintptr_t)rbuf[0], sqe->len = 10;
	sqe->flags = IOSQE_IO_LINK, sqe->user_data = 30;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_WRITE, sqe->fd = fd, sqe->addr = (uintptr_t)wbuf[0], sqe->len = 10;
	sqe->off = 100000, sqe->user_data = 31;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	if (n == 2) {
		CHECK_EQ(cqe[0].res, -EBADF);
		CHECK_EQ(cqe[1].res, -ECANCELED);
	}
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_size == 4096 + 4246);

	/* Replacing a registered file and emptying the table. */
	int upd[1] = {-1};
	struct io_uring_rsrc_update up = {1, 0, (uint64_t)(uintptr_t)upd};
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES_UPDATE, &up, 1), 1);
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ, sqe->flags = IOSQE_FIXED_FILE, sqe->fd = 1;
	sqe->addr = (uintptr_t)rbuf[0], sqe->len = 10;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].res, -EBADF);
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_FILES, NULL, 0), 0);
	CHECK_ERR(reg(r.fd, IORING_UNREGISTER_FILES, NULL, 0), ENXIO);
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_BUFFERS, NULL, 0), 0);
	ring_exit(&r);
}

/* One fixed read of len bytes at off into addr through buffer index idx
 * of ring r; its result. */
static int read_fixed(struct ring *r, int fd, void *addr, unsigned int len, uint64_t off, unsigned int idx)
{
	struct io_uring_cqe cqe[1];
	unsigned int pending = 0;
	struct io_uring_sqe *sqe = get_sqe(r, &pending);

	sqe->opcode = IORING_OP_READ_FIXED, sqe->fd = fd, sqe->addr = (uintptr_t)addr, sqe->len = len;
	sqe->off = off, sqe->buf_index = idx;
	return submit_wait(r, pending, 1, cqe) == 1 ? cqe[0].res : -1000;
}

/* A ring without buffers takes another's whole table, named by descriptor
 * or by registered index: both rings then read into the same pages, which
 * stay usable through the copy after the first ring lets its table go and
 * ends. The refusals come in their order. */
static void test_clone_buffers(int fd)
{
	static char buf[2][4096] __attribute__((aligned(4096)));
	static char data[4096];
	struct iovec bufs[3] = {{buf[0], 4096}, {NULL, 0}, {buf[1], 4096}};
	struct ring src, dst, other, empty;

	if (ring_init(&src, 4, 0))
		return;
	if (ring_init(&dst, 4, 0) || ring_init(&other, 4, 0) || ring_init(&empty, 4, 0)) {
		CHECK(0);
		return;
	}
	fill(data, sizeof(data), 7);
	CHECK_EQ(pwrite(fd, data, sizeof(data), 200000), (ssize_t)sizeof(data));
	CHECK_EQ(reg(src.fd, IORING_REGISTER_BUFFERS, bufs, 3), 0);

	struct io_uring_clone_buffers c = {.src_fd = (uint32_t)src.fd};
	struct io_uring_clone_buffers bad_flags = {.src_fd = (uint32_t)src.fd, .flags = 2};
	struct io_uring_clone_buffers bad_pad = {.src_fd = (uint32_t)src.fd, .pad = {0, 0, 0, 0, 0, 1}};
	struct io_uring_clone_buffers from_empty = {.src_fd = (uint32_t)empty.fd};
	struct io_uring_clone_buffers from_file = {.src_fd = (uint32_t)fd};
	struct io_uring_clone_buffers from_nothing = {.src_fd = 9999};
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &c, 2), EINVAL);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, NULL, 1), EINVAL);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, (void *)8, 1), EFAULT);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &bad_flags, 1), EINVAL);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &bad_pad, 1), EINVAL);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &from_empty, 1), ENXIO);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &from_file, 1), EOPNOTSUPP);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &from_nothing, 1), EBADF);
	/* A ring with a table of its own is refused before anything else. */
	CHECK_ERR(reg(src.fd, IORING_REGISTER_CLONE_BUFFERS, &bad_flags, 1), EBUSY);

	CHECK_EQ(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &c, 1), 0);
	CHECK_ERR(reg(dst.fd, IORING_REGISTER_CLONE_BUFFERS, &c, 1), EBUSY);
	/* The copy's index 2 is the source's third buffer; the empty slot
	 * stays empty. */
	memset(buf[1], 0, 4096);
	CHECK_EQ(read_fixed(&dst, fd, buf[1], 4096, 200000, 2), 4096);
	CHECK(memcmp(buf[1], data, 4096) == 0);
	CHECK_EQ(read_fixed(&dst, fd, buf[0], 16, 200000, 1), -EFAULT);

	/* By registered index, with the flag. */
	struct io_uring_rsrc_update ru = {~0u, 0, (uint64_t)src.fd};
	CHECK_EQ(reg(src.fd, IORING_REGISTER_RING_FDS, &ru, 1), 1);
	struct io_uring_clone_buffers by_index = {.src_fd = ru.offset, .flags = IORING_REGISTER_SRC_REGISTERED};
	CHECK_EQ(reg(other.fd, IORING_REGISTER_CLONE_BUFFERS, &by_index, 1), 0);
	struct io_uring_rsrc_update unreg = {ru.offset, 0, 0};
	CHECK_EQ(reg(src.fd, IORING_UNREGISTER_RING_FDS, &unreg, 1), 1);

	/* The source lets go and ends; the copies keep the pages. */
	CHECK_EQ(reg(src.fd, IORING_UNREGISTER_BUFFERS, NULL, 0), 0);
	ring_exit(&src);
	memset(buf[0], 0, 4096);
	CHECK_EQ(read_fixed(&dst, fd, buf[0], 4096, 200000, 0), 4096);
	CHECK(memcmp(buf[0], data, 4096) == 0);
	memset(buf[0], 0, 4096);
	CHECK_EQ(read_fixed(&other, fd, buf[0] + 100, 1000, 200100, 0), 1000);
	CHECK(memcmp(buf[0] + 100, data + 100, 1000) == 0);
	CHECK_EQ(reg(dst.fd, IORING_UNREGISTER_BUFFERS, NULL, 0), 0);
	ring_exit(&dst);
	ring_exit(&other);
	ring_exit(&empty);
}

/* Files put into free slots of a sparse table by a ring operation,
 * within the allocation range, and a freed slot used first again. */
static void test_files_update(int fd)
{
	struct io_uring_rsrc_register rr = {4, IORING_RSRC_REGISTER_SPARSE, 0, 0, 0};
	struct io_uring_file_index_range range = {1, 2, 0};
	struct io_uring_cqe cqe[4];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	char buf[16];
	int fds[3] = {fd, fd, fd};
	struct ring r;
	int n;

	if (ring_init(&r, 4, 0))
		return;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES2, &rr, sizeof(rr)), 0);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILE_ALLOC_RANGE, &range, 0), 0);
	range.off = 3;
	CHECK_ERR(reg(r.fd, IORING_REGISTER_FILE_ALLOC_RANGE, &range, 0), EINVAL);

	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_FILES_UPDATE, sqe->fd = -1, sqe->off = IORING_FILE_INDEX_AUTO;
	sqe->addr = (uintptr_t)fds, sqe->len = 3;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].res, 2);
	CHECK_EQ(fds[0], 1);
	CHECK_EQ(fds[1], 2);
	CHECK_EQ(fds[2], fd);

	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ, sqe->flags = IOSQE_FIXED_FILE, sqe->fd = 2;
	sqe->addr = (uintptr_t)buf, sqe->len = sizeof(buf), sqe->user_data = 10;
	int empty[1] = {-1};
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_FILES_UPDATE, sqe->fd = -1, sqe->off = 1, sqe->addr = (uintptr_t)empty, sqe->len = 1;
	sqe->user_data = 11;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	for (int i = 0; i < n; i++)
		CHECK_EQ(cqe[i].res, cqe[i].user_data == 10 ? (int)sizeof(buf) : 1);
	int again[1] = {fd};
	pending = 0;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_FILES_UPDATE, sqe->fd = -1, sqe->off = IORING_FILE_INDEX_AUTO;
	sqe->addr = (uintptr_t)again, sqe->len = 1;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_FILES_UPDATE, sqe->fd = -1, sqe->off = 0, sqe->len = 0, sqe->user_data = 1;
	n = submit_wait(&r, pending, 2, cqe);
	CHECK_EQ(n, 2);
	if (n == 2) {
		CHECK_EQ(cqe[0].res, 1);
		CHECK_EQ(cqe[1].res, -EINVAL);
	}
	CHECK_EQ(again[0], 1);
	ring_exit(&r);
}

/* A ring in user memory, without a descriptor, entered by its registered
 * index. */
static void test_user_memory(void)
{
	struct io_uring_params p;
	unsigned char *hdr = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct io_uring_sqe *sqes = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	long idx;

	memset(&p, 0, sizeof(p));
	p.flags = IORING_SETUPF_USER_MEMORY | IORING_SETUPF_NO_RING_FD;
	p.cq_off.user_addr = (uintptr_t)hdr + 0x800;
	p.sq_off.user_addr = (uintptr_t)sqes;
	CHECK_ERR(setup(4, &p), EINVAL);
	p.cq_off.user_addr = (uintptr_t)hdr;
	idx = setup(4, &p);
	CHECK(idx >= 0 && idx < 16);
	if (idx < 0)
		return;
	CHECK_EQ(p.cq_off.user_addr, (uintptr_t)hdr);
	unsigned int *sq_tail = (unsigned int *)(hdr + p.sq_off.tail);
	unsigned int *array = (unsigned int *)(hdr + p.sq_off.array);
	memset(&sqes[0], 0, sizeof(sqes[0]));
	sqes[0].opcode = IORING_OP_NOP;
	sqes[0].user_data = 77;
	array[0] = 0;
	__atomic_store_n(sq_tail, 1, __ATOMIC_RELEASE);
	CHECK_EQ(enter((int)idx, 1, 1, IORING_ENTERF_GET_EVENTS | IORING_ENTERF_REGISTERED_RING, NULL, 0), 1);
	struct io_uring_cqe *cqe = (struct io_uring_cqe *)(hdr + p.cq_off.cqes);
	CHECK_EQ(*(unsigned int *)(hdr + p.cq_off.tail), 1);
	CHECK_EQ(cqe[0].user_data, 77);
	/* Unregistering the index drops the ring. */
	struct io_uring_rsrc_update up = {(unsigned int)idx, 0, 0};
	CHECK_EQ(reg((int)idx, IORING_UNREGISTER_RING_FDS | IORING_REGISTER_USE_REGISTERED_RING, &up, 1), 1);
	CHECK_ERR(enter((int)idx, 0, 0, IORING_ENTERF_REGISTERED_RING, NULL, 0), EBADF);
	munmap(hdr, 8192);
	munmap(sqes, 4096);

	/* A ring descriptor registered at any free slot. */
	struct ring r;
	if (ring_init(&r, 2, 0))
		return;
	struct io_uring_rsrc_update ru = {~0u, 0, (uint64_t)r.fd};
	CHECK_EQ(reg(r.fd, IORING_REGISTER_RING_FDS, &ru, 1), 1);
	CHECK(ru.offset < 16);
	struct io_uring_rsrc_update bad = {16, 0, (uint64_t)r.fd};
	CHECK_ERR(reg(r.fd, IORING_REGISTER_RING_FDS, &bad, 1), EINVAL);
	CHECK_EQ(enter((int)ru.offset, 0, 0, IORING_ENTERF_REGISTERED_RING, NULL, 0), 0);
	ring_exit(&r);
}

/* The ring modes: wide entries, no index array, completions run only by
 * the one submitter, the task-run hint; each runs a no-op and a write
 * that goes through the worker. A ring made disabled refuses entries
 * until it is enabled. */
static void test_modes(int fd)
{
	static const unsigned int modes[] = {
		IORING_SETUPF_CQE32,
		IORING_SETUPF_SQE128,
		IORING_SETUPF_NO_SQ_ARRAY,
		IORING_SETUPF_LOCAL_TASKRUN | IORING_SETUPF_ONE_SUBMITTER,
		IORING_SETUPF_LOCAL_TASKRUN | IORING_SETUPF_ONE_SUBMITTER | IORING_SETUPF_TASKRUN_HINT,
		IORING_SETUPF_NO_IPI,
	};
	static char buf[512];

	for (unsigned int m = 0; m < sizeof(modes) / sizeof(modes[0]); m++) {
		unsigned int flags = modes[m];
		unsigned int sqe_size = (flags & IORING_SETUPF_SQE128) ? 128 : 64;
		unsigned int cqe_size = (flags & IORING_SETUPF_CQE32) ? 32 : 16;
		struct io_uring_params p;
		int rfd;

		memset(&p, 0, sizeof(p));
		p.flags = flags;
		rfd = (int)setup(4, &p);
		if (rfd < 0) {
			fprintf(stderr, "mode %#x: setup errno %d\n", flags, errno);
			utest_failures++;
			continue;
		}
		size_t ring_len = p.cq_off.cqes + p.cq_entries * cqe_size +
				  ((flags & IORING_SETUPF_NO_SQ_ARRAY) ? 0 : 64 + p.sq_entries * 4);
		unsigned char *ring = mmap(NULL, ring_len, PROT_READ | PROT_WRITE, MAP_SHARED, rfd, 0);
		unsigned char *sqes = mmap(NULL, p.sq_entries * sqe_size, PROT_READ | PROT_WRITE, MAP_SHARED, rfd,
					   IORING_MMAP_SQES);
		CHECK(ring != MAP_FAILED && sqes != MAP_FAILED);
		if (ring == MAP_FAILED || sqes == MAP_FAILED) {
			close(rfd);
			continue;
		}
		unsigned int *tail = (unsigned int *)(ring + p.sq_off.tail);
		for (unsigned int i = 0; i < 2; i++) {
			struct io_uring_sqe *sqe = (struct io_uring_sqe *)(sqes + i * sqe_size);

			memset(sqe, 0, sqe_size);
			sqe->opcode = i ? IORING_OP_WRITE : IORING_OP_NOP;
			sqe->fd = fd;
			sqe->addr = (uintptr_t)buf;
			sqe->len = sizeof(buf);
			sqe->off = 200000;
			sqe->user_data = 40 + i;
			if (!(flags & IORING_SETUPF_NO_SQ_ARRAY))
				((unsigned int *)(ring + p.sq_off.array))[i] = i;
		}
		__atomic_store_n(tail, 2, __ATOMIC_RELEASE);
		CHECK_EQ(enter(rfd, 2, 2, IORING_ENTERF_GET_EVENTS, NULL, 0), 2);
		CHECK_EQ(*(unsigned int *)(ring + p.cq_off.tail), 2);
		/* The write may finish in a worker before the no-op is posted:
		 * each result goes by its user_data. */
		for (unsigned int i = 0; i < 2; i++) {
			struct io_uring_cqe *cqe = (struct io_uring_cqe *)(ring + p.cq_off.cqes + i * cqe_size);

			CHECK_EQ(cqe->res, cqe->user_data == 41 ? (int)sizeof(buf) : 0);
			if (flags & IORING_SETUPF_CQE32)
				CHECK_EQ(cqe->big_cqe[0] | cqe->big_cqe[1], 0);
		}
		CHECK(!(*(unsigned int *)(ring + p.sq_off.flags) & IORING_SQF_TASKRUN));
		munmap(ring, ring_len);
		munmap(sqes, p.sq_entries * sqe_size);
		close(rfd);
	}

	struct ring r;
	if (ring_init(&r, 4, IORING_SETUPF_DISABLED))
		return;
	unsigned int pending = 0;
	get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
	publish(&r, pending);
	CHECK_ERR(enter(r.fd, 1, 0, 0, NULL, 0), EBADFD);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_ENABLE_RINGS, &r, 0), EINVAL);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_ENABLE_RINGS, NULL, 0), 0);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_ENABLE_RINGS, NULL, 0), EBADFD);
	CHECK_EQ(enter(r.fd, 1, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 1);
	ring_exit(&r);
}

/* A child that exits or executes a new program with work queued on a
 * ring its parent made: its requests end with it, and the parent's ring
 * goes on working. */
static void test_fork_exec(void)
{
	struct ts64 later = {30, 0};
	struct io_uring_cqe cqe[4];
	struct ring r;
	unsigned int pending = 0;

	if (ring_init(&r, 4, 0))
		return;
	for (int how = 0; how < 2; how++) {
		pid_t pid = fork();

		if (pid == 0) {
			unsigned int n = 0;

			prep_timeout(&r, &n, &later, 0, 0, 90);
			publish(&r, n);
			if (enter(r.fd, n, 0, 0, NULL, 0) != 1)
				_exit(1);
			if (how) {
				execl("/bin/true", "true", (char *)NULL);
				_exit(2);
			}
			_exit(0);
		}
		int status = -1;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	pending = 0;
	get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
	int n = submit_wait(&r, pending, 1, cqe);
	CHECK(n >= 1);
	ring_exit(&r);
}

/* Reaps want CQEs into out, waiting at most 20 s for each; the number
 * reaped. */
static int wait_cqes(struct ring *r, int want, struct io_uring_cqe *out)
{
	struct ts64 bound = {20, 0};
	struct io_uring_getevents_arg arg = {0, 0, 0, (uint64_t)(uintptr_t)&bound};
	int n = reap(r, out, want);

	while (n < want) {
		if (enter(r->fd, 0, 1, IORING_ENTERF_GET_EVENTS | IORING_ENTERF_EXT_ARG, &arg, sizeof(arg)) < 0)
			break;
		n += reap(r, out + n, want - n);
	}
	return n;
}

static struct io_uring_cqe *find_cqe(struct io_uring_cqe *cqe, int n, uint64_t user_data)
{
	for (int i = 0; i < n; i++)
		if (cqe[i].user_data == user_data)
			return &cqe[i];
	return NULL;
}

/* The result of the CQE with this user_data, or -9999 when none came. */
static int res_of(struct io_uring_cqe *cqe, int n, uint64_t user_data)
{
	struct io_uring_cqe *c = find_cqe(cqe, n, user_data);

	return c ? c->res : -9999;
}

static struct io_uring_sqe *prep_op(struct ring *r, unsigned int *pending, uint8_t opcode, int fd, uint64_t user_data)
{
	struct io_uring_sqe *sqe = get_sqe(r, pending);

	sqe->opcode = opcode;
	sqe->fd = fd;
	sqe->user_data = user_data;
	return sqe;
}

static struct io_uring_sqe *prep_poll(struct ring *r, unsigned int *pending, int fd, uint32_t events,
				      unsigned int flags, uint64_t user_data)
{
	struct io_uring_sqe *sqe = prep_op(r, pending, IORING_OP_POLL_ADD, fd, user_data);

	sqe->poll32_events = events;
	sqe->len = flags;
	return sqe;
}

static struct io_uring_sqe *prep_cancel(struct ring *r, unsigned int *pending, uint64_t target, unsigned int flags,
					int fd, uint64_t user_data)
{
	struct io_uring_sqe *sqe = prep_op(r, pending, IORING_OP_ASYNC_CANCEL, fd, user_data);

	sqe->addr = target;
	sqe->cancel_flags = flags;
	return sqe;
}

/* Submits what is pending without waiting. */
static void submit(struct ring *r, unsigned int *pending)
{
	publish(r, *pending);
	CHECK_EQ(enter(r->fd, *pending, 0, 0, NULL, 0), *pending);
	*pending = 0;
}

/* Poll requests: a ready file completes at once, an empty pipe when
 * written, multishot once per edge with IORING_CQEF_MORE until removed,
 * removal and update with their argument checks, and a read of an empty
 * pipe waits for readiness instead of a worker. */
static void test_poll(void)
{
	struct io_uring_cqe cqe[16];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct ring r;
	int p[2], n;
	char c;

	if (ring_init(&r, 16, 0))
		return;
	CHECK_EQ(pipe(p), 0);

	/* Ready now: the write end is writable. */
	prep_poll(&r, &pending, p[1], POLLOUT, 0, 1);
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 1);
	CHECK(cqe[0].res & POLLOUT);
	CHECK(!(cqe[0].flags & IORING_CQEF_MORE));

	/* Armed on an empty pipe until it is written. */
	pending = 0;
	prep_poll(&r, &pending, p[0], POLLIN, 0, 2);
	prep_op(&r, &pending, IORING_OP_NOP, -1, 3);
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 3);
	CHECK_EQ(write(p[1], "x", 1), 1);
	n = wait_cqes(&r, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 2);
	CHECK_EQ(cqe[0].res & (POLLIN | POLLOUT), POLLIN);
	CHECK_EQ(read(p[0], &c, 1), 1);

	/* Multishot: one completion per edge, each with MORE. */
	pending = 0;
	prep_poll(&r, &pending, p[0], POLLIN, IORING_POLLF_ADD_MULTI, 4);
	submit(&r, &pending);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(write(p[1], "y", 1), 1);
		n = wait_cqes(&r, 1, cqe);
		CHECK_EQ(n, 1);
		CHECK_EQ(cqe[0].user_data, 4);
		CHECK(cqe[0].res & POLLIN);
		CHECK(cqe[0].flags & IORING_CQEF_MORE);
		CHECK_EQ(read(p[0], &c, 1), 1);
	}

	/* Removal: the table of argument checks, then the removal itself. */
	static const struct {
		unsigned int len;
		uint64_t off;
		uint32_t events;
		uint64_t target;
		int res;
	} removes[] = {
		{IORING_POLLF_ADD_MULTI, 0, 0, 4, -EINVAL}, /* multishot alone */
		{0, 99, 0, 4, -EINVAL},			   /* new user_data without the flag */
		{0, 0, POLLIN, 4, -EINVAL},		   /* events without the flag */
		{8, 0, 0, 4, -EINVAL},			   /* unknown flag */
		{0, 0, 0, 12345, -ENOENT},		   /* no such poll */
	};
	for (unsigned int i = 0; i < sizeof(removes) / sizeof(removes[0]); i++) {
		pending = 0;
		sqe = prep_op(&r, &pending, IORING_OP_POLL_REMOVE, -1, 50 + i);
		sqe->addr = removes[i].target;
		sqe->len = removes[i].len;
		sqe->off = removes[i].off;
		sqe->poll32_events = removes[i].events;
		n = submit_wait(&r, pending, 1, cqe);
		CHECK_EQ(n, 1);
		CHECK_EQ(res_of(cqe, n, 50 + i), removes[i].res);
	}
	pending = 0;
	sqe = prep_op(&r, &pending, IORING_OP_POLL_REMOVE, -1, 5);
	sqe->addr = 4;
	submit(&r, &pending);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 5), 0);
	CHECK_EQ(res_of(cqe, n, 4), -ECANCELED);
	CHECK(find_cqe(cqe, n, 4) && !(find_cqe(cqe, n, 4)->flags & IORING_CQEF_MORE));

	/* Update: an armed wait for input becomes one for output under a new
	 * user_data, and completes at once as the pipe is writable. */
	pending = 0;
	prep_poll(&r, &pending, p[1], POLLIN, 0, 6);
	submit(&r, &pending);
	sqe = prep_op(&r, &pending, IORING_OP_POLL_REMOVE, -1, 7);
	sqe->addr = 6;
	sqe->off = 8;
	sqe->poll32_events = POLLOUT;
	sqe->len = IORING_POLLF_UPDATE_EVENTS | IORING_POLLF_UPDATE_USER_DATA;
	submit(&r, &pending);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 7), 0);
	CHECK(res_of(cqe, n, 8) > 0 && (res_of(cqe, n, 8) & POLLOUT));

	/* A bad poll entry. */
	pending = 0;
	sqe = prep_poll(&r, &pending, p[0], POLLIN, 0, 9);
	sqe->addr = 1;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(res_of(cqe, n, 9), -EINVAL);

	/* A read forced into the pool on an empty pipe waits on readiness:
	 * a later write completes it. */
	char buf[8];

	pending = 0;
	sqe = prep_op(&r, &pending, IORING_OP_READ, p[0], 10);
	sqe->flags = IOSQE_ASYNC;
	sqe->addr = (uintptr_t)buf;
	sqe->len = sizeof(buf);
	sqe->off = -1ull;
	submit(&r, &pending);
	CHECK_EQ(write(p[1], "hello", 5), 5);
	n = wait_cqes(&r, 1, cqe);
	CHECK_EQ(res_of(cqe, n, 10), 5);

	/* Closing a ring with polls still armed ends them. */
	pending = 0;
	prep_poll(&r, &pending, p[0], POLLIN, 0, 11);
	prep_poll(&r, &pending, p[0], POLLIN, IORING_POLLF_ADD_MULTI, 12);
	submit(&r, &pending);
	close(p[0]);
	close(p[1]);
	ring_exit(&r);
}

/* Cancellation by user_data, file, opcode and all, from an entry and
 * through registration, with the argument checks and the link rule. */
static void test_cancel(void)
{
	struct ts64 later = {30, 0};
	struct io_uring_cqe cqe[16];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct ring r;
	int a[2], b[2], n;

	if (ring_init(&r, 16, 0))
		return;
	CHECK_EQ(pipe(a), 0);
	CHECK_EQ(pipe(b), 0);

	/* By user_data: a poll and a timeout. */
	prep_poll(&r, &pending, a[0], POLLIN, 0, 1);
	prep_timeout(&r, &pending, &later, 0, 0, 2);
	submit(&r, &pending);
	prep_cancel(&r, &pending, 1, 0, -1, 3);
	prep_cancel(&r, &pending, 2, 0, -1, 4);
	prep_cancel(&r, &pending, 777, 0, -1, 5);
	submit(&r, &pending);
	n = wait_cqes(&r, 5, cqe);
	CHECK_EQ(n, 5);
	CHECK_EQ(res_of(cqe, n, 1), -ECANCELED);
	CHECK_EQ(res_of(cqe, n, 2), -ECANCELED);
	CHECK_EQ(res_of(cqe, n, 3), 0);
	CHECK_EQ(res_of(cqe, n, 4), 0);
	CHECK_EQ(res_of(cqe, n, 5), -ENOENT);

	/* A failed cancel fails what is linked after it. */
	sqe = prep_cancel(&r, &pending, 778, 0, -1, 6);
	sqe->flags = IOSQE_IO_LINK;
	prep_op(&r, &pending, IORING_OP_NOP, -1, 7);
	n = submit_wait(&r, pending, 2, cqe);
	pending = 0;
	if (n < 2)
		n += wait_cqes(&r, 2 - n, cqe + n);
	CHECK_EQ(res_of(cqe, n, 6), -ENOENT);
	CHECK_EQ(res_of(cqe, n, 7), -ECANCELED);

	/* By file, by opcode, by opcode and user_data, and all. Two polls on
	 * pipe a, one on pipe b, and a timeout. */
	static const struct {
		unsigned int flags;
		int on_b;
		uint8_t opcode;
		uint64_t target;
		int res;
		int cancelled; /* bit i: the i-th armed request ended */
	} cases[] = {
		{IORING_CANCELF_FD | IORING_CANCELF_ALL, 0, 0, 0, 2, 0x3},
		{IORING_CANCELF_FD, 1, 0, 0, 0, 0x4},
		{IORING_CANCELF_OP | IORING_CANCELF_ALL, 0, IORING_OP_POLL_ADD, 0, 3, 0x7},
		{IORING_CANCELF_OP | IORING_CANCELF_USERDATA, 0, IORING_OP_POLL_ADD, 21, 0, 0x2},
		{IORING_CANCELF_OP | IORING_CANCELF_USERDATA, 0, IORING_OP_POLL_ADD, 23, -ENOENT, 0},
		{IORING_CANCELF_ANY, 0, 0, 0, 4, 0xf},
		{IORING_CANCELF_FD | IORING_CANCELF_ALL | IORING_CANCELF_USERDATA, 0, 0, 21, 1, 0x2},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int want = 0;

		pending = 0;
		prep_poll(&r, &pending, a[0], POLLIN, 0, 20);
		prep_poll(&r, &pending, a[0], POLLIN, 0, 21);
		prep_poll(&r, &pending, b[0], POLLIN, 0, 22);
		prep_timeout(&r, &pending, &later, 0, 0, 23);
		submit(&r, &pending);
		sqe = prep_cancel(&r, &pending, cases[i].target, cases[i].flags, cases[i].on_b ? b[0] : a[0], 30);
		sqe->len = cases[i].opcode;
		submit(&r, &pending);
		for (int j = 0; j < 4; j++)
			want += (cases[i].cancelled >> j) & 1;
		n = wait_cqes(&r, 1 + want, cqe);
		CHECK_EQ(n, 1 + want);
		CHECK_EQ(res_of(cqe, n, 30), cases[i].res);
		for (int j = 0; j < 4; j++)
			CHECK_EQ(find_cqe(cqe, n, 20 + j) != NULL, (cases[i].cancelled >> j) & 1);
		/* Clear what is left before the next case. */
		prep_cancel(&r, &pending, 0, IORING_CANCELF_ANY, -1, 31);
		submit(&r, &pending);
		n = wait_cqes(&r, 1 + 4 - want, cqe);
		CHECK_EQ(n, 1 + 4 - want);
		CHECK_EQ(res_of(cqe, n, 31), 4 - want);
	}
	/* Nothing to cancel: ANY counts 0. */
	prep_cancel(&r, &pending, 0, IORING_CANCELF_ANY, -1, 32);
	n = submit_wait(&r, pending, 1, cqe);
	pending = 0;
	CHECK_EQ(res_of(cqe, n, 32), 0);

	/* Argument checks. */
	static const struct {
		unsigned int flags;
		uint64_t off;
		int fd;
		int res;
	} bad[] = {
		{IORING_CANCELF_FD | IORING_CANCELF_ANY, 0, 0, -EINVAL},
		{IORING_CANCELF_OP | IORING_CANCELF_ANY, 0, -1, -EINVAL},
		{1u << 6, 0, -1, -EINVAL},
		{0, 1, -1, -EINVAL},
		{IORING_CANCELF_FD, 0, 999, -EBADF},
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		sqe = prep_cancel(&r, &pending, 1, bad[i].flags, bad[i].fd, 40 + i);
		sqe->off = bad[i].off;
		n = submit_wait(&r, pending, 1, cqe);
		pending = 0;
		CHECK_EQ(res_of(cqe, n, 40 + i), bad[i].res);
	}

	/* Synchronous cancel through registration. */
	struct io_uring_sync_cancel_reg sc;

	prep_poll(&r, &pending, a[0], POLLIN, 0, 50);
	submit(&r, &pending);
	memset(&sc, 0, sizeof(sc));
	sc.addr = 50;
	sc.timeout.tv_sec = -1;
	sc.timeout.tv_nsec = -1;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_SYNC_CANCEL, &sc, 1), 0);
	n = wait_cqes(&r, 1, cqe);
	CHECK_EQ(res_of(cqe, n, 50), -ECANCELED);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_SYNC_CANCEL, &sc, 1), ENOENT);
	sc.pad[3] = 1;
	CHECK_ERR(reg(r.fd, IORING_REGISTER_SYNC_CANCEL, &sc, 1), EINVAL);
	sc.pad[3] = 0;
	sc.flags = IORING_CANCELF_FD;
	sc.fd = 999;
	CHECK_ERR(reg(r.fd, IORING_REGISTER_SYNC_CANCEL, &sc, 1), EBADF);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_SYNC_CANCEL, &sc, 2), EINVAL);

	close(a[0]);
	close(a[1]);
	close(b[0]);
	close(b[1]);
	ring_exit(&r);
}

static struct io_uring_sqe *prep_link_timeout(struct ring *r, unsigned int *pending, struct ts64 *ts,
					      uint64_t user_data)
{
	struct io_uring_sqe *sqe = prep_timeout(r, pending, ts, 0, 0, user_data);

	sqe->opcode = IORING_OP_LINK_TIMEOUT;
	return sqe;
}

static struct io_uring_sqe *prep_pipe_read(struct ring *r, unsigned int *pending, int fd, char *buf,
					   uint64_t user_data)
{
	struct io_uring_sqe *sqe = prep_op(r, pending, IORING_OP_READ, fd, user_data);

	sqe->addr = (uintptr_t)buf;
	sqe->len = 8;
	sqe->off = -1ull;
	return sqe;
}

/* Linked timeouts: one that fires cancels the request it guards (and
 * what is linked after), one whose request finishes first is cancelled,
 * its time can be changed, and misplaced ones are refused. */
static void test_link_timeouts(void)
{
	struct ts64 soon = {0, 20 * 1000 * 1000}, later = {30, 0};
	struct io_uring_cqe cqe[16];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	char buf[8];
	struct ring r;
	int p[2], n;

	if (ring_init(&r, 16, 0))
		return;
	CHECK_EQ(pipe(p), 0);

	/* Fires: the read waiting on the empty pipe is cancelled, and the
	 * no-op linked after the timeout with it. */
	prep_pipe_read(&r, &pending, p[0], buf, 1)->flags = IOSQE_IO_LINK;
	prep_link_timeout(&r, &pending, &soon, 2)->flags = IOSQE_IO_LINK;
	prep_op(&r, &pending, IORING_OP_NOP, -1, 3);
	submit(&r, &pending);
	n = wait_cqes(&r, 3, cqe);
	CHECK_EQ(n, 3);
	CHECK_EQ(res_of(cqe, n, 1), -ECANCELED);
	CHECK_EQ(res_of(cqe, n, 2), -ETIME);
	CHECK_EQ(res_of(cqe, n, 3), -ECANCELED);

	/* The guarded request finishes first: the timeout is cancelled and
	 * the chain goes on. */
	prep_op(&r, &pending, IORING_OP_NOP, -1, 4)->flags = IOSQE_IO_LINK;
	prep_link_timeout(&r, &pending, &later, 5)->flags = IOSQE_IO_LINK;
	prep_op(&r, &pending, IORING_OP_NOP, -1, 6);
	submit(&r, &pending);
	n = wait_cqes(&r, 3, cqe);
	CHECK_EQ(n, 3);
	CHECK_EQ(res_of(cqe, n, 4), 0);
	CHECK_EQ(res_of(cqe, n, 5), -ECANCELED);
	CHECK_EQ(res_of(cqe, n, 6), 0);

	/* The same with the read completed by a write before the timer. */
	prep_pipe_read(&r, &pending, p[0], buf, 7)->flags = IOSQE_IO_LINK;
	prep_link_timeout(&r, &pending, &later, 8);
	submit(&r, &pending);
	CHECK_EQ(write(p[1], "ab", 2), 2);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 7), 2);
	CHECK_EQ(res_of(cqe, n, 8), -ECANCELED);

	/* A new time for an armed linked timeout. */
	prep_pipe_read(&r, &pending, p[0], buf, 9)->flags = IOSQE_IO_LINK;
	prep_link_timeout(&r, &pending, &later, 10);
	submit(&r, &pending);
	sqe = prep_op(&r, &pending, IORING_OP_TIMEOUT_REMOVE, -1, 11);
	sqe->addr = 10;
	sqe->addr2 = (uintptr_t)&soon;
	sqe->timeout_flags = IORING_TIMEOUTF_UPDATE | IORING_TIMEOUTF_LINK_UPDATE;
	submit(&r, &pending);
	n = wait_cqes(&r, 3, cqe);
	CHECK_EQ(n, 3);
	CHECK_EQ(res_of(cqe, n, 11), 0);
	CHECK_EQ(res_of(cqe, n, 10), -ETIME);
	CHECK_EQ(res_of(cqe, n, 9), -ECANCELED);
	sqe = prep_op(&r, &pending, IORING_OP_TIMEOUT_REMOVE, -1, 12);
	sqe->addr = 10;
	sqe->addr2 = (uintptr_t)&soon;
	sqe->timeout_flags = IORING_TIMEOUTF_UPDATE | IORING_TIMEOUTF_LINK_UPDATE;
	n = submit_wait(&r, pending, 1, cqe);
	pending = 0;
	CHECK_EQ(res_of(cqe, n, 12), -ENOENT);

	/* Misplaced: after another linked timeout, or with a count. */
	prep_op(&r, &pending, IORING_OP_NOP, -1, 13)->flags = IOSQE_IO_LINK;
	prep_link_timeout(&r, &pending, &later, 14)->flags = IOSQE_IO_LINK;
	prep_link_timeout(&r, &pending, &later, 15);
	publish(&r, pending);
	enter(r.fd, pending, 0, 0, NULL, 0);
	pending = 0;
	n = wait_cqes(&r, 3, cqe);
	CHECK_EQ(n, 3);
	CHECK_EQ(res_of(cqe, n, 15), -EINVAL);
	CHECK_EQ(res_of(cqe, n, 13), -ECANCELED);
	CHECK_EQ(res_of(cqe, n, 14), -ECANCELED);
	prep_op(&r, &pending, IORING_OP_NOP, -1, 16)->flags = IOSQE_IO_LINK;
	sqe = prep_link_timeout(&r, &pending, &later, 17);
	sqe->off = 1;
	publish(&r, pending);
	enter(r.fd, pending, 0, 0, NULL, 0);
	pending = 0;
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 17), -EINVAL);
	CHECK_EQ(res_of(cqe, n, 16), -ECANCELED);

	close(p[0]);
	close(p[1]);
	ring_exit(&r);
}

static struct io_uring_sqe *prep_path(struct ring *r, unsigned int *pending, uint8_t opcode, int dfd,
				      const char *path, uint64_t user_data)
{
	struct io_uring_sqe *sqe = prep_op(r, pending, opcode, dfd, user_data);

	sqe->addr = (uintptr_t)path;
	return sqe;
}

/* Submits one entry and returns its result. */
static int run_one(struct ring *r, unsigned int *pending)
{
	struct io_uring_cqe cqe[2];
	int n = submit_wait(r, *pending, 1, cqe);

	*pending = 0;
	return n == 1 ? cqe[0].res : -9999;
}

/* File-system entries on tmpfs: mkdir, open (also into a fixed slot),
 * status, rename, link, symlink, unlink and close, their argument checks,
 * and a chain of them run in order. */
static void test_fs_ops(void)
{
	struct io_uring_rsrc_register rr = {4, IORING_RSRC_REGISTER_SPARSE, 0, 0, 0};
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	unsigned char stx[256];
	char link[16];
	struct ring r;
	int fd, n;

	if (ring_init(&r, 8, 0))
		return;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES2, &rr, sizeof(rr)), 0);

	prep_path(&r, &pending, IORING_OP_MKDIRAT, AT_FDCWD, "/tmp/iou-fs", 1)->len = 0755;
	CHECK_EQ(run_one(&r, &pending), 0);
	prep_path(&r, &pending, IORING_OP_MKDIRAT, AT_FDCWD, "/tmp/iou-fs", 2)->len = 0755;
	CHECK_EQ(run_one(&r, &pending), -EEXIST);

	sqe = prep_path(&r, &pending, IORING_OP_OPENAT, AT_FDCWD, "/tmp/iou-fs/a", 3);
	sqe->open_flags = O_CREAT | O_RDWR;
	sqe->len = 0600;
	fd = run_one(&r, &pending);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "0123456789", 10), 10);

	/* Status by path: the size just written and a regular file. */
	memset(stx, 0, sizeof(stx));
	sqe = prep_path(&r, &pending, IORING_OP_STATX, AT_FDCWD, "/tmp/iou-fs/a", 4);
	sqe->len = 0x7ff;
	sqe->addr2 = (uintptr_t)stx;
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_EQ(*(uint64_t *)(stx + 40), 10);
	CHECK(S_ISREG(*(uint16_t *)(stx + 28)));

	/* Rename, then the old name is gone; a hard link and a symlink. */
	sqe = prep_path(&r, &pending, IORING_OP_RENAMEAT, AT_FDCWD, "/tmp/iou-fs/a", 5);
	sqe->len = (uint32_t)AT_FDCWD;
	sqe->addr2 = (uintptr_t)"/tmp/iou-fs/b";
	CHECK_EQ(run_one(&r, &pending), 0);
	sqe = prep_path(&r, &pending, IORING_OP_STATX, AT_FDCWD, "/tmp/iou-fs/a", 6);
	sqe->addr2 = (uintptr_t)stx;
	CHECK_EQ(run_one(&r, &pending), -ENOENT);
	sqe = prep_path(&r, &pending, IORING_OP_LINKAT, AT_FDCWD, "/tmp/iou-fs/b", 7);
	sqe->len = (uint32_t)AT_FDCWD;
	sqe->addr2 = (uintptr_t)"/tmp/iou-fs/c";
	CHECK_EQ(run_one(&r, &pending), 0);
	sqe = prep_path(&r, &pending, IORING_OP_SYMLINKAT, AT_FDCWD, "b", 8);
	sqe->addr2 = (uintptr_t)"/tmp/iou-fs/s";
	CHECK_EQ(run_one(&r, &pending), 0);
	memset(link, 0, sizeof(link));
	CHECK_EQ(readlink("/tmp/iou-fs/s", link, sizeof(link) - 1), 1);
	CHECK_EQ(link[0], 'b');
	/* The hard link counts two names. */
	sqe = prep_path(&r, &pending, IORING_OP_STATX, AT_FDCWD, "/tmp/iou-fs/c", 9);
	sqe->len = 0x7ff;
	sqe->addr2 = (uintptr_t)stx;
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_EQ(*(uint32_t *)(stx + 16), 2);

	/* Close: the descriptor, then it is gone; a ring is refused. */
	prep_op(&r, &pending, IORING_OP_CLOSE, fd, 10);
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_ERR(fcntl(fd, F_GETFD), EBADF);
	prep_op(&r, &pending, IORING_OP_CLOSE, fd, 11);
	CHECK_EQ(run_one(&r, &pending), -EBADF);
	prep_op(&r, &pending, IORING_OP_CLOSE, r.fd, 12);
	CHECK_EQ(run_one(&r, &pending), -EBADF);
	prep_op(&r, &pending, IORING_OP_CLOSE, 0, 13)->flags = IOSQE_FIXED_FILE;
	CHECK_EQ(run_one(&r, &pending), -EBADF);

	/* Into a fixed slot: automatic allocation gives the slot; a fixed
	 * slot with close-on-exec is refused; closing the slot empties it. */
	sqe = prep_path(&r, &pending, IORING_OP_OPENAT, AT_FDCWD, "/tmp/iou-fs/b", 14);
	sqe->open_flags = O_RDONLY;
	sqe->file_index = IORING_FILE_INDEX_AUTO;
	n = run_one(&r, &pending);
	CHECK(n >= 0 && n < 4);
	sqe = prep_op(&r, &pending, IORING_OP_READ, n, 15);
	sqe->flags = IOSQE_FIXED_FILE;
	sqe->addr = (uintptr_t)link;
	sqe->len = 4;
	CHECK_EQ(run_one(&r, &pending), 4);
	CHECK(!memcmp(link, "0123", 4));
	sqe = prep_op(&r, &pending, IORING_OP_CLOSE, 0, 16);
	sqe->file_index = (uint32_t)n + 1;
	CHECK_EQ(run_one(&r, &pending), 0);
	sqe = prep_op(&r, &pending, IORING_OP_CLOSE, 0, 17);
	sqe->file_index = (uint32_t)n + 1;
	CHECK_EQ(run_one(&r, &pending), -EBADF);
	sqe = prep_path(&r, &pending, IORING_OP_OPENAT, AT_FDCWD, "/tmp/iou-fs/b", 18);
	sqe->open_flags = O_RDONLY | O_CLOEXEC;
	sqe->file_index = 2;
	CHECK_EQ(run_one(&r, &pending), -EINVAL);

	/* openat2: the record's size. */
	struct {
		uint64_t flags, mode, resolve, extra;
	} how = {O_RDONLY, 0, 0, 0};
	static const struct {
		unsigned int len;
		uint64_t extra;
		int ok; /* 1: a descriptor, else the error */
	} how_cases[] = {{24, 0, 1}, {23, 0, -EINVAL}, {32, 0, 1}, {32, 7, -E2BIG}};
	for (unsigned int i = 0; i < sizeof(how_cases) / sizeof(how_cases[0]); i++) {
		how.extra = how_cases[i].extra;
		sqe = prep_path(&r, &pending, IORING_OP_OPENAT2, AT_FDCWD, "/tmp/iou-fs/b", 19);
		sqe->addr2 = (uintptr_t)&how;
		sqe->len = how_cases[i].len;
		n = run_one(&r, &pending);
		if (how_cases[i].ok == 1) {
			CHECK(n >= 0);
			if (n >= 0)
				close(n);
		} else {
			CHECK_EQ(n, how_cases[i].ok);
		}
	}

	/* Path entries refuse the fixed-file flag and bad flags. */
	prep_path(&r, &pending, IORING_OP_UNLINKAT, AT_FDCWD, "/tmp/iou-fs/c", 20)->flags = IOSQE_FIXED_FILE;
	CHECK_EQ(run_one(&r, &pending), -EBADF);
	prep_path(&r, &pending, IORING_OP_UNLINKAT, AT_FDCWD, "/tmp/iou-fs/c", 21)->unlink_flags = 1;
	CHECK_EQ(run_one(&r, &pending), -EINVAL);

	/* A chain in order: unlink the names, then the directory. */
	prep_path(&r, &pending, IORING_OP_UNLINKAT, AT_FDCWD, "/tmp/iou-fs/c", 22)->flags = IOSQE_IO_LINK;
	prep_path(&r, &pending, IORING_OP_UNLINKAT, AT_FDCWD, "/tmp/iou-fs/s", 23)->flags = IOSQE_IO_LINK;
	prep_path(&r, &pending, IORING_OP_UNLINKAT, AT_FDCWD, "/tmp/iou-fs/b", 24)->flags = IOSQE_IO_LINK;
	prep_path(&r, &pending, IORING_OP_UNLINKAT, AT_FDCWD, "/tmp/iou-fs", 25)->unlink_flags = AT_REMOVEDIR;
	publish(&r, pending);
	CHECK_EQ(enter(r.fd, pending, 0, 0, NULL, 0), 4);
	pending = 0;
	n = wait_cqes(&r, 4, cqe);
	CHECK_EQ(n, 4);
	for (int i = 22; i <= 25; i++)
		CHECK_EQ(res_of(cqe, n, i), 0);
	CHECK_ERR(access("/tmp/iou-fs", F_OK), ENOENT);
	ring_exit(&r);
}

/* The eventfd counter's value, 0 when nothing was added. */
static uint64_t efd_take(int efd)
{
	uint64_t v = 0;

	if (read(efd, &v, sizeof(v)) != sizeof(v))
		return 0;
	return v;
}

/* A registered eventfd goes up once per batch that posts completions,
 * not while the program disables it, and for an async registration only
 * for completions of the workers; and the ring's fdinfo text. */
static void test_eventfd_fdinfo(void)
{
	struct io_uring_cqe cqe[8];
	unsigned int pending = 0, *cq_flags;
	char path[64], text[2048];
	struct ring r;
	int efd, efd2;

	if (ring_init(&r, 4, 0))
		return;
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", r.fd);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK(strstr(text, "SqMask:\t0x3\n") != NULL);
	CHECK(strstr(text, "SQEs:\t0\n") != NULL);
	CHECK(strstr(text, "CQEs:\t0\n") != NULL);
	CHECK(strstr(text, "UserFiles:\t0\n") != NULL);
	CHECK(strstr(text, "NAPI:\tdisabled\n") != NULL);

	efd = eventfd(0, EFD_NONBLOCK);
	efd2 = eventfd(0, EFD_NONBLOCK);
	CHECK(efd >= 0 && efd2 >= 0);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_EVENTFD, &efd, 1), 0);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_EVENTFD, &efd2, 1), EBUSY);

	for (int i = 0; i < 3; i++)
		prep_op(&r, &pending, IORING_OP_NOP, -1, 1 + i);
	CHECK_EQ(submit_wait(&r, pending, 3, cqe), 3);
	pending = 0;
	CHECK_EQ(efd_take(efd), 1);

	/* The fdinfo shows posted completions still in the ring. */
	prep_op(&r, &pending, IORING_OP_NOP, -1, 77);
	submit(&r, &pending);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK(strstr(text, "CQEs:\t1\n") != NULL);
	CHECK(strstr(text, "user_data:77, res:0, flag:0") != NULL);
	CHECK_EQ(reap(&r, cqe, 8), 1);
	CHECK_EQ(efd_take(efd), 1);

	cq_flags = (unsigned int *)(r.cq_ptr + r.p.cq_off.flags);
	__atomic_store_n(cq_flags, IORING_CQF_EVENTFD_DISABLED, __ATOMIC_RELEASE);
	prep_op(&r, &pending, IORING_OP_NOP, -1, 4);
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(efd_take(efd), 0);
	__atomic_store_n(cq_flags, 0, __ATOMIC_RELEASE);
	prep_op(&r, &pending, IORING_OP_NOP, -1, 5);
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(efd_take(efd), 1);

	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_EVENTFD, NULL, 0), 0);
	CHECK_ERR(reg(r.fd, IORING_UNREGISTER_EVENTFD, NULL, 0), ENXIO);

	/* Async: inline completions stay silent, a worker's signals. */
	CHECK_EQ(reg(r.fd, IORING_REGISTER_EVENTFD_ASYNC, &efd2, 1), 0);
	prep_op(&r, &pending, IORING_OP_NOP, -1, 6);
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(efd_take(efd2), 0);
	prep_op(&r, &pending, IORING_OP_NOP, -1, 7)->flags = IOSQE_ASYNC;
	submit(&r, &pending);
	CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
	/* The worker signals just after it posts: wait for the counter. */
	struct pollfd pfd = {.fd = efd2, .events = POLLIN};

	CHECK_EQ(poll(&pfd, 1, 20000), 1);
	CHECK_EQ(efd_take(efd2), 1);

	close(efd);
	close(efd2);
	ring_exit(&r);
}

/* A UDP socket bound on loopback at an ephemeral port; its address in
 * *sin. */
static int udp_bound(struct sockaddr_in *sin)
{
	socklen_t len = sizeof(*sin);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	memset(sin, 0, sizeof(*sin));
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	CHECK(fd >= 0);
	CHECK_EQ(bind(fd, (struct sockaddr *)sin, sizeof(*sin)), 0);
	CHECK_EQ(getsockname(fd, (struct sockaddr *)sin, &len), 0);
	return fd;
}

/* Queues a message of n pieces of 3 bytes at buf, to be sent or
 * received through the ring with a vector of n entries; to names the
 * destination (or none). Slot 0 or 1 of the message records: two can be
 * queued at once. */
static void msg_prep(struct ring *r, unsigned int *pending, int slot, uint8_t opcode, int fd, int n, char *buf,
		     struct sockaddr_in *to, uint64_t ud)
{
	static struct iovec iov[2][64];
	static struct msghdr msg[2];

	memset(&msg[slot], 0, sizeof(msg[slot]));
	for (int i = 0; i < n; i++)
		iov[slot][i] = (struct iovec){buf + 3 * i, 3};
	msg[slot].msg_iov = iov[slot];
	msg[slot].msg_iovlen = (size_t)n;
	if (to) {
		msg[slot].msg_name = to;
		msg[slot].msg_namelen = sizeof(*to);
	}
	prep_op(r, pending, opcode, fd, ud)->addr = (uintptr_t)&msg[slot];
}

/* The same, run alone; the result. */
static int msg_op(struct ring *r, uint8_t opcode, int fd, int n, char *buf, struct sockaddr_in *to, uint64_t ud)
{
	unsigned int pending = 0;

	msg_prep(r, &pending, 0, opcode, fd, n, buf, to, ud);
	return run_one(r, &pending);
}

/* The message records a ring reuses from one request to the next keep
 * nothing of the last: a plain send after a message sent to another
 * address goes to the connected peer, and vectors longer and shorter
 * than the one a reused record had carry every piece in order. Each
 * receive is submitted before its datagram is sent, so it waits for
 * readiness and its retry state is reused in turn. */
static void net_record_reuse(struct ring *r)
{
	static const int sizes[] = {12, 3, 40, 1, 64, 20};
	struct sockaddr_in sa, sb, sc;
	struct io_uring_cqe cqe[64];
	unsigned int pending = 0;
	char out[64 * 3], in[64 * 3], plain[8];
	int a = udp_bound(&sa), b = udp_bound(&sb), c = udp_bound(&sc);

	CHECK_EQ(connect(a, (struct sockaddr *)&sb, sizeof(sb)), 0);
	for (int round = 0; round < 40; round++) {
		int n = sizes[round % 6], got;

		for (int i = 0; i < 3 * n; i++)
			out[i] = (char)(i % 3 == 2 ? round : 'A' + i / 3 % 26);
		/* To c by name, though a is connected to b. */
		CHECK_EQ(msg_op(r, IORING_OP_SENDMSG, a, n, out, &sc, 1), 3 * n);
		memset(in, 0, sizeof(in));
		CHECK_EQ(msg_op(r, IORING_OP_RECVMSG, c, n, in, NULL, 2), 3 * n);
		CHECK(!memcmp(in, out, (size_t)(3 * n)));

		/* A plain send names nobody: it goes to b. */
		{
			struct io_uring_sqe *sqe = prep_op(r, &pending, IORING_OP_SEND, a, 3);

			sqe->addr = (uintptr_t)"plain";
			sqe->len = 5;
			CHECK_EQ(run_one(r, &pending), 5);
		}
		CHECK_EQ(recv(b, plain, sizeof(plain), MSG_DONTWAIT), 5);
		CHECK_EQ(recv(c, plain, sizeof(plain), MSG_DONTWAIT), -1);

		/* A receive waiting on b, then the message to it. */
		memset(in, 0, sizeof(in));
		msg_prep(r, &pending, 1, IORING_OP_RECVMSG, b, n, in, NULL, 4);
		publish(r, pending);
		CHECK_EQ(enter(r->fd, pending, 0, 0, NULL, 0), 1);
		pending = 0;
		CHECK_EQ(reap(r, cqe, 2), 0);
		msg_prep(r, &pending, 0, IORING_OP_SENDMSG, a, n, out, NULL, 5);
		got = submit_wait(r, pending, 1, cqe);
		pending = 0;
		if (got == 1)
			got += wait_cqes(r, 1, cqe + 1);
		CHECK_EQ(got, 2);
		CHECK_EQ(res_of(cqe, got, 4), 3 * n);
		CHECK_EQ(res_of(cqe, got, 5), 3 * n);
		CHECK(!memcmp(in, out, (size_t)(3 * n)));
	}
	close(a);
	close(b);
	close(c);
}

/* Reads exactly n bytes from fd into buf; false on a short read. */
static int read_full(int fd, char *buf, int n)
{
	for (int got = 0; got < n;) {
		ssize_t r = read(fd, buf + got, (size_t)(n - got));

		if (r <= 0)
			return 0;
		got += (int)r;
	}
	return 1;
}

/* The two completions of a zero-copy send user_data: the send's (its
 * result, which must carry IORING_CQEF_MORE) and the notification's,
 * whose result goes to *notif_res. Missing ones give -9999. */
static int zc_completions(struct ring *r, uint64_t user_data, int *notif_res)
{
	struct io_uring_cqe cqe[4];
	int n = wait_cqes(r, 2, cqe), send_res = -9999;

	*notif_res = -9999;
	CHECK_EQ(n, 2);
	for (int i = 0; i < n; i++) {
		CHECK_EQ(cqe[i].user_data, user_data);
		if (cqe[i].flags & IORING_CQEF_NOTIF) {
			CHECK_EQ(i, 1); /* the send's own completion comes first */
			CHECK(!(cqe[i].flags & IORING_CQEF_MORE));
			*notif_res = cqe[i].res;
		} else {
			CHECK(cqe[i].flags & IORING_CQEF_MORE);
			send_res = cqe[i].res;
		}
	}
	return send_res;
}

/* Zero-copy sends over TCP on loopback, from user memory, from a
 * registered buffer and as a message: each completes twice, the send
 * first with IORING_CQEF_MORE and then the notification, and the peer
 * reads every byte. Loopback copies what it delivers, which the usage
 * report says. A socket that cannot send without copying fails with
 * -EOPNOTSUPP and is still followed by its notification; the entries'
 * argument checks. */
static void net_zero_copy(void)
{
	static char data[3][12000], got[12000];
	struct io_uring_cqe cqe[4];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct iovec reg_iov = {data[1], sizeof(data[1])};
	struct ring r;
	int a, b, u[2], notif;

	if (ring_init(&r, 16, 0)) {
		CHECK(0);
		return;
	}
	tcp_pair(&a, &b);
	for (int k = 0; k < 3; k++)
		for (int i = 0; i < (int)sizeof(data[k]); i++)
			data[k][i] = (char)(i * 7 + k);
	CHECK_EQ(reg(r.fd, IORING_REGISTER_BUFFERS, &reg_iov, 1), 0);

	/* From user memory, with and without the usage report. */
	for (int report = 0; report < 2; report++) {
		sqe = prep_op(&r, &pending, IORING_OP_SEND_ZC, a, 10 + report);
		sqe->addr = (uintptr_t)data[0];
		sqe->len = sizeof(data[0]);
		sqe->ioprio = report ? IORING_SENDF_ZC_REPORT_USAGE : 0;
		sqe->msg_flags = MSG_WAITALL;
		submit(&r, &pending);
		CHECK(read_full(b, got, sizeof(got)));
		CHECK(!memcmp(got, data[0], sizeof(got)));
		CHECK_EQ(zc_completions(&r, 10 + report, &notif), (int)sizeof(data[0]));
		CHECK_EQ((unsigned int)notif, report ? IORING_NOTIFF_ZC_COPIED : 0);
	}

	/* From the registered buffer, starting inside it. */
	sqe = prep_op(&r, &pending, IORING_OP_SEND_ZC, a, 20);
	sqe->addr = (uintptr_t)(data[1] + 100);
	sqe->len = sizeof(data[1]) - 100;
	sqe->ioprio = IORING_RECVSENDF_FIXED_BUF | IORING_SENDF_ZC_REPORT_USAGE;
	sqe->buf_index = 0;
	sqe->msg_flags = MSG_WAITALL;
	submit(&r, &pending);
	CHECK(read_full(b, got, sizeof(data[1]) - 100));
	CHECK(!memcmp(got, data[1] + 100, sizeof(data[1]) - 100));
	CHECK_EQ(zc_completions(&r, 20, &notif), (int)sizeof(data[1]) - 100);
	CHECK_EQ((unsigned int)notif, IORING_NOTIFF_ZC_COPIED);

	/* A message of three pieces. */
	{
		struct iovec iov[3] = {{data[2], 5000}, {data[2] + 5000, 1}, {data[2] + 5001, 6999}};
		struct msghdr msg = {.msg_iov = iov, .msg_iovlen = 3};

		sqe = prep_op(&r, &pending, IORING_OP_SENDMSG_ZC, a, 30);
		sqe->addr = (uintptr_t)&msg;
		sqe->msg_flags = MSG_WAITALL;
		submit(&r, &pending);
		CHECK(read_full(b, got, sizeof(data[2])));
		CHECK(!memcmp(got, data[2], sizeof(got)));
		CHECK_EQ(zc_completions(&r, 30, &notif), (int)sizeof(data[2]));
		CHECK_EQ(notif, 0);
	}

	/* A local socket pair has no zero-copy sends. */
	CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, u), 0);
	sqe = prep_op(&r, &pending, IORING_OP_SEND_ZC, u[0], 40);
	sqe->addr = (uintptr_t)data[0];
	sqe->len = 16;
	submit(&r, &pending);
	CHECK_EQ(zc_completions(&r, 40, &notif), -EOPNOTSUPP);
	CHECK_EQ(notif, 0);

	/* Cancelled behind a failed link head: the send never ran, but its
	 * notification exists and follows, so its completion says so. */
	{
		static char byte;

		sqe = prep_op(&r, &pending, IORING_OP_READ, -1, 45);
		sqe->addr = (uintptr_t)&byte;
		sqe->len = 1;
		sqe->flags = IOSQE_IO_LINK;
		sqe = prep_op(&r, &pending, IORING_OP_SEND_ZC, a, 46);
		sqe->addr = (uintptr_t)data[0];
		sqe->len = 16;
		submit(&r, &pending);
		CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
		CHECK_EQ(cqe[0].user_data, 45);
		CHECK_EQ(cqe[0].res, -EBADF);
		CHECK_EQ(zc_completions(&r, 46, &notif), -ECANCELED);
		CHECK_EQ(notif, 0);
	}

	/* Argument checks: those found before the notification exists end
	 * with one completion, the others are followed by the notification. */
	{
		static const struct {
			uint8_t opcode;
			uint8_t sqe_flags;
			uint16_t ioprio;
			uint64_t addr3;
			int res, notified;
		} cases[] = {
			{IORING_OP_SEND_ZC, IOSQE_CQE_SKIP_SUCCESS, 0, 0, -EINVAL, 0},
			{IORING_OP_SEND_ZC, 0, 0, 1, -EINVAL, 0},
			{IORING_OP_SEND_ZC, 0, 0x2, 0, -EINVAL, 1},			 /* no multishot send */
			{IORING_OP_SENDMSG_ZC, 0, IORING_RECVSENDF_FIXED_BUF, 0, -EINVAL, 1}, /* a message is never fixed */
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			struct msghdr msg = {0};

			sqe = prep_op(&r, &pending, cases[i].opcode, a, 50 + i);
			sqe->flags = cases[i].sqe_flags;
			sqe->ioprio = cases[i].ioprio;
			sqe->addr3 = cases[i].addr3;
			sqe->addr = cases[i].opcode == IORING_OP_SENDMSG_ZC ? (uintptr_t)&msg : (uintptr_t)data[0];
			sqe->len = cases[i].opcode == IORING_OP_SENDMSG_ZC ? 0 : 16;
			submit(&r, &pending);
			if (cases[i].notified) {
				CHECK_EQ(zc_completions(&r, 50 + i, &notif), cases[i].res);
				CHECK_EQ(notif, 0);
			} else {
				CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
				CHECK_EQ(cqe[0].user_data, 50 + i);
				CHECK_EQ(cqe[0].res, cases[i].res);
				CHECK(!(cqe[0].flags & (IORING_CQEF_MORE | IORING_CQEF_NOTIF)));
			}
		}
		/* Nothing else came. */
		usleep(20000);
		CHECK_EQ(reap(&r, cqe, 4), 0);
	}
	close(u[0]);
	close(u[1]);
	close(a);
	close(b);
	ring_exit(&r);
}

/* TCP on loopback through the ring: socket, bind, listen, a multishot
 * accept that stays armed across connections, connect, send and receive
 * (plain, message, waiting for all), shutdown, and the argument checks.
 * Run in a network namespace of its own, whose loopback it brings up. */
static void net_child(void)
{
	struct io_uring_cqe cqe[16];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct sockaddr_in sin;
	socklen_t slen = sizeof(sin);
	char buf[32];
	struct ring r;
	int ls, c1, c2, s1 = -1, s2 = -1, n;

	utest_loopback_set(1);
	if (ring_init(&r, 16, 0))
		return;

	sqe = prep_op(&r, &pending, IORING_OP_SOCKET, AF_INET, 1);
	sqe->off = SOCK_STREAM;
	ls = run_one(&r, &pending);
	CHECK(ls >= 0);
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sqe = prep_op(&r, &pending, IORING_OP_BIND, ls, 2);
	sqe->addr = (uintptr_t)&sin;
	sqe->addr2 = sizeof(sin);
	CHECK_EQ(run_one(&r, &pending), 0);
	prep_op(&r, &pending, IORING_OP_LISTEN, ls, 3)->len = 8;
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_EQ(getsockname(ls, (struct sockaddr *)&sin, &slen), 0);

	/* One accept for every connection. */
	sqe = prep_op(&r, &pending, IORING_OP_ACCEPT, ls, 4);
	sqe->ioprio = 0x1; /* multishot */
	submit(&r, &pending);

	sqe = prep_op(&r, &pending, IORING_OP_SOCKET, AF_INET, 5);
	sqe->off = SOCK_STREAM;
	c1 = run_one(&r, &pending);
	CHECK(c1 >= 0);
	sqe = prep_op(&r, &pending, IORING_OP_CONNECT, c1, 6);
	sqe->addr = (uintptr_t)&sin;
	sqe->addr2 = sizeof(sin);
	submit(&r, &pending);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 6), 0);
	CHECK(find_cqe(cqe, n, 4) && (find_cqe(cqe, n, 4)->flags & IORING_CQEF_MORE));
	s1 = res_of(cqe, n, 4);
	CHECK(s1 >= 0);
	c2 = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(c2, (struct sockaddr *)&sin, sizeof(sin)), 0);
	n = wait_cqes(&r, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 4);
	CHECK(cqe[0].flags & IORING_CQEF_MORE);
	s2 = cqe[0].res;
	CHECK(s2 >= 0);

	/* A receive waits for the send. */
	sqe = prep_op(&r, &pending, IORING_OP_RECV, s1, 7);
	sqe->addr = (uintptr_t)buf;
	sqe->len = sizeof(buf);
	submit(&r, &pending);
	sqe = prep_op(&r, &pending, IORING_OP_SEND, c1, 8);
	sqe->addr = (uintptr_t)"hello";
	sqe->len = 5;
	submit(&r, &pending);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 8), 5);
	CHECK_EQ(res_of(cqe, n, 7), 5);
	CHECK(!memcmp(buf, "hello", 5));

	/* Messages with two pieces each way. */
	struct iovec out[2] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
	char in1[3], in2[8];
	struct iovec in[2] = {{in1, 3}, {in2, sizeof(in2)}};
	struct msghdr mo = {.msg_iov = out, .msg_iovlen = 2}, mi = {.msg_iov = in, .msg_iovlen = 2};

	sqe = prep_op(&r, &pending, IORING_OP_SENDMSG, s2, 9);
	sqe->addr = (uintptr_t)&mo;
	sqe = prep_op(&r, &pending, IORING_OP_RECVMSG, c2, 10);
	sqe->addr = (uintptr_t)&mi;
	submit(&r, &pending);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 9), 4);
	CHECK_EQ(res_of(cqe, n, 10), 4);
	CHECK(!memcmp(in1, "abc", 3) && in2[0] == 'd');

	/* Waiting for all: 4 then 6 bytes complete one receive of 10. */
	sqe = prep_op(&r, &pending, IORING_OP_RECV, s1, 11);
	sqe->addr = (uintptr_t)buf;
	sqe->len = 10;
	sqe->msg_flags = MSG_WAITALL;
	submit(&r, &pending);
	CHECK_EQ(write(c1, "0123", 4), 4);
	usleep(20000);
	CHECK_EQ(write(c1, "456789", 6), 6);
	n = wait_cqes(&r, 1, cqe);
	CHECK_EQ(res_of(cqe, n, 11), 10);
	CHECK(!memcmp(buf, "0123456789", 10));

	/* Shutdown from a worker; the peer sees the end of the stream. */
	prep_op(&r, &pending, IORING_OP_SHUTDOWN, c1, 12)->len = SHUT_WR;
	CHECK_EQ(run_one(&r, &pending), 0);
	sqe = prep_op(&r, &pending, IORING_OP_RECV, s1, 13);
	sqe->addr = (uintptr_t)buf;
	sqe->len = sizeof(buf);
	CHECK_EQ(run_one(&r, &pending), 0);

	/* Argument checks. */
	int p[2];

	CHECK_EQ(pipe(p), 0);
	static const struct {
		uint8_t opcode;
		uint8_t flags;
		uint16_t ioprio;
		uint32_t len, file_index;
		int on_pipe;
		int res;
	} bad[] = {
		{IORING_OP_RECV, 0, 0x2, 0, 0, 0, -EINVAL},		       /* multishot without buffers */
		{IORING_OP_RECV, IOSQE_BUFFER_SELECT, 0x2, 8, 0, 0, -EINVAL}, /* multishot with a length */
		{IORING_OP_RECV, 0, 0x80, 8, 0, 0, -EINVAL},
		{IORING_OP_SEND, 0, 0x2, 8, 0, 0, -EINVAL},
		{IORING_OP_ACCEPT, 0, 0x1, 0, 3, 0, -EINVAL}, /* multishot into a given slot */
		{IORING_OP_ACCEPT, 0, 0x8, 0, 0, 0, -EINVAL},
		{IORING_OP_SEND, 0, 0, 4, 0, 1, -ENOTSOCK},
		{IORING_OP_LISTEN, 0, 0, 4, 0, 1, -ENOTSOCK},
		{IORING_OP_RECV, IOSQE_BUFFER_SELECT, 0, 8, 0, 0, -ENOBUFS},
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		sqe = prep_op(&r, &pending, bad[i].opcode, bad[i].on_pipe ? p[1] : s1, 20 + i);
		sqe->flags = bad[i].flags;
		sqe->ioprio = bad[i].ioprio;
		sqe->len = bad[i].len;
		sqe->file_index = bad[i].file_index;
		if (bad[i].opcode == IORING_OP_SEND || bad[i].opcode == IORING_OP_RECV)
			sqe->addr = (uintptr_t)buf;
		n = run_one(&r, &pending);
		if (n != bad[i].res) {
			fprintf(stderr, "net case %u: res %d, wanted %d\n", i, n, bad[i].res);
			utest_failures++;
		}
	}
	close(p[0]);
	close(p[1]);

	/* The multishot accept ends when cancelled, without MORE. */
	prep_cancel(&r, &pending, 4, 0, -1, 30);
	submit(&r, &pending);
	n = wait_cqes(&r, 2, cqe);
	CHECK_EQ(n, 2);
	CHECK_EQ(res_of(cqe, n, 30), 0);
	CHECK_EQ(res_of(cqe, n, 4), -ECANCELED);
	CHECK(find_cqe(cqe, n, 4) && !(find_cqe(cqe, n, 4)->flags & IORING_CQEF_MORE));

	close(s1);
	close(s2);
	close(c1);
	close(c2);
	close(ls);
	net_record_reuse(&r);
	ring_exit(&r);
	net_zero_copy();
}

static void test_net(void)
{
	pid_t pid = fork();
	int status = -1;

	if (pid == 0) {
		if (unshare(CLONE_NEWNET)) {
			perror("unshare");
			_exit(1);
		}
		net_child();
		fflush(stdout);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

static struct io_uring_sqe *prep_msg(struct ring *r, unsigned int *pending, int target, unsigned int cmd,
				     uint64_t data, uint32_t len, uint64_t user_data)
{
	struct io_uring_sqe *sqe = prep_op(r, pending, IORING_OP_MSG_RING, target, user_data);

	sqe->addr = cmd;
	sqe->off = data;
	sqe->len = len;
	return sqe;
}

/* Messages between rings: values posted into another ring (also one
 * whose completions run only in its submitter), a fixed file handed
 * over, and the argument checks. */
static void test_msg_ring(int file_fd)
{
	struct io_uring_rsrc_register rr = {4, IORING_RSRC_REGISTER_SPARSE, 0, 0, 0};
	struct io_uring_cqe cqe[8];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	struct ring a, b, c, d;
	int files[1] = {file_fd}, p[2], n;
	char buf[8];

	if (ring_init(&a, 8, 0) || ring_init(&b, 8, 0))
		return;
	CHECK_EQ(pipe(p), 0);
	prep_msg(&a, &pending, b.fd, 0, 0xabc, 42, 1);
	CHECK_EQ(run_one(&a, &pending), 0);
	CHECK_EQ(reap(&b, cqe, 8), 1);
	CHECK_EQ(cqe[0].user_data, 0xabc);
	CHECK_EQ(cqe[0].res, 42);
	CHECK_EQ(cqe[0].flags, 0);
	sqe = prep_msg(&a, &pending, b.fd, 0, 0xabd, 7, 2);
	sqe->msg_ring_flags = 2;
	sqe->file_index = 0x20;
	CHECK_EQ(run_one(&a, &pending), 0);
	CHECK_EQ(reap(&b, cqe, 8), 1);
	CHECK_EQ(cqe[0].flags, 0x20);

	static const struct {
		int to_pipe;
		unsigned int cmd, flags, file_index, len;
		uint64_t src;
		int res;
	} bad[] = {
		{0, 0, 0, 0x20, 0, 0, -EINVAL}, /* flags without the pass flag */
		{0, 0, 4, 0, 0, 0, -EINVAL},
		{0, 0, 0, 0, 0, 1, -EINVAL},	/* a source slot with data */
		{1, 0, 0, 0, 0, 0, -EBADFD},	/* not a ring */
		{0, 5, 0, 0, 0, 0, -EINVAL},
		{0, 1, 0, 0, 3, 0, -EINVAL},	/* a file with a length */
		{0, 1, 0, IORING_FILE_INDEX_AUTO, 0, 3, -EBADF}, /* no such source slot */
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		sqe = prep_msg(&a, &pending, bad[i].to_pipe ? p[0] : b.fd, bad[i].cmd, 9, bad[i].len, 10 + i);
		sqe->msg_ring_flags = bad[i].flags;
		sqe->file_index = bad[i].file_index;
		sqe->addr3 = bad[i].src;
		n = run_one(&a, &pending);
		if (n != bad[i].res) {
			fprintf(stderr, "msg case %u: res %d, wanted %d\n", i, n, bad[i].res);
			utest_failures++;
		}
	}
	CHECK_EQ(reap(&b, cqe, 8), 0);

	/* A fixed file handed over into a free slot of the other ring. */
	CHECK_EQ(reg(a.fd, IORING_REGISTER_FILES, files, 1), 0);
	CHECK_EQ(reg(b.fd, IORING_REGISTER_FILES2, &rr, sizeof(rr)), 0);
	int slot;

	sqe = prep_msg(&a, &pending, b.fd, 1, 0x55, 0, 20);
	sqe->file_index = IORING_FILE_INDEX_AUTO;
	slot = run_one(&a, &pending);
	CHECK(slot >= 0 && slot < 4);
	CHECK_EQ(reap(&b, cqe, 8), 1);
	CHECK_EQ(cqe[0].user_data, 0x55);
	/* Both sides learn the slot the file went into. */
	n = cqe[0].res;
	CHECK_EQ(n, slot);
	CHECK_EQ(pwrite(file_fd, "msgring!", 8, 0), 8);
	sqe = prep_op(&b, &pending, IORING_OP_READ, n, 21);
	sqe->flags = IOSQE_FIXED_FILE;
	sqe->addr = (uintptr_t)buf;
	sqe->len = 8;
	CHECK_EQ(run_one(&b, &pending), 8);
	CHECK(!memcmp(buf, "msgring!", 8));
	/* Without a completion for the target; to itself refused. */
	sqe = prep_msg(&a, &pending, b.fd, 1, 0x56, 0, 22);
	sqe->file_index = IORING_FILE_INDEX_AUTO;
	sqe->msg_ring_flags = 1;
	slot = run_one(&a, &pending);
	CHECK(slot >= 0 && slot < 4 && slot != n);
	CHECK_EQ(reap(&b, cqe, 8), 0);
	sqe = prep_msg(&a, &pending, a.fd, 1, 0x57, 0, 23);
	sqe->file_index = IORING_FILE_INDEX_AUTO;
	CHECK_EQ(run_one(&a, &pending), -EINVAL);

	/* A ring run by its submitter alone gets the message through its own
	 * task-work list: nothing shows until the submitter asks for events
	 * on that ring. A file goes into its table in its submitter's task
	 * work, and both rings learn the slot. A disabled ring refuses. */
	if (!ring_init(&c, 8, IORING_SETUPF_ONE_SUBMITTER | IORING_SETUPF_LOCAL_TASKRUN)) {
		prep_msg(&a, &pending, c.fd, 0, 0x77, 5, 30);
		CHECK_EQ(run_one(&a, &pending), 0);
		CHECK_EQ(reap(&c, cqe, 8), 0);
		CHECK_EQ(enter(c.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
		n = reap(&c, cqe, 8);
		CHECK_EQ(n, 1);
		CHECK_EQ(res_of(cqe, n, 0x77), 5);

		CHECK_EQ(reg(c.fd, IORING_REGISTER_FILES2, &rr, sizeof(rr)), 0);
		sqe = prep_msg(&a, &pending, c.fd, 1, 0x79, 0, 32);
		sqe->file_index = IORING_FILE_INDEX_AUTO;
		slot = run_one(&a, &pending);
		CHECK(slot >= 0 && slot < 4);
		CHECK_EQ(reap(&c, cqe, 8), 1);
		CHECK_EQ(cqe[0].user_data, 0x79);
		CHECK_EQ(cqe[0].res, slot);
		memset(buf, 0, sizeof(buf));
		sqe = prep_op(&c, &pending, IORING_OP_READ, slot, 33);
		sqe->flags = IOSQE_FIXED_FILE;
		sqe->addr = (uintptr_t)buf;
		sqe->len = 8;
		CHECK_EQ(run_one(&c, &pending), 8);
		CHECK(!memcmp(buf, "msgring!", 8));
		ring_exit(&c);
	}
	if (!ring_init(&d, 8, IORING_SETUPF_DISABLED)) {
		prep_msg(&a, &pending, d.fd, 0, 0x78, 5, 31);
		CHECK_EQ(run_one(&a, &pending), -EBADFD);
		ring_exit(&d);
	}
	close(p[0]);
	close(p[1]);
	ring_exit(&a);
	ring_exit(&b);
}

/* Space, size, sync and advice entries on a tmpfs file and on memory,
 * with their argument checks. */
/* Splice from a file into a pipe (also from a fixed file), tee between
 * two pipes, a short splice breaking its chain, and the refusals. */
static void test_splice_tee(void)
{
	struct io_uring_cqe cqe[4];
	unsigned int pending = 0;
	int p1[2], p2[2], fd, files[1];
	char buf[16];
	struct ring r;

	if (ring_init(&r, 8, 0))
		return;
	CHECK_EQ(pipe(p1), 0);
	CHECK_EQ(pipe(p2), 0);
	fd = open("/tmp/iou-splice", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "abcdef", 6), 6);
	files[0] = fd;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES, files, 1), 0);
	{
		static const struct {
			uint8_t op;
			unsigned int len, flags;
			int fixed_in, bad_in;
			uint64_t off_in, off;
			int res;
			const char *data;
		} cases[] = {
			{IORING_OP_SPLICE, 6, 0, 0, 0, 0, ~0ull, 6, "abcdef"},
			{IORING_OP_SPLICE, 4, IORING_SPLICEF_FD_IN_FIXED, 1, 0, 2, ~0ull, 4, "cdef"},
			{IORING_OP_SPLICE, 0, 0, 0, 0, 0, ~0ull, 0, ""},
			{IORING_OP_SPLICE, 6, 0x10, 0, 0, 0, ~0ull, -EINVAL, ""},
			{IORING_OP_SPLICE, 6, 0, 0, 1, 0, ~0ull, -EBADF, ""},
			{IORING_OP_TEE, 6, 0, 0, 0, 0, 1, -EINVAL, ""},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			struct io_uring_sqe *sqe = get_sqe(&r, &pending);

			sqe->opcode = cases[i].op;
			sqe->fd = p1[1];
			sqe->splice_fd_in = cases[i].bad_in ? 1000 : cases[i].fixed_in ? 0 : fd;
			sqe->splice_off_in = cases[i].off_in;
			sqe->off = cases[i].off;
			sqe->len = cases[i].len;
			sqe->splice_flags = cases[i].flags;
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "splice case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
			if (cqe[0].res > 0) {
				memset(buf, 0, sizeof(buf));
				CHECK_EQ(read(p1[0], buf, sizeof(buf)), cqe[0].res);
				CHECK(!strcmp(buf, cases[i].data));
			}
		}
	}

	/* Tee copies without consuming. */
	CHECK_EQ(write(p1[1], "xyz", 3), 3);
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_TEE;
		sqe->fd = p2[1];
		sqe->splice_fd_in = p1[0];
		sqe->len = 3;
	}
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(cqe[0].res, 3);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(read(p2[0], buf, sizeof(buf)), 3);
	CHECK(!strcmp(buf, "xyz"));
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(read(p1[0], buf, sizeof(buf)), 3);
	CHECK(!strcmp(buf, "xyz"));

	/* Six bytes of a hundred asked for: the linked entry is cancelled. */
	{
		struct io_uring_sqe *sqe = get_sqe(&r, &pending);

		sqe->opcode = IORING_OP_SPLICE;
		sqe->fd = p1[1];
		sqe->splice_fd_in = fd;
		sqe->splice_off_in = 0;
		sqe->off = ~0ull;
		sqe->len = 100;
		sqe->flags = IOSQE_IO_LINK;
		sqe->user_data = 1;
		sqe = get_sqe(&r, &pending);
		sqe->opcode = IORING_OP_NOP;
		sqe->user_data = 2;
	}
	CHECK_EQ(submit_wait(&r, pending, 2, cqe), 2);
	pending = 0;
	CHECK_EQ(res_of(cqe, 2, 1), 6);
	CHECK_EQ(res_of(cqe, 2, 2), -ECANCELED);
	CHECK_EQ(read(p1[0], buf, sizeof(buf)), 6);
	ring_exit(&r);
	close(fd);
	unlink("/tmp/iou-splice");
	close(p1[0]);
	close(p1[1]);
	close(p2[0]);
	close(p2[1]);
}

/* Epoll control through the ring, with its errors, and a fixed file
 * installed as a descriptor of the program (close-on-exec unless asked
 * otherwise). */
static void test_epoll_install(void)
{
	struct io_uring_cqe cqe[4];
	struct epoll_event ev, out;
	unsigned int pending = 0;
	int epfd, p[2], files[2];
	struct ring r;
	char c = 0;

	if (ring_init(&r, 8, 0))
		return;
	epfd = epoll_create1(0);
	CHECK(epfd >= 0);
	CHECK_EQ(pipe(p), 0);
	{
		static const struct {
			int op;
			int bad_epfd, bad_event;
			int res;
		} cases[] = {
			{EPOLL_CTL_ADD, 0, 0, 0},
			{EPOLL_CTL_ADD, 0, 0, -EEXIST},
			{EPOLL_CTL_MOD, 0, 0, 0},
			{EPOLL_CTL_ADD, 1, 0, -EBADF},
			{EPOLL_CTL_MOD, 0, 1, -EFAULT},
			{EPOLL_CTL_DEL, 0, 1, 0}, /* a delete reads no event */
			{EPOLL_CTL_DEL, 0, 0, -ENOENT},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			struct io_uring_sqe *sqe = get_sqe(&r, &pending);

			ev.events = EPOLLIN;
			ev.data.u64 = 42 + i;
			sqe->opcode = IORING_OP_EPOLL_CTL;
			sqe->fd = cases[i].bad_epfd ? p[1] + 100 : epfd;
			sqe->len = (unsigned int)cases[i].op;
			sqe->off = (unsigned int)p[0];
			sqe->addr = cases[i].bad_event ? 8 : (uintptr_t)&ev;
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "epoll_ctl case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
			/* After the modify: the event carries the new data. */
			if (i == 2) {
				CHECK_EQ(write(p[1], "e", 1), 1);
				CHECK_EQ(epoll_wait(epfd, &out, 1, 1000), 1);
				CHECK_EQ(out.data.u64, 44);
				CHECK_EQ(read(p[0], &c, 1), 1);
			}
		}
	}

	files[0] = p[1];
	files[1] = -1;
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES, files, 2), 0);
	{
		static const struct {
			unsigned char sqe_flags;
			int slot;
			unsigned int flags;
			int res; /* 1: a descriptor */
			int cloexec;
		} cases[] = {
			{IOSQE_FIXED_FILE, 0, 0, 1, FD_CLOEXEC},
			{IOSQE_FIXED_FILE, 0, IORING_FIXED_FDF_NO_CLOEXEC, 1, 0},
			{0, 0, 0, -EBADF, 0},
			{IOSQE_FIXED_FILE, 0, 2, -EINVAL, 0},
			{IOSQE_FIXED_FILE, 1, 0, -EBADF, 0}, /* an empty slot */
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			struct io_uring_sqe *sqe = get_sqe(&r, &pending);

			sqe->opcode = IORING_OP_FIXED_FD_INSTALL;
			sqe->flags = cases[i].sqe_flags;
			sqe->fd = cases[i].slot;
			sqe->install_fd_flags = cases[i].flags;
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			if (cases[i].res == 1) {
				int fd = cqe[0].res;

				CHECK(fd >= 0);
				if (fd < 0)
					continue;
				CHECK_EQ(fcntl(fd, F_GETFD), cases[i].cloexec);
				CHECK_EQ(write(fd, "i", 1), 1);
				CHECK_EQ(read(p[0], &c, 1), 1);
				CHECK_EQ(c, 'i');
				close(fd);
			} else if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "fixed install case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
		}
	}
	ring_exit(&r);
	close(epfd);
	close(p[0]);
	close(p[1]);
}

static void test_sync_advice(int fd)
{
	unsigned int pending = 0;
	struct io_uring_sqe *sqe;
	struct stat st;
	struct ring r;
	char *mem;

	if (ring_init(&r, 4, 0))
		return;
	sqe = prep_op(&r, &pending, IORING_OP_FALLOCATE, fd, 1);
	sqe->addr = 16384; /* the length */
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK(st.st_size >= 16384);
	prep_op(&r, &pending, IORING_OP_FTRUNCATE, fd, 2)->off = 100;
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 100);
	sqe = prep_op(&r, &pending, IORING_OP_FTRUNCATE, fd, 3);
	sqe->addr = 1;
	CHECK_EQ(run_one(&r, &pending), -EINVAL);
	sqe = prep_op(&r, &pending, IORING_OP_SYNC_FILE_RANGE, fd, 4);
	sqe->len = 100;
	CHECK_EQ(run_one(&r, &pending), 0);
	sqe = prep_op(&r, &pending, IORING_OP_FADVISE, fd, 5);
	/* Dropping a clean file's cached pages is allowed and costs nothing. */
	sqe->fadvise_advice = POSIX_FADV_DONTNEED;
	CHECK_EQ(run_one(&r, &pending), 0);
	sqe = prep_op(&r, &pending, IORING_OP_FADVISE, fd, 6);
	sqe->fadvise_advice = 99;
	CHECK_EQ(run_one(&r, &pending), -EINVAL);

	mem = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(mem != MAP_FAILED);
	mem[0] = 'x';
	sqe = prep_op(&r, &pending, IORING_OP_MADVISE, -1, 7);
	sqe->addr = (uintptr_t)mem;
	sqe->len = 8192;
	/* Discarding a private anonymous page: the next read finds it zeroed. */
	sqe->fadvise_advice = MADV_DONTNEED;
	CHECK_EQ(run_one(&r, &pending), 0);
	CHECK_EQ(mem[0], 0);
	sqe = prep_op(&r, &pending, IORING_OP_MADVISE, -1, 8);
	sqe->addr = (uintptr_t)mem;
	sqe->len = 8192;
	sqe->fadvise_advice = 9999;
	CHECK_EQ(run_one(&r, &pending), -EINVAL);
	munmap(mem, 8192);
	ring_exit(&r);
}

/* The worker threads of this process, by their name "iou-wrk-PID". */
static int count_workers(void) { return count_named_threads("iou-wrk", getpid(), NULL); }

/* The pool's limits and CPUs, in a child whose first ring (16 entries)
 * makes its pool: {0, 0} reads the limits back, a count replaces one and
 * the call returns the limits it replaced, and a request above the
 * process limit is cut to it. */
static void worker_limits_child(void)
{
	struct ring lr;
	int err = ring_init(&lr, 16, 0);

	CHECK_EQ(err, 0);
	if (err)
		_exit(1);
	/* The pool comes with the first entry submitted. */
	unsigned int pending = 0;
	struct io_uring_cqe cqe[2];

	get_sqe(&lr, &pending)->opcode = IORING_OP_NOP;
	CHECK_EQ(submit_wait(&lr, pending, 1, cqe), 1);
	struct rlimit old_nproc, nproc;
	unsigned int counts[2] = {0, 0}, orig[2];
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);

	CHECK_EQ(getrlimit(RLIMIT_NPROC, &old_nproc), 0);
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
	CHECK_EQ(counts[0], (unsigned int)(16 < 4 * ncpu ? 16 : 4 * ncpu));
	/* The process limit cut to 32 bits, read back as a signed count. */
	CHECK_EQ(counts[1], (int)(unsigned int)old_nproc.rlim_cur < 0 ? 0 : (unsigned int)old_nproc.rlim_cur);
	orig[0] = counts[0];
	orig[1] = counts[1];
	counts[0] = 2;
	counts[1] = 0;
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
	CHECK_EQ(counts[0], orig[0]);
	CHECK_EQ(counts[1], orig[1]);
	nproc = old_nproc;
	nproc.rlim_cur = 50;
	CHECK_EQ(setrlimit(RLIMIT_NPROC, &nproc), 0);
	counts[0] = 0;
	counts[1] = 1000;
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
	CHECK_EQ(counts[0], 2);
	counts[0] = counts[1] = 0;
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
	CHECK_EQ(counts[0], 2);
	CHECK_EQ(counts[1], 50);
	CHECK_EQ(setrlimit(RLIMIT_NPROC, &old_nproc), 0);
	CHECK_ERR(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 1), EINVAL);
	counts[0] = 0x80000000u;
	CHECK_ERR(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), EINVAL);
	CHECK_ERR(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, NULL, 2), EINVAL);
	counts[0] = orig[0];
	counts[1] = orig[1];
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);

	/* With one unbound worker, two reads forced into the pool on empty
	 * pipes both wait on readiness, not in the worker: the second pipe's
	 * write completes its read while the first still waits. */
	int p1[2], p2[2];
	char b1[4], b2[4];
	struct io_uring_sqe *sqe;

	counts[0] = 0;
	counts[1] = 1;
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
	CHECK_EQ(pipe(p1), 0);
	CHECK_EQ(pipe(p2), 0);
	pending = 0;
	sqe = get_sqe(&lr, &pending);
	sqe->opcode = IORING_OP_READ;
	sqe->flags = IOSQE_ASYNC;
	sqe->fd = p1[0];
	sqe->addr = (uintptr_t)b1;
	sqe->len = sizeof(b1);
	sqe->off = -1ull;
	sqe->user_data = 1;
	sqe = get_sqe(&lr, &pending);
	*sqe = lr.sqes[(*lr.sq_tail) & lr.sq_mask];
	sqe->fd = p2[0];
	sqe->addr = (uintptr_t)b2;
	sqe->user_data = 2;
	submit(&lr, &pending);
	CHECK_EQ(write(p2[1], "2", 1), 1);
	CHECK_EQ(wait_cqes(&lr, 1, cqe), 1);
	CHECK_EQ(cqe[0].user_data, 2);
	CHECK_EQ(write(p1[1], "1", 1), 1);
	CHECK_EQ(wait_cqes(&lr, 1, cqe), 1);
	CHECK_EQ(cqe[0].user_data, 1);
	counts[0] = orig[0];
	counts[1] = orig[1];
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);

	/* CPUs: CPU 0 alone, then the allowed set again. */
	unsigned long mask[16];

	memset(mask, 0, sizeof(mask));
	mask[0] = 1;
	CHECK_EQ(reg(lr.fd, IORING_REGISTER_IOWQ_AFF, mask, sizeof(mask)), 0);
	CHECK_ERR(reg(lr.fd, IORING_REGISTER_IOWQ_AFF, mask, 0), EINVAL);
	CHECK_ERR(reg(lr.fd, IORING_UNREGISTER_IOWQ_AFF, mask, 0), EINVAL);
	CHECK_EQ(reg(lr.fd, IORING_UNREGISTER_IOWQ_AFF, NULL, 0), 0);

	ring_exit(&lr);
	fflush(stdout);
	fflush(stderr);
	_exit(utest_result());
}

/* Work that would block goes to worker threads of the process: a read of
 * an empty pipe waits while later entries complete, writes forced into
 * the pool on one file run one after the other in submission order, and
 * the pool's limits and CPUs are read back and set. */
static void test_worker_pool(void)
{
	struct io_uring_cqe cqe[16];
	struct io_uring_sqe *sqe;
	unsigned int pending = 0;
	char buf[64], block[4096];
	struct ring r;
	int p[2], n;

	if (ring_init(&r, 16, 0))
		return;
	CHECK_EQ(pipe(p), 0);
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_READ;
	sqe->fd = p[0];
	sqe->addr = (uintptr_t)buf;
	sqe->len = sizeof(buf);
	sqe->off = -1ull;
	sqe->user_data = 1;
	sqe = get_sqe(&r, &pending);
	sqe->opcode = IORING_OP_NOP;
	sqe->user_data = 2;
	n = submit_wait(&r, pending, 1, cqe);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 2);
	CHECK_EQ(write(p[1], "abc", 3), 3);
	CHECK_EQ(enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0), 0);
	n = reap(&r, cqe, 4);
	CHECK_EQ(n, 1);
	CHECK_EQ(cqe[0].user_data, 1);
	CHECK_EQ(cqe[0].res, 3);
	CHECK(!memcmp(buf, "abc", 3));

	/* Appends forced into the pool land in submission order, batch after
	 * batch: writes to one regular file share one file position, so the
	 * pool must run them one at a time. */
	int fd = open("/tmp/io_uring_wq", O_RDWR | O_CREAT | O_TRUNC, 0600);
	enum { APPENDS = 16, ROUNDS = 8 };
	static char data[APPENDS][4096];
	struct stat st;

	CHECK(fd >= 0);
	for (int i = 0; i < APPENDS; i++)
		memset(data[i], 'A' + i, sizeof(data[i]));
	for (int round = 0; round < ROUNDS; round++) {
		pending = 0;
		for (int i = 0; i < APPENDS; i++) {
			sqe = get_sqe(&r, &pending);
			sqe->opcode = IORING_OP_WRITE;
			sqe->flags = IOSQE_ASYNC;
			sqe->fd = fd;
			sqe->addr = (uintptr_t)data[i];
			sqe->len = sizeof(data[i]);
			sqe->off = -1ull;
			sqe->user_data = 10 + i;
		}
		publish(&r, pending);
		CHECK_EQ(enter(r.fd, pending, APPENDS, IORING_ENTERF_GET_EVENTS, NULL, 0), APPENDS);
		n = 0;
		while (n < APPENDS) {
			int got = reap(&r, cqe + n, APPENDS - n);

			if (!got && enter(r.fd, 0, 1, IORING_ENTERF_GET_EVENTS, NULL, 0) < 0)
				break;
			n += got;
		}
		CHECK_EQ(n, APPENDS);
		for (int i = 0; i < n; i++)
			CHECK_EQ(cqe[i].res, 4096);
	}
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, (off_t)APPENDS * ROUNDS * 4096);
	for (int b = 0; b < APPENDS * ROUNDS; b++) {
		memset(block, 0, sizeof(block));
		CHECK_EQ(pread(fd, block, sizeof(block), (off_t)b * 4096), 4096);
		CHECK(!memcmp(block, data[b % APPENDS], sizeof(block)));
	}
	close(fd);
	unlink("/tmp/io_uring_wq");
	CHECK(count_workers() >= 1);

	close(p[0]);
	close(p[1]);
	ring_exit(&r);

	pid_t pid = fork();
	int status = -1;

	if (pid == 0)
		worker_limits_child();
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

/* Busy-polling settings: each registration gives back the settings it
 * replaces, unregistration too; the argument checks. A ring with busy
 * polling on still waits and completes as before (loopback has no
 * receive queues to spin on). */
static void test_napi(void)
{
	struct io_uring_napi napi = {100, 1, {0}, 0};
	struct io_uring_cqe cqe[2];
	unsigned int pending = 0;
	struct ring r, polled;
	char buf[4];
	int p[2];

	if (ring_init(&r, 4, 0)) {
		CHECK(0);
		return;
	}
	CHECK_EQ(reg(r.fd, IORING_REGISTER_NAPI, &napi, 1), 0);
	CHECK_EQ(napi.busy_poll_to, 0); /* net.core.busy_poll is 0 */
	CHECK_EQ(napi.prefer_busy_poll, 0);
	napi = (struct io_uring_napi){250, 0, {0}, 0};
	CHECK_EQ(reg(r.fd, IORING_REGISTER_NAPI, &napi, 1), 0);
	CHECK_EQ(napi.busy_poll_to, 100);
	CHECK_EQ(napi.prefer_busy_poll, 1);

	/* A wait on a pipe read that a write ends. */
	CHECK_EQ(pipe(p), 0);
	{
		struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_READ, p[0], 1);

		sqe->addr = (uintptr_t)buf;
		sqe->len = sizeof(buf);
	}
	submit(&r, &pending);
	CHECK_EQ(write(p[1], "napi", 4), 4);
	CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
	CHECK_EQ(cqe[0].res, 4);
	close(p[0]);
	close(p[1]);

	memset(&napi, 0xff, sizeof(napi));
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_NAPI, &napi, 1), 0);
	CHECK_EQ(napi.busy_poll_to, 250);
	CHECK_EQ(napi.prefer_busy_poll, 0);
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_NAPI, NULL, 1), 0);
	CHECK_EQ(reg(r.fd, IORING_UNREGISTER_NAPI, &napi, 1), 0);
	CHECK_EQ(napi.busy_poll_to, 0);

	napi = (struct io_uring_napi){1, 0, {0, 1, 0}, 0};
	CHECK_ERR(reg(r.fd, IORING_REGISTER_NAPI, &napi, 1), EINVAL);
	napi = (struct io_uring_napi){1, 0, {0}, 1};
	CHECK_ERR(reg(r.fd, IORING_REGISTER_NAPI, &napi, 1), EINVAL);
	napi.resv = 0;
	CHECK_ERR(reg(r.fd, IORING_REGISTER_NAPI, &napi, 2), EINVAL);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_NAPI, NULL, 1), EINVAL);
	CHECK_ERR(reg(r.fd, IORING_REGISTER_NAPI, (void *)8, 1), EFAULT);
	CHECK_ERR(reg(r.fd, IORING_UNREGISTER_NAPI, (void *)8, 1), EFAULT);
	ring_exit(&r);
	if (!ring_init(&polled, 4, IORING_SETUPF_IOPOLL)) {
		CHECK_ERR(reg(polled.fd, IORING_REGISTER_NAPI, &napi, 1), EINVAL);
		ring_exit(&polled);
	}
}

/* MemAvailable of /proc/meminfo, in KiB; -1 when unreadable. */
static long mem_available(void)
{
	char buf[4096], *p;

	if (utest_read_file("/proc/meminfo", buf, sizeof(buf)) <= 0 || !(p = strstr(buf, "MemAvailable:")))
		return -1;
	return strtol(p + 13, NULL, 10);
}

/* The kernel's work-queue threads: a ring's teardown runs on one, and a
 * pool that had to start more of them for many teardowns at once keeps
 * the idle ones for minutes. */
static int kworkers(void)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	int n = 0;

	while (d && (e = readdir(d))) {
		char path[300], comm[32];

		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s/comm", e->d_name);
		if (utest_read_file(path, comm, sizeof(comm)) > 0 && !strncmp(comm, "kworker/", 8))
			n++;
	}
	if (d)
		closedir(d);
	return n;
}

/* A child that makes and drops n rings, each of which runs a NOP on a
 * worker; its exit status is its failures. */
static void rings_in_child(int n)
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		int workers = 0;

		for (int i = 0; i < n; i++) {
			unsigned int pending = 0;
			struct ring r;

			if (ring_init(&r, 4, 0)) {
				CHECK(0);
				break;
			}
			prep_op(&r, &pending, IORING_OP_NOP, -1, (uint64_t)i)->flags = IOSQE_ASYNC;
			CHECK_EQ(run_one(&r, &pending), 0);
			if (i == n - 1)
				workers = count_workers();
			ring_exit(&r);
		}
		CHECK(workers >= 1);
		_exit(utest_result());
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* setup in a child without privilege, of group gid; its result, or
 * -errno. */
static int setup_as_user(gid_t gid)
{
	int pipefd[2], res = -9999, status;
	pid_t pid;

	if (pipe(pipefd))
		return -9999;
	pid = fork();
	if (pid == 0) {
		struct io_uring_params p;
		long fd;

		memset(&p, 0, sizeof(p));
		if (setgroups(0, NULL) || setresgid(gid, gid, gid) || setresuid(65534, 65534, 65534))
			_exit(1);
		fd = setup(4, &p);
		res = fd >= 0 ? 0 : -errno;
		if (write(pipefd[1], &res, sizeof(res)) != sizeof(res))
			_exit(1);
		_exit(0);
	}
	close(pipefd[1]);
	if (pid < 0 || read(pipefd[0], &res, sizeof(res)) != sizeof(res))
		res = -9999;
	close(pipefd[0]);
	if (pid > 0)
		waitpid(pid, &status, 0);
	return res;
}

/* Many rings made and dropped, and the admission sysctl. Two hundred
 * rings, each of which ran a request on a worker, leave no memory
 * behind once their process is gone (its workers went with it). */
static void test_lifecycle(void)
{
	long before, after = -1, slack = 768;
	int workers;

	for (int i = 0; i < 200; i++) {
		struct io_uring_params p;
		long fd;

		memset(&p, 0, sizeof(p));
		fd = setup(8, &p);
		CHECK(fd >= 0);
		if (fd < 0)
			break;
		close((int)fd);
	}
	/* A first round takes what the caches keep. */
	rings_in_child(20);
	before = mem_available();
	workers = kworkers();
	rings_in_child(200);
	/* The rings' last references go from deferred work: wait for it,
	 * within a bound far above what it takes. Work-queue threads started
	 * for the teardowns meanwhile stay, idle, 32 KiB each at most (a
	 * stack and a task). */
	for (int i = 0; i < 600; i++) {
		int started = kworkers() - workers;

		slack = 768 + 32 * (started > 0 ? started : 0);
		after = mem_available();
		if (after >= before - slack)
			break;
		usleep(100000);
	}
	if (after < before - slack)
		fprintf(stderr, "io_uring: %ld kB available before, %ld after; %d work-queue threads before, %d after\n",
			before, after, workers, kworkers());
	CHECK(before > 0);
	CHECK(after >= before - slack);
	/* 1: only the privileged and the members of io_uring_group. */
	if (!utest_write_file("/proc/sys/kernel/io_uring_disabled", "1")) {
		CHECK_EQ(utest_write_file("/proc/sys/kernel/io_uring_group", "4242"), 0);
		CHECK_EQ(setup_as_user(4242), 0);
		CHECK_EQ(setup_as_user(65534), -EPERM);
		CHECK_EQ(utest_write_file("/proc/sys/kernel/io_uring_group", "-1"), 0);
		CHECK_EQ(setup_as_user(4242), -EPERM);
		CHECK_EQ(utest_write_file("/proc/sys/kernel/io_uring_disabled", "0"), 0);
	}
	if (!utest_write_file("/proc/sys/kernel/io_uring_disabled", "2")) {
		struct io_uring_params p;

		memset(&p, 0, sizeof(p));
		CHECK_ERR(setup(4, &p), EPERM);
		CHECK_EQ(utest_write_file("/proc/sys/kernel/io_uring_disabled", "1"), 0);
		long fd = setup(4, &p);
		CHECK(fd >= 0);
		if (fd >= 0)
			close((int)fd);
		CHECK_EQ(utest_write_file("/proc/sys/kernel/io_uring_disabled", "0"), 0);
	}
	CHECK_EQ(utest_write_file("/proc/sys/kernel/io_uring_disabled", "3"), EINVAL);
}

/* Extended attributes through the ring on tmpfs: set and get on a
 * descriptor and on a path (relative to the current directory, whatever
 * fd holds), the size query, the argument checks and the file system's
 * errors as the results; a failed get does not break its link, and the
 * name is copied when the entry is submitted. */
static void test_xattr(void)
{
	static char long_name[300];
	char value[64], cwd[256];
	struct io_uring_cqe cqe[2];
	unsigned int pending = 0;
	struct ring r;
	int fd;

	memset(long_name, 'u', 256);
	memcpy(long_name, "user.", 5);
	CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
	CHECK_EQ(chdir("/tmp"), 0);
	fd = open("io_uring_xattr", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	if (ring_init(&r, 8, 0)) {
		CHECK(0);
		return;
	}
	CHECK_EQ(reg(r.fd, IORING_REGISTER_FILES, &fd, 1), 0);
	{
		enum { F, P }; /* by descriptor, by path */
		static const struct {
			uint8_t opcode;
			int form, fixed;
			const char *name, *value;
			unsigned int len, flags;
			const char *path;
			int res;
			const char *got;
		} cases[] = {
			{IORING_OP_FSETXATTR, F, 0, "user.a", "hello", 5, 0, NULL, 0, NULL},
			{IORING_OP_FGETXATTR, F, 0, "user.a", NULL, 64, 0, NULL, 5, "hello"},
			{IORING_OP_FGETXATTR, F, 1, "user.a", NULL, 64, 0, NULL, 5, "hello"},
			{IORING_OP_FGETXATTR, F, 0, "user.a", NULL, 0, 0, NULL, 5, NULL},
			{IORING_OP_FGETXATTR, F, 0, "user.a", NULL, 2, 0, NULL, -ERANGE, NULL},
			{IORING_OP_SETXATTR, P, 0, "user.b", "xyz", 3, 1 /* create */, "io_uring_xattr", 0, NULL},
			{IORING_OP_SETXATTR, P, 0, "user.b", "xyz", 3, 1, "io_uring_xattr", -EEXIST, NULL},
			{IORING_OP_SETXATTR, P, 0, "user.c", "xyz", 3, 2 /* replace */, "io_uring_xattr", -ENODATA, NULL},
			{IORING_OP_GETXATTR, P, 0, "user.b", NULL, 64, 0, "io_uring_xattr", 3, "xyz"},
			{IORING_OP_GETXATTR, P, 0, "user.none", NULL, 64, 0, "io_uring_xattr", -ENODATA, NULL},
			{IORING_OP_GETXATTR, P, 0, "user.b", NULL, 64, 0, "no_such_file", -ENOENT, NULL},
			{IORING_OP_GETXATTR, P, 1, "user.b", NULL, 64, 0, "io_uring_xattr", -EBADF, NULL},
			{IORING_OP_FGETXATTR, F, 0, "user.a", NULL, 64, 1, NULL, -EINVAL, NULL},
			{IORING_OP_FGETXATTR, F, 0, "", NULL, 64, 0, NULL, -ERANGE, NULL},
			{IORING_OP_FGETXATTR, F, 0, long_name, NULL, 64, 0, NULL, -ERANGE, NULL},
			{IORING_OP_FSETXATTR, F, 0, "user.a", "hello", 5, 4, NULL, -EINVAL, NULL},
			{IORING_OP_FSETXATTR, F, 0, "user.a", (const char *)8, 5, 0, NULL, -EFAULT, NULL},
			{IORING_OP_FGETXATTR, F, 0, "user.a", (const char *)8, 64, 0, NULL, -EFAULT, NULL},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			int dfd = cases[i].form == F ? (cases[i].fixed ? 0 : fd) : 9999;
			struct io_uring_sqe *sqe = prep_op(&r, &pending, cases[i].opcode, dfd, i);
			int res;

			memset(value, 0, sizeof(value));
			sqe->flags = cases[i].fixed ? IOSQE_FIXED_FILE : 0;
			sqe->addr = (uintptr_t)cases[i].name;
			sqe->addr2 = (uintptr_t)(cases[i].value ? cases[i].value : value);
			sqe->len = cases[i].len;
			sqe->xattr_flags = cases[i].flags;
			sqe->addr3 = (uintptr_t)cases[i].path;
			res = run_one(&r, &pending);
			if (res != cases[i].res || (cases[i].got && memcmp(value, cases[i].got, strlen(cases[i].got) + 1))) {
				fprintf(stderr, "xattr case %u: %d (\"%s\"), wanted %d\n", i, res, value, cases[i].res);
				utest_failures++;
			}
		}
	}
	/* What the ring set, the system call reads. */
	CHECK_EQ(fgetxattr(fd, "user.b", value, sizeof(value)), 3);
	CHECK(!memcmp(value, "xyz", 3));

	/* A failed get completes unmarked: its linked entry runs. */
	{
		struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_FGETXATTR, fd, 50);

		sqe->addr = (uintptr_t)"user.none";
		sqe->addr2 = (uintptr_t)value;
		sqe->len = sizeof(value);
		sqe->flags = IOSQE_IO_LINK;
		prep_op(&r, &pending, IORING_OP_NOP, -1, 51);
		CHECK_EQ(submit_wait(&r, pending, 2, cqe), 2);
		pending = 0;
		CHECK_EQ(res_of(cqe, 2, 50), -ENODATA);
		CHECK_EQ(res_of(cqe, 2, 51), 0);
	}

	/* The name and value are the entry's once submitted. */
	{
		char name[16] = "user.d", val[4] = "abc";
		struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_FSETXATTR, fd, 60);

		sqe->addr = (uintptr_t)name;
		sqe->addr2 = (uintptr_t)val;
		sqe->len = 3;
		submit(&r, &pending);
		strcpy(name, "user.X");
		strcpy(val, "XXX");
		CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
		CHECK_EQ(cqe[0].res, 0);
		CHECK_EQ(fgetxattr(fd, "user.d", value, sizeof(value)), 3);
		CHECK(!memcmp(value, "abc", 3));
	}
	ring_exit(&r);
	close(fd);
	unlink("/tmp/io_uring_xattr");
	CHECK_EQ(chdir(cwd), 0);
}

#define DIO_DEVDIR "/tmp/io_uring.dev"
#define DIO_BLOCK 4096
#define DIO_DEPTH 32

/* The test boots' NVMe namespace; -1 when missing. */
static int open_disk_as(int flags)
{
	struct timespec d = {0, 100 * 1000 * 1000};
	int fd;

	if (mkdir(DIO_DEVDIR, 0700) || mount("devtmpfs", DIO_DEVDIR, "devtmpfs", 0, NULL))
		return -1;
	for (int n = 0; n < 100 && access(DIO_DEVDIR "/nvme0n1", F_OK); n++)
		nanosleep(&d, NULL);
	fd = open(DIO_DEVDIR "/nvme0n1", flags);
	umount2(DIO_DEVDIR, MNT_DETACH);
	rmdir(DIO_DEVDIR);
	return fd;
}

/* The namespace for direct I/O. */
static int open_disk(int flags) { return open_disk_as(flags | O_DIRECT); }

/* The file tests again on zid4: the test boots' namespace holds a zid4
 * image (its writes go to a temporary overlay), mounted here for them. */
static void test_file_io_zid4(void)
{
	const char *dir = "/tmp/io_uring.zid4";
	int fd;

	if (mkdir(DIO_DEVDIR, 0700) || mount("devtmpfs", DIO_DEVDIR, "devtmpfs", 0, NULL)) {
		CHECK(0);
		return;
	}
	if (access(DIO_DEVDIR "/nvme0n1", F_OK)) {
		printf("io_uring: no NVMe namespace: the zid4 file tests are skipped\n");
		umount2(DIO_DEVDIR, MNT_DETACH);
		rmdir(DIO_DEVDIR);
		return;
	}
	CHECK_EQ(mkdir(dir, 0700), 0);
	CHECK_EQ(mount(DIO_DEVDIR "/nvme0n1", dir, "zid4", 0, NULL), 0);
	umount2(DIO_DEVDIR, MNT_DETACH);
	rmdir(DIO_DEVDIR);
	fd = open("/tmp/io_uring.zid4/ring_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	if (fd >= 0) {
		test_file_io(fd);
		close(fd);
		CHECK_EQ(unlink("/tmp/io_uring.zid4/ring_file"), 0);
	}
	CHECK_EQ(umount(dir), 0);
	rmdir(dir);
}

/* The kth block read: none of the first and last 16, whose pages the
 * partition scan may have left in the cache (a no-wait direct read of a
 * cached range goes to a worker). */
static off_t dio_block(int k, off_t size) { return (off_t)(16 + k * 37 % (size / DIO_BLOCK - 32)) * DIO_BLOCK; }

/* Direct I/O goes to the device and completes from its completion:
 * 64 reads at depth 32 (in a child of its own, which then has no
 * worker threads) give what pread gives; a read at offset -1 uses and
 * advances the position; a registered-buffer read; a write read back and
 * undone; a misaligned offset fails -EINVAL and a read at the end gives
 * 0. */
static void direct_io_child(int fd, off_t size)
{
	struct io_uring_cqe cqe[DIO_DEPTH];
	unsigned int pending = 0;
	char *bufs, *want, *orig;
	struct ring r;
	int done = 0;

	if (posix_memalign((void **)&bufs, DIO_BLOCK, DIO_DEPTH * DIO_BLOCK) ||
	    posix_memalign((void **)&want, DIO_BLOCK, 2 * DIO_BLOCK) || ring_init(&r, DIO_DEPTH, 0)) {
		CHECK(0);
		return;
	}
	/* Pages not yet faulted in would send a no-wait issue to a worker. */
	memset(bufs, 0, DIO_DEPTH * DIO_BLOCK);
	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < DIO_DEPTH; i++) {
			struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_READ, fd, i);

			sqe->addr = (uintptr_t)(bufs + i * DIO_BLOCK);
			sqe->len = DIO_BLOCK;
			sqe->off = (uint64_t)dio_block(round * DIO_DEPTH + i, size);
		}
		submit(&r, &pending);
		CHECK_EQ(wait_cqes(&r, DIO_DEPTH, cqe), DIO_DEPTH);
		for (int i = 0; i < DIO_DEPTH; i++) {
			int slot = (int)cqe[i].user_data;
			off_t off = dio_block(round * DIO_DEPTH + slot, size);

			CHECK_EQ(cqe[i].res, DIO_BLOCK);
			CHECK_EQ(pread(fd, want, DIO_BLOCK, off), DIO_BLOCK);
			done += !memcmp(want, bufs + slot * DIO_BLOCK, DIO_BLOCK);
		}
	}
	CHECK_EQ(done, 2 * DIO_DEPTH);
	CHECK_EQ(count_workers(), 0);
	orig = want + DIO_BLOCK;

	/* Offset -1: the file's position, advanced on completion. */
	CHECK_EQ(lseek(fd, 20 * DIO_BLOCK, SEEK_SET), 20 * DIO_BLOCK);
	{
		struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_READ, fd, 100);

		sqe->addr = (uintptr_t)bufs;
		sqe->len = DIO_BLOCK;
		sqe->off = (uint64_t)-1;
	}
	CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
	pending = 0;
	CHECK_EQ(cqe[0].res, DIO_BLOCK);
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 21 * DIO_BLOCK);
	CHECK_EQ(pread(fd, want, DIO_BLOCK, 20 * DIO_BLOCK), DIO_BLOCK);
	CHECK(!memcmp(want, bufs, DIO_BLOCK));

	/* A registered buffer. */
	{
		struct iovec iov = {bufs, DIO_DEPTH * DIO_BLOCK};
		struct io_uring_sqe *sqe;

		CHECK_EQ(reg(r.fd, IORING_REGISTER_BUFFERS, &iov, 1), 0);
		sqe = prep_op(&r, &pending, IORING_OP_READ_FIXED, fd, 101);
		sqe->addr = (uintptr_t)(bufs + DIO_BLOCK);
		sqe->len = DIO_BLOCK;
		sqe->off = 25 * DIO_BLOCK;
		CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
		pending = 0;
		CHECK_EQ(cqe[0].res, DIO_BLOCK);
		CHECK_EQ(pread(fd, want, DIO_BLOCK, 25 * DIO_BLOCK), DIO_BLOCK);
		CHECK(!memcmp(want, bufs + DIO_BLOCK, DIO_BLOCK));
	}

	/* A write of a block, read back, then the old bytes put back. */
	{
		off_t last = size / 2;

		CHECK_EQ(pread(fd, orig, DIO_BLOCK, last), DIO_BLOCK);
		for (int i = 0; i < DIO_BLOCK; i++)
			bufs[i] = (char)(i * 7 + 1);
		for (int step = 0; step < 2; step++) {
			struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_WRITE, fd, 110 + step);

			sqe->addr = (uintptr_t)(step ? orig : bufs);
			sqe->len = DIO_BLOCK;
			sqe->off = (uint64_t)last;
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			CHECK_EQ(cqe[0].res, DIO_BLOCK);
			CHECK_EQ(pread(fd, want, DIO_BLOCK, last), DIO_BLOCK);
			CHECK(!memcmp(want, step ? orig : bufs, DIO_BLOCK));
		}
	}

	/* A misaligned offset; the end of the device. */
	{
		static const struct {
			int64_t off;
			int res;
		} cases[] = {{1, -EINVAL}, {-2, 0}};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_READ, fd, 120 + i);

			sqe->addr = (uintptr_t)bufs;
			sqe->len = DIO_BLOCK;
			sqe->off = cases[i].off == -2 ? (uint64_t)size : (uint64_t)cases[i].off;
			CHECK_EQ(submit_wait(&r, pending, 1, cqe), 1);
			pending = 0;
			if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "direct read case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
		}
	}
	ring_exit(&r);
}

static void test_direct_io(void)
{
	int fd = open_disk(O_RDWR), status;
	off_t size;
	pid_t pid;

	CHECK(fd >= 0);
	if (fd < 0)
		return;
	size = lseek(fd, 0, SEEK_END);
	CHECK(size >= 64 * DIO_BLOCK);
	pid = fork();
	if (pid == 0) {
		direct_io_child(fd, size);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

/* Interrupts the NVMe controller has raised, over all its queues. */
static long nvme_interrupts(void)
{
	FILE *f = fopen("/proc/interrupts", "r");
	char line[512];
	long sum = 0;

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		char *p = strchr(line, ':');

		if (!p || !strstr(line, "nvme"))
			continue;
		for (char *end;; p = end) {
			long v = strtol(p + 1, &end, 10);

			if (end == p + 1)
				break;
			sum += v;
		}
	}
	fclose(f);
	return sum;
}

/* Whether the namespace's queue has polled queues (nvme.poll_queues=1
 * in the test boots). */
static int disk_polls(void)
{
	char buf[8] = "";

	return utest_read_file("/sys/block/nvme0n1/queue/io_poll", buf, sizeof(buf)) > 0 && buf[0] == '1';
}

/* Polled rings (IORING_SETUPF_IOPOLL) on the NVMe namespace: reads at
 * depth 32 reaped by the waiter polling the device, with no interrupt
 * when the device has polled queues, equal to pread's bytes; a polled
 * write read back and undone; a submission thread that polls; what
 * cannot be polled for: a file without device transfers or an opcode
 * without polling. */
static void iopoll_child(int fd, int buffered_fd, int file_fd, off_t size)
{
	struct io_uring_cqe cqe[DIO_DEPTH];
	unsigned int pending = 0;
	char *bufs, *want;
	long irqs;
	int done = 0;
	struct ring r;

	if (posix_memalign((void **)&bufs, DIO_BLOCK, DIO_DEPTH * DIO_BLOCK) ||
	    posix_memalign((void **)&want, DIO_BLOCK, 2 * DIO_BLOCK) ||
	    ring_init(&r, DIO_DEPTH, IORING_SETUPF_IOPOLL)) {
		CHECK(0);
		return;
	}
	memset(bufs, 0, DIO_DEPTH * DIO_BLOCK);
	/* Without a poll queue the block layer refuses polled transfers. */
	CHECK(disk_polls());
	if (!disk_polls())
		return;
	irqs = nvme_interrupts();
	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < DIO_DEPTH; i++) {
			struct io_uring_sqe *sqe = prep_op(&r, &pending, i % 2 ? IORING_OP_READ : IORING_OP_READV, fd, i);
			static struct iovec iov[DIO_DEPTH];

			iov[i] = (struct iovec){bufs + i * DIO_BLOCK, DIO_BLOCK};
			sqe->addr = i % 2 ? (uintptr_t)iov[i].iov_base : (uintptr_t)&iov[i];
			sqe->len = i % 2 ? DIO_BLOCK : 1;
			sqe->off = (uint64_t)dio_block(round * DIO_DEPTH + i, size);
		}
		submit(&r, &pending);
		CHECK_EQ(wait_cqes(&r, DIO_DEPTH, cqe), DIO_DEPTH);
		/* Counted before the preads, which do interrupt. */
		CHECK_EQ(nvme_interrupts(), irqs);
		for (int i = 0; i < DIO_DEPTH; i++) {
			int slot = (int)cqe[i].user_data;

			CHECK_EQ(cqe[i].res, DIO_BLOCK);
			CHECK_EQ(pread(fd, want, DIO_BLOCK, dio_block(round * DIO_DEPTH + slot, size)), DIO_BLOCK);
			done += !memcmp(want, bufs + slot * DIO_BLOCK, DIO_BLOCK);
		}
		irqs = nvme_interrupts();
	}
	CHECK_EQ(done, 2 * DIO_DEPTH);

	/* A polled write, read back, then the old bytes put back. */
	{
		off_t at = size / 2 + DIO_BLOCK;
		char *orig = want + DIO_BLOCK;

		CHECK_EQ(pread(fd, orig, DIO_BLOCK, at), DIO_BLOCK);
		for (int i = 0; i < DIO_BLOCK; i++)
			bufs[i] = (char)(i * 5 + 3);
		for (int step = 0; step < 2; step++) {
			struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_WRITE, fd, 200 + step);

			sqe->addr = (uintptr_t)(step ? orig : bufs);
			sqe->len = DIO_BLOCK;
			sqe->off = (uint64_t)at;
			submit(&r, &pending);
			CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
			CHECK_EQ(cqe[0].res, DIO_BLOCK);
			CHECK_EQ(pread(fd, want, DIO_BLOCK, at), DIO_BLOCK);
			CHECK(!memcmp(want, step ? orig : bufs, DIO_BLOCK));
		}
	}

	/* What a polled ring refuses, and a no-op it takes. */
	{
		static const struct {
			uint8_t opcode;
			int which;
			int res;
		} cases[] = {
			{IORING_OP_READ, 1, -EOPNOTSUPP},  /* the disk without O_DIRECT */
			{IORING_OP_WRITE, 1, -EOPNOTSUPP},
			{IORING_OP_READ, 2, -EOPNOTSUPP},  /* a tmpfs file: no iopoll */
			{IORING_OP_OPENAT, 3, -EINVAL},    /* no polled form */
			{IORING_OP_NOP, 3, 0},
		};

		for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			int which = cases[i].which;
			struct io_uring_sqe *sqe = prep_op(&r, &pending, cases[i].opcode,
							   which == 1 ? buffered_fd : which == 2 ? file_fd : -1, 300 + i);

			if (which != 3) {
				sqe->addr = (uintptr_t)bufs;
				sqe->len = DIO_BLOCK;
				sqe->off = (uint64_t)dio_block(i, size);
			} else if (cases[i].opcode == IORING_OP_OPENAT) {
				sqe->fd = AT_FDCWD;
				sqe->addr = (uintptr_t)"/tmp";
			}
			submit(&r, &pending);
			CHECK_EQ(wait_cqes(&r, 1, cqe), 1);
			if (cqe[0].res != cases[i].res) {
				fprintf(stderr, "polled ring case %u: %d, wanted %d\n", i, cqe[0].res, cases[i].res);
				utest_failures++;
			}
		}
	}
	ring_exit(&r);

	/* The submission thread submits and polls: CQEs come without the
	 * submitter entering the kernel for them. */
	{
		struct io_uring_params p;
		int n = 0;

		memset(&p, 0, sizeof(p));
		p.flags = IORING_SETUPF_SQPOLL | IORING_SETUPF_IOPOLL;
		p.sq_thread_idle = 1000;
		CHECK_EQ(ring_init_params(&r, DIO_DEPTH, &p), 0);
		for (int i = 0; i < 8; i++) {
			struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_READ, fd, 400 + i);

			sqe->addr = (uintptr_t)(bufs + i * DIO_BLOCK);
			sqe->len = DIO_BLOCK;
			sqe->off = (uint64_t)dio_block(100 + i, size);
		}
		publish(&r, pending);
		pending = 0;
		if (*r.sq_flags & IORING_SQF_NEED_WAKEUP)
			enter(r.fd, 0, 0, IORING_ENTERF_SQ_WAKEUP, NULL, 0);
		for (int spins = 0; n < 8 && spins < 20000; spins++) {
			n += reap(&r, cqe + n, 8 - n);
			if (n < 8)
				usleep(1000);
		}
		CHECK_EQ(n, 8);
		for (int i = 0; i < n; i++)
			CHECK_EQ(cqe[i].res, DIO_BLOCK);
		ring_exit(&r);
	}
}

/* A process that leaves polled reads unreaped, on a descriptor of its
 * own that holds the namespace exclusively: the ring's end reaps them by
 * polling, which frees the requests and so their hold on the file. */
static void iopoll_exit_child(off_t size)
{
	int fd = open_disk(O_RDWR | O_EXCL);
	unsigned int pending = 0;
	struct ring r;
	char *bufs;

	if (fd < 0 || posix_memalign((void **)&bufs, DIO_BLOCK, DIO_DEPTH * DIO_BLOCK) ||
	    ring_init(&r, DIO_DEPTH, IORING_SETUPF_IOPOLL))
		_exit(1);
	memset(bufs, 0, DIO_DEPTH * DIO_BLOCK);
	for (int i = 0; i < DIO_DEPTH; i++) {
		struct io_uring_sqe *sqe = prep_op(&r, &pending, IORING_OP_READ, fd, i);

		sqe->addr = (uintptr_t)(bufs + i * DIO_BLOCK);
		sqe->len = DIO_BLOCK;
		sqe->off = (uint64_t)dio_block(200 + i, size);
	}
	publish(&r, pending);
	_exit(enter(r.fd, pending, 0, 0, NULL, 0) == DIO_DEPTH ? 0 : 2);
}

static void test_iopoll(void)
{
	int fd = open_disk(O_RDWR), buffered_fd, file_fd, status;
	off_t size;
	pid_t pid;

	CHECK(fd >= 0);
	if (fd < 0)
		return;
	buffered_fd = open_disk_as(O_RDWR);
	file_fd = open("/tmp/io_uring_iopoll", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(buffered_fd >= 0 && file_fd >= 0);
	CHECK_EQ(pwrite(file_fd, "polled", 6, 0), 6);
	size = lseek(fd, 0, SEEK_END);
	CHECK(size >= 300 * DIO_BLOCK);
	pid = fork();
	if (pid == 0) {
		iopoll_child(fd, buffered_fd, file_fd, size);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	pid = fork();
	if (pid == 0)
		iopoll_exit_child(size);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	{
		int excl = -1;

		/* The teardown runs after the exit, in a worker of its own. */
		for (int tries = 0; excl < 0 && tries < 100; tries++) {
			excl = open_disk(O_RDONLY | O_EXCL);
			if (excl < 0)
				usleep(100 * 1000);
		}
		CHECK(excl >= 0);
		close(excl);
	}
	close(file_fd);
	unlink("/tmp/io_uring_iopoll");
	close(buffered_fd);
	close(fd);
}

/* One pass-through command on a ring of its own kind; its result. */
static int uring_cmd_one(struct ring *r, int fd, uint32_t op, const struct io_uring_sqe *tmpl, uint8_t sqe_flags)
{
	struct io_uring_cqe cqe;
	unsigned int pending = 0;
	struct io_uring_sqe *sqe = get_sqe(r, &pending);

	if (tmpl)
		*sqe = *tmpl;
	else
		memset(sqe, 0, sizeof(*sqe));
	sqe->opcode = IORING_OP_URING_CMD;
	sqe->fd = fd;
	sqe->cmd_op = op;
	sqe->flags = sqe_flags;
	sqe->user_data = 46;
	if (submit_wait(r, pending, 1, &cqe) != 1)
		return -9999;
	CHECK_EQ(cqe.user_data, 46u);
	return cqe.res;
}

/* Socket commands on a connected TCP pair in a network of its own: the
 * queued counts, socket-level options read and set, another level and
 * an unknown command refused. */
static void uring_cmd_sock_child(void)
{
	struct io_uring_sqe sqe;
	struct ring r;
	int a, b, v = 0;

	utest_loopback_set(1);
	tcp_pair(&a, &b);
	CHECK_EQ(ring_init(&r, 8, 0), 0);
	CHECK_EQ(write(a, "0123456789", 10), 10);
	/* Loopback delivers at once: the ten bytes wait at the other end. */
	CHECK_EQ(uring_cmd_one(&r, b, SOCKET_URING_OP_SIOCINQ, NULL, 0), 10);
	CHECK_EQ(uring_cmd_one(&r, a, SOCKET_URING_OP_SIOCINQ, NULL, 0), 0);
	CHECK(uring_cmd_one(&r, a, SOCKET_URING_OP_SIOCOUTQ, NULL, 0) >= 0);

	memset(&sqe, 0, sizeof(sqe));
	sqe.level = SOL_SOCKET;
	sqe.optname = SO_TYPE;
	sqe.optval = (uint64_t)(uintptr_t)&v;
	sqe.optlen = sizeof(v);
	CHECK_EQ(uring_cmd_one(&r, b, SOCKET_URING_OP_GETSOCKOPT, &sqe, 0), (int)sizeof(v));
	CHECK_EQ(v, SOCK_STREAM);
	sqe.level = IPPROTO_TCP;
	CHECK_EQ(uring_cmd_one(&r, b, SOCKET_URING_OP_GETSOCKOPT, &sqe, 0), -EOPNOTSUPP);

	v = 1;
	sqe.level = SOL_SOCKET;
	sqe.optname = SO_KEEPALIVE;
	CHECK_EQ(uring_cmd_one(&r, b, SOCKET_URING_OP_SETSOCKOPT, &sqe, 0), 0);
	{
		int got = 0;
		socklen_t len = sizeof(got);

		CHECK_EQ(getsockopt(b, SOL_SOCKET, SO_KEEPALIVE, &got, &len), 0);
		CHECK_EQ(got, 1);
	}
	/* From a worker the command reads its own copy of the entry. */
	v = 0;
	sqe.optname = SO_TYPE;
	CHECK_EQ(uring_cmd_one(&r, a, SOCKET_URING_OP_GETSOCKOPT, &sqe, IOSQE_ASYNC), (int)sizeof(v));
	CHECK_EQ(v, SOCK_STREAM);
	CHECK_EQ(uring_cmd_one(&r, a, 9, NULL, 0), -EOPNOTSUPP);
	ring_exit(&r);
	close(a);
	close(b);
}

/* Pass-through commands: a file without them, the entry's own checks,
 * the socket commands, and the block device's discard through the ring:
 * its argument checks, a read-only descriptor refused, and a good range
 * discarded inline, from a worker and from a chain (the disk's blocks
 * are put back afterwards). */
static void test_uring_cmd(int file_fd)
{
	struct io_uring_sqe sqe;
	struct ring r;
	int status;

	CHECK_EQ(ring_init(&r, 8, 0), 0);
	CHECK_EQ(uring_cmd_one(&r, file_fd, 0, NULL, 0), -EOPNOTSUPP);
	memset(&sqe, 0, sizeof(sqe));
	sqe.__pad1 = 1;
	CHECK_EQ(uring_cmd_one(&r, file_fd, 0, &sqe, 0), -EINVAL);
	sqe.__pad1 = 0;
	sqe.uring_cmd_flags = 2;
	CHECK_EQ(uring_cmd_one(&r, file_fd, 0, &sqe, 0), -EINVAL);
	/* A registered buffer that is not there. */
	sqe.uring_cmd_flags = IORING_URING_CMD_FIXED;
	CHECK_EQ(uring_cmd_one(&r, file_fd, 0, &sqe, 0), -EFAULT);

	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(1);
		uring_cmd_sock_child();
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	int fd = open_disk(O_RDWR), ro = open_disk(O_RDONLY);
	CHECK(fd >= 0 && ro >= 0);
	if (fd < 0 || ro < 0) {
		ring_exit(&r);
		return;
	}
	const off_t size = lseek(fd, 0, SEEK_END), at = dio_block(5, size);
	char *saved = mmap(NULL, 2 * DIO_BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(pread(fd, saved, 2 * DIO_BLOCK, at), 2 * DIO_BLOCK);

	static const struct {
		const char *what;
		uint32_t op;
		uint64_t addr, addr3;
		uint16_t ioprio;
		uint32_t len, rw_flags, file_index;
	} refused[] = {
		{"another command", 0x1201, 0, 4096, 0, 0, 0, 0},
		{"a priority", BLOCK_URING_DISCARD, 0, 4096, 1, 0, 0, 0},
		{"a length field", BLOCK_URING_DISCARD, 0, 4096, 0, 8, 0, 0},
		{"read-write flags", BLOCK_URING_DISCARD, 0, 4096, 0, 0, 2, 0},
		{"a file index", BLOCK_URING_DISCARD, 0, 4096, 0, 0, 0, 3},
		{"off the block", BLOCK_URING_DISCARD, 100, 4096, 0, 0, 0, 0},
		{"empty", BLOCK_URING_DISCARD, 4096, 0, 0, 0, 0, 0},
		{"past the end", 0, 0, 8192, 0, 0, 0, 0},
		{"wrapping", BLOCK_URING_DISCARD, 4096, ~0ull - 511, 0, 0, 0, 0},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		memset(&sqe, 0, sizeof(sqe));
		sqe.addr = refused[i].addr;
		sqe.addr3 = refused[i].addr3;
		sqe.ioprio = refused[i].ioprio;
		sqe.len = refused[i].len;
		sqe.rw_flags = refused[i].rw_flags;
		sqe.file_index = refused[i].file_index;
		uint32_t op = refused[i].op;
		if (!op) {
			op = BLOCK_URING_DISCARD;
			sqe.addr = (uint64_t)size - 4096;
		}
		int res = uring_cmd_one(&r, fd, op, &sqe, 0);
		if (res != -EINVAL)
			printf("ring discard %s: %d\n", refused[i].what, res);
		CHECK_EQ(res, -EINVAL);
	}
	memset(&sqe, 0, sizeof(sqe));
	sqe.addr = (uint64_t)at;
	sqe.addr3 = DIO_BLOCK;
	CHECK_EQ(uring_cmd_one(&r, ro, BLOCK_URING_DISCARD, &sqe, 0), -EBADF);
	CHECK_EQ(uring_cmd_one(&r, fd, BLOCK_URING_DISCARD, &sqe, 0), 0);
	CHECK_EQ(uring_cmd_one(&r, fd, BLOCK_URING_DISCARD, &sqe, IOSQE_ASYNC), 0);
	{
		/* Behind a no-op in a chain. */
		struct io_uring_cqe cqe[2];
		unsigned int pending = 0;
		struct io_uring_sqe *s = prep_op(&r, &pending, IORING_OP_NOP, -1, 1);

		s->flags = IOSQE_IO_LINK;
		s = prep_op(&r, &pending, IORING_OP_URING_CMD, fd, 2);
		s->cmd_op = BLOCK_URING_DISCARD;
		s->addr = (uint64_t)at + DIO_BLOCK;
		s->addr3 = DIO_BLOCK;
		CHECK_EQ(submit_wait(&r, pending, 2, cqe), 2);
		CHECK_EQ(res_of(cqe, 2, 1), 0);
		CHECK_EQ(res_of(cqe, 2, 2), 0);
	}
	CHECK_EQ(pwrite(fd, saved, 2 * DIO_BLOCK, at), 2 * DIO_BLOCK);
	munmap(saved, 2 * DIO_BLOCK);
	close(ro);
	close(fd);
	ring_exit(&r);
}

int main(void)
{
	int fd = open("/tmp/io_uring_test", O_RDWR | O_CREAT | O_TRUNC, 0600);

	utest_need_proc();
	CHECK(fd >= 0);
	test_setup_params();
	test_ring_memory();
	test_enter_errors();
	test_sqe_table(fd);
	test_batches();
	test_links();
	test_trace_events(fd);
	test_overflow();
	test_timeouts();
	test_file_io(fd);
	test_file_io_zid4();
	test_clone_buffers(fd);
	test_direct_io();
	test_iopoll();
	test_uring_cmd(fd);
	test_files_update(fd);
	test_user_memory();
	test_modes(fd);
	test_worker_pool();
	test_poll();
	test_cancel();
	test_link_timeouts();
	test_fs_ops();
	test_xattr();
	test_eventfd_fdinfo();
	test_net();
	test_msg_ring(fd);
	test_sync_advice(fd);
	test_epoll_install();
	test_splice_tee();
	test_fork_exec();
	test_napi();
	test_lifecycle();
	close(fd);
	unlink("/tmp/io_uring_test");
	return utest_result();
}
