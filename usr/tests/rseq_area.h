/* The restartable-sequence area of the tests and its registration. */
#pragma once

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#define RSEQ_SIG 0x53053053
#define RSEQ_FLAG_UNREGISTER 1

/* The area the kernel writes the current CPU and concurrency ID into. */
struct rseq_area {
	uint32_t cpu_id_start;
	uint32_t cpu_id;
	uint64_t rseq_cs;
	uint32_t flags;
	uint32_t node_id;
	uint32_t mm_cid;
} __attribute__((aligned(32)));

static inline long do_rseq(struct rseq_area *area, int flags)
{
	return syscall(SYS_rseq, area, 32, flags, RSEQ_SIG);
}
