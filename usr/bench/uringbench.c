/* The cost of the submission ring, run as /init on one processor under
 * "-icount shift=0", where the time-stamp counter counts guest
 * instructions, with an NVMe namespace as /dev/nvme0n1: 4 KiB O_DIRECT
 * reads at random block offsets, 32 in flight through one ring, against
 * the same reads by pread from 32 threads at once; and a NOP entry
 * submitted and reaped in batches of 32. Each figure is the counter's
 * advance less the time the processor was idle or waiting for I/O (from
 * /proc/stat, in 10 ms steps), per operation. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "../tests/uring.h"
#include "icount.h"

enum { BLOCK = 4096, DEPTH = 32, READS = 8192, NOP_BATCHES = 2000 };

static uint64_t blocks;

static void fail(const char *what)
{
	printf("bench: %s failed (errno %d)\n", what, errno);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	exit(1);
}

static uint64_t next(uint64_t *rng)
{
	*rng ^= *rng << 13;
	*rng ^= *rng >> 7;
	*rng ^= *rng << 17;
	return *rng;
}

static uint64_t busy_since(uint64_t tsc, uint64_t idle)
{
	uint64_t t = rdtsc() - tsc, i = idle_ns() - idle;

	return t > i ? t - i : 0;
}

static uint64_t ring_reads(int fd, uint8_t *bufs)
{
	struct io_uring_cqe cqe[DEPTH];
	unsigned int free_slot[DEPTH], nfree = DEPTH, submitted = 0, done = 0;
	uint64_t rng = 88172645463325252ull, tsc, idle;
	struct ring r;

	if (ring_init(&r, DEPTH, 0))
		fail("ring set-up");
	for (unsigned int i = 0; i < DEPTH; i++)
		free_slot[i] = i;
	tsc = rdtsc();
	idle = idle_ns();
	while (done < READS) {
		unsigned int pending = 0;

		while (nfree && submitted < READS) {
			struct io_uring_sqe *sqe = get_sqe(&r, &pending);
			unsigned int slot = free_slot[--nfree];

			sqe->opcode = IORING_OP_READ;
			sqe->fd = fd;
			sqe->addr = (uintptr_t)(bufs + (size_t)slot * BLOCK);
			sqe->len = BLOCK;
			sqe->off = (next(&rng) % blocks) * BLOCK;
			sqe->user_data = slot;
			submitted++;
		}
		publish(&r, pending);
		if (enter(r.fd, pending, 1, IORING_ENTERF_GET_EVENTS, NULL, 0) != (long)pending)
			fail("ring enter");
		for (int n = reap(&r, cqe, DEPTH), i = 0; i < n; i++) {
			if (cqe[i].res != BLOCK) {
				errno = -cqe[i].res;
				fail("ring read");
			}
			free_slot[nfree++] = (unsigned int)cqe[i].user_data;
			done++;
		}
	}
	uint64_t busy = busy_since(tsc, idle);
	ring_exit(&r);
	return busy / READS;
}

static pthread_barrier_t start;
static int dev_fd;

static void *pread_thread(void *arg)
{
	uint64_t rng = 88172645463325252ull + (uintptr_t)arg * 7919;
	uint8_t *buf = aligned_alloc(BLOCK, BLOCK);

	pthread_barrier_wait(&start);
	for (int i = 0; i < READS / DEPTH; i++)
		if (pread(dev_fd, buf, BLOCK, (off_t)((next(&rng) % blocks) * BLOCK)) != BLOCK)
			fail("pread");
	free(buf);
	return NULL;
}

static uint64_t threaded_preads(void)
{
	pthread_t th[DEPTH];
	uint64_t tsc, idle;

	pthread_barrier_init(&start, NULL, DEPTH + 1);
	for (uintptr_t i = 0; i < DEPTH; i++)
		if (pthread_create(&th[i], NULL, pread_thread, (void *)i))
			fail("thread");
	pthread_barrier_wait(&start);
	tsc = rdtsc();
	idle = idle_ns();
	for (int i = 0; i < DEPTH; i++)
		pthread_join(th[i], NULL);
	return busy_since(tsc, idle) / READS;
}

static uint64_t nops(void)
{
	struct io_uring_cqe cqe[DEPTH];
	uint64_t tsc, idle;
	struct ring r;

	if (ring_init(&r, DEPTH, 0))
		fail("ring set-up");
	tsc = rdtsc();
	idle = idle_ns();
	for (int b = 0; b < NOP_BATCHES; b++) {
		unsigned int pending = 0;

		for (int i = 0; i < DEPTH; i++)
			get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
		publish(&r, pending);
		if (enter(r.fd, pending, DEPTH, IORING_ENTERF_GET_EVENTS, NULL, 0) != DEPTH || reap(&r, cqe, DEPTH) != DEPTH)
			fail("NOP batch");
	}
	uint64_t busy = busy_since(tsc, idle);
	ring_exit(&r);
	return busy / (NOP_BATCHES * DEPTH);
}

int main(void)
{
	uint8_t *bufs;
	off_t size;

	mkdir("/proc", 0555);
	mkdir("/dev", 0755);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		fail("mount /proc");
	if (mount("devtmpfs", "/dev", "devtmpfs", 0, NULL) && errno != EBUSY)
		fail("mount /dev");
	dev_fd = open("/dev/nvme0n1", O_RDONLY | O_DIRECT);
	if (dev_fd < 0)
		fail("open /dev/nvme0n1");
	size = lseek(dev_fd, 0, SEEK_END);
	if (size < 16 * BLOCK)
		fail("namespace size");
	blocks = (uint64_t)size / BLOCK;
	bufs = aligned_alloc(BLOCK, (size_t)DEPTH * BLOCK);
	if (!bufs)
		fail("buffers");

	uint64_t ring = ring_reads(dev_fd, bufs);
	uint64_t threads = threaded_preads();
	uint64_t nop = nops();

	printf("bench: uring_read_4k_odirect_qd32: %llu busy instructions/read\n", (unsigned long long)ring);
	printf("bench: pread_4k_odirect_32_threads: %llu busy instructions/read\n", (unsigned long long)threads);
	printf("bench: ratio_uring_to_threaded_pread: %.2f (goal <= 0.7)\n", (double)ring / (double)threads);
	printf("bench: uring_nop_batch32: %llu instructions/NOP\n", (unsigned long long)nop);
	printf("bench: summary: %d cases\n", 4);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	return 0;
}
