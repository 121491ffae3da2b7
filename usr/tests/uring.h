/* Submission rings through the raw system calls, for the test programs:
 * set-up and mapping of the shared rings, queueing entries, submitting
 * and reaping completions. */
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uapi/korvu/io_uring.h>

#include "utest.h"

/* Drives an io_uring instance by hand. ring_init or ring_init_params creates the ring and maps it
   into a struct ring, which the other helpers share. A caller takes entries with get_sqe, counting
   them in its own pending variable, and submit_wait then publishes them, enters the kernel and
   copies completions out through reap. Nothing here locks, so one thread at a time should work on
   each side of a ring. */
#define NR_setup 425
#define NR_enter 426
#define NR_register 427

static inline long setup(unsigned int entries, struct io_uring_params *p) { return syscall(NR_setup, entries, p); }
static inline long enter(int fd, unsigned int to_submit, unsigned int min_complete, unsigned int flags, void *arg,
		  size_t argsz)
{
	return syscall(NR_enter, fd, to_submit, min_complete, flags, arg, argsz);
}
static inline long reg(int fd, unsigned int op, void *arg, unsigned int nr) { return syscall(NR_register, fd, op, arg, nr); }

struct ring {
	int fd;
	struct io_uring_params p;
	unsigned char *sq_ptr, *cq_ptr;
	size_t sq_len, cq_len;
	struct io_uring_sqe *sqes;
	unsigned int *sq_head, *sq_tail, *sq_array, *sq_flags, *sq_dropped;
	unsigned int *cq_head, *cq_tail, *cq_overflow;
	struct io_uring_cqe *cqes;
	unsigned int sq_mask, cq_mask;
};

static inline void ring_map(struct ring *r)
{
	struct io_uring_params *p = &r->p;

	/* The index array is taken as the end of the mapping, so its offset plus its size gives the
	   length: 8 entries add 32 bytes to the offset. */
	r->sq_len = p->sq_off.array + p->sq_entries * sizeof(unsigned int);
	r->cq_len = p->cq_off.cqes + p->cq_entries * sizeof(struct io_uring_cqe);
	r->sq_ptr = mmap(NULL, r->sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_MMAP_SQ_RING);
	r->cq_ptr = mmap(NULL, r->cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_MMAP_CQ_RING);
	r->sqes = mmap(NULL, p->sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
		       MAP_SHARED | MAP_POPULATE, r->fd, IORING_MMAP_SQES);
	CHECK(r->sq_ptr != MAP_FAILED && r->cq_ptr != MAP_FAILED && r->sqes != MAP_FAILED);
	r->sq_head = (unsigned int *)(r->sq_ptr + p->sq_off.head);
	r->sq_tail = (unsigned int *)(r->sq_ptr + p->sq_off.tail);
	r->sq_array = (unsigned int *)(r->sq_ptr + p->sq_off.array);
	r->sq_flags = (unsigned int *)(r->sq_ptr + p->sq_off.flags);
	r->sq_dropped = (unsigned int *)(r->sq_ptr + p->sq_off.dropped);
	r->cq_head = (unsigned int *)(r->cq_ptr + p->cq_off.head);
	r->cq_tail = (unsigned int *)(r->cq_ptr + p->cq_off.tail);
	r->cq_overflow = (unsigned int *)(r->cq_ptr + p->cq_off.overflow);
	r->cqes = (struct io_uring_cqe *)(r->cq_ptr + p->cq_off.cqes);
	r->sq_mask = *(unsigned int *)(r->sq_ptr + p->sq_off.ring_mask);
	r->cq_mask = *(unsigned int *)(r->cq_ptr + p->cq_off.ring_mask);
}

/* A ring set up with the given parameters (flags, idle time, CPU,
 * wq_fd), mapped. */
static inline int ring_init_params(struct ring *r, unsigned int entries, const struct io_uring_params *p)
{
	memset(r, 0, sizeof(*r));
	/* A copy is passed because the kernel writes the ring sizes and offsets back into it, and
	   ring_map reads them from there. */
	r->p = *p;
	r->fd = (int)setup(entries, &r->p);
	if (r->fd < 0)
		return -errno;
	ring_map(r);
	return 0;
}

static inline int ring_init(struct ring *r, unsigned int entries, unsigned int flags)
{
	struct io_uring_params p;

	memset(&p, 0, sizeof(p));
	p.flags = flags;
	return ring_init_params(r, entries, &p);
}

/* How many threads of the process are named PREFIX-OWNER ("iou-wrk",
 * "iou-sqp"); *tid gets the last one's id. */
static inline int count_named_threads(const char *prefix, int owner, int *tid)
{
	char want[32], path[300], comm[32];
	DIR *d = opendir("/proc/self/task");
	struct dirent *e;
	int n = 0;

	/* The newline is part of the match because the comm file ends its name with one. */
	snprintf(want, sizeof(want), "%s-%d\n", prefix, owner);
	while (d && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
		if (utest_read_file(path, comm, sizeof(comm)) > 0 && !strcmp(comm, want)) {
			n++;
			if (tid)
				*tid = atoi(e->d_name);
		}
	}
	if (d)
		closedir(d);
	return n;
}

static inline void ring_exit(struct ring *r)
{
	munmap(r->sq_ptr, r->sq_len);
	munmap(r->cq_ptr, r->cq_len);
	munmap(r->sqes, r->p.sq_entries * sizeof(struct io_uring_sqe));
	close(r->fd);
}

/* The next free SQE, zeroed, queued at the tail (not yet published). */
static inline struct io_uring_sqe *get_sqe(struct ring *r, unsigned int *pending)
{
	/* Entries handed out but not yet published sit past the shared tail. With tail 6, 3 pending
	   and mask 7, the index is 9 and the slot is 1. */
	unsigned int tail = *r->sq_tail + *pending;
	struct io_uring_sqe *sqe = &r->sqes[tail & r->sq_mask];

	memset(sqe, 0, sizeof(*sqe));
	r->sq_array[tail & r->sq_mask] = tail & r->sq_mask;
	(*pending)++;
	return sqe;
}

/* The release order makes the filled entries visible to the kernel before the tail that covers
   them. */
static inline void publish(struct ring *r, unsigned int n) { __atomic_store_n(r->sq_tail, *r->sq_tail + n, __ATOMIC_RELEASE); }

static inline int reap(struct ring *r, struct io_uring_cqe *out, int max)
{
	unsigned int head = *r->cq_head, tail = __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE);
	int n = 0;

	/* The counters run freely and only the mask wraps them to a slot, so the test is for
	   inequality, which still holds when they overflow. */
	while (head != tail && n < max)
		out[n++] = r->cqes[head++ & r->cq_mask];
	/* Moving the head gives the slots back to the kernel, so it must follow the copying. */
	__atomic_store_n(r->cq_head, head, __ATOMIC_RELEASE);
	return n;
}

/* Submits what is pending, waits for want CQEs and reaps them. */
static inline int submit_wait(struct ring *r, unsigned int pending, unsigned int want, struct io_uring_cqe *out)
{
	long ret;

	/* pending comes by value, so the caller resets its own counter before queueing more. */
	publish(r, pending);
	ret = enter(r->fd, pending, want, IORING_ENTERF_GET_EVENTS, NULL, 0);
	if (ret < 0)
		return -errno;
	CHECK_EQ(ret, pending);
	/* Up to 64 completions may be copied, whatever want is, so out needs room for that many. */
	return reap(r, out, 64);
}
