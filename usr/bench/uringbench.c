/* The cost of the submission ring, run as /init on one processor under
 * "-icount shift=0", where the time-stamp counter counts guest
 * instructions, with an NVMe namespace as /dev/nvme0n1: 4 KiB O_DIRECT
 * reads at random block offsets, 32 in flight through one ring, against
 * the same reads by pread from 32 threads at once; and a NOP entry
 * submitted and reaped in batches of 32. The ring's reads also on a
 * polled ring (IORING_SETUPF_IOPOLL), served by the controller's poll
 * queue without interrupts.
 *
 * Each figure is the counter's advance, per operation, less what a
 * soaker did: a thread of the lowest class (SCHED_IDLE) that runs
 * whenever the processor would otherwise wait for the device, in blocks
 * of a fixed instruction count measured at start. So the processor never
 * idles, and the idle time, which /proc/stat gives only in 10 ms steps,
 * is not needed: what is left is every instruction the operations cost,
 * interrupts and task switches included, exact to one block. The read
 * figures come with their parts: the instructions spent inside
 * io_uring_enter, and the device interrupts and task switches per read. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "../tests/uring.h"
#include "icount.h"

enum { BLOCK = 4096, DEPTH = 32, READS = 8192, NOP_BATCHES = 2000, RUNS = 5 };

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

/* Blocks the soaker has run, and the instructions of one. */
static volatile uint64_t soak_blocks;
static double block_cost;

/* limit blocks of 1 + 2 * 2000 instructions and their count. */
static __attribute__((noinline)) void soak(uint64_t limit)
{
	for (uint64_t i = 0; i < limit; i++) {
		__asm__ volatile("mov $2000, %%ecx\n1: dec %%ecx\njnz 1b" ::: "ecx", "cc");
		soak_blocks = i + 1;
	}
}

static void *soaker(void *arg)
{
	struct sched_param sp = {0};

	(void)arg;
	if (syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &sp))
		fail("SCHED_IDLE");
	soak(UINT64_MAX);
	return NULL;
}

/* A block's cost: the least of runs short enough that most see no timer
 * interrupt. */
static void start_soaker(void)
{
	uint64_t best = UINT64_MAX;
	pthread_t th;

	for (int r = 0; r < 50; r++) {
		uint64_t t = rdtsc();

		soak(100);
		t = rdtsc() - t;
		if (t < best)
			best = t;
	}
	block_cost = (double)best / 100;
	soak_blocks = 0;
	if (pthread_create(&th, NULL, soaker, NULL))
		fail("soaker");
}

/* A point of a measure: the counter, the soaker's blocks, the device's
 * interrupts and the processor's task switches. */
struct mark {
	uint64_t tsc, blocks, irqs, ctxt;
};

/* A whole small file of /proc, NUL-terminated; false when unreadable. */
static int read_all(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	size_t n = 0;
	ssize_t got = 1;

	if (fd < 0)
		return 0;
	while (n < size - 1 && (got = read(fd, buf + n, size - 1 - n)) > 0)
		n += (size_t)got;
	close(fd);
	buf[n] = 0;
	return got >= 0;
}

/* Interrupts of the NVMe controller's queues and task switches, from
 * /proc/interrupts and /proc/stat (one processor: one column). */
static void counts(uint64_t *irqs, uint64_t *ctxt)
{
	static char buf[16384];
	char *p, *save;

	*irqs = *ctxt = 0;
	if (read_all("/proc/interrupts", buf, sizeof(buf)))
		for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
			if ((p = strchr(line, ':')) && strstr(line, "nvme"))
				*irqs += strtoull(p + 1, NULL, 10);
	if (read_all("/proc/stat", buf, sizeof(buf)) && (p = strstr(buf, "\nctxt ")))
		*ctxt = strtoull(p + 6, NULL, 10);
}

static struct mark mark(void)
{
	struct mark m;

	counts(&m.irqs, &m.ctxt);
	m.blocks = soak_blocks;
	m.tsc = rdtsc();
	return m;
}

/* Instructions since m, less the soaker's. */
static uint64_t busy_since(const struct mark *m)
{
	uint64_t t = rdtsc() - m->tsc;
	double soaked = (double)(soak_blocks - m->blocks) * block_cost;

	return (double)t > soaked ? t - (uint64_t)soaked : 0;
}

/* A read case's figures per read. */
struct figures {
	uint64_t busy, in_enter, waited;
	double irqs, ctxt;
};

static struct figures per_read(const struct mark *m, uint64_t in_enter)
{
	uint64_t busy = busy_since(m), irqs, ctxt;
	struct figures f;

	counts(&irqs, &ctxt);
	f.busy = busy / READS;
	f.waited = (uint64_t)((double)(soak_blocks - m->blocks) * block_cost) / READS;
	f.in_enter = in_enter / READS;
	f.irqs = (double)(irqs - m->irqs) / READS;
	f.ctxt = (double)(ctxt - m->ctxt) / READS;
	return f;
}

