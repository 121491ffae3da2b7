/* uringfuzz SECONDS SEED: the three ring calls with valid ring memory,
 * beside trinity in the system-call fuzzer's boot (usr/fuzz-init.sh).
 * Rings of random sizes and set-up flags, mapped as a program maps
 * them, get entries of random bytes (a random opcode, descriptors from a
 * small pool of pipes, sockets, a file, an eventfd and the ring itself,
 * addresses mostly into a buffer of its own) submitted and reaped with
 * bounded waits, and random registrations. Each batch of rounds runs in
 * a child, so a fault only ends that child. Prints "uringfuzz: done, B
 * batches of 50 set-ups: R rings, E entries" at the end, or what went
 * wrong, and exits non-zero when that report cannot be written. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uapi/korvu/io_uring.h>

enum { BUF = 1 << 16, ROUNDS = 50 };

static uint64_t rng;
/* Counts the children add to, in memory shared with the parent. */
static struct counts {
	unsigned long rings, entries;
} *shared;
static unsigned char *buf;
static int pool[8];

static uint64_t next(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return rng;
}

/* An address: mostly inside the buffer, sometimes anywhere. */
static uint64_t addr(void)
{
	switch (next() % 8) {
	case 0:
		return next();
	case 1:
		return 0;
	default:
		return (uint64_t)(uintptr_t)(buf + next() % BUF);
	}
}

static const unsigned int setup_flags[] = {
	IORING_SETUPF_CQ_SIZE,	   IORING_SETUPF_CLAMP,		IORING_SETUPF_SUBMIT_ALL,
	IORING_SETUPF_NO_IPI,	   IORING_SETUPF_TASKRUN_HINT,	IORING_SETUPF_ONE_SUBMITTER,
	IORING_SETUPF_LOCAL_TASKRUN, IORING_SETUPF_SQPOLL,		IORING_SETUPF_SQE128,
	IORING_SETUPF_CQE32,	   IORING_SETUPF_NO_SQ_ARRAY,	IORING_SETUPF_DISABLED,
};

static void one_ring(void)
{
	struct io_uring_params p;
	unsigned char *sq, *cq;
	struct io_uring_sqe *sqes;
	size_t sq_len, cq_len, sqe_len;
	int fd;

	memset(&p, 0, sizeof(p));
	for (unsigned int i = 0; i < sizeof(setup_flags) / sizeof(setup_flags[0]); i++)
		if (next() % 6 == 0)
			p.flags |= setup_flags[i];
	/* Mostly combinations set-up takes, so that entries get run. */
	if (next() % 8) {
		if (p.flags & IORING_SETUPF_LOCAL_TASKRUN)
			p.flags = (p.flags | IORING_SETUPF_ONE_SUBMITTER) & ~(IORING_SETUPF_SQPOLL | IORING_SETUPF_TASKRUN_HINT);
		if (p.flags & IORING_SETUPF_SQPOLL)
			p.flags &= ~IORING_SETUPF_TASKRUN_HINT;
	}
	p.cq_entries = (unsigned int)(1 + next() % 512);
	p.sq_thread_idle = (unsigned int)(next() % 20);
	fd = (int)syscall(425, (unsigned int)(1 + next() % 64), &p);
	if (fd < 0)
		return;
	shared->rings++;
	pool[7] = fd;
	/* Without an index array the ring ends where the CQEs do. */
	sq_len = (p.flags & IORING_SETUPF_NO_SQ_ARRAY) ? p.cq_off.cqes : p.sq_off.array + p.sq_entries * sizeof(unsigned int);
	cq_len = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe) * 2;
	sqe_len = p.sq_entries * sizeof(struct io_uring_sqe) * 2;
	sq = mmap(NULL, sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_MMAP_SQ_RING);
	cq = mmap(NULL, cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_MMAP_CQ_RING);
	sqes = mmap(NULL, sqe_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_MMAP_SQES);
	if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED)
		goto out;
	unsigned int *tail = (unsigned int *)(sq + p.sq_off.tail), *array = (unsigned int *)(sq + p.sq_off.array);
	unsigned int mask = *(unsigned int *)(sq + p.sq_off.ring_mask), step = (p.flags & IORING_SETUPF_SQE128) ? 2 : 1;
	unsigned int *cq_head = (unsigned int *)(cq + p.cq_off.head), *cq_tail = (unsigned int *)(cq + p.cq_off.tail);

	for (int round = 0; round < 8; round++) {
		unsigned int n = (unsigned int)(1 + next() % p.sq_entries), t = *tail;

		for (unsigned int i = 0; i < n; i++) {
			struct io_uring_sqe *sqe = &sqes[((t + i) & mask) * step];
			uint64_t *w = (uint64_t *)sqe;

			for (unsigned int k = 0; k < sizeof(*sqe) / 8; k++)
				w[k] = next();
			sqe->opcode = (uint8_t)(next() % (IORING_OP_LAST + 2));
			sqe->flags &= (uint8_t)(next() % 2 ? 0x7f : 0x03);
			sqe->fd = (next() % 8) ? pool[next() % 8] : (int)(next() % 4);
			sqe->addr = addr();
			sqe->addr2 = addr();
			sqe->addr3 = addr();
			sqe->len = (unsigned int)((next() % 4) ? next() % 4096 : next());
			if (!(p.flags & IORING_SETUPF_NO_SQ_ARRAY))
				array[(t + i) & mask] = (t + i) & mask;
		}
		__atomic_store_n(tail, t + n, __ATOMIC_RELEASE);
		shared->entries += n;
		struct { int64_t s, ns; } ts = {0, 1000000};
		struct io_uring_getevents_arg arg = {0, 0, 0, (uint64_t)(uintptr_t)&ts};
		syscall(426, fd, n, (unsigned int)(next() % 3), IORING_ENTERF_GET_EVENTS | IORING_ENTERF_EXT_ARG |
			(next() % 4 ? 0 : IORING_ENTERF_SQ_WAKEUP), &arg, sizeof(arg));
		if (next() % 3 == 0)
			syscall(427, fd, (unsigned int)(next() % 40), (void *)(uintptr_t)addr(), (unsigned int)(next() % 16));
		__atomic_store_n(cq_head, __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
	}
out:
	if (sq != MAP_FAILED)
		munmap(sq, sq_len);
	if (cq != MAP_FAILED)
		munmap(cq, cq_len);
	if (sqes != MAP_FAILED)
		munmap(sqes, sqe_len);
	close(fd);
}

int main(int argc, char **argv)
{
	unsigned long batches = 0;
	time_t end;
	int sv[2];

	if (argc != 3) {
		fprintf(stderr, "usage: uringfuzz SECONDS SEED\n");
		return 2;
	}
	end = time(NULL) + atol(argv[1]);
	rng = strtoull(argv[2], NULL, 10) * 2654435761u + 1;
	buf = mmap(NULL, BUF, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	shared = mmap(NULL, sizeof(*shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (buf == MAP_FAILED || shared == MAP_FAILED || pipe(pool) || socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) {
		printf("uringfuzz: set-up failed (errno %d)\n", errno);
		return 1;
	}
	pool[2] = sv[0];
	pool[3] = sv[1];
	pool[4] = open("uringfuzz.file", O_RDWR | O_CREAT, 0600);
	pool[5] = eventfd(0, EFD_NONBLOCK);
	pool[6] = -1;
	while (time(NULL) < end) {
		uint64_t seed = next();
		int status;
		pid_t pid = fork();

		if (pid < 0) {
			sleep(1);
			continue;
		}
		if (pid == 0) {
			int null = open("/dev/null", O_RDWR);

			rng = seed | 1;
			/* The report is the parent's standard output: entries
			 * naming descriptors 0 to 2 reach /dev/null instead. */
			if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
				_exit(3);
			close(null);
			/* A child stuck past this is killed; one that cannot be
			 * killed shows in the wait below. */
			alarm(20);
			for (int i = 0; i < ROUNDS; i++)
				one_ring();
			_exit(0);
		}
		if (waitpid(pid, &status, 0) != pid) {
			printf("uringfuzz: lost a child (errno %d)\n", errno);
			return 1;
		}
		batches++;
	}
	printf("uringfuzz: done, %lu batches of %d set-ups: %lu rings, %lu entries\n", batches, ROUNDS, shared->rings,
	       shared->entries);
	/* A report that could not be written must not pass for a run that
	 * had nothing to say. */
	return fflush(stdout) ? 1 : 0;
}