static struct figures ring_reads(int fd, uint8_t *bufs, unsigned int flags)
{
	struct io_uring_cqe cqe[DEPTH];
	unsigned int free_slot[DEPTH], nfree = DEPTH, submitted = 0, done = 0;
	uint64_t rng = 88172645463325252ull, in_enter = 0;
	struct ring r;
	struct mark m;

	if (ring_init(&r, DEPTH, flags))
		fail("ring set-up");
	for (unsigned int i = 0; i < DEPTH; i++)
		free_slot[i] = i;
	m = mark();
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
		struct mark e = {rdtsc(), soak_blocks, 0, 0};

		if (enter(r.fd, pending, 1, IORING_ENTERF_GET_EVENTS, NULL, 0) != (long)pending)
			fail("ring enter");
		in_enter += busy_since(&e);
		for (int n = reap(&r, cqe, DEPTH), i = 0; i < n; i++) {
			if (cqe[i].res != BLOCK) {
				errno = -cqe[i].res;
				fail("ring read");
			}
			free_slot[nfree++] = (unsigned int)cqe[i].user_data;
			done++;
		}
	}
	struct figures f = per_read(&m, in_enter);

	ring_exit(&r);
	return f;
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

static struct figures threaded_preads(void)
{
	pthread_t th[DEPTH];
	struct mark m;

	pthread_barrier_init(&start, NULL, DEPTH + 1);
	for (uintptr_t i = 0; i < DEPTH; i++)
		if (pthread_create(&th[i], NULL, pread_thread, (void *)i))
			fail("thread");
	pthread_barrier_wait(&start);
	m = mark();
	for (int i = 0; i < DEPTH; i++)
		pthread_join(th[i], NULL);
	return per_read(&m, 0);
}

static uint64_t nops(void)
{
	struct io_uring_cqe cqe[DEPTH];
	struct ring r;
	struct mark m;

	if (ring_init(&r, DEPTH, 0))
		fail("ring set-up");
	m = mark();
	for (int b = 0; b < NOP_BATCHES; b++) {
		unsigned int pending = 0;

		for (int i = 0; i < DEPTH; i++)
			get_sqe(&r, &pending)->opcode = IORING_OP_NOP;
		publish(&r, pending);
		if (enter(r.fd, pending, DEPTH, IORING_ENTERF_GET_EVENTS, NULL, 0) != DEPTH || reap(&r, cqe, DEPTH) != DEPTH)
			fail("NOP batch");
	}
	uint64_t busy = busy_since(&m);

	ring_exit(&r);
	return busy / (NOP_BATCHES * DEPTH);
}

static int by_busy(const void *a, const void *b)
{
	uint64_t x = ((const struct figures *)a)->busy, y = ((const struct figures *)b)->busy;

	return x < y ? -1 : x > y;
}

/* A read case's median run, with its parts, and the least and most of
 * the runs: how the emulated device's answers fall against the
 * processor's work (with the host's load) changes how many reads share an
 * interrupt or a task switch from one run to the next. */
static struct figures report(const char *name, struct figures *runs)
{
	qsort(runs, RUNS, sizeof(runs[0]), by_busy);
	struct figures m = runs[RUNS / 2];

	printf("bench: %s: %llu instructions/read, median of %d runs (%llu to %llu); %llu while in io_uring_enter, "
	       "%.2f device interrupts, %.2f task switches, %llu soaked while waiting\n",
	       name, (unsigned long long)m.busy, RUNS, (unsigned long long)runs[0].busy,
	       (unsigned long long)runs[RUNS - 1].busy, (unsigned long long)m.in_enter, m.irqs, m.ctxt,
	       (unsigned long long)m.waited);
	return m;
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

	start_soaker();
	struct figures ring[RUNS], polled[RUNS], threads[RUNS];

	for (int i = 0; i < RUNS; i++) {
		ring[i] = ring_reads(dev_fd, bufs, 0);
		polled[i] = ring_reads(dev_fd, bufs, IORING_SETUPF_IOPOLL);
		threads[i] = threaded_preads();
	}
	uint64_t nop = nops();
	struct figures ring_m = report("uring_read_4k_odirect_qd32", ring);
	report("uring_read_4k_odirect_qd32_iopoll", polled);
	struct figures threads_m = report("pread_4k_odirect_32_threads", threads);

	printf("bench: ratio_uring_to_threaded_pread: %.2f (goal <= 0.7)\n", (double)ring_m.busy / (double)threads_m.busy);
	printf("bench: uring_nop_batch32: %llu instructions/NOP\n", (unsigned long long)nop);
	printf("bench: soaker_block: %.1f instructions\n", block_cost);
	printf("bench: summary: %d cases\n", 5);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	return 0;
}
